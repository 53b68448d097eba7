// The update transaction: the one place where a file of the suite is
// replaced or changed in place (see update.h for what holds).
#include "y7/update.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "replace.h"
#include "y7/exception.h"
#include "y7/message.h"
#include "y7/sysreason.h"

namespace y7::io {
namespace {

void CloseFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

uint64_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

const char *Program() { return Main ? Main : program_invocation_short_name; }

// Too little room on the disk or in the user's quota.
bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

uint64_t Length(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whether the existing file target (st its status) is one this user may
// not write: replacing it through a new file would pass over the
// protection that a change in place, or a shell's redirection, keeps.
bool WriteProtected(const std::string &target, const struct stat &st) {
  return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::string Numbered(const std::string &path, uint64_t n) { return path + ".~" + std::to_string(n) + "~"; }

// The highest number N of the numbered copies "<path>.~N~" beside path
// (any N that fits 64 bits), or 0 when there is none.
uint64_t HighestNumber(const std::string &path) {
  const std::string prefix = BaseOf(path) + ".~";
  uint64_t highest = 0;
  DIR *dir = ::opendir(DirOf(path).c_str());
  if (!dir) return 0;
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
  return highest;
}

// The former bytes of a file: held in memory (read under the lock), else
// the first length bytes of the open file from.
struct FormerBytes {
  const std::optional<std::string> &bytes;
  int from;
  uint64_t length;

  // Writes them as the whole of the new file fd, its room reserved first
  // (not flushed); 0 or errno.
  int WriteTo(int fd) const {
    const uint64_t n = bytes ? bytes->size() : length;
    if (const int err = Reserve(fd, n)) return err;
    if (bytes) return WriteFully(fd, bytes->data(), n, 0);
    return CopyBytes(from, fd, n);
  }
};

// Keeps former under the next free numbered name of path, never in place of
// a copy kept before: a new file beside path with the permissions of like
// and, where this user may give them, its owner, group and attributes,
// written whole and flushed under a temporary name, then given the number
// while it is free (on the cleanup list as *entry from then on), and the
// name flushed too: a copy whose name a power loss could take is no copy.
// 0 and *name, or the errno and the name that could not be made (EOVERFLOW:
// the numbers are used up). What it leaves on a failure names the file as
// shown.
int KeepNumbered(const std::string &path, const std::string &shown, const struct stat &like, const FormerBytes &former,
                 std::string *name, CleanupEntry *entry) {
  // The numbers never wrap: above the largest there is none.
  uint64_t n = HighestNumber(path);
  auto next = [&] {
    if (n == UINT64_MAX) {
      *name = Numbered(path, n);
      return false;
    }
    *name = Numbered(path, ++n);
    return true;
  };
  if (!next()) return EOVERFLOW;
  std::string tmp;
  CleanupEntry unfinished;
  bool no_file = false;
  int fd = MakeReplacement(path, &like, NewFileMode(), &tmp, &unfinished, &no_file);
  if (fd < 0 && errno == EPERM && !no_file) fd = MakeReplacement(path, nullptr, like.st_mode & 07777, &tmp, &unfinished);
  if (fd < 0) return errno;
  int err = former.WriteTo(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  while (err == 0) {
    err = PutWhereFree(tmp, *name, false, entry);
    if (err == 0) break;
    if (err == EEXIST) err = next() ? 0 : EOVERFLOW;
  }
  if (err) {
    RemoveMade(tmp, kWorkFile, shown);
    return err;
  }
  if ((err = SyncFile(DirOf(*name).c_str())) != 0) {
    RemoveMade(*name, kFormerCopy, shown);
    entry->Release();
  }
  return err;
}

// The temporary directory: $TMPDIR, else /tmp.
std::string TmpDir() {
  const char *tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// Keeps former in the temporary directory as "<name of path>.former-XXXXXX"
// (readable by this user only), written whole and flushed with its name;
// on the cleanup list as *entry. 0 and *name, or the errno.
int KeepInTmp(const std::string &path, const std::string &shown, const FormerBytes &former, std::string *name,
              CleanupEntry *entry) {
  *name = TmpDir() + "/" + BaseOf(path) + ".former-XXXXXX";
  const int fd = MakeListed(name, entry);
  if (fd < 0) return errno;
  int err = former.WriteTo(fd);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = SyncFile(DirOf(*name).c_str());
  if (err) {
    RemoveMade(*name, kFormerCopy, shown);
    entry->Release();
  }
  return err;
}

// Sends the first n bytes of the file from through the descriptor to with
// plain writes (at its offset, appended where it appends); 0, or the errno.
int SendWhole(int from, uint64_t n, int to) {
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 20)));
  for (uint64_t at = 0; at < n;) {
    const ssize_t r = ::pread(from, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - at)),
                              static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      done += w;
    }
    at += static_cast<uint64_t>(r);
  }
  return 0;
}

// Opens what is no regular file (a pipe, a device) by the name as given, to
// be written as it is: a pipe for writing only, which waits for its reader
// as a shell's redirection does. The descriptor, or -1 with errno set.
int OpenAsIs(const std::string &path, const struct stat &st) {
  if (S_ISFIFO(st.st_mode)) return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  return fd >= 0 || errno != EACCES ? fd : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
}

// What the rest of a rewrite in place takes of one file system.
struct Take {
  dev_t dev = 0;
  int fd = -1;      // a file or directory there
  std::string dir;  // a directory there
  uint64_t data = 0, need = 0;  // without and with the blocks that point to the data
  unsigned parts = 0;           // which (Room::kWork, ...)
};

// Adds to takes what part of a rewrite takes on the file system of fd (on,
// its status; dir, a directory there): the blocks of length bytes, without
// and with those that point to them, less the held bytes that fd has of
// them already.
void Add(std::vector<Take> *takes, unsigned part, const struct stat &on, int fd, const std::string &dir,
         uint64_t length, uint64_t held) {
  const uint64_t block = BlockSize(fd);
  const auto less = [&](uint64_t bytes) { return bytes > held ? bytes - held : 0; };
  const uint64_t data = less(BlockBytes(length, block, false)), need = less(BlockBytes(length, block, true));
  if (need == 0) return;
  for (Take &t : *takes)
    if (t.dev == on.st_dev) {
      t.data += data;
      t.need += need;
      t.parts |= part;
      return;
    }
  takes->push_back(Take{on.st_dev, fd, dir, data, need, part});
}

// The room t takes with what its file system gives: its data, and the
// blocks that point to them where the file system cannot reserve them and
// they make the difference.
Room Judged(const Take &t) {
  Room room = RoomOn(t.fd, t.data, t.data);
  if (room.Fits() && t.need > room.free && !Reserves(t.dir)) room.need = t.need;
  return room;
}

// The first of takes that its file system does not hold, with its room
// (each judged once); nullptr where they all fit.
const Take *Short(const std::vector<Take> &takes, Room *room) {
  for (const Take &t : takes)
    if (!(*room = Judged(t)).Fits()) return &t;
  return nullptr;
}

}  // namespace

int Update::Open(const std::string &path, const UpdatePlan &plan) {
  Abandon();
  failed_ = Step::kNone;
  plan_ = plan;
  path_ = path;
  shown_ = plan.shown.empty() ? path : plan.shown;
  auto fail = [&](Step step, int err) {
    failed_ = step;
    Close();
    return err;
  };
  struct stat ps;
  const bool present = ::stat(path.c_str(), &ps) == 0;
  if (present && S_ISDIR(ps.st_mode)) return fail(Step::kOpen, EISDIR);
  // An output is never a file the run reads, unless the program is made to
  // change it in place; while this one is written, it is no input either.
  if (present && !(plan.reads_itself || plan.from_former || plan.direct)) {
    if (IsInput(path.c_str())) return fail(Step::kInput, EEXIST);
    output_ = OutputNote(path.c_str(), shown_);
  }
  // What is no regular file is written as it is, by the name as given: the
  // text of a pipe's link names no file. So is a name that stands for a
  // descriptor of this process (a regular file behind it locked as any).
  auto as_is = [&](const struct stat &st) {
    target_ = work_ = path;
    fd_ = OpenAsIs(path, st);
    if (fd_ < 0) return fail(Step::kOpen, errno);
    work_fd_ = fd_;
    way_ = Way::kAsIs;
    const int taken = S_ISREG(st.st_mode) ? lock_.Take(fd_, path, shown_) : 0;
    return taken > 0 ? fail(Step::kLock, taken) : 0;
  };
  struct stat hs;
  const int held = HeldDescriptor(path);
  if (held >= 0 && ::fstat(held, &hs) == 0) {
    // A new output through a descriptor open on a regular file or a socket
    // goes through it whole, at its offset and in its mode.
    if (plan.from_former || plan.direct || !(S_ISREG(hs.st_mode) || S_ISSOCK(hs.st_mode))) return as_is(hs);
    target_ = path;
    through_ = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (through_ < 0) return fail(Step::kOpen, errno);
    way_ = Way::kThrough;
    return 0;
  }
  if (present && !S_ISREG(ps.st_mode)) return as_is(ps);
  target_ = FollowLinks(path);
  for (;;) {
    fd_ = ::open(target_.c_str(), (plan.direct ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    // Read only to be kept, compared or copied: a file this user may write
    // but not read is still replaced otherwise.
    unreadable_ = fd_ < 0 && errno == EACCES && !plan.direct && !plan.read_former && !plan.from_former;
    if (unreadable_) fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno != ENOENT) return fail(Step::kOpen, errno);
      return 0;  // a new file
    }
    if (::fstat(fd_, &status_) != 0) return fail(Step::kOpen, errno);
    if (S_ISDIR(status_.st_mode)) return fail(Step::kOpen, EISDIR);
    if (!S_ISREG(status_.st_mode)) {
      CloseFd(fd_);
      return as_is(status_);
    }
    const int taken = lock_.Take(fd_, target_, shown_);
    if (taken == 0) break;
    CloseFd(fd_);
    if (taken != UpdateLock::kMoved) return fail(Step::kLock, taken);
    // Another file took the name meanwhile, or a link to one did: the file
    // the name now leads to is the one changed, and a link stays a link.
    target_ = FollowLinks(path);
  }
  exists_ = true;
  if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) return fail(Step::kOpen, errno);
  if (plan.refuse_write_protected && WriteProtected(target_, status_)) return fail(Step::kProtected, EACCES);
  if (plan.read_former) {
    std::string bytes;
    if (const int err = ReadAll(fd_, &bytes)) return fail(Step::kRead, err);
    former_ = std::move(bytes);
  }
  if (plan.direct) {
    work_ = target_;
    work_fd_ = fd_;
    way_ = Way::kAsIs;
  }
  return 0;
}

int Update::MakeWork(const std::string &target, const struct stat *like, mode_t mode, bool beside) {
  if (beside) {
    bool no_file = false;
    const int fd = MakeReplacement(target, like, mode, &work_, &work_entry_, &no_file);
    if (fd >= 0 || !(no_file || NoRoom(errno))) return fd;
  }
  // Where the directory takes no file: in the temporary directory.
  work_ = TmpDir() + "/.y7tmp-XXXXXX";
  return MakeListed(&work_, &work_entry_);
}

int Update::FillWork() {
  const uint64_t size = static_cast<uint64_t>(status_.st_size);
  // Reserved first, so that a full disk is found before any copying.
  int err = Reserve(work_fd_, size);
  if (err == 0) err = CopyBytes(fd_, work_fd_, size);
  return err;
}

int Update::Decide() {
  ForgetRefusal();
  auto fail = [&](Step step, int err) {
    failed_ = step;
    return err;
  };
  auto drop_work = [&] {
    CloseFd(work_fd_);
    RemoveMade(work_, kWorkFile, shown_);
    work_entry_.Release();
    work_.clear();
  };
  if (way_ == Way::kAsIs) return 0;
  if (way_ == Way::kThrough) {
    // Built in memory, where a format may seek and write its header last.
    work_fd_ = ::memfd_create("y7update", MFD_CLOEXEC);
    if (work_fd_ < 0) return fail(Step::kMake, errno);
    work_ = "/proc/self/fd/" + std::to_string(work_fd_);
    return 0;
  }
  if (!exists_) {
    work_fd_ = MakeReplacement(target_, nullptr, NewFileMode(), &work_, &work_entry_);
    if (work_fd_ < 0) return fail(Step::kMake, errno);
    way_ = Way::kNew;
    return 0;
  }
  if (status_.st_nlink > 1) {
    reason_ = Reason::kHardLink;
  } else if (!Replaceable(target_, status_)) {
    reason_ = Reason::kSticky;
  } else {
    bool no_file = false;
    work_fd_ = MakeReplacement(target_, &status_, NewFileMode(), &work_, &work_entry_, &no_file);
    const int err = errno;
    if (work_fd_ >= 0) {
      way_ = Way::kReplace;
      if (!plan_.from_former) return 0;
      const int copied = FillWork();
      if (copied == 0) return 0;
      drop_work();
      if (!NoRoom(copied)) return fail(Step::kCopy, copied);
      reason_ = Reason::kNoRoomBeside;
    } else if (no_file) {
      // A directory this user may not write (where an immutable one lets
      // nobody make a file: EPERM) may be refused.
      if (plan_.refuse_closed_directory && err != EPERM) return fail(Step::kMake, err);
      reason_ = Reason::kNoFileBeside;
    } else if (err == EPERM) {
      reason_ = Reason::kOwner;
    } else {
      return fail(Step::kMake, err);
    }
  }
  way_ = Way::kInPlace;
  live_fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (live_fd_ < 0) return fail(Step::kOpen, errno);
  // The new contents are made beside the file, or where its directory takes
  // none, in the temporary directory; only this user reads them.
  const bool beside = reason_ != Reason::kNoFileBeside && reason_ != Reason::kNoRoomBeside;
  work_fd_ = MakeWork(target_, nullptr, S_IRUSR | S_IWUSR, beside);
  if (work_fd_ < 0) return fail(Step::kMake, errno);
  if (plan_.from_former) {
    // All that a rewrite to contents as long as the file's takes, before
    // the copy takes a block.
    int err = RoomToRewrite(static_cast<uint64_t>(status_.st_size));
    if (err == 0) err = FillWork();
    if (err) {
      drop_work();
      return fail(Step::kCopy, err);
    }
  }
  if (reason_ == Reason::kNoRoomBeside)
    MessageString(Program(), ": no room for a copy of ", shown_.c_str(),
                  " beside it: the file is rewritten in place\n", nullptr);
  return 0;
}

int Update::ReserveWork(uint64_t length, bool mapped) {
  ForgetRefusal();
  const auto reserve = [&](int fd) { return mapped ? ReserveForMapping(fd, length) : Reserve(fd, length); };
  struct stat st {};
  switch (way_) {
    case Way::kNone:
      return EINVAL;
    case Way::kAsIs:
      return ::fstat(work_fd_, &st) == 0 && S_ISREG(st.st_mode) ? reserve(work_fd_) : 0;
    case Way::kThrough:
      // The file the descriptor is open on takes the contents at the
      // commit, at the descriptor's offset, written as they come.
      if (::fstat(through_, &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t block = BlockSize(through_);
        if (!RoomFits(through_, BlockBytes(length, block, true), BlockBytes(length, block, false))) return ENOSPC;
      }
      return reserve(work_fd_);
    case Way::kNew:
    case Way::kReplace:
      return reserve(work_fd_);
    case Way::kInPlace:
      if (const int err = RoomToRewrite(length)) return err;
      return reserve(work_fd_);
  }
  return EINVAL;
}

int Update::RoomToRewrite(uint64_t length) {
  struct stat live {}, work {};
  if (::fstat(live_fd_, &live) != 0 || ::fstat(work_fd_, &work) != 0) return errno;
  const uint64_t old = static_cast<uint64_t>(live.st_size);
  const uint64_t padded = plan_.pad >= 0 ? std::max(old, length) : length;
  const std::string beside = DirOf(target_);
  // The rest of the work file (with the padding that a rewrite of more
  // than one write lays from it), and the file's growth with the holes it
  // fills (a padded file keeps at least its length).
  const uint64_t laid = OneWrite(length, old) ? length : padded;
  const auto held = [](const struct stat &st) { return static_cast<uint64_t>(st.st_blocks) * 512; };
  std::vector<Take> takes;
  Add(&takes, Room::kWork, work, work_fd_, DirOf(work_), laid, held(work));
  Add(&takes, Room::kGrowth, live, live_fd_, beside, padded, held(live));
  // The copy of the former bytes while the file is rewritten: beside it
  // where that holds it with the rest, else in the temporary directory.
  copy_in_tmp_ = false;
  int tmp = -1;
  Room room;
  if (!OneWrite(length, old) && kept_.empty() && !unreadable_) {
    std::vector<Take> with = takes;
    Add(&with, Room::kCopy, live, live_fd_, beside, old, 0);
    copy_in_tmp_ = reason_ == Reason::kNoFileBeside || Short(with, &room) != nullptr;
    if (!copy_in_tmp_) return 0;  // all of it fits, the copy beside the file
    struct stat in {};
    if ((tmp = ::open(TmpDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0 && ::fstat(tmp, &in) == 0)
      Add(&takes, Room::kCopy, in, tmp, TmpDir(), old, 0);
    // (A temporary directory that cannot be opened is found, and said,
    // when the copy is made.)
  }
  int err = 0;
  if (const Take *t = Short(takes, &room)) {
    room.in_place = t->parts;
    if (t->dev != live.st_dev) room.where = t->dir;
    NoteRefusal(room);
    err = ENOSPC;
  }
  if (tmp >= 0) ::close(tmp);
  return err;
}

uint32_t Update::PushSettled(int err) const {
  if (failed_ == Step::kKeep) {
    const std::string why = err == EOVERFLOW ? "the numbers of the copies are used up" : SysReason(err);
    return ExceptionPushMsg(E_CORE_WRITE, ", ", not_kept_.c_str(), ": ", why.c_str(),
                            "; the former contents cannot be kept, so ", shown_.c_str(), " is left as it was",
                            nullptr);
  }
  if (failed_ != Step::kCommit || left_ == Left::kAsItWas) return 0;
  std::string text = ", " + shown_ + ": " + SysReason(err);
  // Whole new contents are a change made: a run repeated for the failure
  // would make it a second time.
  text += left_ == Left::kNewUnflushed
              ? "; its new contents are in place but may not be on the disk; the change is made and is not to be repeated"
              : "; it may be left part-written";
  const std::string &copy = Copy();
  if (!copy.empty()) text += "; its former contents are kept in " + copy;
  else if (left_ == Left::kPartWritten) text += ", and its former contents could not be kept";
  return ExceptionPushMsg(E_CORE_WRITE, text.c_str(), nullptr);
}

int Update::KeepFormer(std::string *kept) {
  kept->clear();
  if (!exists_) return 0;
  const FormerBytes former{former_, fd_, static_cast<uint64_t>(status_.st_size)};
  const int err = KeepNumbered(path_, shown_, status_, former, kept, &kept_entry_);
  if (err) {
    failed_ = Step::kKeep;
    not_kept_ = *kept;
    return err;
  }
  kept_ = *kept;
  return 0;
}

// Keeps the former bytes (length of them) named while the file is
// rewritten: the next numbered copy beside the name, or where the directory
// takes none or has no room, a copy in the temporary directory; to be said
// on standard error (told_) where asked, or where in the temporary
// directory (a name nobody could guess).
int Update::KeepWhileRewritten(uint64_t length) {
  const FormerBytes former{former_, fd_, length};
  // Beside it, unless the room of the rewrite found none there.
  int err = copy_in_tmp_ ? ENOSPC : KeepNumbered(path_, shown_, status_, former, &rewrite_copy_, &kept_entry_);
  const bool elsewhere = err == EACCES || err == EPERM || err == EROFS || NoRoom(err);
  if (elsewhere) err = KeepInTmp(path_, shown_, former, &rewrite_copy_, &kept_entry_);
  if (err) {
    not_kept_ = rewrite_copy_;
    rewrite_copy_.clear();
    return err;
  }
  if (plan_.tell_kept || elsewhere) told_ = rewrite_copy_;
  return 0;
}

bool Update::OneWrite(uint64_t length, uint64_t old) const {
  const uint64_t padded = plan_.pad >= 0 ? std::max(old, length) : length;
  return padded <= PageSize() && (plan_.pad >= 0 || length >= old);
}

const std::string &Update::Copy() const {
  if (failed_ == Step::kKeep) return not_kept_;
  return rewrite_copy_.empty() ? kept_ : rewrite_copy_;
}

int Update::PutBack(uint64_t old, const std::string *page) {
  if (unreadable_) return EACCES;  // its former bytes were never read
  int err = 0;
  if (page) {
    err = WriteFully(live_fd_, page->data(), page->size(), 0);
  } else if (former_ && former_->size() == old) {
    err = WriteFully(live_fd_, former_->data(), old, 0);
  } else {
    const int copy = ::open(Copy().c_str(), O_RDONLY | O_CLOEXEC);
    if (copy < 0) return errno;
    err = CopyBytes(copy, live_fd_, old);
    ::close(copy);
  }
  if (err == 0 && ::ftruncate(live_fd_, static_cast<off_t>(old)) != 0) err = errno;
  if (err == 0 && ::fsync(live_fd_) != 0) err = errno;
  return err;
}

int Update::WriteBack() {
  const uint64_t length = Length(work_fd_), old = Length(live_fd_);
  const uint64_t padded = plan_.pad >= 0 ? std::max(old, length) : length;
  // One write of at most a page, which a kill cannot cut short, leaves the
  // new contents (padded with a byte the readers skip): the former bytes
  // need no copy then, only to be held here should the write fail.
  const bool one = OneWrite(length, old);
  if (BeyondSizeLimit(padded)) return EFBIG;
  // All that the rest takes, compared before any of it is taken (a writer
  // that reserved no work file comes here first); then reserved without a
  // change of the length, so that a full disk is found while the file is as
  // it was.
  if (const int err = RoomToRewrite(length)) return err;
  if (const int err = Reserve(live_fd_, padded, true)) return err;
  std::string bytes, page;
  if (one) {
    if (const int err = ReadAll(work_fd_, &bytes)) return err;
    if (bytes.size() != length) return EIO;
    bytes.resize(static_cast<size_t>(padded), static_cast<char>(plan_.pad));
    if (!unreadable_) {
      if (const int err = ReadAll(fd_, &page)) return err;
      if (page.size() != old) return EIO;
    }
  } else {
    // The padding goes into the work file, so that one copy lays the new
    // contents and it: a kill between two writes would leave the tail of
    // the former bytes after the new ones, which the readers do not skip.
    if (padded > length) {
      const std::string tail(static_cast<size_t>(padded - length), static_cast<char>(plan_.pad));
      if (const int err = WriteFully(work_fd_, tail.data(), tail.size(), length)) return err;
    }
    // (A file this user may write but not read has no bytes to keep.)
    if (kept_.empty() && !unreadable_) {
      if (const int err = KeepWhileRewritten(old)) return err;
    } else if (!kept_.empty() && plan_.tell_kept) {
      // The writer's own copy holds them: it is named too, as a write cut
      // short leaves a file that only that copy mends.
      told_ = kept_;
    }
  }
  PuttingInPlace putting;
  // The copy of the former bytes is theirs from now on: kept whatever stops
  // the write, unless they are put back.
  kept_entry_.Release();
  touched_ = true;
  // Named before a byte changes, and only now, as a signal waits for the
  // end of this step: what is said of the copy then holds (it goes once the
  // new bytes are whole, or is said removed where the write is undone).
  if (!told_.empty())
    MessageString(Program(), ": ", shown_.c_str(), " is rewritten in place; ",
                  told_ == rewrite_copy_ ? "until that is done, " : "", "its former contents are kept in ",
                  told_.c_str(), "\n", nullptr);
  int err = one ? WriteFully(live_fd_, bytes.data(), bytes.size(), 0) : CopyBytes(work_fd_, live_fd_, padded);
  // Whole once all of the new bytes are written and nothing of the former
  // ones is left after them but what the cut takes (none beyond a longer
  // file, or the padding).
  const bool written = err == 0;
  if (written && ::ftruncate(live_fd_, static_cast<off_t>(length)) != 0) err = errno;
  const bool whole = written && (err == 0 || padded >= old);
  if (err == 0 && ::fsync(live_fd_) != 0) err = errno;
  if (err) {
    if (whole) {
      // The new contents are in the file; the copy says what it held.
      left_ = Left::kNewUnflushed;
    } else if (PutBack(old, one ? &page : nullptr) == 0) {
      // Put back: as if nothing was written, so what the run made goes (in
      // this step, before a signal it holds back removes what is listed).
      touched_ = false;
      for (std::string *copy : {&rewrite_copy_, &kept_})
        if (!copy->empty()) RemoveMade(*copy, kFormerCopy, shown_);
      // What was said of the copy is no longer so (one that could not be
      // removed was named again, as one that may be removed).
      struct stat gone {};
      if (!told_.empty() && ::lstat(told_.c_str(), &gone) != 0)
        MessageString(Program(), ": ", shown_.c_str(), " is left as it was, and ", told_.c_str(), " is removed\n",
                      nullptr);
      rewrite_copy_.clear();
      kept_.clear();
    } else {
      left_ = Left::kPartWritten;
      // The former bytes held here go nowhere with the process: kept now.
      if (one && !unreadable_) {
        const std::optional<std::string> held(std::move(page));
        const FormerBytes former{held, -1, old};
        CleanupEntry entry;
        if (KeepNumbered(path_, shown_, status_, former, &rewrite_copy_, &entry) == 0 ||
            KeepInTmp(path_, shown_, former, &rewrite_copy_, &entry) == 0)
          entry.Release();
        else
          rewrite_copy_.clear();
      }
    }
    return err;
  }
  putting.Done();
  if (!rewrite_copy_.empty()) RemoveMade(rewrite_copy_, kFormerCopy, shown_);
  rewrite_copy_.clear();
  return 0;
}

// Another run gave the name a file meanwhile: after its update in progress
// that file is replaced, as it would have been had it been there first,
// where the new file keeps all of it. A name that now is a link, or a file
// with other names, another owner, group or permissions, is left as it is
// (EEXIST: nothing done).
int Update::ReplaceTaken() {
  const int fd = OpenLocked(target_, O_RDONLY | O_NONBLOCK, &lock_, shown_);
  if (fd < 0) return errno == ENOENT ? PutWhereFree(work_, target_) : errno;
  struct stat held, made;
  const bool stat_ok = ::fstat(fd, &held) == 0 && ::stat(work_.c_str(), &made) == 0;
  ::close(fd);
  if (!stat_ok) return errno;
  const bool same_name = FollowLinks(path_) == target_;
  const bool keeps_all = S_ISREG(held.st_mode) && Replaceable(target_, held) && held.st_uid == made.st_uid &&
                         held.st_gid == made.st_gid && (held.st_mode & 07777) == (made.st_mode & 07777);
  if (!same_name || !keeps_all) return EEXIST;
  return PutInPlace(work_, target_);
}

int Update::Commit() {
  if (done_) return 0;
  ForgetRefusal();
  int err = 0;
  switch (way_) {
    case Way::kNone:
      err = EINVAL;
      break;
    case Way::kAsIs:
      // The writer changed the file itself: its new contents are on the
      // disk once flushed (nothing to flush in a pipe or a device, or in a
      // file whose system keeps nothing to flush: EINVAL).
      if (struct stat st {}; ::fstat(work_fd_, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(work_fd_) != 0 &&
                             errno != EINVAL) {
        err = errno;
        left_ = Left::kNewUnflushed;
      }
      break;
    case Way::kThrough: {
      PuttingInPlace putting;
      err = SendWhole(work_fd_, Length(work_fd_), through_);
      if (err == 0) putting.Done();
      break;
    }
    case Way::kNew:
      err = PutWhereFree(work_, target_);
      if (err == EEXIST && plan_.over_taken) err = ReplaceTaken();
      break;
    case Way::kReplace:
      err = PutInPlace(work_, target_, &kept_entry_);
      break;
    case Way::kInPlace:
      err = WriteBack();
      break;
  }
  if (err) {
    failed_ = not_kept_.empty() ? Step::kCommit : Step::kKeep;
    return err;
  }
  done_ = true;
  if (way_ == Way::kNew || way_ == Way::kReplace) work_.clear();  // the work file has the name
  kept_entry_.Release();
  Abandon();
  return 0;
}

void Update::Close() {
  lock_.Release();
  output_ = OutputNote();
  if (work_fd_ == fd_) work_fd_ = -1;
  CloseFd(fd_);
  CloseFd(live_fd_);
  CloseFd(work_fd_);
  CloseFd(through_);
}

void Update::Abandon() {
  const bool made = way_ == Way::kNew || way_ == Way::kReplace || way_ == Way::kInPlace;
  if (made && !work_.empty()) {
    if (work_fd_ >= 0 && work_fd_ != fd_) CloseFd(work_fd_);
    RemoveMade(work_, kWorkFile, shown_);
  }
  work_entry_.Release();
  // A copy of the former bytes only repeats a file that did not change.
  if (!touched_) {
    if (!kept_.empty() && !done_) RemoveMade(kept_, kFormerCopy, shown_);
    if (!rewrite_copy_.empty()) RemoveMade(rewrite_copy_, kFormerCopy, shown_);
  }
  kept_entry_.Release();
  Close();
  path_.clear();
  shown_.clear();
  target_.clear();
  work_.clear();
  kept_.clear();
  rewrite_copy_.clear();
  not_kept_.clear();
  told_.clear();
  former_.reset();
  status_ = {};
  exists_ = touched_ = done_ = unreadable_ = copy_in_tmp_ = false;
  left_ = Left::kAsItWas;
  way_ = Way::kNone;
  reason_ = Reason::kNone;
}

}  // namespace y7::io
