// What the sources of the weighting share: the weights (weights.cpp), the
// frames a weighted projection is kept in and the padded array it is
// weighted in (frames.cpp), the area a map reads and the windows of thin
// maps (windows.cpp), and the driver that weights a projection (weight.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal.h"

// None of it leaves the library: the calls between the sources are direct,
// and a source may inline what it calls of its own.
#pragma GCC visibility push(hidden)

namespace y7::reconmap {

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
  RampTable(uint64_t reach, WeightScratch &scratch);
  // H(nu) for 0 <= nu <= 1/2.
  double At(double nu) const {
    const double x = std::min(nu, 0.5) * m_;
    const auto i = static_cast<uint64_t>(x);  // x >= 0
    const double f = x - static_cast<double>(i);
    const double *c = coef_ + 4 * i;
    return c[0] + f * (c[1] + f * (c[2] + f * c[3]));
  }
  // The cubics' coefficients, four for each interval, and the intervals
  // in a frequency of 1 (for the vector forms of At).
  const double *Coefficients() const { return coef_; }
  double Intervals() const { return m_; }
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
uint64_t KernelReach(const Tomomap &map, uint64_t index, const double axis[3]);

// The weight by which the transform of projection index on a grid of gx x
// gy points is multiplied, a row of half-complex columns at a time: the
// ramp of mode 2 (its table made for the projection's RampAxis), or the
// inverse transfer function of mode 1; times the gains of a resampled
// frame. Either is a function of the frequency alone, whatever the grid.
// Where only the first `rows` rows are asked for (0: all of them), the
// others are not computed.
class Weigher {
 public:
  Weigher(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
          const FramePlan &plan, const RampTable &table, uint64_t gx, uint64_t gy, std::vector<double> &h,
          uint64_t rows = 0);

  uint64_t Columns() const { return hx_; }

  void Row(uint64_t y, float *row) const;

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
void Multiply(const Weigher &weigher, uint64_t gy, std::vector<float> &spectrum, std::vector<float> &row);

// Samples kept beyond the area the summing reads on every side: a voxel
// whose position lies inside that area finds its whole bilinear
// neighbourhood kept.
constexpr int64_t kKeep = 2;

using Point = std::array<double, 2>;

// Where the eight corners of the map project in projection index (none
// without the map's size).
std::vector<Point> MapCorners(const Tomomap &map, uint64_t index);

// Padded transform sizes of projection index: twice the size against the
// wrap-round of the filter; along an axis on which the ramp does not change
// (the tilt axis lying along it) only the short roll-off acts, and a margin
// suffices. The padding reaches at least as far as the map's voxels project
// (with the margin), so that every voxel reads the weighted projection,
// which the weighting spreads beyond the projection's own area; without
// as_far_as_map, the sizes of a map whose voxels all project within the
// projection (an ordinary map's).
void PaddedSize(const Tomomap &map, uint64_t index, const double axis[3], uint64_t &px, uint64_t &py,
                bool as_far_as_map = true);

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
// The Region of projection index that the summing reads.
Region KeptRegion(const Tomomap &map, uint64_t index, const double axis[3]);

// The weighted projection on the padded grid, as far as a frame reads it:
// sample (x, y) is data[off[y - y0] + x]. Of the whole padded array every
// row is held (off[y] = y px); of windows only the columns each row reads.
struct Plane {
  const float *data = nullptr;
  const int64_t *off = nullptr;
  int64_t y0 = 0;
  const float *At(int64_t x, int64_t y) const { return data + (off[y - y0] + x); }
};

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
                     uint64_t px, uint64_t py, uint64_t ox, uint64_t oy, Tomomap::Weighted &out);

// The samples of a laid-out frame, from the weighted projection W.
void FillFrame(const FrameSource &src, const Plane &W, Tomomap::Weighted &out);

// What a laid-out frame reads of the padded array px x py: the rows and
// columns its samples take (of an aligned frame, the cubic spline's four
// rows and columns around each sample, with a pixel to spare against
// rounding), within the array.
void FrameReads(const Tomomap::Weighted &out, const FrameSource &src, uint64_t px, uint64_t py, Reads &reads);

// The padded array of x0 <= x < x0 + gx, y0 <= y < y0 + gy into out (row
// stride gx): the projection at (ox, oy), its edges continued beyond it
// (rows, then columns): a projection that ends in a flat background keeps
// it, one that ends at 0 is padded with 0.
void Pad(const TomomapProj &p, int64_t ox, int64_t oy, int64_t x0, int64_t y0, uint64_t gx, uint64_t gy, float *out);

// Weighting in windows, where a map reads a thin strip of a padded array
// whose sides grow with the map's length. A weighted value takes in the
// projection with its continued edges as far as the weight's kernel
// reaches: along the direction across the tilt axis as far as the ramp's
// kernel (in mode 1, half the projection's length), and a few pixels more
// along either axis for the roll-off (WindowReach). Where all of that lies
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
// their transforms; a power of two times 5 or 25, where it is shorter,
// transforms as fast per point (800 rather than 864 points: a fifth less
// time). A line, whose transform costs little beside the making
// of its plan, takes the next length of 2^k or 3 2^k: two in an octave.
uint64_t WindowLength(uint64_t n);
uint64_t LineLength(uint64_t n);

// How far the weight's kernel reaches along x and y in projection index, in
// pixels, with the roll-off's.
std::array<int64_t, 2> WindowReach(const Tomomap &map, uint64_t index, const double axis[3]);

// The padded projection of an ordinary map, grown where the plane (as far
// as the kernel reaches, mx and my, beyond the projection) reaches beyond
// it: its sizes along x and y.
std::array<uint64_t, 2> PlaneImage(const Tomomap &map, uint64_t index, const double axis[3], int64_t mx, int64_t my);

// The windows of projection index at (ox, oy) in its padded array for the
// reads. With image_if_cheaper, where the plane's window would transform
// at least as many points as the padded projection of an ordinary map (a
// map slanted across the projection reads the plane all across, and the
// window reaches as far again beyond the reads), the plane is weighted in
// that padded projection instead, grown where the plane reaches beyond it:
// its values there are an ordinary map's, and a thin map costs no more
// than the whole map beside lines as long as itself.
Windows LayWindows(const Tomomap &map, uint64_t index, const double axis[3], int64_t ox, int64_t oy,
                   const Reads &reads, bool image_if_cheaper);

// The continued edge of projection index beside zone z (Windows::Left to
// Top) along n points from `first` on (projection pixels along y for a
// column, along x for a row), weighted along the line by the weight on its
// line of zero frequency across it, into scratch.padded. Unpushed status.
uint32_t WeighEdgeLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                       const FramePlan &plan, const RampTable &table, int z, int64_t first, uint64_t n,
                       WeightScratch &scratch);
// The line of zone z that the voxels beyond the plane read over the
// coordinates [a, b] (lines.cpp). Unpushed status.
uint32_t WeighLine(const Tomomap &map, uint64_t index, const std::vector<double> &dtheta, const double axis[3],
                   const RampTable &table, int z, int64_t a, int64_t b, WeightScratch &scratch,
                   Tomomap::Weighted::Line &out);
// The points of the transform of that line (0: none), and the bytes of the
// values it keeps.
uint64_t SummedLine(const Tomomap &map, uint64_t index, const double axis[3], const Zones &zones, int z);
uint64_t LineBytes(const Zones &zones, int z);

}  // namespace y7::reconmap

#pragma GCC visibility pop
