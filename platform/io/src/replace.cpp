// Replacing a file as an in-place change would leave it, and the lock of an
// update.
#include "y7/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "y7/exception.h"
#include "y7/message.h"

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
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    path = std::move(target);
  }
  return path;
}

std::string DirOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
                    CleanupEntry *entry) {
  const size_t slash = target.rfind('/');
  // Short whatever the length of the file's name.
  *name = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".y7tmp-XXXXXX";
  const int fd = mkstemp(name->data());
  if (fd < 0) return -1;
  *entry = CleanupEntry(*name);
  int err = 0;
  if (like) {
    struct stat made;
    // The owner first: a change of owner clears the set-user and set-group
    // bits, which the permissions then give back.
    if (fstat(fd, &made) != 0)
      err = errno;
    else if ((made.st_uid != like->st_uid || made.st_gid != like->st_gid) &&
             fchown(fd, like->st_uid, like->st_gid) != 0)
      err = errno == EINVAL ? EPERM : errno;
    if (like->st_mode & 07777) mode = like->st_mode & 07777;
  }
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err != 0) {
    close(fd);
    unlink(name->c_str());
    entry->Release();
    errno = err;
    return -1;
  }
  return fd;
}

int PutInPlace(const std::string &temp, const std::string &target) {
  if (const int err = SyncFile(temp.c_str())) return err;
  return rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

int PutWhereFree(const std::string &temp, const std::string &target) {
  if (const int err = SyncFile(temp.c_str())) return err;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename this way: a second link, then the
  // temporary name goes.
  if (link(temp.c_str(), target.c_str()) != 0) return errno;
  unlink(temp.c_str());
  return 0;
}

int Reserve(int fd, uint64_t length) {
  if (length == 0 || fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ? 0 : errno;
}

mode_t NewFileMode(mode_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

}  // namespace y7::io
