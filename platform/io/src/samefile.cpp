// Identity of files by device and inode, and the run's inputs and new
// outputs.
#include "y7/samefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "y7/exception.h"

namespace y7::io {
namespace {

// A file as the lists know it: device and inode, and where the file system
// tells it, the file's birth, so that a file made later under an inode
// number that a removed input had is not taken for it.
struct Key {
  dev_t dev = 0;
  ino_t ino = 0;
  bool born = false;
  struct statx_timestamp birth {};

  bool Is(const Key &o) const {
    if (dev != o.dev || ino != o.ino) return false;
    return !(born && o.born) || (birth.tv_sec == o.birth.tv_sec && birth.tv_nsec == o.birth.tv_nsec);
  }
};

// The key of the file that dirfd and path (as statx takes them) lead to,
// where it holds data (a regular file or a block device: a pipe or a
// terminal holds none to destroy).
std::optional<Key> KeyOf(int dirfd, const char *path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!S_ISREG(sx.stx_mode) && !S_ISBLK(sx.stx_mode)) return std::nullopt;
  Key k;
  k.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  k.ino = sx.stx_ino;
  k.born = (sx.stx_mask & STATX_BTIME) != 0;
  k.birth = sx.stx_btime;
  return k;
}

struct Output {
  long slot;
  Key file;
  std::string shown;
};

// What the run has read, and what it is writing anew. Files are opened by
// the program's main thread, but a library may open one from any.
struct Files {
  std::mutex lock;
  std::vector<Key> inputs;
  std::vector<Output> outputs;
  long next = 0;
};

// Never destroyed: an update held by a program's static object ends after
// the statics of this library.
Files &Known() {
  static Files *files = new Files;
  return *files;
}

// Inputs and outputs are those of a program's run, which begins when the
// program announces itself to the core (Main). A process that only uses the
// libraries (a host that loads a plug-in, a test that writes and reads its
// own files) keeps no such list.
bool InARun() { return Main != nullptr; }

}  // namespace

std::optional<FileIdentity> IdentityOf(const char *path) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool SameFile(const char *a, const char *b) {
  const std::optional<FileIdentity> ia = IdentityOf(a);
  return ia && ia == IdentityOf(b);
}

uint32_t PushOutputIsInput(const std::string &shown) {
  return ExceptionPushMsg(E_CORE_TEXT, "output file is an input file, file ", shown.c_str(), nullptr);
}

uint32_t NoteInput(int fd) {
  const std::optional<Key> file = InARun() ? KeyOf(fd, "", AT_EMPTY_PATH) : std::nullopt;
  if (!file) return 0;
  std::string written;
  {
    Files &k = Known();
    const std::lock_guard<std::mutex> hold(k.lock);
    const auto out = std::find_if(k.outputs.begin(), k.outputs.end(), [&](const Output &o) { return o.file.Is(*file); });
    if (out == k.outputs.end()) {
      if (std::none_of(k.inputs.begin(), k.inputs.end(), [&](const Key &in) { return in.Is(*file); }))
        k.inputs.push_back(*file);
      return 0;
    }
    written = out->shown;
  }
  return PushOutputIsInput(written);
}

bool IsInput(const char *path) {
  const std::optional<Key> file = KeyOf(AT_FDCWD, path, 0);
  if (!file) return false;
  Files &k = Known();
  const std::lock_guard<std::mutex> hold(k.lock);
  return std::any_of(k.inputs.begin(), k.inputs.end(), [&](const Key &in) { return in.Is(*file); });
}

OutputNote::OutputNote(const char *path, const std::string &shown) {
  const std::optional<Key> file = InARun() ? KeyOf(AT_FDCWD, path, 0) : std::nullopt;
  if (!file) return;
  Files &k = Known();
  const std::lock_guard<std::mutex> hold(k.lock);
  slot_ = k.next++;
  k.outputs.push_back(Output{slot_, *file, shown});
}

OutputNote &OutputNote::operator=(OutputNote &&o) noexcept {
  if (this != &o) {
    this->~OutputNote();
    slot_ = o.slot_;
    o.slot_ = -1;
  }
  return *this;
}

OutputNote::~OutputNote() {
  if (slot_ < 0) return;
  Files &k = Known();
  const std::lock_guard<std::mutex> hold(k.lock);
  std::erase_if(k.outputs, [&](const Output &o) { return o.slot == slot_; });
  slot_ = -1;
}

}  // namespace y7::io
