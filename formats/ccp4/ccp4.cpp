// The CCP4 and MRC image formats: one 1024-byte header of 256 words for both;
// CCP4 files also carry "MAP ", a machine stamp and the RMS.
#include "y7/ccp4.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>

#include "y7/plugframe.h"

namespace {

using y7::plug::Load;
using y7::plug::Store;

// Checks, builds, decodes and updates the 1024-byte header that both formats share, and plugs them
// into the image I/O library. Several of the extern "C" entry points pass Traits to the y7::plug
// templates, which take its steps for detection, creation, opening and header writing. Fill and
// Decode translate between header words and the record's size, low and mode. The record keeps
// numeric words in machine order: CCP4HeaderRead swaps after reading when the handle asks for it,
// and Swap acts on the copy made by Build. The formats run the same code and part only where
// NameIsCCP4 is asked.
constexpr size_t Off(int word) { return static_cast<size_t>(word) * 4; }

int32_t GetI(const unsigned char *hdr, int word) { return Load<int32_t>(hdr, Off(word)); }
uint32_t GetU(const unsigned char *hdr, int word) { return Load<uint32_t>(hdr, Off(word)); }
float GetF(const unsigned char *hdr, int word) { return Load<float>(hdr, Off(word)); }
void SetI(unsigned char *hdr, int word, int32_t v) { Store(hdr, Off(word), v); }
void SetF(unsigned char *hdr, int word, float v) { Store(hdr, Off(word), v); }

// The numeric words that are swapped: CCP4 keeps "MAP " as text, MRC swaps it too.
void SwapHeader(std::span<unsigned char> hdr, bool ccp4) {
  // SwapWords takes a byte offset and a word count. For CCP4, words 0 to 51 are swapped, "MAP " is
  // stepped over, and the three words from the stamp on follow. Both branches stop before the
  // label text, which must keep its byte order.
  if (ccp4) {
    y7::plug::SwapWords(hdr, 0, 52);
    y7::plug::SwapWords(hdr, Off(CCP4WordStamp), 3);
  } else {
    y7::plug::SwapWords(hdr, 0, 56);
  }
}

// 268435455, the largest count accepted along an axis. It fits an int32_t, so a size within this
// limit survives the casts in Fill.
constexpr uint64_t kSizeMax = 0x0FFFFFFF;

bool InRange(int32_t v) { return v >= 1 && static_cast<uint64_t>(v) <= kSizeMax; }

// Why the last header that passed the laxer checks failed a strict one
// (empty when none did): the refusal is then this note (0x117), which the
// image I/O library keeps when no format takes the file, so that a file that
// only the named format reads says what is wrong with it and how to read it.
// One per process, as the error stack it ends on: it is set and read within
// one detection. Not thread-local: in a module loaded at run time that is a
// dynamic TLS block, which the sanitizer build's leak checker (g++ 12 with
// this C library) misreads and crashes on at exit.
std::string &StrictReason() {
  static std::string reason;
  return reason;
}

// Appended directly to the reason in refuse, hence the leading space.
constexpr char kNameIt[] =
    " is not detected; name the format to read it (-fmtin MRC), or rewrite the file (y7crop -fmtin MRC in.mrc out.mrc)";

// Header check of the detection: 0 or 0x21000D.
uint32_t CheckHeader(const unsigned char *hdr, uint32_t flags, bool ccp4) {
  // The checks before the strict block fail without a note, so a file that plainly is another
  // format leaves StrictReason as it was.
  constexpr uint32_t kFail = E_IMAGEIO_HDR;
  if (!InRange(GetI(hdr, CCP4WordNC)) || !InRange(GetI(hdr, CCP4WordNR)) || !InRange(GetI(hdr, CCP4WordNS)))
    return kFail;
  const int32_t mode = GetI(hdr, CCP4WordMODE);
  // Wider than what Decode can open: modes 3 and 5 are detected here, then refused there as an
  // unsupported type. The incomplete marker must pass too, so that Incomplete can report such a
  // file.
  if (!((mode >= 0 && mode <= 6) || mode == CCP4ModeIncomplete)) return kFail;
  // Read as unsigned, so a negative label count becomes a huge one and fails the same test.
  if (GetU(hdr, CCP4WordNLABL) > CCP4LabelCount) return kFail;
  if (flags & ImageioFlagStrict) {
    auto refuse = [](const char *why) {
      StrictReason() = std::string("a CCP4/MRC header with ") + why + kNameIt;
      return kFail;
    };
    const int32_t sampling[3] = {GetI(hdr, CCP4WordNX), GetI(hdr, CCP4WordNY), GetI(hdr, CCP4WordNZ)};
    // Tested before the range check, which would also refuse three zeros but with a less telling
    // reason.
    if (sampling[0] == 0 && sampling[1] == 0 && sampling[2] == 0)
      return refuse("MX, MY, MZ of 0 (the sampling is not set)");
    if (!InRange(sampling[0]) || !InRange(sampling[1]) || !InRange(sampling[2]))
      return refuse("MX, MY, MZ (the sampling) not all from 1 to 268435455");
    for (int i = 0; i < 3; ++i) {
      const double len = GetF(hdr, CCP4WordCell + i);
      // Written as a negated acceptance so that a NaN, for which every comparison is false, is
      // refused. A length of exactly 0 is let through as not set.
      if (!(len == 0.0 || (len >= 1e-6 && len <= 268435456.0))) return refuse("a cell length out of range");
    }
    for (int i = 3; i < 6; ++i) {
      const double angle = GetF(hdr, CCP4WordCell + i);
      if (!(angle >= 0.0 && angle < 180.0)) return refuse("a cell angle out of range");
    }
    // One bit per axis number: 1, 2, 3 in any order give 2 + 4 + 8 = 0xE, while a repeat such as
    // 1, 1, 3 gives 0xA and is refused. The range test in the loop also keeps the shift count
    // small.
    unsigned seen = 0;
    for (int w = CCP4WordMAPC; w <= CCP4WordMAPS; ++w) {
      const int32_t axis = GetI(hdr, w);
      if (axis < 1 || axis > 3) return refuse("MAPC, MAPR, MAPS not an order of the axes 1, 2, 3");
      seen |= 1u << axis;
    }
    if (seen != 0xEu) return refuse("MAPC, MAPR, MAPS not an order of the axes 1, 2, 3");
    const int32_t ispg = GetI(hdr, CCP4WordISPG);
    if (ispg < 0 || ispg > 0xFFFF) return refuse("a space group ISPG out of range");
  }
  if (ccp4) {
    // Only three bytes are compared, so the fourth may be a space, a zero byte or anything else.
    if (std::memcmp(hdr + Off(CCP4WordMAP), "MAP", 3) != 0) return kFail;
    if (GetF(hdr, CCP4WordRMS) < 0.0f) return kFail;
  }
  return 0;
}

// Writes a creator or modifier text into a label slot; the rest of the slot
// keeps what it held.
void WriteLabel(unsigned char *hdr, uint32_t index, const char *prefix) {
  // The index must be below CCP4LabelCount, as nothing here checks it. The room passed on is one
  // label, which keeps the text from running into the next slot.
  size_t room = CCP4LabelSize;
  ImageioGetVersion(prefix, y7::plug::kVersion, &room,
                    reinterpret_cast<char *>(hdr + CCP4LabelOffset + CCP4LabelSize * index));
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

struct Traits {
  using Record = CCP4Header;
  using Probe = std::array<unsigned char, CCP4HeaderSize>;
  using Image = std::array<unsigned char, CCP4HeaderSize>;

  static constexpr uint64_t kDimMin = 1;
  static constexpr uint64_t kDimMax = 3;
  // Larger sizes are not recognised again.
  static constexpr uint64_t kMaxSize = kSizeMax;
  // Each row gives the sample type, the header mode that Fill stores as t.code, and the
  // attributes. Unsigned 16-bit data (mode 6) can be read by Decode but has no row for creation.
  static constexpr y7::plug::NewType kNewTypes[] = {
      {TypeInt8, 0, 0},
      {TypeInt16, 1, 0},
      {TypeReal32, 2, 0},
      {TypeCmplx32, 4, ImageAttrFourier | ImageAttrSymHerm | ImageAttrSym},
  };

  static int ProbeRead(Imageio *h, Probe &p) { return CCP4HeaderRead(h, p.data()); }
  static uint32_t ProbeCheck(Imageio *h, const Probe &p) {
    return CheckHeader(p.data(), h->flags, y7::plug::NameIsCCP4(h));
  }

  static void Preset(Imageio *, Record &r) {
    // Placeholders until Fill or Decode sets the real mode. Fill leaves labels alone, and
    // 0xFFFFFFFF is not below CCP4LabelCount, so Refresh adds no modifier label to an image just
    // created.
    r.mode = 0xFFFE;
    r.labels = 0xFFFFFFFF;
  }

  static int Fill(Imageio *h, Record &r, const y7::plug::NewType &t) {
    unsigned char *hdr = r.header;
    uint64_t nx = 0;
    // The header needs the logical row length as well as the stored one: a half transform of 8
    // samples stores 5 columns, so NC is 5 and NX is 8.
    if (int st = y7::plug::LogicalX(h, r.size[0], kMaxSize, E_CCP4IO_FOU, nx)) return st;
    // The record holds 64-bit first indices but the header words are 32-bit. Checking all three
    // before the first write leaves the header untouched on refusal.
    for (int i = 0; i < 3; ++i)
      if (!FitsInt32(r.low[i]))
        return static_cast<int>(y7::plug::PushFmtMsg(h, E_IMAGEIO_SIZE, ", first index out of range for the header"));
    const auto ny = static_cast<int32_t>(r.size[1]);
    const auto nz = static_cast<int32_t>(r.size[2]);
    SetI(hdr, CCP4WordNC, static_cast<int32_t>(r.size[0]));
    SetI(hdr, CCP4WordNR, ny);
    SetI(hdr, CCP4WordNS, nz);
    SetI(hdr, CCP4WordMODE, static_cast<int32_t>(t.code));
    for (int i = 0; i < 3; ++i) SetI(hdr, CCP4WordNCSTART + i, static_cast<int32_t>(r.low[i]));
    SetI(hdr, CCP4WordNX, static_cast<int32_t>(nx));
    SetI(hdr, CCP4WordNY, ny);
    SetI(hdr, CCP4WordNZ, nz);
    // The cell lengths equal the sampling, which makes the spacing one unit along each axis.
    // Strict detection accepts these values, along with the 90 degree angles and the 1, 2, 3 axis
    // order below.
    SetF(hdr, CCP4WordCell + 0, static_cast<float>(nx));
    SetF(hdr, CCP4WordCell + 1, static_cast<float>(ny));
    SetF(hdr, CCP4WordCell + 2, static_cast<float>(nz));
    for (int i = 3; i < 6; ++i) SetF(hdr, CCP4WordCell + i, 90.0f);
    SetI(hdr, CCP4WordMAPC, 1);
    SetI(hdr, CCP4WordMAPR, 2);
    SetI(hdr, CCP4WordMAPS, 3);
    SetI(hdr, CCP4WordISPG, 1);
    if (y7::plug::NameIsCCP4(h)) {
      std::memcpy(hdr + Off(CCP4WordMAP), "MAP ", 4);
      // The stamp's bytes stand in the file in this order; the record holds
      // them so that the header write's swap gives that order.
      std::array<unsigned char, 4> stamp{0x44, 0x41, 0x00, 0x00};
      if (h->flags & ImageioFlagNewBig) stamp = {0x11, 0x11, 0x00, 0x00};
      std::memcpy(hdr + Off(CCP4WordStamp), stamp.data(), 4);
      // The stamp word is among those SwapHeader reverses on writing, so it is reversed here
      // first: 11 11 00 00 is held as 00 00 11 11 and reaches the file as 11 11 00 00.
      if (h->flags & ImageioFlagSwap) y7::plug::SwapWords(r.header, Off(CCP4WordStamp), 1);
    }
    WriteLabel(hdr, 0, y7::plug::kCreatedBy);
    SetI(hdr, CCP4WordNLABL, 1);
    r.mode = t.code;
    // The samples follow the header directly, with no symmetry records between them.
    h->offset = CCP4HeaderSize;
    return 0;
  }

  static int Read(Imageio *h, Record &r) { return CCP4HeaderRead(h, r.header); }
  static uint32_t Incomplete(const Record &r) {
    return GetI(r.header, CCP4WordMODE) == CCP4ModeIncomplete ? E_IMAGEIO_INCOMPLETE : 0;
  }

  static int Decode(Imageio *h, Record &r, y7::plug::Layout &l) {
    const unsigned char *hdr = r.header;
    // Detection accepts any permutation of the axes, but only columns along 1, rows along 2 and
    // sections along 3 can be opened. No reordering is done.
    if (GetI(hdr, CCP4WordMAPC) != 1 || GetI(hdr, CCP4WordMAPR) != 2 || GetI(hdr, CCP4WordMAPS) != 3)
      return static_cast<int>(ExceptionPush(E_CCP4IO_AXIS));
    r.labels = GetU(hdr, CCP4WordNLABL);
    const int32_t mode = GetI(hdr, CCP4WordMODE);
    switch (mode) {
      case 0: l.type = TypeInt8; break;
      case 1: l.type = TypeInt16; break;
      case 2: l.type = TypeReal32; break;
      case 4: l.type = TypeCmplx32; break;
      case 6: l.type = TypeUint16; break;
      default: return static_cast<int>(y7::plug::PushFmt(h, E_IMAGEIO_FILETYPE));
    }
    r.mode = static_cast<uint32_t>(mode);
    const uint32_t nc = GetU(hdr, CCP4WordNC);
    const uint32_t nr = GetU(hdr, CCP4WordNR);
    const uint32_t ns = GetU(hdr, CCP4WordNS);
    const uint32_t nx = GetU(hdr, CCP4WordNX);
    l.attr = 0;
    // Complex data with NC equal to NX is a full transform and gets no attributes. Otherwise it
    // must be a half transform: NX of 8 and of 9 both give NC = 5, so ImageAttrOddX is needed to
    // recover the logical length.
    if (l.type == TypeCmplx32 && nc != nx) {
      if (nc != nx / 2 + 1) return static_cast<int>(ExceptionPush(E_CCP4IO_FOU));
      l.attr = ImageAttrFourier | ImageAttrSymHerm | ImageAttrSym | ((nx & 1) ? ImageAttrOddX : 0);
    }
    r.size[0] = nc;
    // Only the axes that l.dim covers are written to the record; with NR = 1 and NS = 5 the image
    // has three dimensions and a second size of 1.
    r.low[0] = GetI(hdr, CCP4WordNCSTART);
    // Sections make a volume even of one row (an x-z slab).
    l.dim = ns > 1 ? 3 : nr > 1 ? 2 : 1;
    if (l.dim >= 2) {
      r.size[1] = nr;
      r.low[1] = GetI(hdr, CCP4WordNRSTART);
    }
    if (l.dim == 3) {
      r.size[2] = ns;
      r.low[2] = GetI(hdr, CCP4WordNSSTART);
    }
    // A negative byte count would put the data inside the header.
    const int32_t nsymbt = GetI(hdr, CCP4WordNSYMBT);
    if (nsymbt < 0) return static_cast<int>(y7::plug::PushFmtMsg(h, E_IMAGEIO_HDR, ", negative NSYMBT"));
    // The symmetry bytes lie between header and samples: NSYMBT of 160 puts the data at 1184.
    // Widening before the addition avoids overflow for a large count.
    l.offset = static_cast<uint64_t>(nsymbt) + CCP4HeaderSize;
    return 0;
  }

  static void Refresh(Imageio *, Record &r) {
    // With 3 labels in use the text goes to slot 3 and NLABL becomes 4; with all slots used
    // nothing changes. r.labels itself is not advanced, so a second call rewrites the same slot
    // instead of filling another.
    if (r.labels < CCP4LabelCount) {
      WriteLabel(r.header, r.labels, y7::plug::kModifiedBy);
      SetI(r.header, CCP4WordNLABL, static_cast<int32_t>(r.labels + 1));
    }
  }
  // Returns a copy, so that Mark and Swap can alter what goes to the file while the record keeps
  // the true mode and machine byte order.
  static Image Build(Imageio *, const Record &r) {
    Image img;
    std::memcpy(img.data(), r.header, img.size());
    return img;
  }
  static void Mark(Imageio *, Image &img) { SetI(img.data(), CCP4WordMODE, CCP4ModeIncomplete); }
  static void Swap(Imageio *h, Image &img) { SwapHeader(img, y7::plug::NameIsCCP4(h)); }

  static bool StoreSize(Imageio *, Record &r, uint64_t dim, uint64_t count) {
    if (dim < 1 || dim > 3) return false;
    // Relies on the NC, NX and cell words each being three consecutive words in axis order. The
    // start index is left alone, and the cell length is reset to one unit per sample.
    const int axis = static_cast<int>(dim) - 1;
    const auto n = static_cast<int32_t>(count);
    SetI(r.header, CCP4WordNC + axis, n);
    SetI(r.header, CCP4WordNX + axis, n);
    SetF(r.header, CCP4WordCell + axis, static_cast<float>(n));
    return true;
  }
};

// Null when the extra has no handle or the handle has no record; both callers turn that into
// E_CCP4IO.
CCP4Header *Record(ImageioExtra *e) {
  return e->handle == nullptr ? nullptr : static_cast<CCP4Header *>(e->handle->priv);
}

}  // namespace

extern "C" {

int CCP4HeaderRead(Imageio *h, void *header) {
  // The buffer must hold 1024 bytes. On a failed read it returns before swapping, and the contents
  // are not to be used.
  if (int st = y7::plug::ReadBytes(h, 0, header, CCP4HeaderSize)) return st;
  if (h->flags & ImageioFlagSwap)
    SwapHeader({static_cast<unsigned char *>(header), CCP4HeaderSize}, y7::plug::NameIsCCP4(h));
  return 0;
}

int CCP4Fmt(Imageio *h) {
  // The string outlives a call, so a reason left by an earlier file would otherwise be reported
  // for this one.
  StrictReason().clear();
  const int st = y7::plug::Detect<Traits>(h);
  if (st == static_cast<int>(E_IMAGEIO_HDR) && !StrictReason().empty()) {
    // Replaces the general header error on the stack with the note. The returned status stays
    // E_IMAGEIO_HDR, so callers still see an ordinary refusal.
    ExceptionPop();
    ExceptionPushMsg(E_CORE_TEXT, StrictReason().c_str(), nullptr);
  }
  return st;
}
int CCP4New(Imageio *h) { return y7::plug::Create<Traits>(h); }
int CCP4Old(Imageio *h) { return y7::plug::Open<Traits>(h); }
int CCP4HeaderWrite(Imageio *h) { return y7::plug::HeaderWrite<Traits>(h); }
int CCP4Siz(Imageio *h, uint64_t a, uint64_t count) { return y7::plug::Resize<Traits>(h, a, count); }
int CCP4Get(Imageio *h, char *dst) { return y7::plug::GetName(h, dst); }

int CCP4Extra(Imageio *h, uint64_t, ImageioExtra *out) {
  *out = ImageioExtra{};
  out->get = CCP4ExtraGet;
  out->set = CCP4ExtraSet;
  out->set2 = CCP4ExtraSet;
  out->handle = h;
  return 0;
}

int CCP4ExtraGet(ImageioExtra *e, int kind, uint64_t *count, double *values) {
  CCP4Header *r = Record(e);
  if (r == nullptr) return E_CCP4IO;
  uint64_t n = 0;
  switch (kind) {
    case 0:
      values[0] = 1.0;
      n = 1;
      break;
    case 1: {
      const int64_t one = 1;
      // The bits of a 64-bit integer 1 are placed in the double array, so the caller must read
      // them back as int64_t; read as a double they would be a tiny number, not 1.0.
      std::memcpy(values, &one, sizeof one);
      n = 1;
      break;
    }
    case 3:
      // Needs room for five values. The first is a fixed 0, and the last is 0 for MRC, where no
      // RMS is read.
      values[0] = 0.0;
      values[1] = GetF(r->header, CCP4WordAMIN);
      values[2] = GetF(r->header, CCP4WordAMAX);
      values[3] = GetF(r->header, CCP4WordAMEAN);
      values[4] = y7::plug::NameIsCCP4(e->handle) ? GetF(r->header, CCP4WordRMS) : 0.0;
      n = 5;
      break;
    default:
      return E_IMAGEIOEXTRA_KIND;
  }
  if (count != nullptr) *count = n;
  return 0;
}

// The count is ignored: the caller must supply values up to index 3, and up to index 4 for CCP4.
// values[0] is not used. Only the record changes; the file gets the statistics at a later header
// write.
int CCP4ExtraSet(ImageioExtra *e, int kind, uint64_t, const double *values) {
  CCP4Header *r = Record(e);
  if (r == nullptr) return E_CCP4IO;
  if (kind != 3) return E_IMAGEIOEXTRA_KIND;
  SetF(r->header, CCP4WordAMIN, static_cast<float>(values[1]));
  SetF(r->header, CCP4WordAMAX, static_cast<float>(values[2]));
  SetF(r->header, CCP4WordAMEAN, static_cast<float>(values[3]));
  if (y7::plug::NameIsCCP4(e->handle)) SetF(r->header, CCP4WordRMS, static_cast<float>(values[4]));
  return 0;
}

}  // extern "C"

namespace {

// Both formats use the same functions, so each call must learn from the handle's format name which
// of the two it serves.
constexpr y7::plug::Slots kSlots{CCP4Fmt, CCP4New, CCP4Old, CCP4HeaderWrite, CCP4Siz, CCP4Extra, CCP4Get};
const ImageioFormat kCCP4Format = y7::plug::MakeFormat("CCP4", 91, kSlots);
const ImageioFormat kMRCFormat = y7::plug::MakeFormat("MRC", 90, kSlots);

const ExceptionRow kRows[] = {
    {"E_CCP4IO", "internal error (ccp4io)"},
    {"E_CCP4IO_FOU", "unsupported Fourier transform size"},
    {"E_CCP4IO_AXIS", "unsupported axis order"},
};

}  // namespace

extern "C" {

int CCP4ioModuleInit(void *) { return y7::plug::InitModule(kRows, E_CCP4IO, {&kCCP4Format, &kMRCFormat}); }

const ModuleDescriptor CCP4ioModule = y7::plug::MakeModule("ccp4io", CCP4ioModuleInit);

}  // extern "C"

// Pins the record layout: 1024 header bytes and two 32-bit words, mode and labels, put size at
// 1032; three 64-bit sizes and three 64-bit first indices then end it at 1080.
static_assert(sizeof(CCP4Header) == 1080);
static_assert(offsetof(CCP4Header, size) == 1032);
