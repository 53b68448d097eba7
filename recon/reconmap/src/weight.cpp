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
#include <numbers>
#include <vector>

#include "internal.h"
#include "y7/fourier.h"

namespace y7::reconmap {
namespace {

constexpr double kPi = std::numbers::pi;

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

// Cosine roll-off over the last fifth of the band up to Nyquist.
double Rolloff(double r) {
  constexpr double r0 = 0.4, r1 = 0.5;
  if (r <= r0) return 1.0;
  if (r >= r1) return 0.0;
  return 0.5 * (1.0 + std::cos(kPi * (r - r0) / (r1 - r0)));
}

// The slab transfer function of projection i on the half-complex grid
// (hx x py), rows in natural order. Each row of the sum over the
// projections is a sinc of a distance that is affine in the column, so the
// sine advances by a rotation instead of a call per point.
void Transfer(const Tomomap &map, uint64_t i, uint64_t px, uint64_t py, std::vector<double> &h) {
  const uint64_t hx = px / 2 + 1;
  const double body = std::bit_cast<double>(map.setup.words[TomomapWordBody]);
  const bool slab = std::bit_cast<double>(map.setup.words[TomomapWordSlab]) != 0;
  const double bwid = std::bit_cast<double>(map.setup.words[TomomapWordBwid]);
  std::fill(h.begin(), h.end(), 0.0);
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
    const double step = k * dx, cs = std::cos(step), sn = std::sin(step);
    // Along the row the distance changes by less than rounding can tell.
    const bool flat = std::abs(dx) * static_cast<double>(hx) * std::max(k, std::abs(g)) < 1e-9;
    for (uint64_t y = 0; y < py; ++y) {
      const double d0 = Freq(y, py) / static_cast<double>(py) * Q[7];
      const double s0 = k * d0;
      double sv = std::sin(s0), cv = std::cos(s0);
      double *row = h.data() + y * hx;
      if (flat) {
        // The plane of projection j contains the frequency x axis of this
        // one (both tilted about it): the row is constant.
        double v = std::abs(s0) < 1e-9 ? w : w * sv / s0;
        if (g > 0) v *= std::exp(-kPi * (d0 * g) * (d0 * g));
        for (uint64_t x = 0; x < hx; ++x) row[x] += v;
        continue;
      }
      for (uint64_t x = 0; x < hx; ++x) {
        const double s = s0 + static_cast<double>(x) * step;
        double v = std::abs(s) < 1e-9 ? w : w * sv / s;
        if (g > 0) {
          const double t = (d0 + static_cast<double>(x) * dx) * g;
          v *= std::exp(-kPi * t * t);
        }
        row[x] += v;
        const double ns = sv * cs + cv * sn;
        cv = cv * cs - sv * sn;
        sv = ns;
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

// Padded transform sizes of projection index: twice the size against the
// wrap-round of the filter; along an axis on which the ramp does not change
// (the tilt axis lying along it) only the short roll-off acts, and a margin
// suffices. The padding reaches at least as far as the map's voxels project
// (with the margin), so that every voxel reads the weighted projection,
// which the weighting spreads beyond the projection's own area.
void PaddedSize(const Tomomap &map, uint64_t index, const double axis[3], uint64_t &px, uint64_t &py) {
  const TomomapProj &p = map.proj[index];
  const auto mode = static_cast<uint32_t>(map.setup.words[TomomapWordMode]);
  const Ramp ramp(map.transfer[index].A, axis);
  constexpr uint64_t kMargin = 32;
  const bool flat_x = mode == TomomapModeRamp && ramp.xx < 1e-12 * std::max(ramp.yy, 1e-300);
  const bool flat_y = mode == TomomapModeRamp && ramp.yy < 1e-12 * std::max(ramp.xx, 1e-300);
  // Pixels the map's voxels project beyond the projection on either side.
  double beyond[2] = {0, 0};
  for (const Point &c : MapCorners(map, index))
    for (int a = 0; a < 2; ++a)
      beyond[a] = std::max({beyond[a], -c[a], c[a] - static_cast<double>(p.size[a] - 1)});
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

Region KeptRegion(const Tomomap &map, uint64_t index, const double axis[3]) {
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

uint64_t KeptArea(const Tomomap &map, uint64_t index, const double axis[3]) {
  return KeptRegion(map, index, axis).Area();
}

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
  auto sinc = [](double f) { return f == 0 ? 1.0 : std::sin(kPi * f) / (kPi * f); };
  const double mix = std::min(1.0, spread / 0.25);
  for (uint64_t j = 0; j < count; ++j) {
    const double f = Freq(j, n) / static_cast<double>(n);
    if (on_grid) {
      g[j] = 3.0 / (2.0 + std::cos(2 * kPi * f));
      continue;
    }
    double power = 0;
    for (int m = -3; m <= 3; ++m) power += std::pow(sinc(f + m), 8);
    g[j] = std::pow(1.0 / std::sqrt(power), 1 - mix) * std::pow(1.0 / std::pow(sinc(f), 4), mix);
  }
  return g;
}

// Samples u in [lo, hi) of frame row w: cubic spline interpolation of W (row
// stride px) at (u du + w dw + (ox, oy)). Compiled for the processor's
// vector unit as well, for its rounding to whole numbers; the operations
// and their order are the same, so the values do not depend on it.
[[gnu::always_inline]] inline void ResampleRowBody(float *dst, int64_t lo, int64_t hi, double w, const double du[2],
                                                   const double dw[2], double fox, double foy, const float *W,
                                                   uint64_t px) {
  for (int64_t u = lo; u < hi; ++u) {
    const double x = static_cast<double>(u) * du[0] + w * dw[0] + fox;
    const double y = static_cast<double>(u) * du[1] + w * dw[1] + foy;
    const double fx = std::floor(x), fy = std::floor(y);
    float wx[4], wy[4];
    Spline(static_cast<float>(x - fx), wx);
    Spline(static_cast<float>(y - fy), wy);
    const float *q = W + (static_cast<uint64_t>(fy) - 1) * px + static_cast<uint64_t>(fx) - 1;
    float v = 0;
    for (int j = 0; j < 4; ++j, q += px) v += wy[j] * (wx[0] * q[0] + wx[1] * q[1] + wx[2] * q[2] + wx[3] * q[3]);
    dst[u - lo] = v;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void ResampleRowAvx2(float *dst, int64_t lo, int64_t hi, double w,
                                                     const double du[2], const double dw[2], double fox, double foy,
                                                     const float *W, uint64_t px) {
  ResampleRowBody(dst, lo, hi, w, du, dw, fox, foy, W, px);
}
#endif

void ResampleRow(float *dst, int64_t lo, int64_t hi, double w, const double du[2], const double dw[2], double fox,
                 double foy, const float *W, uint64_t px) {
#if defined(__x86_64__)
  if (HasAvx2()) return ResampleRowAvx2(dst, lo, hi, w, du, dw, fox, foy, W, px);
#endif
  ResampleRowBody(dst, lo, hi, w, du, dw, fox, foy, W, px);
}

// The kept frame of a weighted projection: W is the padded px x py array,
// the projection's pixel (0, 0) at (ox, oy) in it.
void KeepFrame(const TomomapProj &p, const TomotransferElem &e, const FramePlan &plan, const Region &region, const float *W,
               uint64_t px, uint64_t py, uint64_t ox, uint64_t oy, Tomomap::Weighted &out) {
  std::copy(e.A, e.A + 9, out.A);
  out.origin[0] = p.origin[0];
  out.origin[1] = p.origin[1];
  out.aligned = plan.aligned;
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
    const auto ff = static_cast<float>(f);
    const int64_t width = k.x1 - k.x0 + 1, rows = k.y1 - k.y0 + 1;
    out.aligned = e.A[0] == 1.0 && e.A[1] == 0.0;
    // The fraction goes from the origin into the samples, so that whole
    // positions stay whole in the summing.
    out.origin[0] = p.origin[0] - f;
    out.of[0] = static_cast<double>(k.x0);
    out.of[1] = static_cast<double>(k.y0);
    out.du[0] = 1, out.du[1] = 0, out.dw[0] = 0, out.dw[1] = 1;
    out.inv[0] = 1, out.inv[1] = 0, out.inv[2] = 0, out.inv[3] = 1;
    out.w0 = 0;
    out.data.resize(static_cast<uint64_t>(width * rows));
    out.start.resize(static_cast<uint64_t>(rows));
    out.lo.assign(static_cast<uint64_t>(rows), 0);
    out.hi.assign(static_cast<uint64_t>(rows), width);
    for (int64_t r = 0; r < rows; ++r) {
      out.start[static_cast<uint64_t>(r)] = static_cast<uint64_t>(r * width);
      const float *src = W + static_cast<uint64_t>(r + k.y0 + soy) * px + static_cast<uint64_t>(k.x0 + sox);
      float *dst = out.data.data() + r * width;
      if (ff == 0.0f)
        std::copy_n(src, width, dst);
      else
        for (int64_t x = 0; x < width; ++x) dst[x] = src[x] + ff * (src[x + 1] - src[x]);
    }
    return;
  }
  // Aligned frame: u along the step of sub voxels of map x, w across it in
  // whole pixels.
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
  // The u range of each row inside the kept area.
  uint64_t total = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const double w = static_cast<double>(wa + static_cast<int64_t>(r));
    const double cx = w * out.dw[0], cy = w * out.dw[1];
    double a = -1e300, b = 1e300;
    auto clip = [&](double c, double d, double lo, double hi) {
      if (d == 0) {
        if (c < lo || c > hi) a = 1, b = 0;
        return;
      }
      double t0 = (lo - c) / d, t1 = (hi - c) / d;
      if (t0 > t1) std::swap(t0, t1);
      a = std::max(a, t0), b = std::min(b, t1);
    };
    clip(cx, out.du[0], x0, x1);
    clip(cy, out.du[1], y0, y1);
    for (const auto &h : k.planes)
      clip(h[0] * cx + h[1] * cy, h[0] * out.du[0] + h[1] * out.du[1], -1e300,
           h[2] - h[0] * out.of[0] - h[1] * out.of[1]);
    int64_t lo = 0, hi = 0;
    if (a <= b) lo = static_cast<int64_t>(std::ceil(a)), hi = static_cast<int64_t>(std::floor(b)) + 1;
    if (hi < lo) hi = lo;
    out.lo[r] = lo, out.hi[r] = hi;
    out.start[r] = total;
    total += static_cast<uint64_t>(hi - lo);
  }
  out.data.resize(total + kFramePad);
  const double fox = static_cast<double>(ox) + out.of[0], foy = static_cast<double>(oy) + out.of[1];
  for (uint64_t r = 0; r < rows; ++r)
    ResampleRow(out.data.data() + out.start[r], out.lo[r], out.hi[r], static_cast<double>(wa + static_cast<int64_t>(r)),
                out.du, out.dw, fox, foy, W, px);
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

uint64_t WeightScratchBytes(const Tomomap &map, uint64_t index, const double axis[3]) {
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  return (px * py + (px + 2) * py) * sizeof(float);
}

uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta,
                          const double axis[3], const FramePlan &plan, Tomomap::Weighted &out,
                          WeightScratch &scratch) {
  const TomomapProj &p = map.proj[index];
  const uint64_t nx = p.size[0], ny = p.size[1];
  const auto mode = static_cast<uint32_t>(map.setup.words[TomomapWordMode]);
  const TomotransferElem &e = map.transfer[index];
  const Ramp ramp(e.A, axis);
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  if (px * py > static_cast<uint64_t>(INT32_MAX)) return E_CORE_OVERFLOW;
  const uint64_t hx = px / 2 + 1;
  const uint64_t ox = (px - nx) / 2, oy = (py - ny) / 2;
  // The padding continues the edges (rows, then columns): a projection that
  // ends in a flat background keeps it, one that ends at 0 is padded with 0.
  std::vector<float> &padded = scratch.padded;
  padded.resize(px * py);
  float *o = padded.data();
  for (uint64_t y = 0; y < ny; ++y) {
    float *row = o + (y + oy) * px;
    std::fill(row, row + ox, p.data[y * nx]);
    std::copy_n(p.data + y * nx, nx, row + ox);
    std::fill(row + ox + nx, row + px, p.data[y * nx + nx - 1]);
  }
  for (uint64_t y = 0; y < oy; ++y) std::copy_n(o + oy * px, px, o + y * px);
  for (uint64_t y = oy + ny; y < py; ++y) std::copy_n(o + (oy + ny - 1) * px, px, o + y * px);
  std::vector<float> &spectrum = scratch.spectrum;
  spectrum.resize(2 * hx * py);
  const uint64_t size[2] = {px, py};
  if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;

  // A projection resampled into a frame is kept as the coefficients of its
  // cubic spline; on its own grid it is kept as it is.
  const bool resampled = plan.aligned && !(e.A[0] == 1.0 && e.A[1] == 0.0);
  // How far the fraction of a frame sample along each image axis moves from
  // one sample to the next along the frame's steps (du, dw); where the
  // steps and the frame's point (0, 0) are whole pixels along an axis, every
  // sample lies on the projection's own grid.
  auto off = [](double v) { return std::abs(v - std::nearbyint(v)); };
  const double ax = e.A[0] * plan.sub, ay = e.A[1] * plan.sub, step = std::hypot(ax, ay);
  const double spread_x = std::max(off(ax), off(-ay / step)), spread_y = std::max(off(ay), off(ax / step));
  const bool grid_x = spread_x < 1e-9 && off(p.origin[0]) < 1e-9, grid_y = spread_y < 1e-9 && off(p.origin[1]) < 1e-9;
  const std::vector<double> gx = resampled ? SplineGains(px, hx, spread_x, grid_x) : std::vector<double>(hx, 1.0);
  const std::vector<double> gy = resampled ? SplineGains(py, py, spread_y, grid_y) : std::vector<double>(py, 1.0);
  if (mode == TomomapModeTransfer) {
    std::vector<double> &h = scratch.h;
    h.resize(hx * py);
    Transfer(map, index, px, py, h);
    const double body = std::bit_cast<double>(map.setup.words[TomomapWordBody]);
    const double bthr = std::bit_cast<double>(map.setup.words[TomomapWordBthr]);
    // Divided by the body as well, so that the map comes out in densities.
    for (uint64_t y = 0; y < py; ++y)
      for (uint64_t x = 0; x < hx; ++x) {
        const uint64_t i = y * hx + x;
        const auto w = static_cast<float>(gx[x] * gy[y] / (body * std::max(bthr, h[i])));
        spectrum[2 * i] *= w;
        spectrum[2 * i + 1] *= w;
      }
  } else {
    // The line of zero frequency across the axis keeps the mean of a
    // band-limited ramp on this grid: 2 / (pi^2 n) for n points.
    const double step = std::max(ramp.Perp(1.0 / static_cast<double>(px), 0), ramp.Perp(0, 1.0 / static_cast<double>(py)));
    const double floor = 2.0 / (kPi * kPi) * step, scale = dtheta[index];
    std::vector<float> &row = scratch.row;
    row.resize(hx);
    for (uint64_t y = 0; y < py; ++y) {
      const double fy = Freq(y, py) / static_cast<double>(py);
      for (uint64_t x = 0; x < hx; ++x) {
        const double fx = static_cast<double>(x) / static_cast<double>(px);
        row[x] = static_cast<float>(scale * std::max(ramp.Perp(fx, fy), floor) * Rolloff(std::sqrt(fx * fx + fy * fy)) *
                                    gx[x] * gy[y]);
      }
      float *c = spectrum.data() + 2 * y * hx;
      for (uint64_t x = 0; x < hx; ++x) {
        c[2 * x] *= row[x];
        c[2 * x + 1] *= row[x];
      }
    }
  }
  if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
  KeepFrame(p, e, plan, KeptRegion(map, index, axis), padded.data(), px, py, ox, oy, out);
  return 0;
}

}  // namespace y7::reconmap
