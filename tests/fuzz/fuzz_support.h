// Support of the fuzz targets: the modules a target needs, an error stack
// that is emptied after every input, and the input as a file (the readers
// under test take a path).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "y7/core.h"

namespace y7::fuzz {

// Registers the error tables of the modules once; the reports of every input
// are dropped by EndInput.
inline void InitModules(std::initializer_list<const ModuleDescriptor *> modules) {
  for (const ModuleDescriptor *m : modules) m->init(nullptr);
  ExceptionReportRegister([](uint32_t, uint64_t, const char *, void *) {});
}

inline void EndInput() { ExceptionReport(nullptr); }

// Removes path (a file, or a directory with everything in it) when the
// process exits normally, as libFuzzer does at the end of a run; after a
// crash the files stay beside the report.
inline void RemoveAtExit(const std::string &path) {
  static std::vector<std::string> paths;
  if (paths.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string &p : paths) std::filesystem::remove_all(p, ignored);
    });
  }
  paths.push_back(path);
}

// A file of this process's own, rewritten with every input.
inline const std::string &InputPath() {
  static const std::string path = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/y7fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    RemoveAtExit(pattern);
    return pattern;
  }();
  return path;
}

inline const char *WriteInput(const uint8_t *data, size_t size) {
  FILE *f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return InputPath().c_str();
}

}  // namespace y7::fuzz
