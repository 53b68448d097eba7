// Weighting of the projections: each one padded, transformed, multiplied by
// the weight of its mode and transformed back.
//
// Frequencies: a projection's frequency k (cycles per projection pixel)
// stands for the specimen frequency K = A (k, 0) (cycles per map pixel),
// since k . (A^T c) = (A k) . c. The central plane of projection j is
// {K : (A_j^-1 K)_z = 0}, so (A_j^-1 K)_z is the distance of K from it.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "internal.h"
#include "y7/fourier.h"

namespace y7::reconmap {
namespace {

constexpr double kPi = std::numbers::pi;

// The largest whole number at most v, for |v| < 2^63 (without a call).
inline int64_t Floor(double v) {
  const auto i = static_cast<int64_t>(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}

// Frequency of index j on an axis of n points in natural order.
double Freq(uint64_t j, uint64_t n) {
  return j < n - n / 2 ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(n);
}

void Mul3(const double a[9], const double b[9], double out[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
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

// The ramp mode's |K_perp| at projection frequency (fx, fy): K = A (fx, fy, 0)
// is linear in the frequency, and so is its part across the axis, whose
// length is the square root of a quadratic form.
struct Ramp {
  double xx = 0, xy = 0, yy = 0;
  Ramp(const double A[9], const double axis[3]) {
    double cx[3], cy[3];
    for (int r = 0; r < 3; ++r) cx[r] = A[r * 3], cy[r] = A[r * 3 + 1];
    const double dx = cx[0] * axis[0] + cx[1] * axis[1] + cx[2] * axis[2];
    const double dy = cy[0] * axis[0] + cy[1] * axis[1] + cy[2] * axis[2];
    for (int r = 0; r < 3; ++r) cx[r] -= dx * axis[r], cy[r] -= dy * axis[r];
    xx = cx[0] * cx[0] + cx[1] * cx[1] + cx[2] * cx[2];
    xy = cx[0] * cy[0] + cx[1] * cy[1] + cx[2] * cy[2];
    yy = cy[0] * cy[0] + cy[1] * cy[1] + cy[2] * cy[2];
  }
  double Perp(double fx, double fy) const { return std::sqrt(std::max(0.0, fx * fx * xx + 2 * fx * fy * xy + fy * fy * yy)); }
};

// The direction across the axis in a projection of n[0] x n[1] pixels and
// how far the ramp's kernel reaches along it. The tilt axis lies in every
// central plane, so the quadratic form of Ramp is (l . f)^2 for an image
// direction l, |K_perp| = |l| |dir . f|; where the projections share no
// axis exactly, the form's larger axis stands for l. The kernel reaches
// half as far as two pixels of the projection lie apart along dir: along
// each image axis no further than half the projection's size, which the
// padded array holds beyond the projection on either side at least. So a
// weighted value anywhere in the projection takes in what its kernel
// reaches of the projection and its continued edges, never what lies round
// the padded array's ends, and is the same in any padded array or tile.
struct RampAxis {
  double slope = 0;        // |l|
  double dir[2] = {1, 0};  // l / |l|
  uint64_t reach = 0;      // pixels along dir
  RampAxis(const Ramp &r, const uint64_t n[2]) {
    const double mean = (r.xx + r.yy) / 2, d = std::hypot((r.xx - r.yy) / 2, r.xy), top = mean + d;
    if (!(top > 0)) return;
    slope = std::sqrt(top);
    // The eigenvector of the larger eigenvalue, from the row that holds
    // more of it.
    double v[2] = {r.xy, top - r.xx};
    if (std::abs(top - r.yy) > std::abs(top - r.xx)) v[0] = top - r.yy, v[1] = r.xy;
    const double l = std::hypot(v[0], v[1]);
    if (l > 0) dir[0] = v[0] / l, dir[1] = v[1] / l;
    double chord = 1e15;
    for (int a = 0; a < 2; ++a)
      if (std::abs(dir[a]) > 0) chord = std::min(chord, static_cast<double>(n[a] - 1) / std::abs(dir[a]));
    reach = static_cast<uint64_t>(std::floor(chord / 2 + 1e-9));
  }
};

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

// The ramp |nu| (nu in cycles per sample) of a kernel cut off beyond
// `reach` samples: the band-limited ramp's samples h(0) = 1/4,
// h(n) = -1/(pi^2 n^2) for odd n, 0 for even n, whose transform
// H(nu) = 1/4 + 2 sum_{odd n <= reach} h(n) cos(2 pi n nu) is the ramp
// with a floor at zero frequency of about 1/(pi^2 reach). Transforming the
// kernel rather than sampling |nu| at a transform's frequencies makes the
// weighting a function of the frequency alone, the same on any grid: a
// projection's weighted value does not depend on how far it is padded.
// H is summed at nu = k / m, 32 samples per sample of the kernel's reach,
// and read between them by the cubic through the four samples around nu
// (H is even and of period 1), kept as its coefficients on each interval.
// A thread keeps its table from one projection to the next of the same
// reach.
class RampTable {
 public:
  RampTable() = default;
  RampTable(uint64_t reach, WeightScratch &scratch) : m_(static_cast<double>(Length(reach))) {
    std::vector<double> &coef = scratch.ramp;
    if (scratch.ramp_reach != reach) {
      const uint64_t m = Length(reach), half = m / 2;
      // The cosine of a whole circle, its second half the mirror of the
      // first.
      std::vector<double> cosine(m), sine(half + 1), h(half + 4);
      SinCosRun(0, 2 * kPi / static_cast<double>(m), half + 1, sine.data(), cosine.data());
      for (uint64_t j = half + 1; j < m; ++j) cosine[j] = cosine[m - j];
      // h[k + 1] = H(k / m), the samples beyond [0, 1/2] by symmetry; the
      // angle n k / m steps by 2 k / m, less than a circle.
      for (uint64_t k = 0; k <= half; ++k) {
        double v = 0.25;
        for (uint64_t n = 1, at = k; n <= reach; n += 2) {
          v -= 2.0 / (kPi * kPi * static_cast<double>(n * n)) * cosine[at];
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
  // H(nu) for 0 <= nu <= 1/2.
  double At(double nu) const {
    const double x = std::min(nu, 0.5) * m_;
    const auto i = static_cast<uint64_t>(x);  // x >= 0
    const double f = x - static_cast<double>(i);
    const double *c = coef_ + 4 * i;
    return c[0] + f * (c[1] + f * (c[2] + f * c[3]));
  }
  // What making the table for a kernel's reach takes at most.
  static uint64_t Bytes(uint64_t reach) {
    const uint64_t m = Length(reach);
    return (4 * (m / 2 + 1) + m + (m / 2 + 1) + m / 2 + 4) * sizeof(double);
  }

 private:
  static uint64_t Length(uint64_t reach) { return 32 * (reach + 1); }

  double m_ = 1;
  const double *coef_ = nullptr;
};

// How far the ramp's kernel reaches in projection index.
uint64_t KernelReach(const Tomomap &map, uint64_t index, const double axis[3]) {
  return RampAxis(Ramp(map.transfer[index].A, axis), map.proj[index].size).reach;
}

// Cosine roll-off over the last fifth of the band up to Nyquist. A fifth of
// the frequencies of a transform lie in that band, and a cosine for each
// took as long as the rest of their weight: the roll-off is read from the
// cubic through its values and slopes at 1024 points of the band, within
// 1e-13 of the cosine.
double Rolloff(double r) {
  constexpr double r0 = 0.4, r1 = 0.5;
  constexpr int kPoints = 1024;
  if (r <= r0) return 1.0;
  if (r >= r1) return 0.0;
  // Value and slope (per point) at t = j / kPoints of the band.
  static const std::vector<std::array<double, 2>> table = [] {
    std::vector<std::array<double, 2>> t(kPoints + 1);
    for (int j = 0; j <= kPoints; ++j) {
      const double a = kPi * j / kPoints;
      t[j] = {0.5 * (1.0 + std::cos(a)), -0.5 * kPi / kPoints * std::sin(a)};
    }
    return t;
  }();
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

// The slab transfer function of projection i on the half-complex grid
// (hx x py), rows in natural order. Each term of the sum over the
// projections is a sinc of a distance that is affine in the frequency:
// its sine at (x, y) comes from those of the row's and of the column's
// parts, computed once for each projection of the sum.
void Transfer(const Tomomap &map, uint64_t i, uint64_t px, uint64_t py, std::vector<double> &h) {
  const uint64_t hx = px / 2 + 1;
  const double body = std::bit_cast<double>(map.setup.words[TomomapWordBody]);
  const bool slab = std::bit_cast<double>(map.setup.words[TomomapWordSlab]) != 0;
  const double bwid = std::bit_cast<double>(map.setup.words[TomomapWordBwid]);
  std::fill_n(h.begin(), hx * py, 0.0);
  std::vector<double> xs(hx), xc(hx), ys(py), yc(py);
  const TomotransferElem &ei = map.transfer[i];
  for (uint64_t j = 0; j < map.count; ++j) {
    const TomotransferElem &ej = map.transfer[j];
    // Thickness crossed along projection j: body, or body over the cosine of
    // its direction for a slab.
    const double fsh = slab ? std::hypot(ej.A[2], ej.A[5], ej.A[8]) / std::abs(ej.A[8]) : 1.0;
    const double w = std::isfinite(fsh) ? fsh : 1.0;
    const double a = body * w, k = kPi * a, g = a * bwid;
    double Q[9];
    Mul3(ej.Ainv, ei.A, Q);
    const double dx = Q[6] / static_cast<double>(px);
    const double step = k * dx;
    // Along the row the distance changes by less than rounding can tell.
    const bool flat = std::abs(dx) * static_cast<double>(hx) * std::max(k, std::abs(g)) < 1e-9;
    // The rows' phases k Freq(y) Q[7] / py: from 0 up, then from -py/2 up.
    const double ystep = k * Q[7] / static_cast<double>(py);
    const uint64_t up = py - py / 2;
    const double down = -static_cast<double>(py / 2) * ystep;
    SinCosRun(0, ystep, up, ys.data(), yc.data());
    SinCosRun(down, ystep, py / 2, ys.data() + up, yc.data() + up);
    if (hx == 1 && !(g > 0)) {
      // A single column (a line along y): the sinc of the rows' phases,
      // computed down the column.
      SincRow(h.data(), up, w, 0, ystep, 0, 1, ys.data(), yc.data());
      SincRow(h.data() + up, py / 2, w, down, ystep, 0, 1, ys.data() + up, yc.data() + up);
      continue;
    }
    if (!flat) SinCosRun(0, step, hx, xs.data(), xc.data());
    for (uint64_t y = 0; y < py; ++y) {
      const double d0 = Freq(y, py) / static_cast<double>(py) * Q[7];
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

}  // namespace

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

namespace {

// Samples kept beyond the area the summing reads on every side: a voxel
// whose position lies inside that area finds its whole bilinear
// neighbourhood kept.
constexpr int64_t kKeep = 2;
// Padding beyond the projection at least, on each side: room for the kept
// margin and the reach of the interpolation.
constexpr uint64_t kPadMin = 8;

using Point = std::array<double, 2>;

// Where the eight corners of the map project in projection index (none
// without the map's size).
std::vector<Point> MapCorners(const Tomomap &map, uint64_t index) {
  std::vector<Point> corners;
  if (map.size[0] == 0) return corners;
  const TomomapProj &p = map.proj[index];
  const double *A = map.transfer[index].A;
  for (int corner = 0; corner < 8; ++corner) {
    double c[3];
    for (int k = 0; k < 3; ++k)
      c[k] = ((corner >> k) & 1 ? static_cast<double>(map.size[k]) - 1 : 0) - static_cast<double>(map.size[k] / 2);
    corners.push_back({A[0] * c[0] + A[3] * c[1] + A[6] * c[2] + p.origin[0],
                       A[1] * c[0] + A[4] * c[1] + A[7] * c[2] + p.origin[1]});
  }
  return corners;
}

std::array<int64_t, 2> WindowReach(const Tomomap &map, uint64_t index, const double axis[3]);
uint64_t LineLength(uint64_t n);

}  // namespace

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
  // between those left and right.
  const auto fx0 = static_cast<int64_t>(std::floor(f[0])) - 1, fx1 = static_cast<int64_t>(std::ceil(f[1])) + 1;
  const auto fy0 = static_cast<int64_t>(std::floor(f[2])) - 1, fy1 = static_cast<int64_t>(std::ceil(f[3])) + 1;
  // (A pixel to spare: a voxel's position is summed otherwise than the
  // corners'.)
  if (f[0] <= z.bound[0] + 1) z.a[0] = fy0, z.b[0] = fy1;
  if (f[1] >= z.bound[1] - 1) z.a[1] = fy0, z.b[1] = fy1;
  for (int side = 2; side < 4; ++side)
    if (side == 2 ? f[2] <= z.bound[2] + 1 : f[3] >= z.bound[3] - 1)
      z.a[side] = std::max(fx0, xl), z.b[side] = std::min(fx1, xr);
  return z;
}

namespace {

// Padded transform sizes of projection index: twice the size against the
// wrap-round of the filter; along an axis on which the ramp does not change
// (the tilt axis lying along it) only the short roll-off acts, and a margin
// suffices. The padding reaches at least as far as the map's voxels project
// (with the margin), so that every voxel reads the weighted projection,
// which the weighting spreads beyond the projection's own area; without
// as_far_as_map, the sizes of a map whose voxels all project within the
// projection (an ordinary map's).
void PaddedSize(const Tomomap &map, uint64_t index, const double axis[3], uint64_t &px, uint64_t &py,
                bool as_far_as_map = true) {
  const TomomapProj &p = map.proj[index];
  const auto mode = static_cast<uint32_t>(map.setup.words[TomomapWordMode]);
  const Ramp ramp(map.transfer[index].A, axis);
  constexpr uint64_t kMargin = 32;
  const bool flat_x = mode == TomomapModeRamp && ramp.xx < 1e-12 * std::max(ramp.yy, 1e-300);
  const bool flat_y = mode == TomomapModeRamp && ramp.yy < 1e-12 * std::max(ramp.xx, 1e-300);
  // Pixels the map's voxels project beyond the projection on either side.
  // Where the map reaches beyond the plane, the lines serve it there: as
  // far as the plane.
  double beyond[2] = {0, 0};
  // and as far again as the kernel reaches beyond it, so that what the
  // array's wrap-round brings in lies beyond the kernel's reach of every
  // value the frame keeps, as the windows keep it.
  std::vector<Point> reached = as_far_as_map ? MapCorners(map, index) : std::vector<Point>();
  const Zones z = as_far_as_map ? LineZones(map, index, axis) : Zones();
  if (z.lines)
    for (Point &c : reached)
      for (int a = 0; a < 2; ++a)
        c[a] = std::clamp(c[a], static_cast<double>(z.box[2 * a]), static_cast<double>(z.box[2 * a + 1]));
  for (const Point &c : reached)
    for (int a = 0; a < 2; ++a)
      beyond[a] = std::max({beyond[a], -c[a], c[a] - static_cast<double>(p.size[a] - 1)});
  if (z.lines) {
    const auto m = WindowReach(map, index, axis);
    for (int a = 0; a < 2; ++a) beyond[a] += static_cast<double>(m[a]);
  }
  auto reach = [](uint64_t n, double b) {
    return n + 2 * (static_cast<uint64_t>(std::min(std::ceil(b), 1e15)) + kPadMin);
  };
  px = FactorGE2(std::max({flat_x ? p.size[0] + kMargin : 2 * p.size[0], p.size[0] + 2 * kPadMin,
                           reach(p.size[0], beyond[0])}), 19);
  py = FactorGE2(std::max({flat_y ? p.size[1] + kMargin : 2 * p.size[1], p.size[1] + 2 * kPadMin,
                           reach(p.size[1], beyond[1])}), 19);
}

// Length of the image step of one voxel along map x in projection index.
double StepX(const Tomomap &map, uint64_t index) {
  const double *A = map.transfer[index].A;
  return std::hypot(A[0], A[1]);
}

// The area of projection index that the summing reads, in its pixels, with
// the margin. Without the map's size: the projection's own area. With it:
// where the map's voxels project (the convex hull of its corners), within
// the padded array -- the weighting spreads every projection beyond its own
// area, along the tilt axis as well as across it -- a convex polygon, given
// by its edges' half-planes, and its bounding box.
struct Region {
  int64_t x0, x1, y0, y1;  // bounding box, inclusive
  // Half-planes h[0] x + h[1] y <= h[2] that bound the polygon.
  std::vector<std::array<double, 3>> planes;
  double area = 0;
  uint64_t Area() const {
    const double box = static_cast<double>(x1 - x0 + 1) * static_cast<double>(y1 - y0 + 1);
    return static_cast<uint64_t>(planes.empty() ? box : std::min(box, area));
  }
};

// Convex hull, counter-clockwise (monotone chain).
std::vector<Point> Hull(std::vector<Point> p) {
  std::sort(p.begin(), p.end());
  if (p.size() < 3) return p;
  auto cross = [](const Point &o, const Point &a, const Point &b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  };
  std::vector<Point> h(2 * p.size());
  size_t k = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0) --k;
    h[k++] = p[i - 1];
  }
  h.resize(k - 1);
  return h;
}

// The part of a convex polygon where h[0] x + h[1] y <= h[2].
std::vector<Point> Cut(const std::vector<Point> &poly, const std::array<double, 3> &h) {
  std::vector<Point> out;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point &a = poly[i], &b = poly[(i + 1) % poly.size()];
    const double fa = h[0] * a[0] + h[1] * a[1] - h[2], fb = h[0] * b[0] + h[1] * b[1] - h[2];
    if (fa <= 0) out.push_back(a);
    if ((fa < 0 && fb > 0) || (fa > 0 && fb < 0)) {
      const double t = fa / (fa - fb);
      out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
    }
  }
  return out;
}

[[gnu::noinline]] Region KeptRegion(const Tomomap &map, uint64_t index, const double axis[3]) {
  const TomomapProj &p = map.proj[index];
  const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
  Region r{-kKeep, nx - 1 + kKeep, -kKeep, ny - 1 + kKeep, {}, 0};
  const std::vector<Point> corners = MapCorners(map, index), hull = Hull(corners);
  const auto keep = static_cast<double>(kKeep);
  if (hull.size() < 3) {
    // A map that projects to a line or a point: the box around it.
    if (corners.empty()) return r;
    double bx0 = 1e300, bx1 = -1e300, by0 = 1e300, by1 = -1e300;
    for (const Point &c : corners)
      bx0 = std::min(bx0, c[0]), bx1 = std::max(bx1, c[0]), by0 = std::min(by0, c[1]), by1 = std::max(by1, c[1]);
    r.x0 = static_cast<int64_t>(std::floor(bx0 - keep)), r.x1 = static_cast<int64_t>(std::ceil(bx1 + keep));
    r.y0 = static_cast<int64_t>(std::floor(by0 - keep)), r.y1 = static_cast<int64_t>(std::ceil(by1 + keep));
    if (const Zones z = LineZones(map, index, axis); z.lines) {
      r.x0 = std::clamp(r.x0, z.box[0], z.box[1]), r.x1 = std::clamp(r.x1, z.box[0], z.box[1]);
      r.y0 = std::clamp(r.y0, z.box[2], z.box[3]), r.y1 = std::clamp(r.y1, z.box[2], z.box[3]);
    }
    return r;
  }
  // The hull's edges moved out by the margin.
  for (size_t i = 0; i < hull.size(); ++i) {
    const Point &u = hull[i], &v = hull[(i + 1) % hull.size()];
    const double ex = v[0] - u[0], ey = v[1] - u[1], l = std::hypot(ex, ey);
    if (!(l > 0)) continue;
    const double hx = ey / l, hy = -ex / l;  // outward for a counter-clockwise hull
    r.planes.push_back({hx, hy, hx * u[0] + hy * u[1] + keep});
  }
  // Within the padded array.
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  const auto x0 = -static_cast<double>((px - p.size[0]) / 2), y0 = -static_cast<double>((py - p.size[1]) / 2);
  const double x1 = x0 + static_cast<double>(px - 1), y1 = y0 + static_cast<double>(py - 1);
  r.planes.push_back({1, 0, x1});
  r.planes.push_back({-1, 0, -x0});
  r.planes.push_back({0, 1, y1});
  r.planes.push_back({0, -1, -y0});
  // Where the lines serve beyond the plane, the frame holds the plane.
  if (const Zones z = LineZones(map, index, axis); z.lines) {
    r.planes.push_back({1, 0, static_cast<double>(z.box[1])});
    r.planes.push_back({-1, 0, -static_cast<double>(z.box[0])});
    r.planes.push_back({0, 1, static_cast<double>(z.box[3])});
    r.planes.push_back({0, -1, -static_cast<double>(z.box[2])});
  }
  std::vector<Point> poly = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto &h : r.planes) poly = Cut(poly, h);
  if (poly.size() < 3) {
    r.planes.clear();
    return r;
  }
  double bx0 = 1e300, bx1 = -1e300, by0 = 1e300, by1 = -1e300, area = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const Point &u = poly[i], &v = poly[(i + 1) % poly.size()];
    bx0 = std::min(bx0, u[0]), bx1 = std::max(bx1, u[0]), by0 = std::min(by0, u[1]), by1 = std::max(by1, u[1]);
    area += u[0] * v[1] - v[0] * u[1];
  }
  r.x0 = static_cast<int64_t>(std::floor(bx0)), r.x1 = static_cast<int64_t>(std::ceil(bx1));
  r.y0 = static_cast<int64_t>(std::floor(by0)), r.y1 = static_cast<int64_t>(std::ceil(by1));
  // Rows cut at whole samples keep up to a sample more at each end.
  r.area = std::abs(area) / 2 + 2 * (bx1 - bx0 + by1 - by0);
  return r;
}

}  // namespace

uint64_t KeptArea(const Tomomap &map, uint64_t index, const double axis[3]) {
  return KeptRegion(map, index, axis).Area();
}

namespace {

// Cubic B-spline weights of the four samples around fraction t. The
// B-spline smooths: it interpolates the samples only once their spectrum
// has been divided by its own (SplineGains), which the weighting does in the
// same transform. What the frames then hold is the cubic spline through the
// weighted projection, whose response stays flat far further towards
// Nyquist than cubic convolution's; with it the frames' linear steps
// between rows and along them leave the map as sharp as bilinear sampling
// of the projection itself.
[[gnu::always_inline]] inline void Spline(float t, float w[4]) {
  const float s = 1.0f - t, t2 = t * t, t3 = t2 * t;
  w[0] = s * s * s / 6.0f;
  w[1] = (3.0f * t3 - 6.0f * t2 + 4.0f) / 6.0f;
  w[2] = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f;
  w[3] = t3 / 6.0f;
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

// The weighted projection on the padded grid, as far as a frame reads it:
// sample (x, y) is data[off[y - y0] + x]. Of the whole padded array every
// row is held (off[y] = y px); of windows only the columns each row reads.
struct Plane {
  const float *data = nullptr;
  const int64_t *off = nullptr;
  int64_t y0 = 0;
  const float *At(int64_t x, int64_t y) const { return data + (off[y - y0] + x); }
};

// Samples u in [lo, hi) of frame row w: cubic spline interpolation of W at
// (u du + w dw + (ox, oy)). Compiled for the processor's vector unit as
// well, for its rounding to whole numbers; the operations and their order
// are the same, so the values do not depend on it.
[[gnu::always_inline]] inline void ResampleRowBody(float *dst, int64_t lo, int64_t hi, double w, const double du[2],
                                                   const double dw[2], double fox, double foy, const Plane &W) {
  for (int64_t u = lo; u < hi; ++u) {
    const double x = static_cast<double>(u) * du[0] + w * dw[0] + fox;
    const double y = static_cast<double>(u) * du[1] + w * dw[1] + foy;
    const double fx = std::floor(x), fy = std::floor(y);
    float wx[4], wy[4];
    Spline(static_cast<float>(x - fx), wx);
    Spline(static_cast<float>(y - fy), wy);
    const auto ix = static_cast<int64_t>(fx) - 1, iy = static_cast<int64_t>(fy) - 1;
    float v = 0;
    for (int j = 0; j < 4; ++j) {
      const float *q = W.At(ix, iy + j);
      v += wy[j] * (wx[0] * q[0] + wx[1] * q[1] + wx[2] * q[2] + wx[3] * q[3]);
    }
    dst[u - lo] = v;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void ResampleRowAvx2(float *dst, int64_t lo, int64_t hi, double w,
                                                     const double du[2], const double dw[2], double fox, double foy,
                                                     const Plane &W) {
  ResampleRowBody(dst, lo, hi, w, du, dw, fox, foy, W);
}
#endif

void ResampleRow(float *dst, int64_t lo, int64_t hi, double w, const double du[2], const double dw[2], double fox,
                 double foy, const Plane &W) {
#if defined(__x86_64__)
  if (HasAvx2()) return ResampleRowAvx2(dst, lo, hi, w, du, dw, fox, foy, W);
#endif
  ResampleRowBody(dst, lo, hi, w, du, dw, fox, foy, W);
}

// Where a frame takes its samples in the padded array, and how many it
// holds.
struct FrameSource {
  bool grid = true;
  // The projection's own grid: rows from (x0, y0) on, each of the frame's
  // width, and one column more where a fraction between columns is taken.
  int64_t x0 = 0, y0 = 0;
  float frac = 0;
  // An aligned frame: its point (0, 0) at (fox, foy).
  double fox = 0, foy = 0;
  uint64_t samples = 0;
};

// The kept frame of a weighted projection, all but its samples (FillFrame
// takes them): the padded array is px x py, the projection's pixel (0, 0)
// at (ox, oy) in it.
[[gnu::noinline]] FrameSource LayFrame(const TomomapProj &p, const TomotransferElem &e, const FramePlan &plan, const Region &region,
                     uint64_t px, uint64_t py, uint64_t ox, uint64_t oy, Tomomap::Weighted &out) {
  std::copy(e.A, e.A + 9, out.A);
  out.origin[0] = p.origin[0];
  out.origin[1] = p.origin[1];
  out.aligned = plan.aligned;
  FrameSource src;
  // Inside the padded array, with room for the interpolation's reach.
  const auto sox = static_cast<int64_t>(ox), soy = static_cast<int64_t>(oy);
  Region k = region;
  k.x0 = std::max<int64_t>(k.x0, 3 - sox), k.x1 = std::min<int64_t>(k.x1, static_cast<int64_t>(px) - sox - 4);
  k.y0 = std::max<int64_t>(k.y0, 3 - soy), k.y1 = std::min<int64_t>(k.y1, static_cast<int64_t>(py) - soy - 4);
  if (k.x1 < k.x0) k.x1 = k.x0;
  if (k.y1 < k.y0) k.y1 = k.y0;
  if (!plan.aligned || (e.A[0] == 1.0 && e.A[1] == 0.0)) {
    // The projection's own grid. When map x runs along projection x one
    // pixel per voxel and neither map y nor z moves along it, every voxel
    // samples the same fraction between two columns: interpolating along x
    // here once leaves the summing a whole-pixel x and only the y
    // interpolation, with the same bilinear result.
    double f = 0;
    if (e.A[0] == 1.0 && e.A[1] == 0.0 && e.A[3] == 0.0 && e.A[6] == 0.0) f = p.origin[0] - std::floor(p.origin[0]);
    src.frac = static_cast<float>(f);
    const int64_t width = k.x1 - k.x0 + 1, rows = k.y1 - k.y0 + 1;
    out.aligned = e.A[0] == 1.0 && e.A[1] == 0.0;
    out.sub = 1;
    // The fraction goes from the origin into the samples, so that whole
    // positions stay whole in the summing.
    out.origin[0] = p.origin[0] - f;
    out.of[0] = static_cast<double>(k.x0);
    out.of[1] = static_cast<double>(k.y0);
    out.du[0] = 1, out.du[1] = 0, out.dw[0] = 0, out.dw[1] = 1;
    out.inv[0] = 1, out.inv[1] = 0, out.inv[2] = 0, out.inv[3] = 1;
    out.w0 = 0;
    out.start.resize(static_cast<uint64_t>(rows));
    out.lo.assign(static_cast<uint64_t>(rows), 0);
    out.hi.assign(static_cast<uint64_t>(rows), width);
    for (int64_t r = 0; r < rows; ++r) out.start[static_cast<uint64_t>(r)] = static_cast<uint64_t>(r * width);
    src.x0 = k.x0 + sox, src.y0 = k.y0 + soy;
    src.samples = static_cast<uint64_t>(width * rows);
    return src;
  }
  // Aligned frame: u along the step of sub voxels of map x, w across it in
  // whole pixels.
  src.grid = false;
  out.sub = plan.sub;
  const double ax = e.A[0] * plan.sub, ay = e.A[1] * plan.sub;
  const double s = std::hypot(ax, ay);
  out.du[0] = ax, out.du[1] = ay;
  out.dw[0] = -ay / s, out.dw[1] = ax / s;
  out.inv[0] = ax / (s * s), out.inv[1] = ay / (s * s);
  out.inv[2] = out.dw[0], out.inv[3] = out.dw[1];
  // The frame's point (0, 0) is the projection's origin, where the map's
  // centre projects: a row of voxels through the centre lands on frame
  // samples, as it lands on pixels of a projection that is not resampled,
  // so that the frames' linear steps blur no more than the projection's own
  // would.
  out.of[0] = p.origin[0], out.of[1] = p.origin[1];
  // The kept area in projection pixels, from the frame's point (0, 0).
  const double x0 = static_cast<double>(k.x0) - out.of[0], x1 = static_cast<double>(k.x1) - out.of[0];
  const double y0 = static_cast<double>(k.y0) - out.of[1], y1 = static_cast<double>(k.y1) - out.of[1];
  double wmin = 1e300, wmax = -1e300;
  for (double cx : {x0, x1})
    for (double cy : {y0, y1}) {
      const double w = out.inv[2] * cx + out.inv[3] * cy;
      wmin = std::min(wmin, w), wmax = std::max(wmax, w);
    }
  const auto wa = static_cast<int64_t>(std::floor(wmin)), wb = static_cast<int64_t>(std::ceil(wmax));
  out.w0 = wa;
  const auto rows = static_cast<uint64_t>(wb - wa + 1);
  out.start.resize(rows);
  out.lo.resize(rows);
  out.hi.resize(rows);
  // The u range of each row inside the kept area: each bound of the area
  // holds lo <= w e + u d <= hi at the row's w, on a range of u that ends
  // at (lo - w e) / d and (hi - w e) / d.
  struct Bound {
    double e, d, lo, hi, inv;
  };
  std::vector<Bound> bounds = {{out.dw[0], out.du[0], x0, x1, 0}, {out.dw[1], out.du[1], y0, y1, 0}};
  // The planes along the axes hold the area within the padded array, which
  // its box already is.
  for (const auto &h : k.planes)
    if (h[0] != 0 && h[1] != 0)
      bounds.push_back({h[0] * out.dw[0] + h[1] * out.dw[1], h[0] * out.du[0] + h[1] * out.du[1], -1e300,
                        h[2] - h[0] * out.of[0] - h[1] * out.of[1], 0});
  for (Bound &c : bounds) {
    if (c.d < 0) c = {-c.e, -c.d, -c.hi, -c.lo, 0};
    c.inv = c.d > 0 ? 1 / c.d : 0;
  }
  uint64_t total = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const double w = static_cast<double>(wa + static_cast<int64_t>(r));
    double a = -1e300, b = 1e300;
    for (const Bound &c : bounds) {
      const double at = w * c.e;
      if (c.d == 0) {
        if (at < c.lo || at > c.hi) a = 1, b = 0;
        continue;
      }
      a = std::max(a, (c.lo - at) * c.inv), b = std::min(b, (c.hi - at) * c.inv);
    }
    int64_t lo = 0, hi = 0;
    if (a <= b) lo = -Floor(-std::max(a, -1e15)), hi = Floor(std::min(b, 1e15)) + 1;
    if (hi < lo) hi = lo;
    out.lo[r] = lo, out.hi[r] = hi;
    out.start[r] = total;
    total += static_cast<uint64_t>(hi - lo);
  }
  src.fox = static_cast<double>(ox) + out.of[0], src.foy = static_cast<double>(oy) + out.of[1];
  src.samples = total + kFramePad;
  return src;
}

// The samples of a laid-out frame, from the weighted projection W.
[[gnu::noinline]] void FillFrame(const FrameSource &src, const Plane &W, Tomomap::Weighted &out) {
  out.data.resize(src.samples);
  const auto rows = static_cast<int64_t>(out.start.size());
  if (src.grid) {
    const int64_t width = out.hi.empty() ? 0 : out.hi[0] - out.lo[0];
    for (int64_t r = 0; r < rows; ++r) {
      const float *from = W.At(src.x0, src.y0 + r);
      float *to = out.data.data() + r * width;
      if (src.frac == 0.0f)
        std::copy_n(from, width, to);
      else
        for (int64_t x = 0; x < width; ++x) to[x] = from[x] + src.frac * (from[x + 1] - from[x]);
    }
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    const auto ur = static_cast<uint64_t>(r);
    ResampleRow(out.data.data() + out.start[ur], out.lo[ur], out.hi[ur], static_cast<double>(out.w0 + r), out.du,
                out.dw, src.fox, src.foy, W);
  }
}

// What a laid-out frame reads of the padded array px x py: the rows and
// columns its samples take (of an aligned frame, the cubic spline's four
// rows and columns around each sample, with a pixel to spare against
// rounding), within the array.
[[gnu::noinline]] void FrameReads(const Tomomap::Weighted &out, const FrameSource &src, uint64_t px, uint64_t py,
                                  Reads &reads) {
  reads.y0 = 0;
  reads.lo.clear();
  reads.hi.clear();
  const auto nx = static_cast<int64_t>(px), ny = static_cast<int64_t>(py);
  auto span = [&](int64_t first, int64_t last) {  // rows [first, last] within the array
    first = std::max<int64_t>(first, 0), last = std::min(last, ny - 1);
    reads.y0 = first;
    const auto n = static_cast<uint64_t>(std::max<int64_t>(last - first + 1, 0));
    reads.lo.assign(n, nx);
    reads.hi.assign(n, 0);
  };
  const auto rows = static_cast<int64_t>(out.start.size());
  if (src.grid) {
    const int64_t width = out.hi.empty() ? 0 : out.hi[0] - out.lo[0];
    span(src.y0, src.y0 + rows - 1);
    for (int64_t y = src.y0; y < src.y0 + rows; ++y)
      if (y >= reads.y0 && y < reads.y0 + static_cast<int64_t>(reads.lo.size()))
        reads.Add(y, std::clamp<int64_t>(src.x0, 0, nx), std::clamp<int64_t>(src.x0 + width + 1, 0, nx));
    return;
  }
  // A sample at (x, y) reads rows floor(y) - 1 to floor(y) + 2.
  double ymin = 1e300, ymax = -1e300;
  auto position = [&](int64_t u, int64_t r, double &x, double &y) {
    const double w = static_cast<double>(out.w0 + r);
    x = static_cast<double>(u) * out.du[0] + w * out.dw[0] + src.fox;
    y = static_cast<double>(u) * out.du[1] + w * out.dw[1] + src.foy;
  };
  for (int64_t r = 0; r < rows; ++r) {
    const auto ur = static_cast<uint64_t>(r);
    if (out.hi[ur] <= out.lo[ur]) continue;
    double x = 0, y = 0;
    for (int64_t u : {out.lo[ur], out.hi[ur] - 1}) {
      position(u, r, x, y);
      ymin = std::min(ymin, y), ymax = std::max(ymax, y);
    }
  }
  if (ymin > ymax) return;
  span(Floor(ymin) - 3, Floor(ymax) + 4);
  // Samples of a row below which the rows of the array it reads are not
  // told apart.
  constexpr double kShortRow = 8;
  const int64_t y_end = reads.y0 + static_cast<int64_t>(reads.lo.size());
  const double per_dy = std::abs(out.du[1]) > 1e-12 ? 1 / out.du[1] : 0;
  for (int64_t r = 0; r < rows; ++r) {
    const auto ur = static_cast<uint64_t>(r);
    if (out.hi[ur] <= out.lo[ur]) continue;
    const auto ulo = static_cast<double>(out.lo[ur]), uhi = static_cast<double>(out.hi[ur] - 1);
    double xa = 0, ya = 0, xb = 0, yb = 0;
    position(out.lo[ur], r, xa, ya);
    position(out.hi[ur] - 1, r, xb, yb);
    const int64_t first = std::max(Floor(std::min(ya, yb)) - 3, reads.y0);
    const int64_t last = std::min(Floor(std::max(ya, yb)) + 4, y_end - 1);
    if (uhi - ulo < kShortRow) {
      // A short row: all its columns in each of its rows, a few more than
      // the samples near its ends read.
      const int64_t a = std::clamp<int64_t>(Floor(std::min(xa, xb)) - 2, 0, nx);
      const int64_t b = std::clamp<int64_t>(Floor(std::max(xa, xb)) + 4, 0, nx);
      for (int64_t y = first; y <= last; ++y) reads.Add(y, a, b);
      continue;
    }
    for (int64_t y = first; y <= last; ++y) {
      // The samples whose rows reach row y: y(u) within [y - 3, y + 3] (by
      // the step's inverse, within the pixel to spare).
      double ua = ulo, ub = uhi;
      if (per_dy != 0) {
        double t0 = ulo + (static_cast<double>(y) - 3 - ya) * per_dy, t1 = ulo + (static_cast<double>(y) + 3 - ya) * per_dy;
        if (t0 > t1) std::swap(t0, t1);
        ua = std::max(ua, static_cast<double>(Floor(t0))), ub = std::min(ub, static_cast<double>(-Floor(-t1)));
        if (ua > ub) continue;
      }
      const double x0 = xa + (ua - ulo) * out.du[0], x1 = xa + (ub - ulo) * out.du[0];
      reads.Add(y, std::clamp<int64_t>(Floor(std::min(x0, x1)) - 2, 0, nx),
                std::clamp<int64_t>(Floor(std::max(x0, x1)) + 4, 0, nx));
    }
  }
}

// Weighting in windows, where a map reads a thin strip of a padded array
// whose sides grow with the map's length. A weighted value takes in the
// projection with its continued edges as far as the weight's kernel
// reaches: along the direction across the tilt axis as far as the ramp's
// kernel (in mode 1, half the projection's length), and kTileBlur
// pixels more along either axis for the roll-off. Where all of that lies
// left of the projection's first column (or right of its last), the
// continued edge there is the same column of values at every x, and the
// weighted value is that column's, weighted along y alone by the weight on
// the line of zero x frequency: a function of y. Above or below the
// projection, between those columns, the same holds of its first or last
// row. Only the reads near the projection need it in two dimensions: one
// window around them, reaching beyond them as far as the kernel, so that
// what the window's own wrap-round brings in lies beyond the kernel's
// reach. So the strip costs a window about the size of the padded
// projection of an ordinary map, and four lines as long as the strip.
constexpr uint64_t kTileBlur = 32;

struct Windows {
  enum Zone { Left, Right, Bottom, Top, Plane };
  // How far the kernel reaches along x and y, in pixels.
  int64_t mx = 0, my = 0;
  // The zones of a position (x, y) of the padded array: x <= xl left of the
  // projection, x >= xr right of it; between them y <= yb below it, y >= yt
  // above it, and else the plane.
  int64_t xl = 0, xr = 0, yb = 0, yt = 0;
  // The plane's window: wx x wy from (x0, y0) (wx 0: none); image: the
  // padded projection of an ordinary map, grown as far as the plane.
  int64_t x0 = 0, y0 = 0;
  uint64_t wx = 0, wy = 0;
  bool image = false;
  // The lines of the zones Left, Right (columns, along y), Bottom and Top
  // (rows, along x): n points from a on (n 0: none).
  struct Line {
    int64_t a = 0;
    uint64_t n = 0;
  } lines[4];
  uint64_t count = 0;  // windows transformed
  uint64_t cost = 0;   // points transformed

  // Calls f(zone, a, b) for each part [a, b) of the columns [lo, hi) of row
  // y that lies in one zone.
  template <class F>
  void Split(int64_t y, int64_t lo, int64_t hi, F f) const {
    if (const int64_t b = std::min(hi, xl + 1); lo < b) f(Left, lo, b);
    if (const int64_t a = std::max(lo, xl + 1), b = std::min(hi, xr); a < b)
      f(y <= yb ? Bottom : y >= yt ? Top : Plane, a, b);
    if (const int64_t a = std::max(lo, xr); a < hi) f(Right, a, hi);
  }
};

// Transform lengths of the windows: even lengths of the factors 2 and 3
// transform fast, and are few, so that the projections share the plans of
// their transforms. A line, whose transform costs little beside the making
// of its plan, takes the next length of 2^k or 3 2^k: two in an octave.
uint64_t WindowLength(uint64_t n) { return FactorGE2(n, 3); }
uint64_t LineLength(uint64_t n) {
  uint64_t m = 2;
  while (m < n && m < (uint64_t{1} << 62)) m *= 2;
  return m / 4 * 3 >= n ? m / 4 * 3 : m;
}

// How far the weight's kernel reaches along x and y in projection index, in
// pixels, with the roll-off's.
std::array<int64_t, 2> WindowReach(const Tomomap &map, uint64_t index, const double axis[3]) {
  const TomomapProj &p = map.proj[index];
  const Ramp ramp(map.transfer[index].A, axis);
  const RampAxis across(ramp, p.size);
  const bool transfer = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer;
  // The ramp's kernel reaches `reach` pixels along dir; the inverse transfer
  // function's falls off over about half the projection's length, as far as
  // the padded projection of an ordinary map reaches beyond it.
  const double reach = transfer ? static_cast<double>(std::max(p.size[0], p.size[1]) / 2)
                                : static_cast<double>(across.reach);
  // Without a direction across the axis, as far along both.
  const bool along = across.slope > 0;
  return {static_cast<int64_t>(std::ceil(reach * (along ? std::abs(across.dir[0]) : 1.0))) +
              static_cast<int64_t>(kTileBlur),
          static_cast<int64_t>(std::ceil(reach * (along ? std::abs(across.dir[1]) : 1.0))) +
              static_cast<int64_t>(kTileBlur)};
}

// The padded projection of an ordinary map, grown where the plane (as far
// as the kernel reaches, mx and my, beyond the projection) reaches beyond
// it: its sizes along x and y.
std::array<uint64_t, 2> PlaneImage(const Tomomap &map, uint64_t index, const double axis[3], int64_t mx, int64_t my) {
  const TomomapProj &p = map.proj[index];
  uint64_t ix = 0, iy = 0;
  PaddedSize(map, index, axis, ix, iy, false);
  const uint64_t plane_x = p.size[0] + 2 * static_cast<uint64_t>(mx), plane_y = p.size[1] + 2 * static_cast<uint64_t>(my);
  return {ix < plane_x ? WindowLength(plane_x) : ix, iy < plane_y ? WindowLength(plane_y) : iy};
}

// The windows of projection index at (ox, oy) in its padded array for the
// reads. With image_if_cheaper, where the plane's window would transform
// at least as many points as the padded projection of an ordinary map (a
// map slanted across the projection reads the plane all across, and the
// window reaches as far again beyond the reads), the plane is weighted in
// that padded projection instead, grown where the plane reaches beyond it:
// its values there are an ordinary map's, and a thin map costs no more
// than the whole map beside lines as long as itself.
[[gnu::noinline]] Windows LayWindows(const Tomomap &map, uint64_t index, const double axis[3], int64_t ox, int64_t oy,
                   const Reads &reads, bool image_if_cheaper) {
  const TomomapProj &p = map.proj[index];
  Windows w;
  const auto [mx, my] = WindowReach(map, index, axis);
  w.mx = mx, w.my = my;
  w.xl = ox - w.mx, w.xr = ox + static_cast<int64_t>(p.size[0]) - 1 + w.mx;
  w.yb = oy - w.my, w.yt = oy + static_cast<int64_t>(p.size[1]) - 1 + w.my;
  // The extent of each zone's reads: along y for the columns, along x for
  // the rows, both for the plane.
  int64_t lo[5], hi[5], plane_y[2] = {INT64_MAX, INT64_MIN};
  std::fill_n(lo, 5, INT64_MAX);
  std::fill_n(hi, 5, INT64_MIN);
  for (uint64_t r = 0; r < reads.lo.size(); ++r) {
    const int64_t y = reads.y0 + static_cast<int64_t>(r);
    w.Split(y, reads.lo[r], reads.hi[r], [&](Windows::Zone z, int64_t a, int64_t b) {
      if (z == Windows::Left || z == Windows::Right) {
        lo[z] = std::min(lo[z], y), hi[z] = std::max(hi[z], y + 1);
        return;
      }
      lo[z] = std::min(lo[z], a), hi[z] = std::max(hi[z], b);
      if (z == Windows::Plane) plane_y[0] = std::min(plane_y[0], y), plane_y[1] = std::max(plane_y[1], y + 1);
    });
  }
  for (int z = Windows::Left; z <= Windows::Top; ++z) {
    if (lo[z] >= hi[z]) continue;
    const int64_t m = z < Windows::Bottom ? w.my : w.mx;
    w.lines[z] = {lo[z] - m, LineLength(static_cast<uint64_t>(hi[z] - lo[z] + 2 * m))};
    ++w.count;
    w.cost += w.lines[z].n;
  }
  if (lo[Windows::Plane] < hi[Windows::Plane]) {
    w.x0 = lo[Windows::Plane] - w.mx, w.y0 = plane_y[0] - w.my;
    w.wx = WindowLength(static_cast<uint64_t>(hi[Windows::Plane] - lo[Windows::Plane] + 2 * w.mx));
    w.wy = WindowLength(static_cast<uint64_t>(plane_y[1] - plane_y[0] + 2 * w.my));
    if (image_if_cheaper) {
      const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
      const auto [ix, iy] = PlaneImage(map, index, axis, w.mx, w.my);
      // Placed as an ordinary map's padded projection, around the projection.
      const int64_t ix0 = ox - (static_cast<int64_t>(ix) - nx) / 2, iy0 = oy - (static_cast<int64_t>(iy) - ny) / 2;
      const bool holds = ix0 <= lo[Windows::Plane] && ix0 + static_cast<int64_t>(ix) >= hi[Windows::Plane] &&
                         iy0 <= plane_y[0] && iy0 + static_cast<int64_t>(iy) >= plane_y[1];
      if (holds && ix * iy <= w.wx * w.wy) w.x0 = ix0, w.y0 = iy0, w.wx = ix, w.wy = iy, w.image = true;
    }
    ++w.count;
    w.cost += w.wx * w.wy;
  }
  return w;
}

// How projection index is weighted and kept: its padded array, its frame
// (all but the samples), and the windows where they cost less than the
// transform of the whole padded array -- a thin map that runs across the
// projections reads a strip of an array whose sides grow with its length
// -- or where that array would be too large to transform; count 0: the
// whole array.
// The frame and the reads are laid out in arrays that the caller keeps:
// the frame kept for the summing, or one laid out only to be measured, and
// the reads, in the arrays of the thread's work, which serve one
// projection after another (they hold this projection's only where it
// takes windows).
struct Layout {
  Tomomap::Weighted &frame;
  Reads &reads;
  uint64_t px = 0, py = 0, ox = 0, oy = 0;
  FrameSource source;
  Windows windows;
  Zones zones;
};

Layout Lay(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan, Transforms how,
           Tomomap::Weighted &frame, Reads &reads) {
  const TomomapProj &p = map.proj[index];
  Layout lay{frame, reads, 0, 0, 0, 0, {}, {}, LineZones(map, index, axis)};
  PaddedSize(map, index, axis, lay.px, lay.py);
  lay.ox = (lay.px - p.size[0]) / 2, lay.oy = (lay.py - p.size[1]) / 2;
  lay.source = LayFrame(p, map.transfer[index], plan, KeptRegion(map, index, axis), lay.px, lay.py, lay.ox, lay.oy,
                        lay.frame);
  if (how == Transforms::Whole) return lay;
  const uint64_t whole = lay.px * lay.py;
  const bool fits = whole <= static_cast<uint64_t>(INT32_MAX);
  // Windows never pay where the frame takes a good part of the array.
  if (how == Transforms::Chosen && fits && whole <= 8 * lay.source.samples) return lay;
  FrameReads(lay.frame, lay.source, lay.px, lay.py, lay.reads);
  // (Where lines serve beyond the plane, the frame reaches the plane's
  // edge, where an ordinary map's padded projection would wrap round: the
  // window reaches as far again as the kernel.)
  lay.windows = LayWindows(map, index, axis, static_cast<int64_t>(lay.ox), static_cast<int64_t>(lay.oy), lay.reads,
                           how == Transforms::Chosen && !lay.zones.lines);
  if (how == Transforms::Chosen && fits && lay.windows.cost >= whole) {
    lay.windows = Windows{};
  }
  return lay;
}

// A work array of at least n values: one that must grow is let go first, so
// that the old and the new never take memory side by side. One that holds
// them already is kept as it is, its values not set again: the windows of
// a projection take it in turns at sizes up and down.
template <class T>
void Grow(std::vector<T> &v, uint64_t n) {
  if (n <= v.size()) return;
  if (n > v.capacity()) v = std::vector<T>();
  v.resize(n);
}

// The weight by which the transform of projection index on a grid of gx x
// gy points is multiplied, a row of half-complex columns at a time: the
// ramp of mode 2 (its table made for the projection's RampAxis), or the
// inverse transfer function of mode 1; times the gains of a resampled
// frame. Either is a function of the frequency alone, whatever the grid.
class Weigher {
 public:
  Weigher(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
          const FramePlan &plan, const RampTable &table, uint64_t gx, uint64_t gy, std::vector<double> &h)
      : ramp_(map.transfer[index].A, axis), table_(table), gx_(gx), gy_(gy), hx_(gx / 2 + 1), h_(h) {
    const TomomapProj &p = map.proj[index];
    const TomotransferElem &e = map.transfer[index];
    transfer_ = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer;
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
    gains_y_ = resampled ? SplineGains(gy, gy, spread_y, grid_y) : std::vector<double>(gy, 1.0);
    if (transfer_) {
      Grow(h_, hx_ * gy);
      Transfer(map, index, gx, gy, h_);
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
        along_.resize(gy);
        for (uint64_t y = 0; y < gy; ++y)
          along_[y] = table_.At(std::abs(Freq(y, gy) / static_cast<double>(gy)) * std::sqrt(ramp_.yy) * inverse_);
        along_y_ = true;
      } else if (slope_ > 0 && ramp_.yy < 1e-12 * ramp_.xx) {
        along_.resize(hx_);
        for (uint64_t x = 0; x < hx_; ++x)
          along_[x] = table_.At(static_cast<double>(x) / static_cast<double>(gx) * std::sqrt(ramp_.xx) * inverse_);
      }
    }
  }

  uint64_t Columns() const { return hx_; }

  void Row(uint64_t y, float *row) const {
    const double *gx = gains_x_.data(), gy = gains_y_[y];
    if (transfer_) {
      // Divided by the body as well, so that the map comes out in densities.
      const double *h = h_.data() + y * hx_;
      for (uint64_t x = 0; x < hx_; ++x) row[x] = static_cast<float>(gx[x] * gy / (body_ * std::max(bthr_, h[x])));
      return;
    }
    const double fy = Freq(y, gy_) / static_cast<double>(gy_), fy2 = fy * fy, scale = scale_ * slope_ * gy;
    const double *fxs = freq_x_.data();
    uint64_t x = 0;
    // Nothing beyond the roll-off's band, which ends within the row once
    // it is reached; within it |dir . f| <= |f| < 1/2.
    for (; x < hx_ && slope_ != 0; ++x) {
      const double fx = fxs[x], r2 = fx * fx + fy2;
      if (!(r2 < 0.25)) break;
      const double roll = r2 <= 0.16 ? 1.0 : Rolloff(std::sqrt(r2));
      const double h = along_.empty() ? table_.At(ramp_.Perp(fx, fy) * inverse_) : along_[along_y_ ? y : x];
      row[x] = static_cast<float>(h * roll * gx[x] * scale);
    }
    std::fill(row + x, row + hx_, 0.0f);
  }

 private:
  Ramp ramp_;
  const RampTable &table_;
  uint64_t gx_, gy_, hx_;
  std::vector<double> &h_;
  std::vector<double> gains_x_, gains_y_;
  std::vector<double> freq_x_;  // the frequency of each column
  std::vector<double> along_;  // the ramp of each row (along_y_) or column, where it runs along one axis
  bool along_y_ = false;
  bool transfer_ = false;
  double body_ = 0, bthr_ = 0, slope_ = 0, inverse_ = 0, scale_ = 0;
};

// Multiplies the half-complex transform of a gx x gy grid by the weight.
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

// The padded array of x0 <= x < x0 + gx, y0 <= y < y0 + gy into out (row
// stride gx): the projection at (ox, oy), its edges continued beyond it
// (rows, then columns): a projection that ends in a flat background keeps
// it, one that ends at 0 is padded with 0.
void Pad(const TomomapProj &p, int64_t ox, int64_t oy, int64_t x0, int64_t y0, uint64_t gx, uint64_t gy, float *out) {
  const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
  const auto w = static_cast<int64_t>(gx);
  // Window columns [a, b) hold projection columns [a, b) - (ox - x0).
  const int64_t shift = ox - x0;
  const int64_t a = std::clamp<int64_t>(shift, 0, w), b = std::clamp<int64_t>(shift + nx, 0, w);
  for (uint64_t r = 0; r < gy; ++r) {
    const int64_t sy = std::clamp<int64_t>(y0 + static_cast<int64_t>(r) - oy, 0, ny - 1);
    const float *src = p.data + sy * nx;
    float *row = out + r * gx;
    std::fill(row, row + a, src[0]);
    if (a < b) std::copy(src + (a - shift), src + (b - shift), row + a);
    std::fill(row + std::max(a, b), row + w, src[nx - 1]);
  }
}

// The continued edge of projection p beside zone z (Windows::Left to Top)
// along n points from `first` on (projection pixels along y for a column,
// along x for a row), weighted along the line by the weight on its line of
// zero frequency across it, into scratch.padded. Unpushed status.
uint32_t WeighEdgeLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                       const FramePlan &plan, const RampTable &table, int z, int64_t first, uint64_t n,
                       WeightScratch &scratch) {
  const TomomapProj &p = map.proj[index];
  const bool column = z < Windows::Bottom;
  const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
  const uint64_t hn = n / 2 + 1;
  std::vector<float> &padded = scratch.padded, &spectrum = scratch.spectrum;
  Grow(padded, n);
  for (uint64_t k = 0; k < n; ++k) {
    const int64_t at = first + static_cast<int64_t>(k);
    const int64_t x = column ? (z == Windows::Left ? 0 : nx - 1) : std::clamp<int64_t>(at, 0, nx - 1);
    const int64_t y = column ? std::clamp<int64_t>(at, 0, ny - 1) : (z == Windows::Bottom ? 0 : ny - 1);
    padded[k] = p.data[y * nx + x];
  }
  Grow(spectrum, 2 * hn);
  if (uint32_t st = FourierReal(1, &n, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
  // The weight on the line of zero frequency along the other axis.
  const Weigher weigher(map, index, dtheta, axis, plan, table, column ? 1 : n, column ? n : 1, scratch.h);
  std::vector<float> &weight = scratch.weight;
  Grow(weight, hn);
  if (column)
    for (uint64_t k = 0; k < hn; ++k) weigher.Row(k, weight.data() + k);
  else
    weigher.Row(0, weight.data());
  for (uint64_t k = 0; k < hn; ++k) {
    spectrum[2 * k] *= weight[k];
    spectrum[2 * k + 1] *= weight[k];
  }
  return FourierInvReal(1, &n, spectrum.data(), padded.data(), 1, 0);
}

// The line of zone z that the voxels beyond the plane read over the
// coordinates [a, b]: weighted as far beyond them as the kernel reaches,
// and without the gains of a resampled frame, since voxels read a line
// linearly, as the straightforward summing reads a weighted projection.
uint32_t WeighLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                   const RampTable &table, int z, int64_t a, int64_t b, WeightScratch &scratch,
                   Tomomap::Weighted::Line &out) {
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

// The points of the transform of the line of zone z that the voxels beyond
// the plane read (0: none).
uint64_t SummedLine(const Tomomap &map, uint64_t index, const double axis[3], const Zones &zones, int z) {
  if (!zones.lines || zones.b[z] < zones.a[z]) return 0;
  const auto [mx, my] = WindowReach(map, index, axis);
  return LineLength(static_cast<uint64_t>(zones.b[z] - zones.a[z] + 1) + 2 * static_cast<uint64_t>(z < 2 ? my : mx));
}

// The bytes of the values the line of zone z keeps.
uint64_t LineBytes(const Zones &zones, int z) {
  return zones.lines && zones.b[z] >= zones.a[z] ? static_cast<uint64_t>(zones.b[z] - zones.a[z] + 1) * sizeof(float) : 0;
}

}  // namespace

std::vector<FramePlan> PlanFrames(const Tomomap &map, const double axis[3]) {
  std::vector<FramePlan> plan(map.count);
  // Aligned frames may take a tenth beyond the larger of the areas kept on
  // the projections' own grids and the projections' own areas (a thin map
  // keeps less than its projections, and what it leaves is room for frames),
  // and 16 MiB more, which gives small maps frames wherever they help.
  double kept = 0, own = 0;
  std::vector<std::pair<double, uint64_t>> order;
  for (uint64_t i = 0; i < map.count; ++i) {
    kept += static_cast<double>(KeptArea(map, i, axis));
    own += static_cast<double>((map.proj[i].size[0] + 2 * kKeep) * (map.proj[i].size[1] + 2 * kKeep));
    order.emplace_back(-StepX(map, i), i);
  }
  constexpr double kFrameSlack = (16 << 20) / sizeof(float);
  double budget = 1.1 * std::max(kept, own) - kept + kFrameSlack;
  std::sort(order.begin(), order.end());
  for (const auto &[neg, i] : order) {
    const double s = -neg;
    // Where map x is short in the projection (a quarter pixel or less), a
    // frame sample every 2, 4 or 8 voxels keeps the frame within twice the
    // kept area (four times for the shortest steps, down to 1/32 pixel).
    uint32_t sub = 1;
    if (s <= 0.25)
      while (sub < 8 && s * sub < 0.5) sub *= 2;
    const double step = s * sub;
    if (!(step > 0.25)) break;
    const double extra = static_cast<double>(KeptArea(map, i, axis)) * (1 / step - 1) +
                         2 * static_cast<double>(map.proj[i].size[0] + map.proj[i].size[1]);
    if (extra > budget) continue;
    budget -= extra;
    plan[i].aligned = true;
    plan[i].sub = sub;
  }
  return plan;
}

uint64_t PlansKept(std::span<const std::array<uint64_t, 2>> shapes) {
  uint64_t kept = 0;
  for (const auto &s : shapes) {
    uint64_t plans = UINT64_MAX;
    FourierRealNeeds(s[1] ? 2 : 1, s.data(), 1, nullptr, &plans);
    kept = Add(kept, plans);
  }
  return kept;
}

namespace {

// What one thread's work arrays take to weight projection index.
struct WorkBytes {
  bool transfer;
  uint64_t table;
  WorkBytes(const Tomomap &map, uint64_t index, const double axis[3])
      : transfer(static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer),
        table(transfer ? 0 : RampTable::Bytes(KernelReach(map, index, axis))) {}
  // A padded grid of gx x gy, its transform, a row of weights and the
  // transfer function's sums and sine tables; and what the transform takes
  // of its own.
  uint64_t Grid(uint64_t gx, uint64_t gy) const {
    uint64_t work = UINT64_MAX;
    const uint64_t shape[2] = {gx, gy};
    FourierRealNeeds(gy > 1 ? 2 : 1, shape, 1, &work, nullptr);
    return Add((gx * gy + (gx + 2) * gy) * sizeof(float) + (gx / 2 + 1) * sizeof(float) +
                   (transfer ? ((gx / 2 + 1) * gy + 2 * (gx / 2 + 1 + gy)) * sizeof(double) : 0),
               work);
  }
  // A line of n points (a column's transfer function has a value for each
  // of its points).
  uint64_t Line(uint64_t n, bool column) const {
    return Add(Grid(n, 1), transfer && column ? n * sizeof(double) : 0);
  }
  // The whole padded array px x py.
  uint64_t Whole(uint64_t px, uint64_t py) const { return Add(Grid(px, py), py * sizeof(int64_t) + table); }
  // Windows whose work takes `most` one after the other, in the same work
  // arrays, and what the frame reads of them: `read` samples in `rows`
  // rows, each with its offset and its range of columns.
  uint64_t Windows(uint64_t most, uint64_t read, uint64_t rows) const {
    return Add(most, read * sizeof(float) + rows * 3 * sizeof(int64_t) + table);
  }
};

}  // namespace

WeightBytes WeightNeeds(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan,
                        WeightScratch &scratch) {
  const Layout lay = Lay(map, index, axis, plan, Transforms::Chosen, scratch.measured, scratch.reads);
  const WorkBytes work(map, index, axis);
  WeightBytes b;
  b.kept = lay.source.samples * sizeof(float) +
           lay.frame.start.size() * (sizeof(uint64_t) + 2 * sizeof(int64_t));
  // The lines beyond the plane, made after it in the same work arrays.
  uint64_t lines = 0;
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = SummedLine(map, index, axis, lay.zones, z)) {
      b.kept = Add(b.kept, LineBytes(lay.zones, z));
      lines = std::max(lines, work.Line(n, z < Windows::Bottom));
      b.shapes[5 + z] = {n, 0};
    }
  if (lay.windows.count == 0) {
    b.scratch = std::max(work.Whole(lay.px, lay.py), lines);
    b.shapes[0] = {lay.px, lay.py};
    return b;
  }
  uint64_t read = 0;
  for (uint64_t r = 0; r < lay.reads.lo.size(); ++r)
    read += static_cast<uint64_t>(std::max<int64_t>(lay.reads.hi[r] - lay.reads.lo[r], 0));
  const Windows &w = lay.windows;
  uint64_t most = 0;
  if (w.wx) {
    most = work.Grid(w.wx, w.wy);
    b.shapes[0] = {w.wx, w.wy};
  }
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = w.lines[z].n) {
      most = std::max(most, work.Line(n, z < Windows::Bottom));
      b.shapes[1 + z] = {n, 0};
    }
  b.scratch = work.Windows(std::max(most, lines), read, lay.reads.lo.size());
  return b;
}

WeightBytes WeightBound(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const TomomapProj &p = map.proj[index];
  const WorkBytes work(map, index, axis);
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  // The windows at most: the plane's, around the projection and as far as
  // the kernel reaches beyond it, twice; lines as long as the padded array;
  // the frame reading the kept area with the reach of the interpolation
  // around it.
  const Region r = KeptRegion(map, index, axis);
  const auto w = static_cast<uint64_t>(r.x1 - r.x0 + 1), h = static_cast<uint64_t>(r.y1 - r.y0 + 1);
  const auto [mx, my] = WindowReach(map, index, axis);
  const uint64_t wx = WindowLength(std::min(px, p.size[0] + 2 * static_cast<uint64_t>(mx)) + 2 * static_cast<uint64_t>(mx));
  const uint64_t wy = WindowLength(std::min(py, p.size[1] + 2 * static_cast<uint64_t>(my)) + 2 * static_cast<uint64_t>(my));
  const uint64_t column = LineLength(py + 2 * static_cast<uint64_t>(my));
  const uint64_t row = LineLength(px + 2 * static_cast<uint64_t>(mx));
  // Or, in the plane's place, an ordinary map's padded projection as far
  // as the plane reaches.
  const auto [ix, iy] = PlaneImage(map, index, axis, mx, my);
  WeightBytes b;
  b.scratch = work.Windows(
      std::max({work.Grid(wx, wy), work.Grid(ix, iy), work.Line(column, true), work.Line(row, false)}),
      r.Area() + 8 * (w + h), std::min(py, h + 8));
  b.kept = Add(std::max(PlansKept({{wx, wy}}), PlansKept({{ix, iy}})), PlansKept({{column, 0}, {row, 0}}));
  // The lines beyond the plane, and their plans.
  const Zones zones = LineZones(map, index, axis);
  uint64_t lines = 0;
  for (int z = 0; z < 4; ++z)
    if (const uint64_t n = SummedLine(map, index, axis, zones, z)) {
      lines = std::max(lines, work.Line(n, z < Windows::Bottom));
      b.kept = Add(b.kept, PlansKept({{n, 0}}));
    }
  b.scratch = std::max(b.scratch, lines);
  // The whole array is taken where the frame holds an eighth of it (a
  // frame's samples at least its area, at its step along map x), else
  // where the windows would cost more; where it is too large, windows.
  if (px * py > static_cast<uint64_t>(INT32_MAX)) return b;
  const uint64_t whole = std::max(work.Whole(px, py), lines), plans = PlansKept({{px, py}});
  if (px * py <= 8 * (FrameBytes(map, index, axis, plan) / sizeof(float))) return {whole, Add(plans, b.kept), {}};
  return {std::max(whole, b.scratch), Add(plans, b.kept), {}};
}

uint64_t FrameBytes(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const Region r = KeptRegion(map, index, axis);
  const double *A = map.transfer[index].A;
  const auto width = static_cast<double>(r.x1 - r.x0 + 1), height = static_cast<double>(r.y1 - r.y0 + 1);
  // A frame on the projection's grid holds the box; an aligned one the
  // area at a sample per step of map x, in rows across that step.
  double samples = width * height, rows = height;
  if (plan.aligned && !(A[0] == 1.0 && A[1] == 0.0)) {
    const double ax = A[0] * plan.sub, ay = A[1] * plan.sub, step = std::hypot(ax, ay);
    samples = static_cast<double>(r.Area()) / step;
    rows = (std::abs(ay) * width + std::abs(ax) * height) / step + 2;
  }
  // Each row keeps its offset and its range; and the lines beyond the plane.
  const Zones zones = LineZones(map, index, axis);
  double lines = 0;
  for (int z = 0; z < 4; ++z) lines += static_cast<double>(LineBytes(zones, z));
  const double bytes = samples * sizeof(float) + rows * (sizeof(uint64_t) + 2 * sizeof(int64_t)) + lines;
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta,
                          const double axis[3], const FramePlan &plan, Tomomap::Weighted &out,
                          WeightScratch &scratch, Transforms how) {
  const TomomapProj &p = map.proj[index];
  out = Tomomap::Weighted{};
  Layout lay = Lay(map, index, axis, plan, how, out, scratch.reads);
  const auto ox = static_cast<int64_t>(lay.ox), oy = static_cast<int64_t>(lay.oy);
  std::vector<float> &padded = scratch.padded, &spectrum = scratch.spectrum;
  const RampTable table = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer
                              ? RampTable()
                              : RampTable(KernelReach(map, index, axis), scratch);
  if (lay.windows.count == 0) {
    const uint64_t px = lay.px, py = lay.py;
    if (px * py > static_cast<uint64_t>(INT32_MAX)) return E_CORE_OVERFLOW;
    Grow(padded, px * py);
    Pad(p, ox, oy, 0, 0, px, py, padded.data());
    Grow(spectrum, 2 * (px / 2 + 1) * py);
    const uint64_t size[2] = {px, py};
    if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
    Multiply(Weigher(map, index, dtheta, axis, plan, table, px, py, scratch.h), py, spectrum, scratch.row);
    if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
    scratch.off.resize(py);
    for (uint64_t y = 0; y < py; ++y) scratch.off[y] = static_cast<int64_t>(y * px);
    FillFrame(lay.source, Plane{padded.data(), scratch.off.data(), 0}, lay.frame);
  } else {
    // Only what the frame reads is kept of each window.
    const Windows &w = lay.windows;
    const Reads &reads = lay.reads;
    scratch.off.resize(reads.lo.size());
    uint64_t total = 0;
    for (uint64_t r = 0; r < reads.lo.size(); ++r) {
      scratch.off[r] = static_cast<int64_t>(total) - reads.lo[r];
      total += static_cast<uint64_t>(std::max<int64_t>(reads.hi[r] - reads.lo[r], 0));
    }
    std::vector<float> &kept = scratch.kept;
    Grow(kept, total);
    // Copies what the frame reads in a zone from the window that serves it:
    // from(y, x) is the weighted value at (x, y), x in [a, b).
    auto keep = [&](Windows::Zone zone, auto from) {
      for (uint64_t r = 0; r < reads.lo.size(); ++r) {
        const int64_t y = reads.y0 + static_cast<int64_t>(r);
        w.Split(y, reads.lo[r], reads.hi[r], [&](Windows::Zone z, int64_t a, int64_t b) {
          if (z == zone) from(y, a, b, kept.data() + (scratch.off[r] + a));
        });
      }
    };
    if (w.wx) {
      const uint64_t size[2] = {w.wx, w.wy};
      Grow(padded, w.wx * w.wy);
      Pad(p, ox, oy, w.x0, w.y0, w.wx, w.wy, padded.data());
      Grow(spectrum, 2 * (w.wx / 2 + 1) * w.wy);
      if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
      Multiply(Weigher(map, index, dtheta, axis, plan, table, w.wx, w.wy, scratch.h), w.wy, spectrum, scratch.row);
      if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
      keep(Windows::Plane, [&](int64_t y, int64_t a, int64_t b, float *to) {
        const float *at = padded.data() + (y - w.y0) * static_cast<int64_t>(w.wx) + (a - w.x0);
        std::copy(at, at + (b - a), to);
      });
    }
    for (int z = 0; z < 4; ++z) {
      const Windows::Line &line = w.lines[z];
      if (line.n == 0) continue;
      // A column of the continued edge beside the projection (a function of
      // y), or a row above or below it (of x).
      const bool column = z < Windows::Bottom;
      if (uint32_t st = WeighEdgeLine(map, index, dtheta, axis, plan, table, z, line.a - (column ? oy : ox), line.n,
                                      scratch))
        return st;
      keep(static_cast<Windows::Zone>(z), [&](int64_t y, int64_t a, int64_t b, float *to) {
        if (column)
          std::fill(to, to + (b - a), padded[static_cast<uint64_t>(y - line.a)]);
        else
          std::copy(padded.data() + (a - line.a), padded.data() + (b - line.a), to);
      });
    }
    FillFrame(lay.source, Plane{kept.data(), scratch.off.data(), reads.y0}, lay.frame);
  }
  out.windows = lay.windows.count;
  out.image = lay.windows.image;
  if (const Zones &z = lay.zones; z.lines) {
    out.lines = true;
    std::copy(z.bound, z.bound + 4, out.zone);
    std::copy(p.origin, p.origin + 2, out.at);
    for (int side = 0; side < 4; ++side)
      if (z.b[side] >= z.a[side])
        if (uint32_t st = WeighLine(map, index, dtheta, axis, table, side, z.a[side], z.b[side], scratch,
                                    out.line[side]))
          return st;
  }
  return 0;
}

}  // namespace y7::reconmap
