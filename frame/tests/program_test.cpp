// The frame inside a program: a probe built like the cut program (window
// group, input and output handles, two names) run with arguments and
// environment, checking what it prints, the errors, the usage text, the exit
// status and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;

using y7::test::RunOptions;
using y7::test::TempDir;

const std::string kUsage =
    "usage: y7crop [-cyc] [-clp] [-c] [-z] [-dim <i>] [-s <i> [i] [i] [i]] [-o <n> [n] [n] [n]] <S> <S>\n";

// The record the probe prints after a successful start-up.
struct Record {
  std::string dim = "0";
  std::string window = "c 0 z 0 dimcount 0";
  std::string s = "0:";
  std::string o = "0:";
  std::string cyc = "cyc 0 clp 0";
  std::string names = "in a out b";
  std::string formats = "fmtin - capin 0 fmt - cap 0";
  int argc = 1;  // the names are consumed by the table
  std::string Text() const {
    return "dim " + dim + " optionsdim " + dim + "\n" + window + "\ns " + s + "\no " + o + "\n" + cyc + "\n" + names +
           "\n" + formats + "\nargc " + std::to_string(argc) + "\n";
  }
};

std::string Errors(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto &l : lines) text += "y7crop: " + l + "\n";
  return text;
}

struct Case {
  const char *what;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string out;
  std::string err;
  int status;
  const char *program = "y7frameprobe";
};

std::vector<Case> Cases() {
  Record plain;
  Record size;
  size.dim = "2";
  size.s = "2: 10 20";
  Record sizeDim = size;
  sizeDim.window = "c 0 z 0 dimcount 1";
  Record origin;
  origin.dim = "3";
  origin.o = "3: -1 0 7";

  Record cyc;
  cyc.cyc = "cyc 1 clp 0";
  Record fmtY7;
  fmtY7.formats = "fmtin - capin 0 fmt y7 cap 0";
  Record fmtProg = fmtY7;
  fmtProg.formats = "fmtin - capin 0 fmt Y7 cap 0";
  Record fmtIn;
  fmtIn.formats = "fmtin tiff capin 0 fmt - cap 0";
  Record cap;
  cap.formats = "fmtin - capin 0 fmt - cap 2";
  Record req = size;
  Record endMark;
  endMark.argc = 2;  // the end mark stays

  return {
      {"names only", {"a", "b"}, {}, plain.Text(), "", 0},
      {"no arguments", {}, {}, "", Errors({"insufficient number of command line arguments"}) + kUsage, 1},
      {"one name", {"a"}, {}, "", Errors({"insufficient number of command line arguments"}) + kUsage, 1},
      {"surplus argument", {"a", "b", "c"}, {}, "", Errors({"invalid command line argument c"}) + kUsage, 1},
      {"window size", {"-s", "10", "20", "a", "b"}, {}, size.Text(), "", 0},
      {"dimension then size", {"-dim", "2", "-s", "10", "20", "a", "b"}, {}, sizeDim.Text(), "", 0},
      {"origin", {"-o", "-1", "0", "7", "a", "b"}, {}, origin.Text(), "", 0},
      {"options in any order", {"-cyc", "a", "b"}, {}, cyc.Text(), "", 0},
      {"end mark before names", {"--", "a", "b"}, {}, endMark.Text(), "", 0},
      {"dimension disagrees", {"-dim", "3", "-s", "10", "20", "a", "b"}, {}, "",
       Errors({"invalid number of option values -s"}), 1},
      {"origin disagrees", {"-s", "10", "20", "-o", "1", "2", "3", "a", "b"}, {}, "",
       Errors({"invalid number of option values -o"}), 1},
      {"dimension out of range", {"-dim", "5", "a", "b"}, {}, "", Errors({"illegal option value -dim"}), 1},
      {"size not a number", {"-s", "10x", "a", "b"}, {}, "", Errors({"illegal option value -s"}), 1},
      {"five sizes before an option", {"-s", "1", "2", "3", "4", "5", "-c", "a", "b"}, {}, "",
       Errors({"invalid number of option values -s"}), 1},
      {"five sizes at the end", {"-s", "1", "2", "3", "4", "5", "a", "b"}, {}, "",
       Errors({"invalid command line argument b"}) + kUsage, 1},
      {"group switches conflict", {"-c", "-z", "a", "b"}, {}, "",
       Errors({"conflicting command line options", "conflicting command line options -z and -c"}), 1},
      {"switch and origin conflict", {"-c", "-o", "1", "a", "b"}, {}, "",
       Errors({"conflicting command line options", "conflicting command line options -o and -c"}), 1},
      {"three conflicting", {"-c", "-z", "-o", "1", "a", "b"}, {}, "",
       Errors({"conflicting command line options", "conflicting command line options -z and -c",
               "conflicting command line options", "conflicting command line options -o and -c and -z"}),
       1},
      {"program switches conflict", {"-cyc", "-clp", "a", "b"}, {}, "",
       Errors({"conflicting command line options", "conflicting command line options -clp and -cyc"}) + kUsage, 1},
      {"duplicate switch", {"-cyc", "-cyc", "a", "b"}, {}, "", Errors({"unknown command line option -cyc"}) + kUsage,
       1},
      {"unknown option", {"-x", "a", "b"}, {}, "", Errors({"unknown command line option -x"}) + kUsage, 1},
      {"option after the names", {"a", "b", "-c"}, {}, "", Errors({"invalid number of option values a"}) + kUsage, 1},
      {"option after one name", {"a", "-c"}, {}, "", Errors({"unknown command line option -c"}) + kUsage, 1},
      {"blank inside an option", {"-c x", "a", "b"}, {}, "", Errors({"invalid command line option -c x"}), 1},
      {"required size missing", {"a", "b"}, {}, "", Errors({"required command line option -s"}), 1,
       "y7frameprobe_req"},
      {"required size given", {"-s", "10", "20", "a", "b"}, {}, req.Text(), "", 0, "y7frameprobe_req"},
      {"suite variable", {"a", "b"}, {{"y7_fmt", "y7"}}, fmtY7.Text(), "", 0},
      {"program variable before suite variable", {"a", "b"}, {{"y7_fmt", "tiff"}, {"y7crop_fmt", "Y7"}},
       fmtProg.Text(), "", 0},
      {"command line before both", {"-fmt", "y7", "a", "b"}, {{"y7_fmt", "tiff"}, {"y7crop_fmt", "tiff"}},
       fmtY7.Text(), "", 0},
      {"input format", {"-fmtin", "tiff", "a", "b"}, {}, fmtIn.Text(), "", 0},
      {"capability", {"a", "b"}, {{"y7_cap", "call"}}, cap.Text(), "", 0},
      {"unknown format", {"-fmtin", "nosuch", "a", "b"}, {}, "", Errors({"unknown image file format"}), 1},
      {"unknown format in the environment", {"a", "b"}, {{"y7_fmt", "nosuch"}}, "",
       Errors({"unknown image file format"}), 1},
      {"bad capability", {"-cap", "nosuch", "a", "b"}, {}, "", Errors({"invalid I/O capability"}), 1},
      {"no clause, no environment", {"-s", "10", "20", "a", "b"}, {{"y7crop_c", "yes"}, {"y7_c", "yes"}}, size.Text(),
       "", 0},
  };
}

TEST(FrameProgram, Table) {
  for (const auto &c : Cases()) {
    SCOPED_TRACE(c.what);
    RunOptions opt;
    opt.env = c.env;
    const auto r = y7::test::Run(y7::test::Helper(c.program), c.args, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Files: outputs are created marked for deletion and kept only once unmarked.
class FrameFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_.cwd = dir_.path();
    opt_.env["PROBE_ACTION"] = "make";
    const auto r = y7::test::Run(y7::test::Helper("y7frameprobe"), {"x", "in.y7"}, opt_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir_ / "in.y7"));
  }
  y7::test::RunResult Probe(const char *action, const std::vector<std::string> &args) {
    opt_.env["PROBE_ACTION"] = action;
    return y7::test::Run(y7::test::Helper("y7frameprobe"), args, opt_);
  }
  TempDir dir_;
  RunOptions opt_;
};

TEST_F(FrameFiles, CopyIsKept) {
  const auto r = Probe("copy", {"in.y7", "out.y7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("written, marked 1\nkept, marked 0\n"), std::string::npos);
  ASSERT_TRUE(fs::exists(dir_ / "out.y7"));
  EXPECT_EQ(fs::file_size(dir_ / "out.y7"), fs::file_size(dir_ / "in.y7"));
}

TEST_F(FrameFiles, FailedOutputIsGone) {
  const auto r = Probe("fail", {"in.y7", "out.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("written, marked 1\n"), std::string::npos);
  EXPECT_EQ(r.err, Errors({"probe failure after writing"}));
  EXPECT_FALSE(fs::exists(dir_ / "out.y7"));
}

TEST_F(FrameFiles, UnknownFormatOpensNothing) {
  const auto r = Probe("copy", {"-fmtin", "nosuch", "in.y7", "out.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Errors({"unknown image file format"}));
  EXPECT_FALSE(fs::exists(dir_ / "out.y7"));
}

TEST_F(FrameFiles, MissingInput) {
  const auto r = Probe("copy", {"none.y7", "out.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "out.y7"));
  EXPECT_EQ(r.err, Errors({"file not found, none.y7"}));
}

TEST_F(FrameFiles, UpdateInPlace) {
  const std::string before = y7::test::ReadFile(dir_ / "in.y7");
  const auto r = Probe("update", {"-fmt", "Y7", "x", "in.y7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("updated 6\n"), std::string::npos);
  EXPECT_NE(y7::test::ReadFile(dir_ / "in.y7"), before);
  // Without a format option the file's own format is used.
  const auto again = Probe("update", {"x", "in.y7"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// The output format never reinterprets an existing file of another format.
TEST_F(FrameFiles, UpdateRefusesAnotherFormat) {
  const std::string before = y7::test::ReadFile(dir_ / "in.y7");
  const auto r = Probe("update", {"-fmt", "tiff", "x", "in.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Errors({"cannot open in.y7 for update in format tiff: the file is in format y7"}));
  EXPECT_EQ(y7::test::ReadFile(dir_ / "in.y7"), before);
}

// A FIFO as the input (or the file to update) is refused at once, with the
// format detected or named; the run is bounded so that a wait shows as a
// failure rather than a hang.
TEST_F(FrameFiles, FifoInputIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  struct Case {
    const char *action;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {{"copy", {"pipe", "out.y7"}}, {"update", {"x", "pipe"}}, {"update", {"-fmt", "y7", "x", "pipe"}}};
  for (const char *format : {"y7", "tiff", "CCP4", "MRC", "SUPRIM", "EM"})
    cases.push_back({"copy", {"-fmtin", format, "pipe", "out.y7"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action + (" " + c.args[1]));
    opt_.env["PROBE_ACTION"] = c.action;
    std::vector<std::string> args = {"20", y7::test::Helper("y7frameprobe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = y7::test::Run("/usr/bin/timeout", args, opt_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Errors({"cannot open file (not a regular file), pipe"}));
    EXPECT_FALSE(fs::exists(dir_ / "out.y7"));
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe"));
}

// Outputs that replace an existing file: a name near the longest a directory
// takes, a symbolic link (the file it points at gets the image, the link
// stays), and no temporary file left behind.
TEST_F(FrameFiles, OutputsReplaceTheFileTheNameStandsFor) {
  const std::string image = y7::test::ReadFile(dir_ / "in.y7");
  const std::string longest(250, 'o');
  fs::create_directory(dir_ / "real");
  y7::test::WriteFile(dir_ / "real" / "target.y7", "old data");
  fs::create_symlink("real/target.y7", dir_ / "link.y7");
  for (const auto &[name, file] : std::vector<std::pair<std::string, std::string>>{
           {longest, longest}, {longest, longest}, {"link.y7", "real/target.y7"}}) {
    SCOPED_TRACE(name.size());
    const auto r = Probe("copy", {"in.y7", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(y7::test::ReadFile(dir_ / file), image);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.y7"));
  for (const fs::path &d : {dir_.path(), dir_ / "real"})
    for (const auto &e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find("y7tmp"), std::string::npos) << e.path();
}

// A file the user may write in a directory the user may not: rewritten in
// place. Run as an unprivileged user, which only root can arrange.
TEST_F(FrameFiles, OutputInADirectoryTheUserMayNotWrite) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to run as another user";
  constexpr uid_t kNobody = 65534;
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(dir_ / "ro");
  y7::test::WriteFile(dir_ / "ro" / "out.y7", "old data, longer than the new image file is");
  ASSERT_EQ(chown((dir_ / "ro" / "out.y7").c_str(), kNobody, kNobody), 0);
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct stat before;
  ASSERT_EQ(stat((dir_ / "ro" / "out.y7").c_str(), &before), 0);
  auto as_nobody = [&](const char *action, const std::string &out) {
    opt_.env["PROBE_ACTION"] = action;
    return y7::test::Run("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups",
                          y7::test::Helper("y7frameprobe").string(), "in.y7", out},
                         opt_);
  };
  auto r = as_nobody("copy", "ro/out.y7");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(y7::test::ReadFile(dir_ / "ro" / "out.y7"), y7::test::ReadFile(dir_ / "in.y7"));
  struct stat after;
  ASSERT_EQ(stat((dir_ / "ro" / "out.y7").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kNobody);
  // A new file there cannot be made at all.
  r = as_nobody("copy", "ro/new.y7");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "ro" / "new.y7"));
  // A failed run leaves the file as it was: the image was made apart from
  // it.
  const std::string whole = y7::test::ReadFile(dir_ / "ro" / "out.y7");
  r = as_nobody("fail", "ro/out.y7");
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(fs::exists(dir_ / "ro" / "out.y7"));
  EXPECT_EQ(y7::test::ReadFile(dir_ / "ro" / "out.y7"), whole);
  r = Probe("copy", {"ro/out.y7", "again.y7"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A CCP4 map of 2 x 3 int8 elements whose gamma angle of 180 degrees only the
// check of a named format accepts: the detection recognises no format in it.
std::string LaxCcp4Map() {
  std::string bytes(1024 + 6, '\0');
  auto word = [&](int index, const void *value) { std::memcpy(&bytes[4 * index], value, 4); };
  auto i32 = [&](int index, int32_t v) { word(index, &v); };
  auto f32 = [&](int index, float v) { word(index, &v); };
  i32(0, 2), i32(1, 3), i32(2, 1), i32(3, 0);         // NC NR NS, mode int8
  i32(7, 2), i32(8, 3), i32(9, 1);                    // NX NY NZ
  f32(10, 2), f32(11, 3), f32(12, 1);                 // cell lengths
  f32(13, 90), f32(14, 90), f32(15, 180);             // cell angles
  i32(16, 1), i32(17, 2), i32(18, 3), i32(22, 1);     // axes, space group
  std::memcpy(&bytes[4 * 52], "MAP \x44\x41\0\0", 8);  // mark, little-endian stamp
  for (int k = 0; k < 6; ++k) bytes[1024 + k] = static_cast<char>(k + 1);
  return bytes;
}

// The output format also governs a file opened for update: a file that only
// the named format reads can still be updated when -fmt names that format.
TEST_F(FrameFiles, UpdateInANamedFormatThatDetectionMisses) {
  y7::test::WriteFile(dir_ / "lax.map", LaxCcp4Map());
  const auto detected = Probe("update", {"x", "lax.map"});
  ASSERT_EQ(detected.status, 1);  // no format recognises the file by itself
  const auto r = Probe("update", {"-fmt", "ccp4", "x", "lax.map"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("updated 6\n"), std::string::npos);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "lax.map").substr(1024), std::string("\2\3\4\5\6\7"));
  // A named format whose own check refuses the file leaves it untouched.
  const std::string before = y7::test::ReadFile(dir_ / "lax.map");
  const auto other = Probe("update", {"-fmt", "em", "x", "lax.map"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "lax.map"), before);
}

}  // namespace
