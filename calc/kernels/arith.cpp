// Binary arithmetic: sum, difference, product, product with the conjugate and
// quotient of a single-precision destination (real32, imag32, complex32) and an
// operand array or one operand value. The source is first converted into the
// destination; all arithmetic is single precision, one rounding per operation.
#include "elem.hpp"

namespace y7::calc {
namespace {

// The operand's numbers in single precision: c, and e for a complex operand.
struct Operand {
  float c;
  float e;
};

template <class O>
inline Operand ReadOperand(O v) {
  return {Re32(v), Im32(v)};
}

// Each operation gives the new element for a destination kind DK and an
// operand kind OK: Array() for an operand array, and Prepare() once plus
// Scalar() per element for one operand value.
struct AddOp {
  template <DstKind DK, Kind OK>
  static float Array(float d, Operand o) {
    return d + o.c;
  }
  template <DstKind DK, Kind OK>
  static C32 Array(C32 d, Operand o) {
    if constexpr (OK == Kind::Complex) return {d.re + o.c, d.im + o.e};
    else if constexpr (OK == Kind::Imag) return {d.re, d.im + o.c};
    else return {d.re + o.c, d.im};
  }
};

struct SubOp {
  template <DstKind DK, Kind OK>
  static float Array(float d, Operand o) {
    return d - o.c;
  }
  template <DstKind DK, Kind OK>
  static C32 Array(C32 d, Operand o) {
    if constexpr (OK == Kind::Complex) return {d.re - o.c, d.im - o.e};
    else if constexpr (OK == Kind::Imag) return {d.re, d.im - o.c};
    else return {d.re - o.c, d.im};
  }
};

struct MulOp {
  template <DstKind DK, Kind OK>
  static float Array(float d, Operand o) {
    // i·d times i·c is real and negative; every other pairing keeps the sign.
    if constexpr (DK == DstKind::Real32 && OK == Kind::Imag) return -(d * o.c);
    else return d * o.c;
  }
  template <DstKind DK, Kind OK>
  static C32 Array(C32 d, Operand o) {
    if constexpr (OK == Kind::Complex) return {d.re * o.c - d.im * o.e, d.re * o.e + d.im * o.c};
    else if constexpr (OK == Kind::Imag) return {-(d.im * o.c), d.re * o.c};
    else return {d.re * o.c, d.im * o.c};
  }
};

struct MulConjOp {
  template <DstKind DK, Kind OK>
  static float Array(float d, Operand o) {
    if constexpr (DK == DstKind::Imag32 && OK == Kind::Imag) return -(d * o.c);
    else return d * o.c;
  }
  template <DstKind DK, Kind OK>
  static C32 Array(C32 d, Operand o) {
    if constexpr (OK == Kind::Complex) return {d.re * o.c + d.im * o.e, d.im * o.c - d.re * o.e};
    else if constexpr (OK == Kind::Imag) return {d.im * o.c, -(d.re * o.c)};
    else return {d.re * o.c, d.im * o.c};
  }
};

struct DivOp {
  template <DstKind DK, Kind OK>
  static float Array(float d, Operand o) {
    if constexpr (DK == DstKind::Imag32 && OK == Kind::Imag) return -(d / o.c);
    else return d / o.c;
  }
  template <DstKind DK, Kind OK>
  static C32 Array(C32 d, Operand o) {
    if constexpr (OK == Kind::Complex) {
      const float n = o.c * o.c + o.e * o.e;
      return {(d.re * o.c + d.im * o.e) / n, (d.im * o.c - d.re * o.e) / n};
    } else if constexpr (OK == Kind::Imag) {
      const float n = o.c * o.c;
      return {(d.im * o.c) / n, -(d.re * o.c) / n};
    } else {
      const float n = o.c * o.c;
      return {(d.re * o.c) / n, (d.im * o.c) / n};
    }
  }
  // One value: the reciprocal is formed once and every element multiplied.
  struct Prepared {
    Operand o;
    float r;
  };
  template <DstKind DK, Kind OK>
  static Prepared Prepare(Operand o) {
    if constexpr (DK != DstKind::Cmplx32) return {o, 1.0f / o.c};
    else if constexpr (OK == Kind::Complex) return {o, 1.0f / (o.c * o.c + o.e * o.e)};
    else return {o, 1.0f / (o.c * o.c)};
  }
  template <DstKind DK, Kind OK>
  static float Scalar(float d, const Prepared &p) {
    if constexpr (DK == DstKind::Imag32 && OK == Kind::Imag) return -(d * p.r);
    else return d * p.r;
  }
  template <DstKind DK, Kind OK>
  static C32 Scalar(C32 d, const Prepared &p) {
    const Operand &o = p.o;
    if constexpr (OK == Kind::Complex) return {(d.re * o.c + d.im * o.e) * p.r, (d.im * o.c - d.re * o.e) * p.r};
    else if constexpr (OK == Kind::Imag) return {(d.im * o.c) * p.r, -(d.re * o.c) * p.r};
    else return {(d.re * o.c) * p.r, (d.im * o.c) * p.r};
  }
};

// Operations without a prepared form use the array formula for one value too.
template <class Op>
concept HasPrepared = requires { typename Op::Prepared; };

template <class Op, DstKind DK, class O>
void CombineLoop(int32_t operand_is_array, const void *operand, uint64_t count, void *dst) {
  using D = std::conditional_t<DK == DstKind::Cmplx32, C32, float>;
  constexpr Kind OK = kKind<O>;
  D *d = static_cast<D *>(dst);
  const O *op = static_cast<const O *>(operand);
  if (operand_is_array) {
    for (uint64_t i = 0; i < count; ++i) d[i] = Op::template Array<DK, OK>(d[i], ReadOperand(op[i]));
  } else if constexpr (HasPrepared<Op>) {
    const auto p = Op::template Prepare<DK, OK>(ReadOperand(*op));
    for (uint64_t i = 0; i < count; ++i) d[i] = Op::template Scalar<DK, OK>(d[i], p);
  } else {
    const Operand o = ReadOperand(*op);
    for (uint64_t i = 0; i < count; ++i) d[i] = Op::template Array<DK, OK>(d[i], o);
  }
}

using CombineFn = void (*)(int32_t, const void *, uint64_t, void *);

// A complex operand needs a complex32 destination; rgb8 and unknown codes are
// never in the tables.
template <class Op, DstKind DK>
struct CombineMaker {
  template <class O>
  static constexpr CombineFn Get() {
    if constexpr (DK != DstKind::Cmplx32 && kIsComplex<O>) return nullptr;
    else return &CombineLoop<Op, DK, O>;
  }
};

template <class Op>
struct CombineTables {
  static constexpr std::array<std::array<CombineFn, kNumTypes>, 3> tab = {
      MakeTable<CombineFn, CombineMaker<Op, DstKind::Real32>>(),
      MakeTable<CombineFn, CombineMaker<Op, DstKind::Imag32>>(),
      MakeTable<CombineFn, CombineMaker<Op, DstKind::Cmplx32>>(),
  };
};

template <class Op>
int32_t Binary(int32_t operand_is_array, const void *src, TypeCode src_type, const void *operand,
               TypeCode operand_type, uint64_t count, void *dst, TypeCode dst_type) {
  const int k = DstKindIndex(dst_type);
  if (k < 0) return CalcErrType(dst_type);
  if (src != dst) {
    if (const int32_t status = CalcConvert(0, src, src_type, nullptr, 0, count, dst, dst_type)) return status;
  }
  const CombineFn fn = Lookup(CombineTables<Op>::tab[static_cast<std::size_t>(k)], operand_type);
  if (!fn) return CalcErrType(operand_type);
  if (count) fn(operand_is_array, operand, count, dst);
  return 0;
}

}  // namespace
}  // namespace y7::calc

using y7::calc::Binary;

extern "C" {

int32_t CalcAdd(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Binary<y7::calc::AddOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcSub(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Binary<y7::calc::SubOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMul(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Binary<y7::calc::MulOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMulConj(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d,
                    TypeCode dt) {
  return Binary<y7::calc::MulConjOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcDiv(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Binary<y7::calc::DivOp>(a, s, st, o, ot, n, d, dt);
}

}  // extern "C"
