// The anglefile program on good and bad tilt files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

using ::testing::HasSubstr;
using y7::test::ReadFile;
using y7::test::RunOptions;
using y7::test::TempDir;
using y7::test::WriteFile;

y7::test::RunResult RunAnglefile(const std::vector<std::string> &args) { return y7::test::Run("anglefile", args); }

constexpr char kSmallest[] =
    "TILT SERIES s\n"
    "AXIS TILT AZIMUTH 0\n"
    "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\n"
    "END\n";

constexpr char kSmallestWritten[] =
    "\n TILT SERIES s\n\n (* file generated automagically by anglefile *)\n\n (* 1 axis *)\n"
    " (* 1 image, 0 files *)\n (* coordinate reference 1 *)\n\n\n   AXIS\n\n     TILT AZIMUTH    0.000  \n\n"
    "   IMAGE 1     ORIGIN  [    0.000     0.000 ]\n\n   IMAGE 1     TILT ANGLE    0.000    ROTATION    0.000\n\n"
    "   REFERENCE IMAGE 1   \n\n\n END\n\n";

// Two axes, files with and without offsets, electron optics and every kind
// of optional image line.
constexpr char kRich[] =
    "TILT SERIES run_7 (* a comment (* nested *) *)\n"
    "PARAMETER PIXEL SIZE 0.5 nm\n"
    "PARAMETER HIGH TENSION 300 kV SPHERICAL ABERRATION 2.7 mm\n"
    "  ILLUMINATION DIVERGENCE 0.05 mrad FOCUS SPREAD 4 nm\n"
    "PARAMETER PSI 10 ORIGIN [ 1 2 3 ]\n"
    "AXIS TILT AZIMUTH 85.5 TILT ELEVATION 1.5\n"
    "IMAGE 3 FILE stack.mrc[2] TILT ANGLE -60 ORIGIN [ 10 20 ] DEFOCUS 2500 nm [ 1 2 ]\n"
    "IMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [ 11 21 ] ROTATION 1.25 DEFOCUS 2600 nm [ 0 0 ]\n"
    "  SCALE 1.01 CORRECTION 1.02 0.98 30 ASTIGMATISM 0.1 45 AMPLITUDE CONTRAST 0.07\n"
    "ORIENTATION PHI 90\n"
    "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 60 ORIGIN [ 12 22 ] DEFOCUS 2700 nm [ 0 0 ]\n"
    "AXIS TILT AZIMUTH -4.5 TILT OFFSET 0.25\n"
    "IMAGE 10 FILE stack.mrc[3] TILT ANGLE 2 ORIGIN [ 0 0 ] DEFOCUS 2800 nm [ 0 0 ]\n"
    "IMAGE 11 FILE stack.mrc[4] TILT ANGLE -1 ORIGIN [ 0 0 ] DEFOCUS 2900 nm [ 0 0 ]\n"
    "  REFERENCE IMAGE 11\n"
    "END\n";

// The smallest file, and the same with values below the written precision,
// which come out as the zeros they read back as, never as "-0.000".
TEST(AnglefileProgram, WritesTheSmallestFileBack) {
  for (const char *text :
       {kSmallest, "TILT SERIES s\nAXIS TILT AZIMUTH -0.0002\n"
                   "IMAGE 1 TILT ANGLE -0.0004 ORIGIN [-0.0001 0] ROTATION -0.0001\nEND\n"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteFile(dir / "s.tlt", text);
    const auto r = RunAnglefile({(dir / "s.tlt").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSmallestWritten);
  }
}

TEST(AnglefileProgram, OutputReadsBackToTheSameText) {
  TempDir dir;
  WriteFile(dir / "rich.tlt", kRich);
  const auto first = RunAnglefile({(dir / "rich.tlt").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_THAT(first.out, HasSubstr("   IMAGE 3     FILE stack.mrc[2]\n"));
  EXPECT_THAT(first.out, HasSubstr(" (* 2 axes, 3 groups *)\n (* 5 images, 1 file *)\n"));
  EXPECT_THAT(first.out, HasSubstr(" (* coordinate reference 11, file stack.mrc *)\n"));
  WriteFile(dir / "again.tlt", first.out);
  const auto second = RunAnglefile({(dir / "again.tlt").string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
}

TEST(AnglefileProgram, FileThatDoesNotParse) {
  TempDir dir;
  WriteFile(dir / "bad.tlt",
            "TILT SERIES s\n"
            "AXIS TILT AZIMUTH 0\n"
            "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] IMAGE\n"
            "END\n");
  const auto r = RunAnglefile({(dir / "bad.tlt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "anglefile: syntax error, " + (dir / "bad.tlt").string() + " line 4 column 1, expected a whole number: END\n");
}

// A byte that no token takes is called what a parameter file calls it, and a
// character beyond ASCII is named the same way: the message of a tilt file
// adds what was expected there.
TEST(AnglefileProgram, InvalidBytesAreNamedAsInAParameterFile) {
  const struct {
    const char *name;
    std::string bytes, tilt, param;
  } cases[] = {
      {"0xff", "\xff", "invalid character, t.tlt line 2 column 6, expected TILT: AXIS \\xff TILT AZIMUTH 0",
       "invalid character, p.param line 1 column 6: x: 1 \\xff"},
      {"DEL", "\x7f", "control character, t.tlt line 2 column 6: AXIS \\x7f TILT AZIMUTH 0",
       "control character, p.param line 1 column 6: x: 1 \\x7f"},
      {"NUL", std::string(1, '\0'), "control character, t.tlt line 2 column 6: AXIS \\x00 TILT AZIMUTH 0",
       "control character, p.param line 1 column 6: x: 1 \\x00"},
      {"a dollar sign", "$", "invalid character, t.tlt line 2 column 6, expected TILT: AXIS $ TILT AZIMUTH 0",
       "invalid character, p.param line 1 column 6: x: 1 $"},
      {"a Greek omicron", "\xce\xbf",
       "invalid character, t.tlt line 2 column 6, U+03BF, a Greek letter that looks like 'o'; expected TILT: "
       "AXIS \xce\xbf TILT AZIMUTH 0",
       "invalid character, p.param line 1 column 6, U+03BF, a Greek letter that looks like 'o': x: 1 \xce\xbf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "t.tlt", "TILT SERIES s\nAXIS " + c.bytes + " TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\nEND\n");
    WriteFile(dir / "p.param", "x: 1 " + c.bytes + "\n");
    RunOptions opt;
    opt.cwd = dir.path();
    const auto tilt = y7::test::Run("anglefile", {"t.tlt"}, opt);
    const auto param = y7::test::Run("recipe", {"p.param"}, opt);
    EXPECT_EQ(tilt.status, 1);
    EXPECT_EQ(tilt.err, "anglefile: " + c.tilt + "\n");
    EXPECT_EQ(param.status, 1);
    EXPECT_EQ(param.err, "recipe: " + c.param + "\n");
  }
}

// A tilt file whose lines end in CR alone is read line by line: a message
// names the line and shows it alone.
TEST(AnglefileProgram, LinesEndingInCr) {
  TempDir dir;
  WriteFile(dir / "cr.tlt", "TILT SERIES s\rAXIS TILT AZIMUTH 0\rIMAGE 1 TILT ANGLE 0 ORIGIN [0 0] FOO\rEND\r");
  WriteFile(dir / "good.tlt", "TILT SERIES s\rAXIS TILT AZIMUTH 0\r\rIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\rEND\r");
  RunOptions opt;
  opt.cwd = dir.path();
  const auto bad = y7::test::Run("anglefile", {"cr.tlt"}, opt);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "anglefile: syntax error, cr.tlt line 3 column 35, expected AMPLITUDE, ASTIGMATISM, AXIS, "
                     "CORRECTION, DEFOCUS, END, FILE, IMAGE, ORIENTATION, ORIGIN, PIXEL, REFERENCE, ROTATION, SCALE "
                     "or TILT: IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] FOO\n");
  const auto good = y7::test::Run("anglefile", {"good.tlt"}, opt);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, kSmallestWritten);
}

// A file that ends early is said where its last token stands, with what
// was expected there; one that holds nothing is named in the message.
TEST(AnglefileProgram, FileThatEndsEarly) {
  TempDir dir;
  const struct {
    const char *name, *text;
    std::string err;
  } cases[] = {
      {"short.tlt", "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0\n\n(* no END *)\n",
       " line 5 column 13, unexpected end of input, END is missing: (* no END *)\n"},
      {"value.tlt", "TILT SERIES s\nAXIS TILT AZIMUTH", " line 2 column 18, unexpected end of input, "
       "expected a number: AXIS TILT AZIMUTH\n"},
      {"empty.tlt", "", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.name, c.text);
    const auto r = RunAnglefile({(dir / c.name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string file = (dir / c.name).string();
    EXPECT_EQ(r.err, c.err.empty() ? "anglefile: syntax error, unexpected end of input, " + file + "\n"
                                   : "anglefile: syntax error, " + file + c.err);
  }
}

// A NUL byte is a control character, shown escaped in the line text of the
// message. An input of nothing else, endless or not, ends with that error.
TEST(AnglefileProgram, NulBytes) {
  TempDir dir;
  // The most a message shows of a line of NUL bytes.
  std::string nuls;
  for (int i = 0; i < 160; ++i) nuls += "\\x00";
  const struct {
    std::string name, text, err;
  } cases[] = {
      {"one.tlt", std::string("TILT SERIES s\nAXIS TILT\0 AZIMUTH 0\n", 35),
       " line 2 column 10: AXIS TILT\\x00 AZIMUTH 0\n"},
      {"zeros.tlt", std::string(1 << 20, '\0'), " line 1 column 1: " + nuls + "...\n"},
      // Inside a comment they count toward the same bound.
      {"comment.tlt", "TILT SERIES s\n  (* " + std::string(1 << 20, '\0'),
       " line 2 column 1005, in the comment opened at line 2 column 3; the input is not text: ..." + nuls + "...\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.name, c.text);
    const auto r = RunAnglefile({(dir / c.name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "anglefile: control character, " + (dir / c.name).string() + c.err);
  }
  // Bounded by timeout(1) as well as by the test's own limit: a scan that
  // never ends fails here instead of hanging the run.
  auto r = y7::test::Run("/usr/bin/timeout", {"60", y7::test::Program("anglefile").string(), "/dev/zero"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "anglefile: control character, /dev/zero line 1 column 1: " + nuls + "...\n");
  // An open comment followed by an endless input that is not text.
  r = y7::test::Run("/bin/sh", {"-c", "{ printf '(* '; exec cat /dev/zero 2>/dev/null; } | exec /usr/bin/timeout 60 \"$0\" /dev/stdin",
                                y7::test::Program("anglefile").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "anglefile: control character, /dev/stdin line 1 column 1003, in the comment opened at line 1 "
                   "column 1; the input is not text: ..." + nuls + "...\n");
}

// An input that is not text, on and on through a pipe, ends once it has
// given a thousand bytes that are not text, wherever they stand: in a
// comment (control characters, bytes that are not UTF-8 and NUL bytes all
// count) or between tokens. The program reads little more than that, and
// its memory stays that of a small file; a name that never ends is cut.
TEST(AnglefileProgram, EndlessInputEndsAtTheBound) {
  const auto repeat = [](const char *text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::string comment = "in the comment opened at line 1 column 15; the input is not text: ...";
  const struct {
    const char *name;
    std::string head;
    std::string fill;
    std::string err;
  } cases[] = {
      {"NUL in a comment", "TILT SERIES x (* ", std::string(1, '\0'),
       "control character, /dev/stdin line 1 column 1017, " + comment + repeat("\\x00", 160) + "..."},
      {"0x01 in a comment", "TILT SERIES x (* ", "\x01",
       "control character, /dev/stdin line 1 column 1017, " + comment + repeat("\\x01", 160) + "..."},
      {"0xff in a comment", "TILT SERIES x (* ", "\xff",
       "invalid character, /dev/stdin line 1 column 1017, " + comment + repeat("\\xff", 160) + "..."},
      {"0x01 after the name", "TILT SERIES x ", "\x01",
       "control character, /dev/stdin line 1 column 15: TILT SERIES x " + repeat("\\x01", 146) + "..."},
      {"0xff after the name", "TILT SERIES x ", "\xff",
       "invalid character, /dev/stdin line 1 column 15, expected AXIS or PARAMETER: TILT SERIES x " +
           repeat("\\xff", 146) + "..."},
      {"a name without end", "TILT SERIES x", "y",
       "syntax error, /dev/stdin line 1 column 13, a name or number of more than 65536 bytes: TILT SERIES x" +
           repeat("y", 147) + "..."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    y7::test::ExpectEndsOnEndlessInput("anglefile", c.head, c.fill, "anglefile: " + c.err + "\n",
                                       "TILT SERIES s AXIS TILT AZIMUTH 0 IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] END\n");
  }
}

// A comment still open at the end of the file is said where it was opened.
TEST(AnglefileProgram, UnterminatedComment) {
  TempDir dir;
  WriteFile(dir / "c.tlt", "TILT SERIES s\nAXIS TILT AZIMUTH 0\n  (* hello\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\nEND\n");
  const auto r = RunAnglefile({(dir / "c.tlt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "anglefile: syntax error, " + (dir / "c.tlt").string() +
                       " line 3 column 3, unterminated comment:   (* hello\n");
}

TEST(AnglefileProgram, ValidationErrorsAreListedInOrder) {
  TempDir dir;
  WriteFile(dir / "v.tlt", "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1\nEND\n");
  const auto r = RunAnglefile({(dir / "v.tlt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string file = ", file " + (dir / "v.tlt").string() + "\n";
  EXPECT_EQ(r.err,
            "anglefile: internal error (anglefile)\n"
            "anglefile: undefined tilt angle(s), image(s) 1" + file +
            "anglefile: undefined origin(s), image(s) 1" + file);
}

TEST(AnglefileProgram, MissingFile) {
  TempDir dir;
  const auto r = RunAnglefile({(dir / "none.tlt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "anglefile: read failure (file not found), " + (dir / "none.tlt").string() + "\n");
}

TEST(AnglefileProgram, WrongArgumentForms) {
  TempDir dir;
  WriteFile(dir / "s.tlt", kSmallest);
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{(dir / "s.tlt").string(), "x"},
                           std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"}}) {
    const auto r = RunAnglefile(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: anglefile <tiltfile>\n");
  }
}

TEST(AnglefileProgram, FullOutputIsAFailure) {
  TempDir dir;
  WriteFile(dir / "s.tlt", kSmallest);
  const auto r = y7::test::Run("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", y7::test::Program("anglefile").string(),
                                 (dir / "s.tlt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "anglefile: write failure\n");
}

TEST(AnglefileProgram, UnreadableInputEndsWithTheScannerStatus) {
  // The process's own memory opens but its first page cannot be read: the
  // scanner's fatal path.
  const auto r = RunAnglefile({"/proc/self/mem"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "input in flex scanner failed\n");
}

TEST(AnglefileProgram, DirectoryIsRefusedWhenOpened) {
  TempDir dir;
  const auto r = RunAnglefile({dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "anglefile: read failure (is a directory), " + dir.path().string() + "\n");
}

}  // namespace
