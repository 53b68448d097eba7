// liby7array: array sizes, window copies and walkers, statistics and scaling.
// Every function returns an unpushed status.
#include "y7/array.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "y7/core.h"
#include "y7/typevisit.h"

namespace {

constexpr int kArg = E_CORE_ARG;
constexpr int kOverflow = E_CORE_OVERFLOW;
constexpr int kMemory = E_CORE_MEM;

// Element kinds as the statistics and scaling see them.
struct Imag32 { float v; };
struct Imag64 { double v; };
struct Rgb8 { uint8_t c[3]; };
// Elements are stepped by sizeof(T) through packed data, so any padding here would shift every
// colour after the first.
static_assert(sizeof(Rgb8) == 3);

// Calls f with a value of the C++ element type of a type code; false when the
// code is not one of the suite's element types.
template <class F>
bool VisitType(uint32_t type, F &&f) {
  // The value handed to f is a mere tag: callers take its type with decltype and ignore its
  // content. For an unknown code f is not called, so the callers' outputs stay untouched.
  if (y7::VisitRealType(type, f)) return true;
  switch (type) {
    case TypeImag32: f(Imag32{}); return true;
    case TypeImag64: f(Imag64{}); return true;
    case TypeCmplx32: f(std::complex<float>{}); return true;
    case TypeCmplx64: f(std::complex<double>{}); return true;
    case TypeRGB8: f(Rgb8{}); return true;
    default: return false;
  }
}

// The one real value that statistics and scaling use for an element: the
// modulus of a complex value, the coefficient of an imaginary one, the mean of
// the three components of a colour.
template <class T>
double Scalar(const T &x) {
  if constexpr (std::is_arithmetic_v<T>) {
    return static_cast<double>(x);
  } else if constexpr (std::is_same_v<T, Imag32> || std::is_same_v<T, Imag64>) {
    // The sign of the coefficient is kept, unlike the modulus taken for complex values: -2i gives
    // -2, while 3+4i gives 5.
    return static_cast<double>(x.v);
  } else if constexpr (std::is_same_v<T, Rgb8>) {
    return (static_cast<double>(x.c[0]) + static_cast<double>(x.c[1]) + static_cast<double>(x.c[2])) / 3.0;
  } else {
    return std::hypot(static_cast<double>(x.real()), static_cast<double>(x.imag()));
  }
}

// Copying the bytes instead of dereferencing a cast pointer lets p have any alignment and avoids
// breaking the aliasing rules.
template <class T>
T LoadElement(const unsigned char *p) {
  T x;
  std::memcpy(&x, p, sizeof(T));
  return x;
}

// Nearest integer of type I, saturated to its range; NaN gives 0.
template <class I>
I SaturateRound(double v) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return I{0};
  // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(v);
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined. The upper bound is exclusive since a 64-bit maximum has no exact double. For
  // uint8_t it is (255 / 2 + 1) * 2 = 256, so 255.4 rounds to 255 and passes, while 256 saturates
  // to 255.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // 2^bits for the unsigned and 2^(bits-1) for the signed maximum are exact doubles.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (r < lo) return std::numeric_limits<I>::min();
  if (r >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// Goes the other way from Scalar, but cannot restore what Scalar dropped: a colour comes back as
// grey with three equal components, and a complex value as a real part with zero imaginary part.
template <class T>
T FromScalar(float v) {
  if constexpr (std::is_integral_v<T>) {
    return SaturateRound<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, Imag32>) {
    return Imag32{v};
  } else if constexpr (std::is_same_v<T, Imag64>) {
    return Imag64{v};
  } else if constexpr (std::is_same_v<T, Rgb8>) {
    const uint8_t c = SaturateRound<uint8_t>(v);
    return Rgb8{{c, c, c}};
  } else {
    return T(static_cast<typename T::value_type>(v), 0);
  }
}

// Each flag bit enables one step, and the order matters: offset, factor, then the limits, which
// therefore apply to the scaled value. With all four bits set, offset 10, factor 2, lo 0 and hi 8,
// x = 15 becomes 5, then 10, then 8. A NaN passes both limits unchanged. Null p means no scaling.
double ApplyScale(double x, const ScaleParam *p) {
  if (!p) return x;
  if (p->flags & 0x4) x -= p->offset;
  if (p->flags & 0x8) x *= p->factor;
  if ((p->flags & 0x1) && x < p->lo) x = p->lo;
  if ((p->flags & 0x2) && x > p->hi) x = p->hi;
  return x;
}

// Multiplies the sizes with overflow checks and stores the product, leaving *count alone on
// failure. No dimensions give 0 elements, not the empty product 1.
int CountOf(uint64_t dim, const uint64_t *size, uint64_t elsize, uint64_t *count) {
  if (!count || (dim && !size)) return kArg;
  if (dim == 0) {
    *count = 0;
    return 0;
  }
  uint64_t n = 1;
  for (uint64_t i = 0; i < dim; ++i) {
    // Dividing the maximum by the next size tests the product before it can wrap; the test on
    // size[i] avoids a division by zero for an empty axis.
    if (size[i] && n > std::numeric_limits<uint64_t>::max() / size[i]) return kOverflow;
    n *= size[i];
  }
  // Both the element count and the byte count must fit a signed 64-bit integer. An elsize of 0
  // skips the byte test.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n > limit || (elsize && n > limit / elsize)) return kOverflow;
  *count = n;
  return 0;
}

// Byte strides of a dense array of the given sizes.
std::vector<uint64_t> Strides(uint64_t dim, const uint64_t *size, uint64_t elsize) {
  // Sizes 4, 3, 2 with 4-byte elements give strides 4, 16 and 48: axis 0 is contiguous. Nothing
  // here checks for overflow.
  std::vector<uint64_t> s(dim);
  uint64_t acc = elsize;
  for (uint64_t i = 0; i < dim; ++i) {
    s[i] = acc;
    acc *= size[i];
  }
  return s;
}

// Checks a window description: every pointer given, sizes within the array
// (unless cyclic) and the whole array addressable.
int CheckWindow(uint64_t dim, const uint64_t *size, const uint64_t *start, const uint64_t *wsize, uint64_t elsize,
                bool cyclic) {
  if (!dim || !size || !start || !wsize || !elsize) return kArg;
  uint64_t n;
  // Only the status of these two calls is used; n is scratch. The second one matters for cyclic
  // windows, which may be larger than the array.
  if (int st = CountOf(dim, size, elsize, &n)) return st;
  if (int st = CountOf(dim, wsize, elsize, &n)) return st;
  for (uint64_t i = 0; i < dim; ++i) {
    if (cyclic) {
      // The cyclic index is taken modulo size[i], so an empty axis is accepted only with an empty
      // window, for which no line is visited and no modulo computed.
      if (size[i] == 0 && wsize[i] != 0) return kArg;
    } else if (start[i] > size[i] || wsize[i] > size[i] - start[i]) {
      return kArg;
    }
  }
  return 0;
}

// Calls line(index) for every line of a window (axes 1..dim-1, x fastest),
// index holding the window position of the line; stops at the first non-zero.
template <class F>
int ForEachLine(uint64_t dim, const uint64_t *wsize, F &&line) {
  // The loop below calls line before it tests any bound, so an empty window has to be caught here.
  for (uint64_t i = 1; i < dim; ++i)
    if (wsize[i] == 0) return 0;
  if (wsize[0] == 0) return 0;
  std::vector<uint64_t> idx(dim, 0);
  for (;;) {
    if (int st = line(std::span<const uint64_t>(idx))) return st;
    // Counts like an odometer from axis 1 up: wsize {5, 2, 2} visits (0,0), (1,0), (0,1), (1,1) on
    // axes 1 and 2. The carry out of the last axis ends the walk, so one dimension gives exactly
    // one line. idx[0] stays 0, as a line covers axis 0 whole.
    uint64_t a = 1;
    for (; a < dim; ++a) {
      if (++idx[a] < wsize[a]) break;
      idx[a] = 0;
    }
    if (a >= dim) return 0;
  }
}

// The walker shared by the plain, cyclic and paste forms. src_of(idx, k) gives
// the source index along axis k of window position idx; dst_off(idx) the byte
// offset of the line in the destination.
template <class SrcIndex, class DstOffset>
int Walk(uint64_t dim, const uint64_t *size, const uint64_t *wsize, uint64_t src_elsize, uint64_t dst_elsize,
         bool cyclic, SrcIndex src_of, DstOffset dst_off, ArrayReadFn read, ArrayConvertFn convert,
         ArrayWriteFn write, void *ctx) {
  // Without a converter the input buffer goes straight to write, which is only possible when both
  // element sizes agree.
  if (!read || !write || !src_elsize || !dst_elsize) return kArg;
  if (!convert && src_elsize != dst_elsize) return kArg;
  const uint64_t n = wsize[0];
  // One line's worth of buffer is reused for the whole walk, so a callback must not keep the
  // pointer it is given. A non-zero status from read, convert or write ends the walk and is
  // returned as it is; lines written before that stay written.
  std::vector<unsigned char> in, out;
  try {
    in.resize(n * src_elsize);
    if (convert) out.resize(n * dst_elsize);
  } catch (const std::bad_alloc &) {
    return kMemory;
  }
  const std::vector<uint64_t> stride = Strides(dim, size, src_elsize);
  return ForEachLine(dim, wsize, [&](std::span<const uint64_t> idx) -> int {
    uint64_t base = 0;
    for (uint64_t k = 1; k < dim; ++k) base += src_of(idx, k) * stride[k];
    const uint64_t x0 = src_of(idx, 0);
    if (!cyclic) {
      if (int st = read(base + x0 * src_elsize, n, src_elsize, in.data(), ctx)) return st;
    } else {
      // A line that wraps round is read in pieces into consecutive parts of the buffer.
      uint64_t done = 0, x = x0;
      while (done < n) {
        const uint64_t piece = std::min(n - done, size[0] - x);
        if (int st = read(base + x * src_elsize, piece, src_elsize, in.data() + done * src_elsize, ctx)) return st;
        done += piece;
        x = 0;
      }
    }
    const void *line = in.data();
    if (convert) {
      if (int st = convert(n, src_elsize, in.data(), dst_elsize, out.data(), ctx)) return st;
      line = out.data();
    }
    return write(dst_off(idx), n, dst_elsize, line, ctx);
  });
}

// Lets the callback walker serve plain memory: offsets from Walk are in bytes, hence the unsigned
// char bases.
struct MemCtx {
  const unsigned char *src;
  unsigned char *dst;
};

int MemRead(uint64_t off, uint64_t count, uint64_t elsize, void *buf, void *ctx) {
  std::memcpy(buf, static_cast<MemCtx *>(ctx)->src + off, count * elsize);
  return 0;
}
int MemWrite(uint64_t off, uint64_t count, uint64_t elsize, const void *buf, void *ctx) {
  std::memcpy(static_cast<MemCtx *>(ctx)->dst + off, buf, count * elsize);
  return 0;
}

int Cut(uint64_t dim, const uint64_t *size, const void *src, const uint64_t *start, const uint64_t *wsize, void *dst,
        uint64_t elsize, bool cyclic) {
  if (!src || !dst) return kArg;
  // The same elsize is passed for source and destination, as Walk requires when there is no
  // converter. Lines are copied one after another, so src and dst should not overlap: a line
  // already written could be read back as source.
  MemCtx ctx{static_cast<const unsigned char *>(src), static_cast<unsigned char *>(dst)};
  return cyclic ? ArrayFnCutCyc(dim, size, start, wsize, elsize, elsize, MemRead, nullptr, MemWrite, &ctx)
                : ArrayFnCut(dim, size, start, wsize, elsize, elsize, MemRead, nullptr, MemWrite, &ctx);
}

// Minimum, maximum, mean and standard deviation (population) in double.
template <class T>
void Stats(uint64_t count, const unsigned char *data, MinmaxmeanStat *out, uint32_t select) {
  // The count is stored whatever select says; of the other fields only the selected ones are
  // written, bits 1, 2, 4 and 8 standing for min, max, mean and sd.
  out->count = count;
  if (count == 0) {
    if (select & 0x1) out->min = 0;
    if (select & 0x2) out->max = 0;
    if (select & 0x4) out->mean = 0;
    if (select & 0x8) out->sd = 0;
    return;
  }
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
  bool any = false;
  for (uint64_t i = 0; i < count; ++i) {
    const double v = Scalar(LoadElement<T>(data + i * sizeof(T)));
    // NaN is added to the sum before it is skipped for the extremes: one NaN makes mean and sd
    // NaN, while min and max still describe the other elements.
    sum += v;
    if (std::isnan(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // With nothing but NaN the starting infinities would otherwise be reported as extremes.
  if (!any) lo = hi = std::numeric_limits<double>::quiet_NaN();
  const double mean = sum / static_cast<double>(count);
  if (select & 0x1) out->min = lo;
  if (select & 0x2) out->max = hi;
  if (select & 0x4) out->mean = mean;
  if (select & 0x8) {
    // A second pass is needed because the deviations are taken from the finished mean. For 1, 2,
    // 3, 4 the mean is 2.5, ss is 5 and sd is sqrt(5 / 4), about 1.118.
    double ss = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const double d = Scalar(LoadElement<T>(data + i * sizeof(T))) - mean;
      ss += d * d;
    }
    out->sd = std::sqrt(ss / static_cast<double>(count));
  }
}

}  // namespace

extern "C" {

int ArraySize(uint64_t dim, const uint64_t *size, uint64_t elsize, uint64_t *count) {
  return CountOf(dim, size, elsize, count);
}

int ArrayOffset(uint64_t dim, const uint64_t *size, uint64_t elsize, uint64_t *count) {
  return CountOf(dim, size, elsize, count);
}

int ArrayCut(uint64_t dim, const uint64_t *size, const void *src, const uint64_t *start, const uint64_t *wsize,
             void *dst, uint64_t elsize) {
  return Cut(dim, size, src, start, wsize, dst, elsize, false);
}

int ArrayCutCyc(uint64_t dim, const uint64_t *size, const void *src, const uint64_t *start, const uint64_t *wsize,
                void *dst, uint64_t elsize) {
  return Cut(dim, size, src, start, wsize, dst, elsize, true);
}

int ArrayFnCut(uint64_t dim, const uint64_t *size, const uint64_t *start, const uint64_t *wsize, uint64_t src_elsize,
               uint64_t dst_elsize, ArrayReadFn read, ArrayConvertFn convert, ArrayWriteFn write, void *ctx) {
  if (int st = CheckWindow(dim, size, start, wsize, src_elsize, false)) return st;
  const std::vector<uint64_t> wstride = Strides(dim, wsize, dst_elsize);
  return Walk(
      dim, size, wsize, src_elsize, dst_elsize, false,
      [&](std::span<const uint64_t> idx, uint64_t k) { return start[k] + (k ? idx[k] : 0); },
      [&](std::span<const uint64_t> idx) {
        uint64_t off = 0;
        for (uint64_t k = 1; k < dim; ++k) off += idx[k] * wstride[k];
        return off;
      },
      read, convert, write, ctx);
}

// Differs from ArrayFnCut in the index: start is reduced modulo the size before the window
// position is added, which keeps the sum from wrapping for a huge start. For size 5, start 7 and
// position 4 this gives (2 + 4) % 5 = 1.
int ArrayFnCutCyc(uint64_t dim, const uint64_t *size, const uint64_t *start, const uint64_t *wsize,
                  uint64_t src_elsize, uint64_t dst_elsize, ArrayReadFn read, ArrayConvertFn convert,
                  ArrayWriteFn write, void *ctx) {
  if (int st = CheckWindow(dim, size, start, wsize, src_elsize, true)) return st;
  const std::vector<uint64_t> wstride = Strides(dim, wsize, dst_elsize);
  return Walk(
      dim, size, wsize, src_elsize, dst_elsize, true,
      [&](std::span<const uint64_t> idx, uint64_t k) { return (start[k] % size[k] + (k ? idx[k] : 0)) % size[k]; },
      [&](std::span<const uint64_t> idx) {
        uint64_t off = 0;
        for (uint64_t k = 1; k < dim; ++k) off += idx[k] * wstride[k];
        return off;
      },
      read, convert, write, ctx);
}

// Null src_start or dst_pos means the origin, and null wsize the whole source. The window must fit
// both arrays, so it is checked once against each with that side's element size. Only the window's
// part of the destination is passed to write.
int ArrayFnCutPaste(uint64_t dim, const uint64_t *src_size, const uint64_t *src_start, const uint64_t *wsize,
                    const uint64_t *dst_pos, const uint64_t *dst_size, uint64_t src_elsize, uint64_t dst_elsize,
                    ArrayReadFn read, ArrayConvertFn convert, ArrayWriteFn write, void *ctx) {
  if (!dim || !src_size || !dst_size) return kArg;
  std::vector<uint64_t> zero(dim, 0);
  const uint64_t *start = src_start ? src_start : zero.data();
  const uint64_t *ws = wsize ? wsize : src_size;
  const uint64_t *pos = dst_pos ? dst_pos : zero.data();
  if (int st = CheckWindow(dim, src_size, start, ws, src_elsize, false)) return st;
  if (int st = CheckWindow(dim, dst_size, pos, ws, dst_elsize, false)) return st;
  const std::vector<uint64_t> dstride = Strides(dim, dst_size, dst_elsize);
  return Walk(
      dim, src_size, ws, src_elsize, dst_elsize, false,
      [&](std::span<const uint64_t> idx, uint64_t k) { return start[k] + (k ? idx[k] : 0); },
      [&](std::span<const uint64_t> idx) {
        // Here the offset includes the paste position on axis 0 too: dst_size {10, 10}, dst_pos
        // {2, 3} and 4-byte elements put the first line at 2 * 4 + 3 * 40 = 128.
        uint64_t off = pos[0] * dst_elsize;
        for (uint64_t k = 1; k < dim; ++k) off += (pos[k] + idx[k]) * dstride[k];
        return off;
      },
      read, convert, write, ctx);
}

int Minmaxmean(uint32_t type, uint64_t count, const void *data, MinmaxmeanStat *out, const uint32_t *select) {
  if (!out || (count && !data)) return kArg;
  // A null select asks for all four statistics.
  const uint32_t sel = select ? *select : 0xF;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (!VisitType(type, [&](auto tag) { Stats<decltype(tag)>(count, bytes, out, sel); })) return kArg;
  return 0;
}

int MinmaxmeanReal(uint64_t count, const float *data, MinmaxmeanStat *out, uint32_t select) {
  if (!out || (count && !data)) return kArg;
  Stats<float>(count, reinterpret_cast<const unsigned char *>(data), out, select);
  return 0;
}

int ScaleReal(uint32_t type, uint64_t count, const void *src, float *dst, const ScaleParam *p) {
  if (count && (!src || !dst)) return kArg;
  const auto *bytes = static_cast<const unsigned char *>(src);
  // The type code is checked even when count is 0, so an unknown one gives kArg for empty data as
  // well.
  const bool known = VisitType(type, [&](auto tag) {
    using T = decltype(tag);
    for (uint64_t i = 0; i < count; ++i)
      dst[i] = static_cast<float>(ApplyScale(Scalar(LoadElement<T>(bytes + i * sizeof(T))), p));
  });
  return known ? 0 : kArg;
}

int ScaleType(uint32_t type, uint64_t count, const float *src, void *dst, const ScaleParam *p) {
  if (count && (!src || !dst)) return kArg;
  auto *bytes = static_cast<unsigned char *>(dst);
  const bool known = VisitType(type, [&](auto tag) {
    using T = decltype(tag);
    for (uint64_t i = 0; i < count; ++i) {
      // The scaled value passes through float before it is converted to T, so integer targets get
      // at most float precision.
      const T x = FromScalar<T>(static_cast<float>(ApplyScale(src[i], p)));
      std::memcpy(bytes + i * sizeof(T), &x, sizeof(T));
    }
  });
  return known ? 0 : kArg;
}

int ScaleRealUint8(uint64_t count, const float *src, uint8_t *dst, const ScaleParam *p) {
  if (count && (!src || !dst)) return kArg;
  // dst may be src: byte i lies before float i, so front to back never
  // overwrites a value not yet read.
  for (uint64_t i = 0; i < count; ++i) {
    const float v = src[i];
    // Rounds straight from the double result, without the step through float that ScaleType takes.
    dst[i] = SaturateRound<uint8_t>(ApplyScale(v, p));
  }
  return 0;
}

int Sumabs2Real(uint64_t count, const float *data, float *sum) {
  if (!sum || (count && !data)) return kArg;
  // Summed in double so that small squares are not lost against a large running total; only the
  // result is narrowed to float.
  double s = 0;
  for (uint64_t i = 0; i < count; ++i) s += double{data[i]} * double{data[i]};
  *sum = static_cast<float>(s);
  return 0;
}

int Sumabs2Cmplx(uint64_t count, const float *data, float *sum) {
  if (!sum || (count && !data)) return kArg;
  double s = 0;
  // count is in complex values, stored as interleaved pairs of floats, hence twice as many terms:
  // the single value 3+4i gives 9 + 16 = 25.
  for (uint64_t i = 0; i < 2 * count; ++i) s += double{data[i]} * double{data[i]};
  *sum = static_cast<float>(s);
  return 0;
}

int ZeromeanReal(uint64_t count, const float *src, float *dst) {
  if (count && (!src || !dst)) return kArg;
  // Returns before the mean is formed, which would divide by zero.
  if (!count) return 0;
  double s = 0;
  for (uint64_t i = 0; i < count; ++i) s += src[i];
  const float mean = static_cast<float>(s / static_cast<double>(count));
  // Writing starts only after the sum is complete, so dst may be the same array as src.
  for (uint64_t i = 0; i < count; ++i) dst[i] = src[i] - mean;
  return 0;
}

int ZeromeanCmplx(uint64_t count, const float *src, float *dst) {
  if (count && (!src || !dst)) return kArg;
  if (!count) return 0;
  // Real and imaginary parts get separate means, which amounts to subtracting the complex mean.
  double re = 0, im = 0;
  for (uint64_t i = 0; i < count; ++i) {
    re += src[2 * i];
    im += src[2 * i + 1];
  }
  const float mr = static_cast<float>(re / static_cast<double>(count));
  const float mi = static_cast<float>(im / static_cast<double>(count));
  for (uint64_t i = 0; i < count; ++i) {
    dst[2 * i] = src[2 * i] - mr;
    dst[2 * i + 1] = src[2 * i + 1] - mi;
  }
  return 0;
}

// The array library returns the core's codes only, so its modules carry no
// error table of their own.
static int ArrayModuleInit(void *) { return 0; }

// y7impose lists StatisticsModule ahead of ArrayModule in its module chain, which is kept with
// dependents first.
const ModuleDescriptor ArrayModule = {"array", "2.4.1365", CoreNotice, "201511121142", ArrayModuleInit, nullptr,
                                      nullptr};
const ModuleDescriptor StatisticsModule = {"statistics", "2.4.1365", CoreNotice, "201511121142", ArrayModuleInit,
                                           nullptr, nullptr};

}  // extern "C"
