// The EM format: a 512-byte header with the byte order in its machine code,
// then the data. The steps every format shares come from the plug-in frame;
// this file holds the header layout, the checks and the type map.
#include "y7/emio.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "y7/plugframe.h"

static_assert(offsetof(EMFileHeader, nx) == 4);
static_assert(offsetof(EMFileHeader, comment) == 16);
static_assert(offsetof(EMFileHeader, param) == 96);
static_assert(offsetof(EMFileHeader, user) == 256);
static_assert(offsetof(EMFileHeader, bytes276) == 276);
static_assert(offsetof(EMFileHeader, creator) == 284);
static_assert(sizeof(EMFileHeader) == 512);
static_assert(offsetof(EMHeader, offset) == 512);
static_assert(sizeof(EMHeader) == 568);

namespace {

using y7::plug::NewType;

constexpr uint64_t kHeaderBytes = sizeof(EMFileHeader);
constexpr size_t kSizesAt = offsetof(EMFileHeader, nx);
constexpr size_t kParamAt = offsetof(EMFileHeader, param);
constexpr uint8_t kCodeCmplx = 8;
// A file may be this much shorter than its header says and still be taken
// for an EM file by the detection.
constexpr uint64_t kShortfall = 1024;
constexpr int32_t kStrictMaxSize = 65536;

// Data type codes and element types; 3, 6, 7 and codes above 9 have none,
// 0 is the incomplete marker.
struct FileType {
  uint8_t code;
  uint32_t type;
};
constexpr FileType kFileTypes[] = {
    {1, TypeUint8}, {2, TypeInt16}, {4, TypeInt32}, {5, TypeReal32}, {kCodeCmplx, TypeCmplx32}, {9, TypeReal64},
};

uint32_t TypeOfCode(uint8_t code) {
  for (const FileType &f : kFileTypes)
    if (f.code == code) return f.type;
  return 0;
}

// Sizes and parameters are the numeric words; the rest is bytes and text.
void SwapHeader(std::span<unsigned char> bytes) {
  y7::plug::SwapWords(bytes, kSizesAt, 3);
  y7::plug::SwapWords(bytes, kParamAt, 40);
}

// The check of the detection: 0, E_IMAGEIO_HDR or E_IMAGEIO_FILETYPE. With
// the format named (not strict) the check only has to find the byte order, so
// the headers that the open refuses by codes of its own pass: nx 0 (all
// sizes 0: unfinished; else a broken header; the same in either byte order),
// and a type code without an element type (0 included, the incomplete marker)
// on its sizes alone.
uint32_t Check(Imageio *h, const EMFileHeader &p) {
  const bool strict = (h->flags & ImageioFlagStrict) != 0;
  if (!strict && p.machine <= 6 && p.nx == 0) return 0;
  if (p.machine > 6 || p.nx <= 0 || p.ny <= 0 || p.nz <= 0) return E_IMAGEIO_HDR;
  if (!strict && TypeOfCode(p.type) == 0) return 0;
  if (p.type > 9) return E_IMAGEIO_HDR;
  const uint32_t type = TypeOfCode(p.type);
  if (type == 0) return E_IMAGEIO_FILETYPE;
  const int64_t columns = p.type == kCodeCmplx ? p.nx / 2 + 1 : p.nx;
  int64_t product = 0;
  if (MulInt64(static_cast<int64_t>(TypeSize(type)) * columns, static_cast<int64_t>(p.ny) * p.nz, &product) ||
      product > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(kHeaderBytes))
    return E_IMAGEIO_HDR;
  const uint64_t expected = static_cast<uint64_t>(product) + kHeaderBytes;
  const uint64_t length = FileioGetSize(h->file);
  if (expected < length || expected - length > kShortfall) return E_IMAGEIO_HDR;
  if (strict) {
    // A file of unnamed format must hold all its data: a shorter one is no
    // evidence of this format.
    if (expected != length) return E_IMAGEIO_HDR;
    const bool big = (h->flags & ImageioFlagDataBig) != 0;
    if (((p.machine == 1 || p.machine == 6) && big) || ((p.machine == 3 || p.machine == 5) && !big))
      return E_IMAGEIO_HDR;
    if (p.nx >= kStrictMaxSize || p.ny >= kStrictMaxSize || p.nz >= kStrictMaxSize) return E_IMAGEIO_HDR;
  }
  return 0;
}

struct EMTraits {
  using Record = EMHeader;
  using Probe = EMFileHeader;
  using Image = std::array<unsigned char, kHeaderBytes>;

  static constexpr uint64_t kDimMin = 1, kDimMax = 3;
  // Larger sizes are not recognised again.
  static constexpr uint64_t kMaxSize = kStrictMaxSize - 1;
  static constexpr NewType kNewTypes[] = {
      {TypeUint8, 1, 0},  {TypeInt16, 2, 0},          {TypeInt32, 4, 0},
      {TypeReal32, 5, 0}, {TypeCmplx32, kCodeCmplx, 0x1A}, {TypeReal64, 9, 0},
  };

  static int ProbeRead(Imageio *h, Probe &p) { return EMHeaderRead(h, &p); }
  static uint32_t ProbeCheck(Imageio *h, const Probe &p) { return Check(h, p); }

  static void Preset(Imageio *, Record &r) { r.offset = kHeaderBytes; }

  static int Fill(Imageio *h, Record &r, const NewType &t) {
    EMFileHeader &hd = r.header;
    hd.type = static_cast<uint8_t>(t.code);
    hd.machine = (h->flags & ImageioFlagNewBig) ? 3 : 6;
    uint64_t nx = 0;
    if (int st = y7::plug::LogicalX(h, r.size[0], kMaxSize, E_IMAGEIO_FOU, nx)) return st;
    hd.nx = static_cast<int32_t>(nx);
    hd.ny = static_cast<int32_t>(r.size[1]);
    hd.nz = static_cast<int32_t>(r.size[2]);
    EMUserName(hd.user, sizeof hd.user);
    size_t room = sizeof hd.creator;
    ImageioGetVersion(y7::plug::kCreatedBy, y7::plug::kVersion, &room, hd.creator);
    h->offset = r.offset;
    return 0;
  }

  // Every field of the record starts cleared.
  static int Read(Imageio *h, Record &r) {
    r = Record{};
    r.offset = kHeaderBytes;
    return EMHeaderRead(h, &r.header);
  }

  // All sizes 0 or a type code 0 mark an incomplete file; nx 0 with another
  // size set is an invalid header.
  static uint32_t Incomplete(const Record &r) {
    const EMFileHeader &hd = r.header;
    if (hd.nx == 0) return hd.ny == 0 && hd.nz == 0 ? uint32_t{E_IMAGEIO_INCOMPLETE} : uint32_t{E_EMIO_HDR};
    return hd.type == 0 ? E_IMAGEIO_INCOMPLETE : 0;
  }

  static int Decode(Imageio *h, Record &r, y7::plug::Layout &l) {
    const EMFileHeader &hd = r.header;
    l.type = TypeOfCode(hd.type);
    if (l.type == 0) return static_cast<int>(y7::plug::PushFmt(h, E_IMAGEIO_FILETYPE));
    r.size[0] = static_cast<uint64_t>(static_cast<int64_t>(hd.nx));
    // Several z sections make a volume even of one row (an x-z slab).
    l.dim = hd.nz > 1 ? 3 : hd.ny > 1 ? 2 : 1;
    if (l.dim >= 2) r.size[1] = static_cast<uint64_t>(static_cast<int64_t>(hd.ny));
    if (l.dim == 3) r.size[2] = static_cast<uint64_t>(static_cast<int64_t>(hd.nz));
    l.attr = 0;
    if (l.type == TypeCmplx32) {
      r.size[0] = static_cast<uint64_t>(static_cast<int64_t>(hd.nx / 2 + 1));
      l.attr = 0x1A | (hd.nx & 1 ? ImageAttrOddX : 0);
    }
    l.offset = r.offset;
    l.whole = true;
    return 0;
  }

  static void Refresh(Imageio *, Record &) {}

  static Image Build(Imageio *, const Record &r) {
    Image img;
    std::memcpy(img.data(), &r.header, img.size());
    return img;
  }

  static void Mark(Imageio *, Image &img) { img[offsetof(EMFileHeader, type)] = 0; }
  static void Swap(Imageio *, Image &img) { SwapHeader(img); }

  static bool StoreSize(Imageio *, Record &r, uint64_t dim, uint64_t count) {
    int32_t *field = dim == 1 ? &r.header.nx : dim == 2 ? &r.header.ny : dim == 3 ? &r.header.nz : nullptr;
    if (field == nullptr) return false;
    *field = static_cast<int32_t>(count);
    return true;
  }
};

}  // namespace

extern "C" {

void EMUserName(char *dst, size_t len) {
  if (dst == nullptr || len == 0) return;
  // The name comes from the user database only: nothing the environment
  // holds can put text into the header.
  const char *name = "noname";
  passwd entry{};
  passwd *found = nullptr;
  char buf[256];
  if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    name = found->pw_name;
  const size_t n = std::min(std::strlen(name), len);
  std::memcpy(dst, name, n);
  std::memset(dst + n, 0, len - n);
  dst[len - 1] = '\0';
}

int EMHeaderRead(Imageio *h, void *header) {
  if (int st = y7::plug::ReadBytes(h, 0, header, kHeaderBytes)) return st;
  if (h->flags & ImageioFlagSwap) SwapHeader({static_cast<unsigned char *>(header), kHeaderBytes});
  return 0;
}

int EMFmt(Imageio *h) { return y7::plug::Detect<EMTraits>(h); }
int EMNew(Imageio *h) { return y7::plug::Create<EMTraits>(h); }
int EMOld(Imageio *h) { return y7::plug::Open<EMTraits>(h); }
int EMHeaderWrite(Imageio *h) { return y7::plug::HeaderWrite<EMTraits>(h); }
int EMSiz(Imageio *h, uint64_t a, uint64_t count) { return y7::plug::Resize<EMTraits>(h, a, count); }
int EMGet(Imageio *h, char *dst) { return y7::plug::GetName(h, dst); }

}  // extern "C"

namespace {

const ImageioFormat kEMFormat =
    y7::plug::MakeFormat("EM", 40, {EMFmt, EMNew, EMOld, EMHeaderWrite, EMSiz, nullptr, EMGet});

const ExceptionRow kEMRows[] = {
    {"E_EMIO", "internal error (emio)"},
    {"E_EMIO_HDR", "invalid EM file header"},
};
static_assert(std::size(kEMRows) == E_EMIO_MAXCODE - E_EMIO);

}  // namespace

extern "C" {

int EMioModuleInit(void *) { return y7::plug::InitModule(kEMRows, E_EMIO, {&kEMFormat}); }

const ModuleDescriptor EMioModule = y7::plug::MakeModule("emio", EMioModuleInit);

}  // extern "C"
