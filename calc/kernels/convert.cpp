// Element-type conversion: every pairing of the fourteen numeric types, with
// saturation into integers and rounding to nearest between precisions.
#include <cstring>

#include "elem.hpp"

namespace y7::calc {
namespace {

template <class F>
constexpr F Pow2(int n) {
  F r = 1;
  for (int i = 0; i < n; ++i) r *= 2;
  return r;
}

// Integer to integer: a destination wider than the source keeps the value
// (a signed source into a wider unsigned type takes its two's-complement
// pattern); any other destination saturates.
template <class D, class S>
inline D IntToInt(S v) {
  using DL = std::numeric_limits<D>;
  if constexpr (sizeof(D) > sizeof(S) || std::is_same_v<D, S>) {
    return static_cast<D>(v);
  } else if constexpr (std::is_signed_v<S> == std::is_signed_v<D>) {
    const S lo = static_cast<S>(DL::min());
    const S hi = static_cast<S>(DL::max());
    const S c = v < lo ? lo : v;
    return static_cast<D>(c > hi ? hi : c);
  } else if constexpr (std::is_signed_v<S> && sizeof(D) == sizeof(S)) {
    // Signed into unsigned of the same width: only negative values change.
    return static_cast<D>(v < 0 ? S{0} : v);
  } else if constexpr (std::is_signed_v<S>) {
    // Signed into a narrower unsigned type.
    const S hi = static_cast<S>(DL::max());
    const S c = v < 0 ? S{0} : v;
    return static_cast<D>(c > hi ? hi : c);
  } else {
    // Unsigned into signed of the same or a smaller width.
    const S hi = static_cast<S>(DL::max());
    return static_cast<D>(v > hi ? hi : v);
  }
}

// Real value (as stored) to integer: NaN and values below the range give the
// minimum, values from maximum + 1 on give the maximum, the rest truncate.
template <class D, class F>
inline D RealToInt(F x) {
  using DL = std::numeric_limits<D>;
  constexpr F lo = DL::is_signed ? -Pow2<F>(DL::digits) : F{0};
  if constexpr (std::numeric_limits<F>::digits >= DL::digits + (DL::is_signed ? 1 : 0)) {
    // The maximum is exact in F: clamp in floating point and truncate, which
    // keeps the loop free of branches.
    constexpr F hi = static_cast<F>(DL::max());
    const F c = x >= lo ? x : lo;  // NaN gives lo
    const F d = c <= hi ? c : hi;
    if constexpr (sizeof(D) < sizeof(int32_t)) {
      return static_cast<D>(static_cast<int32_t>(d));
    } else {
      return static_cast<D>(d);
    }
  } else {
    constexpr F hi1 = Pow2<F>(DL::digits);
    if (x >= hi1) return DL::max();
    if (x >= lo) return static_cast<D>(x);
    return DL::min();
  }
}

// The number that a source element gives to a real or integer destination:
// its value, an imaginary coefficient, a complex real part.
template <class S>
inline auto RealPart(S v) {
  if constexpr (kIsComplex<S>) {
    return v.re;
  } else if constexpr (kIsImag<S>) {
    return v.v;
  } else {
    return v;
  }
}
// The number that a source element gives to an imaginary destination.
template <class S>
inline auto ImagCoefficient(S v) {
  if constexpr (kIsComplex<S>) {
    return v.im;
  } else {
    return RealPart(v);
  }
}

template <class D, class S>
inline D ConvertElement(S v) {
  if constexpr (kIsInteger<D>) {
    if constexpr (kIsInteger<S>) {
      return IntToInt<D>(v);
    } else {
      return RealToInt<D>(RealPart(v));
    }
  } else if constexpr (kKind<D> == Kind::Real) {
    return static_cast<D>(RealPart(v));
  } else if constexpr (kIsImag<D>) {
    using F = typename Traits<D>::Float;
    return D{static_cast<F>(ImagCoefficient(v))};
  } else {
    using F = typename Traits<D>::Float;
    if constexpr (kIsComplex<S>) {
      return D{static_cast<F>(v.re), static_cast<F>(v.im)};
    } else if constexpr (kIsImag<S>) {
      return D{F{0}, static_cast<F>(v.v)};
    } else {
      return D{static_cast<F>(v), F{0}};
    }
  }
}

using ConvertFn = void (*)(const void *src, uint64_t count, void *dst);

template <class S, class D>
void ConvertLoop(const void *src, uint64_t count, void *dst) {
  if constexpr (std::is_same_v<S, D>) {
    std::memcpy(dst, src, count * sizeof(S));
  } else {
    const S *s = static_cast<const S *>(src);
    D *d = static_cast<D *>(dst);
    for (uint64_t i = 0; i < count; ++i) d[i] = ConvertElement<D>(s[i]);
  }
}

struct ConvertMaker {
  template <class S, class D>
  static constexpr ConvertFn Get() {
    return &ConvertLoop<S, D>;
  }
};
constexpr auto kConvertTab = MakePairTable<ConvertFn, ConvertMaker>();

}  // namespace
}  // namespace y7::calc

extern "C" int32_t CalcConvert(int32_t, const void *src, TypeCode src_type, const void *, TypeCode, uint64_t count,
                               void *dst, TypeCode dst_type) {
  using namespace y7::calc;
  if (TypeIndex(src_type) < 0) return CalcErrType(src_type);
  if (TypeIndex(dst_type) < 0) return CalcErrType(dst_type);
  if (count == 0) return 0;
  LookupPair(kConvertTab, src_type, dst_type)(src, count, dst);
  return 0;
}
