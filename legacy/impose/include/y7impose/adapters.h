/* Image adapters of the transform writer: the legacy container library's
 * image hooks served by the image I/O library.
 *
 * The lower layer works on image handles directly: legacy element type
 * numbers in and out, lengths and first indices of at most four dimensions,
 * codes of the current core (pushed where they arise). The upper layer builds
 * legacy array descriptors and reaches the lower layer only through the hooks,
 * so ImposeHooksInstall must run before any of it is used.
 *
 * Element types: uint8, int8, uint16, int16, uint32, int32, real32 and
 * complex32; any other is refused with 0x210008 (the path appended on open).
 * Attribute bits 0x01 to 0x10 pass both ways; other bits are dropped. Images
 * are opened in any I/O mode, mapping preferred: an image that is not mapped
 * opens with a NULL data address and only its map fails (E_Y7OLD). */
#ifndef Y7IMPOSE_ADAPTERS_H
#define Y7IMPOSE_ADAPTERS_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/array.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ImposeMaxDim = 4 };

int ImposeIoOpen(const char *path, void **handle, void **data, uint64_t *ndim, uint64_t length[], int64_t low[],
                 uint32_t *type, uint32_t *attr, bool readonly);
int ImposeIoCreate(const char *path, void **handle, void **data, uint64_t ndim, const uint64_t length[],
                   const int64_t low[], uint32_t type, uint32_t attr, const char *format);
int ImposeIoAddr(void *handle, ArrayDescr *d);
int ImposeIoResize(void *handle, uint64_t length);
int ImposeIoRead(void *handle, uint64_t offset, void *buffer, uint64_t count);
int ImposeIoWrite(void *handle, uint64_t offset, const void *buffer, uint64_t count);
int ImposeIoDelete(void *handle);
int ImposeImageClose(void *handle);
int ImposeImageInfo(void *handle, uint64_t *ctime, uint64_t *mtime, uint8_t checksum[64], void **extra);

int ImposeImageOpenRO(const char *path, void **handle, ArrayDescr **d);
int ImposeImageOpenRW(const char *path, void **handle, ArrayDescr **d);
int ImposeImageCreate(const char *path, void **handle, ArrayDescr *d, const char *format);
int ImposeImageResize(void *handle, uint64_t length, ArrayDescr *d);
int ImposeImageMap(void *handle, ArrayDescr *d);
int ImposeImageUnmap(void *handle);
uint64_t ImposeArrayNdim(const ArrayDescr *d);
int ImposeArrayDestroy(ArrayDescr *d);
void ImposeExceptionClear(void);

/* Fills the eighteen image hooks of the container library with the adapters
 * above and the legacy error report. */
void ImposeHooksInstall(void);

#ifdef __cplusplus
}
#endif
#endif
