// Comparisons of every source element with the operand, both taken as
// single-precision numbers, into a uint8 destination of 1 and 0.
#include <functional>

#include "elem.hpp"

namespace y7::calc {
namespace {

// Both sides are rounded to float before they are compared, so integers beyond 24 bits can become
// equal: int32 16777217 against 16777216 gives 1 for equality. A NaN on either side gives 0 for
// every relation except not-equal, which gives 1.
template <class Rel, class S, class O>
void CompareLoop(int32_t operand_is_array, const void *src, const void *operand, uint64_t count, void *dst) {
  const S *s = static_cast<const S *>(src);
  const O *op = static_cast<const O *>(operand);
  uint8_t *d = static_cast<uint8_t *>(dst);
  const Rel rel;
  if (operand_is_array) {
    for (uint64_t i = 0; i < count; ++i) d[i] = rel(Num32(s[i]), Num32(op[i])) ? 1 : 0;
  } else {
    const float o = Num32(*op);
    for (uint64_t i = 0; i < count; ++i) d[i] = rel(Num32(s[i]), o) ? 1 : 0;
  }
}

using CompareFn = void (*)(int32_t, const void *, const void *, uint64_t, void *);

template <class Rel>
struct CompareMaker {
  template <class S, class O>
  static constexpr CompareFn Get() {
    // Imaginary types pass and are compared by their coefficient. Complex types must be dropped at
    // compile time, since Num32 asserts that its argument is not complex.
    if constexpr (kIsComplex<S> || kIsComplex<O>) return nullptr;
    else return &CompareLoop<Rel, S, O>;
  }
};

// Each relation has its own table of 14 * 14 entries, with the source type selecting the row and
// the operand type the column.
template <class Rel>
inline constexpr auto kCompareTab = MakePairTable<CompareFn, CompareMaker<Rel>>();

template <class Rel>
int32_t Compare(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
                TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type) {
  if (dst_type != TypeUint8) return CalcErrType(dst_type);
  const int s = TypeIndex(src_type);
  // A null entry from the pair table does not tell which of the two codes was refused. Ruling out
  // unknown and complex sources first means that a null below can only be the operand's fault, so
  // the error names the right code.
  if (s < 0 || src_type == TypeCmplx32 || src_type == TypeCmplx64) return CalcErrType(src_type);
  const CompareFn fn = LookupPair(kCompareTab<Rel>, src_type, operand_type);
  if (!fn) return CalcErrType(operand_type);
  // A count of zero succeeds without touching any pointer, but only after all three types have
  // been accepted.
  if (count) fn(operand_is_array, src, operand, count, dst);
  return 0;
}

}  // namespace
}  // namespace y7::calc

using y7::calc::Compare;

extern "C" {

// The source is the left side of the relation: source 3 with operand 5 stores 1.
int32_t CalcLt(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::less<float>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcLe(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::less_equal<float>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcEq(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::equal_to<float>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcGe(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::greater_equal<float>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcGt(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::greater<float>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcNe(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Compare<std::not_equal_to<float>>(a, s, st, o, ot, n, d, dt);
}

}  // extern "C"
