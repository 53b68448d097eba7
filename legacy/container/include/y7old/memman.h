/* Word-heap allocator of the legacy container: every object is the data of
 * one chunk of little-endian u32 words behind the file header. Word 0 holds
 * the heap size in bytes, word 1 the first chunk head, word 2 the first free
 * chunk (the word count when none). A chunk head holds (next head << 1) | used.
 * Heap pointers are byte addresses: the heap may start at any alignment.
 * Codes are returned, never pushed. */
#ifndef Y7OLD_MEMMAN_H
#define Y7OLD_MEMMAN_H

#include <stdint.h>

#include "y7/exception.h"
#include "y7old/object.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_MEMMAN = 0x7f000100,
  E_MEMMAN_NEW = 0x7f000101,
  E_MEMMAN_FREE = 0x7f000102,
  E_MEMMAN_MAXCODE = 0x7f000103
};

/* Largest heap in bytes: word 0 counts bytes in 32 bits. */
#define MEMMAN_MAX_BYTES 0xfffffffcu

uint64_t MemmanHeapSize(const void *heap);
int MemmanCheckHeader(const void *heap, uint32_t *words, uint32_t *first, uint32_t *free);
int MemmanCheck(const void *heap);

/* obj->parent is the top-level object. The first of these calls on a heap
 * read from a file runs MemmanCheck before it changes anything. */
int MemmanAlloc(Y7Object *obj, uint64_t n);
int MemmanFree(Y7Object *obj);
int MemmanResize(Y7Object *obj, uint64_t n);

int MemmanFreeChunk(void *heap, uint64_t offset);
int MemmanGrowChunk(void *heap, uint32_t need, uint32_t head, uint32_t *moved);
int MemmanFindFree(void *heap, uint32_t words, uint32_t need, uint32_t *index);

int MemmanModuleInit(void *arg);
extern const ModuleDescriptor MemmanModule;

#ifdef __cplusplus
}
#endif
#endif
