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
      std::vector<double> cosine(m), h(half + 4);
      for (uint64_t j = 0; j < m; ++j) cosine[j] = std::cos(2 * kPi * static_cast<double>(j) / static_cast<double>(m));
      // h[k + 1] = H(k / m), the samples beyond [0, 1/2] by symmetry.
      for (uint64_t k = 0; k <= half; ++k) {
        double v = 0.25;
        for (uint64_t n = 1, at = k; n <= reach; n += 2, at = (at + 2 * k) % m)
          v -= 2.0 / (kPi * kPi * static_cast<double>(n * n)) * cosine[at];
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
    const double x = std::min(nu, 0.5) * m_, i = std::floor(x), f = x - i;
    const double *c = coef_ + 4 * static_cast<uint64_t>(i);
    return c[0] + f * (c[1] + f * (c[2] + f * c[3]));
  }
  // What making the table for a kernel's reach takes at most.
  static uint64_t Bytes(uint64_t reach) {
    const uint64_t m = Length(reach);
    return (4 * (m / 2 + 1) + m + m / 2 + 4) * sizeof(double);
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

// The weighted projection on the padded grid, as far as a frame reads it:
// sample (x, y) is data[off[y - y0] + x]. Of the whole padded array every
// row is held (off[y] = y px); of tiles only the columns each row reads.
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
FrameSource LayFrame(const TomomapProj &p, const TomotransferElem &e, const FramePlan &plan, const Region &region,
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
  src.fox = static_cast<double>(ox) + out.of[0], src.foy = static_cast<double>(oy) + out.of[1];
  src.samples = total + kFramePad;
  return src;
}

// The samples of a laid-out frame, from the weighted projection W.
void FillFrame(const FrameSource &src, const Plane &W, Tomomap::Weighted &out) {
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

// The rows of the padded array that a frame reads, from y0 on, and in each
// the columns [lo, hi) (none where hi <= lo).
struct Reads {
  int64_t y0 = 0;
  std::vector<int64_t> lo, hi;
  void Add(int64_t y, int64_t a, int64_t b) {
    const auto r = static_cast<uint64_t>(y - y0);
    lo[r] = std::min(lo[r], a), hi[r] = std::max(hi[r], b);
  }
};

// What a laid-out frame reads of the padded array px x py: the rows and
// columns its samples take (of an aligned frame, the cubic spline's four
// rows and columns around each sample, with a pixel to spare against
// rounding), within the array.
Reads FrameReads(const Tomomap::Weighted &out, const FrameSource &src, uint64_t px, uint64_t py) {
  Reads reads;
  const auto nx = static_cast<int64_t>(px), ny = static_cast<int64_t>(py);
  auto span = [&](int64_t first, int64_t last) {  // rows [first, last] within the array
    first = std::max<int64_t>(first, 0), last = std::min(last, ny - 1);
    reads.y0 = first;
    const auto n = static_cast<uint64_t>(std::max<int64_t>(last - first + 1, 0));
    reads.lo.assign(n, nx);
    reads.hi.assign(n, 0);
  };
  auto add = [&](int64_t y, double xa, double xb) {
    if (y < reads.y0 || y >= reads.y0 + static_cast<int64_t>(reads.lo.size())) return;
    const double a = std::floor(std::min(xa, xb)) - 2, b = std::floor(std::max(xa, xb)) + 4;
    reads.Add(y, static_cast<int64_t>(std::clamp(a, 0.0, static_cast<double>(nx))),
              static_cast<int64_t>(std::clamp(b, 0.0, static_cast<double>(nx))));
  };
  const auto rows = static_cast<int64_t>(out.start.size());
  if (src.grid) {
    const int64_t width = out.hi.empty() ? 0 : out.hi[0] - out.lo[0];
    span(src.y0, src.y0 + rows - 1);
    for (int64_t y = src.y0; y < src.y0 + rows; ++y)
      if (y >= reads.y0 && y < reads.y0 + static_cast<int64_t>(reads.lo.size()))
        reads.Add(y, std::clamp<int64_t>(src.x0, 0, nx), std::clamp<int64_t>(src.x0 + width + 1, 0, nx));
    return reads;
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
  if (ymin > ymax) return reads;
  span(static_cast<int64_t>(std::floor(ymin)) - 3, static_cast<int64_t>(std::floor(ymax)) + 4);
  for (int64_t r = 0; r < rows; ++r) {
    const auto ur = static_cast<uint64_t>(r);
    if (out.hi[ur] <= out.lo[ur]) continue;
    const auto ulo = static_cast<double>(out.lo[ur]), uhi = static_cast<double>(out.hi[ur] - 1);
    double xa = 0, ya = 0, xb = 0, yb = 0;
    position(out.lo[ur], r, xa, ya);
    position(out.hi[ur] - 1, r, xb, yb);
    const auto first = static_cast<int64_t>(std::floor(std::min(ya, yb))) - 3;
    const auto last = static_cast<int64_t>(std::floor(std::max(ya, yb))) + 4;
    const double dy = out.du[1];
    for (int64_t y = first; y <= last; ++y) {
      // The samples whose rows reach row y: y(u) within [y - 3, y + 3].
      double ua = ulo, ub = uhi;
      if (std::abs(dy) > 1e-12) {
        double t0 = ulo + (static_cast<double>(y) - 3 - ya) / dy, t1 = ulo + (static_cast<double>(y) + 3 - ya) / dy;
        if (t0 > t1) std::swap(t0, t1);
        ua = std::max(ua, std::floor(t0)), ub = std::min(ub, std::ceil(t1));
        if (ua > ub) continue;
      }
      add(y, xa + (ua - ulo) * out.du[0], xa + (ub - ulo) * out.du[0]);
    }
  }
  return reads;
}

// Weighting in tiles: each tile of the padded array is transformed in a
// window that reaches beyond it by margins as long as the projection along
// the direction in which the weight varies (across the tilt axis), where
// the ramp's response falls off; the weighting's own roll-off needs some
// pixels more along either axis. What lies further away in a window of the
// whole padded array changes a value by about as much as that array's own
// wrap-round does.
constexpr uint64_t kTileBlur = 32;

// What a tile's window holds of the padded projection: part of the
// projection itself, or only its continued edges: beside it, the same
// column of values repeated (a function of y alone), above or below it the
// same row.
enum class Window { Plane, Column, Row };

struct Tiling {
  uint64_t wx = 0, wy = 0;  // the window, transformed
  uint64_t mx = 0, my = 0;  // its margins around the tile
  uint64_t tx = 0, ty = 0;  // the tile
  // Of each row of tiles, the first and the last that hold reads (none
  // where first > last): the reads of a convex area.
  std::vector<std::pair<uint64_t, uint64_t>> used;
  uint64_t count = 0;
  uint64_t cost = 0;  // points transformed
  // Tile (i, j)'s window starts at (X0(i), Y0(j)) in the padded array.
  int64_t X0(uint64_t i) const { return static_cast<int64_t>(i * tx) - static_cast<int64_t>(mx); }
  int64_t Y0(uint64_t j) const { return static_cast<int64_t>(j * ty) - static_cast<int64_t>(my); }
  // What the window of tile (i, j) holds of a projection of n[0] x n[1]
  // at (ox, oy).
  Window Holds(uint64_t i, uint64_t j, int64_t ox, int64_t oy, const uint64_t n[2]) const {
    const int64_t x0 = X0(i), y0 = Y0(j);
    if (x0 >= ox + static_cast<int64_t>(n[0]) - 1 || x0 + static_cast<int64_t>(wx) - 1 <= ox) return Window::Column;
    if (y0 >= oy + static_cast<int64_t>(n[1]) - 1 || y0 + static_cast<int64_t>(wy) - 1 <= oy) return Window::Row;
    return Window::Plane;
  }
};

// The margins of a tile's window around the tile along x and y for
// projection index: the projection's length, times the share of the
// weight's variation along that axis, and the blur.
std::array<uint64_t, 2> TileMargins(const Tomomap &map, uint64_t index, const double axis[3]) {
  const TomomapProj &p = map.proj[index];
  const Ramp ramp(map.transfer[index].A, axis);
  const double reach = static_cast<double>(std::max(p.size[0], p.size[1]));
  const double across = ramp.xx + ramp.yy;
  const double cx = across > 0 ? std::sqrt(ramp.xx / across) : 1.0, cy = across > 0 ? std::sqrt(ramp.yy / across) : 1.0;
  return {static_cast<uint64_t>(std::ceil(reach * cx)) + kTileBlur,
          static_cast<uint64_t>(std::ceil(reach * cy)) + kTileBlur};
}

// Tiles of 64 to kTileMost pixels a side.
constexpr uint64_t kTileMost = 1024;

// The tiles of a size that hold reads, and their cost: a window of the
// continued edges alone needs only the transform of its column or row.
void Mark(Tiling &t, uint64_t py, int64_t ox, int64_t oy, const uint64_t n[2], const Reads &reads) {
  t.used.assign((py + t.ty - 1) / t.ty, {1, 0});
  // The columns read in each row of tiles, then the tiles that hold them.
  const auto rows = static_cast<int64_t>(reads.lo.size());
  for (int64_t r = 0; r < rows;) {
    const uint64_t j = static_cast<uint64_t>(reads.y0 + r) / t.ty;
    const int64_t end = std::min(rows, static_cast<int64_t>((j + 1) * t.ty) - reads.y0);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (; r < end; ++r) {
      const auto ur = static_cast<uint64_t>(r);
      if (reads.hi[ur] <= reads.lo[ur]) continue;
      lo = std::min(lo, reads.lo[ur]), hi = std::max(hi, reads.hi[ur]);
    }
    if (lo < hi) t.used[j] = {static_cast<uint64_t>(lo) / t.tx, static_cast<uint64_t>(hi - 1) / t.tx};
  }
  t.count = t.cost = 0;
  for (uint64_t j = 0; j < t.used.size(); ++j)
    for (uint64_t i = t.used[j].first; i <= t.used[j].second; ++i) {
      ++t.count;
      const Window w = t.Holds(i, j, ox, oy, n);
      t.cost += w == Window::Plane ? t.wx * t.wy : w == Window::Column ? t.wy : t.wx;
    }
}

// The tiles of the padded array px x py that transform least for the
// reads, the projection at (ox, oy) in it.
Tiling Tiles(const Tomomap &map, uint64_t index, const double axis[3], uint64_t px, uint64_t py, int64_t ox,
             int64_t oy, const Reads &reads) {
  const TomomapProj &p = map.proj[index];
  const auto [mx, my] = TileMargins(map, index, axis);
  Tiling best;
  // Tiles of 64 pixels a side and more, as far as the array reaches.
  for (uint64_t sx = 64; sx <= kTileMost && (sx == 64 || sx / 2 < px); sx *= 2)
    for (uint64_t sy = 64; sy <= kTileMost && (sy == 64 || sy / 2 < py); sy *= 2) {
      Tiling t;
      t.mx = mx, t.my = my;
      t.wx = FactorGE2(sx + 2 * mx, 19), t.wy = FactorGE2(sy + 2 * my, 19);
      t.tx = t.wx - 2 * mx, t.ty = t.wy - 2 * my;
      Mark(t, py, ox, oy, p.size, reads);
      if (best.count == 0 || t.cost < best.cost) best = std::move(t);
    }
  return best;
}

// How projection index is weighted and kept: its padded array, its frame
// (all but the samples), and the tiles where they cost less than half the
// transform of the whole padded array -- a thin map that runs across the
// projections reads a strip of an array whose sides grow with its length
// -- or where that array would be too large to transform; count 0: the whole
// array.
struct Layout {
  uint64_t px = 0, py = 0, ox = 0, oy = 0;
  Tomomap::Weighted frame;
  FrameSource source;
  Reads reads;
  Tiling tiles;
};

Layout Lay(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan, Transforms how) {
  const TomomapProj &p = map.proj[index];
  Layout lay;
  PaddedSize(map, index, axis, lay.px, lay.py);
  lay.ox = (lay.px - p.size[0]) / 2, lay.oy = (lay.py - p.size[1]) / 2;
  lay.source = LayFrame(p, map.transfer[index], plan, KeptRegion(map, index, axis), lay.px, lay.py, lay.ox, lay.oy,
                        lay.frame);
  if (how == Transforms::Whole) return lay;
  const uint64_t whole = lay.px * lay.py;
  const bool fits = whole <= static_cast<uint64_t>(INT32_MAX);
  // Tiles never pay where the frame takes a good part of the array.
  if (how == Transforms::Chosen && fits && whole <= 8 * lay.source.samples) return lay;
  lay.reads = FrameReads(lay.frame, lay.source, lay.px, lay.py);
  lay.tiles = Tiles(map, index, axis, lay.px, lay.py, static_cast<int64_t>(lay.ox), static_cast<int64_t>(lay.oy),
                    lay.reads);
  if (how == Transforms::Chosen && fits && 2 * lay.tiles.cost >= whole) {
    lay.tiles = Tiling{};
    lay.reads = Reads{};
  }
  return lay;
}

// A work array of n values: one that must grow is let go first, so that
// the old and the new never take memory side by side.
template <class T>
void Grow(std::vector<T> &v, uint64_t n) {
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
    if (transfer_) {
      // Divided by the body as well, so that the map comes out in densities.
      for (uint64_t x = 0; x < hx_; ++x)
        row[x] = static_cast<float>(gains_x_[x] * gains_y_[y] / (body_ * std::max(bthr_, h_[y * hx_ + x])));
      return;
    }
    const double fy = Freq(y, gy_) / static_cast<double>(gy_);
    for (uint64_t x = 0; x < hx_; ++x) {
      const double fx = static_cast<double>(x) / static_cast<double>(gx_), r2 = fx * fx + fy * fy;
      // Nothing beyond the roll-off's band; within it |dir . f| <= |f| < 1/2.
      if (!(r2 < 0.25) || slope_ == 0) {
        row[x] = 0.0f;
        continue;
      }
      const double roll = r2 <= 0.16 ? 1.0 : Rolloff(std::sqrt(r2));
      const double h = along_.empty() ? table_.At(ramp_.Perp(fx, fy) * inverse_) : along_[along_y_ ? y : x];
      row[x] = static_cast<float>(scale_ * slope_ * h * roll * gains_x_[x] * gains_y_[y]);
    }
  }

 private:
  Ramp ramp_;
  const RampTable &table_;
  uint64_t gx_, gy_, hx_;
  std::vector<double> &h_;
  std::vector<double> gains_x_, gains_y_;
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

namespace {

// What the plans of transforms of these shapes keep.
uint64_t PlansKept(std::initializer_list<std::array<uint64_t, 2>> shapes) {
  uint64_t kept = 0;
  for (const auto &s : shapes) {
    uint64_t plans = UINT64_MAX;
    FourierRealNeeds(s[1] ? 2 : 1, s.data(), 1, nullptr, &plans);
    kept = Add(kept, plans);
  }
  return kept;
}

// What one thread's work arrays take to weight projection index: of the
// whole padded array px x py, or of tiles in windows of wx x wy, the frame
// reading `read` samples of them in `rows` rows; with what the transforms
// take of their own, the most of one.
struct WorkBytes {
  const Tomomap &map;
  bool transfer;
  uint64_t table;
  WorkBytes(const Tomomap &m, uint64_t index, const double axis[3])
      : map(m), transfer(static_cast<uint32_t>(m.setup.words[TomomapWordMode]) == TomomapModeTransfer),
        table(transfer ? 0 : RampTable::Bytes(KernelReach(m, index, axis))) {}
  uint64_t Grid(uint64_t gx, uint64_t gy) const {
    return (gx * gy + (gx + 2) * gy) * sizeof(float) + (transfer ? (gx / 2 + 1) * gy * sizeof(double) : 0);
  }
  static uint64_t Transforms(std::initializer_list<std::array<uint64_t, 2>> shapes) {
    uint64_t most = 0;
    for (const auto &s : shapes) {
      uint64_t work = UINT64_MAX;
      FourierRealNeeds(s[1] ? 2 : 1, s.data(), 1, &work, nullptr);
      most = std::max(most, work);
    }
    return most;
  }
  uint64_t Whole(uint64_t px, uint64_t py) const {
    return Grid(px, py) + py * sizeof(int64_t) + table + Transforms({{px, py}});
  }
  // A window of the continued edges alone is transformed as one column or
  // row.
  uint64_t Tiles(uint64_t wx, uint64_t wy, uint64_t read, uint64_t rows) const {
    return Grid(wx, wy) + (wx / 2 + 1) * wy * sizeof(float) + read * sizeof(float) + rows * sizeof(int64_t) +
           table + Transforms({{wx, wy}, {wy, 0}, {wx, 0}});
  }
};

}  // namespace

WeightBytes WeightNeeds(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const Layout lay = Lay(map, index, axis, plan, Transforms::Chosen);
  const WorkBytes work(map, index, axis);
  WeightBytes b;
  b.kept = lay.source.samples * sizeof(float) +
           lay.frame.start.size() * (sizeof(uint64_t) + 2 * sizeof(int64_t));
  if (lay.tiles.count == 0) {
    b.scratch = work.Whole(lay.px, lay.py);
    b.shapes[0] = {lay.px, lay.py};
    return b;
  }
  uint64_t read = 0;
  for (uint64_t r = 0; r < lay.reads.lo.size(); ++r)
    read += static_cast<uint64_t>(std::max<int64_t>(lay.reads.hi[r] - lay.reads.lo[r], 0));
  const uint64_t wx = lay.tiles.wx, wy = lay.tiles.wy;
  b.scratch = work.Tiles(wx, wy, read, lay.reads.lo.size());
  b.shapes = {{{wx, wy}, {wy, 0}, {wx, 0}}};
  return b;
}

WeightBytes WeightBound(const Tomomap &map, uint64_t index, const double axis[3], const FramePlan &plan) {
  const WorkBytes work(map, index, axis);
  uint64_t px = 0, py = 0;
  PaddedSize(map, index, axis, px, py);
  // The frame reads the kept area with the reach of the interpolation
  // around it, in the largest windows the tiles may take.
  const Region r = KeptRegion(map, index, axis);
  const auto w = static_cast<uint64_t>(r.x1 - r.x0 + 1), h = static_cast<uint64_t>(r.y1 - r.y0 + 1);
  const auto [mx, my] = TileMargins(map, index, axis);
  const uint64_t wx = FactorGE2(kTileMost + 2 * mx, 19), wy = FactorGE2(kTileMost + 2 * my, 19);
  WeightBytes b;
  b.scratch = work.Tiles(wx, wy, r.Area() + 8 * (w + h), std::min(py, h + 8));
  b.kept = PlansKept({{wx, wy}, {wy, 0}, {wx, 0}});
  // The whole array is taken where the frame holds an eighth of it (a
  // frame's samples at least its area, at its step along map x), else
  // where its tiles would cost more; where it is too large, tiles.
  if (px * py > static_cast<uint64_t>(INT32_MAX)) return b;
  const uint64_t whole = work.Whole(px, py), plans = PlansKept({{px, py}});
  if (px * py <= 8 * (FrameBytes(map, index, axis, plan) / sizeof(float))) return {whole, plans, {}};
  return {std::max(whole, b.scratch), std::max(plans, b.kept), {}};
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
  // Each row keeps its offset and its range.
  const double bytes = samples * sizeof(float) + rows * (sizeof(uint64_t) + 2 * sizeof(int64_t));
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

uint32_t WeightProjection(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta,
                          const double axis[3], const FramePlan &plan, Tomomap::Weighted &out,
                          WeightScratch &scratch, Transforms how) {
  const TomomapProj &p = map.proj[index];
  Layout lay = Lay(map, index, axis, plan, how);
  const auto ox = static_cast<int64_t>(lay.ox), oy = static_cast<int64_t>(lay.oy);
  std::vector<float> &padded = scratch.padded, &spectrum = scratch.spectrum;
  const RampTable table = static_cast<uint32_t>(map.setup.words[TomomapWordMode]) == TomomapModeTransfer
                              ? RampTable()
                              : RampTable(KernelReach(map, index, axis), scratch);
  if (lay.tiles.count == 0) {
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
    // Only what the frame reads is kept of each tile.
    const Tiling &t = lay.tiles;
    const Reads &reads = lay.reads;
    scratch.off.resize(reads.lo.size());
    uint64_t total = 0;
    for (uint64_t r = 0; r < reads.lo.size(); ++r) {
      scratch.off[r] = static_cast<int64_t>(total) - reads.lo[r];
      total += static_cast<uint64_t>(std::max<int64_t>(reads.hi[r] - reads.lo[r], 0));
    }
    std::vector<float> &kept = scratch.kept;
    Grow(kept, total);
    const Weigher weigher(map, index, dtheta, axis, plan, table, t.wx, t.wy, scratch.h);
    const uint64_t hx = weigher.Columns();
    std::vector<float> &weight = scratch.weight;
    Grow(weight, hx * t.wy);
    for (uint64_t y = 0; y < t.wy; ++y) weigher.Row(y, weight.data() + y * hx);
    Grow(padded, t.wx * t.wy);
    Grow(spectrum, 2 * hx * t.wy);
    const uint64_t size[2] = {t.wx, t.wy};
    const auto nx = static_cast<int64_t>(p.size[0]), ny = static_cast<int64_t>(p.size[1]);
    std::vector<float> &line = scratch.row;
    for (uint64_t j = 0; j < t.used.size(); ++j)
      for (uint64_t i = t.used[j].first; i <= t.used[j].second; ++i) {
        const int64_t x0 = t.X0(i), y0 = t.Y0(j);
        const Window holds = t.Holds(i, j, ox, oy, p.size);
        if (holds == Window::Plane) {
          Pad(p, ox, oy, x0, y0, t.wx, t.wy, padded.data());
          if (uint32_t st = FourierReal(2, size, padded.data(), spectrum.data(), 1, FourierNorm)) return st;
          for (uint64_t k = 0; k < hx * t.wy; ++k) {
            spectrum[2 * k] *= weight[k];
            spectrum[2 * k + 1] *= weight[k];
          }
          if (uint32_t st = FourierInvReal(2, size, spectrum.data(), padded.data(), 1, 0)) return st;
        } else {
          // The same column (or row) of values all across the window: its
          // transform lies on the line of zero frequency along the other
          // axis, whose weights are those of the window's transform there.
          const bool column = holds == Window::Column;
          const uint64_t n = column ? t.wy : t.wx;
          line.resize(n);
          for (uint64_t k = 0; k < n; ++k) {
            const int64_t x = column ? (x0 < ox ? 0 : nx - 1) : std::clamp<int64_t>(x0 + static_cast<int64_t>(k) - ox, 0, nx - 1);
            const int64_t y = column ? std::clamp<int64_t>(y0 + static_cast<int64_t>(k) - oy, 0, ny - 1) : (y0 < oy ? 0 : ny - 1);
            line[k] = p.data[y * nx + x];
          }
          if (uint32_t st = FourierReal(1, &n, line.data(), spectrum.data(), 1, FourierNorm)) return st;
          for (uint64_t k = 0; k < n / 2 + 1; ++k) {
            const float w = weight[column ? k * hx : k];
            spectrum[2 * k] *= w;
            spectrum[2 * k + 1] *= w;
          }
          if (uint32_t st = FourierInvReal(1, &n, spectrum.data(), line.data(), 1, 0)) return st;
        }
        // The tile's rows and columns that the frame reads.
        const auto ta = static_cast<int64_t>(i * t.tx), tb = static_cast<int64_t>((i + 1) * t.tx);
        const int64_t ya = std::max(static_cast<int64_t>(j * t.ty), reads.y0);
        const int64_t yb = std::min(static_cast<int64_t>((j + 1) * t.ty), reads.y0 + static_cast<int64_t>(reads.lo.size()));
        for (int64_t y = ya; y < yb; ++y) {
          const auto r = static_cast<uint64_t>(y - reads.y0);
          const int64_t a = std::max(reads.lo[r], ta), b = std::min(reads.hi[r], tb);
          if (a >= b) continue;
          float *to = kept.data() + (scratch.off[r] + a);
          if (holds == Window::Plane) {
            const float *from = padded.data() + (y - y0) * static_cast<int64_t>(t.wx) + (a - x0);
            std::copy(from, from + (b - a), to);
          } else if (holds == Window::Column) {
            std::fill(to, to + (b - a), line[static_cast<uint64_t>(y - y0)]);
          } else {
            std::copy(line.data() + (a - x0), line.data() + (b - x0), to);
          }
        }
      }
    FillFrame(lay.source, Plane{kept.data(), scratch.off.data(), reads.y0}, lay.frame);
  }
  out = std::move(lay.frame);
  out.tiles = lay.tiles.count;
  return 0;
}

}  // namespace y7::reconmap
