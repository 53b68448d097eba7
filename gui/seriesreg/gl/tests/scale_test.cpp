#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "scale.h"

namespace y7::seriesreg {
namespace {

struct Case {
  const char *what;
  float lo, hi, v;
  int grey;
};

TEST(GreyScaleTest, DisplayRangeMapsOntoTheGreyLevels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"low end", 10, 20, 10, 0},
      {"high end", 10, 20, 20, 255},
      {"middle rounds up", 10, 20, 15, 128},
      {"below the range", 10, 20, -1e30f, 0},
      {"above the range", 10, 20, 1e30f, 255},
      {"one level", 0, 255, 1, 1},
      {"just under half a level", 0, 255, 0.49f, 0},
      {"negative range", -4, -2, -3, 128},
      {"not a number", 0, 1, nan, 0},
      {"flat range", 5, 5, 5, 0},
      {"flat range above", 5, 5, 6, 0},
      {"inverted range", 5, 1, 3, 0},
      {"range not a number", nan, 1, 0.5f, 0},
  };
  for (const Case &c : cases) {
    uint8_t out = 99;
    GreyScale(&c.v, 1, GreyMapOf(c.lo, c.hi), &out);
    EXPECT_EQ(out, c.grey) << c.what;
  }
}

// The single-precision pixel-transfer mapping, level by level, over a ramp
// that crosses every grey level: no value lands more than one level away
// from the exact mapping, and the ramp's order is kept.
TEST(GreyScaleTest, RampStaysWithinOneLevelOfTheExactMapping) {
  const float lo = -3.7f, hi = 1234.5f;
  std::vector<float> ramp(4099);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = lo - 10 + (hi - lo + 20) * static_cast<float>(k) / 4098.0f;
  std::vector<uint8_t> out(ramp.size());
  GreyScale(ramp.data(), ramp.size(), GreyMapOf(lo, hi), out.data());
  for (size_t k = 0; k < ramp.size(); ++k) {
    const double exact = std::clamp((static_cast<double>(ramp[k]) - lo) / (static_cast<double>(hi) - lo), 0.0, 1.0);
    EXPECT_NEAR(out[k], exact * 255, 1.0) << k;
    if (k > 0) {
      EXPECT_GE(out[k], out[k - 1]) << k;
    }
  }
}

// Long runs go through the sixteen-at-a-time path: every value must get the
// grey level it gets alone, at every place of a run, for the special values
// too (not a number, infinities, signed zeros, tiny and huge values, the
// ends of the range and the rounding boundaries).
TEST(GreyScaleTest, LongRunsGiveEveryValueItsOwnLevel) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -0.0f,
      std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(), 1e30f, -1e30f, 10, 20,
      10.0196078f, 10.0196085f, 19.98f, 15, 14.99f};
  const GreyMap maps[] = {GreyMapOf(10, 20), GreyMapOf(-1e-3f, 1e-3f), GreyMapOf(5, 5)};
  for (const GreyMap &map : maps) {
    for (size_t shift = 0; shift < 16; ++shift) {
      std::vector<float> run(shift, 12.5f);
      for (int rep = 0; rep < 3; ++rep) run.insert(run.end(), special.begin(), special.end());
      for (int k = 0; k < 300; ++k) run.push_back(9.5f + 11.0f * static_cast<float>(k) / 299.0f);
      std::vector<uint8_t> all(run.size()), alone(run.size());
      GreyScale(run.data(), run.size(), map, all.data());
      for (size_t k = 0; k < run.size(); ++k) GreyScale(&run[k], 1, map, &alone[k]);
      EXPECT_EQ(all, alone) << "shift " << shift << " scale " << map.scale;
    }
  }
}

}  // namespace
}  // namespace y7::seriesreg
