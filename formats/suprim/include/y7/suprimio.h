/* liby7suprimplug: the SUPRIM image-file format for the image I/O library.
 * A SUPRIM file holds a packed 549-byte header, a trace of length-prefixed
 * texts and the data. */
#ifndef Y7_SUPRIMIO_H
#define Y7_SUPRIMIO_H

#include <stddef.h>
#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageio.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_SUPRIMIO = 0x211500,      /* internal error (suprimio) */
  E_SUPRIMIO_HDR = 0x211501,  /* invalid Suprim header */
  E_SUPRIMIO_TRC = 0x211502,  /* invalid Suprim trace */
  E_SUPRIMIO_MAXCODE = 0x211503
};

/* Sizes of the fixed header in the file and of the trace the record keeps. */
enum {
  SuprimHeaderBytes = 549,
  SuprimTraceBytes = 1024
};

/* The private record of a SUPRIM handle: the header unpacked to natural
 * alignment (numbers in host byte order), the trace as it stands in the file
 * (file byte order), the data offset, the date inside a trace label this
 * handle created, and the image description. */
typedef struct SuprimHeader {
  uint8_t byte0;
  int32_t rows;          /* size along y */
  int32_t columns;       /* size along x */
  int32_t bytes;         /* bytes per element */
  int32_t format;        /* format code; 0xFFFF marks an incomplete file */
  int32_t words[5];
  int32_t param[128];    /* param[11]: number of slices */
  uint8_t trace[SuprimTraceBytes];
  uint64_t offset;       /* data offset */
  char *date;            /* date text inside the created label, NULL when unset */
  uint64_t dateroom;     /* its width, 0 when unset */
  uint64_t size[3];
  int64_t low[3];
} SuprimHeader;

enum { SuprimParamSlices = 11 };

extern const ModuleDescriptor SuprimioModule;
int SuprimioModuleInit(void *arg);

int SuprimHeaderRead(Imageio *h, SuprimHeader *rec);
int SuprimFmt(Imageio *h);
int SuprimNew(Imageio *h);
int SuprimOld(Imageio *h);
int SuprimHeaderWrite(Imageio *h);
int SuprimSiz(Imageio *h, uint64_t a, uint64_t count);
int SuprimGet(Imageio *h, char *dst);

#ifdef __cplusplus
}
#endif
#endif
