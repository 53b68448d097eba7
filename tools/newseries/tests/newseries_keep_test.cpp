// newseries over a series file that holds saved work: a copy of it that
// cannot be made leaves every file as it was; runs at once wait for each
// other and leave one copy and no other file; a series file that is a link
// stays one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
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
  // With the interposer's rules, and where room is given, that many bytes
  // free on every file system.
  RunResult Run(const std::string &rules = "", const char *room = nullptr) {
    RunOptions opt;
    opt.cwd = dir_.path();
    if (room) opt.env["Y7_INTERPOSE_ROOM"] = room;
    if (!rules.empty() || room) {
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
// copy fails, or no room for the copy with the new file, found before
// either takes a block), or the new series file cannot take its place:
// status 1, the saved file as it was, no copy and no temporary file left,
// and the message names what could not be made and why.
TEST_F(NewseriesKeeps, ACopyThatCannotBeMadeChangesNothing) {
  struct Case {
    const char *what;
    const char *rules;
    const char *message;
    const char *room = nullptr;
  } cases[] = {
      {"room for the new file or the copy, not both", "",
       "newseries: write failure, out.tlt: no space left on device\n", "4096"},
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
    const RunResult r = Run(c.rules, c.room);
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

// A run ended by a signal once it kept the former series file (just after
// the copy took its numbered name), before the new file took the name,
// changes nothing: the copy goes with it, and the series file keeps its
// one name.
TEST_F(NewseriesKeeps, AnInterruptedRunTakesItsKeptCopyWithIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    WriteFile(dir_ / "out.tlt", kSaved);
    const std::set<std::string> before = Names();
    const RunResult r = Run("renameat2:1:after=" + std::to_string(sig));
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "out.tlt"), kSaved);
    EXPECT_EQ(fs::hard_link_count(dir_ / "out.tlt"), 1u);
    EXPECT_EQ(Names(), before);
  }
}

// A name this run gives only while it is free (the new series file, the
// numbered copy of the former one) that another program takes at the same
// moment stays that program's file: the run goes on as if the file had been
// there before, keeps it under a numbered name and names it.
TEST_F(NewseriesKeeps, AFileMadeUnderTheSameNameMeanwhileIsKept) {
  const std::string other(17, 'x');  // what the interposer writes there
  struct Case {
    const char *what;
    bool former;       // out.tlt holds saved work, and another hard link
    const char *kept;  // where the other program's file is found then
    std::set<std::string> names;
    const char *message;
  } cases[] = {
      {"the new series file", false, "out.tlt.~1~",
       {"in.tlt", "out.tlt", "out.tlt.~1~", "run.param", "stack.mrc"},
       "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n"},
      {"the numbered copy", true, "out.tlt.~1~",
       {"in.tlt", "out.tlt", "out.tlt.~1~", "out.tlt.~2~", "run.param", "stack.mrc", "twin.tlt"},
       "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~2~\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out.tlt") || e.path().filename() == "twin.tlt")
        fs::remove(e.path());
    if (c.former) {
      // Changed in place (another hard link): the copy is a new file.
      WriteFile(dir_ / "out.tlt", kSaved);
      fs::create_hard_link(dir_ / "out.tlt", dir_ / "twin.tlt");
    }
    const RunResult r = Run("renameat2:1:new=" + std::to_string(other.size()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Names(), c.names);
    auto contents = [&](const char *name) { return fs::exists(dir_ / name) ? ReadFile(dir_ / name) : "<none>"; };
    EXPECT_EQ(contents(c.kept), other);
    EXPECT_THAT(contents("out.tlt"), ::testing::HasSubstr("TILT SERIES s"));
    if (c.former) {
      EXPECT_EQ(contents("out.tlt.~2~"), kSaved);
      EXPECT_EQ(contents("twin.tlt"), contents("out.tlt"));
    }
  }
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

// A signal once the series file has its new contents (just after the
// rename that gives it them, or after a new file took the free name) no
// longer makes the run a failure: status 0, the run's message, the new
// series.
TEST_F(NewseriesKeeps, ASignalOnceTheSeriesFileIsWrittenIsNoFailure) {
  ASSERT_EQ(Run().status, 0);
  const std::string made = ReadFile(dir_ / "out.tlt");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    for (const bool remade : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (remade ? ", made anew" : ", a new file"));
      for (const char *name : {"out.tlt", "out.tlt.~1~"}) fs::remove(dir_ / name);
      if (remade) WriteFile(dir_ / "out.tlt", kSaved);
      const RunResult r = Run(std::string(remade ? "rename" : "renameat2") + ":1:after=" + std::to_string(sig));
      EXPECT_FALSE(r.signaled);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, remade ? "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n" : "");
      EXPECT_EQ(ReadFile(dir_ / "out.tlt"), made);
    }
}

// A run that must wait for the series file's lock says so at once; Ctrl-C
// then ends it with the series file as it was and nothing else left.
TEST_F(NewseriesKeeps, AWaitIsSaidAtOnceAndCtrlCLeavesTheSeriesFile) {
  WriteFile(dir_ / "out.tlt", kSaved);
  RunOptions opt;
  opt.cwd = dir_.path();
  bool said = false;
  const RunResult r = y7::test::InterruptWhileWaiting(
      "newseries", {"run.param"}, opt, dir_ / "out.tlt",
      "newseries: waiting for out.tlt: another program is updating it\n", &said);
  EXPECT_TRUE(said) << "no word of the wait while it lasts: " << r.err;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(ReadFile(dir_ / "out.tlt"), kSaved);
  EXPECT_EQ(Names(), (std::set<std::string>{"in.tlt", "out.tlt", "run.param", "stack.mrc"}));
}

// A series file without write permission for its owner (mode 444) is
// refused as write-protected when its owner runs newseries, as a change in
// place or a shell's redirection would refuse it, and is left as it was;
// root, who may write it, makes it anew.
TEST_F(NewseriesKeeps, AWriteProtectedSeriesFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  fs::permissions(dir_.path(), fs::perms::all);
  struct Case {
    bool as_owner;
    int status;
    const char *err;
  } cases[] = {
      {true, 1, "newseries: write failure, out.tlt: the file is write-protected\n"},
      {false, 0, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.as_owner ? "its owner" : "root");
    fs::remove(dir_ / "out.tlt.~1~");
    WriteFile(dir_ / "out.tlt", kSaved);
    ASSERT_EQ(chown((dir_ / "out.tlt").c_str(), 65534, 65534), 0);
    fs::permissions(dir_ / "out.tlt", fs::perms(0444));
    RunOptions opt;
    opt.cwd = dir_.path();
    const RunResult r = c.as_owner ? y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody("newseries", {"run.param"}), opt)
                                   : y7::test::Run("newseries", {"run.param"}, opt);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(dir_ / "out.tlt") == kSaved, c.as_owner);
    EXPECT_EQ(fs::exists(dir_ / "out.tlt.~1~"), !c.as_owner);
  }
}

// The next numbered copy is one above the highest number present, read
// whatever its length as long as it fits 64 bits; a longer one is no
// number of a copy. Above the largest number there is none: the run says
// the numbers are used up and changes nothing.
TEST_F(NewseriesKeeps, TheNextCopyIsAboveTheHighestNumberOfAnyLength) {
  const struct Case {
    std::vector<std::string> present;
    std::string next;  // "": none
  } cases[] = {
      {{"out.tlt.~9~", "out.tlt.~10~"}, "out.tlt.~11~"},
      {{"out.tlt.~1000000001~"}, "out.tlt.~1000000002~"},
      {{"out.tlt.~18446744073709551614~", "out.tlt.~7~"}, "out.tlt.~18446744073709551615~"},
      {{"out.tlt.~18446744073709551616~", "out.tlt.~3~"}, "out.tlt.~4~"},
      {{"out.tlt.~18446744073709551615~", "out.tlt.~3~"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.present.front());
    for (const auto &e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("out.tlt")) fs::remove(e.path());
    WriteFile(dir_ / "out.tlt", kSaved);
    for (const std::string &name : c.present) WriteFile(dir_ / name, "older\n");
    const std::set<std::string> before = Names();
    const RunResult r = Run();
    if (c.next.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "newseries: write failure, out.tlt.~18446744073709551615~: the numbers of the copies are used "
                       "up; the former contents cannot be kept, so out.tlt is left as it was\n");
      EXPECT_EQ(ReadFile(dir_ / "out.tlt"), kSaved);
      EXPECT_EQ(Names(), before);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "newseries: out.tlt is made anew; its former contents are kept in " + c.next + "\n");
    EXPECT_EQ(ReadFile(dir_ / c.next), kSaved);
  }
}

// A series file made anew keeps what a change in place would leave it: its
// mode and its extended attributes (an ACL that lets nobody read a file of
// mode 600, and a user attribute).
TEST_F(NewseriesKeeps, AMadeAnewSeriesFileKeepsItsModeAndAttributes) {
  WriteFile(dir_ / "out.tlt", kSaved);
  fs::permissions(dir_ / "out.tlt", fs::perms(0600));
  y7::test::GiveAttributes(dir_ / "out.tlt");
  const auto attributes = y7::test::Attributes(dir_ / "out.tlt");
  const fs::perms mode = fs::status(dir_ / "out.tlt").permissions();  // the ACL's mask in the group bits
  const RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "newseries: out.tlt is made anew; its former contents are kept in out.tlt.~1~\n");
  EXPECT_NE(ReadFile(dir_ / "out.tlt"), kSaved);
  EXPECT_EQ(y7::test::Attributes(dir_ / "out.tlt"), attributes);
  EXPECT_EQ(fs::status(dir_ / "out.tlt").permissions(), mode);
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
