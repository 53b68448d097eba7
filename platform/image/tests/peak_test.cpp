/*
 * Checks Peak1dReal on short rows whose maximum is known. Most rows are parabolas, for which a
 * sub-sample fit can recover centre and height almost exactly; the others are literal values for
 * the search window. The mode bits decide whether the peak is refined, whether the row wraps
 * around and whether the window counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "y7/image.h"

namespace {

// Samples 10 - d * d, with d the distance from the centre. With shift_cyclic set, larger distances
// wrap: for n = 8 and centre 0.25, index 7 is at 6.75 - 8 = -1.25.
std::vector<float> Parabola(uint64_t n, double centre, double shift_cyclic = 0) {
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) {
    double d = double(i) - centre;
    if (shift_cyclic > 0 && d > shift_cyclic) d -= double(n);
    v[i] = float(10 - d * d);
  }
  return v;
}

TEST(Peak1dReal, Cases) {
  struct Case {
    const char *name;
    std::vector<float> data;
    uint32_t mode;
    // First and last index to search. With 1 and 4 the 9 at index 0 is left out and the 5 at index
    // 3 wins; mode 0x1 brings the 9 back.
    std::vector<double> window;
    double pos, height;
  } cases[] = {
      {"integer", Parabola(9, 3.25), 0, {}, 3, 10 - 0.0625},
      {"sub-sample", Parabola(9, 3.25), 0x2, {}, 3.25, 10},
      {"border without cyclic stays integer", Parabola(8, 0.25, 4), 0x2, {}, 0, 10 - 0.0625},
      {"border cyclic", Parabola(8, 0.25, 4), 0x6, {}, 0.25, 10},
      {"border cyclic, below zero", Parabola(8, -0.25, 4), 0x6, {}, -0.25, 10},
      {"window", {9, 1, 2, 5, 3, 0}, 0, {1, 4}, 3, 5},
      {"whole array ignores the window", {9, 1, 2, 5, 3, 0}, 0x1, {1, 4}, 0, 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecipePeakParam p{nullptr, nullptr, nullptr, c.mode};
    uint64_t n = c.data.size();
    double pos = -1, height = -1;
    ASSERT_EQ(Peak1dReal(&n, c.data.data(), c.window.empty() ? nullptr : c.window.data(), &pos, &height, &p), 0u);
    EXPECT_NEAR(pos, c.pos, 1e-5);
    EXPECT_NEAR(height, c.height, 1e-4);
  }
  uint64_t zero = 0;
  double pos;
  EXPECT_EQ(Peak1dReal(&zero, nullptr, nullptr, &pos, nullptr, nullptr), 0x108u);
}

}  // namespace
