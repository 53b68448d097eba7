// The steps an update is made of (update.h puts them together; no writer
// calls them). Private to the library and its tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "y7/cleanup.h"
#include "y7/update.h"

namespace y7::io {

// The file a name stands for: symbolic links followed to the file they
// point at, which need not exist yet. A loop of links is left to the open,
// which reports it.
std::string FollowLinks(std::string path);

// The directory of the file at path as a name to open: "." for a bare
// name, "/" for a file in the root.
std::string DirOf(const std::string &path);

// The last component of path.
std::string BaseOf(const std::string &path);

// The descriptor of this process that path stands for (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a symbolic link to one), or
// -1. Such a name is written through the descriptor, at its offset and in
// its mode: the file it points at is never replaced, truncated or renamed
// over.
int HeldDescriptor(const std::string &path);

// Opens the existing file at path with flags and locks it for an update
// (UpdateLock::Take, opening again as long as the name moves; a wait names
// shown, or path when it is empty). Only a regular file is locked. Answers
// the descriptor, or -1 with errno set.
int OpenLocked(const std::string &path, int flags, UpdateLock *lock, const std::string &shown = {});

// Whether the file target (st its status) may be replaced by renaming
// another file over it: it has no other hard link, and a directory with the
// sticky bit lets the user rename over it.
bool Replaceable(const std::string &target, const struct stat &st);

// A new empty file beside target that is to take its place, put on the list
// of files an interrupted run removes (entry). With like (the status of the
// file target it replaces) it has that file's owner and group, its extended
// attributes (the POSIX ACL among them) and its permissions unless it has
// none at all; else, and then, mode.
// Answers its descriptor, or -1 with errno set: EPERM when like's owner,
// group or an extended attribute cannot be given to a new file; EACCES,
// EPERM or EROFS when no file can be made in the directory (*no_file then
// true, where given).
int MakeReplacement(const std::string &target, const struct stat *like, mode_t mode, std::string *name,
                    CleanupEntry *entry, bool *no_file = nullptr);

// Puts the complete file temp, a run's result, in target's place: flushed
// to the disk, then renamed over target (a step of PuttingInPlace). 0, or
// the errno of the failure. What keep names goes off the cleanup list in
// the same step.
int PutInPlace(const std::string &temp, const std::string &target, CleanupEntry *keep = nullptr);

// Gives the complete file temp the name target only where nothing has it
// (with result, as a step of PuttingInPlace; else as a plain step, after
// which *named is on the cleanup list in its place, where given): 0, EEXIST
// when something has the name (temp stays), or another errno.
int PutWhereFree(const std::string &temp, const std::string &target, bool result = true,
                 CleanupEntry *named = nullptr);

// What a file that an update made is, as RemoveMade names it: followed by
// the name of the file updated.
inline constexpr const char *kWorkFile = "a work file of ";
inline constexpr const char *kFormerCopy = "the copy of the former contents of ";

// Removes name, a file that an update of the file of (as the user named it)
// made and no longer needs (what it is: kWorkFile, kFormerCopy). Where it
// cannot be removed (a failing disk), it stays, and standard error names it
// and says that it may be removed: "y7calc: cannot remove f.y7.~1~, the copy
// of the former contents of f.y7: input/output error; it may be removed".
// The run's outcome does not change: a change made is made.
void RemoveMade(const std::string &name, const char *what, const std::string &of);

// The room need bytes, data of them the data, take on the file system of
// fd, with what it gives every user and keeps for the superuser.
Room RoomOn(int fd, uint64_t need, uint64_t data);

// Whether need bytes, data of them the data, fit the free space of the file
// system of fd; where not, the refusal is noted (LastRefusal).
bool RoomFits(int fd, uint64_t need, uint64_t data);

// The size of the blocks of the file system of fd.
uint64_t BlockSize(int fd);

// Makes room the one LastRefusal answers.
void NoteRefusal(const Room &room);

// Whether the file system of the directory dir reserves blocks ahead of
// the writes (a new file there without a name is asked for one); false
// where it cannot, or that cannot be known. Asked once per file system.
bool Reserves(const std::string &dir);

// The permissions a new file gets: what the process' umask leaves of mode.
mode_t NewFileMode(mode_t mode = 0666);

}  // namespace y7::io
