// Files by handle: positioned reads and writes, size changes and mappings.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "y7/cleanup.h"
#include "y7/exception.h"
#include "y7/io.h"
#include "y7/samefile.h"
#include "y7/update.h"

struct Fileio {
  int fd = -1;
  uint32_t mode = 0;
  bool seekable = true;
  uint64_t position = 0;  // next offset of a stream that cannot seek
  // A new output that cannot seek (a pipe): every write lands here at its
  // offset, and the whole goes out in order at the close, so that a format
  // may write its header last.
  bool spool = false;
  std::vector<unsigned char> spooled;
  std::string path;
  void *map = nullptr;  // page-aligned base of the mapping
  uint64_t map_length = 0;
  uint64_t map_offset = 0;  // file offset of the mapping's base
  uint64_t map_delta = 0;   // requested offset minus the aligned one
};

namespace y7::io {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

bool InRange(uint64_t offset, uint64_t length) { return offset <= kMaxOffset && length <= kMaxOffset - offset; }

int OpenFlags(uint32_t mode) {
  int flags = O_CLOEXEC;
  switch (mode & (FileioModeRead | FileioModeWrite)) {
    case FileioModeRead: flags |= O_RDONLY; break;
    case FileioModeWrite: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
  }
  if (mode & FileioModeCreate) flags |= O_CREAT;
  if (mode & FileioModeTrunc) flags |= O_TRUNC;
  // Opening a FIFO waits for its other end; the type is checked once open.
  if (mode & FileioModeData) flags |= O_NONBLOCK;
  return flags;
}

// Candidate names: the name as given, then, for a relative name, each
// directory of the search path (an empty entry is the current directory).
std::vector<std::string> Candidates(const char *path, const char *searchpath, bool create) {
  std::vector<std::string> names{path};
  if (create || searchpath == nullptr || path[0] == '/') return names;
  std::string_view list(searchpath);
  for (;;) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string name = dir.empty() ? std::string(path) : std::string(dir) + "/" + path;
    if (name != names.front()) names.push_back(std::move(name));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return names;
}

int WriteAt(Fileio *f, uint64_t offset, uint64_t length, const void *buf) {
  if (!InRange(offset, length)) return E_CORE_OVERFLOW;
  return WriteFully(f->fd, buf, length, offset) == 0 ? 0 : E_CORE_WRITE;
}

}  // namespace
}  // namespace y7::io

using namespace y7::io;

extern "C" {

Fileio *FileioOpen(const char *path, const FileioParam *p) {
  if (path == nullptr || *path == '\0') {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  uint32_t mode = p != nullptr ? p->mode : uint32_t{FileioModeRead};
  if ((mode & (FileioModeRead | FileioModeWrite)) == 0) {
    ExceptionPushMsg(E_CORE_ARG, ", ", path, nullptr);
    return nullptr;
  }
  int first_errno = 0;
  for (const std::string &name : Candidates(path, p ? p->searchpath : nullptr, mode & FileioModeCreate)) {
    int fd = open(name.c_str(), OpenFlags(mode), 0666);
    if (fd < 0) {
      if (first_errno == 0) first_errno = errno;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      if (first_errno == 0) first_errno = EISDIR;
      close(fd);
      continue;
    }
    if (mode & FileioModeData) {
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        close(fd);
        ExceptionPushMsg(E_CORE_OPEN, " (not a regular file), ", path, nullptr);
        return nullptr;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // A file opened only to be read is an input of the run.
    if (!(mode & FileioModeWrite) && NoteInput(fd) != 0) {
      close(fd);
      return nullptr;
    }
    return FileioAdopt(fd, mode, name.c_str());
  }
  PushOpenFailure(first_errno, path, (mode & FileioModeCreate) != 0);
  return nullptr;
}

}  // extern "C"

Fileio *y7::io::FileioAdopt(int fd, uint32_t mode, const char *path) {
  auto *f = new (std::nothrow) Fileio;
  if (f == nullptr) {
    close(fd);
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  f->fd = fd;
  f->mode = mode;
  f->path = path ? path : "";
  f->seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  f->spool = !f->seekable && (mode & FileioModeWrite) && (mode & FileioModeCreate);
  return f;
}

extern "C" {

int FileioRead(Fileio *f, uint64_t offset, uint64_t length, void *buf) {
  if (f == nullptr || (buf == nullptr && length > 0)) return E_CORE_ARG;
  if (!InRange(offset, length)) return E_CORE_OVERFLOW;
  auto *dst = static_cast<unsigned char *>(buf);
  if (f->spool) {
    const uint64_t have = offset < f->spooled.size() ? std::min<uint64_t>(length, f->spooled.size() - offset) : 0;
    if (have) std::memcpy(dst, f->spooled.data() + offset, have);
    return have < length ? E_CORE_EOF : 0;
  }
  if (!f->seekable && offset != f->position) return E_CORE_NOTPOSSIBLE;
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = f->seekable ? pread(f->fd, dst + done, length - done, static_cast<off_t>(offset + done))
                            : read(f->fd, dst + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return E_CORE_READ;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  if (!f->seekable) f->position += done;
  return done < length ? E_CORE_EOF : 0;
}

// Into the spool of a pipe opened as a new output.
static int Spool(Fileio *f, uint64_t offset, uint64_t length, const void *buf) {
  if (!InRange(offset, length)) return E_CORE_OVERFLOW;
  try {
    if (f->spooled.size() < offset + length) f->spooled.resize(offset + length);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
  if (length) std::memcpy(f->spooled.data() + offset, buf, length);
  return 0;
}

int FileioWrite(Fileio *f, uint64_t offset, uint64_t length, const void *buf) {
  if (f == nullptr || (buf == nullptr && length > 0)) return E_CORE_ARG;
  if (f->spool) return Spool(f, offset, length, buf);
  if (!f->seekable) return FileioWriteStd(f, offset, length, buf);
  return WriteAt(f, offset, length, buf);
}

// A stream that cannot seek (a pipe) takes only the next offset in turn; a
// file that can seek is written at the offset as by FileioWrite.
int FileioWriteStd(Fileio *f, uint64_t offset, uint64_t length, const void *buf) {
  if (f == nullptr || (buf == nullptr && length > 0)) return E_CORE_ARG;
  if (f->seekable) return WriteAt(f, offset, length, buf);
  if (f->spool) return Spool(f, offset, length, buf);
  if (offset != f->position) return E_CORE_NOTPOSSIBLE;
  const auto *src = static_cast<const unsigned char *>(buf);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = write(f->fd, src + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_CORE_WRITE;
    done += static_cast<uint64_t>(n);
    f->position += static_cast<uint64_t>(n);
  }
  return 0;
}

// Writes go straight to the file; only a mapping holds data of its own.
int FileioFlush(Fileio *f) {
  if (f == nullptr) return E_CORE_ARG;
  if (f->map != nullptr && msync(f->map, f->map_length, MS_ASYNC) != 0) return E_CORE_WRITE;
  return 0;
}

uint64_t FileioGetSize(Fileio *f) {
  uint64_t length = 0;
  return FileioAccess(f, &length) == 0 ? length : 0;
}

int FileioAccess(Fileio *f, uint64_t *length) {
  if (f == nullptr || length == nullptr) return E_CORE_ARG;
  if (f->spool) {
    *length = f->spooled.size();
    return 0;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) return E_CORE_FILE;
  *length = static_cast<uint64_t>(st.st_size);
  return 0;
}

int FileioTruncate(Fileio *f, uint64_t length) {
  if (f == nullptr) return E_CORE_ARG;
  if (length > kMaxOffset) return E_CORE_OVERFLOW;
  // A mapping that reached past the new end would fault on access.
  if (f->map != nullptr && f->map_offset + f->map_length > length) return E_CORE_NOTPOSSIBLE;
  if (f->spool) {
    if (length > f->spooled.size()) return Spool(f, length, 0, nullptr);
    f->spooled.resize(length);
    return 0;
  }
  int r;
  while ((r = ftruncate(f->fd, static_cast<off_t>(length))) != 0 && errno == EINTR) {
  }
  return r == 0 ? 0 : E_CORE_FILE;
}

// Grows the file to length with its blocks reserved, so that a later write
// through a mapping cannot fail for want of space.
int FileioAllocate(Fileio *f, uint64_t length) {
  if (f == nullptr) return E_CORE_ARG;
  if (length > kMaxOffset) return E_CORE_OVERFLOW;
  uint64_t size = 0;
  if (int st = FileioAccess(f, &size)) return st;
  if (length <= size) return 0;
  // The free space is compared first: a length the disk cannot hold takes
  // no block of it.
  int r = y7::io::ReserveForMapping(f->fd, length);
  if (r == 0 && FileioAccess(f, &size) == 0 && size < length)
    r = ftruncate(f->fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  return r == 0 ? 0 : E_CORE_FILE;
}

// Maps [offset, offset + length) shared; length 0 maps to the end of the
// file. A range beyond the end is refused (access there would fault).
int FileioMap(Fileio *f, uint64_t offset, uint64_t length) {
  if (f == nullptr) return E_CORE_ARG;
  uint64_t size = 0;
  if (int st = FileioAccess(f, &size)) return st;
  if (offset > size) return E_CORE_EOF;
  if (length == 0) length = size - offset;
  if (length == 0) return E_CORE_NOTPOSSIBLE;
  if (!InRange(offset, length)) return E_CORE_OVERFLOW;
  if (offset + length > size) return E_CORE_EOF;
  if (int st = FileioUnmap(f)) return st;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t aligned = offset / page * page;
  uint64_t delta = offset - aligned;
  int prot = 0;
  if (f->mode & FileioModeRead) prot |= PROT_READ;
  if (f->mode & FileioModeWrite) prot |= PROT_WRITE | PROT_READ;
  void *m = mmap(nullptr, length + delta, prot, MAP_SHARED, f->fd, static_cast<off_t>(aligned));
  if (m == MAP_FAILED) return E_CORE_MAP;
  f->map = m;
  f->map_length = length + delta;
  f->map_offset = aligned;
  f->map_delta = delta;
  return 0;
}

int FileioUnmap(Fileio *f) {
  if (f == nullptr) return E_CORE_ARG;
  if (f->map == nullptr) return 0;
  int r = munmap(f->map, f->map_length);
  f->map = nullptr;
  f->map_length = f->map_offset = f->map_delta = 0;
  return r == 0 ? 0 : E_CORE_MAP;
}

void *FileioGetAddr(Fileio *f) {
  if (f == nullptr || f->map == nullptr) return nullptr;
  return static_cast<unsigned char *>(f->map) + f->map_delta;
}

int FileioStatusMap(const Fileio *f) { return f != nullptr && f->map != nullptr; }

int FileioClose(Fileio *f) {
  if (f == nullptr) return E_CORE_ARG;
  int status = FileioUnmap(f);
  if (f->spool) {
    f->spool = false;
    if (int st = FileioWriteStd(f, 0, f->spooled.size(), f->spooled.data()); st && status == 0) status = st;
  }
  if (close(f->fd) != 0 && errno != EINTR && status == 0) status = E_CORE_FILE;
  delete f;
  return status;
}

const char *FileioGetPath(const Fileio *f) { return f != nullptr ? f->path.c_str() : nullptr; }

int FileioGetFd(const Fileio *f) { return f != nullptr ? f->fd : -1; }

}  // extern "C"
