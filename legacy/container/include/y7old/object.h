/* Storage objects of a legacy container: a byte range of the heap with five
 * methods. One top-level object covers the heap; the directory, the string
 * table and the file-reference object hang below it; opened Box, Coo and Cls
 * objects are data objects. Codes are returned, never pushed. */
#ifndef Y7OLD_OBJECT_H
#define Y7OLD_OBJECT_H

#include <stdint.h>

#include "y7old/format.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Y7Object Y7Object;

typedef struct Y7ObjectFn {
  int (*create)(Y7Object *obj, uint64_t n);
  int (*resize)(Y7Object *obj, uint64_t n);
  int (*destroy)(Y7Object *obj);
  /* Byte off of the object, valid for len bytes; off + len must lie inside
   * the object and the file. NULL with *status set on failure. */
  void *(*map)(Y7Object *obj, uint64_t off, uint64_t len, uint32_t *status);
  int (*unmap)(Y7Object *obj, void *addr);
} Y7ObjectFn;

struct Y7Object {
  uint64_t offset;  /* heap-relative data offset; the heap's file offset for the top-level object */
  uint64_t size;
  const Y7ObjectFn *methods;
  void *parent;     /* the top-level object; the open container for the top-level object itself */
};

/* An opened Box, Coo or Cls object. */
typedef struct Y7DataObject {
  Y7Object obj;      /* methods Y7DataFn; parent names this record */
  Y7Object *dir;
  Y7Object *strtab;
  Y7DirEntry entry;
  uint32_t index;    /* directory index */
  Y7MetaPack pack;
  Y7MetaUnpack unpack;
} Y7DataObject;

extern const Y7ObjectFn Y7TopFn, Y7DirFn, Y7StrtabFn, Y7RefFn, Y7DataFn, Y7ViewFn;

int Y7ObjectInit(Y7Object *obj, uint64_t n, const Y7ObjectFn *fn, void *parent);
int Y7Unsupported(Y7Object *obj);
int Y7UnsupportedSize(Y7Object *obj, uint64_t n);

void *Y7ViewMap(Y7Object *obj, uint64_t off, uint64_t len, uint32_t *status);
int Y7ViewUnmap(Y7Object *obj, void *addr);

int Y7FileCreateStructure(Y7Object *top, uint64_t n);
int Y7TopResize(Y7Object *top, uint64_t n);
int Y7TopDestroy(Y7Object *top);
void *Y7TopMap(Y7Object *top, uint64_t off, uint64_t len, uint32_t *status);
int Y7TopUnmap(Y7Object *top, void *addr);

/* Directory. index outputs are slot indexes; a search that finds nothing
 * answers 0 with index 0xffffffff and the free-slot entry. */
int Y7DirFindType(Y7Object *dir, int32_t type, uint32_t *index, Y7DirEntry *entry);
int Y7DirFindId(Y7Object *dir, uint32_t id, uint32_t *index, Y7DirEntry *entry);
int Y7DirGetIndex(Y7Object *dir, uint32_t index, Y7DirEntry *entry);
int Y7DirEntryWrite(Y7Object *dir, const Y7DirEntry *e, uint64_t slot);
int Y7DirEntryRemove(Y7Object *dir, const Y7DirEntry *e, uint64_t *slot);
int Y7DirEntryAdd(Y7Object *dir, const Y7DirEntry *e);
int Y7DirCreate(Y7Object *dir, uint64_t n);
int Y7DirResize(Y7Object *dir, uint64_t n);

/* String table. */
int Y7StrtabFind(const char *table, uint64_t size, const char *name, uint32_t *offset);
int Y7StrtabAppend(Y7Object *table, const char *name, uint32_t position);
/* *text points into the mapped file and stays valid until the heap grows
 * (any allocation or resize may move the mapping) or the container closes. */
int Y7StrAt(Y7Object *table, uint32_t id, const char **text);
int Y7StrFind(Y7Object *table, const char *name, uint32_t *id);
int Y7StrInsert(Y7Object *table, const char *name, uint32_t *id);
int Y7StrIntern(Y7Object *table, const char *name, uint32_t *id);
int Y7StrtabCreate(Y7Object *table, uint64_t n);
int Y7StrtabResize(Y7Object *table, uint64_t n);

/* File-reference object methods. */
int Y7RefCreate(Y7Object *obj, uint64_t n);
int Y7RefResize(Y7Object *obj, uint64_t n);

/* Typed objects. */
Y7DataObject *Y7ObjOpen(uint32_t nameid, int32_t type, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                        Y7MetaUnpack unpack, uint32_t *count, uint32_t *status);
Y7DataObject *Y7ObjOpenIndex(uint32_t index, int32_t type, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                             Y7MetaUnpack unpack, uint32_t *count, uint32_t *status);
Y7DataObject *Y7ObjCreate(const Y7DirEntry *prepared, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                          Y7MetaUnpack unpack, uint32_t count, uint32_t *status);
int Y7ObjMetaRead(Y7DataObject *obj, uint32_t *meta);
int Y7ObjMetaWrite(Y7DataObject *obj, const uint32_t *meta);
int Y7ObjResizeCount(Y7DataObject *obj, uint32_t count);
void *Y7ObjMapElems(Y7DataObject *obj, uint32_t first, uint32_t n, uint32_t *status);
int Y7ObjUnmapElems(Y7DataObject *obj, void *addr);
int Y7ObjClose(Y7DataObject *obj);
int Y7ObjDestroyClose(Y7DataObject *obj);
int Y7ObjDelete(uint32_t nameid, int32_t type, Y7Object *dir, Y7Object *strtab);

int Y7DataCreate(Y7Object *obj, uint64_t n);
int Y7DataResize(Y7Object *obj, uint64_t n);
int Y7DataDestroy(Y7Object *obj);
void *Y7DataMap(Y7Object *obj, uint64_t off, uint64_t len, uint32_t *status);
int Y7DataUnmap(Y7Object *obj, void *addr);

#ifdef __cplusplus
}
#endif
#endif
