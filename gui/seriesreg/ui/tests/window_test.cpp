// seriesreg as a program under a virtual X server: the window title names
// the series, closing through the keyboard after a change asks first, the
// display area draws the overlay of the two views, and the align-all menu
// item aligns every image of the axis.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "guitest.h"

namespace y7::seriesreg::test {
namespace {

using namespace y7::guitest;

class SeriesregProgram : public SeriesregTest {
 protected:
  // The program with -log and the options given, once prepare has changed
  // the written series.
  std::unique_ptr<Process> Start(const std::vector<std::string> &options = {},
                                 const std::function<void()> &prepare = nullptr) {
    // Image 1 lies three pixels off the reference (image 2): aligning it makes
    // a change.
    Placement moved;
    moved.dx = 3;
    moved.tilt = -1;
    Placement ref, last;
    last.tilt = 1;
    Write({moved, ref, last}, 64);
    if (prepare) prepare();
    std::vector<std::string> args{"-log"};
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("p.param");
    return std::make_unique<Process>(y7::test::Program("seriesreg"), args, std::map<std::string, std::string>{},
                                     dir_.path());
  }
};

TEST_F(SeriesregProgram, TitleNamesTheSeriesAndCloseAsksAfterAChange) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg 2\\.3\\.247$", 20);
  ASSERT_NE(top, "") << p->Err();
  EXPECT_EQ(WindowName(top), "t - seriesreg 2.3.247");
  // Kept beside the test for a look at the window.
  Screenshot(top, cwd_ / "seriesreg_top.png");

  Key(top, "a");  // align current
  for (int k = 0; k < 50 && p->Err().find("shift") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Key(top, "ctrl+w");  // File, Close
  const std::string close = FindWindow("^Close$", 10);
  ASSERT_NE(close, "") << p->Err();
  Screenshot(close, cwd_ / "seriesreg_close.png");
  EXPECT_TRUE(AnyWindow("^t - seriesreg"));  // the series stays open behind the dialog
  EXPECT_NE(p->Err().find("seriesreg: image 1 shift"), std::string::npos) << p->Err();
}

// A start with -tlt over an earlier series file shows what the start wrote
// to standard error in a "Warning" window too. A quit with unsaved changes
// whose save fails keeps the program running, through the error dialog's
// OK as well; the save that then succeeds ends it, with the series saved.
TEST_F(SeriesregProgram, StartWarningAndAQuitCarriedOutAfterAFailedSave) {
  auto program = Start({"-tlt", "s.tlt"}, [&] { y7::test::WriteFile(dir_ / "p.tlt", "an earlier series file\n"); });
  Process &p = *program;
  const std::string warning = FindWindow("^Warning$", 20);
  ASSERT_NE(warning, "") << p.Err();
  Screenshot(warning, cwd_ / "seriesreg_warning.png");
  EXPECT_NE(p.Err().find("seriesreg: "), std::string::npos);
  Key(warning, "Return");
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p.Err();
  for (int k = 0; k < 50 && AnyWindow("^Warning$"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(AnyWindow("^Warning$"));

  Key(top, "a");  // align current: image 1 moves
  for (int k = 0; k < 50 && p.Err().find("image 1 shift") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The series file cannot be replaced while a directory holds its name.
  std::filesystem::remove(dir_ / "p.tlt");
  std::filesystem::create_directory(dir_ / "p.tlt");
  Key(top, "ctrl+q");
  const std::string close = FindWindow("^Close$", 10);
  ASSERT_NE(close, "") << p.Err();
  Key(close, "alt+s");
  const std::string error = FindWindow("^Error$", 10);
  ASSERT_NE(error, "") << p.Err();
  Screenshot(error, cwd_ / "seriesreg_save_failed.png");
  Key(error, "Return");
  EXPECT_FALSE(p.Wait(0.5)) << "the program ended after a failed save";
  EXPECT_TRUE(AnyWindow("^Close$"));

  std::filesystem::remove(dir_ / "p.tlt");
  Key(close, "alt+s");
  ASSERT_TRUE(p.Wait(20)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_NE(y7::test::ReadFile(dir_ / "p.tlt").find("IMAGE"), std::string::npos);
}

// The area's picture in a screenshot: the window-sized square of drawn
// pixels framed by the black the area clears to.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

Box Picture64(const Picture &p) {
  constexpr int kSide = 64;
  auto black = [&](int x, int y) {
    const uint8_t *c = p.At(x, y);
    return c[0] == 0 && c[1] == 0 && c[2] == 0;
  };
  for (int y = 1; y + kSide < p.height; ++y)
    for (int x = 1; x + kSide < p.width; ++x) {
      if (black(x, y) || !black(x - 1, y) || !black(x, y - 1)) continue;
      if (!black(x + kSide, y) || !black(x, y + kSide) || !black(x + kSide - 1, y - 1) ||
          !black(x - 1, y + kSide - 1) || black(x + kSide - 1, y + kSide - 1))
        continue;
      return Box{x, y, x + kSide - 1, y + kSide - 1};
    }
  return Box{};
}

// Correlation of the image channel (green) with the reference channel (red)
// moved by dx, over the interior of the box.
double Correlation(const Picture &p, const Box &b, int dx) {
  double sr = 0, sg = 0, srr = 0, sgg = 0, srg = 0, n = 0;
  for (int y = b.y0 + 4; y <= b.y1 - 4; ++y)
    for (int x = b.x0 + 8; x <= b.x1 - 8; ++x) {
      const double r = p.At(x - dx, y)[0], g = p.At(x, y)[1];
      sr += r, sg += g, srr += r * r, sgg += g * g, srg += r * g, n += 1;
    }
  const double cov = srg / n - sr / n * sg / n;
  const double vr = srr / n - sr / n * sr / n, vg = sgg / n - sg / n * sg / n;
  return vr > 0 && vg > 0 ? cov / std::sqrt(vr * vg) : 0;
}

// The reference in red and blue, the image in green and blue, added: blue
// is their mean. Image 1 is the reference moved three pixels to the right;
// after "a" the area shows it in place.
TEST_F(SeriesregProgram, AreaDrawsTheOverlayOfBothViews) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p->Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Picture shot = Screenshot(top, cwd_ / "seriesreg_area.png");
  const Box box = Picture64(shot);
  ASSERT_EQ(box.width(), 64) << "no picture of the window's size drawn";
  int off = 0;
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x) {
      const uint8_t *c = shot.At(x, y);
      if (std::abs(2 * c[2] - c[0] - c[1]) > 4) ++off;
    }
  EXPECT_EQ(off, 0) << "blue is not the mean of red and green";
  const double moved = Correlation(shot, box, 3), still = Correlation(shot, box, 0);
  EXPECT_GT(moved, 0.95);
  EXPECT_GT(moved, still + 0.05);

  Key(top, "a");  // align current
  for (int k = 0; k < 50 && p->Err().find("shift") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Same place in the window; red and green now nearly agree.
  shot = Screenshot(top, cwd_ / "seriesreg_area_aligned.png");
  EXPECT_GT(Correlation(shot, box, 0), 0.95);
  EXPECT_GT(Correlation(shot, box, 0), Correlation(shot, box, 3) + 0.05);
}

// Actions, align all: every image of the axis but the reference is aligned
// (image 3 as well, which "a" alone never touches).
TEST_F(SeriesregProgram, AlignAllMenuItemAlignsEveryImage) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p->Err();
  // The menu opens on "refresh"; three steps down, past "align current"
  // and "reset current", is "align all".
  Key(top, "alt+a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int k = 0; k < 3; ++k) Key(top, "Down");
  Key(top, "Return");
  for (int k = 0; k < 100 && p->Err().find("image 3 shift") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(p->Err().find("seriesreg: image 1 shift"), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("seriesreg: image 3 shift"), std::string::npos) << p->Err();
}

TEST_F(SeriesregProgram, QuitWithoutChangesEndsTheProgram) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p->Err();
  Key(top, "ctrl+q");  // File, Quit
  ASSERT_TRUE(p->Wait(20)) << p->Err();
  EXPECT_EQ(p->status(), 0) << p->Err();
  EXPECT_FALSE(AnyWindow("^Close$"));
}

// Started with -tlt over a saved alignment, the program makes the series
// anew once every check has passed: the new series file is written before
// the window is used, the saved one is kept byte for byte under the first
// numbered name and named on standard error and in a Warning window.
TEST_F(SeriesregProgram, NewSeriesOverASavedAlignmentKeepsIt) {
  Write({Placement{}, Placement{}, Placement{}}, 32);
  std::string saved = y7::test::ReadFile(dir_ / "s.tlt");
  saved.replace(saved.find("ORIGIN [48 48]"), 14, "ORIGIN [49.5 47.25]");
  y7::test::WriteFile(dir_ / "p.tlt", saved);
  Process p(y7::test::Program("seriesreg"), {"-tlt", "s.tlt", "p.param"}, {}, dir_.path());
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p.Err();
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt").find("49.5"), std::string::npos);
  // The window says where the saved file went, as standard error does.
  const std::string warning = FindWindow("^Warning$", 20);
  ASSERT_NE(warning, "") << p.Err();
  Key(warning, "Return");
  for (int k = 0; k < 50 && AnyWindow("^Warning$"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(AnyWindow("^Warning$"));
  Key(top, "ctrl+q");
  ASSERT_TRUE(p.Wait(20)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_EQ(p.Err(), "seriesreg: p.tlt is made anew; its former contents are kept in p.tlt.~1~\n");
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~2~"));
}

// A parameter that no reader takes is warned about on standard error and,
// as the series' own notes, in a Warning window, which goes with its OK.
TEST_F(SeriesregProgram, MisspelledParameterIsWarnedAboutInTheWindow) {
  Write({Placement{}, Placement{}, Placement{}}, 32, "    meadian: 3\n");
  Process p(y7::test::Program("seriesreg"), {"p.param"}, {}, dir_.path());
  const std::string warning = FindWindow("^Warning$", 20);
  ASSERT_NE(warning, "") << p.Err();
  Screenshot(warning, cwd_ / "seriesreg_parameter_warning.png");
  Key(warning, "Return");
  for (int k = 0; k < 50 && AnyWindow("^Warning$"); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(AnyWindow("^Warning$"));
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p.Err();
  Key(top, "ctrl+q");
  ASSERT_TRUE(p.Wait(20)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_EQ(p.Err(), "seriesreg: warning: unknown parameter meadian, section tiltseries.window, file p.param line 5\n");
}

// Start-up failures after the display opened (the images of the first pair
// cannot be read) end the program before a dialog is seen: the message goes
// to standard error, without -log, and the status is 1.
TEST_F(SeriesregProgram, StartupFailureWithADisplayPrintsItsMessage) {
  struct Case {
    const char *what;
    std::function<void()> breakit;
    const char *message;
  } cases[] = {
      {"missing image",
       [&] {
         y7::test::WriteFile(dir_ / "s.tlt",
                             "TILT SERIES t\nAXIS TILT AZIMUTH 0\n"
                             "IMAGE 1 FILE nothere.mrc[0] TILT ANGLE -1 ORIGIN [48 48]\n"
                             "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [48 48]\nEND\n");
       },
       "seriesreg: file not found, nothere.mrc, image 1, s.tlt line 3\n"},
      {"truncated stack",
       [&] { std::filesystem::resize_file(dir_ / "stack.img", std::filesystem::file_size(dir_ / "stack.img") - 4096); },
       "image file shorter than its header says"},
  };
  for (const Case &c : cases) {
    Write({Placement{}, Placement{}, Placement{}}, 32);
    c.breakit();
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    for (const char *name : {"DISPLAY", "XAUTHORITY"})
      if (const char *value = std::getenv(name)) opt.env[name] = value;
    const auto r = y7::test::Run(y7::test::Program("seriesreg"), {"p.param"}, opt);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_FALSE(r.signaled) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

}  // namespace
}  // namespace y7::seriesreg::test
