// Window transforms: descriptors, the sign of the correlation shift on both
// axes, peak refinement on shifted Gaussians, correlation modes and polar
// resampling of a rotated pattern.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "y7/fourierop.h"

namespace {

using cfloat = std::complex<float>;

struct TrfFree {
  void operator()(WindowFourierTrf *t) const { WindowFourierDestroy(t); }
};
using Trf = std::unique_ptr<WindowFourierTrf, TrfFree>;

Trf Make(uint64_t nx, uint64_t ny) {
  const uint64_t size[2] = {nx, ny};
  WindowFourierTrf *t = nullptr;
  EXPECT_EQ(WindowFourierCreate(2, size, &t), 0u);
  return Trf(t);
}

std::vector<float> Gaussian(uint64_t nx, uint64_t ny, double cx, double cy, double sigma) {
  std::vector<float> v(nx * ny);
  for (uint64_t y = 0; y < ny; ++y)
    for (uint64_t x = 0; x < nx; ++x) {
      const double dx = x - cx, dy = y - cy;
      v[y * nx + x] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
    }
  return v;
}

// Moves zero shift from index 0 to index n - n/2 of each axis.
std::vector<float> Centre(const std::vector<float> &c, uint64_t nx, uint64_t ny) {
  std::vector<float> out(c.size());
  for (uint64_t y = 0; y < ny; ++y)
    for (uint64_t x = 0; x < nx; ++x)
      out[((y + ny - ny / 2) % ny) * nx + (x + nx - nx / 2) % nx] = c[y * nx + x];
  return out;
}

std::vector<float> Correlate(const WindowFourierTrf *t, const std::vector<float> &ref, const std::vector<float> &img) {
  std::vector<cfloat> rs(t->ccount), is(t->ccount), work(t->ccount);
  EXPECT_EQ(WindowTransform(t, ref.data(), rs.data(), 0, 0), 0u);
  EXPECT_EQ(WindowTransform(t, img.data(), is.data(), 0, 0), 0u);
  std::vector<float> out(ref.size());
  EXPECT_EQ(WindowCcf(t, rs.data(), is.data(), work.data(), nullptr, out.data()), 0u);
  return out;
}

TEST(Descriptor, DescribesTheWindowAndItsHalfStoredTransform) {
  for (const uint64_t nx : {16u, 15u}) {
    Trf t = Make(nx, 10);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->full.dim, 2u);
    EXPECT_EQ(t->full.size[0], nx);
    EXPECT_EQ(t->full.size[1], 10u);
    EXPECT_EQ(t->full.type, static_cast<uint32_t>(TypeReal32));
    EXPECT_EQ(t->half.size[0], nx / 2 + 1);
    EXPECT_EQ(t->half.size[1], 10u);
    EXPECT_EQ(t->half.low[0], 0);
    EXPECT_EQ(t->half.low[1], 0);
    EXPECT_EQ(t->half.type, static_cast<uint32_t>(TypeCmplx32));
    EXPECT_EQ(t->half.attr, nx % 2 ? 0x1Bu : 0x1Au);
    EXPECT_EQ(t->ccount, (nx / 2 + 1) * 10);
    EXPECT_EQ(t->ccfmode, static_cast<uint32_t>(CcfModeXcf));
  }
  WindowFourierTrf *t = nullptr;
  const uint64_t size[2] = {4, 4};
  EXPECT_EQ(WindowFourierCreate(0, size, &t), 0x108u);
  EXPECT_EQ(WindowFourierCreate(4, size, &t), 0x108u);
  EXPECT_EQ(t, nullptr);
}

struct Shift {
  int sx, sy;
  uint32_t mode;
  uint64_t nx = 16, ny = 12;
};

class CcfShift : public ::testing::TestWithParam<Shift> {};

// A delta moved by +s: the correlation peaks at +s (modulo the size) with
// height 1 for every mode, and is normalised.
TEST_P(CcfShift, PeaksAtThePositiveShift) {
  const Shift c = GetParam();
  const uint64_t nx = c.nx, ny = c.ny;
  Trf t = Make(nx, ny);
  t->ccfmode = c.mode;
  std::vector<float> ref(nx * ny, 0.0f), img(nx * ny, 0.0f);
  ref[5 * nx + 6] = 1.0f;
  img[(5 + c.sy) * nx + (6 + c.sx)] = 1.0f;
  const auto out = Correlate(t.get(), ref, img);
  const uint64_t px = (c.sx + nx) % nx, py = (c.sy + ny) % ny;
  EXPECT_NEAR(out[py * nx + px], 1.0, 1e-5);
  for (uint64_t i = 0; i < out.size(); ++i)
    if (i != py * nx + px) {
      ASSERT_NEAR(out[i], 0.0, 1e-5) << i;
    }

  // The same through the centred peak search, in window pixels.
  const auto centred = Centre(out, nx, ny);
  double peak[2];
  ASSERT_EQ(WindowPeak(t.get(), centred.data(), peak, nullptr), 0u);
  EXPECT_NEAR(peak[0], c.sx, 1e-6);
  EXPECT_NEAR(peak[1], c.sy, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, CcfShift,
                         ::testing::Values(Shift{3, 0, CcfModeXcf}, Shift{-3, 0, CcfModeXcf}, Shift{0, 2, CcfModeXcf},
                                           Shift{0, -4, CcfModeXcf}, Shift{5, -2, CcfModeMcf},
                                           Shift{-1, 3, CcfModePcf}, Shift{2, 1, CcfModeDbl},
                                           Shift{-3, 2, CcfModeXcf, 15, 9}, Shift{4, -3, CcfModeXcf, 15, 9}));

// A low-pass disk about frequency 0: negative frequencies of the second axis
// lie at the end of natural storage and must be kept too, so the filtered
// correlation stays symmetric about its peak.
TEST(Ccf, MaskReadsFrequenciesModuloTheSize) {
  const uint64_t nx = 16, ny = 16;
  Trf t = Make(nx, ny);
  std::vector<float> ref(nx * ny, 0.0f), img(nx * ny, 0.0f);
  ref[8 * nx + 8] = 1.0f;
  img[10 * nx + 7] = 1.0f;  // moved by (-1, +2)
  std::vector<cfloat> rs(t->ccount), is(t->ccount), work(t->ccount);
  ASSERT_EQ(WindowTransform(t.get(), ref.data(), rs.data(), 0, 0), 0u);
  ASSERT_EQ(WindowTransform(t.get(), img.data(), is.data(), 0, 0), 0u);
  double size[2] = {7, 7}, b[2] = {0, 0};
  const RecipeMaskParam mask[2] = {{nullptr, b, size, nullptr, 0, RecipeMaskDiameter}, {}};
  std::vector<float> out(nx * ny);
  ASSERT_EQ(WindowCcf(t.get(), rs.data(), is.data(), work.data(), mask, out.data()), 0u);
  auto at = [&](int dx, int dy) { return out[((2 + dy + ny) % ny) * nx + (nx - 1 + dx) % nx]; };
  EXPECT_LT(at(0, 0), 0.9f);
  for (int d = 1; d < 4; ++d) {
    EXPECT_LT(at(0, d), at(0, 0));
    EXPECT_NEAR(at(0, d), at(0, -d), 1e-5) << d;
    EXPECT_NEAR(at(d, 0), at(-d, 0), 1e-5) << d;
  }
  // The spectra themselves are left alone.
  std::vector<cfloat> again(t->ccount);
  ASSERT_EQ(WindowTransform(t.get(), ref.data(), again.data(), 0, 0), 0u);
  EXPECT_EQ(again, rs);
}

// A disc given in fractions is a disc of frequencies: the same reach along
// x (half-stored, n/2 + 1 stored of n) as along y, negative frequencies of
// y kept as the positive ones. A window of 32 x 16 pixels: frequency index
// (i, j) is (i/32, j/16) cycles per pixel.
TEST(Ccf, MaskInFractionsIsADiscOfFrequencies) {
  const uint64_t nx = 32, ny = 16;
  Trf t = Make(nx, ny);
  std::vector<cfloat> spectrum(t->ccount, cfloat(1, 1));
  double size[2] = {0.5, 0.5};  // radius 0.25 of each axis' range: 8 of 32, 4 of 16
  const RecipeMaskParam mask[2] = {{nullptr, nullptr, size, nullptr, 0, RecipeMaskDiameter | RecipeMaskUnitFract}, {}};
  ASSERT_EQ(WindowMask(t.get(), spectrum.data(), mask), 0u);
  const uint64_t hx = t->half.size[0];
  auto at = [&](int64_t i, int64_t j) { return std::abs(spectrum[((j + ny) % ny) * hx + i]); };
  struct Case {
    int64_t i, j;
    bool kept;
  } cases[] = {{0, 0, true},  {7, 0, true},  {9, 0, false},  {0, 3, true},  {0, -3, true},
               {0, 5, false}, {0, -5, false}, {5, 2, true},  {5, -2, true}, {7, 3, false}, {7, -3, false}};
  for (const Case &c : cases) EXPECT_EQ(at(c.i, c.j) > 1, c.kept) << c.i << " " << c.j;
  EXPECT_EQ(WindowMask(t.get(), spectrum.data(), nullptr), 0u);  // no mask: nothing changes
  EXPECT_EQ(WindowMask(t.get(), nullptr, mask), static_cast<uint32_t>(E_CORE_ARG));
}

struct Subpixel {
  double sx, sy;
  uint32_t mode;
  double tol;
};

class PeakRefinement : public ::testing::TestWithParam<Subpixel> {};

TEST_P(PeakRefinement, FindsTheShiftOfAGaussian) {
  const Subpixel c = GetParam();
  const uint64_t nx = 32, ny = 30;
  Trf t = Make(nx, ny);
  const auto ref = Gaussian(nx, ny, 15, 14, 1.5);
  const auto img = Gaussian(nx, ny, 15 + c.sx, 14 + c.sy, 1.5);
  const auto centred = Centre(Correlate(t.get(), ref, img), nx, ny);
  const double cm[2] = {11, 11};
  const RecipePeakParam p{nullptr, nullptr, const_cast<double *>(cm), c.mode};
  double peak[2];
  ASSERT_EQ(WindowPeak(t.get(), centred.data(), peak, &p), 0u);
  EXPECT_NEAR(peak[0], c.sx, c.tol);
  EXPECT_NEAR(peak[1], c.sy, c.tol);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeakRefinement,
    ::testing::Values(Subpixel{1.3, -2.6, PeakWhole | PeakSub | PeakCyclic, 0.1},
                      Subpixel{-4.4, 0.7, PeakWhole | PeakSub | PeakCyclic, 0.1},
                      Subpixel{2.2, 3.5, PeakWhole | PeakCm, 0.1},
                      Subpixel{1.3, -2.6, PeakWhole, 0.5}));  // whole pixels only

// The search radius is centred on the zero-shift index n - n/2, which for
// an odd size is not n/2: a value three pixels above it lies inside the
// radius, a higher one four below it outside.
TEST(Peak, RadiusLimitsTheSearchAboutTheZeroShiftIndex) {
  for (const uint64_t n : {16u, 15u}) {
    Trf t = Make(n, n);
    const uint64_t z = n - n / 2;
    std::vector<float> c(n * n, 0.0f);
    c[z * n + z + 3] = 1.0f;  // (+3, 0)
    c[z * n + z - 4] = 2.0f;  // (-4, 0), outside
    c[1 * n + 1] = 5.0f;      // far away and higher
    const double radius[2] = {3, 3};
    RecipePeakParam p{nullptr, const_cast<double *>(radius), nullptr, 0};
    double peak[2];
    ASSERT_EQ(WindowPeak(t.get(), c.data(), peak, &p), 0u) << n;
    EXPECT_EQ(peak[0], 3.0) << n;
    EXPECT_EQ(peak[1], 0.0) << n;
    p.mode = PeakWhole;
    ASSERT_EQ(WindowPeak(t.get(), c.data(), peak, &p), 0u) << n;
    EXPECT_EQ(peak[0], 1.0 - static_cast<double>(z)) << n;
    EXPECT_EQ(peak[1], 1.0 - static_cast<double>(z)) << n;
  }
}

// A maximum on the first or the last column: refined with the column across
// the border only when the search is cyclic.
TEST(Peak, RefinementReachesAcrossTheBorderOnlyWhenCyclic) {
  const uint64_t nx = 16, ny = 16;
  Trf t = Make(nx, ny);
  struct Case {
    uint64_t at, across, inside;  // the maximum's column and its two neighbours'
  } cases[] = {{0, 15, 1}, {15, 0, 14}};
  for (const Case &k : cases) {
    std::vector<float> d(nx * ny, 0.0f);
    d[8 * nx + k.at] = 4.0f;
    d[8 * nx + k.across] = 3.0f;
    d[8 * nx + k.inside] = 1.0f;
    const double at = static_cast<double>(k.at) - 8.0;
    // The parabola through left, maximum, right.
    const double left = k.at == 0 ? 3.0 : 1.0, right = k.at == 0 ? 1.0 : 3.0;
    RecipePeakParam p{nullptr, nullptr, nullptr, PeakWhole | PeakSub | PeakCyclic};
    double peak[2];
    ASSERT_EQ(WindowPeak(t.get(), d.data(), peak, &p), 0u);
    EXPECT_NEAR(peak[0], at + 0.5 * (left - right) / (left - 8.0 + right), 1e-12) << k.at;
    p.mode = PeakWhole | PeakSub;
    ASSERT_EQ(WindowPeak(t.get(), d.data(), peak, &p), 0u);
    EXPECT_EQ(peak[0], at) << k.at;
    EXPECT_EQ(peak[1], 0.0) << k.at;
  }
  std::vector<float> d(nx * ny, 0.0f);
  RecipePeakParam p{nullptr, nullptr, nullptr, 0x8};
  double peak[2];
  EXPECT_EQ(WindowPeak(t.get(), d.data(), peak, &p), 0x108u);
  EXPECT_EQ(WindowPeak(t.get(), nullptr, peak, &p), 0x108u);
}

struct ModeCase {
  uint32_t mode;
  cfloat ref, img, expected;
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, WeightTheProduct) {
  const ModeCase c = GetParam();
  cfloat out;
  ASSERT_EQ(CCFmodcalcCmplx(1, &c.ref, &c.img, &out, c.mode), 0u);
  EXPECT_NEAR(out.real(), c.expected.real(), 1e-6);
  EXPECT_NEAR(out.imag(), c.expected.imag(), 1e-6);
  cfloat inplace = c.img;
  ASSERT_EQ(CCFmodcalcCmplx(1, &c.ref, &inplace, &inplace, c.mode), 0u);
  EXPECT_EQ(inplace, out);
}

const float kRoot50 = std::sqrt(50.0f);
INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    ::testing::Values(ModeCase{CcfModeXcf, {1, 2}, {3, -1}, {1, -7}},
                      ModeCase{CcfModeMcf, {1, 2}, {3, -1}, cfloat(1, -7) / std::sqrt(kRoot50)},
                      ModeCase{CcfModePcf, {1, 2}, {3, -1}, cfloat(1, -7) / kRoot50},
                      ModeCase{CcfModeDbl, {1, 2}, {3, -1}, cfloat(1, -7) / kRoot50},
                      ModeCase{CcfModePcf, {0, 0}, {3, -1}, {0, 0}}, ModeCase{CcfModeMcf, {1, 2}, {0, 0}, {0, 0}}));

TEST(Modes, UnknownModesAreRefused) {
  cfloat a{1, 1};
  EXPECT_EQ(CCFmodcalcCmplx(1, &a, &a, &a, 0), 0x108u);
  EXPECT_EQ(CCFmodcalcCmplx(1, &a, &a, &a, 5), 0x108u);
}

// Ramps are sampled exactly by bilinear interpolation: x - cx gives
// r cos(t) and y - cy gives r sin(t), angles running from +x towards +y.
TEST(Polar, AnglesRunFromXTowardsY) {
  const uint64_t size[2] = {32, 24};
  std::vector<float> rx(32 * 24), ry(32 * 24);
  for (uint64_t y = 0; y < 24; ++y)
    for (uint64_t x = 0; x < 32; ++x) {
      rx[y * 32 + x] = static_cast<float>(x) - 16.0f;
      ry[y * 32 + x] = static_cast<float>(y) - 12.0f;
    }
  const uint64_t psize[2] = {36, 10};
  std::vector<float> px(360), py(360);
  ASSERT_EQ(Polar2dRealReal(size, rx.data(), nullptr, 0, psize, px.data(), nullptr, 0), 0u);
  ASSERT_EQ(Polar2dRealReal(size, ry.data(), nullptr, 0, psize, py.data(), nullptr, 0), 0u);
  for (uint64_t r = 0; r < 10; ++r)
    for (uint64_t a = 0; a < 36; ++a) {
      const double t = 2 * std::numbers::pi * a / 36.0;
      ASSERT_NEAR(px[r * 36 + a], r * std::cos(t), 1e-4) << r << "," << a;
      ASSERT_NEAR(py[r * 36 + a], r * std::sin(t), 1e-4) << r << "," << a;
    }
  // Given radii and centre.
  const double centre[2] = {10, 8};
  const double radii[2] = {2.5, 4};
  const uint64_t psize2[2] = {4, 2};
  std::vector<float> q(8);
  ASSERT_EQ(Polar2dRealReal(size, rx.data(), centre, 0, psize2, q.data(), radii, 0), 0u);
  EXPECT_NEAR(q[0], 10 + 2.5 - 16, 1e-5);
  EXPECT_NEAR(q[2], 10 - 2.5 - 16, 1e-5);
  EXPECT_NEAR(q[4], 10 + 4 - 16, 1e-5);
  EXPECT_EQ(Polar2dRealReal(size, rx.data(), nullptr, 0, psize, px.data(), nullptr, 1), 0x108u);
}

// The rotation search of the alignment: polar spectra of a pattern and of the
// pattern rotated by +phi (counter-clockwise from +x towards +y), correlated
// along the angle, peak at +phi.
TEST(Polar, CorrelationAlongTheAngleFindsTheRotation) {
  const uint64_t n = 48, na = 6 * n, nr = n / 2 - 1;
  const uint64_t size[2] = {n, n};
  const double phi = 20.0 * std::numbers::pi / 180.0;
  auto pattern = [&](double rot) {
    std::vector<float> v(n * n);
    for (uint64_t y = 0; y < n; ++y)
      for (uint64_t x = 0; x < n; ++x) {
        // Rotate the sampling point back by rot: the pattern turns by +rot.
        const double dx = x - 24.0, dy = y - 24.0;
        const double u = std::cos(rot) * dx + std::sin(rot) * dy, w = -std::sin(rot) * dx + std::cos(rot) * dy;
        v[y * n + x] = static_cast<float>(std::exp(-((u - 9) * (u - 9) + (w - 2) * (w - 2)) / 6.0) +
                                          0.5 * std::exp(-((u + 4) * (u + 4) + (w - 8) * (w - 8)) / 4.0));
      }
    return v;
  };
  const uint64_t psize[2] = {na, nr};
  auto spectrum = [&](const std::vector<float> &img) {
    std::vector<float> polar(na * nr);
    EXPECT_EQ(Polar2dRealReal(size, img.data(), nullptr, 0, psize, polar.data(), nullptr, 0), 0u);
    std::vector<cfloat> s((na / 2 + 1) * nr);
    EXPECT_EQ(FourierReal(1, psize, polar.data(), s.data(), nr, FourierNorm), 0u);
    return s;
  };
  const auto ref = spectrum(pattern(0)), img0 = spectrum(pattern(phi));
  auto img = img0;
  ASSERT_EQ(CCFmodcalcCmplx(img.size(), ref.data(), img.data(), img.data(), CcfModeXcf), 0u);
  std::vector<float> profile(na * nr);
  ASSERT_EQ(FourierInvReal(1, psize, img.data(), profile.data(), nr, 0), 0u);
  std::vector<double> sum(na, 0.0);
  for (uint64_t r = 1; r < nr; ++r)
    for (uint64_t a = 0; a < na; ++a) sum[a] += profile[r * na + a] * r;
  uint64_t best = 0;
  for (uint64_t a = 1; a < na; ++a)
    if (sum[a] > sum[best]) best = a;
  EXPECT_NEAR(best * 360.0 / na, 20.0, 360.0 / na);

  // The same with the alignment's own steps: the lowest angular frequencies
  // suppressed and the image library's sub-sample peak.
  img = img0;
  ASSERT_EQ(CCFmodcalcCmplx(img.size(), ref.data(), img.data(), img.data(), CcfModeXcf), 0u);
  const uint64_t ssize[2] = {na / 2 + 1, nr};
  const double lo[2] = {0, 0}, hi[2] = {0.05, 0}, apod[2] = {0.01, 0};
  ASSERT_EQ(MaskRectApod2dCmplx(ssize, img.data(), 0, lo, hi, apod, 0.0, 0x9000), 0u);
  ASSERT_EQ(FourierInvReal(1, psize, img.data(), profile.data(), nr, 0), 0u);
  const float w = 1.0f / static_cast<float>(na * nr);
  std::vector<float> row0(na, 0.0f);
  for (uint64_t r = 1; r < nr; ++r)
    for (uint64_t a = 0; a < na; ++a) row0[a] += profile[r * na + a] * (static_cast<float>(r) * w);
  const RecipePeakParam peak{nullptr, nullptr, nullptr, 6};
  double p = 0;
  ASSERT_EQ(Peak1dReal(psize, row0.data(), nullptr, &p, nullptr, &peak), 0u);
  if (p > na / 2.0) p -= static_cast<double>(na);
  EXPECT_NEAR(p * 360.0 / na, 20.0, 0.5);
}

}  // namespace
