/* liby7array: array sizes, window copies and walks, statistics and scaling.
 * Every function returns an unpushed status; a NULL required pointer 0x108,
 * overflow 0x10a. */
#ifndef Y7_ARRAY_H
#define Y7_ARRAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MinmaxmeanStat {
  uint64_t count;
  double min;
  double max;
  double mean;
  double sd;
} MinmaxmeanStat;

/* x -> (x - offset) * factor bounded to [lo, hi], by flags. */
typedef struct ScaleParam {
  double lo;
  double hi;
  double offset;
  double factor;
  int32_t flags;   /* 0x1 bound below, 0x2 bound above, 0x4 subtract offset, 0x8 multiply */
} ScaleParam;

/* Walker callbacks: byte offsets, element counts. */
typedef int (*ArrayReadFn)(uint64_t byteoff, uint64_t count, uint64_t elsize, void *buf, void *ctx);
typedef int (*ArrayWriteFn)(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx);
typedef int (*ArrayConvertFn)(uint64_t count, uint64_t src_elsize, const void *src, uint64_t dst_elsize,
                              void *dst, void *ctx);

/* count = product of sizes (elements); non-zero when count * elsize exceeds INT64_MAX. */
int ArraySize(uint64_t dim, const uint64_t *size, uint64_t elsize, uint64_t *count);
int ArrayOffset(uint64_t dim, const uint64_t *size, uint64_t elsize, uint64_t *count);

int ArrayCut(uint64_t dim, const uint64_t *size, const void *src, const uint64_t *start, const uint64_t *wsize,
             void *dst, uint64_t elsize);
int ArrayCutCyc(uint64_t dim, const uint64_t *size, const void *src, const uint64_t *start, const uint64_t *wsize,
                void *dst, uint64_t elsize);
int ArrayFnCut(uint64_t dim, const uint64_t *size, const uint64_t *start, const uint64_t *wsize, uint64_t src_elsize,
               uint64_t dst_elsize, ArrayReadFn read, ArrayConvertFn convert, ArrayWriteFn write, void *ctx);
int ArrayFnCutCyc(uint64_t dim, const uint64_t *size, const uint64_t *start, const uint64_t *wsize,
                  uint64_t src_elsize, uint64_t dst_elsize, ArrayReadFn read, ArrayConvertFn convert,
                  ArrayWriteFn write, void *ctx);
int ArrayFnCutPaste(uint64_t dim, const uint64_t *src_size, const uint64_t *src_start, const uint64_t *wsize,
                    const uint64_t *dst_pos, const uint64_t *dst_size, uint64_t src_elsize, uint64_t dst_elsize,
                    ArrayReadFn read, ArrayConvertFn convert, ArrayWriteFn write, void *ctx);

/* select bits 0x1 min, 0x2 max, 0x4 mean, 0x8 sd; NULL = all. Accumulates in double. */
int Minmaxmean(uint32_t type, uint64_t count, const void *data, MinmaxmeanStat *out, const uint32_t *select);
int MinmaxmeanReal(uint64_t count, const float *data, MinmaxmeanStat *out, uint32_t select);

int ScaleReal(uint32_t type, uint64_t count, const void *src, float *dst, const ScaleParam *p);
int ScaleType(uint32_t type, uint64_t count, const float *src, void *dst, const ScaleParam *p);
int ScaleRealUint8(uint64_t count, const float *src, uint8_t *dst, const ScaleParam *p);

/* Single-precision sum of squares / squared moduli (complex32 data). */
int Sumabs2Real(uint64_t count, const float *data, float *sum);
int Sumabs2Cmplx(uint64_t count, const float *data, float *sum);
/* Subtract the (complex) mean; src may equal dst. */
int ZeromeanReal(uint64_t count, const float *src, float *dst);
int ZeromeanCmplx(uint64_t count, const float *src, float *dst);

extern const struct ModuleDescriptor ArrayModule, StatisticsModule;

#ifdef __cplusplus
}
#endif
#endif
