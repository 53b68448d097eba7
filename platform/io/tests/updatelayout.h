// The files around an update under test, for each way a file is changed,
// and what must hold of them whenever the update stops: the file is the
// old or the new one, or a copy named as the update names it holds exactly
// the old bytes; what another run made is still there; no kept copy is a
// second name of the file. Shared by the tests of the update transaction
// and of the writers built on it.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "y7/killsweep.h"
#include "y7/testsupport.h"

namespace y7::io::test {

namespace fs = std::filesystem;

// Where the file stands, which decides how an update changes it.
enum class Place {
  kNew,          // no file has the name
  kReplace,      // a plain file: replaced
  kHardLink,     // another hard link: in place
  kSticky,       // root's file in a sticky directory, written by nobody: in place
  kOwner,        // root's file written by nobody, who cannot give it its owner: in place
  kNoFileBeside  // a directory nobody may write: in place, the copies in $TMPDIR
};

inline const char *PlaceName(Place p) {
  switch (p) {
    case Place::kNew: return "a new file";
    case Place::kReplace: return "a replacement";
    case Place::kHardLink: return "a hard link";
    case Place::kSticky: return "a sticky directory";
    case Place::kOwner: return "an owner that cannot be given";
    case Place::kNoFileBeside: return "a directory that takes no file";
  }
  return "";
}

// Whether the update runs as the user nobody there.
inline bool AsNobody(Place p) { return p == Place::kSticky || p == Place::kOwner || p == Place::kNoFileBeside; }

// Becomes the user nobody (group nogroup, no other groups); false when that
// fails. For a child process only.
inline bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// Runs fn in a child process, as nobody where asked, and answers what it
// returns ("cannot become nobody" when that fails).
inline std::string InChild(bool nobody, const std::function<std::string()> &fn) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = !nobody || BecomeNobody() ? fn() : "cannot become nobody";
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// A fresh directory for the files of a sweep, removed with them: under
// base where given; else in memory (/dev/shm) where there is such a place,
// so that the flushes of hundreds of runs cost nothing; else under the
// temporary directory.
class SweepDir {
 public:
  explicit SweepDir(fs::path base = {}) {
    std::error_code ec;
    if (base.empty())
      base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                             : fs::temp_directory_path();
    std::string tmpl = (base / "y7sweep-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~SweepDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  SweepDir(const SweepDir &) = delete;
  SweepDir &operator=(const SweepDir &) = delete;
  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The directories of an update at place: dir holds the file "f" (and for
// a hard link, or where linked asks for one, its twin "twin"), tmp is the
// $TMPDIR of the update; both under base where given (a file system of the
// test's own). Each holds files another run made, which must stay.
class Layout {
 public:
  explicit Layout(Place place, bool linked = false, std::string name = "f", const fs::path &base = {})
      : place_(place), linked_(linked || place == Place::kHardLink), name_(std::move(name)), top_(base) {
    fs::permissions(top_.path(), fs::perms::all);
    fs::create_directory(dir());
    fs::create_directory(tmp());
    fs::permissions(tmp(), fs::perms::all);
    others_ = {{dir() / (name_ + ".~1~"), "an older copy\n"},
               {dir() / ".y7tmp-theirs", "another run's work\n"},
               {tmp() / (name_ + ".former-theirs"), "another run's copy\n"}};
  }
  ~Layout() { fs::permissions(dir(), fs::perms::all); }

  Place place() const { return place_; }
  bool linked() const { return linked_; }
  fs::path dir() const { return top_ / "d"; }
  fs::path tmp() const { return top_ / "t"; }
  fs::path file() const { return dir() / name_; }
  fs::path twin() const { return dir() / "twin"; }

  // The files as at the start: the file with old (none for a new file),
  // the others' files, nothing else; the directory as place wants it.
  void Reset(const std::string &old) {
    fs::permissions(dir(), fs::perms::all);
    for (const fs::path &d : {dir(), tmp()})
      for (const auto &e : fs::directory_iterator(d)) fs::remove(e.path());
    for (const auto &[p, bytes] : others_) y7::test::WriteFile(p, bytes);
    if (place_ != Place::kNew) {
      y7::test::WriteFile(file(), old);
      if (linked_) fs::create_hard_link(file(), twin());
      if (place_ == Place::kSticky || place_ == Place::kOwner || place_ == Place::kNoFileBeside)
        fs::permissions(file(), fs::perms(0666));
    }
    if (place_ == Place::kSticky) fs::permissions(dir(), fs::perms(01777));
    if (place_ == Place::kNoFileBeside) fs::permissions(dir(), fs::perms(0755));
  }

  // What is wrong after the update stopped ("" when nothing): the file is
  // the old bytes or the new ones (followed by pad bytes only, where pad is
  // one), or a numbered copy beside it or a copy in tmp holds exactly the
  // old bytes; a hard link sees the same file; the others' files are as
  // they were; every numbered copy made is a whole copy of the old bytes,
  // never a second name of the file; a copy is in tmp only where the
  // directory takes no file.
  std::string Judge(const std::string &old, const std::string &now_wanted, int pad = -1) const {
    std::string faults;
    const bool there = fs::exists(file());
    const std::string now = there ? y7::test::ReadFile(file()) : "";
    bool whole = there ? now == old || now == now_wanted : place_ == Place::kNew;
    if (there && pad >= 0 && !whole && now.starts_with(now_wanted))
      whole = now.find_first_not_of(static_cast<char>(pad), now_wanted.size()) == std::string::npos;
    struct stat fst {};
    const bool stated = there && stat(file().c_str(), &fst) == 0;
    bool copied = false;
    for (const fs::path &d : {dir(), tmp()})
      for (const auto &e : fs::directory_iterator(d)) {
        const std::string n = e.path().filename().string();
        const bool numbered = d == dir() && n.starts_with(name_ + ".~") && n.ends_with("~");
        const bool former = d == tmp() && n.starts_with(name_ + ".former-");
        if (!(numbered || former) || others_.count(e.path())) continue;
        const std::string bytes = y7::test::ReadFile(e.path());
        if (bytes == old) copied = true;
        else if (numbered) faults += n + " is a numbered copy that does not hold the old bytes; ";
        if (former && place_ != Place::kNoFileBeside) faults += n + " keeps the old bytes in $TMPDIR, not beside the file; ";
        struct stat cst {};
        if (numbered && stated && stat(e.path().c_str(), &cst) == 0 && cst.st_ino == fst.st_ino)
          faults += n + " is a second name of the file; ";
      }
    if (!whole && !copied)
      faults += "the file is " + std::to_string(now.size()) + " bytes, neither old nor new, and no copy holds the old bytes; ";
    if (linked_ && (!fs::exists(twin()) || y7::test::ReadFile(twin()) != now))
      faults += "the hard link does not see the file; ";
    if (stated && fst.st_nlink != (linked_ ? 2u : 1u)) faults += "the file's link count changed; ";
    for (const auto &[p, bytes] : others_)
      if (!fs::exists(p) || y7::test::ReadFile(p) != bytes) faults += p.filename().string() + " of another run is gone; ";
    return faults;
  }

  // The names in dir and tmp but the others' files (tmp's with "t/").
  std::set<std::string> Made() const {
    std::set<std::string> names;
    for (const fs::path &d : {dir(), tmp()})
      for (const auto &e : fs::directory_iterator(d))
        if (!others_.count(e.path())) names.insert((d == tmp() ? "t/" : "") + e.path().filename().string());
    return names;
  }

 private:
  Place place_;
  bool linked_;
  std::string name_;
  SweepDir top_;
  std::map<fs::path, std::string> others_;
};

// Under the sanitizers a killed child costs a fork of the instrumented
// process, some ten times that of a plain one, and a kill shows nothing
// they could: there the sweeps make each write whole (List) and kill only
// in the plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKills = false;
#else
inline constexpr bool kKills = true;
#endif

// What a writer's sweep judges beyond l.Judge after a kill (cut: a long
// write cut short), given what the write had said on standard error: ""
// when nothing is wrong.
using AfterKill = std::function<std::string(bool cut, const std::string &said)>;

// Kills the write of sweep at each of calls (as its List gave them) in
// turn, and once more with a long write there cut short, the files reset to
// old before each; after each, l.Judge finds nothing wrong, nor does also
// where given.
inline void KillAtEach(const y7::test::KillSweep &sweep, const std::vector<y7::test::Syscall> &calls, Layout &l,
                       const std::string &old, const std::string &now, int pad = -1, const AfterKill &also = {}) {
  if (!kKills) return;
  for (size_t n = 0; n < calls.size(); ++n)
    for (bool cut : {false, true}) {
      if (cut && !y7::test::KillSweep::Cuttable(calls[n])) continue;
      l.Reset(old);
      std::string said;
      const auto killed = sweep.KillAt(n, cut, also ? &said : nullptr);
      if (!killed && cut) continue;
      SCOPED_TRACE("killed at " + calls[n].name + " (call " + std::to_string(n) + ")" + (cut ? ", cut" : ""));
      ASSERT_TRUE(killed && killed->number == calls[n].number) << "the write went another way";
      EXPECT_EQ(l.Judge(old, now, pad), "");
      if (also) {
        EXPECT_EQ(also(cut, said), "") << "said: " << said;
      }
    }
}

// What is wrong after a run with a fault ended as o ("" when nothing), the
// files at the start being before, those of a whole run after: l.Judge
// finds nothing; status 0 leaves the new file and what a whole run leaves;
// a failure (status 1) says why. Otherwise the file is as it was and the
// run left nothing of its own, or what it left is a copy that holds the
// old bytes, which a failure names. After a fault that fails one call, a
// copy is left only where the new contents are whole; where later calls
// fail too, what would put the former bytes back may fail as well.
inline std::string JudgeFault(const Layout &l, const y7::test::Outcome &o, bool once, const std::string &old,
                              const std::string &now, const std::set<std::string> &before,
                              const std::set<std::string> &after, int pad = -1) {
  std::string faults = l.Judge(old, now, pad);
  const bool there = fs::exists(l.file());
  const std::string bytes = there ? y7::test::ReadFile(l.file()) : "";
  const bool as_it_was = l.place() == Place::kNew ? !there : bytes == old;
  bool whole = there && bytes == now;
  if (there && pad >= 0 && !whole && bytes.starts_with(now))
    whole = bytes.find_first_not_of(static_cast<char>(pad), now.size()) == std::string::npos;
  const std::set<std::string> made = l.Made();
  if (o.status == 0) {
    if (!whole) faults += "status 0, but the file is not the new one; ";
    if (made != after) faults += "status 0, but the names are not those of a whole run; ";
    return faults;
  }
  if (o.status == 1 && o.err.empty()) faults += "status 1 without a message; ";
  if (once && !as_it_was && !whole) faults += "one failed call left the file neither old nor new; ";
  bool kept = false;
  for (const std::string &n : made) {
    if (before.count(n) || n == "f") continue;
    if (once && as_it_was) faults += n + " is left, though the file is as it was; ";
    const fs::path p = n.starts_with("t/") ? l.tmp() / n.substr(2) : l.dir() / n;
    if (y7::test::ReadFile(p) != old) faults += n + " is left and holds no copy of the old bytes; ";
    else kept = true;
    if (o.status == 1 && o.err.find(p.string()) == std::string::npos) faults += n + " is left but not named; ";
  }
  if (!as_it_was && !whole && !kept) faults += "the file is neither old nor new, and no copy is left; ";
  return faults;
}

// Whether err names the file base (a last component) in a line that says
// it could not be removed and may be: "...: cannot remove <dir>/<base>,
// <what it is>: <reason>; it may be removed".
inline bool SaidLeft(const std::string &err, const std::string &base) {
  for (size_t at = err.find("cannot remove "); at != std::string::npos; at = err.find("cannot remove ", at + 1)) {
    const size_t name = at + 14, comma = err.find(", ", name), end = err.find('\n', name);
    if (comma == std::string::npos || end == std::string::npos || comma > end) continue;
    const std::string said = err.substr(name, comma - name), line = err.substr(at, end - at);
    if ((said == base || said.ends_with("/" + base)) && line.ends_with("; it may be removed")) return true;
  }
  return false;
}

// What is wrong after a run whose removal of a file it made failed (o): the
// run ends as a whole run does (status 0, the new file, what a whole run
// leaves), but for the file it could not remove, which standard error
// names as one that may be removed. l.Judge finds nothing.
inline std::string JudgeRemoval(const Layout &l, const y7::test::Outcome &o, const std::string &old,
                                const std::string &now, const std::set<std::string> &before,
                                const std::set<std::string> &after, int pad = -1) {
  std::string faults = l.Judge(old, now, pad);
  if (o.status != 0) faults += "status " + std::to_string(o.status) + " after a change that was made; ";
  const bool there = fs::exists(l.file());
  const std::string bytes = there ? y7::test::ReadFile(l.file()) : "";
  bool whole = there && bytes == now;
  if (there && pad >= 0 && !whole && bytes.starts_with(now))
    whole = bytes.find_first_not_of(static_cast<char>(pad), now.size()) == std::string::npos;
  if (!whole) faults += "the file is not the new one; ";
  size_t left = 0;
  for (const std::string &n : l.Made()) {
    if (after.count(n) || before.count(n)) continue;
    ++left;
    const std::string base = n.starts_with("t/") ? n.substr(2) : n;
    if (!SaidLeft(o.err, base)) faults += n + " is left and not named as a file that may be removed; ";
  }
  for (const std::string &n : after)
    if (!l.Made().count(n)) faults += n + " of a whole run is missing; ";
  if (left == 0) faults += "the failed removal left nothing: the sweep shows nothing; ";
  return faults;
}

// What a writer's sweep judges beyond JudgeFault after a run with a fault
// ended as o: "" when nothing is wrong.
using AfterFault = std::function<std::string(const y7::test::Outcome &o)>;

// The sweep of a disk that is full or fails, and of signals (also, where
// given, judging what the run said as well): at each call
// of calls that writes, the call fails once with ENOSPC, then with EIO and
// so does every write after it (a failing disk: what would put the file
// back fails too); a write of more than a page is made part-way, and the
// next call that writes fails with ENOSPC (a disk that fills part-way: the
// file may then be longer than it was); with signals, SIGTERM as a call
// that may change a file returns (a signal after any other call finds what
// it would after the last of those), and at a call that writes also with
// EIO from there on; and each removal fails once with EIO, then with ENOSPC
// (a file system that needs room to free some), which JudgeRemoval judges.
// The files reset to old before each; after each, JudgeFault finds nothing
// wrong. In the plain build only.
inline void FaultAtEach(const y7::test::KillSweep &sweep, const std::vector<y7::test::Syscall> &calls, Layout &l,
                        const std::string &old, const std::string &now, const std::set<std::string> &after,
                        bool signals, int pad = -1, const AfterFault &also = {}) {
  if (!kKills) return;
  l.Reset(old);
  const std::set<std::string> before = l.Made();
  // The calls a kind of fault is made at.
  enum class At { kWrites, kChanges, kRemovals };
  struct Kind {
    const char *what;
    y7::test::Fault fault;
    At at;
  };
  const Kind kinds[] = {{"ENOSPC once", {ENOSPC, false, 0}, At::kWrites},
                        {"EIO onward", {EIO, true, 0}, At::kWrites},
                        {"part-way, then ENOSPC", {ENOSPC, false, 0, true}, At::kWrites},
                        {"SIGTERM", {0, false, SIGTERM}, At::kChanges},
                        {"SIGTERM and EIO onward", {EIO, true, SIGTERM}, At::kWrites},
                        {"EIO at a removal", {EIO, false, 0}, At::kRemovals},
                        {"ENOSPC at a removal", {ENOSPC, false, 0}, At::kRemovals}};
  for (size_t n = 0; n < calls.size(); ++n)
    for (const Kind &k : kinds) {
      const bool removal = calls[n].name == "unlink" || calls[n].name == "unlinkat";
      if (k.at == At::kWrites ? !calls[n].writes : k.at == At::kChanges ? !calls[n].changes : !removal) continue;
      if (k.fault.cut && !y7::test::KillSweep::Cuttable(calls[n])) continue;
      if (k.fault.signal && !signals) continue;
      l.Reset(old);
      const auto o = sweep.FaultAt(n, k.fault);
      SCOPED_TRACE(std::string(k.what) + " at " + calls[n].name + " (call " + std::to_string(n) + ")");
      ASSERT_TRUE(o && o->call.number == calls[n].number) << "the write went another way";
      EXPECT_EQ(k.at == At::kRemovals ? JudgeRemoval(l, *o, old, now, before, after, pad)
                                      : JudgeFault(l, *o, !k.fault.onward, old, now, before, after, pad),
                "")
          << "status " << o->status << ", said: " << o->err;
      if (also) {
        EXPECT_EQ(also(*o), "") << "status " << o->status << ", said: " << o->err;
      }
    }
}

}  // namespace y7::io::test
