/*
 * Checks masks made by MaskParamStd and applied by ImageMask, and the frequency mask
 * MaskRectApod2dCmplx. Most tests fill a small grid with a constant, apply one shape and then
 * count or probe the samples, so a wrong border shows up as a wrong count. MaskParamStd returns a
 * block the caller frees, and it can be applied more than once. The later tests cover soft edges,
 * units, matrices, complex data and the low-frequency mask on half-stored and cyclic axes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "y7/image.h"

namespace {

// A constant two-dimensional float image. The descriptor from meta() points into size and low of
// this object, so the grid has to outlive it.
struct Grid {
  uint64_t size[2];
  int64_t low[2];
  std::vector<float> data;
  Grid(uint64_t nx, uint64_t ny, int64_t lx = 0, int64_t ly = 0, float v = 1)
      : size{nx, ny}, low{lx, ly}, data(nx * ny, v) {}
  ImageMeta meta() { return ImageMeta{2, size, low, TypeReal32, 0}; }
  // Takes image coordinates, not array offsets: with low = -4 the first sample is at -4.
  float at(int64_t x, int64_t y) const { return data[(y - low[1]) * size[0] + (x - low[0])]; }
  // Exact comparison works because hard masks either leave a sample alone or store the fill value.
  uint64_t count(float v) const {
    uint64_t n = 0;
    for (float d : data) n += d == v;
    return n;
  }
};

// Integer points with (x - bx)^2 / rx^2 + (y - by)^2 / ry^2 <= 1.
uint64_t EllipsePoints(Grid &g, double bx, double by, double rx, double ry) {
  // Counts by the formula itself, independently of the mask code. For the 7 x 3 ellipse at (10, 9)
  // this is 7 points in the middle row and 5 in each neighbour, 17 in all.
  uint64_t n = 0;
  for (int64_t y = g.low[1]; y < g.low[1] + int64_t(g.size[1]); ++y)
    for (int64_t x = g.low[0]; x < g.low[0] + int64_t(g.size[0]); ++x)
      n += (x - bx) * (x - bx) / (rx * rx) + (y - by) * (y - by) / (ry * ry) <= 1;
  return n;
}

TEST(ImageMask, HardShapesCountedExactly) {
  struct Case {
    const char *name;
    uint64_t nwidth, ndiam;
    double pos[2], size[2];
    uint64_t inside;
  } cases[] = {
      {"disc d=5", 0, 2, {10, 10}, {5, 5}, 21},
      {"ellipse 7x3", 0, 2, {10, 9}, {7, 3}, 0},
      {"rectangle 3x5", 2, 0, {4, 4}, {3, 5}, 15},
      {"rectangle edges inclusive", 2, 0, {4.5, 4}, {3, 2}, 4 * 3},
      {"disc clipped by the border", 0, 2, {0, 20}, {5, 5}, 8},
      {"disc outside the image", 0, 2, {-50, 3}, {5, 5}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Grid g(21, 21);
    double pos[2] = {c.pos[0], c.pos[1]}, size[2] = {c.size[0], c.size[1]};
    RecipeMaskParam *m = MaskParamStd(nullptr, pos, size, nullptr, c.nwidth, c.ndiam, 0, 0x100, 0, 0.0);
    ASSERT_NE(m, nullptr);
    // The shape is followed by a record whose low flag bits are zero.
    EXPECT_EQ(m[1].flags & 0xf, 0u);
    ImageMeta meta = g.meta();
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    uint64_t want = c.inside;
    // A zero in the table has two meanings: for a shape centred in the image it asks for a
    // computed count, while the disc at x = -50 really covers nothing.
    if (c.ndiam && want == 0 && c.pos[0] > 0) want = EllipsePoints(g, pos[0], pos[1], size[0] / 2, size[1] / 2);
    EXPECT_EQ(g.count(0), want);
    EXPECT_EQ(g.count(1), 21 * 21 - want) << "values other than 0 and 1";
    free(m);
  }
}

TEST(ImageMask, NotInvertedFillsOutsideWithValue) {
  Grid g(9, 9, -4, -4, 2);
  // Half the size is 1.5, so the box keeps -1 to 1 on both axes, 9 samples of 81.
  double pos[2] = {0, 0}, size[2] = {3, 3};
  RecipeMaskParam *m = MaskParamStd(nullptr, pos, size, nullptr, 2, 0, 0, RecipeMaskValue, 0, -1.0);
  ImageMeta meta = g.meta();
  ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
  EXPECT_EQ(g.count(2), 9u);
  EXPECT_EQ(g.count(-1), 81u - 9u);
  EXPECT_EQ(g.at(-1, 1), 2);
  EXPECT_EQ(g.at(4, 4), -1);
  free(m);
}

// The kept samples stay 1, 2, 3, and those outside become 2, the mean of 0 to 4.
TEST(ImageMask, MeanFillAndOrigin) {
  Grid g(5, 1);
  for (int i = 0; i < 5; ++i) g.data[i] = float(i);  // 0 1 2 3 4
  double pos[2] = {1, 0}, size[2] = {3, 1};
  // Origin 1: pixel index k sits at k - 1, so the box covers indices 1..3.
  int64_t origin[2] = {1, 0};
  RecipeMaskParam *m = MaskParamStd(nullptr, pos, size, nullptr, 2, 0, 0, RecipeMaskMean, 0, 0.0);
  ImageMeta meta = g.meta();
  ASSERT_EQ(ImageMask(&meta, g.data.data(), origin, nullptr, m), 0u);
  const float want[5] = {2, 1, 2, 3, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.data[i], want[i]) << i;
  free(m);
}

// The grid has one row, so a width and a diameter give the same profile and share their expected
// values.
TEST(ImageMask, CosineEdge) {
  Grid g(41, 1);
  double pos[2] = {20, 0}, size[2] = {10, 10}, apod[2] = {4, 4};
  for (uint64_t nw : {1u, 0u}) {
    SCOPED_TRACE(nw ? "width" : "diameter");
    // The mask works in place, so the second round needs fresh data.
    std::fill(g.data.begin(), g.data.end(), 1.0f);
    RecipeMaskParam *m = MaskParamStd(nullptr, pos, size, apod, nw ? 2 : 0, nw ? 0 : 2, 2, 0x100, 0, 0.0);
    ASSERT_TRUE(m[0].flags & RecipeMaskApod);
    ImageMeta meta = g.meta();
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    // Inside |x - 20| <= 5 the inverted weight is 0; 2 pixels into the 4-pixel
    // edge the weight is 1/2; beyond 9 pixels the data are untouched.
    EXPECT_EQ(g.at(25, 0), 0);
    EXPECT_NEAR(g.at(27, 0), 0.5, 1e-6);
    EXPECT_NEAR(g.at(13, 0), 0.5, 1e-6);
    // One pixel into the four-pixel edge is a quarter of the half cosine, about 0.146; it tells a
    // cosine from a straight ramp, which would give 0.25.
    EXPECT_NEAR(g.at(26, 0), 0.5 - 0.5 * std::cos(M_PI / 4), 1e-6);
    EXPECT_EQ(g.at(29, 0), 1);
    EXPECT_EQ(g.at(0, 0), 1);
    free(m);
  }
}

TEST(ImageMask, UnitsMatrixAndStamp) {
  {
    SCOPED_TRACE("fractions of the axis length");
    Grid g(20, 10);
    double pos[2] = {0.5, 0.5}, size[2] = {0.25, 0.2};  // 5 x 2 pixels at (10, 5)
    RecipeMaskParam *m = MaskParamStd(nullptr, pos, size, nullptr, 2, 0, 0, RecipeMaskUnitFract | 0x100, 0, 0.0);
    ImageMeta meta = g.meta();
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    EXPECT_EQ(g.count(0), 5u * 3u);  // |x-10| <= 2.5, |y-5| <= 1
    // The corner farthest from the centre that is still inside, at distances 2 and 1.
    EXPECT_EQ(g.at(12, 6), 0);
    free(m);
  }
  {
    SCOPED_TRACE("matrix scales the shape");
    Grid g(21, 21);
    // The matrix acts on the offset from the centre before the size test, so a factor of 2 halves
    // the shape in x: 3 columns but 5 rows.
    double A[4] = {2, 0, 0, 1}, pos[2] = {10, 10}, size[2] = {4, 4};
    RecipeMaskParam *m = MaskParamStd(A, pos, size, nullptr, 2, 0, 0, 0x100, 0, 0.0);
    ImageMeta meta = g.meta();
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    EXPECT_EQ(g.count(0), 3u * 5u);  // |2 dx| <= 2, |dy| <= 2
    free(m);
  }
  {
    SCOPED_TRACE("one-pixel stamp without sizes");
    Grid g(6, 6);
    double pos[2] = {2, 3};
    RecipeMaskParam *m = MaskParamStd(nullptr, pos, nullptr, nullptr, 0, 0, 0, 0x100, 0, 0.0);
    ImageMeta meta = g.meta();
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    EXPECT_EQ(g.count(0), 1u);
    EXPECT_EQ(g.at(2, 3), 0);
    // The record refers to pos: moving it moves the next stamp.
    pos[0] = 4;
    ASSERT_EQ(ImageMask(&meta, g.data.data(), nullptr, nullptr, m), 0u);
    EXPECT_EQ(g.at(4, 3), 0);
    // The first stamp stays in the data, so two samples are now zero.
    EXPECT_EQ(g.count(0), 2u);
    free(m);
  }
}

TEST(ImageMask, ComplexBothPartsAndRefusals) {
  uint64_t size[1] = {5};
  int64_t low[1] = {0};
  // Five complex samples as interleaved pairs. Sample 2 is at floats 4 and 5, and floats 3 and 6
  // belong to its neighbours and must survive.
  std::vector<float> c(10, 3);
  ImageMeta meta{1, size, low, TypeCmplx32, 0};
  double pos[1] = {2}, w[1] = {1};
  RecipeMaskParam *m = MaskParamStd(nullptr, pos, w, nullptr, 1, 0, 0, 0x100, 0, 0.0);
  ASSERT_EQ(ImageMask(&meta, c.data(), nullptr, nullptr, m), 0u);
  EXPECT_EQ(c[4], 0);
  EXPECT_EQ(c[5], 0);
  EXPECT_EQ(c[3], 3);
  EXPECT_EQ(c[6], 3);
  ImageMeta ints{1, size, low, TypeInt32, 0};
  EXPECT_EQ(ImageMask(&ints, c.data(), nullptr, nullptr, m), static_cast<uint32_t>(E_IMAGE_TYPE));
  free(m);
}

// x is the half-stored axis of a spectrum: only its lowest indices are
// near frequency 0; y is cyclic, so both of its ends are.
TEST(MaskRectApod2dCmplx, LowFrequenciesOfTheHalfStoredAndTheCyclicAxis) {
  uint64_t size[2] = {8, 4};
  std::vector<float> d(8 * 4 * 2, 2);
  // The limits are distances from frequency 0 on each axis. The expected values show that an axis
  // with both limits 0 does not restrict the box: all four rows are masked.
  const double lo[2] = {0, 0}, hi[2] = {1, 0}, apod[2] = {0, 0};
  ASSERT_EQ(MaskRectApod2dCmplx(size, d.data(), 0, lo, hi, apod, 0.0, 0x8000), 0u);
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 8; ++x) {
      const float want = x <= 1 ? 0 : 2;
      EXPECT_EQ(d[2 * (y * 8 + x)], want) << x << "," << y;
      EXPECT_EQ(d[2 * (y * 8 + x) + 1], want) << x << "," << y;
    }
  std::fill(d.begin(), d.end(), 2.0f);
  const double ylo[2] = {0, 0}, yhi[2] = {0, 1};
  ASSERT_EQ(MaskRectApod2dCmplx(size, d.data(), 0, ylo, yhi, apod, 0.0, 0x8000), 0u);
  // On the cyclic axis the rows 0 to 3 are at distances 0, 1, 2, 1, so only row 2 lies beyond the
  // limit of 1.
  for (uint64_t y = 0; y < 4; ++y)
    for (uint64_t x = 0; x < 8; ++x) EXPECT_EQ(d[2 * (y * 8 + x)], y == 2 ? 2.0f : 0.0f) << x << "," << y;
  // Without 0x8000 the outside takes the value; fractions of the length.
  std::fill(d.begin(), d.end(), 2.0f);
  // Fractions of the length 8: the inside ends at 2 and the edge is 2 pixels wide.
  const double flo[2] = {0, 0}, fhi[2] = {0.25, 0}, fap[2] = {0.25, 0};
  ASSERT_EQ(MaskRectApod2dCmplx(size, d.data(), 0, flo, fhi, fap, 1.0, 0x1000), 0u);
  EXPECT_EQ(d[2 * 2], 2);              // distance 2 = hi: inside
  EXPECT_NEAR(d[2 * 3], 1.5, 1e-6);    // 1 of 2 edge pixels: weight 1/2
  // The fill value 1 is real. Half of 2 plus half of 1 gives 1.5 above, while the imaginary part
  // blends towards 0 and gives 1.
  EXPECT_NEAR(d[2 * 3 + 1], 1.0, 1e-6);
  EXPECT_EQ(d[2 * 4], 1);              // beyond the edge
  EXPECT_EQ(d[2 * 7], 1);              // the highest frequency is far from 0
}

}  // namespace
