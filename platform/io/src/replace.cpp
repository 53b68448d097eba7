// The steps of an update: links, the lock, a file beside another that is to
// take its place, the rename.
#include "replace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "y7/exception.h"
#include "y7/message.h"
#include "y7/sysreason.h"

namespace y7::io {
namespace {

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SayWaiting(const char *path, bool first, void *) {
  if (first)
    MessageString(Main ? Main : program_invocation_short_name, ": waiting for ", path,
                  ": another program is updating it\n", nullptr);
  return true;
}

struct WaitHook {
  LockWaitHook hook = SayWaiting;
  void *data = nullptr;
};

std::mutex gHookMutex;
WaitHook gHook;

WaitHook CurrentHook() {
  std::lock_guard<std::mutex> hold(gHookMutex);
  return gHook;
}

// Replaces *path, a symbolic link, by the name it holds (relative to the
// link's directory); false, *path as it was, when it is no link or cannot
// be read.
bool NextHop(std::string *path) {
  struct stat st;
  if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  const ssize_t n = readlink(path->c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  const size_t slash = path->rfind('/');
  if (target[0] != '/' && slash != std::string::npos) target = path->substr(0, slash + 1) + target;
  *path = std::move(target);
  return true;
}

// The names in a list of extended attributes as the system gives it (each
// ended by a NUL byte).
std::vector<std::string> SplitNames(const std::string &list) {
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    names.emplace_back(list.substr(at, end - at));
    at = end == std::string::npos ? list.size() : end + 1;
  }
  return names;
}

// Reads a list or a value whose length the system tells first: get(buf,
// size) as listxattr or getxattr. 0 and *out, or the errno.
template <class Get>
int ReadSized(Get get, std::string *out) {
  for (int tries = 0; tries < 8; ++tries) {
    const ssize_t n = get(nullptr, 0);
    if (n < 0) return errno;
    out->assign(static_cast<size_t>(n), '\0');
    const ssize_t m = get(out->data(), out->size());
    if (m >= 0) {
      out->resize(static_cast<size_t>(m));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile
  }
  return ERANGE;
}

// Whether an extended attribute cannot be given (or taken) for want of
// privileges or support: the file is then changed in place instead.
bool CannotGive(int err) { return err == EPERM || err == EACCES || err == ENOTSUP || err == EINVAL; }

// Gives the new file fd the extended attributes of the file at like (the
// POSIX ACL among them), and takes from it those like has not (such as an
// access ACL made from the directory's default ACL): it then has what an
// in-place change leaves. 0; EPERM when one cannot be given; or the errno
// of another failure.
int CopyAttributes(const std::string &like, int fd) {
  std::string list;
  int err = ReadSized([&](char *b, size_t n) { return listxattr(like.c_str(), b, n); }, &list);
  if (err == ENOENT) return 0;  // nothing there yet: the new file stays as made
  if (err == ENOTSUP) list.clear();
  else if (err) return err;
  const std::vector<std::string> wanted = SplitNames(list);
  std::string had;
  err = ReadSized([&](char *b, size_t n) { return flistxattr(fd, b, n); }, &had);
  if (err && err != ENOTSUP) return err;
  for (const std::string &name : SplitNames(had)) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    // A security label is the system's to give: one the file did not have
    // stays as the system made it.
    if (fremovexattr(fd, name.c_str()) != 0 && !name.starts_with("security."))
      return CannotGive(errno) ? EPERM : errno;
  }
  for (const std::string &name : wanted) {
    std::string value;
    err = ReadSized([&](char *b, size_t n) { return getxattr(like.c_str(), name.c_str(), b, n); }, &value);
    if (err == ENODATA) continue;  // gone meanwhile
    if (err) return CannotGive(err) ? EPERM : err;
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return CannotGive(errno) ? EPERM : errno;
  }
  return 0;
}

// The bytes of blocks of the file system that fs describes; UINT64_MAX
// where they are more.
uint64_t BlocksOf(const struct statvfs &fs, uint64_t blocks) {
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  return unit && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
}

// The bytes the file system that fs describes gives every user, the
// superuser too: the blocks it keeps for the superuser are what lets the
// system and its administrator work on a full disk, not room for a run's
// files. UINT64_MAX where it does not say (no fixed size: a process's own
// memory file, /proc).
uint64_t FreeOf(const struct statvfs &fs) { return fs.f_blocks == 0 ? UINT64_MAX : BlocksOf(fs, fs.f_bavail); }

// The bytes more that the file system that fs describes keeps for the
// superuser.
uint64_t KeptOf(const struct statvfs &fs) {
  return fs.f_blocks == 0 || fs.f_bfree <= fs.f_bavail ? 0 : BlocksOf(fs, fs.f_bfree - fs.f_bavail);
}

// The refusal of this thread's last reservation (LastRefusal).
thread_local Room gRefused;

// Claim's answer where the file system cannot reserve and the free space
// holds the file.
constexpr int kCannotReserve = -1;

// Whether err of fallocate says that the file system cannot reserve blocks.
bool CannotReserve(int err) { return err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Reserves the first length bytes of fd (Reserve), or answers
// kCannotReserve where the file system cannot and its free space holds
// them with its own blocks that point to them.
int Claim(int fd, uint64_t length, bool keep_size) {
  ForgetRefusal();
  if (length == 0) return 0;
  // Compared with the free space before any block is asked for: a file
  // system that reserves hands out every free block before it answers
  // ENOSPC, and is full for every other program meanwhile.
  const uint64_t data = Growth(fd, length, false);
  if (!RoomFits(fd, data, data)) return ENOSPC;
  if (fallocate(fd, keep_size ? FALLOC_FL_KEEP_SIZE : 0, 0, static_cast<off_t>(length)) == 0) return 0;
  if (!CannotReserve(errno)) return errno;
  return RoomFits(fd, Growth(fd, length, true), data) ? kCannotReserve : ENOSPC;
}

// No locks on this file system (or this kind of file): the update goes on
// unlocked.
bool NoLocks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

// A wait for the lock in progress. The waiting flock runs on a thread of its
// own, so that the lock is queued for as any other waiter's (and had as soon
// as it is free) while the caller's thread asks the hook every 100 ms. The
// thread holds a descriptor of its own of the locked file, which it closes
// once flock returns: given up, the lock it then gets goes with the last
// descriptor of the file.
struct Wait {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int err = 0;
};

// Waits for the lock of the open file own (which another holds), asking
// hook along the way; 0 once had, ECANCELED when the hook gave up, or the
// errno of the failure.
int AwaitLock(int own, const char *shown, const WaitHook &hook) {
  const int theirs = fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (theirs < 0) return errno;
  std::shared_ptr<Wait> wait;
  try {
    wait = std::make_shared<Wait>();
    std::thread([wait, theirs] {
      int err = 0;
      while (flock(theirs, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      close(theirs);
      std::lock_guard<std::mutex> hold(wait->mutex);
      wait->done = true;
      wait->err = err;
      wait->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error &e) {
    close(theirs);
    return e.code().value() ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc &) {
    close(theirs);
    return ENOMEM;
  }
  std::unique_lock<std::mutex> hold(wait->mutex);
  for (;;) {
    if (wait->done_cv.wait_for(hold, std::chrono::milliseconds(100), [&] { return wait->done; })) return wait->err;
    hold.unlock();
    const bool go_on = hook.hook(shown, false, hook.data);
    hold.lock();
    if (!go_on) return ECANCELED;  // a lock had meanwhile goes with the caller's descriptors
  }
}

}  // namespace

void SetLockWaitHook(LockWaitHook hook, void *data) {
  std::lock_guard<std::mutex> hold(gHookMutex);
  gHook = hook ? WaitHook{hook, data} : WaitHook{};
}

std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40 && NextHop(&path); ++hops) {
  }
  return path;
}

std::string DirOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int HeldDescriptor(const std::string &path) {
  struct stat fds;
  if (stat("/proc/self/fd", &fds) != 0) return -1;
  std::string hop = path;
  for (int hops = 0; hops < 40; ++hops) {
    // A name in the process' own list of descriptors (also as /dev/fd or
    // /proc/<pid>/fd): its last component is the number.
    struct stat dir;
    const size_t slash = hop.rfind('/');
    const std::string last = slash == std::string::npos ? hop : hop.substr(slash + 1);
    if (stat(DirOf(hop).c_str(), &dir) == 0 && SameFile(dir, fds) && !last.empty() && last.size() < 10 &&
        last.find_first_not_of("0123456789") == std::string::npos) {
      const int fd = std::stoi(last);
      return fcntl(fd, F_GETFD) >= 0 ? fd : -1;
    }
    if (!NextHop(&hop)) return -1;
  }
  return -1;
}

UpdateLock &UpdateLock::operator=(UpdateLock &&o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    told_ = o.told_;
    o.fd_ = -1;
  }
  return *this;
}

int UpdateLock::Take(int fd, const std::string &path, const std::string &shown) {
  Release();
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  int err = 0;
  while (flock(own, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  if (err == EWOULDBLOCK) {
    const WaitHook hook = CurrentHook();
    const char *name = shown.empty() ? path.c_str() : shown.c_str();
    const bool first = !told_;
    told_ = true;
    err = hook.hook(name, first, hook.data) ? AwaitLock(own, name, hook) : ECANCELED;
  }
  if (err != 0) {
    close(own);
    return NoLocks(err) ? 0 : err;
  }
  struct stat held, named;
  if (fstat(own, &held) != 0) {
    const int err = errno;
    close(own);
    return err;
  }
  if (stat(path.c_str(), &named) != 0 || !SameFile(held, named)) {
    close(own);
    return kMoved;
  }
  fd_ = own;
  return 0;
}

void UpdateLock::Release() {
  if (fd_ >= 0) close(fd_);  // the last descriptor of the lock's open file: the lock goes
  fd_ = -1;
}

int OpenLocked(const std::string &path, int flags, UpdateLock *lock, const std::string &shown) {
  for (;;) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return fd;  // only a regular file is replaced
    const int taken = lock->Take(fd, path, shown);
    if (taken == 0) return fd;
    close(fd);
    if (taken != UpdateLock::kMoved) {
      errno = taken;
      return -1;
    }
  }
}

bool Replaceable(const std::string &target, const struct stat &st) {
  if (st.st_nlink > 1) return false;
  struct stat ds;
  if (stat(DirOf(target).c_str(), &ds) != 0) return false;
  const uid_t me = geteuid();
  return !(ds.st_mode & S_ISVTX) || me == 0 || st.st_uid == me || ds.st_uid == me;
}

int MakeReplacement(const std::string &target, const struct stat *like, mode_t mode, std::string *name,
                    CleanupEntry *entry, bool *no_file) {
  const size_t slash = target.rfind('/');
  // Short whatever the length of the file's name.
  *name = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".y7tmp-XXXXXX";
  if (no_file) *no_file = false;
  const int fd = MakeListed(name, entry);
  if (fd < 0) {
    if (no_file) *no_file = errno == EACCES || errno == EPERM || errno == EROFS;
    return -1;
  }
  int err = 0;
  if (like) {
    struct stat made;
    // The owner first: a change of owner clears the set-user and set-group
    // bits, which the permissions, given last, give back. The extended
    // attributes come after the owner, which clears file capabilities.
    if (fstat(fd, &made) != 0)
      err = errno;
    else if ((made.st_uid != like->st_uid || made.st_gid != like->st_gid) &&
             fchown(fd, like->st_uid, like->st_gid) != 0)
      err = errno == EINVAL ? EPERM : errno;
    if (err == 0) err = CopyAttributes(target, fd);
    if (like->st_mode & 07777) mode = like->st_mode & 07777;
  }
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err != 0) {
    close(fd);
    RemoveMade(*name, kWorkFile, target);
    entry->Release();
    errno = err;
    return -1;
  }
  return fd;
}

uint32_t PushNoFileBeside(const std::string &path, const std::string &target, int err) {
  std::string dir = DirOf(target);
  if (char *whole = realpath(dir.c_str(), nullptr)) {
    dir = whole;
    free(whole);
  }
  return ExceptionPushMsg(E_CORE_WRITE, ", directory ", dir.c_str(), ": ", SysReason(err).c_str(), " (", path.c_str(),
                          " is written through a new file beside it)", nullptr);
}

int PutInPlace(const std::string &temp, const std::string &target, CleanupEntry *keep) {
  if (const int err = SyncFile(temp.c_str())) return err;
  PuttingInPlace putting;
  if (rename(temp.c_str(), target.c_str()) != 0) return errno;
  if (keep) keep->Release();
  putting.Done();
  return 0;
}

int PutWhereFree(const std::string &temp, const std::string &target, bool result, CleanupEntry *named) {
  if (const int err = SyncFile(temp.c_str())) return err;
  PuttingInPlace putting(result);
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system that cannot rename this way: a second link, then the
    // temporary name goes.
    if (link(temp.c_str(), target.c_str()) != 0) return errno;
    RemoveMade(temp, kWorkFile, target);
  }
  if (named) *named = CleanupEntry(target);
  putting.Done();
  return 0;
}

void RemoveMade(const std::string &name, const char *what, const std::string &of) {
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return;
  const std::string why = SysReason(errno);
  MessageString(Main ? Main : program_invocation_short_name, ": cannot remove ", name.c_str(), ", ", what, of.c_str(),
                ": ", why.c_str(), "; it may be removed\n", nullptr);
}

uint64_t FreeBytes(int fd) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) != 0) return UINT64_MAX;
  return FreeOf(fs);
}

Room RoomOn(int fd, uint64_t need, uint64_t data) {
  Room room;
  room.need = need;
  room.data = data;
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) == 0) {
    room.free = FreeOf(fs);
    room.kept = KeptOf(fs);
  }
  return room;
}

bool RoomFits(int fd, uint64_t need, uint64_t data) {
  const Room room = RoomOn(fd, need, data);
  if (room.Fits()) return true;
  NoteRefusal(room);
  return false;
}

Room LastRefusal() { return gRefused; }

void ForgetRefusal() { gRefused = Room{}; }

void NoteRefusal(const Room &room) { gRefused = room; }

std::string ReserveNote() {
  const Room &room = gRefused;
  if (!room.HeldByReserve()) return "";
  return " (" + std::to_string(room.need) + " bytes needed, " + std::to_string(room.free) +
         " bytes free to all users, " + std::to_string(room.kept) + " more kept for root)";
}

bool Reserves(const std::string &dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  static std::mutex mutex;
  static std::vector<std::pair<dev_t, bool>> known;
  {
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto &[dev, reserves] : known)
      if (dev == st.st_dev) return reserves;
  }
  // Asked of a file made there without a name, which goes with its block
  // at once; where none can be made, the answer is unknown, and no.
  const int probe = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) return false;
  const int err = fallocate(probe, 0, 0, 1) == 0 ? 0 : errno;
  close(probe);
  if (err && !CannotReserve(err)) return false;  // no room even for that, or a failing disk: not known
  std::lock_guard<std::mutex> hold(mutex);
  known.emplace_back(st.st_dev, err == 0);
  return err == 0;
}

uint64_t BlockSize(int fd) {
  struct statvfs fs {};
  return fstatvfs(fd, &fs) == 0 && fs.f_frsize ? fs.f_frsize : 4096;
}

uint64_t BlockBytes(uint64_t length, uint64_t block, bool pointers) {
  if (block == 0) block = 4096;
  const uint64_t n = length / block + (length % block != 0);
  uint64_t total = n;
  if (pointers && n > 12) {
    // Beyond the twelve blocks the inode points to, a block of pointers for
    // each block/4 of them, one for each (block/4)^2 and (block/4)^3 above
    // it: at most a few blocks more than the file system takes.
    const uint64_t per_block = std::max<uint64_t>(block / 4, 2);
    uint64_t per = per_block;
    for (int level = 0; level < 3; ++level) {
      total += (n - 12 + per - 1) / per;
      if (per > UINT64_MAX / per_block) break;
      per *= per_block;
    }
  }
  return total > UINT64_MAX / block ? UINT64_MAX : total * block;
}

uint64_t Growth(int fd, uint64_t length, bool pointers) {
  struct stat st {};
  const uint64_t held = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  const uint64_t need = BlockBytes(length, BlockSize(fd), pointers);
  return need > held ? need - held : 0;
}

int Reserve(int fd, uint64_t length, bool keep_size) {
  const int err = Claim(fd, length, keep_size);
  return err == kCannotReserve ? 0 : err;
}

int ReserveForMapping(int fd, uint64_t length) {
  const int err = Claim(fd, length, false);
  if (err != kCannotReserve) return err;
  // Written, where the file system cannot reserve: a store through a
  // mapping into a block the disk has no room for would end the process.
  const int written = posix_fallocate(fd, 0, static_cast<off_t>(length));
  return written == EINVAL || written == EOPNOTSUPP ? 0 : written;
}

uint64_t SizeLimit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : UINT64_MAX;
}

bool BeyondSizeLimit(uint64_t length) { return length > SizeLimit(); }

std::string SizeLimitNote(int err) {
  const uint64_t limit = SizeLimit();
  if (err != EFBIG || limit == UINT64_MAX) return {};
  return " (the file-size limit is " + std::to_string(limit) + " bytes)";
}

void PushOpenFailure(int err, const char *path, bool create) {
  if (err == ENOENT && !create) {
    ExceptionPushMsg(E_CORE_NOTFOUND, ", ", path, nullptr);
    return;
  }
  // Any other cause as the system gives it, with the path, so that the user
  // can mend the call (a file that may be read but not written, a directory
  // that does not exist for a file to be made).
  const std::string reason = err == ENOENT ? "no such directory" : SysReason(err);
  ExceptionPushMsg(E_CORE_OPEN, " (", reason.c_str(), "), ", path, nullptr);
}

mode_t NewFileMode(mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

}  // namespace y7::io
