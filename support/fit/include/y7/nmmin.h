/* liby7fit: the Nelder-Mead simplex minimiser NMmin, for up to 16 parameters
 * and an objective of up to 4 values (the first is minimised, the others are
 * carried along into the trace). */
#ifndef Y7_NMMIN_H
#define Y7_NMMIN_H

#include <stddef.h>
#include <stdint.h>
#include "y7/exception.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_NMMIN = 0x100100,       /* "internal error (NMmin)" */
  E_NMMIN_FAIL = 0x100101   /* "Nelder Mead minimization failed" */
};

enum {
  NMminMaxParam = 16,
  NMminMaxValue = 4
};

/* Control record. Settings that are not above 0 (or NaN) take their default. */
typedef struct NMminParam {
  const double *step;   /* n initial steps, one per parameter; a step <= 0 leaves its vertex at x0 */
  uint64_t nfev;        /* evaluation counter: zeroed by NMmin, counted by the objective */
  uint64_t iter;        /* iteration counter: zeroed and counted by NMmin */
  const char *label;    /* prefix of the trace lines; NULL: no trace */
  double tol;           /* tolerance, default 1e-5 */
  double alpha;         /* reflection factor, default 1.0 */
  double beta;          /* contraction and shrink factor, default 0.5 */
  double gamma;         /* expansion factor, default 2.0 */
} NMminParam;

/* The objective: writes m values for the n parameters x; f[0] is minimised,
 * DBL_MAX marks a point without a value. It may count its evaluations
 * through nfev. A non-zero result ends NMmin with that status. */
typedef int (*NMminFn)(size_t n, const double *x, size_t m, double *f, void *data, size_t *nfev);

/* Minimises fn from x0. Returns 0 when the best value found lies below the
 * starting value, E_NMMIN_FAIL when it does not (or the start has no value),
 * 0x108 for a missing pointer, m outside 1..4 or n above 16, or the status of
 * fn. x and f receive the best parameters and their values (x0 and its values
 * when the start has no value; untouched on 0x108 or a failing first
 * evaluation). Nothing is pushed on the error stack. NMmin keeps no state
 * between calls, so an objective may itself call NMmin. */
int NMmin(size_t n, const double *x0, NMminFn fn, void *data, NMminParam *par, double *x, size_t m,
          double *f);

/* Module "NMmin"; its hook registers the two codes above. */
extern const ModuleDescriptor NMminModule;
int NMminModuleInit(void *arg);

#ifdef __cplusplus
}
#endif
#endif
