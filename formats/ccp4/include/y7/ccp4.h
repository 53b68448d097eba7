/* liby7ccp4plug: the CCP4 and MRC image formats, loaded at run time by the
 * image I/O library. The descriptor CCP4ioModule registers the formats "CCP4"
 * and "MRC" (in that order); programs reach the files through liby7imageio. */
#ifndef Y7_CCP4_H
#define Y7_CCP4_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageio.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_CCP4IO = 0x211100,
  E_CCP4IO_FOU = 0x211101,  /* unsupported Fourier transform size */
  E_CCP4IO_AXIS = 0x211102  /* unsupported axis order */
};

/* Header words and byte offsets of the 1024-byte header. */
enum {
  CCP4WordNC = 0, CCP4WordNR = 1, CCP4WordNS = 2, CCP4WordMODE = 3,
  CCP4WordNCSTART = 4, CCP4WordNRSTART = 5, CCP4WordNSSTART = 6,
  CCP4WordNX = 7, CCP4WordNY = 8, CCP4WordNZ = 9,
  CCP4WordCell = 10,          /* a, b, c, alpha, beta, gamma (real32) */
  CCP4WordMAPC = 16, CCP4WordMAPR = 17, CCP4WordMAPS = 18,
  CCP4WordAMIN = 19, CCP4WordAMAX = 20, CCP4WordAMEAN = 21,
  CCP4WordISPG = 22, CCP4WordNSYMBT = 23,
  CCP4WordMAP = 52, CCP4WordStamp = 53, CCP4WordRMS = 54, CCP4WordNLABL = 55,
  CCP4HeaderSize = 1024, CCP4LabelOffset = 224, CCP4LabelSize = 80, CCP4LabelCount = 10,
  CCP4ModeIncomplete = 0xFFFF
};

/* The private record of an open CCP4 or MRC file. */
typedef struct CCP4Header {
  unsigned char header[1024]; /* numeric words in host byte order */
  uint32_t mode;              /* MODE as set by open or create (0xFFFE before create sets it) */
  uint32_t labels;            /* NLABL at open; 0xFFFFFFFF for a new file */
  uint64_t size[3];
  int64_t low[3];
} CCP4Header;

int CCP4ioModuleInit(void *arg);
int CCP4HeaderRead(Imageio *h, void *header);
int CCP4Fmt(Imageio *h);
int CCP4New(Imageio *h);
int CCP4Old(Imageio *h);
int CCP4HeaderWrite(Imageio *h);
int CCP4Siz(Imageio *h, uint64_t a, uint64_t count);
int CCP4Get(Imageio *h, char *dst);
int CCP4Extra(Imageio *h, uint64_t a, ImageioExtra *out);
/* Statistics accessors (codes returned, not pushed). Kind 3 writes five values:
 * 0, AMIN, AMAX, AMEAN and RMS (0 for MRC), and reports 5. */
int CCP4ExtraGet(ImageioExtra *e, int kind, uint64_t *count, double *values);
int CCP4ExtraSet(ImageioExtra *e, int kind, uint64_t a, const double *values);

extern const ModuleDescriptor CCP4ioModule;

#ifdef __cplusplus
}
#endif
#endif
