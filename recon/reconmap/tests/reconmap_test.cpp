// Back-projection maps: parameters, the geometry (a blob off the centre
// comes back on its own voxel for tilts about a tilted axis), both weighting
// modes, thread independence, file output and the failures that are pushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <locale>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "../src/internal.h"
#include "reciperead_testutil.h"
#include "y7/imageio.h"
#include "y7/reconmap.h"
#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using y7::test::TakeErrors;

constexpr double kPi = std::numbers::pi;

struct MapFree {
  void operator()(Tomomap *m) const { TomomapDestroy(m); }
};
using MapPtr = std::unique_ptr<Tomomap, MapFree>;
struct ImageFree {
  void operator()(TomomapImage *m) const { TomomapImageFree(m); }
};
using ImagePtr = std::unique_ptr<TomomapImage, ImageFree>;

// Projection matrix of a tilt by theta about an axis that lies at phi to
// the image x axis: a tilt about x followed by an in-plane rotation.
void Matrix(double theta, double phi, double A[9]) {
  const double c = std::cos(theta), s = std::sin(theta), cp = std::cos(phi), sp = std::sin(phi);
  const double T[9] = {1, 0, 0, 0, c, s, 0, -s, c};
  const double R[9] = {cp, sp, 0, -sp, cp, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) A[r * 3 + k] = T[r * 3] * R[k] + T[r * 3 + 1] * R[3 + k] + T[r * 3 + 2] * R[6 + k];
}

struct Blob {
  double v[3];  // specimen position in map pixels relative to the centre
  double sigma;
};

// Projection of a Gaussian blob through A: the image position A^T v +
// origin carries a 2-D Gaussian of the same width (A is a rotation).
float *Project(const double A[9], const Blob &b, uint64_t n, double origin[2]) {
  auto *img = static_cast<float *>(std::malloc(n * n * sizeof(float)));
  const double ux = A[0] * b.v[0] + A[3] * b.v[1] + A[6] * b.v[2] + origin[0];
  const double uy = A[1] * b.v[0] + A[4] * b.v[1] + A[7] * b.v[2] + origin[1];
  for (uint64_t y = 0; y < n; ++y)
    for (uint64_t x = 0; x < n; ++x) {
      const double dx = static_cast<double>(x) - ux, dy = static_cast<double>(y) - uy;
      img[y * n + x] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * b.sigma * b.sigma)));
    }
  return img;
}

struct Tilts {
  int mode;
  double first, last;  // tilt range in degrees
  uint64_t nproj;
  double phi;          // axis direction in the images, degrees
  double body;
  double slab = 0;     // mode 1: 1 for a slab
  double bwid = 0;     // mode 1: damping
  double turn = 0;     // images turned in their plane by +turn and -turn in turn, degrees
  double axis = 0;     // tilt axis turned from map x about map z, degrees
  double scale = 1;    // image scale of every image (image pixels per map pixel)
  double odd = 1;      // and of the odd images, times scale
  double elevation = 0;  // tilt axis raised out of the map's x-y plane, degrees
  double third = 1, fifth = 1;  // and of every third and every fifth image (counted from 1), times that
  double Scale(uint64_t i) const {
    return scale * (i % 2 ? odd : 1) * ((i + 1) % 3 == 0 ? third : 1) * ((i + 1) % 5 == 0 ? fifth : 1);
  }
};

// Projection matrix of image i of a series of tilts.
void SeriesMatrix(const Tilts &s, uint64_t i, double A[9]) {
  const double t = (s.first + (s.last - s.first) * static_cast<double>(i) / static_cast<double>(s.nproj - 1));
  Matrix(t * kPi / 180, (s.phi + (i % 2 ? -s.turn : s.turn)) * kPi / 180, A);
  // The specimen turned first: rows a and b of A mixed by a turn of degrees
  // in their plane.
  auto turn = [&](int a, int b, double degrees) {
    const double c = std::cos(degrees * kPi / 180), sn = std::sin(degrees * kPi / 180);
    for (int k = 0; k < 3; ++k) {
      const double ra = A[3 * a + k], rb = A[3 * b + k];
      A[3 * a + k] = c * ra - sn * rb;
      A[3 * b + k] = sn * ra + c * rb;
    }
  };
  // The axis raised towards z (a turn about y), then turned by -axis about z.
  if (s.elevation != 0) turn(0, 2, s.elevation);
  if (s.axis != 0) turn(0, 1, s.axis);
  // A magnified image: each map pixel spans that many image pixels.
  for (int k = 0; k < 9; ++k) A[k] *= s.Scale(i);
}

class MapTest : public y7::test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    TomomapModule.init(nullptr);
    ImageioModule.init(nullptr);
  }

  // A weighted map of projections of blob b through the given tilts.
  // With map_size, the size of the map to be summed is given first.
  MapPtr Weighted(const Tilts &s, const Blob &b, uint64_t n, uint64_t threads = 1, uint64_t map_size = 0) {
    TomomapParam setup{};
    setup.nproj = s.nproj;
    setup.sampling = 1;
    setup.words[TomomapWordMode] = static_cast<uint64_t>(s.mode);
    setup.words[TomomapWordBody] = std::bit_cast<uint64_t>(s.body);
    setup.words[TomomapWordBthr] = std::bit_cast<uint64_t>(1.0);
    setup.words[TomomapWordSlab] = std::bit_cast<uint64_t>(s.slab);
    setup.words[TomomapWordBwid] = std::bit_cast<uint64_t>(s.bwid);
    setup.words[TomomapWordThreads] = threads;
    MapPtr map(TomomapCreate(&setup));
    EXPECT_TRUE(map);
    TomomapProj *p = TomomapGetProj(map.get());
    TomotransferElem *e = TomobackprojGetTransfer(map.get());
    for (uint64_t i = 0; i < s.nproj; ++i) {
      SeriesMatrix(s, i, e[i].A);
      EXPECT_EQ(Mat3Inv(e[i].A, e[i].Ainv, nullptr, 0), 0);
      // Off-centre origins: the projections need not be centred.
      p[i].origin[0] = static_cast<double>(n) / 2 + 1.5;
      p[i].origin[1] = static_cast<double>(n) / 2 - 2.0;
      p[i].data = Project(e[i].A, b, n, p[i].origin);
      p[i].size[0] = p[i].size[1] = n;
      p[i].count = n * n;
    }
    EXPECT_EQ(TomomapSetCount(map.get(), s.nproj), 0u);
    if (map_size) {
      const uint64_t size[3] = {map_size, map_size, map_size};
      EXPECT_EQ(TomomapSetSize(map.get(), size), 0u);
    }
    EXPECT_EQ(TomobackprojWeight(map.get(), 0), 0u) << ::testing::PrintToString(TakeErrors());
    return map;
  }

  static TomoseriesmapParam Param(uint64_t n, uint32_t type = 0) {
    TomoseriesmapParam p{};
    p.size[0] = p.size[1] = p.size[2] = n;
    p.words[TomomapWordType] = type;
    return p;
  }

  ImagePtr Mem(Tomomap *map, const TomoseriesmapParam &p) {
    Tomocomp *c = TomocompBeginMem(map, &p);
    EXPECT_NE(c, nullptr);
    return ImagePtr(TomocompEndMem(c, TobackprojSumChecked(c)));
  }
  static uint32_t TobackprojSumChecked(Tomocomp *c) { return c ? TomobackprojSum(c) : static_cast<uint32_t>(E_CORE_ARG); }
};

// Index of the largest voxel.
uint64_t Peak(const TomomapImage &im) {
  const auto *d = static_cast<const float *>(im.data);
  const uint64_t n = im.size[0] * im.size[1] * im.size[2];
  return static_cast<uint64_t>(std::max_element(d, d + n) - d);
}

class GeometryTest : public MapTest, public ::testing::WithParamInterface<Tilts> {};

TEST_P(GeometryTest, BlobComesBackOnItsVoxel) {
  constexpr uint64_t n = 32;
  const Blob b{{5, -7, 4}, 1.2};
  MapPtr map = Weighted(GetParam(), b, n);
  const TomoseriesmapParam p = Param(n);
  ImagePtr im = Mem(map.get(), p);
  ASSERT_TRUE(im) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(im->meta.dim, 3u);
  EXPECT_EQ(im->low[0], -16);
  const uint64_t peak = Peak(*im);
  // Voxel (i, j, k) is the point (i - n/2, j - n/2, k - n/2).
  EXPECT_EQ(peak % n, 16u + 5);
  EXPECT_EQ(peak / n % n, 16u - 7);
  EXPECT_EQ(peak / (n * n), 16u + 4);
  // The peak carries about the blob's density (its projection peaks at 1),
  // somewhat less where tilts are missing; the far corner almost none.
  const double density = 1 / (b.sigma * std::sqrt(2 * kPi));
  const auto *d = static_cast<const float *>(im->data);
  EXPECT_GT(d[peak], 0.5 * density);
  EXPECT_LT(d[peak], 1.1 * density);
  EXPECT_LT(std::abs(d[0]), 0.2f * d[peak]);
}

INSTANTIATE_TEST_SUITE_P(Series, GeometryTest,
                         ::testing::Values(Tilts{2, -90, 87, 60, 0, 0}, Tilts{1, -90, 87, 60, 0, 32},
                                           Tilts{2, -60, 60, 41, 30, 0}, Tilts{1, -60, 60, 41, -20, 32},
                                           Tilts{2, -70, 50, 31, 100, 0},
                                           Tilts{1, -60, 60, 41, 30, 20, 1, 0.02},
                                           // Every row of voxels off the projection rows: the
                                           // frames along map x, and the projections' own grid
                                           // where map x runs nearly along the beam.
                                           Tilts{2, -60, 60, 41, 30, 0, 0, 0, 2}, Tilts{2, -60, 60, 41, 0.5, 0},
                                           Tilts{2, -90, 87, 60, 90, 0}, Tilts{2, -60, 60, 41, -85, 0, 0, 0, 2},
                                           Tilts{1, -60, 60, 41, 0, 32, 0, 0, 7}));

TEST_F(MapTest, ThreadCountDoesNotChangeTheMap) {
  constexpr uint64_t n = 24;
  const Blob b{{3, 2, -5}, 1.5};
  // Frames along map x, and (tilts near 90 degrees about an axis near map y)
  // the projections' own grid.
  for (const Tilts &s : {Tilts{1, -60, 60, 21, 17, 24}, Tilts{2, -60, 60, 21, 17, 0, 0, 0, 2},
                         Tilts{2, -88, 88, 23, 90, 0}, Tilts{2, -88, 88, 23, 0, 0, 0, 0, 2, 95}}) {
    MapPtr one = Weighted(s, b, n, 1), three = Weighted(s, b, n, 3);
    ImagePtr a = Mem(one.get(), Param(n)), c = Mem(three.get(), Param(n));
    ASSERT_TRUE(a && c);
    EXPECT_EQ(std::memcmp(a->data, c->data, n * n * n * sizeof(float)), 0) << "mode " << s.mode << " phi " << s.phi;
  }
}

// Turning the specimen by 180 degrees about z leaves its projections as they
// were and turns the map with it. With the tilt axis near map y, map x runs
// nearly along the beam at high tilts. Within 1/32 pixel per voxel those
// projections are summed on their own grid, rows of voxels crossing
// projection rows, forwards in one map and backwards in the other: both read
// the same samples, so the maps agree to the rounding of the positions.
// Further out they are resampled into frames along map x, one sample every
// few voxels, which the two maps place differently: they agree to the
// resampling.
TEST_F(MapTest, MapTurnsWithTheSpecimen) {
  constexpr uint64_t n = 32;
  const Blob b{{5, -7, 4}, 1.5}, turned{{-5, 7, 4}, 1.5};
  struct Case {
    double first, last;
    uint64_t nproj;
    double tolerance;  // of the peak
  } cases[] = {{89.2, 89.95, 6, 1e-4}, {-88, 88, 45, 1e-2}};
  for (const Case &c : cases)
    for (double axis : {85.0, 89.0, 90.0}) {
      MapPtr one = Weighted(Tilts{2, c.first, c.last, c.nproj, 0, 0, 0, 0, 2, axis}, b, n);
      MapPtr other = Weighted(Tilts{2, c.first, c.last, c.nproj, 0, 0, 0, 0, 2, axis + 180}, turned, n);
      ImagePtr a = Mem(one.get(), Param(n)), d = Mem(other.get(), Param(n));
      ASSERT_TRUE(a && d);
      const auto *da = static_cast<const float *>(a->data), *dc = static_cast<const float *>(d->data);
      float peak = 0, worst = 0;
      for (uint64_t k = 0; k < n; ++k)
        for (uint64_t j = 1; j < n; ++j)
          for (uint64_t i = 1; i < n; ++i) {
            // Voxel (i, j) is the point (i - n/2, j - n/2); turned, (n - i, n - j).
            const float x = da[(k * n + j) * n + i], y = dc[(k * n + (n - j)) * n + (n - i)];
            peak = std::max(peak, std::abs(x));
            worst = std::max(worst, std::abs(x - y));
          }
      EXPECT_GT(peak, 0.0f);
      EXPECT_LT(worst, c.tolerance * peak) << "tilts " << c.first << " to " << c.last << ", axis " << axis;
    }
}

// The summing of each kind of frame against a plane: bilinear interpolation
// of samples of a linear function is exact, so every voxel must receive the
// plane's value at the point where it projects. Frames along map x with a
// sample per voxel (also at whole-sample positions) and per 2, 4 and 8
// voxels, the projection's own grid, and a row of voxels that projects to
// one point; through each kind of vector unit.
namespace plane_sum {

namespace rm = y7::reconmap;
constexpr uint64_t nx = 37, ny = 13, nz = 11;
constexpr uint64_t kSize[3] = {nx, ny, nz};

double Plane(double x, double y) { return 3.0 + 0.25 * x - 0.375 * y; }

struct Case {
  double tilt, phi;   // degrees
  uint32_t sub;       // 0: own grid
  double ox = 20.25;  // the projection's origin along x
  // An aligned frame keeps only the columns after the first cut of its
  // width (cut > 0) or before the last -cut (cut < 0), and only the rows
  // after the first cut_rows of them; 0 keeps them all.
  double cut = 0, cut_rows = 0;
};

// Where voxel (i, j, k) projects in the projection w.
void Position(const Tomomap::Weighted &w, double i, double j, double k, double p[2]) {
  const double v[3] = {i - static_cast<double>(nx / 2), j - static_cast<double>(ny / 2),
                       k - static_cast<double>(nz / 2)};
  p[0] = w.A[0] * v[0] + w.A[3] * v[1] + w.A[6] * v[2] + w.origin[0];
  p[1] = w.A[1] * v[0] + w.A[4] * v[1] + w.A[7] * v[2] + w.origin[1];
}

// The frame of the case holding samples of the plane, covering every
// voxel's position with room to spare.
Tomomap::Weighted Frame(const Case &c) {
  Tomomap::Weighted w;
  Matrix(c.tilt * kPi / 180, c.phi * kPi / 180, w.A);
  w.origin[0] = c.ox, w.origin[1] = 18.5;
  if (c.sub == 0) {
    w.aligned = false;
    w.of[0] = -30, w.of[1] = -30;
    const int64_t width = 100, rows = 100;
    w.lo.assign(rows, 0), w.hi.assign(rows, width);
    for (int64_t r = 0; r < rows; ++r) w.start.push_back(static_cast<uint64_t>(r * width));
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t u = 0; u < width; ++u)
        w.data.push_back(static_cast<float>(Plane(w.of[0] + static_cast<double>(u), w.of[1] + static_cast<double>(r))));
    return w;
  }
  w.aligned = true;
  w.sub = c.sub;
  const double ax = w.A[0] * c.sub, ay = w.A[1] * c.sub, s = std::hypot(ax, ay);
  w.du[0] = ax, w.du[1] = ay, w.dw[0] = -ay / s, w.dw[1] = ax / s;
  w.inv[0] = ax / (s * s), w.inv[1] = ay / (s * s), w.inv[2] = w.dw[0], w.inv[3] = w.dw[1];
  double u0 = 1e300, u1 = -1e300, v0 = 1e300, v1 = -1e300;
  for (double i : {0.0, static_cast<double>(nx - 1)})
    for (double j : {0.0, static_cast<double>(ny - 1)})
      for (double k : {0.0, static_cast<double>(nz - 1)}) {
        double p[2];
        Position(w, i, j, k, p);
        const double u = w.inv[0] * p[0] + w.inv[1] * p[1], v = w.inv[2] * p[0] + w.inv[3] * p[1];
        u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
      }
  w.w0 = static_cast<int64_t>(std::floor(v0)) - 2;
  auto rows = static_cast<uint64_t>(std::ceil(v1) + 3 - static_cast<double>(w.w0));
  const auto dropped = static_cast<uint64_t>(c.cut_rows * static_cast<double>(rows));
  w.w0 += static_cast<int64_t>(dropped), rows -= dropped;
  auto lo = static_cast<int64_t>(std::floor(u0)) - 3, hi = static_cast<int64_t>(std::ceil(u1)) + 4;
  const auto cut = static_cast<int64_t>(std::abs(c.cut) * static_cast<double>(hi - lo));
  if (c.cut > 0) lo += cut;
  if (c.cut < 0) hi -= cut;
  for (uint64_t r = 0; r < rows; ++r) {
    w.start.push_back(w.data.size());
    w.lo.push_back(lo - static_cast<int64_t>(r % 3));  // rows need not start alike
    w.hi.push_back(hi + static_cast<int64_t>(r % 2));
    const double wv = static_cast<double>(w.w0 + static_cast<int64_t>(r));
    for (int64_t u = w.lo.back(); u < w.hi.back(); ++u) {
      const double uu = static_cast<double>(u);
      w.data.push_back(static_cast<float>(Plane(uu * w.du[0] + wv * w.dw[0], uu * w.du[1] + wv * w.dw[1])));
    }
  }
  w.data.resize(w.data.size() + rm::kFramePad, std::nanf(""));
  return w;
}

// Whether voxel (i, j, k) is summed from the aligned frame w: the two frame
// rows around it hold the column of its position and the next. uncertain:
// the position lies so near (but not on) a whole column or row that
// rounding decides.
bool Reaches(const Tomomap::Weighted &w, double i, double j, double k, bool &uncertain) {
  if (!w.aligned) return true;
  double p[2];
  Position(w, i, j, k, p);
  const double u = (w.inv[0] * p[0] + w.inv[1] * p[1]) / w.sub, v = w.inv[2] * p[0] + w.inv[3] * p[1];
  const double cu = std::floor(u), cv = std::floor(v);
  auto near = [](double f) { return (f > 0 && f < 1e-6) || f > 1 - 1e-6; };
  uncertain = uncertain || near(u - cu) || near(v - cv);
  const auto r = static_cast<int64_t>(cv) - w.w0;
  if (r < 0 || r + 1 >= static_cast<int64_t>(w.start.size())) return false;
  const auto c = static_cast<int64_t>(cu);
  const auto ur = static_cast<size_t>(r);
  return c >= std::max(w.lo[ur], w.lo[ur + 1]) && c < std::min(w.hi[ur], w.hi[ur + 1]) - 1;
}

// Sums the map through every compiled kind of loop this processor can run
// and checks each voxel against the sum of the planes where it projects.
void ExpectPlaneSums(const Tomomap &map, const std::string &what) {
  for (rm::SumUnits units : {rm::SumUnits::Widest, rm::SumUnits::Avx2, rm::SumUnits::Plain}) {
    std::vector<float> out(nx * ny * nz, -1.0f);
    rm::SumSlab(map, kSize, 0, nz, out.data(), 2, units);
    int bad = 0;
    double worst = 0;
    for (uint64_t k = 0; k < nz; ++k)
      for (uint64_t j = 0; j < ny; ++j)
        for (uint64_t i = 0; i < nx; ++i) {
          double want = 0;
          bool uncertain = false;
          const double x = static_cast<double>(i), y = static_cast<double>(j), z = static_cast<double>(k);
          for (const Tomomap::Weighted &w : map.weighted) {
            double p[2];
            Position(w, x, y, z, p);
            if (Reaches(w, x, y, z, uncertain)) want += Plane(p[0], p[1]);
          }
          if (uncertain) continue;
          const double got = out[(k * ny + j) * nx + i];
          worst = std::max(worst, std::abs(got - want));
          bad += !(std::abs(got - want) < 1e-3);
        }
    EXPECT_EQ(bad, 0) << what << ", units " << static_cast<int>(units) << ": worst " << worst;
  }
}

TEST(SumTest, EveryFrameKindSumsAPlaneExactly) {
  const Case cases[] = {{20, 30, 1}, {0, 0, 1, 20}, {81, 90, 2}, {84.5, 90, 4}, {86.5, 90, 8}, {-83, 270, 4},
                        {30, 17, 0}, {88, 90, 0}, {90, 90, 0}};
  for (const Case &c : cases) {
    Tomomap map;
    map.weighted.push_back(Frame(c));
    ExpectPlaneSums(map, "tilt " + std::to_string(c.tilt) + ", phi " + std::to_string(c.phi) + ", sub " +
                             std::to_string(c.sub));
  }
}

// Consecutive frames of one sample per voxel are summed two at a time: rows
// that both reach whole, rows that each reach in part (one frame cut at the
// start of its columns, the other at the end, so that they overlap in the
// middle, or not at all), and rows only one reaches (frames cut at the start
// of their rows); a frame of another kind between them, or left over at the
// end, goes alone.
TEST(SumTest, SeveralFramesAddTheirPlanes) {
  const std::vector<Case> series[] = {
      {{20, 30, 1}, {-40, 30, 1, 17.5}},
      {{20, 30, 1, 20.25, 0.3}, {-40, 30, 1, 17.5, -0.35}},
      {{5, 0, 1, 20.25, 0.6}, {-5, 0, 1, 20.25, -0.6}},
      {{25, 0, 1, 20.25, 0, 0.5}, {-35, 0, 1, 20.25, 0, 0.3}, {10, 0, 1, 20.25, 0.2, 0.4}},
      {{-35, 0, 1, 20.25, 0, 0.3}, {25, 0, 1, 20.25, 0, 0.5}},
      {{0, 0, 1, 20}, {10, 0, 1, 20, 0.2, 0.2}, {-25, 0, 1, 20, -0.3, 0.1}},
      {{0, 0, 1, 20, -0.2}, {55, 200, 1, 25, 0.25}, {81, 90, 2}, {-15, 10, 1, 12, 0.5}, {30, 17, 0},
       {10, 350, 1}, {-60, 45, 1, 20.25, -0.4}},
  };
  for (const std::vector<Case> &cases : series) {
    Tomomap map;
    for (const Case &c : cases) map.weighted.push_back(Frame(c));
    ExpectPlaneSums(map, std::to_string(cases.size()) + " frames");
  }
}

}  // namespace plane_sum

// The file holds the map computed in memory, as real32 or converted. A file
// is written in pieces of half a slab (16 MiB) while the next piece is
// summed: 64 x 64 x 1100 voxels are three pieces, the last short; a section
// of 1500 x 1500 voxels is more than half a slab, and each piece is one
// section.
TEST_F(MapTest, FileHoldsTheMapAndIsRemovedOnFailure) {
  constexpr uint64_t n = 20;
  const Blob b{{2, 1, -3}, 1.5};
  MapPtr map = Weighted({2, -60, 60, 21, 0, 0}, b, n, 2);
  const fs::path out = dir_ / "map.img";
  for (const std::array<uint64_t, 3> size :
       {std::array<uint64_t, 3>{n, n, n}, {64, 64, 1100}, {1500, 1500, 2}}) {
    const uint64_t count = size[0] * size[1] * size[2];
    TomoseriesmapParam p = Param(n);
    std::copy(size.begin(), size.end(), p.size);
    ImagePtr mem = Mem(map.get(), p);
    ASSERT_TRUE(mem);
    const auto *f = static_cast<const float *>(mem->data);
    // Every section has voxels that the projections reach.
    for (uint64_t k = 0; k < size[2]; k += std::max<uint64_t>(1, size[2] / 4))
      EXPECT_TRUE(std::any_of(f + k * size[0] * size[1], f + (k + 1) * size[0] * size[1], [](float v) { return v != 0; }))
          << k;
    for (uint32_t type : {0u, static_cast<uint32_t>(TypeInt16)}) {
      SCOPED_TRACE(std::to_string(size[2]) + " sections, type " + std::to_string(type));
      p.words[TomomapWordType] = type;
      Tomocomp *c = TomocompBeginFile(out.c_str(), nullptr, map.get(), &p);
      ASSERT_NE(c, nullptr) << ::testing::PrintToString(TakeErrors());
      ASSERT_EQ(TomocompEndFile(c, TomobackprojSum(c)), 0u) << ::testing::PrintToString(TakeErrors());
      ImageMeta meta{};
      Imageio *h = ImageioOpenReadOnly(out.c_str(), &meta, nullptr);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(meta.type, type ? type : static_cast<uint32_t>(TypeReal32));
      if (type == 0) {
        std::vector<float> got(count);
        ASSERT_EQ(ImageioRead(h, 0, 0, got.data()), 0);
        EXPECT_EQ(std::memcmp(got.data(), f, count * 4), 0);
      } else {
        std::vector<int16_t> raw(count);
        ASSERT_EQ(ImageioRead(h, 0, 0, raw.data()), 0);
        for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(raw[i], static_cast<int16_t>(std::nearbyint(f[i]))) << i;
      }
      ImageioClose(h);
    }
  }
  // A failed computation leaves no file behind, and a file already there
  // stays as it was.
  fs::remove(out);
  TomoseriesmapParam p = Param(n);
  Tomocomp *c = TomocompBeginFile(out.c_str(), nullptr, map.get(), &p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TomocompEndFile(c, ExceptionPush(E_TOMOMAP)), E_TOMOMAP);
  EXPECT_FALSE(fs::exists(out));
  TakeErrors();
}

TEST_F(MapTest, StepsOutOfOrderAreRefused) {
  TomomapParam setup{};
  setup.nproj = 2;
  setup.sampling = 1;
  setup.words[TomomapWordMode] = 2;
  MapPtr map(TomomapCreate(&setup));
  ASSERT_TRUE(map);
  // Nothing extracted yet.
  EXPECT_EQ(TomobackprojWeight(map.get(), 0), E_TOMOMAP_STATE);
  ASSERT_EQ(TomomapSetCount(map.get(), 1), 0u);
  EXPECT_EQ(TomobackprojWeight(map.get(), 0), E_TOMOMAP_STATE);
  const TomoseriesmapParam p = Param(8);
  EXPECT_EQ(TomocompBeginMem(map.get(), &p), nullptr);
  EXPECT_EQ(TomomapSetCount(map.get(), 3), static_cast<uint32_t>(E_CORE_ARG));
  auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[0], HasSubstr("no projections"));
  EXPECT_THAT(errors[1], HasSubstr("projection not extracted"));
  EXPECT_THAT(errors[2], HasSubstr("not weighted"));

  setup.words[TomomapWordMode] = 3;
  MapPtr bad(TomomapCreate(&setup));
  ASSERT_TRUE(bad);
  int mode = 0;
  EXPECT_EQ(TomomapGetMode(&mode, bad.get()), 0u);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(TomobackprojWeight(bad.get(), 0), static_cast<uint32_t>(E_TOMOMAP_MODE));
  EXPECT_THAT(TakeErrors(), ::testing::ElementsAre(HasSubstr("invalid map mode")));

  // Binning needs a whole-number sampling.
  setup.flags = TomomapBinning;
  setup.sampling = 1.5;
  EXPECT_EQ(TomomapCreate(&setup), nullptr);
  setup.sampling = 0;
  EXPECT_EQ(TomomapCreate(&setup), nullptr);
  EXPECT_EQ(TakeErrors().size(), 2u);
}

TEST_F(MapTest, ParametersAndTheirErrors) {
  struct Case {
    const char *body;
    uint32_t status;
    uint64_t mode, type, threads;
    double body_value;
    const char *error;
  } cases[] = {
      {"  body: 100\n", 0, 1, 0, 0, 100, nullptr},
      {"  mode: 2\n  type: \"int16\"\n  threads: 3\n", 0, 2, TypeInt16, 3, 0, nullptr},
      {"  mode: 1\n", E_RECIPEREAD_ERROR, 0, 0, 0, 0, "body"},
      {"  mode: 3\n", E_RECIPEREAD_ERROR, 0, 0, 0, 0, "invalid map mode"},
      {"  mode: 2\n  type: \"complex32\"\n", E_RECIPEREAD_ERROR, 0, 0, 0, 0, "type"},
      {"  body: -1\n", E_RECIPEREAD_ERROR, 0, 0, 0, 0, "body"},
      // Signed values that are not negative are taken as unsigned ones.
      {"  mode: -(-2)\n  threads: -(-3)\n", 0, 2, 0, 3, 0, nullptr},
      {"  mode: 2\n  threads: -3\n", E_RECIPEREAD_ERROR, 0, 0, 0, 0, "value must not be negative, threads, section map"},
  };
  for (const Case &c : cases) {
    Recipe *r = Parse(std::string("map {\n") + c.body + "}\n");
    TomomapParam p{};
    EXPECT_EQ(TomomapGetParam(r, "map", &p, 0), c.status) << c.body;
    const auto errors = TakeErrors();
    if (c.error) {
      ASSERT_FALSE(errors.empty()) << c.body;
      EXPECT_THAT(errors.front(), HasSubstr(c.error));
      EXPECT_EQ(p.words[TomomapWordMode], 0u);
    } else {
      EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
      EXPECT_EQ(p.words[TomomapWordMode], c.mode);
      EXPECT_EQ(p.words[TomomapWordType], c.type);
      EXPECT_EQ(p.words[TomomapWordThreads], c.threads);
      EXPECT_EQ(std::bit_cast<double>(p.words[TomomapWordBody]), c.body_value);
    }
    TomomapParamFinal(&p);
  }
}

// Projections of a few pixels: the kept frame and its interpolation read
// only inside the padded transform (checked under the address sanitizer),
// in the aligned frame, on the projection's grid and with a fraction.
TEST_F(MapTest, TinyProjectionsAreReadInsideTheirArrays) {
  for (uint64_t n : {1u, 2u, 3u, 5u})
    for (const Tilts &s : {Tilts{2, -60, 60, 5, 30, 0}, Tilts{2, -60, 60, 5, 0, 0}, Tilts{1, -60, 60, 5, 90, 8}})
      for (uint64_t given : {0u, 4u}) {  // the map's size unknown to the weighting, or given
        MapPtr map = Weighted(s, Blob{{0, 0, 0}, 1.0}, n, 1, given);
        ImagePtr im = Mem(map.get(), Param(4));
        ASSERT_TRUE(im) << n;
        const auto *d = static_cast<const float *>(im->data);
        EXPECT_TRUE(std::all_of(d, d + 64, [](float v) { return std::isfinite(v); })) << n;
      }
  // A computation of another size than the one weighted for is refused.
  MapPtr map = Weighted(Tilts{2, -60, 60, 5, 30, 0}, Blob{{0, 0, 0}, 1.0}, 8, 1, 4);
  const TomoseriesmapParam other = Param(6);
  EXPECT_EQ(TomocompBeginMem(map.get(), &other), nullptr);
  EXPECT_THAT(TakeErrors(), ::testing::ElementsAre(HasSubstr("map size differs")));
}

// The ramp weighting gives each projection its share of the half circle:
// half the gaps to its neighbours in angle, but a wide gap that wraps round
// is the missing wedge, not a neighbour. A constant projection is weighted to
// a constant proportional to its share, so a map from one constant
// projection among empty ones shows that share.
TEST_F(MapTest, EdgeTiltsOfAWedgeGetTheShareOfTheMiddleOnes) {
  constexpr uint64_t n = 16, count = 21;  // -60 to 60 degrees in steps of 6
  auto centre = [&](uint64_t lit) {
    TomomapParam setup{};
    setup.nproj = count;
    setup.sampling = 1;
    setup.words[TomomapWordMode] = TomomapModeRamp;
    MapPtr map(TomomapCreate(&setup));
    EXPECT_TRUE(map);
    TomomapProj *p = TomomapGetProj(map.get());
    TomotransferElem *e = TomobackprojGetTransfer(map.get());
    for (uint64_t i = 0; i < count; ++i) {
      Matrix((-60.0 + 6.0 * static_cast<double>(i)) * kPi / 180, 0, e[i].A);
      EXPECT_EQ(Mat3Inv(e[i].A, e[i].Ainv, nullptr, 0), 0);
      p[i].origin[0] = p[i].origin[1] = n / 2;
      p[i].data = static_cast<float *>(std::malloc(n * n * sizeof(float)));
      std::fill(p[i].data, p[i].data + n * n, i == lit ? 1.0f : 0.0f);
      p[i].size[0] = p[i].size[1] = n;
      p[i].count = n * n;
    }
    EXPECT_EQ(TomomapSetCount(map.get(), count), 0u);
    EXPECT_EQ(TomobackprojWeight(map.get(), 0), 0u) << ::testing::PrintToString(TakeErrors());
    ImagePtr im = Mem(map.get(), Param(8));
    EXPECT_TRUE(im);
    return im ? static_cast<const float *>(im->data)[(4 * 8 + 4) * 8 + 4] : 0.0f;
  };
  const float first = centre(0), middle = centre(count / 2), last = centre(count - 1);
  EXPECT_GT(middle, 0.0f);
  EXPECT_NEAR(first, middle, 1e-4 * middle);
  EXPECT_NEAR(last, middle, 1e-4 * middle);
}

// Maps against the straightforward summing, computed apart (numpy, in
// direct_sum.py beside these tests): every weighted projection sampled
// bilinearly at each voxel's projected point.
namespace direct {

// A projection as the test made it, kept for the independent summing (the
// weighting frees the map's own).
struct Projection {
  std::vector<float> data;
  uint64_t size[2];
  double origin[2];
  double A[9];
};

struct Measures {
  std::vector<double> shells, sharp;
  double corr_map = NAN, corr_direct = NAN, diff = NAN, edge = NAN;
  int zero = -1;
  double wide_map = NAN, wide_direct = NAN;
};

// Specimen: small and large blobs; the small ones carry power up to
// Nyquist.
const std::vector<Blob> kSpecimen = {{{5, -7, 4}, 0.8},  {{-9, 3, -2}, 0.7}, {{0, 0, 0}, 2.5},
                                     {{11, 9, -6}, 1.0}, {{-4, -12, 7}, 0.9}, {{-13, 6, 3}, 1.6},
                                     {{7, 12, 1}, 0.75}, {{14, -3, -8}, 1.2}};

// The projections of the specimen through a series of tilts; each w x h
// projection is made bin x bin finer and averaged, as a series extracted at
// that sampling.
std::vector<Projection> Series(const Tilts &s, uint64_t w, uint64_t h, uint64_t bin = 1, const double frac[2] = nullptr) {
  std::vector<Projection> out(s.nproj);
  for (uint64_t i = 0; i < s.nproj; ++i) {
    Projection &p = out[i];
    SeriesMatrix(s, i, p.A);
    p.size[0] = w, p.size[1] = h;
    p.origin[0] = static_cast<double>(w / 2), p.origin[1] = static_cast<double>(h / 2);
    if (frac) p.origin[0] += frac[0], p.origin[1] += frac[1];
    const auto b = static_cast<double>(bin);
    p.data.assign(w * h, 0.0f);
    for (Blob blob : kSpecimen) {
      // In a magnified image the blob is as much wider, its line integrals
      // the same.
      blob.sigma *= s.Scale(i);
      const double ux = p.A[0] * blob.v[0] + p.A[3] * blob.v[1] + p.A[6] * blob.v[2] + p.origin[0];
      const double uy = p.A[1] * blob.v[0] + p.A[4] * blob.v[1] + p.A[7] * blob.v[2] + p.origin[1];
      for (uint64_t y = 0; y < h * bin; ++y)
        for (uint64_t x = 0; x < w * bin; ++x) {
          // Fine pixel (x, y) is the point ((x + 0.5) / bin - 0.5, ...).
          const double dx = (static_cast<double>(x) + 0.5) / b - 0.5 - ux;
          const double dy = (static_cast<double>(y) + 0.5) / b - 0.5 - uy;
          p.data[y / bin * w + x / bin] += static_cast<float>(
              std::exp(-(dx * dx + dy * dy) / (2 * blob.sigma * blob.sigma)) / (b * b));
        }
    }
  }
  return out;
}

// The specimen's density on the voxels of a map (a blob whose projection
// peaks at 1 has the density of a unit Gaussian of its width).
std::vector<float> Truth(const uint64_t size[3]) {
  std::vector<float> t(size[0] * size[1] * size[2], 0.0f);
  for (uint64_t k = 0; k < size[2]; ++k)
    for (uint64_t j = 0; j < size[1]; ++j)
      for (uint64_t i = 0; i < size[0]; ++i) {
        const double c[3] = {static_cast<double>(i) - static_cast<double>(size[0] / 2),
                             static_cast<double>(j) - static_cast<double>(size[1] / 2),
                             static_cast<double>(k) - static_cast<double>(size[2] / 2)};
        double v = 0;
        for (const Blob &b : kSpecimen) {
          const double d2 = (c[0] - b.v[0]) * (c[0] - b.v[0]) + (c[1] - b.v[1]) * (c[1] - b.v[1]) +
                            (c[2] - b.v[2]) * (c[2] - b.v[2]);
          v += std::exp(-d2 / (2 * b.sigma * b.sigma)) / (b.sigma * std::sqrt(2 * kPi));
        }
        t[(k * size[1] + j) * size[0] + i] = static_cast<float>(v);
      }
  return t;
}

// A map of a size (given to the weighting) holding the projections, in
// mode 2, or mode 1 where body > 0 (a slab where slab is not 0), to be
// summed by the given number of threads.
MapPtr Loaded(const std::vector<Projection> &projs, const uint64_t size[3], unsigned threads, double body = 0,
              double slab = 0) {
  TomomapParam setup{};
  setup.nproj = projs.size();
  setup.sampling = 1;
  setup.words[TomomapWordMode] = body > 0 ? TomomapModeTransfer : TomomapModeRamp;
  setup.words[TomomapWordBody] = std::bit_cast<uint64_t>(body);
  setup.words[TomomapWordBthr] = std::bit_cast<uint64_t>(1.0);
  setup.words[TomomapWordSlab] = std::bit_cast<uint64_t>(slab);
  setup.words[TomomapWordThreads] = threads;
  MapPtr map(TomomapCreate(&setup));
  EXPECT_TRUE(map);
  if (!map) return map;
  TomomapProj *p = TomomapGetProj(map.get());
  TomotransferElem *e = TomobackprojGetTransfer(map.get());
  for (size_t i = 0; i < projs.size(); ++i) {
    std::copy(projs[i].A, projs[i].A + 9, e[i].A);
    EXPECT_EQ(Mat3Inv(e[i].A, e[i].Ainv, nullptr, 0), 0);
    const uint64_t n = projs[i].data.size();
    p[i].data = static_cast<float *>(std::malloc(n * sizeof(float)));
    std::copy_n(projs[i].data.data(), n, p[i].data);
    std::copy_n(projs[i].size, 2, p[i].size);
    std::copy_n(projs[i].origin, 2, p[i].origin);
    p[i].count = n;
  }
  EXPECT_EQ(TomomapSetCount(map.get(), projs.size()), 0u);
  EXPECT_EQ(TomomapSetSize(map.get(), size), 0u);
  return map;
}

// The weighted map summed in memory.
std::vector<float> Summed(Tomomap *map, const uint64_t size[3]) {
  TomoseriesmapParam prm{};
  std::copy_n(size, 3, prm.size);
  Tomocomp *c = TomocompBeginMem(map, &prm);
  EXPECT_NE(c, nullptr);
  ImagePtr im(TomocompEndMem(c, c ? TomobackprojSum(c) : static_cast<uint32_t>(E_CORE_ARG)));
  EXPECT_TRUE(im) << ::testing::PrintToString(TakeErrors());
  if (!im) return {};
  const auto *d = static_cast<const float *>(im->data);
  return {d, d + size[0] * size[1] * size[2]};
}

// The map of a size (given to the weighting) from the projections, in mode
// 2 (mode 1 where body > 0, a slab where slab is not 0), summed by the given
// number of threads; the windows each projection's weighting took go to
// windows.
std::vector<float> Map(const std::vector<Projection> &projs, const uint64_t size[3], unsigned threads = 1,
                       std::vector<uint64_t> *windows = nullptr, double body = 0, double slab = 0) {
  MapPtr map = Loaded(projs, size, threads, body, slab);
  if (!map) return {};
  EXPECT_EQ(TomobackprojWeight(map.get(), 0), 0u) << ::testing::PrintToString(TakeErrors());
  if (windows)
    for (const Tomomap::Weighted &w : map->weighted) windows->push_back(w.windows);
  return Summed(map.get(), size);
}

// The measures of direct_sum.py for a map of the projections (with the true
// specimen where given).
Measures Compare(const fs::path &dir, const std::vector<Projection> &projs, const uint64_t size[3],
                 const std::vector<float> &map, const std::vector<float> &truth = {},
                 const std::vector<std::string> &options = {}) {
  std::string bytes;
  auto put = [&](const void *v, size_t n) { bytes.append(static_cast<const char *>(v), n); };
  const int64_t head[5] = {static_cast<int64_t>(projs.size()), static_cast<int64_t>(size[0]),
                           static_cast<int64_t>(size[1]), static_cast<int64_t>(size[2]), truth.empty() ? 0 : 1};
  put(head, sizeof head);
  for (const Projection &p : projs) {
    const int64_t wh[2] = {static_cast<int64_t>(p.size[0]), static_cast<int64_t>(p.size[1])};
    put(wh, sizeof wh);
    put(p.origin, sizeof p.origin);
    put(p.A, sizeof p.A);
    put(p.data.data(), p.data.size() * sizeof(float));
  }
  put(map.data(), map.size() * sizeof(float));
  put(truth.data(), truth.size() * sizeof(float));
  y7::test::WriteFile(dir / "case.bin", bytes);
  const char *source = std::getenv("Y7_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "Y7_SOURCE_DIR is set by CTest";
  y7::test::RunOptions opt;
  opt.cwd = dir;
  std::vector<std::string> args = {std::string(source ? source : ".") + "/recon/reconmap/tests/direct_sum.py",
                                    "case.bin"};
  args.insert(args.end(), options.begin(), options.end());
  const auto r = y7::test::Run("/usr/bin/python3", args, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  Measures m;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::string key;
    in >> key;
    if (key == "shells")
      for (double v; in >> v;) m.shells.push_back(v);
    else if (key == "sharp")
      for (double v; in >> v;) m.sharp.push_back(v);
    else if (key == "corr")
      in >> m.corr_map >> m.corr_direct;
    else if (key == "diff")
      in >> m.diff;
    else if (key == "edge")
      in >> m.edge;
    else if (key == "zero")
      in >> m.zero;
    else if (key == "wide")
      in >> m.wide_map >> m.wide_direct;
  }
  return m;
}

struct ResolutionCase {
  const char *what;
  Tilts tilts;
  uint64_t bin;
  double frac[2] = {0, 0};  // the projections' origins moved by these fractions
  uint64_t n = 40, depth = 40;  // projections n x n, the map n x n x depth
  // Where set: the largest |map - direct summing| over its peak at most
  // diff, and the map's power from 0.9 Nyquist on at least top times that
  // of the spline summing (the band where the frames' gains are largest).
  double diff = 0, top = 0;
  // The map's power from 0.9 Nyquist on, mostly aliases, at most this
  // times that of the spline summing.
  double aliased = 1.3;
  friend void PrintTo(const ResolutionCase &c, std::ostream *os) { *os << c.what; }
};

class ResolutionTest : public MapTest, public ::testing::WithParamInterface<ResolutionCase> {};

// Wherever the projections are resampled for the summing, the map keeps the
// resolution of the direct summing: in every radial shell up to Nyquist its
// power is at least that of the direct summing, which samples the weighted
// projections bilinearly (not blurred), and at most a little above that of
// the direct summing with cubic spline sampling, the sharpest (not noisier);
// and it matches the true specimen as well. The same map comes from any
// number of threads. Some geometries hold a tighter bound: summed on the
// projections' own grid, the map is the direct summing to rounding; and
// where the frames' gains must lift the band near Nyquist, its top shell
// keeps about 1.5% above a floor that a gain chosen wrongly (the on-grid
// prefilter for origins between pixels, the blend of the gains not yet
// complete at a quarter pixel) takes it 3% below.
TEST_P(ResolutionTest, MapIsAsSharpAsTheDirectSumming) {
  const ResolutionCase &c = GetParam();
  const uint64_t n = c.n;
  const uint64_t size[3] = {n, n, c.depth};
  const std::vector<Projection> projs = Series(c.tilts, n, n, c.bin, c.frac);
  const std::vector<float> map = Map(projs, size), threaded = Map(projs, size, 3);
  ASSERT_EQ(map.size(), n * n * c.depth);
  EXPECT_TRUE(map == threaded) << c.what;
  const Measures m = Compare(dir_.path(), projs, size, map, Truth(size));
  ASSERT_EQ(m.shells.size(), 10u) << c.what;
  ASSERT_EQ(m.sharp.size(), 10u) << c.what;
  const std::string shells = ::testing::PrintToString(m.shells), sharp = ::testing::PrintToString(m.sharp);
  // The last shell, from 0.9 Nyquist on, holds what the roll-off leaves of
  // the specimen and mostly the aliases of the interpolation (bilinear
  // sampling has the most): a wider band there.
  for (size_t s = 0; s < m.shells.size(); ++s) {
    const bool last = s + 1 == m.shells.size();
    EXPECT_GE(m.shells[s], last ? 0.85 : 0.97) << c.what << ", shell " << s << " of " << shells;
    EXPECT_LE(m.sharp[s], last ? c.aliased : 1.15) << c.what << ", shell " << s << " of " << sharp;
  }
  EXPECT_GE(m.corr_map, m.corr_direct - 0.002) << c.what;
  EXPECT_GT(m.corr_direct, 0.5) << c.what;
  if (c.diff > 0) {
    EXPECT_LE(m.diff, c.diff) << c.what;
  }
  if (c.top > 0) {
    EXPECT_GE(m.sharp.back(), c.top) << c.what << ": " << sharp;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, ResolutionTest,
    // The tilt axis at the azimuth in the map, the images turned by it (and
    // by +-2 degrees in turn), as a series file gives them.
    ::testing::Values(ResolutionCase{"azimuth 30, rotations +-2", Tilts{2, -60, 60, 41, 30, 0, 0, 0, 2, 30}, 1},
                      ResolutionCase{"azimuth 0, rotations +-2", Tilts{2, -60, 60, 41, 0, 0, 0, 0, 2}, 1},
                      ResolutionCase{"azimuth 90", Tilts{2, -60, 60, 41, 90, 0, 0, 0, 0, 90}, 1},
                      ResolutionCase{"azimuth 0.5", Tilts{2, -60, 60, 41, 0.5, 0, 0, 0, 0, 0.5}, 1},
                      ResolutionCase{"azimuth 30, rotations +-2, sampling 2",
                                     Tilts{2, -60, 60, 41, 30, 0, 0, 0, 2, 30}, 2},
                      ResolutionCase{"azimuth 0, no rotation", Tilts{2, -60, 60, 41, 0, 0}, 1},
                      // Frames along the projections' y axis, origins between pixels.
                      ResolutionCase{"azimuth 90, origins off the pixels", Tilts{2, -60, 60, 41, 90, 0, 0, 0, 0, 90},
                                     1, {0.3, 0.45}, 40, 40, 0, 1.15},
                      // Frame samples a quarter pixel apart in their fractions.
                      ResolutionCase{"fractions a quarter apart", Tilts{2, -60, 60, 41, std::asin(0.25) * 180 / kPi, 0},
                                     1, {0, 0}, 40, 40, 0, 1.045},
                      // The tilt axis raised 25 degrees out of the map's x-y
                      // plane: as sharp as the straightforward summing in
                      // every shell, with more aliases in the last one.
                      ResolutionCase{"tilt axis elevated 25 degrees", Tilts{2, -60, 60, 41, 0, 0, 0, 0, 0, 0, 1, 1, 25}, 1,
                                     {0, 0}, 48, 40, 0, 0, 1.6},
                      // Projections summed on their own grid, as the direct
                      // summing does, into a map whose voxels project far
                      // beyond them.
                      ResolutionCase{"map four times thicker than its projections are wide",
                                     Tilts{2, -60, 60, 41, 0, 0}, 1, {0, 0}, 24, 96, 0.002}));

// Images at a scale other than 1 (magnified: a map pixel spans that many
// image pixels), on every image or on some, and a tilt axis raised out of
// the map's x-y plane, which the images show shortened: the ramp across the
// axis in an image is as much steeper or flatter, and the specimen's
// frequencies lie as much further from each central plane in the transfer
// function of mode 1; the map keeps the specimen's density only where the
// weight follows. In both modes, with and without a slab, at sampling 1 and
// 2: the specimen's mean density in the map within 0.6% of that in the map
// of the same series with every image at scale 1 (a transfer function that
// takes the images' frequencies for the specimen's leaves about 1/scale of
// it, 0.99 where a few images are scaled by 8% and 7%). Where asked, also
// against the direct summing, which weights each projection by its own ramp
// or by the transfer function of the specimen's frequencies: the power of
// the map up to 0.4 Nyquist within 5% of the direct summing's in every shell
// (a ramp off by the scale 1.25 leaves 64%; on every other image, about
// 80%), and its match with the true specimen as good.
TEST_F(MapTest, ScaledImagesAndAnElevatedAxisKeepTheDensity) {
  struct Case {
    const char *what;
    Tilts tilts;  // body and slab for mode 1
    uint64_t n;
    uint64_t bin = 1;
    bool direct = false;  // against the direct summing too (41 images; 21 for the density alone)
  } cases[] = {
      {"azimuth 30, rotations +-2, every image at scale 1.25", Tilts{2, -60, 60, 41, 30, 0, 0, 0, 2, 30, 1.25}, 52, 1,
       true},
      {"azimuth 30, odd images at scale 1.25", Tilts{2, -60, 60, 41, 30, 0, 0, 0, 0, 30, 1, 1.25}, 52, 1, true},
      {"tilt axis elevated 25 degrees", Tilts{2, -60, 60, 41, 0, 0, 0, 0, 0, 0, 1, 1, 25}, 48, 1, true},
      {"every third image at scale 1.08, every fifth at 0.93, sampling 2",
       Tilts{2, -60, 60, 21, 30, 0, 0, 0, 1, 30, 1, 1, 0, 1.08, 0.93}, 52, 2},
      {"mode 1, slab, every image at scale 1.25", Tilts{1, -60, 60, 41, 30, 24, 1, 0, 1, 30, 1.25}, 52, 1, true},
      {"mode 1, every third image at scale 1.08, every fifth at 0.93, tilt axis elevated 20 degrees",
       Tilts{1, -60, 60, 41, 30, 24, 0, 0, 1, 30, 1, 1, 20, 1.08, 0.93}, 52, 1, true},
      {"mode 1, every image at scale 0.9", Tilts{1, -60, 60, 21, 30, 24, 0, 0, 1, 30, 0.9}, 52},
      {"mode 1, slab, every image at scale 1.1", Tilts{1, -60, 60, 21, 30, 24, 1, 0, 1, 30, 1.1}, 52},
      {"mode 1, odd images at scale 1.25", Tilts{1, -60, 60, 21, 30, 24, 0, 0, 1, 30, 1, 1.25}, 52},
      {"mode 1, slab, every third image at scale 1.08, every fifth at 0.93",
       Tilts{1, -60, 60, 21, 30, 24, 1, 0, 1, 30, 1, 1, 0, 1.08, 0.93}, 52},
      {"mode 1, slab, every image at scale 1.25, tilt axis elevated 20 degrees",
       Tilts{1, -60, 60, 21, 30, 24, 1, 0, 1, 30, 1.25, 1, 20}, 52},
      {"mode 1, every image at scale 1.25, sampling 2", Tilts{1, -60, 60, 21, 30, 24, 0, 0, 1, 30, 1.25}, 52, 2},
      {"mode 1, slab, every third image at scale 1.08, every fifth at 0.93, sampling 2",
       Tilts{1, -60, 60, 21, 30, 24, 1, 0, 1, 30, 1, 1, 0, 1.08, 0.93}, 52, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size[3] = {c.n, c.n, 40};
    const double body = c.tilts.mode == 1 ? c.tilts.body : 0;
    Tilts plain = c.tilts;
    plain.scale = plain.odd = plain.third = plain.fifth = 1;
    const std::vector<Projection> projs = Series(c.tilts, c.n, c.n, c.bin);
    const std::vector<float> map = Map(projs, size, 1, nullptr, body, c.tilts.slab);
    const std::vector<float> unscaled = Map(Series(plain, c.n, c.n, c.bin), size, 1, nullptr, body, c.tilts.slab);
    ASSERT_EQ(map.size(), c.n * c.n * 40);
    ASSERT_EQ(unscaled.size(), map.size());
    // The specimen: where its density reaches a thousandth of its peak
    // (within a tighter bound the map of the magnified images, sampled more
    // finely, holds more of a blob's density than the other).
    const std::vector<float> truth = Truth(size);
    const float top = *std::max_element(truth.begin(), truth.end());
    double in_map = 0, in_unscaled = 0;
    for (size_t v = 0; v < truth.size(); ++v)
      if (truth[v] > 0.001f * top) in_map += map[v], in_unscaled += unscaled[v];
    ASSERT_GT(in_unscaled, 0.0);
    EXPECT_NEAR(in_map / in_unscaled, 1.0, 0.006);
    if (!c.direct) continue;
    std::vector<std::string> options;
    if (body > 0) options = {"--transfer", std::to_string(body), "1", std::to_string(c.tilts.slab), "0"};
    const Measures m = Compare(dir_.path(), projs, size, map, truth, options);
    ASSERT_EQ(m.shells.size(), 10u);
    for (size_t s = 0; s < 4; ++s)
      EXPECT_NEAR(m.shells[s], 1.0, 0.05) << "shell " << s << " of " << ::testing::PrintToString(m.shells);
    EXPECT_GE(m.corr_map, m.corr_direct - 0.002);
    EXPECT_GT(m.corr_direct, 0.5);
  }
}

// Thin maps, long along map x or y, read a slanted strip of projections
// padded as far as they reach, which the weighting transforms in windows of
// that strip instead of the whole padded array. The projections carry a
// background that does not fade to 0 where edges matters (a slope and
// noise, as real images have): the weighting spreads their continued edges
// over all the voxels that project beyond them.
void AddBackground(std::vector<Projection> &projs) {
  uint64_t state = 12345;
  for (Projection &p : projs)
    for (uint64_t y = 0; y < p.size[1]; ++y)
      for (uint64_t x = 0; x < p.size[0]; ++x) {
        state = state * 6364136223846793005u + 1442695040888963407u;  // the same noise everywhere
        const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
        p.data[y * p.size[0] + x] += static_cast<float>(0.4 + 0.004 * static_cast<double>(x) -
                                                        0.003 * static_cast<double>(y) + 0.1 * noise);
      }
}

namespace rm = y7::reconmap;

// The map of the projections weighted with their transforms laid out as
// asked and, with own_grid, every projection summed on its own grid
// (bilinear, as the direct summing samples); mode 1 where body > 0. The
// windows each projection took go to windows, the kept frames to frames. The
// work arrays are filled with NaN before each projection, so that a sample
// the weighting reads without having written it shows.
std::vector<float> MapAs(const std::vector<Projection> &projs, const uint64_t size[3], rm::Transforms how,
                         bool own_grid, double body = 0, std::vector<uint64_t> *windows = nullptr,
                         std::vector<Tomomap::Weighted> *frames = nullptr, uint8_t *order = nullptr) {
  MapPtr map = Loaded(projs, size, 1, body);
  if (!map) return {};
  // Summed along the axis the map's size chooses.
  rm::ChooseOrder(*map);
  if (order) std::copy_n(map->order, 3, order);
  std::vector<double> dtheta;
  double axis[3] = {0, 0, 1};
  rm::RampGeometry(*map, dtheta, axis);
  const std::vector<rm::FramePlan> plan = own_grid ? std::vector<rm::FramePlan>(projs.size()) : rm::PlanFrames(*map, axis);
  map->weighted.resize(projs.size());
  rm::WeightScratch scratch;
  for (uint64_t i = 0; i < projs.size(); ++i) {
    scratch.kept.assign(std::max<size_t>(scratch.kept.capacity(), 1 << 20), std::nanf(""));
    EXPECT_EQ(rm::WeightProjection(*map, i, dtheta, axis, plan[i], map->weighted[i], scratch, how), 0u);
    if (windows) windows->push_back(map->weighted[i].windows);
  }
  if (frames) *frames = map->weighted;
  map->ready = true;
  return Summed(map.get(), size);
}

// The largest difference of two maps, or of the samples of two sets of
// frames of the same layout, over the largest |value| of the second; NaN
// where a value is not finite or the layouts differ.
double Apart(const std::vector<float> &a, const std::vector<float> &b) {
  if (a.size() != b.size() || b.empty()) return NAN;
  double peak = 0, worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return NAN;
    peak = std::max(peak, std::abs(static_cast<double>(b[i])));
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return worst / peak;
}

double Apart(const std::vector<Tomomap::Weighted> &a, const std::vector<Tomomap::Weighted> &b) {
  std::vector<float> x, y;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i].data.size() != b[i].data.size() || a[i].aligned != b[i].aligned) return NAN;
    x.insert(x.end(), a[i].data.begin(), a[i].data.end());
    y.insert(y.end(), b[i].data.begin(), b[i].data.end());
  }
  return a.size() == b.size() ? Apart(x, y) : NAN;
}

struct ThinCase {
  const char *what;
  Tilts tilts;
  uint64_t size[3];
  uint64_t bin = 1;
  bool edges = true;  // the background that does not fade to 0
  double body = 0;    // mode 1 with this body; 0: mode 2
  double frac[2] = {0, 0};  // the projections' origins moved by these fractions
  uint64_t n = 48;          // projections n x n
  bool direct = true;       // against the independent summings as well
  // As the weighting chooses, where the map reaches far beside every
  // projection: lines beyond the plane near it, and a map narrow along x
  // summed along its longest axis; else the windows as laid.
  bool image = false;
  friend void PrintTo(const ThinCase &c, std::ostream *os) { *os << c.what; }
};

class ThinMapTest : public MapTest, public ::testing::WithParamInterface<ThinCase> {};

// Weighted in windows, a thin map is as good as the straightforward summing:
// it lies within a thousandth of the peak of the summing whose projections
// are padded three times as far, and no further from it than the
// straightforward summing, whose padded transform wraps the continued edges
// of projections with a background round close to the map's ends; of
// projections whose background fades to 0 it is the straightforward
// summing to a thousandth of the peak as well, and so are the map and every
// sample its frames keep against those of the whole padded transform: on
// the projections' own grid, and in frames resampled along map x where they
// are planned, whose cubic spline reads around each sample (with origins
// between pixels, all four columns and rows with a weight above 0). Summed
// on the projections' own grid, bilinearly, as the direct summing samples.
// Beside a projection its continued edges are the same along one axis;
// their weight is that of the ramp along the other: beside it across the
// tilt axis (azimuth 0, long x; azimuth 90, long y) the continued edges make
// much of the map.
TEST_P(ThinMapTest, WindowsAreAsGoodAsTheStraightforwardSumming) {
  const ThinCase &c = GetParam();
  std::vector<Projection> projs = Series(c.tilts, c.n, c.n, c.bin, c.frac);
  if (c.edges) AddBackground(projs);
  std::vector<uint64_t> windows;
  std::vector<Tomomap::Weighted> frames;
  const rm::Transforms how = c.image ? rm::Transforms::Chosen : rm::Transforms::Windows;
  uint8_t order[3] = {0, 1, 2};
  const std::vector<float> map = MapAs(projs, c.size, how, true, c.body, &windows, &frames, order);
  ASSERT_EQ(map.size(), c.size[0] * c.size[1] * c.size[2]);
  const auto lines = std::count_if(frames.begin(), frames.end(), [](const Tomomap::Weighted &w) { return w.lines; });
  if (c.image)
    EXPECT_GT(lines, 3);
  else
    EXPECT_TRUE(std::all_of(windows.begin(), windows.end(), [](uint64_t t) { return t > 0; })) << ::testing::PrintToString(windows);
  // A map narrow along x is summed along its longest axis.
  EXPECT_EQ(order[0] != 0, c.size[0] < 16 && std::max(c.size[1], c.size[2]) >= 4 * c.size[0]) << c.what;
  // Against the whole padded transform, where the background fades to 0
  // (the whole array's own wrap-round brings a background's continued edges
  // round close to the map's ends).
  for (bool own_grid : {true, false}) {
    if (c.edges) break;
    std::vector<Tomomap::Weighted> windowed, whole;
    const std::vector<float> a = own_grid ? map : MapAs(projs, c.size, how, false, c.body, nullptr, &windowed);
    const std::vector<float> b = MapAs(projs, c.size, rm::Transforms::Whole, own_grid, c.body, nullptr, &whole);
    const char *frame = own_grid ? ", own grid" : ", frames as planned";
    EXPECT_LE(Apart(a, b), 1e-3) << c.what << frame;
    EXPECT_LE(Apart(own_grid ? frames : windowed, whole), 1e-3) << c.what << frame;
  }
  if (!c.direct) return;
  std::vector<std::string> options = {"--wide", "3"};
  if (c.body > 0)
    for (const char *v : {"--transfer", "", "1", "0", "0"}) options.push_back(v);
  if (c.body > 0) options[3] = std::to_string(c.body);
  const Measures m = Compare(dir_.path(), projs, c.size, map, {}, options);
  ASSERT_FALSE(std::isnan(m.wide_map)) << c.what;
  EXPECT_LE(m.wide_map, m.wide_direct + 1e-5) << c.what;  // both may be the wide summing to rounding
  EXPECT_LE(m.wide_map, 1e-3) << c.what;
  if (!c.edges) {
    EXPECT_LE(m.diff, 1e-3) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, ThinMapTest,
    ::testing::Values(
        ThinCase{"azimuth -35, long x", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {400, 2, 2}},
        ThinCase{"azimuth -35, long y", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {2, 400, 2}},
        ThinCase{"azimuth -35, long x, no background", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {400, 2, 2}, 1,
                 false},
        ThinCase{"azimuth -35, long y, sampling 2", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {2, 400, 2}, 2},
        ThinCase{"azimuth 0, long x", Tilts{2, -60, 60, 21, 0, 0}, {1200, 2, 2}},
        ThinCase{"azimuth 0, long y, sampling 2", Tilts{2, -60, 60, 21, 0, 0}, {2, 1200, 2}, 2},
        ThinCase{"azimuth 90, long x", Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, {1200, 2, 2}},
        ThinCase{"azimuth 90, long y", Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, {2, 1200, 2}},
        ThinCase{"azimuth -35, thick", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {64, 64, 24}},
        ThinCase{"mode 1, azimuth -35, long x", Tilts{1, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {400, 2, 2}, 1, true, 24},
        ThinCase{"mode 1, azimuth -35, long y, no background", Tilts{1, -60, 60, 21, -35, 0, 0, 0, 0, -35},
                 {2, 400, 2}, 1, false, 24},
        // Images turned by +-2 degrees in turn: the strips of the map in
        // the projections slant both ways.
        ThinCase{"azimuth 30, rotations +-2, long x", Tilts{2, -60, 60, 21, 30, 0, 0, 0, 2, 30}, {600, 2, 2}},
        ThinCase{"mode 1, azimuth 30, rotations +-2, long x, 3 x 3 across", Tilts{1, -60, 60, 21, 30, 0, 0, 0, 2, 30},
                 {400, 3, 3}, 1, true, 24},
        // Slanted across every projection, reaching far beside each: lines
        // beyond the plane near it.
        ThinCase{"azimuth -35, long y, no background, as chosen", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35},
                 {2, 400, 2}, 1, false, 0, {0, 0}, 48, true, true},
        ThinCase{"mode 1, azimuth -35, long y, no background, as chosen", Tilts{1, -60, 60, 21, -35, 0, 0, 0, 0, -35},
                 {2, 400, 2}, 1, false, 24, {0, 0}, 48, true, true},
        // Origins between pixels: the cubic spline reads up to two columns
        // and rows beyond a frame sample's pixel with a weight above 0. The
        // last three, of projections of other sizes, keep frames on their
        // own grid whose first column lies where two windows' reads meet.
        // Against the whole padded transform only.
        ThinCase{"azimuth -35, long x, origins between pixels", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35},
                 {400, 2, 2}, 1, false, 0, {0.37, 0.61}, 48, false},
        ThinCase{"azimuth -35, long y, origins between pixels, first column read where windows meet",
                 Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, {2, 400, 2}, 1, false, 0, {0.37, 0.61}, 66, false},
        ThinCase{"azimuth 90, long y, origins between pixels, first column read where windows meet",
                 Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, {2, 400, 2}, 1, false, 0, {0.61, 0.37}, 66, false},
        ThinCase{"azimuth 0, long y, origins between pixels, first column read where windows meet",
                 Tilts{2, -60, 60, 21, 0, 0}, {2, 400, 2}, 1, false, 0, {0.37, 0.61}, 100, false},
        // Long along z and wide along x, whose voxels far from the
        // projections' centre read lines above and below them; narrow along
        // x, summed along z or y; wider than the projections, beside them on
        // every side; small across and long.
        ThinCase{"azimuth 0, long z, wide x", Tilts{2, -60, 60, 21, 0, 0}, {48, 2, 400}, 1, true, 0, {0, 0}, 48, true,
                 true},
        ThinCase{"azimuth 30, rotations +-2, long z, wide x", Tilts{2, -60, 60, 21, 30, 0, 0, 0, 2, 30}, {48, 2, 400},
                 1, true, 0, {0, 0}, 48, true, true},
        ThinCase{"azimuth 90, narrow x, long z", Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, {2, 48, 400}, 1, true, 0,
                 {0, 0}, 48, true, true},
        ThinCase{"azimuth -35, wider than the projections", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35},
                 {150, 150, 2}, 1, true, 0, {0, 0}, 48, true, true},
        ThinCase{"azimuth 0, narrow x, wider than the projections", Tilts{2, -60, 60, 21, 0, 0}, {2, 220, 220}, 1, true,
                 0, {0, 0}, 48, true, true},
        // Beside the projections on every side, the lines left and right
        // of each as long as those below and above it, whose weights differ.
        ThinCase{"azimuth 90, narrow x, wide y, long z", Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, {2, 200, 400}, 1,
                 true, 0, {0, 0}, 48, true, true},
        ThinCase{"mode 1, azimuth 90, narrow x, wide y, long z", Tilts{1, -60, 60, 21, 90, 0, 0, 0, 0, 90},
                 {2, 200, 400}, 1, true, 24, {0, 0}, 48, true, true},
        ThinCase{"azimuth 147, 8 x 8, long z, no background", Tilts{2, -60, 60, 21, 147, 0, 0, 0, 0, 147},
                 {8, 8, 600}, 1, false, 0, {0, 0}, 48, true, true},
        // (Mode 1's weight, the inverse transfer function, reaches beyond
        // the margin of its windows and lines: to a few thousandths of the
        // peak where a background's continued edges fill them.)
        ThinCase{"mode 1, azimuth 147, long z, wide x, no background", Tilts{1, -60, 60, 21, 147, 0, 0, 0, 0, 147},
                 {40, 2, 200}, 1, false, 24, {0, 0}, 40, true, true}));

// The weighting takes windows by itself where they cost less than the whole
// padded projections, as for long thin maps across the projections (at
// azimuth -35 a strip slanted the more the higher the tilt), and the whole
// padded projection for an ordinary map. Its map is the same from any number of threads and, from
// projections whose background fades to 0, is the map of the whole padded
// projections to a thousandth of the peak, with the same frames.
TEST_F(MapTest, LongThinMapsAreWeightedInWindows) {
  const Tilts s{2, -60, 60, 21, -35, 0, 0, 0, 0, -35};
  const std::vector<Projection> projs = Series(s, 48, 48);
  for (const auto &size : {std::array<uint64_t, 3>{3000, 2, 2}, std::array<uint64_t, 3>{2, 3000, 2}}) {
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
    std::vector<uint64_t> windows;
    const std::vector<float> one = Map(projs, size.data(), 1, &windows), three = Map(projs, size.data(), 3);
    ASSERT_EQ(one.size(), 6000u * 2);
    EXPECT_TRUE(one == three);
    // The strip of a map slants across the projections the more the higher
    // their tilt; the untilted ones read an array that stays narrow.
    ASSERT_EQ(windows.size(), 21u);
    EXPECT_GT(windows.front(), 1u) << ::testing::PrintToString(windows);
    EXPECT_GT(windows.back(), 1u) << ::testing::PrintToString(windows);
    EXPECT_GT(std::count_if(windows.begin(), windows.end(), [](uint64_t t) { return t > 0; }), 10) << ::testing::PrintToString(windows);
    const std::vector<float> whole = MapAs(projs, size.data(), rm::Transforms::Whole, false);
    ASSERT_EQ(whole.size(), one.size());
    float peak = 0, worst = 0;
    for (size_t i = 0; i < one.size(); ++i) {
      peak = std::max(peak, std::abs(whole[i]));
      worst = std::max(worst, std::abs(one[i] - whole[i]));
    }
    EXPECT_GT(peak, 0.0f);
    EXPECT_LE(worst, 1e-3f * peak);
  }
  std::vector<uint64_t> windows;
  const uint64_t cube[3] = {40, 40, 40};
  EXPECT_EQ(Map(Series(s, 40, 40), cube, 1, &windows).size(), 40u * 40 * 40);
  EXPECT_EQ(windows, std::vector<uint64_t>(21, 0));
}

// A voxel's value does not depend on the map it is computed in: the
// weighting is a function of the frequency alone, whatever the padded array
// or window a projection is transformed in (those of a long map grow with
// its length). The points x, y, z in {-1, 0} of an ordinary map, of a map
// longer than the projections along x (padded as a whole as far as it
// reaches) and of a thin map long along y (in windows, near the projections
// an ordinary map's padded projection), from images
// that are all 1, which give a uniform map, and from images of the specimen
// on a sloped background, whose continued edges the weighting spreads over
// the whole map. Mode 1's weight, the inverse transfer function, has no
// term of the padding either: its uniform map is the same in every shape.
// A map narrow along x has its frames laid along its longest axis: its
// voxels read other samples of the same weighted projections, and differ
// from the ordinary map's by what the linear steps between samples make of
// the narrow blobs (a per cent of the peak; against the straightforward
// summing both maps differ as much, ThinMapTest), the uniform map not at
// all.
TEST_F(MapTest, AVoxelIsTheSameInMapsOfAnyShape) {
  struct Case {
    const char *what;
    Tilts tilts;
    double body;  // mode 1 with this body; 0: mode 2
    std::vector<bool> sloped;
  } cases[] = {{"azimuth -35", Tilts{2, -60, 60, 21, -35, 0, 0, 0, 0, -35}, 0, {false, true}},
               {"azimuth 0", Tilts{2, -60, 60, 21, 0, 0}, 0, {false, true}},
               {"azimuth 90", Tilts{2, -60, 60, 21, 90, 0, 0, 0, 0, 90}, 0, {false, true}},
               {"mode 1, azimuth -35", Tilts{1, -60, 60, 21, -35, 0, 0, 0, 0, -35}, 24, {false}}};
  constexpr uint64_t n = 48;
  // An ordinary map; maps that reach far beside the projections, whose
  // voxels there read lines: longer than the projections along x, long
  // along y (narrow along x: summed along y), long along z and wide along
  // x, narrow along x and long along z (summed along z), wider than the
  // projections, small across and long along z.
  const std::array<uint64_t, 3> shapes[] = {{48, 48, 16}, {200, 48, 16}, {2, 2000, 2},   {48, 2, 600},
                                            {2, 48, 600}, {160, 160, 2}, {2, 160, 160}, {8, 8, 1000}};
  for (const Case &c : cases)
    for (bool sloped : c.sloped) {
      std::vector<Projection> projs = Series(c.tilts, n, n);
      for (Projection &p : projs)
        for (uint64_t y = 0; y < n; ++y)
          for (uint64_t x = 0; x < n; ++x) {
            float &v = p.data[y * n + x];
            v = sloped ? v + static_cast<float>(0.3 + 0.01 * static_cast<double>(x) + 0.005 * static_cast<double>(y)) : 1.0f;
          }
      std::vector<std::vector<float>> points;
      float peak = 0;
      for (const auto &size : shapes) {
        SCOPED_TRACE(std::string(c.what) + (sloped ? ", sloped" : ", all 1") + ", " + std::to_string(size[0]) + " x " +
                     std::to_string(size[1]) + " x " + std::to_string(size[2]));
        MapPtr map = Loaded(projs, size.data(), 2, c.body);
        ASSERT_TRUE(map);
        ASSERT_EQ(TomobackprojWeight(map.get(), 0), 0u) << ::testing::PrintToString(TakeErrors());
        const bool ordinary = &size == &shapes[0];
        const auto lines = std::count_if(map->weighted.begin(), map->weighted.end(),
                                         [](const Tomomap::Weighted &w) { return w.lines; });
        if (ordinary)
          EXPECT_EQ(lines, 0);
        else
          EXPECT_GT(lines, 0);
        EXPECT_EQ(map->order[0] != 0, size[0] < 16) << ::testing::PrintToString(map->order);
        const std::vector<float> m = Summed(map.get(), size.data());
        ASSERT_EQ(m.size(), size[0] * size[1] * size[2]);
        if (ordinary)
          for (float v : m) peak = std::max(peak, std::abs(v));
        if (!sloped) {
          const auto [lo, hi] = std::minmax_element(m.begin(), m.end());
          EXPECT_LE(*hi - *lo, 1e-5f * *hi);
        }
        std::vector<float> &at = points.emplace_back();
        for (int64_t z : {-1, 0})
          for (int64_t y : {-1, 0})
            for (int64_t x : {-1, 0}) {
              const auto i = static_cast<uint64_t>(x + static_cast<int64_t>(size[0] / 2));
              const auto j = static_cast<uint64_t>(y + static_cast<int64_t>(size[1] / 2));
              const auto k = static_cast<uint64_t>(z + static_cast<int64_t>(size[2] / 2));
              at.push_back(m[(k * size[1] + j) * size[0] + i]);
            }
      }
      ASSERT_EQ(points.size(), std::size(shapes));
      EXPECT_GT(peak, 0.0f);
      for (size_t s = 1; s < points.size(); ++s) {
        // Another frame's linear steps move a voxel by what the specimen's
        // curvature there makes of them (neighbours alike, about 0.4 % of
        // the peak here); a frame whose samples are blurred or sharpened
        // moves them all several times as far.
        const bool laid_apart = shapes[s][0] < 16;
        double shift = 0;
        for (size_t v = 0; v < points[0].size(); ++v) shift += points[s][v] - points[0][v];
        EXPECT_LE(std::abs(shift) / static_cast<double>(points[0].size()), (laid_apart ? 1e-2 : 1e-4) * peak)
            << c.what << (sloped ? ", sloped" : ", all 1") << ", shape " << s;
        for (size_t v = 0; v < points[0].size(); ++v)
          EXPECT_NEAR(points[s][v], points[0][v], (laid_apart ? 2e-2 : 1e-4) * peak)
              << c.what << (sloped ? ", sloped" : ", all 1") << ", shape " << s << ", point " << v << " of "
              << ::testing::PrintToString(points[0]) << " against " << ::testing::PrintToString(points[s]);
      }
    }
}

// A map narrow along x has its frames laid along its long axis, whose steps
// are short at the tilts where that axis nears the beam: there a frame on
// the projection's own grid may take less. Its frames take no more than a
// tenth beyond the larger of what frames along x and frames on the
// projections' own grids would take, where the images move across or along
// its long axis and where they turn.
TEST_F(MapTest, ANarrowMapsFramesTakeNoMoreThanFramesAlongXOrOnTheOwnGrids) {
  const Tilts series[] = {Tilts{2, -60, 60, 41, 90, 0, 0, 0, 0, 90}, Tilts{2, -60, 60, 41, 90, 0},
                          Tilts{2, -60, 60, 41, -35, 0, 0, 0, 0, -35}, Tilts{2, -60, 60, 41, 30, 0, 0, 0, 2}};
  const std::array<uint64_t, 3> shapes[] = {{2, 48, 800}, {2, 160, 160}, {2, 800, 4}};
  for (const Tilts &t : series) {
    const std::vector<Projection> projs = Series(t, 48, 48);
    for (const auto &size : shapes)
      for (double body : {0.0, 24.0}) {  // mode 2, and mode 1, whose kernel reaches otherwise
        SCOPED_TRACE("azimuth " + std::to_string(t.phi) + ", axis " + std::to_string(t.axis) + ", " +
                     std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " + std::to_string(size[2]) +
                     (body > 0 ? ", mode 1" : ", mode 2"));
        MapPtr map = Loaded(projs, size.data(), 1, body);
        ASSERT_TRUE(map);
        double axis[3] = {0, 0, 1};
        std::vector<double> dtheta;
        rm::RampGeometry(*map, dtheta, axis);
        auto frames = [&](bool planned) {
          const std::vector<rm::FramePlan> plan =
              planned ? rm::PlanFrames(*map, axis) : std::vector<rm::FramePlan>(projs.size());
          double bytes = 0;
          for (uint64_t i = 0; i < projs.size(); ++i)
            bytes += static_cast<double>(rm::FrameBytes(*map, i, axis, plan[i]));
          return bytes;
        };
        rm::ChooseOrder(*map);
        ASSERT_NE(map->order[0], 0);
        const double apart = frames(true), own_grids = frames(false);
        std::copy_n(std::array<uint8_t, 3>{0, 1, 2}.data(), 3, map->order);
        const double along_x = frames(true);
        EXPECT_LE(apart, 1.1 * std::max(along_x, own_grids))
            << along_x << " along x, " << own_grids << " on the own grids";
      }
  }
}

}  // namespace direct

// Read from the current section, as the series-map library reads them, the
// errors name the section as those of a named section do, and a mode that
// cannot be read is the only error (no "body" demanded by the default mode).
TEST_F(MapTest, ErrorsNameTheSectionReadFrom) {
  struct Case {
    const char *body;
    std::vector<std::string> errors;
  } cases[] = {
      {"  mode: \"x\"\n", {"invalid data type (wanted: a whole number, 0 or more), mode, section map, line 2"}},
      {"  mode: 3\n",
       {"invalid map mode (1, weighting for a specimen of thickness body, or 2, ramp weighting), mode, section map, "
        "line 2"}},
      {"  mode: 1\n", {"undefined parameter, body, section map"}},
      {"  body: -1\n", {"invalid value (the specimen's thickness in voxels, above 0), body, section map, line 2"}},
      {"  mode: 2\n  type: \"complex32\"\n",
       {"invalid value (one of \"real32\", \"real64\", \"int16\", \"uint16\", \"int8\" or \"uint8\"), type, section "
        "map, line 3"}},
      {"  mode: 2\n  threads: \"a\"\n",
       {"invalid data type (wanted: a whole number, 0 or more), threads, section map, line 3"}},
  };
  for (const Case &c : cases) {
    for (const char *outer : {"", "run."}) {
      // Both forms open the map on line 1, so that its lines are the same.
      Recipe *r =
          Parse(*outer ? std::string("run { map {\n") + c.body + "}\n}\n" : std::string("map {\n") + c.body + "}\n");
      const std::string section = std::string(outer) + "map";
      ASSERT_EQ(RecipeSet(r, section.c_str(), nullptr), 0);
      TomomapParam p{};
      EXPECT_EQ(TomomapGetParam(r, nullptr, &p, 0), static_cast<uint32_t>(E_RECIPEREAD_ERROR)) << c.body;
      std::vector<std::string> got;
      for (const std::string &e : TakeErrors()) got.push_back(e.substr(e.find(": ") + 2));
      std::vector<std::string> want;
      for (std::string e : c.errors) want.push_back(e.replace(e.rfind("map"), 3, section));
      EXPECT_EQ(got, want) << c.body;
      // The reader leaves the set in the section it was called in.
      EXPECT_EQ(Cursor(), section);
    }
  }
}

}  // namespace
