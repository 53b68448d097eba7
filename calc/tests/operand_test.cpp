// Kernels with an operand into real32, uint8 or complex32 destinations:
// remainder, maximum and minimum, comparisons, complex assembly; and the
// integer kernels.
#include <limits>

#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

constexpr TypeCode R = TypeReal32, I = TypeImag32, C = TypeCmplx32, U8 = TypeUint8;

// With arr 0 the one operand value serves all source elements; with arr 1 the operand supplies a
// value per element. A non-zero refused type names the type the kernel is expected to reject, and
// want then holds whatever was written before that.
Case K(const char *what, CalcKernel k, int32_t arr, TypeCode st, Buf s, TypeCode ot, Buf o, TypeCode dt, Buf want,
       TypeCode refused = 0) {
  return Case{what, k, arr, st, std::move(s), ot, std::move(o), dt, std::move(want), refused};
}

TEST(CalcMod, Table) {
  // The remainder truncates towards zero, so -7.5 over 2 leaves -1.5. The operand is rounded to
  // real32 first: 16777217 becomes 16777216, and 20000000 leaves 3222784 rather than 3222783. A
  // subnormal source is flushed to a zero that keeps its sign, where an exact remainder over 1
  // would return 1e-40 itself. The complex32 operand is refused after the source has been
  // converted, so that row still expects 5 in the destination, while the imag32 destination
  // expects no output.
  const Case cases[] = {
      K("sign of the source", CalcMod, 0, R, B<float>({7.5f, -7.5f, 2}), R, B<float>({2}), R,
        B<float>({1.5f, -1.5f, 0})),
      K("operand 0", CalcMod, 0, R, B<float>({7.5f, -7.5f, 2}), R, B<float>({0}), R, B<float>({kNaN, kNaN, kNaN})),
      K("int32 2^24 + 1 is 2^24", CalcMod, 1, R, B<float>({20000000.0f}), TypeInt32,
        B<int32_t>({16777217}), R, B<float>({3222784.0f})),
      K("infinite source and finite source over infinity", CalcMod, 0, R, B<float>({kInf, 3}), R, B<float>({kInf}),
        R, B<float>({kNaN, 3})),
      K("subnormal source counts as zero", CalcMod, 0, R, B<float>({1e-40f, -1e-40f}), R, B<float>({1}), R,
        B<float>({0.0f, -0.0f})),
      K("imaginary operand by its coefficient", CalcMod, 1, TypeInt16, B<int16_t>({7}), TypeImag64, B<double>({4}), R,
        B<float>({3})),
      K("complex32 operand after the conversion", CalcMod, 0, TypeInt8, B<int8_t>({5}), C, B<float>({1, 1}), R,
        B<float>({5}), C),
      K("imag32 destination", CalcMod, 0, R, B<float>({5}), R, B<float>({2}), I, {}, I),
  };
  for (const Case &c : cases) RunCase(c);
}

TEST(CalcMaxMin, Table) {
  // The two operand forms differ on ties and NaN, and must not be merged. The array results fit a
  // rule that keeps the source unless the operand compares strictly greater (or less, for min);
  // the one-value results fit the reverse, keeping the operand unless the source wins. Comparisons
  // with NaN are false, so max of a NaN source and 1 gives NaN in the array form but 1 in the
  // other. Equal zeros likewise keep the sign of the side that is held. A complex32 source of 1 +
  // 9i competes as 1, its imaginary part being ignored.
  const Case cases[] = {
      K("max with one value", CalcMax, 0, U8, B<uint8_t>({3, 200}), R, B<float>({100}), R, B<float>({100, 200})),
      K("min with one value", CalcMin, 0, U8, B<uint8_t>({3, 200}), R, B<float>({100}), R, B<float>({3, 100})),
      K("uint64 max operand is 2^64", CalcMax, 1, TypeInt16, B<int16_t>({-5}), TypeUint64,
        B<uint64_t>({~0ull}), R, B<float>({18446744073709551616.0f})),
      K("complex source takes part by its real part", CalcMax, 1, C, B<float>({1, 9}), R, B<float>({2}), R,
        B<float>({2})),
      K("complex source, min", CalcMin, 1, C, B<float>({1, 9}), R, B<float>({2}), R, B<float>({1})),
      K("imag32 operand", CalcMin, 0, R, B<float>({7}), I, B<float>({5}), R, B<float>({5})),
      K("in place max", CalcMax, 0, R, B<float>({1, 5}), R, B<float>({3}), R, B<float>({3, 5})),
      K("in place min", CalcMin, 0, R, B<float>({1, 5}), R, B<float>({3}), R, B<float>({1, 3})),
      K("array: a NaN source stays, a NaN operand is passed over", CalcMax, 1, R, B<float>({kNaN, 4}), R,
        B<float>({1, kNaN}), R, B<float>({kNaN, 4})),
      K("one value: a NaN source takes the operand", CalcMax, 0, R, B<float>({kNaN}), R, B<float>({1}), R,
        B<float>({1})),
      K("array: of +0 and -0 the source stays", CalcMin, 1, R, B<float>({0.0f}), R, B<float>({-0.0f}), R,
        B<float>({0.0f})),
      K("array max: of equal zeros the source stays", CalcMax, 1, R, B<float>({0.0f, -0.0f}), R,
        B<float>({-0.0f, 0.0f}), R, B<float>({0.0f, -0.0f})),
      K("one value max: of equal zeros the operand's stays", CalcMax, 0, R, B<float>({0.0f, -0.0f}), R,
        B<float>({-0.0f}), R, B<float>({-0.0f, -0.0f})),
      K("one value min: of equal zeros the operand's stays", CalcMin, 0, R, B<float>({0.0f, -0.0f}), R,
        B<float>({0.0f}), R, B<float>({0.0f, 0.0f})),
      K("one value: a NaN operand gives NaN everywhere", CalcMax, 0, R, B<float>({1, kNaN}), R, B<float>({kNaN}), R,
        B<float>({kNaN, kNaN})),
      K("one value min: a NaN operand gives NaN everywhere", CalcMin, 0, R, B<float>({1, -kInf}), R,
        B<float>({kNaN}), R, B<float>({kNaN, kNaN})),
      K("one value min: a NaN source takes the operand", CalcMin, 0, R, B<float>({kNaN, 2}), R, B<float>({1}), R,
        B<float>({1, 1})),
      K("array min: a NaN source stays, a NaN operand is passed over", CalcMin, 1, R, B<float>({kNaN, 4}), R,
        B<float>({1, kNaN}), R, B<float>({kNaN, 4})),
      K("a selected subnormal is stored as its zero", CalcMax, 1, R, B<float>({1e-40f, -1}), R,
        B<float>({-1, -1e-40f}), R, B<float>({0.0f, -0.0f})),
      K("complex64 operand", CalcMax, 1, TypeInt16, B<int16_t>({4}), TypeCmplx64, B<double>({1, 1}), R, B<float>({4}),
        TypeCmplx64),
      K("uint8 destination", CalcMin, 0, R, B<float>({1}), R, B<float>({1}), U8, {}, U8),
  };
  for (const Case &c : cases) RunCase(c);
}

TEST(CalcCompare, Table) {
  // Both sides are compared as real32, which decides several rows. 16777217 rounds to 16777216, so
  // the two int32 values are equal and neither is greater. 1e300 and 1e301 both overflow to
  // infinity and compare equal, while 1e300 is still greater than 3e38. Subnormals count as zero,
  // and imaginary numbers compare by coefficient, so 2i equals 2. When source and operand are both
  // complex, the source's type is the one reported; the operand's is reported once the source is
  // acceptable.
  const Case cases[] = {
      K("imag32 2i eq real32 2", CalcEq, 0, I, B<float>({2}), R, B<float>({2}), U8, B<uint8_t>({1})),
      K("uint8 3 eq imag64 3i", CalcEq, 1, U8, B<uint8_t>({3}), TypeImag64, B<double>({3}), U8, B<uint8_t>({1})),
      K("int32 2^24 + 1 eq 2^24", CalcEq, 1, TypeInt32, B<int32_t>({16777217}), TypeInt32, B<int32_t>({16777216}),
        U8, B<uint8_t>({1})),
      K("int32 2^24 + 1 gt 2^24", CalcGt, 1, TypeInt32, B<int32_t>({16777217}), TypeInt32, B<int32_t>({16777216}),
        U8, B<uint8_t>({0})),
      K("real64 1e300 eq 1e301", CalcEq, 1, TypeReal64, B<double>({1e300}), TypeReal64, B<double>({1e301}), U8,
        B<uint8_t>({1})),
      K("real64 1e300 gt 3e38", CalcGt, 1, TypeReal64, B<double>({1e300}), R, B<float>({3.0e38f}), U8,
        B<uint8_t>({1})),
      K("-0 eq +0", CalcEq, 0, R, B<float>({-0.0f}), R, B<float>({0.0f}), U8, B<uint8_t>({1})),
      K("subnormal eq 0", CalcEq, 0, R, B<float>({1e-40f}), R, B<float>({0}), U8, B<uint8_t>({1})),
      K("subnormal gt 0", CalcGt, 0, R, B<float>({1e-40f}), R, B<float>({0}), U8, B<uint8_t>({0})),
      K("in place lt", CalcLt, 1, U8, B<uint8_t>({5, 7}), U8, B<uint8_t>({7, 7}), U8, B<uint8_t>({1, 0})),
      K("le, ge, ne", CalcLe, 0, TypeInt8, B<int8_t>({-1, 0, 1}), R, B<float>({0}), U8, B<uint8_t>({1, 1, 0})),
      K("ge", CalcGe, 0, TypeInt8, B<int8_t>({-1, 0, 1}), R, B<float>({0}), U8, B<uint8_t>({0, 1, 1})),
      K("ne", CalcNe, 0, TypeInt8, B<int8_t>({-1, 0, 1}), R, B<float>({0}), U8, B<uint8_t>({1, 0, 1})),
      K("infinities compare by sign", CalcEq, 1, R, B<float>({kInf, kInf}), R, B<float>({kInf, -kInf}), U8,
        B<uint8_t>({1, 0})),
      K("real32 destination", CalcLt, 0, R, B<float>({1}), R, B<float>({1}), R, {}, R),
      K("complex32 source with complex64 operand", CalcLt, 1, C, B<float>({1, 1}), TypeCmplx64, B<double>({1, 1}),
        U8, {}, C),
      K("uint8 source with complex64 operand", CalcLt, 1, U8, B<uint8_t>({1}), TypeCmplx64, B<double>({1, 1}), U8,
        {}, TypeCmplx64),
  };
  for (const Case &c : cases) RunCase(c);
  // A comparison stores 0 or 1, so 9 can survive only if nothing is written. With a count of 0 the
  // call must still succeed; handling one element by mistake would store 0, as 1 is not greater
  // than 1.
  uint8_t d = 9;
  const float s = 1;
  EXPECT_EQ(CalcGt(0, &s, R, &s, R, 0, &d, U8), 0);
  EXPECT_EQ(d, 9);
}

// Elements written before a refusal, followed by bytes the kernel left alone.
Buf WithUntouchedTail(Buf b, std::size_t untouched) {
  // The count is in bytes. The tail matches only if the destination held 0xA5 before the call, so
  // this value has to agree with the fill used there.
  b.insert(b.end(), untouched, 0xA5);
  return b;
}

TEST(CalcCmplx, Table) {
  // The source becomes the real part and the operand the imaginary part, stored alternately. The
  // uint64 with all bits set must convert to 2^64, not to -1 as a signed reading would give. An
  // imag32 operand array is refused after the real parts are stored: the row expects the 4 bytes
  // of 1.0f, then 4 untouched bytes where the imaginary part would go. Moving that check earlier
  // would change the expected bytes. An imag32 source or a real32 destination is refused with no
  // output.
  const Case cases[] = {
      K("one value", CalcCmplx, 0, TypeUint16, B<uint16_t>({1, 2, 3}), R, B<float>({0.5f}), C,
        B<float>({1, 0.5f, 2, 0.5f, 3, 0.5f})),
      K("int8 array", CalcCmplx, 1, TypeUint16, B<uint16_t>({1, 2, 3}), TypeInt8, B<int8_t>({4, 5, 6}), C,
        B<float>({1, 4, 2, 5, 3, 6})),
      K("uint64 as unsigned", CalcCmplx, 1, TypeUint64, B<uint64_t>({~0ull}), TypeReal64, B<double>({0.1}), C,
        B<float>({18446744073709551616.0f, 0.1f})),
      K("imag32 operand array, after the real parts", CalcCmplx, 1, R, B<float>({1}), I, B<float>({2}), C,
        WithUntouchedTail(B<float>({1}), 4), I),
      K("imag32 source", CalcCmplx, 1, I, B<float>({1}), R, B<float>({2}), C, {}, I),
      K("real32 destination", CalcCmplx, 1, R, B<float>({1}), R, B<float>({2}), R, {}, R),
  };
  for (const Case &c : cases) RunCase(c);
}

TEST(CalcInteger, Table) {
  // These kernels work on bit patterns, so source, operand and destination must share one integer
  // type; no conversion takes place. Equal width is not enough: a uint16 operand is refused for an
  // int16 source. Where one type departs from the source's, that type is reported. Agreement alone
  // does not help real32, which is refused even when used throughout. Signed values follow two's
  // complement: not 0 is -1, and -1 and 255 gives 255 in int16.
  const Case cases[] = {
      K("not uint8", CalcNot, 0, U8, B<uint8_t>({0x0F}), 0, {}, U8, B<uint8_t>({0xF0})),
      K("not int16", CalcNot, 0, TypeInt16, B<int16_t>({0}), 0, {}, TypeInt16, B<int16_t>({-1})),
      K("not uint64", CalcNot, 0, TypeUint64, B<uint64_t>({1}), 0, {}, TypeUint64, B<uint64_t>({~1ull})),
      K("not real32", CalcNot, 0, R, B<float>({1}), 0, {}, R, {}, R),
      K("not into a wider type", CalcNot, 0, U8, B<uint8_t>({1}), 0, {}, TypeUint16, {}, TypeUint16),
      K("xor with 255", CalcXor, 0, U8, B<uint8_t>({15}), U8, B<uint8_t>({255}), U8, B<uint8_t>({240})),
      K("and int16 -1 with 255", CalcAnd, 0, TypeInt16, B<int16_t>({-1}), TypeInt16, B<int16_t>({255}), TypeInt16,
        B<int16_t>({255})),
      K("or of two uint32 arrays", CalcOr, 1, TypeUint32, B<uint32_t>({1, 0xF0}), TypeUint32, B<uint32_t>({2, 0x0F}),
        TypeUint32, B<uint32_t>({3, 0xFF})),
      K("xor of equal arrays", CalcXor, 1, TypeInt64, B<int64_t>({-5, 77}), TypeInt64, B<int64_t>({-5, 77}),
        TypeInt64, B<int64_t>({0, 0})),
      K("real32 everywhere", CalcAnd, 1, R, B<float>({1}), R, B<float>({1}), R, {}, R),
      K("uint16 operand for int16", CalcOr, 1, TypeInt16, B<int16_t>({1}), TypeUint16, B<uint16_t>({1}), TypeInt16,
        {}, TypeUint16),
      K("int32 destination for int16", CalcOr, 1, TypeInt16, B<int16_t>({1}), TypeInt16, B<int16_t>({1}), TypeInt32,
        {}, TypeInt32),
  };
  for (const Case &c : cases) RunCase(c);
  // A unary call ends at the operand type 0.
  const uint8_t s = 1;
  // Starts at 0 because the source is 1: copying the source, or combining it with a zero operand,
  // would leave 1 and be noticed.
  uint8_t d = 0;
  // The operand pointer is null, so the kernel has to reject type 0 before reading through it. The
  // refused type is itself 0 here, which is why the untouched destination is checked as well.
  ExpectRefused(CalcXor(0, &s, U8, nullptr, 0, 1, &d, U8), 0);
  EXPECT_EQ(d, 0);
}

}  // namespace
}  // namespace y7::calc::test
