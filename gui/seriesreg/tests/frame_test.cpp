// Frame names, the TIFF frame writer (sizes, row order, element types) read
// back by an outside reader, and movie frames of a view.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fixture.h"

namespace y7::seriesreg::test {
namespace {

struct NameFree {
  void operator()(char *p) const { std::free(p); }
};
std::string Name(const char *base, const char *ext) {
  // The name is released with std::free on return, after its text has been copied into the
  // returned string; a null result reads as "(null)".
  std::unique_ptr<char, NameFree> n(TomoGUIframeName(base, ext));
  return n ? n.get() : "(null)";
}

TEST(FrameName, NumbersRunToSixDigitsAndWrap) {
  // The counter outlives a call and is shared by all base names, so it is set first. Each name
  // takes the current number and moves it on: noname gets 0, then run/a gets 1.
  TomoGUIframeCounterSet(0);
  EXPECT_EQ(Name(nullptr, nullptr), "noname-000000.tiff");
  EXPECT_EQ(Name("run/a", ".png"), "run/a-000001.png");
  TomoGUIframeCounterSet(999999);
  EXPECT_EQ(Name("m", nullptr), "m-999999.tiff");
  EXPECT_EQ(Name("m", nullptr), "m-000000.tiff");
  EXPECT_EQ(Name("m", nullptr), "m-000001.tiff");
  TomoGUIframeCounterSet(5000000);  // any count past the six digits starts again
  EXPECT_EQ(Name("m", nullptr), "m-000000.tiff");
  EXPECT_EQ(Name("m", nullptr), "m-000001.tiff");
}

// Reads a TIFF with PIL: "<width> <height> <mode>" and the bytes in hex.
std::string Pil(const std::filesystem::path &dir, const std::string &file) {
  y7::test::RunOptions opt;
  opt.cwd = dir;
  const auto r = y7::test::RunPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "print(im.size[0], im.size[1], im.mode)\nprint(im.tobytes().hex())\n",
      {file}, opt);
  // EXPECT, as an ASSERT cannot return from a function with a result; on failure the caller still
  // compares whatever was printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class TiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ModuleDescriptor *m : {&BaseModule, &ImageioModule}) m->init(nullptr);
  }
  y7::test::TempDir dir_;
};

std::string Hex(const std::vector<uint8_t> &b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    // Lower case and two digits a byte, as Python's hex() prints them; t holds the two digits and
    // the closing zero.
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

TEST_F(TiffTest, SizesRoundDownToFourAndRowsFollowTheDirection) {
  struct Case {
    int64_t direction;
    uint64_t w, h;
  };
  // source: 6 x 5 bytes, row pitch 7 (one unused byte per row)
  std::vector<uint8_t> src(7 * 5);
  // Each byte holds its own offset, so a wrong row, column or pitch shows in the output.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  for (Case c : {Case{1, 6, 5}, Case{-1, 6, 5}, Case{0, 4, 4}}) {
    const std::string file = "f" + std::to_string(c.direction + 1) + ".tiff";
    ASSERT_EQ(TomoGUItiffWrite((dir_ / file).c_str(), src.data(), TypeUint8, 7, c.direction, c.w, c.h), 0u);
    std::vector<uint8_t> want;
    for (uint64_t r = 0; r < 4; ++r) {
      // The flip works within the rounded height: 6 x 5 becomes 4 x 4, and with direction -1 the
      // file starts at source row 3, bytes 21 to 24, not at row 4. Direction 0 counts as forward.
      const uint64_t row = c.direction >= 0 ? r : 3 - r;
      for (uint64_t x = 0; x < 4; ++x) want.push_back(src[row * 7 + x]);
    }
    EXPECT_EQ(Pil(dir_.path(), file), "4 4 L\n" + Hex(want) + "\n") << c.direction;
  }
}

TEST_F(TiffTest, RgbFramesKeepTheirPixels) {
  std::vector<uint8_t> src(3 * 4 * 4);
  // The largest value is 47 * 5 = 235, so none wraps and all 48 bytes differ.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 5);
  ASSERT_EQ(TomoGUItiffWrite((dir_ / "c.tiff").c_str(), src.data(), TypeRGB8, 12, 1, 4, 4), 0u);
  EXPECT_EQ(Pil(dir_.path(), "c.tiff"), "4 4 RGB\n" + Hex(src) + "\n");
}

TEST_F(TiffTest, UnwritablePathFailsAndLeavesNoFile) {
  std::vector<uint8_t> src(16);
  // The directory "no" is not made, so the file cannot be created.
  EXPECT_NE(TomoGUItiffWrite((dir_ / "no" / "x.tiff").c_str(), src.data(), TypeUint8, 4, 1, 4, 4), 0u);
  EXPECT_FALSE(y7::test::TakeErrors().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no" / "x.tiff"));
}

TEST_F(SeriesregTest, MovieFramesScaleTheirRangeAndFlatFramesAreBlack) {
  Write({{}, {}}, 16);
  Open();
  TomoGUIView &v = series_.imgview;
  const uint64_t n = v.windesc->count;
  // a ramp 10 .. 10 + n - 1 shown by the view
  for (uint64_t k = 0; k < n; ++k) v.image[k] = 10.0f + static_cast<float>(k);
  // texdata points at the view's own image buffer, so the later writes to v.image change what the
  // view shows without setting it again.
  v.texdata = v.image;
  v.stats.min = 10;
  v.stats.max = 10 + static_cast<double>(n);  // range n: value k maps to 256 k / n
  ASSERT_EQ(TomoGUIframeWrite(&st_, &v, path("a.tiff").c_str()), 0u);
  std::vector<uint8_t> want(n);
  for (uint64_t k = 0; k < n; ++k) want[k] = static_cast<uint8_t>(k);  // n = 256
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(Pil(dir_.path(), "a.tiff"), "16 16 L\n" + Hex(want) + "\n");
  // a fixed range from the options clamps
  for (uint64_t k = 0; k < n; ++k) v.image[k] = static_cast<float>(k);
  st_.flags |= TomoGUIRange;
  st_.rangemin = 100;
  st_.rangemax = 101;
  ASSERT_EQ(TomoGUIframeWrite(&st_, &v, path("b.tiff").c_str()), 0u);
  // The range of the options replaces the one in stats: 256 (k - 100) / 1 is 0 at k = 100 and 256
  // at k = 101, held to 255; a lower k goes negative and is held to 0.
  for (uint64_t k = 0; k < n; ++k) want[k] = k < 100 ? 0 : k == 100 ? 0 : 255;
  EXPECT_EQ(Pil(dir_.path(), "b.tiff"), "16 16 L\n" + Hex(want) + "\n");
  // nothing to show
  v.texdata = nullptr;
  for (uint64_t k = 0; k < n; ++k) v.image[k] = 7;
  ASSERT_EQ(TomoGUIframeWrite(&st_, &v, path("c.tiff").c_str()), 0u);
  EXPECT_EQ(Pil(dir_.path(), "c.tiff"), "16 16 L\n" + Hex(std::vector<uint8_t>(n, 0)) + "\n");
  EXPECT_EQ(v.resampled, 0);
}

}  // namespace
}  // namespace y7::seriesreg::test
