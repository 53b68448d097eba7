// liby7imageio: image files by handle, the format registry, I/O modes,
// sections and the generic routines that format plug-ins install.
#include "y7/imageio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "y7/array.h"
#include "y7/core.h"
#include "y7/samefile.h"
#include "y7/sysreason.h"

namespace y7::imageio {
namespace {

static_assert(std::is_standard_layout_v<Handle>, "Imageio * must convert to Handle *");
static_assert(offsetof(Handle, pub) == 0);
static_assert(sizeof(ImageioInfo) == 60);
static_assert(offsetof(ImageioInfo, ctime) == 36 && offsetof(ImageioInfo, mtime) == 44);
static_assert(sizeof(ImageioExtra) == 80);
static_assert(sizeof(ImageioParam) == 24);

constexpr uint32_t kFlagNewBig = ImageioFlagNewBig;
constexpr uint32_t kFlagDataBig = ImageioFlagDataBig;
constexpr uint32_t kFlagSwap = ImageioFlagSwap;
constexpr bool kHostBig = std::endian::native == std::endian::big;

// ---------------------------------------------------------------- error stack

// Removes the entries pushed since the mark, and the mark itself when asked.
void PopToMark(bool mark_too) {
  for (;;) {
    const uint32_t top = ExceptionGet(1);
    if (top == 0) return;
    if (top == kStackMark) {
      if (mark_too) ExceptionPop();
      return;
    }
    ExceptionPop();
  }
}

// ---------------------------------------------------------------- handle helpers

bool Resolve(Imageio *h, uint64_t &first, uint64_t &count) {
  if (first == 0 && count == 0) count = h->count;
  return first <= h->count && count <= h->count - first;
}

uint32_t SectionError(Imageio *h) { return PushPath(h, E_IMAGEIO_SECT); }

uint32_t NeedWritable(Imageio *h) {
  if (H(h)->writable) return 0;
  ExceptionPushMsg(E_IMAGEIO_MODE, " (opened read-only)", nullptr);
  return ImageioErrPath(h, E_IMAGEIO_MODE);
}

void Unmap(Handle *x) {
  if (x->map) munmap(x->map, x->maplen);
  x->map = nullptr;
  x->maplen = 0;
}

bool Map(Handle *x, uint64_t length) {
  if (length == 0) return false;
  const int prot = x->writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *p = mmap(nullptr, length, prot, MAP_SHARED, FileioGetFd(x->pub.file), 0);
  if (p == MAP_FAILED) return false;
  x->map = static_cast<unsigned char *>(p);
  x->maplen = length;
  return true;
}

// How SetLength reserves the file's blocks.
enum class Reserve {
  kNone,
  // A mapped file: by any means, so a full disk is reported here rather than
  // as a fault while the map is written.
  kMapped,
  // A new file stored by call: where the file system reserves blocks without
  // writing them. A full disk is then reported before any work, and the
  // blocks need not be allocated all at once when the file replaces an old
  // one (some file systems do that while renaming over a file).
  kAtOnce
};

// No I/O mode the capability allows can serve the image.
uint32_t NoMode(Imageio *h) {
  char text[48];
  std::snprintf(text, sizeof text, " (capability 0x%x)", H(h)->capability);
  ExceptionPushMsg(E_IMAGEIO_MODE, text, nullptr);
  return ImageioErrPath(h, E_IMAGEIO_MODE);
}

// Sets the file's length and reserves its blocks as asked: a new image's
// through its update, which also finds the room of its commit; the free
// space is compared first, so that an image too large for the disk takes
// no block. Only a regular file has a length: a device or a pipe is
// written as it is.
uint32_t SetLength(Handle *x, uint64_t length, Reserve reserve) {
  const int fd = FileioGetFd(x->pub.file);
  if (!RegularFile(fd)) return 0;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(errno).c_str(), nullptr);
    return ImageioErrPath(&x->pub, E_IMAGEIO_OPEN);
  }
  if (reserve != Reserve::kNone && length) {
    const bool mapped = reserve == Reserve::kMapped;
    const int err = x->created && x->update.way() != y7::io::Way::kNone ? x->update.ReserveWork(length, mapped)
                    : mapped                                            ? y7::io::ReserveForMapping(fd, length)
                                                                        : y7::io::Reserve(fd, length);
    if (err != 0) {
      ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(err).c_str(), nullptr);
      return ImageioErrPath(&x->pub, E_IMAGEIO_OPEN);
    }
  }
  return 0;
}

uint64_t FileLength(Handle *x) {
  struct stat st;
  if (fstat(FileioGetFd(x->pub.file), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}


// Writes the whole buffer (host order) back to the file in its byte order.
uint32_t WriteBuffer(Handle *x) {
  if (!x->buffer_dirty || x->format_owns_data) return 0;
  Imageio *h = &x->pub;
  uint32_t st = 0;
  if (h->count) st = static_cast<uint32_t>(ImageioWr(h, 0, h->count, x->buffer.data()));
  if (st == 0) x->buffer_dirty = false;
  return st;
}

// Buffers of released sections kept for reuse, and the largest kept: a run of
// sections of one size then touches fresh memory only once.
constexpr size_t kSpareMax = 2;
constexpr uint64_t kSpareBytesMax = uint64_t{1} << 28;

// A buffer of at least bytes for a section: the smallest kept one that is
// large enough, else a new one. With zero, its first bytes are zeros: a new
// buffer comes from calloc, which for large blocks hands out fresh pages the
// kernel has already cleared, so only a reused buffer is cleared here.
// Without zero, its content is undefined.
unsigned char *TakeBuffer(Handle *x, uint64_t bytes, uint64_t &size, bool zero) {
  auto best = x->spares.end();
  for (auto it = x->spares.begin(); it != x->spares.end(); ++it)
    if (it->bytes >= bytes && (best == x->spares.end() || it->bytes < best->bytes)) best = it;
  if (best != x->spares.end()) {
    unsigned char *p = best->data;
    size = best->bytes;
    x->spares.erase(best);
    if (zero) std::memset(p, 0, bytes);
    return p;
  }
  size = std::max<uint64_t>(bytes, 1);
  auto *p = static_cast<unsigned char *>(zero ? std::calloc(size, 1) : std::malloc(size));
  // A large buffer is fresh pages, not yet touched: on huge pages its first
  // fill takes a fault per 2 MiB instead of one per page.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (p && size >= 2 * kHuge) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

// Ends a section: its buffer, when it owns one, is kept for reuse or freed.
void GiveBack(Handle *x, const Section &s) {
  if (!s.owned) return;
  if (s.bytes <= kSpareBytesMax) {
    if (x->spares.size() < kSpareMax) {
      x->spares.push_back({s.data, s.bytes});
      return;
    }
    auto smallest = std::min_element(x->spares.begin(), x->spares.end(),
                                     [](const SpareBuffer &a, const SpareBuffer &b) { return a.bytes < b.bytes; });
    if (smallest->bytes < s.bytes) {
      std::free(smallest->data);
      *smallest = {s.data, s.bytes};
      return;
    }
  }
  std::free(s.data);
}

// Releases every section and frees every kept buffer.
void ReleaseSections(Handle *x) {
  for (auto &s : x->sections)
    if (s.owned) std::free(s.data);
  x->sections.clear();
  for (auto &b : x->spares) std::free(b.data);
  x->spares.clear();
}


// Copies count elements between the image and buf by the handle's mode.
uint32_t Copy(Imageio *h, bool write, uint64_t first, uint64_t count, void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (count == 0) return 0;
  if (write) x->written = true;
  switch (h->mode) {
    case ImageioModeMap: {
      unsigned char *p = x->map + h->offset + first * es;
      if (write) {
        if (p != buf) std::memmove(p, buf, count * es);
      } else if (p != buf) {
        std::memmove(buf, p, count * es);
      }
      return 0;
    }
    case ImageioModeBuf: {
      unsigned char *p = x->buffer.data() + first * es;
      if (write) {
        if (p != buf) std::memmove(p, buf, count * es);
        x->buffer_dirty = true;
      } else if (p != buf) {
        std::memmove(buf, p, count * es);
      }
      return 0;
    }
    default:
      if (write) {
        ImageioWrFn wr = h->wr ? h->wr : ImageioWrAmap;
        return static_cast<uint32_t>(wr(h, first, count, buf));
      } else {
        ImageioRdFn rd = h->rd ? h->rd : ImageioRdAmap;
        return static_cast<uint32_t>(rd(h, first, count, buf));
      }
  }
}

// Copy, and for a store the statistics of the blocks it covers, taken first
// while the data are still in the processor's cache, and dropped again when
// the store fails.

// Sections of a read-only mapped image up to this size are copies read by call.
constexpr uint64_t kCopySectionMax = uint64_t{1} << 24;

// A section: a pointer into the map, or a copy (the current data for
// reading, zeros for writing) held until its End call or the close.
// A small section of a read-only mapped image is a copy as well: one read
// into a kept buffer costs less than the page faults of the first touch of
// the map, and pages of the map that are never touched do not add to the
// memory of the process. Writers keep pointers into the map, which they
// change in place.
void *BeginSection(Imageio *h, uint64_t first, uint64_t count, bool write) {
  if (!h) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  Handle *x = H(h);
  if (write && NeedWritable(h)) return nullptr;
  if (!Resolve(h, first, count)) {
    SectionError(h);
    return nullptr;
  }
  const uint64_t es = ElementSize(h);
  const bool mapped = h->mode == ImageioModeMap;
  if (mapped && (write || x->writable || count * es > kCopySectionMax)) {
    unsigned char *p = x->map + h->offset + first * es;
    x->sections.push_back({p, first, count, false});
    return p;
  }
  uint64_t size = 0;
  unsigned char *p = TakeBuffer(x, count * es, size, write);
  if (!p) {
    PushPath(h, E_CORE_MEM);
    return nullptr;
  }
  const Section s{p, first, count, true, size};
  if (!write &&
      (mapped ? static_cast<uint32_t>(ImageioRd(h, first, count, p)) : Transfer(h, false, first, count, p)) != 0) {
    GiveBack(x, s);
    return nullptr;
  }
  x->sections.push_back(s);
  return p;
}

// Names the file in a failure of a format's slot, unless a message of the
// slot already names it.
void TellPath(Imageio *h, uint32_t code) {
  if (!H(h)->path_told) ImageioErrPath(h, code);
}

// Closes and removes what a failed open or create leaves behind: the update
// removes what it made, never the file it would have changed.
void Discard(Handle *x) {
  ReleaseSections(x);
  Unmap(x);
  if (x->pub.file) FileioClose(x->pub.file);
  x->update.Abandon();
  if ((x->pub.flags & ImageioFlagPriv) && x->pub.priv) std::free(x->pub.priv);
  delete x;
}

Handle *NewHandle(std::string path) {
  auto *x = new (std::nothrow) Handle();
  if (!x) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  x->path = std::move(path);
  ImageioSetEndian(&x->pub.flags, ~uint32_t{kFlagSwap});
  return x;
}

// A handle on a descriptor of the update (a duplicate: the update keeps
// its own), named name; null pushed.
Fileio *Adopt(int fd, uint32_t mode, const std::string &name) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(errno).c_str(), nullptr);
    return nullptr;
  }
  return y7::io::FileioAdopt(own, mode, name.c_str());
}

// Pushes the failure err of the update of x's file at its step.
uint32_t UpdateFailed(Handle *x, int err) {
  const y7::io::Step step = x->update.failed();
  if (step == y7::io::Step::kInput) return y7::io::PushOutputIsInput(x->path);
  if (step == y7::io::Step::kOpen || (step == y7::io::Step::kMake && !x->update.Exists())) {
    y7::io::PushOpenFailure(err, x->path.c_str(), true);
    return ExceptionGet(1);
  }
  return ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(err).c_str(), ", ", x->path.c_str(), nullptr);
}

// An update with ImageioParamCopy: once the format of the file is known,
// the update copies it byte for byte into its work file (beside it, or
// where no file may take its place, wherever it can), which takes the file's
// place in the handle, marked for deletion; the close puts it in the
// file's place. A name that stands for something else than a regular file
// keeps the file itself. False with the failure pushed.
bool UpdateCopy(Handle *x, const struct stat &st) {
  Imageio *h = &x->pub;
  // Beyond the user's file-size limit no byte can be written, in place or
  // into a copy: refused before the file is touched.
  if (y7::io::BeyondSizeLimit(static_cast<uint64_t>(st.st_size))) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(EFBIG).c_str(), ", ", x->path.c_str(), nullptr);
    return false;
  }
  if (const int err = x->update.Decide()) {
    UpdateFailed(x, err);
    return false;
  }
  if (x->update.way() == y7::io::Way::kAsIs) return true;
  Fileio *copy = Adopt(x->update.Fd(), FileioModeRead | FileioModeWrite, x->update.Work());
  if (!copy) return false;
  FileioClose(h->file);
  h->file = copy;
  x->marked = true;
  return true;
}

Imageio *Open(const char *path, ImageMeta *out, const ImageioParam *p, bool update) {
  EnsureInit();
  if (!path) {
    ExceptionPushMsg(E_CORE_ARG, ": no image file name", nullptr);
    return nullptr;
  }
  const ImageioParam &prm = p ? *p : ImageioParamDefault;
  const Entry *named = nullptr;
  if (prm.format) {
    named = Find(prm.format);
    if (!named) {
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", prm.format, ", ", path, nullptr);
      AppendPluginPathNote();
      return nullptr;
    }
  }
  // An image is read at offsets: a FIFO or a terminal would block or fail
  // part-way, so only regular files and block devices are opened.
  FileioParam fp{static_cast<uint32_t>((update ? FileioModeRead | FileioModeWrite : FileioModeRead) | FileioModeData),
                 prm.word ? reinterpret_cast<const char *>(prm.word) : nullptr};
  Fileio *f = FileioOpen(path, &fp);
  if (!f) return nullptr;
  const char *resolved = FileioGetPath(f);
  Handle *x = NewHandle(resolved ? resolved : path);
  if (!x) {
    FileioClose(f);
    return nullptr;
  }
  if (update) {
    // An update of the file: locked until the close, so that a second
    // update waits and then reads what the first one wrote; changed in a
    // copy where asked, else in the file itself.
    FileioClose(f);
    f = nullptr;
    y7::io::UpdatePlan plan;
    plan.shown = path;
    plan.from_former = (prm.flags & ImageioParamCopy) != 0;
    plan.direct = !plan.from_former;
    if (const int err = x->update.Open(x->path, plan)) {
      UpdateFailed(x, err);
      Discard(x);
      return nullptr;
    }
    const int fd = x->update.FileFd() >= 0 ? x->update.FileFd() : x->update.Fd();
    f = Adopt(fd, fp.mode & ~uint32_t{FileioModeData}, x->path);
    if (!f) {
      Discard(x);
      return nullptr;
    }
  }
  Imageio *h = &x->pub;
  h->file = f;
  x->capability = prm.capability;
  x->writable = update;
  struct stat st;
  const bool regular = fstat(FileioGetFd(f), &st) == 0 && S_ISREG(st.st_mode);
  const uint32_t base = h->flags | ImageioFlagKeepVar | (update ? ImageioFlagUpdate : 0);
  h->flags = base;
  x->path_told = false;
  if (named) {
    // The format is known, but the byte order is still the file's.
    h->format = named->format;
    if (uint32_t st = static_cast<uint32_t>(h->format->fmt(h))) {
      TellPath(h, st);
      Discard(x);
      return nullptr;
    }
  } else {
    ExceptionPush(kStackMark);
    bool found = false;
    // The first format that said why it refused the file (its refusal is a
    // note, 0x117: a header it reads when it is named, which the strict
    // checks of detection refuse).
    const ImageioFormat *noted = nullptr;
    for (const auto &e : Registry()) {
      h->format = e.format;
      h->flags = base | ImageioFlagStrict;
      ImageioSetEndian(&h->flags, ~uint32_t{kFlagSwap});
      if (e.format->fmt(h) == 0) {
        found = true;
        break;
      }
      if (!noted && ExceptionGet(1) == E_CORE_TEXT) noted = e.format;
      PopToMark(false);
    }
    PopToMark(true);
    h->flags &= ~uint32_t{ImageioFlagStrict};
    if (!found) {
      // That note stands before the verdict: asked again, the format leaves
      // it as its one entry.
      if (noted) {
        h->format = noted;
        h->flags = base | ImageioFlagStrict;
        ImageioSetEndian(&h->flags, ~uint32_t{kFlagSwap});
        noted->fmt(h);
        h->flags = base;
      }
      h->format = nullptr;
      PushPath(h, E_IMAGEIO_NOFMT);
      AppendPluginPathNote();
      Discard(x);
      return nullptr;
    }
  }
  x->path_told = false;  // messages of the detection's attempts are gone
  // The copy is made once the format is known and before the format's open
  // for update writes anything.
  if (update && regular && (prm.flags & ImageioParamCopy) && !UpdateCopy(x, st)) {
    Discard(x);
    return nullptr;
  }
  if (uint32_t st = static_cast<uint32_t>(h->format->old(h))) {
    TellPath(h, st);
    Discard(x);
    return nullptr;
  }
  if (h->meta.dim == 0 || !h->meta.size) {
    PushPath(h, E_IMAGEIO);
    Discard(x);
    return nullptr;
  }
  if (out) *out = h->meta;
  return h;
}

// Opens the file a new image goes to through an update of it (y7/update.h):
// the image is made in the update's work file, which takes the name at the
// close (a new file where the name is still free, else over the file that
// has it, or written back into a file no other may replace); or sent
// through a descriptor of this process the name stands for; or written to
// what is no regular file (a pipe, a device) as it is. Null pushed.
Fileio *CreateFile(Handle *x) {
  y7::io::UpdatePlan plan;
  plan.shown = x->path;
  plan.over_taken = true;
  int err = x->update.Open(x->path, plan);
  if (err == 0) err = x->update.Decide();
  if (err) {
    UpdateFailed(x, err);
    return nullptr;
  }
  using y7::io::Way;
  const Way way = x->update.way();
  uint32_t mode = FileioModeRead | FileioModeWrite;
  if (way == Way::kAsIs) {
    // A pipe is written only, and what goes to it is held until the close
    // (FileioAdopt's spool for a file that cannot seek).
    struct stat st;
    const bool fifo = fstat(x->update.Fd(), &st) == 0 && S_ISFIFO(st.st_mode);
    mode = fifo ? FileioModeWrite | FileioModeCreate : FileioModeRead | FileioModeWrite | FileioModeCreate;
  }
  x->in_place = way == Way::kInPlace;
  return Adopt(x->update.Fd(), mode, way == Way::kAsIs ? x->path : x->update.Work());
}

}  // namespace

// A transfer of count elements at first through the I/O mode, with the
// statistics of the blocks a store covers. A long store goes in pieces of
// whole statistics blocks, each summarised and then stored while it is
// still in the processor's cache: data just computed by other processors
// are then fetched from them once, not twice. When a piece fails, the
// blocks from it on lose their figures; those before it were stored.
uint32_t Transfer(Imageio *h, bool write, uint64_t first, uint64_t count, void *buf) {
  if (!write || count == 0) return Copy(h, write, first, count, buf);
  auto *data = static_cast<unsigned char *>(buf);
  const uint64_t es = ElementSize(h), end = first + count;
  for (uint64_t at = first; at < end;) {
    const uint64_t next = std::min(end, (at / kStorePiece + 1) * kStorePiece);
    unsigned char *piece = data + (at - first) * es;
    NoteStored(h, at, next - at, piece, true);
    if (const uint32_t st = Copy(h, true, at, next - at, piece)) {
      NoteStored(h, at, end - at, piece, false);
      return st;
    }
    at = next;
  }
  return 0;
}

uint32_t ReserveInPlace(Handle *x, uint64_t length) {
  if (length == 0) return 0;
  const int fd = FileioGetFd(x->pub.file);
  const uint64_t old = FileLength(x);
  // Beyond the file-size limit no reservation is tried: one within the old
  // length would pass, and the writes after it fail part-way.
  const int err = y7::io::BeyondSizeLimit(length) ? EFBIG : x->update.ReserveWork(length);
  if (err == 0) return 0;
  if (FileLength(x) != old && ftruncate(fd, static_cast<off_t>(old)) != 0) {
    // The old length cannot be restored; the error below still stands.
  }
  ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(err).c_str(), nullptr);
  return ImageioErrPath(&x->pub, E_IMAGEIO_OPEN);
}

bool RegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) != 0 || S_ISREG(st.st_mode);
}

uint32_t PushPath(Imageio *h, uint32_t code) {
  ExceptionPush(code);
  return ImageioErrPath(h, code);
}

uint32_t StoreFailure(Imageio *h, int code, int err) {
  PushPath(h, static_cast<uint32_t>(code));
  if (code == static_cast<int>(E_CORE_WRITE) && err != 0) ExceptionAppend((": " + y7::io::SysReason(err)).c_str());
  return static_cast<uint32_t>(code);
}

ImageioSwapFn SwapRoutine(uint32_t type) {
  const uint32_t comps = (type >> 12) & 0xff;
  const uint32_t unit = comps ? (type & 0xff) / comps : 0;
  switch (unit) {
    case 2: return Swap16;
    case 4: return Swap32;
    case 8: return Swap64;
    default: return nullptr;
  }
}

}  // namespace y7::imageio

using namespace y7::imageio;

extern "C" {

const ImageioParam ImageioParamDefault = {0, nullptr, 0, 0};

Imageio *ImageioOpenReadOnly(const char *path, ImageMeta *out, const ImageioParam *p) {
  return Open(path, out, p, false);
}

Imageio *ImageioOpenReadWrite(const char *path, ImageMeta *out, const ImageioParam *p) {
  return Open(path, out, p, true);
}

Imageio *ImageioCreate(const char *path, const ImageMeta *meta, const ImageioParam *p) {
  EnsureInit();
  if (!path || !meta) {
    ExceptionPushMsg(E_CORE_ARG, path ? ": no image description" : ": no image file name", nullptr);
    return nullptr;
  }
  const ImageioParam &prm = p ? *p : ImageioParamDefault;
  const char *name = prm.format ? prm.format : FormatByExtension(path);
  const Entry *e = Find(name);
  if (!e) {
    if (prm.format)
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", name, ", ", path, nullptr);
    else
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", name, " (format plug-in not loaded), ", path, nullptr);
    AppendPluginPathNote();
    return nullptr;
  }
  if (meta->dim == 0 || !meta->size) {
    ExceptionPushMsg(E_IMAGEIO_DIM, ", ", path, nullptr);
    return nullptr;
  }
  Handle *x = NewHandle(path);
  if (!x) return nullptr;
  Imageio *h = &x->pub;
  x->capability = prm.capability;
  x->writable = true;
  x->created = true;
  x->written = true;
  x->marked = (prm.flags & ImageioParamDel) != 0;
  // The request's arrays are copied: the format points meta at its own arrays.
  std::vector<uint64_t> size(meta->size, meta->size + meta->dim);
  std::vector<int64_t> low(meta->dim, 0);
  if (meta->low) std::copy(meta->low, meta->low + meta->dim, low.begin());
  h->meta = ImageMeta{meta->dim, size.data(), low.data(), meta->type, meta->attr};
  h->format = e->format;
  h->file = CreateFile(x);
  if (!h->file) {
    Discard(x);
    return nullptr;
  }
  x->path_told = false;
  if (uint32_t st = static_cast<uint32_t>(h->format->new_(h))) {
    TellPath(h, st);
    Discard(x);
    return nullptr;
  }
  if (h->meta.size == size.data() || h->meta.low == low.data()) {
    // A format must keep the description in its private record.
    ExceptionPushMsg(E_IMAGEIO, " (format ", h->format->name, " keeps no description)", nullptr);
    Discard(x);
    return nullptr;
  }
  return h;
}

int ImageioClose(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  ReleaseSections(x);
  uint32_t status = 0;
  bool failed_final = false;
  using y7::io::Way;
  const Way way = x->update.way();
  // Where the final header completes the result (written to the file
  // itself, sent through a descriptor, or the file rewritten in place from
  // the work file), a signal waits for it and for the update's commit.
  std::optional<y7::io::PuttingInPlace> putting;
  if (x->writable && !x->marked) {
    if (x->written) StoreStatistics(h);
    status = static_cast<uint32_t>(h->format->fls ? h->format->fls(h) : ImageioFls(h));
    if (status == 0) {
      h->flags |= ImageioFlagFinal;
      if (way == Way::kAsIs || way == Way::kThrough || way == Way::kInPlace) putting.emplace();
      status = static_cast<uint32_t>(h->format->hdrwrite(h));
    }
    failed_final = status != 0;
  }
  if (uint32_t st = static_cast<uint32_t>(h->format->fin ? h->format->fin(h) : ImageioFin(h)); st && !status)
    status = st;
  Unmap(x);
  // A discarded output to a pipe sends nothing of what it held.
  struct stat fst;
  if ((x->marked || failed_final) && fstat(FileioGetFd(h->file), &fst) == 0 && S_ISFIFO(fst.st_mode))
    FileioTruncate(h->file, 0);
  if (uint32_t st = static_cast<uint32_t>(FileioClose(h->file)); st && !status) {
    status = PushPath(h, st);
    failed_final = x->writable;
  }
  h->file = nullptr;
  if (way != Way::kNone) {
    // A discarded image, or one whose last data could not be stored, is
    // dropped with what its update made: the file stays as it was.
    if (x->marked || failed_final) {
      x->update.Abandon();
    } else if (const int err = x->update.Commit()) {
      if (const uint32_t settled = x->update.PushSettled(err)) {
        status = settled;
      } else if (way == Way::kThrough) {
        // A descriptor that takes no more: a write failure of the name, as
        // every write failure is said.
        status = StoreFailure(h, static_cast<int>(E_CORE_WRITE), err);
      } else {
        ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", y7::io::SysText(err).c_str(), nullptr);
        status = ImageioErrPath(h, E_IMAGEIO_OPEN);
      }
      x->update.Abandon();
    } else if (putting) {
      putting->Done();
    }
  }
  putting.reset();
  if ((h->flags & ImageioFlagPriv) && h->priv) std::free(h->priv);
  delete x;
  return static_cast<int>(status);
}

int ImageioDel(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  H(h)->marked = true;
  return 0;
}

int ImageioUndel(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  H(h)->marked = false;
  return 0;
}

int ImageioGetMeta(Imageio *h, ImageioInfo *out) {
  if (!h || !out) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  std::memset(out, 0, sizeof *out);
  if (h->format->get)
    h->format->get(h, out->format);
  else
    std::memcpy(out->format, h->format->name, std::min(std::strlen(h->format->name), sizeof out->format));
  out->byteorder = (h->flags & kFlagDataBig) ? 'B' : 'L';
  struct stat st;
  if (fstat(FileioGetFd(h->file), &st) == 0) {
    auto stamp = [](const struct timespec &t) {
      return (static_cast<uint64_t>(t.tv_sec) << 32) | static_cast<uint64_t>(t.tv_nsec / 1000 + 1);
    };
    out->ctime = stamp(st.st_ctim);
    out->mtime = stamp(st.st_mtim);
  }
  out->word = h->mode;
  out->state = H(h)->marked ? ImageioParamDel : 0;
  return 0;
}

const char *ImageioGetPath(Imageio *h) { return h ? H(h)->path.c_str() : nullptr; }

uint32_t ImageioGetType(Imageio *h) { return h ? h->meta.type : 0; }

int ImageioAddr(Imageio *h, uint64_t first, uint64_t count, void **addr) {
  if (!h || !addr) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  *addr = nullptr;
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  auto fn = h->format->mmapadr ? h->format->mmapadr : ImageioMmapAdr;
  const int st = fn(h, first, count, addr);
  // Data may now change through the map without a call: the close counts the
  // image as written (final statistics).
  if (st == 0 && *addr && H(h)->writable) H(h)->written = true;
  return st;
}

void *ImageioBeginRead(Imageio *h, uint64_t first, uint64_t count) { return BeginSection(h, first, count, false); }

int ImageioEndRead(Imageio *h, uint64_t first, uint64_t count, void *data) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  Resolve(h, first, count);
  auto it = std::find_if(x->sections.begin(), x->sections.end(),
                         [&](const Section &s) { return s.data == data && s.first == first && s.count == count; });
  if (it == x->sections.end()) {
    ExceptionPushMsg(E_IMAGEIO_SECT, " (section not held)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_SECT));
  }
  GiveBack(x, *it);
  x->sections.erase(it);
  return 0;
}

void *ImageioBeginWrite(Imageio *h, uint64_t first, uint64_t count) { return BeginSection(h, first, count, true); }

int ImageioEndWrite(Imageio *h, uint64_t first, uint64_t count, const void *data) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  // data may be any held section (also one from BeginRead) or a plain buffer.
  auto it = std::find_if(x->sections.begin(), x->sections.end(),
                         [&](const Section &s) { return s.data == data; });
  if (it != x->sections.end() && count > it->count) {
    ExceptionPushMsg(E_IMAGEIO_SECT, " (longer than the section)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_SECT));
  }
  if (!data && count) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  uint32_t st = Transfer(h, true, first, count, const_cast<void *>(data));
  if (it != x->sections.end()) {
    GiveBack(x, *it);
    x->sections.erase(it);
  }
  return static_cast<int>(st);
}

int ImageioRead(Imageio *h, uint64_t first, uint64_t count, void *buf) {
  if (!h || (!buf && count)) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  return static_cast<int>(Transfer(h, false, first, count, buf));
}

int ImageioWrite(Imageio *h, uint64_t first, uint64_t count, const void *buf) {
  if (!h || (!buf && count)) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  return static_cast<int>(Transfer(h, true, first, count, const_cast<void *>(buf)));
}

int ImageioResize(Imageio *h, uint64_t newlast) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!h->format->siz) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (format cannot resize)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  H(h)->written = true;
  return h->format->siz(h, 0, newlast);
}

int ImageioOut(const char *path, const ImageMeta *meta, const void *data, const ImageioParam *p) {
  ImageioParam prm = p ? *p : ImageioParamDefault;
  prm.flags |= ImageioParamDel;
  Imageio *h = ImageioCreate(path, meta, &prm);
  if (!h) return static_cast<int>(ExceptionGet(1));
  if (int st = ImageioWrite(h, 0, 0, data)) {
    ImageioClose(h);
    return st;
  }
  ImageioUndel(h);
  return ImageioClose(h);
}

int ImageioChecksum(Imageio *h, uint32_t kind, uint64_t length, uint8_t *out) {
  if (!h || !out) return E_CORE_ARG;
  if (kind != 1) return static_cast<int>(kChecksumKind);
  if (length < 64) return E_CORE_ARG;
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  const uint64_t total = h->count * es;
  Sha512 sha;
  if (h->mode == ImageioModeMap) {
    sha.Update(x->map + h->offset, total);
  } else if (h->mode == ImageioModeBuf && (x->format_owns_data || !(h->flags & kFlagSwap) || !h->swapwr)) {
    sha.Update(x->buffer.data(), total);
  } else if (h->mode == ImageioModeBuf) {
    // The buffer holds host order; the stored bytes are swapped.
    std::vector<unsigned char> tmp(std::min<uint64_t>(total, 1 << 20));
    const uint64_t per = tmp.size() / es;
    for (uint64_t first = 0; first < h->count; first += per) {
      const uint64_t c = std::min(per, h->count - first);
      h->swapwr(c * h->swapunits, x->buffer.data() + first * es, tmp.data());
      sha.Update(tmp.data(), c * es);
    }
  } else {
    std::vector<unsigned char> tmp(std::min<uint64_t>(total, 1 << 20));
    for (uint64_t off = 0; off < total; off += tmp.size()) {
      const uint64_t n = std::min<uint64_t>(tmp.size(), total - off);
      if (int st = FileioRead(h->file, h->offset + off, n, tmp.data())) return st;
      sha.Update(tmp.data(), n);
    }
  }
  sha.Final(out);
  return 0;
}

uint32_t ImageioErrPath(Imageio *h, uint32_t code) {
  if (code && h) {
    ExceptionAppend((", " + H(h)->path).c_str());
    H(h)->path_told = true;
  }
  return code;
}

uint32_t ImageioErrFmt(Imageio *h, uint32_t code) {
  if (code && h && h->format && h->format->name)
    ExceptionAppend((std::string(" (format ") + h->format->name + ")").c_str());
  return code;
}

void ImageioSetEndian(uint32_t *flags, uint32_t value) {
  if (!flags) return;
  if (value & kFlagSwap)
    *flags |= kFlagSwap;
  else
    *flags &= value;
  const bool big = kHostBig != ((*flags & kFlagSwap) != 0);
  *flags = big ? (*flags | kFlagDataBig) : (*flags & ~uint32_t{kFlagDataBig});
}

int ImageioModeInit(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (es == 0 || (h->count && h->count > (uint64_t{INT64_MAX} - h->offset) / es))
    return static_cast<int>(PushPath(h, E_IMAGEIO_SIZE));
  const uint64_t bytes = h->count * es;
  const uint64_t end = h->offset + bytes;
  Unmap(x);  // a second call starts afresh
  x->block_stats.clear();
  uint32_t allowed = (x->capability & 0xF) ? (x->capability & 0xF) : 0xF;
  allowed &= x->format_modes;
  if (h->flags & kFlagSwap) allowed &= ~uint32_t{ImageioModeMap};  // mapped data is never swapped
  // An image that is written (new, or opened for update) is stored by call
  // when it may be: stores into a shared mapping fault in every page (pages
  // of a new file zeroed by the kernel first, whose blocks must be reserved
  // in advance), and the statistics of the close must read a mapped image
  // again, where stores by call are summarised as they come. A store by call
  // reports a full disk as an error and writes each page once.
  const bool store_by_call = x->writable && !x->format_owns_data && (allowed & ImageioModeCall);
  if (store_by_call) allowed &= ~uint32_t{ImageioModeMap};
  // Refused before the file is touched: a file rewritten in place keeps its
  // data when no mode can serve the image.
  if (!(x->format_owns_data ? allowed & ImageioModeBuf : allowed)) return static_cast<int>(NoMode(h));
  if (x->in_place && !x->format_owns_data) {
    // The format has accepted the image: its length is reserved in the work
    // file at once, so that a full disk or the file-size limit ends the run
    // before the image is made.
    x->in_place = false;
    if (uint32_t st = ReserveInPlace(x, end)) return static_cast<int>(st);
  }
  if (!x->format_owns_data) {
    if (x->created) {
      if (!(allowed & ~uint32_t{ImageioModeStd}) && (allowed & ImageioModeStd)) {
        // Written sequentially: the file grows as the data come.
      } else if (uint32_t st = SetLength(x, end, (allowed & ImageioModeMap) ? Reserve::kMapped : Reserve::kAtOnce)) {
        return static_cast<int>(st);
      }
    } else if (FileLength(x) < end) {
      char text[96];
      std::snprintf(text, sizeof text, " (%llu bytes, the header asks for %llu)",
                    static_cast<unsigned long long>(FileLength(x)), static_cast<unsigned long long>(end));
      ExceptionPushMsg(kShortFile, text, nullptr);
      return static_cast<int>(ImageioErrPath(h, kShortFile));
    }
  }
  uint32_t mode = 0;
  if ((allowed & ImageioModeMap) && !x->format_owns_data && bytes && Map(x, end))
    mode = ImageioModeMap;
  else if ((allowed & ImageioModeCall) && !x->format_owns_data)
    mode = ImageioModeCall;
  else if (allowed & ImageioModeBuf)
    mode = ImageioModeBuf;
  else if ((allowed & ImageioModeStd) && !x->format_owns_data)
    mode = ImageioModeStd;
  if (!mode) return static_cast<int>(NoMode(h));
  h->mode = mode;
  if (mode == ImageioModeBuf) {
    try {
      x->buffer.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
      return static_cast<int>(PushPath(h, E_CORE_MEM));
    }
    if (!x->created && !x->format_owns_data && h->count) {
      if (uint32_t st = static_cast<uint32_t>(ImageioRd(h, 0, h->count, x->buffer.data()))) return static_cast<int>(st);
    }
  }
  x->stream_pos = h->offset;
  return 0;
}

int ImageioSiz(Imageio *h, uint64_t a, uint64_t count) {
  (void)a;
  if (!h || !h->meta.dim || !h->meta.size) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  uint64_t &last = h->meta.size[h->meta.dim - 1];
  const uint64_t old = last;
  last = count;
  uint64_t n;
  if (ArrayOffset(h->meta.dim, h->meta.size, ElementSize(h), &n) != 0 ||
      n > (uint64_t{INT64_MAX} - h->offset) / std::max<uint64_t>(ElementSize(h), 1)) {
    last = old;
    return static_cast<int>(PushPath(h, E_IMAGEIO_SIZE));
  }
  ReleaseSections(x);
  // Blocks move with the new size: the close summarises the image afresh.
  x->block_stats.clear();
  x->stats_untracked = true;
  const bool mapped = h->mode == ImageioModeMap;
  Unmap(x);
  const uint64_t end = h->offset + n * ElementSize(h);
  if (!x->format_owns_data) {
    // Reserved as a new image's length is: an image that grows as it is
    // written (an input at a time) has the room of its new length compared
    // with the free space before a block of it is taken.
    if (uint32_t st = SetLength(x, end, mapped ? Reserve::kMapped : Reserve::kAtOnce)) {
      last = old;
      return static_cast<int>(st);
    }
  }
  h->count = n;
  if (h->mode == ImageioModeBuf) {
    try {
      x->buffer.resize(n * ElementSize(h), 0);
    } catch (const std::bad_alloc &) {
      return static_cast<int>(PushPath(h, E_CORE_MEM));
    }
  }
  if (mapped && !Map(x, end)) {
    // The data stay reachable by call.
    h->mode = ImageioModeCall;
    h->rd = ImageioRd;
    h->wr = ImageioWr;
  }
  return 0;
}

char *ImageioGetVersion(const char *prefix, const char *version, size_t *room, char *dst) {
  if (!room || !dst) return dst;
  const uint64_t now = TimeGet();
  char date[40];
  uint64_t dateroom = sizeof date;
  StringFormatDateTime(&now, ". :.2", &dateroom, date);
  std::string text(date, dateroom);
  text.resize(22, ' ');
  text += ' ';
  text += prefix ? prefix : "";
  text += Main ? Main : "";
  text += ' ';
  text += version ? version : "";
  const size_t n = std::min(text.size(), *room);
  std::memcpy(dst, text.data(), n);
  *room -= n;
  return dst + n;
}

int ImageioFls(Imageio *h) {
  if (!h) return E_CORE_ARG;
  if (uint32_t st = WriteBuffer(H(h))) return static_cast<int>(st);
  if (int st = FileioFlush(h->file)) return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  return 0;
}

int ImageioFin(Imageio *h) {
  if (!h) return E_CORE_ARG;
  Handle *x = H(h);
  ReleaseSections(x);
  Unmap(x);
  x->buffer.clear();
  x->buffer.shrink_to_fit();
  return 0;
}

int ImageioMmapAdr(Imageio *h, uint64_t off, uint64_t n, void **addr) {
  if (!h || !addr) return E_CORE_ARG;
  Handle *x = H(h);
  *addr = nullptr;
  if (h->mode == ImageioModeMap && x->map && off <= h->count && n <= h->count - off)
    *addr = x->map + h->offset + off * ElementSize(h);
  return 0;
}

int ImageioRd(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  const uint64_t es = ElementSize(h);
  if (int st = FileioRead(h->file, h->offset + off * es, n * es, buf))
    return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  if ((h->flags & kFlagSwap) && h->swaprd) h->swaprd(n * h->swapunits, buf, buf);
  return 0;
}

int ImageioWr(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  const uint64_t es = ElementSize(h);
  H(h)->written = true;
  if (!((h->flags & kFlagSwap) && h->swapwr)) {
    if (int st = FileioWrite(h->file, h->offset + off * es, n * es, buf))
      return static_cast<int>(StoreFailure(h, st, errno));
    return 0;
  }
  // Swapped through a bounded copy: the caller's data stay as they are.
  const uint64_t per = std::max<uint64_t>((uint64_t{1} << 20) / es, 1);
  std::vector<unsigned char> tmp(std::min(per, n) * es);
  for (uint64_t done = 0; done < n;) {
    const uint64_t c = std::min(per, n - done);
    h->swapwr(c * h->swapunits, static_cast<const unsigned char *>(buf) + done * es, tmp.data());
    if (int st = FileioWrite(h->file, h->offset + (off + done) * es, c * es, tmp.data()))
      return static_cast<int>(StoreFailure(h, st, errno));
    done += c;
  }
  return 0;
}

int ImageioRdStd(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (h->offset + off * es != x->stream_pos) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (stream read out of order)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  if (int st = ImageioRd(h, off, n, buf)) return st;
  x->stream_pos += n * es;
  return 0;
}

int ImageioWrStd(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (h->offset + off * es != x->stream_pos) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (stream write out of order)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  x->written = true;
  const unsigned char *src = static_cast<const unsigned char *>(buf);
  std::vector<unsigned char> tmp;
  if ((h->flags & kFlagSwap) && h->swapwr) {
    tmp.resize(n * es);
    h->swapwr(n * h->swapunits, buf, tmp.data());
    src = tmp.data();
  }
  if (int st = FileioWriteStd(h->file, h->offset + off * es, n * es, src))
    return static_cast<int>(StoreFailure(h, st, errno));
  x->stream_pos += n * es;
  return 0;
}

int ImageioRdAmap(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  switch (h->mode) {
    case ImageioModeMap:
    case ImageioModeBuf: return static_cast<int>(Transfer(h, false, off, n, buf));
    case ImageioModeStd: return ImageioRdStd(h, off, n, buf);
    default: return ImageioRd(h, off, n, buf);
  }
}

int ImageioWrAmap(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  switch (h->mode) {
    case ImageioModeMap:
    case ImageioModeBuf: return static_cast<int>(Transfer(h, true, off, n, const_cast<void *>(buf)));
    case ImageioModeStd: return ImageioWrStd(h, off, n, buf);
    default: return ImageioWr(h, off, n, buf);
  }
}

}  // extern "C"
