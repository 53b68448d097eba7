// newseries over a series file that holds saved work: a copy of it that
// cannot be made leaves every file as it was; runs at once wait for each
// other and leave one copy and no other file; a series file that is a link
// stays one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::test::ReadFile;
using y7::test::RunOptions;
using y7::test::RunResult;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kTilt[] =
    "TILT SERIES s\n"
    "AXIS TILT AZIMUTH 5\n"
    "IMAGE 1 FILE stack.mrc[0] TILT ANGLE -10 ORIGIN [1 2]\n"
    "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 0 ORIGIN [3 4]\n"
    "END\n";
constexpr char kSaved[] = "saved alignment\n";

class NewseriesKeeps : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "in.tlt", kTilt);
    WriteFile(dir_ / "run.param", "tiltseries {\n  tiltfile: \"in.tlt\"\n  outbase: \"out\"\n}\n");
    // Two sections of 8 x 6, written by mrcfile.
    const auto r = y7::test::RunPython(
        "import sys, mrcfile, numpy as np\n"
        "with mrcfile.new(sys.argv[1]) as m:\n"
        "    m.set_data(np.arange(96, dtype=np.float32).reshape(2, 6, 8))\n",
        {(dir_ / "stack.mrc").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult Run(const std::string &rules = "") {
    RunOptions opt;
    opt.cwd = dir_.path();
    if (!rules.empty()) {
      const char *lib = std::getenv("Y7_LIB_DIR");
      opt.env["LD_PRELOAD"] = (fs::path(lib ? lib : "") / "liby7interpose.so").string();
      const char *asan = std::getenv("ASAN_OPTIONS");
      opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
      opt.env["Y7_INTERPOSE"] = rules;
    }
    return y7::test::Run("newseries", {"run.param"}, opt);
  }
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    return names;
  }
  TempDir dir_;
};

// The saved series file cannot be kept (no room for its copy, wherever the
// copy fails), or the new series file cannot take its place: status 1, the
// saved file as it was, no copy and no temporary file left, and the message
// names what could not be made and why.
TEST_F(NewseriesKeeps, ACopyThatCannotBeMadeChangesNothing) {
  struct Case {
    const char *what;
    const char *rules;
    const char *message;
  } cases[] = {
      {"no room for the copy's name", "link:1:err=28,renameat2:1:err=28",
       "newseries: write failure, out.tlt.~1~: no space left on device; the former contents cannot be kept, so "
       "out.tlt is left as it was\n"},
      {"no room for the copy's data", "link:1:err=18,pwrite:1:err=28",
       "newseries: write failure, out.tlt.~1~: no space left on device; the former contents cannot be kept, so "
       "out.tlt is left as it was\n"},
      {"the new file not put in place", "rename:1:err=5", "newseries: write failure, out.tlt: input/output error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "out.tlt", kSaved);
    const std::set<std::string> before = Names();
    const RunResult r = Run(c.rules);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(ReadFile(dir_ / "out.tlt"), kSaved);
    EXPECT_EQ(Names(), before);
  }
  // Without a failure the same run keeps the saved file.
  const RunResult r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n");
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~1~"), kSaved);
}

// Runs at once over a saved series file: each waits for the others' update
// of the file, so the saved file is kept once, the later runs find the same
// new file and keep nothing, and no temporary file is left.
TEST_F(NewseriesKeeps, RunsAtOnceKeepTheSavedFileOnceAndLeaveNothingElse) {
  WriteFile(dir_ / "out.tlt", kSaved);
  std::vector<std::future<RunResult>> runs;
  for (int k = 0; k < 20; ++k) runs.push_back(std::async(std::launch::async, [this] { return Run(); }));
  // A run that found the file's lock held says so first.
  const std::string kWaiting = "newseries: waiting for out.tlt: another program is updating it\n";
  int kept = 0;
  for (auto &f : runs) {
    const RunResult r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string rest = r.err.starts_with(kWaiting) ? r.err.substr(kWaiting.size()) : r.err;
    if (rest != "") {
      EXPECT_EQ(rest, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n");
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~1~"), kSaved);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.tlt", "out.tlt", "out.tlt.~1~", "run.param", "stack.mrc"}));

  // A run that waits while another one gives the series file its new
  // contents compares with those: the same, so nothing is kept.
  const std::string made = ReadFile(dir_ / "out.tlt");
  WriteFile(dir_ / "out.tlt", kSaved);
  y7::test::FileLock lock(dir_ / "out.tlt");
  auto waiting = std::async(std::launch::async, [this] { return Run(); });
  EXPECT_TRUE(lock.AwaitWaiters(1, 20)) << "newseries does not wait for the series file's lock";
  WriteFile(dir_ / "other", made);
  fs::rename(dir_ / "other", dir_ / "out.tlt");
  lock.Release();
  const RunResult r = waiting.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWaiting);
  EXPECT_EQ(ReadFile(dir_ / "out.tlt"), made);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.tlt", "out.tlt", "out.tlt.~1~", "run.param", "stack.mrc"}));
}

// A series file that is a symbolic link (a shared copy) stays a link: the
// file it names gets the new series, and its former contents are kept
// beside the link.
TEST_F(NewseriesKeeps, ASeriesFileThatIsALinkStaysALink) {
  fs::create_directory(dir_ / "shared");
  WriteFile(dir_ / "shared" / "s.tlt", kSaved);
  fs::create_symlink("shared/s.tlt", dir_ / "out.tlt");
  const RunResult r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.tlt"));
  EXPECT_EQ(fs::read_symlink(dir_ / "out.tlt"), "shared/s.tlt");
  EXPECT_THAT(ReadFile(dir_ / "shared" / "s.tlt"), ::testing::HasSubstr("TILT SERIES s"));
  EXPECT_EQ(ReadFile(dir_ / "out.tlt.~1~"), kSaved);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.tlt", "out.tlt", "out.tlt.~1~", "run.param", "shared", "stack.mrc"}));
  EXPECT_EQ(fs::directory_iterator(dir_ / "shared")->path().filename(), "s.tlt");
}

}  // namespace
