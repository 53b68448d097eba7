// The built-in formats: the native "y7" format, which stores every element
// type of the suite losslessly, and "tiff" for 2-D uint8 and rgb8 frames.
#include "y7/imageio_tail.h"
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "y7/array.h"
#include "y7/core.h"

namespace y7::imageio {
namespace {

constexpr bool kHostBig = std::endian::native == std::endian::big;

bool KnownType(uint32_t type) {
  for (size_t i = 0; TypeIdentTab[i]; ++i)
    if (TypeCodeTab[i] == type) return true;
  return false;
}

int Get(Imageio *h, char *dst16) {
  // At most 16 characters, no terminating NUL when the name fills them.
  const size_t n = std::min<size_t>(std::strlen(h->format->name), 16);
  std::memcpy(dst16, h->format->name, n);
  std::memset(dst16 + n, 0, 16 - n);
  return 0;
}

// Allocates the format's private record into the handle (released by the library).
template <class P>
P *NewPrivate(Imageio *h) {
  auto *p = static_cast<P *>(std::calloc(1, sizeof(P)));
  if (!p) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  h->priv = p;
  h->flags |= ImageioFlagPriv;
  return p;
}

uint32_t FmtError(Imageio *h, uint32_t code) {
  ExceptionPush(code);
  return ImageioErrFmt(h, code);
}

void InstallSwap(Imageio *h) {
  h->swaprd = h->swapwr = nullptr;
  h->swapunits = 0;
  if ((h->flags & ImageioFlagSwap) && SwapRoutine(h->meta.type)) {
    h->swaprd = h->swapwr = SwapRoutine(h->meta.type);
    h->swapunits = (h->meta.type >> 12) & 0xff;
  }
}

uint32_t WriteHeaderBytes(Imageio *h, const void *bytes, uint64_t n) {
  const int st = h->mode == ImageioModeStd ? FileioWriteStd(h->file, 0, n, bytes) : FileioWrite(h->file, 0, n, bytes);
  if (st) return StoreFailure(h, st, errno);
  if (int fl = FileioFlush(h->file)) return PushPath(h, static_cast<uint32_t>(fl));
  return 0;
}

// ------------------------------------------------------------------ y7
//
// Native format, little-endian, a 128-byte header and the data behind it:
//   0  char[8] magic "Y7IMAGE\0"     8 u32 version (1)
//  12  u32 state: 0 complete, 0xFFFF incomplete (until the final header)
//  16  u32 element type code        20 u32 attribute bits
//  24  u32 dim (1..4)               28 u32 reserved (0)
//  32  u64 size[4] (x first; 1 beyond dim)
//  64  i64 low[4]  (first indices; 0 beyond dim)
//  96  u64 data offset (128)       104 reserved (0) up to 128
// Data: dense, x fastest, components little-endian.

constexpr uint64_t kY7Header = 128;
constexpr char kY7Magic[8] = {'Y', '7', 'I', 'M', 'A', 'G', 'E', '\0'};
constexpr uint32_t kY7Incomplete = 0xFFFF;
constexpr uint32_t kY7Attributes =
    ImageAttrOddX | ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm | ImageAttrFourier;

struct Y7Private {
  uint64_t size[4];
  int64_t low[4];
};

struct Y7Header {
  bool magic = false;
  uint32_t version, state, type, attr, dim;
  uint64_t size[4];
  int64_t low[4];
  uint64_t offset;
};

template <class T>
T GetLE(const unsigned char *p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void PutLE(unsigned char *p, T value) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads and checks the header; the failure code unpushed (0x21000D) or the
// read failure pushed.
uint32_t Y7Read(Imageio *h, Y7Header &hd, bool &valid) {
  unsigned char b[kY7Header];
  valid = false;
  if (int st = FileioRead(h->file, 0, kY7Header, b)) return PushPath(h, static_cast<uint32_t>(st));
  if (std::memcmp(b, kY7Magic, 8) != 0) return 0;
  hd.magic = true;
  hd.version = GetLE<uint32_t>(b + 8);
  hd.state = GetLE<uint32_t>(b + 12);
  hd.type = GetLE<uint32_t>(b + 16);
  hd.attr = GetLE<uint32_t>(b + 20);
  hd.dim = GetLE<uint32_t>(b + 24);
  for (int i = 0; i < 4; ++i) {
    hd.size[i] = GetLE<uint64_t>(b + 32 + 8 * i);
    hd.low[i] = GetLE<int64_t>(b + 64 + 8 * i);
  }
  hd.offset = GetLE<uint64_t>(b + 96);
  valid = hd.version == 1 && (hd.state == 0 || hd.state == kY7Incomplete) && KnownType(hd.type) && hd.dim >= 1 &&
          hd.dim <= 4 && hd.offset == kY7Header && (hd.attr & ~kY7Attributes) == 0;
  // Every index of an axis is an int64, so the first index plus the size
  // stays in range; the axes beyond dim have size 1.
  for (uint32_t i = 0; valid && i < 4; ++i) {
    int64_t end = 0;
    valid = i < hd.dim ? !__builtin_add_overflow(hd.low[i], hd.size[i], &end) : hd.size[i] == 1;
  }
  return 0;
}

void Y7Endian(Imageio *h) { ImageioSetEndian(&h->flags, kHostBig ? uint32_t{ImageioFlagSwap} : ~uint32_t{ImageioFlagSwap}); }

int Y7Fmt(Imageio *h) {
  Y7Endian(h);
  Y7Header hd;
  bool valid;
  if (uint32_t st = Y7Read(h, hd, valid)) return static_cast<int>(st);
  // The magic names the format: a damaged header behind it is refused as
  // such when the file is opened, not as a format nobody knows.
  return valid || hd.magic ? 0 : static_cast<int>(FmtError(h, E_IMAGEIO_HDR));
}

int Y7HeaderWrite(Imageio *h) {
  unsigned char b[kY7Header] = {};
  std::memcpy(b, kY7Magic, 8);
  PutLE<uint32_t>(b + 8, 1);
  PutLE<uint32_t>(b + 12, (h->flags & ImageioFlagFinal) ? 0 : kY7Incomplete);
  PutLE<uint32_t>(b + 16, h->meta.type);
  PutLE<uint32_t>(b + 20, h->meta.attr);
  PutLE<uint32_t>(b + 24, static_cast<uint32_t>(h->meta.dim));
  for (uint64_t i = 0; i < 4; ++i) {
    PutLE<uint64_t>(b + 32 + 8 * i, i < h->meta.dim ? h->meta.size[i] : 1);
    PutLE<int64_t>(b + 64 + 8 * i, i < h->meta.dim ? h->meta.low[i] : 0);
  }
  PutLE<uint64_t>(b + 96, kY7Header);
  return static_cast<int>(WriteHeaderBytes(h, b, kY7Header));
}

int Y7Old(Imageio *h) {
  Y7Header hd;
  bool valid;
  if (uint32_t st = Y7Read(h, hd, valid)) return static_cast<int>(st);
  if (!valid) return static_cast<int>(FmtError(h, E_IMAGEIO_HDR));
  if (hd.state == kY7Incomplete) return static_cast<int>(ExceptionPush(E_IMAGEIO_INCOMPLETE));
  auto *p = NewPrivate<Y7Private>(h);
  if (!p) return E_CORE_MEM;
  for (int i = 0; i < 4; ++i) {
    p->size[i] = hd.size[i];
    p->low[i] = hd.low[i];
  }
  h->meta = ImageMeta{hd.dim, p->size, p->low, hd.type, hd.attr};
  Y7Endian(h);
  InstallSwap(h);
  if (ArrayOffset(h->meta.dim, h->meta.size, TypeSize(h->meta.type), &h->count))
    return static_cast<int>(FmtError(h, E_IMAGEIO_SIZE));
  h->offset = kY7Header;
  if (int st = CommonTail(h)) return st;
  return (h->flags & ImageioFlagUpdate) ? Y7HeaderWrite(h) : 0;
}

int Y7New(Imageio *h) {
  auto *p = NewPrivate<Y7Private>(h);
  if (!p) return E_CORE_MEM;
  if (h->meta.dim < 1 || h->meta.dim > 4) return static_cast<int>(FmtError(h, E_IMAGEIO_DIM));
  if (!KnownType(h->meta.type)) return static_cast<int>(FmtError(h, E_IMAGEIO_TYPE));
  if (ArrayOffset(h->meta.dim, h->meta.size, TypeSize(h->meta.type), &h->count))
    return static_cast<int>(FmtError(h, E_IMAGEIO_SIZE));
  for (uint64_t i = 0; i < 4; ++i) {
    p->size[i] = i < h->meta.dim ? h->meta.size[i] : 1;
    p->low[i] = (i < h->meta.dim && h->meta.low) ? h->meta.low[i] : 0;
  }
  h->meta.size = p->size;
  h->meta.low = p->low;
  Y7Endian(h);
  InstallSwap(h);
  h->offset = kY7Header;
  if (int st = CommonTail(h)) return st;
  return Y7HeaderWrite(h);
}

int Y7Siz(Imageio *h, uint64_t a, uint64_t count) { return ImageioSiz(h, a, count); }

const ImageioFormat kY7Format = {"y7",    nullptr, Y7Fmt,   Y7New, Y7Old, ImageioFls, Y7HeaderWrite, ImageioFin,
                                 Y7Siz,   ImageioMmapAdr, nullptr, Get, nullptr, 46, 100};

// ------------------------------------------------------------------ tiff

// Never destroyed: a TIFF output may be finished by an exit handler.
std::string &TiffMessage() {
  static auto *m = new std::string;
  return *m;
}

void TiffError(const char *module, const char *fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  TiffMessage() = std::string(module ? module : "") + (module ? ": " : "") + text;
}

uint32_t TiffFail(Imageio *h, const char *what) {
  std::string text = std::string(" (") + what;
  if (!TiffMessage().empty()) text += ": " + TiffMessage();
  text += ")";
  TiffMessage().clear();
  ExceptionPushMsg(kTiff, text.c_str(), nullptr);
  return ImageioErrPath(h, kTiff);
}

struct TiffPrivate {
  uint64_t size[2];
  int64_t low[2];
};

// An output that is not a regular file (a pipe, a device such as /dev/null,
// also through a link) is written through the file handle at offsets that
// the stream keeps itself: such a file cannot tell libtiff where it is or
// where it ends (a pipe cannot seek, /dev/null answers 0 to every seek, a
// block device ends at its size), while libtiff places its tags and strips
// by seeking back and to the end. A pipe's handle holds the whole output
// and sends it in order at the close.
struct TiffStream {
  Fileio *file;
  uint64_t pos = 0;
  uint64_t end = 0;  // bytes written so far, from offset 0
};

tmsize_t StreamRead(thandle_t t, void *buf, tmsize_t n) {
  auto *s = static_cast<TiffStream *>(t);
  const uint64_t have = s->pos < s->end ? std::min<uint64_t>(static_cast<uint64_t>(n), s->end - s->pos) : 0;
  if (have && FileioRead(s->file, s->pos, have, buf) != 0) return -1;
  s->pos += have;
  return static_cast<tmsize_t>(have);
}

tmsize_t StreamWrite(thandle_t t, void *buf, tmsize_t n) {
  auto *s = static_cast<TiffStream *>(t);
  if (n < 0 || FileioWrite(s->file, s->pos, static_cast<uint64_t>(n), buf) != 0) return -1;
  s->pos += static_cast<uint64_t>(n);
  s->end = std::max(s->end, s->pos);
  return n;
}

toff_t StreamSeek(thandle_t t, toff_t off, int whence) {
  auto *s = static_cast<TiffStream *>(t);
  const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->end : 0;
  s->pos = base + off;
  return s->pos;
}

int StreamClose(thandle_t t) {
  delete static_cast<TiffStream *>(t);
  return 0;
}

toff_t StreamSize(thandle_t t) { return static_cast<TiffStream *>(t)->end; }

int StreamMap(thandle_t, void **, toff_t *) { return 0; }
void StreamUnmap(thandle_t, void *, toff_t) {}

// A TIFF handle to write a new file that is not a regular file through the
// stream above; else on a duplicate of the file's descriptor (libtiff closes
// it). Inputs are regular files or block devices, which seek.
TIFF *TiffOpen(Imageio *h, const char *mode) {
  if (mode[0] == 'w' && !RegularFile(FileioGetFd(h->file))) {
    auto *s = new (std::nothrow) TiffStream{h->file};
    if (!s) return nullptr;
    TIFF *t = TIFFClientOpen(ImageioGetPath(h), mode, s, StreamRead, StreamWrite, StreamSeek, StreamClose,
                             StreamSize, StreamMap, StreamUnmap);
    if (!t) delete s;
    return t;
  }
  const int fd = dup(FileioGetFd(h->file));
  if (fd < 0) return nullptr;
  TIFF *t = TIFFFdOpen(fd, ImageioGetPath(h), mode);
  if (!t) close(fd);
  return t;
}

void TiffOwnsData(Imageio *h) {
  H(h)->format_owns_data = true;
  H(h)->format_modes = ImageioModeBuf;
}

int TiffFmt(Imageio *h) {
  ImageioSetEndian(&h->flags, ~uint32_t{ImageioFlagSwap});
  unsigned char b[4];
  if (int st = FileioRead(h->file, 0, 4, b)) return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  const bool ii = b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0;
  const bool mm = b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43);
  return ii || mm ? 0 : static_cast<int>(FmtError(h, E_IMAGEIO_HDR));
}

int TiffHeaderWrite(Imageio *h) {
  // The file stays empty, so unrecognised, until the image is complete.
  if (!(h->flags & ImageioFlagFinal)) return 0;
  const uint32_t w = static_cast<uint32_t>(h->meta.size[0]), ht = static_cast<uint32_t>(h->meta.size[1]);
  const uint16_t spp = h->meta.type == TypeRGB8 ? 3 : 1;
  const uint64_t row = uint64_t{w} * spp;
  // An old file rewritten in place keeps its data unless the new file (the
  // samples, uncompressed, and room for the header and tags) has room.
  if (H(h)->in_place) {
    if (uint32_t st = ReserveInPlace(H(h), row * ht + 8192)) return static_cast<int>(st);
    H(h)->in_place = false;
  }
  const int fd = FileioGetFd(h->file);
  if (RegularFile(fd) && ftruncate(fd, 0) != 0) return static_cast<int>(TiffFail(h, "cannot truncate"));
  TIFF *t = TiffOpen(h, "w");
  if (!t) return static_cast<int>(TiffFail(h, "cannot open for writing"));
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, ht);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  unsigned char *data = H(h)->buffer.data();
  for (uint32_t y = 0; y < ht; ++y) {
    if (TIFFWriteScanline(t, data + y * row, y, 0) < 0) {
      TIFFClose(t);
      return static_cast<int>(TiffFail(h, "cannot write"));
    }
  }
  if (!TIFFFlush(t)) {
    TIFFClose(t);
    return static_cast<int>(TiffFail(h, "cannot write"));
  }
  TIFFClose(t);
  if (int st = FileioFlush(h->file)) return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  return 0;
}

// The largest ratio of decoded to stored bytes a TIFF codec can reach, for
// 8-bit samples: a PackBits run of 128 from 2 bytes; an LZW code of at most
// 12 bits for a string below 4096 bytes; deflate's 258-byte match per code of
// at least 2 bits. Other codecs get a generous bound.
uint64_t MaxRatio(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 4096;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    default: return 65536;
  }
}

uint32_t TiffClaim(Imageio *h, const char *detail) {
  ExceptionPushMsg(E_IMAGEIO_HDR, detail, nullptr);
  return ImageioErrFmt(h, E_IMAGEIO_HDR);
}

// The image a TIFF header claims must come from its strips before a buffer
// is made for it: every strip within the file, the strips (which never
// overlap in a sound file) together no longer than the file, and enough of
// them for the image, uncompressed or within the codec's largest ratio.
uint32_t CheckStrips(Imageio *h, TIFF *t, uint64_t need) {
  const uint64_t strips = TIFFNumberOfStrips(t);
  uint64_t *counts = nullptr, *offsets = nullptr;
  if (strips == 0 || !TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) ||
      !TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) || !counts || !offsets)
    return TiffClaim(h, " (no strips)");
  const uint64_t length = FileioGetSize(h->file);
  uint64_t total = 0;
  for (uint64_t i = 0; i < strips; ++i) {
    if (offsets[i] > length || counts[i] > length - offsets[i])
      return TiffClaim(h, " (a strip beyond the end of the file)");
    total += counts[i];
    if (total > length) return TiffClaim(h, " (strips longer than the file)");
  }
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (need / MaxRatio(compression) > total) {
    char text[96];
    std::snprintf(text, sizeof text, " (the strips hold %llu bytes for %llu bytes of image)",
                  static_cast<unsigned long long>(total), static_cast<unsigned long long>(need));
    return TiffClaim(h, text);
  }
  return 0;
}

int TiffOld(Imageio *h) {
  // Strips as the file gives them (no chopping): their byte counts are checked.
  TIFF *t = TiffOpen(h, "rmc");
  if (!t) return static_cast<int>(TiffFail(h, "cannot read"));
  uint32_t w = 0, ht = 0;
  uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, photo = PHOTOMETRIC_MINISBLACK, fmt = SAMPLEFORMAT_UINT;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &ht);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &fmt);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
  uint32_t type = 0;
  if (bps == 8 && fmt == SAMPLEFORMAT_UINT && planar == PLANARCONFIG_CONTIG) {
    if (spp == 1 && photo == PHOTOMETRIC_MINISBLACK) type = TypeUint8;
    if (spp == 3 && photo == PHOTOMETRIC_RGB) type = TypeRGB8;
  }
  const uint64_t row = uint64_t{w} * spp;
  if (!type || !w || !ht || TIFFIsTiled(t) || static_cast<uint64_t>(TIFFScanlineSize64(t)) != row) {
    TIFFClose(t);
    return static_cast<int>(FmtError(h, E_IMAGEIO_FILETYPE));
  }
  if (uint32_t st = CheckStrips(h, t, row * ht)) {
    TIFFClose(t);
    return static_cast<int>(st);
  }
  auto *p = NewPrivate<TiffPrivate>(h);
  if (!p) {
    TIFFClose(t);
    return E_CORE_MEM;
  }
  p->size[0] = w;
  p->size[1] = ht;
  h->meta = ImageMeta{2, p->size, p->low, type, 0};
  h->count = uint64_t{w} * ht;
  h->offset = 0;
  TiffOwnsData(h);
  if (int st = CommonTail(h)) {
    TIFFClose(t);
    return st;
  }
  unsigned char *data = H(h)->buffer.data();
  for (uint32_t y = 0; y < ht; ++y) {
    if (TIFFReadScanline(t, data + y * row, y, 0) < 0) {
      TIFFClose(t);
      return static_cast<int>(TiffFail(h, "cannot read"));
    }
  }
  TIFFClose(t);
  return (h->flags & ImageioFlagUpdate) ? TiffHeaderWrite(h) : 0;
}

int TiffNew(Imageio *h) {
  auto *p = NewPrivate<TiffPrivate>(h);
  if (!p) return E_CORE_MEM;
  if (h->meta.dim != 2) return static_cast<int>(FmtError(h, E_IMAGEIO_DIM));
  if (h->meta.type != TypeUint8 && h->meta.type != TypeRGB8) return static_cast<int>(FmtError(h, E_IMAGEIO_TYPE));
  if (h->meta.attr & ImageAttrFourier) return static_cast<int>(FmtError(h, E_IMAGEIO_FOU));
  if (h->meta.attr & 0x0E) return static_cast<int>(FmtError(h, E_IMAGEIO_SYM));
  if (h->meta.size[0] > 0xffffffffu || h->meta.size[1] > 0xffffffffu ||
      ArrayOffset(2, h->meta.size, TypeSize(h->meta.type), &h->count))
    return static_cast<int>(FmtError(h, E_IMAGEIO_SIZE));
  p->size[0] = h->meta.size[0];
  p->size[1] = h->meta.size[1];
  h->meta.size = p->size;
  h->meta.low = p->low;  // TIFF keeps no first indices
  h->offset = 0;
  TiffOwnsData(h);
  if (int st = CommonTail(h)) return st;
  return TiffHeaderWrite(h);
}

int TiffSiz(Imageio *h, uint64_t a, uint64_t count) {
  if (count > 0xffffffffu) return static_cast<int>(FmtError(h, E_IMAGEIO_SIZE));
  return ImageioSiz(h, a, count);
}

const ImageioFormat kTiffFormat = {"tiff",  nullptr, TiffFmt, TiffNew, TiffOld, ImageioFls, TiffHeaderWrite,
                                   ImageioFin, TiffSiz, ImageioMmapAdr, nullptr, Get, nullptr, 46, 30};

}  // namespace

int CommonTail(Imageio *h) { return FinishHandle(h); }

void RegisterBuiltinFormats() {
  TIFFSetErrorHandler(TiffError);
  TIFFSetWarningHandler(nullptr);
  RegisterFormat(&kY7Format, 0);
  // Option word of "tiff": 0x1 integer samples (the only kind the two stored types have), 0x2 float samples.
  RegisterFormat(&kTiffFormat, 0x1);
}

}  // namespace y7::imageio
