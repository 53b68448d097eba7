/* The legacy container library's interface.
 *
 *   Y7State *s = Y7OldOpenRW("series.y7");          // or Y7OldOpenRO
 *   if (!s) ...                                      // error pending on the core's stack
 *   int st = Y7OldCooIterate(s, "coo", begin, select, apply, ctx, Y7WalkWrite);
 *   st = Y7OldClose(s);                              // once; the record stays allocated
 *
 * Before the first open the program registers the six modules below with the
 * current core and fills the image hooks (y7old/hooks.h). Containers and
 * their images are looked up through the search path: "Y7FILEPATH", else
 * "opt_filepath", else none. Opening checks every file reference (see
 * y7old/ref.h); with Y7OpenRefsWritable (read-write) the images are opened
 * for writing and the close stores their new times and checksums.
 *
 * The public functions take the open container first and answer E_Y7OLD for
 * NULL, a record that is not an open container, or one already closed. Names
 * are looked up in the string table: an absent name gives E_STRTAB_NOTFOUND.
 * Codes are returned, not pushed (only the open pushes its failure, with the
 * detail text and the path appended). */
#ifndef Y7OLD_CONTAINER_H
#define Y7OLD_CONTAINER_H

#include <stdbool.h>
#include <stdint.h>

#include "y7/exception.h"
#include "y7old/format.h"
#include "y7old/hooks.h"
#include "y7old/memman.h"
#include "y7old/ref.h"
#include "y7old/state.h"
#include "y7old/trflist.h"
#include "y7old/walk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  Y7OpenRefsReadOnly = 0x10,
  Y7OpenRefsWritable = 0x20  /* the only flag that counts */
};

Y7State *Y7OldOpen(const char *path, uint32_t flags);
Y7State *Y7OldOpenRO(const char *path);
Y7State *Y7OldOpenRW(const char *path);
/* Closes the references (the last first) and the file; the file's close
 * failure wins over a reference's. */
int Y7OldClose(Y7State *s);

Y7State *Y7StateNew(void);
int Y7StateFree(Y7State *s);

/* Memory of the library: n = 0 gives NULL with status 0; an overflowing size
 * 266, no memory 265. Y7Grow copies the old n x size bytes into a new block
 * of new n x size bytes (kept unchanged when new n is not larger; the old
 * block stays on failure). */
void *Y7Alloc(uint32_t *status, uint64_t n, uint64_t size);
void *Y7Free(void *block);
void *Y7Grow(uint32_t *status, void *block, uint64_t oldn, uint64_t size, uint64_t newn);

/* Walks (y7old/walk.h). Y7OldCooPrint and Y7OldClsPrint print every record
 * to standard output, with A decomposed when asked. */
int Y7OldCooIterate(Y7State *s, const char *coo, Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply,
                    void *ctx, uint32_t flags);
int Y7OldClsIterate(Y7State *s, const char *cls, Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply,
                    void *ctx, uint32_t flags);
int Y7OldCooPrint(Y7State *s, const char *coo, bool decomposed);
int Y7OldClsPrint(Y7State *s, const char *cls, bool decomposed);
/* The number of records of a Coo object; the number of classes of a Cls
 * object (0 classes: E_Y7OLD). */
int Y7OldCooCount(Y7State *s, const char *coo, uint64_t *count);
int Y7OldClsCount(Y7State *s, const char *cls, uint64_t *classes);

/* Modules registered with the current core besides Y7oldModule, MemmanModule
 * and TrflistModule; these three only register their error tables. */
enum {
  E_LISTIO = 0x7e000300,
  E_LISTIO_LIST = 0x7e000301,
  E_LISTIO_TYPE = 0x7e000302,
  E_LISTIO_DATA = 0x7e000303,
  E_LIST = 0x7d000400,
  E_LIST_OP = 0x7d000401,
  E_LIST_ADDR = 0x7d000402,
  E_OBJECT = 0x7d000000,
  E_OBJECT_OP = 0x7d000001
};
int ListioModuleInit(void *arg);
int ListModuleInit(void *arg);
int ObjectModuleInit(void *arg);
extern const ModuleDescriptor ListioModule, ListModule, ObjectModule;

#ifdef __cplusplus
}
#endif
#endif
