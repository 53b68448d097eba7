/* Topic readers of liby7recon's module "reciperead": each reads the
 * parameters of one topic from one section of a parameter set into a plain
 * record, with defaults, unit conversion (nanometres, millimetres,
 * milliradians, volts and degrees to metres and radians), ranges and
 * conflicts.
 *
 * Every reader leaves one entry on the error stack for each bad parameter and
 * then returns E_RECIPEREAD_ERROR without pushing it; its output then keeps
 * its initial value. Arrays that a reader hands out belong to the record and
 * are freed by the reader's Final function. */
#ifndef Y7_RECIPEREAD_H
#define Y7_RECIPEREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "y7/anglefile.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/imageparam.h"
#include "y7/recipe.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_RECIPEREAD = 0x2000500,       /* internal error (reciperead) */
  E_RECIPEREAD_ERROR = 0x2000501, /* parameter read error */
  E_RECIPEREAD_SEC = 0x2000502,   /* invalid section */
  E_RECIPEREAD_PAR = 0x2000503,   /* invalid parameter */
  E_RECIPEREAD_VAL = 0x2000504,   /* invalid value */
  E_RECIPEREAD_CONFL = 0x2000505, /* parameter conflict */
  E_RECIPEREAD_MAXCODE = 0x2000506
};

/* Correlation mode: code 1 "xcf", 2 "mcf", 3 "pcf", 4 "dbl"; name points into
 * a static table. */
typedef struct RecipeCCFParam {
  uint32_t code;
  const char *name;
} RecipeCCFParam;

/* Contrast transfer. */
typedef struct RecipeCtfParam {
  double pixel;        /* metres */
  double defocus;      /* metres */
  double ca;           /* astigmatism ratio */
  double phia;         /* as written */
  double amplcontrast; /* as written */
} RecipeCtfParam;

/* Electron optics. */
typedef struct RecipeEMParam {
  double lambda;      /* wavelength, metres */
  double cs;          /* spherical aberration, metres */
  double divergence;  /* radians */
  double focusspread; /* metres */
} RecipeEMParam;

/* Linear value transfer: (x - bias) * scale. */
typedef struct RecipeTransferParam {
  double thr[2];
  double bias;
  double scale;
  uint32_t flags; /* 0x3 threshold, 0x4 bias, 0x8 scale, 0xc computed from "in" and "out" */
} RecipeTransferParam;

/* Linear transform of dimension n (0: none read). */
typedef struct RecipeTransformParam {
  uint64_t n;
  double *A; /* n x n, row order, or NULL */
  double *b; /* n-vector, or NULL */
} RecipeTransformParam;

/* Window; the sizes go to an array of the caller. */
typedef struct RecipeWindowParam {
  void *p;     /* left NULL by the reader; freed by RecipeWindowFinal when set */
  double area; /* -1.0 when not given */
} RecipeWindowParam;

extern const ModuleDescriptor RecipeReadModule;
int RecipeReadModuleInit(void *arg);

/* Reader frame. RecipeReadPush enters the subsection section of the current
 * section (*path: the new current path, NULL when it does not exist); a
 * missing required section is pushed as E_RECIPE_UNSEC. RecipeReadError
 * pushes code with the parameter's name and section path; code 0 does
 * nothing. RecipeReadErrorConflict pushes E_RECIPEREAD_CONFL for name with
 * other. RecipeReadRot reads one or three angles in degrees as radians
 * (*mode: 0 any, 2 one angle, 3 three; receives the count's mode); its status
 * is not pushed. */
uint32_t RecipeReadPush(Recipe *r, const char *section, char **path, bool required);
uint32_t RecipeReadError(const char *path, const char *name, uint32_t code);
/* RecipeReadError with " (<note>)" after the message: what the parameter
 * takes. RecipeReadError gives E_RECIPE_SEL the form of a selection. */
uint32_t RecipeReadErrorNote(const char *path, const char *name, uint32_t code, const char *note);
/* The error of a typed reader's status code: a value of the wrong type or
 * shape (E_RECIPE_DAT, E_RECIPE_DIM, E_RECIPE_LEN) with the note "wanted:
 * <wanted>", any other code as RecipeReadError gives it. */
uint32_t RecipeReadErrorWanted(const char *path, const char *name, uint32_t code, const char *wanted);
/* The error of the parameter name of the current section of r: as
 * RecipeReadErrorNote with note (what the parameter takes), a wrong type or
 * shape with "wanted: <wanted>" in its place, a selection with what is wrong
 * in it and what one looks like; then, when the file gives the parameter,
 * ", line <n>". */
uint32_t RecipeReadErrorAt(const Recipe *r, const char *path, const char *name, uint32_t code, const char *note,
                           const char *wanted);
uint32_t RecipeReadErrorConflict(const char *path, const char *name, const char *other);
/* RecipeReadErrorConflict with " (<note>)" after the message (why the two
 * exclude each other; NULL: none) and, when r gives the parameter name in
 * its current section, ", line <n>" at the end. */
uint32_t RecipeReadErrorConflictAt(const Recipe *r, const char *path, const char *name, const char *other,
                                   const char *note);
uint32_t RecipeReadRot(const Recipe *r, const char *name, double *rad, uint64_t *mode);

/* Correlation, contrast transfer, electron optics, image I/O. */
uint32_t RecipeCCF(Recipe *r, const char *section, RecipeCCFParam *out);
uint32_t RecipeCtf(Recipe *r, const char *section, RecipeCtfParam *out);
uint32_t RecipeEM(Recipe *r, const char *section, RecipeEMParam *out);
uint32_t RecipeImageio(Recipe *r, const char *section, ImageioParam *out);
uint32_t RecipeImageioFinal(ImageioParam *p);

/* Mask, wedge, peak and preprocessing. *n: 0 or the required dimension on
 * entry, the dimension used on success. caller_flags of the mask readers:
 * 0x3 forbid "inv", 0x2 force inversion (RecipeMask only), 0x4 forbid
 * "mean", "width", "value" and the transform's "b". */
uint32_t RecipeMask(Recipe *r, const char *section, uint64_t *n, RecipeMaskParam *out, uint32_t caller_flags);
uint32_t RecipeMaskWedge(Recipe *r, const char *section, uint64_t *n, RecipeMaskParam *out, uint32_t caller_flags);
uint32_t RecipePeak(Recipe *r, const char *section, uint64_t *n, RecipePeakParam *out);
uint32_t RecipePreproc(Recipe *r, const char *section, const RecipePreprocParam *start, uint64_t *n,
                       RecipePreprocParam *out);
uint32_t RecipeMaskFinal(RecipeMaskParam *m);
uint32_t RecipeMaskParamFinal(RecipeMaskParam *array);
uint32_t RecipePeakFinal(RecipePeakParam *p);
uint32_t RecipePreprocFinal(RecipePreprocParam *p);

/* Warns on the message log, once for each, of the parameters of the
 * sections that the suite's programs read ("tiltseries" with "align",
 * "window", "window.mask" and "window.preproc", and "map", or a section
 * inside them) whose names no reader of the suite takes, naming the section
 * and the line of the file at path (NULL: standard input); returns their
 * number. Nothing is pushed: such a parameter is left out, as it always was. */
uint64_t RecipeWarnUnknown(const Recipe *r, const char *path);
/* Warns on the message log of every number or range of the selection list
 * list (the count, then two words per range; NULL: none), the parameter
 * name ("select" or "exclude") of section, that names no image of the series
 * t: "exclude, section <section>, file <path> line <line>, names no image of
 * the series: 45 (its images are numbered 1 to 41)". line 0 leaves out the
 * line. Returns the number of such ranges; nothing is pushed: such a number
 * changes no map. */
uint64_t RecipeWarnNoImage(const Anglefile *t, const uint64_t *list, const char *name, const char *section,
                           uint64_t line, const char *path);

/* Transfer, transform and window. */
uint32_t RecipeTransfer(Recipe *r, const char *section, RecipeTransferParam *out);
uint32_t RecipeTransform(Recipe *r, const char *section, uint64_t *n, RecipeTransformParam *out, bool allow_b);
uint32_t RecipeTransform2(Recipe *r, const char *section, RecipeTransformParam *out);
uint32_t RecipeTransform3(Recipe *r, const char *section, RecipeTransformParam *out);
uint32_t RecipeTransformFinal(RecipeTransformParam *t);
uint32_t RecipeWindow(Recipe *r, const char *section, uint64_t *n, uint64_t size[3], RecipeWindowParam *out);
uint32_t RecipeWindowFinal(RecipeWindowParam *w);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(RecipeCCFParam) == 16, "RecipeCCFParam layout");
static_assert(sizeof(RecipeCtfParam) == 40, "RecipeCtfParam layout");
static_assert(sizeof(RecipeEMParam) == 32, "RecipeEMParam layout");
static_assert(sizeof(RecipeTransferParam) == 40, "RecipeTransferParam layout");
static_assert(sizeof(RecipeTransformParam) == 24, "RecipeTransformParam layout");
static_assert(sizeof(RecipeWindowParam) == 16, "RecipeWindowParam layout");
#endif

#endif
