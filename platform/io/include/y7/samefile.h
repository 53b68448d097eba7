// Whether two names lead to one file: the same device and inode, through
// symbolic links and under any of its hard links' names. A result written to
// a file the run reads destroys that input, whatever name either was given
// by.
//
// The inputs of a program's run (from the moment it announced itself to the
// core) are known to the layer that opens files: every file opened to be
// read (an image, a list, a parameter or tilt file) is noted,
// and a new output that is one of them is refused when its update is opened
// ("output file is an input file, file <name>"), as is an input that is a
// file being written anew meanwhile. Only the changes in place that a
// program is made for (an image changed in place, a header stamped, a
// series saved over itself) rewrite a file the run reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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

// Notes the open file fd as one the run reads (only a regular file or a
// block device: a pipe or a terminal holds no data to destroy). 0, or,
// where it is a file that an update is writing anew, that refusal pushed.
uint32_t NoteInput(int fd);

// Whether path leads to a file the run has read.
bool IsInput(const char *path);

// Pushes the refusal of the output shown: "output file is an input file,
// file <shown>". Answers the code.
uint32_t PushOutputIsInput(const std::string &shown);

// The file path leads to, which an update is writing anew (shown by its
// name as given), for as long as the object holds it: that file opened to
// be read meanwhile is refused.
class OutputNote {
 public:
  OutputNote() = default;
  OutputNote(const char *path, const std::string &shown);
  OutputNote(const OutputNote &) = delete;
  OutputNote &operator=(const OutputNote &) = delete;
  OutputNote(OutputNote &&o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  OutputNote &operator=(OutputNote &&o) noexcept;
  ~OutputNote();

 private:
  long slot_ = -1;
};

}  // namespace y7::io
