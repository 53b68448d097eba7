/* Projection geometry of the images of a tilt series (module "tomogeom" of
 * liby7recon). Matrices are doubles in row order; an image position is
 * A^T c + shift for a specimen point c. */
#ifndef Y7_TOMOGEOM_H
#define Y7_TOMOGEOM_H

#include <stdbool.h>
#include <stdint.h>

#include "y7/anglefile.h"
#include "y7/core.h"
#include "y7/tomo.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOGEOM = 0x2000400,      /* internal error (tomogeom) */
  E_TOMOGEOM_AREA = 0x2000401, /* area out of bounds */
  E_TOMOGEOM_MAXCODE = 0x2000402
};

/* Projection record of one image: 37 doubles. */
typedef struct TomogeomImage {
  double A[9];         /* projection matrix, without correction */
  double B[9];         /* A before the image's in-plane rotation (scale applied) */
  double Binv[4];      /* inverse of the transposed upper-left 2 x 2 block of B */
  double A2[4];        /* upper-left 2 x 2 block of A */
  double shift[2];     /* (A^T origin)[0..1] + image origin */
  double Acorr[4];     /* upper-left 2 x 2 block of the corrected matrix; 0 without correction */
  double shiftcorr[2]; /* the same shift with the corrected matrix; 0 without correction */
  double origin[3];    /* series origin plus the caller's shift */
} TomogeomImage;

extern const ModuleDescriptor TomogeomModule;
int TomogeomModuleInit(void *arg);

/* extra (3 x 3) and shift (3) are absent when NULL or when their first
 * element is DBL_MAX. Failures are pushed. */
uint32_t TomogeomLoad(const Anglefile *series, uint64_t index, const double *extra, const double *shift,
                      TomogeomImage *out);
uint32_t TomogeomInit(const Anglefile *series, const double *extra, const double *shift, TomogeomImage *out);
/* Writes rotation, correction and origin of image index from a fitted 2 x 2
 * block fit[0..3] and image shift fit[4..5]; P, Q and v are A, B and origin
 * of the image's record. */
uint32_t TomogeomSave(const double P[9], const double Q[9], const double fit[6], const double v[3],
                      bool with_correction, uint64_t index, Anglefile *series);
/* In-plane rotation (degrees) that takes the block of A to M; with
 * TomogeomCorr also the correction factors and angle. Outputs may be NULL. */
uint32_t TomogeomRot(const double A[9], const double M[4], double *rot);
uint32_t TomogeomCorr(const double A[9], const double M[4], double *rot, double corr[2], double *corr_angle);
/* Projected area of an nx x ny x nz volume: origin and transform-friendly
 * size of the part at non-negative positions, and the pixel count of the
 * whole box. Unpushed E_TOMOGEOM_AREA when nothing lies at non-negative
 * positions or the box exceeds the integer range, 0x108 for a non-finite
 * matrix or shift. */
uint32_t TomogeomAreaMax(uint64_t nx, uint64_t ny, uint64_t nz, const double A[9], const double shift[2],
                         uint64_t size[2], uint64_t origin[2], uint64_t *count);

#ifdef __cplusplus
}
#include <cstddef>
static_assert(sizeof(TomogeomImage) == 37 * sizeof(double), "TomogeomImage is 37 doubles");
static_assert(offsetof(TomogeomImage, B) == 9 * sizeof(double) &&
                  offsetof(TomogeomImage, Binv) == 18 * sizeof(double) &&
                  offsetof(TomogeomImage, A2) == 22 * sizeof(double) &&
                  offsetof(TomogeomImage, shift) == 26 * sizeof(double) &&
                  offsetof(TomogeomImage, Acorr) == 28 * sizeof(double) &&
                  offsetof(TomogeomImage, shiftcorr) == 32 * sizeof(double) &&
                  offsetof(TomogeomImage, origin) == 34 * sizeof(double),
              "TomogeomImage field order");
#endif
#endif
