/* Parameter records shared by the image library and the tomography library:
 * masks, peak searches and preprocessing filters. The tomography library's
 * readers fill them; the image functions read them. Their layout is fixed. */
#ifndef Y7_IMAGEPARAM_H
#define Y7_IMAGEPARAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mask of a shape. Arrays of records end with a record whose shape bits are 0. */
typedef struct RecipeMaskParam {
  double *A;           /* n x n matrix, or NULL */
  double *b;           /* n-vector, or NULL */
  double *size;        /* n extents; a wedge: lower angle, upper angle (radians), apodization */
  double *apodization; /* n values, or NULL */
  double value;        /* fill value */
  uint32_t flags;      /* RecipeMaskFlags */
} RecipeMaskParam;

enum RecipeMaskFlags {
  RecipeMaskShape = 0xf, /* 1 width, 2 diameter, 3 sigma, 4 wedge */
  RecipeMaskWidth = 1,
  RecipeMaskDiameter = 2,
  RecipeMaskSigma = 3,
  RecipeMaskWedgeShape = 4,
  RecipeMaskInv = 0x100,
  RecipeMaskApod = 0x200,
  RecipeMaskMean = 0x400,
  RecipeMaskValue = 0x800,
  RecipeMaskUnit = 0x3000,
  RecipeMaskUnitPixel = 0x2000,
  RecipeMaskUnitFract = 0x3000
};

/* Peak search. */
typedef struct RecipePeakParam {
  void *p;        /* left NULL by the readers; freed by RecipePeakFinal when set */
  double *radius; /* n values, or NULL */
  double *cm;     /* n values, or NULL */
  uint32_t mode;  /* 0x106 or 0x116 (centre-of-mass diameter), plus 0x20 for height; 0 nothing;
                   * 0x1 whole array, 0x2 sub-sample interpolation, 0x4 cyclic */
} RecipePeakParam;

enum RecipePeakFlags {
  RecipePeakWhole = 0x1,
  RecipePeakInterp = 0x2,
  RecipePeakCyclic = 0x4
};

/* Preprocessing filter. */
typedef struct RecipePreprocParam {
  uint64_t *kernel; /* n kernel sizes, or NULL */
  double *radius;   /* n gauss radii, or NULL */
  double thr[2];    /* with flag 0x80 */
  double clip[2];   /* with flag 0x40 */
  uint64_t grow;
  uint64_t reserved; /* set by no reader */
  uint32_t flags;    /* RecipePreprocFlags */
} RecipePreprocParam;

enum RecipePreprocFlags {
  RecipePreprocFilter = 0xf, /* 1 min, 2 max, 3 mean, 4 median, 5 gauss */
  RecipePreprocMin = 1,
  RecipePreprocMax = 2,
  RecipePreprocMean = 3,
  RecipePreprocMedian = 4,
  RecipePreprocGauss = 5,
  RecipePreprocGradient = 0x10,
  RecipePreprocIter = 0x20,
  RecipePreprocClip = 0x40,
  RecipePreprocThr = 0x80,
  RecipePreprocMaskImage = 0x100,
  RecipePreprocBinary = 0x200,
  RecipePreprocLogging = 0x800
};

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(RecipeMaskParam) == 48 && offsetof(RecipeMaskParam, value) == 32 &&
                  offsetof(RecipeMaskParam, flags) == 40,
              "RecipeMaskParam layout");
static_assert(sizeof(RecipePeakParam) == 32 && offsetof(RecipePeakParam, mode) == 24, "RecipePeakParam layout");
static_assert(sizeof(RecipePreprocParam) == 72 && offsetof(RecipePreprocParam, thr) == 16 &&
                  offsetof(RecipePreprocParam, clip) == 32 && offsetof(RecipePreprocParam, grow) == 48 &&
                  offsetof(RecipePreprocParam, flags) == 64,
              "RecipePreprocParam layout: nine words");
#else
#include <assert.h>
#include <stddef.h>
static_assert(sizeof(RecipeMaskParam) == 48, "RecipeMaskParam layout");
static_assert(sizeof(RecipePeakParam) == 32, "RecipePeakParam layout");
static_assert(sizeof(RecipePreprocParam) == 72, "RecipePreprocParam layout");
#endif
#endif
