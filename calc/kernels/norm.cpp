// Normalisation: subtract the mean, or divide by the root mean square, of the
// elements of one call; and the same with the statistics of a whole image
// gathered chunk by chunk.
#include <cmath>

#include "elem.hpp"
#include "internal.hpp"
#include "y7/array.h"

namespace y7::calc {
namespace {

// The elements of a real32 or imag32 destination are plain floats; a
// complex32 destination holds pairs.
bool IsComplex(TypeCode type) { return type == TypeCmplx32; }

void DivideBy(float *d, uint64_t n, float r) {
  for (uint64_t i = 0; i < n; ++i) d[i] = d[i] / r;
}
void MultiplyBy(float *d, uint64_t n, float k) {
  for (uint64_t i = 0; i < n; ++i) d[i] = d[i] * k;
}

// Real32 and imag32: every element divided by r; complex32: both parts
// multiplied by 1 / r.
void ScaleByRms(void *data, uint64_t count, TypeCode type, float r) {
  float *d = static_cast<float *>(data);
  if (IsComplex(type)) {
    MultiplyBy(d, 2 * count, 1.0f / r);
  } else {
    DivideBy(d, count, r);
  }
}

// Converts the source into the destination unless the call is in place.
int32_t Prepare(const void *src, TypeCode src_type, uint64_t count, void *dst, TypeCode dst_type) {
  if (DstKindIndex(dst_type) < 0) return CalcErrType(dst_type);
  if (src == dst) return 0;
  return CalcConvert(0, src, src_type, nullptr, 0, count, dst, dst_type);
}

}  // namespace

void NormAccumulate(NormSums &sums, const void *data, uint64_t count, TypeCode type) {
  const float *d = static_cast<const float *>(data);
  if (IsComplex(type)) {
    for (uint64_t i = 0; i < count; ++i) {
      const double a = d[2 * i];
      const double b = d[2 * i + 1];
      sums.re += a;
      sums.im += b;
      sums.sq += a * a + b * b;
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) {
      const double a = d[i];
      sums.re += a;
      sums.sq += a * a;
    }
  }
  sums.n += count;
}

void NormZeromeanApply(const NormSums &sums, void *data, uint64_t count, TypeCode type) {
  if (sums.n == 0) return;
  const double n = static_cast<double>(sums.n);
  const float mre = static_cast<float>(sums.re / n);
  float *d = static_cast<float *>(data);
  if (IsComplex(type)) {
    const float mim = static_cast<float>(sums.im / n);
    for (uint64_t i = 0; i < count; ++i) {
      d[2 * i] = d[2 * i] - mre;
      d[2 * i + 1] = d[2 * i + 1] - mim;
    }
  } else {
    for (uint64_t i = 0; i < count; ++i) d[i] = d[i] - mre;
  }
}

void NormRmsApply(const NormSums &sums, void *data, uint64_t count, TypeCode type) {
  if (sums.n == 0) return;
  const float r = static_cast<float>(std::sqrt(sums.sq / static_cast<double>(sums.n)));
  if (r > 0.0f) ScaleByRms(data, count, type, r);  // not for 0 or NaN
}

}  // namespace y7::calc

extern "C" {

int32_t CalcRms(int32_t, const void *src, TypeCode src_type, const void *, TypeCode, uint64_t count, void *dst,
                TypeCode dst_type) {
  using namespace y7::calc;
  if (const int32_t status = Prepare(src, src_type, count, dst, dst_type)) return status;
  float *d = static_cast<float *>(dst);
  float s = 0.0f;
  if (IsComplex(dst_type)) {
    Sumabs2Cmplx(count, d, &s);
  } else {
    Sumabs2Real(count, d, &s);
  }
  const float r = std::sqrt(s / static_cast<float>(count));
  if (r > 0.0f) ScaleByRms(dst, count, dst_type, r);
  return 0;
}

int32_t CalcZeromean(int32_t, const void *src, TypeCode src_type, const void *, TypeCode, uint64_t count, void *dst,
                     TypeCode dst_type) {
  using namespace y7::calc;
  if (const int32_t status = Prepare(src, src_type, count, dst, dst_type)) return status;
  float *d = static_cast<float *>(dst);
  if (IsComplex(dst_type)) {
    ZeromeanCmplx(count, d, d);
  } else {
    ZeromeanReal(count, d, d);
  }
  return 0;
}

}  // extern "C"
