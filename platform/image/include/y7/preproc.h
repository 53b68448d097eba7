/* Preprocessing filters of one image section: a local filter (minimum,
 * maximum, mean, median or Gaussian), the gradient magnitude, clipping by
 * the statistics of a window, thresholding, and a binary result.
 *
 * The window (start and size per axis, in the stored array of the input
 * section of size insize) is filtered as an image of its own: neighbourhoods
 * are boxes of the kernel sizes (3 per axis without kernel sizes; an even
 * size k covers k/2 elements before the centre and k/2 - 1 after it), edges
 * repeat the nearest element. Median of an even count: the lower of the two
 * middle values. Gaussian: sigma = radius per axis (1 without radii),
 * truncated at 4 sigma, weights summing to 1. The steps run in this order:
 * filter, gradient (magnitude of central differences, one-sided at the
 * edges), clipping to [mean - clip[0] sd, mean + clip[1] sd] of the
 * statistics window (the whole window without one; again on the clipped
 * values with the iterate flag until nothing changes, at most 100 rounds),
 * threshold (Preproc: values limited to [thr[0], thr[1]]; PreprocBinary: 1
 * where thr[0] <= value <= thr[1], else 0; with clipping and no threshold,
 * 1 where the value lies within the final clipping limits), then the binary
 * ones grown by grow elements along every axis.
 *
 * A mask (Preproc only; same size and type rules as the input) limits the
 * filter neighbourhoods and the statistics to its non-zero elements;
 * elements where it is zero are copied unchanged. Element types: the
 * integer and real types (E_IMAGE_TYPE otherwise); integer outputs take the
 * nearest value, saturated. Codes are not pushed. */
#ifndef Y7_PREPROC_H
#define Y7_PREPROC_H

#include <stdint.h>
#include "y7/imageparam.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t Preproc(uint64_t n, uint32_t type, const uint64_t *insize, const void *in, uint32_t masktype,
                 const void *mask, const uint64_t *statorigin, const uint64_t *statsize, uint32_t outtype,
                 const uint64_t *start, const uint64_t *size, void *out, const RecipePreprocParam *param);

uint32_t PreprocBinary(uint64_t n, uint32_t type, const uint64_t *insize, const void *in, const uint64_t *statorigin,
                       const uint64_t *statsize, const uint64_t *start, const uint64_t *size, void *out,
                       const RecipePreprocParam *param);

#ifdef __cplusplus
}
#endif
#endif
