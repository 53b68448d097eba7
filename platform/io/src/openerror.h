// The error of a file that cannot be opened. Private to the library.
#pragma once

#include <errno.h>

#include <cctype>
#include <cstring>
#include <string>

#include "y7/exception.h"

namespace y7::io {

// Pushes the failure to open path with errno err: a missing file as not
// found; any other cause, as the system gives it, with the path, so that the
// user can mend the call (a file that may be read but not written, a
// directory that does not exist for a file to be made).
inline void PushOpenFailure(int err, const char *path, bool create) {
  if (err == ENOENT && !create) {
    ExceptionPushMsg(E_CORE_NOTFOUND, ", ", path, nullptr);
    return;
  }
  std::string reason = err == ENOENT ? "no such directory" : std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  ExceptionPushMsg(E_CORE_OPEN, " (", reason.c_str(), "), ", path, nullptr);
}

}  // namespace y7::io
