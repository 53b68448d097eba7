// The SUPRIM format: packed fixed header, a trace of length-prefixed labels and
// the data. The steps every format shares come from the plug-in frame; this
// file holds the header layout, the trace and the type map.
#include "y7/suprimio.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "suprimtrace.h"
#include "y7/plugframe.h"

static_assert(offsetof(SuprimHeader, rows) == 4);
static_assert(offsetof(SuprimHeader, param) == offsetof(SuprimHeader, rows) + 36,
              "the nine words after byte 0 are unpacked as one block");
static_assert(offsetof(SuprimHeader, trace) == 552);
static_assert(offsetof(SuprimHeader, offset) == 1576);
static_assert(sizeof(SuprimHeader) == 1648);

namespace {

using y7::plug::NewType;

constexpr size_t kWordsAt = 1;      // rows, columns, bytes, format, five words
constexpr size_t kWordsCount = 9;
constexpr size_t kParamAt = 37;     // 128 parameter words
constexpr size_t kFormatAt = 13;
constexpr int32_t kIncomplete = 0xFFFF;

// Format codes and element types; 0, 4 and codes above 7 have none.
struct FileType {
  int32_t code;
  uint32_t type;
};
constexpr FileType kFileTypes[] = {
    {1, TypeUint8}, {2, TypeReal32}, {3, TypeCmplx32}, {5, TypeInt16}, {6, TypeRGB8}, {7, TypeInt32},
};

uint32_t TypeOfCode(int32_t code) {
  for (const FileType &f : kFileTypes)
    if (f.code == code) return f.type;
  return 0;
}

int32_t Bswap(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

bool Swapped(const Imageio *h) { return (h->flags & ImageioFlagSwap) != 0; }

int32_t Slices(const SuprimHeader &r) { return r.param[SuprimParamSlices]; }

// The 549 fixed bytes into the record's unpacked fields, numbers in host order.
int ReadFixed(Imageio *h, SuprimHeader &rec) {
  unsigned char buf[SuprimHeaderBytes];
  if (int st = y7::plug::ReadBytes(h, 0, buf, sizeof buf)) return st;
  rec.byte0 = buf[0];
  std::memcpy(&rec.rows, buf + kWordsAt, kWordsCount * 4);
  std::memcpy(rec.param, buf + kParamAt, sizeof rec.param);
  if (Swapped(h)) {
    Swap32(kWordsCount, &rec.rows, &rec.rows);
    Swap32(128, rec.param, rec.param);
  }
  return 0;
}

// Walks the trace of h's file in h's byte order.
y7::suprim::TraceWalk Walk(Imageio *h, const y7::suprim::TraceLimits &lim) {
  const bool swap = Swapped(h);
  auto read = [h, swap](uint64_t off, int32_t &v) -> uint32_t {
    int32_t raw = 0;
    if (int st = FileioRead(h->file, off, 4, &raw)) return static_cast<uint32_t>(st);
    v = swap ? Bswap(raw) : raw;
    return 0;
  };
  return y7::suprim::WalkTrace(read, lim);
}

// The header reader; with keep the trace goes into rec (it must fit there)
// together with the data offset.
int ReadHeader(Imageio *h, SuprimHeader &rec, bool keep) {
  if (int st = ReadFixed(h, rec)) return st;
  const auto w = Walk(h, keep ? y7::suprim::kKeepLimits : y7::suprim::TraceLimits{});
  if (w.status) return static_cast<int>(ExceptionPush(w.status));
  if (keep) {
    rec.offset = w.end;
    return y7::plug::ReadBytes(h, y7::suprim::kTraceStart, rec.trace, w.end - y7::suprim::kTraceStart);
  }
  return 0;
}

// The trace of a new file: one group with the creation label, the modification
// label (whose date every header write refreshes) and "none", then the end
// marker; counts and lengths in the file's byte order.
int BuildTrace(Imageio *h, SuprimHeader &r) {
  const bool swap = Swapped(h);
  auto put = [&](size_t pos, size_t v) {
    int32_t w = static_cast<int32_t>(v);
    if (swap) w = Bswap(w);
    std::memcpy(r.trace + pos, &w, 4);
  };
  auto label = [&](size_t pos, const char *prefix, size_t room) {
    char *text = reinterpret_cast<char *>(r.trace + pos + 4);
    char *end = ImageioGetVersion(prefix, y7::plug::kVersion, &room, text);
    *end = '\0';
    const size_t length = static_cast<size_t>(end - text) + 1;
    put(pos, length);
    return std::string_view(text, length - 1);
  };
  // After entry 2's text: its NUL, entry 3 ("none" and its NUL) and the end marker.
  constexpr char kNone[] = "none";
  constexpr size_t kTail = 1 + 4 + sizeof kNone + 4;
  // The room after the creation label, less one byte, must hold at least
  // this much, or the trace is refused.
  constexpr size_t kMinLeft = 58;

  put(0, 1);
  size_t pos = 4;
  pos += 4 + label(pos, y7::plug::kCreatedBy, SuprimTraceBytes - pos - 4 - 1).size() + 1;
  const size_t left = SuprimTraceBytes - pos;
  if (left < kMinLeft + 1) return static_cast<int>(ExceptionPush(E_SUPRIMIO));

  const std::string_view modified = label(pos, y7::plug::kModifiedBy, left - 4 - kTail);
  const size_t at = modified.find(y7::plug::kModifiedBy);
  r.date = const_cast<char *>(modified.data());
  r.dateroom = (at != std::string_view::npos && at > 1) ? at - 1 : 0;
  pos += 4 + modified.size() + 1;

  put(pos, sizeof kNone);
  std::memcpy(r.trace + pos + 4, kNone, sizeof kNone);
  pos += 4 + sizeof kNone;
  put(pos, 0);
  pos += 4;
  r.offset = SuprimHeaderBytes + pos;
  return 0;
}

struct SuprimTraits {
  using Record = SuprimHeader;
  using Probe = SuprimHeader;
  using Image = std::vector<unsigned char>;

  static constexpr uint64_t kDimMin = 2, kDimMax = 3;
  // Rows, columns and slices beyond this are not recognised again.
  static constexpr uint64_t kMaxSize = 0x0FFFFFFF;
  static constexpr NewType kNewTypes[] = {
      {TypeUint8, 1, 0}, {TypeInt16, 5, 0},    {TypeInt32, 7, 0},
      {TypeReal32, 2, 0}, {TypeCmplx32, 3, 0x1A}, {TypeRGB8, 6, 0},
  };

  static int ProbeRead(Imageio *h, Probe &p) { return ReadFixed(h, p); }

  // The strict check (a file of unnamed format) admits 1, 2, 4 or 8 bytes per
  // element and format codes up to 8. With the format named the check only
  // has to find the byte order, so it also admits 3 bytes per element (rgb8)
  // and the incomplete marker, which the open then refuses by its own code.
  // The fixed header is weak evidence on its own (the first words of many
  // other headers pass it), so the strict check also wants a format code
  // with an element type of exactly that many bytes, and all the data
  // within the file.
  static uint32_t ProbeCheck(Imageio *h, const Probe &p) {
    auto within = [](int32_t v, uint32_t lo) {
      return static_cast<uint32_t>(v) >= lo && static_cast<uint32_t>(v) <= kMaxSize;
    };
    const bool strict = (h->flags & ImageioFlagStrict) != 0;
    const bool bytesOk = p.bytes == 1 || p.bytes == 2 || p.bytes == 4 || p.bytes == 8 || (!strict && p.bytes == 3);
    const bool formatOk = static_cast<uint32_t>(p.format) <= 8 || (!strict && p.format == kIncomplete);
    if (!within(p.rows, 1) || !within(p.columns, 1) || !within(Slices(p), 0) || !bytesOk || !formatOk)
      return E_IMAGEIO_HDR;
    const auto walk = Walk(h, y7::suprim::kDetectLimits);
    if (walk.status || !strict) return walk.status;
    const uint32_t type = TypeOfCode(p.format);
    if (type == 0 || TypeSize(type) != static_cast<uint64_t>(p.bytes)) return E_IMAGEIO_HDR;
    // rows x columns fits 64 bits (each below 2^28); the rest may not.
    uint64_t data = static_cast<uint64_t>(p.rows) * static_cast<uint64_t>(p.columns);
    if (__builtin_mul_overflow(data, static_cast<uint64_t>(std::max(Slices(p), 1)), &data) ||
        __builtin_mul_overflow(data, TypeSize(type), &data))
      return E_IMAGEIO_HDR;
    const uint64_t length = FileioGetSize(h->file);
    if (walk.end > length || data > length - walk.end) return E_IMAGEIO_HDR;
    return 0;
  }

  static void Preset(Imageio *, Record &) {}

  static int Fill(Imageio *h, Record &r, const NewType &t) {
    r.byte0 = 0;
    r.rows = static_cast<int32_t>(r.size[1]);
    r.columns = static_cast<int32_t>(r.size[0]);
    r.bytes = static_cast<int32_t>(TypeSize(t.type));
    r.format = static_cast<int32_t>(t.code);
    r.param[SuprimParamSlices] = static_cast<int32_t>(r.size[2]);
    if (int st = BuildTrace(h, r)) return st;
    h->offset = r.offset;
    return 0;
  }

  // An open keeps the trace whatever the library asked, since the header
  // write needs it; every field of the record starts cleared.
  static int Read(Imageio *h, Record &r) {
    r = Record{};
    return ReadHeader(h, r, true);
  }

  static uint32_t Incomplete(const Record &r) { return r.format == kIncomplete ? E_IMAGEIO_INCOMPLETE : 0; }

  static int Decode(Imageio *h, Record &r, y7::plug::Layout &l) {
    if (r.rows < 1 || r.columns < 1 || Slices(r) < 0 || r.bytes < 0 || r.format < 0)
      return static_cast<int>(ExceptionPush(E_SUPRIMIO_HDR));
    l.type = TypeOfCode(r.format);
    if (l.type == 0) return static_cast<int>(y7::plug::PushFmt(h, E_IMAGEIO_FILETYPE));
    l.attr = l.type == TypeCmplx32 ? ImageAttrFourier : 0;
    r.size[0] = static_cast<uint64_t>(r.columns);
    r.size[1] = static_cast<uint64_t>(r.rows);
    l.dim = 2;
    if (Slices(r) >= 2) {
      r.size[2] = static_cast<uint64_t>(Slices(r));
      l.dim = 3;
    }
    l.offset = r.offset;
    l.whole = true;
    return 0;
  }

  // Only a handle that created the file has a date position to refresh.
  static void Refresh(Imageio *, Record &r) {
    if (r.date == nullptr || r.dateroom == 0) return;
    const uint64_t t = TimeGet();
    uint64_t room = r.dateroom;
    StringFormatDateTime(&t, ". :.2", &room, r.date);
  }

  static Image Build(Imageio *, const Record &r) {
    const size_t trace = std::min<uint64_t>(r.offset - SuprimHeaderBytes, SuprimTraceBytes);
    Image img(SuprimHeaderBytes + trace);
    img[0] = r.byte0;
    std::memcpy(img.data() + kWordsAt, &r.rows, kWordsCount * 4);
    std::memcpy(img.data() + kParamAt, r.param, sizeof r.param);
    std::memcpy(img.data() + SuprimHeaderBytes, r.trace, trace);
    return img;
  }

  static void Mark(Imageio *, Image &img) { y7::plug::Store<int32_t>(img.data(), kFormatAt, kIncomplete); }

  // The kept trace is already in the file's byte order.
  static void Swap(Imageio *, Image &img) {
    y7::plug::SwapWords(std::span(img).first(SuprimHeaderBytes), kWordsAt, kWordsCount + 128);
  }

  static bool StoreSize(Imageio *, Record &r, uint64_t dim, uint64_t count) {
    if (dim == 2)
      r.rows = static_cast<int32_t>(count);
    else if (dim == 3)
      r.param[SuprimParamSlices] = static_cast<int32_t>(count);
    else
      return false;
    return true;
  }
};

}  // namespace

extern "C" {

int SuprimHeaderRead(Imageio *h, SuprimHeader *rec) {
  return ReadHeader(h, *rec, (h->flags & ImageioFlagKeepVar) != 0);
}

int SuprimFmt(Imageio *h) { return y7::plug::Detect<SuprimTraits>(h); }
int SuprimNew(Imageio *h) { return y7::plug::Create<SuprimTraits>(h); }
int SuprimOld(Imageio *h) { return y7::plug::Open<SuprimTraits>(h); }
int SuprimHeaderWrite(Imageio *h) { return y7::plug::HeaderWrite<SuprimTraits>(h); }
int SuprimSiz(Imageio *h, uint64_t a, uint64_t count) { return y7::plug::Resize<SuprimTraits>(h, a, count); }
int SuprimGet(Imageio *h, char *dst) { return y7::plug::GetName(h, dst); }

}  // extern "C"

namespace {

const ImageioFormat kSuprimFormat = y7::plug::MakeFormat(
    "SUPRIM", 60, {SuprimFmt, SuprimNew, SuprimOld, SuprimHeaderWrite, SuprimSiz, nullptr, SuprimGet});

const ExceptionRow kSuprimRows[] = {
    {"E_SUPRIMIO", "internal error (suprimio)"},
    {"E_SUPRIMIO_HDR", "invalid Suprim header"},
    {"E_SUPRIMIO_TRC", "invalid Suprim trace"},
};
static_assert(std::size(kSuprimRows) == E_SUPRIMIO_MAXCODE - E_SUPRIMIO);

}  // namespace

extern "C" {

int SuprimioModuleInit(void *) { return y7::plug::InitModule(kSuprimRows, E_SUPRIMIO, {&kSuprimFormat}); }

const ModuleDescriptor SuprimioModule = y7::plug::MakeModule("suprimio", SuprimioModuleInit);

}  // extern "C"
