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
// step along the row (along the map's axis `along`).
void RowPosition(const Tomomap::Weighted &w, const double v[3], int along, double p[2], double d[2]) {
  const double *A = w.A;
  p[0] = A[0] * v[0] + A[3] * v[1] + A[6] * v[2] + w.at[0];
  p[1] = A[1] * v[0] + A[4] * v[1] + A[7] * v[2] + w.at[1];
  d[0] = A[3 * along], d[1] = A[3 * along + 1];
}

// The frame's samples read bilinearly at the frame positions (u0, v0) +
// i (du, dv), i in [from, to), where both samples of both rows around them
// are kept: in an aligned frame, u in steps of its samples along its rows,
// v across them; on the projection's own grid, u and v its pixels from the
// kept box's corner.
void FrameRunPlain(const float *__restrict data, const RowTable &t, int64_t w0, double u0, double v0, double du,
                   double dv, int64_t from, int64_t to, float *__restrict out) {
  const auto first = static_cast<double>(w0), end = static_cast<double>(w0 + t.pairs);
  for (int64_t i = from; i < to; ++i) {
    const auto di = static_cast<double>(i);
    const double u = u0 + di * du, v = v0 + di * dv;
    const double fu = std::floor(u), fv = std::floor(v);
    if (!(fv >= first && fv < end)) continue;
    const auto r = static_cast<size_t>(static_cast<int64_t>(fv) - w0);
    if (!(fu >= static_cast<double>(t.lo[r]) && fu < static_cast<double>(t.hi[r]))) continue;
    const auto c = static_cast<int64_t>(fu);
    const float *r0 = data + (t.base[r] + c), *r1 = data + (t.base[r + 1] + c);
    const auto fx = static_cast<float>(u - fu), fy = static_cast<float>(v - fv);
    const float a = r0[0] + fx * (r0[1] - r0[0]), b = r1[0] + fx * (r1[1] - r1[0]);
    out[i] += a + fy * (b - a);
  }
}

#if defined(__x86_64__)
// Eight doubles of p0 + i d from i on, as two halves.
struct Eight {
  __m256d lo, hi;
};
__attribute__((target("avx2"))) inline Eight Positions(double p0, double d, int64_t i) {
  const __m256d di = _mm256_set1_pd(static_cast<double>(i)), vd = _mm256_set1_pd(d), vp = _mm256_set1_pd(p0);
  const __m256d a = _mm256_setr_pd(0, 1, 2, 3), b = _mm256_setr_pd(4, 5, 6, 7);
  return {_mm256_add_pd(vp, _mm256_mul_pd(_mm256_add_pd(di, a), vd)),
          _mm256_add_pd(vp, _mm256_mul_pd(_mm256_add_pd(di, b), vd))};
}
__attribute__((target("avx2"))) inline __m256 Floats(__m256d lo, __m256d hi) {
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}
__attribute__((target("avx2"))) inline __m256i Ints(__m256d lo, __m256d hi) {
  return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
}

// Lane i of the result is q[off[i]].
__attribute__((target("avx2"))) inline __m256i PickInts(const int *q, __m256i off) {
  return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)), off);
}

// Samples at[i] and at[i] + 1 of data for each lane i, as two 64-bit
// gathers of four pairs: s0 the first of each pair, s1 the second.
__attribute__((target("avx2"))) inline void SamplePairs(const float *data, __m256i at, __m256 &s0, __m256 &s1) {
  const auto *d = reinterpret_cast<const long long *>(data);
  const __m256 p = _mm256_castsi256_ps(_mm256_i32gather_epi64(d, _mm256_castsi256_si128(at), 4));
  const __m256 q = _mm256_castsi256_ps(_mm256_i32gather_epi64(d, _mm256_extracti128_si256(at, 1), 4));
  // p holds lanes 0-3 as pairs, q lanes 4-7; the shuffles give lanes
  // 0 1 4 5 2 3 6 7, put in order by 64-bit steps.
  s0 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(p, q, 0x88)), 0xD8));
  s1 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(p, q, 0xDD)), 0xD8));
}

// The same eight voxels at a time, by the same operations in the same
// order (the positions in double, as the plain loop takes them); lanes
// outside the frame read its first sample and add nothing. Positions move
// monotonically along the run: where eight voxels lie within eight frame
// rows (a step of a row or less), each row's table entries come from
// contiguous loads picked by lane; and the two samples side by side in a
// row come in one 64-bit gather, half the elements of gathering each.
__attribute__((target("avx2"))) void FrameRunAvx2(const float *__restrict data, const RowTable &t, int64_t w0,
                                                  double u0, double v0, double du, double dv, int64_t n,
                                                  float *__restrict out) {
  const auto pairs = static_cast<int32_t>(t.pairs);
  const __m256d first = _mm256_set1_pd(static_cast<double>(w0));
  // Rows and columns clamped to where an int32 holds them (a voxel far
  // outside the frame stays outside).
  const __m256d below = _mm256_set1_pd(-1.0), above = _mm256_set1_pd(static_cast<double>(pairs));
  const __m256d cmin = _mm256_set1_pd(static_cast<double>(INT32_MIN)), cmax = _mm256_set1_pd(static_cast<double>(INT32_MAX));
  const __m256i zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(pairs - 1);
  const int *base = t.base.data(), *lo = t.lo.data(), *hi = t.hi.data();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Eight u = Positions(u0, du, i), v = Positions(v0, dv, i);
    const Eight fu = {_mm256_floor_pd(u.lo), _mm256_floor_pd(u.hi)}, fv = {_mm256_floor_pd(v.lo), _mm256_floor_pd(v.hi)};
    const __m256i rr = Ints(_mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(fv.lo, first), below), above),
                            _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(fv.hi, first), below), above));
    const __m256i in_rows = _mm256_andnot_si256(_mm256_cmpgt_epi32(zero, rr), _mm256_cmpgt_epi32(_mm256_set1_epi32(pairs), rr));
    if (_mm256_movemask_epi8(in_rows) == 0) continue;
    const __m256i r = _mm256_min_epi32(_mm256_max_epi32(rr, zero), last);
    const __m256i c = Ints(_mm256_min_pd(_mm256_max_pd(fu.lo, cmin), cmax), _mm256_min_pd(_mm256_max_pd(fu.hi, cmin), cmax));
    const int32_t r0 = _mm256_cvtsi256_si32(r), r7 = _mm256_extract_epi32(r, 7);
    const int32_t rmin = std::min(r0, r7);
    __m256i rlo, rhi, b0, b1;
    if (std::max(r0, r7) - rmin <= 7) {
      // The tables run on for eight entries beyond their rows.
      const __m256i off = _mm256_sub_epi32(r, _mm256_set1_epi32(rmin));
      rlo = PickInts(lo + rmin, off), rhi = PickInts(hi + rmin, off);
      b0 = PickInts(base + rmin, off), b1 = PickInts(base + rmin + 1, off);
    } else {
      rlo = _mm256_i32gather_epi32(lo, r, 4), rhi = _mm256_i32gather_epi32(hi, r, 4);
      b0 = _mm256_i32gather_epi32(base, r, 4), b1 = _mm256_i32gather_epi32(base + 1, r, 4);
    }
    const __m256i inside = _mm256_and_si256(
        in_rows, _mm256_andnot_si256(_mm256_cmpgt_epi32(rlo, c), _mm256_cmpgt_epi32(rhi, c)));
    if (_mm256_movemask_epi8(inside) == 0) continue;
    const __m256i i0 = _mm256_and_si256(_mm256_add_epi32(b0, c), inside);
    const __m256i i1 = _mm256_and_si256(_mm256_add_epi32(b1, c), inside);
    __m256 a0, a1, b0s, b1s;
    SamplePairs(data, i0, a0, a1);
    SamplePairs(data, i1, b0s, b1s);
    const __m256 fx = Floats(_mm256_sub_pd(u.lo, fu.lo), _mm256_sub_pd(u.hi, fu.hi));
    const __m256 fy = Floats(_mm256_sub_pd(v.lo, fv.lo), _mm256_sub_pd(v.hi, fv.hi));
    const __m256 a = _mm256_add_ps(a0, _mm256_mul_ps(fx, _mm256_sub_ps(a1, a0)));
    const __m256 b = _mm256_add_ps(b0s, _mm256_mul_ps(fx, _mm256_sub_ps(b1s, b0s)));
    const __m256 value =
        _mm256_and_ps(_mm256_add_ps(a, _mm256_mul_ps(fy, _mm256_sub_ps(b, a))), _mm256_castsi256_ps(inside));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), value));
  }
  FrameRunPlain(data, t, w0, u0, v0, du, dv, i, n, out);
}
#endif

// The zone of a position (4: the plane).
int ZoneOf(const Tomomap::Weighted &w, double x, double y) {
  if (x <= w.zone[0]) return 0;
  if (x >= w.zone[1]) return 1;
  if (y <= w.zone[2]) return 2;
  return y >= w.zone[3] ? 3 : 4;
}

// The strip of frame columns c and c + 1 at fraction fx: of each pair of
// rows r and r + 1 that both hold them, row r's value between the two
// samples, as FrameRunPlain computes it; and the last such row's next.
void MakeStrip(const Tomomap::Weighted &w, const RowTable &t, ColumnStrips::Strip &s) {
  const int64_t pairs = t.pairs;
  auto holds = [&](int64_t r) {
    const auto ur = static_cast<size_t>(r);
    return t.lo[ur] <= s.c && s.c < t.hi[ur];
  };
  int64_t ra = 0;
  while (ra < pairs && !holds(ra)) ++ra;
  int64_t rb = ra;
  while (rb < pairs && holds(rb)) ++rb;
  s.ok = true;
  for (int64_t r = rb; r < pairs; ++r)
    if (holds(r)) s.ok = false;
  s.first = ra;
  s.v.clear();
  if (!s.ok || ra >= rb) return;
  // Rows ra to rb: rb - ra pairs and the second row of the last.
  s.v.resize(static_cast<size_t>(rb - ra + 1) + ColumnStrips::kStripPad, 0.0f);
  const float *data = w.data.data();
  for (int64_t r = ra; r <= rb; ++r) {
    const float *q = data + (t.base[static_cast<size_t>(r)] + s.c);
    s.v[static_cast<size_t>(r - ra)] = q[0] + s.fx * (q[1] - q[0]);
  }
}

// Voxels [from, to) of a run along a strip: voxel i at frame row position
// v0 + i dv, its row floor(v) - first in the strip (all of them within
// it), read between that row's value and the next's as FrameRunPlain reads
// them.
void StripPlain(float *__restrict out, int64_t from, int64_t to, const float *__restrict s, double v0, double dv,
                double first) {
  for (int64_t i = from; i < to; ++i) {
    const double v = v0 + static_cast<double>(i) * dv, fv = std::floor(v);
    const auto r = static_cast<int64_t>(fv - first);
    const auto fy = static_cast<float>(v - fv);
    const float a = s[r], b = s[r + 1];
    out[i] += a + fy * (b - a);
  }
}

#if defined(__x86_64__)
// The same eight voxels at a time, by the same operations in the same
// order.
__attribute__((target("avx2"))) void StripAvx2(float *__restrict out, int64_t from, int64_t to,
                                               const float *__restrict s, double v0, double dv, double first) {
  const __m256d vfirst = _mm256_set1_pd(first);
  int64_t i = from;
  for (; i + 8 <= to; i += 8) {
    const Eight v = Positions(v0, dv, i);
    const __m256d flo = _mm256_floor_pd(v.lo), fhi = _mm256_floor_pd(v.hi);
    const __m256i k = Ints(_mm256_sub_pd(flo, vfirst), _mm256_sub_pd(fhi, vfirst));
    const __m256 fy = Floats(_mm256_sub_pd(v.lo, flo), _mm256_sub_pd(v.hi, fhi));
    // The strip runs on for eight values.
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), Linear(s, k, fy, INT32_MAX)));
  }
  StripPlain(out, i, to, s, v0, dv, first);
}
#endif

// A run of n voxels from frame position (u0, v0), step (du, dv), that stays
// in one column of the frame, read from its strip; false where it does not
// stay in one column or the rows that hold the column are not consecutive.
bool StripRun(const Tomomap::Weighted &w, const RowTable &t, ColumnStrips &cache, double u0, double v0, double du,
              double dv, int64_t n, float *out) {
  const double fu = std::floor(u0);
  // The column's fraction changes by less than a float can tell.
  if (!(std::abs(du) * static_cast<double>(n) <= 1e-9) || std::floor(u0 + static_cast<double>(n - 1) * du) != fu ||
      !(std::abs(fu) < 1e9))
    return false;
  const auto c = static_cast<int64_t>(fu);
  const auto fx = static_cast<float>(u0 - fu);
  // Rows of one column whose positions are summed along different axes
  // differ in the last bits of their fraction: they share a strip, whose
  // values then differ from theirs by less than a millionth of a sample's
  // step.
  constexpr float kSameFraction = 1.0f / (1 << 20);
  ColumnStrips::Strip *s = nullptr;
  std::vector<ColumnStrips::Strip> &kept = *cache.now;
  for (ColumnStrips::Strip &e : kept)
    if (e.c == c && std::abs(e.fx - fx) <= kSameFraction) s = &e;
  if (!s) {
    if (cache.floats + static_cast<size_t>(t.pairs) + ColumnStrips::kStripPad > ColumnStrips::kMostFloats) {
      for (auto &strips : cache.of) strips.clear();
      cache.floats = 0;
    }
    if (kept.size() >= ColumnStrips::kMostStrips) {
      for (const auto &e : kept) cache.floats -= e.v.size();
      kept.clear();
    }
    s = &kept.emplace_back();
    s->c = c, s->fx = fx;
    MakeStrip(w, t, *s);
    cache.floats += s->v.size();
  }
  if (!s->ok) return false;
  if (s->v.empty()) return true;  // no rows hold the column: nothing to add
  // The voxels whose row lies within the strip: floor(v) - w0 in
  // [first, last], a run since v moves monotonically.
  const auto first = static_cast<double>(w.w0 + s->first);
  const double last = first + static_cast<double>(s->v.size() - ColumnStrips::kStripPad) - 2;
  auto inside = [&](int64_t i) {
    const double fv = std::floor(v0 + static_cast<double>(i) * dv);
    return fv >= first && fv <= last;
  };
  int64_t lo = 0, hi = n;
  if (dv != 0) {
    double a = (first - v0) / dv, b = (last + 1 - v0) / dv;
    if (a > b) std::swap(a, b);
    lo = static_cast<int64_t>(std::clamp(std::floor(a) - 1, 0.0, static_cast<double>(n)));
    hi = static_cast<int64_t>(std::clamp(std::ceil(b) + 1, 0.0, static_cast<double>(n)));
  }
  while (lo < hi && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
  while (lo > 0 && inside(lo - 1)) --lo;
  while (hi < n && inside(hi)) ++hi;
  if (lo >= hi) return true;
  if (dv == 0) {
    // One position for the whole run.
    float value = 0;
    StripPlain(&value, 0, 1, s->v.data(), v0, 0, first);
    for (int64_t i = lo; i < hi; ++i) out[i] += value;
    return true;
  }
#if defined(__x86_64__)
  if (HasAvx2()) {
    StripAvx2(out, lo, hi, s->v.data(), v0, dv, first);
    return true;
  }
#endif
  StripPlain(out, lo, hi, s->v.data(), v0, dv, first);
  return true;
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

void SumBeside(const Tomomap::Weighted &w, const double v[3], int64_t n, int along, float *out, int64_t &lo,
               int64_t &hi) {
  double p[2], d[2];
  RowPosition(w, v, along, p, d);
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

RowTable MakeRowTable(const Tomomap::Weighted &w) {
  RowTable t;
  const size_t rows = w.start.size();
  t.gathers = w.data.size() < static_cast<size_t>(INT32_MAX) - 2;
  if (rows < 2 || !t.gathers) return t;
  // Eight entries more than the rows, that no lane inside picks.
  t.pairs = static_cast<int64_t>(rows - 1);
  t.base.assign(rows + 8, 0), t.lo.assign(rows + 7, 0), t.hi.assign(rows + 7, 0);
  for (size_t r = 0; r < rows; ++r) t.base[r] = static_cast<int32_t>(static_cast<int64_t>(w.start[r]) - w.lo[r]);
  for (size_t r = 0; r + 1 < rows; ++r) {
    t.lo[r] = static_cast<int32_t>(std::max(w.lo[r], w.lo[r + 1]));
    t.hi[r] = static_cast<int32_t>(std::max(t.lo[r], static_cast<int32_t>(std::min(w.hi[r], w.hi[r + 1]) - 1)));
  }
  return t;
}

void SumRowAlong(const Tomomap::Weighted &w, const RowTable &rows, const double v[3], int along, int64_t n,
                 float *out, ColumnStrips *strips) {
  int64_t lo = 0, hi = n;
  if (w.lines) SumBeside(w, v, n, along, out, lo, hi);
  if (lo >= hi) return;
  if (rows.pairs == 0) return;  // no two rows (or beyond 32-bit counts: the frames of no map this sums)
  // The frame's position of voxel lo, and its step along the row.
  double at[3] = {v[0], v[1], v[2]};
  at[along] += static_cast<double>(lo);
  double u0 = 0, v0 = 0;
  FramePosition(w, at, u0, v0);
  const double dx = w.A[3 * along], dy = w.A[3 * along + 1];
  const double du = w.inv[0] * dx + w.inv[1] * dy, dv = w.inv[2] * dx + w.inv[3] * dy;
  if (strips && StripRun(w, rows, *strips, u0, v0, du, dv, hi - lo, out + lo)) return;
#if defined(__x86_64__)
  if (HasAvx2()) return FrameRunAvx2(w.data.data(), rows, w.w0, u0, v0, du, dv, hi - lo, out + lo);
#endif
  FrameRunPlain(w.data.data(), rows, w.w0, u0, v0, du, dv, 0, hi - lo, out + lo);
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
