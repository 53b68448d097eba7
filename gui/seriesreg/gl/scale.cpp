#include "scale.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace y7::seriesreg {

GreyMap GreyMapOf(float lo, float hi) {
  const float range = hi - lo;
  if (!(range > 0)) return {0, 0};
  return {1 / range, -lo / range};
}

void GreyScale(const float *in, size_t count, GreyMap map, uint8_t *out) {
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen values at a time with the very operations of the loop below:
  // max(c, 0) is c > 0 ? c : 0 and min(c, 1) is c < 1 ? c : 1, not-a-number
  // included, and the conversion truncates as the cast does.
  const __m128 scale = _mm_set1_ps(map.scale), bias = _mm_set1_ps(map.bias);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1), levels = _mm_set1_ps(255), half = _mm_set1_ps(0.5f);
  auto grey = [&](const float *p) {
    __m128 c = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), scale), bias);
    c = _mm_min_ps(_mm_max_ps(c, zero), one);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, levels), half));
  };
  for (; k + 16 <= count; k += 16) {
    const __m128i lo = _mm_packs_epi32(grey(in + k), grey(in + k + 4));
    const __m128i hi = _mm_packs_epi32(grey(in + k + 8), grey(in + k + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; k < count; ++k) {
    float c = in[k] * map.scale + map.bias;
    // Written so that NaN ends at 0.
    c = c > 0 ? c : 0;
    c = c < 1 ? c : 1;
    out[k] = static_cast<uint8_t>(c * 255 + 0.5f);
  }
}

}  // namespace y7::seriesreg
