/*
 * Starts programs as child processes for tests, feeds and drains their pipes, and builds the
 * surroundings such tests need, such as locks, attributes and small mounted file systems. Run is
 * the centre: Python scripts, setfacl, mount, mke2fs and the interrupted runs all go through it
 * and so share its reduced environment, scratch home and poll loop. Most set-up failures throw,
 * but a file system that cannot be mounted leaves its reason in why_ and at_ empty.
 * InterruptWhileWaiting depends on its order: take the lock, start the child, wait for it to
 * queue, then signal it.
 */
#include "y7/testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace y7::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "y7test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code form reports a failed removal through ec instead of throwing out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path BinDir() {
  const char* d = std::getenv("Y7_BIN_DIR");
  if (!d) throw std::runtime_error("Y7_BIN_DIR is not set (run the tests through ctest)");
  return d;
}

fs::path Program(std::string_view name) { return BinDir() / name; }

// Resolved through the link to the running executable, so the helper is found beside the test
// binary whatever the current directory is.
fs::path Helper(std::string_view name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Collects the lines whose last field exceeds room: with room 4096, a line ending in 5000 is kept
// and one ending in 4096 is not. An unreadable trace also gives an empty result.
std::string ReservedBeyond(const fs::path& trace, uint64_t room) {
  std::string beyond;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("fallocate ")) continue;
    const size_t space = line.rfind(' ');
    if (std::strtoull(line.c_str() + space + 1, nullptr, 10) > room) beyond += line + "\n";
  }
  return beyond;
}

// The caller's vars go in first, so the two names set below win over the same names in vars.
void Interpose(RunOptions& opt, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) opt.env[name] = value;
  // Without Y7_LIB_DIR the path is the bare library name, which the loader looks for in its own
  // search directories.
  const char* lib = std::getenv("Y7_LIB_DIR");
  opt.env["LD_PRELOAD"] = (fs::path(lib ? lib : "") / "liby7interpose.so").string();
  // The sanitizers' run-time then comes after the interposer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

namespace {

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child; the dup2 actions in Run give it
    // copies without the flag. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(fd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read_end() const { return fd_[0]; }
  int write_end() const { return fd_[1]; }
  void CloseRead() { Close(fd_[0]); }
  void CloseWrite() { Close(fd_[1]); }

 private:
  // The reset to -1 makes a second close harmless and tells Run's loop that this end is finished.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fd_[2] = {-1, -1};
};

// Later sources win: the fixed values, then the kept names from the test's own environment, then
// opt.env. The map leaves one entry for each name.
std::vector<std::string> CleanEnvironment(const RunOptions& opt, const fs::path& home) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home.string()}, {"LC_ALL", "C"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "Y7PLUGINPATH"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  for (const auto& [k, v] : opt.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// A failing exit status is returned, not thrown; only trouble in starting the child throws. A name
// without a directory is looked up in BinDir().
RunResult Run(const fs::path& program, const std::vector<std::string>& args, const RunOptions& opt) {
  // The setting is process-wide and outlasts this call. An ignored signal stays ignored across
  // exec, so the child starts that way too.
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  fs::path exe = program.has_parent_path() ? program : Program(program.string());
  TempDir scratch;
  // Relative paths in args are resolved by the child against this directory, not the test's own.
  // The scratch directory is also HOME and vanishes when Run returns.
  fs::path cwd = opt.cwd.empty() ? scratch.path() : opt.cwd;

  std::vector<std::string> argv_s = {exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change until the spawn is done; the same holds
  // for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = CleanEnvironment(opt, scratch.path());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.read_end(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.write_end(), 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe.string() + ": " + std::strerror(rc));
  // The child's ends must be closed here. A write end kept open would stop the reads from ever
  // reaching end of file, and a kept read end would hide that the child stopped reading.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();

  RunResult r;
  size_t written = 0;
  // fill_limit counts the input as well: 10 bytes of input with a limit of 100 give 90 bytes of
  // fill. A limit below the input size adds no fill and cuts nothing.
  const uint64_t total = std::max<uint64_t>(opt.input.size(), opt.fill_limit);
  // The fill repeated to a block of at least 64 KiB; a write starts in it
  // where the last one ended, so that the pattern runs on unbroken.
  const std::string pattern = opt.fill.empty() ? std::string(1, '\0') : opt.fill;
  // The extra pattern length leaves 65536 bytes after any starting offset: a 3-byte pattern starts
  // at offset 2 at most, within at least 65539 bytes.
  std::string filler;
  while (filler.size() < 65536 + pattern.size()) filler += pattern;
  if (total == 0) in.CloseWrite();
  std::array<pollfd, 3> fds{};
  // The poll set is rebuilt in each round, so closed ends drop out and keep index -1. The loop
  // ends when both outputs are closed, even if input remains unsent.
  for (;;) {
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read_end() >= 0) { fds[n] = {out.read_end(), POLLIN, 0}; out_i = n++; }
    if (err.read_end() >= 0) { fds[n] = {err.read_end(), POLLIN, 0}; err_i = n++; }
    if (in.write_end() >= 0) { fds[n] = {in.write_end(), POLLOUT, 0}; in_i = n++; }
    if (out_i < 0 && err_i < 0) break;
    if (poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reads at most one buffer per round. After a hang-up the bytes still in the pipe come out
    // first; only then does read return 0 and close this end.
    auto drain = [&](int i, Pipe& p, std::string& dst) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      ssize_t k = read(p.read_end(), buf, sizeof buf);
      if (k > 0) dst.append(buf, static_cast<size_t>(k));
      else p.CloseRead();
    };
    drain(out_i, out, r.out);
    drain(err_i, err, r.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const bool head = written < opt.input.size();
      // Past the input, the offset continues the pattern: with 10 bytes of input, the pattern abc
      // and 14 bytes written, (14 - 10) % 3 is 1, so the next write starts at b.
      const char *from = head ? opt.input.data() + written
                              : filler.data() + (written - opt.input.size()) % pattern.size();
      const size_t n = head ? opt.input.size() - written : std::min<uint64_t>(65536, total - written);
      ssize_t k = write(in.write_end(), from, n);
      if (k > 0) written += static_cast<size_t>(k);
      // A child that no longer reads makes the write fail, which ends the input without failing
      // the run.
      if (k <= 0 || written == total) in.CloseWrite();
    }
  }
  // Counts what the pipe accepted, including bytes the child never read.
  r.input_written = written;
  int wstatus = 0;
  struct rusage usage {};
  // wait4 reports the usage of this child, where getrusage would mix in other children of the
  // test.
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  r.peak_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signaled = true;
    // Follows the shell's convention, SIGINT giving 130; signaled tells it apart from a plain exit
    // with 130.
    r.status = 128 + WTERMSIG(wstatus);
  }
  return r;
}

// Offers 64 MiB and expects the program to give up early with status 1 and exactly this message.
// The small run measures the program's ordinary memory first; if it fails, the ASSERT returns and
// the endless run is skipped.
void ExpectEndsOnEndlessInput(const fs::path& program, const std::string& head, const std::string& fill,
                              const std::string& err, const std::string& small) {
  RunOptions few;
  few.input = small;
  const RunResult baseline = Run(program, {"/dev/stdin"}, few);
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  RunOptions opt;
  opt.input = head;
  opt.fill = fill;
  opt.fill_limit = uint64_t{64} << 20;
  const RunResult r = Run(program, {"/dev/stdin"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_LT(r.input_written, uint64_t{1} << 20);
  // Both peaks are in kilobytes, so the margin is 16 MiB.
  EXPECT_LT(r.peak_kb, baseline.peak_kb + 16 * 1024);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// With -c, Python puts args into sys.argv from index 1 on.
RunResult RunPython(const std::string& script, const std::vector<std::string>& args, const RunOptions& opt) {
  std::vector<std::string> a = {"-c", script};
  a.insert(a.end(), args.begin(), args.end());
  RunOptions o = opt;
  return Run("/usr/bin/python3", a, o);
}

// Looks for a direct child of the test by its command name and returns -1 when time runs out. Zero
// seconds still gives one scan. The kernel cuts command names to 15 characters, so a longer name
// never matches.
int ChildProcess(const std::string& name, double seconds, bool stopped) {
  for (double waited = 0; waited <= seconds; waited += 0.01) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string line;
      // A process can end between the directory listing and this read; it is passed over.
      if (!std::getline(in, line)) continue;
      // "<pid> (<comm>) <state> <ppid> ..."
      const size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
      // Counting from the last parenthesis allows for parentheses inside the name. In "42 (sh) S
      // 7" close is 6, the state is at 8 and the parent's number starts at 10.
      const char state = line[close + 2];
      const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
      if (line.substr(open + 1, close - open - 1) == name && (!stopped || state == 'T') && ppid == getpid())
        return std::stoi(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::map<std::string, std::string> Attributes(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::string names(65536, '\0');
  const ssize_t n = listxattr(p.c_str(), names.data(), names.size());
  if (n < 0) throw std::runtime_error("cannot list the attributes of " + p.string());
  names.resize(static_cast<size_t>(n));
  // Names lie one after another, each ended by a null byte. For "a" and "bc" the list has 5 bytes
  // and at goes 0, 2, 5, where the loop ends.
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t m = getxattr(p.c_str(), name.c_str(), value.data(), value.size());
    if (m < 0) throw std::runtime_error("cannot read attribute " + name + " of " + p.string());
    value.resize(static_cast<size_t>(m));
    out[name] = value;
  }
  return out;
}

void GiveAttributes(const fs::path& p, const std::string& acl) {
  if (setxattr(p.c_str(), "user.note", "kept", 4, 0) != 0)
    throw std::runtime_error("cannot give " + p.string() + " an attribute");
  const RunResult r = Run("/usr/bin/setfacl", {"-m", acl, p.string()});
  if (r.status != 0) throw std::runtime_error("setfacl failed on " + p.string() + ": " + r.err);
}

// Blocks until the exclusive lock is granted. The inode is kept for AwaitWaiters to find the
// lock's lines.
FileLock::FileLock(const fs::path& p) {
  fd_ = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0 || flock(fd_, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + p.string());
  inode_ = st.st_ino;
}

// The lock belongs to the open file, so closing its descriptor drops it. Close-on-exec matters
// here: a copy inherited by a child program would keep the lock held.
void FileLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FileLock::AwaitWaiters(int n, double seconds) const {
  // A waiter's line: "<k>: -> FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> 0 EOF".
  std::string inode = ":";
  // The colon and the space enclose the number, so inode 123 matches neither 1234 nor 9123.
  inode += std::to_string(inode_);
  inode += ' ';
  for (double waited = 0; waited <= seconds; waited += 0.01) {
    std::ifstream locks("/proc/locks");
    int waiting = 0;
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiting;
    if (waiting >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends SIGINT while the program waits for a lock held here. *said becomes true only if the error
// text equalled wanted and a waiter then appeared.
RunResult InterruptWhileWaiting(const fs::path& program, const std::vector<std::string>& args,
                                const RunOptions& opt, const fs::path& locked, const std::string& wanted,
                                bool* said) {
  const fs::path exe = program.has_parent_path() ? program : Program(program.string());
  TempDir scratch;
  const fs::path err = scratch / "err";
  // Built by appending: g++ 12 warns falsely on chains of + at -O3.
  std::string command("exec 2>");
  // Quotes a word for the shell. A single quote inside closes the quoting, adds an escaped quote
  // and opens it again.
  auto quote = [&command](const std::string& s) {
    command.push_back('\'');
    for (char c : s) {
      if (c == '\'')
        command.append("'\\''");
      else
        command.push_back(c);
    }
    command.push_back('\'');
  };
  quote(err.string());
  // The second exec replaces the shell, so the program keeps the shell's process number and is the
  // test's direct child, as ChildProcess requires.
  command.append("; exec ");
  quote(exe.string());
  for (const std::string& a : args) {
    command.push_back(' ');
    quote(a);
  }
  FileLock lock(locked);
  // Run returns only when the child ends, so it needs its own thread. The child's parent is still
  // this process, whichever thread started it.
  auto run = std::async(std::launch::async, [&] { return Run("/bin/sh", {"-c", command}, opt); });
  *said = false;
  for (double waited = 0; waited <= 20 && !*said; waited += 0.01) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(err, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *said = text.str() == wanted;
  }
  // The message may come before the program really blocks; the kernel's list shows that it is
  // queued.
  if (!lock.AwaitWaiters(1, 20)) *said = false;
  const int pid = ChildProcess(exe.filename().string(), 20);
  // The check matters: kill with -1 would signal every process the test may signal.
  if (pid > 0) kill(pid, SIGINT);
  RunResult r = run.get();
  // The shell sent the error output to the file, so the text is taken from there rather than from
  // Run's pipe.
  r.err = fs::exists(err) ? ReadFile(err) : "";
  return r;
}

namespace {

// The first of the programs at these paths that is there; empty for none.
fs::path Found(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (fs::exists(p)) return p;
  return {};
}

}  // namespace

// Ends either mounted, with at_ set, or with a reason in why_. kept is the percentage of blocks
// reserved for the superuser; kept and block apply only to types made by mke2fs, and a block of 0
// leaves the size to it.
SmallFileSystem::SmallFileSystem(const std::string& type, uint64_t mib, int kept, uint64_t block) {
  const fs::path mke2fs = Found({"/usr/sbin/mke2fs", "/sbin/mke2fs"}), mount = Found({"/usr/bin/mount", "/bin/mount"});
  const bool memory = type == "tmpfs";
  if (geteuid() != 0 || (mke2fs.empty() && !memory) || mount.empty()) {
    why_ = "mounting a file system needs the superuser, mke2fs and mount";
    return;
  }
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                          : fs::temp_directory_path();
  std::string tmpl = (base / "y7fs-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    why_ = "no directory for the file system's image";
    return;
  }
  // Open to every user, as a disk is: tests run programs as another one there.
  fs::permissions(tmpl, fs::perms(0755));
  // Set for tmpfs too, though no such file is made there: the destructor takes a non-empty image_
  // as the sign that its parent directory must go.
  image_ = fs::path(tmpl) / "image";
  fs::create_directory(fs::path(tmpl) / "m");
  RunResult mounted;
  if (memory) {
    mounted = Run(mount, {"-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m,mode=0755", "tmpfs",
                          (fs::path(tmpl) / "m").string()});
  } else {
    WriteFile(image_, "");
    // Growing the empty file leaves a hole, so the image takes up space only as blocks are
    // written.
    fs::resize_file(image_, mib << 20);
    std::vector<std::string> args{"-q", "-F", "-t", type, "-m", std::to_string(kept)};
    if (block) args.insert(args.end(), {"-b", std::to_string(block)});
    args.push_back(image_.string());
    const RunResult made = Run(mke2fs, args);
    // A failed mke2fs hands its result on, so the one check below reports either failure.
    mounted = made.status == 0 ? Run(mount, {"-o", "loop", image_.string(), (fs::path(tmpl) / "m").string()}) : made;
  }
  if (mounted.status != 0) {
    why_ = "cannot make or mount a loop file system: " + mounted.err;
    fs::remove_all(tmpl, ec);
    image_.clear();
    return;
  }
  // Set last, because a non-empty at_ means mounted to the destructor and to the space queries.
  at_ = fs::path(tmpl) / "m";
}

SmallFileSystem::~SmallFileSystem() {
  if (image_.empty()) return;
  if (!at_.empty()) {
    const fs::path umount = Found({"/usr/bin/umount", "/bin/umount"});
    // Lazily where something still holds a file there: it goes when that ends.
    if (Run(umount, {at_.string()}).status != 0) Run(umount, {"-l", at_.string()});
  }
  std::error_code ec;
  fs::remove_all(image_.parent_path(), ec);
}

fs::path SmallFileSystem::Shared(const std::string& name) const {
  const fs::path dir = at_ / name;
  fs::create_directory(dir);
  // Set after creation, since the umask would trim the mode given at creation.
  fs::permissions(dir, fs::perms::all);
  return dir;
}

uint64_t SmallFileSystem::Free() const {
  struct statvfs st {};
  if (at_.empty() || statvfs(at_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The free blocks that ordinary users cannot have. With 1000 free, 950 of them available and
// 1024-byte units, Free gives 972800 and this gives 51200.
uint64_t SmallFileSystem::Kept() const {
  struct statvfs st {};
  if (at_.empty() || statvfs(at_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bfree - st.f_bavail) * st.f_frsize;
}

// Can be called again with another target: the file is kept, and O_APPEND continues at its current
// end, also after it was shortened.
void SmallFileSystem::Fill(uint64_t left) const {
  const int fd = open((at_ / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot fill " + at_.string());
  // Shortened first where more is to be free: only the difference is
  // written again.
  struct stat st {};
  if (const uint64_t free = Free(); free < left && fstat(fd, &st) == 0) {
    // Frees 64 KiB more than needed, which the loop below then fills: with 1 MiB wanted and 256
    // KiB free, 832 KiB are cut, or the whole file if it is shorter.
    const uint64_t cut = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), left - free + (uint64_t{64} << 10));
    if (ftruncate(fd, static_cast<off_t>(static_cast<uint64_t>(st.st_size) - cut)) != 0) {
      close(fd);
      throw std::runtime_error("cannot shorten the fill of " + at_.string());
    }
    fsync(fd);
  }
  const std::string chunk(size_t{1} << 20, 'f');
  for (uint64_t free = Free(); free > left; free = Free())
    if (write(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), free - left))) <= 0) break;
  fsync(fd);
  close(fd);
}

// True only when the free space is exactly left, so left must be a multiple of the block size.
bool SmallFileSystem::FillTo(uint64_t left) const {
  struct statvfs st {};
  if (at_.empty() || statvfs(at_.c_str(), &st) != 0) return false;
  const uint64_t block = st.f_frsize;
  // The bulk in one file, up to 64 blocks above; then files of at most
  // eight blocks, their names made first (a directory's blocks are taken
  // as its names come), a block at a time.
  Fill(left + 64 * block);
  std::vector<int> fds;
  // Sixteen files of eight blocks hold 128 blocks, twice the 64 that Fill was asked to leave over.
  for (int i = 0; i < 16; ++i) {
    const int fd = open((at_ / ("fill-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  sync();
  const std::string one(block, 'f');
  size_t at = 0;
  for (int n = 0; Free() > left && at < fds.size(); ++n) {
    if (write(fds[at], one.data(), one.size()) != static_cast<ssize_t>(one.size())) break;
    // Written out at once, so that Free sees the block before the next comparison.
    fsync(fds[at]);
    if (n % 8 == 7) ++at;
  }
  for (int fd : fds) close(fd);
  return Free() == left;
}

// Returns the amount from the first line for the device that holds on. No such line, or no
// readable file, gives UINT64_MAX.
uint64_t LeastFree(const fs::path& file, const fs::path& on) {
  struct stat st {};
  if (stat(on.c_str(), &st) != 0) throw std::runtime_error("cannot find " + on.string());
  std::ifstream in(file);
  unsigned long long dev = 0, bytes = 0;
  while (in >> dev >> bytes)
    if (dev == static_cast<unsigned long long>(st.st_dev)) return bytes;
  return UINT64_MAX;
}

// Builds arguments in the form setpriv takes. The program is given by its path, resolved as in
// Run, and the supplementary groups are dropped so that none of the caller's group rights remain.
std::vector<std::string> AsNobody(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> out = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  (program.has_parent_path() ? program : Program(program.string())).string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace y7::test
