// Expansion of half-stored symmetric data into the full array.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "y7/image.h"

namespace y7::image {
namespace {

// Rebuilds a full array from data that stores only the first half of axis 0, taking each missing
// element from the partner at the negated index on every axis. ImageExtend checks the two
// descriptions, works out the logical index at which the output starts on each axis, and picks the
// element type and component count for Fill. KindOf and ChangeOf decide which components change
// sign. Fill writes the output row by row and reduces indices with Mod, so source and output may
// start at different logical indices. The buffers must not overlap, because source rows are read
// again for later output rows.
int64_t Mod(__int128 a, uint64_t n) {
  __int128 r = a % static_cast<__int128>(n);
  if (r < 0) r += n;
  return static_cast<int64_t>(r);
}

// Which components the partner's value negates.
struct Change {
  bool first;
  bool second;
};

template <typename T, int C>
void Fill(const ImageMeta &src, const T *s, const ImageMeta &dst, T *d, const std::vector<int64_t> &base, Change ch) {
  const uint64_t dim = dst.dim;
  const uint64_t n0 = dst.size[0];
  const uint64_t half = src.size[0];
  // Row strides of the source (elements).
  std::vector<uint64_t> stride(dim, 1);
  for (uint64_t i = 1; i < dim; ++i) stride[i] = stride[i - 1] * src.size[i - 1];
  std::vector<uint64_t> k(dim, 0);
  const uint64_t rows = [&] {
    uint64_t r = 1;
    for (uint64_t i = 1; i < dim; ++i) r *= dst.size[i];
    return r;
  }();
  // Axis 0 wraps at the full length n0, not at the stored half. With n0 = 8, half = 5 and base -4
  // the row starts at 4: it copies stored 4, reads partners 3, 2, 1 for 5, 6, 7, then wraps and
  // copies 0 to 3.
  const int64_t m0_first = Mod(base[0], n0);
  for (uint64_t row = 0; row < rows; ++row) {
    uint64_t direct = 0, partner = 0;
    for (uint64_t i = 1; i < dim; ++i) {
      const uint64_t n = src.size[i];
      const int64_t low = src.low ? src.low[i] : 0;
      // m is the logical index on this axis; subtracting low turns it into a storage position.
      // With n = 6, low = -3 and m = 2 the direct position is 5 and the partner's is 1, which
      // holds index -2. The 128-bit sum keeps base + k from overflowing.
      const int64_t m = Mod(static_cast<__int128>(base[i]) + k[i], n);
      direct += static_cast<uint64_t>(Mod(static_cast<__int128>(m) - low, n)) * stride[i];
      partner += static_cast<uint64_t>(Mod(-static_cast<__int128>(m) - low, n)) * stride[i];
    }
    const T *sd = s + direct * C;
    const T *sp = s + partner * C;
    T *out = d + row * n0 * C;
    // A row is a few runs: stored values (copied as they are) and partners
    // (read backwards), split where the index wraps or crosses half.
    uint64_t m0 = static_cast<uint64_t>(m0_first);
    for (uint64_t x = 0; x < n0;) {
      const uint64_t run = std::min(n0 - x, m0 < half ? half - m0 : n0 - m0);
      if (m0 < half) {
        std::memcpy(out + x * C, sd + m0 * C, run * C * sizeof(T));
      } else {
        for (uint64_t j = 0; j < run; ++j) {
          // m0 is at least half here, so the column runs down from at most half - 1 to at least 1
          // and stays inside the stored row.
          const T *v = sp + (n0 - m0 - j) * C;
          T *o = out + (x + j) * C;
          // No sign change can be pending for unsigned types, because ImageExtend refuses that
          // combination before calling Fill.
          if constexpr (std::is_unsigned_v<T>) {
            for (int c = 0; c < C; ++c) o[c] = v[c];
          } else {
            o[0] = ch.first ? static_cast<T>(-v[0]) : v[0];
            if constexpr (C == 2) o[1] = ch.second ? static_cast<T>(-v[1]) : v[1];
          }
        }
      }
      x += run;
      m0 += run;
      if (m0 == n0) m0 = 0;
    }
    for (uint64_t i = 1; i < dim; ++i) {
      if (++k[i] < dst.size[i]) break;
      k[i] = 0;
    }
  }
}

enum class Kind { even, odd, herm, antiherm };

Kind KindOf(uint32_t attr) {
  const bool odd = attr & ImageAttrSymOdd, herm = attr & ImageAttrSymHerm;
  return herm ? (odd ? Kind::antiherm : Kind::herm) : (odd ? Kind::odd : Kind::even);
}

// Negations of the partner's components for a kind: real values are their own
// conjugates, an imaginary value's conjugate is its negative.
Change ChangeOf(Kind kind, bool imaginary, bool complex) {
  switch (kind) {
    case Kind::even: return {false, false};
    case Kind::odd: return {true, true};
    case Kind::herm: return complex ? Change{false, true} : Change{imaginary, false};
    // The negated conjugate: -(a - ib) = -a + ib flips only the real part, and a purely imaginary
    // value comes back unchanged.
    case Kind::antiherm: return complex ? Change{true, false} : Change{!imaginary, false};
  }
  return {false, false};
}

}  // namespace
}  // namespace y7::image

extern "C" uint32_t ImageExtend(const ImageMeta *src, const void *sdata, const ImageMeta *dst, void *ddata,
                                uint32_t flags) {
  using namespace y7::image;
  if (!src || !dst || !sdata || !ddata || !src->size || !dst->size || src->dim == 0) return 0x108;
  if (!(src->attr & ImageAttrSym)) return E_IMAGE_ATTR;
  // Fill uses the axis 0 index directly as the column in the stored row, so the half must begin at
  // index 0.
  if (src->low && src->low[0] != 0) return E_IMAGE_ATTR;
  if (dst->dim != src->dim) return E_IMAGE_DIM;
  if (dst->type != src->type) return E_IMAGE_TYPE;
  const uint64_t half = src->size[0];
  // A full length n keeps n / 2 + 1 columns: 5 stored columns stand for 8 or, with the odd bit
  // set, for 9.
  if (half == 0 || dst->size[0] != 2 * (half - 1) + (src->attr & ImageAttrOddX)) return 0x108;
  for (uint64_t i = 1; i < src->dim; ++i)
    if (dst->size[i] != src->size[i] || dst->size[i] == 0) return 0x108;
  std::vector<int64_t> base(src->dim);
  for (uint64_t i = 0; i < src->dim; ++i) {
    // 0x200 wins when both flags are set, and a size of 8 then starts at -4. Either flag overrides
    // dst->low, and the start used is not written back to dst.
    if (flags & 0x200)
      base[i] = -static_cast<int64_t>(dst->size[i] / 2);
    else if (flags & 0x100)
      base[i] = 0;
    else
      base[i] = dst->low ? dst->low[i] : 0;
  }
  const Kind kind = KindOf(src->attr);
  const bool negates = kind == Kind::odd || kind == Kind::antiherm ||
                       (kind == Kind::herm && (src->type == TypeImag32 || src->type == TypeImag64));
  const bool imag = src->type == TypeImag32 || src->type == TypeImag64;
  const Change ch = ChangeOf(kind, imag, false);
  const Change chc = ChangeOf(kind, false, true);
  auto fill = [&](auto tag, auto components) -> uint32_t {
    using T = decltype(tag);
    constexpr int C = decltype(components)::value;
    if (std::is_unsigned_v<T> && negates) return E_IMAGE_ATTR;
    Fill<T, C>(*src, static_cast<const T *>(sdata), *dst, static_cast<T *>(ddata), base, C == 2 ? chc : ch);
    return 0;
  };
  using One = std::integral_constant<int, 1>;
  using Two = std::integral_constant<int, 2>;
  using Three = std::integral_constant<int, 3>;
  switch (src->type) {
    case TypeUint8: return fill(uint8_t{}, One{});
    case TypeUint16: return fill(uint16_t{}, One{});
    case TypeUint32: return fill(uint32_t{}, One{});
    case TypeUint64: return fill(uint64_t{}, One{});
    case TypeInt8: return fill(int8_t{}, One{});
    case TypeInt16: return fill(int16_t{}, One{});
    case TypeInt32: return fill(int32_t{}, One{});
    case TypeInt64: return fill(int64_t{}, One{});
    case TypeReal32:
    case TypeImag32: return fill(float{}, One{});
    case TypeReal64:
    case TypeImag64: return fill(double{}, One{});
    case TypeCmplx32: return fill(float{}, Two{});
    case TypeCmplx64: return fill(double{}, Two{});
    case TypeRGB8: return fill(uint8_t{}, Three{});
    default: return E_IMAGE_TYPE;
  }
}
