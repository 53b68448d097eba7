#include "y7/killsweep.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <map>
#include <cstdint>
#include <vector>

namespace y7::test {
namespace {

// The offset of the mark's lseek on no descriptor: no program seeks there.
constexpr off_t kMark = 0x79377377;

std::string NameOf(long nr) {
  switch (nr) {
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_pread64: return "pread64";
    case SYS_pwrite64: return "pwrite64";
    case SYS_openat: return "openat";
    case SYS_open: return "open";
    case SYS_close: return "close";
    case SYS_fstat: return "fstat";
    case SYS_newfstatat: return "newfstatat";
    case SYS_statx: return "statx";
    case SYS_lseek: return "lseek";
    case SYS_fsync: return "fsync";
    case SYS_fdatasync: return "fdatasync";
    case SYS_ftruncate: return "ftruncate";
    case SYS_fallocate: return "fallocate";
    case SYS_copy_file_range: return "copy_file_range";
    case SYS_rename: return "rename";
    case SYS_renameat: return "renameat";
    case SYS_renameat2: return "renameat2";
    case SYS_link: return "link";
    case SYS_linkat: return "linkat";
    case SYS_unlink: return "unlink";
    case SYS_unlinkat: return "unlinkat";
    case SYS_flock: return "flock";
    case SYS_fcntl: return "fcntl";
    case SYS_fchown: return "fchown";
    case SYS_fchmod: return "fchmod";
    case SYS_listxattr: return "listxattr";
    case SYS_flistxattr: return "flistxattr";
    case SYS_getxattr: return "getxattr";
    case SYS_fgetxattr: return "fgetxattr";
    case SYS_fsetxattr: return "fsetxattr";
    case SYS_fremovexattr: return "fremovexattr";
    case SYS_getdents64: return "getdents64";
    case SYS_faccessat: return "faccessat";
    case SYS_faccessat2: return "faccessat2";
    case SYS_readlink: return "readlink";
    case SYS_memfd_create: return "memfd_create";
    case SYS_getrlimit: return "getrlimit";
    case SYS_prlimit64: return "prlimit64";
    case SYS_umask: return "umask";
    default: {
      std::string name = "#";
      name += std::to_string(nr);
      return name;
    }
  }
}

// Calls that are no kill points: the end, and calls that touch no file
// and depend on what the process it was forked from did before (the memory
// it holds, handlers set once, random seeds, times, ids): a kill there is a
// kill at the next call.
constexpr long kSkipped[] = {SYS_exit_group,   SYS_exit,   SYS_brk,          SYS_mmap,          SYS_munmap,
                             SYS_mremap,       SYS_madvise, SYS_mprotect,    SYS_getrandom,     SYS_rt_sigaction,
                             SYS_rt_sigprocmask, SYS_futex, SYS_clock_gettime, SYS_gettid,       SYS_getpid,
                             SYS_getuid,       SYS_geteuid, SYS_getgid,      SYS_getegid,       SYS_sched_yield,
                             SYS_rt_sigreturn, SYS_setuid, SYS_setgid,       SYS_setgroups,     SYS_kill,
                             SYS_tgkill};

// The calls that may write to a file (Syscall::writes).
constexpr long kWriting[] = {SYS_write,     SYS_pwrite64,        SYS_writev, SYS_pwritev,  SYS_pwritev2,
                             SYS_fallocate, SYS_copy_file_range, SYS_ftruncate, SYS_fsync, SYS_fdatasync,
                             SYS_rename,    SYS_renameat,        SYS_renameat2};

// Stops the calling process at every call but the skipped ones (only
// empty), or at flock, the mark's lseek and the calls of only: a seccomp
// filter whose stops its tracer sees.
bool TraceCalls(const std::vector<long> &only) {
  std::vector<sock_filter> prog{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  auto to = [&](long nr, uint32_t ret) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
  };
  if (only.empty()) {
    for (long nr : kSkipped) to(nr, SECCOMP_RET_ALLOW);
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  } else {
    for (long nr : {long{SYS_flock}, long{SYS_lseek}}) to(nr, SECCOMP_RET_TRACE);
    for (long nr : only) to(nr, SECCOMP_RET_TRACE);
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Whether a call may change what files hold or which names they have: a
// kill before any other one leaves what a kill before the next such call
// leaves.
bool Changes(long nr, const uint64_t *args) {
  switch (nr) {
    case SYS_write: case SYS_pwrite64: case SYS_writev: case SYS_pwritev: case SYS_pwritev2:
    case SYS_ftruncate: case SYS_truncate: case SYS_fallocate: case SYS_copy_file_range: case SYS_sendfile:
    case SYS_rename: case SYS_renameat: case SYS_renameat2: case SYS_link: case SYS_linkat: case SYS_symlink:
    case SYS_symlinkat: case SYS_unlink: case SYS_unlinkat: case SYS_mkdir: case SYS_mkdirat: case SYS_rmdir:
    case SYS_mknod: case SYS_mknodat: case SYS_chmod: case SYS_fchmod: case SYS_fchmodat: case SYS_chown:
    case SYS_fchown: case SYS_lchown: case SYS_fchownat: case SYS_setxattr: case SYS_lsetxattr:
    case SYS_fsetxattr: case SYS_removexattr: case SYS_lremovexattr: case SYS_fremovexattr:
      return true;
    case SYS_open: return (args[1] & (O_CREAT | O_TRUNC)) != 0;
    case SYS_openat: return (args[2] & (O_CREAT | O_TRUNC)) != 0;
    default: return false;
  }
}

// Whether the call nr of the process pid with args writes to a file: a
// renaming, or a call on a descriptor of a regular file (fsync and
// fdatasync also of a directory), but for the child's standard output and
// error.
bool Writes(pid_t pid, long nr, const uint64_t *args) {
  if (std::find(std::begin(kWriting), std::end(kWriting), nr) == std::end(kWriting)) return false;
  if (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2) return true;
  const int fd = static_cast<int>(nr == SYS_copy_file_range ? args[2] : args[0]);
  if (fd == 1 || fd == 2) return false;
  struct stat st {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  if (::stat(link.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || ((nr == SYS_fsync || nr == SYS_fdatasync) && S_ISDIR(st.st_mode));
}

// Makes the call at which the stopped child pid is entered, a write of
// more than a page, with about half its length in whole pages, and stops
// it as the call returns; false where it is no such write (not made yet).
bool MakeCut(pid_t pid);

// The register that holds a write's length, or nullptr.
unsigned long long *LengthOf(user_regs_struct &regs) {
  switch (regs.orig_rax) {
    case SYS_write:
    case SYS_pwrite64: return &regs.rdx;
    case SYS_copy_file_range: return &regs.r8;
    default: return nullptr;
  }
}

bool MakeCut(pid_t pid) {
  const long page = ::sysconf(_SC_PAGESIZE);
  user_regs_struct regs{};
  unsigned long long *length = nullptr;
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0 || !(length = LengthOf(regs)) ||
      *length <= static_cast<unsigned long long>(page))
    return false;
  *length = std::max<unsigned long long>(page, *length / 2 / page * page);
  ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
  // The call made, short; stopped as it returns.
  int status = 0;
  ::ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
  ::waitpid(pid, &status, __WALL);
  return true;
}

// A child that runs body, traced from its start and stopped at the calls
// TraceCalls(only) names, its standard error to err (else /dev/null); -1
// when it cannot be made.
pid_t Start(const std::function<int()> &body, const std::vector<long> &only, int err = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    if (!TraceCalls(only)) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  return pid;
}

int Ended(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Kills the stopped child and waits for its end.
void Kill(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, __WALL) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
}

// Makes the call at which the stopped child pid is entered fail with err,
// not made.
void FailCall(pid_t pid, int err) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
  regs.orig_rax = static_cast<unsigned long long>(-1);
  regs.rax = static_cast<unsigned long long>(-err);
  ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// Follows the child pid from stop to stop; with reserve_nothing, every
// fallocate fails with EOPNOTSUPP. At each traced call after the lock it
// asks at(call): true when it killed the child there; it may make the call
// fail (FailCall) or send the child a signal. Answers how the child ended
// (-1: killed by at).
template <class At>
int Follow(pid_t pid, bool reserve_nothing, At at) {
  bool started = false;
  int sig = 0, status = 0;
  for (;;) {
    if (::ptrace(PTRACE_CONT, pid, nullptr, sig) != 0) break;
    sig = 0;
    if (::waitpid(pid, &status, __WALL) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return Ended(status);
    if (!WIFSTOPPED(status)) continue;
    if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      sig = WSTOPSIG(status);  // a signal for the child: delivered
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    const long nr = static_cast<long>(info.seccomp.nr);
    if (reserve_nothing && nr == SYS_fallocate) FailCall(pid, EOPNOTSUPP);
    const bool lock = nr == SYS_flock && (info.seccomp.args[1] & LOCK_EX);
    const bool mark = nr == SYS_lseek && static_cast<int>(info.seccomp.args[0]) == -1 &&
                      static_cast<off_t>(info.seccomp.args[1]) == kMark;
    if (!started) {
      started = lock || mark;
      continue;
    }
    Syscall call{nr, NameOf(nr)};
    call.changes = Changes(nr, info.seccomp.args);
    call.writes = Writes(pid, nr, info.seccomp.args);
    if (at(call)) return -1;
  }
  Kill(pid);
  return Ended(status);
}

// What the child wrote to the file in memory said, which is then closed.
std::string Said(int said) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(said, buf, sizeof buf, at);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    at += got;
  }
  ::close(said);
  return text;
}

}  // namespace

void SweepMark() { ::lseek(-1, kMark, SEEK_SET); }

bool KillSweep::Cuttable(const Syscall &call) {
  return call.number == SYS_write || call.number == SYS_pwrite64 || call.number == SYS_copy_file_range;
}

std::vector<Syscall> KillSweep::List(int *status, bool changes) const {
  std::vector<Syscall> all;
  const pid_t pid = Start(body_, {});
  if (pid < 0) return all;
  const int ended = Follow(pid, reserve_nothing_, [&](const Syscall &call) {
    all.push_back(call);
    return false;
  });
  if (status) *status = ended;
  // A kill point is counted among the calls of its kind.
  calls_.clear();
  std::map<long, size_t> seen;
  for (const Syscall &call : all) {
    const size_t k = seen[call.number]++;
    if (!changes || call.changes) calls_.push_back({call, k});
  }
  std::vector<Syscall> listed;
  for (const auto &[call, k] : calls_) listed.push_back(call);
  return listed;
}

std::optional<Syscall> KillSweep::KillAt(size_t n, bool cut, std::string *err) const {
  std::optional<Syscall> killed;
  if (n >= calls_.size()) return killed;
  // The call is the k-th of its kind after the lock: only calls of that
  // kind stop the child.
  const long nr = calls_[n].first.number;
  size_t k = calls_[n].second;
  const int said = err != nullptr ? ::memfd_create("y7sweep-stderr", MFD_CLOEXEC) : -1;
  const pid_t pid = Start(body_, {nr, SYS_fallocate}, said);
  if (pid < 0) {
    if (said >= 0) ::close(said);
    return killed;
  }
  Follow(pid, reserve_nothing_, [&](const Syscall &call) {
    if (call.number != nr || k-- > 0) return false;
    // A kill cuts a long write after whole pages (the kill as it returns),
    // never a write of one page or less.
    if (!cut || MakeCut(pid)) killed = call;
    Kill(pid);
    return true;
  });
  if (said >= 0) *err = Said(said);
  return killed;
}

std::optional<Outcome> KillSweep::FaultAt(size_t n, const Fault &fault) const {
  std::optional<Outcome> outcome;
  if (n >= calls_.size()) return outcome;
  const long nr = calls_[n].first.number;
  size_t k = calls_[n].second;
  // What the child says goes to a file in memory: no pipe to fill while
  // this process waits for it.
  const int err = ::memfd_create("y7sweep-stderr", MFD_CLOEXEC);
  if (err < 0) return outcome;
  std::vector<long> traced{nr, SYS_fallocate};
  if (fault.onward || fault.cut) traced.insert(traced.end(), std::begin(kWriting), std::end(kWriting));
  const pid_t pid = Start(body_, traced, err);
  if (pid < 0) {
    ::close(err);
    return outcome;
  }
  bool failing = false, next = false;
  const int status = Follow(pid, reserve_nothing_, [&](const Syscall &call) {
    const bool here = !outcome && call.number == nr && k-- == 0;
    if (here) outcome = Outcome{call, -1, {}};
    if (here && fault.cut) {
      // Made part-way; the fault comes at the next call that writes.
      MakeCut(pid);
      next = true;
      return false;
    }
    const bool first = here || (next && call.writes);
    if (!first && !(failing && call.writes)) return false;
    if (fault.err) FailCall(pid, fault.err);
    if (first) {
      next = false;
      failing = fault.onward && fault.err;
      if (fault.signal) ::kill(pid, fault.signal);
    }
    return false;
  });
  const std::string text = Said(err);
  if (outcome) {
    outcome->status = status;
    outcome->err = text;
  }
  return outcome;
}

}  // namespace y7::test
