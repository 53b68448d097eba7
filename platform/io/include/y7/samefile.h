// Whether two names lead to one file: the same device and inode, through
// symbolic links and under any of its hard links' names. A result written to
// a file the run reads destroys that input, whatever name either was given
// by.
#pragma once

#include <sys/types.h>

#include <optional>

namespace y7::io {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

// The file that path leads to; nothing when there is none (a name not there,
// a dangling link) or it cannot be reached.
std::optional<FileIdentity> IdentityOf(const char *path);

// True when a and b both lead to one existing file.
bool SameFile(const char *a, const char *b);

}  // namespace y7::io
