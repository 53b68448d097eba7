// Element types of the kernels, their kinds and single-precision values, and
// the tables that map a type code (or a pair of codes) to one instantiation of
// a kernel loop. Every kernel loop is written once over these types.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "y7/calc.h"

namespace y7::calc {

// An imaginary element: the coefficient of i.
template <class F>
struct Imag {
  F v;
};
// A complex element: real part first.
template <class F>
struct Cplx {
  F re;
  F im;
};
static_assert(sizeof(Imag<float>) == 4 && sizeof(Imag<double>) == 8);
static_assert(sizeof(Cplx<float>) == 8 && sizeof(Cplx<double>) == 16);
static_assert(std::is_standard_layout_v<Cplx<float>> && std::is_trivially_copyable_v<Cplx<double>>);

using C32 = Cplx<float>;

enum class Kind { Integer, Real, Imag, Complex };

template <class T>
struct Traits {
  static constexpr Kind kind = std::is_floating_point_v<T> ? Kind::Real : Kind::Integer;
  using Float = std::conditional_t<std::is_floating_point_v<T>, T, void>;
};
template <class F>
struct Traits<Imag<F>> {
  static constexpr Kind kind = Kind::Imag;
  using Float = F;
};
template <class F>
struct Traits<Cplx<F>> {
  static constexpr Kind kind = Kind::Complex;
  using Float = F;
};

template <class T>
inline constexpr Kind kKind = Traits<T>::kind;
template <class T>
inline constexpr bool kIsInteger = kKind<T> == Kind::Integer;
template <class T>
inline constexpr bool kIsComplex = kKind<T> == Kind::Complex;
template <class T>
inline constexpr bool kIsImag = kKind<T> == Kind::Imag;
// Integer, real or imaginary: the types whose element is one number.
template <class T>
inline constexpr bool kIsScalar = !kIsComplex<T>;
// The ten integer and real types.
template <class T>
inline constexpr bool kIsIntOrReal = kIsInteger<T> || kKind<T> == Kind::Real;

// The fourteen numeric element types, in the order of their codes below.
using AllTypes = std::tuple<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, float, double,
                            Imag<float>, Imag<double>, Cplx<float>, Cplx<double>>;
inline constexpr std::size_t kNumTypes = std::tuple_size_v<AllTypes>;
inline constexpr std::array<TypeCode, kNumTypes> kTypeCodes = {
    TypeUint8, TypeUint16, TypeUint32, TypeUint64, TypeInt8,    TypeInt16,   TypeInt32,
    TypeInt64, TypeReal32, TypeReal64, TypeImag32, TypeImag64, TypeCmplx32, TypeCmplx64};

// Index of an element type among the fourteen.
template <class T, std::size_t I = 0>
constexpr std::size_t TypeIndexOf() {
  if constexpr (std::is_same_v<T, std::tuple_element_t<I, AllTypes>>) {
    return I;
  } else {
    return TypeIndexOf<T, I + 1>();
  }
}

// Index of a type code among the fourteen, or -1.
constexpr int TypeIndex(TypeCode code) {
  for (std::size_t i = 0; i < kNumTypes; ++i) {
    if (kTypeCodes[i] == code) return static_cast<int>(i);
  }
  return -1;
}

// The number of an integer, real or imaginary element, or the real part of a
// complex one, in single precision: integers rounded to nearest (unsigned
// values as unsigned), doubles rounded to nearest.
template <class T>
inline float Re32(T v) {
  if constexpr (kIsComplex<T>) {
    return static_cast<float>(v.re);
  } else if constexpr (kIsImag<T>) {
    return static_cast<float>(v.v);
  } else {
    return static_cast<float>(v);
  }
}
// The imaginary part of a complex element in single precision (0 for others).
template <class T>
inline float Im32(T v) {
  if constexpr (kIsComplex<T>) {
    return static_cast<float>(v.im);
  } else {
    return 0.0f;
  }
}
// The one number of an integer, real or imaginary element in single
// precision (an imaginary element by its coefficient).
template <class T>
inline float Num32(T v) {
  static_assert(kIsScalar<T>);
  return Re32(v);
}

// A subnormal value as the zero of its sign, as the processor's
// denormals-are-zero mode reads it. Arithmetic does this by itself; values
// that are selected or handed to a library function that may return them
// unchanged are flushed with this.
inline float Flush(float x) {
  return std::fabs(x) < std::numeric_limits<float>::min() ? std::copysign(0.0f, x) : x;
}

// Tables of function pointers: Maker::Get<T>() (or Get<S, D>()) returns the
// instantiation for that type, or nullptr for a type the kernel refuses.
template <class Fn, class Maker, std::size_t... I>
constexpr std::array<Fn, sizeof...(I)> MakeTableImpl(std::index_sequence<I...>) {
  return {Maker::template Get<std::tuple_element_t<I, AllTypes>>()...};
}
template <class Fn, class Maker>
constexpr std::array<Fn, kNumTypes> MakeTable() {
  return MakeTableImpl<Fn, Maker>(std::make_index_sequence<kNumTypes>{});
}
template <class Fn, class Maker, std::size_t... I>
constexpr std::array<Fn, sizeof...(I)> MakePairTableImpl(std::index_sequence<I...>) {
  return {Maker::template Get<std::tuple_element_t<I / kNumTypes, AllTypes>,
                              std::tuple_element_t<I % kNumTypes, AllTypes>>()...};
}
// Indexed by first * kNumTypes + second.
template <class Fn, class Maker>
constexpr std::array<Fn, kNumTypes * kNumTypes> MakePairTable() {
  return MakePairTableImpl<Fn, Maker>(std::make_index_sequence<kNumTypes * kNumTypes>{});
}

// Looks a code up in a table made by MakeTable; nullptr when refused.
template <class Fn>
Fn Lookup(const std::array<Fn, kNumTypes>& table, TypeCode code) {
  const int i = TypeIndex(code);
  return i < 0 ? nullptr : table[static_cast<std::size_t>(i)];
}
template <class Fn>
Fn LookupPair(const std::array<Fn, kNumTypes * kNumTypes>& table, TypeCode first, TypeCode second) {
  const int i = TypeIndex(first);
  const int j = TypeIndex(second);
  return i < 0 || j < 0 ? nullptr : table[static_cast<std::size_t>(i) * kNumTypes + static_cast<std::size_t>(j)];
}

// The destination kinds of the floating kernels.
enum class DstKind { Real32, Imag32, Cmplx32 };
// real32, imag32 or complex32; nothing for other codes.
constexpr int DstKindIndex(TypeCode code) {
  switch (code) {
    case TypeReal32: return 0;
    case TypeImag32: return 1;
    case TypeCmplx32: return 2;
    default: return -1;
  }
}

}  // namespace y7::calc

namespace y7::calc {

// Kernels into a real32 destination that compute element i from source
// element i alone: Op::Of<S>(element) gives the value, Op::Takes<S>() says
// whether the source type is accepted. The destination is checked first.
template <class Op, class S>
void ToReal32Loop(const void *src, uint64_t count, void *dst) {
  const S *s = static_cast<const S *>(src);
  float *d = static_cast<float *>(dst);
  for (uint64_t i = 0; i < count; ++i) d[i] = Op::template Of<S>(s[i]);
}

using ToReal32Fn = void (*)(const void *, uint64_t, void *);

template <class Op>
struct ToReal32Maker {
  template <class S>
  static constexpr ToReal32Fn Get() {
    if constexpr (Op::template Takes<S>()) return &ToReal32Loop<Op, S>;
    else return nullptr;
  }
};

template <class Op>
inline constexpr auto kToReal32Tab = MakeTable<ToReal32Fn, ToReal32Maker<Op>>();

template <class Op>
int32_t ToReal32(const void *src, TypeCode src_type, uint64_t count, void *dst, TypeCode dst_type) {
  if (dst_type != TypeReal32) return CalcErrType(dst_type);
  const ToReal32Fn fn = Lookup(kToReal32Tab<Op>, src_type);
  if (!fn) return CalcErrType(src_type);
  if (count) fn(src, count, dst);
  return 0;
}

}  // namespace y7::calc

namespace y7::calc {

// Kernels that convert the source into a real32 destination and then combine
// every destination element with the single-precision number of an operand of
// one of the twelve integer, real and imaginary types: Op::Array(d, o) with an
// operand array, Op::Prepare(o) once and Op::Scalar(d, prepared) with one
// value. In place (src equal to dst) there is nothing to convert.
template <class Op, class O>
void Real32OperandLoop(int32_t operand_is_array, const void *operand, uint64_t count, float *d) {
  const O *op = static_cast<const O *>(operand);
  if (operand_is_array) {
    for (uint64_t i = 0; i < count; ++i) d[i] = Op::Array(d[i], Num32(op[i]));
  } else {
    const auto p = Op::Prepare(Num32(*op));
    for (uint64_t i = 0; i < count; ++i) d[i] = Op::Scalar(d[i], p);
  }
}

using Real32OperandFn = void (*)(int32_t, const void *, uint64_t, float *);

template <class Op>
struct Real32OperandMaker {
  template <class O>
  static constexpr Real32OperandFn Get() {
    if constexpr (kIsComplex<O>) return nullptr;
    else return &Real32OperandLoop<Op, O>;
  }
};

template <class Op>
inline constexpr auto kReal32OperandTab = MakeTable<Real32OperandFn, Real32OperandMaker<Op>>();

template <class Op>
int32_t Real32Operand(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
                      TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type) {
  if (dst_type != TypeReal32) return CalcErrType(dst_type);
  if (src != dst) {
    if (const int32_t status = CalcConvert(0, src, src_type, nullptr, 0, count, dst, TypeReal32)) return status;
  }
  const Real32OperandFn fn = Lookup(kReal32OperandTab<Op>, operand_type);
  if (!fn) return CalcErrType(operand_type);
  if (count) fn(operand_is_array, operand, count, static_cast<float *>(dst));
  return 0;
}

}  // namespace y7::calc
