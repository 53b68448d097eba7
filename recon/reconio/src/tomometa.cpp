// Tilt-series meta data: the series' tilt file, rewritten through a
// temporary file so that a failure never leaves a damaged tilt file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "y7/cleanup.h"
#include "y7/reconio.h"
#include "y7/sysreason.h"

struct Tomometa {
  std::string path;
  std::string text;  // what the tilt file holds, in the writer's form
  bool known = false;
};

namespace y7::reconio {
namespace {

// The writer's text of t; nullopt when it cannot be made.
std::optional<std::string> Render(const Anglefile *t) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  if (!f) return std::nullopt;
  const uint32_t status = AnglefileWrite(t, f);
  const bool closed = std::fclose(f) == 0;
  std::optional<std::string> text;
  if (status == 0 && closed) text.emplace(buf, len);
  std::free(buf);
  return text;
}

uint32_t PushPath(uint32_t code, const std::string &path) {
  return ExceptionPushMsg(code, ", ", path.c_str(), nullptr);
}

// Mode for a new file: what the process' umask leaves of rw-rw-rw-.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Writes text to a temporary file in the target's directory, flushes it to
// disk and renames it over the target. The target keeps its permissions. A
// failure names the target, not the temporary file, and says why.
uint32_t Replace(const std::string &path, const std::string &text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return ExceptionPushMsg(E_CORE_OPEN, ", ", path.c_str(), ": ", y7::io::SysReason(errno).c_str(), nullptr);
  const y7::io::CleanupEntry unfinished(tmp);
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  if (!err) err = y7::io::WriteFully(fd, text.data(), text.size(), 0);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return ExceptionPushMsg(E_CORE_WRITE, ", ", path.c_str(), ": ", y7::io::SysReason(err).c_str(), nullptr);
  }
  return 0;
}

}  // namespace
}  // namespace y7::reconio

extern "C" {

Tomometa *TomometaCreate(const char *path, const Anglefile *t) {
  if (!path || !*path) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  try {
    auto *m = new Tomometa{path, {}, false};
    if (t) {
      if (auto text = y7::reconio::Render(t)) {
        m->text = std::move(*text);
        m->known = true;
      }
    }
    return m;
  } catch (const std::bad_alloc &) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
}

uint32_t TomometaDestroy(Tomometa *meta) {
  delete meta;
  return 0;
}

const char *TomometaPath(const Tomometa *meta) { return meta ? meta->path.c_str() : nullptr; }

int TomometaPending(const Tomometa *meta, const Anglefile *t) {
  if (!meta || !t) return 0;
  if (!meta->known) return 1;
  try {
    const auto text = y7::reconio::Render(t);
    return !text || *text != meta->text;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

uint32_t TomometaWrite(void *meta, const Anglefile *t, uint64_t /*value*/, uint64_t nimages) {
  auto *m = static_cast<Tomometa *>(meta);
  if (!m || !t || nimages != t->nimages) return ExceptionPush(E_CORE_ARG);
  try {
    auto text = y7::reconio::Render(t);
    if (!text) return y7::reconio::PushPath(E_TOMOMETA_WRITE, m->path);
    if (const uint32_t status = y7::reconio::Replace(m->path, *text); status != 0) return status;
    m->text = std::move(*text);
    m->known = true;
    return 0;
  } catch (const std::bad_alloc &) {
    return ExceptionPush(E_CORE_MEM);
  }
}

}  // extern "C"
