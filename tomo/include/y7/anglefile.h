/* Tilt series: the in-memory model, the tilt-file reader and writer, the
 * image sorts and the projection matrices of module "anglefile" of liby7recon.
 *
 * Conventions: angles in degrees, lengths in metres. "Unset" is DBL_MAX for a
 * real value, 0xffffffff for an index and INT64_MAX for a file offset; the
 * positive quantities (pixel sizes, electron optics, scale, correction factor,
 * astigmatism) use 0 for unset. */
#ifndef Y7_ANGLEFILE_H
#define Y7_ANGLEFILE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "y7/core.h"
#include "y7/recipe.h" /* TomoToken, shared by the two scanners */

#ifdef __cplusplus
extern "C" {
#endif

/* Acquisition data of one image. */
typedef struct AnglefileImage {
  uint32_t number;          /* image number: the key by which images are found and sorted */
  uint32_t file;            /* index into files, 0xffffffff none */
  int64_t offset;           /* position in its file, INT64_MAX none */
  double pixelsize;         /* metres, 0 unset */
  double defocuspoint[2];
  double defocus;           /* metres */
  double astigmatism;       /* 0 unset */
  double astigangle;        /* degrees */
  double ampcontrast;
} AnglefileImage;

/* Geometry of one image; record i belongs to image i. */
typedef struct AnglefileGeom {
  uint32_t axis;            /* index into axes */
  uint32_t orient;          /* index into orients */
  double origin[2];
  double tilt;              /* degrees */
  double rotation;          /* degrees */
  double corrangle;         /* degrees */
  double corrfactor[2];     /* factor 1 > 0 marks the correction as present */
  double scale;             /* > 0 marks it as present */
} AnglefileGeom;

/* One tilt axis. */
typedef struct AnglefileAxis {
  uint32_t refimage;        /* index into images, 0xffffffff none */
  uint32_t reserved;
  double azimuth;
  double elevation;
  double offset;            /* added to every tilt angle of the axis */
} AnglefileAxis;

/* One orientation group of an axis. */
typedef struct AnglefileOrient {
  uint32_t axis;
  uint32_t reserved;
  double psi;
  double theta;
  double phi;
} AnglefileOrient;

/* One image file. */
typedef struct AnglefileFile {
  uint64_t name;            /* offset of the name in the pool, never 0 */
  uint64_t kind;            /* 0 just added, 2 images without offsets, 3 with offsets */
} AnglefileFile;

/* The series. Each array is NULL exactly when its count is 0; images and geom
 * have the same length. */
typedef struct Anglefile {
  uint32_t mark;
  uint32_t refimage;        /* index of the series' reference image */
  double psi, theta, phi;   /* global Euler angles */
  double origin[3];
  double pixelsize;
  double wavelength;
  double cs;
  double divergence;
  double focusspread;
  AnglefileImage *images;
  AnglefileGeom *geom;
  AnglefileAxis *axes;
  AnglefileOrient *orients;
  AnglefileFile *files;
  char *pool;               /* series name at offset 0, then the file names */
  uint64_t nimages, naxes, norients, nfiles;
  uint64_t poolsize;        /* bytes used in pool, NULs included */
} Anglefile;

/* Model. Create and Dup push 0x108 (bad argument) or 0x109 (no memory) and
 * return NULL; the records that Create allocates carry the defaults of
 * appended records. The growth functions return their status unpushed and
 * leave the series unchanged on failure. */
Anglefile *AnglefileCreate(const char *name, uint64_t nimages, uint64_t naxes, uint64_t norients,
                           uint64_t nfiles, const double em[4]);
int AnglefileDestroy(Anglefile *t);
Anglefile *AnglefileDup(const Anglefile *t);
uint32_t AnglefileGetIndex(const Anglefile *t, uint64_t number);
void AnglefileSetCooref(Anglefile *t);
uint32_t AnglefileNewAxis(Anglefile *t, uint64_t *index);
uint32_t AnglefileNewOrient(Anglefile *t, uint64_t axis, uint64_t *index);
uint32_t AnglefileNewImage(Anglefile *t, uint64_t axis, uint64_t orient, uint64_t file, uint64_t *index);
uint32_t AnglefileNewFile(Anglefile *t, const char *name, uint64_t *index);

/* Writer (status unpushed) and sorts. */
uint32_t AnglefileWrite(const Anglefile *t, FILE *f);
void AnglefileSortNumber(Anglefile *t);
void AnglefileSortAngle(Anglefile *t);

/* Matrices (row order; statuses unpushed). An unset (9e19 or more) axis,
 * tilt, rotation or correction angle is refused with 0x108. */
uint32_t AnglefileMatOrient(const double euler[3], double R[9]);
uint32_t AnglefileMatAxis(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                          const double extra[9], double R[9]);
uint32_t AnglefileMatAxis2(const AnglefileAxis *ax, const AnglefileGeom *g, double R[4]);
uint32_t AnglefileMat(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                      const AnglefileGeom *g, const double extra[9], double A[9], double B[9],
                      double Binv[4], bool with_correction);

/* Reader. NULL result: the error codes are on the error stack. */
Anglefile *AnglefileRead(const char *path);
/* For a series returned by AnglefileRead: the tilt file it was read from
 * (*path, NULL for standard input; valid while the series lives) and the line
 * of the FILE entry of the image numbered number. 0, or E_ANGLEFILE when
 * there is none (another series, no FILE entry); nothing is pushed. */
uint32_t AnglefileFileLine(const Anglefile *t, uint64_t number, const char **path, uint64_t *line);

/* Reader context: six 64-bit words. */
typedef struct AnglefileParseCtx {
  Anglefile *series;        /* NULL before the series line */
  uint64_t image;           /* current image, 0xffffffff none */
  uint64_t axis;            /* current axis, 0xffffffff none */
  uint64_t orient;          /* current orientation, 0xffffffff none */
  uint64_t state;           /* AnglefileState bits */
  ParseContext *parse;
} AnglefileParseCtx;

enum AnglefileState {
  AnglefileStateParam = 1,
  AnglefileStateAxis = 2,
  AnglefileStateOrient = 4,
  AnglefileStateImage = 8,
  AnglefileStateEnd = 16
};

/* Parser, scanner and the actions that the grammar runs. */
int anglefile_yyparse(AnglefileParseCtx *c);
extern int anglefile_yydebug;
ParseContext *AnglefileLexInit(AnglefileParseCtx *c);
int anglefile_yylex(TomoToken *value, AnglefileParseCtx *c);
int anglefile_yywrap(void);
/* Writes message and a newline to standard error and ends the process with status 2. */
void anglefile_yy_fatal_error(const char *message) __attribute__((noreturn));
/* Releases the scanner's buffers; the next scan starts on an empty buffer. */
int anglefile_yylex_destroy(void);

uint32_t AnglefileParseInit(AnglefileParseCtx *c, const char *name);
uint32_t AnglefileParseEnd(AnglefileParseCtx *c, const TomoToken *end);
uint32_t AnglefileParseCommit(AnglefileParseCtx *c);
uint32_t AnglefileParseFinal(AnglefileParseCtx *c);
void AnglefileParseStoreParam(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key, const double *value);
void AnglefileParseStoreAxis(AnglefileParseCtx *c, int selector, const TomoToken *key, double value);
void AnglefileParseStoreOrient(AnglefileParseCtx *c, int selector, const TomoToken *key, double value);
void AnglefileParseImage(AnglefileParseCtx *c, const TomoToken *key, uint64_t number);
void AnglefileParseStoreFile(AnglefileParseCtx *c, const TomoToken *key, const TomoToken *name);
void AnglefileParseStoreFileOffs(AnglefileParseCtx *c, const TomoToken *key, int64_t offset);
void AnglefileParseStoreImage(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key, const double *value,
                              const double *point);
double AnglefileParseToReal(AnglefileParseCtx *c, const TomoToken *t);
int64_t AnglefileParseToInt(AnglefileParseCtx *c, const TomoToken *t);
uint64_t AnglefileParseToUint(AnglefileParseCtx *c, const TomoToken *t);

/* Module and error table (codes 0x2000300 to 0x2000311). */
enum {
  E_ANGLEFILE = 0x2000300,
  E_ANGLEFILE_INT,
  E_ANGLEFILE_REAL,
  E_ANGLEFILE_AXIS,
  E_ANGLEFILE_ORIENT,
  E_ANGLEFILE_IMAGE,
  E_ANGLEFILE_DEF,
  E_ANGLEFILE_REDEF,
  E_ANGLEFILE_VAL,
  E_ANGLEFILE_FILE,
  E_ANGLEFILE_OFFS,
  E_ANGLEFILE_EMPTY,
  E_ANGLEFILE_EMPARAM,
  E_ANGLEFILE_PIXEL,
  E_ANGLEFILE_DEFOC,
  E_ANGLEFILE_THETA,
  E_ANGLEFILE_ORIGIN,
  E_ANGLEFILE_PARSE,
  E_ANGLEFILE_MAXCODE
};

int AnglefileModuleInit(void *arg);
extern const ModuleDescriptor AnglefileModule;

#ifdef __cplusplus
}
static_assert(sizeof(AnglefileImage) == 72, "AnglefileImage layout");
static_assert(sizeof(AnglefileGeom) == 72, "AnglefileGeom layout");
static_assert(sizeof(AnglefileAxis) == 32, "AnglefileAxis layout");
static_assert(sizeof(AnglefileOrient) == 32, "AnglefileOrient layout");
static_assert(sizeof(AnglefileFile) == 16, "AnglefileFile layout");
static_assert(sizeof(Anglefile) == 184, "Anglefile layout");
static_assert(sizeof(AnglefileParseCtx) == 48, "AnglefileParseCtx is six words");
#endif
#endif
