// The area of a projection that a map reads (where the map's corners
// project, cut to the padded array), and the windows in which a thin map's
// projections are weighted: how far the weight's kernel reaches, the
// transform lengths of windows and lines, and where they lie.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "weighting.h"
#include "y7/types.h"

namespace y7::reconmap {
namespace {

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

// Pixels the roll-off's kernel reaches beyond the weight's along either
// axis.
constexpr uint64_t kTileBlur = 32;

}  // namespace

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

uint64_t KeptArea(const Tomomap &map, uint64_t index, const double axis[3]) {
  return KeptRegion(map, index, axis).Area();
}

namespace {
// The least of base, 2 base, 4 base, ... at or above n (past 2^62 the
// largest of them, which no length reaches).
uint64_t TimesPowerOfTwo(uint64_t base, uint64_t n) {
  uint64_t m = base;
  while (m < n && m < (uint64_t{1} << 62)) m *= 2;
  return m;
}
}  // namespace

uint64_t WindowLength(uint64_t n) {
  uint64_t best = FactorGE2(n, 3);
  for (const uint64_t five : {uint64_t{10}, uint64_t{50}})
    if (const uint64_t m = TimesPowerOfTwo(five, n); m >= n) best = std::min(best, m);
  return best;
}
uint64_t LineLength(uint64_t n) {
  const uint64_t m = TimesPowerOfTwo(2, n), three = TimesPowerOfTwo(3, n);
  return three >= n ? std::min(m, three) : m;
}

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

std::array<uint64_t, 2> PlaneImage(const Tomomap &map, uint64_t index, const double axis[3], int64_t mx, int64_t my) {
  const TomomapProj &p = map.proj[index];
  uint64_t ix = 0, iy = 0;
  PaddedSize(map, index, axis, ix, iy, false);
  const uint64_t plane_x = p.size[0] + 2 * static_cast<uint64_t>(mx), plane_y = p.size[1] + 2 * static_cast<uint64_t>(my);
  return {ix < plane_x ? WindowLength(plane_x) : ix, iy < plane_y ? WindowLength(plane_y) : iy};
}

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

}  // namespace y7::reconmap
