// Preloaded into a program under test (LD_PRELOAD) to stop it at an exact
// moment instead of after a guessed delay, or to make one system call fail:
//
//   Y7_INTERPOSE="<call>:<n>:sig=<signal>"  raise the signal at the n-th call
//   Y7_INTERPOSE="<call>:<n>:err=<errno>"   the n-th call fails with errno
//                                           (n "*": every call)
//   Y7_INTERPOSE="copy_file_range:<n>:cut=<bytes>"
//                                           the file the n-th call reads is
//                                           cut to that length first, as by
//                                           another program
//   Y7_INTERPOSE="<call>:<n>:new=<bytes>"   a file of that many bytes "x"
//                                           appears under the name the n-th
//                                           rename, renameat2 or link gives,
//                                           just before it, as made by
//                                           another program
//   Y7_INTERPOSE="copy_file_range:<n>:short=<bytes>"
//                                           the n-th call copies no more
//                                           than that many bytes (a short
//                                           copy, as a disk that fills
//                                           part-way makes)
//   Y7_INTERPOSE="rename:<n>:after=<signal>"
//                                           raise the signal just after the
//                                           n-th call (rename, renameat2
//                                           and pwrite)
//   Y7_INTERPOSE="pwrite:<n>:part=<bytes>"  the n-th call writes only its
//                                           first bytes, then SIGKILL ends
//                                           the process, as a kill can cut
//                                           a long write short
//   Y7_INTERPOSE_COUNT=<file>               the count of each call, written
//                                           at a normal exit
//   Y7_INTERPOSE_TRACE=<file>               each call as it is made, a line
//                                           "<call> <file>" (the file a
//                                           descriptor stands for, or the
//                                           name) or "<call> <from> <to>";
//                                           a reservation also with the
//                                           length asked for:
//                                           "fallocate <file> <length>"
//   Y7_INTERPOSE_LEAST=<file>               the least free space (bytes any
//                                           user may use) of each file
//                                           system a file was written on,
//                                           asked of the system after each
//                                           call that may take room there
//                                           (write, pwrite, fallocate,
//                                           copy_file_range, ftruncate),
//                                           written at a normal exit, a
//                                           line "<st_dev> <bytes>" each:
//                                           what the run left of the disk
//                                           at its fullest
//   Y7_INTERPOSE_ROOM=<bytes>               every file system has that
//                                           many bytes free: statvfs and
//                                           fstatvfs say no more, and a
//                                           reservation beyond them
//                                           (fallocate, posix_fallocate)
//                                           fails with ENOSPC without
//                                           reaching the disk
//
// Several rules are separated by ",". The calls: pwrite, fsync, fdatasync,
// rename, fallocate (posix_fallocate too), copy_file_range (the file
// written), link, renameat2, ftruncate, unlink, close. A
// signal is raised before the call is made, so "pwrite:1" stops a run before
// anything is written and "rename:1" when the result is complete and flushed
// but not yet in place.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

enum Call {
  kPwrite, kFsync, kRename, kFallocate, kCopyRange, kLink, kRenameat2, kFdatasync, kFtruncate, kUnlink, kClose, kCalls
};
constexpr const char *kNames[kCalls] = {"pwrite",    "fsync",     "rename", "fallocate", "copy_file_range", "link",
                                        "renameat2", "fdatasync", "ftruncate", "unlink", "close"};

struct Rule {
  Call call;
  long n;
  int sig;  // 0: fail with err instead
  int err;
  long cut;   // >= 0: cut the file read to this length instead
  long make;  // >= 0: make a file of this length at the target name instead
  long part;  // >= 0: write this many bytes, then SIGKILL
  int after;  // raise this signal after the call instead
  long most;  // >= 0: copy no more than this many bytes
};

Rule gRules[8];
int gRuleCount = 0;
std::atomic<long> gCounts[kCalls];

[[gnu::constructor]] void ReadRules() {
  const char *rules = getenv("Y7_INTERPOSE");
  if (!rules) return;
  char text[512];
  snprintf(text, sizeof text, "%s", rules);
  char *save = nullptr;
  for (char *r = strtok_r(text, ",", &save); r && gRuleCount < 8; r = strtok_r(nullptr, ",", &save)) {
    char name[32];
    long n = 0;
    char kind[4];
    int value = 0;
    // "part" and "after" are read by their first three letters; "*" is
    // every call (n 0).
    if (sscanf(r, "%31[^:]:%ld:%3[a-z]%*[a-z]=%d", name, &n, kind, &value) != 4 &&
        sscanf(r, "%31[^:]:%ld:%3[a-z]=%d", name, &n, kind, &value) != 4 &&
        sscanf(r, "%31[^:]:*:%3[a-z]=%d", name, kind, &value) != 3)
      continue;
    const bool cut = strcmp(kind, "cut") == 0, make = strcmp(kind, "new") == 0;
    const bool part = strcmp(kind, "par") == 0, after = strcmp(kind, "aft") == 0, most = strcmp(kind, "sho") == 0;
    for (int c = 0; c < kCalls; ++c)
      if (strcmp(name, kNames[c]) == 0)
        gRules[gRuleCount++] =
            Rule{static_cast<Call>(c), n,  strcmp(kind, "sig") == 0 ? value : 0, value, cut ? long{value} : -1,
                 make ? long{value} : -1, part ? long{value} : -1,             after ? value : 0,
                 most ? long{value} : -1};
  }
}

// The least free space seen of each file system (Y7_INTERPOSE_LEAST).
struct Least {
  dev_t dev;
  unsigned long long bytes;
};
Least gLeast[16];
std::atomic<int> gLeastCount{0};

[[gnu::destructor]] void WriteLeast() {
  const char *path = getenv("Y7_INTERPOSE_LEAST");
  if (!path) return;
  if (FILE *f = fopen(path, "w")) {
    for (int i = 0; i < gLeastCount.load() && i < 16; ++i)
      fprintf(f, "%llu %llu\n", static_cast<unsigned long long>(gLeast[i].dev), gLeast[i].bytes);
    fclose(f);
  }
}

[[gnu::destructor]] void WriteCounts() {
  const char *path = getenv("Y7_INTERPOSE_COUNT");
  if (!path) return;
  if (FILE *f = fopen(path, "w")) {
    for (int c = 0; c < kCalls; ++c) fprintf(f, "%s %ld\n", kNames[c], gCounts[c].load());
    fclose(f);
  }
}

template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The close of the library itself, past the one below: its own files are
// not counted.
int CloseOwn(int fd) {
  static auto next = Next<int (*)(int)>("close");
  return next(fd);
}

// The file descriptor fd stands for, into buf.
const char *FileOf(int fd, char *buf, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, size - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// Appends "<call> <first>[ <second>]" to the trace file, when one is asked
// for; one write per line, so that threads do not mix their lines.
void Trace(Call call, const char *first, const char *second = nullptr) {
  const char *path = getenv("Y7_INTERPOSE_TRACE");
  if (!path) return;
  char line[2 * 4096 + 64];
  const int n = snprintf(line, sizeof line, "%s %s%s%s\n", kNames[call], first, second ? " " : "",
                         second ? second : "");
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  const int saved = errno;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line, static_cast<size_t>(n)) != n) {
      // a short trace shows itself to the test that reads it
    }
    CloseOwn(fd);
  }
  errno = saved;
}

void TraceFd(Call call, int fd) {
  if (!getenv("Y7_INTERPOSE_TRACE")) return;
  char buf[4096];
  Trace(call, FileOf(fd, buf, sizeof buf));
}

// A file of length bytes "x" made at name, as another program would.
void MakeFile(const char *name, long length) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (long done = 0; done < length; ++done)
    if (write(fd, "x", 1) != 1) break;
  CloseOwn(fd);
}

// Counts the call; answers true when the call must fail (errno set). A
// call that reads a file passes its descriptor, for a rule that cuts it; one
// that gives a name passes the name, for a rule that makes a file there; a
// write passes part, which a rule that cuts it short sets; a rename or a
// write passes after, which a rule that signals after the call sets; a copy
// passes most, which a rule that shortens it sets.
bool Intercept(Call call, int read_fd = -1, const char *target = nullptr, long *part = nullptr,
               int *after = nullptr, long *most = nullptr) {
  const long n = ++gCounts[call];
  for (int i = 0; i < gRuleCount; ++i) {
    if (gRules[i].call != call || (gRules[i].n != n && gRules[i].n != 0)) continue;
    if (gRules[i].most >= 0) {
      if (most) *most = gRules[i].most;
    } else if (gRules[i].after) {
      if (after) *after = gRules[i].after;
    } else if (gRules[i].part >= 0) {
      if (part) *part = gRules[i].part;
    } else if (gRules[i].cut >= 0) {
      char path[64];
      snprintf(path, sizeof path, "/proc/self/fd/%d", read_fd);
      if (read_fd >= 0) truncate(path, gRules[i].cut);
    } else if (gRules[i].make >= 0) {
      if (target) MakeFile(target, gRules[i].make);
    } else if (gRules[i].sig) {
      raise(gRules[i].sig);
    } else {
      errno = gRules[i].err;
      return true;
    }
  }
  return false;
}

// The signal of an "after" rule, once the call is made; errno as the call
// left it.
template <typename R>
R RaiseAfter(R result, int after) {
  const int err = errno;
  if (after) raise(after);
  errno = err;
  return result;
}

// Notes the free space of the file system of fd after a call that may
// have taken room there, where Y7_INTERPOSE_LEAST asks for it (the
// system's own figure, whatever Y7_INTERPOSE_ROOM shows).
void NoteFree(int fd) {
  static const bool wanted = getenv("Y7_INTERPOSE_LEAST") != nullptr;
  if (!wanted) return;
  static auto real = Next<int (*)(int, struct statvfs *)>("fstatvfs");
  static std::mutex mutex;
  struct stat st;
  struct statvfs fs;
  const int saved = errno;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && real(fd, &fs) == 0) {
    const unsigned long long bytes =
        static_cast<unsigned long long>(fs.f_bavail) * (fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    std::lock_guard<std::mutex> hold(mutex);
    int i = 0;
    const int n = gLeastCount.load();
    while (i < n && gLeast[i].dev != st.st_dev) ++i;
    if (i == n && n < 16) {
      gLeast[n] = Least{st.st_dev, bytes};
      gLeastCount.store(n + 1);
    } else if (i < n && bytes < gLeast[i].bytes) {
      gLeast[i].bytes = bytes;
    }
  }
  errno = saved;
}

// The answer of a call on fd that may take room, once the room is noted.
template <typename R>
R Noted(R result, int fd) {
  NoteFree(fd);
  return result;
}

// A write, or its first part and then the end of the process.
template <typename F>
ssize_t Write(F next, int fd, const void *buf, size_t n, off_t off) {
  TraceFd(kPwrite, fd);
  long part = -1;
  int after = 0;
  if (Intercept(kPwrite, -1, nullptr, &part, &after)) return -1;
  if (part < 0) return RaiseAfter(Noted(next(fd, buf, n, off), fd), after);
  next(fd, buf, static_cast<size_t>(part) < n ? static_cast<size_t>(part) : n, off);
  raise(SIGKILL);
  return -1;
}

// The bytes every file system has free (Y7_INTERPOSE_ROOM), or -1.
long long Room() {
  static const long long room = [] {
    const char *r = getenv("Y7_INTERPOSE_ROOM");
    return r ? atoll(r) : -1LL;
  }();
  return room;
}

// Whether a reservation of len bytes at off, traced with its length, is
// refused (errno set): a rule fails it, or it goes beyond the room.
bool Refused(int fd, off_t off, off_t len) {
  if (getenv("Y7_INTERPOSE_TRACE")) {
    char buf[4096], length[32];
    snprintf(length, sizeof length, "%lld", static_cast<long long>(off) + static_cast<long long>(len));
    Trace(kFallocate, FileOf(fd, buf, sizeof buf), length);
  }
  if (Intercept(kFallocate)) return true;
  if (Room() >= 0 && static_cast<long long>(off) + static_cast<long long>(len) > Room()) {
    errno = ENOSPC;
    return true;
  }
  return false;
}

// The answer of a statvfs call, its free blocks no more than the room.
template <typename Buf>
int Roomed(int result, Buf *buf) {
  if (result != 0 || Room() < 0) return result;
  const unsigned long unit = buf->f_frsize ? buf->f_frsize : buf->f_bsize;
  const auto blocks = unit ? static_cast<decltype(buf->f_bfree)>(Room() / static_cast<long long>(unit)) : 0;
  if (buf->f_bfree > blocks) buf->f_bfree = blocks;
  if (buf->f_bavail > blocks) buf->f_bavail = blocks;
  return result;
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  return Write(next, fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) {
  static auto next = Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
  return Write(next, fd, buf, n, off);
}

int ftruncate(int fd, off_t len) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate");
  TraceFd(kFtruncate, fd);
  return Intercept(kFtruncate) ? -1 : Noted(next(fd, len), fd);
}

int ftruncate64(int fd, off_t len) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate64");
  TraceFd(kFtruncate, fd);
  return Intercept(kFtruncate) ? -1 : Noted(next(fd, len), fd);
}

int fsync(int fd) {
  static auto next = Next<int (*)(int)>("fsync");
  TraceFd(kFsync, fd);
  return Intercept(kFsync) ? -1 : next(fd);
}

int fdatasync(int fd) {
  static auto next = Next<int (*)(int)>("fdatasync");
  TraceFd(kFdatasync, fd);
  return Intercept(kFdatasync) ? -1 : next(fd);
}

int rename(const char *from, const char *to) {
  static auto next = Next<int (*)(const char *, const char *)>("rename");
  Trace(kRename, from, to);
  int after = 0;
  if (Intercept(kRename, -1, to, nullptr, &after)) return -1;
  return RaiseAfter(next(from, to), after);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
  static auto next = Next<int (*)(int, int, off_t, off_t)>("fallocate");
  return Refused(fd, off, len) ? -1 : Noted(next(fd, mode, off, len), fd);
}

int fallocate64(int fd, int mode, off_t off, off_t len) {
  static auto next = Next<int (*)(int, int, off_t, off_t)>("fallocate64");
  return Refused(fd, off, len) ? -1 : Noted(next(fd, mode, off, len), fd);
}

int posix_fallocate(int fd, off_t off, off_t len) {
  static auto next = Next<int (*)(int, off_t, off_t)>("posix_fallocate");
  return Refused(fd, off, len) ? errno : Noted(next(fd, off, len), fd);
}

int posix_fallocate64(int fd, off_t off, off_t len) {
  static auto next = Next<int (*)(int, off_t, off_t)>("posix_fallocate64");
  return Refused(fd, off, len) ? errno : Noted(next(fd, off, len), fd);
}

int statvfs(const char *path, struct statvfs *buf) {
  static auto next = Next<int (*)(const char *, struct statvfs *)>("statvfs");
  return Roomed(next(path, buf), buf);
}

int statvfs64(const char *path, struct statvfs64 *buf) {
  static auto next = Next<int (*)(const char *, struct statvfs64 *)>("statvfs64");
  return Roomed(next(path, buf), buf);
}

int fstatvfs(int fd, struct statvfs *buf) {
  static auto next = Next<int (*)(int, struct statvfs *)>("fstatvfs");
  return Roomed(next(fd, buf), buf);
}

int fstatvfs64(int fd, struct statvfs64 *buf) {
  static auto next = Next<int (*)(int, struct statvfs64 *)>("fstatvfs64");
  return Roomed(next(fd, buf), buf);
}

ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t n, unsigned flags) {
  static auto next = Next<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range");
  TraceFd(kCopyRange, out);
  long most = -1;
  if (Intercept(kCopyRange, in, nullptr, nullptr, nullptr, &most)) return -1;
  if (most >= 0 && n > static_cast<size_t>(most)) n = static_cast<size_t>(most);
  return Noted(next(in, in_off, out, out_off, n, flags), out);
}

ssize_t write(int fd, const void *buf, size_t n) {
  static auto next = Next<ssize_t (*)(int, const void *, size_t)>("write");
  return Noted(next(fd, buf, n), fd);
}

int link(const char *from, const char *to) {
  static auto next = Next<int (*)(const char *, const char *)>("link");
  Trace(kLink, from, to);
  return Intercept(kLink, -1, to) ? -1 : next(from, to);
}

int unlink(const char *name) {
  static auto next = Next<int (*)(const char *)>("unlink");
  Trace(kUnlink, name);
  return Intercept(kUnlink) ? -1 : next(name);
}

int close(int fd) {
  static auto next = Next<int (*)(int)>("close");
  TraceFd(kClose, fd);
  return Intercept(kClose) ? -1 : next(fd);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags) {
  static auto next = Next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  Trace(kRenameat2, from, to);
  int after = 0;
  if (Intercept(kRenameat2, -1, to, nullptr, &after)) return -1;
  return RaiseAfter(next(fromdir, from, todir, to, flags), after);
}

}  // extern "C"
