// The input of a fuzz run as a file: the readers under test take a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace y7::fuzz {

// A file of this process's own, rewritten with every input.
inline const std::string &InputPath() {
  static const std::string path = [] {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/y7fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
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
