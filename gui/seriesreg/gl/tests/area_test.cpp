// The display area in a real window under a virtual X server: the host
// program shows a written series; the test drives it with xdotool and
// compares the area's own frame grabs with pictures computed here from the
// views' data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "guitest.h"

namespace y7::seriesreg::test {
namespace {

namespace fs = std::filesystem;
namespace gt = y7::guitest;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr int kWin = 64;

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> data;  // rows as stored in the file
  const uint8_t *At(int x, int row) const { return data.data() + (static_cast<size_t>(row) * width + x) * 3; }
};

// A view's floats and its display range as the host uploaded them.
struct View {
  std::vector<float> v;
  double lo = 0, hi = 0;
  int nx = 0, ny = 0;
  int Grey(int x, int y) const {
    const double r = hi - lo;
    if (!(r > 0)) return 0;
    const double c = std::clamp((static_cast<double>(v[static_cast<size_t>(y) * nx + x]) - lo) / r, 0.0, 1.0);
    return static_cast<int>(std::lround(c * 255));
  }
};

bool WaitFor(const std::function<bool()> &done, double seconds = 30) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

int Shell(const std::string &command) { return std::system(("timeout 20 " + command).c_str()); }

// How often the host said text on standard output.
int Count(const std::string &out, const std::string &text) {
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

class AreaTest : public SeriesregTest {
 protected:
  void TearDown() override {
    if (host_) {
      // The area keeps plain keys that are not the window's accelerators
      // while the pointer is inside it; with Control the window gets them.
      gt::Key(window_, "q");
      EXPECT_FALSE(host_->Wait(0.5)) << "q reached the window";
      gt::Key(window_, "ctrl+q");
      if (!host_->Wait(10)) ADD_FAILURE() << "host did not end: " << host_->Out();
      EXPECT_EQ(host_->status(), 0) << host_->Err();
    }
    host_.reset();
    SeriesregTest::TearDown();
  }

  // The host on the written series (or none), its area side pixels wide.
  void Start(const std::vector<std::string> &extra = {}, bool series = true, int side = kWin) {
    std::vector<std::string> args{series ? path("p.param") : "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<gt::Process>(SERIESREG_GL_HOST, args, std::map<std::string, std::string>{}, dir_.path());
    ASSERT_TRUE(WaitFor([&] { return host_->Out().find("ready\n") != std::string::npos; }))
        << host_->Out() << host_->Err();
    window_ = gt::FindWindow("^seriesreg-gl-host$", 30);
    ASSERT_FALSE(window_.empty());
    // Inside the area: it takes the keys once it has had the pointer.
    gt::MouseMove(window_, side / 2, side / 2);
    ASSERT_TRUE(WaitFor([&] { return Count(host_->Out(), "pointer in\n") > 0; })) << host_->Out();
  }

  View ReadView(const std::string &name) {
    View view;
    std::ifstream range(dir_ / (name + ".range"));
    range >> view.lo >> view.hi >> view.nx >> view.ny;
    view.v.resize(static_cast<size_t>(view.nx) * view.ny);
    std::ifstream raw(dir_ / (name + ".raw"), std::ios::binary);
    raw.read(reinterpret_cast<char *>(view.v.data()), static_cast<std::streamsize>(view.v.size() * sizeof(float)));
    EXPECT_TRUE(raw) << name;
    return view;
  }

  // Control + button 1 in the area; answers the frame file it wrote.
  fs::path Grab() {
    const int before = Frames();
    gt::Xdotool({"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    EXPECT_TRUE(WaitFor([&] { return Frames() > before; })) << host_->Err();
    std::vector<fs::path> frames = FrameFiles();
    std::sort(frames.begin(), frames.end());
    return frames.empty() ? fs::path{} : frames.back();
  }

  std::vector<fs::path> FrameFiles() const {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".tiff") out.push_back(e.path());
    return out;
  }
  int Frames() const { return static_cast<int>(FrameFiles().size()); }

  // The TIFF file read by an outside reader.
  Rgb ReadTiff(const fs::path &file) {
    const fs::path out = dir_ / "frame.rgb";
    const std::string script =
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "assert im.mode == 'RGB', im.mode; open(sys.argv[2], 'wb').write(b'%d %d\\n' % im.size + im.tobytes())";
    EXPECT_EQ(Shell("/usr/bin/python3 -c \"" + script + "\" " + file.string() + " " + out.string()), 0);
    Rgb rgb;
    std::ifstream in(out, std::ios::binary);
    in >> rgb.width >> rgb.height;
    in.get();
    rgb.data.resize(static_cast<size_t>(rgb.width) * rgb.height * 3);
    in.read(reinterpret_cast<char *>(rgb.data.data()), static_cast<std::streamsize>(rgb.data.size()));
    EXPECT_TRUE(in) << file;
    return rgb;
  }

  // The numbers of the host's log lines "seriesreg: image 2 <what> ...".
  std::vector<std::vector<double>> Lines(const std::string &what) {
    std::vector<std::vector<double>> out;
    std::istringstream in(host_->Err());
    const std::string head = "seriesreg: image 2 " + what + " ";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) != 0) continue;
      std::istringstream numbers(line.substr(head.size()));
      std::vector<double> v;
      for (double x; numbers >> x;) v.push_back(x);
      out.push_back(v);
    }
    return out;
  }

  std::unique_ptr<gt::Process> host_;
  std::string window_;
  std::string err_;
};

// R = reference, G = image, B = their mean, each mapped from its display
// range; file row 0 is the lowest row of the screen, which shows row 0 of
// the window image. dx moves the expected image channel: the picture shows
// image column x + dx at column x.
int CompareOverlay(const Rgb &rgb, const View &ref, const View &img, int dx, std::string &first) {
  int bad = 0;
  for (int y = 0; y < rgb.height; ++y)
    for (int x = 0; x < rgb.width; ++x) {
      const int xi = x + dx;
      if (xi < 0 || xi >= img.nx) continue;
      const int r = ref.Grey(x, y), g = img.Grey(xi, y);
      const uint8_t *p = rgb.At(x, y);
      const int want[3] = {r, g, (r + g) / 2};
      for (int c = 0; c < 3; ++c)
        if (std::abs(p[c] - want[c]) > 2) {
          if (bad++ == 0) {
            std::ostringstream s;
            s << "first at x " << x << " row " << y << " channel " << c << ": " << int(p[c]) << " want " << want[c];
            first = s.str();
          }
        }
    }
  return bad;
}

TEST_F(AreaTest, GrabShowsTheOverlayAndArrowKeysPreviewTheShift) {
  Write({{}, {3, -2, 0, 0, ""}}, kWin);
  Start();
  const fs::path first = Grab();
  ASSERT_FALSE(first.empty());
  const std::string name = first.filename().string();
  EXPECT_TRUE(name.size() > 12 && name.ends_with("-000000.tiff")) << name;
  const View ref = ReadView("ref"), img = ReadView("img");
  ASSERT_EQ(ref.nx, kWin);
  ASSERT_LT(ref.lo, ref.hi);
  ASSERT_LT(img.lo, img.hi);
  Rgb rgb = ReadTiff(first);
  ASSERT_EQ(rgb.width, kWin);
  ASSERT_EQ(rgb.height, kWin);
  std::string where;
  EXPECT_EQ(CompareOverlay(rgb, ref, img, 0, where), 0) << where;
  // The picture is not symmetric: a frame stored top-down would fail above.
  EXPECT_GT(CompareOverlay(rgb, ref, img, 0, where) + [&] {
    Rgb flipped = rgb;
    for (int y = 0; y < rgb.height; ++y)
      std::copy_n(rgb.At(0, rgb.height - 1 - y), rgb.width * 3, flipped.data.data() + static_cast<size_t>(y) * rgb.width * 3);
    return CompareOverlay(flipped, ref, img, 0, where);
  }(), 100);

  // Left: the image moves one window pixel to the left, previewed without a
  // new upload; Shift+Right then moves it ten pixels back to the right.
  gt::Key(window_, "Left");
  EXPECT_TRUE(WaitFor([&] { return host_->Out().find("save on") != std::string::npos; })) << host_->Out();
  rgb = ReadTiff(Grab());
  EXPECT_EQ(CompareOverlay(rgb, ref, img, 1, where), 0) << where;
  gt::Key(window_, "shift+Right");
  rgb = ReadTiff(Grab());
  EXPECT_EQ(CompareOverlay(rgb, ref, img, -9, where), 0) << where;
}

TEST_F(AreaTest, AlignKeyReportsTheShiftThenNothingLeft) {
  Write({{}, {3, -2, 0, 0, ""}}, kWin);
  Start();
  gt::Key(window_, "a");
  ASSERT_TRUE(WaitFor([&] { return Lines("shift").size() == 1; })) << host_->Err();
  const std::vector<double> first = Lines("shift")[0];
  ASSERT_EQ(first.size(), 2u) << host_->Err();
  // The image was moved by (3, -2): the shift that undoes it.
  EXPECT_NEAR(first[0], -3, 0.15) << host_->Err();
  EXPECT_NEAR(first[1], 2, 0.15) << host_->Err();
  gt::Key(window_, "a");
  ASSERT_TRUE(WaitFor([&] { return Lines("shift").size() == 2; })) << host_->Err();
  const std::vector<double> again = Lines("shift")[1];
  ASSERT_EQ(again.size(), 2u) << host_->Err();
  EXPECT_NEAR(again[0], 0.0, 0.11) << host_->Err();
  EXPECT_NEAR(again[1], 0.0, 0.11) << host_->Err();
}

TEST_F(AreaTest, AlignKeyInRotateModeReportsTheTurnThenNothingLeft) {
  Write({{}, {0, 0, 5 * kPi / 180, 0, ""}}, kWin);
  Start({"rotate"});
  gt::Key(window_, "a");
  ASSERT_TRUE(WaitFor([&] { return Lines("rotation").size() == 1; })) << host_->Err();
  ASSERT_EQ(Lines("rotation")[0].size(), 1u) << host_->Err();
  EXPECT_NEAR(std::abs(Lines("rotation")[0][0]), 5.0, 0.05) << host_->Err();
  gt::Key(window_, "a");
  ASSERT_TRUE(WaitFor([&] { return Lines("rotation").size() == 2; })) << host_->Err();
  ASSERT_EQ(Lines("rotation")[1].size(), 1u) << host_->Err();
  EXPECT_NEAR(Lines("rotation")[1][0], 0.0, 0.05) << host_->Err();
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// Outside the overlay the views are drawn white, without the preview: the
// correlation of an image with an identical reference peaks at the window
// pixel of zero shift, (nx - nx/2, ny - ny/2), and the arrow keys move
// nothing.
TEST_F(AreaTest, CorrelationViewShowsTheZeroShiftAtTheCentre) {
  Write({{}, {}}, kWin);
  Start();
  gt::Key(window_, "ctrl+c");
  ASSERT_TRUE(WaitFor([&] { return host_->Out().find("correlation view") != std::string::npos; }));
  gt::Key(window_, "Left");
  const Rgb rgb = ReadTiff(Grab());
  const View img = ReadView("img");
  ASSERT_EQ(rgb.width, img.nx);
  int best = -1, bx = -1, by = -1, bad = 0;
  for (int y = 0; y < rgb.height; ++y)
    for (int x = 0; x < rgb.width; ++x) {
      const uint8_t *p = rgb.At(x, y);
      if (std::abs(p[0] - img.Grey(x, y)) > 2 || p[1] != p[0] || p[2] != p[0]) ++bad;
      if (p[1] > best) best = p[1], bx = x, by = y;
    }
  EXPECT_EQ(bad, 0) << host_->Err();
  EXPECT_EQ(best, 255);
  EXPECT_EQ(bx, kWin - kWin / 2);
  EXPECT_EQ(by, kWin - kWin / 2);
  EXPECT_EQ(host_->Out().find("save on"), std::string::npos);
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// Without a series the grab still writes a (black) frame under the default
// base name instead of failing on the missing series.
TEST_F(AreaTest, GrabWithoutSeriesWritesABlackFrameUnderTheDefaultName) {
  Start({}, false);
  const fs::path frame = Grab();
  EXPECT_EQ(frame.filename(), "noname-000000.tiff");
  const Rgb rgb = ReadTiff(frame);
  EXPECT_EQ(rgb.width, kWin);
  EXPECT_EQ(rgb.height, kWin);
  EXPECT_EQ(std::count(rgb.data.begin(), rgb.data.end(), 0), static_cast<long>(rgb.data.size()));
  EXPECT_EQ(host_->Err().find("error"), std::string::npos) << host_->Err();
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// Grey picture of what the image view holds, nothing else drawn.
int CompareGrey(const Rgb &rgb, const View &v) {
  int bad = 0;
  for (int y = 0; y < rgb.height; ++y)
    for (int x = 0; x < rgb.width; ++x) {
      const uint8_t *p = rgb.At(x, y);
      if (std::abs(p[0] - v.Grey(x, y)) > 2 || p[1] != p[0] || p[2] != p[0]) ++bad;
    }
  return bad;
}

// The amplitude spectrum is shown from its minimum to 0.35 of its maximum,
// without the reference.
TEST_F(AreaTest, TransformViewShowsTheSpectrumUpToAThirdOfItsMaximum) {
  Write({{}, {3, -2, 0, 0, ""}}, kWin);
  Start();
  gt::Key(window_, "ctrl+t");
  ASSERT_TRUE(WaitFor([&] { return host_->Out().find("transform view") != std::string::npos; }));
  const Rgb rgb = ReadTiff(Grab());
  const View img = ReadView("img");
  ASSERT_EQ(rgb.width, img.nx);
  const auto [lo, hi] = std::minmax_element(img.v.begin(), img.v.end());
  EXPECT_NEAR(img.lo, *lo, 1e-6 * std::abs(*hi));
  EXPECT_NEAR(img.hi, 0.35 * *hi, 1e-6 * std::abs(*hi));
  EXPECT_EQ(CompareGrey(rgb, img), 0) << host_->Err();
}

// An image view whose window holds one value has nothing to show: only the
// reference is drawn, in grey as when it is alone.
TEST_F(AreaTest, FlatImageIsNotDrawn) {
  Write({{}, {5000, 5000, 0, 0, ""}}, kWin);
  Start();
  const Rgb rgb = ReadTiff(Grab());
  EXPECT_FALSE(fs::exists(dir_ / "img.raw"));
  const View ref = ReadView("ref");
  ASSERT_EQ(rgb.width, ref.nx);
  EXPECT_EQ(CompareGrey(rgb, ref), 0) << host_->Err();
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// A click and a drag over the same point show the same position, in image
// pixels (window pixels times the sampling).
TEST_F(AreaTest, ClickAndDragShowThePositionInTheSameUnits) {
  Write({{}, {3, -2, 0, 0, ""}}, 32, "", "  sampling: 2\n");
  Start({}, true, 32);
  auto last = [&] {
    const std::string out = host_->Out();
    const size_t at = out.rfind("status: image");
    return at == std::string::npos ? std::string{} : out.substr(at, out.find('\n', at) - at);
  };
  gt::MouseMove(window_, 24, 8);
  gt::Xdotool({"click", "1"});
  ASSERT_TRUE(WaitFor([&] { return !last().empty(); })) << host_->Out();
  const std::string click = last();
  gt::MouseMove(window_, 10, 10);
  gt::Xdotool({"mousedown", "2"});
  gt::MouseMove(window_, 24, 8);
  gt::Xdotool({"mouseup", "2"});
  ASSERT_TRUE(WaitFor([&] { return host_->Out().rfind(click) != host_->Out().find(click); })) << host_->Out();
  // The centre of a 32-pixel area is 16 window pixels from its left edge.
  EXPECT_NE(click.find("x=" + std::to_string(48 + 2 * (24 - 16)) + ".0"), std::string::npos) << click;
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// Dragging with button 1 in translate mode moves the image with the pointer,
// previewed on the screen.
TEST_F(AreaTest, DragMovesTheImageWithThePointer) {
  Write({{}, {3, -2, 0, 0, ""}}, kWin);
  Start();
  gt::MouseMove(window_, 20, 32);
  gt::Xdotool({"mousedown", "1"});
  gt::MouseMove(window_, 25, 32);
  gt::MouseMove(window_, 30, 32);
  gt::Xdotool({"mouseup", "1"});
  ASSERT_TRUE(WaitFor([&] { return host_->Out().find("save on") != std::string::npos; })) << host_->Out();
  const Rgb rgb = ReadTiff(Grab());
  const View ref = ReadView("ref"), img = ReadView("img");
  ASSERT_EQ(rgb.width, kWin);
  std::string where;
  EXPECT_EQ(CompareOverlay(rgb, ref, img, -10, where), 0) << where;
}

}  // namespace
}  // namespace y7::seriesreg::test
