// Summing of the weighted projections into the map. Along a row of voxels
// the sample position in a projection is affine in the voxel index, so each
// row and projection is one loop over a contiguous run of voxels whose
// samples lie inside the projection, with the position computed from the
// index (no branches, no accumulated rounding). Each voxel adds the
// projections in their order, whatever the thread that computes it, so the
// map is the same for any thread count.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace y7::reconmap {
namespace {

// Bilinear samples at (x0 + i dx, y0 + i dy) for i in [lo, hi), every one
// inside [0, nx - 1) x [0, ny - 1) of data (row stride nx).
__attribute__((target_clones("avx2", "default"))) void RowGeneral(float *__restrict out, int64_t lo, int64_t hi,
                                                                  const float *__restrict data, int32_t nx, float x0, float y0,
                                                                  float dx, float dy) {
  for (int64_t i = lo; i < hi; ++i) {
    const float fi = static_cast<float>(i);
    const float x = x0 + fi * dx, y = y0 + fi * dy;
    const auto ix = static_cast<int32_t>(x), iy = static_cast<int32_t>(y);
    const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    const float *q = data + (iy * nx + ix);
    const float a = q[0] + fx * (q[1] - q[0]);
    const float b = q[nx] + fx * (q[nx + 1] - q[nx]);
    out[i] += a + fy * (b - a);
  }
}

// The same for a row that walks along a projection row one pixel per voxel:
// the weights are constant and the samples contiguous.
__attribute__((target_clones("avx2", "default"))) void RowUnit(float *__restrict out, int64_t n,
                                                               const float *__restrict r0,
                                                               const float *__restrict r1, float fx, float fy) {
  const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  for (int64_t i = 0; i < n; ++i) out[i] += w00 * r0[i] + w10 * r0[i + 1] + w01 * r1[i] + w11 * r1[i + 1];
}

// The same at whole-pixel x: only the interpolation between two rows.
__attribute__((target_clones("avx2", "default"))) void RowUnitY(float *__restrict out, int64_t n,
                                                                const float *__restrict r0,
                                                                const float *__restrict r1, float fy) {
  for (int64_t i = 0; i < n; ++i) out[i] += r0[i] + fy * (r1[i] - r0[i]);
}

// Range [lo, hi) of i in [0, n) whose position p0 + i d lies in [0, m - 1)
// by the double estimate; the caller trims it with the exact test.
void Range(double p0, double d, double m, int64_t n, int64_t &lo, int64_t &hi) {
  if (d == 0) {
    if (!(p0 >= 0 && p0 < m - 1)) hi = lo;
    return;
  }
  double a = -p0 / d, b = (m - 1 - p0) / d;
  if (d < 0) std::swap(a, b);
  const double l = std::floor(a) - 1, h = std::ceil(b) + 2;
  lo = std::max<int64_t>(lo, l < 0 ? 0 : l > static_cast<double>(n) ? n : static_cast<int64_t>(l));
  hi = std::min<int64_t>(hi, h < 0 ? 0 : h > static_cast<double>(n) ? n : static_cast<int64_t>(h));
}

void SumRow(const Tomomap::Weighted &w, const double v[3], int64_t n, float *out) {
  const double *A = w.A;
  const double x0 = A[0] * v[0] + A[3] * v[1] + A[6] * v[2] + w.origin[0];
  const double y0 = A[1] * v[0] + A[4] * v[1] + A[7] * v[2] + w.origin[1];
  const double dx = A[0], dy = A[1];
  const auto nx = static_cast<int64_t>(w.nx), ny = static_cast<int64_t>(w.ny);
  if (dx == 1.0 && dy == 0.0) {
    const double fx0 = std::floor(x0), fy0 = std::floor(y0);
    if (!(fy0 >= 0 && fy0 < static_cast<double>(ny - 1)) || !(fx0 < static_cast<double>(nx - 1)) ||
        fx0 + static_cast<double>(n) <= 0)
      return;
    const auto ix0 = static_cast<int64_t>(fx0), iy = static_cast<int64_t>(fy0);
    const int64_t lo = std::max<int64_t>(0, -ix0), hi = std::min<int64_t>(n, nx - 1 - ix0);
    if (lo >= hi) return;
    const float *r0 = w.data.data() + iy * nx + ix0 + lo;
    const auto fx = static_cast<float>(x0 - fx0), fy = static_cast<float>(y0 - fy0);
    if (fx == 0.0f)
      RowUnitY(out + lo, hi - lo, r0, r0 + nx, fy);
    else
      RowUnit(out + lo, hi - lo, r0, r0 + nx, fx, fy);
    return;
  }
  int64_t lo = 0, hi = n;
  Range(x0, dx, static_cast<double>(nx), n, lo, hi);
  Range(y0, dy, static_cast<double>(ny), n, lo, hi);
  const auto fx0 = static_cast<float>(x0), fy0 = static_cast<float>(y0);
  const auto fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  const float xm = static_cast<float>(nx - 1), ym = static_cast<float>(ny - 1);
  auto inside = [&](int64_t i) {
    const float fi = static_cast<float>(i);
    const float x = fx0 + fi * fdx, y = fy0 + fi * fdy;
    return x >= 0 && x < xm && y >= 0 && y < ym;
  };
  while (lo < hi && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
  if (lo < hi) RowGeneral(out, lo, hi, w.data.data(), static_cast<int32_t>(nx), fx0, fy0, fdx, fdy);
}

}  // namespace

void SumSlab(const Tomomap &map, const uint64_t size[3], uint64_t k0, uint64_t k1, float *out, unsigned threads) {
  const uint64_t nx = size[0], ny = size[1], nz = size[2];
  // Rows are taken in tiles of neighbouring (j, k): the projection lines a
  // tile samples overlap, so each projection is read from the cache for a
  // whole tile instead of once per row.
  constexpr uint64_t kTile = 8;
  const uint64_t tj = (ny + kTile - 1) / kTile, tk = (k1 - k0 + kTile - 1) / kTile;
  ParallelFor(tj * tk, threads, [&](uint64_t first, uint64_t end) {
    for (uint64_t t = first; t < end; ++t) {
      const uint64_t j0 = t % tj * kTile, ka = k0 + t / tj * kTile;
      const uint64_t j1 = std::min(ny, j0 + kTile), kb = std::min(k1, ka + kTile);
      for (const Tomomap::Weighted &w : map.weighted)
        for (uint64_t k = ka; k < kb; ++k)
          for (uint64_t j = j0; j < j1; ++j) {
            const double v[3] = {-static_cast<double>(nx / 2), static_cast<double>(j) - static_cast<double>(ny / 2),
                                 static_cast<double>(k) - static_cast<double>(nz / 2)};
            SumRow(w, v, static_cast<int64_t>(nx), out + ((k - k0) * ny + j) * nx);
          }
    }
  });
}

}  // namespace y7::reconmap
