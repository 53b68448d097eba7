// Elementary functions of every integer or real source element, evaluated in
// single precision on the element rounded to single precision, into real32.
// A subnormal argument counts as zero, and a subnormal result becomes zero.
#include <cmath>

#include "elem.hpp"

namespace y7::calc {
namespace {

template <float (*F)(float)>
struct FuncOp {
  template <class S>
  static constexpr bool Takes() {
    return kIsIntOrReal<S>;
  }
  template <class S>
  static float Of(S v) {
    return Flush(F(Flush(Num32(v))));
  }
};

// The correctly rounded square root of the processor; a negative argument
// gives NaN.
inline float Sqrt(float a) { return std::sqrt(a); }
inline float Exp(float a) { return std::exp(a); }
inline float Ln(float a) { return std::log(a); }
inline float Cos(float a) { return std::cos(a); }
inline float Sin(float a) { return std::sin(a); }
inline float Tan(float a) { return std::tan(a); }
inline float Asin(float a) { return std::asin(a); }
inline float Acos(float a) { return std::acos(a); }
inline float Atan(float a) { return std::atan(a); }

}  // namespace
}  // namespace y7::calc

using y7::calc::FuncOp;
using y7::calc::ToReal32;

extern "C" {

int32_t CalcSqrt(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Sqrt>>(s, st, n, d, dt);
}
int32_t CalcExp(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Exp>>(s, st, n, d, dt);
}
int32_t CalcLn(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Ln>>(s, st, n, d, dt);
}
int32_t CalcCos(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Cos>>(s, st, n, d, dt);
}
int32_t CalcSin(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Sin>>(s, st, n, d, dt);
}
int32_t CalcTan(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Tan>>(s, st, n, d, dt);
}
int32_t CalcAsin(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Asin>>(s, st, n, d, dt);
}
int32_t CalcAcos(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Acos>>(s, st, n, d, dt);
}
int32_t CalcAtan(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return ToReal32<FuncOp<y7::calc::Atan>>(s, st, n, d, dt);
}

}  // extern "C"
