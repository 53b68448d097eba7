// The steps that every image-format plug-in shares (see y7/plugframe.h).
#include "y7/imageio_tail.h"
#include "y7/plugframe.h"
#include "y7/sysreason.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace y7::plug {

// The exception rows go in before the formats. The end code is one past the last row: the two EM
// rows from 0x211600 end at 0x211602. The first nonzero status stops the registration and is
// returned.
int InitModule(std::span<const ExceptionRow> rows, uint32_t first,
               std::initializer_list<const ImageioFormat *> formats) {
  const auto end = static_cast<uint32_t>(first + rows.size());
  if (uint32_t st = ExceptionRegister(rows.data(), first, end)) return static_cast<int>(st);
  for (const ImageioFormat *f : formats)
    if (int st = ImageioFormatRegister(f)) return st;
  return 0;
}

uint32_t PushFmt(Imageio *h, uint32_t code) { return ImageioErrFmt(h, ExceptionPush(code)); }

uint32_t PushFmtMsg(Imageio *h, uint32_t code, const char *detail) {
  return ImageioErrFmt(h, ExceptionPushMsg(code, detail, static_cast<const char *>(nullptr)));
}

int ReadBytes(Imageio *h, uint64_t offset, void *buf, size_t n) {
  if (int st = FileioRead(h->file, offset, n, buf)) return static_cast<int>(ExceptionPush(static_cast<uint32_t>(st)));
  return 0;
}

// A failure names the file: the last header is written at the close, where
// a program may hold several images.
int WriteHeaderBytes(Imageio *h, const void *buf, size_t n) {
  int st = h->mode == ImageioModeStd ? FileioWriteStd(h->file, 0, n, buf) : FileioWrite(h->file, 0, n, buf);
  // Saved at once, since the flush and the exception calls below may change errno.
  const int err = errno;
  if (st == 0) st = FileioFlush(h->file);
  if (st == 0) return 0;
  ImageioErrPath(h, ExceptionPush(static_cast<uint32_t>(st)));
  // A write that failed says why (a full disk).
  if (st == static_cast<int>(E_CORE_WRITE) && err != 0) ExceptionAppend((": " + y7::io::SysReason(err)).c_str());
  return st;
}

// The start is counted in bytes and the length in 4-byte words, swapped in place; the range must
// lie within the span. Start 96 with 40 words covers bytes 96 to 255.
void SwapWords(std::span<unsigned char> bytes, size_t first, size_t count) {
  unsigned char *p = bytes.subspan(first, count * 4).data();
  Swap32(count, p, p);
}

// Swapping works on components, not on whole elements: complex32 has 8 bytes in 2 components, so
// it takes Swap32. One-byte components give nullptr, and a type without components returns before
// the division.
ImageioSwapFn SwapRoutine(uint32_t type) {
  const uint64_t comps = TypeComponents(type);
  if (comps == 0) return nullptr;
  switch (TypeSize(type) / comps) {
    case 2: return Swap16;
    case 4: return Swap32;
    case 8: return Swap64;
    default: return nullptr;
  }
}

void InstallSwap(Imageio *h, uint32_t type) {
  if (!(h->flags & ImageioFlagSwap)) return;
  if (ImageioSwapFn fn = SwapRoutine(type)) {
    h->swaprd = fn;
    h->swapwr = fn;
    h->swapunits = TypeComponents(type);
  }
}

int CommonTail(Imageio *h) { return y7::imageio::FinishHandle(h); }

int GetName(Imageio *h, char *dst) {
  // Sixteen bytes of room: at most 15 characters so the name stays terminated.
  const std::string_view name = h->format->name;
  const size_t n = std::min<size_t>(name.size(), 15);
  std::memcpy(dst, name.data(), n);
  std::memset(dst + n, 0, 16 - n);
  return 0;
}

bool NameIsCCP4(const Imageio *h) { return h->format != nullptr && h->format->name[0] == 'C'; }

int CreateLayout(Imageio *h, uint64_t dimmin, uint64_t dimmax, uint64_t maxsize, uint64_t size[3], int64_t low[3]) {
  const uint64_t dim = h->meta.dim;
  if (dim < dimmin || dim > dimmax) return static_cast<int>(PushFmt(h, E_IMAGEIO_DIM));
  uint64_t count = 0;
  if (ArrayOffset(dim, h->meta.size, TypeSize(h->meta.type), &count) != 0)
    return static_cast<int>(ExceptionPush(E_IMAGEIO_SIZE));
  for (uint64_t i = 0; i < dim; ++i)
    if (h->meta.size[i] > maxsize)
      return static_cast<int>(PushSizeLimit(h, maxsize));
  // Axes beyond dim get size 1 and low 0: a one-axis request of 6 becomes 6, 1, 1.
  for (uint64_t i = 0; i < 3; ++i) {
    size[i] = i < dim ? h->meta.size[i] : 1;
    low[i] = i < dim && h->meta.low != nullptr ? h->meta.low[i] : 0;
  }
  h->meta.size = size;
  h->meta.low = low;
  h->count = count;
  return 0;
}

uint32_t PushSizeLimit(Imageio *h, uint64_t maxsize) {
  const std::string text = " (at most " + std::to_string(maxsize) + " per axis)";
  return PushFmtMsg(h, E_IMAGEIO_SIZE, text.c_str());
}

// Turns a stored x size into the logical one: 129 half-stored columns stand for 256, or for 257
// with the odd bit.
int LogicalX(Imageio *h, uint64_t stored, uint64_t maxsize, uint32_t zerocode, uint64_t &nx) {
  nx = stored;
  if (h->meta.attr & ImageAttrSym) {
    // Checked before the doubling, which could wrap for a huge stored size.
    if (stored > maxsize) return static_cast<int>(PushSizeLimit(h, maxsize));
    nx = 2 * stored - 2 + ((h->meta.attr & ImageAttrOddX) ? 1 : 0);
    // A stored 0 wraps to a huge nx, so it is tested by itself; one stored column of an even
    // transform gives nx 0.
    if (stored == 0 || nx == 0) return static_cast<int>(PushFmtMsg(h, zerocode, " (logical x size 0)"));
  }
  if (nx > maxsize) return static_cast<int>(PushSizeLimit(h, maxsize));
  return 0;
}

// The exclusive or leaves the bits in which the two differ. A Fourier mismatch is reported ahead
// of a symmetry one, and a difference in the odd-x bit alone passes.
int CheckAttr(Imageio *h, uint32_t wanted) {
  const uint32_t d = wanted ^ h->meta.attr;
  if (d & ImageAttrFourier) return static_cast<int>(PushFmt(h, E_IMAGEIO_FOU));
  if (d & (ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm)) return static_cast<int>(PushFmt(h, E_IMAGEIO_SYM));
  return 0;
}

int OpenLayout(Imageio *h, const Layout &l, uint64_t size[3], int64_t low[3]) {
  h->meta.type = l.type;
  InstallSwap(h, l.type);
  h->meta.dim = l.dim;
  h->meta.size = size;
  h->meta.low = low;
  h->meta.attr = l.attr;
  uint64_t count = 0;
  if (ArrayOffset(l.dim, size, TypeSize(l.type), &count) != 0) return static_cast<int>(ExceptionPush(E_IMAGEIO_SIZE));
  h->count = count;
  if (l.offset > FileioGetSize(h->file))
    return static_cast<int>(PushFmtMsg(h, E_IMAGEIO_HDR, ", data offset beyond the end of the file"));
  // ArrayOffset keeps count * element size within INT64_MAX; the offset is
  // within the file, so the sum cannot wrap.
  if (l.whole && l.offset + count * TypeSize(l.type) > FileioGetSize(h->file))
    return static_cast<int>(PushFmtMsg(h, E_IMAGEIO_HDR, ", file shorter than its header says"));
  h->offset = l.offset;
  return 0;
}

// The record comes cleared. Pointer and flag are set after the allocation has succeeded, so a
// failure leaves both as they were.
void *AllocPrivate(Imageio *h, size_t bytes) {
  void *p = std::calloc(1, bytes);
  if (p == nullptr) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  h->priv = p;
  h->flags |= ImageioFlagPriv;
  return p;
}

}  // namespace y7::plug
