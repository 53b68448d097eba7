// Identity of files by device and inode.
#include "y7/samefile.h"

#include <sys/stat.h>

namespace y7::io {

std::optional<FileIdentity> IdentityOf(const char *path) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool SameFile(const char *a, const char *b) {
  const std::optional<FileIdentity> ia = IdentityOf(a);
  return ia && ia == IdentityOf(b);
}

}  // namespace y7::io
