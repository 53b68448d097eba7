// The weights by which the weighting multiplies a projection's transform:
// the ramp of mode 2 (the table of its band-limited kernel, the roll-off),
// the inverse transfer function of mode 1 (sums of sincs over the
// projections, with their vector forms), and the gains that make frames of
// cubic spline samples as sharp as the projection.
//
// Frequencies: a projection's frequency k (cycles per projection pixel)
// stands for the specimen frequency K = A (k, 0) (cycles per map pixel),
// since k . (A^T c) = (A k) . c. The central plane of projection j is
// {K : (A_j^-1 K)_z = 0}, so (A_j^-1 K)_z is the distance of K from it over
// image j's scale: row 2 of A_j^-1 made unit gives the distance itself.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "weighting.h"

namespace y7::reconmap {
namespace {

constexpr double kPi = std::numbers::pi;

// Frequency of index j on an axis of n points in natural order.
double Freq(uint64_t j, uint64_t n) {
  return j < n - n / 2 ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(n);
}

// Plane normal of projection j: row 2 of its inverse, unit length.
void Normal(const TomotransferElem &e, double n[3]) {
  const double l = std::hypot(e.Ainv[6], e.Ainv[7], e.Ainv[8]);
  for (int i = 0; i < 3; ++i) n[i] = l > 0 ? e.Ainv[6 + i] / l : 0;
}

// Eigenvector of the smallest eigenvalue of a symmetric 3 x 3 matrix
// (cyclic Jacobi rotations).
void SmallestEigenvector(double s[9], double v[3]) {
  double V[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = s[1] * s[1] + s[2] * s[2] + s[5] * s[5];
    if (off < 1e-30) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        const double apq = s[p * 3 + q];
        if (std::abs(apq) < 1e-300) continue;
        const double theta = (s[q * 3 + q] - s[p * 3 + p]) / (2 * apq);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        for (int k = 0; k < 3; ++k) {  // s := J^T s J
          const double skp = s[k * 3 + p], skq = s[k * 3 + q];
          s[k * 3 + p] = c * skp - sn * skq;
          s[k * 3 + q] = sn * skp + c * skq;
        }
        for (int k = 0; k < 3; ++k) {
          const double spk = s[p * 3 + k], sqk = s[q * 3 + k];
          s[p * 3 + k] = c * spk - sn * sqk;
          s[q * 3 + k] = sn * spk + c * sqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = V[k * 3 + p], vkq = V[k * 3 + q];
          V[k * 3 + p] = c * vkp - sn * vkq;
          V[k * 3 + q] = sn * vkp + c * vkq;
        }
      }
  }
  int m = 0;
  for (int i = 1; i < 3; ++i)
    if (s[i * 4] < s[m * 4]) m = i;
  for (int i = 0; i < 3; ++i) v[i] = V[i * 3 + m];
}

// sin and cos of a + t step for t in [0, m): exact every kLong points, by
// the angle sum with the steps of kRun points in between and with the short
// steps within those (a few units in the last place from the exact values),
// so that a long run (a line of the weighting thousands long) costs a call
// in kLong, a short one about a call in kRun.
void SinCosRun(double a, double step, uint64_t m, double *s, double *c) {
  constexpr uint64_t kRun = 16, kRuns = 16, kLong = kRun * kRuns;
  double rs[kRun], rc[kRun], bs[kRuns], bc[kRuns];
  for (uint64_t r = 0; r < kRun; ++r) {
    rs[r] = std::sin(static_cast<double>(r) * step);
    rc[r] = std::cos(static_cast<double>(r) * step);
  }
  const uint64_t runs = std::min(kRuns, (m + kRun - 1) / kRun);
  for (uint64_t q = 0; q < runs; ++q) {
    bs[q] = std::sin(static_cast<double>(q * kRun) * step);
    bc[q] = std::cos(static_cast<double>(q * kRun) * step);
  }
  for (uint64_t t0 = 0; t0 < m; t0 += kLong) {
    const double at = a + static_cast<double>(t0) * step, sl = std::sin(at), cl = std::cos(at);
    for (uint64_t q = 0, t1 = t0; q < kRuns && t1 < m; ++q, t1 += kRun) {
      const double sa = q == 0 ? sl : sl * bc[q] + cl * bs[q], ca = q == 0 ? cl : cl * bc[q] - sl * bs[q];
      for (uint64_t r = 0; r < kRun && t1 + r < m; ++r) {
        s[t1 + r] = sa * rc[r] + ca * rs[r];
        c[t1 + r] = ca * rc[r] - sa * rs[r];
      }
    }
  }
}

// Cosine roll-off over the last fifth of the band up to Nyquist. A fifth of
// the frequencies of a transform lie in that band, and a cosine for each
// took as long as the rest of their weight: the roll-off is read from the
// cubic through its values and slopes at 1024 points of the band, within
// 1e-13 of the cosine.
constexpr double kRollFrom = 0.4, kRollTo = 0.5;
constexpr int kRollPoints = 1024;

// Value and slope (per point) at t = j / kRollPoints of the band.
const std::array<double, 2> *RolloffTable() {
  static const std::vector<std::array<double, 2>> table = [] {
    std::vector<std::array<double, 2>> t(kRollPoints + 1);
    for (int j = 0; j <= kRollPoints; ++j) {
      const double a = kPi * j / kRollPoints;
      t[j] = {0.5 * (1.0 + std::cos(a)), -0.5 * kPi / kRollPoints * std::sin(a)};
    }
    return t;
  }();
  return table.data();
}

double Rolloff(double r) {
  constexpr double r0 = kRollFrom, r1 = kRollTo;
  constexpr int kPoints = kRollPoints;
  if (r <= r0) return 1.0;
  if (r >= r1) return 0.0;
  const std::array<double, 2> *table = RolloffTable();
  const double t = (r - r0) / (r1 - r0) * kPoints;
  const int j = std::min(static_cast<int>(t), kPoints - 1);
  const double u = t - j, v = 1 - u;
  const auto &a = table[static_cast<size_t>(j)], &b = table[static_cast<size_t>(j) + 1];
  // Hermite's cubic on [j, j + 1].
  return (a[0] * (1 + 2 * u) + a[1] * u) * v * v + (b[0] * (3 - 2 * u) - b[1] * v) * u * u;
}

// Adds w sin(s) / s (w where s is 0) at s = s0 + x step to row[x], x in
// [from, n), with sin(s) from those of s0 and of x step.
inline void SincRowPlain(double *__restrict row, uint64_t from, uint64_t n, double w, double s0, double step,
                         double sv, double cv, const double *__restrict xs, const double *__restrict xc) {
  for (uint64_t x = from; x < n; ++x) {
    const double s = s0 + static_cast<double>(x) * step;
    const bool zero = std::abs(s) < 1e-9;
    const double sn = sv * xc[x] + cv * xs[x];
    row[x] += w * (zero ? 1.0 : sn) / (zero ? 1.0 : s);
  }
}

#if defined(__x86_64__)
// The same four columns at a time, by the same operations in the same
// order: the values do not depend on which of the two computed them.
__attribute__((target("avx2"))) void SincRowAvx2(double *__restrict row, uint64_t n, double w, double s0,
                                                 double step, double sv, double cv, const double *__restrict xs,
                                                 const double *__restrict xc) {
  const __m256d vw = _mm256_set1_pd(w), vs0 = _mm256_set1_pd(s0), vstep = _mm256_set1_pd(step);
  const __m256d vsv = _mm256_set1_pd(sv), vcv = _mm256_set1_pd(cv), one = _mm256_set1_pd(1.0);
  const __m256d tiny = _mm256_set1_pd(1e-9), sign = _mm256_set1_pd(-0.0), lane = _mm256_setr_pd(0, 1, 2, 3);
  uint64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256d fx = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x)), lane);
    const __m256d s = _mm256_add_pd(vs0, _mm256_mul_pd(fx, vstep));
    const __m256d zero = _mm256_cmp_pd(_mm256_andnot_pd(sign, s), tiny, _CMP_LT_OQ);
    const __m256d sn = _mm256_add_pd(_mm256_mul_pd(vsv, _mm256_loadu_pd(xc + x)),
                                     _mm256_mul_pd(vcv, _mm256_loadu_pd(xs + x)));
    const __m256d v = _mm256_div_pd(_mm256_mul_pd(vw, _mm256_blendv_pd(sn, one, zero)), _mm256_blendv_pd(s, one, zero));
    _mm256_storeu_pd(row + x, _mm256_add_pd(_mm256_loadu_pd(row + x), v));
  }
  SincRowPlain(row, x, n, w, s0, step, sv, cv, xs, xc);
}

// Eight columns at a time, again by the same operations in the same order.
// The sums of the mode 1 weight, over every pair of projections at each
// frequency of a window, take most of the weighting of a thin map; this
// halves them.
__attribute__((target("avx512f"))) void SincRowAvx512(double *__restrict row, uint64_t n, double w, double s0,
                                                      double step, double sv, double cv, const double *__restrict xs,
                                                      const double *__restrict xc) {
  const __m512d vw = _mm512_set1_pd(w), vs0 = _mm512_set1_pd(s0), vstep = _mm512_set1_pd(step);
  const __m512d vsv = _mm512_set1_pd(sv), vcv = _mm512_set1_pd(cv), one = _mm512_set1_pd(1.0);
  const __m512d tiny = _mm512_set1_pd(1e-9), eight = _mm512_set1_pd(8.0);
  __m512d fx = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
  uint64_t x = 0;
  for (; x + 8 <= n; x += 8, fx = _mm512_add_pd(fx, eight)) {
    const __m512d s = _mm512_add_pd(vs0, _mm512_mul_pd(fx, vstep));
    const __mmask8 zero = _mm512_cmp_pd_mask(_mm512_abs_pd(s), tiny, _CMP_LT_OQ);
    const __m512d sn = _mm512_add_pd(_mm512_mul_pd(vsv, _mm512_loadu_pd(xc + x)),
                                     _mm512_mul_pd(vcv, _mm512_loadu_pd(xs + x)));
    const __m512d v = _mm512_div_pd(_mm512_mul_pd(vw, _mm512_mask_blend_pd(zero, sn, one)),
                                    _mm512_mask_blend_pd(zero, s, one));
    _mm512_storeu_pd(row + x, _mm512_add_pd(_mm512_loadu_pd(row + x), v));
  }
  SincRowPlain(row, x, n, w, s0, step, sv, cv, xs, xc);
}
#endif

void SincRow(double *row, uint64_t n, double w, double s0, double step, double sv, double cv, const double *xs,
             const double *xc) {
#if defined(__x86_64__)
  if (HasAvx512()) return SincRowAvx512(row, n, w, s0, step, sv, cv, xs, xc);
  if (HasAvx2()) return SincRowAvx2(row, n, w, s0, step, sv, cv, xs, xc);
#endif
  SincRowPlain(row, 0, n, w, s0, step, sv, cv, xs, xc);
}

// A row of the ramp's weight at the columns' frequencies fx and the row's
// fy: the table's cubic at |dir . f| over the slope (or the ramp of the row
// or of each column, where it runs along one axis), times the roll-off
// where roll is set, the column's gain and the scale; its points lie where
// fx^2 + fy^2 < 1/4.
struct RampRow {
  const double *fx, *gain;
  const Ramp *ramp;
  const RampTable *table;
  const double *along;  // the ramp of each column, or of the row (row_along); none: the table's
  bool row_along;
  double fy, fy2, scale, inverse;
};

// The ramp of the row at column x, by the table or along.
[[gnu::always_inline]] inline double RampAt(const RampRow &r, uint64_t x) {
  if (r.along) return r.along[r.row_along ? 0 : x];
  return r.table->At(r.ramp->Perp(r.fx[x], r.fy) * r.inverse);
}

// Columns [from, to) of the row, one at a time.
void RampRowPlain(const RampRow &r, bool roll, uint64_t from, uint64_t to, float *out) {
  for (uint64_t x = from; x < to; ++x) {
    const double fx = r.fx[x];
    const double v = roll ? Rolloff(std::sqrt(fx * fx + r.fy2)) : 1.0;
    out[x] = static_cast<float>(RampAt(r, x) * v * r.gain[x] * r.scale);
  }
}

#if defined(__x86_64__)
// The four doubles from base + at[k] on, for each lane k: c[j] holds the
// j-th of each lane's four (four loads and a transpose, cheaper than four
// gathers).
__attribute__((target("avx2"))) inline void Fours(const double *base, __m128i at, __m256d c[4]) {
  const __m256d r0 = _mm256_loadu_pd(base + _mm_cvtsi128_si32(at));
  const __m256d r1 = _mm256_loadu_pd(base + _mm_extract_epi32(at, 1));
  const __m256d r2 = _mm256_loadu_pd(base + _mm_extract_epi32(at, 2));
  const __m256d r3 = _mm256_loadu_pd(base + _mm_extract_epi32(at, 3));
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20), c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31), c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Four columns at a time, by the same operations in the same order as
// RampRowPlain (the roll-off's as Rolloff's): the values do not depend on
// which of the two computed them. Returns the columns done.
__attribute__((target("avx2"))) uint64_t RampRowAvx2(const RampRow &r, bool roll, uint64_t from, uint64_t to,
                                                     float *out) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
  // Ramp::Perp's and RampTable::At's operations, in their order.
  const __m256d half = _mm256_set1_pd(0.5), intervals = _mm256_set1_pd(r.table->Intervals());
  const __m256d xx = _mm256_set1_pd(r.ramp->xx), xy = _mm256_set1_pd(r.ramp->xy);
  const __m256d fyy = _mm256_set1_pd(r.fy * r.fy * r.ramp->yy);
  const double *coef = r.along ? nullptr : r.table->Coefficients();
  const __m256d fy = _mm256_set1_pd(r.fy), fy2 = _mm256_set1_pd(r.fy2), inverse = _mm256_set1_pd(r.inverse);
  const __m256d scale = _mm256_set1_pd(r.scale);
  const __m256d r0 = _mm256_set1_pd(kRollFrom), r1 = _mm256_set1_pd(kRollTo);
  const __m256d band = _mm256_set1_pd(kRollTo - kRollFrom), points = _mm256_set1_pd(kRollPoints);
  const __m256d three = _mm256_set1_pd(3.0);
  const __m128i last = _mm_set1_epi32(kRollPoints - 1), first = _mm_setzero_si128();
  const double *table = RolloffTable()->data();
  uint64_t x = from;
  for (; x + 4 <= to; x += 4) {
    const __m256d fx = _mm256_loadu_pd(r.fx + x);
    __m256d h;
    if (r.along) {
      h = r.row_along ? _mm256_set1_pd(r.along[0]) : _mm256_loadu_pd(r.along + x);
    } else {
      const __m256d q = _mm256_add_pd(
          _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(fx, fx), xx),
                        _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(two, fx), fy), xy)),
          fyy);
      const __m256d nu = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_max_pd(q, zero)), inverse);
      const __m256d at = _mm256_mul_pd(_mm256_min_pd(nu, half), intervals);
      const __m128i i = _mm_slli_epi32(_mm256_cvttpd_epi32(at), 2);
      const __m256d f = _mm256_sub_pd(at, _mm256_cvtepi32_pd(_mm_srli_epi32(i, 2)));
      __m256d c[4];
      Fours(coef, i, c);
      const __m256d inner = _mm256_add_pd(c[2], _mm256_mul_pd(f, c[3]));
      h = _mm256_add_pd(c[0], _mm256_mul_pd(f, _mm256_add_pd(c[1], _mm256_mul_pd(f, inner))));
    }
    if (roll) {
      const __m256d rr = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(fx, fx), fy2));
      const __m256d t = _mm256_mul_pd(_mm256_div_pd(_mm256_sub_pd(rr, r0), band), points);
      // The index within the table for every lane; the lanes at or below
      // the band or beyond it take 1 or 0 below.
      const __m128i j = _mm_max_epi32(_mm_min_epi32(_mm256_cvttpd_epi32(t), last), first);
      const __m256d u = _mm256_sub_pd(t, _mm256_cvtepi32_pd(j)), v = _mm256_sub_pd(one, u);
      const __m128i at = _mm_slli_epi32(j, 1);
      __m256d ab[4];  // the values and slopes at j and j + 1
      Fours(table, at, ab);
      const __m256d a0 = ab[0], a1 = ab[1], b0 = ab[2], b1 = ab[3];
      const __m256d u2 = _mm256_mul_pd(two, u);
      const __m256d a = _mm256_add_pd(_mm256_mul_pd(a0, _mm256_add_pd(one, u2)), _mm256_mul_pd(a1, u));
      const __m256d b = _mm256_sub_pd(_mm256_mul_pd(b0, _mm256_sub_pd(three, u2)), _mm256_mul_pd(b1, v));
      __m256d w = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(a, v), v), _mm256_mul_pd(_mm256_mul_pd(b, u), u));
      w = _mm256_blendv_pd(w, one, _mm256_cmp_pd(rr, r0, _CMP_LE_OQ));
      w = _mm256_blendv_pd(w, zero, _mm256_cmp_pd(rr, r1, _CMP_GE_OQ));
      h = _mm256_mul_pd(h, w);
    }
    const __m256d value = _mm256_mul_pd(_mm256_mul_pd(h, _mm256_loadu_pd(r.gain + x)), scale);
    _mm_storeu_ps(out + x, _mm256_cvtpd_ps(value));
  }
  return x;
}
#endif

// Columns [from, to) of the row.
void RampRowColumns(const RampRow &r, bool roll, uint64_t from, uint64_t to, float *out) {
#if defined(__x86_64__)
  if (HasAvx2()) from = RampRowAvx2(r, roll, from, to, out);
#endif
  RampRowPlain(r, roll, from, to, out);
}

// The slab transfer function of projection i on the half-complex grid
// (hx x py), rows in natural order, its first `rows` rows (a column's
// weight is even in the frequency: the rows of the negative frequencies
// beyond the middle one are never read). Each term of the sum over the
// projections is a sinc of a distance that is affine in the frequency:
// its sine at (x, y) comes from those of the row's and of the column's
// parts, computed once for each projection of the sum.
void Transfer(const Tomomap &map, uint64_t i, uint64_t px, uint64_t py, uint64_t rows, std::vector<double> &h) {
  const uint64_t hx = px / 2 + 1;
  const double body = std::bit_cast<double>(map.setup.words[TomomapWordBody]);
  const bool slab = std::bit_cast<double>(map.setup.words[TomomapWordSlab]) != 0;
  const double bwid = std::bit_cast<double>(map.setup.words[TomomapWordBwid]);
  std::fill_n(h.begin(), hx * rows, 0.0);
  std::vector<double> xs(hx), xc(hx), ys(rows), yc(rows);
  const TomotransferElem &ei = map.transfer[i];
  for (uint64_t j = 0; j < map.count; ++j) {
    const TomotransferElem &ej = map.transfer[j];
    // Thickness crossed along projection j: body, or body over the cosine of
    // its direction for a slab.
    const double fsh = slab ? std::hypot(ej.A[2], ej.A[5], ej.A[8]) / std::abs(ej.A[8]) : 1.0;
    const double w = std::isfinite(fsh) ? fsh : 1.0;
    const double a = body * w, k = kPi * a, g = a * bwid;
    // The distance of the specimen frequency K = A_i (fx, fy, 0) from the
    // central plane of projection j along the plane's unit normal, qx fx +
    // qy fy: row 2 of A_j^-1 is that normal over image j's scale, which
    // would take the image's frequencies for the specimen's.
    double n[3];
    Normal(ej, n);
    const double qx = n[0] * ei.A[0] + n[1] * ei.A[3] + n[2] * ei.A[6];
    const double qy = n[0] * ei.A[1] + n[1] * ei.A[4] + n[2] * ei.A[7];
    const double dx = qx / static_cast<double>(px);
    const double step = k * dx;
    // Along the row the distance changes by less than rounding can tell.
    const bool flat = std::abs(dx) * static_cast<double>(hx) * std::max(k, std::abs(g)) < 1e-9;
    // The rows' phases k Freq(y) qy / py: from 0 up, then from -py/2 up.
    const double ystep = k * qy / static_cast<double>(py);
    // Of the rows from -py/2 up, the first `rows - up` are taken.
    const uint64_t up = std::min(py - py / 2, rows), below = rows - up;
    const double down = -static_cast<double>(py / 2) * ystep;
    SinCosRun(0, ystep, up, ys.data(), yc.data());
    SinCosRun(down, ystep, below, ys.data() + up, yc.data() + up);
    if (hx == 1 && !(g > 0)) {
      // A single column (a line along y): the sinc of the rows' phases,
      // computed down the column.
      SincRow(h.data(), up, w, 0, ystep, 0, 1, ys.data(), yc.data());
      SincRow(h.data() + up, below, w, down, ystep, 0, 1, ys.data() + up, yc.data() + up);
      continue;
    }
    if (!flat) SinCosRun(0, step, hx, xs.data(), xc.data());
    for (uint64_t y = 0; y < rows; ++y) {
      const double d0 = Freq(y, py) / static_cast<double>(py) * qy;
      const double s0 = k * d0, sv = ys[y], cv = yc[y];
      double *row = h.data() + y * hx;
      if (flat) {
        // The plane of projection j contains the frequency x axis of this
        // one (both tilted about it): the row is constant.
        double v = std::abs(s0) < 1e-9 ? w : w * sv / s0;
        if (g > 0) v *= std::exp(-kPi * (d0 * g) * (d0 * g));
        for (uint64_t x = 0; x < hx; ++x) row[x] += v;
        continue;
      }
      if (!(g > 0)) {
        SincRow(row, hx, w, s0, step, sv, cv, xs.data(), xc.data());
        continue;
      }
      for (uint64_t x = 0; x < hx; ++x) {
        const double s = s0 + static_cast<double>(x) * step;
        double v = std::abs(s) < 1e-9 ? w : w * (sv * xc[x] + cv * xs[x]) / s;
        const double t = (d0 + static_cast<double>(x) * dx) * g;
        row[x] += v * std::exp(-kPi * t * t);
      }
    }
  }
}

// The gains along an image axis of n points, at the frequencies of indices
// [0, count), that make a frame of cubic spline samples as sharp as the
// projection itself, for frame samples whose fractions along the axis
// change by `spread` (at most 1/2) from one sample to the next in the frame.
// On the projection's own grid (spread 0 and a whole-pixel start, on_grid)
// the samples need only the spline's coefficients: the samples divided by
// the spectrum of the sampled B-spline, sum_m sinc^4(f + m), so that the
// spline passes through them. Elsewhere the spline passes on a frequency f
// with the B-spline's own response: where neighbouring samples fall at
// different fractions (spread of a quarter pixel or more), sinc^4(f) on
// average, which the gain makes 1; where the fraction stays nearly the same
// over many samples (a frame turned by a small angle), each stretch of the
// frame has the response of its fraction, sum_m sinc^8(f + m) in power on
// average over the stretches, which the gain makes 1. In between, the
// gains are mixed.
std::vector<double> SplineGains(uint64_t n, uint64_t count, double spread, bool on_grid) {
  std::vector<double> g(count);
  const double mix = std::min(1.0, spread / 0.25);
  for (uint64_t j = 0; j < count; ++j) {
    // The gain is even in the frequency.
    if (const uint64_t mirror = n - j; j >= n - n / 2 && mirror < j) {
      g[j] = g[mirror];
      continue;
    }
    const double f = Freq(j, n) / static_cast<double>(n);
    if (on_grid) {
      g[j] = 3.0 / (2.0 + std::cos(2 * kPi * f));
      continue;
    }
    // sin(pi (f + m)) is +-sin(pi f): one sine for all the aliases m (at
    // f = 0 the aliases are 0 and the sinc 1).
    const double sine = std::sin(kPi * f);
    auto sinc2 = [&](int m) {
      if (f == 0) return m == 0 ? 1.0 : 0.0;
      const double s = sine / (kPi * (f + m));
      return s * s;
    };
    double power = 0;
    for (int m = -3; m <= 3; ++m) {
      const double s2 = sinc2(m), s4 = s2 * s2;
      power += s4 * s4;
    }
    const double s2 = sinc2(0), b = 1.0 / (s2 * s2), a = 1.0 / std::sqrt(power);
    // The mixes at their ends are the gains themselves.
    g[j] = mix == 0 ? a : mix == 1 ? b : std::pow(a, 1 - mix) * std::pow(b, mix);
  }
  return g;
}

}  // namespace

RampTable::RampTable(uint64_t reach, WeightScratch &scratch) : m_(static_cast<double>(Length(reach))) {
  std::vector<double> &coef = scratch.ramp;
  if (scratch.ramp_reach != reach) {
    const uint64_t m = Length(reach), half = m / 2;
    // The cosine of a whole circle, its second half the mirror of the
    // first.
    std::vector<double> cosine(m), sine(half + 1), h(half + 4);
    SinCosRun(0, 2 * kPi / static_cast<double>(m), half + 1, sine.data(), cosine.data());
    for (uint64_t j = half + 1; j < m; ++j) cosine[j] = cosine[m - j];
    // h[k + 1] = H(k / m), the samples beyond [0, 1/2] by symmetry; the
    // angle n k / m steps by 2 k / m, less than a circle. The kernel's
    // samples 2 / (pi^2 n^2) of the odd n go into the sines' array, which
    // has served; the sums of kSums frequencies go side by side, each in
    // its own order.
    double *const kernel = sine.data();
    for (uint64_t n = 1; n <= reach; n += 2) kernel[n / 2] = 2.0 / (kPi * kPi * static_cast<double>(n * n));
    constexpr uint64_t kSums = 4;
    uint64_t k = 0;
    for (; k + kSums <= half + 1; k += kSums) {
      double v[kSums];
      uint64_t at[kSums];
      for (uint64_t s = 0; s < kSums; ++s) v[s] = 0.25, at[s] = k + s;
      for (uint64_t n = 1; n <= reach; n += 2) {
        const double c = kernel[n / 2];
        for (uint64_t s = 0; s < kSums; ++s) {
          v[s] -= c * cosine[at[s]];
          at[s] += 2 * (k + s);
          if (at[s] >= m) at[s] -= m;
        }
      }
      for (uint64_t s = 0; s < kSums; ++s) h[k + s + 1] = v[s];
    }
    for (; k <= half; ++k) {
      double v = 0.25;
      for (uint64_t n = 1, at = k; n <= reach; n += 2) {
        v -= kernel[n / 2] * cosine[at];
        at += 2 * k;
        if (at >= m) at -= m;
      }
      h[k + 1] = v;
    }
    h[0] = h[2];
    h[half + 2] = h[half];
    h[half + 3] = h[half - 1];
    coef.resize(4 * (half + 1));
    for (uint64_t i = 0; i <= half; ++i) {
      const double *q = h.data() + i;
      double *c = coef.data() + 4 * i;
      c[0] = q[1];
      c[1] = -q[0] / 3 - q[1] / 2 + q[2] - q[3] / 6;
      c[2] = q[0] / 2 - q[1] + q[2] / 2;
      c[3] = -q[0] / 6 + q[1] / 2 - q[2] / 2 + q[3] / 6;
    }
    scratch.ramp_reach = reach;
  }
  coef_ = coef.data();
}

uint64_t KernelReach(const Tomomap &map, uint64_t index, const double axis[3]) {
  return RampAxis(Ramp(map.transfer[index].A, axis), map.proj[index].size).reach;
}

void RampGeometry(const Tomomap &map, std::vector<double> &dtheta, double axis[3]) {
  // The tilt axis lies in every central plane: the direction least covered
  // by the plane normals.
  double S[9] = {};
  std::vector<std::array<double, 3>> normals(map.count);
  for (uint64_t j = 0; j < map.count; ++j) {
    Normal(map.transfer[j], normals[j].data());
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) S[r * 3 + c] += normals[j][r] * normals[j][c];
  }
  SmallestEigenvector(S, axis);
  // Angle of each normal about the axis (modulo pi) and the share of the
  // half circle each projection covers: half the gaps to its neighbours.
  double e1[3] = {1, 0, 0};
  if (std::abs(axis[0]) > 0.9) e1[0] = 0, e1[1] = 1;
  const double d = e1[0] * axis[0] + e1[1] * axis[1] + e1[2] * axis[2];
  for (int r = 0; r < 3; ++r) e1[r] -= d * axis[r];
  const double l = std::hypot(e1[0], e1[1], e1[2]);
  for (double &v : e1) v /= l;
  const double e2[3] = {axis[1] * e1[2] - axis[2] * e1[1], axis[2] * e1[0] - axis[0] * e1[2],
                        axis[0] * e1[1] - axis[1] * e1[0]};
  const uint64_t n = map.count;
  std::vector<std::pair<double, uint64_t>> angle(n);
  for (uint64_t j = 0; j < n; ++j) {
    const auto &v = normals[j];
    double t = std::atan2(v[0] * e2[0] + v[1] * e2[1] + v[2] * e2[2], v[0] * e1[0] + v[1] * e1[1] + v[2] * e1[2]);
    t = std::fmod(t + 2 * kPi, kPi);
    angle[j] = {t, j};
  }
  std::sort(angle.begin(), angle.end());
  dtheta.assign(n, kPi);
  if (n < 2) return;
  std::vector<double> gap(n);  // gap[m]: from sorted m to m + 1 (the last wraps round)
  for (uint64_t m = 0; m + 1 < n; ++m) gap[m] = angle[m + 1].first - angle[m].first;
  gap[n - 1] = angle[0].first + kPi - angle[n - 1].first;
  std::vector<double> inner(gap.begin(), gap.end() - 1);
  std::nth_element(inner.begin(), inner.begin() + static_cast<long>(inner.size() / 2), inner.end());
  const double median = inner[inner.size() / 2];
  // A wide wrap-round gap is the missing wedge, not a neighbour.
  if (gap[n - 1] > 2 * median) gap[n - 1] = median;
  for (uint64_t m = 0; m < n; ++m) dtheta[angle[m].second] = 0.5 * (gap[m] + gap[(m + n - 1) % n]);
}

Weigher::Weigher(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                 const FramePlan &plan, const RampTable &table, uint64_t gx, uint64_t gy, std::vector<double> &h,
                 uint64_t rows)
    : ramp_(map.transfer[index].A, axis), table_(table), gx_(gx), gy_(gy), hx_(gx / 2 + 1), h_(h) {
  const TomomapProj &p = map.proj[index];
  // The frame's steps follow the summing's rows: map x, or the axis a
  // narrow map is summed along.
  const TomotransferElem e = Laid(map, index);
  transfer_ = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer;
  const uint64_t used = rows == 0 ? gy : std::min(rows, gy);
  // A projection resampled into a frame is kept as the coefficients of its
  // cubic spline; on its own grid it is kept as it is.
  const bool resampled = plan.aligned && !(e.A[0] == 1.0 && e.A[1] == 0.0);
  // How far the fraction of a frame sample along each image axis moves
  // from one sample to the next along the frame's steps (du, dw); where
  // the steps and the frame's point (0, 0) are whole pixels along an
  // axis, every sample lies on the projection's own grid.
  auto off = [](double v) { return std::abs(v - std::nearbyint(v)); };
  const double ax = e.A[0] * plan.sub, ay = e.A[1] * plan.sub, step = std::hypot(ax, ay);
  const double spread_x = std::max(off(ax), off(-ay / step)), spread_y = std::max(off(ay), off(ax / step));
  const bool grid_x = spread_x < 1e-9 && off(p.origin[0]) < 1e-9, grid_y = spread_y < 1e-9 && off(p.origin[1]) < 1e-9;
  gains_x_ = resampled ? SplineGains(gx, hx_, spread_x, grid_x) : std::vector<double>(hx_, 1.0);
  gains_y_ = resampled ? SplineGains(gy, used, spread_y, grid_y) : std::vector<double>(used, 1.0);
  if (transfer_) {
    Grow(h_, hx_ * used);
    Transfer(map, index, gx, gy, used, h_);
    body_ = std::bit_cast<double>(map.setup.words[TomomapWordBody]);
    bthr_ = std::bit_cast<double>(map.setup.words[TomomapWordBthr]);
  } else {
    slope_ = RampAxis(ramp_, p.size).slope;
    inverse_ = slope_ > 0 ? 1 / slope_ : 0;
    freq_x_.resize(hx_);
    for (uint64_t x = 0; x < hx_; ++x) freq_x_[x] = static_cast<double>(x) / static_cast<double>(gx_);
    scale_ = dtheta[index];
    // A ramp along one image axis (the tilt axis along the other, as the
    // padding takes it) is the table's value at that axis's frequency:
    // once per row or column.
    if (slope_ > 0 && ramp_.xx < 1e-12 * ramp_.yy) {
      along_.resize(used);
      for (uint64_t y = 0; y < used; ++y)
        along_[y] = table_.At(std::abs(Freq(y, gy) / static_cast<double>(gy)) * std::sqrt(ramp_.yy) * inverse_);
      along_y_ = true;
    } else if (slope_ > 0 && ramp_.yy < 1e-12 * ramp_.xx) {
      along_.resize(hx_);
      for (uint64_t x = 0; x < hx_; ++x)
        along_[x] = table_.At(static_cast<double>(x) / static_cast<double>(gx) * std::sqrt(ramp_.xx) * inverse_);
    }
  }
}

void Weigher::Row(uint64_t y, float *row) const {
  const double *gx = gains_x_.data(), gy = gains_y_[y];
  if (transfer_) {
    // Divided by the body as well, so that the map comes out in densities.
    const double *h = h_.data() + y * hx_;
    for (uint64_t x = 0; x < hx_; ++x) row[x] = static_cast<float>(gx[x] * gy / (body_ * std::max(bthr_, h[x])));
    return;
  }
  const double fy = Freq(y, gy_) / static_cast<double>(gy_), fy2 = fy * fy, scale = scale_ * slope_ * gy;
  const double *fxs = freq_x_.data();
  // Nothing beyond the roll-off's band, which ends within the row once
  // it is reached; within it |dir . f| <= |f| < 1/2. Along the row fx
  // grows, and with it fx^2 + fy^2: the columns within the band's start
  // (where the roll-off is 1) come first, then those within the band.
  uint64_t inner = 0, end = 0;
  if (slope_ != 0) {
    auto first = [&](double bound, bool strict) {
      return static_cast<uint64_t>(std::partition_point(fxs, fxs + hx_, [&](double fx) {
                                     const double r2 = fx * fx + fy2;
                                     return strict ? r2 < bound : r2 <= bound;
                                   }) -
                                   fxs);
    };
    end = first(0.25, true), inner = std::min(first(0.16, false), end);
    const bool along = !along_.empty();
    const RampRow r{.fx = fxs,
                    .gain = gx,
                    .ramp = &ramp_,
                    .table = &table_,
                    .along = along ? along_.data() + (along_y_ ? y : 0) : nullptr,
                    .row_along = along_y_,
                    .fy = fy,
                    .fy2 = fy2,
                    .scale = scale,
                    .inverse = inverse_};
    RampRowColumns(r, false, 0, inner, row);
    RampRowColumns(r, true, inner, end, row);
  }
  std::fill(row + end, row + hx_, 0.0f);
}

void Multiply(const Weigher &weigher, uint64_t gy, std::vector<float> &spectrum, std::vector<float> &row) {
  const uint64_t hx = weigher.Columns();
  row.resize(hx);
  for (uint64_t y = 0; y < gy; ++y) {
    weigher.Row(y, row.data());
    float *c = spectrum.data() + 2 * y * hx;
    for (uint64_t x = 0; x < hx; ++x) {
      c[2 * x] *= row[x];
      c[2 * x + 1] *= row[x];
    }
  }
}

}  // namespace y7::reconmap
