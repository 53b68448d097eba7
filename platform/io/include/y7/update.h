// One way to change a file: the update transaction that every writer of the
// suite goes through (image outputs and changes in place, series files,
// containers). The writers only make the new contents.
//
// What holds, whatever the writer and whatever stops the run:
// - The file ends as an in-place change would leave it: a symbolic link
//   stays a link and the file it points at (which need not exist yet) is
//   the one changed; the file keeps its mode, owner, group, extended
//   attributes (the POSIX ACL among them) and other hard links.
// - Until Commit the file is as it was: the new contents go to a work file
//   of the update's own (Work), never to the file.
// - Commit puts them in the file's place in one of these ways:
//   a new file (no file had the name) takes the name only while it is free;
//   a file that another may replace is replaced by renaming the work file,
//   flushed to the disk first, over it; a file that no other may replace
//   (it has other hard links, which would keep the old data; its directory
//   is sticky; its owner, group or an attribute cannot be given to a new
//   file; its directory takes no new file, or has no room for one) is
//   rewritten in place, and then its former bytes stay named until the new
//   ones are whole: the file changes, not even in length, only in one write
//   of at most a page that leaves the new contents (padded at the end to its
//   former length with a byte its readers skip, where the writer names one;
//   so is a longer rewrite, laid in one copy), or once its former
//   bytes are whole and flushed in a copy, the next numbered copy
//   "<name>.~N~" beside it (in $TMPDIR when its directory takes no file),
//   which goes again once the new bytes are flushed (a file this user may
//   write but not read has no bytes to keep). A full disk found by the
//   reservation before that leaves the file as it was; a write-back that
//   fails puts the former bytes back, so that the file is as it was and the
//   copy goes; only where that fails too (or only the flush of the whole
//   new contents) does the copy stay, and the failure names it.
// - Every reservation compares the room it takes with the free space
//   that every user may use first: a file too large for the disk takes no
//   block of it. A rewrite in place compares all it takes (the work file,
//   the file's growth with the holes it fills, the copy of its former
//   bytes, beside it or in $TMPDIR) before any of it is taken.
// - A file that is not a regular one (a pipe, a device) is written as it
//   is; a name that stands for a descriptor of this process (/dev/stdout,
//   /dev/fd/N and their kin) open on a regular file or a socket gets the
//   contents through that descriptor, whole, at the commit.
// - The whole update holds the file's exclusive advisory lock (flock): a
//   second update of the file waits (said through the lock-wait hook) and
//   then works on what the first one left.
// - Abandon, or the end of the object without a commit, removes what the
//   update made and nothing else; a file left as it was stays as it was.
//   What it made and cannot remove (a failing disk) stays, named on standard
//   error as a file that may be removed; the outcome of the update stays
//   what it was.
//   SIGINT, SIGTERM and SIGHUP remove what is on the list of cleanup.h;
//   during a commit's step they wait for its end.
// - After a SIGKILL at any system call, the file is the old or the new one,
//   or the copy named as above holds exactly its old bytes; a kept copy is
//   never a second name of the file. The same after any call that writes
//   fails (ENOSPC, EIO), the copy then named in the failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "y7/cleanup.h"
#include "y7/samefile.h"

namespace y7::io {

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

// How the new contents take the file's place.
enum class Way {
  kNone,     // not decided yet
  kNew,      // no file has the name: the work file takes it while it is free
  kReplace,  // the work file is renamed over the file
  kInPlace,  // the file is rewritten from the work file (see Reason)
  kThrough,  // a descriptor the name stands for gets the contents whole
  kAsIs      // the file itself: not a regular file, or asked for (direct)
};

// Why a file is rewritten in place.
enum class Reason {
  kNone,
  kHardLink,      // other hard links would keep the old data
  kSticky,        // a sticky directory lets no other file take its name
  kOwner,         // its owner, group or an attribute cannot be given
  kNoFileBeside,  // its directory takes no new file
  kNoRoomBeside   // no room beside it for a copy of it
};

// The step of an update that failed.
enum class Step { kNone, kOpen, kLock, kProtected, kRead, kMake, kCopy, kKeep, kCommit, kInput };

// What a commit that failed left of the file.
enum class Left {
  kAsItWas,       // as it was (its former bytes put back where it had begun to change)
  kNewUnflushed,  // the new contents, whole, but perhaps not on the disk (its flush failed)
  kPartWritten    // neither: the copy of its former bytes (Copy) holds them
};

// What the writer asks of an update.
struct UpdatePlan {
  std::string shown;                     // the name as the user gave it (messages); empty: the path
  bool from_former = false;              // the work file starts as a copy of the file
  bool read_former = false;              // read what the file holds (Former), to compare or keep
  bool direct = false;                   // the writer changes the file itself (Way::kAsIs)
  bool refuse_closed_directory = false;  // a directory the user may not write fails Decide
  bool refuse_write_protected = false;   // a file the user may not write fails Open
  bool over_taken = false;               // a name taken meanwhile: replaced after that file's update
  bool tell_kept = false;                // say where the former bytes are kept (the writer's own
                                         // copy too) before a rewrite in place of more than one
                                         // write begins, and that the copy is removed where the
                                         // rewrite fails and is undone (a copy in $TMPDIR is
                                         // said always)
  int pad = -1;                          // a byte the file's readers skip at its end, or -1
  // The file may be one the run reads: a change of it in place that the
  // program is made for (so are from_former and direct). Any other update
  // of a file the run reads fails Open (samefile.h).
  bool reads_itself = false;
};

class Update {
 public:
  Update() = default;
  Update(const Update &) = delete;
  Update &operator=(const Update &) = delete;
  ~Update() { Abandon(); }

  // Opens the update of the file path names: follows its links, opens it
  // and takes its lock (waiting while another update holds it), and reads
  // it when asked. 0, or the errno of the failure (failed() names the
  // step): EISDIR for a directory; EACCES for a write-protected file
  // (Step::kProtected); ECANCELED when the lock-wait hook gave up; EEXIST
  // for a file the run reads (Step::kInput, see UpdatePlan::reads_itself).
  int Open(const std::string &path, const UpdatePlan &plan);
  // Decides how the new contents take the file's place and makes the work
  // file. 0, or the errno (Step::kMake: no work file can be made beside
  // the file, EACCES, EPERM or EROFS where the directory refuses it;
  // Step::kCopy: the file's contents cannot be copied into it, ENOSPC
  // where a rewrite in place of contents as long as the file's has no room,
  // found before a block is taken).
  int Decide();

  // What the file held when opened, byte for byte; nullopt where no regular
  // file had the name, or it was not asked to be read.
  const std::optional<std::string> &Former() const { return former_; }
  // Whether a regular file had the name, and its status then.
  bool Exists() const { return exists_; }
  const struct stat &Status() const { return status_; }
  Way way() const { return way_; }
  Reason reason() const { return reason_; }
  Step failed() const { return failed_; }
  // The file changed: the name with its links followed.
  const std::string &Target() const { return target_; }
  // The file itself as opened (for reading; for writing too when direct),
  // or -1 where no regular file had the name.
  int FileFd() const { return fd_; }
  // The descriptor of the new contents (read and write), and a name to open
  // them by.
  int Fd() const { return work_fd_; }
  const std::string &Work() const { return work_; }

  // Keeps what the file holds now (Former, where read) as the next numbered
  // copy "<name>.~N~" beside the name, never in place of another: a copy
  // with the file's permissions and, where this user may give them, owner,
  // group and attributes. It is on the cleanup list until the commit, and
  // goes again when the update changes nothing. 0 and *kept, or the errno
  // and the name that could not be made (EOVERFLOW: no number is left).
  int KeepFormer(std::string *kept);

  // Reserves the room of new contents of length bytes before they are
  // made (Reserve, or ReserveForMapping with mapped): the work file's
  // blocks; for a descriptor name, room in the file it is open on. Where
  // the file is rewritten in place, all that the rewrite takes (the rest
  // of the work file, the file's growth with the holes it fills, and a
  // copy of its former bytes beside it or in $TMPDIR) is compared with the
  // free space of each file system first, before any block is taken. A
  // disk too full for the update is found here, before the work, with
  // nothing changed (LastRefusal says what it lacks). With keep, the
  // former contents are to be kept too (KeepFormer, after this): the room
  // of their copy is compared with the rest, before any block is taken.
  // 0, or the errno.
  int ReserveWork(uint64_t length, bool mapped = false, bool keep = false);

  // Puts the new contents in the file's place (see the invariant above);
  // a file the writer changed itself (Way::kAsIs) is flushed. 0, or the
  // errno: EEXIST when the name of a new file was taken meanwhile
  // (without over_taken: nothing done; open the update again). A write-back
  // in place that fails part-way puts the former bytes back, with the
  // file's former length, and removes the copy it made (left() then says
  // kAsItWas); only where that fails too does the copy stay.
  int Commit();
  // After a failed Commit: what it left of the file.
  Left left() const { return left_; }
  // The copy of the former bytes where the file is not as it was after a
  // failed Commit (empty: none could be made, the user may not read the
  // file); after Step::kKeep, the name that could not be made.
  const std::string &Copy() const;
  // Pushes the failure err of a step that every writer says alike, and
  // answers its code: a copy of the former bytes that cannot be made
  // (Step::kKeep: "write failure, f.~2~: no space left on device; the
  // former contents cannot be kept, so f is left as it was"; the numbers
  // used up: "the numbers of the copies are used up"), or a commit that
  // failed once the file had changed ("write failure, f: input/output
  // error; its new contents are in place but may not be on the disk; the
  // change is made and is not to be repeated; its former contents are kept
  // in f.~2~", or "...; it may be left part-written; ..."). 0 where the
  // failure is none of these: nothing is pushed, the
  // file is as it was, and the writer says why in its own words. Before
  // Abandon.
  uint32_t PushSettled(int err) const;
  // Removes what the update made; the file stays as it was (or, after a
  // commit that failed part-way in place, as the named copy tells).
  void Abandon();

 private:
  int MakeWork(const std::string &target, const struct stat *like, mode_t mode, bool beside);
  int FillWork();
  int KeepWhileRewritten(uint64_t length);
  bool OneWrite(uint64_t length, uint64_t old) const;
  int RoomToRewrite(uint64_t length);
  int RoomToKeep(uint64_t length);
  int PutBack(uint64_t old, const std::string *page);
  int WriteBack();
  int ReplaceTaken();
  void Close();

  UpdatePlan plan_{};
  std::string path_, shown_, target_, work_, kept_, rewrite_copy_;
  std::string not_kept_;  // the copy that could not be made
  std::string told_;      // the copy of the former bytes named on standard error
  std::optional<std::string> former_{};
  struct stat status_ {};
  bool exists_ = false;
  bool touched_ = false;     // the file itself was written
  bool unreadable_ = false;  // open for writing only: this user may not read it
  bool copy_in_tmp_ = false; // no room beside it for the copy of its former bytes
  bool done_ = false;
  Way way_ = Way::kNone;
  Reason reason_ = Reason::kNone;
  Step failed_ = Step::kNone;
  Left left_ = Left::kAsItWas;
  int fd_ = -1;        // the file, locked
  int live_fd_ = -1;   // the file opened for writing (in place)
  int work_fd_ = -1;   // the new contents
  int through_ = -1;   // the descriptor a Way::kThrough update sends them to
  UpdateLock lock_;
  OutputNote output_;  // the file written anew, while the update is open
  CleanupEntry work_entry_, kept_entry_;
};

// Pushes the failure err of making a new file beside target, which the user
// names path: the directory is what refuses it, and is named whole, where
// it can be found ("write failure, directory /data/d: permission denied (c.y7
// is written through a new file beside it)"). Answers the code.
uint32_t PushNoFileBeside(const std::string &path, const std::string &target, int err);

// Pushes the failure err to open path ("cannot open file (permission
// denied), path"; a missing directory of a file to be made as "no such
// directory", a missing file to be read as not found).
void PushOpenFailure(int err, const char *path, bool create);

// Reserves the first length bytes of the open file fd, so that a full disk
// is found before anything is written over it; with keep_size the file's
// length stays as it is. What the file system must still give is compared
// with its free space first, and a file beyond it refused (ENOSPC) without
// a block asked for: a file system that reserves hands out every free block
// before it refuses, and would be full for every other program meanwhile.
// A file system that cannot reserve blocks (ext2, many network file
// systems) is only compared, counting its own blocks that point to the
// file's (Growth with pointers), and written as before. 0, or the errno.
int Reserve(int fd, uint64_t length, bool keep_size = false);

// Reserve for a file that is written through a mapping: where the file
// system cannot reserve, the blocks are written (zeros), so that a store
// through the mapping never finds the disk full.
int ReserveForMapping(int fd, uint64_t length);

// The bytes the file system of the open file fd gives every user; the
// blocks it keeps for the superuser are not counted, for the superuser
// either (a run that took them would leave the disk full for every other
// program, and the system's own work without room). UINT64_MAX where it
// does not say (a process's memory file, /proc).
uint64_t FreeBytes(int fd);

// The bytes of the blocks of block bytes that a file of length bytes takes;
// with pointers, also those of a file system that points to each block of
// a file from blocks of its own (ext2), which no reservation counts.
uint64_t BlockBytes(uint64_t length, uint64_t block, bool pointers);

// What the file system of fd must still give for fd to be length bytes
// long: BlockBytes there, less the blocks fd holds.
uint64_t Growth(int fd, uint64_t length, bool pointers);

// The room a write takes on one file system, and what that file system
// gives.
struct Room {
  uint64_t need = 0;           // the bytes it takes there
  uint64_t data = 0;           // of them, those the data take (need less the
                               // file system's own blocks that point to them,
                               // where it cannot reserve)
  uint64_t free = UINT64_MAX;  // the bytes free there to every user
  uint64_t kept = 0;           // the bytes more it keeps for the superuser
  // Of a rewrite in place, what the room is taken by there (kWork,
  // kGrowth, kCopy); 0 for any other write.
  unsigned in_place = 0;
  static constexpr unsigned kWork = 1, kGrowth = 2, kCopy = 4;  // the work file, the file's growth
                                                                // (with the holes it fills), a copy of
                                                                // its former bytes
  std::string where;           // a directory of that file system where it is
                               // not the file's own ($TMPDIR)
  bool Fits() const { return need <= free; }
  // Refused, where the blocks kept for the superuser would have held it.
  bool HeldByReserve() const { return !Fits() && need - free <= kept; }
};

// What the last reservation of this thread (Reserve, ReserveForMapping, an
// update's Decide, ReserveWork or Commit) was refused for want of room;
// need 0 where it was not, or after ForgetRefusal. Each of them forgets
// the one before as it starts.
Room LastRefusal();
void ForgetRefusal();

// Where LastRefusal is one that the blocks kept for the superuser would
// have held, the words that say so: " (3145728 bytes needed, 1048576 bytes
// free to all users, 4194304 more kept for root)"; else "".
std::string ReserveNote();

// The user's file-size limit in bytes; UINT64_MAX where there is none.
uint64_t SizeLimit();

// Whether a file of length bytes would pass the user's file-size limit
// (where a write fails with EFBIG, also within a file already that long).
bool BeyondSizeLimit(uint64_t length);

}  // namespace y7::io
