// Tilt-file meta data: writes that replace the file whole or not at all,
// the image-count check, the pending state, and a file that another program
// changed since it was read.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "anglefile_testutil.h"
#include "y7/message.h"
#include "y7/reconio.h"

namespace {

namespace fs = std::filesystem;
using y7::anglefile_test::ReadText;
using y7::anglefile_test::TakeErrors;
using y7::anglefile_test::WriteText;
using y7::test::ReadFile;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kSeries[] =
    "TILT SERIES s\n"
    "AXIS TILT AZIMUTH 5\n"
    "IMAGE 1 TILT ANGLE -10 ORIGIN [1 2]\n"
    "IMAGE 2 TILT ANGLE 10 ORIGIN [3 4]\n"
    "END\n";

struct MetaDeleter {
  void operator()(Tomometa *m) const { TomometaDestroy(m); }
};
using Meta = std::unique_ptr<Tomometa, MetaDeleter>;

class TomometaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    TomometaModule.init(nullptr);
    ExceptionClear();
  }
  // Files in the directory besides the given one (leftover temporaries).
  static int Others(const fs::path &dir, const fs::path &keep) {
    int n = 0;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path() != keep) ++n;
    return n;
  }
};

TEST_F(TomometaTest, WriteReplacesTheFileWithTheSeriesAndKeepsItsMode) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  WriteFile(path, "old contents\n");
  ::chmod(path.c_str(), 0640);
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  t->geom[1].rotation = 2.5;
  Meta m(TomometaCreate(path.c_str(), nullptr));
  ASSERT_TRUE(m);
  EXPECT_STREQ(TomometaPath(m.get()), path.c_str());
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_EQ(ReadFile(path), WriteText(t.get()));
  auto back = ReadText(ReadFile(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->geom[1].rotation, 2.5);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Others(dir.path(), path), 0);
}

TEST_F(TomometaTest, AnImageCountOtherThanTheSeriesIsRefusedAndNothingWritten) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  WriteFile(path, "old\n");
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages + 1), 0x108u);
  EXPECT_EQ(ReadFile(path), "old\n");
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0x108u);
}

TEST_F(TomometaTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "taken";
  fs::create_directory(path);
  WriteFile(path / "inside", "x");
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0x10du);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ReadFile(path / "inside"), "x");
  EXPECT_EQ(Others(dir.path(), path), 0);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(path.string()), std::string::npos) << errors[0].message;
}

TEST_F(TomometaTest, AMissingDirectoryFailsWithThePath) {
  TempDir dir;
  const fs::path path = dir / "no" / "s.tlt";
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_NE(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_EQ(TakeErrors().size(), 1u);
}

// Runs fn in a child process as the user nobody (group nogroup, no other
// groups) and answers what it returns.
std::string AsNobody(const std::function<std::string()> &fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out =
        ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "cannot become nobody";
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The messages of a write of series t to path, one per line.
std::string WriteMessages(const fs::path &path, const Anglefile *t, bool keep = false) {
  Meta m(TomometaCreate(path.c_str(), nullptr));
  if (keep) TomometaKeepFormer(m.get());
  std::string out = TomometaWrite(m.get(), t, 0, t->nimages) == 0 ? "" : "failed\n";
  for (const auto &e : TakeErrors()) out += e.message + "\n";
  return out;
}

// A failure names what is wrong, never the temporary file the tilt file is
// written through, and says why: the tilt file, or the directory that lets
// no new file be made beside it (where the tilt file itself may be
// writable). A failure changes nothing.
TEST_F(TomometaTest, FailuresNameTheFileOrDirectoryThatIsWrong) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a part as the user nobody";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  auto t = ReadText(kSeries);
  fs::create_directory(dir / "taken");
  WriteFile(dir / "taken" / "inside", "x");
  fs::create_directory(dir / "locked");
  WriteFile(dir / "locked" / "open.tlt", "writable by all\n");
  ::chmod((dir / "locked" / "open.tlt").c_str(), 0666);
  WriteFile(dir / "locked" / "closed.tlt", "readable by root\n");
  ::chmod((dir / "locked" / "closed.tlt").c_str(), 0600);
  ::chmod((dir / "locked").c_str(), 0555);
  const std::string locked = (dir / "locked").string();
  struct Case {
    fs::path path;
    bool as_nobody;
    std::string message;
  } cases[] = {
      {dir / "no" / "s.tlt", false, "cannot open file, " + (dir / "no" / "s.tlt").string() + ": no such file or directory"},
      {dir / "taken", false, "write failure, " + (dir / "taken").string() + ": is a directory"},
      {dir / "locked" / "new.tlt", true,
       "write failure, directory " + locked + ": permission denied (" + locked + "/new.tlt is written through a new file beside it)"},
      {dir / "locked" / "open.tlt", true,
       "write failure, directory " + locked + ": permission denied (" + locked + "/open.tlt is written through a new file beside it)"},
      {dir / "locked" / "closed.tlt", true, "cannot open file, " + locked + "/closed.tlt: permission denied"},
  };
  const std::string open_before = ReadFile(dir / "locked" / "open.tlt");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string got = c.as_nobody ? AsNobody([&] { return WriteMessages(c.path, t.get()); })
                                        : WriteMessages(c.path, t.get());
    EXPECT_EQ(got, "failed\n" + c.message + "\n");
  }
  EXPECT_EQ(ReadFile(dir / "taken" / "inside"), "x");
  EXPECT_EQ(ReadFile(dir / "locked" / "open.tlt"), open_before);
  EXPECT_EQ(Others(dir / "locked", dir / "locked" / "open.tlt"), 1);  // closed.tlt
  EXPECT_FALSE(fs::exists(dir / "no"));
  ::chmod((dir / "locked").c_str(), 0755);
}

// The file a write leaves is the one an in-place change would: a symbolic
// link stays a link and its target is written; the owner, group and mode
// stay; a file with another hard link is written in place, as is one whose
// owner the writing user cannot give a new file.
TEST_F(TomometaTest, AWriteLeavesTheFileAsAnInPlaceChangeWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users are made by root";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  const std::string text = WriteText(t.get());
  struct Case {
    const char *what;
    std::function<void()> make;  // makes s.tlt, or the file it stands for, with "old\n"
    fs::path file;               // the file that holds the series then
    uid_t uid;
    mode_t mode;
    bool same_inode;
    bool as_nobody;
  } cases[] = {
      {"a link", [&] { fs::create_directory(dir / "sub"); WriteFile(dir / "sub" / "real.tlt", "old\n");
                       fs::create_symlink("sub/real.tlt", dir / "s.tlt"); },
       dir / "sub" / "real.tlt", 0, 0644, false, false},
      {"another owner", [&] { WriteFile(dir / "s.tlt", "old\n"); ::chown((dir / "s.tlt").c_str(), 65534, 65534);
                              ::chmod((dir / "s.tlt").c_str(), 0600); },
       dir / "s.tlt", 65534, 0600, false, false},
      {"a hard link", [&] { WriteFile(dir / "s.tlt", "old\n"); fs::create_hard_link(dir / "s.tlt", dir / "other.tlt"); },
       dir / "other.tlt", 0, 0644, true, false},
      {"an owner nobody cannot give", [&] { WriteFile(dir / "s.tlt", "old\n"); ::chmod((dir / "s.tlt").c_str(), 0666); },
       dir / "s.tlt", 0, 0666, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    c.make();
    ::chmod(c.file.c_str(), c.mode);
    struct stat before {};
    ASSERT_EQ(::stat(c.file.c_str(), &before), 0);
    const std::string got = c.as_nobody ? AsNobody([&] { return WriteMessages(dir / "s.tlt", t.get()); })
                                        : WriteMessages(dir / "s.tlt", t.get());
    EXPECT_EQ(got, "");
    EXPECT_EQ(ReadFile(c.file), text);
    EXPECT_EQ(ReadFile(dir / "s.tlt"), text);
    struct stat after {};
    ASSERT_EQ(::stat(c.file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.uid);
    EXPECT_EQ(after.st_gid, c.uid);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
    struct stat link {};
    ASSERT_EQ(::lstat((dir / "s.tlt").c_str(), &link), 0);
    EXPECT_EQ(S_ISLNK(link.st_mode), std::string(c.what) == "a link");
    for (const auto &e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".y7tmp")) << e.path();
  }
}

// Former contents that cannot be kept stop the write: the tilt file stays
// as it was, the message names the copy that could not be made and why.
TEST_F(TomometaTest, FormerContentsThatCannotBeKeptStopTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a part as the user nobody";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  auto t = ReadText(kSeries);
  // Written in place (another hard link), in a directory that takes no
  // new file from nobody.
  fs::create_directory(dir / "ro");
  WriteFile(dir / "ro" / "s.tlt", "saved alignment\n");
  fs::create_hard_link(dir / "ro" / "s.tlt", dir / "ro" / "twin.tlt");
  ::chmod((dir / "ro" / "s.tlt").c_str(), 0666);
  ::chmod((dir / "ro").c_str(), 0555);
  const std::string path = (dir / "ro" / "s.tlt").string();
  EXPECT_EQ(AsNobody([&] { return WriteMessages(path, t.get(), true); }),
            "failed\nwrite failure, " + path + ".~1~: permission denied; the former contents cannot be kept, so " +
                path + " is left as it was\n");
  EXPECT_EQ(ReadFile(path), "saved alignment\n");
  EXPECT_EQ(Others(dir / "ro", dir / "ro" / "s.tlt"), 1);  // twin.tlt
  ::chmod((dir / "ro").c_str(), 0755);
}

// A series file of more than a page rewritten in place (another hard link)
// in a directory that takes no file from the user: its former contents are
// kept in $TMPDIR while it is rewritten, which standard error names, and
// the copy goes once the new series is whole.
TEST_F(TomometaTest, FormerContentsGoToTmpWhereTheDirectoryTakesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a part as the user nobody";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directory(dir / "ro");
  fs::create_directory(dir / "tmp");
  fs::permissions(dir / "tmp", fs::perms::all);
  std::string many = "TILT SERIES s\nAXIS TILT AZIMUTH 5\n";
  for (int k = 1; k <= 80; ++k)
    many += "IMAGE " + std::to_string(k) + " TILT ANGLE " + std::to_string(k - 40) + " ORIGIN [1 2]\n";
  auto t = ReadText(many + "END\n");
  ASSERT_TRUE(t);
  const std::string text = WriteText(t.get());
  ASSERT_GT(text.size(), 4096u);
  const std::string old(text.size() - 100, 'x');
  WriteFile(dir / "ro" / "s.tlt", old);
  fs::create_hard_link(dir / "ro" / "s.tlt", dir / "ro" / "twin.tlt");
  ::chmod((dir / "ro" / "s.tlt").c_str(), 0666);
  ::chmod((dir / "ro").c_str(), 0555);
  const std::string path = (dir / "ro" / "s.tlt").string();
  const std::string got = AsNobody([&] {
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    std::string said;
    MessageObserve([](const char *text, void *d) { *static_cast<std::string *>(d) += text; }, &said);
    const std::string failed = WriteMessages(path, t.get());
    MessageObserve(nullptr, nullptr);
    return failed + said;
  });
  const std::string prefix = "p: " + path + " is rewritten in place; until that is done, its former contents are kept in " +
                             (dir / "tmp").string() + "/s.tlt.former-";
  EXPECT_TRUE(got.starts_with(prefix) && got.ends_with("\n") && got.size() == prefix.size() + 7) << got;
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(ReadFile(dir / "ro" / "twin.tlt"), text);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_EQ(Others(dir / "ro", dir / "ro" / "s.tlt"), 1);  // twin.tlt
  ::chmod((dir / "ro").c_str(), 0755);
}

TEST_F(TomometaTest, PendingFollowsChangesUntilWritten) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  auto t = ReadText(kSeries);
  Meta read(TomometaCreate(path.c_str(), t.get()));
  EXPECT_EQ(TomometaPending(read.get(), t.get()), 0);
  t->geom[0].origin[0] = 7;
  EXPECT_NE(TomometaPending(read.get(), t.get()), 0);
  ASSERT_EQ(TomometaWrite(read.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_EQ(TomometaPending(read.get(), t.get()), 0);
  // A handle made without a series knows nothing of the file: pending.
  Meta blank(TomometaCreate(path.c_str(), nullptr));
  EXPECT_NE(TomometaPending(blank.get(), t.get()), 0);
}

// A tilt file that another program changed after this one read it (or
// last wrote it) is never written over: the write is refused with its own
// code, naming the file, and leaves the directory as it was. The comparison
// is of bytes, not times: the same bytes written again, or a file removed,
// let the write go on; a handle that never looked (a series made anew)
// writes as before.
TEST_F(TomometaTest, AFileAnotherProgramChangedIsNotWrittenOver) {
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  t->geom[0].origin[0] = 7;
  const std::string ours = WriteText(t.get());
  constexpr char kOld[] = "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 TILT ANGLE -10\nEND\n";
  constexpr char kTheirs[] = "TILT SERIES s\nAXIS TILT AZIMUTH 5\nIMAGE 1 TILT ANGLE -9.5\nEND\n";
  struct Case {
    const char *what;
    const char *before;                       // the file when looked at (nullptr: none)
    std::function<void(const fs::path &)> other;  // what another program does then
    bool look;
    bool refused;
  } cases[] = {
      {"nobody else wrote", kOld, [](const fs::path &) {}, true, false},
      {"another program rewrote it", kOld, [&](const fs::path &p) { WriteFile(p, kTheirs); }, true, true},
      {"the same length, other bytes", kOld,
       [&](const fs::path &p) { std::string x = kOld; x[x.find("-10")] = '+'; WriteFile(p, x); }, true, true},
      {"another program made it", nullptr, [&](const fs::path &p) { WriteFile(p, kTheirs); }, true, true},
      {"the same bytes again, later", kOld,
       [&](const fs::path &p) {
         WriteFile(p, kOld);
         const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
       },
       true, false},
      {"another program removed it", kOld, [](const fs::path &p) { fs::remove(p); }, true, false},
      {"never looked at", kOld, [&](const fs::path &p) { WriteFile(p, kTheirs); }, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "s.tlt";
    if (c.before) WriteFile(path, c.before);
    Meta m(TomometaCreate(path.c_str(), nullptr));
    if (c.look) {
      ASSERT_EQ(TomometaLook(m.get()), 0u);
    }
    c.other(path);
    const std::string there = fs::exists(path) ? ReadFile(path) : "";
    const uint32_t status = TomometaWrite(m.get(), t.get(), 0, t->nimages);
    const auto errors = TakeErrors();
    if (c.refused) {
      EXPECT_EQ(status, static_cast<uint32_t>(E_TOMOMETA_CHANGED));
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, static_cast<uint32_t>(E_TOMOMETA_CHANGED));
      EXPECT_EQ(errors[0].message,
                "tilt file changed by another program since it was read, " + path.string() + "; it is left as it was");
      EXPECT_EQ(ReadFile(path), there);
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(ReadFile(path), ours);
    }
    EXPECT_EQ(Others(dir.path(), path), 0);
    EXPECT_STREQ(TomometaKept(m.get()), "");
  }
}

// A handle of the tilt file path, written with kSeries (t, as read), that
// has looked at it.
Meta Looked(const fs::path &path, const Anglefile *t) {
  WriteFile(path, kSeries);
  Meta m(TomometaCreate(path.c_str(), t));
  EXPECT_EQ(TomometaLook(m.get()), 0u);
  return m;
}

// After a write, the next write compares with what that write left: a
// second program's change in between is refused; without one it goes on.
// The comparison is made under the file's lock: a program that holds the
// lock and replaces the file while the write waits for it is seen.
TEST_F(TomometaTest, AWriteComparesWithWhatTheLastWriteLeftUnderTheLock) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  Meta m = Looked(path, t.get());
  t->geom[0].origin[0] = 7;
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  t->geom[0].origin[0] = 8;
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u) << "its own write counted as another's";
  const std::string ours = ReadFile(path);

  auto lock = std::make_unique<y7::test::FileLock>(path);
  t->geom[0].origin[0] = 9;
  auto write = std::async(std::launch::async, [&] { return TomometaWrite(m.get(), t.get(), 0, t->nimages); });
  ASSERT_TRUE(lock->AwaitWaiters(1, 20)) << "the write does not wait for the lock";
  // The other program, holding the lock, replaces the file as a remake does.
  WriteFile(dir / "theirs", "TILT SERIES other\nEND\n");
  fs::rename(dir / "theirs", path);
  lock.reset();
  EXPECT_EQ(write.get(), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
  TakeErrors();
  EXPECT_EQ(ReadFile(path), "TILT SERIES other\nEND\n");
  EXPECT_NE(ours, ReadFile(path));
  EXPECT_EQ(Others(dir.path(), path), 0);
}

// Asked to, a write goes over another program's file: what the file holds
// is kept first under the next numbered name, which TomometaKept names and
// standard error does not; later writes compare with what this one wrote.
// Asked once, it is asked for one write only.
TEST_F(TomometaTest, OverwriteKeepsTheOtherProgramsFileAsANumberedCopy) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  WriteFile(dir / "s.tlt.~1~", "kept by an earlier remake\n");
  Meta m = Looked(path, t.get());
  const std::string theirs = "TILT SERIES theirs\nEND\n";
  WriteFile(path, theirs);
  t->geom[1].origin[1] = 5;
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
  TakeErrors();

  std::string said;
  MessageObserve([](const char *text, void *d) { *static_cast<std::string *>(d) += text; }, &said);
  ASSERT_EQ(TomometaOverwrite(m.get(), 1), 0u);
  const uint32_t status = TomometaWrite(m.get(), t.get(), 0, t->nimages);
  MessageObserve(nullptr, nullptr);
  ASSERT_EQ(status, 0u) << TakeErrors().size();
  EXPECT_EQ(ReadFile(path), WriteText(t.get()));
  EXPECT_STREQ(TomometaKept(m.get()), (path.string() + ".~2~").c_str());
  EXPECT_EQ(ReadFile(dir / "s.tlt.~2~"), theirs);
  EXPECT_EQ(ReadFile(dir / "s.tlt.~1~"), "kept by an earlier remake\n");
  EXPECT_EQ(said, "");

  // Nothing changed since: the next write goes on and keeps nothing.
  t->geom[1].origin[1] = 6;
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_STREQ(TomometaKept(m.get()), "");
  EXPECT_FALSE(fs::exists(dir / "s.tlt.~3~"));
  // Another change: refused again, as the permission went with its write;
  // so is one after a permission given and taken back.
  WriteFile(path, theirs);
  t->geom[1].origin[1] = 7;
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
  TomometaOverwrite(m.get(), 1);
  TomometaOverwrite(m.get(), 0);
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
  TakeErrors();
  EXPECT_EQ(ReadFile(path), theirs);
  EXPECT_FALSE(fs::exists(dir / "s.tlt.~3~"));
}

// The raw tilt file a series comes from is never written through the
// series' tilt file, whatever link made the tilt file the raw one after the
// handle was made, whatever the raw file holds (the very bytes last seen in
// the tilt file too) and whatever the write was asked: it is refused,
// naming both, and nothing changes. A link to another file is written
// through as ever.
TEST_F(TomometaTest, TheRawTiltFileIsNeverWritten) {
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  const std::string seen = kSeries;  // what Looked leaves in the tilt file
  t->geom[0].origin[0] = 7;
  const std::string ours = WriteText(t.get());
  enum class Asked { plain, overwrite, remake };
  const struct Case {
    const char *what;
    bool symbolic, same_bytes;
    Asked asked;
    bool raw;  // the link goes to the raw tilt file
  } cases[] = {
      {"symbolic link, the bytes last seen", true, true, Asked::plain, true},
      {"hard link, the bytes last seen", false, true, Asked::plain, true},
      {"symbolic link, other bytes, asked to go over them", true, false, Asked::overwrite, true},
      {"hard link, other bytes, a series made anew", false, false, Asked::remake, true},
      {"symbolic link to another file", true, true, Asked::plain, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "s.tlt", raw = dir / "raw.tlt", other = dir / "other.tlt";
    Meta m = Looked(path, t.get());
    ASSERT_EQ(TomometaSetRaw(m.get(), raw.c_str()), 0u);
    EXPECT_STREQ(TomometaRaw(m.get()), raw.c_str());
    const std::string before = c.same_bytes ? seen : "TILT SERIES raw\nEND\n";
    WriteFile(raw, before);
    WriteFile(other, before);
    const fs::path to = c.raw ? raw : other;
    fs::remove(path);
    if (c.symbolic)
      fs::create_symlink(to, path);
    else
      fs::create_hard_link(to, path);
    if (c.asked == Asked::overwrite) TomometaOverwrite(m.get(), 1);
    if (c.asked == Asked::remake) TomometaKeepFormer(m.get());
    const uint32_t status = TomometaWrite(m.get(), t.get(), 0, t->nimages);
    const auto errors = TakeErrors();
    EXPECT_EQ(fs::is_symlink(path), c.symbolic);
    EXPECT_EQ(Others(dir.path(), path), 2);  // the two files, no copy, no temporary
    if (!c.raw) {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(ReadFile(other), ours);
      EXPECT_EQ(ReadFile(raw), before);
      continue;
    }
    EXPECT_EQ(status, static_cast<uint32_t>(E_TOMOMETA_RAW));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "series file is the raw tilt file, " + path.string() + " (the same file as " +
                                     raw.string() + ", which is only ever read); it is left as it was");
    EXPECT_EQ(ReadFile(raw), before);
    EXPECT_STREQ(TomometaKept(m.get()), "");
  }
}

TEST_F(TomometaTest, BadArgumentsArePushed) {
  EXPECT_EQ(TomometaCreate(nullptr, nullptr), nullptr);
  EXPECT_EQ(TomometaCreate("", nullptr), nullptr);
  EXPECT_EQ(TomometaWrite(nullptr, nullptr, 0, 0), 0x108u);
  EXPECT_EQ(TomometaLook(nullptr), 0x108u);
  EXPECT_EQ(TomometaHolds(nullptr, nullptr), 0x108u);
  EXPECT_EQ(TomometaOverwrite(nullptr, 1), 0x108u);
  EXPECT_EQ(TomometaKept(nullptr), nullptr);
  EXPECT_EQ(TomometaSetRaw(nullptr, "raw.tlt"), 0x108u);
  EXPECT_EQ(TomometaRaw(nullptr), nullptr);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 7u);
  for (const auto &e : errors) EXPECT_EQ(e.code, 0x108u);
}

}  // namespace

namespace {

// The series file written in place by the program seriesfile_write (as the
// GUI's Save writes it, or with "keep" as newseries does), stopped at the
// interposer's rules: old and new series of a length chosen against the
// page, whose one write a kill cannot cut short.
class InPlaceWrite : public ::testing::Test {
 protected:
  // A tilt file of n images.
  static std::string Series(int n, double shift) {
    std::string s = "TILT SERIES s\nAXIS TILT AZIMUTH 5\n";
    for (int k = 1; k <= n; ++k)
      s += "IMAGE " + std::to_string(k) + " TILT ANGLE " + std::to_string(k - n / 2) + " ORIGIN [" +
           std::to_string(k + shift) + " 2.5]\n";
    return s + "END\n";
  }
  y7::test::RunResult Write(const std::string &source, const std::string &rules, bool keep, bool count = false) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const char *lib = std::getenv("Y7_LIB_DIR");
    opt.env["LD_PRELOAD"] = (fs::path(lib ? lib : "") / "liby7interpose.so").string();
    const char *asan = std::getenv("ASAN_OPTIONS");
    opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    opt.env["TMPDIR"] = (dir_ / "tmp").string();
    if (!rules.empty()) opt.env["Y7_INTERPOSE"] = rules;
    if (count) opt.env["Y7_INTERPOSE_COUNT"] = (dir_ / "counts").string();
    std::vector<std::string> args{source, "s.tlt"};
    if (keep) args.push_back("keep");
    return y7::test::Run(y7::test::Helper("seriesfile_write"), args, opt);
  }
  long Count(const std::string &call) {
    const std::string text = ReadFile(dir_ / "counts");
    const size_t at = text.find(call + " ");
    fs::remove(dir_ / "counts");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + call.size() + 1));
  }
  // The series the file holds, as the reader reads it; "" when it does not
  // open.
  std::string Opened(const fs::path &p) {
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const y7::test::RunResult r = y7::test::Run("anglefile", {p.string()}, opt);
    return r.status == 0 ? r.out : "";
  }
  // The names in the directory but the tilt files the test wrote.
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
    for (const char *mine : {"old.tlt", "new.tlt", "tmp", "counts"}) names.erase(mine);
    return names;
  }
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    fs::create_directory(dir_ / "tmp");
  }
  TempDir dir_;
};

// Killed (SIGKILL, which nothing can handle) at every step of the in-place
// write of a hard-linked series file with a shorter new series: before the
// write, between the write and the truncation, after the truncation, and,
// for a series longer than a page, part-way through the write. The file
// opens as the old series or the new one, or the former contents are in the
// copy that the program named on standard error before it began; a whole
// run leaves that copy no more.
TEST_F(InPlaceWrite, AKillAtAnyStepLeavesTheOldOrTheNewSeriesOrANamedCopy) {
  struct Size {
    const char *what;
    int old_images, new_images;
  } sizes[] = {{"within a page", 12, 8}, {"beyond a page", 300, 200}};
  for (const Size &size : sizes)
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(size.what) + (keep ? ", former contents kept" : ""));
      WriteFile(dir_ / "old.tlt", Series(size.old_images, 0));
      WriteFile(dir_ / "new.tlt", Series(size.new_images, 0.25));
      const std::string old_series = Opened(dir_ / "old.tlt"), new_series = Opened(dir_ / "new.tlt");
      ASSERT_NE(old_series, "");
      ASSERT_NE(new_series, "");
      auto start = [&] {
        for (const std::string &n : Names()) fs::remove(dir_ / n);
        for (const auto &e : fs::directory_iterator(dir_ / "tmp")) fs::remove(e.path());
        ASSERT_EQ(Write("old.tlt", "", false).status, 0);
        fs::create_hard_link(dir_ / "s.tlt", dir_ / "twin.tlt");
      };
      start();
      const std::string old_bytes = ReadFile(dir_ / "s.tlt");
      const y7::test::RunResult whole = Write("new.tlt", "", keep, true);
      ASSERT_EQ(whole.status, 0) << whole.err;
      const long writes = Count("pwrite");
      const std::string new_bytes = ReadFile(dir_ / "s.tlt");
      EXPECT_EQ(Opened(dir_ / "s.tlt"), new_series);
      EXPECT_EQ(ReadFile(dir_ / "twin.tlt"), new_bytes) << "not written in place";
      const bool long_text = old_bytes.size() > 4096;
      ASSERT_EQ(long_text, std::string(size.what) == "beyond a page");
      std::set<std::string> names{"s.tlt", "twin.tlt"};
      if (keep) names.insert("s.tlt.~1~");
      EXPECT_EQ(Names(), names);
      std::vector<std::string> stops{"pwrite:" + std::to_string(writes) + ":sig=9", "ftruncate:1:sig=9",
                                     "fsync:" + std::to_string(keep ? 2 : 1) + ":sig=9"};
      if (long_text) stops.push_back("pwrite:" + std::to_string(writes) + ":part=4096");
      for (const std::string &stop : stops) {
        SCOPED_TRACE(stop);
        start();
        const y7::test::RunResult r = Write("new.tlt", stop, keep);
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
        const std::string now = Opened(dir_ / "s.tlt");
        if (now == old_series || now == new_series) continue;
        // Neither: the former contents are in the copy named at the start.
        const std::string said = "seriesfile_write: s.tlt is rewritten in place; until that is done, its former "
                                 "contents are kept in ";
        std::string copy = keep ? "s.tlt.~1~" : "";
        if (!keep) {
          ASSERT_TRUE(r.err.starts_with(said)) << "the series does not open and no copy is named: " << r.err;
          copy = r.err.substr(said.size(), r.err.find('\n') - said.size());
        }
        EXPECT_EQ(ReadFile(copy.starts_with("/") ? fs::path(copy) : dir_ / copy), old_bytes);
      }
    }
}

// The faults of the in-place write that a whole run shows: the former
// contents kept of a hard-linked file made anew are a copy, not a second
// link to the rewritten file; the rewritten file holds the new series and
// nothing after it; a full disk leaves it as it was; and a new series file
// whose name another run takes at the same moment (the rename refused,
// EEXIST) is written all the same, over that file.
TEST_F(InPlaceWrite, TheWriteOfAWholeRun) {
  WriteFile(dir_ / "old.tlt", Series(12, 0));
  WriteFile(dir_ / "new.tlt", Series(8, 0.25));
  ASSERT_EQ(Write("new.tlt", "", false).status, 0);
  const std::string new_bytes = ReadFile(dir_ / "s.tlt");
  fs::remove(dir_ / "s.tlt");
  ASSERT_EQ(Write("old.tlt", "", false).status, 0);
  const std::string old_bytes = ReadFile(dir_ / "s.tlt");
  struct Case {
    const char *what;
    bool keep, exists;
    const char *rules;
    int status;
    bool changed;
    std::set<std::string> names;
  } cases[] = {
      {"made anew, former contents kept", true, true, "", 0, true, {"s.tlt", "s.tlt.~1~", "twin.tlt"}},
      {"saved", false, true, "", 0, true, {"s.tlt", "twin.tlt"}},
      {"the disk full", false, true, "fallocate:1:err=28", 1, false, {"s.tlt", "twin.tlt"}},
      {"a new file, its name taken meanwhile", false, false, "renameat2:1:err=17", 0, true, {"s.tlt"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &n : Names()) fs::remove(dir_ / n);
    if (c.exists) {
      WriteFile(dir_ / "s.tlt", old_bytes);
      fs::create_hard_link(dir_ / "s.tlt", dir_ / "twin.tlt");
    }
    const y7::test::RunResult r = Write("new.tlt", c.rules, c.keep);
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_TRUE(fs::exists(dir_ / "s.tlt"));
    EXPECT_EQ(ReadFile(dir_ / "s.tlt"), c.changed ? new_bytes : old_bytes);
    if (c.exists) {
      EXPECT_EQ(ReadFile(dir_ / "twin.tlt"), ReadFile(dir_ / "s.tlt"));
    }
    if (c.keep) {
      EXPECT_EQ(ReadFile(dir_ / "s.tlt.~1~"), old_bytes);
    }
    if (c.status != 0) {
      EXPECT_EQ(r.err, "seriesfile_write: write failure, s.tlt: no space left on device\n");
    }
    EXPECT_EQ(Names(), c.names);
  }
}

// A series file takes none of the blocks kept for root: on ext4 with a
// tenth kept and nothing free to any user, a new series file and the save
// of a hard-linked one are refused, as root as they are as nobody, before
// a block is taken, saying what the reserve would have held; nothing
// changes.
TEST_F(InPlaceWrite, TheBlocksKeptForRootAreNoSavesRoom) {
  const y7::test::SmallFileSystem disk("ext4", 8, 10);
  if (disk.path().empty()) GTEST_SKIP() << disk.why();
  const fs::path d = disk.Shared("d");
  WriteFile(d / "new.tlt", Series(8, 0.25));
  WriteFile(d / "old.tlt", Series(12, 0));
  fs::permissions(d / "new.tlt", fs::perms(0644));
  disk.Fill(0);
  ASSERT_GT(disk.Kept(), uint64_t{64} << 10) << "the file system keeps too little for root: the test shows nothing";
  for (const bool existing : {false, true})
    for (const bool nobody : {false, true}) {
      SCOPED_TRACE(std::string(existing ? "a hard-linked series file saved" : "a new series file") +
                   (nobody ? ", as nobody" : ", as root"));
      fs::remove(d / "s.tlt");
      fs::remove(d / "twin.tlt");
      if (existing) {
        fs::copy_file(d / "old.tlt", d / "s.tlt");
        fs::permissions(d / "s.tlt", fs::perms(0666));
        fs::create_hard_link(d / "s.tlt", d / "twin.tlt");
      }
      const uint64_t kept = disk.Kept();
      const std::set<std::string> before = [&] {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
        return names;
      }();
      y7::test::RunOptions opt;
      opt.cwd = d;
      const fs::path helper = y7::test::Helper("seriesfile_write");
      const std::vector<std::string> args{"new.tlt", "s.tlt"};
      const y7::test::RunResult r = nobody ? y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody(helper, args), opt)
                                           : y7::test::Run(helper, args, opt);
      EXPECT_EQ(r.status, 1);
      const std::string lead = "seriesfile_write: write failure, s.tlt: no space left on device (";
      const std::string tail = " bytes needed, 0 bytes free to all users, " + std::to_string(kept) + " more kept for root)\n";
      EXPECT_TRUE(r.err.starts_with(lead) && r.err.ends_with(tail)) << r.err;
      std::set<std::string> after;
      for (const auto &e : fs::directory_iterator(d)) after.insert(e.path().filename().string());
      EXPECT_EQ(after, before);
      if (existing) {
        EXPECT_EQ(ReadFile(d / "s.tlt"), Series(12, 0));
      }
      EXPECT_EQ(disk.Kept(), kept);
    }
}

}  // namespace
