/* liby7backproject: the weighted back-projection map of an open tilt series,
 * written to a file or handed back in memory.
 *
 * Parameters of the map (TomoseriesmapGetParam, from the section named or
 * the current one):
 *   size      map size along x, y, z (required, each above 0)
 *   sampling  image pixels per map pixel, at least 1 (default: the caller's,
 *             else that of the series); it must equal the series' sampling
 *   binning   true: box averages of sampling x sampling pixels (sampling a
 *             whole number), false: interpolation (default: the caller's)
 *   area      fraction of each image kept, at most 1 (default 0.95)
 *   select, exclude  image numbers taken / left out
 * and the map parameters of liby7reconmap ("mode", "body", "slab", "bwid",
 * "bthr", "type", "threads"). */
#ifndef Y7_BACKPROJECT_H
#define Y7_BACKPROJECT_H

#include <stdint.h>

#include "y7/reconmap.h"
#include "y7/reconseries.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOSERIESMAP = 0x2050100, /* internal error (tomoseriesmap) */
  E_TOMOSERIESMAP_MAXCODE = 0x2050101
};

/* Flag bits of TomoseriesmapParam. */
enum {
  TomoseriesmapMsg = 0x1,       /* progress messages */
  TomoseriesmapMsgSeries = 0x2, /* keep the series' own messages while extracting */
  TomoseriesmapBinning = 0x10,
  TomoseriesmapInMemory = TomomapInMemory /* the map is to be summed in memory (TomoseriesmapMem sets it) */
};

/* Defaults of the caller: a sampling (0 or less: none) and a flag word
 * whose bit 0x10 asks for binning. */
typedef struct TomoseriesmapDefaults {
  double sampling;
  uint32_t flags;
} TomoseriesmapDefaults;

extern const ModuleDescriptor TomoseriesmapModule;
int TomoseriesmapModuleInit(void *arg);

uint32_t TomoseriesmapGetParam(Recipe *r, const char *section, const TomoseriesmapDefaults *d,
                               TomoseriesmapParam *out);
uint32_t TomoseriesmapParamFinal(TomoseriesmapParam *p);
Tomomap *TomoseriesmapCreate(Tomoseries *s, const TomoseriesmapParam *p);
uint32_t TomoseriesmapInitBck(Tomomap *map, Tomoseries *s);
/* outarg: const ImageioParam * or NULL. */
uint32_t TomoseriesmapFile(const char *path, const void *outarg, Tomoseries *s, const TomoseriesmapParam *p);
TomomapImage *TomoseriesmapMem(Tomoseries *s, const TomoseriesmapParam *p);

#ifdef __cplusplus
}
static_assert(sizeof(TomoseriesmapDefaults) == 16, "defaults record");
#endif
#endif
