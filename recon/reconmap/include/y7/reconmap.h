/* liby7reconmap: weighted back-projection maps.
 *
 * A map object holds the projections of a tilt series (consecutive TomomapProj
 * records filled by the caller), one projection matrix pair per projection
 * (TomotransferElem), and the map setup. The work runs in this order:
 * TomomapCreate, filling the projections and TomomapSetCount, filling the
 * matrix pairs (TomobackprojGetTransfer), TomobackprojWeight, then a
 * computation (TomocompBeginFile or TomocompBeginMem), TomobackprojSum and
 * TomocompEndFile or TomocompEndMem.
 *
 * Geometry: voxel (i, j, k) of an nx x ny x nz map stands for the specimen
 * point c = (i - nx/2, j - ny/2, k - nz/2) in map pixels; it projects to
 * A^T c + origin in projection pixels, pixel 0 being the centre of the first
 * pixel, A the projection's matrix and origin the projection's origin.
 *
 * Map parameters (TomomapGetParam, from the current section):
 *   mode     1: weighting by the slab transfer function (needs "body"; also
 *            "slab", "bwid", "bthr"), 2: ramp perpendicular to the tilt axis
 *            with a cosine roll-off to Nyquist (default 1)
 *   type     element type of the map: "real32" (default), "real64", "int16",
 *            "uint16", "int8", "uint8"; integer maps are rounded and clamped
 *   threads  threads weighting and summing the map, 0: one for each
 *            processor the process may run on (default 0); the weighting
 *            on as many as there are projections at most; under an
 *            address-space limit as many of them as the rest of the limit
 *            holds
 *
 * Pointer results push their failure and return NULL; status results are
 * pushed. */
#ifndef Y7_RECONMAP_H
#define Y7_RECONMAP_H

#include <stdint.h>

#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/recipe.h"
#include "y7/tomotransfer.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOMAP = 0x2030100,      /* internal error (tomomap) */
  E_TOMOMAP_STATE = 0x2030101, /* map not ready for this step */
  E_TOMOMAP_MODE = 0x2030102, /* invalid map mode */
  E_TOMOMAP_MEMORY = 0x2030103, /* the weighted projections do not fit in memory */
  E_TOMOMAP_MAXCODE = 0x2030104
};

/* Map modes (word 0 of the map words). */
enum { TomomapModeTransfer = 1, TomomapModeRamp = 2 };

/* The map words, as TomomapGetParam fills them: word 0 the mode (as u32),
 * words 1 to 4 the transfer parameters body, slab, bwid, bthr (real64 bit
 * patterns), word 5 the element type of the map (0: real32), word 6 the
 * thread count (0: one per processor); word 7 is reserved (0). */
enum {
  TomomapWordMode = 0,
  TomomapWordBody = 1,
  TomomapWordSlab = 2,
  TomomapWordBwid = 3,
  TomomapWordBthr = 4,
  TomomapWordType = 5,
  TomomapWordThreads = 6,
  TomomapWords = 8
};

/* Flag bits of the setup. */
enum {
  TomomapMsgProgress = 0x1,
  TomomapMsgSeries = 0x2,
  TomomapBinning = 0x10,
  TomomapInMemory = 0x20 /* the map is to be summed in memory (its block counts with the weighting) */
};

/* Map setup, also the record of the map parameters. */
typedef struct TomomapParam {
  char *outname;   /* malloc'd; freed by TomomapParamFinal */
  uint64_t nproj;  /* projection records to hold */
  double sampling; /* image pixels per map pixel */
  uint64_t words[TomomapWords];
  uint32_t flags;
} TomomapParam;

/* One projection, filled by the caller: the array (malloc'd, the map frees
 * it), its size, the specimen origin in array pixels and the element count. */
typedef struct TomomapProj {
  float *data;
  uint64_t size[2];
  double origin[2];
  uint64_t count;
} TomomapProj;

/* Parameters of a map built from a tilt series (filled by the series-map
 * library, read here by the computations). */
typedef struct TomoseriesmapParam {
  uint64_t size[3];
  double sampling;
  double area;
  uint64_t *select;
  uint64_t *exclude;
  uint64_t words[TomomapWords];
  uint32_t flags;
} TomoseriesmapParam;

/* A map in memory: one block holding the description, its arrays and the
 * data (voxel (i, j, k) at (k ny + j) nx + i); freed by TomomapImageFree. */
typedef struct TomomapImage {
  ImageMeta meta;
  uint64_t size[3];
  int64_t low[3];
  void *data;
} TomomapImage;

typedef struct Tomomap Tomomap;
typedef struct Tomocomp Tomocomp;

extern const ModuleDescriptor TomomapModule;
int TomomapModuleInit(void *arg);

uint32_t TomomapGetParam(Recipe *r, const char *section, TomomapParam *out, uint64_t flags);
uint32_t TomomapParamFinal(TomomapParam *p);

/* A map for setup->nproj projections; the setup is copied. */
Tomomap *TomomapCreate(const TomomapParam *setup);
uint32_t TomomapDestroy(Tomomap *map);
uint32_t TomomapGetMode(int *mode, const Tomomap *map);
/* Projection records the map holds (the setup's count). */
uint32_t TomomapGetSize(const Tomomap *map, uint64_t *nproj);
TomomapProj *TomomapGetProj(Tomomap *map);
/* Projections filled (at most nproj). */
uint32_t TomomapSetCount(Tomomap *map, uint64_t count);
/* The size of the map to be summed (x, y, z), given before the weighting:
 * the weighting then keeps of each projection the area that the map's voxels
 * read, beyond the projection itself where they project outside it, and a
 * computation of another size is refused. Without it each projection is
 * kept over its own area. */
uint32_t TomomapSetSize(Tomomap *map, const uint64_t size[3]);
/* The map takes the malloc'd array of one flag byte per image. */
uint32_t TomomapSetSelected(Tomomap *map, uint8_t *flags);
uint8_t *TomomapGetSelected(Tomomap *map);

/* One element per projection, to be filled with the projection matrix and
 * its inverse. */
TomotransferElem *TomobackprojGetTransfer(Tomomap *map);
/* Weights every projection (mode 1 or 2). What the weighted projections
 * with the work of one thread, or with the output (the pieces of a file, or
 * the map in memory where the setup has TomomapInMemory), take beyond the
 * memory (under an address-space limit, what is left of it) is refused with
 * E_TOMOMAP_MEMORY before any projection is weighted; under an
 * address-space limit the refusal names the limit that holds it on one
 * thread. */
uint32_t TomobackprojWeight(Tomomap *map, uint64_t reserved);

/* Checks, before any projection is extracted, what a computation will
 * need: the map's element type, sizes and byte count (within what a
 * process addresses, a row and a section of the map within 2^31 - 1
 * voxels), and for a file the format, its element types and size limits,
 * the largest file the output's file system and the file-size limit take
 * (the map with its header), its free space where it reserves no blocks
 * ahead of the writes, and the output's directory (the output is made
 * marked for deletion and closed again, so nothing is left; a file that the
 * output would rewrite in place is not touched); in memory, the
 * address-space limit. path NULL or "": the output name given. Pushed
 * status: E_CORE_OVERFLOW, E_CORE_MEM or E_IMAGEIO_SIZE where the map's size
 * is what cannot be held. */
uint32_t TomocompCheckFile(const char *path, const void *outarg, const char *outname, const TomoseriesmapParam *p);
uint32_t TomocompCheckMem(const TomoseriesmapParam *p);
/* A computation writing the map to path (NULL or "": the setup's output
 * name) with the open parameters outarg (const ImageioParam *, NULL:
 * defaults); the file stays marked for deletion until TomocompEndFile gets
 * status 0. */
Tomocomp *TomocompBeginFile(const char *path, const void *outarg, Tomomap *map, const TomoseriesmapParam *p);
/* A computation building the map in memory. */
Tomocomp *TomocompBeginMem(Tomomap *map, const TomoseriesmapParam *p);
/* The threads that weighted the map, and under an address-space limit the
 * limits (bytes, whole pages) that hold its work on one thread, on those
 * threads, and on one more where more were wanted (0: not told). */
typedef struct TomomapThreads {
  uint64_t threads;
  uint64_t limit_one, limit_used, limit_more;
} TomomapThreads;
uint32_t TomomapGetThreads(const Tomomap *map, TomomapThreads *out);
/* Sums the weighted projections into the map, slab by slab. */
uint32_t TomobackprojSum(Tomocomp *comp);
/* Ends the computation: with status 0 the file is kept, else removed;
 * returns the first failure. */
uint32_t TomocompEndFile(Tomocomp *comp, uint32_t status);
/* Ends the computation: the map (status 0) or NULL. */
TomomapImage *TomocompEndMem(Tomocomp *comp, uint32_t status);
void TomomapImageFree(TomomapImage *image);

#ifdef __cplusplus
}
static_assert(sizeof(TomomapProj) == 48, "projection record");
static_assert(sizeof(TomomapParam) == 96, "map setup");
static_assert(sizeof(TomoseriesmapParam) == 128, "series map parameters");
#endif
#endif
