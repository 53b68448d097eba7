// The frame shared by the image-format plug-ins (CCP4/MRC, SUPRIM, EM).
//
// Every plug-in registers its formats with the image I/O library through slot
// functions that follow one pattern: detection in the machine's byte order and
// then swapped, a create sequence, an open sequence, a header write that puts
// the format's incomplete marker into the file until the final write, and a
// resize. The pattern is written here once; a format supplies a traits class
// with the steps that differ and instantiates the templates below from its
// exported extern "C" slot functions.
//
// Use (see formats/ccp4/ccp4.cpp for a complete plug-in):
//
//   struct MyTraits {
//     // The private record: standard layout, malloc'd and freed with free()
//     // by the image I/O library. It must hold two arrays named size and low
//     // (three words each) that the handle's description points at.
//     struct Record { ...; uint64_t size[3]; int64_t low[3]; };
//     // What the detection reads into a local object (often the fixed header).
//     struct Probe { ... };
//     // The header image that goes to the file: a container with data()/size()
//     // of bytes (std::array, std::vector).
//     using Image = std::array<unsigned char, N>;
//
//     static constexpr uint64_t kDimMin = 1, kDimMax = 3;
//     // Largest size any axis may have so that the header holds it and the
//     // detection recognises the file again; create and resize refuse larger
//     // sizes.
//     static constexpr uint64_t kMaxSize = INT32_MAX;
//     // Element types the format can create: type code -> file code, wanted
//     // attribute bits (0x1A for a half-stored transform, else 0).
//     static constexpr plug::NewType kNewTypes[] = {{TypeInt8, 0, 0}, ...};
//
//     // Detection: read the probe (a failure is pushed by the reader and ends
//     // the detection); check it: 0 passes, otherwise the code that the frame
//     // pushes when the swapped try fails too (nothing is pushed by the check).
//     static int ProbeRead(Imageio *h, Probe &p);
//     static uint32_t ProbeCheck(Imageio *h, const Probe &p);
//
//     // Create: preset the format's own fields of the cleared record; fill
//     // the header from h->meta (size and low already copied into the record,
//     // missing axes 1 and 0) and set h->offset. Returns 0 or a pushed status.
//     static void Preset(Imageio *h, Record &r);
//     static int Fill(Imageio *h, Record &r, const plug::NewType &t);
//
//     // Open: read the header into the record (failure pushed by the reader);
//     // look for the incomplete marker (0 when absent, else the code the
//     // frame pushes, normally 0x21000F); decode the header (checks,
//     // element type, attribute, dimension count, r.size and r.low, which the
//     // frame preset to 1 and 0, data offset). Returns 0 or a pushed status.
//     static int Read(Imageio *h, Record &r);
//     static uint32_t Incomplete(const Record &r);
//     static int Decode(Imageio *h, Record &r, plug::Layout &l);
//
//     // Header write: refresh the record (labels, dates), build the header
//     // image in host byte order, put the incomplete marker into an image,
//     // swap an image's numeric words (only called with flag 0x400).
//     static void Refresh(Imageio *h, Record &r);
//     static Image Build(Imageio *h, const Record &r);
//     static void Mark(Imageio *h, Image &img);
//     static void Swap(Imageio *h, Image &img);
//
//     // Resize: store count as the size of axis dim (1-based) in the record's
//     // header; false when the format has no field for that axis.
//     static bool StoreSize(Imageio *h, Record &r, uint64_t dim, uint64_t count);
//   };
//
//   extern "C" int MyFmt(Imageio *h) { return y7::plug::Detect<MyTraits>(h); }
//   extern "C" int MyNew(Imageio *h) { return y7::plug::Create<MyTraits>(h); }
//   extern "C" int MyOld(Imageio *h) { return y7::plug::Open<MyTraits>(h); }
//   extern "C" int MyHeaderWrite(Imageio *h) { return y7::plug::HeaderWrite<MyTraits>(h); }
//   extern "C" int MySiz(Imageio *h, uint64_t a, uint64_t n) { return y7::plug::Resize<MyTraits>(h, a, n); }
//   extern "C" int MyGet(Imageio *h, char *dst) { return y7::plug::GetName(h, dst); }
//   static const ImageioFormat kFormat =
//       y7::plug::MakeFormat("MY", 50, {MyFmt, MyNew, MyOld, MyHeaderWrite, MySiz, nullptr, MyGet});
//   static const ExceptionRow kRows[] = {{"E_MYIO", "internal error (myio)"}, ...};
//   extern "C" int MyioModuleInit(void *) { return y7::plug::InitModule(kRows, 0x211700, {&kFormat}); }
//   extern "C" const ModuleDescriptor MyioModule = y7::plug::MakeModule("myio", MyioModuleInit);
//
// The create and open slots call the handle's hdrwrite slot (h->format) for
// their header write, as the image I/O library would. Every slot returns 0 or
// a status that is already on the core's error stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/io.h"

namespace y7::plug {

// Module and format descriptors of the plug-ins.
inline constexpr const char kVersion[] = "2.4.1365";
inline constexpr const char kBuildDate[] = "201511121142";
inline constexpr uint32_t kFormatAbi = 46;
// The creator and modifier prefixes handed to ImageioGetVersion.
inline constexpr const char kCreatedBy[] = " created  by ";
inline constexpr const char kModifiedBy[] = " modified by ";

inline constexpr ModuleDescriptor MakeModule(const char *name, int (*init)(void *)) {
  return ModuleDescriptor{name, kVersion, CoreNotice, kBuildDate, init, nullptr, nullptr};
}

// The slots that differ from format to format; fls, fin and mmapadr are the
// image I/O library's generic routines in every descriptor.
struct Slots {
  int (*fmt)(Imageio *);
  int (*new_)(Imageio *);
  int (*old)(Imageio *);
  int (*hdrwrite)(Imageio *);
  int (*siz)(Imageio *, uint64_t, uint64_t);
  int (*extra)(Imageio *, uint64_t, ImageioExtra *);
  int (*get)(Imageio *, char *);
};

inline constexpr ImageioFormat MakeFormat(const char *name, uint32_t priority, const Slots &s) {
  return ImageioFormat{name,       nullptr,        s.fmt,   s.new_, s.old,   ImageioFls,
                       s.hdrwrite, ImageioFin,     s.siz,   ImageioMmapAdr,  s.extra,
                       s.get,      nullptr,        kFormatAbi, priority};
}

// Registers the module's error table (codes first .. first + rows.size()) and
// then its formats in order; stops at the first non-zero status.
int InitModule(std::span<const ExceptionRow> rows, uint32_t first,
               std::initializer_list<const ImageioFormat *> formats);

// One element type a format can create.
struct NewType {
  uint32_t type;  // TypeCode
  uint32_t code;  // the file's code for it
  uint32_t attr;  // wanted attribute bits
};

// What Decode hands back to the open sequence.
struct Layout {
  uint32_t type = 0;    // TypeCode
  uint32_t attr = 0;    // ImageAttr
  uint64_t dim = 0;     // 1 to 3
  uint64_t offset = 0;  // data offset in bytes
  // The whole data must lie within the file: a file shorter than its header
  // says is refused at open, before any data is read or mapped.
  bool whole = false;
};

// ---- Helpers (plugframe.cpp) -------------------------------------------------

// Pushes code and attaches the handle's format to it; returns the status to pass on.
uint32_t PushFmt(Imageio *h, uint32_t code);
// Pushes code with a detail text appended, then attaches the format.
uint32_t PushFmtMsg(Imageio *h, uint32_t code, const char *detail);
// Reads n bytes at offset into buf; a failure is pushed and returned.
int ReadBytes(Imageio *h, uint64_t offset, void *buf, size_t n);
// Writes n header bytes at offset 0 (the stream call in mode 4) and flushes;
// failures are pushed and returned.
int WriteHeaderBytes(Imageio *h, const void *buf, size_t n);
// Reverses the bytes of count 32-bit words starting at byte offset first.
void SwapWords(std::span<unsigned char> bytes, size_t first, size_t count);
// The element swap routine of a type: by component size 2, 4 or 8; NULL for
// single-byte components.
ImageioSwapFn SwapRoutine(uint32_t type);
// With flag 0x400, installs the type's swap routine and unit count in h.
void InstallSwap(Imageio *h, uint32_t type);
// The common tail of create and open: generic routines, ImageioModeInit, then
// the routines of the chosen mode.
int CommonTail(Imageio *h);
// Copies the descriptor's name into dst (16 bytes), always NUL-terminated.
int GetName(Imageio *h, char *dst);
// Whether the handle's descriptor is a CCP4 one (name begins with 'C').
bool NameIsCCP4(const Imageio *h);
// The create steps that need no format knowledge: dimension range, element
// count, size/low copy and size limit; returns 0 or a pushed status.
int CreateLayout(Imageio *h, uint64_t dimmin, uint64_t dimmax, uint64_t maxsize, uint64_t size[3],
                 int64_t low[3]);
// Pushes E_IMAGEIO_SIZE for a size beyond the largest one the format
// recognises again (maxsize), with that size in the message.
uint32_t PushSizeLimit(Imageio *h, uint64_t maxsize);
// The logical x size of a create request from its stored size: for a
// half-stored transform 2N - 2, or 2N - 1 with the odd bit; else N. A
// half-stored transform of logical size 0 (one even column) pushes zerocode,
// a size beyond maxsize E_IMAGEIO_SIZE; returns 0 or the status.
int LogicalX(Imageio *h, uint64_t stored, uint64_t maxsize, uint32_t zerocode, uint64_t &nx);
// Attribute check of a create request against a type's wanted bits.
int CheckAttr(Imageio *h, uint32_t wanted);
// The open steps after Decode: description into meta, swap routine, element
// count, data offset (which must lie within the file).
int OpenLayout(Imageio *h, const Layout &l, uint64_t size[3], int64_t low[3]);
// Private record allocation: malloc'd and cleared, stored in h with flag
// 0x4000000; NULL with 0x109 pushed.
void *AllocPrivate(Imageio *h, size_t bytes);

// ---- The slots ---------------------------------------------------------------

// Detection: machine byte order first, then swapped; a failed check is pushed
// only after the second try.
template <class T>
int Detect(Imageio *h) {
  typename T::Probe p{};
  ImageioSetEndian(&h->flags, 0xFFFFFBFFu);
  if (int st = T::ProbeRead(h, p)) return st;
  if (T::ProbeCheck(h, p) == 0) return 0;
  ImageioSetEndian(&h->flags, ImageioFlagSwap);
  p = typename T::Probe{};
  if (int st = T::ProbeRead(h, p)) return st;
  if (uint32_t code = T::ProbeCheck(h, p)) return static_cast<int>(ExceptionPush(code));
  return 0;
}

template <class T>
typename T::Record &Private(Imageio *h) {
  return *static_cast<typename T::Record *>(h->priv);
}

// Create: a new file from the wanted description in h->meta.
template <class T>
int Create(Imageio *h) {
  auto *r = static_cast<typename T::Record *>(AllocPrivate(h, sizeof(typename T::Record)));
  if (r == nullptr) return static_cast<int>(ExceptionGet(1));
  T::Preset(h, *r);
  if (int st = CreateLayout(h, T::kDimMin, T::kDimMax, T::kMaxSize, r->size, r->low)) return st;
  const NewType *t = nullptr;
  for (const NewType &c : T::kNewTypes)
    if (c.type == h->meta.type) t = &c;
  if (t == nullptr) return static_cast<int>(PushFmt(h, E_IMAGEIO_TYPE));
  if (int st = CheckAttr(h, t->attr)) return st;
  InstallSwap(h, t->type);
  if (int st = T::Fill(h, *r, *t)) return st;
  if (int st = CommonTail(h)) return st;
  return h->format->hdrwrite(h);
}

// Open: the description of an existing file into h.
template <class T>
int Open(Imageio *h) {
  auto *r = static_cast<typename T::Record *>(AllocPrivate(h, sizeof(typename T::Record)));
  if (r == nullptr) return static_cast<int>(ExceptionGet(1));
  if (int st = T::Read(h, *r)) return st;
  if (uint32_t code = T::Incomplete(*r)) return static_cast<int>(ExceptionPush(code));
  for (int i = 0; i < 3; ++i) {
    r->size[i] = 1;
    r->low[i] = 0;
  }
  Layout l;
  if (int st = T::Decode(h, *r, l)) return st;
  if (int st = OpenLayout(h, l, r->size, r->low)) return st;
  if (int st = CommonTail(h)) return st;
  if (h->flags & ImageioFlagUpdate) return h->format->hdrwrite(h);
  return 0;
}

// Header write: the record's header, with the incomplete marker unless the
// library asks for the final header, in the file's byte order.
template <class T>
int HeaderWrite(Imageio *h) {
  auto &r = Private<T>(h);
  T::Refresh(h, r);
  typename T::Image img = T::Build(h, r);
  if (!(h->flags & ImageioFlagFinal)) T::Mark(h, img);
  if (h->flags & ImageioFlagSwap) T::Swap(h, img);
  return WriteHeaderBytes(h, img.data(), img.size());
}

// Resize: the library's part first, then the header field of the last axis.
template <class T>
int Resize(Imageio *h, uint64_t a, uint64_t count) {
  if (count > T::kMaxSize) return static_cast<int>(PushSizeLimit(h, T::kMaxSize));
  if (int st = ImageioSiz(h, a, count)) return st;
  if (!T::StoreSize(h, Private<T>(h), h->meta.dim, count)) return static_cast<int>(ExceptionPush(E_IMAGEIO_DIM));
  return 0;
}

// ---- Byte access to header images (host byte order) ---------------------------

template <class V>
V Load(const unsigned char *bytes, size_t offset) {
  V v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

template <class V>
void Store(unsigned char *bytes, size_t offset, V v) {
  std::memcpy(bytes + offset, &v, sizeof v);
}

}  // namespace y7::plug
