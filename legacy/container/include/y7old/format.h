/* The legacy container file: byte layout of the header, directory slots,
 * file references, meta headers and transformation records, the encoding
 * primitives, and the module "y7old" with its error table. Every multi-byte
 * field of the file is little-endian. */
#ifndef Y7OLD_FORMAT_H
#define Y7OLD_FORMAT_H

#include <stdint.h>

#include "y7/exception.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_Y7OLD = 0x7f000300,
  E_Y7OLD_HDR = 0x7f000301,
  E_Y7OLD_HDRIO = 0x7f000302,
  E_Y7OLD_STRUCT = 0x7f000303,
  E_Y7OLD_SUPPORT = 0x7f000304,
  E_Y7OLD_DIRENT = 0x7f000305,
  E_Y7OLD_DIREXIST = 0x7f000306,
  E_Y7OLD_REF = 0x7f000307,
  E_Y7OLD_REFEXIST = 0x7f000308,
  E_Y7OLD_REFCHK = 0x7f000309,
  E_Y7OLD_OBJ = 0x7f00030a,
  E_Y7OLD_OBJTYPE = 0x7f00030b,
  E_Y7OLD_POSDUP = 0x7f00030c,
  E_Y7OLD_POSNOT = 0x7f00030d,
  E_Y7OLD_POSDIM = 0x7f00030e,
  E_Y7OLD_CLSNUM = 0x7f00030f,
  E_Y7OLD_IMGIO = 0x7f000310,
  E_STRTAB_NOTFOUND = 0x7f000311,
  E_STRTAB_FOUND = 0x7f000312,
  E_Y7OLD_MAXCODE = 0x7f000313
};

/* Object types of directory entries. */
enum {
  Y7TypeFree = 0,
  Y7TypeRemoving = -2, /* removal or resize in progress */
  Y7TypeStrings = -3,
  Y7TypeFileref = -4,
  Y7TypeBox = -16383,
  Y7TypeCoo = -16381,
  Y7TypeCls = -16380
};

/* The first 64 bytes of a container file, byte for byte as stored. */
typedef struct Y7Header {
  char magic[6];      /* "y7dim" and a zero byte */
  uint8_t reserved0[2];
  char version[6];    /* six ASCII digits */
  uint8_t reserved1[2];
  uint8_t byteorder;  /* 'L' */
  uint8_t offsize;    /* 4 or 8: width of offsets and sizes in directory slots */
  uint8_t reserved2[2];
  uint8_t hdrsize;    /* the heap starts at this file offset */
  uint8_t reserved3[11];
  uint8_t time[8];    /* creation time, a time pair */
  uint8_t reserved4[8];
  uint8_t diroffset[8];
  uint8_t dirsize[8];
} Y7Header;

/* One directory slot, decoded. */
typedef struct Y7DirEntry {
  uint32_t nameid;   /* offset of the name in the string table; 0xffffffff: free */
  int32_t type;
  uint32_t elemsize;
  uint32_t metasize;
  uint32_t reserved;
  uint64_t offset;   /* heap-relative byte offset of the object's data */
  uint64_t size;     /* object size in bytes */
} Y7DirEntry;

/* Stored size of a directory slot for file-offset size s. */
static inline uint64_t Y7DirSlotSize(uint64_t s) { return 20 + 2 * s; }

/* One element of the file-reference object (84 bytes stored). */
typedef struct Y7RefEntry {
  uint32_t nameid;   /* 0xffffffff: empty entry */
  uint64_t ctime;
  uint64_t mtime;
  uint8_t checksum[64];
} Y7RefEntry;
enum { Y7RefEntrySize = 84 };

/* Meta headers, as arrays of u32 in stored order. */
typedef struct Y7BoxMeta { uint32_t ref, dim, count; } Y7BoxMeta;
typedef struct Y7CooMeta { uint32_t dim, count; } Y7CooMeta;
typedef struct Y7ClsMeta { uint32_t coo, classes; } Y7ClsMeta;

/* A transformation record in memory: room for dim up to 3; A holds the
 * dim x dim matrix packed row by row at its start. */
typedef struct Y7CooRecord {
  uint32_t box;
  uint32_t pos;
  double A[9];
  double b[3];
  double score;
} Y7CooRecord;

/* Stored size of a transformation record of dimension dim. */
static inline uint64_t Y7CooRecordSize(uint64_t dim) { return (dim * dim + dim) * 8 + 16; }

/* Encoding primitives: n values; each returns the position just behind what
 * it consumed (unpack) or produced (pack). */
const uint8_t *Y7UnpackU16(uint64_t n, const uint8_t *in, uint16_t *out);
uint8_t *Y7PackU16(uint64_t n, const uint16_t *in, uint8_t *out);
const uint8_t *Y7UnpackU32(uint64_t n, const uint8_t *in, uint32_t *out);
uint8_t *Y7PackU32(uint64_t n, const uint32_t *in, uint8_t *out);
const uint8_t *Y7UnpackU64(uint64_t n, const uint8_t *in, uint64_t *out);
uint8_t *Y7PackU64(uint64_t n, const uint64_t *in, uint8_t *out);
/* A time value as two 32-bit words, the high word first. */
const uint8_t *Y7UnpackTime(uint64_t n, const uint8_t *in, uint64_t *out);
uint8_t *Y7PackTime(uint64_t n, const uint64_t *in, uint8_t *out);
const uint8_t *Y7UnpackBytes(uint64_t n, const uint8_t *in, uint8_t *out);
uint8_t *Y7PackBytes(uint64_t n, const uint8_t *in, uint8_t *out);

void Y7HdrInit(Y7Header *h);
/* 0, or the code of the first failing check with *detail set where the check
 * names a detail text (otherwise *detail is left alone). */
int Y7HdrCheck(const Y7Header *h, const char **detail);
uint32_t Y7HdrVersion(const Y7Header *h);
void Y7HdrDirGet(const Y7Header *h, uint64_t *offset, uint64_t *size);
void Y7HdrDirSet(uint64_t offset, uint64_t size, Y7Header *h);

/* One slot for file-offset size s (4 or 8; any other size ends the process). */
void Y7DirEntryDecode(uint64_t s, const uint8_t *in, Y7DirEntry *out);
void Y7DirEntryEncode(uint64_t s, const Y7DirEntry *e, uint8_t *out);
/* The slot of a free directory entry. */
void Y7DirEntryFree(Y7DirEntry *e);

void Y7RefEntryDecode(const uint8_t *in, Y7RefEntry *out);
void Y7RefEntryEncode(const Y7RefEntry *e, uint8_t *out);

typedef uint8_t *(*Y7MetaPack)(const uint32_t *meta, uint8_t *out);
typedef const uint8_t *(*Y7MetaUnpack)(const uint8_t *in, uint32_t *meta);
uint8_t *Y7BoxMetaPack(const uint32_t *meta, uint8_t *out);
const uint8_t *Y7BoxMetaUnpack(const uint8_t *in, uint32_t *meta);
uint8_t *Y7CooMetaPack(const uint32_t *meta, uint8_t *out);
const uint8_t *Y7CooMetaUnpack(const uint8_t *in, uint32_t *meta);
uint8_t *Y7ClsMetaPack(const uint32_t *meta, uint8_t *out);
const uint8_t *Y7ClsMetaUnpack(const uint8_t *in, uint32_t *meta);

/* One stored record of dimension *dim (1 to 3) into or out of the fixed form. */
const uint8_t *Y7CooRecordDecode(const uint32_t *dim, const uint8_t *in, Y7CooRecord *out);
uint8_t *Y7CooRecordEncode(const uint32_t *dim, const Y7CooRecord *r, uint8_t *out);

/* The score of a record whose score is undefined: the lowest finite double. */
#define Y7_SCORE_UNDEFINED (-1.7976931348623157e308)

struct Y7State;
/* Reads and checks the header, the heap size, the directory, the string table
 * and the file-reference entry of the container opened in s->file, and sets
 * up the state's storage objects. On failure returns the code and, for the
 * checks that name one, a detail text. */
int Y7FileReadStructure(struct Y7State *s, const char **detail);

int Y7oldModuleInit(void *arg);
extern const ModuleDescriptor Y7oldModule;

#ifdef __cplusplus
}
static_assert(sizeof(Y7Header) == 64, "the header is 64 bytes");
#endif
#endif
