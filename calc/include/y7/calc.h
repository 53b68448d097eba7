/* Image arithmetic: the operation table of y7calc, its result-type rules and
 * the element-wise kernels. Every kernel has the CalcKernel form and returns 0
 * or the status of an error that it has already pushed. */
#ifndef Y7_CALC_H
#define Y7_CALC_H

#include <stdint.h>
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* operand_is_array non-zero: operand points to count elements; 0: to one
 * element used for every element. Unary calls pass 0, NULL and 0. In place,
 * src equals dst and src_type equals dst_type. */
typedef int32_t (*CalcKernel)(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
                              TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);

/* Chooses the destination type from the two input types alone, before any element is read, so the
   choice cannot depend on the values. */
typedef TypeCode (*CalcTypeRule)(TypeCode src_type, TypeCode operand_type);

/* One row of the operation table. */
typedef struct CalcOp {
  /* The table carries no count, so the row with the NULL name has to stay last and new operations
     go in front of it. */
  const char *name;          /* operation word; NULL ends the table */
  CalcKernel unary_dst;      /* d = op s */
  /* Source and destination are separate buffers here. The arithmetic kernels then convert the
     source into dst and combine the operand with it there, so src keeps its contents. */
  CalcKernel binary_dst;     /* d = s op x */
  CalcKernel unary_inplace;  /* f op */
  /* Called with src equal to dst and equal types. The arithmetic kernels skip the conversion in
     that case, so one function such as CalcAdd can serve both this form and binary_dst. */
  CalcKernel binary_inplace; /* f op x */
  /* Because 0 stands for a derived type, a row cannot name type code 0 as its fixed result. */
  TypeCode result_type;      /* fixed destination type; 0 when derived */
  uint32_t domain;           /* TypeCmplx32: floating domain; 0: integer domain */
  /* For CalcAdd, CalcSub, CalcMul, CalcMulConj and CalcDiv the type given must be real32, imag32
     or complex32, since they refuse other destinations. It must be complex32 whenever the operand
     is complex, as they have no loop that puts a complex operand into a single float. */
  CalcTypeRule type_rule;    /* destination type of a binary form when result_type is 0 */
} CalcOp;

/* The 45 operations and the row that ends them. */
extern const CalcOp CalcOpTab[];
/* The conversion row selected by an element-type name; the lookup writes its
 * result type. */
extern CalcOp CalcCastOp;

/* Chunk of elements that the program hands a kernel at most. */
enum { CalcChunk = 0x1000000 };

/* Pushes 0x117 "invalid data type for operation (<name>)" and returns its status. */
int32_t CalcErrType(TypeCode type);

/* Sums and products need different rules: 2 + 3i has two parts and fits only a complex type, while
   2 * 3i = 6i fits an imaginary one. */
TypeCode CalcTypeAdd(TypeCode src_type, TypeCode operand_type);
/* Two imaginary factors give a real product, 2i * 3i = -6, and one imaginary factor an imaginary
   product. CalcMul picks its sign from the destination and operand types, so it relies on a
   destination chosen this way. */
TypeCode CalcTypeMul(TypeCode src_type, TypeCode operand_type);
/* Type rule of rows without a binary form: pushes "invalid call", exits 1. */
TypeCode CalcTypeInvalid(TypeCode src_type, TypeCode operand_type);

/* One Gaussian value of deviation |sigma| and mean 0, drawn from rand. */
double CalcGauss(double sigma);

/* The kernels, all of the CalcKernel form. */
int32_t CalcNop(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* Also the first step of the arithmetic kernels: when src and dst differ they call it with 0, NULL
   and 0 for the operand, and return its status unchanged if it fails. */
int32_t CalcConvert(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMod(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcNot(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcCmplx(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcSqrt(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcExp(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcLn(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcCos(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcSin(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcTan(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAsin(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAcos(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAtan(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAddUran(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMulUran(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAddNran(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMulNran(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcLt(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcLe(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcEq(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcGe(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcGt(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcNe(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMax(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMin(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* The destination type is checked first, then the source is converted, and only then is the
   operand type looked up, so a refused operand leaves dst already converted. With count 0 the
   types are still checked but no element is read. For a real32 or imag32 destination the plain
   numbers are added whatever the operand's kind, so a real and an imaginary value need complex32,
   where 2 + 3i keeps both parts. */
int32_t CalcAdd(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* Runs the same steps as CalcAdd and likewise ignores the operand's kind for a real32 or imag32
   destination. In complex32 an imaginary operand changes only the imaginary part: (5 + 4i) - 3i =
   5 + 1i. */
int32_t CalcSub(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* A real32 destination with an imaginary operand is taken as imaginary times imaginary, so the
   sign flips: 2i * 3i = -6. In complex32, (1 + 2i) * (3 + 4i) = -5 + 10i. */
int32_t CalcMul(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* Conjugates the operand, not the source: (1 + 2i) * conj(3 + 4i) = 11 + 2i. The sign flip
   therefore moves to the imag32 destination: 2 * conj(3i) = -6i, while 2i * conj(3i) = 6 keeps its
   sign. */
int32_t CalcMulConj(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
/* Complex quotients multiply by the conjugate and divide by the squared magnitude: (1 + 2i) / (3 +
   4i) = (11 + 2i) / 25 = 0.44 + 0.08i. For a single operand value the reciprocal is formed once
   and multiplied in, so the last digit can differ from the array form. A zero divisor is not an
   error status: in real32, 5 / 0 gives infinity and 0 / 0 gives NaN. */
int32_t CalcDiv(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcInv(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcConj(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcNeg(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcPhfac(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcMufac(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcIm(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcRe(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcPhase(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAbs(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAbs2(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcRms(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcZeromean(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcXor(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcOr(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);
int32_t CalcAnd(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
        TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type);

#ifdef __cplusplus
}
#endif
#endif
