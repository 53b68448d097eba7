// Tilt-series meta data: the series' tilt file, written through an update
// of it (y7/update.h), which never leaves a damaged tilt file and lets two
// updates at once apply one after the other, and, for a series made anew,
// with its former contents kept under a numbered name.
#include <errno.h>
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
#include <string_view>
#include <utility>

#include "y7/cleanup.h"
#include "y7/message.h"
#include "y7/reconio.h"
#include "y7/samefile.h"
#include "y7/update.h"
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
  std::string raw{};       // the raw tilt file, never written ("": none)
  std::string failure{};   // why the last write failed, in a few words ("": it did not)
  int left = TomometaLeftAsItWas;  // what that failure left of the file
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
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

uint32_t PushWriteProtected(const std::string &path) {
  return ExceptionPushMsg(E_CORE_WRITE, ", ", path.c_str(), ": the file is write-protected", nullptr);
}

// Refuses to go over the file that path names when it no longer holds what
// expect says: another program wrote it, or made it where there was none,
// since it was read or last written. Only a regular file is compared. 0, or
// the pushed refusal, which changes nothing.
uint32_t RefuseChanged(const std::string &path, const std::optional<std::string> *expect,
                       const y7::io::Update &update) {
  if (expect == nullptr || !update.Exists() || *expect == update.Former()) return 0;
  return ExceptionPushMsg(E_TOMOMETA_CHANGED, ", ", path.c_str(), "; it is left as it was", nullptr);
}

// Refuses to change the raw tilt file (raw, "" when none), which is only
// ever read: the file the update holds (or, where it opened none, the file
// path names) is looked at by identity, so that a tilt file made a link to
// the raw one after it was read is found whatever it holds. 0, or the pushed
// refusal, which changes nothing.
uint32_t RefuseRaw(const std::string &path, const std::string &raw, const y7::io::Update &update) {
  if (raw.empty()) return 0;
  std::optional<y7::io::FileIdentity> file;
  struct stat st;
  if (update.FileFd() >= 0 && ::fstat(update.FileFd(), &st) == 0)
    file = y7::io::FileIdentity{st.st_dev, st.st_ino};
  else
    file = y7::io::IdentityOf(path.c_str());
  if (!file || file != y7::io::IdentityOf(raw.c_str())) return 0;
  return ExceptionPushMsg(E_TOMOMETA_RAW, ", ", path.c_str(), " (the same file as ", raw.c_str(),
                          ", which is only ever read); it is left as it was", nullptr);
}

// A failed write in a few words: the file that failed and why, and what
// it left of the tilt file.
struct Failure {
  std::string why;
  int left = TomometaLeftAsItWas;
};

void Said(Failure *failure, const std::string &file, const std::string &why) {
  failure->why = file + ": " + why;
}

// Pushes the failure err of the update's step, naming the file that is
// wrong and why.
uint32_t PushFailure(const std::string &path, const y7::io::Update &update, int err) {
  switch (update.failed()) {
    case y7::io::Step::kInput: return y7::io::PushOutputIsInput(path);
    case y7::io::Step::kProtected: return PushWriteProtected(path);
    case y7::io::Step::kRead: return PushReason(E_CORE_READ, path, err);
    case y7::io::Step::kMake: return PushDirectory(path, err);
    case y7::io::Step::kOpen:
    case y7::io::Step::kLock: return PushReason(err == EISDIR ? E_CORE_WRITE : E_CORE_OPEN, path, err);
    default: return PushReason(E_CORE_WRITE, path, err);
  }
}

// Makes text the contents of the tilt file at path through an update of it
// (y7/update.h): a symbolic link stays a link to the file it names, which
// keeps its mode, owner, group and other links; a file rewritten in place
// is padded with line ends, which the reader skips. With keep, former
// contents that differ are kept first under the next numbered name
// (*kept); a failure to keep them changes nothing. With expect, a file
// whose contents are not those is left as it was (RefuseChanged). Made
// anew, the file must be none that the run reads; saved over itself, it is
// the series' own; the raw tilt file raw is never written (RefuseRaw),
// whatever else is asked. 0, or the pushed failure, which names the file
// that is wrong and why.
uint32_t Update(const std::string &path, const std::string &text, bool keep, std::string *kept,
                const std::optional<std::string> *expect, bool anew, const std::string &raw, Failure *failure,
                std::optional<std::string> *left) {
  y7::io::UpdatePlan plan;
  plan.shown = path;
  plan.reads_itself = !anew;
  plan.read_former = keep || expect;
  plan.refuse_closed_directory = true;
  plan.refuse_write_protected = true;
  plan.tell_kept = true;
  plan.pad = '\n';
  for (;;) {
    y7::io::Update update;
    const int opened = update.Open(path, plan);
    // Under the lock where one is had; the raw tilt file is named before
    // whatever else keeps it from being written (it may be write-protected).
    if (const uint32_t status = RefuseRaw(path, raw, update)) return status;
    const auto failed = [&](int err, const std::string &file) {
      Said(failure, file, update.failed() == y7::io::Step::kProtected ? "the file is write-protected"
                          : update.failed() == y7::io::Step::kInput ? "it is an input file of this run"
                                                                    : y7::io::SysReason(err));
      return PushFailure(path, update, err);
    };
    if (opened != 0) return failed(opened, path);
    if (const uint32_t status = RefuseChanged(path, expect, update)) return status;
    if (const int err = update.Decide()) return failed(err, path);
    // The room the whole write takes (the copy of the former text it keeps;
    // in place also the file's growth and a copy of its former bytes),
    // compared before a block of it is taken.
    const bool keeps = keep && update.Exists() && update.Former() != text;
    if (const int err = update.ReserveWork(text.size(), false, keeps)) return failed(err, path);
    if (keeps) {
      if (const int err = update.KeepFormer(kept)) {
        Said(failure, update.Copy(), err == EOVERFLOW ? "the numbers of the copies are used up" : y7::io::SysReason(err));
        kept->clear();
        return update.PushSettled(err);
      }
    }
    int err = y7::io::WriteFully(update.Fd(), text.data(), text.size(), 0);
    if (err == 0) err = update.Commit();
    if (err == EEXIST && update.way() == y7::io::Way::kNew) continue;  // then an update of that file
    if (err) {
      // A failed write changes nothing, and a numbered copy it kept goes
      // with it; or it says what it left and where the former contents are,
      // and what the file holds now is this write's, not another program's.
      kept->clear();
      Said(failure, path, y7::io::SysReason(err));
      if (update.failed() == y7::io::Step::kCommit && update.left() != y7::io::Left::kAsItWas) {
        failure->left = update.left() == y7::io::Left::kNewUnflushed ? TomometaLeftNew : TomometaLeftPart;
        std::string now;
        if (update.FileFd() >= 0 && y7::io::ReadAll(update.FileFd(), &now) == 0) *left = std::move(now);
      }
      if (const uint32_t settled = update.PushSettled(err)) return settled;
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
    y7::reconio::Failure failure;
    std::optional<std::string> left;
    const uint32_t status = y7::reconio::Update(m->path, *text, m->keep_former || over, &kept,
                                                check ? &m->seen : nullptr, m->keep_former, m->raw, &failure, &left);
    m->failure = std::move(failure.why);
    m->left = failure.left;
    // A write that failed once it had changed the file left there what the
    // next write compares with, as after a whole write (it is no other
    // program's). One whose text is whole in the file, only its flush
    // failed, is a write made: the file holds this text from now on.
    if (left) {
      m->seen = std::move(left);
      m->looked = true;
    }
    if (status != 0 && failure.left != TomometaLeftNew) return status;
    if (status == 0 && !kept.empty() && m->keep_former)
      MessageString(Main ? Main : program_invocation_short_name, ": ", m->path.c_str(),
                    " is made anew; its former contents are kept in ", kept.c_str(), "\n", nullptr);
    m->kept = std::move(kept);
    if (!left) m->seen = *text;
    m->looked = true;
    m->text = std::move(*text);
    m->known = true;
    m->keep_former = false;
    return status;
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || y7::io::ReadAll(fd, &bytes) != 0) return 0;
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

const char *TomometaFailure(const Tomometa *meta) { return meta ? meta->failure.c_str() : nullptr; }

int TomometaLeft(const Tomometa *meta) { return meta ? meta->left : TomometaLeftAsItWas; }

uint32_t TomometaSetRaw(Tomometa *meta, const char *path) {
  if (!meta) return ExceptionPush(E_CORE_ARG);
  try {
    meta->raw = path ? path : "";
    return 0;
  } catch (const std::bad_alloc &) {
    return ExceptionPush(E_CORE_MEM);
  }
}

const char *TomometaRaw(const Tomometa *meta) { return meta ? meta->raw.c_str() : nullptr; }

}  // extern "C"
