// Display scaling of a view's float picture to 8-bit grey levels, done on
// the CPU: the values of the display range lo..hi are mapped onto 0..1 in
// single precision (v * scale + bias), clamped and rounded to 0..255, as the
// OpenGL pixel transfer would map them on a float upload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace y7::seriesreg {

struct GreyMap {
  float scale;
  float bias;
};

// scale 1/range and bias -lo/range; a flat or inverted range (hi <= lo, or
// not a number) gives 0 and 0: everything black.
GreyMap GreyMapOf(float lo, float hi);

// Not-a-number values are black.
void GreyScale(const float *in, size_t count, GreyMap map, uint8_t *out);

}  // namespace y7::seriesreg
