// liby7imageio: the statistics of a written image, taken block by block as
// the data are stored and completed at the close for its final header.
#include "y7/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "internal.h"
#include "y7/core.h"

namespace y7::imageio {
namespace {

// ---------------------------------------------------------------- statistics
//
// The final header of a written image carries its count, minimum, maximum,
// mean and standard deviation. They are built from blocks of kStatBlock
// elements at fixed positions (the last block may be shorter), combined in
// block order, so the result depends only on the data: a block's figures are
// taken when a single store covers it whole, while the data are at hand, and
// the close reads again only the blocks no store covered whole (all of them
// when the image is mapped, where the data can change without a store).

// Images of more blocks than this are summarised at the close only.
constexpr uint64_t kStatBlocksMax = uint64_t{1} << 22;

template <class T>
struct Pair {
  T re, im;
};
struct Rgb {
  uint8_t c[3];
};

// The one real value the statistics use for an element: the modulus of a
// complex value, the mean of the components of a colour.
template <class T>
double Value(const T &x) {
  return static_cast<double>(x);
}
template <class T>
double Value(const Pair<T> &x) {
  return std::hypot(static_cast<double>(x.re), static_cast<double>(x.im));
}
double Value(const Rgb &x) {
  return (static_cast<double>(x.c[0]) + static_cast<double>(x.c[1]) + static_cast<double>(x.c[2])) / 3.0;
}

template <class T>
double Load(const unsigned char *p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return Value(x);
}

// The sums below run in eight lanes: element i of a block goes to lane i % 8,
// and the lanes are added up in lane order, so the result does not depend on
// how many lanes the processor takes at once. The lanes are held in vector
// types of GCC and Clang: four pairs of doubles in any x86-64 processor, or
// two quadruples where the processor has AVX2; the rounding is the same.
using Pair2 = double __attribute__((vector_size(16)));
using Quad4 = double __attribute__((vector_size(32)));
constexpr int kLanes = 8;
template <class V>
constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(double));

// Elements p[0] to p[7] into the lanes, four at a time (one conversion of
// four elements makes the best use of the conversion instructions).
template <class T, class V>
[[gnu::always_inline]] inline void LoadLanes(const unsigned char *p, V (&v)[kLanes / kWidth<V>]) {
  for (int q = 0; q < 2; ++q) {
    const unsigned char *e = p + 4 * q * sizeof(T);
    Quad4 w;
    if constexpr (std::is_arithmetic_v<T>) {
      typedef T Packed __attribute__((vector_size(sizeof(T) * 4)));
      Packed x;
      std::memcpy(&x, e, sizeof x);
      if constexpr (std::is_integral_v<T> && sizeof(T) < 4) {
        // Widened to int32 first, which converts four at a time (exactly).
        typedef int32_t Int4 __attribute__((vector_size(16)));
        w = __builtin_convertvector(__builtin_convertvector(x, Int4), Quad4);
      } else {
        w = __builtin_convertvector(x, Quad4);
      }
    } else {
      w = Quad4{Load<T>(e), Load<T>(e + sizeof(T)), Load<T>(e + 2 * sizeof(T)), Load<T>(e + 3 * sizeof(T))};
    }
    if constexpr (kWidth<V> == 4) {
      v[q] = w;
    } else {
      v[2 * q] = V{w[0], w[1]};
      v[2 * q + 1] = V{w[2], w[3]};
    }
  }
}

// One block in two passes: sums and extremes, then squared deviations from
// the mean. NaN enters the sums but not the extremes.
template <class T, class V>
[[gnu::always_inline]] inline BlockStat SummariseAs(const unsigned char *data, uint64_t n) {
  constexpr int kVectors = kLanes / kWidth<V>;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  V sum[kVectors], lo[kVectors], hi[kVectors], m2[kVectors];
  for (int k = 0; k < kVectors; ++k) {
    sum[k] = m2[k] = V{} + 0.0;
    lo[k] = V{} + kInf;
    hi[k] = V{} - kInf;
  }
  const uint64_t whole = n - n % kLanes;
  for (uint64_t i = 0; i < whole; i += kLanes) {
    V v[kVectors];
    LoadLanes<T, V>(data + i * sizeof(T), v);
#pragma GCC unroll 4
    for (int k = 0; k < kVectors; ++k) {
      sum[k] += v[k];
      lo[k] = v[k] < lo[k] ? v[k] : lo[k];
      hi[k] = v[k] > hi[k] ? v[k] : hi[k];
    }
  }
  double lane_sum[kLanes], lane_lo[kLanes], lane_hi[kLanes];
  for (int j = 0; j < kLanes; ++j) {
    lane_sum[j] = sum[j / kWidth<V>][j % kWidth<V>];
    lane_lo[j] = lo[j / kWidth<V>][j % kWidth<V>];
    lane_hi[j] = hi[j / kWidth<V>][j % kWidth<V>];
  }
  for (uint64_t i = whole; i < n; ++i) {
    const double v = Load<T>(data + i * sizeof(T));
    lane_sum[i - whole] += v;
    lane_lo[i - whole] = v < lane_lo[i - whole] ? v : lane_lo[i - whole];
    lane_hi[i - whole] = v > lane_hi[i - whole] ? v : lane_hi[i - whole];
  }
  BlockStat s;
  s.n = static_cast<double>(n);
  s.lo = kInf;
  s.hi = -kInf;
  double total = 0;
  for (int j = 0; j < kLanes; ++j) {
    total += lane_sum[j];
    s.lo = std::min(s.lo, lane_lo[j]);
    s.hi = std::max(s.hi, lane_hi[j]);
  }
  s.mean = total / s.n;
  const V mean = V{} + s.mean;
  for (uint64_t i = 0; i < whole; i += kLanes) {
    V d[kVectors];
    LoadLanes<T, V>(data + i * sizeof(T), d);
#pragma GCC unroll 4
    for (int k = 0; k < kVectors; ++k) {
      d[k] -= mean;
      m2[k] += d[k] * d[k];
    }
  }
  double lane_m2[kLanes];
  for (int j = 0; j < kLanes; ++j) lane_m2[j] = m2[j / kWidth<V>][j % kWidth<V>];
  for (uint64_t i = whole; i < n; ++i) {
    const double d = Load<T>(data + i * sizeof(T)) - s.mean;
    lane_m2[i - whole] += d * d;
  }
  for (int j = 0; j < kLanes; ++j) s.m2 += lane_m2[j];
  return s;
}

// The figures of n elements (n > 0) of an image of the given type; count 0
// for a type without statistics.
template <class V>
[[gnu::always_inline]] inline BlockStat SummariseBy(uint32_t type, const unsigned char *data, uint64_t n) {
  switch (type) {
    case TypeUint8: return SummariseAs<uint8_t, V>(data, n);
    case TypeUint16: return SummariseAs<uint16_t, V>(data, n);
    case TypeUint32: return SummariseAs<uint32_t, V>(data, n);
    case TypeUint64: return SummariseAs<uint64_t, V>(data, n);
    case TypeInt8: return SummariseAs<int8_t, V>(data, n);
    case TypeInt16: return SummariseAs<int16_t, V>(data, n);
    case TypeInt32: return SummariseAs<int32_t, V>(data, n);
    case TypeInt64: return SummariseAs<int64_t, V>(data, n);
    case TypeReal32:
    case TypeImag32: return SummariseAs<float, V>(data, n);
    case TypeReal64:
    case TypeImag64: return SummariseAs<double, V>(data, n);
    case TypeCmplx32: return SummariseAs<Pair<float>, V>(data, n);
    case TypeCmplx64: return SummariseAs<Pair<double>, V>(data, n);
    case TypeRGB8: return SummariseAs<Rgb, V>(data, n);
    default: return BlockStat{};
  }
}

BlockStat SummarisePairs(uint32_t type, const unsigned char *data, uint64_t n) {
  return SummariseBy<Pair2>(type, data, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) BlockStat SummariseQuads(uint32_t type, const unsigned char *data, uint64_t n) {
  return SummariseBy<Quad4>(type, data, n);
}

bool HasQuads() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#else
BlockStat SummariseQuads(uint32_t type, const unsigned char *data, uint64_t n) {
  return SummarisePairs(type, data, n);
}

bool HasQuads() { return false; }
#endif

BlockStat Summarise(uint32_t type, const unsigned char *data, uint64_t n) {
  return HasQuads() ? SummariseQuads(type, data, n) : SummarisePairs(type, data, n);
}

// Whether the stores of this handle are followed block by block: every change
// of the data then goes through Transfer. A mapped image can change through
// its address, and a format's own element routines may store other values
// than they were given.
bool TracksStatistics(Imageio *h) {
  Handle *x = H(h);
  if (x->stats_untracked || !x->writable || !h->format->extra || h->count == 0) return false;
  switch (h->mode) {
    case ImageioModeBuf: return true;
    case ImageioModeCall:
    case ImageioModeStd: return !h->wr || h->wr == ImageioWr || h->wr == ImageioWrStd || h->wr == ImageioWrAmap;
    default: return false;
  }
}

}  // namespace

// After a store of count elements from data at first: the figures of every
// block the store covers whole, and no figures for a block it covers in part
// or for any block of a failed store.
void NoteStored(Imageio *h, uint64_t first, uint64_t count, const unsigned char *data, bool stored) {
  Handle *x = H(h);
  if (!TracksStatistics(h)) return;
  if (x->block_stats.empty()) {
    const uint64_t blocks = (h->count + kStatBlock - 1) / kStatBlock;
    bool ok = blocks <= kStatBlocksMax;
    if (ok) {
      try {
        x->block_stats.resize(blocks);
      } catch (const std::bad_alloc &) {
        ok = false;
      }
    }
    if (!ok) {
      x->stats_untracked = true;
      return;
    }
  }
  const uint64_t es = ElementSize(h);
  const uint64_t end = first + count;
  for (uint64_t b = first / kStatBlock; b * kStatBlock < end; ++b) {
    const uint64_t lo = b * kStatBlock;
    const uint64_t hi = std::min(lo + kStatBlock, h->count);
    x->block_stats[b] = stored && lo >= first && hi <= end ? Summarise(h->meta.type, data + (lo - first) * es, hi - lo)
                                                           : BlockStat{};
  }
}

// Statistics of the whole image through the format's meta accessor, so the
// final header carries them: the blocks' figures taken at the stores, the
// others from the data now.
void StoreStatistics(Imageio *h) {
  if (!h->format->extra || h->count == 0) return;
  ImageioExtra e{};
  if (h->format->extra(h, 0, &e) != 0 || !e.set) return;
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  const bool tracked = TracksStatistics(h) && !x->block_stats.empty();
  std::vector<unsigned char> chunk;
  double n = 0, mean = 0, m2 = 0, lo = 0, hi = 0;
  bool any = false;
  for (uint64_t first = 0, b = 0; first < h->count; first += kStatBlock, ++b) {
    const uint64_t c = std::min(kStatBlock, h->count - first);
    BlockStat s = tracked ? x->block_stats[b] : BlockStat{};
    if (s.n == 0) {
      const unsigned char *data;
      if (h->mode == ImageioModeMap) {
        data = x->map + h->offset + first * es;
      } else if (h->mode == ImageioModeBuf) {
        data = x->buffer.data() + first * es;
      } else {
        chunk.resize(c * es);
        if (Transfer(h, false, first, c, chunk.data()) != 0) {
          ExceptionPop();
          return;
        }
        data = chunk.data();
      }
      s = Summarise(h->meta.type, data, c);
      if (s.n == 0) return;
    }
    // Blocks combine by the pairwise update of mean and squared deviations.
    const double delta = s.mean - mean, total = n + s.n;
    m2 += s.m2 + delta * delta * n * s.n / total;
    mean += delta * s.n / total;
    n = total;
    if (s.lo <= s.hi) {
      lo = any ? std::min(lo, s.lo) : s.lo;
      hi = any ? std::max(hi, s.hi) : s.hi;
      any = true;
    }
  }
  if (!any) lo = hi = std::numeric_limits<double>::quiet_NaN();
  double values[8] = {n, lo, hi, mean, std::sqrt(m2 / n), 0, 0, 0};
  e.set(&e, 3, 0, values);
}

BlockStat SummariseBlock(uint32_t type, const unsigned char *data, uint64_t n, int width) {
  if (width == 4 && HasQuads()) return SummariseQuads(type, data, n);
  if (width == 2) return SummarisePairs(type, data, n);
  return Summarise(type, data, n);
}

}  // namespace y7::imageio
