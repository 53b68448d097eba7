// The update transaction: how it changes a file in each place, what it
// keeps and removes, and a kill at every system call of it in every mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "updatelayout.h"
#include "y7/core.h"
#include "y7/killsweep.h"
#include "y7/testerrors.h"
#include "y7/testsupport.h"
#include "y7/update.h"

namespace y7::io::test {
namespace {

// Bytes of a length, different for each seed, with line ends in them.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// One update as a writer makes it.
struct Write {
  bool keep = false;         // keep the former contents as a numbered copy
  bool compare = false;      // read them and go on only where they are the old bytes
  bool from_former = false;  // start from a copy of them and write the new bytes over it
  int pad = -1;
};

// Makes the update of l's file to contents now (old before), as the user
// nobody where the place wants it; answers "" or what failed.
std::string Make(const Layout &l, const Write &w, const std::string &old, const std::string &now) {
  if (AsNobody(l.place()) && getuid() == 0 && !BecomeNobody()) return "cannot become nobody";
  setenv("TMPDIR", l.tmp().c_str(), 1);
  if (l.place() == Place::kNew) y7::test::SweepMark();
  UpdatePlan plan;
  plan.read_former = w.keep || w.compare;
  plan.from_former = w.from_former;
  plan.pad = w.pad;
  Update u;
  if (const int err = u.Open(l.file(), plan)) return "open: " + std::to_string(err);
  if (w.compare && u.Former() != old) return "compared";
  if (const int err = u.Decide()) return "decide: " + std::to_string(err);
  std::string kept;
  if (w.keep)
    if (const int err = u.KeepFormer(&kept)) return "keep: " + std::to_string(err);
  if (WriteFully(u.Fd(), now.data(), now.size(), 0) != 0 || ftruncate(u.Fd(), static_cast<off_t>(now.size())) != 0)
    return "write";
  if (const int err = u.Commit()) {
    // What a writer says of it.
    u.PushSettled(err);
    return "commit: " + std::to_string(err) + " " + y7::test::TakeMessageText();
  }
  return "";
}

// Make as the body of a sweep: "" or what failed on standard error, and the
// exit status.
int MakeInChild(const Layout &l, const Write &w, const std::string &old, const std::string &now) {
  const std::string failed = Make(l, w, old, now);
  if (failed.empty()) return 0;
  if (write(2, failed.data(), failed.size()) < 0) return 2;
  return 1;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BaseModule.init(nullptr), 0);
    ExceptionClear();
    if (geteuid() != 0) GTEST_SKIP() << "makes files of root that the user nobody changes";
  }
};

// How each place is changed, and what is left: the new contents under the
// name (through a hard link too), the inode kept where the file is
// rewritten in place, the owner and mode of root's file, no work file
// anywhere; with keep, the next numbered copy of the old bytes.
TEST_F(UpdateTest, EachPlaceIsChangedAsItsWayWants) {
  const std::string old = Bytes(6000, 1), now = Bytes(9000, 2);
  const struct Case {
    Place place;
    Way way;
    Reason reason;
    bool keep;
  } cases[] = {
      {Place::kNew, Way::kNew, Reason::kNone, false},
      {Place::kReplace, Way::kReplace, Reason::kNone, true},
      {Place::kHardLink, Way::kInPlace, Reason::kHardLink, true},
      {Place::kSticky, Way::kInPlace, Reason::kSticky, false},
      {Place::kOwner, Way::kInPlace, Reason::kOwner, false},
      {Place::kNoFileBeside, Way::kInPlace, Reason::kNoFileBeside, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(PlaceName(c.place));
    Layout l(c.place);
    l.Reset(old);
    struct stat before {};
    stat(l.file().c_str(), &before);
    const std::string got = InChild(AsNobody(c.place), [&] {
      setenv("TMPDIR", l.tmp().c_str(), 1);
      UpdatePlan plan;
      plan.read_former = c.keep;
      Update u;
      std::string kept;
      if (u.Open(l.file(), plan) || u.Decide()) return std::string("failed");
      const std::string way = std::to_string(static_cast<int>(u.way())) + "/" + std::to_string(static_cast<int>(u.reason()));
      if ((c.keep && u.KeepFormer(&kept)) || WriteFully(u.Fd(), now.data(), now.size(), 0) || u.Commit()) return way + " failed";
      return way + " " + kept;
    });
    const std::string kept = c.keep ? l.file().string() + ".~2~" : "";
    EXPECT_EQ(got, std::to_string(static_cast<int>(c.way)) + "/" + std::to_string(static_cast<int>(c.reason)) + " " + kept);
    EXPECT_EQ(y7::test::ReadFile(l.file()), now);
    struct stat after {};
    ASSERT_EQ(stat(l.file().c_str(), &after), 0);
    if (c.way == Way::kInPlace) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (c.place != Place::kNew) {
      EXPECT_EQ(after.st_uid, 0u);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    }
    std::set<std::string> made{"f"};
    if (l.linked()) made.insert("twin");
    if (c.keep) made.insert("f.~2~");
    EXPECT_EQ(l.Made(), made);
    if (c.keep) {
      EXPECT_EQ(y7::test::ReadFile(kept), old);
    }
  }
}

// The numbers of the copies never wrap: with the largest one present, a
// copy cannot be kept and nothing is written.
TEST_F(UpdateTest, NumberedCopiesDoNotWrap) {
  Layout l(Place::kReplace);
  l.Reset("saved\n");
  y7::test::WriteFile(l.dir() / "f.~18446744073709551615~", "the last one\n");
  Update u;
  UpdatePlan plan;
  plan.read_former = true;
  ASSERT_EQ(u.Open(l.file(), plan), 0);
  ASSERT_EQ(u.Decide(), 0);
  std::string kept;
  EXPECT_EQ(u.KeepFormer(&kept), EOVERFLOW);
  EXPECT_EQ(kept, l.file().string() + ".~18446744073709551615~");
  u.Abandon();
  EXPECT_EQ(y7::test::ReadFile(l.file()), "saved\n");
  EXPECT_EQ(y7::test::ReadFile(l.dir() / "f.~18446744073709551615~"), "the last one\n");
  EXPECT_EQ(l.Made(), (std::set<std::string>{"f", "f.~18446744073709551615~"}));
}

// A file without an access list in a directory whose default list every
// new file there gets: replaced, it has no list either, so that who may read
// it stays as it was.
TEST_F(UpdateTest, AReplacementGainsNoAttributeTheFileLacks) {
  Layout l(Place::kReplace);
  l.Reset("plain\n");
  ASSERT_EQ(y7::test::Run("/usr/bin/setfacl", {"-d", "-m", "u:nobody:rw", l.dir().string()}).status, 0);
  y7::test::WriteFile(l.dir() / "probe", "");
  ASSERT_TRUE(y7::test::Attributes(l.dir() / "probe").count("system.posix_acl_access"))
      << "the directory's default list is not given to a new file: the test shows nothing";
  fs::remove(l.dir() / "probe");
  const auto before = y7::test::Attributes(l.file());
  ASSERT_FALSE(before.count("system.posix_acl_access"));
  Update u;
  ASSERT_EQ(u.Open(l.file(), {}), 0);
  ASSERT_EQ(u.Decide(), 0);
  EXPECT_EQ(u.way(), Way::kReplace);
  ASSERT_EQ(WriteFully(u.Fd(), "new\n", 4, 0), 0);
  ASSERT_EQ(u.Commit(), 0);
  EXPECT_EQ(y7::test::ReadFile(l.file()), "new\n");
  EXPECT_EQ(y7::test::Attributes(l.file()), before);
}

// A new file whose name another run takes before the commit: without
// over_taken the commit says so and changes nothing; the abandoned update
// removes its own work file, never the other run's file.
TEST_F(UpdateTest, AnAbandonedUpdateRemovesOnlyWhatItMade) {
  Layout l(Place::kNew);
  l.Reset("");
  Update u;
  ASSERT_EQ(u.Open(l.file(), {}), 0);
  ASSERT_EQ(u.Decide(), 0);
  ASSERT_EQ(WriteFully(u.Fd(), "ours\n", 5, 0), 0);
  y7::test::WriteFile(l.file(), "theirs\n");
  EXPECT_EQ(u.Commit(), EEXIST);
  u.Abandon();
  EXPECT_EQ(y7::test::ReadFile(l.file()), "theirs\n");
  EXPECT_EQ(l.Made(), std::set<std::string>{"f"});
}

// A new file whose name another run takes before the commit, with
// over_taken: a plain file like the one made is replaced after that run;
// a name that became a link stays a link, and a file with a second name or
// other permissions stays whole: nothing done.
TEST_F(UpdateTest, ANameTakenMeanwhileIsReplacedOnlyWhereTheNewFileKeepsAllOfIt) {
  enum class Taken { kFile, kLink, kHardLink, kMode };
  const struct {
    Taken taken;
    int status;
  } rows[] = {{Taken::kFile, 0}, {Taken::kLink, EEXIST}, {Taken::kHardLink, EEXIST}, {Taken::kMode, EEXIST}};
  for (const auto &row : rows) {
    SCOPED_TRACE(static_cast<int>(row.taken));
    Layout l(Place::kNew);
    l.Reset("");
    const fs::path other = l.dir() / "other";
    UpdatePlan plan;
    plan.over_taken = true;
    Update u;
    ASSERT_EQ(u.Open(l.file(), plan), 0);
    ASSERT_EQ(u.Decide(), 0);
    ASSERT_EQ(WriteFully(u.Fd(), "ours\n", 5, 0), 0);
    y7::test::WriteFile(other, "theirs\n");
    fs::permissions(other, fs::status(u.Work()).permissions());
    if (row.taken == Taken::kMode) fs::permissions(other, fs::perms::owner_read, fs::perm_options::remove);
    if (row.taken == Taken::kLink) {
      fs::create_symlink("other", l.file());
    } else if (row.taken == Taken::kHardLink) {
      fs::create_hard_link(other, l.file());
    } else {
      fs::rename(other, l.file());
    }
    EXPECT_EQ(u.Commit(), row.status);
    u.Abandon();
    EXPECT_EQ(y7::test::ReadFile(l.file()), row.status == 0 ? "ours\n" : "theirs\n");
    EXPECT_EQ(fs::is_symlink(l.file()), row.taken == Taken::kLink);
    if (row.taken == Taken::kLink || row.taken == Taken::kHardLink) {
      EXPECT_EQ(y7::test::ReadFile(other), "theirs\n");
    }
    std::set<std::string> left{"f"};
    if (row.taken == Taken::kLink || row.taken == Taken::kHardLink) left.insert("other");
    EXPECT_EQ(l.Made(), left);
  }
}

// Every mode of the transaction: the place of the file, the lengths before
// and after, what the writer asks; and whether the sweep of signals takes
// it (one of each way a file is changed and kept, within a page and
// beyond it: the others add nothing a signal finds).
struct Case {
  Place place;
  size_t old_size, new_size;
  Write write;
  bool signals = false;
};
const Case kCases[] = {
    {Place::kNew, 0, 1300, {}, true},
    {Place::kReplace, 1000, 1300, {}, true},
    {Place::kReplace, 6000, 4500, {.keep = true, .compare = true}, true},
    {Place::kReplace, 6000, 6000, {.from_former = true}},
    {Place::kHardLink, 1000, 1300, {}, true},
    {Place::kHardLink, 1300, 1000, {}},
    {Place::kHardLink, 1300, 1000, {.pad = '\n'}},
    {Place::kHardLink, 1000, 1000, {}},
    {Place::kHardLink, 6000, 9000, {}},
    {Place::kHardLink, 9000, 6000, {}, true},
    {Place::kHardLink, 6000, 6000, {.from_former = true}},
    {Place::kHardLink, 6000, 9000, {.keep = true, .compare = true}, true},
    {Place::kSticky, 6000, 9000, {}},
    {Place::kOwner, 9000, 1300, {}, true},
    {Place::kNoFileBeside, 1000, 1300, {}},
    {Place::kNoFileBeside, 6000, 9000, {}, true},
};

// A description of a case for the traces.
std::string Describe(const Case &c) {
  return std::string(PlaceName(c.place)) + ", " + std::to_string(c.old_size) + " to " + std::to_string(c.new_size) +
         " bytes" + (c.write.keep ? ", kept" : "") + (c.write.from_former ? ", from the former" : "") +
         (c.write.pad >= 0 ? ", padded" : "");
}

// The names in l's directories after a whole update of c.
std::set<std::string> AfterWhole(const Layout &l, const Case &c) {
  std::set<std::string> made{"f"};
  if (l.linked()) made.insert("twin");
  if (c.write.keep) made.insert("f.~2~");
  return made;
}

// Runs the update of c whole under sweep, from old to now: it succeeds,
// and leaves the new contents and what a whole update leaves. The calls it
// makes once it holds the lock (none where it failed).
std::vector<y7::test::Syscall> Whole(const y7::test::KillSweep &sweep, Layout &l, const Case &c,
                                     const std::string &old, const std::string &now) {
  l.Reset(old);
  int status = -1;
  std::vector<y7::test::Syscall> calls = sweep.List(&status);
  if (status != 0) {
    ADD_FAILURE() << "the whole update failed: " << InChild(false, [&] {
      l.Reset(old);
      return Make(l, c.write, old, now);
    });
    return {};
  }
  EXPECT_EQ(y7::test::ReadFile(l.file()), now);
  EXPECT_EQ(l.Made(), AfterWhole(l, c));
  return calls;
}

// One update in every mode, killed at each system call it makes once it
// holds the file's lock (a new file: once it starts), and a write of its
// cut to half before the kill. After each, the file is old or new or a
// named copy holds the old bytes, the others' files stay, and no kept copy
// is a second name of the file; the whole update leaves the new contents
// and nothing of its own.
TEST_F(UpdateTest, AKillAtEveryCallLeavesTheOldOrTheNewFile) {
  for (const Case &c : kCases) {
    const std::string old = Bytes(c.old_size, 3), now = Bytes(c.new_size, 4);
    SCOPED_TRACE(Describe(c));
    Layout l(c.place);
    const y7::test::KillSweep sweep([&] { return MakeInChild(l, c.write, old, now); });
    const std::vector<y7::test::Syscall> calls = Whole(sweep, l, c, old, now);
    ASSERT_GT(calls.size(), 3u);
    KillAtEach(sweep, calls, l, old, now, c.write.pad);
  }
}

// The same modes on a disk that fails: every call that writes once the
// update holds the lock fails with ENOSPC, and with EIO from there on
// (what would put the file back fails too); and SIGTERM at every call that
// changes a file, alone and with EIO from there on. After each: status 0 and the new file,
// or a failure said, the old file and nothing the run made; or a named
// copy that holds the old bytes, after one failed call only where the new
// contents are whole. The failures again where the file system cannot
// reserve (a loop-mounted ext2, or where none can be mounted, every
// reservation refused as there), for each way a file is changed.
TEST_F(UpdateTest, AFullOrFailingDiskOrASignalAtEveryCallLeavesTheOldOrTheNewFile) {
  y7::test::SmallFileSystem ext2("ext2", 16);
  for (const bool reserving : {true, false})
    for (const Case &c : kCases) {
      if (!reserving && !c.write.from_former && c.place != Place::kNew && c.new_size <= c.old_size) continue;
      const std::string old = Bytes(c.old_size, 3), now = Bytes(c.new_size, 4);
      SCOPED_TRACE(Describe(c) + (reserving ? "" : ", on a file system that cannot reserve"));
      Layout l(c.place, false, "f", reserving ? fs::path() : ext2.path());
      y7::test::KillSweep sweep([&] { return MakeInChild(l, c.write, old, now); });
      if (!reserving && ext2.path().empty()) sweep.ReserveNothing();
      const std::vector<y7::test::Syscall> calls = Whole(sweep, l, c, old, now);
      ASSERT_GT(calls.size(), 3u);
      FaultAtEach(sweep, calls, l, old, now, AfterWhole(l, c), reserving && c.signals, c.write.pad);
    }
}

}  // namespace
}  // namespace y7::io::test
