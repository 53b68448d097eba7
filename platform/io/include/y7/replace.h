// Changing a file so that it ends as an in-place change would leave it, and
// never half-written: the new contents go to a file beside it, which takes
// the file's mode, owner and group and is renamed over it once complete.
// Where no such file may take its place (other hard links, which would keep
// the old data; an owner or group this user cannot give a new file; a sticky
// directory), the caller changes the file itself. A symbolic link stays a
// link: the file it points at is the one changed. An update holds an
// exclusive advisory lock on the file, so that two updates of one file at
// once apply one after the other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "y7/cleanup.h"

namespace y7::io {

// The file a name stands for: symbolic links followed to the file they
// point at, which need not exist yet. A loop of links is left to the open,
// which reports it.
std::string FollowLinks(std::string path);

// The directory of the file at path as a name to open: "." for a bare
// name, "/" for a file in the root.
std::string DirOf(const std::string &path);

// Called while another program holds the lock of the file path names: at
// once (first == true), then about every 100 ms until the lock is had.
// Answering false gives the wait up: the update then fails with ECANCELED
// and has changed nothing.
using LockWaitHook = bool (*)(const char *path, bool first, void *data);

// Installs hook for the process; nullptr restores the default, which says
// "<program>: waiting for <name>: another program is updating it" on
// standard error at once and then waits.
void SetLockWaitHook(LockWaitHook hook, void *data);

// The exclusive advisory lock (flock) of a file for the time of an update.
// Another update of the file waits for it, and then reads what this one
// wrote. Released when the object goes, after the new file took its name.
class UpdateLock {
 public:
  // Take's answer when the name no longer stands for the file locked.
  static constexpr int kMoved = -1;

  UpdateLock() = default;
  UpdateLock(const UpdateLock &) = delete;
  UpdateLock &operator=(const UpdateLock &) = delete;
  UpdateLock(UpdateLock &&o) noexcept : fd_(o.fd_), told_(o.told_) { o.fd_ = -1; }
  UpdateLock &operator=(UpdateLock &&o) noexcept;
  ~UpdateLock() { Release(); }

  // Locks the file open as fd, which path names, waiting while another
  // update holds it (a wait goes through the lock-wait hook, which is given
  // shown, the name the user gave, or path when it is empty). Answers 0
  // when locked and path still names that file; kMoved when, meanwhile,
  // another file took the name (the former one was replaced): nothing is
  // held, and the caller opens path again and locks what it finds;
  // ECANCELED when the hook gave the wait up; or the errno of a failure. On
  // a file system without such locks the update goes on unlocked (0). The
  // lock stays while fd is closed: it is held on a descriptor of its own.
  // A wait after an earlier one of this object (the name moved meanwhile)
  // goes on with it: the hook is not told of a new one.
  int Take(int fd, const std::string &path, const std::string &shown = {});
  void Release();

 private:
  int fd_ = -1;
  bool told_ = false;  // the hook was told of a wait
};

// Opens the existing file at path with flags and locks it for an update
// (UpdateLock::Take, opening again as long as the name moves; a wait names
// shown, or path when it is empty). Answers the descriptor, or -1 with errno
// set.
int OpenLocked(const std::string &path, int flags, UpdateLock *lock, const std::string &shown = {});

// Whether the file target (st its status) may be replaced by renaming
// another file over it: it has no other hard link, and a directory with the
// sticky bit lets the user rename over it.
bool Replaceable(const std::string &target, const struct stat &st);

// A new empty file beside target that is to take its place, put on the list
// of files an interrupted run removes (entry). With like (the file it
// replaces) it has that file's owner and group, and its permissions unless
// it has none at all; else, and then, mode.
// Answers its descriptor, or -1 with errno set: EPERM when like's owner or
// group cannot be given to a new file (the caller changes target in place),
// EACCES or EROFS when no file can be made in the directory.
int MakeReplacement(const std::string &target, const struct stat *like, mode_t mode, std::string *name,
                    CleanupEntry *entry);

// Puts the complete file temp in target's place: flushed to the disk, then
// renamed over target. 0, or the errno of the failure.
int PutInPlace(const std::string &temp, const std::string &target);

// Gives the complete file temp the name target only where nothing has it:
// 0, EEXIST when something has the name (temp stays), or another errno.
int PutWhereFree(const std::string &temp, const std::string &target);

// Reserves the first length bytes of the open file fd, so that a full disk
// is found before anything is written over it; a file system that cannot
// reserve blocks answers 0 and is written as before. 0, or the errno.
int Reserve(int fd, uint64_t length);

// The permissions a new file gets: what the process' umask leaves of mode.
mode_t NewFileMode(mode_t mode = 0666);

}  // namespace y7::io
