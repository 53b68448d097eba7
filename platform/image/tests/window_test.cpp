/*
 * Checks the clipped ImageWindow and the cyclic ImageWindowCyc with one table. Each row gives an
 * image, a requested size and origin, either of which may be left out, and the expected status and
 * outputs. The loop picks the function from the row and compares outputs only when the call
 * delivered a window. A second test passes the same arrays as request and result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "y7/image.h"

namespace {

// Owns the arrays that meta() points to, so it has to stay alive and unchanged in size while the
// descriptor is in use.
struct Img {
  std::vector<uint64_t> size;
  std::vector<int64_t> low;
  uint32_t attr;
  ImageMeta meta() { return ImageMeta{size.size(), size.data(), low.data(), TypeReal32, attr}; }
};

struct WindowCase {
  const char *name;
  bool cyclic;
  Img img;
  std::vector<uint64_t> size;   // empty: NULL
  std::vector<int64_t> origin;  // empty: NULL
  // With a status other than 0 or E_IMAGE_CLIP the remaining fields are placeholders that are not
  // compared.
  uint32_t status;
  std::vector<uint64_t> size_out;
  std::vector<int64_t> origin_out;
  std::vector<uint64_t> start_out;
  uint64_t count;
  uint32_t attr;
};

// In the row placed at the centre, axis 1 has first index -3 and length 7, so a window of 3 starts
// at -3 + 3 - 1 = -1, offset 2. In the cyclic row larger than the image, origin 27 with first
// index 2 gives 25 mod 10 = 5. The last two rows sit on either side of the limit: INT64_MAX - 4
// plus 4 just fits, one more does not.
const WindowCase kCases[] = {
    {"inside", false, {{10}, {0}, 0x10}, {4}, {3}, 0, {4}, {3}, {3}, 4, 0x10},
    {"whole keeps attr", false, {{10, 3}, {-5, 2}, 0x11}, {}, {-5, 2}, 0, {10, 3}, {-5, 2}, {0, 0}, 30, 0x11},
    {"partial keeps Fourier bit only", false, {{10}, {0}, 0x1B}, {9}, {0}, 0, {9}, {0}, {0}, 9, 0x10},
    {"clipped high", false, {{10}, {0}, 0}, {4}, {8}, E_IMAGE_CLIP, {2}, {8}, {8}, 2, 0},
    {"clipped low, negative first index", false, {{10}, {-5}, 0}, {4}, {-7}, E_IMAGE_CLIP, {2}, {-5}, {0}, 2, 0},
    {"outside", false, {{10}, {0}, 0}, {4}, {20}, E_IMAGE_OUTSIDE, {}, {}, {}, 0, 0},
    {"size zero", false, {{10}, {0}, 0}, {0}, {2}, E_IMAGE_OUTSIDE, {}, {}, {}, 0, 0},
    {"too many axes", false, {{10}, {0}, 0}, {2, 2}, {0, 0}, 0x108, {}, {}, {}, 0, 0},
    {"placed at the centre", false, {{10, 7}, {100, -3}, 0}, {4, 3}, {}, 0, {4, 3}, {103, -1}, {3, 2}, 12, 0},
    {"placed on a half-stored image", false, {{5, 8}, {0, -4}, 0x1A}, {3, 4}, {}, 0, {3, 4}, {0, -2}, {0, 2}, 12, 0x10},
    {"fewer axes than the image", false, {{6, 5, 4}, {0, 0, 0}, 0}, {2, 3}, {1, 1}, 0, {2, 3}, {1, 1}, {1, 1}, 6, 0},
    {"cyclic wraps below", true, {{10}, {0}, 0}, {4}, {-3}, 0, {4}, {-3}, {7}, 4, 0},
    {"cyclic larger than the image", true, {{10}, {2}, 0}, {25}, {27}, 0, {25}, {27}, {5}, 25, 0},
    {"cyclic whole", true, {{10}, {-5}, 0x10}, {}, {-5}, 0, {10}, {-5}, {0}, 10, 0x10},
    {"cyclic size zero", true, {{10}, {0}, 0}, {0}, {0}, E_IMAGE_OUTSIDE, {}, {}, {}, 0, 0},
    {"cyclic too many axes", true, {{10}, {0}, 0}, {2, 2}, {}, 0x108, {}, {}, {}, 0, 0},
    // Every index of a window is an int64, wherever the image repeats.
    {"cyclic up to the last index", true, {{10}, {0}, 0}, {4}, {INT64_MAX - 4}, 0, {4}, {INT64_MAX - 4}, {3}, 4, 0},
    {"cyclic beyond the last index", true, {{10}, {0}, 0}, {4}, {INT64_MAX - 3}, E_IMAGE_OUTSIDE, {}, {}, {}, 0, 0},
};

TEST(ImageWindow, Table) {
  for (const WindowCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and meta() hands out non-const pointers.
    Img img = c.img;
    ImageMeta m = img.meta();
    // Either list may be empty to stand for NULL, so the longer one gives the number of axes.
    const uint64_t n = std::max(c.size.size(), c.origin.size());
    // The extra element keeps its 77 unless the function writes beyond the requested axes.
    std::vector<uint64_t> size_out(n + 1, 77);
    std::vector<int64_t> origin_out(n + 1, 77), unused(n + 1, 77);
    std::vector<uint64_t> start_out(n + 1, 77);
    uint32_t attr = 0xdead;
    uint64_t count = 77;
    auto fn = c.cyclic ? ImageWindowCyc : ImageWindow;
    const uint32_t st = fn(&m, n, c.size.empty() ? nullptr : c.size.data(), c.origin.empty() ? nullptr : c.origin.data(),
                           size_out.data(), origin_out.data(), &attr, start_out.data(), &count);
    ASSERT_EQ(st, c.status);
    // A clipped window is still a result, so its outputs are checked like those of status 0.
    if (st != 0 && st != E_IMAGE_CLIP) continue;
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(size_out[i], c.size_out[i]) << i;
      EXPECT_EQ(origin_out[i], c.origin_out[i]) << i;
      EXPECT_EQ(start_out[i], c.start_out[i]) << i;
    }
    EXPECT_EQ(size_out[n], 77u) << "wrote past the window axes";
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(attr, c.attr);
  }
}

// Tools hand their option arrays in as both request and result.
TEST(ImageWindow, OutputsMayAliasInputs) {
  Img img{{10, 10}, {0, 0}, 0};
  ImageMeta m = img.meta();
  // Axis 0 asks for 7 to 12 and keeps 7 to 9; axis 1 asks for -1 to 2 and keeps 0 to 2. Both end
  // up with size 3.
  uint64_t size[2] = {6, 4};
  int64_t origin[2] = {7, -1};
  uint64_t start[2];
  // Works because the window code reads the request for all axes before it writes anything. The
  // attribute and count outputs are optional and left out here.
  ASSERT_EQ(ImageWindow(&m, 2, size, origin, size, origin, nullptr, start, nullptr), E_IMAGE_CLIP);
  EXPECT_EQ(size[0], 3u);
  EXPECT_EQ(size[1], 3u);
  EXPECT_EQ(origin[0], 7);
  EXPECT_EQ(origin[1], 0);
  EXPECT_EQ(start[1], 0u);
}

}  // namespace
