/* liby7fourier: discrete Fourier transforms of real single-precision data.
 *
 * Conventions
 * - Sizes are given x first: size[0] is the fastest-varying axis.
 * - Forward transforms compute F(k) = sum_x f(x) exp(-2 pi i k.x / N),
 *   inverse transforms f(x) = sum_k F(k) exp(+2 pi i k.x / N). Neither
 *   normalises; flag FourierNorm multiplies the result by 1/N, N being the
 *   product of the transformed lengths. A forward transform with the flag
 *   followed by an inverse without it (or the other way round) gives the
 *   original data back.
 * - Half-complex layout of the transform of a real array: axis 0 holds the
 *   frequencies k = 0 ... size[0]/2 (size[0]/2 + 1 complex32 values per row),
 *   every other axis is in natural order: index j stands for frequency j when
 *   j < n - n/2, else for j - n. Batches of count transforms are packed one
 *   after the other, without gaps, in source and destination.
 * - Forward transforms leave their source unchanged. Inverse transforms may
 *   overwrite their source: every caller must allow for it.
 * - Source and destination may be the same array or overlap; the transform
 *   then goes through a temporary buffer.
 *
 * Plans are made once per (rank, sizes, batch, direction, placement and
 * alignment of the arrays) and kept for the life of the process; all
 * functions may be called from several threads at once.
 *
 * Under an address-space limit a transform is refused with 0x109 where less
 * is left than FourierRealNeeds tells (the transform library itself would
 * end the process where an allocation of its own fails).
 *
 * Codes (returned, never pushed): 0x108 a missing array, a zero rank, size or
 * batch count, an unknown flag bit; 0x10a a length, batch or element count
 * beyond the range of the transform library (INT_MAX); 0x109 no memory or no
 * plan. */
#ifndef Y7_FOURIER_H
#define Y7_FOURIER_H

#include <stdint.h>
#include "y7/exception.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FourierNorm = 0x1  /* multiply the result by 1/N */
};

enum {
  E_FOURIER = 0x60000  /* internal error (fourier) */
};

/* Transform of a fixed shape: count real arrays of dim axes with the given
 * sizes and their half-complex transforms. Immutable once made. */
typedef struct FourierPlan FourierPlan;

/* Makes a plan for count transforms of shape size[0..dim-1]; *plan receives
 * it (NULL on failure). */
uint32_t FourierPlanReal(uint64_t dim, const uint64_t *size, uint64_t count, FourierPlan **plan);
/* What transforms of this shape (either direction, arrays that do not
 * overlap) take of their own beyond the caller's arrays: *work at most while
 * one is planned and carried out, *kept at most what stays held for those
 * that follow (the plans of both directions). Either may be NULL. 0, or the
 * status of a shape that cannot be transformed. */
uint32_t FourierRealNeeds(uint64_t dim, const uint64_t *size, uint64_t count, uint64_t *work, uint64_t *kept);
/* Frees a plan; NULL is allowed. */
uint32_t FourierPlanDestroy(FourierPlan *plan);
/* The shape of a plan: rank, sizes (dim values, x first), batch count; the
 * real and complex element counts of the whole batch. Outputs may be NULL. */
uint32_t FourierPlanShape(const FourierPlan *plan, uint64_t *dim, const uint64_t **size, uint64_t *count,
                          uint64_t *rcount, uint64_t *ccount);

/* Forward transform of real32 src into complex32 dst through a plan. */
uint32_t FourierRealTransf(const FourierPlan *plan, const void *src, void *dst, uint32_t flags);
/* Inverse transform of complex32 src into real32 dst through a plan. */
uint32_t FourierInvRealTransf(const FourierPlan *plan, const void *src, void *dst, uint32_t flags);

/* The same without a plan of the caller. */
uint32_t FourierReal(uint64_t dim, const uint64_t *size, const void *src, void *dst, uint64_t count,
                     uint32_t flags);
uint32_t FourierInvReal(uint64_t dim, const uint64_t *size, const void *src, void *dst, uint64_t count,
                        uint32_t flags);

extern const ModuleDescriptor FourierModule;

#ifdef __cplusplus
}
#endif
#endif
