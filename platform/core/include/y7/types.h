/* Element types, attribute bits, image descriptions, byte swapping, checked
 * arithmetic and the core's time: the shared vocabulary of the suite. */
#ifndef Y7_TYPES_H
#define Y7_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element type code: low byte = element size in bytes, bits 12-19 = components. */
typedef uint32_t TypeCode;
enum {
  TypeUint8 = 0x201001, TypeUint16 = 0x201002, TypeUint32 = 0x201004, TypeUint64 = 0x201008,
  TypeInt8 = 0x301001, TypeInt16 = 0x301002, TypeInt32 = 0x301004, TypeInt64 = 0x301008,
  TypeReal32 = 0x501004, TypeReal64 = 0x501008,
  TypeImag32 = 0x901004, TypeImag64 = 0x901008,
  TypeCmplx32 = 0xd02008, TypeCmplx64 = 0xd02010,
  TypeRGB8 = 0x3803
};

/* Image attribute bits. */
typedef uint32_t ImageAttr;
enum {
  ImageAttrOddX = 0x01,      /* logical x size 2N+1 rather than 2N */
  ImageAttrSym = 0x02,       /* half of the data stored */
  ImageAttrSymOdd = 0x04,
  ImageAttrSymHerm = 0x08,
  ImageAttrFourier = 0x10
};

/* Image description. Arrays returned by an open belong to the handle. */
typedef struct ImageMeta {
  uint64_t dim;
  uint64_t *size;   /* dim entries, x first */
  int64_t *low;     /* first index per axis; NULL in a create request means 0 */
  uint32_t type;    /* TypeCode */
  uint32_t attr;    /* ImageAttr */
} ImageMeta;

/* Names of the element types, NULL-ended, and their codes at the same index. */
extern const char *const TypeIdentTab[];
extern const uint32_t TypeCodeTab[];

/* Name of a type code; "undefined" for any other code, never NULL. */
const char *TypeIdent(uint32_t code);

/* Element size in bytes and component count of a type code. */
static inline uint64_t TypeSize(uint32_t code) { return code & 0xff; }
static inline uint64_t TypeComponents(uint32_t code) { return (code >> 12) & 0xff; }

/* Reverse the bytes of count units; in place when src == dst. */
void Swap16(uint64_t count, const void *src, void *dst);
void Swap32(uint64_t count, const void *src, void *dst);
void Swap64(uint64_t count, const void *src, void *dst);

/* Overflow-checked products: MulInt64 non-zero on overflow; MulSize 0x10a. */
int MulInt64(int64_t a, int64_t b, int64_t *product);
int MulSize(uint64_t a, uint64_t b, uint64_t *product);

/* The core's time: seconds since the epoch << 32 | (microseconds + 1). */
uint64_t TimeGet(void);

/* The address space this process may still take: its address-space limit
 * (RLIMIT_AS) less what it maps now; UINT64_MAX where no limit is set. limit
 * (may be NULL) receives the limit, UINT64_MAX for none. */
uint64_t MemoryLeft(uint64_t *limit);
/* The address space that `threads` threads started now take of their own:
 * their stacks and, for those that find no arena of the C library's
 * allocator left by a thread that ended, the reservation a new arena makes
 * (twice as much for the first, for a moment). */
uint64_t MemoryThreadBytes(uint64_t threads);
/* What of that stays mapped once those threads have ended: the arenas they
 * made, which outlive them (and hold what they allocated), and their stacks,
 * which the C library keeps for the threads to come (up to 40 MiB). */
uint64_t MemoryArenaBytes(uint64_t threads);

/* Membership in selection lists {count, lo0, hi0, lo1, hi1, ...}: non-zero when
 * number is in select (or select is NULL) and not in exclude. */
int SelectExclude(const uint64_t *select, const uint64_t *exclude, uint64_t number);

/* Prime factors: the smallest prime factor of n (1 when n <= 1); the nearest
 * sizes at least / at most n whose prime factors are all <= limit (the "2"
 * variants also even; LE gives 0 when none). */
uint64_t Factor(uint64_t n);
uint64_t FactorGE(uint64_t n, uint64_t limit);
uint64_t FactorGE2(uint64_t n, uint64_t limit);
uint64_t FactorLE(uint64_t n, uint64_t limit);
uint64_t FactorLE2(uint64_t n, uint64_t limit);

#ifdef __cplusplus
}
#endif
#endif
