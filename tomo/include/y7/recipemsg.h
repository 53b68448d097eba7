// Errors about a parameter file pushed by the programs that read one: the
// library's codes name neither the file nor, for a whole set, the section or
// parameter looked for; the program knows both.
#pragma once

#include <cstdint>

#include "y7/exception.h"

namespace y7::recon {

// Pushes code as "<message>, <name>, file <path>"; a NULL or empty name or
// path (a set read from standard input) is left out. Returns code.
inline uint32_t PushForFile(uint32_t code, const char *name, const char *path) {
  ExceptionPush(code);
  if (name && *name) {
    ExceptionAppend(", ");
    ExceptionAppend(name);
  }
  if (path && *path) {
    ExceptionAppend(", file ");
    ExceptionAppend(path);
  }
  return code;
}

}  // namespace y7::recon
