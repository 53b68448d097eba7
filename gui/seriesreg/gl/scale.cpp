#include "scale.h"

namespace y7::seriesreg {

GreyMap GreyMapOf(float lo, float hi) {
  const float range = hi - lo;
  if (!(range > 0)) return {0, 0};
  return {1 / range, -lo / range};
}

void GreyScale(const float *in, size_t count, GreyMap map, uint8_t *out) {
  for (size_t k = 0; k < count; ++k) {
    float c = in[k] * map.scale + map.bias;
    // Written so that NaN ends at 0.
    c = c > 0 ? c : 0;
    c = c < 1 ? c : 1;
    out[k] = static_cast<uint8_t>(c * 255 + 0.5f);
  }
}

}  // namespace y7::seriesreg
