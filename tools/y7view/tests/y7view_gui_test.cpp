// y7view in a window of a virtual X server: title, picture, keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "guitest.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using namespace y7::guitest;

constexpr int kW = 64, kH = 48;

// 3x + y, with the last pixel raised to 255: min 0 and max 255, so the grey
// level of every pixel is its value. Rows and columns differ, so a flipped or
// transposed picture shows.
float Gradient(int x, int y) { return x == kW - 1 && y == kH - 1 ? 255.0f : static_cast<float>(3 * x + y); }

class Y7viewGui : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    BaseModule.init(nullptr);
    ImageioModule.init(nullptr);
  }

  void SetUp() override {
    std::vector<float> g(kW * kH), inv(kW * kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        g[y * kW + x] = Gradient(x, y);
        inv[y * kW + x] = 255.0f - Gradient(x, y);
      }
    }
    uint64_t size[2] = {kW, kH};
    ImageMeta m{2, size, nullptr, TypeReal32, 0};
    ASSERT_EQ(ImageioOut((dir_ / "g.img").c_str(), &m, g.data(), &ImageioParamDefault), 0);
    ASSERT_EQ(ImageioOut((dir_ / "inv.img").c_str(), &m, inv.data(), &ImageioParamDefault), 0);
    // Three 16 x 16 sections; section k is a checkerboard of 4-pixel squares
    // whose light squares have the value k + 1 (dark ones 0).
    std::vector<uint8_t> c(16 * 16 * 3);
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) c[(k * 16 + y) * 16 + x] = ((x / 4 + y / 4) % 2) ? k + 1 : 0;
    uint64_t csize[3] = {16, 16, 3};
    ImageMeta cm{3, csize, nullptr, TypeUint8, 0};
    ASSERT_EQ(ImageioOut((dir_ / "c.img").c_str(), &cm, c.data(), &ImageioParamDefault), 0);
  }

  std::unique_ptr<Process> Start(const std::vector<std::string> &args) {
    return std::make_unique<Process>(y7::test::Program("y7view"), args, std::map<std::string, std::string>{},
                                     dir_.path());
  }

  // The first mismatch of the top-left w x h pixels of a picture against
  // grey levels given per screen pixel (rows from the top); "" when none.
  static std::string Mismatch(const Picture &p, int w, int h, const std::function<int(int, int)> &grey) {
    if (p.width < w || p.height < h) {
      return "picture " + std::to_string(p.width) + "x" + std::to_string(p.height) + " too small";
    }
    for (int sy = 0; sy < h; ++sy) {
      for (int sx = 0; sx < w; ++sx) {
        const uint8_t *c = p.At(sx, sy);
        const int want = grey(sx, sy);
        if (c[0] != want || c[1] != want || c[2] != want) {
          return "screen pixel " + std::to_string(sx) + "," + std::to_string(sy) + ": " + std::to_string(c[0]) +
                 " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + ", expected " + std::to_string(want);
        }
      }
    }
    return "";
  }

  // The window draws after it is mapped: screenshots are taken until one
  // shows the expected picture, for a few seconds at most.
  static Picture ExpectGrey(const std::string &window, int w, int h, const std::function<int(int, int)> &grey) {
    Picture p;
    std::string why;
    for (int attempt = 0; attempt < 40; ++attempt) {
      p = Screenshot(window);
      why = Mismatch(p, w, h, grey);
      if (why.empty()) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << why;
    return p;
  }

  y7::test::TempDir dir_;
};

TEST_F(Y7viewGui, ShowsTheImageAndQuitsWithQ) {
  auto view = Start({"-zoom", "2", "g.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  EXPECT_EQ(WindowName(w), "y7view-2.0.247: g.img");
  // Two screen pixels per image pixel; image row 0 at the bottom.
  const Picture p =
      ExpectGrey(w, 2 * kW, 2 * kH, [](int sx, int sy) { return static_cast<int>(Gradient(sx / 2, kH - 1 - sy / 2)); });
  EXPECT_EQ(p.width, 2 * kW);
  EXPECT_EQ(p.height, 2 * kH);
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0) << view->Err();
}

TEST_F(Y7viewGui, DisplayRangeAndEscape) {
  auto view = Start({"-r", "64", "192", "g.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  ExpectGrey(w, kW, kH, [](int sx, int sy) {
    const double t = (Gradient(sx, kH - 1 - sy) - 64) * 255.0 / 128.0;
    return t <= 0 ? 0 : t >= 255 ? 255 : static_cast<int>(t + 0.5);
  });
  Key(w, "Escape");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0) << view->Err();
}

TEST_F(Y7viewGui, SectionOfAVolume) {
  auto view = Start({"-zoom", "4", "-pos", "1", "c.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  EXPECT_EQ(WindowName(w), "y7view-2.0.247: c.img, z 1");
  // Squares of 4 image pixels are 16 screen pixels; the light ones are white
  // since the section's range is 0..2.
  ExpectGrey(w, 64, 64, [](int sx, int sy) { return ((sx / 16 + (63 - sy) / 16) % 2) ? 255 : 0; });
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0);
}

TEST_F(Y7viewGui, SpaceShowsTheSecondFile) {
  auto view = Start({"g.img", "inv.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  EXPECT_EQ(WindowName(w), "y7view-2.0.247: g.img");
  Key(w, "space");
  ASSERT_FALSE(FindWindow("^y7view-2\\.0\\.247: inv\\.img$", 5).empty());
  ExpectGrey(w, kW, kH, [](int sx, int sy) { return 255 - static_cast<int>(Gradient(sx, kH - 1 - sy)); });
  Key(w, "space");
  ASSERT_FALSE(FindWindow("^y7view-2\\.0\\.247: g\\.img$", 5).empty());
  ExpectGrey(w, kW, kH, [](int sx, int sy) { return static_cast<int>(Gradient(sx, kH - 1 - sy)); });
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0);
}

// Whether the rows from y0 down hold more than one colour (text drawn).
bool HasText(const Picture &p, int y0) {
  for (int y = y0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (std::memcmp(p.At(x, y), p.At(0, y0), 3) != 0) return true;
  return false;
}

TEST_F(Y7viewGui, StatusLineBelowThePicture) {
  auto view = Start({"-det", "g.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  Picture p = ExpectGrey(w, kW, kH, [](int sx, int sy) { return static_cast<int>(Gradient(sx, kH - 1 - sy)); });
  ASSERT_GT(p.height, kH);
  // The line stays empty until the pointer is over the picture.
  EXPECT_FALSE(HasText(p, kH));
  MouseMove(w, 10, 10);
  bool shown = false;
  for (int i = 0; i < 40 && !shown; ++i) {
    shown = HasText(Screenshot(w), kH);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0);
}

// The rows of the status line (from y0 down) of a screenshot.
std::vector<uint8_t> StatusRows(const Picture &p, int y0) {
  std::vector<uint8_t> out;
  for (int y = y0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) out.insert(out.end(), p.At(x, y), p.At(x, y) + 3);
  return out;
}

// The space bar switches the file under a still pointer: the status line
// shows the value of the file now shown (67 in g.img, 188 in inv.img at
// pixel 10, 37), and the first file's again after a second switch.
TEST_F(Y7viewGui, StatusLineFollowsTheFileShown) {
  auto view = Start({"-det", "g.img", "inv.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  ExpectGrey(w, kW, kH, [](int sx, int sy) { return static_cast<int>(Gradient(sx, kH - 1 - sy)); });
  MouseMove(w, 10, 10);
  // Screenshots until the status line holds text and stays as it is.
  auto settled = [&](const std::vector<uint8_t> &unlike) {
    std::vector<uint8_t> last;
    for (int i = 0; i < 40; ++i) {
      const Picture p = Screenshot(w);
      std::vector<uint8_t> rows = StatusRows(p, kH);
      if (HasText(p, kH) && rows != unlike && rows == last) return rows;
      last = std::move(rows);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  };
  // The first text may widen the window and so move the picture under the
  // pointer: a second move reads the pixel there in the final layout.
  const std::vector<uint8_t> moved = settled({});
  MouseMove(w, 11, 10);
  settled(moved);
  MouseMove(w, 10, 10);
  const std::vector<uint8_t> first = settled({});
  ASSERT_FALSE(first.empty());
  Key(w, "space");
  ASSERT_FALSE(FindWindow("^y7view-2\\.0\\.247: inv\\.img$", 5).empty());
  const std::vector<uint8_t> second = settled(first);
  EXPECT_TRUE(second != first) << "the status line still shows the value of g.img";
  Key(w, "space");
  ASSERT_FALSE(FindWindow("^y7view-2\\.0\\.247: g\\.img$", 5).empty());
  const std::vector<uint8_t> third = settled(second);
  EXPECT_TRUE(third == first) << "the status line does not show the value of g.img again";
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0);
}

TEST_F(Y7viewGui, WideImageAcrossTextureTiles) {
  // Wider than the largest texture of common OpenGL implementations (16384),
  // so it is drawn in tiles; the view is centred on the seam. Columns
  // alternate between 100 and 200, shown as those grey levels.
  constexpr uint64_t wide = 16384 + 1024;
  std::vector<uint8_t> v(wide * 2);
  for (uint64_t i = 0; i < v.size(); ++i) v[i] = (i % wide) % 2 ? 200 : 100;
  uint64_t size[2] = {wide, 2};
  ImageMeta m{2, size, nullptr, TypeUint8, 0};
  ASSERT_EQ(ImageioOut((dir_ / "wide.img").c_str(), &m, v.data(), &ImageioParamDefault), 0);
  auto view = Start({"-zoom", "4", "-r", "0", "255", "-pos", "16384,0,0", "wide.img"});
  const std::string w = FindWindow("^y7view-2\\.0\\.247: ");
  ASSERT_FALSE(w.empty()) << view->Err();
  // The window is as wide as the screen allows; along the middle rows every
  // pixel belongs to a 4-pixel run of 100 or 200, with the runs
  // alternating: no blank piece. (Centring on a pixel shifts the picture by
  // half a pixel vertically, so the outer rows may show the background.)
  std::string why;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const Picture p = Screenshot(w);
    why = p.width < 256 || p.height < 8 ? "picture too small" : "";
    int first = -1;   // screen column where the first full run starts
    for (int sx = 0; sx < p.width && why.empty(); ++sx) {
      const int g = p.At(sx, 3)[0];
      if (g != 100 && g != 200) why = "column " + std::to_string(sx) + " is " + std::to_string(g);
      if (first < 0 && sx > 0 && g != p.At(sx - 1, 3)[0]) first = sx;
      if (first >= 0 && why.empty()) {
        const int want = ((sx - first) / 4) % 2 ? 300 - p.At(first, 3)[0] : p.At(first, 3)[0];
        if (g != want) why = "column " + std::to_string(sx) + " breaks the runs";
      }
      if (why.empty() && p.At(sx, 2)[0] != g) why = "rows differ in column " + std::to_string(sx);
    }
    if (why.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(why, "");
  Key(w, "q");
  ASSERT_TRUE(view->Wait(10));
  EXPECT_EQ(view->status(), 0);
}

TEST_F(Y7viewGui, FailuresOpenNoWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"missing.img"}, "y7view: file not found, missing.img\n"},
      {{"g.img", "c.img"}, "y7view: images differ in size, g.img and c.img\n"},
  };
  for (const Case &c : cases) {
    auto view = Start(c.args);
    ASSERT_TRUE(view->Wait(10));
    EXPECT_EQ(view->status(), 1);
    EXPECT_EQ(view->Err(), c.err);
    EXPECT_FALSE(AnyWindow("^y7view"));
  }
}

}  // namespace
