// The list of files an interrupted run removes. The signal handler may only
// use what is async-signal-safe: it walks a fixed table of entries and calls
// unlinkat, then restores the default action and raises the signal again.
// An entry is a descriptor of the file's directory and the file's last
// component, so a file is removed whatever the length of its whole path
// (also beyond PATH_MAX from the root) and whatever the working directory.
#include "y7/cleanup.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace y7::io {
namespace {

constexpr int kSlots = 64;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

enum : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
  char name[NAME_MAX + 1];
};

Slot gSlots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

// The handlers found when ours were installed: a program's own handler
// runs once the files are removed.
struct sigaction gPrevious[NSIG];

// Where the run stands with its last change (LastChangeAhead).
enum : int { kWorking = 0, kLastAhead = 1, kPlacing = 2, kPlaced = 3 };
std::atomic<int> gStage{kWorking};
std::atomic<int> gSteps{0};     // PuttingInPlace steps under way
std::atomic<int> gDeferred{0};  // a signal that came during a step
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void RemoveAndRaise(int sig) {
  // The last change is made: the run is over but for its end.
  const int stage = gStage.load(std::memory_order_acquire);
  if (stage == kPlaced) return;
  if (stage == kPlacing || gSteps.load(std::memory_order_acquire) > 0) {
    gDeferred.store(sig, std::memory_order_release);
    return;
  }
  for (Slot &s : gSlots)
    if (s.state.load(std::memory_order_acquire) == kReady) unlinkat(s.dir, s.name, 0);
  if (sig > 0 && sig < NSIG && gPrevious[sig].sa_handler != SIG_DFL) {
    gPrevious[sig].sa_handler(sig);
    return;
  }
  // The default action again: the signal raised here is delivered as soon
  // as the handler returns and ends the process with the signal's status.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0) continue;
      // Ignored stays ignored; a handler that wants the signal's details is
      // left alone.
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler == SIG_IGN) continue;
      gPrevious[sig] = old;
      struct sigaction sa {};
      sa.sa_handler = RemoveAndRaise;
      sigemptyset(&sa.sa_mask);
      for (int other : kSignals) sigaddset(&sa.sa_mask, other);
      sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace

void LastChangeAhead() {
  InstallHandlers();
  int working = kWorking;
  gStage.compare_exchange_strong(working, kLastAhead, std::memory_order_acq_rel);
}

PuttingInPlace::PuttingInPlace(bool result) {
  gSteps.fetch_add(1, std::memory_order_acq_rel);
  int ahead = kLastAhead;
  owner_ = result && gStage.compare_exchange_strong(ahead, kPlacing, std::memory_order_acq_rel);
}

void PuttingInPlace::Done() {
  if (owner_) gStage.store(kPlaced, std::memory_order_release);
  owner_ = false;
}

PuttingInPlace::~PuttingInPlace() {
  // Failed: the last change is still ahead.
  if (owner_) gStage.store(kLastAhead, std::memory_order_release);
  if (gSteps.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // A signal that came meanwhile ends the run now, unless its result has
  // its name.
  if (const int sig = gDeferred.exchange(0, std::memory_order_acq_rel)) RemoveAndRaise(sig);
}

int CleanupAdd(std::string_view path) {
  if (path.empty() || path.back() == '/') return -1;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string(".")
                          : slash == 0                    ? std::string("/")
                                                          : std::string(path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() > NAME_MAX) return -1;
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!gSlots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      gSlots[i].state.store(kFree, std::memory_order_release);
      return -1;
    }
    gSlots[i].dir = fd;
    std::memcpy(gSlots[i].name, name.data(), name.size());
    gSlots[i].name[name.size()] = '\0';
    gSlots[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

int MakeListed(std::string *name, CleanupEntry *entry) {
  // The handlers first: a signal during the step waits for its end.
  InstallHandlers();
  int fd = -1, err = 0;
  {
    PuttingInPlace step(false);
    fd = ::mkstemp(name->data());
    if (fd < 0) err = errno;
    else *entry = CleanupEntry(*name);
  }
  errno = err;
  return fd;
}

void CleanupRemove(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  // Out of the handler's sight before the descriptor goes.
  gSlots[slot].state.store(kFilling, std::memory_order_release);
  close(gSlots[slot].dir);
  gSlots[slot].dir = -1;
  gSlots[slot].state.store(kFree, std::memory_order_release);
}

int WriteFully(int fd, const void *data, uint64_t n, uint64_t offset) {
  const auto *src = static_cast<const unsigned char *>(data);
  for (uint64_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, src + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    done += static_cast<uint64_t>(w);
  }
  return 0;
}

int ReadAll(int fd, std::string *bytes) {
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

int CopyBytes(int from, int to, uint64_t n) {
  off_t in = 0, out = 0;
  bool kernel = true;
  std::vector<unsigned char> buf;
  while (static_cast<uint64_t>(out) < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - static_cast<uint64_t>(out), size_t{1} << 30));
    if (kernel) {
      const ssize_t c = copy_file_range(from, &in, to, &out, want, 0);
      if (c > 0) continue;
      if (c == 0) return EIO;  // the file is shorter
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      kernel = false;
      buf.resize(size_t{1} << 20);
    }
    const ssize_t r = ::pread(from, buf.data(), std::min(want, buf.size()), in);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    if (const int err = WriteFully(to, buf.data(), static_cast<uint64_t>(r), static_cast<uint64_t>(out))) return err;
    in += r;
    out += r;
  }
  return 0;
}

int SyncFile(const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace y7::io
