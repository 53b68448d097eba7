// Complex assembly: the source as real part and the operand as imaginary part
// of a complex32 destination.
#include "elem.hpp"

namespace y7::calc {
namespace {

// Conversion through Num32 rounds to single precision, so a large integer or a double may lose
// digits here. Only re is written; im keeps its old content until ImagPartsLoop runs.
template <class S>
void RealPartsLoop(const void *src, uint64_t count, C32 *d) {
  const S *s = static_cast<const S *>(src);
  for (uint64_t i = 0; i < count; ++i) d[i].re = Num32(s[i]);
}

template <class O>
void ImagPartsLoop(int32_t operand_is_array, const void *operand, uint64_t count, C32 *d) {
  const O *o = static_cast<const O *>(operand);
  if (operand_is_array) {
    for (uint64_t i = 0; i < count; ++i) d[i].im = Num32(o[i]);
  } else {
    // One operand value serves every element, so it is converted once. Sources 1 and 2 with the
    // single operand 0.5 end as (1, 0.5) and (2, 0.5).
    const float v = Num32(*o);
    for (uint64_t i = 0; i < count; ++i) d[i].im = v;
  }
}

using RealPartsFn = void (*)(const void *, uint64_t, C32 *);
using ImagPartsFn = void (*)(int32_t, const void *, uint64_t, C32 *);

struct RealPartsMaker {
  template <class S>
  static constexpr RealPartsFn Get() {
    // Num32 would also take an imaginary element; this condition is what refuses imaginary types
    // along with complex ones.
    if constexpr (kIsIntOrReal<S>) return &RealPartsLoop<S>;
    else return nullptr;
  }
};
struct ImagPartsMaker {
  template <class O>
  static constexpr ImagPartsFn Get() {
    if constexpr (kIsIntOrReal<O>) return &ImagPartsLoop<O>;
    else return nullptr;
  }
};
constexpr auto kRealPartsTab = MakeTable<RealPartsFn, RealPartsMaker>();
constexpr auto kImagPartsTab = MakeTable<ImagPartsFn, ImagPartsMaker>();

}  // namespace
}  // namespace y7::calc

extern "C" int32_t CalcCmplx(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
                             TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type) {
  using namespace y7::calc;
  if (dst_type != TypeCmplx32) return CalcErrType(dst_type);
  const RealPartsFn re = Lookup(kRealPartsTab, src_type);
  if (!re) return CalcErrType(src_type);
  C32 *d = static_cast<C32 *>(dst);
  // This pass runs before the operand type is looked up, so a refused operand type returns its
  // error with the real parts already stored.
  if (count) re(src, count, d);
  const ImagPartsFn im = Lookup(kImagPartsTab, operand_type);
  if (!im) return CalcErrType(operand_type);
  // With a count of zero the loop must not be entered, because its single-value branch reads the
  // operand before looping.
  if (count) im(operand_is_array, operand, count, d);
  return 0;
}
