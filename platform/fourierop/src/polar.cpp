// Resampling of a real image on a polar grid.
#include <cmath>
#include <numbers>

#include "y7/fourierop.h"

namespace {

// Bilinear sample at (x, y) with cyclic borders.
float Cyclic(const float *src, uint64_t nx, uint64_t ny, double x, double y) {
  // Floor, not truncation, keeps both weights in [0, 1) left of the origin: x = -0.25 gives fx =
  // -1 and wx = 0.75.
  const double fx = std::floor(x), fy = std::floor(y);
  const double wx = x - fx, wy = y - fy;
  auto wrap = [](double v, uint64_t n) {
    // fmod keeps the sign of v, hence the added n: for n = 32, -1 becomes 31, while -32 gives zero
    // and stays 0.
    const double m = std::fmod(v, static_cast<double>(n));
    return static_cast<uint64_t>(m < 0 ? m + static_cast<double>(n) : m);
  };
  const uint64_t x0 = wrap(fx, nx), x1 = (x0 + 1) % nx;
  const uint64_t y0 = wrap(fy, ny), y1 = (y0 + 1) % ny;
  const double lo = (1 - wx) * src[y0 * nx + x0] + wx * src[y0 * nx + x1];
  const double hi = (1 - wx) * src[y1 * nx + x0] + wx * src[y1 * nx + x1];
  return static_cast<float>((1 - wy) * lo + wy * hi);
}

}  // namespace

extern "C" uint32_t Polar2dRealReal(const uint64_t size[2], const float *src, const double *centre,
                                    uint64_t /*reserved*/, const uint64_t psize[2], float *dst, const double *radii,
                                    uint32_t flags) {
  // A zero psize[1] passes and writes nothing; centre and radii may be null.
  if (!size || !src || !psize || !dst || flags != 0 || size[0] == 0 || size[1] == 0 || psize[0] == 0)
    return E_CORE_ARG;
  const double cx = centre ? centre[0] : static_cast<double>(size[0] / 2);
  const double cy = centre ? centre[1] : static_cast<double>(size[1] / 2);
  if (!std::isfinite(cx) || !std::isfinite(cy)) return E_CORE_ARG;
  const uint64_t na = psize[0];
  for (uint64_t r = 0; r < psize[1]; ++r) {
    const double radius = radii ? radii[r] : static_cast<double>(r);
    // Tested row by row, so rows before a non-finite radius are already written when this returns.
    if (!std::isfinite(radius)) return E_CORE_ARG;
    for (uint64_t a = 0; a < na; ++a) {
      // The full turn itself is left out, so no direction repeats: na = 4 gives 0, 90, 180 and 270
      // degrees.
      const double theta = 2.0 * std::numbers::pi * static_cast<double>(a) / static_cast<double>(na);
      dst[r * na + a] = Cyclic(src, size[0], size[1], cx + radius * std::cos(theta), cy + radius * std::sin(theta));
    }
  }
  return 0;
}
