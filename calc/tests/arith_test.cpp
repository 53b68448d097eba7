// Binary arithmetic (+, -, *, **, /) and the type rules that choose their
// destination.
#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

// Checks both rules on the same pairs, since sum and product of one pair often differ in type: two
// imaginary operands add to imag32 but multiply to real32.
TEST(CalcTypeRules, Table) {
  struct Row {
    TypeCode src, opd, add, mul;
  };
  // The pairs mix widths and put the imaginary or complex type on either side, so a rule that
  // looked at only one argument would fail. The rgb8 row shows that the rules do not refuse a
  // type; it counts as a plain number here.
  const Row rows[] = {
      {TypeImag64, TypeReal32, TypeCmplx32, TypeImag32}, {TypeImag32, TypeImag64, TypeImag32, TypeReal32},
      {TypeUint8, TypeImag32, TypeCmplx32, TypeImag32},  {TypeRGB8, TypeReal32, TypeReal32, TypeReal32},
      {TypeCmplx64, TypeUint8, TypeCmplx32, TypeCmplx32}, {TypeReal64, TypeCmplx32, TypeCmplx32, TypeCmplx32},
      {TypeInt16, TypeReal64, TypeReal32, TypeReal32},   {TypeImag32, TypeCmplx32, TypeCmplx32, TypeCmplx32},
  };
  for (const Row &r : rows) {
    // Names the pair in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(std::string(TypeIdent(r.src)) + " " + TypeIdent(r.opd));
    EXPECT_EQ(CalcTypeAdd(r.src, r.opd), r.add);
    EXPECT_EQ(CalcTypeMul(r.src, r.opd), r.mul);
  }
}

// Calls the refusal directly, without a kernel, so a failure here points at the message or status
// itself and not at a kernel's choice of which type to refuse.
TEST(CalcErrType, NamesTheType) { ExpectRefused(CalcErrType(TypeCmplx64), TypeCmplx64); }

// Checks the size of the table, a few fixed positions and the cast row. The comparison of all
// columns is in the next test.
TEST(CalcOpTab, RowsAndLookupOrder) {
  std::size_t n = 0;
  while (CalcOpTab[n].name) ++n;
  // The end row is not counted, which is why this is one less than the 46 in the static_assert of
  // optab.cpp.
  EXPECT_EQ(n, 45u);
  EXPECT_STREQ(CalcOpTab[0].name, "+");
  // The in-place unary "+" must be the kernel that does nothing, while the form with a new
  // destination has to convert.
  EXPECT_EQ(CalcOpTab[0].unary_inplace, CalcNop);
  // Index 44 is the last real row, counted from zero. An operation appended after it changes this
  // check and the count above.
  EXPECT_STREQ(CalcOpTab[44].name, "xor");
  EXPECT_EQ(CalcOpTab[44].domain, 0u);
  EXPECT_EQ(CalcCastOp.unary_dst, CalcConvert);
  EXPECT_EQ(CalcCastOp.type_rule, CalcTypeInvalid);
  // No row carries an element-type name: those select the cast row.
  for (std::size_t i = 0; i < n; ++i) {
    // The identifier table also ends with a null entry. An operation sharing a name with an
    // element type would make that word ambiguous between the operation and a cast.
    for (std::size_t t = 0; TypeIdentTab[t]; ++t) EXPECT_STRNE(CalcOpTab[i].name, TypeIdentTab[t]);
  }
}

// Every row: its kernels in the four slots (new file unary, new file binary,
// in place unary, in place binary), result type, domain and rule.
TEST(CalcOpTab, EveryRowAndItsSlots) {
  // Repeats the constant of optab.cpp, which is in an unnamed namespace there and cannot be used
  // from here. The integer domain is written as a plain 0 in the rows below.
  constexpr TypeCode F = TypeCmplx32;
  // A second full copy of the table without its end row. Order matters, because rows are compared
  // by position: a change to optab.cpp has to be made at the same place here.
  const CalcOp want[] = {
      {"+", CalcConvert, CalcAdd, CalcNop, CalcAdd, 0, F, CalcTypeAdd},
      {"-", CalcNeg, CalcSub, CalcNeg, CalcSub, 0, F, CalcTypeAdd},
      {"*", CalcConj, CalcMul, CalcConj, CalcMul, 0, F, CalcTypeMul},
      {"/", CalcInv, CalcDiv, CalcInv, CalcDiv, 0, F, CalcTypeMul},
      {"%", nullptr, CalcMod, nullptr, CalcMod, 0, F, CalcTypeMul},
      {"**", nullptr, CalcMulConj, nullptr, CalcMulConj, 0, F, CalcTypeMul},
      {"abs", CalcAbs, nullptr, CalcAbs, nullptr, TypeReal32, F, nullptr},
      {"abs2", CalcAbs2, nullptr, CalcAbs2, nullptr, TypeReal32, F, nullptr},
      {"mufac", CalcMufac, nullptr, CalcMufac, nullptr, TypeCmplx32, F, nullptr},
      {"phfac", CalcPhfac, nullptr, CalcPhfac, nullptr, TypeCmplx32, F, nullptr},
      {"phase", CalcPhase, nullptr, CalcPhase, nullptr, TypeReal32, F, nullptr},
      {"re", CalcRe, nullptr, nullptr, nullptr, TypeReal32, F, nullptr},
      {"im", CalcIm, nullptr, nullptr, nullptr, TypeReal32, F, nullptr},
      {"+i", nullptr, CalcCmplx, nullptr, nullptr, TypeCmplx32, F, nullptr},
      {"min", nullptr, CalcMin, nullptr, CalcMin, TypeReal32, F, nullptr},
      {"max", nullptr, CalcMax, nullptr, CalcMax, TypeReal32, F, nullptr},
      {"sqrt", CalcSqrt, nullptr, CalcSqrt, nullptr, TypeReal32, F, nullptr},
      {"exp", CalcExp, nullptr, CalcExp, nullptr, TypeReal32, F, nullptr},
      {"ln", CalcLn, nullptr, CalcLn, nullptr, TypeReal32, F, nullptr},
      {"cos", CalcCos, nullptr, CalcCos, nullptr, TypeReal32, F, nullptr},
      {"sin", CalcSin, nullptr, CalcSin, nullptr, TypeReal32, F, nullptr},
      {"tan", CalcTan, nullptr, CalcTan, nullptr, TypeReal32, F, nullptr},
      {"asin", CalcAsin, nullptr, CalcAsin, nullptr, TypeReal32, F, nullptr},
      {"acos", CalcAcos, nullptr, CalcAcos, nullptr, TypeReal32, F, nullptr},
      {"atan", CalcAtan, nullptr, CalcAtan, nullptr, TypeReal32, F, nullptr},
      {"-mean", CalcZeromean, nullptr, CalcZeromean, nullptr, 0, F, CalcTypeInvalid},
      {"/rms", CalcRms, nullptr, CalcRms, nullptr, 0, F, CalcTypeInvalid},
      {"+uran", nullptr, CalcAddUran, nullptr, CalcAddUran, 0, F, CalcTypeAdd},
      {"*uran", nullptr, CalcMulUran, nullptr, CalcMulUran, 0, F, CalcTypeMul},
      {"+nran", nullptr, CalcAddNran, nullptr, CalcAddNran, 0, F, CalcTypeAdd},
      {"*nran", nullptr, CalcMulNran, nullptr, CalcMulNran, 0, F, CalcTypeMul},
      {"lt", nullptr, CalcLt, nullptr, CalcLt, TypeUint8, F, nullptr},
      {"le", nullptr, CalcLe, nullptr, CalcLe, TypeUint8, F, nullptr},
      {"eq", nullptr, CalcEq, nullptr, CalcEq, TypeUint8, F, nullptr},
      {"ge", nullptr, CalcGe, nullptr, CalcGe, TypeUint8, F, nullptr},
      {"gt", nullptr, CalcGt, nullptr, CalcGt, TypeUint8, F, nullptr},
      {"ne", nullptr, CalcNe, nullptr, CalcNe, TypeUint8, F, nullptr},
      {"byte", CalcConvert, nullptr, nullptr, nullptr, TypeUint8, F, nullptr},
      {"int", CalcConvert, nullptr, nullptr, nullptr, TypeInt16, F, nullptr},
      {"real", CalcConvert, nullptr, nullptr, nullptr, TypeReal32, F, nullptr},
      {"complex", CalcConvert, nullptr, nullptr, nullptr, TypeCmplx32, F, nullptr},
      {"not", CalcNot, nullptr, CalcNot, nullptr, 0, 0, nullptr},
      {"and", nullptr, CalcAnd, nullptr, CalcAnd, 0, 0, nullptr},
      {"or", nullptr, CalcOr, nullptr, CalcOr, 0, 0, nullptr},
      {"xor", nullptr, CalcXor, nullptr, CalcXor, 0, 0, nullptr},
  };
  std::size_t i = 0;
  for (const CalcOp &w : want) {
    // The index moves on with each expected row, so after the loop it stands just past the last
    // one compared.
    const CalcOp &g = CalcOpTab[i++];
    // Must be an ASSERT: if the table is shorter than the list, this is its end row, and going on
    // would compare a null name and then read past the array.
    ASSERT_NE(g.name, nullptr);
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(g.name, w.name);
    // Kernels are compared by address. They all share one signature, so two swapped slots would
    // compile and only show up here.
    EXPECT_EQ(g.unary_dst, w.unary_dst);
    EXPECT_EQ(g.binary_dst, w.binary_dst);
    EXPECT_EQ(g.unary_inplace, w.unary_inplace);
    EXPECT_EQ(g.binary_inplace, w.binary_inplace);
    EXPECT_EQ(g.result_type, w.result_type);
    EXPECT_EQ(g.domain, w.domain);
    EXPECT_EQ(g.type_rule, w.type_rule);
  }
  // Arriving at the end row right after the last expected one proves that the table has no
  // additional rows.
  EXPECT_EQ(CalcOpTab[i].name, nullptr);
}

constexpr TypeCode R = TypeReal32, I = TypeImag32, C = TypeCmplx32;

// Builds one case in the order of a kernel's arguments. With arr 1 the operand is an array with
// one element per source element; with 0 it is a single value for all of them. The last argument
// names the type that the kernel must refuse, and its default of 0 means that the call succeeds.
// Buffers are taken by value and moved on, so temporaries can be passed directly.
Case K(const char *what, CalcKernel k, int32_t arr, TypeCode st, Buf s, TypeCode ot, Buf o, TypeCode dt, Buf want,
       TypeCode refused = 0) {
  return Case{what, k, arr, st, std::move(s), ot, std::move(o), dt, std::move(want), refused};
}

// Covers rounding, the conversion of each operand to single precision, the mixing of parts, and
// refusals.
TEST(CalcBinary, AddAndSubtract) {
  // The operand is rounded before the addition. Int32 16777217 first becomes 16777216, and adding
  // 1 gives a tie that rounds back to 16777216; an exact sum would be 16777218. In the second case
  // 16777218 + 1 is a tie between 16777218 and 16777220 and goes to the even one, 16777220. In the
  // refused cases with an expected value, that value is the source itself, such as int16 4 as 4.0.
  const Case cases[] = {
      K("+ rounds 2^24 + 1 to even", CalcAdd, 1, R, B<float>({1}), TypeInt32, B<int32_t>({16777217}), R,
        B<float>({16777216.0f})),
      K("+ rounds 2^24 + 3 to even", CalcAdd, 1, R, B<float>({1}), TypeInt32, B<int32_t>({16777218}), R,
        B<float>({16777220.0f})),
      K("+ int32 2^24+1 becomes 2^24 first", CalcAdd, 1, R, B<float>({0}), TypeInt32, B<int32_t>({16777217}), R,
        B<float>({16777216.0f})),
      K("+ real64 1e40 is infinite", CalcAdd, 1, R, B<float>({1}), TypeReal64, B<double>({1e40}), R, B<float>({kInf})),
      K("- uint8 200 from 0", CalcSub, 1, R, B<float>({0}), TypeUint8, B<uint8_t>({200}), R, B<float>({-200})),
      K("+ complex value", CalcAdd, 0, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({4, 6})),
      K("- complex value", CalcSub, 0, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({-2, -2})),
      K("+ imag32 into complex", CalcAdd, 1, C, B<float>({1, 2}), I, B<float>({3}), C, B<float>({1, 5})),
      K("+ real32 into complex", CalcAdd, 1, C, B<float>({1, 2}), R, B<float>({3}), C, B<float>({4, 2})),
      K("- complex64", CalcSub, 1, C, B<float>({1, 2}), TypeCmplx64, B<double>({0.5, 0.25}), C,
        B<float>({0.5f, 1.75f})),
      K("+ imag32 and imag64", CalcAdd, 1, I, B<float>({2}), TypeImag64, B<double>({3}), I, B<float>({5})),
      K("+ int16 source and uint8 operand", CalcAdd, 1, TypeInt16, B<int16_t>({-3}), TypeUint8, B<uint8_t>({5}), R,
        B<float>({2})),
      K("- int16 source and uint8 operand", CalcSub, 1, TypeInt16, B<int16_t>({-3}), TypeUint8, B<uint8_t>({5}), R,
        B<float>({-8})),
      K("+ subnormal operand counts as zero", CalcAdd, 1, R, B<float>({0}), R, B<float>({1e-40f}), R, B<float>({0})),
      K("complex operand with real32 destination", CalcAdd, 1, TypeInt16, B<int16_t>({4}), C, B<float>({1, 1}), R,
        B<float>({4}), C),
      K("complex64 destination", CalcAdd, 1, R, B<float>({1}), R, B<float>({1}), TypeCmplx64, {}, TypeCmplx64),
      K("rgb8 operand", CalcSub, 1, C, B<float>({1, 2}), TypeRGB8, Buf(3, 0), C, B<float>({1, 2}), TypeRGB8),
      K("rgb8 source", CalcAdd, 0, TypeRGB8, Buf(3, 0), R, B<float>({1}), R, {}, TypeRGB8),
  };
  for (const Case &c : cases) RunCase(c);
}

// "**" multiplies by the conjugate of the operand, so many inputs appear twice and differ only in
// the signs that the conjugate turns.
TEST(CalcBinary, Products) {
  // For (1, 2) and (3, 4) the plain product is (3 - 8, 4 + 6) = (-5, 10), and with the conjugate
  // it is (3 + 8, 6 - 4) = (11, 2). For imaginary 2 and 3, i × i makes the product -6, while the
  // conjugate turns it to 6. The same negation gives -0 for a zero element with an imaginary
  // operand and a real32 destination.
  const Case cases[] = {
      K("* int8 -2", CalcMul, 1, R, B<float>({3}), TypeInt8, B<int8_t>({-2}), R, B<float>({-6})),
      K("* imag32 by real", CalcMul, 0, I, B<float>({2}), R, B<float>({3}), I, B<float>({6})),
      K("* two imaginary give a negative real", CalcMul, 1, I, B<float>({2}), I, B<float>({3}), R, B<float>({-6})),
      K("** two imaginary", CalcMulConj, 1, I, B<float>({2}), I, B<float>({3}), R, B<float>({6})),
      K("* real by imaginary", CalcMul, 1, R, B<float>({2}), I, B<float>({3}), I, B<float>({6})),
      K("** real by imaginary", CalcMulConj, 1, R, B<float>({2}), I, B<float>({3}), I, B<float>({-6})),
      K("** imaginary by real", CalcMulConj, 1, I, B<float>({2}), R, B<float>({3}), I, B<float>({6})),
      K("* complex", CalcMul, 1, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({-5, 10})),
      K("** complex", CalcMulConj, 1, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({11, 2})),
      K("* complex value", CalcMul, 0, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({-5, 10})),
      K("** complex value", CalcMulConj, 0, C, B<float>({1, 2}), C, B<float>({3, 4}), C, B<float>({11, 2})),
      K("* complex by imaginary", CalcMul, 1, C, B<float>({1, 2}), I, B<float>({3}), C, B<float>({-6, 3})),
      K("** complex by imaginary", CalcMulConj, 1, C, B<float>({1, 2}), I, B<float>({3}), C, B<float>({6, -3})),
      K("* complex by uint16", CalcMul, 1, C, B<float>({1, 2}), TypeUint16, B<uint16_t>({3}), C, B<float>({3, 6})),
      K("** complex by uint16", CalcMulConj, 1, C, B<float>({1, 2}), TypeUint16, B<uint16_t>({3}), C,
        B<float>({3, 6})),
      K("* zero by imaginary is -0", CalcMul, 1, R, B<float>({0}), I, B<float>({5}), R, B<float>({-0.0f})),
      K("* infinity by int32 zero", CalcMul, 1, R, B<float>({kInf}), TypeInt32, B<int32_t>({0}), R,
        B<float>({kNaN})),
      K("* complex64 operand", CalcMul, 1, C, B<float>({2, 4}), TypeCmplx64, B<double>({0.5, 0.25}), C,
        B<float>({0, 2.5f})),
      K("** complex64 operand", CalcMulConj, 1, C, B<float>({2, 4}), TypeCmplx64, B<double>({0.5, 0.25}), C,
        B<float>({2, 1.5f})),
  };
  for (const Case &c : cases) RunCase(c);
}

// Array and single-value operands are divided differently, so the expected values of the two forms
// are written as different expressions and must not be merged.
TEST(CalcBinary, Division) {
  // The reciprocal rounded to single precision, as the single-value form uses it. For 5 / 3 the
  // rounding shows: direct division gives 13981013 × 2^-23, and 5 times this constant gives
  // 13981014 × 2^-23.
  const float third = 1.0f / 3.0f;
  // Complex quotients go through the squared modulus of the divisor: (1, 2) / (3, 4) is (11, 2) /
  // 25. That explains the extreme cases. A divisor of 1e20 squares to infinity and the quotient
  // becomes 0; 1e-20 squares to 1e-40, which counts as zero, and the quotient becomes infinite; a
  // divisor of 0 gives 0 / 0 in both parts, hence NaN and not infinity. Simplifying the kernel to
  // divide each part directly would change these results.
  const Case cases[] = {
      K("array divides", CalcDiv, 1, R, B<float>({5}), R, B<float>({3}), R, B<float>({5.0f / 3.0f})),
      K("one value multiplies by the reciprocal", CalcDiv, 0, R, B<float>({5}), R, B<float>({3}), R,
        B<float>({5.0f * third})),
      K("1 / int32 0", CalcDiv, 1, R, B<float>({1}), TypeInt32, B<int32_t>({0}), R, B<float>({kInf})),
      K("0 / 0", CalcDiv, 1, R, B<float>({0}), R, B<float>({0}), R, B<float>({kNaN})),
      K("-1 / value 0", CalcDiv, 0, R, B<float>({-1}), R, B<float>({0}), R, B<float>({-kInf})),
      K("imaginary over imaginary", CalcDiv, 1, I, B<float>({6}), I, B<float>({3}), R, B<float>({2})),
      K("real over imaginary", CalcDiv, 1, R, B<float>({6}), I, B<float>({3}), I, B<float>({-2})),
      K("real over imaginary value", CalcDiv, 0, R, B<float>({6}), I, B<float>({3}), I, B<float>({-6 * third})),
      K("imaginary over real", CalcDiv, 1, I, B<float>({6}), R, B<float>({3}), I, B<float>({2})),
      K("complex over real", CalcDiv, 1, C, B<float>({1, 2}), R, B<float>({2}), C, B<float>({0.5f, 1})),
      K("complex over imaginary", CalcDiv, 1, C, B<float>({1, 2}), I, B<float>({2}), C, B<float>({1, -0.5f})),
      K("complex over complex", CalcDiv, 1, C, B<float>({1, 2}), C, B<float>({3, 4}), C,
        B<float>({11.0f / 25.0f, 2.0f / 25.0f})),
      K("complex over complex value", CalcDiv, 0, C, B<float>({1, 2}), C, B<float>({3, 4}), C,
        B<float>({11.0f * (1.0f / 25.0f), 2.0f * (1.0f / 25.0f)})),
      K("complex over real value", CalcDiv, 0, C, B<float>({1, 2}), R, B<float>({2}), C, B<float>({0.5f, 1})),
      K("complex over imaginary value", CalcDiv, 0, C, B<float>({1, 2}), I, B<float>({2}), C, B<float>({1, -0.5f})),
      K("complex over a value whose square overflows", CalcDiv, 0, C, B<float>({1, 1}), R, B<float>({1e20f}), C,
        B<float>({0, 0})),
      K("imaginary over imaginary value", CalcDiv, 0, I, B<float>({6}), I, B<float>({3}), R, B<float>({6 * third})),
      K("complex over real 0", CalcDiv, 1, C, B<float>({1, 2}), R, B<float>({0}), C, B<float>({kNaN, kNaN})),
      K("square of a huge divisor overflows", CalcDiv, 1, C, B<float>({1, 1}), R, B<float>({1e20f}), C,
        B<float>({0, 0})),
      K("square of a tiny divisor flushes to zero", CalcDiv, 1, C, B<float>({1, 1}), R, B<float>({1e-20f}), C,
        B<float>({kInf, kInf})),
  };
  for (const Case &c : cases) RunCase(c);
}

// A count of zero is a success and leaves the destination alone.
TEST(CalcBinary, CountZero) {
  // 7 is neither the source value 1 nor the sum 3, so a stray conversion as well as a stray
  // addition would be noticed.
  float d = 7;
  const float s = 1;
  const float o = 2;
  EXPECT_EQ(CalcAdd(0, &s, R, &o, R, 0, &d, R), 0);
  EXPECT_EQ(d, 7.0f);
}

}  // namespace
}  // namespace y7::calc::test
