/* liby7image: image windows, extension of half-stored data, masks, image
 * statistics and preprocessing filters. */
#ifndef Y7_IMAGE_H
#define Y7_IMAGE_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageparam.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the image module. */
enum {
  E_IMAGE = 0x50000,          /* internal error */
  E_IMAGE_TYPE = 0x50001,     /* element type not supported */
  E_IMAGE_DIM = 0x50002,      /* dimension not supported */
  E_IMAGE_ATTR = 0x50003,     /* attributes not supported */
  E_IMAGE_CLIP = 0x50004,     /* window clipped to the image */
  E_IMAGE_OUTSIDE = 0x50005,  /* window outside the image */
  E_IMAGE_EMPTY = 0x50006,    /* image without elements */
  E_IMAGE_MAXCODE = 0x50007
};

extern const ModuleDescriptor ImageModule, ImageArrayModule, ImageStatModule, ImageMaskModule, MaskModule,
    PreprocModule, SpatialModule, ConvolModule, TransferModule, WindowModule, LinearModule, TransformModule,
    CcfModule, SampleModule;

/* Windows. A window of naxes axes (at most the image's dimension count) is
 * given by its size (NULL: the image's) and its origin in index space (NULL:
 * placed by the function: centred on the image centre low + size/2, and on
 * a half-stored image centred on index 0 with axis 0 starting at its first
 * index). Results: the window's size and origin, its attribute (the image's
 * when it covers the image whole, else only the Fourier bit), its first
 * element's index in the stored array per axis and the element count of one
 * window section. Outputs may alias the inputs. ImageWindow clips to the
 * image and answers E_IMAGE_CLIP with the clipped window, E_IMAGE_OUTSIDE
 * when nothing remains; ImageWindowCyc wraps (start reduced modulo the size,
 * origin as requested). A size of 0 answers E_IMAGE_OUTSIDE, more axes than
 * the image has 0x108. Codes are not pushed. */
uint32_t ImageWindow(const ImageMeta *meta, uint64_t naxes, const uint64_t *size, const int64_t *origin,
                     uint64_t size_out[], int64_t origin_out[], uint32_t *attr_out, uint64_t start_out[],
                     uint64_t *count_out);
uint32_t ImageWindowCyc(const ImageMeta *meta, uint64_t naxes, const uint64_t *size, const int64_t *origin,
                        uint64_t size_out[], int64_t origin_out[], uint32_t *attr_out, uint64_t start_out[],
                        uint64_t *count_out);

/* Statistics of a whole image: res = {count, min, max, mean, sd} with the
 * population standard deviation. select[0]: bits 0-3 which statistics
 * (min 0x1, max 0x2, mean 0x4, sd 0x8), 0x10 the imaginary part, 0x20 the
 * modulus; select[1] = 0. Complex data give the real part unless 0x10 or
 * 0x20 asks otherwise; imaginary data give their coefficient (or its
 * modulus with 0x20); rgb8 the mean of the three components. On return
 * bit 0x10 of select[0] tells whether imaginary parts were used. An empty
 * image answers E_IMAGE_EMPTY. Codes are not pushed. */
uint32_t ImageStat(const ImageMeta *meta, const void *data, double res[5], int32_t select[2]);

/* Image descriptions with new (malloc'd, caller-owned) arrays. Both push their
 * failure. ImageMetaAlloc: dim zeroed sizes and first indices.
 * ImageMetaCopyAlloc: a copy laid out by flags: 0x1000 plus kind bits
 * (0x2 even, 0x6 odd, 0xA hermitian, 0xE antihermitian) makes it
 * half-stored with that kind; 0x1000 alone makes a half-stored image full
 * (an image that is not half-stored keeps its sizes); 0x2000 sets the
 * Fourier bit; 0x100 sets first indices 0, 0x200 centres them (-n/2; 0 on a
 * half-stored x axis). A Fourier-domain result with a hermitian or
 * antihermitian kind turns real32 into complex32. */
uint32_t ImageMetaAlloc(uint64_t dim, ImageMeta *m);
uint32_t ImageMetaCopyAlloc(const ImageMeta *src, ImageMeta *dst, uint32_t flags);

/* Expands half-stored data into the full array dst describes (same type,
 * logical sizes). Output index k stands for r = k - n/2 (flags 0x200),
 * r = k (0x100) or r = low + k (0); the value at r is the stored one when
 * r mod n lies in the stored half, else the partner at -r mod n changed by
 * the kind: even copies, odd negates, hermitian conjugates, antihermitian
 * negates the conjugate (conjugation leaves real values alone). Unsigned
 * and rgb8 data cannot be odd or antihermitian (E_IMAGE_ATTR). Not pushed. */
uint32_t ImageExtend(const ImageMeta *src, const void *sdata, const ImageMeta *dst, void *ddata, uint32_t flags);

/* Masks. MaskParamStd builds a shape record and its terminator (malloc'd,
 * one block; pos, size and apod are referenced, not copied): widths when
 * nwidth > 0, else diameters when ndiam > 0, else a one-pixel stamp (size
 * NULL); apodisation when napod > 0; the caller's inversion, fill and unit
 * flags are kept. NULL with 0x109 pushed.
 *
 * ImageMask applies every record up to the terminator to real32, real64,
 * complex32 or complex64 data: weight w = 1 inside the shape centred at b
 * (point x inside when |u_i| <= size_i/2 for widths, sum (2 u_i/size_i)^2 <= 1
 * for diameters, with u = A (x - b), or u = x - b without A; sigma shapes
 * weigh exp(-|u/size|^2/2)), a cosine edge over the apodisation widths, 1 - w
 * when inverted; data := data w + fill (1 - w) with fill the value (0x800),
 * the mean inside (0x400) or 0. Pixel positions are index - origin (NULL:
 * 0); sizes and positions are pixels unless the unit is "fract" (fractions
 * of the axis length). b is read at every call. An inverted mask touches
 * only its bounding box. Not pushed. */
RecipeMaskParam *MaskParamStd(const double *A, const double *pos, const double *size, const double *apod,
                              uint64_t nwidth, uint64_t ndiam, uint64_t napod, uint32_t flags, uint64_t reserved,
                              double value);
uint32_t ImageMask(const ImageMeta *meta, void *data, const int64_t *origin, const void *reserved,
                   const RecipeMaskParam *mask);

/* Soft-edged rectangle on a 2-D half-stored complex32 spectrum. Coordinates
 * are distances from frequency 0: the index k along x (the half-stored
 * axis), min(k, n - k) along the cyclic y axis; fractions of the stored
 * axis length with 0x1000; an axis with lo = hi = 0 is unrestricted. With 0x8000
 * the rectangle's inside takes value, else the outside does; the edge fades
 * with a cosine over apod. Not pushed. */
uint32_t MaskRectApod2dCmplx(const uint64_t size[2], void *data, uint64_t reserved, const double lo[2],
                             const double hi[2], const double apod[2], double value, uint32_t flags);

/* Maximum of size[0] values: *pos its index, sub-sample (parabolic) with
 * mode 0x2, neighbours taken cyclically with 0x4; window NULL or mode 0x1:
 * the whole array, else window = {first, last} indices searched. *height
 * the (interpolated) value when not NULL. Not pushed. */
uint32_t Peak1dReal(const uint64_t *size, const float *data, const double *window, double *pos, double *height,
                    const RecipePeakParam *p);

#ifdef __cplusplus
}
#endif
#endif
