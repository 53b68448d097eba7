// Files that an interrupted run must not leave behind: temporary files that
// would replace a file at the end of a run, and new outputs that are not yet
// complete. On SIGINT, SIGTERM or SIGHUP every file on the list is removed,
// then the signal ends the process with its usual status, or the program's
// own handler of the signal runs. A signal that the program ignores stays
// ignored. SIGKILL cannot be caught: after it the files stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace y7::io {

// Puts path on the list and answers its slot, or -1 when the path cannot be
// kept (the list is full, or the file's directory cannot be opened): the
// file is then only removed by its owner. The entry holds the directory
// open, so neither a later change of the working directory nor the length
// of the whole path matters.
int CleanupAdd(std::string_view path);

// Takes slot off the list (the file is kept or was removed by its owner);
// -1 is ignored.
void CleanupRemove(int slot);

class CleanupEntry;

// Makes a new file of this user only from the template *name, whose last
// six characters "XXXXXX" are replaced (mkstemp), and puts it on the list as
// *entry in the same step: a SIGINT, SIGTERM or SIGHUP that comes meanwhile
// takes effect once it is listed, and so removes it. Answers its
// descriptor, or -1 with errno set.
int MakeListed(std::string *name, CleanupEntry *entry);

// A file on the list for as long as the object lives, unless released.
class CleanupEntry {
 public:
  CleanupEntry() = default;
  explicit CleanupEntry(std::string_view path) : slot_(CleanupAdd(path)) {}
  CleanupEntry(const CleanupEntry &) = delete;
  CleanupEntry &operator=(const CleanupEntry &) = delete;
  CleanupEntry(CleanupEntry &&o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  CleanupEntry &operator=(CleanupEntry &&o) noexcept {
    if (this != &o) {
      CleanupRemove(slot_);
      slot_ = o.slot_;
      o.slot_ = -1;
    }
    return *this;
  }
  ~CleanupEntry() { CleanupRemove(slot_); }
  void Release() {
    CleanupRemove(slot_);
    slot_ = -1;
  }

 private:
  int slot_ = -1;
};

// Tells that the program's next result put in place (a new file renamed
// over the old one or given its free name, or the write that completes a
// change in place) ends the work of its run: from that moment on, SIGINT,
// SIGTERM and SIGHUP no longer end the run, which ends as the program ends
// it, with the change made; one that comes while the result is being put
// in place waits for the outcome, and takes effect then only when that
// failed.
void LastChangeAhead();

// A step that a signal must not cut in two, for the time of the object
// (steps nest): SIGINT, SIGTERM and SIGHUP that come meanwhile take effect
// when the outermost step ends. With result, the step puts the run's
// result in place: after LastChangeAhead, its Done (before it ends) makes
// the signals no longer end the run, and one that came meanwhile is let go.
class PuttingInPlace {
 public:
  explicit PuttingInPlace(bool result = true);
  PuttingInPlace(const PuttingInPlace &) = delete;
  PuttingInPlace &operator=(const PuttingInPlace &) = delete;
  ~PuttingInPlace();
  // The result has its name.
  void Done();

 private:
  bool owner_ = false;  // this step moved the run to placing its result
};

// Flushes the data of the file at path to the disk and answers 0, or the
// errno of the failure. A file that is to be renamed over an old one is
// flushed first: otherwise a crash of the machine shortly after the rename
// can leave neither the old file nor the whole new one.
int SyncFile(const char *path);

// Writes n bytes of data to fd at offset, through interruptions and short
// writes; answers 0, or the errno of the failure (ENOSPC when the system
// takes no more bytes without saying why).
int WriteFully(int fd, const void *data, uint64_t n, uint64_t offset);

// Reads the open file fd whole, from its start, into *bytes; answers 0, or
// the errno of the failure.
int ReadAll(int fd, std::string *bytes);

// Copies the first n bytes of the file from into the file to, both at
// offset 0, by the kernel where it can (on some file systems sharing the
// blocks), else by reads and writes; answers 0, or the errno of the failure
// (EIO when from is shorter than n).
int CopyBytes(int from, int to, uint64_t n);

}  // namespace y7::io
