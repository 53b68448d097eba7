/* The slab transfer function of weighted back-projection (module
 * "tomotransfer" of liby7recon): for every pixel of a 2-D grid the sum over
 * the projections of a sinc of the pixel's distance from each projection's
 * central plane, optionally damped by a Gaussian. */
#ifndef Y7_TOMOTRANSFER_H
#define Y7_TOMOTRANSFER_H

#include <stdint.h>

#include "y7/core.h"
#include "y7/recipe.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOTRANSFER = 0x2000600, /* internal error (tomotransfer) */
  E_TOMOTRANSFER_MAXCODE = 0x2000601
};

/* One projection: its 3 x 3 projection matrix and the inverse, row order. An
 * element whose inverse begins with DBL_MAX is empty. */
typedef struct TomotransferElem {
  double A[9];
  double Ainv[9];
} TomotransferElem;

/* Transfer parameters. */
typedef struct TomotransferParam {
  double body; /* > 0 */
  double slab; /* 1.0 for a slab, else 0 */
  double bwid; /* >= 0 */
  double bthr; /* > 0, default 1 */
} TomotransferParam;

extern const ModuleDescriptor TomotransferModule;
int TomotransferModuleInit(void *arg);

/* n empty elements (every double DBL_MAX); NULL, unpushed, when memory runs
 * out or the size overflows. */
TomotransferElem *TomotransferCreate(uint64_t n);
uint32_t TomotransferDestroy(uint64_t ignored, TomotransferElem *e);

/* The function buffer holds size[0] x size[1] floats, x fastest; its first
 * column and row lie at origin. p: {a, weight, damping}. */
void TomotransferAdd(const uint64_t size[2], const int64_t origin[2], const double R[9], const double M[9], float *buf,
                     const double p[3]);
void TomotransferCalc(const uint64_t size[2], const int64_t origin[2], const TomotransferElem *e, uint64_t n,
                      const double R[9], float *buf, const double p[3]);
/* The length of column 2 of M over M[8]; 0 with E_TOMOTRANSFER pushed when
 * M[8] is 0 or the ratio is not finite. */
double TomotransferFsh(const double M[9]);
/* dst = src with column c divided by size[c] * x. */
void TomotransferScale(const double src[9], const uint64_t size[3], double dst[9], double x);

/* Reads "body", "bwid", "bthr" and "slab"; E_RECIPE_UNDEF, unpushed, when the
 * section is missing or sets no body. */
uint32_t TomotransferGetParam(Recipe *r, const char *section, TomotransferParam *out);

#ifdef __cplusplus
}
static_assert(sizeof(TomotransferElem) == 18 * sizeof(double), "TomotransferElem is 18 doubles");
static_assert(sizeof(TomotransferParam) == 4 * sizeof(double), "TomotransferParam layout");
#endif
#endif
