#include "guitest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs an X tool, at most a few seconds.
test::RunResult Tool(std::vector<std::string> args, double seconds = 10) {
  RunOptions o;
  o.env = XEnv();
  std::ostringstream limit;
  limit << seconds;
  args.insert(args.begin(), limit.str());
  return Run("/usr/bin/timeout", args, o);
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
  const auto r = Tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", regex}, seconds);
  std::istringstream in(r.out);
  std::string first;
  in >> first;
  return first;
}

std::vector<std::string> FindWindows(const std::string &regex) {
  std::istringstream in(Tool({"xdotool", "search", "--onlyvisible", "--name", regex}).out);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool AnyWindow(const std::string &regex) {
  return !Tool({"xdotool", "search", "--name", regex}).out.empty();
}

std::string WindowName(const std::string &window) {
  std::string name = Tool({"xdotool", "getwindowname", window}).out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void Key(const std::string &window, const std::string &key) { Tool({"xdotool", "key", "--window", window, key}); }

void MouseMove(const std::string &window, int x, int y) {
  Tool({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)});
}

Picture Screenshot(const std::string &window, const fs::path &png) {
  const fs::path file = png.empty() ? Scratch() / "shot.png" : png;
  Picture p;
  if (Tool({"import", "-window", window, file.string()}).status != 0) return p;
  const auto size = Tool({"identify", "-format", "%w %h", file.string()});
  std::istringstream in(size.out);
  in >> p.width >> p.height;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  const auto raw = Tool({"convert", file.string(), "-depth", "8", "rgb:-"});
  if (raw.out.size() != p.rgb.size()) {
    p.width = p.height = 0;
    p.rgb.clear();
    return p;
  }
  std::copy(raw.out.begin(), raw.out.end(), p.rgb.begin());
  return p;
}

}  // namespace y7::guitest
