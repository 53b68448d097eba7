// Element type names, byte swapping, checked products, the core's time and
// selection lists.
#include <string.h>
#include <sys/time.h>

#include <cstdint>
#include <span>

#include "internal.h"
#include "y7/exception.h"
#include "y7/types.h"

extern "C" {
// Provides helpers for element data: type names, byte swapping, multiplication with an overflow
// check, the current time and range-list selection. Names and codes sit in two parallel tables,
// where the same index means the same type, and TypeIdent walks them up to the null name. The
// remaining functions keep no state, except for the shared C locale that the number parsers use.
const char *const TypeIdentTab[] = {"uint8",  "uint16", "uint32", "uint64",    "int8",
                                    "int16",  "int32",  "int64",  "real32",    "real64",
                                    "imag32", "imag64", "complex32", "complex64", "rgb8",
                                    nullptr};
const uint32_t TypeCodeTab[] = {TypeUint8,   TypeUint16,  TypeUint32, TypeUint64, TypeInt8,
                                TypeInt16,   TypeInt32,   TypeInt64,  TypeReal32, TypeReal64,
                                TypeImag32,  TypeImag64,  TypeCmplx32, TypeCmplx64, TypeRGB8,
                                0};
}

// Checks the lengths only; a new type must also be put at the same position in both tables.
static_assert(sizeof(TypeIdentTab) / sizeof(TypeIdentTab[0]) == sizeof(TypeCodeTab) / sizeof(TypeCodeTab[0]));

namespace y7::core {
namespace {

// Unit by unit through a local copy, so src == dst works and nothing needs
// to be aligned.
template <class U>
void SwapUnits(uint64_t count, const void *src, void *dst) {
  // Byte pointers make the unit offsets explicit; count is in units, so Swap32 with count 3
  // touches 12 bytes.
  const auto *s = static_cast<const unsigned char *>(src);
  auto *d = static_cast<unsigned char *>(dst);
  for (uint64_t i = 0; i < count; ++i) {
    U u;
    memcpy(&u, s + i * sizeof(U), sizeof(U));
    if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
    else if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
    else u = __builtin_bswap64(u);
    memcpy(d + i * sizeof(U), &u, sizeof(U));
  }
}

// Membership in a list {count, lo0, hi0, lo1, hi1, ...} of inclusive ranges.
bool InList(const uint64_t *list, uint64_t number) {
  // list[0] counts ranges, not numbers: {2, 1, 3, 8, 8} has four numbers after it and holds 1 to 3
  // and 8. Each range is tried, so they need not be sorted.
  std::span<const uint64_t> ranges(list + 1, 2 * list[0]);
  for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
    if (ranges[i] <= number && number <= ranges[i + 1]) return true;
  }
  return false;
}

}  // namespace

// Made once on first use and shared from then on, so callers must not free it. It keeps "." as the
// decimal point whatever locale the program has set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace y7::core

extern "C" {

// An unknown code gives "undefined" and not null. Code 0 does too, because the loop ends at the
// null name before it compares the closing 0.
const char *TypeIdent(uint32_t code) {
  for (size_t i = 0; TypeIdentTab[i] != nullptr; ++i) {
    if (TypeCodeTab[i] == code) return TypeIdentTab[i];
  }
  return "undefined";
}

void Swap16(uint64_t count, const void *src, void *dst) { y7::core::SwapUnits<uint16_t>(count, src, dst); }
void Swap32(uint64_t count, const void *src, void *dst) { y7::core::SwapUnits<uint32_t>(count, src, dst); }
void Swap64(uint64_t count, const void *src, void *dst) { y7::core::SwapUnits<uint64_t>(count, src, dst); }

// Overflow returns plain 1 here, while MulSize returns E_CORE_OVERFLOW; in both, *product is then
// left unchanged.
int MulInt64(int64_t a, int64_t b, int64_t *product) {
  int64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return 1;
  if (product != nullptr) *product = p;
  return 0;
}

int MulSize(uint64_t a, uint64_t b, uint64_t *product) {
  uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return E_CORE_OVERFLOW;
  if (product != nullptr) *product = p;
  return 0;
}

uint64_t TimeGet(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds go in the upper 32 bits. The added one keeps the lower half between 1 and 1000000, so
  // 0 there can mean "no fraction"; StringFormatDateTime takes it off again.
  return (static_cast<uint64_t>(tv.tv_sec) << 32) | static_cast<uint64_t>(tv.tv_usec + 1);
}

// Exclusion wins over selection: with select {1, 1, 10} and exclude {1, 4, 6}, number 7 gives 1
// and number 5 gives 0.
int SelectExclude(const uint64_t *select, const uint64_t *exclude, uint64_t number) {
  // An empty list counts as no selection, as a missing one does.
  bool in = select == nullptr || select[0] == 0 || y7::core::InList(select, number);
  bool out = exclude != nullptr && exclude[0] != 0 && y7::core::InList(exclude, number);
  return in && !out;
}

}  // extern "C"
