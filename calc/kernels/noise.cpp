// Uniform and Gaussian noise added to or multiplied with the source
// (converted to real32), the operand giving the amplitude. Every draw comes
// from the standard library's rand, in element order.
#include <cmath>
#include <cstdlib>

#include "elem.hpp"
#include "internal.hpp"

namespace y7::calc {

RandFn RandSource = &std::rand;

namespace {

// 2^-31: a value of rand in single precision times this lies in [0, 1].
constexpr float kUnit = 4.656612873077393e-10f;
static_assert(kUnit == 1.0f / 2147483648.0f);

inline float Uniform() { return static_cast<float>(RandSource()) * kUnit; }

// The one-value forms form a × 2^-31 once; the array forms scale the draw.
struct AddUranOp {
  static float Array(float d, float a) { return d + a * Uniform(); }
  static float Prepare(float a) { return a * kUnit; }
  static float Scalar(float d, float k) { return d + k * static_cast<float>(RandSource()); }
};

struct MulUranOp {
  static float Array(float d, float a) { return d * (a * Uniform()); }
  static float Prepare(float a) { return a * kUnit; }
  static float Scalar(float d, float k) { return d * (k * static_cast<float>(RandSource())); }
};

// The amplitude enters in single precision, the sum or product is formed in
// double precision and rounded to real32.
struct AddNranOp {
  static float Array(float d, float a) { return static_cast<float>(static_cast<double>(d) + CalcGauss(a)); }
  static float Prepare(float a) { return a; }
  static float Scalar(float d, float a) { return Array(d, a); }
};

struct MulNranOp {
  static float Array(float d, float a) { return static_cast<float>(static_cast<double>(d) * CalcGauss(a)); }
  static float Prepare(float a) { return a; }
  static float Scalar(float d, float a) { return Array(d, a); }
};

}  // namespace
}  // namespace y7::calc

using y7::calc::Real32Operand;

extern "C" {

double CalcGauss(double sigma) {
  using y7::calc::RandSource;
  constexpr double kScale = 1.0 / 2147483647.0;
  double u = 0;
  double q = 0;
  // Polar method: accept a point inside the unit circle. The origin itself is
  // drawn again, since ln(q) / q has no value there.
  do {
    u = RandSource() * kScale;
    const double v = RandSource() * kScale;
    q = v * v + u * u;
  } while (q >= 1.0 || q == 0.0);
  const double g = std::sqrt(-2.0 * std::log(q) / q) * u;
  const int t = RandSource();
  return (t >= 1073741823.5 ? g : -g) * sigma;
}

int32_t CalcAddUran(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d,
                    TypeCode dt) {
  return Real32Operand<y7::calc::AddUranOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMulUran(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d,
                    TypeCode dt) {
  return Real32Operand<y7::calc::MulUranOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcAddNran(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d,
                    TypeCode dt) {
  return Real32Operand<y7::calc::AddNranOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMulNran(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d,
                    TypeCode dt) {
  return Real32Operand<y7::calc::MulNranOp>(a, s, st, o, ot, n, d, dt);
}

}  // extern "C"
