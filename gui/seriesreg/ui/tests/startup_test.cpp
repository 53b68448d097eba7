// seriesreg start-up without a display: option errors, the axis rules and a
// missing series each end with their message and status 1, and a series
// that passes every check gets as far as the display; a failed start, with
// -tlt or without, changes no file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "y7/testsupport.h"

namespace y7::seriesreg::test {
namespace {

constexpr char kTwoAxes[] =
    "TILT SERIES t\nAXIS TILT AZIMUTH 0\n"
    "IMAGE 1 FILE stack.img[0] TILT ANGLE 0 ORIGIN [48 48]\n"
    "IMAGE 2 FILE stack.img[1] TILT ANGLE 1 ORIGIN [48 48]\n"
    "AXIS TILT AZIMUTH 90\n"
    "IMAGE 3 FILE stack.img[2] TILT ANGLE 0 ORIGIN [48 48]\n"
    "END\n";

struct Case {
  const char *what;
  bool two_axes;
  std::vector<std::string> args;
  const char *message;  // expected in standard error
};

class SeriesregStartup : public SeriesregTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SeriesregStartup, EndsWithItsMessageAndStatusOne) {
  const Case &c = GetParam();
  Write({Placement{}, Placement{}, Placement{}}, 32);
  if (c.two_axes) y7::test::WriteFile(dir_ / "s.tlt", kTwoAxes);
  // A parameter file whose tilt file is not in the working directory.
  y7::test::WriteFile(dir_ / "r.param", "tiltseries {\n  tiltfile: \"none.tlt\"\n  window { size: {32, 32} }\n}\n");
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  const auto r = y7::test::Run(y7::test::Program("seriesreg"), c.args, opt);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(r.signaled);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

const Case kCases[] = {
    {"no parameter file", false, {}, "seriesreg"},
    {"zoom 0", false, {"-zoom", "0", "p.param"}, "illegal option value"},
    {"falling range", false, {"-r", "5", "2", "p.param"}, "illegal option value"},
    {"missing series", false, {"missing.param"}, "missing.param"},
    {"missing tilt file", false, {"r.param"},
     "seriesreg: read failure (file not found), none.tlt, the tiltfile of r.param, looked for from the working "
     "directory\n"},
    {"one axis, axis 1", false, {"-a", "1", "p.param"}, "invalid axis"},
    {"one axis, no axis option", false, {"p.param"}, "cannot open display"},
    {"one axis, axis 0", false, {"-a", "0", "p.param"}, "cannot open display"},
    {"two axes, no axis option", true, {"p.param"}, "multiple axes not yet implemented"},
    {"two axes, axis 2", true, {"-a", "2", "p.param"}, "invalid axis"},
    {"two axes, axis 1", true, {"-a", "1", "p.param"}, "cannot open display"},
    {"rising range", false, {"-r", "2", "5", "p.param"}, "cannot open display"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SeriesregStartup, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string name;
                           for (const char *p = i.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

// A display that cannot be opened is named, with where its name came from,
// or DISPLAY is said to name none.
TEST_F(SeriesregTest, TheDisplayThatCannotBeOpenedIsNamed) {
  Write({Placement{}, Placement{}, Placement{}}, 32);
  const struct {
    const char *display;  // DISPLAY; NULL: not set
    const char *err;
  } cases[] = {
      {nullptr, "seriesreg: cannot open display, DISPLAY is not set\n"},
      {"", "seriesreg: cannot open display, DISPLAY is empty\n"},
      {":4711", "seriesreg: cannot open display, :4711 (DISPLAY)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.display ? c.display : "unset");
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    if (c.display) opt.env["DISPLAY"] = c.display;
    const auto r = y7::test::Run(y7::test::Program("seriesreg"), {"p.param"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A start that fails changes no file. With -tlt over a saved alignment the
// series would be made anew, but not before the options, the axis, the
// display and every input have passed (and never from the series file
// itself, which is refused at once); without -tlt the references the open
// chooses for a series file that names none are not written either. The
// series file stays byte for byte with its inode, no copy of it is made, and
// nothing else appears in the directory.
TEST_F(SeriesregTest, AFailedStartChangesNoFile) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"-tlt, no display", {"-tlt", "s.tlt", "p.param"}, "cannot open display"},
      {"-tlt, invalid axis", {"-a", "5", "-tlt", "s.tlt", "p.param"}, "invalid axis"},
      {"-tlt, two axes", {"-tlt", "two.tlt", "p.param"}, "multiple axes not yet implemented"},
      {"-tlt, bad option", {"-zoom", "0", "-tlt", "s.tlt", "p.param"}, "illegal option value"},
      {"-tlt, missing tilt file", {"-tlt", "none.tlt", "p.param"}, "none.tlt"},
      {"-tlt, the series file itself", {"-tlt", "p.tlt", "p.param"},
       "seriesreg: series file p.tlt is the raw tilt file p.tlt, which is only ever read: set another outbase in "
       "section tiltseries, or give the raw tilt file another name\n"},
      {"open, the raw tilt file as the series file", {"q.param"},
       "seriesreg: series file q.tlt is the raw tilt file q.tlt, which is only ever read: set another outbase in "
       "section tiltseries, or give the raw tilt file another name\n"},
      {"open, invalid axis", {"-a", "1", "p.param"}, "invalid axis"},
      {"open, no display", {"p.param"}, "cannot open display"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write({Placement{}, Placement{}, Placement{}}, 32);
    y7::test::WriteFile(dir_ / "two.tlt", kTwoAxes);
    // A saved alignment in a series file that names no reference image.
    std::string saved = y7::test::ReadFile(dir_ / "s.tlt");
    saved.replace(saved.find("ORIGIN [48 48]"), 14, "ORIGIN [49.5 47.25]");
    y7::test::WriteFile(dir_ / "p.tlt", saved);
    // A raw tilt file named as the parameter file's series file would be.
    std::string param = y7::test::ReadFile(dir_ / "p.param");
    ASSERT_NE(param.find("\"s.tlt\""), std::string::npos);
    param.replace(param.find("\"s.tlt\""), 7, "\"q.tlt\"");
    y7::test::WriteFile(dir_ / "q.param", param);
    y7::test::WriteFile(dir_ / "q.tlt", saved);
    struct stat before {};
    ASSERT_EQ(::stat((dir_ / "p.tlt").c_str(), &before), 0);
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) names.insert(e.path().filename());

    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const auto r = y7::test::Run(y7::test::Program("seriesreg"), c.args, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("made anew"), std::string::npos) << r.err;
    EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), saved);
    EXPECT_EQ(y7::test::ReadFile(dir_ / "q.tlt"), saved);
    struct stat after {};
    ASSERT_EQ(::stat((dir_ / "p.tlt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::set<std::string> now;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path())) now.insert(e.path().filename());
    EXPECT_EQ(now, names);
  }
}

// The alignment window is at most the sampled image (the image's size
// divided by the sampling, rounded down): a larger one is refused at the
// start, before the display, naming the window's size, the sampled image's,
// the line and the file, and a start with -tlt writes nothing; one as large
// as the sampled image gets as far as the display.
TEST_F(SeriesregTest, AWindowLargerThanTheSampledImageIsRefused) {
  const struct {
    uint64_t window;
    const char *sampling;
    bool tlt;
    const char *message;
  } cases[] = {
      {128, "", false,
       "seriesreg: invalid value, tiltseries.window.size {128, 128} is larger than the sampled image of 96 x 96 "
       "(image 1 of 96 x 96 pixels at sampling 1), line 4, file p.param\n"},
      {97, "", true,
       "seriesreg: invalid value, tiltseries.window.size {97, 97} is larger than the sampled image of 96 x 96 "
       "(image 1 of 96 x 96 pixels at sampling 1), line 4, file p.param\n"},
      {64, "  sampling: 2\n", false,
       "seriesreg: invalid value, tiltseries.window.size {64, 64} is larger than the sampled image of 48 x 48 "
       "(image 1 of 96 x 96 pixels at sampling 2), line 5, file p.param\n"},
      {49, "  sampling: 1.99\n", true,
       "seriesreg: invalid value, tiltseries.window.size {49, 49} is larger than the sampled image of 48 x 48 "
       "(image 1 of 96 x 96 pixels at sampling 1.99), line 5, file p.param\n"},
      {96, "", false, "cannot open display"},
      {48, "  sampling: 2\n", true, "cannot open display"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + " " + c.sampling);
    Write({Placement{}, Placement{}, Placement{}}, c.window, "", c.sampling);
    std::vector<std::string> args = {"p.param"};
    if (c.tlt) args.insert(args.begin(), {"-tlt", "s.tlt"});
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const auto r = y7::test::Run(y7::test::Program("seriesreg"), args, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (std::string(c.message).starts_with("seriesreg: "))
      EXPECT_EQ(r.err, c.message);
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt"));
  }
}

}  // namespace
}  // namespace y7::seriesreg::test
