/* liby7reconseries: tilt series opened from their tilt files.
 *
 * A tilt series is its tilt file: the images come from its FILE entries (an
 * index in brackets selects a section of a stack; without one the image is
 * the file's first section), the geometry from its records. Relative image
 * file names are taken from the working directory. Image files are opened
 * read-only on first use and stay open until the series is closed.
 *
 * Parameters of the series (section "tiltseries", read by
 * TomoseriesGetParam from the current section or the one named):
 *   tiltfile  the series' tilt file (required)
 *   outbase   base name of everything the series writes (default: the name
 *             of the parameter set)
 *   sampling  image pixels per sampled pixel, above 0 (default 1)
 *   binning   true: sample by averaging sampling x sampling boxes of pixels
 *             (sampling then a whole number); false: bilinear (default)
 *   select, exclude  image numbers taken / left out (default: all / none)
 *
 * Every tilt file the library writes is written whole to a temporary file
 * beside the target and renamed over it (liby7reconio), so a failure never
 * leaves a damaged tilt file.
 *
 * Functions returning a pointer push their failure and return NULL; the
 * others return the pushed code (every function here pushes). */
#ifndef Y7_RECONSERIES_H
#define Y7_RECONSERIES_H

#include <stdint.h>

#include "y7/anglefile.h"
#include "y7/array.h"
#include "y7/recipe.h"
#include "y7/tomogeom.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOSERIES = 0x2020000,          /* internal error (tomoseries) */
  E_TOMOSERIES_NOFILE = 0x2020001,   /* image without file */
  E_TOMOSERIES_SECTION = 0x2020002,  /* image section not in its file */
  E_TOMOSERIES_TYPE = 0x2020003,     /* image type not supported */
  E_TOMOSERIES_INDEX = 0x2020004,    /* image index out of range */
  E_TOMOSERIES_SIZE = 0x2020005,     /* image smaller than one sampled pixel */
  E_TOMOSERIES_MAXCODE = 0x2020006
};

/* Series flag bits. */
enum {
  TomoseriesMsgProgress = 0x1,
  TomoseriesMsgVerbose = 0x2,
  TomoseriesBinning = 0x10  /* "binning" true (parameter and series flags) */
};

/* Flag of TomoseriesNew: the series file is not written yet. The first
 * write of the series' meta data (TomometaWrite, TomoseriesClose) writes it,
 * keeping the former file as TomoseriesNew would; TomoseriesDiscard drops
 * it. A program that still checks its start-up writes nothing until it
 * has passed every check. */
enum { TomoseriesNewLater = 0x1 };

/* Series parameters. Strings and lists are malloc'd and belong to the
 * record until TomoseriesParamFinal. */
typedef struct TomoseriesParam {
  char *tiltfile;
  char *outbase;
  double *extra;      /* 3 x 3 transform handed to the geometry, NULL: none (no parameter sets it) */
  double *shift;      /* specimen shift (3) handed to the geometry, NULL: none (no parameter sets it) */
  double sampling;
  uint64_t *select;   /* {count, lo0, hi0, ...}, NULL: all */
  uint64_t *exclude;  /* NULL: none */
  uint32_t flags;     /* TomoseriesBinning */
} TomoseriesParam;

struct TomoseriesState;

/* An open series. Plain and shallow-copyable: copies share the private
 * state, which stays valid until TomoseriesDestroy of the original. */
typedef struct Tomoseries {
  Anglefile *tilt;
  TomogeomImage *geom;        /* one per image, in series order */
  double sampling;            /* image pixels per sampled pixel */
  char *name;                 /* the series' name */
  char *outbase;
  uint32_t flags;             /* bit 0 progress messages, bit 1 verbose, 0x10 binning (informative) */
  const uint64_t *select;
  const uint64_t *exclude;
  void *meta;                 /* Tomometa handle of the series' tilt file */
  uint64_t metavalue;         /* handed to TomometaWrite */
  struct TomoseriesState *state;
} Tomoseries;

/* Window image descriptor (filled by the window library). */
typedef struct TomowindowImage {
  uint64_t size[2];  /* nx, ny */
  uint64_t count;    /* elements */
  ImageMeta meta;
} TomowindowImage;

/* Extraction context: three reserved words (the first may carry
 * TomoseriesBinning: box averages whatever the series' own setting; the
 * others 0), then the fraction of the image kept (<= 0, >= 1 or NaN: the
 * whole image). */
typedef struct TomoseriesExtractCtx {
  uint64_t reserved[3];
  double area;
} TomoseriesExtractCtx;

uint32_t TomoseriesGetParam(const Recipe *r, const char *section, TomoseriesParam *out);
uint32_t TomoseriesParamFinal(TomoseriesParam *p);

/* A new series from tiltfile (NULL: the parameters' tilt file): the tilt
 * file is read and checked, every image it names must open, the geometry is
 * built and the normalised tilt file "<outbase>.tlt" written (with
 * TomoseriesNewLater in flags: by the first write of the meta data), which
 * then holds the series. A former "<outbase>.tlt" with other contents (a
 * saved alignment) is kept whole as "<outbase>.tlt.~N~", N one above the
 * highest number present, and named on standard error; when it cannot be
 * kept, or exists but cannot be reached, nothing is written (the failure
 * names the file and the reason). A "<outbase>.tlt" that is the tilt file
 * itself (the same name, a link to it, or another hard link of it) is
 * refused before anything is read or written: the tilt file is only read;
 * so is every later write of the series file that finds it to be the tilt
 * file (TomometaSetRaw). */
Tomoseries *TomoseriesNew(const char *tiltfile, uint64_t flags, const TomoseriesParam *p);
/* Refuses (pushes, answering the code) a series file "<outbase>.tlt" that is
 * the tilt file tiltfile, by identity: the series would be saved over the
 * user's own tilt file, which is only ever read. 0 otherwise. */
uint32_t TomoseriesRawTiltFile(const char *tiltfile, const TomoseriesParam *p);
/* The existing series: read from "<outbase>.tlt" once that file exists
 * (one that exists but cannot be read fails the open, and so does one that
 * is the parameters' tilt file, TomoseriesRawTiltFile), else from the
 * parameters' tilt file, which is never written; the series' geometry is
 * saved to "<outbase>.tlt", never to the parameters' tilt file, also when
 * "<outbase>.tlt" is made a link to it later (TomometaSetRaw). A tilt file
 * newer than "<outbase>.tlt" is named on standard error, since its changes
 * are not in the series. */
Tomoseries *TomoseriesOpen(uint64_t flags, const TomoseriesParam *p);
/* Writes a changed geometry back to the series' tilt file and closes the
 * image files; the record stays allocated. Closing again does nothing. */
uint32_t TomoseriesClose(Tomoseries *s);
/* Closes the series without writing what is pending: a later
 * TomoseriesClose writes nothing. For a start that fails after the series
 * was made. */
uint32_t TomoseriesDiscard(Tomoseries *s);
/* Frees the series; closes it without writing when still open. NULL allowed. */
uint32_t TomoseriesDestroy(Tomoseries *s);
/* malloc'd outbase + suffix. */
char *TomoseriesOutName(const Tomoseries *s, const char *suffix);
/* The size of image index in its file's pixels, x and y. Pushed status. */
uint32_t TomoseriesImageSize(const Tomoseries *s, uint64_t index, uint64_t size[2]);

/* Extraction of image index for the back-projection. The sampled image (its
 * size: the image's divided by the sampling, rounded down) is cut to the
 * centred window of ctx->area of each side; outside it the values fade to
 * the window's mean with a cosine edge of a tenth of the window's shorter
 * side (at least one pixel), and the array is padded with that mean to
 * sizes made of primes up to 19, even. The array covers the sampled image
 * from the integer position shift (the window's start less the edge,
 * clamped at 0). Outputs:
 *   *(float **)fields  the data, malloc'd, owned by the caller
 *   origin[2]         the specimen origin in sampled pixels of the whole
 *                     image; origin - shift is its place in the array
 *   proj              unused (may be NULL)
 *   shift[2]          integer start of the array in the sampled image
 *   extra[2]          the array's size
 *   *(uint64_t *)further  its element count */
uint32_t TomoseriesExtract(const Tomoseries *s, const void *ctx, uint64_t index, void *fields, double *origin,
                           void *proj, uint64_t shift[2], uint64_t extra[2], void *further);

/* Fills out (windesc->size[0] x size[1] floats) with image index resampled
 * through t = {M (2 x 2, rows), origin (2)}: window pixel w, taken relative
 * to (nx/2, ny/2), samples the image bilinearly at (sampling M)^T w +
 * origin; points outside the image take the image's mean. resample k > 1
 * averages k x k samples spread evenly over each window pixel. stats (may be
 * NULL) receives count, min, max, mean and sd of the result. */
uint32_t TomoseriesResample(const Tomoseries *s, const void *windesc, uint64_t index, const double t[6],
                            float *out, MinmaxmeanStat *stats, uint64_t resample);
/* The transform actually used by TomoseriesResample: {sampling M, origin}. */
uint32_t TomoseriesResampleTransform(const Tomoseries *s, uint64_t index, const double t[6], double out[6]);

extern const ModuleDescriptor TomoseriesModule, TomodataModule, TomocacheModule;

#ifdef __cplusplus
}
static_assert(sizeof(TomoseriesExtractCtx) == 32, "extraction context: three words and the area");
#endif
#endif
