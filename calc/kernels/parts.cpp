// Complex parts: imaginary part, real part, phase, modulus and squared
// modulus of every source element into a real32 destination.
#include <cmath>

#include "elem.hpp"

namespace y7::calc {
namespace {

// Every one of the fourteen numeric types is taken.
struct AnyNumeric {
  template <class S>
  static constexpr bool Takes() {
    return true;
  }
};

struct ImOp : AnyNumeric {
  template <class S>
  static float Of(S v) {
    if constexpr (kIsComplex<S>) return Im32(v);
    else if constexpr (kIsImag<S>) return Num32(v);
    else return 0.0f;
  }
};

struct ReOp : AnyNumeric {
  template <class S>
  static float Of(S v) {
    if constexpr (kIsImag<S>) return 0.0f;
    else return Re32(v);
  }
};

// pi and pi/2 rounded to single precision.
constexpr float kPi = 3.14159265358979323846f;
constexpr float kHalfPi = 1.57079632679489661923f;

struct PhaseOp : AnyNumeric {
  template <class S>
  static float Of(S v) {
    if constexpr (kIsComplex<S>) {
      return std::atan2(Im32(v), Re32(v));
    } else if constexpr (kIsImag<S>) {
      return Num32(v) >= 0.0f ? kHalfPi : -kHalfPi;  // negative or NaN: -pi/2
    } else if constexpr (kIsInteger<S> && std::is_unsigned_v<S>) {
      return 0.0f;
    } else {
      return Num32(v) >= 0.0f ? 0.0f : kPi;  // negative or NaN: pi
    }
  }
};

struct AbsOp : AnyNumeric {
  template <class S>
  static float Of(S v) {
    if constexpr (kIsComplex<S>) return std::hypot(Re32(v), Im32(v));
    else return std::fabs(Num32(v));
  }
};

struct Abs2Op : AnyNumeric {
  template <class S>
  static float Of(S v) {
    if constexpr (kIsComplex<S>) {
      const float a = Re32(v);
      const float b = Im32(v);
      return a * a + b * b;
    } else {
      const float x = Num32(v);
      return x * x;
    }
  }
};

}  // namespace
}  // namespace y7::calc

using y7::calc::ToReal32;

extern "C" {

int32_t CalcIm(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<y7::calc::ImOp>(s, st, n, d, dt);
}
int32_t CalcRe(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<y7::calc::ReOp>(s, st, n, d, dt);
}
int32_t CalcPhase(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<y7::calc::PhaseOp>(s, st, n, d, dt);
}
int32_t CalcAbs(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<y7::calc::AbsOp>(s, st, n, d, dt);
}
int32_t CalcAbs2(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<y7::calc::Abs2Op>(s, st, n, d, dt);
}

}  // extern "C"
