// The update transaction: how it changes a file in each place, what it
// keeps and removes, and a kill at every system call of it in every mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    {Place::kHardLink, 5000, 20000, {}},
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
// reservation refused as there), and on ext4 with a twentieth kept for
// root, for each way a file is changed that takes room.
TEST_F(UpdateTest, AFullOrFailingDiskOrASignalAtEveryCallLeavesTheOldOrTheNewFile) {
  y7::test::SmallFileSystem ext2("ext2", 16), ext4("ext4", 16, 5);
  const struct {
    const char *name;  // of the file system, where not the test's own (tmpfs)
    const y7::test::SmallFileSystem *disk;
  } disks[] = {{"", nullptr}, {"ext2", &ext2}, {"ext4 with a reserve for root", &ext4}};
  for (const auto &on : disks)
    for (const Case &c : kCases) {
      if (on.disk && ((!c.write.from_former && c.place != Place::kNew && c.new_size <= c.old_size) ||
                      (on.disk == &ext4 && on.disk->path().empty())))
        continue;
      const std::string old = Bytes(c.old_size, 3), now = Bytes(c.new_size, 4);
      SCOPED_TRACE(Describe(c) + (on.disk ? std::string(", on ") + on.name : ""));
      Layout l(c.place, false, "f", on.disk ? on.disk->path() : fs::path());
      y7::test::KillSweep sweep([&] { return MakeInChild(l, c.write, old, now); });
      if (on.disk == &ext2 && ext2.path().empty()) sweep.ReserveNothing();
      const std::vector<y7::test::Syscall> calls = Whole(sweep, l, c, old, now);
      ASSERT_GT(calls.size(), 3u);
      FaultAtEach(sweep, calls, l, old, now, AfterWhole(l, c), !on.disk && c.signals, c.write.pad);
    }
}

// The calls of a run listed by sweep that write to a file ("" for none), a
// name each: what may take room on a disk.
std::string WritingCalls(const std::vector<y7::test::Syscall> &calls) {
  std::string names;
  for (const y7::test::Syscall &c : calls)
    if (c.writes) names += c.name + " ";
  return names;
}

// A file of length KiB whose first held KiB are written (the rest a hole),
// flushed; made by root, for every user to write.
void MakeFile(const fs::path &p, uint64_t length, uint64_t held, char seed) {
  y7::test::WriteFile(p, Bytes(static_cast<size_t>(held << 10), seed));
  fs::resize_file(p, length << 10);
  fs::permissions(p, fs::perms(0666));
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  fsync(fd);
  close(fd);
}

// The small file systems of a test: the file's, and $TMPDIR's apart, of
// one type, each 8 MiB with a tenth of its blocks kept for root (but
// tmpfs, which keeps none), ext2's of 1 KiB blocks.
struct Disks {
  explicit Disks(const std::string &type)
      : type(type), file(type, 8, type == "tmpfs" ? 0 : 10, type == "ext2" ? 1024 : 0),
        tmp(type, 8, type == "tmpfs" ? 0 : 10, type == "ext2" ? 1024 : 0) {}
  std::string type;
  y7::test::SmallFileSystem file, tmp;
};

// A rewrite in place whose room (its work file, the file's growth with the
// holes it fills, the copy of its former bytes, beside it or in $TMPDIR)
// the disk lacks is refused before a block is taken, whatever the part
// that does not fit, on ext4 and ext2 with a tenth kept for root and on
// tmpfs, as root and as nobody: the free space is every user's, and where
// the blocks kept for root would have held it, the refusal says so. Each
// refused run makes no call that writes a file, and leaves the file as it
// was; the same run with a little more room is made whole. Sizes in KiB,
// the free space set between what all parts take and what they take
// without the smallest: a check that forgets any part lets the run go on.
TEST_F(UpdateTest, ARewriteInPlaceWithoutRoomTakesNoBlock) {
  const struct Row {
    const char *what;
    uint64_t old_len, held, new_len;  // the file's length and written KiB, the new contents'
    bool from_former;                 // a change of the file in place (y7calc): the work file a copy of it
    bool closed;                      // a directory nobody may write: the work file and the copy in $TMPDIR
    bool tmp_short;                   // $TMPDIR (a file system apart) is what lacks room
    unsigned parts;                   // what takes the room that lacks
  } rows[] = {
      {"the work file and the growth", 256, 256, 1536, false, false, false,
       Room::kWork | Room::kGrowth | Room::kCopy},
      {"the holes the growth fills", 1536, 256, 1536, false, false, false, Room::kWork | Room::kGrowth | Room::kCopy},
      {"the copy beside the file", 1024, 1024, 1280, false, false, false, Room::kWork | Room::kGrowth | Room::kCopy},
      {"the copy in $TMPDIR", 1024, 1024, 2048, false, false, true, Room::kCopy},
      {"the work file and the copy in $TMPDIR", 1024, 1024, 1024, false, true, true, Room::kWork | Room::kCopy},
      {"a change in place, from a copy", 1536, 256, 1536, true, false, false,
       Room::kWork | Room::kGrowth | Room::kCopy},
  };
  // Under the sanitizers, on the file system with a reserve for root only.
  for (const char *type : kKills ? std::vector<const char *>{"ext4", "ext2", "tmpfs"} : std::vector<const char *>{"ext4"}) {
    const Disks disks(type);
    if (disks.file.path().empty() || disks.tmp.path().empty()) GTEST_SKIP() << disks.file.why();
    const fs::path d = disks.file.path() / "d";
    for (const Row &row : rows)
      for (const bool nobody : {false, true})
        for (const bool fits : {false, true}) {
          // $TMPDIR beside the file, but where it is the one that lacks.
          const fs::path t = (row.tmp_short ? disks.tmp.path() : disks.file.path()) / "t";
          if (row.closed && !nobody) continue;  // root writes any directory
          SCOPED_TRACE(std::string(row.what) + " on " + type + (nobody ? ", as nobody" : ", as root") +
                       (fits ? ", with room" : ", without room"));
          for (const fs::path &p : {disks.file.path(), disks.tmp.path()})
            for (const auto &e : fs::directory_iterator(p))
              if (e.path().filename() != "lost+found" && e.path().filename() != "fill") fs::remove_all(e.path());
          fs::create_directory(d);
          fs::create_directory(t);
          fs::permissions(d, fs::perms(row.closed ? 0755 : 0777));
          fs::permissions(t, fs::perms(0777));
          MakeFile(d / "f", row.old_len, row.held, 1);
          if (!row.closed) fs::create_hard_link(d / "f", d / "twin");
          const std::string old = y7::test::ReadFile(d / "f"), now = Bytes(static_cast<size_t>(row.new_len << 10), 2);
          // What each part takes, in KiB: the work file (where not a copy
          // of the file yet), the growth, the copy.
          const uint64_t work = row.new_len, grow = row.new_len > row.held ? row.new_len - row.held : 0,
                         copy = row.old_len;
          // Where it lacks: the file's file system, or $TMPDIR's apart,
          // the file's then roomy but for the copy.
          const uint64_t total = !row.tmp_short ? work + grow + copy : row.closed ? work + copy : copy;
          const uint64_t least = !row.tmp_short ? std::min({work, grow, copy}) : row.closed ? std::min(work, copy) : copy;
          const uint64_t room = fits ? total + 256 : total - least / 2;
          disks.file.Fill(row.tmp_short ? (work + grow + copy / 2) << 10 : room << 10);
          disks.tmp.Fill(row.tmp_short ? room << 10 : 1 << 20);
          const uint64_t free = (row.tmp_short ? disks.tmp : disks.file).Free();
          const bool held_by_reserve = !fits && free + (row.tmp_short ? disks.tmp : disks.file).Kept() >= total << 10;
          auto body = [&]() -> std::string {
            if (nobody && !BecomeNobody()) return "cannot become nobody";
            setenv("TMPDIR", t.c_str(), 1);
            UpdatePlan plan;
            plan.from_former = row.from_former;
            Update u;
            if (const int err = u.Open((d / "f").string(), plan)) return "open: " + std::to_string(err);
            int err = u.Decide();
            if (err == 0 && !row.from_former) err = u.ReserveWork(now.size());
            if (fits) {
              if (err) return "refused: " + std::to_string(err);
              if (WriteFully(u.Fd(), now.data(), now.size(), 0) || ftruncate(u.Fd(), static_cast<off_t>(now.size())))
                return "write";
              if (const int err = u.Commit()) return "commit: " + std::to_string(err);
              return "";
            }
            if (err != ENOSPC) return "not refused: " + std::to_string(err);
            const Room r = LastRefusal();
            std::string wrong;
            if (r.Fits() || r.free != free) wrong += "the room is not the one that lacks; ";
            if (r.in_place != row.parts) wrong += "its parts are " + std::to_string(r.in_place) + "; ";
            if (r.where != (row.tmp_short ? t.string() : "")) wrong += "it lacks on " + r.where + "; ";
            if (r.HeldByReserve() != held_by_reserve) wrong += "the reserve for root is said wrongly; ";
            if (r.HeldByReserve() != !ReserveNote().empty()) wrong += "the note of the reserve is wrong; ";
            return wrong;
          };
          // Traced, its calls listed; under the sanitizers, whose forks cost
          // several times as much, only run: the room it says was free then
          // shows that it took none first.
          if (kKills) {
            const y7::test::KillSweep sweep([&] { return body().empty() ? 0 : 1; });
            int status = -1;
            const std::vector<y7::test::Syscall> calls = sweep.List(&status);
            if (!fits) {
              EXPECT_EQ(WritingCalls(calls), "") << "a refused run took room on the disk";
            }
            if (status != 0) {
              ADD_FAILURE() << InChild(false, [&] {
                MakeFile(d / "f", row.old_len, row.held, 1);
                return body();
              });
              continue;
            }
          } else if (const std::string wrong = InChild(false, body); !wrong.empty()) {
            ADD_FAILURE() << wrong;
            continue;
          }
          if (fits) {
            EXPECT_EQ(y7::test::ReadFile(d / "f"), now);
          } else {
            EXPECT_TRUE(y7::test::ReadFile(d / "f") == old);
          }
          std::set<std::string> names;
          for (const fs::path &p : {d, t})
            for (const auto &e : fs::directory_iterator(p)) names.insert(e.path().filename().string());
          const std::set<std::string> made = row.closed ? std::set<std::string>{"f"} : std::set<std::string>{"f", "twin"};
          EXPECT_EQ(names, made);
        }
  }
}

// The blocks a file takes, as the file system counts them (st_blocks).
uint64_t Taken(const fs::path &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// What BlockBytes and Growth count of a file is never less than what the
// file system takes for it (st_blocks), and at most three blocks more: on
// ext2 of 1 KiB blocks, which takes blocks of its own to point to a file's
// beyond the twelfth, files of lengths around each place where it starts
// one (the first block of pointers, the first of the second level, ...),
// dense and with a hole after their first half that the growth fills; on
// tmpfs, the pages alone.
TEST_F(UpdateTest, BlockCountsNeverFallShortOfTheFileSystems) {
  for (const char *type : {"ext2", "tmpfs"}) {
    const y7::test::SmallFileSystem disk(type, 8, 0, 1024);
    if (disk.path().empty()) GTEST_SKIP() << disk.why();
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(disk.path().c_str(), &vfs), 0);
    const uint64_t block = vfs.f_frsize;
    const bool pointers = std::string(type) == "ext2";
    for (const uint64_t n : {1, 12, 13, 14, 267, 268, 269, 270, 1026, 1500})
      for (const bool holes : {false, true}) {
        SCOPED_TRACE(std::string(type) + ", " + std::to_string(n) + " blocks" + (holes ? ", the second half a hole" : ""));
        const fs::path p = disk.path() / "f";
        const uint64_t first = holes ? n / 2 : n;
        MakeFile(p, n * block >> 10 ? n * block >> 10 : 1, first * block >> 10, 5);
        if (n * block < 1024) fs::resize_file(p, n * block);
        const uint64_t before = Taken(p);
        const int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint64_t growth = Growth(fd, n * block, pointers);
        const std::string rest = Bytes(static_cast<size_t>((n - first) * block), 6);
        ASSERT_EQ(WriteFully(fd, rest.data(), rest.size(), first * block), 0);
        fsync(fd);
        close(fd);
        const uint64_t after = Taken(p);
        EXPECT_GE(BlockBytes(n * block, block, pointers), after);
        EXPECT_LE(BlockBytes(n * block, block, pointers), after + 3 * block);
        EXPECT_GE(growth, after - before);
        EXPECT_LE(growth, after - before + 3 * block);
        fs::remove(p);
      }
  }
}

// A new file on ext2 of 1 KiB blocks with 1030 of them free, of 1026 blocks
// of data and five that point to them: refused before a block is taken;
// with 1032 free, made whole.
TEST_F(UpdateTest, AFileOneBlockOfPointersBeyondTheFreeSpaceIsRefused) {
  const y7::test::SmallFileSystem disk("ext2", 8, 0, 1024);
  if (disk.path().empty()) GTEST_SKIP() << disk.why();
  const uint64_t length = 1026 * 1024;
  for (const uint64_t free : {1032, 1030}) {
    SCOPED_TRACE(std::to_string(free) + " blocks free");
    fs::remove(disk.path() / "f");
    ASSERT_TRUE(disk.FillTo(free * 1024)) << disk.Free() << " bytes free";
    const int fd = open((disk.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int err = Reserve(fd, length);
    if (free == 1030) {
      EXPECT_EQ(err, ENOSPC);
      EXPECT_EQ(disk.Free(), free * 1024);
      EXPECT_EQ(LastRefusal().need, 1032u * 1024);
    } else {
      EXPECT_EQ(err, 0);
      const std::string data = Bytes(length, 7);
      EXPECT_EQ(WriteFully(fd, data.data(), data.size(), 0), 0);
      EXPECT_EQ(fsync(fd), 0);
    }
    close(fd);
  }
}

// The blocks a file system keeps for root are no one's room: on ext4 with a
// tenth kept, 512 KiB free to every user, a new file of 1 MiB is refused as
// root as it is as nobody, before a block is taken, saying what the
// reserve would have held; one of 256 KiB is made.
TEST_F(UpdateTest, TheBlocksKeptForRootAreNoRunsRoom) {
  const y7::test::SmallFileSystem disk("ext4", 8, 10);
  if (disk.path().empty()) GTEST_SKIP() << disk.why();
  const fs::path d = disk.Shared("d");
  disk.Fill(512 << 10);
  const uint64_t free = disk.Free(), kept = disk.Kept();
  ASSERT_GT(kept, uint64_t{1} << 19) << "the file system keeps too little for root: the test shows nothing";
  for (const bool nobody : {false, true})
    for (const uint64_t length : {uint64_t{1} << 20, uint64_t{1} << 18}) {
      SCOPED_TRACE(std::to_string(length) + " bytes" + (nobody ? ", as nobody" : ", as root"));
      const std::string want = length > free ? " (" + std::to_string(length) + " bytes needed, " + std::to_string(free) +
                                                   " bytes free to all users, " + std::to_string(kept) +
                                                   " more kept for root)"
                                             : "";
      auto body = [&]() -> std::string {
        if (nobody && !BecomeNobody()) return "cannot become nobody";
        y7::test::SweepMark();
        const int fd = open((d / "f").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return "open";
        const int err = Reserve(fd, length);
        close(fd);
        unlink((d / "f").c_str());
        if (err != (want.empty() ? 0 : ENOSPC)) return "reserved: " + std::to_string(err);
        return ReserveNote() == want ? "" : "said: " + ReserveNote();
      };
      const y7::test::KillSweep sweep([&] { return body().empty() ? 0 : 1; });
      int status = -1;
      const std::vector<y7::test::Syscall> calls = sweep.List(&status);
      EXPECT_EQ(status, 0) << InChild(false, body);
      if (!want.empty()) {
        EXPECT_EQ(WritingCalls(calls), "") << "a refused file took room on the disk";
      }
      EXPECT_EQ(disk.Free(), free);
    }
}

// A copy of the former bytes with no room (KeepFormer, as writers of
// series files keep one): refused before a block is taken, whether the
// bytes are held in memory or copied from the file, on ext4, ext2 and
// tmpfs; the file stays, and nothing of the copy.
TEST_F(UpdateTest, ACopyWithoutRoomTakesNoBlock) {
  for (const char *type : {"ext4", "ext2", "tmpfs"}) {
    const y7::test::SmallFileSystem disk(type, 8, 0, std::string(type) == "ext2" ? 1024 : 0);
    if (disk.path().empty()) GTEST_SKIP() << disk.why();
    MakeFile(disk.path() / "f", 1024, 1024, 8);
    const std::string old = y7::test::ReadFile(disk.path() / "f");
    disk.Fill(512 << 10);
    for (const bool held : {true, false}) {
      SCOPED_TRACE(std::string(type) + (held ? ", the bytes held" : ", copied from the file"));
      auto body = [&]() -> std::string {
        UpdatePlan plan;
        plan.read_former = held;
        Update u;
        if (u.Open((disk.path() / "f").string(), plan) || u.Decide()) return "failed";
        std::string kept;
        const int err = u.KeepFormer(&kept);
        return err == ENOSPC && LastRefusal().need >= old.size() ? "" : "kept: " + std::to_string(err);
      };
      const y7::test::KillSweep sweep([&] { return body().empty() ? 0 : 1; });
      int status = -1;
      const std::vector<y7::test::Syscall> calls = sweep.List(&status);
      EXPECT_EQ(status, 0) << InChild(false, body);
      EXPECT_EQ(WritingCalls(calls), "") << "a copy refused took room on the disk";
      EXPECT_TRUE(y7::test::ReadFile(disk.path() / "f") == old);
      std::set<std::string> names;
      for (const auto &e : fs::directory_iterator(disk.path())) names.insert(e.path().filename().string());
      names.erase("lost+found");
      EXPECT_EQ(names, (std::set<std::string>{"f", "fill"}));
    }
  }
}

}  // namespace
}  // namespace y7::io::test
