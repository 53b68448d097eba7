#include "guitest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "y7/testsupport.h"

namespace y7::guitest {
namespace fs = std::filesystem;
using test::Run;
using test::RunOptions;

namespace {

// The X settings of the test process (set by xvfb-run).
std::map<std::string, std::string> XEnv() {
  std::map<std::string, std::string> env;
  for (const char *name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char *v = std::getenv(name)) env[name] = v;
  }
  return env;
}

fs::path Scratch() {
  static test::TempDir *dir = new test::TempDir;   // lives as long as the test binary
  return dir->path();
}

using Clock = std::chrono::steady_clock;

// Runs an X tool, at most a few seconds.
test::RunResult Tool(std::vector<std::string> args, double seconds = 10) {
  RunOptions o;
  o.env = XEnv();
  std::ostringstream limit;
  limit << seconds;
  args.insert(args.begin(), limit.str());
  return Run("/usr/bin/timeout", args, o);
}

// Whether a run of a tool gave an answer: success, or (a search) nothing
// found, which xdotool says by status 1 alone. An X error (a window that
// went away while the tool read it), a crash or the time limit is none.
bool Answered(const test::RunResult &r, bool search) {
  return !r.signaled && (r.status == 0 || (search && r.status == 1 && r.err.empty()));
}

// Runs the tool until it answers (as Answered), for up to seconds; a tool
// that never does fails the test with what it said last.
test::RunResult Answer(const std::vector<std::string> &args, bool search, double seconds = 20) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    test::RunResult r = Tool(args);
    if (Answered(r, search)) return r;
    if (Clock::now() >= end)
      throw std::runtime_error(args.front() + " " + args.at(1) + " gave no answer (status " +
                               std::to_string(r.status) + "): " + r.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> Words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

Process::Process(const fs::path &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, const fs::path &cwd) {
  static int serial = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  out_ = Scratch() / ("out-" + tag);
  err_ = Scratch() / ("err-" + tag);
  std::map<std::string, std::string> e = XEnv();
  e["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  e["HOME"] = Scratch().string();
  e["LC_ALL"] = "C";
  for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "Y7PLUGINPATH"}) {
    if (const char *v = std::getenv(keep)) e[keep] = v;
  }
  for (const auto &[k, v] : env) e[k] = v;
  std::vector<std::string> es, as = {program.string()};
  for (const auto &[k, v] : e) es.push_back(k + "=" + v);
  as.insert(as.end(), args.begin(), args.end());
  std::vector<char *> argv, envp;
  for (auto &a : as) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &s : es) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
}

Process::~Process() {
  if (pid_ > 0 && !Wait(0)) {
    kill(pid_, SIGKILL);
    Wait(10);
  }
}

bool Process::Wait(double seconds) {
  if (pid_ <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Process::Out() const { return test::ReadFile(out_); }
std::string Process::Err() const { return test::ReadFile(err_); }

std::string FindWindow(const std::string &regex, double seconds) {
  // The search waits for the window (--sync) until the deadline; it can end
  // early without one (an X error while another window goes), and then
  // looks again.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    if (left <= 0) return "";
    const test::RunResult r = Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", regex}, left);
    const std::vector<std::string> found = Words(r.out);
    if (r.status == 0 && !found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> FindWindows(const std::string &regex) {
  return Words(Answer({"xdotool", "search", "--onlyvisible", "--name", regex}, true).out);
}

bool AnyWindow(const std::string &regex) {
  return !Words(Answer({"xdotool", "search", "--name", regex}, true).out).empty();
}

std::string WindowName(const std::string &window) {
  std::string name = Answer({"xdotool", "getwindowname", window}, false).out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Answer(args, false);
}

void Key(const std::string &window, const std::string &key) {
  // A key that makes its window go (Escape or Return in a dialog) leaves
  // the tool an X error: its release goes to a window that no longer is.
  // The key was taken then; with the window still there it was not.
  const auto end = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const test::RunResult r = Tool({"xdotool", "key", "--window", window, key});
    if (Answered(r, false)) return;
    const std::vector<std::string> all = Words(Answer({"xdotool", "search", "--name", ""}, true).out);
    if (std::find(all.begin(), all.end(), window) == all.end()) return;
    if (Clock::now() >= end) throw std::runtime_error("xdotool key " + key + " gave no answer: " + r.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void MouseMove(const std::string &window, int x, int y) {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
}

Picture Screenshot(const std::string &window, const fs::path &png) {
  const fs::path file = png.empty() ? Scratch() / "shot.png" : png;
  Picture p;
  Answer({"import", "-window", window, file.string()}, false);
  const auto size = Answer({"identify", "-format", "%w %h", file.string()}, false);
  std::istringstream in(size.out);
  in >> p.width >> p.height;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  const auto raw = Answer({"convert", file.string(), "-depth", "8", "rgb:-"}, false);
  if (raw.out.size() != p.rgb.size())
    throw std::runtime_error("a screenshot of " + std::to_string(raw.out.size()) + " bytes for " +
                             std::to_string(p.width) + " x " + std::to_string(p.height) + " pixels");
  std::copy(raw.out.begin(), raw.out.end(), p.rgb.begin());
  return p;
}

}  // namespace y7::guitest
