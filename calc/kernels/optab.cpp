// The operation table of y7calc, its result-type rules and the shared
// refusal of an element type.
#include <cstdlib>

#include "y7/calc.h"
#include "y7/exception.h"

namespace {

// The result-type rules depend only on this three-way split, not on the width of an element. Other
// takes every code that is neither imaginary nor complex, so besides integers and reals it also
// covers codes such as rgb8.
enum class TypeClass { Imaginary, Complex, Other };

// No code is rejected here. An unsuitable type simply counts as Other, and refusing it is left to
// the kernels, which do so through CalcErrType.
TypeClass ClassOf(TypeCode code) {
  switch (code) {
    case TypeImag32:
    case TypeImag64: return TypeClass::Imaginary;
    case TypeCmplx32:
    case TypeCmplx64: return TypeClass::Complex;
    default: return TypeClass::Other;
  }
}

// Domain marks are stored as type codes in the table rows. They say what kind of numbers an
// operation works on and are separate from the row's result type.
constexpr TypeCode F = TypeCmplx32;  // floating domain
constexpr TypeCode I = 0;            // integer domain

}  // namespace

extern "C" {

// Pushes the message and hands back the pushed status, so a kernel can refuse a type with a single
// return statement. Callers such as Prepare's users take any nonzero value as failure.
int32_t CalcErrType(TypeCode type) {
  return static_cast<int32_t>(
      ExceptionPushMsg(E_CORE_TEXT, "invalid data type for operation (", TypeIdent(type), ")", nullptr));
}

// Fills the in-place unary slot of "+", where the data already are the result. A null slot would
// instead mean that the operation has no such form.
int32_t CalcNop(int32_t, const void *, TypeCode, const void *, TypeCode, uint64_t, void *, TypeCode) { return 0; }

// Two imaginary terms stay imaginary and two plain ones stay real; every other pair needs both
// parts. Imag64 with real32, for example, gives complex32. The result is in single precision even
// for 64-bit inputs.
TypeCode CalcTypeAdd(TypeCode src_type, TypeCode operand_type) {
  const TypeClass s = ClassOf(src_type);
  const TypeClass o = ClassOf(operand_type);
  if (s == TypeClass::Imaginary && o == TypeClass::Imaginary) return TypeImag32;
  if (s == TypeClass::Other && o == TypeClass::Other) return TypeReal32;
  return TypeCmplx32;
}

// Also serves division and the conjugate product, since the conjugate or reciprocal of an
// imaginary number is imaginary again.
TypeCode CalcTypeMul(TypeCode src_type, TypeCode operand_type) {
  const TypeClass s = ClassOf(src_type);
  const TypeClass o = ClassOf(operand_type);
  // This test must come first: complex with imaginary would otherwise pass the next one and lose
  // its real part.
  if (s == TypeClass::Complex || o == TypeClass::Complex) return TypeCmplx32;
  // Exactly one imaginary factor leaves an i in the product. With two, i × i is -1 and the result
  // is real; with none it is real anyway.
  if ((s == TypeClass::Imaginary) != (o == TypeClass::Imaginary)) return TypeImag32;
  return TypeReal32;
}

// Stands in rows whose result type cannot be asked for through a rule. It ends the process and
// never returns, so a caller must settle the type of such a row without calling it.
TypeCode CalcTypeInvalid(TypeCode, TypeCode) {
  ExceptionPushMsg(E_CORE_TEXT, "invalid call", nullptr);
  std::exit(1);
}

// Columns: name, unary and binary kernel for a new destination, the same two in place, fixed
// result type, domain, type rule. A null kernel means the form does not exist. A result type of 0
// leaves the type to the rule; the integer rows have neither. The null name ends a scan, so it
// must stay last.
const CalcOp CalcOpTab[] = {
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
    {"not", CalcNot, nullptr, CalcNot, nullptr, 0, I, nullptr},
    {"and", nullptr, CalcAnd, nullptr, CalcAnd, 0, I, nullptr},
    {"or", nullptr, CalcOr, nullptr, CalcOr, 0, I, nullptr},
    {"xor", nullptr, CalcXor, nullptr, CalcXor, 0, I, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// The row for a conversion to a named element type. It sits outside the table and has no name, so
// a scan by name cannot reach it. Unlike the table it is writable, and its result type starts at
// 0.
CalcOp CalcCastOp = {nullptr, CalcConvert, nullptr, nullptr, nullptr, 0, F, CalcTypeInvalid};

}  // extern "C"

// Adding or removing a row means changing this number as well as the copy of the table in the
// tests.
static_assert(sizeof(CalcOpTab) / sizeof(CalcOpTab[0]) == 46, "45 operations and the end row");
// With 8-byte pointers this is 6 × 8 + 8 = 56 bytes. A new field or padding between the fields
// stops the build here.
static_assert(sizeof(CalcOp) == 6 * sizeof(void *) + 8, "CalcOp: name, four kernels, two words, rule");
