// Maximum and minimum of the source (converted to real32) and the operand,
// and the remainder of their division.
#include <cmath>

#include "elem.hpp"

namespace y7::calc {
namespace {

// The two operand forms keep their own order of comparison, which decides the
// result for equal zeros and NaN: with an array the element stays unless the
// operand wins, with one value the operand stays unless the element wins.
// A subnormal takes part, and is stored, as the zero of its sign.
struct MaxOp {
  static float Array(float d, float o) { return Select(Flush(d), Flush(o)); }
  static float Prepare(float o) { return Flush(o); }
  static float Scalar(float d, float o) { return Flush(d) > o ? Flush(d) : o; }
  static float Select(float d, float o) { return o > d ? o : d; }
};

struct MinOp {
  static float Array(float d, float o) { return Select(Flush(d), Flush(o)); }
  static float Prepare(float o) { return Flush(o); }
  static float Scalar(float d, float o) { return Flush(d) < o ? Flush(d) : o; }
  static float Select(float d, float o) { return o < d ? o : d; }
};

// The remainder with the quotient truncated toward zero: the sign of the
// element and a magnitude below that of the operand.
// The library may hand a subnormal element back unchanged: both sides are
// read, and the result stored, with subnormals as zeros.
struct ModOp {
  static float Array(float d, float o) { return Flush(std::fmod(Flush(d), Flush(o))); }
  static float Prepare(float o) { return Flush(o); }
  static float Scalar(float d, float o) { return Flush(std::fmod(Flush(d), o)); }
};

}  // namespace
}  // namespace y7::calc

using y7::calc::Real32Operand;

extern "C" {

int32_t CalcMax(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Real32Operand<y7::calc::MaxOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMin(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Real32Operand<y7::calc::MinOp>(a, s, st, o, ot, n, d, dt);
}
int32_t CalcMod(int32_t a, const void *s, TypeCode st, const void *o, TypeCode ot, uint64_t n, void *d, TypeCode dt) {
  return Real32Operand<y7::calc::ModOp>(a, s, st, o, ot, n, d, dt);
}

}  // extern "C"
