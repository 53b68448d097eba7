/*
 * Checks the image descriptors made by ImageMetaCopyAlloc and ImageMetaAlloc. A table gives source
 * layouts and flags together with the sizes, first indices, type and attributes expected after
 * converting between full and half storage. Both functions allocate the size and low arrays, and
 * the caller frees each of them. A further test checks that a refusal is also recorded for
 * ExceptionGet.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "y7/image.h"

namespace {

// One conversion: the source layout and flags, then the expected descriptor, whose fields end in
// _out.
struct MetaCase {
  const char *name;
  std::vector<uint64_t> size;
  std::vector<int64_t> low;
  uint32_t type, attr, flags;
  std::vector<uint64_t> size_out;
  std::vector<int64_t> low_out;
  uint32_t type_out, attr_out;
};

// Going to half storage turns length n into n / 2 + 1, and the lowest attribute bit records an odd
// n: 9 gives 5 with 0x07, 8 gives 5 with 0x0A. Going back, 5 becomes 9 or 8 according to that bit.
// Centring moves a full axis of 6 to -3, while a half-stored x stays at 0.
const MetaCase kCases[] = {
    {"half hermitian, even size", {8, 6}, {3, -2}, TypeReal32, 0, 0x100A, {5, 6}, {3, -2}, TypeReal32, 0x0A},
    {"half odd, odd size, centred", {9, 6}, {0, 0}, TypeReal32, 0, 0x1206, {5, 6}, {0, -3}, TypeReal32, 0x07},
    {"half hermitian Fourier: complex", {8, 6}, {0, 0}, TypeReal32, 0x10, 0x100A, {5, 6}, {0, 0}, TypeCmplx32, 0x1A},
    {"half antihermitian then Fourier", {8}, {0}, TypeReal32, 0, 0x300E, {5}, {0}, TypeCmplx32, 0x1E},
    {"half even Fourier stays real", {8}, {0}, TypeReal32, 0, 0x3002, {5}, {0}, TypeReal32, 0x12},
    {"full from odd-size half", {5, 6}, {0, -3}, TypeCmplx32, 0x1B, 0x1000, {9, 6}, {0, -3}, TypeCmplx32, 0x10},
    {"full from even-size half, centred", {5, 6}, {0, 0}, TypeCmplx32, 0x1A, 0x1200, {8, 6}, {-4, -3}, TypeCmplx32, 0x10},
    {"full of a full image keeps sizes", {7, 6}, {1, 2}, TypeReal32, 0x10, 0x1100, {7, 6}, {0, 0}, TypeReal32, 0x10},
    {"first indices kept", {7}, {-9}, TypeInt16, 0, 0, {7}, {-9}, TypeInt16, 0},
};

TEST(ImageMetaCopyAlloc, Layouts) {
  for (const MetaCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const and the descriptor is filled with plain pointers, so the source uses
    // copies; comparing size with the table afterwards shows that it was not modified.
    std::vector<uint64_t> size = c.size;
    std::vector<int64_t> low = c.low;
    ImageMeta src{size.size(), size.data(), low.data(), c.type, c.attr};
    ImageMeta dst{};
    ASSERT_EQ(ImageMetaCopyAlloc(&src, &dst, c.flags), 0u);
    ASSERT_EQ(dst.dim, c.size_out.size());
    // The result needs its own array, as both sides are freed separately.
    EXPECT_NE(dst.size, src.size);
    for (uint64_t i = 0; i < dst.dim; ++i) {
      EXPECT_EQ(dst.size[i], c.size_out[i]) << i;
      EXPECT_EQ(dst.low[i], c.low_out[i]) << i;
    }
    EXPECT_EQ(dst.type, c.type_out);
    EXPECT_EQ(dst.attr, c.attr_out);
    EXPECT_EQ(size, c.size) << "source changed";
    free(dst.size);
    free(dst.low);
  }
}

TEST(ImageMetaCopyAlloc, RefusalsArePushed) {
  // Emptied first so that the entry read below comes from this call, and again at the end so that
  // later tests do not find it.
  ExceptionClear();
  ImageMeta dst{};
  EXPECT_EQ(ImageMetaCopyAlloc(nullptr, &dst, 0), 0x108u);
  EXPECT_EQ(ExceptionGet(1), 0x108u);
  ExceptionClear();
}

TEST(ImageMetaAlloc, ZeroedArrays) {
  ImageMeta m{};
  ASSERT_EQ(ImageMetaAlloc(3, &m), 0u);
  ASSERT_EQ(m.dim, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.size[i], 0u);
    EXPECT_EQ(m.low[i], 0);
  }
  free(m.size);
  free(m.low);
}

}  // namespace
