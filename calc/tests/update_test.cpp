// y7calc changing a file that exists, in place or as a new output over it:
// the file ends as an in-place change would leave it (owner, group, mode,
// a symbolic link still a link), also where this user cannot give a new file
// the owner (the file is then changed in place); and two updates of one
// file at once both apply, the second one waiting for the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tooltest.h"
#include "y7/testsupport.h"

namespace y7::calc::test {
namespace {

namespace fs = std::filesystem;
using y7::test::RunOptions;
using y7::test::RunResult;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class CalcUpdate : public y7::tooltest::ToolTest {
 protected:
  CalcUpdate() : ToolTest("y7calc") {}
  void Image(const fs::path &p, float value) {
    Save(p, Make<float>({4, 3}, TypeReal32, std::vector<float>(12, value)));
  }
  // Every value of the image, which must all be the same.
  float Value(const fs::path &p) {
    const std::vector<float> v = Load(p).As<float>();
    EXPECT_EQ(v.size(), 12u);
    for (float x : v) EXPECT_EQ(x, v.at(0));
    return v.empty() ? -1 : v[0];
  }
  static struct stat Status(const fs::path &p, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  RunResult Calc(const std::vector<std::string> &args, bool as_nobody = false) {
    RunOptions opt;
    opt.cwd = dir_.path();
    if (as_nobody) return y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody("y7calc", args), opt);
    return y7::test::Run(y7::test::Program("y7calc"), args, opt);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Run by root on files of another user: the file an update leaves has the
// owner, group, mode and extended attributes it had (its ACL, which lets
// nobody read a file of mode 640, and a user attribute); a name that is a
// symbolic link stays one.
TEST_F(CalcUpdate, TheFileKeepsItsOwnerGroupModeAndLink) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user are made by root";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *file;  // the file changed, as the command names it
    float expected;
  } cases[] = {
      {"in place", {"f.img", "+", "1"}, "f.img", 8},
      {"output replaced", {"r.img", "=", "g.img", "+", "2"}, "r.img", 3},
      {"in place through a link", {"l.img", "*", "3"}, "l.img", 21},
  };
  fs::create_directory(P("sub"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image(P("f.img"), 7);
    Image(P("g.img"), 1);
    Image(P("r.img"), 0);
    Image(P("sub/t.img"), 7);
    fs::remove(P("l.img"));
    fs::create_symlink("sub/t.img", P("l.img"));
    const fs::path changed = P(c.file);
    const fs::path target = std::string(c.file) == "l.img" ? P("sub/t.img") : changed;
    ASSERT_EQ(chown(target.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    y7::test::GiveAttributes(target);
    const auto attributes = y7::test::Attributes(target);
    const ino_t inode = Status(target).st_ino;
    const RunResult r = Calc(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Value(changed), c.expected);
    EXPECT_EQ(y7::test::Attributes(target), attributes);
    const struct stat st = Status(target);
    EXPECT_NE(st.st_ino, inode) << "not replaced: the test shows nothing";
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(S_ISLNK(Status(P("l.img"), false).st_mode));
    EXPECT_EQ(Names(), (std::vector<std::string>{"f.img", "g.img", "l.img", "r.img", "sub"}));
  }
}

// A user who may write another user's file, but cannot give a new file that
// owner (nobody writing root's files in a directory open to all), or an
// extended attribute of the file (one of the security namespace, which
// only the system's administrator may set), changes the file itself: its
// owner, group, mode, attributes and inode stay, and no file of this user
// takes its place.
TEST_F(CalcUpdate, AnOwnerThatCannotBeGivenIsKeptByAChangeInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  fs::permissions(dir_.path(), fs::perms::all);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *file;
    float expected;
    uid_t owner;
    bool labelled;  // the file has an attribute of the security namespace
  } cases[] = {
      {"in place", {"f.img", "+", "1"}, "f.img", 8, 0, false},
      {"output replaced", {"r.img", "=", "f.img", "-", "2"}, "r.img", 5, 0, false},
      {"in place, an attribute", {"f.img", "+", "1"}, "f.img", 8, kNobody, true},
      {"output replaced, an attribute", {"r.img", "=", "f.img", "-", "2"}, "r.img", 5, kNobody, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image(P("f.img"), 7);
    Image(P("r.img"), 0);
    for (const char *name : {"f.img", "r.img"}) {
      ASSERT_EQ(chmod(P(name).c_str(), 0666), 0);
      ASSERT_EQ(chown(P(name).c_str(), c.owner, c.owner), 0);
    }
    if (c.labelled) {
      ASSERT_EQ(setxattr(P(c.file).c_str(), "security.y7test", "x", 1, 0), 0);
    }
    const auto attributes = y7::test::Attributes(P(c.file));
    const struct stat before = Status(P(c.file));
    const RunResult r = Calc(c.args, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Value(P(c.file)), c.expected);
    EXPECT_EQ(y7::test::Attributes(P(c.file)), attributes);
    const struct stat after = Status(P(c.file));
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.owner);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Names(), (std::vector<std::string>{"f.img", "r.img"}));
  }
}

// Two updates of one file at once: both wait while the test holds the
// file's lock, then run one after the other, so that +1 and +100 give +101
// whichever runs first. An update that waited while another one gave the
// name a new file works on that new file. A new output over the file waits
// the same way.
TEST_F(CalcUpdate, UpdatesAtOnceWaitForEachOtherAndBothApply) {
  const std::string kWaiting = "y7calc: waiting for c.img: another program is updating it\n";
  auto start = [&](std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] { return Calc(args); });
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Image(P("c.img"), 0);
    y7::test::FileLock lock(P("c.img"));
    auto one = start({"c.img", "+", "1"});
    auto hundred = start({"c.img", "+", "100"});
    EXPECT_TRUE(lock.AwaitWaiters(2, 20)) << "the updates do not wait for the file's lock";
    EXPECT_EQ(Value(P("c.img")), 0);
    lock.Release();
    // Each says at once that it waits, naming the file as given.
    for (auto *f : {&one, &hundred}) {
      const RunResult r = f->get();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, kWaiting);
    }
    EXPECT_EQ(Value(P("c.img")), 101);
    EXPECT_EQ(Names(), std::vector<std::string>{"c.img"});
  }

  // While the update waits, another file takes the name (as a finished
  // update leaves it), or a symbolic link to another file does: the
  // waiting update applies to the file the name then leads to, and a link
  // stays a link.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    fs::remove(P("o.img"));
    Image(P("c.img"), 0);
    y7::test::FileLock lock(P("c.img"));
    auto waiting = start({"c.img", "+", "1"});
    EXPECT_TRUE(lock.AwaitWaiters(1, 20)) << "the update does not wait for the file's lock";
    Image(P(link ? "o.img" : "n.img"), 5);
    if (link) fs::create_symlink("o.img", P("n.img"));
    fs::rename(P("n.img"), P("c.img"));
    lock.Release();
    const RunResult r = waiting.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kWaiting);
    EXPECT_EQ(Value(P("c.img")), 6);
    EXPECT_EQ(fs::is_symlink(P("c.img")), link);
    EXPECT_EQ(Names(), link ? (std::vector<std::string>{"c.img", "o.img"}) : std::vector<std::string>{"c.img"});
  }
  fs::remove(P("c.img"));
  fs::remove(P("o.img"));
  Image(P("c.img"), 6);

  // An output that replaces a file is an update of it too: it waits.
  Image(P("g.img"), 4);
  y7::test::FileLock again(P("c.img"));
  auto output = start({"c.img", "=", "g.img", "*", "3"});
  EXPECT_TRUE(again.AwaitWaiters(1, 20)) << "a replaced output does not wait for the file's lock";
  EXPECT_EQ(Value(P("c.img")), 6);
  again.Release();
  const RunResult made = output.get();
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, kWaiting);
  EXPECT_EQ(Value(P("c.img")), 12);
}

}  // namespace
}  // namespace y7::calc::test

namespace y7::calc::test {
namespace {

// A run that must wait for a file's lock says so at once, naming the file
// as it was given; Ctrl-C (SIGINT) then ends it with everything as it was:
// in place, an output over the file, also through a symbolic link, and a
// tool's output over it (y7crop).
TEST_F(CalcUpdate, AWaitIsSaidAtOnceAndCtrlCLeavesEverythingAsItWas) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char *named;  // the file the program waits for, as given
  } cases[] = {
      {"y7calc", {"c.img", "+", "1"}, "c.img"},
      {"y7calc", {"c.img", "=", "g.img", "*", "3"}, "c.img"},
      {"y7calc", {"l.img", "=", "g.img", "*", "3"}, "l.img"},
      {"y7crop", {"-s", "2", "2", "g.img", "c.img"}, "c.img"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    Image(P("c.img"), 5);
    Image(P("g.img"), 4);
    fs::remove(P("l.img"));
    fs::create_symlink("c.img", P("l.img"));
    const std::string before = y7::test::ReadFile(P("c.img"));
    const ino_t inode = Status(P("c.img")).st_ino;
    RunOptions opt;
    opt.cwd = dir_.path();
    bool said = false;
    const RunResult r = y7::test::InterruptWhileWaiting(
        c.program, c.args, opt, P("c.img"),
        c.program + ": waiting for " + c.named + ": another program is updating it\n", &said);
    EXPECT_TRUE(said) << "no word of the wait while it lasts: " << r.err;
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_TRUE(y7::test::ReadFile(P("c.img")) == before);
    EXPECT_EQ(Status(P("c.img")).st_ino, inode);
    EXPECT_EQ(Names(), (std::vector<std::string>{"c.img", "g.img", "l.img"}));
  }
}

}  // namespace
}  // namespace y7::calc::test
