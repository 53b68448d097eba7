// Summing of the weighted projections into the map. Along a row of voxels
// the sample position in a projection is affine in the voxel index, so each
// row and projection is one loop over a contiguous run of voxels whose
// samples lie inside the projection, with the position computed from the
// index (no branches, no accumulated rounding). Each voxel adds the
// projections in their order, whatever the thread that computes it, so the
// map is the same for any thread count.
#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.h"

namespace y7::reconmap {
namespace {

// Bilinear samples at (x0 + i dx, y0 + i dy) for i in [lo, hi), every one
// inside [0, nx - 1) x [0, ny - 1) of data (row stride nx, count elements). The vector form
// gathers the four neighbours of eight voxels at once and computes every
// value by the same operations in the same order as the plain loop, so a
// value does not depend on which of the two computed it.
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
  if (HasAvx2()) return RowGeneralAvx2(out, lo, hi, data, count, nx, x0, y0, dx, dy);
#endif
  RowGeneralPlain(out, lo, hi, data, nx, x0, y0, dx, dy);
}

// The same for a row that walks along a projection row one pixel per voxel:
// the weights are constant and the samples contiguous. Where the processor
// fuses multiply and add (Fused), each voxel adds its four weighted samples
// in four fused steps in a fixed order, half the operations of the plain
// form. The two forms round differently, so a map can differ in its last
// bits between processors with and without fused multiply-add, never
// between runs or thread counts on one processor.
struct UnitWeights {
  float w00, w10, w01, w11;
};

inline UnitWeights Weights(float fx, float fy) {
  return {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
}

// o plus one projection's sample from columns c and c + 1 of two frame
// rows: in four fused steps, or the four products summed and then added.
template <bool Fused>
[[gnu::always_inline]] inline float AddSample(float o, const UnitWeights &w, const float *__restrict r0,
                                              const float *__restrict r1, int64_t c) {
  if constexpr (Fused) {
    o = __builtin_fmaf(w.w00, r0[c], o);
    o = __builtin_fmaf(w.w10, r0[c + 1], o);
    o = __builtin_fmaf(w.w01, r1[c], o);
    return __builtin_fmaf(w.w11, r1[c + 1], o);
  } else {
    return o + (w.w00 * r0[c] + w.w10 * r0[c + 1] + w.w01 * r1[c] + w.w11 * r1[c + 1]);
  }
}

template <bool Fused>
[[gnu::always_inline]] inline void RowUnit(float *__restrict out, int64_t n, const float *__restrict r0,
                                           const float *__restrict r1, float fx, float fy) {
  const UnitWeights w = Weights(fx, fy);
  for (int64_t i = 0; i < n; ++i) out[i] = AddSample<Fused>(out[i], w, r0, r1, i);
}

// The same at whole-pixel x: only the interpolation between two rows. The
// fused form is the four steps above without the two of weight 0, so it
// gives the same values.
template <bool Fused>
[[gnu::always_inline]] inline void RowUnitY(float *__restrict out, int64_t n, const float *__restrict r0,
                                            const float *__restrict r1, float fy) {
  if constexpr (Fused) {
    const float w0 = 1 - fy;
    for (int64_t i = 0; i < n; ++i) out[i] = __builtin_fmaf(fy, r1[i], __builtin_fmaf(w0, r0[i], out[i]));
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] += r0[i] + fy * (r1[i] - r0[i]);
  }
}

// Two projections through one pass over the voxels: the same fused steps in
// the same order as one projection after the other, so the same values,
// with one load and one store of each voxel instead of two; at whole-pixel
// x in both (y_only), without the steps of weight 0.
[[gnu::always_inline]] inline void RowUnitPair(float *__restrict out, int64_t n, const float *__restrict a0,
                                               const float *__restrict a1, const UnitWeights &wa,
                                               const float *__restrict b0, const float *__restrict b1,
                                               const UnitWeights &wb, bool y_only) {
  if (y_only)
    for (int64_t i = 0; i < n; ++i)
      out[i] = __builtin_fmaf(wb.w01, b1[i],
                              __builtin_fmaf(wb.w00, b0[i],
                                             __builtin_fmaf(wa.w01, a1[i], __builtin_fmaf(wa.w00, a0[i], out[i]))));
  else
    for (int64_t i = 0; i < n; ++i) out[i] = AddSample<true>(AddSample<true>(out[i], wa, a0, a1, i), wb, b0, b1, i);
}

// A row of voxels along a frame row at one sample every sub = 2^shift
// voxels (2, 4 or 8): voxel i reads columns (g + i) / sub and the next, counted from the
// column of voxel lo, at a fraction that depends on i modulo 8 only. Lane l
// holds the column offset and the weights of the voxels i = l modulo 8.
struct SubRow {
  int32_t off[8];
  float w00[8], w10[8], w01[8], w11[8];
};

// Voxels [from, hi) of a row whose samples start at voxel lo, with the
// arithmetic of the vector loops.
template <bool Fused>
[[gnu::always_inline]] inline void RowSubPlain(float *__restrict out, int64_t lo, int64_t from, int64_t hi,
                                               const float *__restrict r0, const float *__restrict r1, int64_t g,
                                               int shift, const SubRow &s) {
  const int64_t base = (g + lo) >> shift;
  for (int64_t i = from; i < hi; ++i) {
    const auto l = static_cast<size_t>(i & 7);
    const int64_t c = ((i - static_cast<int64_t>(l)) >> shift) + s.off[l] - base;
    out[i] = AddSample<Fused>(out[i], {s.w00[l], s.w10[l], s.w01[l], s.w11[l]}, r0, r1, c);
  }
}

#if defined(__x86_64__)
// Eight voxels from a multiple of 8 read at most five neighbouring samples
// of each row: two loads and lanes picked from them, the same arithmetic as
// the plain loop.
// Voxels from i, a multiple of 8, while eight more fit below hi; answers
// where it stopped. base: the column of the row's first voxel.
template <bool Fused>
__attribute__((target("avx2,fma"))) int64_t RowSubAvx2(float *__restrict out, int64_t i, int64_t hi,
                                                        const float *__restrict r0, const float *__restrict r1,
                                                        int64_t base, int shift, const SubRow &s) {
  const __m256i off0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s.off));
  const __m256i off1 = _mm256_add_epi32(off0, _mm256_set1_epi32(1));
  const __m256 w00 = _mm256_loadu_ps(s.w00), w10 = _mm256_loadu_ps(s.w10);
  const __m256 w01 = _mm256_loadu_ps(s.w01), w11 = _mm256_loadu_ps(s.w11);
  for (; i + 8 <= hi; i += 8) {
    const int64_t c = (i >> shift) - base;
    const __m256 a = _mm256_loadu_ps(r0 + c), b = _mm256_loadu_ps(r1 + c);
    const __m256 a0 = _mm256_permutevar8x32_ps(a, off0), a1 = _mm256_permutevar8x32_ps(a, off1);
    const __m256 b0 = _mm256_permutevar8x32_ps(b, off0), b1 = _mm256_permutevar8x32_ps(b, off1);
    const __m256 o = _mm256_loadu_ps(out + i);
    if constexpr (Fused) {
      const __m256 f = _mm256_fmadd_ps(w01, b0, _mm256_fmadd_ps(w10, a1, _mm256_fmadd_ps(w00, a0, o)));
      _mm256_storeu_ps(out + i, _mm256_fmadd_ps(w11, b1, f));
    } else {
      const __m256 v = _mm256_add_ps(
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w00, a0), _mm256_mul_ps(w10, a1)), _mm256_mul_ps(w01, b0)),
          _mm256_mul_ps(w11, b1));
      _mm256_storeu_ps(out + i, _mm256_add_ps(o, v));
    }
  }
  return i;
}

// Lane i of the result is v[idx[i]] (the unmasked intrinsic warns of an
// undefined vector).
__attribute__((target("avx512f"))) inline __m512 Pick16(__m512i idx, __m512 v) {
  return _mm512_maskz_permutexvar_ps(0xFFFF, idx, v);
}

// The same sixteen voxels at a time: lanes 8 to 15 are the voxels eight
// further on, with the same weights and 8 / sub columns further.
__attribute__((target("avx512f"))) int64_t RowSubAvx512(float *__restrict out, int64_t i, int64_t hi,
                                                         const float *__restrict r0, const float *__restrict r1,
                                                         int64_t base, int shift, const SubRow &s) {
  alignas(64) int32_t off[16];
  alignas(64) float w[4][16];
  for (int l = 0; l < 8; ++l) {
    off[l] = s.off[l], off[l + 8] = s.off[l] + (8 >> shift);
    w[0][l] = w[0][l + 8] = s.w00[l], w[1][l] = w[1][l + 8] = s.w10[l];
    w[2][l] = w[2][l + 8] = s.w01[l], w[3][l] = w[3][l + 8] = s.w11[l];
  }
  const __m512i off0 = _mm512_load_si512(off), off1 = _mm512_add_epi32(off0, _mm512_set1_epi32(1));
  const __m512 w00 = _mm512_load_ps(w[0]), w10 = _mm512_load_ps(w[1]);
  const __m512 w01 = _mm512_load_ps(w[2]), w11 = _mm512_load_ps(w[3]);
  for (; i + 16 <= hi; i += 16) {
    const int64_t c = (i >> shift) - base;
    const __m512 a = _mm512_loadu_ps(r0 + c), b = _mm512_loadu_ps(r1 + c);
    __m512 o = _mm512_fmadd_ps(w00, Pick16(off0, a), _mm512_loadu_ps(out + i));
    o = _mm512_fmadd_ps(w10, Pick16(off1, a), o);
    o = _mm512_fmadd_ps(w01, Pick16(off0, b), o);
    _mm512_storeu_ps(out + i, _mm512_fmadd_ps(w11, Pick16(off1, b), o));
  }
  return i;
}
#endif

// The loops of the vector unit U: the voxels from the first multiple of 8
// on through the vector loop, the others through the plain one. Inlined in
// the tile routine of U, so that the plain loop's fused steps are the
// processor's.
template <SumUnits U>
[[gnu::always_inline]] inline void RowSub(float *__restrict out, int64_t lo, int64_t hi, const float *__restrict r0,
                                          const float *__restrict r1, int64_t g, int shift, const SubRow &s) {
  constexpr bool Fused = U != SumUnits::Plain;
  int64_t i = lo;
#if defined(__x86_64__)
  if (U != SumUnits::Plain || HasAvx2()) {
    const int64_t head = std::min(hi, (lo + 7) & ~int64_t{7}), base = (g + lo) >> shift;
    RowSubPlain<Fused>(out, lo, lo, head, r0, r1, g, shift, s);
    i = U == SumUnits::Widest ? RowSubAvx512(out, head, hi, r0, r1, base, shift, s)
                              : RowSubAvx2<Fused>(out, head, hi, r0, r1, base, shift, s);
  }
#endif
  RowSubPlain<Fused>(out, lo, i, hi, r0, r1, g, shift, s);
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

// The two rows of aligned frame w around frame position v0 (first index
// ir) and the samples u in [lo_u, hi_u) that both hold; false where v0 lies
// outside the frame.
[[gnu::always_inline]] inline bool FrameRows(const Tomomap::Weighted &w, double fv0, uint64_t &ir, int64_t &lo_u,
                                             int64_t &hi_u) {
  const double r = fv0 - static_cast<double>(w.w0);
  if (!(r >= 0 && r < static_cast<double>(w.start.size()) - 1)) return false;
  ir = static_cast<uint64_t>(r);
  lo_u = std::max(w.lo[ir], w.lo[ir + 1]), hi_u = std::min(w.hi[ir], w.hi[ir + 1]);
  return true;
}

// A row of voxels from frame position (u0, v0) in a frame of one sample
// every sub voxels.
template <SumUnits U>
[[gnu::always_inline]] inline void SumRowSub(const Tomomap::Weighted &w, double u0, double v0, int64_t n, float *out) {
  const double fv0 = std::floor(v0);
  uint64_t ir = 0;
  int64_t lo_u = 0, hi_u = 0;
  if (!FrameRows(w, fv0, ir, lo_u, hi_u)) return;
  const auto sub = static_cast<int64_t>(w.sub);
  const double fsub = w.sub;
  // Voxel i reads columns c0 + (g + i) / sub and the next, g the whole
  // part and gamma the fraction of the row's offset in voxels.
  const double c = std::floor(u0);
  if (!(c < static_cast<double>(hi_u - 1)) || c + static_cast<double>(n) / fsub + 1 < static_cast<double>(lo_u)) return;
  const auto c0 = static_cast<int64_t>(c);
  const double gv = (u0 - c) * fsub;
  const auto g = std::clamp<int64_t>(static_cast<int64_t>(std::floor(gv)), 0, sub - 1);
  const double gamma = gv - static_cast<double>(g);
  // Columns within [lo_u, hi_u - 1) for both samples.
  const int64_t lo = std::max<int64_t>(0, lo_u > c0 ? sub * (lo_u - c0) - g : 0);
  const int64_t hi = std::min<int64_t>(n, sub * (hi_u - 1 - c0) - g);
  if (lo >= hi) return;
  const int64_t first = c0 + (g + lo) / sub;
  const float *r0 = w.data.data() + w.start[ir] + (first - w.lo[ir]);
  const float *r1 = w.data.data() + w.start[ir + 1] + (first - w.lo[ir + 1]);
  const auto fy = static_cast<float>(v0 - fv0);
  SubRow s;
  const int shift = std::countr_zero(w.sub);
  const double scale = 1 / fsub;  // a power of 2: exact
  for (int64_t l = 0; l < 8; ++l) {
    const auto fx = static_cast<float>((static_cast<double>((g + l) & (sub - 1)) + gamma) * scale);
    const UnitWeights q = Weights(fx, fy);
    s.off[l] = static_cast<int32_t>((g + l) >> shift);
    s.w00[l] = q.w00, s.w10[l] = q.w10, s.w01[l] = q.w01, s.w11[l] = q.w11;
  }
  RowSub<U>(out, lo, hi, r0, r1, g, shift, s);
}

// The voxels [lo, hi) of a row that land inside an aligned frame of one
// sample per voxel: voxel i reads r0 and r1 from i - lo on, at constant
// fractions (fx, fy).
struct UnitRun {
  int64_t lo = 0, hi = 0;
  const float *r0 = nullptr, *r1 = nullptr;
  float fx = 0, fy = 0;
};

// The run of a row from frame position (u0, v0); false where no voxel of
// the row lands inside the frame.
[[gnu::always_inline]] inline bool UnitRow(const Tomomap::Weighted &w, double u0, double v0, int64_t n,
                                           UnitRun &run) {
  const double fu0 = std::floor(u0), fv0 = std::floor(v0);
  uint64_t ir = 0;
  int64_t lo_u = 0, hi_u = 0;
  if (!FrameRows(w, fv0, ir, lo_u, hi_u)) return false;
  if (!(fu0 < static_cast<double>(hi_u - 1)) || fu0 + static_cast<double>(n) <= static_cast<double>(lo_u))
    return false;
  const auto iu0 = static_cast<int64_t>(fu0);
  run.lo = std::max<int64_t>(0, lo_u - iu0), run.hi = std::min<int64_t>(n, hi_u - 1 - iu0);
  if (run.lo >= run.hi) return false;
  run.r0 = w.data.data() + w.start[ir] + (iu0 + run.lo - w.lo[ir]);
  run.r1 = w.data.data() + w.start[ir + 1] + (iu0 + run.lo - w.lo[ir + 1]);
  run.fx = static_cast<float>(u0 - fu0), run.fy = static_cast<float>(v0 - fv0);
  return true;
}

// Voxels [from, to) of a run.
template <bool Fused>
[[gnu::always_inline]] inline void SumUnitRun(float *out, const UnitRun &run, int64_t from, int64_t to) {
  if (from >= to) return;
  const int64_t at = from - run.lo;
  if (run.fx == 0.0f)
    RowUnitY<Fused>(out + from, to - from, run.r0 + at, run.r1 + at, run.fy);
  else
    RowUnit<Fused>(out + from, to - from, run.r0 + at, run.r1 + at, run.fx, run.fy);
}

// A row through two projections with frames of one sample per voxel, the
// first before the second at every voxel: the voxels both reach in one
// pass, the others through one.
[[gnu::always_inline]] inline void SumUnitPair(float *out, const UnitRun *a, const UnitRun *b) {
  const int64_t lo = a && b ? std::max(a->lo, b->lo) : 0, hi = a && b ? std::min(a->hi, b->hi) : 0;
  if (lo >= hi) {
    if (a) SumUnitRun<true>(out, *a, a->lo, a->hi);
    if (b) SumUnitRun<true>(out, *b, b->lo, b->hi);
    return;
  }
  // Where only one reaches, the order between them does not matter.
  SumUnitRun<true>(out, *a, a->lo, lo);
  SumUnitRun<true>(out, *a, hi, a->hi);
  SumUnitRun<true>(out, *b, b->lo, lo);
  SumUnitRun<true>(out, *b, hi, b->hi);
  RowUnitPair(out + lo, hi - lo, a->r0 + (lo - a->lo), a->r1 + (lo - a->lo), Weights(a->fx, a->fy),
              b->r0 + (lo - b->lo), b->r1 + (lo - b->lo), Weights(b->fx, b->fy), a->fx == 0.0f && b->fx == 0.0f);
}

template <SumUnits U>
[[gnu::always_inline]] inline void SumRowFrame(const Tomomap::Weighted &w, const double v[3], int64_t n, float *out) {
  constexpr bool Fused = U != SumUnits::Plain;
  double u0 = 0, v0 = 0;
  FramePosition(w, v, u0, v0);
  if (w.aligned && w.sub > 1) {
    SumRowSub<U>(w, u0, v0, n, out);
    return;
  }
  if (w.aligned) {
    UnitRun run;
    if (UnitRow(w, u0, v0, n, run)) SumUnitRun<Fused>(out, run, run.lo, run.hi);
    return;
  }
  // The projection's own grid, every row alike: positions in the frame
  // advance by the image step of map x.
  const auto rows = static_cast<int64_t>(w.start.size());
  const int64_t width = w.hi[0] - w.lo[0];
  const double *A = w.A;
  const double dx = w.inv[0] * A[0] + w.inv[1] * A[1], dy = w.inv[2] * A[0] + w.inv[3] * A[1];
  int64_t lo = 0, hi = n;
  Range(u0, dx, static_cast<double>(width), n, lo, hi);
  Range(v0, dy, static_cast<double>(rows), n, lo, hi);
  const auto fx0 = static_cast<float>(u0), fy0 = static_cast<float>(v0);
  const auto fdx = static_cast<float>(dx), fdy = static_cast<float>(dy);
  const auto xm = static_cast<float>(width - 1), ym = static_cast<float>(rows - 1);
  // Position of voxel i, as the loops compute it.
  auto at = [&](int64_t i, float &x, float &y) {
    const float fi = static_cast<float>(i);
    x = fx0 + fi * fdx, y = fy0 + fi * fdy;
  };
  auto inside = [&](int64_t i) {
    float x = 0, y = 0;
    at(i, x, y);
    return x >= 0 && x < xm && y >= 0 && y < ym;
  };
  while (lo < hi && !inside(lo)) ++lo;
  while (hi > lo && !inside(hi - 1)) --hi;
  if (lo >= hi) return;
  float xl = 0, yl = 0, xh = 0, yh = 0;
  at(lo, xl, yl);
  at(hi - 1, xh, yh);
  if (xl == xh && yl == yh) {
    // The row projects to one point (map x along the beam): positions move
    // monotonically, so every voxel takes the sample of the first.
    float value = 0;
    RowGeneralPlain(&value, 0, 1, w.data.data(), static_cast<int32_t>(width), xl, yl, fdx, fdy);
    for (int64_t i = lo; i < hi; ++i) out[i] += value;
    return;
  }
  RowGeneral(out, lo, hi, w.data.data(), static_cast<int64_t>(w.data.size()), static_cast<int32_t>(width), fx0,
               fy0, fdx, fdy);
}

// A row of voxels from v: where the projection keeps lines beyond its
// plane, the voxels there read them, and those in the plane its frame.
template <SumUnits U>
[[gnu::always_inline]] inline void SumRow(const Tomomap::Weighted &w, const double v[3], int64_t n, float *out) {
  if (!w.lines) return SumRowFrame<U>(w, v, n, out);
  int64_t lo = 0, hi = 0;
  SumBeside(w, v, n, out, lo, hi);
  if (lo >= hi) return;
  const double from[3] = {v[0] + static_cast<double>(lo), v[1], v[2]};
  SumRowFrame<U>(w, from, hi - lo, out + lo);
}

// The projections into the rows (j, k), j in [j0, j1), k in [ka, kb), of
// an nx x ny x nz map, voxels [i0, i1) of each, one after the other; row
// (j, k) goes to out + (k - ka) stride_k + (j - j0) stride_j. In the fused
// form two consecutive frames of one sample per voxel go through one pass.
// It is compiled once for each kind of vector unit, with the per-row set-up
// and the summing loops inlined, and the widest the processor has is
// chosen once.
struct TileRows {
  uint64_t i0, i1, j0, j1, ka, kb;
  float *out;
  uint64_t stride_j, stride_k;
};

template <SumUnits U>
[[gnu::always_inline]] inline void SumTileRows(std::span<const Tomomap::Weighted> ws, const uint64_t size[3],
                                               const TileRows &t) {
  const uint64_t nx = size[0], ny = size[1], nz = size[2];
  const auto n = static_cast<int64_t>(t.i1 - t.i0);
  // No lambdas here: they would be compiled apart, for the baseline unit.
  for (size_t p = 0; p < ws.size();) {
    const Tomomap::Weighted &a = ws[p];
    const bool pair = U != SumUnits::Plain && p + 1 < ws.size() && a.aligned && a.sub == 1 && !a.lines &&
                      ws[p + 1].aligned && ws[p + 1].sub == 1 && !ws[p + 1].lines;
    const Tomomap::Weighted &b = ws[pair ? p + 1 : p];
    for (uint64_t k = t.ka; k < t.kb; ++k)
      for (uint64_t j = t.j0; j < t.j1; ++j) {
        const double v[3] = {static_cast<double>(t.i0) - static_cast<double>(nx / 2),
                             static_cast<double>(j) - static_cast<double>(ny / 2),
                             static_cast<double>(k) - static_cast<double>(nz / 2)};
        float *row = t.out + (k - t.ka) * t.stride_k + (j - t.j0) * t.stride_j;
        if (!pair) {
          SumRow<U>(a, v, n, row);
          continue;
        }
        double ua = 0, va = 0, ub = 0, vb = 0;
        FramePosition(a, v, ua, va);
        FramePosition(b, v, ub, vb);
        UnitRun ra, rb;
        const bool ha = UnitRow(a, ua, va, n, ra), hb = UnitRow(b, ub, vb, n, rb);
        SumUnitPair(row, ha ? &ra : nullptr, hb ? &rb : nullptr);
      }
    p += pair ? 2 : 1;
  }
}

using SumTileFn = void (*)(std::span<const Tomomap::Weighted>, const uint64_t *, const TileRows &);

void SumTilePlain(std::span<const Tomomap::Weighted> ws, const uint64_t size[3], const TileRows &t) {
  SumTileRows<SumUnits::Plain>(ws, size, t);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void SumTileAvx2(std::span<const Tomomap::Weighted> ws, const uint64_t size[3],
                                                      const TileRows &t) {
  SumTileRows<SumUnits::Avx2>(ws, size, t);
}

__attribute__((target("avx512f"))) void SumTileAvx512(std::span<const Tomomap::Weighted> ws, const uint64_t size[3],
                                                       const TileRows &t) {
  SumTileRows<SumUnits::Widest>(ws, size, t);
}
#endif

SumTileFn PickSumTile(SumUnits units) {
#if defined(__x86_64__)
  static const bool avx2 = HasAvx2() && __builtin_cpu_supports("fma");
  if (units == SumUnits::Widest && HasAvx512()) return SumTileAvx512;
  if (units != SumUnits::Plain && avx2) return SumTileAvx2;
#else
  (void)units;
#endif
  return SumTilePlain;
}

// Rows are taken in tiles of neighbouring (j, k): the projection lines a
// tile samples overlap, so each projection is read from the cache for a
// whole tile instead of once per row. The tiles are longer along z, the
// beam direction at tilt 0: a step along z moves a row's samples across
// fewer projection lines than a step along y at all but the highest tilts.
constexpr uint64_t kTileJ = 4, kTileK = 16;

// A map whose rows run along another axis than x (map.order), and whose
// frames are laid in that order: the rows of the summed map (size: in the
// summing's order) are summed as rows along x are, in tiles of 4 x 4 and
// pieces of kPiece voxels, each into a buffer of its thread, and put in
// their place in out, sections [k0, k1) of the map in its own order.
constexpr uint64_t kPiece = 4096;

void SumSlabAlong(const Tomomap &map, const uint64_t size[3], uint64_t k0, uint64_t k1, float *out,
                  unsigned threads, SumTileFn sum_tile) {
  const uint8_t *order = map.order;
  // The map's own sizes, and the range of each of the summing's axes that
  // the sections hold.
  uint64_t own[3] = {0, 0, 0}, lo[3] = {0, 0, 0}, hi[3];
  for (int a = 0; a < 3; ++a) {
    own[order[a]] = size[a];
    hi[a] = size[a];
    if (order[a] == 2) lo[a] = k0, hi[a] = k1;
  }
  constexpr uint64_t kTile = 4;
  const uint64_t pieces = (hi[0] - lo[0] + kPiece - 1) / kPiece;
  const uint64_t tj = (hi[1] - lo[1] + kTile - 1) / kTile, tk = (hi[2] - lo[2] + kTile - 1) / kTile;
  ParallelFor(pieces * tj * tk, threads, [&](NextItem &next) {
    std::vector<float> buffer;
    for (uint64_t t; next(t);) {
      TileRows rows{};
      rows.i0 = lo[0] + t % pieces * kPiece, rows.i1 = std::min(hi[0], rows.i0 + kPiece);
      rows.j0 = lo[1] + t / pieces % tj * kTile, rows.j1 = std::min(hi[1], rows.j0 + kTile);
      rows.ka = lo[2] + t / pieces / tj * kTile, rows.kb = std::min(hi[2], rows.ka + kTile);
      const uint64_t n = rows.i1 - rows.i0;
      rows.stride_j = n, rows.stride_k = (rows.j1 - rows.j0) * n;
      buffer.assign(rows.stride_k * (rows.kb - rows.ka), 0.0f);
      rows.out = buffer.data();
      sum_tile(map.weighted, size, rows);
      // Voxel (i, j, k) of the summing is voxel c of the map, c[order[a]]
      // its a-th coordinate.
      uint64_t step[3];
      for (int a = 0; a < 3; ++a) step[a] = order[a] == 0 ? 1 : order[a] == 1 ? own[0] : own[0] * own[1];
      const float *from = buffer.data();
      for (uint64_t k = rows.ka; k < rows.kb; ++k)
        for (uint64_t j = rows.j0; j < rows.j1; ++j) {
          const uint64_t c[3] = {rows.i0, j, k};
          uint64_t at = 0;
          for (int a = 0; a < 3; ++a) at += (order[a] == 2 ? c[a] - k0 : c[a]) * step[a];
          for (uint64_t i = 0; i < n; ++i, ++from) out[at + i * step[0]] = *from;
        }
    }
  });
}

}  // namespace

void SumSlab(const Tomomap &map, const uint64_t size[3], uint64_t k0, uint64_t k1, float *out, unsigned threads,
             SumUnits units) {
  const SumTileFn sum_tile = PickSumTile(units);
  if (map.order[0] != 0 || map.order[1] != 1) {
    // In the summing's order.
    uint64_t along[3];
    for (int a = 0; a < 3; ++a) along[a] = size[map.order[a]];
    return SumSlabAlong(map, along, k0, k1, out, threads, sum_tile);
  }
  const uint64_t nx = size[0], ny = size[1];
  const uint64_t tj = (ny + kTileJ - 1) / kTileJ, tk = (k1 - k0 + kTileK - 1) / kTileK;
  // Tiles near the map's edges meet fewer projections: each thread takes
  // the next tile when it has finished one. A tile is summed the same way
  // by any thread.
  ParallelFor(tj * tk, threads, [&](NextItem &next) {
    for (uint64_t t; next(t);) {
      const uint64_t j0 = t % tj * kTileJ, ka = k0 + t / tj * kTileK;
      const uint64_t j1 = std::min(ny, j0 + kTileJ), kb = std::min(k1, ka + kTileK);
      for (uint64_t k = ka; k < kb; ++k) std::fill_n(out + ((k - k0) * ny + j0) * nx, (j1 - j0) * nx, 0.0f);
      sum_tile(map.weighted, size, TileRows{0, nx, j0, j1, ka, kb, out + ((ka - k0) * ny + j0) * nx, nx, ny * nx});
    }
  });
}

}  // namespace y7::reconmap
