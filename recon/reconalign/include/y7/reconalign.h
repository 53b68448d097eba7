/* liby7reconalign: alignment windows of a tilt series and the filters of
 * their cross-correlation.
 *
 * Parameters (read with liby7recon's readers from subsections of the
 * current section):
 *   window { size: {nx, ny}  area  median  filter
 *            mask { ... }  preproc { ... } }
 *     size     window size in sampled pixels (required)
 *     area     fraction of the image the window covers (optional)
 *     median   side of the cyclic median filter of the correlation (0, 1: none)
 *     filter   width in pixels of the Gaussian weight of the correlation
 *              around the expected shift (0: none)
 *     mask     Fourier-domain mask of the window transform (mask reader)
 *     preproc  preprocessing filter (preprocessing reader)
 *   align { mode  radius  cmdiameter  height }
 *     mode     correlation mode "xcf", "mcf", "pcf" or "dbl" (correlation reader)
 *     the peak search parameters (peak reader)
 *
 * Functions returning a pointer push their failure; the GetParam readers
 * push one entry per bad parameter; Destroy and the Final functions cannot
 * fail; the correlation functions return their codes unpushed. */
#ifndef Y7_RECONALIGN_H
#define Y7_RECONALIGN_H

#include <stdint.h>

#include "y7/fourierop.h"
#include "y7/imageparam.h"
#include "y7/recipe.h"
#include "y7/reconseries.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOWINDOW = 0x2040000,       /* internal error (tomowindow) */
  E_TOMOWINDOW_SIZE = 0x2040001,  /* window size not supported */
  E_TOMOWINDOW_MAXCODE = 0x2040002
};

/* Window parameters. */
typedef struct TomowindowParam {
  void *reserved;
  double area;                    /* -1: not given */
  uint64_t flags;
  uint64_t size[3];               /* nx, ny, 1 */
  uint64_t median;
  uint64_t filter;
  RecipeMaskParam *mask;          /* records up to a terminator, or NULL */
  RecipePreprocParam *preproc;    /* one record, or NULL */
} TomowindowParam;

/* Alignment parameters. */
typedef struct DudarizedParam {
  uint64_t ccfmode;               /* CcfMode*, 0: the window's default (xcf) */
  RecipePeakParam *peak;          /* one record (never NULL after a successful read) */
} DudarizedParam;

/* An alignment window: the reference and image window descriptors, the
 * shared transform descriptor and the correlation filters. */
typedef struct Tomowindow {
  uint64_t size[3];               /* nx, ny, 1 */
  TomowindowImage *refdesc;
  TomowindowImage *imgdesc;
  WindowFourierTrf *trf;
  uint64_t refresample;           /* resample factors handed to TomoseriesResample */
  uint64_t imgresample;
  uint64_t median;                /* <= 1: none */
  uint64_t filter;                /* 0: none */
  TomowindowImage images[2];      /* storage of refdesc and imgdesc */
  uint64_t sizes[2];              /* storage of their image descriptions */
  int64_t lows[2];
} Tomowindow;

uint32_t TomowindowGetParam(const Recipe *r, const char *section, TomowindowParam *out);
uint32_t TomowindowParamFinal(TomowindowParam *p);
uint32_t DudarizedGetParam(const Recipe *r, const char *section, DudarizedParam *out);
uint32_t DudarizedParamFinal(DudarizedParam *p);

/* Makes a window of p->size (two axes); the transform takes p->mask (not
 * copied: p must outlive the window). NULL pushed. */
Tomowindow *TomowindowCreate(const TomowindowParam *p);
uint32_t TomowindowDestroy(Tomowindow *w);

/* ccfmode points to word 0 of a DudarizedParam: its correlation mode (0
 * keeps the transform's) and its peak record become the transform's. */
uint32_t TomowindowCorrInit(Tomowindow *w, const uint64_t *ccfmode);

/* Cyclic median filter in place of an uncentred correlation of size[0] x
 * size[1]: each value becomes the median (the upper one of an even count) of
 * the msize x msize values whose window starts msize/2 before it on each
 * axis. scratch holds size[0] x size[1] floats. */
uint32_t TomowindowCorrMedian(uint64_t dim, const uint64_t size[2], float *data, float *scratch, uint64_t msize);

/* Multiplies an uncentred correlation by exp(-d^2 / (2 filter^2)), d the
 * cyclic distance of each shift from offset (window pixels). */
uint32_t TomowindowCorrFlt(uint64_t dim, const uint64_t size[2], const double offset[2], float *data,
                           uint64_t filter);

extern const ModuleDescriptor TomowindowModule, DudarizedModule, TomorefModule, TomoimageModule, TomodiagnModule;

#ifdef __cplusplus
}
static_assert(sizeof(DudarizedParam) == 16, "alignment parameters: mode word and peak record");
#endif
#endif
