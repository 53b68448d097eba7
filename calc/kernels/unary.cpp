// Unary arithmetic: reciprocal, conjugate, negation, phase factor and modulus
// factor of every source element into a real32, imag32 or complex32
// destination, in single precision.
#include <cmath>

#include "elem.hpp"

namespace y7::calc {
namespace {

// Each operation: Coef() on the one number of an integer, real or imaginary
// element (with the kind, since an imaginary coefficient may change its
// sign), Cplx() on a complex value.
struct InvOp {
  template <Kind K>
  static float Coef(float c) {
    if constexpr (K == Kind::Imag) return -1.0f / c;  // 1/(i·y) = -i/y
    else return 1.0f / c;
  }
  static C32 Cplx(float a, float b) {
    const float d = a * a + b * b;
    return {a / d, -b / d};
  }
};

struct ConjOp {
  template <Kind K>
  static float Coef(float c) {
    if constexpr (K == Kind::Imag) return -c;
    else return c;
  }
  static C32 Cplx(float a, float b) { return {a, -b}; }
};

struct NegOp {
  template <Kind K>
  static float Coef(float c) {
    return -c;
  }
  static C32 Cplx(float a, float b) { return {-a, -b}; }
};

struct PhfacOp {
  // The sign: -1 below zero and for NaN, 0 for either zero, +1 above.
  template <Kind K>
  static float Coef(float c) {
    return c > 0.0f ? 1.0f : (c == 0.0f ? 0.0f : -1.0f);
  }
  static C32 Cplx(float a, float b) {
    const float m = std::hypot(a, b);
    if (!(m > 0.0f)) return {0.0f, 0.0f};  // 0 or NaN
    return {a / m, b / m};
  }
};

struct MufacOp {
  // sqrt keeps -0; negative values keep their sign; NaN stays NaN.
  template <Kind K>
  static float Coef(float c) {
    return c < 0.0f ? -std::sqrt(-c) : std::sqrt(c);
  }
  static C32 Cplx(float a, float b) {
    const float m = std::sqrt(std::hypot(a, b));
    if (!(m > 0.0f)) return {0.0f, 0.0f};
    return {a / m, b / m};
  }
};

template <class Op, class S, DstKind DK>
void UnaryLoop(const void *src, uint64_t count, void *dst) {
  constexpr Kind SK = kKind<S>;
  const S *s = static_cast<const S *>(src);
  if constexpr (DK == DstKind::Cmplx32) {
    C32 *d = static_cast<C32 *>(dst);
    for (uint64_t i = 0; i < count; ++i) {
      const S v = s[i];
      if constexpr (SK == Kind::Complex) d[i] = Op::Cplx(Re32(v), Im32(v));
      else if constexpr (SK == Kind::Imag) d[i] = C32{0.0f, Op::template Coef<SK>(Num32(v))};
      else d[i] = C32{Op::template Coef<SK>(Num32(v)), 0.0f};
    }
  } else {
    float *d = static_cast<float *>(dst);
    for (uint64_t i = 0; i < count; ++i) {
      // An imag32 destination holds 0 for a real result.
      if constexpr (DK == DstKind::Imag32 && SK != Kind::Imag) d[i] = 0.0f;
      else d[i] = Op::template Coef<SK>(Num32(s[i]));
    }
  }
}

using UnaryFn = void (*)(const void *, uint64_t, void *);

template <class Op, DstKind DK>
struct UnaryMaker {
  template <class S>
  static constexpr UnaryFn Get() {
    if constexpr (DK != DstKind::Cmplx32 && kIsComplex<S>) return nullptr;
    else return &UnaryLoop<Op, S, DK>;
  }
};

template <class Op>
struct UnaryTables {
  static constexpr std::array<std::array<UnaryFn, kNumTypes>, 3> tab = {
      MakeTable<UnaryFn, UnaryMaker<Op, DstKind::Real32>>(),
      MakeTable<UnaryFn, UnaryMaker<Op, DstKind::Imag32>>(),
      MakeTable<UnaryFn, UnaryMaker<Op, DstKind::Cmplx32>>(),
  };
};

template <class Op>
int32_t Unary(const void *src, TypeCode src_type, uint64_t count, void *dst, TypeCode dst_type) {
  const int k = DstKindIndex(dst_type);
  if (k < 0) return CalcErrType(dst_type);
  const UnaryFn fn = Lookup(UnaryTables<Op>::tab[static_cast<std::size_t>(k)], src_type);
  if (!fn) return CalcErrType(src_type);
  if (count) fn(src, count, dst);
  return 0;
}

}  // namespace
}  // namespace y7::calc

using y7::calc::Unary;

extern "C" {

int32_t CalcInv(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return Unary<y7::calc::InvOp>(s, st, n, d, dt);
}
int32_t CalcConj(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return Unary<y7::calc::ConjOp>(s, st, n, d, dt);
}
int32_t CalcNeg(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return Unary<y7::calc::NegOp>(s, st, n, d, dt);
}
int32_t CalcPhfac(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return Unary<y7::calc::PhfacOp>(s, st, n, d, dt);
}
int32_t CalcMufac(int32_t, const void *s, TypeCode st, const void *, TypeCode, uint64_t n, void *d, TypeCode dt) {
  return Unary<y7::calc::MufacOp>(s, st, n, d, dt);
}

}  // extern "C"
