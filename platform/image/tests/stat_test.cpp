/*
 * Checks ImageStat against values worked out by hand. The helper Stat wraps a vector as a
 * one-dimensional image, makes the call and hands back the selection word, in which bit 0x10 tells
 * whether imaginary parts were used. Check then compares the count, the four statistics and that
 * bit. The tests go through plain numbers, complex parts, imaginary coefficients, refusals and RGB
 * pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "y7/image.h"

namespace {

// n counts samples and is separate from data.size(), because a complex sample takes two elements
// and an RGB pixel three.
template <typename T>
uint32_t Stat(uint32_t type, const std::vector<T> &data, uint64_t n, int32_t sel, double res[5], int32_t *sel_out) {
  uint64_t size[1] = {n};
  int64_t low[1] = {0};
  ImageMeta m{1, size, low, type, 0};
  int32_t s[2] = {sel, 0};
  const uint32_t st = ImageStat(&m, data.data(), res, s);
  *sel_out = s[0];
  return st;
}

struct Expect {
  double min, max, mean, sd;
  bool imag;
};

void Check(const double res[5], uint64_t n, Expect e, bool imag) {
  EXPECT_EQ(res[0], static_cast<double>(n));
  EXPECT_DOUBLE_EQ(res[1], e.min);
  EXPECT_DOUBLE_EQ(res[2], e.max);
  EXPECT_DOUBLE_EQ(res[3], e.mean);
  // The tolerance grows with the deviation, as a spread near 2^59 cannot be matched to a fixed
  // 1e-12; the added 1 keeps it above zero for small deviations.
  EXPECT_NEAR(res[4], e.sd, 1e-12 * (1 + e.sd));
  EXPECT_EQ(imag, e.imag);
}

TEST(ImageStat, IntegerAndRealTypesPopulationSd) {
  double res[5];
  int32_t sel;
  ASSERT_EQ(Stat<int32_t>(TypeInt32, {1, 2, 3, -4}, 4, 0x10F, res, &sel), 0u);
  Check(res, 4, {-4, 3, 0.5, std::sqrt(7.25), false}, false);
  EXPECT_EQ(sel & 0x10, 0);
  // Powers of two are exact in a double, so the minimum, maximum and mean have no rounding to hide
  // an error.
  ASSERT_EQ(Stat<uint64_t>(TypeUint64, {1ull << 60, 0}, 2, 0x10F, res, &sel), 0u);
  Check(res, 2, {0, std::ldexp(1.0, 60), std::ldexp(1.0, 59), std::ldexp(1.0, 59), false}, false);
  // A large offset must not swallow the spread.
  ASSERT_EQ(Stat<double>(TypeReal64, {1e9, 1e9 + 1, 1e9 + 2}, 3, 0x10F, res, &sel), 0u);
  // The deviations are -1, 0 and 1. Squares of the raw values are near 1e18, where neighbouring
  // doubles are more than 1 apart, so a formula based on them would lose the result.
  Check(res, 3, {1e9, 1e9 + 2, 1e9 + 1, std::sqrt(2.0 / 3), false}, false);
}

TEST(ImageStat, ComplexParts) {
  // Three samples, 3 + 4i, -i and 6 + 8i, with the moduli 5, 1 and 10.
  const std::vector<float> c32 = {3, 4, 0, -1, 6, 8};
  const std::vector<double> c64(c32.begin(), c32.end());
  // The selections differ in bits 0x10 and 0x20: neither takes the real parts, 0x10 the imaginary
  // parts and 0x20 the moduli.
  struct Case {
    int32_t sel;
    Expect e;
  } cases[] = {
      {0x10F, {0, 6, 3, std::sqrt(6.0), false}},
      {0x11F, {-1, 8, 11.0 / 3, std::sqrt((std::pow(4 - 11.0 / 3, 2) + std::pow(-1 - 11.0 / 3, 2) +
                                           std::pow(8 - 11.0 / 3, 2)) / 3), true}},
      {0x12F, {1, 10, 16.0 / 3, std::sqrt((std::pow(5 - 16.0 / 3, 2) + std::pow(1 - 16.0 / 3, 2) +
                                           std::pow(10 - 16.0 / 3, 2)) / 3), false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sel);
    double res[5];
    int32_t sel;
    ASSERT_EQ(Stat<float>(TypeCmplx32, c32, 3, c.sel, res, &sel), 0u);
    Check(res, 3, c.e, sel & 0x10);
    ASSERT_EQ(Stat<double>(TypeCmplx64, c64, 3, c.sel, res, &sel), 0u);
    Check(res, 3, c.e, sel & 0x10);
  }
}

TEST(ImageStat, ImaginaryCoefficients) {
  double res[5];
  int32_t sel;
  // Both selections must agree, since an imaginary type stores nothing but the imaginary part.
  for (int32_t s : {0x10F, 0x11F}) {
    ASSERT_EQ(Stat<double>(TypeImag64, {-2, 4}, 2, s, res, &sel), 0u);
    Check(res, 2, {-2, 4, 1, 3, true}, sel & 0x10);
    ASSERT_EQ(Stat<float>(TypeImag32, {-2, 4}, 2, s, res, &sel), 0u);
    Check(res, 2, {-2, 4, 1, 3, true}, sel & 0x10);
  }
  ASSERT_EQ(Stat<float>(TypeImag32, {-2, 4}, 2, 0x12F, res, &sel), 0u);
  // The moduli are 2 and 4, and the bit is cleared because a modulus is not an imaginary part.
  Check(res, 2, {2, 4, 3, 1, false}, sel & 0x10);
}

TEST(ImageStat, Refusals) {
  double res[5];
  int32_t sel;
  // The count is tested before the data pointer, so it does not matter what an empty vector
  // returns from data().
  EXPECT_EQ(Stat<float>(TypeReal32, {}, 0, 0x10F, res, &sel), static_cast<uint32_t>(E_IMAGE_EMPTY));
  EXPECT_EQ(Stat<float>(TypeReal32, {1}, 1, 0x10F, res, &sel), 0u);
  EXPECT_EQ(Stat<float>(0x123, {1}, 1, 0x10F, res, &sel), static_cast<uint32_t>(E_IMAGE_TYPE));
  int32_t s[2] = {0x10F, 0};
  EXPECT_EQ(ImageStat(nullptr, nullptr, res, s), 0x108u);
}

TEST(ImageStat, Rgb8ComponentMean) {
  double res[5];
  int32_t sel;
  ASSERT_EQ(Stat<uint8_t>(TypeRGB8, {0, 3, 6, 30, 30, 30}, 2, 0x10F, res, &sel), 0u);
  // The pixel means are 9 / 3 = 3 and 30, so the mean is 16.5 and both deviations are 13.5.
  Check(res, 2, {3, 30, 16.5, 13.5, false}, sel & 0x10);
}

}  // namespace
