/* liby7emplug: the EM image-file format for the image I/O library. An EM file
 * is a 512-byte header followed by the data. */
#ifndef Y7_EMIO_H
#define Y7_EMIO_H

#include <stddef.h>
#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageio.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_EMIO = 0x211600,      /* internal error (emio) */
  E_EMIO_HDR = 0x211601,  /* invalid EM file header */
  E_EMIO_MAXCODE = 0x211602
};

/* The header as it stands in the file; sizes and parameters in the file's
 * byte order there, in host byte order in the private record. */
typedef struct EMFileHeader {
  uint8_t machine;       /* 1, 6 little-endian data; 3, 5 big-endian */
  uint8_t byte1;
  uint8_t byte2;
  uint8_t type;          /* data type code; 0 marks an incomplete file */
  int32_t nx;            /* logical size along x */
  int32_t ny;
  int32_t nz;
  char comment[80];
  int32_t param[40];
  char user[20];         /* name of the user who created the file */
  uint8_t bytes276[8];
  char creator[228];
} EMFileHeader;

/* The private record of an EM handle. */
typedef struct EMHeader {
  EMFileHeader header;
  uint64_t offset;       /* data offset: 512 */
  uint64_t size[3];
  int64_t low[3];
} EMHeader;

extern const ModuleDescriptor EMioModule;
int EMioModuleInit(void *arg);

int EMHeaderRead(Imageio *h, void *header);
int EMFmt(Imageio *h);
int EMNew(Imageio *h);
int EMOld(Imageio *h);
int EMHeaderWrite(Imageio *h);
int EMSiz(Imageio *h, uint64_t a, uint64_t count);
int EMGet(Imageio *h, char *dst);
/* The calling user's name, "noname" without an entry in the user database;
 * at most len bytes, the last of them NUL. */
void EMUserName(char *dst, size_t len);

#ifdef __cplusplus
}
#endif
#endif
