// Program-test helpers: temporary directories, file contents and running a
// built binary with a clean environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace y7::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;       // exit status; 128 + signal number when killed by a signal
  bool signaled = false;
  std::string out;
  std::string err;
  uint64_t input_written = 0;  // bytes of standard input the program took (with what its pipe held)
  // The program's peak resident memory; a spawned program starts from the
  // test's own, so compare it with another run.
  long peak_kb = 0;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to the clean environment
  std::filesystem::path cwd;               // default: a fresh temporary directory
  std::string input;                       // standard input
  // After input, the bytes of fill repeated, up to fill_limit bytes in all or
  // until the program stops reading: an input as long as the program reads.
  std::string fill = std::string(1, '\0');
  uint64_t fill_limit = 0;
};

// Runs program on /dev/stdin fed with head and then the bytes of fill on and
// on (64 MiB at most, so that the test ends even when the program reads on), and
// checks that it ends with status 1 and standard error err, having read
// little more than a pipe and an input buffer hold, in the memory (within
// 16 MiB) that it takes for small, an input that it reads without error.
void ExpectEndsOnEndlessInput(const std::filesystem::path& program, const std::string& head, const std::string& fill,
                              const std::string& err, const std::string& small);

// The directory of the built programs (Y7_BIN_DIR, set by CTest).
std::filesystem::path BinDir();
// The full path of a built program.
std::filesystem::path Program(std::string_view name);
// The full path of a program that only the tests run (y7_test_helper in
// CMake), built beside the test binaries.
std::filesystem::path Helper(std::string_view name);

// Makes a run with opt go through the interposer (liby7interpose.so in
// Y7_LIB_DIR, preloaded ahead of the sanitizers' run-time) with its
// variables vars (Y7_INTERPOSE and its kin).
void Interpose(RunOptions& opt, const std::map<std::string, std::string>& vars = {});

// The reservations in the interposer's trace at trace that reach beyond
// room bytes, a line each ("" for none): what would have taken more of the
// disk than the free space the interposer showed.
std::string ReservedBeyond(const std::filesystem::path& trace, uint64_t room);

// Runs program (a built program name or a path) with args. The environment
// holds only PATH, HOME, LC_ALL=C, the sanitizer settings and opt.env; no
// y7_* or <program>_* variable unless the test sets it.
RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& opt = {});

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view bytes);

// Runs a shell-free command line through /usr/bin/python3 with a script;
// returns its result. Used to check files with an outside reader.
RunResult RunPython(const std::string& script, const std::vector<std::string>& args,
                    const RunOptions& opt = {});

// The pid of a child of this process with that command name (stopped, when
// asked: state T), within seconds; -1 when there is none.
int ChildProcess(const std::string& name, double seconds, bool stopped = false);

// Every extended attribute of the file at p (the POSIX ACL is
// "system.posix_acl_access"): name and value.
std::map<std::string, std::string> Attributes(const std::filesystem::path& p);

// Gives the file at p a user attribute and, through setfacl, an ACL entry
// (by default one that lets the user nobody read it): what a replaced file
// must keep.
void GiveAttributes(const std::filesystem::path& p, const std::string& acl = "u:nobody:r");

// An exclusive advisory lock (flock) on a file held by the test, as a
// program's update of the file holds it: a program that updates the file
// meanwhile waits for its release.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& p);
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void Release();
  // Waits up to seconds until n others wait for the lock (as the system's
  // list of locks shows them); true when they do.
  bool AwaitWaiters(int n, double seconds) const;

 private:
  int fd_ = -1;
  unsigned long long inode_ = 0;
};

// Runs program (a built program name or a path) with args, as Run does,
// while the test holds the lock of locked, and sends it SIGINT once it has
// said wanted on standard error (within 20 seconds, as the system's list of
// locks shows it waiting); *said tells whether it did. Answers how the run
// ended, err holding all it said.
RunResult InterruptWhileWaiting(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const RunOptions& opt, const std::filesystem::path& locked,
                                const std::string& wanted, bool* said);

// A small file system of its own, of type ("ext2": one that cannot reserve
// blocks ahead of the writes; "ext4": one that can; "tmpfs": one in memory)
// and mib MiB, made in a file in memory (/dev/shm, else the temporary
// directory) and mounted on a fresh directory that every user may read;
// unmounted and removed with the object. For ext2 and ext4, kept percent
// of its blocks are kept for root (mke2fs -m), and its blocks are block
// bytes where given (else mke2fs chooses). A disk a test may fill without
// filling the machine's. Needs the superuser, mke2fs and a loop device:
// where one is missing, path() is empty and why() says what.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& type, uint64_t mib, int kept = 0, uint64_t block = 0);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const std::filesystem::path& path() const { return at_; }
  const std::string& why() const { return why_; }
  // Makes the directory name there, which every user may write in (a run
  // as nobody makes its files there too); its path.
  std::filesystem::path Shared(const std::string& name) const;
  // The bytes free there to every user, and those more kept for root.
  uint64_t Free() const;
  uint64_t Kept() const;
  // Fills it with the file "fill" (shortened first where more than is free
  // now is asked for) until no more than left bytes are free to every user.
  void Fill(uint64_t left) const;
  // Fills it until exactly left bytes (whole blocks) are free to every
  // user, the last blocks in files so small that the file system takes no
  // block to point to theirs; false where it cannot come out exact.
  bool FillTo(uint64_t left) const;

 private:
  std::filesystem::path image_, at_;
  std::string why_;
};

// The least free space (bytes every user may use) of the file system that
// holds on, as the interposer saw it after each call of a run that may take
// room there (Y7_INTERPOSE_LEAST=file); UINT64_MAX where the run took none
// there.
uint64_t LeastFree(const std::filesystem::path& file, const std::filesystem::path& on);

// Runs the rest of the command line as the user nobody and group nogroup,
// with no other groups: prepend to a program and its arguments.
std::vector<std::string> AsNobody(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace y7::test
