/* Legacy array module: descriptors of n-dimensional arrays of the legacy
 * element types, their layout conversions (full and half-stored symmetric
 * data, an array and its Fourier transform), and their data (none, allocated,
 * or a private mapping of zero pages).
 *
 * Half-stored symmetric data (flag ArrayFlagSym) keeps only the first half of
 * dimension 0 (N + 1 elements from index 0; ArrayFlagOdd marks a logical
 * length 2N + 1 instead of 2N); the other dimensions are centred, their first
 * index being -(length / 2). Dimension 0 varies fastest.
 *
 * A descriptor owns its data only when it allocated (ArrayFlagAlloc) or
 * mapped (ArrayFlagMap) them itself, and its dims only with ArrayFlagDims.
 * Callers that point data at memory of their own (an image's mapping) keep
 * those flags clear, and a caller that rewrites the flags word (with an
 * image's attribute bits, say) keeps the ownership bits it found: without
 * ArrayFlagDims, ArrayDel no longer releases the dims. All failures are pushed on the legacy error stack,
 * except the codes ArrayElementCount returns. */
#ifndef Y7LEGACY_ARRAY_H
#define Y7LEGACY_ARRAY_H

#include <stdint.h>

#include "y7legacy/error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Legacy element type numbers. */
enum {
  DataTypeUndef = 0,
  DataTypeUint8 = 1,
  DataTypeInt8 = 2,
  DataTypeUint16 = 3,
  DataTypeInt16 = 4,
  DataTypeUint32 = 5,
  DataTypeInt32 = 6,
  DataTypeUint64 = 7,
  DataTypeInt64 = 8,
  DataTypeReal32 = 9,
  DataTypeReal64 = 10,
  DataTypeImag32 = 11,
  DataTypeImag64 = 12,
  DataTypeComplex32 = 13,
  DataTypeComplex64 = 14,
  DataTypeRgb8 = 15
};

/* Sizes of the 16 types and a 17th entry 0; names of the 16 types and NULL. */
extern const uint64_t DataTypeSize[17];
extern const char *const DataTypeName[17];

/* Descriptor flags; in requests the same bits ask for a conversion. */
enum {
  ArrayFlagOdd = 0x01,     /* logical length of dimension 0 is odd (with ArrayFlagSym) */
  ArrayFlagSym = 0x02,     /* half-stored symmetric; request: switch full <-> half-stored */
  ArrayFlagSymOdd = 0x04,  /* symmetry kind: odd; with ArrayFlagHerm antihermitian */
  ArrayFlagHerm = 0x08,    /* symmetry kind: hermitian (complex types only) */
  ArrayFlagFou = 0x10,     /* Fourier domain; request: describe the transform */
  ArrayFlagAlloc = 0x100,  /* data allocated; request: allocate */
  ArrayFlagMap = 0x200,    /* data mapped from /dev/zero; request: map */
  ArrayFlagDims = 0x800,   /* dims owned; request: copy them */
  ArrayFlagCentre = 0x4000 /* request: centred first indices for converted dims */
};

typedef struct ArrayDim {
  uint64_t len;
  int64_t low;  /* index of the first element */
} ArrayDim;

typedef struct ArrayDescr {
  void *data;
  uint64_t ndim;
  ArrayDim *dims;   /* ndim entries, dimension 0 first */
  uint16_t flags;
  uint32_t type;    /* a legacy element type */
  /* Bookkeeping: the length of the module's own mapping (ArrayFlagMap), so
   * that it is released whole even after the dims were changed. */
  uint64_t maplength;
} ArrayDescr;

/* A new descriptor built from source with request | ArrayFlagDims; released
 * again on failure (then *out is NULL). */
int ArrayNew(const ArrayDescr *source, ArrayDescr **out, uint16_t request);
/* ArrayDescrFinal, then frees d when that succeeded; NULL gives 0. */
int ArrayDel(ArrayDescr *d);
/* ArrayDescrInit from the source's ndim, dims, type and flags, then
 * ArrayAllocData; a failing data step releases owned dims. */
int ArrayDescrSetup(const ArrayDescr *source, ArrayDescr *target, uint16_t request);
/* Releases the data and owned dims; ndim, flags and type become 0. Returns
 * the data release's status. */
int ArrayDescrFinal(ArrayDescr *d);
/* Fills target (data NULL) with dims converted as the request asks; without
 * ArrayFlagDims in the request the target's own dims array receives them.
 * Converting half-stored data whose full dimension 0 would be empty is
 * refused (E_ARRDSCR). */
int ArrayDescrInit(uint64_t ndim, const ArrayDim *dims, uint32_t type, uint16_t flags, ArrayDescr *target,
                   uint16_t request);
/* Validates flags for type and derives the flags and type the request
 * describes; E_ARRFLAGS (pushed after the outputs are written) for layout bits
 * that do not belong. */
int ArrayTypeFlags(uint16_t flags, uint32_t type, uint16_t *outflags, uint32_t *outtype, uint16_t request);
int ArrayAllocData(ArrayDescr *d, uint16_t request);
int ArrayFreeData(ArrayDescr *d);
/* Not pushed: E_DATATYPE for an invalid type, E_INTOVFL when the byte size
 * overflows; 0 dimensions count 0 elements. */
int ArrayElementCount(const ArrayDescr *d, uint64_t *count);
uint64_t DataTypeSizeOf(uint32_t type);
const char *DataTypeNameOf(uint32_t type);
/* A private read-write mapping of length bytes of /dev/zero; length 0 gives
 * NULL with status 0. */
void *MapZero(int *status, uint64_t length);
/* Unmaps; returns NULL for the caller to store. */
void *MapRelease(int *status, void *address, uint64_t length);

#ifdef __cplusplus
}
static_assert(sizeof(ArrayDim) == 16, "a dimension is a length and a first index");
#endif

#endif
