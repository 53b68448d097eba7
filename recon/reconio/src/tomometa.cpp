// Tilt-series meta data: the series' tilt file, rewritten through a
// temporary file so that a failure never leaves a damaged tilt file, under a
// lock so that two updates at once apply one after the other, and, for a
// series made anew, with its former contents kept under a numbered name.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "y7/cleanup.h"
#include "y7/message.h"
#include "y7/reconio.h"
#include "y7/replace.h"
#include "y7/sysreason.h"

struct Tomometa {
  std::string path;
  std::string text;  // what the tilt file holds, in the writer's form
  bool known = false;
  bool keep_former = false;  // the next write keeps former contents that differ
  // What the tilt file held, byte for byte, when its series was read from it
  // or it was last written (nullopt: no file had the name); while looked,
  // every write first compares the file with it.
  bool looked = false;
  std::optional<std::string> seen{};
  bool overwrite = false;  // the next write goes over a changed file, keeping it
  std::string kept{};      // the numbered copy the last write made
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

uint32_t PushReason(uint32_t code, const std::string &path, int err) {
  return ExceptionPushMsg(code, ", ", path.c_str(), ": ", y7::io::SysReason(err).c_str(), nullptr);
}

// No file can be made beside path: the directory is what refuses it, and is
// named (whole, where it can be found).
uint32_t PushDirectory(const std::string &path, int err) {
  if (err != EACCES && err != EPERM && err != EROFS) return PushReason(E_CORE_OPEN, path, err);
  return y7::io::PushNoFileBeside(path, path, err);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() { Close(); }
  int get() const { return fd_; }
  // 0, or the errno of a failed close.
  int Close() {
    if (fd_ < 0) return 0;
    const int err = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

// Whether the existing file target (st its status) is one this user may
// not write: replacing it through a new file would pass over the
// protection that a change in place, or a shell's redirection, keeps.
bool WriteProtected(const std::string &target, const struct stat &st) {
  return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

uint32_t PushWriteProtected(const std::string &path) {
  return ExceptionPushMsg(E_CORE_WRITE, ", ", path.c_str(), ": the file is write-protected", nullptr);
}

// Reads the open file fd whole into *text; 0, or the errno of the failure.
int ReadAll(int fd, std::string *text) {
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Writes text as the whole of the new file fd and flushes it; 0 or errno.
int WriteAll(int fd, const std::string &text) {
  if (const int err = y7::io::WriteFully(fd, text.data(), text.size(), 0)) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// One above the highest number N of the numbered copies "<path>.~N~"
// present beside path (any N that fits 64 bits).
uint64_t NextNumber(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".~";
  uint64_t highest = 0;
  DIR *dir = ::opendir(y7::io::DirOf(path).c_str());
  if (!dir) return 1;
  while (const dirent *e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() < prefix.size() + 2 || !name.starts_with(prefix) || name.back() != '~') continue;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
    highest = std::max(highest, n);
  }
  ::closedir(dir);
  return highest + 1;
}

// Keeps the former contents of the file target, which path names (st its
// status, before its contents), under the next free numbered name beside
// path, never in place of a copy kept before. The file itself under that
// name (whole, with its mode, owner and group) when it is about to be
// replaced by another (by_link) and a second link can be made; else a new
// file with its contents, permissions and, where this user may give them,
// owner and group. 0 and *kept, or the errno of the failure and the name
// that could not be made.
int KeepFormer(const std::string &path, const std::string &target, const struct stat &st, bool by_link,
               const std::string &before, std::string *kept) {
  std::string tmp;
  y7::io::CleanupEntry unfinished;
  for (uint64_t n = NextNumber(path);; ++n) {
    *kept = path + ".~" + std::to_string(n) + "~";
    if (by_link) {
      if (::link(target.c_str(), kept->c_str()) == 0) return 0;
      if (errno == EEXIST) continue;
      by_link = false;  // another file system, or links refused there: a copy
    }
    if (tmp.empty()) {
      int fd = y7::io::MakeReplacement(*kept, &st, y7::io::NewFileMode(), &tmp, &unfinished);
      if (fd < 0 && errno == EPERM) fd = y7::io::MakeReplacement(*kept, nullptr, st.st_mode & 07777, &tmp, &unfinished);
      if (fd < 0) return errno;
      Descriptor out(fd);
      int err = WriteAll(fd, before);
      if (const int closed = out.Close(); !err) err = closed;
      if (err) {
        ::unlink(tmp.c_str());
        return err;
      }
    }
    const int err = y7::io::PutWhereFree(tmp, *kept, false);
    if (err == 0) return 0;
    if (err != EEXIST) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
}

// Keeps the former contents of a series file that is about to be rewritten
// in place (path, the file target, st its status, before its contents)
// while the rewrite may be cut short: under the next numbered name beside
// path or, where the directory takes no new file, in the temporary
// directory. 0 and *copy, or the errno of the failure.
int KeepWhileRewritten(const std::string &path, const std::string &target, const struct stat &st,
                       const std::string &before, std::string *copy) {
  const int err = KeepFormer(path, target, st, false, before, copy);
  if (err != EACCES && err != EPERM && err != EROFS) return err;
  const char *tmpdir = std::getenv("TMPDIR");
  const size_t slash = path.rfind('/');
  *copy = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" +
          (slash == std::string::npos ? path : path.substr(slash + 1)) + ".former-XXXXXX";
  const int fd = ::mkstemp(copy->data());
  if (fd < 0) return errno;
  Descriptor out(fd);
  int failed = WriteAll(fd, before);
  if (const int closed = out.Close(); !failed) failed = closed;
  if (failed) ::unlink(copy->c_str());
  return failed;
}

// Rewrites the series file target in place with text (path as the user
// named it; fd the file open, st its status before; copied: its former
// contents are kept already). A kill at any moment leaves a file that opens
// as the old series or as the new one, or the former contents in a copy
// named on standard error first: the text is padded with line ends, which
// the reader skips, to the old length and written in one write, which the
// system makes whole for a page and a kill may cut short only beyond one;
// then the file is cut to the text. The length is reserved first, so that
// a full disk leaves the file as it was. A text longer than a page is then
// written only once the former contents are kept (a copy made for that
// goes once the new contents are whole and on the disk). 0 or the errno.
int RewriteInPlace(const std::string &path, const std::string &target, int fd, const struct stat &st, bool copied,
                   const std::string &text) {
  const int out_fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (out_fd < 0) return errno;
  Descriptor out(out_fd);
  const bool regular = S_ISREG(st.st_mode);
  std::string padded = text;
  if (regular && static_cast<uint64_t>(st.st_size) > text.size()) padded.resize(static_cast<size_t>(st.st_size), '\n');
  int err = regular ? y7::io::Reserve(out_fd, padded.size()) : 0;
  if (err) return err;
  std::string copy;
  if (regular && !copied && padded.size() > static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    std::string before;
    // A file this user may write but not read has no contents to keep.
    // Nor has one that holds the new text already.
    if (ReadAll(fd, &before) == 0 && before != text) {
      if ((err = KeepWhileRewritten(path, target, st, before, &copy))) return err;
      MessageString(Main ? Main : program_invocation_short_name, ": ", path.c_str(),
                    " is rewritten in place; until that is done, its former contents are kept in ", copy.c_str(),
                    "\n", nullptr);
    }
  }
  y7::io::PuttingInPlace putting;
  err = y7::io::WriteFully(out_fd, padded.data(), padded.size(), 0);
  if (!err && regular && ::ftruncate(out_fd, static_cast<off_t>(text.size())) != 0) err = errno;
  if (!err && regular && ::fsync(out_fd) != 0) err = errno;
  if (!err) putting.Done();
  if (const int closed = out.Close(); !err) err = closed;
  // The file may be damaged after a failure: the copy stays.
  if (!err && !copy.empty()) ::unlink(copy.c_str());
  return err;
}

// A new file at target (nothing had the name): written whole beside it and
// given the name only while still free. EEXIST when another run made the
// file meanwhile (nothing done), else 0 or the pushed failure.
int WriteNew(const std::string &path, const std::string &target, const std::string &text, uint32_t *status) {
  std::string tmp;
  y7::io::CleanupEntry unfinished;
  const int fd = y7::io::MakeReplacement(target, nullptr, y7::io::NewFileMode(), &tmp, &unfinished);
  if (fd < 0) {
    *status = PushDirectory(path, errno);
    return 0;
  }
  Descriptor out(fd);
  int err = WriteAll(fd, text);
  if (const int closed = out.Close(); !err) err = closed;
  if (!err) err = y7::io::PutWhereFree(tmp, target);
  if (err) ::unlink(tmp.c_str());
  if (err == EEXIST) return EEXIST;
  if (err) *status = PushReason(E_CORE_WRITE, path, err);
  return 0;
}

// Refuses to go over the file that path names (st its status, before its
// contents) when it no longer holds what expect says: another program wrote
// it, or made it where there was none, since it was read or last written.
// Only a regular file is compared. 0, or the pushed refusal, which changes
// nothing.
uint32_t RefuseChanged(const std::string &path, const std::optional<std::string> *expect, const struct stat &st,
                       const std::string &before) {
  if (expect == nullptr || !S_ISREG(st.st_mode) || *expect == before) return 0;
  return ExceptionPushMsg(E_TOMOMETA_CHANGED, ", ", path.c_str(), "; it is left as it was", nullptr);
}

// Makes text the contents of the tilt file at path, as an in-place change
// would leave it: a symbolic link stays a link to the file it names, which
// keeps its mode, owner, group and other links. The whole update holds the
// file's lock. With keep, former contents that differ are kept first under
// the next numbered name (*kept); a failure to keep them changes nothing.
// With expect, a file whose contents are not those is left as it was
// (RefuseChanged). 0, or the pushed failure, which names the file that is
// wrong and why.
uint32_t Update(const std::string &path, const std::string &text, bool keep, std::string *kept,
                const std::optional<std::string> *expect) {
  const std::string target = y7::io::FollowLinks(path);
  for (;;) {
    y7::io::UpdateLock lock;
    int fd = y7::io::OpenLocked(target, O_RDONLY | O_NONBLOCK, &lock, path);
    // Only read to be kept or compared: a file this user may write but not
    // read is still replaced otherwise.
    if (fd < 0 && errno == EACCES && !keep && !expect)
      fd = y7::io::OpenLocked(target, O_WRONLY | O_NONBLOCK, &lock, path);
    if (fd < 0 && errno != ENOENT) return PushReason(E_CORE_OPEN, path, errno);
    if (fd < 0) {
      uint32_t status = 0;
      if (WriteNew(path, target, text, &status) == EEXIST) continue;  // then an update of that file
      return status;
    }
    Descriptor former(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return PushReason(E_CORE_OPEN, path, errno);
    if (S_ISDIR(st.st_mode)) return PushReason(E_CORE_WRITE, path, EISDIR);
    if (WriteProtected(target, st)) return PushWriteProtected(path);
    std::string before;
    if ((keep || expect) && S_ISREG(st.st_mode))
      if (const int err = ReadAll(fd, &before)) return PushReason(E_CORE_READ, path, err);
    if (const uint32_t status = RefuseChanged(path, expect, st, before)) return status;
    // A file that no new file may replace (other hard links, a sticky
    // directory, an owner or group this user cannot give) is changed in
    // place; so is a name that stands for a device.
    bool in_place = !S_ISREG(st.st_mode) || !y7::io::Replaceable(target, st);
    std::string tmp;
    y7::io::CleanupEntry unfinished;
    int out = -1;
    if (!in_place) {
      out = y7::io::MakeReplacement(target, &st, y7::io::NewFileMode(), &tmp, &unfinished);
      if (out < 0 && errno != EPERM) return PushDirectory(path, errno);
      in_place = out < 0;
    }
    Descriptor replacement(out);
    auto drop = [&] {
      replacement.Close();
      if (!tmp.empty()) ::unlink(tmp.c_str());
    };
    if (keep && S_ISREG(st.st_mode) && before != text) {
      if (const int err = KeepFormer(path, target, st, !in_place, before, kept)) {
        drop();
        const std::string tried = *kept;
        kept->clear();
        return ExceptionPushMsg(E_CORE_WRITE, ", ", tried.c_str(), ": ", y7::io::SysReason(err).c_str(),
                                "; the former contents cannot be kept, so ", path.c_str(), " is left as it was",
                                nullptr);
      }
    }
    int err = 0;
    if (in_place) {
      err = RewriteInPlace(path, target, fd, st, !kept->empty(), text);
      // The file may be damaged now: the copy of its former contents stays.
      if (err) return PushReason(E_CORE_WRITE, path, err);
      return 0;
    }
    err = WriteAll(out, text);
    if (const int closed = replacement.Close(); !err) err = closed;
    if (!err) err = y7::io::PutInPlace(tmp, target);
    if (err) {
      drop();
      // The file is as it was: its copy would only repeat it.
      if (!kept->empty()) ::unlink(kept->c_str());
      kept->clear();
      return PushReason(E_CORE_WRITE, path, err);
    }
    return 0;
  }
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

uint32_t TomometaKeepFormer(Tomometa *meta) {
  if (!meta) return ExceptionPush(E_CORE_ARG);
  meta->keep_former = true;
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
    std::string kept;
    // A series made anew, or a write the user let go over another
    // program's, keeps what the file held; any other compares it first.
    const bool over = std::exchange(m->overwrite, false);
    const bool check = m->looked && !m->keep_former && !over;
    m->kept.clear();
    if (const uint32_t status =
            y7::reconio::Update(m->path, *text, m->keep_former || over, &kept, check ? &m->seen : nullptr);
        status != 0)
      return status;
    if (!kept.empty() && m->keep_former)
      MessageString(Main ? Main : program_invocation_short_name, ": ", m->path.c_str(),
                    " is made anew; its former contents are kept in ", kept.c_str(), "\n", nullptr);
    m->kept = std::move(kept);
    m->seen = *text;
    m->looked = true;
    m->text = std::move(*text);
    m->known = true;
    m->keep_former = false;
    return 0;
  } catch (const std::bad_alloc &) {
    return ExceptionPush(E_CORE_MEM);
  }
}

uint32_t TomometaLook(Tomometa *meta) {
  if (!meta) return ExceptionPush(E_CORE_ARG);
  try {
    meta->looked = false;
    meta->seen.reset();
    const int fd = ::open(meta->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // No file yet: one that appears is another program's. A file that
      // cannot be read is left to the reader of the series to report.
      meta->looked = errno == ENOENT;
      return 0;
    }
    y7::reconio::Descriptor file(fd);
    struct stat st;
    std::string bytes;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || y7::reconio::ReadAll(fd, &bytes) != 0) return 0;
    meta->seen = std::move(bytes);
    meta->looked = true;
    return 0;
  } catch (const std::bad_alloc &) {
    return ExceptionPush(E_CORE_MEM);
  }
}

uint32_t TomometaHolds(Tomometa *meta, const Anglefile *t) {
  if (!meta || !t) return ExceptionPush(E_CORE_ARG);
  try {
    auto text = y7::reconio::Render(t);
    meta->known = text.has_value();
    meta->text = text ? std::move(*text) : std::string();
    return 0;
  } catch (const std::bad_alloc &) {
    return ExceptionPush(E_CORE_MEM);
  }
}

uint32_t TomometaOverwrite(Tomometa *meta, int on) {
  if (!meta) return ExceptionPush(E_CORE_ARG);
  meta->overwrite = on != 0;
  return 0;
}

const char *TomometaKept(const Tomometa *meta) { return meta ? meta->kept.c_str() : nullptr; }

}  // extern "C"
