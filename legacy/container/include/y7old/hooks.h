/* Image hooks of the legacy container library. The library reaches image
 * files only through these function pointers, which the program fills at
 * start-up (all are NULL until then). Handles are opaque to the library
 * except that the checksum fold asks the image I/O library for the handle's
 * path, so a handle must be an Imageio handle. Statuses are 0 or a code of
 * the current core; the library turns a hook's failure into E_Y7OLD_IMGIO
 * after Y7OldErrorReport.
 *
 * Called by the library:
 *   Y7OldImageOpenRO/RW  open an image by its reference name (resolved
 *                        through the search path) and describe its array in
 *                        a new descriptor;
 *   Y7OldImageInfo       status-change and modification times (seconds << 32
 *                        | microseconds + 1) and the 64-byte SHA-512 checksum
 *                        of the image data; extra (when asked) must come back
 *                        NULL;
 *   Y7OldImageClose, Y7OldArrayDestroy   undo the open;
 *   Y7OldImageMap/Unmap  point the descriptor's data at the image's data for
 *                        a walk with the map flag (Y7WalkMapImages); the
 *                        descriptor's ownership bits (ArrayFlagAlloc,
 *                        ArrayFlagMap, ArrayFlagDims) must stay as they are,
 *                        since Y7OldArrayDestroy releases what they name;
 *   Y7OldErrorReport     report and clear the pending legacy errors.
 * The other ten connect the program's adapters with each other; the library
 * never calls them. A hook the library needs that is still NULL counts as a
 * failing hook. */
#ifndef Y7OLD_HOOKS_H
#define Y7OLD_HOOKS_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/array.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int (*Y7OldImageOpenRO)(const char *path, void **handle, ArrayDescr **descriptor);
extern int (*Y7OldImageOpenRW)(const char *path, void **handle, ArrayDescr **descriptor);
extern int (*Y7OldImageInfo)(void *handle, uint64_t *ctime, uint64_t *mtime, uint8_t checksum[64], void **extra);
extern int (*Y7OldImageClose)(void *handle);
extern int (*Y7OldArrayDestroy)(ArrayDescr *descriptor);
extern int (*Y7OldImageMap)(void *handle, ArrayDescr *descriptor);
extern int (*Y7OldImageUnmap)(void *handle);
extern void (*Y7OldErrorReport)(void);

extern int (*Y7OldIoOpen)(const char *path, void **handle, void **data, uint64_t *ndim, uint64_t length[],
                          int64_t low[], uint32_t *type, uint32_t *attributes, bool readonly);
extern int (*Y7OldIoCreate)(const char *path, void **handle, void **data, uint64_t ndim, const uint64_t length[],
                            const int64_t low[], uint32_t type, uint32_t attributes, const char *format);
extern int (*Y7OldIoAddr)(void *handle, ArrayDescr *descriptor);
extern int (*Y7OldIoResize)(void *handle, uint64_t length);
extern int (*Y7OldIoRead)(void *handle, uint64_t offset, void *buffer, uint64_t count);
extern int (*Y7OldIoWrite)(void *handle, uint64_t offset, const void *buffer, uint64_t count);
extern int (*Y7OldIoDelete)(void *handle);
extern int (*Y7OldImageCreate)(const char *path, void **handle, ArrayDescr *descriptor, const char *format);
extern int (*Y7OldImageResize)(void *handle, uint64_t length, ArrayDescr *descriptor);
extern uint64_t (*Y7OldArrayNdim)(const ArrayDescr *descriptor);

#ifdef __cplusplus
}
#endif
#endif
