// Summing of the weighted projections into the map. Along a row of voxels
// the sample position in a projection is affine in the voxel index, so each
// row and projection is one loop over a contiguous run of voxels whose
// samples lie inside the projection, with the position computed from the
// index (no branches, no accumulated rounding). Each voxel adds the
// projections in their order, whatever the thread that computes it, so the
// map is the same for any thread count.
#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.h"

namespace y7::reconmap {
namespace {

// Bilinear samples at (x0 + i dx, y0 + i dy) for i in [lo, hi), every one
// inside [0, nx - 1) x [0, ny - 1) of data (row stride nx, count elements). The vector form
// gathers the four neighbours of eight voxels at once and computes every
// value by the same operations in the same order as the plain loop, so the
// map does not depend on the processor's vector unit.
void RowGeneralPlain(float *__restrict out, int64_t lo, int64_t hi, const float *__restrict data, int32_t nx,
                     float x0, float y0, float dx, float dy) {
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

#if defined(__x86_64__)
// Lane i of the result is q[off[i]].
__attribute__((target("avx2"))) inline __m256 Pick(const float *q, __m256i off) {
  return _mm256_permutevar8x32_ps(_mm256_loadu_ps(q), off);
}

__attribute__((target("avx2"))) void RowGeneralAvx2(float *__restrict out, int64_t lo, int64_t hi,
                                                    const float *__restrict data, int64_t count, int32_t nx,
                                                    float x0, float y0, float dx, float dy) {
  const __m256 vx0 = _mm256_set1_ps(x0), vy0 = _mm256_set1_ps(y0);
  const __m256 vdx = _mm256_set1_ps(dx), vdy = _mm256_set1_ps(dy);
  const __m256i vnx = _mm256_set1_epi32(nx), lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int64_t i = lo;
  // Voxel indices are below 2^31 (a map row fits an int32 row stride).
  for (; i + 8 <= hi; i += 8) {
    const __m256 fi = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), lane));
    const __m256 x = _mm256_add_ps(vx0, _mm256_mul_ps(fi, vdx)), y = _mm256_add_ps(vy0, _mm256_mul_ps(fi, vdy));
    const __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
    const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(ix)), fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(iy));
    // Positions move monotonically along the row: the lowest column and row
    // are the first or the last lane's.
    const int32_t x0l = _mm256_cvtsi256_si32(ix), x7l = _mm256_extract_epi32(ix, 7);
    const int32_t y0l = _mm256_cvtsi256_si32(iy), y7l = _mm256_extract_epi32(iy, 7);
    const int32_t cx = std::min(x0l, x7l), cy = std::min(y0l, y7l);
    const int32_t rows = std::max(y0l, y7l) - cy;
    __m256 q00, q10, q01, q11;
    if (std::max(x0l, x7l) - cx <= 7 && rows <= 1 &&
        (static_cast<int64_t>(cy) + 1 + rows) * nx + cx + 9 <= count) {
      // Eight voxels within eight columns and two rows of pixels (a short
      // step along x): the neighbours come from contiguous loads picked by
      // lane, far cheaper than gathers on many processors. The loads may
      // reach past a row into data that no lane picks.
      const __m256i off = _mm256_sub_epi32(ix, _mm256_set1_epi32(cx));
      const float *q = data + (static_cast<int64_t>(cy) * nx + cx);
      q00 = Pick(q, off);
      q10 = Pick(q + 1, off);
      q01 = Pick(q + nx, off);
      q11 = Pick(q + nx + 1, off);
      if (rows == 1) {
        // Lanes on the lower row take the next pair of rows.
        const __m256 next = _mm256_castsi256_ps(_mm256_cmpgt_epi32(iy, _mm256_set1_epi32(cy)));
        q00 = _mm256_blendv_ps(q00, q01, next);
        q10 = _mm256_blendv_ps(q10, q11, next);
        q01 = _mm256_blendv_ps(q01, Pick(q + 2 * static_cast<int64_t>(nx), off), next);
        q11 = _mm256_blendv_ps(q11, Pick(q + 2 * static_cast<int64_t>(nx) + 1, off), next);
      }
    } else {
      const __m256i k = _mm256_add_epi32(_mm256_mullo_epi32(iy, vnx), ix);
      q00 = _mm256_i32gather_ps(data, k, 4);
      q10 = _mm256_i32gather_ps(data + 1, k, 4);
      q01 = _mm256_i32gather_ps(data + nx, k, 4);
      q11 = _mm256_i32gather_ps(data + nx + 1, k, 4);
    }
    const __m256 a = _mm256_add_ps(q00, _mm256_mul_ps(fx, _mm256_sub_ps(q10, q00)));
    const __m256 b = _mm256_add_ps(q01, _mm256_mul_ps(fx, _mm256_sub_ps(q11, q01)));
    const __m256 v = _mm256_add_ps(a, _mm256_mul_ps(fy, _mm256_sub_ps(b, a)));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), v));
  }
  RowGeneralPlain(out, i, hi, data, nx, x0, y0, dx, dy);
}
#endif

void RowGeneral(float *__restrict out, int64_t lo, int64_t hi, const float *__restrict data, int64_t count,
                int32_t nx, float x0, float y0, float dx, float dy) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return RowGeneralAvx2(out, lo, hi, data, count, nx, x0, y0, dx, dy);
#endif
  RowGeneralPlain(out, lo, hi, data, nx, x0, y0, dx, dy);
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
  // Position of the row's first voxel in the frame.
  const double px = A[0] * v[0] + A[3] * v[1] + A[6] * v[2] + w.origin[0] - w.of[0];
  const double py = A[1] * v[0] + A[4] * v[1] + A[7] * v[2] + w.origin[1] - w.of[1];
  const double u0 = w.inv[0] * px + w.inv[1] * py, v0 = w.inv[2] * px + w.inv[3] * py;
  const auto rows = static_cast<int64_t>(w.start.size());
  if (w.aligned) {
    // One voxel is one frame sample along u: two frame rows, constant
    // weights, contiguous samples.
    const double fu0 = std::floor(u0), fv0 = std::floor(v0);
    const double r = fv0 - static_cast<double>(w.w0);
    if (!(r >= 0 && r < static_cast<double>(rows - 1))) return;
    const auto ir = static_cast<uint64_t>(r);
    const int64_t lo_u = std::max(w.lo[ir], w.lo[ir + 1]), hi_u = std::min(w.hi[ir], w.hi[ir + 1]);
    if (!(fu0 < static_cast<double>(hi_u - 1)) || fu0 + static_cast<double>(n) <= static_cast<double>(lo_u)) return;
    const auto iu0 = static_cast<int64_t>(fu0);
    const int64_t lo = std::max<int64_t>(0, lo_u - iu0), hi = std::min<int64_t>(n, hi_u - 1 - iu0);
    if (lo >= hi) return;
    const float *r0 = w.data.data() + w.start[ir] + (iu0 + lo - w.lo[ir]);
    const float *r1 = w.data.data() + w.start[ir + 1] + (iu0 + lo - w.lo[ir + 1]);
    const auto fx = static_cast<float>(u0 - fu0), fy = static_cast<float>(v0 - fv0);
    if (fx == 0.0f)
      RowUnitY(out + lo, hi - lo, r0, r1, fy);
    else
      RowUnit(out + lo, hi - lo, r0, r1, fx, fy);
    return;
  }
  // The projection's own grid, every row alike: positions in the frame
  // advance by the image step of map x.
  const int64_t width = w.hi[0] - w.lo[0];
  const double dx = w.inv[0] * A[0] + w.inv[1] * A[1], dy = w.inv[2] * A[0] + w.inv[3] * A[1];
  int64_t lo = 0, hi = n;
  Range(u0, dx, static_cast<double>(width), n, lo, hi);
  Range(v0, dy, static_cast<double>(rows), n, lo, hi);
  const auto fx0 = static_cast<float>(u0), fy0 = static_cast<float>(v0);
  const auto fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  const auto xm = static_cast<float>(width - 1), ym = static_cast<float>(rows - 1);
  auto inside = [&](int64_t i) {
    const float fi = static_cast<float>(i);
    const float x = fx0 + fi * fdx, y = fy0 + fi * fdy;
    return x >= 0 && x < xm && y >= 0 && y < ym;
  };
  while (lo < hi && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
  if (lo < hi)
    RowGeneral(out, lo, hi, w.data.data(), static_cast<int64_t>(w.data.size()), static_cast<int32_t>(width), fx0,
               fy0, fdx, fdy);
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
