// The frames in which the weighted projections are kept for the summing:
// which projections get aligned frames, the padded array a projection is
// weighted in, a frame's layout, the rows and columns it reads of the
// weighted projection, and its samples (cubic spline resampling, with its
// vector form).
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "weighting.h"
#include "y7/types.h"

namespace y7::reconmap {
namespace {

// The largest whole number at most v, for |v| < 2^63 (without a call).
inline int64_t Floor(double v) {
  const auto i = static_cast<int64_t>(v);
  return static_cast<double>(i) > v ? i - 1 : i;
}

// Padding beyond the projection at least, on each side: room for the kept
// margin and the reach of the interpolation.
constexpr uint64_t kPadMin = 8;

// Length of the image step of one voxel along the summing's rows (map x,
// or the axis a narrow map is summed along) in projection index.
double StepX(const Tomomap &map, uint64_t index) {
  const TomotransferElem e = Laid(map, index);
  return std::hypot(e.A[0], e.A[1]);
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
// Spline's weights of four fractions at a time, by its operations in its
// order.
__attribute__((target("avx2"))) inline void SplineFour(__m128 t, __m128 w[4]) {
  const __m128 one = _mm_set1_ps(1.0f), three = _mm_set1_ps(3.0f), four = _mm_set1_ps(4.0f), six = _mm_set1_ps(6.0f);
  const __m128 s = _mm_sub_ps(one, t), t2 = _mm_mul_ps(t, t), t3 = _mm_mul_ps(t2, t);
  w[0] = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(s, s), s), six);
  w[1] = _mm_div_ps(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(three, t3), _mm_mul_ps(six, t2)), four), six);
  w[2] = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(-3.0f), t3), _mm_mul_ps(three, t2)),
                                          _mm_mul_ps(three, t)),
                               one),
                    six);
  w[3] = _mm_div_ps(t3, six);
}

// Four samples at a time, by the same operations in the same order as
// ResampleRowBody: the four pixels of each of a sample's four rows by one
// load, turned so that each column of the four samples lies in one vector.
// Returns the first sample not done.
__attribute__((target("avx2"))) int64_t ResampleFours(float *dst, int64_t lo, int64_t hi, double w,
                                                      const double du[2], const double dw[2], double fox,
                                                      double foy, const Plane &W) {
  const __m256d du0 = _mm256_set1_pd(du[0]), du1 = _mm256_set1_pd(du[1]);
  const __m256d wx = _mm256_set1_pd(w * dw[0]), wy = _mm256_set1_pd(w * dw[1]);
  const __m256d ox = _mm256_set1_pd(fox), oy = _mm256_set1_pd(foy), lane = _mm256_setr_pd(0, 1, 2, 3);
  // Rows from the plane's first, one before the sample's own.
  const __m128i before = _mm_set1_epi32(1), rows = _mm_set1_epi32(static_cast<int32_t>(W.y0) + 1);
  int64_t u = lo;
  for (; u + 4 <= hi; u += 4) {
    const __m256d fu = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(u)), lane);
    const __m256d x = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fu, du0), wx), ox);
    const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fu, du1), wy), oy);
    const __m256d fx = _mm256_floor_pd(x), fy = _mm256_floor_pd(y);
    __m128 ax[4], ay[4];
    SplineFour(_mm256_cvtpd_ps(_mm256_sub_pd(x, fx)), ax);
    SplineFour(_mm256_cvtpd_ps(_mm256_sub_pd(y, fy)), ay);
    alignas(16) int32_t ix[4], iy[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(ix), _mm_sub_epi32(_mm256_cvttpd_epi32(fx), before));
    _mm_store_si128(reinterpret_cast<__m128i *>(iy), _mm_sub_epi32(_mm256_cvttpd_epi32(fy), rows));
    __m128 v = _mm_setzero_ps();
    for (int j = 0; j < 4; ++j) {
      __m128 q[4];
      for (int k = 0; k < 4; ++k) q[k] = _mm_loadu_ps(W.data + (W.off[iy[k] + j] + ix[k]));
      _MM_TRANSPOSE4_PS(q[0], q[1], q[2], q[3]);
      const __m128 dot = _mm_add_ps(
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax[0], q[0]), _mm_mul_ps(ax[1], q[1])), _mm_mul_ps(ax[2], q[2])),
          _mm_mul_ps(ax[3], q[3]));
      v = _mm_add_ps(v, _mm_mul_ps(ay[j], dot));
    }
    _mm_storeu_ps(dst + (u - lo), v);
  }
  return u;
}

__attribute__((target("avx2"))) void ResampleRowAvx2(float *dst, int64_t lo, int64_t hi, double w,
                                                     const double du[2], const double dw[2], double fox, double foy,
                                                     const Plane &W) {
  const int64_t from = ResampleFours(dst, lo, hi, w, du, dw, fox, foy, W);
  ResampleRowBody(dst + (from - lo), from, hi, w, du, dw, fox, foy, W);
}
#endif

void ResampleRow(float *dst, int64_t lo, int64_t hi, double w, const double du[2], const double dw[2], double fox,
                 double foy, const Plane &W) {
#if defined(__x86_64__)
  if (HasAvx2()) return ResampleRowAvx2(dst, lo, hi, w, du, dw, fox, foy, W);
#endif
  ResampleRowBody(dst, lo, hi, w, du, dw, fox, foy, W);
}

}  // namespace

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

void PaddedSize(const Tomomap &map, uint64_t index, const double axis[3], uint64_t &px, uint64_t &py,
                bool as_far_as_map) {
  const TomomapProj &p = map.proj[index];
  const auto mode = static_cast<uint32_t>(map.setup.words[TomomapWordMode]);
  const Ramp ramp(map.transfer[index].A, axis);
  constexpr uint64_t kMargin = 32;
  const bool flat_x = mode == TomomapModeRamp && ramp.xx < 1e-12 * std::max(ramp.yy, 1e-300);
  const bool flat_y = mode == TomomapModeRamp && ramp.yy < 1e-12 * std::max(ramp.xx, 1e-300);
  // Pixels the map's voxels project beyond the projection on either side.
  // Where the map reaches beyond the plane, the lines serve it there: as
  // far as the plane, and as far again as the kernel reaches beyond it, so
  // that what the array's wrap-round brings in lies beyond the kernel's
  // reach of every value the frame keeps, as the windows keep it.
  double beyond[2] = {0, 0};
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
  // An ordinary map's array takes any length of small factors; one grown as
  // far as the map reaches, beyond 128 points, takes a length of the
  // factors 2 and 3, whose transforms run two to three times as fast as
  // those of the larger factors at these lengths (for a few per cent more
  // points).
  constexpr uint64_t kFarLength = 128;
  auto length = [&](uint64_t n, bool flat, double b) {
    const uint64_t ordinary = std::max(flat ? n + kMargin : 2 * n, n + 2 * kPadMin), far = reach(n, b);
    return far > ordinary && far >= kFarLength ? WindowLength(far) : FactorGE2(std::max(ordinary, far), 19);
  };
  px = length(p.size[0], flat_x, beyond[0]);
  py = length(p.size[1], flat_y, beyond[1]);
}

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

std::vector<FramePlan> PlanFrames(const Tomomap &map, const double axis[3]) {
  std::vector<FramePlan> plan(map.count);
  // Aligned frames may take a tenth beyond the larger of the areas kept on
  // the projections' own grids and the projections' own areas (a thin map
  // keeps less than its projections, and what it leaves is room for frames),
  // and 16 MiB more, which gives small maps frames wherever they help. A map
  // narrow along x has its frames laid along its long axis, whose steps are
  // short wherever that axis nears the beam: there a frame on the
  // projection's own grid (the box around the area) may take less, and an
  // aligned frame costs only what it takes beyond that box; and it has no
  // 16 MiB more, which those short steps would all take.
  double kept = 0, own = 0;
  std::vector<std::pair<double, uint64_t>> order;
  for (uint64_t i = 0; i < map.count; ++i) {
    kept += static_cast<double>(KeptArea(map, i, axis));
    own += static_cast<double>((map.proj[i].size[0] + 2 * kKeep) * (map.proj[i].size[1] + 2 * kKeep));
    order.emplace_back(-StepX(map, i), i);
  }
  constexpr double kFrameSlack = (16 << 20) / sizeof(float);
  const bool apart = map.order[0] != 0;
  double budget = 1.1 * std::max(kept, own) - kept + (apart ? 0.0 : kFrameSlack);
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
    const Region r = KeptRegion(map, i, axis);
    double extra = static_cast<double>(r.Area()) * (1 / step - 1) +
                   2 * static_cast<double>(map.proj[i].size[0] + map.proj[i].size[1]);
    if (apart)
      extra -= static_cast<double>(r.x1 - r.x0 + 1) * static_cast<double>(r.y1 - r.y0 + 1) -
               static_cast<double>(r.Area());
    if (extra > budget) continue;
    budget -= std::max(extra, 0.0);
    plan[i].aligned = true;
    plan[i].sub = sub;
  }
  return plan;
}

}  // namespace y7::reconmap
