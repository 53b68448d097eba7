// The newseries program: argument forms, parameter and tilt-file errors that
// leave no files, and the series file it writes, read back by anglefile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using y7::test::ReadFile;
using y7::test::RunOptions;
using y7::test::RunResult;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kUsage[] = "usage: newseries [-tlt <tiltfile>] <paramfile>\n";

constexpr char kTilt[] =
    "TILT SERIES s\n"
    "PARAMETER PIXEL SIZE 0.5 nm\n"
    "AXIS TILT AZIMUTH 5\n"
    "IMAGE 3 FILE stack.mrc[2] TILT ANGLE 10 ORIGIN [3 4] ROTATION 1.5\n"
    "IMAGE 1 FILE stack.mrc[0] TILT ANGLE -10 ORIGIN [1 2]\n"
    "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 0 ORIGIN [3 4]\n"
    "END\n";

std::set<std::string> Names(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class NewseriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A three-section stack of 8 x 6 real32 images, written by mrcfile.
    const auto r = y7::test::RunPython(
        "import sys, mrcfile, numpy as np\n"
        "with mrcfile.new(sys.argv[1]) as m:\n"
        "    m.set_data(np.arange(144, dtype=np.float32).reshape(3, 6, 8))\n",
        {(dir_ / "stack.mrc").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Run(const std::vector<std::string> &args) {
    RunOptions opt;
    opt.cwd = dir_.path();
    return y7::test::Run("newseries", args, opt);
  }
  RunResult Anglefile(const std::string &file) {
    RunOptions opt;
    opt.cwd = dir_.path();
    return y7::test::Run("anglefile", {file}, opt);
  }
  void Param(const std::string &name, const std::string &body) {
    WriteFile(dir_ / name, "tiltseries {\n" + body + "}\n");
  }
  TempDir dir_;
};

TEST_F(NewseriesTest, WrongFormsWriteTheUsageLine) {
  const std::vector<std::vector<std::string>> forms = {
      {}, {"a", "b"}, {"-t", "x.tlt", "p"}, {"-tltx", "x.tlt", "p"}, {"-tlt", "x.tlt"}, {"a", "b", "c", "d"},
      {"--help"}, {"-h"}, {"-tlt", "x.tlt", "--help"}};
  for (const auto &args : forms) {
    const auto r = Run(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Names(dir_.path()), std::set<std::string>{"stack.mrc"});
}

TEST_F(NewseriesTest, WritesTheSeriesFileThatAnglefileReadsBackUnchanged) {
  WriteFile(dir_ / "in.tlt", kTilt);
  Param("run.param", "  tiltfile: \"in.tlt\"\n  outbase: \"out\"\n");
  const auto r = Run({"run.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string written = ReadFile(dir_ / "out.tlt");
  EXPECT_THAT(written, HasSubstr("generated automagically by newseries"));
  // The written file is normalised: anglefile gives it back byte for byte
  // (apart from the program named in its comment) and as it gives the input.
  const auto again = Anglefile("out.tlt");
  ASSERT_EQ(again.status, 0) << again.err;
  const auto input = Anglefile("in.tlt");
  EXPECT_EQ(again.out, input.out);
  std::string expected = again.out;
  expected.replace(expected.find("by anglefile"), 12, "by newseries");
  EXPECT_EQ(written, expected);
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"in.tlt", "out.tlt", "run.param", "stack.mrc"}));
}

// Every name that a reader of the suite takes, in every section that a
// program reads: none of them is warned about.
constexpr char kEveryName[] =
    "tiltseries {\n"
    "  tiltfile: \"in.tlt\" outbase: \"out\" sampling: 1 binning: false select: \"1-3\" exclude: \"\"\n"
    "  align { mode: \"mcf\" height: false radius: {2, 2} cmdiameter: {3, 3} cmwidth: {1, 1} }\n"
    "  window {\n"
    "    size: {4, 4} area: 0.9 median: 3 filter: 1\n"
    "    mask { inv: false mean: false width: {1, 1} diameter: {1, 1} sigma: {1, 1} apodization: {1, 1}\n"
    "           unit: \"pixel\" value: 0 A: {{1, 0}, {0, 1}} b: {0, 0} D: {1, 1} rot: 0 }\n"
    "    preproc { logging: false filter: \"gauss\" gradient: false iter: false thr: {0, 1} clip: {0, 1}\n"
    "              grow: 1 radius: {1, 1} kernel: {3, 3} }\n"
    "  }\n"
    "}\n"
    "map {\n"
    "  size: {4, 4, 4} binning: false sampling: 1 area: 1 select: \"1-3\" exclude: \"\" mode: 1 type: \"real32\"\n"
    "  threads: 1 body: 4 bwid: 0 bthr: 1 slab: true\n"
    "}\n"
    "(* names of the user's own: variables, the top level, other sections *)\n"
    "tiltseries2 { tpye: 1 }\n"
    "top: 1\n";

// A parameter that no reader takes in a section that a program reads is
// warned about, once, with its section and the line where it was defined (a
// later use does not move it); a section that no reader enters is warned
// about once, not for each of its parameters; a variable named as a
// parameter of its section is said to be one. The warnings come in the
// order of their lines, and the run and its result stay as they were.
TEST_F(NewseriesTest, UnknownParametersAreWarnedAbout) {
  WriteFile(dir_ / "in.tlt", kTilt);
  WriteFile(dir_ / "every.param", kEveryName);
  auto r = Run({"every.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string plain = ReadFile(dir_ / "out.tlt");
  fs::remove(dir_ / "out.tlt");
  WriteFile(dir_ / "typo.param",
            "tiltseries {\n"
            "  tiltfile: \"in.tlt\"\n"
            "  outbase: \"out\"\n"
            "  smapling: 2\n"
            "  n = 3\n"
            "  windwo { size: {n, n} area: 0.5 mask { diameter: {1, 1} } }\n"
            "  window { szie: {4, 4} mask { diameter: {1, 1} A: 1 a: 2 } }\n"
            "}\n"
            "map {\n"
            "  size: {4, 4, 4}\n"
            "  mode = 1\n"
            "  tpye: \"int16\"\n"
            "  aera: 1\n"
            "  mode = 2\n"
            "  t = tpye\n"
            "}\n");
  r = Run({"typo.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "newseries: warning: unknown parameter smapling, section tiltseries, file typo.param line 4\n"
            "newseries: warning: unknown section windwo, section tiltseries, file typo.param line 6 (none of its "
            "parameters is read)\n"
            "newseries: warning: unknown parameter szie, section tiltseries.window, file typo.param line 7\n"
            "newseries: warning: unknown parameter a, section tiltseries.window.mask, file typo.param line 7\n"
            "newseries: warning: unknown parameter tpye, section map, file typo.param line 12\n"
            "newseries: warning: unknown parameter aera, section map, file typo.param line 13\n"
            "newseries: warning: variable mode (=), section map, file typo.param line 14, is read by no program; a "
            "parameter is written mode: 2\n");
  EXPECT_EQ(ReadFile(dir_ / "out.tlt"), plain);
}

TEST_F(NewseriesTest, TheTiltFileOfTheCommandLineWinsAndOutbaseDefaultsToTheSetName) {
  WriteFile(dir_ / "given.tlt", kTilt);
  Param("myset.param", "  tiltfile: \"absent.tlt\"\n");
  const auto r = Run({"-tlt", "given.tlt", "myset.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "myset.tlt"));
  EXPECT_EQ(Anglefile("myset.tlt").out, Anglefile("given.tlt").out);
}

// With -tlt the parameter file need not name a tilt file at all.
TEST_F(NewseriesTest, TheTiltFileOfTheCommandLineNeedsNoParameter) {
  WriteFile(dir_ / "given.tlt", kTilt);
  Param("myset.param", "  sampling: 1\n");
  const auto r = Run({"-tlt", "given.tlt", "myset.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Anglefile("myset.tlt").out, Anglefile("given.tlt").out);
  // Without -tlt the parameter is still required.
  fs::remove(dir_ / "myset.tlt");
  const auto missing = Run({"myset.param"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("undefined parameter, tiltfile"));
  EXPECT_FALSE(fs::exists(dir_ / "myset.tlt"));
}

// The raw tilt file is only ever read: a series file that is that file (its
// own name, as with a tilt file tomo.tlt beside tomo.param and outbase left
// at its default; a link to it; another hard link of it) is refused before
// anything is written, naming both and what to change.
TEST_F(NewseriesTest, ASeriesFileThatIsTheRawTiltFileIsRefused) {
  WriteFile(dir_ / "s.tlt", kTilt);
  WriteFile(dir_ / "tomo.tlt", kTilt);
  fs::create_hard_link(dir_ / "s.tlt", dir_ / "hard.tlt");
  fs::create_symlink("s.tlt", dir_ / "soft.tlt");
  Param("run.param", "  tiltfile: \"s.tlt\"\n  outbase: \"s\"\n");
  Param("tomo.param", "  tiltfile: \"tomo.tlt\"\n");
  Param("hard.param", "  tiltfile: \"s.tlt\"\n  outbase: \"hard\"\n");
  Param("soft.param", "  tiltfile: \"s.tlt\"\n  outbase: \"soft\"\n");
  const std::string change = ", which is only ever read: set another outbase in section tiltseries, or give the raw "
                             "tilt file another name\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run.param"}, "newseries: series file s.tlt is the raw tilt file s.tlt" + change},
      {{"tomo.param"}, "newseries: series file tomo.tlt is the raw tilt file tomo.tlt" + change},
      {{"-tlt", "tomo.tlt", "tomo.param"}, "newseries: series file tomo.tlt is the raw tilt file tomo.tlt" + change},
      {{"-tlt", "./s.tlt", "run.param"}, "newseries: series file s.tlt is the raw tilt file ./s.tlt" + change},
      {{"hard.param"}, "newseries: series file hard.tlt is the raw tilt file s.tlt" + change},
      {{"soft.param"}, "newseries: series file soft.tlt is the raw tilt file s.tlt" + change},
  };
  const auto names = Names(dir_.path());
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(dir_ / "s.tlt"), kTilt);
    EXPECT_EQ(ReadFile(dir_ / "tomo.tlt"), kTilt);
    EXPECT_TRUE(fs::is_symlink(dir_ / "soft.tlt"));
    EXPECT_EQ(fs::hard_link_count(dir_ / "s.tlt"), 2u);
    EXPECT_EQ(Names(dir_.path()), names);
  }
  // Another outbase makes the series from the same tilt file.
  Param("other.param", "  tiltfile: \"s.tlt\"\n");
  const auto made = Run({"other.param"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(Anglefile("other.tlt").out, Anglefile("s.tlt").out);
}

// A saved alignment in the series file survives a second run (after a fix
// of the tilt file, say) and every run after it: each former series file
// that differs is kept byte for byte under the next numbered name beside
// the new one and named on standard error; a run that writes the same file
// again makes no copy.
TEST_F(NewseriesTest, ASecondRunKeepsTheSavedSeriesFile) {
  WriteFile(dir_ / "in.tlt", kTilt);
  Param("run.param", "  tiltfile: \"in.tlt\"\n  outbase: \"out\"\n");
  ASSERT_EQ(Run({"run.param"}).status, 0);
  const auto same = Run({"run.param"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "out.tlt~"));

  std::string saved = ReadFile(dir_ / "out.tlt");
  const size_t at = saved.find("ROTATION    1.500");
  ASSERT_NE(at, std::string::npos) << saved;
  saved.replace(at, 17, "ROTATION    2.750");  // what an alignment saves
  WriteFile(dir_ / "out.tlt", saved);
  std::string fixed = kTilt;
  fixed.replace(fixed.find("AZIMUTH 5"), 9, "AZIMUTH 6");
  WriteFile(dir_ / "in.tlt", fixed);
  const auto r = Run({"run.param"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n");
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~1~"), saved);
  const std::string first = ReadFile(dir_ / "out.tlt");
  EXPECT_THAT(first, HasSubstr("TILT AZIMUTH    6.000"));
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"in.tlt", "out.tlt", "out.tlt.~1~", "run.param", "stack.mrc"}));

  // One more fix of the tilt file and one more run: the first remake goes
  // to the next number, and the saved alignment stays where it was.
  fixed.replace(fixed.find("ANGLE 10"), 8, "ANGLE 11");
  WriteFile(dir_ / "in.tlt", fixed);
  const auto again = Run({"run.param"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~2~\n");
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~1~"), saved);
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~2~"), first);
  EXPECT_THAT(ReadFile(dir_ / "out.tlt"), HasSubstr("TILT ANGLE   11.000"));
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{"in.tlt", "out.tlt", "out.tlt.~1~", "out.tlt.~2~", "run.param", "stack.mrc"}));
}

// The file mode creation mask of this process (and so of the programs it
// runs) for the object's life.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }
  Umask(const Umask &) = delete;
  Umask &operator=(const Umask &) = delete;

 private:
  mode_t before_;
};

// A new series file gets the permissions the user's umask leaves (as a file
// the shell makes would); one that replaces a series file keeps that file's
// own mode, whatever the umask.
TEST_F(NewseriesTest, ANewSeriesFileTakesTheUmaskAReplacedOneKeepsItsMode) {
  WriteFile(dir_ / "in.tlt", kTilt);
  Param("run.param", "  tiltfile: \"in.tlt\"\n  outbase: \"out\"\n");
  struct Case {
    mode_t umask;
    const char *former;  // mode of an out.tlt there before, nullptr for none
    const char *mode;    // of out.tlt after the run
  } cases[] = {
      {077, nullptr, "0600"}, {027, nullptr, "0640"}, {002, nullptr, "0664"},
      {0, nullptr, "0666"},   {077, "0644", "0644"},  {0, "0600", "0600"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask << ", former mode "
                                      << (c.former ? c.former : "none"));
    fs::remove(dir_ / "out.tlt");
    if (c.former) {
      WriteFile(dir_ / "out.tlt", "a series file written before\n");
      ASSERT_EQ(::chmod((dir_ / "out.tlt").c_str(), static_cast<mode_t>(std::stoi(c.former, nullptr, 8))), 0);
    }
    RunResult r;
    {
      Umask mask(c.umask);
      r = Run({"run.param"});
    }
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "out.tlt").c_str(), &st), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    EXPECT_STREQ(mode, c.mode);
    EXPECT_THAT(ReadFile(dir_ / "out.tlt"), HasSubstr("TILT SERIES s"));
  }
}

struct Failure {
  const char *what;
  const char *tilt;   // contents of in.tlt, or nullptr for none
  const char *param;  // contents of run.param
  std::string message;
};

class NewseriesFailure : public NewseriesTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(NewseriesFailure, EndsWithStatusOneAndLeavesNoFiles) {
  const Failure &c = GetParam();
  if (c.tilt) WriteFile(dir_ / "in.tlt", c.tilt);
  WriteFile(dir_ / "run.param", c.param);
  const auto before = Names(dir_.path());
  const auto r = Run({"run.param"});
  EXPECT_EQ(r.status, 1) << c.what;
  EXPECT_EQ(r.out, "") << c.what;
  EXPECT_THAT(r.err, HasSubstr("newseries: ")) << c.what;
  EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
  EXPECT_EQ(Names(dir_.path()), before) << c.what;
}

constexpr char kParam[] = "tiltseries {\n  tiltfile: \"in.tlt\"\n  outbase: \"out\"\n}\n";

// The message of a selection written wrongly on line 3, which says what is
// wrong in it and what one looks like.
std::string BadSelection(const std::string &name, const std::string &fault) {
  return "newseries: invalid selection (" + fault + "; a selection is image numbers and ranges in ascending order, "
         "not overlapping, such as \"1-20\" or \"1, 4, 6-9\", without blanks inside a range), " + name +
         ", section tiltseries, line 3, file run.param\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewseriesFailure,
    ::testing::Values(
        Failure{"no tiltseries section", kTilt, "other {\n  tiltfile: \"in.tlt\"\n}\n",
                "newseries: undefined section, tiltseries (the file has a section other, which no program reads), "
                "file run.param\n"},
        Failure{"empty tilt file", "", kParam, "newseries: syntax error, unexpected end of input, in.tlt\n"},
        Failure{"parameter file does not parse", kTilt, "tiltseries {\n  tiltfile: \n", "run.param"},
        Failure{"no tilt file parameter", kTilt, "tiltseries {\n  outbase: \"out\"\n}\n",
                "newseries: undefined parameter, tiltfile, section tiltseries, file run.param\n"},
        Failure{"bad sampling", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  sampling: -2\n}\n",
                "newseries: invalid value (image pixels per sampled pixel, above 0), sampling, section tiltseries, "
                "line 3, file run.param\n"},
        // A selection written wrongly says what is wrong in it and what one
        // looks like, and one not in double quotes says it is wanted so.
        Failure{"selection with blanks in a range", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"1 - 2\"\n}\n",
                BadSelection("select", "a range is written without blanks, such as \"6-9\"")},
        Failure{"selection twice", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"1,1\"\n}\n",
                BadSelection("select", "\"1\" after 1: the numbers go up and do not overlap")},
        Failure{"selection descending", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  exclude: \"3-1\"\n}\n",
                BadSelection("exclude", "\"3-1\": a range goes up, \"1-3\"")},
        Failure{"selection without its start", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"-5\"\n}\n",
                BadSelection("select", "\"-5\" is no image number or range")},
        Failure{"selection with another separator", kTilt,
                "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"1;2\"\n}\n",
                BadSelection("select", "\";2\" after 1: numbers and ranges are separated by a comma or blanks")},
        Failure{"selection going down", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  exclude: \"7, 3\"\n}\n",
                BadSelection("exclude", "\"3\" after 7: the numbers go up and do not overlap")},
        Failure{"selection ending in a comma", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"1,2,\"\n}\n",
                BadSelection("select", "a comma at the end")},
        Failure{"selection of a word", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  select: \"a\"\n}\n",
                BadSelection("select", "\"a\" is no image number or range")},
        Failure{"selection not quoted", kTilt, "tiltseries {\n  tiltfile: \"in.tlt\"\n  exclude: 2\n}\n",
                "newseries: invalid data type (wanted: a selection in double quotes, such as \"1-20\"), exclude, "
                "section tiltseries, line 3, file run.param\n"},
        // Every bad parameter is said, each with the file.
        Failure{"two bad parameters", kTilt, "tiltseries {\n  tiltfile: 1\n  binning: 2\n}\n",
                "newseries: invalid data type (wanted: a text in double quotes), tiltfile, section tiltseries, line 2, "
                "file run.param\nnewseries: invalid data type (wanted: true or false), binning, section tiltseries, "
                "line 3, file run.param\n"},
        Failure{"tilt file does not parse", "TILT SERIES s\nAXIS TILT AZIMUTH\n", kParam, "syntax error"},
        Failure{"tilt file missing", nullptr, kParam,
                "newseries: read failure (file not found), in.tlt, the tiltfile of run.param, looked for from the "
                "working directory\n"},
        Failure{"tilt file missing, absolute", nullptr, "tiltseries {\n  tiltfile: \"/nonexistent/in.tlt\"\n}\n",
                "newseries: read failure (file not found), /nonexistent/in.tlt, the tiltfile of run.param\n"},
        Failure{"azimuth beyond every angle",
                "TILT SERIES s\nAXIS TILT AZIMUTH 1e308\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [0 0]\nEND\n",
                kParam,
                "newseries: invalid value, in.tlt line 2 column 6, TILT AZIMUTH 1e+308: an angle in degrees is below "
                "9e+19 in magnitude: AXIS TILT AZIMUTH 1e308\n"},
        Failure{"tilt angle beyond every angle",
                "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE -1e20 ORIGIN [0 0]\nEND\n",
                kParam,
                "invalid value, in.tlt line 3 column 27, TILT ANGLE -1e+20: an angle in degrees is below 9e+19 in "
                "magnitude: IMAGE 1 FILE stack.mrc[0] TILT ANGLE -1e20"},
        // An origin far beyond any image is refused where it is read.
        Failure{"origin beyond every image",
                "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [0 0]\n"
                "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 1 ORIGIN [ 1e308 40.8 ]\nEND\n",
                kParam,
                "newseries: invalid value, in.tlt line 4 column 40, ORIGIN [ 1e+308 40.8 ] of image 2 lies far beyond "
                "any image: its coordinates are pixels of the image, below 2147483648 in magnitude: IMAGE 2 FILE "
                "stack.mrc[1] TILT ANGLE 1 ORIGIN [ 1e308 40.8 ]\n"},
        Failure{"image file missing",
                "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [0 0]\n"
                "IMAGE 2 TILT ANGLE 1 ORIGIN [0 0]\nIMAGE 2 FILE none.mrc\nEND\n",
                kParam, "newseries: file not found, none.mrc, image 2, in.tlt line 5\n"},
        Failure{"image file not an image",
                "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 FILE run.param TILT ANGLE 0 ORIGIN [0 0]\nEND\n", kParam,
                "newseries: unrecognized image file format, run.param, image 1, in.tlt line 3\n"},
        // Sections count from 0: the stack's count is the first beyond it.
        Failure{"section beyond the stack",
                "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [0 0]\n"
                "IMAGE 2 TILT ANGLE 3 ORIGIN [0 0]\nIMAGE 2 FILE stack.mrc[3]\nEND\n",
                kParam,
                "newseries: image section not in its file, image 2, stack.mrc[3], a file of 3 sections, 0 to 2, in.tlt "
                "line 5\n"}));

}  // namespace
