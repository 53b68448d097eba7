// Unary arithmetic, complex parts, elementary functions.
#include <cmath>
#include <numbers>

#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

// A complex element takes two consecutive floats in these buffers, real part first, so a list such
// as {3, 4, 0, 0} under C holds two elements, 3+4i and 0.
constexpr TypeCode R = TypeReal32, I = TypeImag32, C = TypeCmplx32;

// The maths library's value, not one folded by the compiler.
float Lib(float (*f)(float), float x) {
  // Reading x back through a volatile hides the literal from the optimiser, so f is called at run
  // time. A folded constant could differ from the library's result in the last bit.
  volatile float v = x;
  return f(v);
}

// A unary operation has no operand, so its slots get 0 and an empty buffer. A row that should
// succeed leaves refused at 0; otherwise refused is the type code the kernel must reject, and want
// stays empty.
Case U(const char *what, CalcKernel k, TypeCode st, Buf s, TypeCode dt, Buf want, TypeCode refused = 0) {
  return Case{what, k, 0, st, std::move(s), 0, {}, dt, std::move(want), refused};
}

// Real zeros keep their sign through the reciprocal (-0 gives -inf), while complex 0 gives NaN in
// both parts. For z = 3+4i the reciprocal is conj(z)/|z|^2, hence 3/25 and -4/25, and 1/(4i) is
// -0.25i. For phfac, zero gives 0 and a real NaN is expected to count as negative, giving -1.
TEST(CalcUnary, Table) {
  // The modulus of 3+4i is 5, and mufac divides by its square root: the phase stays and the
  // modulus becomes sqrt(5). A real -4 likewise becomes -2, not NaN.
  const float r5 = std::sqrt(5.0f);
  // A real source into imag32 succeeds with zeros, since it has no imaginary part, but a complex
  // source into real32 is refused. The refused code names the source type there and for rgb8, and
  // the destination type for complex64.
  const Case cases[] = {
      U("/ of 0 and -0", CalcInv, R, B<float>({0.0f, -0.0f}), R, B<float>({kInf, -kInf})),
      U("/ of complex 0", CalcInv, C, B<float>({0, 0}), C, B<float>({kNaN, kNaN})),
      U("/ of imag32 4", CalcInv, I, B<float>({4}), I, B<float>({-0.25f})),
      U("/ of int16 -2", CalcInv, TypeInt16, B<int16_t>({-2}), R, B<float>({-0.5f})),
      U("/ of complex", CalcInv, C, B<float>({3, 4}), C, B<float>({3.0f / 25.0f, -4.0f / 25.0f})),
      U("- of uint8 200", CalcNeg, TypeUint8, B<uint8_t>({200}), R, B<float>({-200})),
      U("- of 0", CalcNeg, R, B<float>({0}), R, B<float>({-0.0f})),
      U("- of complex64 into complex32", CalcNeg, TypeCmplx64, B<double>({1.5, -2}), C, B<float>({-1.5f, 2})),
      U("* of imag32 into imag32", CalcConj, I, B<float>({2}), I, B<float>({-2})),
      U("* of imag32 into complex32", CalcConj, I, B<float>({2}), C, B<float>({0, -2})),
      U("* of complex", CalcConj, C, B<float>({1, 2}), C, B<float>({1, -2})),
      U("* of real32 into complex32", CalcConj, R, B<float>({5}), C, B<float>({5, 0})),
      U("phfac of real32 -3", CalcPhfac, R, B<float>({-3}), C, B<float>({-1, 0})),
      U("phfac of int16 0", CalcPhfac, TypeInt16, B<int16_t>({0}), C, B<float>({0, 0})),
      U("phfac of uint8 7", CalcPhfac, TypeUint8, B<uint8_t>({7}), C, B<float>({1, 0})),
      U("phfac of imag32 -2", CalcPhfac, I, B<float>({-2}), C, B<float>({0, -1})),
      U("phfac of complex", CalcPhfac, C, B<float>({3, 4, 0, 0}), C, B<float>({0.6f, 0.8f, 0, 0})),
      U("phfac of NaN", CalcPhfac, R, B<float>({kNaN}), C, B<float>({-1, 0})),
      U("mufac of real32 -4", CalcMufac, R, B<float>({-4}), C, B<float>({-2, 0})),
      U("mufac of imag32 9", CalcMufac, I, B<float>({9}), C, B<float>({0, 3})),
      U("mufac of complex", CalcMufac, C, B<float>({3, 4, 0, 0}), C, B<float>({3 / r5, 4 / r5, 0, 0})),
      U("mufac of -0", CalcMufac, R, B<float>({-0.0f}), R, B<float>({-0.0f})),
      U("real source into imag32 gives zeros", CalcInv, R, B<float>({2, -3}), I, B<float>({0, 0})),
      U("phfac: real source into imag32", CalcPhfac, R, B<float>({2}), I, B<float>({0})),
      U("complex source into real32", CalcNeg, C, B<float>({1, 2}), R, {}, C),
      U("complex64 destination", CalcConj, C, B<float>({1, 2}), TypeCmplx64, {}, TypeCmplx64),
      U("rgb8 source", CalcInv, TypeRGB8, Buf(3, 0), C, {}, TypeRGB8),
  };
  for (const Case &c : cases) RunCase(c);
}

TEST(CalcParts, Table) {
  // Halving a float is exact here, so pi / 2 in the rows below is also the float nearest to the
  // true value.
  constexpr float pi = std::numbers::pi_v<float>;
  // -0 counts as zero and has phase 0, while NaN takes the negative side: pi for a real, -pi / 2
  // for an imaginary. The 2^24 + 1 rows pin the rounding to float: 16777217 lies midway between
  // two floats and goes to the even one, 16777216.
  const Case cases[] = {
      U("phase of int8 -5", CalcPhase, TypeInt8, B<int8_t>({-5}), R, B<float>({pi})),
      U("phase of uint8 200", CalcPhase, TypeUint8, B<uint8_t>({200}), R, B<float>({0})),
      U("phase of -0 and NaN", CalcPhase, R, B<float>({-0.0f, kNaN}), R, B<float>({0, pi})),
      U("phase of imag32", CalcPhase, I, B<float>({0, -1, kNaN}), R, B<float>({pi / 2, -pi / 2, -pi / 2})),
      U("phase of complex", CalcPhase, C, B<float>({-1, 0, 0, 0}), R, B<float>({pi, 0})),
      U("abs of int32 -7", CalcAbs, TypeInt32, B<int32_t>({-7}), R, B<float>({7})),
      U("abs of imag64", CalcAbs, TypeImag64, B<double>({-2.5}), R, B<float>({2.5f})),
      U("abs of complex", CalcAbs, C, B<float>({3, 4}), R, B<float>({5})),
      U("abs2 of complex64", CalcAbs2, TypeCmplx64, B<double>({3, 4}), R, B<float>({25})),
      U("abs2 of imag32", CalcAbs2, I, B<float>({3}), R, B<float>({9})),
      U("abs2 of uint16", CalcAbs2, TypeUint16, B<uint16_t>({30}), R, B<float>({900})),
      U("im of real32", CalcIm, R, B<float>({1, 2}), R, B<float>({0, 0})),
      U("re of imag32", CalcRe, I, B<float>({1, 2}), R, B<float>({0, 0})),
      U("im of complex64", CalcIm, TypeCmplx64, B<double>({1, 2}), R, B<float>({2})),
      U("re of uint64 2^24 + 1", CalcRe, TypeUint64, B<uint64_t>({16777217}), R, B<float>({16777216})),
      U("re of int64", CalcRe, TypeInt64, B<int64_t>({-16777217}), R, B<float>({-16777216})),
      U("rgb8 source", CalcAbs, TypeRGB8, Buf(3, 0), R, {}, TypeRGB8),
      U("complex64 destination", CalcRe, C, B<float>({1, 2}), TypeCmplx64, {}, TypeCmplx64),
  };
  for (const Case &c : cases) RunCase(c);
}

// Sources are expected to become float before the function runs: 1e39 exceeds the float range, so
// its root is inf and not about 3.2e19. Likewise uint64 max rounds to 2^64, whose root is
// 4294967296. The subnormal 1e-40 must count as zero, although sinf could return it unchanged.
TEST(CalcFunctions, Table) {
  // Arguments outside a function's domain give NaN or -inf as ordinary results; only types are
  // refused, here imaginary and complex sources. In the last row both types are unsupported, and
  // expecting TypeReal64 fixes that the destination is reported before the source.
  const Case cases[] = {
      U("sqrt of uint8 255", CalcSqrt, TypeUint8, B<uint8_t>({255}), R, B<float>({Lib(sqrtf, 255.0f)})),
      U("sqrt of int8 -128", CalcSqrt, TypeInt8, B<int8_t>({-128}), R, B<float>({kNaN})),
      U("sqrt of uint64 max", CalcSqrt, TypeUint64, B<uint64_t>({~0ull}), R, B<float>({4294967296.0f})),
      U("sqrt of int32 2^24 + 1", CalcSqrt, TypeInt32, B<int32_t>({16777217}), R, B<float>({4096})),
      U("sqrt of real64 1e39", CalcSqrt, TypeReal64, B<double>({1e39}), R, B<float>({kInf})),
      U("ln of uint8 0", CalcLn, TypeUint8, B<uint8_t>({0}), R, B<float>({-kInf})),
      U("exp of real32 100", CalcExp, R, B<float>({100}), R, B<float>({kInf})),
      U("asin of int16 2", CalcAsin, TypeInt16, B<int16_t>({2}), R, B<float>({kNaN})),
      U("in place sqrt", CalcSqrt, R, B<float>({4, 9}), R, B<float>({2, 3})),
      U("cos, single precision", CalcCos, R, B<float>({1}), R, B<float>({Lib(cosf, 1.0f)})),
      U("sin of a subnormal is zero", CalcSin, R, B<float>({1e-40f}), R, B<float>({0})),
      U("tan", CalcTan, TypeInt16, B<int16_t>({1}), R, B<float>({Lib(tanf, 1.0f)})),
      U("acos", CalcAcos, R, B<float>({0.5f}), R, B<float>({Lib(acosf, 0.5f)})),
      U("atan", CalcAtan, TypeReal64, B<double>({1}), R, B<float>({Lib(atanf, 1.0f)})),
      U("imag32 source", CalcSqrt, I, B<float>({4}), R, {}, I),
      U("complex64 source", CalcExp, TypeCmplx64, B<double>({1, 0}), R, {}, TypeCmplx64),
      U("real64 destination named first", CalcAtan, TypeRGB8, Buf(3, 0), TypeReal64, {}, TypeReal64),
  };
  for (const Case &c : cases) RunCase(c);
}

}  // namespace
}  // namespace y7::calc::test
