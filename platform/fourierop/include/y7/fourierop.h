/* liby7fourierop: Fourier operations on alignment windows: the transform
 * descriptor, window transforms, cross-correlation, the correlation peak and
 * polar resampling.
 *
 * Conventions (see liby7fourier for the transforms themselves)
 * - A window is a real32 array of nx x ny (x fastest); its transform is
 *   half-stored: {nx/2 + 1, ny} complex32 values, first indices 0, attribute
 *   0x1A (Fourier, half-stored, hermitian), 0x1B when nx is odd.
 * - Fourier-domain indices are read modulo the size, so natural storage
 *   (zero frequency at index 0) and centred storage both work.
 * - WindowTransform does not normalise; WindowCcf normalises by 1/N.
 * - Cross-correlation: c(tau) = sum_x ref(x) img(x + tau), with zero shift at
 *   index 0 (uncentred). A peak at +s means the image is the reference moved
 *   by +s.
 * - A centred correlation has zero shift at index n - n/2 of each axis;
 *   WindowPeak reports positions relative to it.
 * - Polar2dRealReal measures angles from +x towards +y.
 *
 * Every function returns its code without pushing it: 0x108 for a missing or
 * invalid argument (an unknown mode included), 0x109 no memory. */
#ifndef Y7_FOURIEROP_H
#define Y7_FOURIEROP_H

#include <stdint.h>

#include "y7/fourier.h"
#include "y7/image.h"
#include "y7/imageparam.h" /* RecipeMaskParam, RecipePeakParam */
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_WINDOWFOURIER = 0x70000, /* internal error (windowfourier) */
  E_POLAR = 0x70100          /* internal error (polar) */
};

/* Correlation modes. */
enum {
  CcfModeXcf = 1, /* conj(ref) img */
  CcfModeMcf = 2, /* divided by sqrt(|ref| |img|) */
  CcfModePcf = 3, /* divided by |ref| |img| */
  CcfModeDbl = 4  /* as pcf */
};

/* Peak search bits of RecipePeakParam.mode. */
enum {
  PeakWhole = 0x1,   /* search the whole array (else within radius) */
  PeakSub = 0x2,     /* sub-pixel refinement by a parabola on each axis */
  PeakCyclic = 0x4,  /* neighbours wrap round the array */
  PeakCm = 0x10,     /* refine by the centre of mass within cm */
  PeakHeight = 0x20, /* (height wanted; accepted, not used here) */
  PeakGiven = 0x100  /* parameters read */
};

/* Transform descriptor of a window. */
typedef struct WindowFourierTrf {
  ImageMeta full;                 /* the window: real32 */
  ImageMeta half;                 /* its half-stored transform: complex32, attr 0x1A (0x1B) */
  uint64_t ccount;                /* complex elements of the transform */
  FourierPlan *plan;
  uint32_t ccfmode;               /* CcfMode*, CcfModeXcf when made */
  const RecipeMaskParam *mask;    /* applied by WindowCcf when given; NULL: none */
  const RecipePeakParam *peak;    /* WindowPeak's parameters when it gets none; NULL: whole, sub-pixel, cyclic */
  uint64_t sizes[6];              /* storage of full.size (0-2) and half.size (3-5) */
  int64_t lows[6];                /* storage of full.low and half.low */
} WindowFourierTrf;

/* Makes the descriptor of a window of dim axes (1 to 3), x first. */
uint32_t WindowFourierCreate(uint64_t dim, const uint64_t *size, WindowFourierTrf **out);
uint32_t WindowFourierDestroy(WindowFourierTrf *t);

/* out = conj(ref) img, weighted by mode; zero denominators give 0; out may be
 * img or ref. */
uint32_t CCFmodcalcCmplx(uint64_t count, const void *ref, const void *img, void *out, uint32_t mode);

/* dst[a + A r] = bilinear sample of src (size[0] x size[1], cyclic borders)
 * at centre + radius_r (cos t, sin t), t = 2 pi a / A, with A = psize[0]
 * angles and psize[1] radii; radius_r = radii[r], or r pixels when radii is
 * NULL; centre NULL: (nx/2, ny/2). */
uint32_t Polar2dRealReal(const uint64_t size[2], const float *src, const double *centre, uint64_t reserved,
                         const uint64_t psize[2], float *dst, const double *radii, uint32_t flags);

/* Forward transform of the window image into t->ccount complex32 values. */
uint32_t WindowTransform(const WindowFourierTrf *t, const float *image, void *spectrum, uint64_t reserved1,
                         uint64_t reserved2);

/* out (the window's size, real32) := the cross-correlation of the two
 * spectra in t->ccfmode, masked in the Fourier domain by mask when given,
 * normalised by 1/N. work (t->ccount complex32) is overwritten; the spectra
 * are not. */
uint32_t WindowCcf(const WindowFourierTrf *t, const void *refspectrum, const void *imgspectrum, void *work,
                   const RecipeMaskParam *mask, float *out);

/* Applies the Fourier-domain mask (NULL: none) to a spectrum of t in place,
 * as WindowCcf does: frequency f of every axis at position f, negative
 * frequencies included, and fractions of every axis, the half-stored first
 * one too, taken of the window's size. Unpushed. */
uint32_t WindowMask(const WindowFourierTrf *t, void *spectrum, const RecipeMaskParam *mask);

/* Peak of a centred correlation (window size), relative to the zero-shift
 * index n - n/2 of each axis, in window pixels. p NULL: t->peak. The
 * maximum is searched in the whole array (PeakWhole), or within the
 * ellipse of p->radius around the zero-shift index; refined by the centre
 * of mass of the positive values within the box of diameter p->cm
 * (PeakCm), else by a parabola through the neighbours on each axis
 * (PeakSub), cyclic with PeakCyclic. peak receives one value per axis. */
uint32_t WindowPeak(const WindowFourierTrf *t, const float *centred, double *peak, const RecipePeakParam *p);

extern const ModuleDescriptor WindowFourierModule, PolarModule;

#ifdef __cplusplus
}
#endif
#endif
