// Kernels of the integer types: bitwise complement, and, or and exclusive or,
// on the raw bit patterns of the element width.
#include <functional>

#include "elem.hpp"

namespace y7::calc {
namespace {

// The unsigned type of an integer type's width.
template <class T>
using Bits = std::make_unsigned_t<T>;

// Working on the unsigned type of the same width lets one loop body serve signed and unsigned
// elements. The complement of an 8-bit or 16-bit element is computed as int, and the cast drops
// the extra high bits: 0x0F becomes 0xFFFFFFF0 and is stored as 0xF0.
template <class T>
void NotLoop(const void *src, uint64_t count, void *dst) {
  const Bits<T> *s = static_cast<const Bits<T> *>(src);
  Bits<T> *d = static_cast<Bits<T> *>(dst);
  for (uint64_t i = 0; i < count; ++i) d[i] = static_cast<Bits<T>>(~s[i]);
}

template <class Op, class T>
void BitwiseLoop(int32_t operand_is_array, const void *src, const void *operand, uint64_t count, void *dst) {
  using U = Bits<T>;
  const U *s = static_cast<const U *>(src);
  const U *o = static_cast<const U *>(operand);
  U *d = static_cast<U *>(dst);
  const Op op;
  if (operand_is_array) {
    for (uint64_t i = 0; i < count; ++i) d[i] = static_cast<U>(op(s[i], o[i]));
  } else {
    // The value is copied before the first store, so it stays the same for the whole loop even if
    // the operand lies inside the destination.
    const U v = *o;
    for (uint64_t i = 0; i < count; ++i) d[i] = static_cast<U>(op(s[i], v));
  }
}

using NotFn = void (*)(const void *, uint64_t, void *);
using BitwiseFn = void (*)(int32_t, const void *, const void *, uint64_t, void *);

struct NotMaker {
  template <class T>
  static constexpr NotFn Get() {
    // The test also protects compilation: Bits is not defined for floating, imaginary or complex
    // types, so their loops must never be instantiated.
    if constexpr (kIsInteger<T>) return &NotLoop<T>;
    else return nullptr;
  }
};
constexpr auto kNotTab = MakeTable<NotFn, NotMaker>();

template <class Op>
struct BitwiseMaker {
  template <class T>
  static constexpr BitwiseFn Get() {
    if constexpr (kIsInteger<T>) return &BitwiseLoop<Op, T>;
    else return nullptr;
  }
};
template <class Op>
inline constexpr auto kBitwiseTab = MakeTable<BitwiseFn, BitwiseMaker<Op>>();

// Source, operand and destination must share one type code, which is why a table over a single
// type is enough. Equal width does not suffice: int32 with uint32 is refused. The operand is
// compared first, then the destination, and a type that matches throughout but is not an integer,
// such as real32, is refused by the lookup.
template <class Op>
int32_t Bitwise(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
                TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type) {
  if (operand_type != src_type) return CalcErrType(operand_type);
  if (dst_type != src_type) return CalcErrType(dst_type);
  const BitwiseFn fn = Lookup(kBitwiseTab<Op>, src_type);
  if (!fn) return CalcErrType(src_type);
  if (count) fn(operand_is_array, src, operand, count, dst);
  return 0;
}

}  // namespace
}  // namespace y7::calc

using y7::calc::Bitwise;

extern "C" {

// The operand arguments are ignored, so their pointer and type code may hold anything.
int32_t CalcNot(int32_t, const void *src, TypeCode src_type, const void *, TypeCode, uint64_t count, void *dst,
                TypeCode dst_type) {
  using namespace y7::calc;
  if (dst_type != src_type) return CalcErrType(dst_type);
  const NotFn fn = Lookup(kNotTab, src_type);
  if (!fn) return CalcErrType(src_type);
  if (count) fn(src, count, dst);
  return 0;
}

// The functor without a type argument deduces its operand types, so one Op serves all eight
// integer types. For 0x0C and 0x0A the result is 0x06; the or below gives 0x0E and the and gives
// 0x08.
int32_t CalcXor(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Bitwise<std::bit_xor<>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcOr(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Bitwise<std::bit_or<>>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcAnd(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Bitwise<std::bit_and<>>(a, s, st, o, ot, n, d, dt);
}

}  // extern "C"
