// Summing of maps that reach far beside their projections (long along the
// beam, or wider than the images). Beyond the weight's kernel every
// weighted value is that of a continued edge, weighted along one axis and
// the same across the other: a line. A row of voxels crosses the zones
// beside a projection in at most five runs (left, right, and between them
// below, in the plane, above), since its position is affine in the voxel
// index; the plane's run reads the frame, the others their line, linearly
// between its samples, as the straightforward summing reads a weighted
// projection. So a map costs the frame of the plane near each projection
// and a line as long as itself, not a frame of every pixel it covers.
#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "weighting.h"

namespace y7::reconmap {
namespace {

// The voxels [lo, hi) of [0, n) whose position p0 + i d lies at or below
// bound (below) or at or above it.
void Where(double p0, double d, double bound, bool below, int64_t n, int64_t &lo, int64_t &hi) {
  auto holds = [&](int64_t i) {
    const double p = p0 + static_cast<double>(i) * d;
    return below ? p <= bound : p >= bound;
  };
  lo = 0, hi = 0;
  if (n <= 0) return;
  if (d == 0) {
    hi = holds(0) ? n : 0;
    return;
  }
  const double t = std::clamp((bound - p0) / d, -2.0, static_cast<double>(n) + 2);
  // Where the position moves towards the side that holds, the run ends the row.
  if (below == (d < 0)) {
    lo = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(t)), 0, n), hi = n;
    while (lo > 0 && holds(lo - 1)) --lo;
    while (lo < n && !holds(lo)) ++lo;
  } else {
    hi = std::clamp<int64_t>(static_cast<int64_t>(std::floor(t)) + 1, 0, n);
    while (hi < n && holds(hi)) ++hi;
    while (hi > 0 && !holds(hi - 1)) --hi;
  }
}

// [lo, hi) less the runs a and b, each of which starts or ends it (or is
// empty).
void Between(const int64_t a[2], const int64_t b[2], int64_t &lo, int64_t &hi) {
  for (const int64_t *r : {a, b}) {
    if (r[0] >= r[1]) continue;
    if (r[0] <= lo)
      lo = std::max(lo, r[1]);
    else
      hi = std::min(hi, r[0]);
  }
  if (hi < lo) hi = lo;
}

// Voxels [from, to) of a run whose line position is t0 + i dt (in samples
// of v, i counted from the run's start, to - from at most 2^31): the value
// between the two samples around it, the position held within the line.
void LinePlain(float *__restrict out, int64_t from, int64_t to, const float *__restrict v, int32_t last, float t0,
               float dt) {
  const auto top = static_cast<float>(last);
  for (int64_t i = from; i < to; ++i) {
    const float t = std::min(std::max(t0 + static_cast<float>(i) * dt, 0.0f), top);
    const int32_t k = std::min(static_cast<int32_t>(t), last - 1);
    const float f = t - static_cast<float>(k);
    out[i] += v[k] + f * (v[k + 1] - v[k]);
  }
}

#if defined(__x86_64__)
// v[k] + f (v[k + 1] - v[k]) for the eight lanes of k, which move
// monotonically: where they read within nine values (a step of a value or
// less) and the least is at most most_first, two contiguous loads picked
// by lane, far cheaper than gathers on many processors.
__attribute__((target("avx2"))) inline __m256 Linear(const float *v, __m256i k, __m256 f, int32_t most_first) {
  const int32_t first = _mm256_cvtsi256_si32(k), eighth = _mm256_extract_epi32(k, 7);
  const int32_t kmin = std::min(first, eighth);
  __m256 a, b;
  if (std::max(first, eighth) - kmin <= 7 && kmin <= most_first) {
    const __m256i off = _mm256_sub_epi32(k, _mm256_set1_epi32(kmin));
    a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(v + kmin), off);
    b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(v + kmin + 1), off);
  } else {
    a = _mm256_i32gather_ps(v, k, 4), b = _mm256_i32gather_ps(v + 1, k, 4);
  }
  return _mm256_add_ps(a, _mm256_mul_ps(f, _mm256_sub_ps(b, a)));
}

// The same eight voxels at a time, by the same operations in the same
// order: a value does not depend on which of the two computed it. The
// last voxels of a run, fewer than eight, go through the same operations
// with the lanes beyond the run left out of the loads and stores of out
// (their positions, held within the line, read it inside): a run ends
// wherever a row of voxels crosses into another zone, and most rows
// beside the projections are cut so.
__attribute__((target("avx2"))) void LineAvx2(float *__restrict out, int64_t n, const float *__restrict v,
                                              int32_t last, float t0, float dt) {
  const __m256 vt0 = _mm256_set1_ps(t0), vdt = _mm256_set1_ps(dt), zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(static_cast<float>(last));
  const __m256i below_last = _mm256_set1_epi32(last - 1), lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int64_t i = 0; i < n; i += 8) {
    const __m256 fi = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(i)), lane));
    const __m256 t = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(vt0, _mm256_mul_ps(fi, vdt)), zero), top);
    const __m256i k = _mm256_min_epi32(_mm256_cvttps_epi32(t), below_last);
    const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(k));
    const __m256 value = Linear(v, k, f, last - 8);
    if (i + 8 <= n) {
      _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), value));
    } else {
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n - i)), lane);
      _mm256_maskstore_ps(out + i, mask, _mm256_add_ps(_mm256_maskload_ps(out + i, mask), value));
    }
  }
}

// (The compiler's headers of these units leave vectors that a lane mask
// never reads unset, which it takes for a read before a write.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Sixteen voxels at a time, again by the same operations in the same order
// (and the last ones of a run in one masked step, as above): the lines take
// most of the summing of a map long along the beam, and their steps are
// short (a sample or less in sixteen lanes picked from two loads), as the
// rows of the frames' are.
__attribute__((target("avx512f"))) void LineAvx512(float *__restrict out, int64_t n, const float *__restrict v,
                                                   int32_t last, float t0, float dt) {
  const __m512 vt0 = _mm512_set1_ps(t0), vdt = _mm512_set1_ps(dt), zero = _mm512_setzero_ps();
  const __m512 top = _mm512_set1_ps(static_cast<float>(last));
  const __m512i below_last = _mm512_set1_epi32(last - 1);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int64_t i = 0; i < n; i += 16) {
    const __m512 fi = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(i)), lane));
    const __m512 t = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(vt0, _mm512_mul_ps(fi, vdt)), zero), top);
    const __m512i k = _mm512_min_epi32(_mm512_cvttps_epi32(t), below_last);
    const __m512 f = _mm512_sub_ps(t, _mm512_cvtepi32_ps(k));
    const int32_t first = _mm512_cvtsi512_si32(k);
    const int32_t sixteenth = _mm_extract_epi32(_mm512_extracti32x4_epi32(k, 3), 3);
    const int32_t kmin = std::min(first, sixteenth);
    __m512 a, b;
    if (std::max(first, sixteenth) - kmin <= 15 && kmin + 16 <= last) {
      const __m512i off = _mm512_sub_epi32(k, _mm512_set1_epi32(kmin));
      a = _mm512_permutexvar_ps(off, _mm512_loadu_ps(v + kmin));
      b = _mm512_permutexvar_ps(off, _mm512_loadu_ps(v + kmin + 1));
    } else {
      a = _mm512_i32gather_ps(k, v, 4), b = _mm512_i32gather_ps(k, v + 1, 4);
    }
    const __m512 value = _mm512_add_ps(a, _mm512_mul_ps(f, _mm512_sub_ps(b, a)));
    const auto mask = static_cast<__mmask16>(i + 16 <= n ? 0xFFFFu : (1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(out + i, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, out + i), value));
  }
}
#pragma GCC diagnostic pop
#endif

// A run of n voxels whose line position is t0 + i dt.
void LineRun(float *out, int64_t n, const std::vector<float> &v, double t0, double dt) {
  if (n <= 0 || v.empty()) return;
  const auto last = static_cast<int32_t>(v.size() - 1);
  if (last == 0 || dt == 0) {
    // One position for the whole run (a row across the line's direction).
    float value = 0;
    if (last == 0)
      value = v[0];
    else
      LinePlain(&value, 0, 1, v.data(), last, static_cast<float>(t0), 0.0f);
    for (int64_t i = 0; i < n; ++i) out[i] += value;
    return;
  }
  const auto ft0 = static_cast<float>(t0), fdt = static_cast<float>(dt);
#if defined(__x86_64__)
  if (HasAvx512()) return LineAvx512(out, n, v.data(), last, ft0, fdt);
  if (HasAvx2()) return LineAvx2(out, n, v.data(), last, ft0, fdt);
#endif
  LinePlain(out, 0, n, v.data(), last, ft0, fdt);
}

// The position of the first voxel of the row v in the projection, and its
// step along the row (the frame's voxel axis x: map x, or the axis a
// narrow map is summed along).
void RowPosition(const Tomomap::Weighted &w, const double v[3], double p[2], double d[2]) {
  const double *A = w.A;
  p[0] = A[0] * v[0] + A[3] * v[1] + A[6] * v[2] + w.at[0];
  p[1] = A[1] * v[0] + A[4] * v[1] + A[7] * v[2] + w.at[1];
  d[0] = A[0], d[1] = A[1];
}

// The zone of a position (4: the plane).
int ZoneOf(const Tomomap::Weighted &w, double x, double y) {
  if (x <= w.zone[0]) return 0;
  if (x >= w.zone[1]) return 1;
  if (y <= w.zone[2]) return 2;
  return y >= w.zone[3] ? 3 : 4;
}

// The voxels [lo[z], hi[z]) of a row of n voxels at p + i d that lie in
// each zone of a frame with lines (z as Tomomap::Weighted::line), and in
// the plane (z 4), which its frame holds.
struct RowZones {
  int64_t lo[5], hi[5];
};
void SplitRow(const Tomomap::Weighted &w, const double p[2], const double d[2], int64_t n, RowZones &zones) {
  int64_t *lo = zones.lo, *hi = zones.hi;
  // Each zone is convex: a row whose ends lie in one zone lies in it whole,
  // as most rows do.
  const auto last = static_cast<double>(n - 1);
  if (const int z = ZoneOf(w, p[0], p[1]); n > 0 && z == ZoneOf(w, p[0] + last * d[0], p[1] + last * d[1])) {
    std::fill_n(lo, 5, 0);
    std::fill_n(hi, 5, 0);
    hi[z] = n;
    return;
  }
  // Left and right of the plane along x; between them, below and above it
  // along y; the rest is the plane.
  Where(p[0], d[0], w.zone[0], true, n, lo[0], hi[0]);
  Where(p[0], d[0], w.zone[1], false, n, lo[1], hi[1]);
  int64_t m0 = 0, m1 = n;
  const int64_t left[2] = {lo[0], hi[0]}, right[2] = {lo[1], hi[1]};
  Between(left, right, m0, m1);
  for (int z = 2; z < 4; ++z) {
    Where(p[1], d[1], w.zone[z], z == 2, n, lo[z], hi[z]);
    lo[z] = std::max(lo[z], m0), hi[z] = std::max(lo[z], std::min(hi[z], m1));
  }
  lo[4] = m0, hi[4] = m1;
  const int64_t below[2] = {lo[2], hi[2]}, above[2] = {lo[3], hi[3]};
  Between(below, above, lo[4], hi[4]);
}

}  // namespace

void SumBeside(const Tomomap::Weighted &w, const double v[3], int64_t n, float *out, int64_t &lo,
               int64_t &hi) {
  double p[2], d[2];
  RowPosition(w, v, p, d);
  RowZones zones;
  SplitRow(w, p, d, n, zones);
  for (int z = 0; z < 4; ++z) {
    if (zones.lo[z] >= zones.hi[z]) continue;
    // Columns beside the projection hold a function of y, rows below and
    // above it one of x.
    const int a = z < 2 ? 1 : 0;
    const Tomomap::Weighted::Line &line = w.line[z];
    LineRun(out + zones.lo[z], zones.hi[z] - zones.lo[z], line.v,
            p[a] + static_cast<double>(zones.lo[z]) * d[a] - static_cast<double>(line.a), d[a]);
  }
  lo = zones.lo[4], hi = zones.hi[4];
}

Zones LineZones(const Tomomap &map, uint64_t index, const double axis[3]) {
  Zones z;
  const std::vector<Point> corners = MapCorners(map, index);
  if (corners.empty()) return z;
  const TomomapProj &p = map.proj[index];
  const auto [mx, my] = WindowReach(map, index, axis);
  const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
  const int64_t xl = -mx, xr = nx - 1 + mx, yb = -my, yt = ny - 1 + my;
  // The plane and a margin: a voxel inside the plane finds the frame's
  // samples around it, and those the frame's spline reads.
  constexpr int64_t kMargin = kKeep + 1;
  const int64_t box[4] = {xl + 1 - kMargin, xr - 1 + kMargin, yb + 1 - kMargin, yt - 1 + kMargin};
  double f[4] = {1e15, -1e15, 1e15, -1e15};  // where the map projects, within the largest coordinates counted
  for (const Point &c : corners) {
    f[0] = std::min(f[0], c[0]), f[1] = std::max(f[1], c[0]);
    f[2] = std::min(f[2], c[1]), f[3] = std::max(f[3], c[1]);
  }
  for (double &v : f) v = std::clamp(v, -1e15, 1e15);
  const auto keep = static_cast<double>(kKeep);
  if (f[0] - keep >= static_cast<double>(box[0]) && f[1] + keep <= static_cast<double>(box[1]) &&
      f[2] - keep >= static_cast<double>(box[2]) && f[3] + keep <= static_cast<double>(box[3]))
    return z;
  z.lines = true;
  std::copy(box, box + 4, z.box);
  z.bound[0] = static_cast<double>(xl), z.bound[1] = static_cast<double>(xr);
  z.bound[2] = static_cast<double>(yb), z.bound[3] = static_cast<double>(yt);
  // Each line as far as the map projects along it, a sample to spare for
  // the linear steps between its samples; the lines below and above only
  // between those left and right. (A pixel to spare: a voxel's position is
  // summed otherwise than the corners'.)
  const auto fx0 = static_cast<int64_t>(std::floor(f[0])) - 1, fx1 = static_cast<int64_t>(std::ceil(f[1])) + 1;
  const auto fy0 = static_cast<int64_t>(std::floor(f[2])) - 1, fy1 = static_cast<int64_t>(std::ceil(f[3])) + 1;
  if (f[0] <= z.bound[0] + 1) z.a[0] = fy0, z.b[0] = fy1;
  if (f[1] >= z.bound[1] - 1) z.a[1] = fy0, z.b[1] = fy1;
  for (int side = 2; side < 4; ++side)
    if (side == 2 ? f[2] <= z.bound[2] + 1 : f[3] >= z.bound[3] - 1)
      z.a[side] = std::max(fx0, xl), z.b[side] = std::min(fx1, xr);
  return z;
}

uint32_t WeighLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                   const RampTable &table, int z, int64_t a, int64_t b, WeightScratch &scratch,
                   Tomomap::Weighted::Line &out) {
  // Weighted as far beyond [a, b] as the kernel reaches, and without the
  // gains of a resampled frame: voxels read a line linearly, as the
  // straightforward summing reads a weighted projection.
  const auto [mx, my] = WindowReach(map, index, axis);
  const int64_t m = z < Windows::Bottom ? my : mx;
  const auto count = static_cast<uint64_t>(b - a + 1);
  if (uint32_t st = WeighEdgeLine(map, index, dtheta, axis, FramePlan{}, table, z, a - m,
                                  LineLength(count + 2 * static_cast<uint64_t>(m)), scratch))
    return st;
  out.a = a;
  out.v.assign(scratch.padded.begin() + m, scratch.padded.begin() + m + static_cast<int64_t>(count));
  return 0;
}

uint64_t SummedLine(const Tomomap &map, uint64_t index, const double axis[3], const Zones &zones, int z) {
  if (!zones.lines || zones.b[z] < zones.a[z]) return 0;
  const auto [mx, my] = WindowReach(map, index, axis);
  return LineLength(static_cast<uint64_t>(zones.b[z] - zones.a[z] + 1) +
                    2 * static_cast<uint64_t>(z < Windows::Bottom ? my : mx));
}

uint64_t LineBytes(const Zones &zones, int z) {
  return zones.lines && zones.b[z] >= zones.a[z] ? static_cast<uint64_t>(zones.b[z] - zones.a[z] + 1) * sizeof(float)
                                                 : 0;
}

}  // namespace y7::reconmap
