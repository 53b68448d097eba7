// Errors about a parameter file pushed by the programs that read one: the
// library's codes name neither the file nor, for a whole set, the section or
// parameter looked for; the program knows both.
#pragma once

#include <cstdint>

#include "y7/exception.h"

namespace y7::recon {

// Appends ", file <path>" to the latest error, which a reader of the set at
// path pushed; a NULL or empty path (a set read from standard input) adds
// nothing.
inline void NameFile(const char *path) {
  if (path && *path) {
    ExceptionAppend(", file ");
    ExceptionAppend(path);
  }
}

// Pushes code as "<message>, <name>, file <path>"; a NULL or empty name or
// path is left out. Returns code.
inline uint32_t PushForFile(uint32_t code, const char *name, const char *path) {
  ExceptionPush(code);
  if (name && *name) {
    ExceptionAppend(", ");
    ExceptionAppend(name);
  }
  NameFile(path);
  return code;
}

}  // namespace y7::recon
