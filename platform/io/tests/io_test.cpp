// Files by handle, text files, value lists and path names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "y7/core.h"
#include "y7/io.h"
#include "replace.h"
#include "y7/testerrors.h"
#include "y7/testsupport.h"

namespace {

using y7::test::TakeMessages;

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BaseModule.init(nullptr), 0);
    ASSERT_EQ(StringParseModule.init(nullptr), 0);
    ExceptionClear();
  }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  y7::test::TempDir dir_;
};

TEST_F(IoTest, ReadsAndWritesAtOffsetsAndAShortReadIsEndOfFile) {
  y7::test::WriteFile(Path("f"), "0123456789");
  FileioParam p = {FileioModeRead | FileioModeWrite, nullptr};
  Fileio *f = FileioOpen(Path("f").c_str(), &p);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(FileioRead(f, 2, 3, buf), 0);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(FileioRead(f, 8, 4, buf), E_CORE_EOF);  // only two bytes left
  EXPECT_EQ(FileioRead(f, 20, 1, buf), E_CORE_EOF);
  EXPECT_EQ(FileioRead(f, UINT64_MAX - 1, 4, buf), E_CORE_OVERFLOW);
  EXPECT_EQ(ExceptionGet(1), 0u) << "read failures are returned, not pushed";
  EXPECT_EQ(FileioWrite(f, 12, 2, "AB"), 0);  // past the end: a hole of zeros
  EXPECT_EQ(FileioGetSize(f), 14u);
  EXPECT_EQ(FileioWriteStd(f, 0, 1, "x"), 0);
  EXPECT_EQ(FileioFlush(f), 0);
  EXPECT_EQ(FileioClose(f), 0);
  EXPECT_EQ(y7::test::ReadFile(Path("f")), std::string("x123456789\0\0AB", 14));
}

TEST_F(IoTest, ReadOnlyHandleRefusesWrites) {
  y7::test::WriteFile(Path("r"), "abc");
  FileioParam p = {FileioModeRead, nullptr};
  Fileio *f = FileioOpen(Path("r").c_str(), &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FileioWrite(f, 0, 1, "z"), E_CORE_WRITE);
  EXPECT_EQ(FileioClose(f), 0);
  EXPECT_EQ(y7::test::ReadFile(Path("r")), "abc");
}

TEST_F(IoTest, OpenFailuresArePushedWithThePath) {
  FileioParam p = {FileioModeRead | FileioModeWrite, nullptr};
  std::string missing = Path("missing");
  EXPECT_EQ(FileioOpen(missing.c_str(), &p), nullptr);
  EXPECT_EQ(FileioOpen(dir_.path().c_str(), &p), nullptr);  // a directory
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"file not found, " + missing,
                                                  "cannot open file (is a directory), " + dir_.path().string()}));
}

// A file that cannot be opened is named with the cause.
TEST_F(IoTest, OpenFailuresGiveTheCause) {
  y7::test::WriteFile(Path("plain"), "abc");
  const struct {
    std::string path;
    uint32_t mode;
    const char *message;
  } cases[] = {
      {Path("plain") + "/x", FileioModeRead, "cannot open file (not a directory), "},
      {Path("nodir") + "/x", FileioModeRead | FileioModeWrite | FileioModeCreate, "cannot open file (no such directory), "},
      {Path("plain") + "/x", FileioModeRead | FileioModeWrite | FileioModeCreate, "cannot open file (not a directory), "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    FileioParam p = {c.mode, nullptr};
    EXPECT_EQ(FileioOpen(c.path.c_str(), &p), nullptr);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{c.message + c.path});
  }
  // Text files as well.
  EXPECT_EQ(TextioOpen((Path("plain") + "/x").c_str()), nullptr);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"cannot open file (not a directory), " + Path("plain") + "/x"});
}

// With the data mode only regular files (and block devices) open, without
// waiting for the other end of a FIFO, and the handle blocks as usual after.
TEST_F(IoTest, DataModeRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  y7::test::WriteFile(Path("plain"), "abc");
  for (const uint32_t mode : {uint32_t{FileioModeRead}, uint32_t{FileioModeRead | FileioModeWrite}}) {
    FileioParam p = {mode | FileioModeData, nullptr};
    EXPECT_EQ(FileioOpen(Path("fifo").c_str(), &p), nullptr);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"cannot open file (not a regular file), " + Path("fifo")});
    Fileio *f = FileioOpen(Path("plain").c_str(), &p);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fcntl(FileioGetFd(f), F_GETFL) & O_NONBLOCK, 0);
    char buf[3];
    EXPECT_EQ(FileioRead(f, 0, 3, buf), 0);
    EXPECT_EQ(FileioClose(f), 0);
  }
}

TEST_F(IoTest, SearchPathForRelativeNames) {
  std::filesystem::create_directory(dir_ / "a");
  std::filesystem::create_directory(dir_ / "b");
  y7::test::WriteFile(dir_ / "b" / "c.dat", "found");
  std::string search = (dir_ / "a").string() + ":" + (dir_ / "b").string();
  FileioParam p = {FileioModeRead, search.c_str()};
  Fileio *f = FileioOpen("c.dat", &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(FileioGetPath(f)), (dir_ / "b" / "c.dat").string());
  EXPECT_GE(FileioGetFd(f), 0);
  FileioClose(f);
  FileioParam none = {FileioModeRead, nullptr};
  EXPECT_EQ(FileioOpen("c.dat", &none), nullptr);
  EXPECT_EQ(ExceptionPop(), uint32_t{E_CORE_NOTFOUND});
}

// Growing a file beyond the free space (a small file system of its own)
// fails before a block is taken, on one that reserves blocks and on one
// that cannot (ext2, whose blocks are then written); within it, it grows.
TEST_F(IoTest, AllocatingBeyondTheFreeSpaceTakesNoBlock) {
  for (const char *type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    const y7::test::SmallFileSystem disk(type, 8);
    if (disk.path().empty()) GTEST_SKIP() << disk.why();
    FileioParam p = {FileioModeRead | FileioModeWrite | FileioModeCreate, nullptr};
    Fileio *f = FileioOpen((disk.path() / "c").c_str(), &p);
    ASSERT_NE(f, nullptr);
    const uint64_t free = disk.Free();
    EXPECT_EQ(FileioAllocate(f, free + (uint64_t{1} << 20)), E_CORE_FILE);
    EXPECT_EQ(disk.Free(), free);
    uint64_t length = 1;
    ASSERT_EQ(FileioAccess(f, &length), 0);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(FileioAllocate(f, 1 << 20), 0);
    ASSERT_EQ(FileioAccess(f, &length), 0);
    EXPECT_EQ(length, 1u << 20);
    EXPECT_LE(disk.Free(), free - (1 << 20));
    EXPECT_EQ(FileioClose(f), 0);
  }
}

TEST_F(IoTest, CreateAllocateMapTruncate) {
  FileioParam p = {FileioModeRead | FileioModeWrite | FileioModeCreate | FileioModeTrunc, nullptr};
  Fileio *f = FileioOpen(Path("m").c_str(), &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FileioMap(f, 0, 0), E_CORE_NOTPOSSIBLE) << "an empty file has nothing to map";
  ASSERT_EQ(FileioAllocate(f, 10000), 0);
  uint64_t length = 0;
  ASSERT_EQ(FileioAccess(f, &length), 0);
  EXPECT_EQ(length, 10000u);
  EXPECT_EQ(FileioMap(f, 5000, 6000), E_CORE_EOF) << "beyond the end";
  ASSERT_EQ(FileioMap(f, 5000, 100), 0);  // not page aligned
  EXPECT_TRUE(FileioStatusMap(f));
  auto *m = static_cast<char *>(FileioGetAddr(f));
  ASSERT_NE(m, nullptr);
  std::memcpy(m, "mapped", 6);
  EXPECT_EQ(FileioTruncate(f, 5050), E_CORE_NOTPOSSIBLE) << "the mapping would fault";
  EXPECT_EQ(FileioUnmap(f), 0);
  EXPECT_FALSE(FileioStatusMap(f));
  EXPECT_EQ(FileioGetAddr(f), nullptr);
  EXPECT_EQ(FileioTruncate(f, 5006), 0);
  char buf[6];
  EXPECT_EQ(FileioRead(f, 5000, 6, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "mapped");
  EXPECT_EQ(FileioRead(f, 0, 6, buf), 0);
  EXPECT_EQ(std::string(buf, 6), std::string(6, '\0'));
  EXPECT_EQ(FileioClose(f), 0);
}

TEST_F(IoTest, StreamsThatCannotSeekTakeSequentialWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string name = "/dev/fd/" + std::to_string(fds[1]);
  FileioParam p = {FileioModeWrite, nullptr};
  Fileio *f = FileioOpen(name.c_str(), &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FileioWriteStd(f, 0, 3, "abc"), 0);
  EXPECT_EQ(FileioWriteStd(f, 5, 1, "x"), E_CORE_NOTPOSSIBLE);
  EXPECT_EQ(FileioWriteStd(f, 3, 2, "de"), 0);
  FileioClose(f);
  close(fds[1]);
  char buf[16];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "abcde");
}

TEST_F(IoTest, TextLinesWithoutTheirLineEnds) {
  y7::test::WriteFile(Path("t"), "first\r\n\nlast");
  Textio *t = TextioOpen(Path("t").c_str());
  ASSERT_NE(t, nullptr);
  std::vector<std::pair<std::string, uint64_t>> lines;
  char *line = nullptr;
  uint64_t no = 0;
  while (TextioReadline(t, &line, &no) == 0 && line != nullptr) lines.emplace_back(line, no);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, uint64_t>>{{"first", 1}, {"", 2}, {"last", 3}}));
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(TextioClose(t), 0);
  EXPECT_EQ(TextioOpen(Path("none").c_str()), nullptr);
  EXPECT_EQ(ExceptionPop(), uint32_t{E_CORE_NOTFOUND});
}

TEST_F(IoTest, ImportListItemsCommentsAndErrors) {
  y7::test::WriteFile(Path("pos"), "# positions\n1.5, 2\n\n  3 4e1  # two more\n5,6\n");
  void *list = nullptr;
  uint64_t count = 0;
  ASSERT_EQ(TextioImportList(Path("pos").c_str(), StringParseReal64, 2, &list, &count), 0);
  ASSERT_EQ(count, 3u);
  const double *v = static_cast<const double *>(list);
  EXPECT_EQ(std::vector<double>(v, v + 6), (std::vector<double>{1.5, 2, 3, 40, 5, 6}));
  free(list);
  ASSERT_EQ(TextioImportList(Path("pos").c_str(), StringParseReal64, 4, &list, &count), E_CORE_PARSE_FORMAT);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  y7::test::WriteFile(Path("bad"), "1\n2 x3\n");
  ASSERT_EQ(TextioImportList(Path("bad").c_str(), StringParseUint64, 1, &list, &count), E_CORE_PARSE_FORMAT);
  y7::test::WriteFile(Path("big"), "1 99999999999999999999\n");
  ASSERT_EQ(TextioImportList(Path("big").c_str(), StringParseUint64, 1, &list, &count), E_CORE_PARSE_RANGE);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"invalid item, " + Path("pos") + ": incomplete item at the end",
                                                  "invalid item, " + Path("bad") + " line 2",
                                                  "value out of range, " + Path("big") + " line 1"}));
  EXPECT_EQ(TextioImportList(nullptr, StringParseUint64, 1, &list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
}

// What the lock-wait hook saw and how it answers: with calls counted from 1,
// it gives the wait up at call give_up_at (0: never) and releases the
// test's lock at call release_at (0: never).
struct HookLog {
  int give_up_at = 0;
  int release_at = 0;
  y7::test::FileLock *lock = nullptr;
  std::vector<std::pair<std::string, bool>> calls;
  bool queued = false;  // at the second call the wait stood in the system's list of waiters
};

bool LogWait(const char *path, bool first, void *data) {
  auto *log = static_cast<HookLog *>(data);
  log->calls.emplace_back(path, first);
  const int n = static_cast<int>(log->calls.size());
  if (n == 2) log->queued = log->lock->AwaitWaiters(1, 0);
  if (n == log->release_at) log->lock->Release();
  return n != log->give_up_at;
}

// Whether another open file may take the lock of path within seconds.
bool LockFreeWithin(const std::string &path, double seconds) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool had = false;
  for (double waited = 0; fd >= 0 && !had && waited <= seconds; waited += 0.01) {
    had = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!had) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0) close(fd);
  return had;
}

// A wait for an update's lock goes through the hook: at once, then while it
// lasts, with the name the user gave; the wait is queued for the lock as a
// plain waiter is, and had once the holder lets go. A hook that gives the
// wait up, at once or later, ends it with ECANCELED and leaves no lock held.
TEST_F(IoTest, TheLockWaitHookSeesTheWaitAndMayGiveItUp) {
  y7::test::WriteFile(Path("f"), "data");
  const struct Case {
    const char *what;
    bool held;
    int give_up_at, release_at;
    int status;
  } cases[] = {
      {"a free lock: no wait", false, 1, 0, 0},
      {"had once released", true, 0, 4, 0},
      {"given up at once", true, 1, 0, ECANCELED},
      {"given up while waiting", true, 3, 0, ECANCELED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<y7::test::FileLock> held;
    if (c.held) held.emplace(Path("f"));
    HookLog log;
    log.give_up_at = c.give_up_at;
    log.release_at = c.release_at;
    log.lock = held ? &*held : nullptr;
    y7::io::SetLockWaitHook(LogWait, &log);
    y7::io::UpdateLock lock;
    const int fd = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A wait that does not end as the hook asks is ended by letting go.
    auto taken = std::async(std::launch::async, [&] { return lock.Take(fd, Path("f"), "shown name"); });
    const bool ended = taken.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the wait does not end as the hook asks";
    if (!ended) held.reset();
    EXPECT_EQ(taken.get(), c.status);
    close(fd);
    y7::io::SetLockWaitHook(nullptr, nullptr);
    const int calls = static_cast<int>(log.calls.size());
    if (!c.held) {
      EXPECT_EQ(calls, 0);
    } else {
      ASSERT_GE(calls, 1);
      EXPECT_EQ(log.calls[0], std::make_pair(std::string("shown name"), true));
      for (int i = 1; i < calls; ++i) EXPECT_EQ(log.calls[i], std::make_pair(std::string("shown name"), false));
      EXPECT_EQ(calls, c.give_up_at ? c.give_up_at : c.release_at);
      if (calls >= 2) {
        EXPECT_TRUE(log.queued) << "the wait is not queued for the lock";
      }
    }
    if (c.status == 0) {
      EXPECT_FALSE(LockFreeWithin(Path("f"), 0)) << "the lock is not held after Take";
      lock.Release();
    } else {
      EXPECT_TRUE(held && !LockFreeWithin(Path("f"), 0)) << "the test's lock is gone";
    }
    held.reset();
    EXPECT_TRUE(LockFreeWithin(Path("f"), 20)) << "a lock stays held once the update is over";
  }
}

// A wait that goes on for the file that took the name meanwhile is the same
// wait: the hook is told of it once.
struct MovingLog {
  std::string dir;
  std::optional<y7::test::FileLock> old_lock, new_lock;
  std::vector<bool> firsts;
};

bool MoveWhileWaiting(const char *, bool first, void *data) {
  auto *log = static_cast<MovingLog *>(data);
  log->firsts.push_back(first);
  if (log->firsts.size() == 2) {
    // Another update puts a new file in place, still holding its lock.
    y7::test::WriteFile(log->dir + "/n", "new");
    log->new_lock.emplace(log->dir + "/n");
    std::rename((log->dir + "/n").c_str(), (log->dir + "/f").c_str());
    log->old_lock.reset();
  }
  if (log->firsts.size() == 4) log->new_lock.reset();
  return log->firsts.size() < 10;
}

TEST_F(IoTest, AWaitThatFollowsTheNameIsToldOnce) {
  y7::test::WriteFile(Path("f"), "old");
  MovingLog log;
  log.dir = dir_.path().string();
  log.old_lock.emplace(Path("f"));
  y7::io::SetLockWaitHook(MoveWhileWaiting, &log);
  y7::io::UpdateLock lock;
  const int fd = y7::io::OpenLocked(Path("f"), O_RDONLY, &lock, "f");
  y7::io::SetLockWaitHook(nullptr, nullptr);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "new");
  close(fd);
  EXPECT_EQ(log.firsts, (std::vector<bool>{true, false, false, false}));
}

TEST(IOPathName, LastComponent) {
  const std::pair<const char *, const char *> cases[] = {
      {"/data/series/a.tilt", "a.tilt"}, {"a.tilt", "a.tilt"}, {"dir/sub/", "sub"}, {"/", "/"}, {"", ""}};
  for (const auto &[path, name] : cases) {
    char *n = IOPathName(path);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, name) << path;
    free(n);
  }
}

}  // namespace
