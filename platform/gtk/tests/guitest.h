// Helpers for tests that drive a display window under a virtual X server:
// the test binary runs under `xvfb-run -a`, starts the program in the
// background and talks to its window with xdotool and ImageMagick.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace y7::guitest {

// A program running in the background with the test's display and the
// sanitizer settings, its output going to files. Killed when the object goes
// and it still runs.
class Process {
 public:
  Process(const std::filesystem::path &program, const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env = {}, const std::filesystem::path &cwd = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  // Waits up to seconds for the end; false when it still runs.
  bool Wait(double seconds);
  int status() const { return status_; }   // exit status; 128 + signal when killed
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path out_, err_;
};

// The X tools' answers. A run that fails (an X error because a window went
// away while the tool read it, a crash, its time limit) is no answer: it is
// run again, and one that still gives none after some seconds throws
// std::runtime_error, which fails the test.

// The first visible window whose name matches the extended regular
// expression, looked for until one appears or seconds have passed; "" when
// none appears.
std::string FindWindow(const std::string &regex, double seconds = 10);
// Every visible window whose name matches, now (none: empty).
std::vector<std::string> FindWindows(const std::string &regex);
// Whether some window of that name exists now (mapped or not).
bool AnyWindow(const std::string &regex);
std::string WindowName(const std::string &window);
// xdotool with these arguments (a click, a window moved, keys held down).
void Xdotool(std::vector<std::string> args);
// A key pressed in the window (a window the key makes go counts as having
// taken it).
void Key(const std::string &window, const std::string &key);
void MouseMove(const std::string &window, int x, int y);

// A window's picture as 8-bit RGB, rows from the top.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t *At(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};
// Takes a screenshot of the window (saved as png when path is not empty).
Picture Screenshot(const std::string &window, const std::filesystem::path &png = {});

}  // namespace y7::guitest
