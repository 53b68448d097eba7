/* liby7imageio: image files by handle and the registry of image-file formats
 * with the generic routines that format plug-ins install. */
#ifndef Y7_IMAGEIO_H
#define Y7_IMAGEIO_H

#include <stddef.h>
#include <stdint.h>
#include "y7/types.h"
#include "y7/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes. */
enum {
  E_IMAGEIO = 0x210000,
  E_IMAGEIO_FMTNAME = 0x210001,   /* unknown format name */
  E_IMAGEIO_NOFMT = 0x210002,     /* file not recognised by any format */
  E_IMAGEIO_CAP = 0x210003,       /* invalid capability text */
  E_IMAGEIO_PARAM = 0x210004,     /* invalid parameter record */
  E_IMAGEIO_DIM = 0x210005,       /* dimension count not supported */
  E_IMAGEIO_SIZE = 0x210006,      /* element count / size overflow */
  E_IMAGEIO_MODE = 0x210007,      /* I/O mode not available */
  E_IMAGEIO_TYPE = 0x210008,      /* element type not storable */
  E_IMAGEIO_SYM = 0x210009,       /* symmetry bits do not fit the type */
  E_IMAGEIO_FOU = 0x21000A,       /* Fourier bit does not fit the type */
  E_IMAGEIO_SECT = 0x21000B,      /* section out of range */
  E_IMAGEIO_OPEN = 0x21000C,      /* file open/create failure */
  E_IMAGEIO_HDR = 0x21000D,       /* header check failed */
  E_IMAGEIO_FILETYPE = 0x21000E,  /* file type code without element type */
  E_IMAGEIO_INCOMPLETE = 0x21000F,/* file carries the incomplete marker */
  E_IMAGEIO_SHORT = 0x210010,     /* file shorter than its header says */
  E_IMAGEIOEXTRA_KIND = 0x200601  /* meta accessor: unsupported kind */
};

/* Open and create parameters. Callers copy ImageioParamDefault and change fields. */
typedef struct ImageioParam {
  uint64_t word;        /* non-zero: a const char * search path for relative names */
  const char *format;   /* NULL: detect on open, by extension on create */
  uint32_t flags;       /* 0x2: create marked for deletion; 0x4: update a copy */
  uint32_t capability;  /* allowed I/O modes (bit = mode number); 0 = any */
} ImageioParam;
extern const ImageioParam ImageioParamDefault;

enum {
  ImageioParamDel = 0x2,
  /* ImageioOpenReadWrite: the update goes to a copy of the file made beside
   * it, which stays marked for deletion until ImageioUndel and is renamed
   * over the file at the close, so an interrupted or failed update keeps the
   * old file. Where no copy may replace the file (a directory the user may
   * not write, a file with other hard links) or the disk has no room for
   * one beside it (said on standard error), the copy (then in $TMPDIR where
   * it must) is written back into the file at the close (y7/update.h).
   * Without this flag the file itself is updated. */
  ImageioParamCopy = 0x4
};

/* I/O modes, also the capability bits. */
enum {
  ImageioModeBuf = 0x1,   /* whole image buffered in memory */
  ImageioModeCall = 0x2,  /* positioned read and write by call */
  ImageioModeStd = 0x4,   /* standard stream, sequential */
  ImageioModeMap = 0x8    /* memory mapped */
};

typedef struct __attribute__((packed, aligned(4))) ImageioInfo {
  char format[16];      /* descriptor name, not NUL-terminated when full */
  char format2[16];
  char byteorder;       /* 'B' or 'L' */
  char pad[3];
  uint64_t ctime;
  uint64_t mtime;
  uint32_t word;        /* the I/O mode in use */
  uint32_t state;       /* 0x2 marked for deletion */
} ImageioInfo;

/* Handle flag bits. */
enum {
  ImageioFlagUpdate = 0x20,
  ImageioFlagNewBig = 0x100,
  ImageioFlagDataBig = 0x200,
  ImageioFlagSwap = 0x400,
  ImageioFlagStrict = 0x10000,
  ImageioFlagKeepVar = 0x20000,
  ImageioFlagFinal = 0x800000,
  ImageioFlagPriv = 0x4000000
};

struct ImageioFormat;
typedef struct Imageio Imageio;

typedef void (*ImageioSwapFn)(uint64_t count, const void *src, void *dst);
typedef int (*ImageioRdFn)(Imageio *h, uint64_t off, uint64_t n, void *buf);
typedef int (*ImageioWrFn)(Imageio *h, uint64_t off, uint64_t n, const void *buf);

/* The handle: the fields the plug-ins use, in this order; the library's own
 * fields follow them. */
struct Imageio {
  Fileio *file;
  const struct ImageioFormat *format;
  ImageMeta meta;
  uint64_t count;       /* elements of the whole image */
  uint64_t offset;      /* data offset in bytes */
  void *priv;           /* format's private record; freed by the library with 0x4000000 */
  uint64_t swapunits;
  ImageioSwapFn swaprd;
  ImageioSwapFn swapwr;
  ImageioRdFn rd;       /* element offsets and counts */
  ImageioWrFn wr;
  uint32_t mode;
  uint32_t flags;
};

typedef struct ImageioExtra ImageioExtra;
struct ImageioExtra {
  uint64_t w0, w1;
  int (*get)(ImageioExtra *e, int kind, uint64_t *count, double *values);
  uint64_t w3, w4, w5, w6;
  int (*set)(ImageioExtra *e, int kind, uint64_t a, const double *values);
  int (*set2)(ImageioExtra *e, int kind, uint64_t a, const double *values);
  Imageio *handle;
};

typedef struct ImageioFormat {
  const char *name;
  void *reserved1;
  int (*fmt)(Imageio *h);
  int (*new_)(Imageio *h);
  int (*old)(Imageio *h);
  int (*fls)(Imageio *h);
  int (*hdrwrite)(Imageio *h);
  int (*fin)(Imageio *h);
  int (*siz)(Imageio *h, uint64_t a, uint64_t count);
  int (*mmapadr)(Imageio *h, uint64_t off, uint64_t n, void **addr);
  int (*extra)(Imageio *h, uint64_t a, ImageioExtra *out);
  int (*get)(Imageio *h, char *dst16);
  void *reserved2;
  uint32_t abi;        /* record layout version: 46 */
  uint32_t priority;   /* detection priority: higher first, ties in registration order */
} ImageioFormat;

/* Registry. Formats are tried by descending priority, equal priorities in
 * registration order. Format plug-ins (liby7suprimplug.so, liby7ccp4plug.so,
 * liby7emplug.so) are loaded once per process from the directories of
 * Y7PLUGINPATH (colon-separated), else from y7plugins beside this library. */
int ImageioFormatRegister(const ImageioFormat *f);
int ImageioFormatCheck(const char *name);        /* 0 or 0x210001, unpushed */
uint32_t ImageioCapCheck(const char *text);      /* bits; 0 = invalid */
int32_t *ImageioGetFormatOpt(const char *name);

/* Handles (failures pushed). */
Imageio *ImageioOpenReadOnly(const char *path, ImageMeta *out, const ImageioParam *p);
Imageio *ImageioOpenReadWrite(const char *path, ImageMeta *out, const ImageioParam *p);
Imageio *ImageioCreate(const char *path, const ImageMeta *meta, const ImageioParam *p);
int ImageioClose(Imageio *h);
int ImageioDel(Imageio *h);
int ImageioUndel(Imageio *h);
int ImageioGetMeta(Imageio *h, ImageioInfo *out);
const char *ImageioGetPath(Imageio *h);
uint32_t ImageioGetType(Imageio *h);
int ImageioAddr(Imageio *h, uint64_t first, uint64_t count, void **addr);
void *ImageioBeginRead(Imageio *h, uint64_t first, uint64_t count);
int ImageioEndRead(Imageio *h, uint64_t first, uint64_t count, void *data);
/* A write section holds the image's current data when the image is mapped
 * (a pointer into the map), zeros otherwise; callers that leave elements
 * unwritten rely on that. The zeros cost nothing for a fresh buffer (new
 * pages come cleared); only a reused section buffer is cleared again. */
void *ImageioBeginWrite(Imageio *h, uint64_t first, uint64_t count);
int ImageioEndWrite(Imageio *h, uint64_t first, uint64_t count, const void *data);
int ImageioRead(Imageio *h, uint64_t first, uint64_t count, void *buf);
int ImageioWrite(Imageio *h, uint64_t first, uint64_t count, const void *buf);
int ImageioResize(Imageio *h, uint64_t newlast);
int ImageioOut(const char *path, const ImageMeta *meta, const void *data, const ImageioParam *p);
int ImageioChecksum(Imageio *h, uint32_t kind, uint64_t length, uint8_t *out);

/* Error helpers: append ", <path>" / " (format <name>)" to the top entry; return code. */
uint32_t ImageioErrPath(Imageio *h, uint32_t code);
uint32_t ImageioErrFmt(Imageio *h, uint32_t code);

/* For format plug-ins. */
void ImageioSetEndian(uint32_t *flags, uint32_t value);
int ImageioModeInit(Imageio *h);
int ImageioSiz(Imageio *h, uint64_t a, uint64_t count);
char *ImageioGetVersion(const char *prefix, const char *version, size_t *room, char *dst);
int ImageioFls(Imageio *h);
int ImageioFin(Imageio *h);
int ImageioMmapAdr(Imageio *h, uint64_t off, uint64_t n, void **addr);
int ImageioRdAmap(Imageio *h, uint64_t off, uint64_t n, void *buf);
int ImageioWrAmap(Imageio *h, uint64_t off, uint64_t n, const void *buf);
int ImageioRd(Imageio *h, uint64_t off, uint64_t n, void *buf);
int ImageioWr(Imageio *h, uint64_t off, uint64_t n, const void *buf);
int ImageioRdStd(Imageio *h, uint64_t off, uint64_t n, void *buf);
int ImageioWrStd(Imageio *h, uint64_t off, uint64_t n, const void *buf);

extern const struct ModuleDescriptor ImageioModule, QZWioModule, ImageioExtraModule, Y7dataModule, ChecksumModule;

#ifdef __cplusplus
}
#endif
#endif
