// A kill at every system call of a write: the write runs in a child process
// that this one traces (ptrace, stopped by a seccomp filter at the calls it
// asks for), once whole to list the calls it makes once it holds the file's
// lock, then once per call, killed (SIGKILL) as it enters that call; or the
// call fails (ENOSPC, EIO: a full or a failing disk) or a signal comes as it
// returns, and the write goes on to its end. No exec: the child runs the
// write where fork left it, so that a sweep of hundreds of runs takes a
// moment.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace y7::test {

// A system call of the traced process: its number, and its name where the
// sweep knows it (else "#<number>").
struct Syscall {
  long number = -1;
  std::string name;
  bool changes = false;  // it may change what files hold or their names
  // A call that writes to a file (write, pwrite64, copy_file_range,
  // fallocate, ftruncate to a regular file; fsync, fdatasync of a file or
  // a directory; a rename): where a disk that is full or fails answers an
  // error.
  bool writes = false;
};

// What FaultAt does at its call.
struct Fault {
  int err = 0;          // the call fails with this errno, not made (0: it is made)
  bool onward = false;  // and so does every call that writes after it
  int signal = 0;       // a signal sent to the child as the call returns
  // The call, a write of more than a page (KillSweep::Cuttable), is made
  // with about half its length in whole pages, as a disk that fills or
  // fails part-way leaves it; err comes at the next call that writes.
  bool cut = false;
};

// How a run with a fault ended.
struct Outcome {
  Syscall call;     // the call of the fault
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string err;  // what the child wrote to its standard error
};

// Marks where a write that takes no lock (a new file) starts: the calls
// after it count as those after a lock.
void SweepMark();

class KillSweep {
 public:
  // body makes the write in the child (its standard output and error go to
  // /dev/null) and answers the child's exit status.
  explicit KillSweep(std::function<int()> body) : body_(std::move(body)) {}

  // Runs body whole: the calls it makes after its first exclusive flock (or
  // SweepMark), but for its exit and calls that touch no file and depend on
  // what the parent held (memory, signal handlers, random seeds, ids); with
  // changes, only those that may change a file or a name (a write, a cut, a
  // rename, a file made, ...): every other one leaves what a kill before
  // the next of these leaves. *status, where given, is how it ended (the
  // exit status, 128 + a signal). The kill points of KillAt.
  std::vector<Syscall> List(int *status = nullptr, bool changes = false) const;

  // Runs body and kills it as it enters its call n after the lock (from 0,
  // as List listed them), before the call is made; with cut, that call, a
  // write of more than a page (write, pwrite64, copy_file_range), is made
  // with about half its length in whole pages first, as a kill during a long
  // write leaves it. Answers the call, or nothing when body ended before it
  // (or, with cut, it is no such write); *err, where given, receives what
  // the child wrote to its standard error before the kill.
  std::optional<Syscall> KillAt(size_t n, bool cut = false, std::string *err = nullptr) const;

  // Runs body with fault at its call n after the lock (as List listed
  // them), then on to its end. Answers the call and how the run ended, or
  // nothing when body ended before it.
  std::optional<Outcome> FaultAt(size_t n, const Fault &fault) const;

  // Whether call is one that KillAt can cut.
  static bool Cuttable(const Syscall &call);

  // From now on every fallocate of body answers EOPNOTSUPP, as on a file
  // system that cannot reserve blocks (ext2), in every run.
  void ReserveNothing() { reserve_nothing_ = true; }

 private:
  std::function<int()> body_;
  bool reserve_nothing_ = false;
  // The kill points as List found them, each with its count among the
  // calls of its kind before it.
  mutable std::vector<std::pair<Syscall, size_t>> calls_;
};

}  // namespace y7::test
