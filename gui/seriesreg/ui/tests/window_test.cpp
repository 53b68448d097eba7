// seriesreg as a program under a virtual X server: the window title names
// the series, closing through the keyboard after a change asks first, the
// display area draws the overlay of the two views, and the align-all menu
// item aligns every image of the axis.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "guitest.h"

// After the test's own headers: Xlib's macros (None, Status, Bool) would
// clash with them.
#include <X11/Xlib.h>

namespace y7::seriesreg::test {
namespace {

using namespace y7::guitest;

// What a window manager sends when the user presses a window's close
// button.
void PressCloseButton(const std::string &window) {
  Display *display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(window));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

// Waits until what = true, or seconds have passed; answers what.
bool Within(double seconds, const std::function<bool()> &what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!what()) {
    if (std::chrono::steady_clock::now() >= end) return what();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Whether what stays true all the while seconds pass (looked at again and
// again): that nothing changes is seen over a span, not at one moment.
bool Throughout(double seconds, const std::function<bool()> &what) {
  return !Within(seconds, [&] { return !what(); });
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

// The last rows of a window's picture, where its status line is.
std::vector<uint8_t> StatusRows(const Picture &p) {
  constexpr int kRows = 16;
  if (p.height < kRows) return {};
  return {p.rgb.begin() + static_cast<std::ptrdiff_t>(p.height - kRows) * p.width * 3, p.rgb.end()};
}

// The waits of these tests: a program under a loaded machine (or a
// sanitizer) can take many seconds for what takes a fraction of one alone.
constexpr double kLong = 60;

// Waits until the window shows the window-sized picture of the display
// area; its place (a box of width 0 when it never does). *shot, when asked
// for, receives the screenshot that showed it.
Box DrawnPicture(const std::string &window, Picture *shot = nullptr) {
  Box box;
  Within(kLong, [&] {
    const Picture p = Screenshot(window);
    box = Picture64(p);
    if (shot != nullptr) *shot = p;
    return box.width() == 64;
  });
  return box;
}

// Moves the pointer into the middle of the display area and clicks there,
// then waits until the area has had both (the status line then shows the
// position clicked): from then on the area takes the arrow keys.
void PointIntoArea(const std::string &window, const Box &box) {
  const std::vector<uint8_t> before = StatusRows(Screenshot(window));
  MouseMove(window, (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2);
  Xdotool({"click", "1"});
  ASSERT_TRUE(Within(kLong, [&] { return StatusRows(Screenshot(window)) != before; }))
      << "the area does not show the pointer's position";
}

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

  // Makes the series file from the written series, as newseries does,
  // which says err on standard error.
  void NewSeries(const std::string &err) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const auto made = y7::test::Run(y7::test::Program("newseries"), {"p.param"}, opt);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, err);
  }

  // The program on the series file that newseries made, with image 1
  // aligned (a change to save); *top is its window ("" when none came).
  std::unique_ptr<Process> StartAligned(std::string *top) {
    auto p = Start({}, [&] { NewSeries(""); });
    *top = FindWindow("^t - seriesreg", kLong);
    if (top->empty()) return p;
    EXPECT_TRUE(AlignCurrent(*p, *top)) << p->Err();
    return p;
  }

  // Align current ("a") in the window top of the program p, on image 1,
  // which lies three pixels off its reference: done once the program has
  // said the shift and the window shows the pair aligned. The alignment
  // runs the window's events as it ends, busy, and a save or close asked
  // for then does nothing: the keys after it wait for this.
  static bool AlignCurrent(const Process &p, const std::string &top) {
    Key(top, "a");
    if (!Logged(p, "image 1 shift")) return false;
    const Box box = DrawnPicture(top);
    return box.width() == 64 && Within(kLong, [&] { return Correlation(Screenshot(top), box, 0) > 0.95; });
  }

  // Waits until the program has written text to standard error.
  static bool Logged(const Process &p, const std::string &text) {
    return Within(kLong, [&] { return p.Err().find(text) != std::string::npos; });
  }
  // Waits until no window of that name is left.
  static bool Gone(const std::string &regex) {
    return Within(kLong, [&] { return !AnyWindow(regex); });
  }
};

TEST_F(SeriesregProgram, TitleNamesTheSeriesAndCloseAsksAfterAChange) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg 2\\.3\\.247$", kLong);
  ASSERT_NE(top, "") << p->Err();
  EXPECT_EQ(WindowName(top), "t - seriesreg 2.3.247");
  // Kept beside the test for a look at the window.
  Screenshot(top, cwd_ / "seriesreg_top.png");

  ASSERT_TRUE(AlignCurrent(*p, top)) << p->Err();
  Key(top, "ctrl+w");  // File, Close
  const std::string close = FindWindow("^Close$", kLong);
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
  const std::string warning = FindWindow("^Warning$", kLong);
  ASSERT_NE(warning, "") << p.Err();
  Screenshot(warning, cwd_ / "seriesreg_warning.png");
  EXPECT_NE(p.Err().find("seriesreg: "), std::string::npos);
  Key(warning, "Return");
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p.Err();
  ASSERT_TRUE(Gone("^Warning$"));

  ASSERT_TRUE(AlignCurrent(p, top)) << p.Err();  // image 1 moves
  // The series file cannot be replaced while a directory holds its name.
  std::filesystem::remove(dir_ / "p.tlt");
  std::filesystem::create_directory(dir_ / "p.tlt");
  Key(top, "ctrl+q");
  const std::string close = FindWindow("^Close$", kLong);
  ASSERT_NE(close, "") << p.Err();
  Key(close, "alt+s");
  const std::string error = FindWindow("^Error$", kLong);
  ASSERT_NE(error, "") << p.Err();
  Screenshot(error, cwd_ / "seriesreg_save_failed.png");
  Key(error, "Return");
  EXPECT_FALSE(p.Wait(0.5)) << "the program ended after a failed save";
  EXPECT_TRUE(AnyWindow("^Close$"));

  std::filesystem::remove(dir_ / "p.tlt");
  Key(close, "alt+s");
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_NE(y7::test::ReadFile(dir_ / "p.tlt").find("IMAGE"), std::string::npos);
}

// The reference in red and blue, the image in green and blue, added: blue
// is their mean. Image 1 is the reference moved three pixels to the right;
// after "a" the area shows it in place.
TEST_F(SeriesregProgram, AreaDrawsTheOverlayOfBothViews) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p->Err();
  Picture shot;
  const Box box = DrawnPicture(top, &shot);
  ASSERT_EQ(box.width(), 64) << "no picture of the window's size drawn";
  Screenshot(top, cwd_ / "seriesreg_area.png");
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
  ASSERT_TRUE(Logged(*p, "shift")) << p->Err();
  // Same place in the window; red and green now nearly agree, once the
  // window has drawn the aligned pair.
  EXPECT_TRUE(Within(kLong, [&] {
    shot = Screenshot(top);
    return Correlation(shot, box, 0) > 0.95;
  })) << Correlation(shot, box, 0);
  Screenshot(top, cwd_ / "seriesreg_area_aligned.png");
  EXPECT_GT(Correlation(shot, box, 0), Correlation(shot, box, 3) + 0.05);
}

// Actions, align all: every image of the axis but the reference is aligned
// (image 3 as well, which "a" alone never touches).
TEST_F(SeriesregProgram, AlignAllMenuItemAlignsEveryImage) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p->Err();
  // The menu opens on "refresh"; three steps down, past "align current"
  // and "reset current", is "align all". The keys reach the menu in turn,
  // as the window takes them.
  Key(top, "alt+a");
  for (int k = 0; k < 3; ++k) Key(top, "Down");
  Key(top, "Return");
  EXPECT_TRUE(Logged(*p, "image 3 shift")) << p->Err();
  EXPECT_NE(p->Err().find("seriesreg: image 1 shift"), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("seriesreg: image 3 shift"), std::string::npos) << p->Err();
}

TEST_F(SeriesregProgram, QuitWithoutChangesEndsTheProgram) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p->Err();
  Key(top, "ctrl+q");  // File, Quit
  ASSERT_TRUE(p->Wait(kLong)) << p->Err();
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
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p.Err();
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt").find("49.5"), std::string::npos);
  // The window says where the saved file went, as standard error does.
  const std::string warning = FindWindow("^Warning$", kLong);
  ASSERT_NE(warning, "") << p.Err();
  Key(warning, "Return");
  ASSERT_TRUE(Gone("^Warning$"));
  Key(top, "ctrl+q");
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_EQ(p.Err(), "seriesreg: p.tlt is made anew; its former contents are kept in p.tlt.~1~\n");
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~2~"));
}

// Started with -tlt over a saved alignment, the program keeps the saved file
// once; a save of a correction afterwards writes the series file as any save
// does, and keeps no second copy nor says "made anew" again.
TEST_F(SeriesregProgram, ASaveAfterANewSeriesKeepsNoSecondCopy) {
  const std::string saved = "a saved alignment\n";
  auto program = Start({"-tlt", "s.tlt"}, [&] { y7::test::WriteFile(dir_ / "p.tlt", saved); });
  Process &p = *program;
  const std::string warning = FindWindow("^Warning$", kLong);
  ASSERT_NE(warning, "") << p.Err();
  Key(warning, "Return");
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p.Err();
  ASSERT_TRUE(Gone("^Warning$"));
  const std::string made = y7::test::ReadFile(dir_ / "p.tlt");

  ASSERT_TRUE(AlignCurrent(p, top)) << p.Err();  // image 1 moves
  Key(top, "ctrl+s");  // File, Save
  EXPECT_TRUE(Within(kLong, [&] { return y7::test::ReadFile(dir_ / "p.tlt") != made; })) << p.Err();
  // Kept beside the test for a look at the status line after the save.
  Screenshot(top, cwd_ / "seriesreg_saved_new_series.png");
  Key(top, "ctrl+q");  // nothing unsaved: the program ends
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();

  // Standard error holds the log of the alignment and one notice.
  const std::string err = p.Err();
  int notices = 0;
  for (size_t at = err.find("made anew"); at != std::string::npos; at = err.find("made anew", at + 1)) ++notices;
  EXPECT_EQ(notices, 1) << err;
  EXPECT_NE(err.find("seriesreg: p.tlt is made anew; its former contents are kept in p.tlt.~1~\n"), std::string::npos)
      << err;
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~2~"));
}

// The series is made anew (newseries) while the window has an unsaved move:
// a save writes nothing and asks, naming the series file; Escape keeps the
// remade file, another save asks again, and "Save over it" saves the move,
// keeping the remade file byte for byte as the next numbered copy.
TEST_F(SeriesregProgram, SaveAfterTheSeriesWasMadeAnewAsksAndKeepsTheRemadeFile) {
  std::string top;
  auto program = StartAligned(&top);
  Process &p = *program;
  ASSERT_NE(top, "") << p.Err();

  // The tilt file gets a corrected angle and the series is made anew.
  std::string tlt = y7::test::ReadFile(dir_ / "s.tlt");
  tlt.replace(tlt.find("TILT ANGLE 1.000000"), 19, "TILT ANGLE 1.500000");
  y7::test::WriteFile(dir_ / "s.tlt", tlt);
  NewSeries("newseries: p.tlt is made anew; its former contents are kept in p.tlt.~1~\n");
  const std::string remade = y7::test::ReadFile(dir_ / "p.tlt");
  ASSERT_NE(remade.find("TILT ANGLE    1.500"), std::string::npos) << remade;

  Key(top, "ctrl+s");
  std::string ask = FindWindow("^Save$", kLong);
  ASSERT_NE(ask, "") << p.Err();
  Screenshot(ask, cwd_ / "seriesreg_changed.png");
  Key(ask, "Escape");
  ASSERT_TRUE(Gone("^Save$"));
  Screenshot(top, cwd_ / "seriesreg_changed_cancelled.png");
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), remade);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~2~"));
  EXPECT_FALSE(AnyWindow("^Error$"));

  Key(top, "ctrl+s");
  ask = FindWindow("^Save$", kLong);
  ASSERT_NE(ask, "") << p.Err();
  Key(ask, "alt+s");
  // The copy is made first, then the series file takes the save.
  ASSERT_TRUE(Within(kLong, [&] {
    return std::filesystem::exists(dir_ / "p.tlt.~2~") && y7::test::ReadFile(dir_ / "p.tlt") != remade;
  })) << p.Err();
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~2~"), remade);
  TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[0].origin[0], 51, 0.2);  // the move: image 1 aligned
  EXPECT_NEAR(saved->geom[2].tilt, 1, 1e-9);       // the user chose the series of the window
  Screenshot(top, cwd_ / "seriesreg_saved_over.png");
  Key(top, "ctrl+q");  // saved: nothing to ask
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
}

// Two windows on one series: A aligns image 1 and saves; B, which moved
// image 1 by the arrow keys, quits, saving through the close dialog: the
// save asks, and Return leaves A's file and B running with its dialog;
// "Save over it" then saves B's move and ends B, A's saved file kept byte
// for byte as the first numbered copy, which B names on standard error as
// it goes. A's next save asks in its turn.
TEST_F(SeriesregProgram, TwoWindowsOnOneSeriesNeverDropEachOthersSave) {
  auto a = Start();
  const std::string top_a = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top_a, "") << a->Err();
  Process b(y7::test::Program("seriesreg"), {"-log", "p.param"}, {}, dir_.path());
  ASSERT_TRUE(Within(kLong, [] { return FindWindows("^t - seriesreg").size() == 2; })) << b.Err();
  std::string top_b;
  for (const std::string &w : FindWindows("^t - seriesreg"))
    if (w != top_a) top_b = w;
  ASSERT_NE(top_b, "");

  // B beside A (both open at the same place), so that the pointer can
  // reach its display area; then the image moved two window pixels by the
  // arrow keys over the area.
  Xdotool({"windowmove", top_b, "640", "0"});
  const Box box = DrawnPicture(top_b);
  ASSERT_EQ(box.width(), 64) << "no picture of the window's size drawn";
  PointIntoArea(top_b, box);
  Key(top_b, "Right");
  Key(top_b, "Right");

  // A: align and save.
  ASSERT_TRUE(AlignCurrent(*a, top_a)) << a->Err();
  Key(top_a, "ctrl+s");
  ASSERT_TRUE(Within(kLong, [&] { return std::filesystem::exists(dir_ / "p.tlt"); })) << a->Err();
  const std::string saved_a = y7::test::ReadFile(dir_ / "p.tlt");

  Key(top_b, "ctrl+q");
  const std::string close = FindWindow("^Close$", kLong);
  ASSERT_NE(close, "") << b.Err();
  Key(close, "alt+s");
  std::string ask = FindWindow("^Save$", kLong);
  ASSERT_NE(ask, "") << b.Err();
  Key(ask, "Return");  // the default answer leaves the other program's file
  ASSERT_TRUE(Gone("^Save$"));
  EXPECT_FALSE(b.Wait(0.5)) << "the quit went on without a save";
  EXPECT_TRUE(AnyWindow("^Close$"));
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), saved_a);

  Key(close, "alt+s");
  ask = FindWindow("^Save$", kLong);
  ASSERT_NE(ask, "") << b.Err();
  Key(ask, "alt+s");
  ASSERT_TRUE(b.Wait(kLong)) << b.Err();
  EXPECT_EQ(b.status(), 0) << b.Err();
  EXPECT_NE(b.Err().find("seriesreg: " + path("p.tlt") + " saved; what the other program wrote is kept in " +
                         path("p.tlt.~1~") + "\n"),
            std::string::npos)
      << b.Err();
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt.~1~"), saved_a);
  TiltPtr a_file(AnglefileRead((dir_ / "p.tlt.~1~").c_str())), b_file(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(a_file && b_file);
  EXPECT_NEAR(a_file->geom[0].origin[0], 51, 0.2);  // aligned
  EXPECT_NEAR(b_file->geom[0].origin[0], 46, 1e-3);  // two pixels by hand

  const std::string saved_b = y7::test::ReadFile(dir_ / "p.tlt");
  const Box box_a = DrawnPicture(top_a);
  ASSERT_EQ(box_a.width(), 64);
  PointIntoArea(top_a, box_a);
  Key(top_a, "Right");
  Key(top_a, "ctrl+s");
  EXPECT_NE(FindWindow("^Save$", kLong), "") << "A's save went over B's";
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), saved_b);
}

// A save while another program holds the series file's lock (the test,
// with flock) waits with the window live: a "Waiting" window comes, the
// status line keeps saying so while the pointer moves in the display area
// and leaves it, and a second save meanwhile starts no second wait. Escape
// gives the wait up: the program runs on, the file is as it was. A quit
// meanwhile, by Ctrl+Q or the main window's close button, gives the wait
// up too and asks in the Close dialog. The next save waits again and is
// made once the lock is free; then the program quits at once.
TEST_F(SeriesregProgram, SaveWaitsForTheSeriesFileLiveAndCanBeGivenUp) {
  std::string top;
  auto program = StartAligned(&top);
  Process &p = *program;
  ASSERT_NE(top, "") << p.Err();
  Picture aligned;
  const Box box = DrawnPicture(top, &aligned);
  ASSERT_EQ(box.width(), 64) << "no picture of the window's size drawn";
  const std::string before = y7::test::ReadFile(dir_ / "p.tlt");
  auto lock = std::make_unique<y7::test::FileLock>(dir_ / "p.tlt");

  Key(top, "ctrl+s");
  std::string wait = FindWindow("^Waiting$", kLong);
  ASSERT_NE(wait, "") << p.Err();
  ASSERT_TRUE(lock->AwaitWaiters(1, kLong)) << "the save does not wait for the lock";
  Screenshot(wait, cwd_ / "seriesreg_waiting.png");
  const Picture said = Screenshot(top, cwd_ / "seriesreg_waiting_top.png");
  ASSERT_NE(StatusRows(said), StatusRows(aligned)) << "the status line is not in the last rows";
  // Below the main window, so that the pointer reaches the display area.
  Xdotool({"windowmove", wait, "0", "400"});
  // The pointer into the display area, a click there (which shows a
  // position), the arrow keys (which move nothing while the save waits:
  // the save below would then write what the picture does not show), the
  // pointer out of the area: the status line stays as it was.
  MouseMove(top, (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2);
  Xdotool({"click", "1"});
  Key(top, "Right");
  Key(top, "Right");
  const auto unchanged = [&] { return StatusRows(Screenshot(top)) == StatusRows(said); };
  EXPECT_TRUE(Throughout(1, unchanged)) << "the pointer in the display area changed the status line";
  Screenshot(top, cwd_ / "seriesreg_waiting_pointer.png");
  MouseMove(top, 2, 2);  // on the menu bar
  Key(top, "ctrl+s");
  EXPECT_TRUE(Throughout(1, unchanged)) << "the pointer leaving the area changed it";
  EXPECT_EQ(FindWindows("^Waiting$").size(), 1u);
  Key(wait, "Escape");
  ASSERT_TRUE(Gone("^Waiting$")) << p.Err();
  Screenshot(top, cwd_ / "seriesreg_wait_given_up.png");
  EXPECT_FALSE(p.Wait(0.2));
  EXPECT_FALSE(AnyWindow("^Error$"));
  EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), before);

  const std::vector<std::pair<const char *, std::function<void()>>> quits = {
      {"Ctrl+Q", [&] { Key(top, "ctrl+q"); }},
      {"close button", [&] { PressCloseButton(top); }},
  };
  for (const auto &[how, quit] : quits) {
    SCOPED_TRACE(how);
    Key(top, "ctrl+s");
    ASSERT_NE(FindWindow("^Waiting$", kLong), "") << p.Err();
    ASSERT_TRUE(lock->AwaitWaiters(1, kLong));
    quit();
    const std::string close = FindWindow("^Close$", kLong);
    ASSERT_NE(close, "") << "the quit did not end the wait";
    EXPECT_TRUE(Gone("^Waiting$")) << p.Err();
    EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), before);
    Key(close, "Escape");
    ASSERT_TRUE(Gone("^Close$")) << p.Err();
  }

  Key(top, "ctrl+s");
  wait = FindWindow("^Waiting$", kLong);
  ASSERT_NE(wait, "") << p.Err();
  lock.reset();
  ASSERT_TRUE(Gone("^Waiting$")) << p.Err();
  TiltPtr saved(AnglefileRead((dir_ / "p.tlt").c_str()));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[0].origin[0], 51, 0.2);  // aligned, without the arrow keys' moves
  Key(top, "ctrl+q");
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
  EXPECT_EQ(p.status(), 0) << p.Err();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt.~1~"));
}

// A parameter that no reader takes is warned about on standard error and,
// as the series' own notes, in a Warning window, which goes with its OK.
TEST_F(SeriesregProgram, MisspelledParameterIsWarnedAboutInTheWindow) {
  Write({Placement{}, Placement{}, Placement{}}, 32, "    meadian: 3\n");
  Process p(y7::test::Program("seriesreg"), {"p.param"}, {}, dir_.path());
  const std::string warning = FindWindow("^Warning$", kLong);
  ASSERT_NE(warning, "") << p.Err();
  Screenshot(warning, cwd_ / "seriesreg_parameter_warning.png");
  Key(warning, "Return");
  ASSERT_TRUE(Gone("^Warning$"));
  const std::string top = FindWindow("^t - seriesreg", kLong);
  ASSERT_NE(top, "") << p.Err();
  Key(top, "ctrl+q");
  ASSERT_TRUE(p.Wait(kLong)) << p.Err();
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
