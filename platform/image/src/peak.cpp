// Peak of a line of real values, optionally to sub-sample precision.
#include <cmath>

#include "y7/image.h"

// Finds the largest sample of a line, within an optional window, and can refine it with a parabola
// through its two neighbours; of equal maxima the first wins.
extern "C" uint32_t Peak1dReal(const uint64_t *size, const float *data, const double *window, double *pos,
                               double *height, const RecipePeakParam *p) {
  if (!size || !data || !pos || size[0] == 0) return 0x108;
  const uint64_t n = size[0];
  const uint32_t mode = p ? p->mode : 0;
  uint64_t first = 0, last = n - 1;
  if (window && !(mode & RecipePeakWhole)) {
    if (!(window[0] >= 0) || !(window[1] >= window[0])) return 0x108;
    first = static_cast<uint64_t>(std::ceil(window[0]));
    last = window[1] < static_cast<double>(n - 1) ? static_cast<uint64_t>(std::floor(window[1])) : n - 1;
    // A window between two samples holds no index: [2.2, 2.8] gives first = 3 and last = 2.
    if (first > last) return E_IMAGE_OUTSIDE;
  }
  uint64_t best = first;
  for (uint64_t i = first + 1; i <= last; ++i)
    if (data[i] > data[best]) best = i;
  double at = static_cast<double>(best);
  double top = data[best];
  if ((mode & RecipePeakInterp) && n >= 3) {
    const bool cyclic = mode & RecipePeakCyclic;
    if (cyclic || (best > 0 && best < n - 1)) {
      const double l = data[best == 0 ? n - 1 : best - 1];
      const double r = data[best == n - 1 ? 0 : best + 1];
      const double c = data[best];
      const double curv = l - 2 * c + r;
      // Only a downward parabola has a maximum. For l = 1, c = 3, r = 2: curv = -3, d = 1/6 and
      // top = 3.04.
      if (curv < 0) {
        const double d = 0.5 * (l - r) / curv;
        at += d;
        top = c - 0.25 * (l - r) * d;
      }
    }
  }
  *pos = at;
  if (height) *height = top;
  return 0;
}
