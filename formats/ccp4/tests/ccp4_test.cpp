// The CCP4 and MRC formats through the image I/O library: header bytes of new
// files, round trips, refusals, update, resize and the statistics accessor.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ccp4_support.h"
#include "y7/ccp4.h"
#include "y7/testsupport.h"

namespace y7::ccp4test {
namespace {

namespace fs = std::filesystem;
using y7::test::ReadFile;
using y7::test::TempDir;
using y7::test::WriteFile;

// Registered at static initialisation, so the formats exist before a test asks for them;
// googletest owns the object.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

constexpr uint32_t kMap = ImageioModeMap;
constexpr uint32_t kCall = ImageioModeCall;

// The one file in dir: a file being written may stand under a temporary
// name until it is closed.
fs::path OnlyFile(const fs::path &dir) {
  std::vector<fs::path> found;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.is_regular_file()) found.push_back(e.path());
  if (found.size() != 1) throw std::runtime_error("expected one file in " + dir.string());
  return found[0];
}

// ---- Header bytes of new files -------------------------------------------------

struct GoldenCase {
  const char *format;
  bool big;
  uint32_t type;
  uint32_t attr;
  std::vector<uint64_t> size;
  std::vector<int64_t> low;  // empty: none given
  int mode;
  // The header words NC, NR, NS and NX. NX is separate from NC because for half-stored complex
  // data it holds the logical x size, not the stored one.
  int32_t nc, nr, ns, nx;
};

// Attribute 0x1A means an even logical x size, (NC - 1) * 2, and 0x1B an odd one, that value plus
// 1: NC 5 gives NX 8 or 9, and NC 129 gives 256. Missing dimensions are written as 1, as in the
// one-dimensional {7}. The last case keeps a y size of 1 between two larger sizes.
const GoldenCase kGolden[] = {
    {"CCP4", false, TypeReal32, 0, {5, 4, 3}, {-2, 0, 7}, 2, 5, 4, 3, 5},
    {"CCP4", true, TypeInt16, 0, {6, 2}, {}, 1, 6, 2, 1, 6},
    {"MRC", false, TypeInt8, 0, {7}, {}, 0, 7, 1, 1, 7},
    {"MRC", true, TypeCmplx32, 0x1A, {5, 4}, {}, 4, 5, 4, 1, 8},
    {"CCP4", false, TypeCmplx32, 0x1B, {5, 3}, {}, 4, 5, 3, 1, 9},
    {"CCP4", true, TypeCmplx32, 0x1A, {129, 2}, {0, -1}, 4, 129, 2, 1, 256},
    {"MRC", false, TypeReal32, 0, {2, 3, 4}, {1, 2, 3}, 2, 2, 3, 4, 2},
    {"CCP4", true, TypeReal32, 0, {3, 1, 2}, {}, 2, 3, 1, 2, 3},
};

// The whole expected header of a new file, its creator label aside.
std::string Expected(const GoldenCase &c, int mode) {
  // Only CCP4 headers get the MAP word and the stamp, so the first letter of the format name
  // decides. The mode is a parameter because the same case is expected first with the marker
  // 0xFFFF and after the close with its true MODE.
  HeaderBytes h = HeaderBytes::Map(c.big, c.format[0] == 'C', mode, c.nc, c.nr, c.ns, c.nx);
  // First indexes go to words 4, 5 and 6 in the order x, y, z; where none are given the words stay
  // 0.
  for (size_t i = 0; i < c.low.size(); ++i) h.Int(4 + static_cast<int>(i), c.low[i]);
  h.Int(55, 1);
  return h.str();
}

void ExpectLabel(const std::string &label, const char *prefix) {
  const std::string text = label.substr(0, label.find('\0'));
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" 2.4.1365")) << text;
  // The search starts at the end of the text, so it proves that the rest of the 80-byte label is
  // NUL and holds no leftover bytes.
  EXPECT_EQ(label.find_first_not_of('\0', text.size()), std::string::npos) << "bytes after the label text";
}

TEST(CCP4Create, HeaderBytes) {
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(std::string(c.format) + (c.big ? " big" : " little") + " " + TypeIdent(c.type));
    TempDir dir;
    const fs::path p = dir / "a.map";
    std::vector<uint64_t> size = c.size;
    std::vector<int64_t> low = c.low;
    const ImageMeta meta{size.size(), size.data(), low.empty() ? nullptr : low.data(), c.type, c.attr};
    Imageio *h = Create(p, meta, c.format, c.big);
    ASSERT_NE(h, nullptr) << PopAll();

    // The first header, written at create, carries the incomplete marker.
    const std::string first = ReadFile(OnlyFile(dir.path()));
    ASSERT_GE(first.size(), 1024u);
    const std::string want = Expected(c, 0xFFFF);
    // The comparison leaves out bytes 224 to 303, the creator label, whose text varies. The 720
    // bytes from 304 on are the other nine labels, which must be zero.
    EXPECT_EQ(first.substr(0, 224), want.substr(0, 224));
    EXPECT_EQ(first.substr(304, 720), want.substr(304, 720));
    ExpectLabel(first.substr(224, 80), " created  by ");

    const std::vector<unsigned char> data = Pattern(c.type, h->count);
    ASSERT_EQ(ImageioWrite(h, 0, h->count, data.data()), 0) << PopAll();
    ASSERT_EQ(ImageioClose(h), 0) << PopAll();

    // The final header: the true MODE; statistics are the library's business.
    const std::string last = ReadFile(p);
    // The size has to match exactly: 1024 bytes of header followed directly by the elements, with
    // no extended header and no padding at the end.
    ASSERT_EQ(last.size(), 1024 + data.size());
    const std::string done = Expected(c, c.mode);
    for (int w = 0; w < 256; ++w) {
      // Words 19 to 21 and 54 are the statistics, and words 56 to 75 are the 80 bytes of the first
      // label. The label is compared below with the one written at create, since the close must
      // not change it.
      if ((w >= 19 && w <= 21) || w == 54 || (w >= 56 && w < 76)) continue;
      EXPECT_EQ(Word(last, w, c.big), Word(done, w, c.big)) << "word " << w;
    }
    EXPECT_EQ(last.substr(224, 80), first.substr(224, 80));
  }
}

// ---- Round trips -----------------------------------------------------------------

struct TripType {
  uint32_t type;
  uint32_t attr;
};

// Writes and reads back 2 formats * 5 types * 3 shapes * 2 byte orders * 2 access modes = 120
// files, each in its own directory.
TEST(CCP4RoundTrip, TypesDimsOrdersMapping) {
  const TripType types[] = {{TypeInt8, 0}, {TypeInt16, 0}, {TypeReal32, 0}, {TypeCmplx32, 0x1A}, {TypeCmplx32, 0x1B}};
  const std::vector<std::vector<uint64_t>> shapes = {{9}, {4, 3}, {3, 5, 2}};
  for (const char *format : {"CCP4", "MRC"})
    for (const TripType &t : types)
      for (const auto &shape : shapes)
        for (bool big : {false, true})
          for (uint32_t cap : {kMap, kCall}) {
            SCOPED_TRACE(std::string(format) + " " + TypeIdent(t.type) + " dim " + std::to_string(shape.size()) +
                         (big ? " big" : " little") + (cap == kMap ? " mapped" : " by call"));
            TempDir dir;
            const fs::path p = dir / "r.map";
            std::vector<uint64_t> size = shape;
            std::vector<int64_t> low(shape.size());
            // The first indexes are -2, 1 and 4, so a negative one is covered and no two
            // dimensions can be exchanged unnoticed.
            for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<int64_t>(i) * 3 - 2;
            const ImageMeta meta{size.size(), size.data(), low.data(), t.type, t.attr};
            // For a file in the foreign byte order Create drops the mapping request and writes by
            // call, so there the two access modes differ only in how the file is read.
            Imageio *w = Create(p, meta, format, big, cap);
            ASSERT_NE(w, nullptr) << PopAll();
            const std::vector<unsigned char> data = Pattern(t.type, w->count);
            ASSERT_EQ(ImageioWrite(w, 0, w->count, data.data()), 0) << PopAll();
            ASSERT_EQ(ImageioClose(w), 0) << PopAll();

            ImageMeta got{};
            // Access by call is allowed beside mapping because data that need swapping are not
            // mapped.
            Imageio *r = Open(p, &got, cap == kMap ? kMap | kCall : cap);
            ASSERT_NE(r, nullptr) << PopAll();
            EXPECT_EQ(got.dim, shape.size());
            for (size_t i = 0; i < shape.size(); ++i) {
              EXPECT_EQ(got.size[i], shape[i]);
              EXPECT_EQ(got.low[i], low[i]);
            }
            EXPECT_EQ(got.type, t.type);
            // The file has no field for the attribute; it has to be recovered from NC and NX. With
            // a stored x size of 4, NX 6 gives 0x1A and NX 7 gives 0x1B, and both have NX / 2 + 1
            // = 4.
            EXPECT_EQ(got.attr, t.attr);
            ImageioInfo info{};
            ASSERT_EQ(ImageioGetMeta(r, &info), 0);
            EXPECT_EQ(std::string(info.format, strnlen(info.format, 16)), format);
            EXPECT_EQ(info.byteorder, big ? 'B' : 'L');
            std::vector<unsigned char> back(data.size());
            ASSERT_EQ(ImageioRead(r, 0, r->count, back.data()), 0) << PopAll();
            EXPECT_EQ(back, data);
            ASSERT_EQ(ImageioClose(r), 0) << PopAll();

            // The stored elements are in the file's byte order.
            const std::string file = ReadFile(p);
            // Complex values are swapped part by part, so the unit compared is one 4-byte
            // component and not the 8-byte element. Reversing the whole element would also
            // exchange the real and imaginary parts.
            const size_t comp = TypeSize(t.type) / TypeComponents(t.type);
            const std::string raw = file.substr(1024, comp);
            std::string host(reinterpret_cast<const char *>(data.data()), comp);
            if (big != kHostBig) std::reverse(host.begin(), host.end());
            EXPECT_EQ(raw, host);
          }
}

TEST(CCP4Create, Refusals) {
  struct Case {
    const char *what;
    uint32_t type;
    uint32_t attr;
    std::vector<uint64_t> size;
    std::vector<int64_t> low;
    uint32_t code;
  };
  // The largest size accepted in a dimension is 2^28 - 1, and for half-stored data the logical
  // size counts. A stored 0x08000001 means 2 * 0x08000000 = 2^28 and is refused, 0x40000002 means
  // 0x80000002, beyond int32, and a stored 1 means a logical 0, which has its own error code.
  const Case cases[] = {
      {"uint16 not creatable", TypeUint16, 0, {4}, {}, E_IMAGEIO_TYPE},
      {"uint8 not creatable", TypeUint8, 0, {4}, {}, E_IMAGEIO_TYPE},
      {"four dimensions", TypeReal32, 0, {2, 2, 2, 2}, {}, E_IMAGEIO_DIM},
      {"complex without Fourier bit", TypeCmplx32, 0x0A, {4}, {}, E_IMAGEIO_FOU},
      {"complex without symmetry", TypeCmplx32, 0x10, {4}, {}, E_IMAGEIO_SYM},
      {"real with Fourier bit", TypeReal32, 0x10, {4}, {}, E_IMAGEIO_FOU},
      {"size beyond int32", TypeInt8, 0, {0x80000000ull}, {}, E_IMAGEIO_SIZE},
      {"half-stored x size beyond int32", TypeCmplx32, 0x1A, {0x40000002ull}, {}, E_IMAGEIO_SIZE},
      // Sizes the detection would not take again.
      {"x size 2^28", TypeInt8, 0, {0x10000000ull}, {}, E_IMAGEIO_SIZE},
      {"y size 2^28", TypeInt8, 0, {1, 0x10000000ull}, {}, E_IMAGEIO_SIZE},
      {"z size 2^28", TypeInt8, 0, {1, 1, 0x10000000ull}, {}, E_IMAGEIO_SIZE},
      {"half-stored logical x size 2^28", TypeCmplx32, 0x1A, {0x08000001ull}, {}, E_IMAGEIO_SIZE},
      {"half-stored logical x size 0", TypeCmplx32, 0x1A, {1, 4}, {}, E_CCP4IO_FOU},
      {"first index beyond int32", TypeInt8, 0, {4, 4}, {0, int64_t{1} << 31}, E_IMAGEIO_SIZE},
      {"first index below int32", TypeInt8, 0, {4}, {-(int64_t{1} << 31) - 1}, E_IMAGEIO_SIZE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<uint64_t> size = c.size;
    std::vector<int64_t> low = c.low;
    const ImageMeta meta{size.size(), size.data(), low.empty() ? nullptr : low.data(), c.type, c.attr};
    ImageioParam param = ImageioParamDefault;
    param.format = "CCP4";
    Imageio *h = ImageioCreate((dir / "x.map").c_str(), &meta, &param);
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) ImageioClose(h);
    // PopAll also empties the error stack, so the code of one refusal cannot be mistaken for that
    // of the next case.
    EXPECT_EQ(PopAll(), c.code);
    // A refused create must leave nothing under the requested name.
    EXPECT_FALSE(fs::exists(dir / "x.map"));
  }
}

TEST(CCP4Create, OddBitIsFree) {
  // A create request that differs from the wanted attribute only in the odd-size bit.
  TempDir dir;
  uint64_t size[] = {4, 4};
  const ImageMeta meta{2, size, nullptr, TypeCmplx32, 0x1B};
  Imageio *h = Create(dir / "o.map", meta, "CCP4", kHostBig);
  ASSERT_NE(h, nullptr) << PopAll();
  // The request passed no first indexes, and the library has to report them as 0.
  EXPECT_EQ(h->meta.low[0], 0);
  EXPECT_EQ(h->meta.low[1], 0);
  ImageioDel(h);
  EXPECT_EQ(ImageioClose(h), 0);
}

// ---- Reading files written elsewhere -----------------------------------------------

struct FileCase {
  // A hand-made file and the outcome of opening it. The data_bytes zero bytes follow the header,
  // so each case controls how much data the file really holds.
  const char *what;
  HeaderBytes header;
  size_t data_bytes;
  const char *format;  // NULL: detect
  uint32_t code;       // 0: opens
};

std::vector<FileCase> FileCases() {
  std::vector<FileCase> v;
  // The sound header: 4 * 3 real32 values in 48 bytes. The cases below change a field or two of
  // such a header, so the code they expect points at that change.
  v.push_back({"complete little-endian CCP4", HeaderBytes::Map(false, true, 2, 4, 3, 1, 4), 48, nullptr, 0});
  v.push_back({"incomplete marker", HeaderBytes::Map(false, true, 0xFFFF, 4, 3, 1, 4), 48, nullptr,
               E_IMAGEIO_INCOMPLETE});
  v.push_back({"incomplete marker, big-endian MRC", HeaderBytes::Map(true, false, 0xFFFF, 4, 3, 1, 4), 48, "MRC",
               E_IMAGEIO_INCOMPLETE});
  v.push_back({"MODE 3", HeaderBytes::Map(false, true, 3, 4, 3, 1, 4), 96, nullptr, E_IMAGEIO_FILETYPE});
  v.push_back({"MODE 5", HeaderBytes::Map(false, false, 5, 4, 3, 1, 4), 96, "MRC", E_IMAGEIO_FILETYPE});
  {
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    h.Int(16, 2);
    h.Int(17, 1);
    v.push_back({"axis order 2 1 3", h, 48, nullptr, E_CCP4IO_AXIS});
  }
  // NX 9 allows NC 9 for full storage or 9 / 2 + 1 = 5 for half storage; NC 4 is neither.
  v.push_back({"complex with NC neither NX nor NX/2+1", HeaderBytes::Map(false, true, 4, 4, 3, 1, 9), 96, nullptr,
               E_CCP4IO_FOU});
  {
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    h.Int(23, -8);
    v.push_back({"negative NSYMBT", h, 48, nullptr, E_IMAGEIO_HDR});
  }
  {
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    // The data would begin at 1024 + 4096 = 5120, while the file ends at 1024 + 48 = 1072.
    h.Int(23, 4096);
    v.push_back({"data offset past the end", h, 48, nullptr, E_IMAGEIO_HDR});
  }
  {
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    // The header has room for 10 labels of 80 bytes, so a count of 11 would reach past its end.
    h.Int(55, 11);
    v.push_back({"eleven labels", h, 48, "CCP4", E_IMAGEIO_HDR});
  }
  {
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    // The same bytes have two outcomes: refused when the format is named CCP4, opened when the
    // format is left to detection.
    h.Real(54, -1.0f);
    // The byte order of a named format still comes from its detection.
    v.push_back({"negative RMS named CCP4", h, 48, "CCP4", E_IMAGEIO_HDR});
    v.push_back({"negative RMS detected", h, 48, nullptr, 0});
  }
  // Map copies the row count to NY and to the second cell length as well, so all three are 0 here.
  v.push_back({"zero rows", HeaderBytes::Map(false, true, 2, 4, 0, 1, 4), 48, "MRC", E_IMAGEIO_HDR});
  return v;
}

// Opens each file in turn and, for a refusal, compares the top error code as well, so a file that
// is refused for another reason does not pass.
TEST(CCP4Open, HeaderCases) {
  for (const FileCase &c : FileCases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "f.map";
    WriteFile(p, c.header.str() + std::string(c.data_bytes, '\0'));
    ImageMeta meta{};
    Imageio *h = Open(p, &meta, 0, c.format);
    if (c.code == 0) {
      EXPECT_NE(h, nullptr) << PopAll();
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(PopAll(), c.code);
    }
    if (h != nullptr) ImageioClose(h);
  }
}

TEST(CCP4Open, Detection) {
  struct Case {
    const char *what;
    HeaderBytes header;
    const char *format;
    char order;
    uint32_t attr;
    uint64_t dim;
  };
  std::vector<Case> cases;
  cases.push_back({"MAP and stamp: CCP4", HeaderBytes::Map(false, true, 2, 4, 3, 2, 4), "CCP4", 'L', 0, 3});
  cases.push_back({"no MAP: MRC", HeaderBytes::Map(false, false, 2, 4, 3, 2, 4), "MRC", 'L', 0, 3});
  cases.push_back({"big-endian CCP4", HeaderBytes::Map(true, true, 1, 4, 3, 2, 4), "CCP4", 'B', 0, 3});
  cases.push_back({"big-endian MRC", HeaderBytes::Map(true, false, 2, 4, 3, 2, 4), "MRC", 'B', 0, 3});
  // The number of dimensions follows the last size above 1, not the count of such sizes. NR 1 with
  // NS 5 therefore stays three-dimensional; treated as fewer dimensions, the slab would lose its
  // sections.
  cases.push_back({"NR 1, NS 5: x-z slab", HeaderBytes::Map(false, true, 2, 4, 1, 5, 4), "CCP4", 'L', 0, 3});
  cases.push_back({"NR 1, NS 1: one dimension", HeaderBytes::Map(false, true, 2, 4, 1, 1, 4), "CCP4", 'L', 0, 1});
  cases.push_back({"NR 3, NS 1: two dimensions", HeaderBytes::Map(false, false, 2, 4, 3, 1, 4), "MRC", 'L', 0, 2});
  // Both NX 9 and NX 8 give NX / 2 + 1 = 5 columns, so the parity of NX alone tells the odd
  // attribute 0x1B from the even 0x1A. When NX equals NC, the data are complete and the attribute
  // is 0.
  cases.push_back({"NX 9 NC 5: half-stored odd", HeaderBytes::Map(false, true, 4, 5, 3, 1, 9), "CCP4", 'L', 0x1B, 2});
  cases.push_back({"NX 8 NC 5: half-stored even", HeaderBytes::Map(false, true, 4, 5, 3, 1, 8), "CCP4", 'L', 0x1A, 2});
  cases.push_back({"NX = NC: full complex", HeaderBytes::Map(false, true, 4, 9, 3, 1, 9), "CCP4", 'L', 0, 2});
  cases.push_back({"MODE 6: uint16", HeaderBytes::Map(true, true, 6, 4, 3, 1, 4), "CCP4", 'B', 0, 2});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "d.map";
    // The 480 zero bytes are enough for the largest case, 9 * 3 complex values in 216 bytes. The
    // surplus behind the data must not stop a file from opening.
    WriteFile(p, c.header.str() + std::string(4 * 3 * 5 * 8, '\0'));
    ImageMeta meta{};
    Imageio *h = Open(p, &meta);
    ASSERT_NE(h, nullptr) << PopAll();
    ImageioInfo info{};
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(std::string(info.format, strnlen(info.format, 16)), c.format);
    EXPECT_EQ(info.byteorder, c.order);
    EXPECT_EQ(meta.attr, c.attr);
    EXPECT_EQ(meta.dim, c.dim);
    EXPECT_EQ(ImageioClose(h), 0);
  }
}

TEST(CCP4Open, StrictChecksOnlyWhenDetecting) {
  // Fields that only the strict check looks at: a file that fails them is not
  // recognised, but opens when its format is named.
  struct Case {
    const char *what;
    // The word to spoil. Depending on is_real it receives either the real or the integer field,
    // and the other field is ignored.
    int word;
    float real;
    int32_t integer;
    bool is_real;
  };
  // Words 10 to 12 are the cell lengths and 13 to 15 the angles. NaN needs its own case because
  // every ordered comparison with it is false, so a test for "too small or too large" alone would
  // let it through. The repeated axis makes the order 1, 2, 1.
  const Case cases[] = {
      {"angle 180", 13, 180.0f, 0, true},
      {"negative cell length", 11, -3.0f, 0, true},
      {"tiny cell length", 12, 1e-7f, 0, true},
      {"NaN angle", 15, std::numeric_limits<float>::quiet_NaN(), 0, true},
      {"NY 0", 8, 0, 0, false},
      {"axis repeated", 18, 0, 1, false},
      {"space group 65536", 22, 0, 65536, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "s.map";
    HeaderBytes h = HeaderBytes::Map(false, true, 2, 4, 3, 1, 4);
    if (c.is_real)
      h.Real(c.word, c.real);
    else
      h.Int(c.word, c.integer);
    WriteFile(p, h.str() + std::string(48, '\0'));
    ImageMeta meta{};
    Imageio *d = Open(p, &meta);
    EXPECT_EQ(d, nullptr) << "recognised";
    if (d != nullptr) ImageioClose(d);
    // Drops the errors of the failed detection, so that a message from the named open below shows
    // only its own.
    PopAll();
    if (c.word == 18) continue;  // the open itself refuses the axis order
    Imageio *n = Open(p, &meta, 0, "CCP4");
    EXPECT_NE(n, nullptr) << PopAll();
    if (n != nullptr) ImageioClose(n);
  }
}

TEST(CCP4Open, UnfinishedFileIsRefused) {
  // A file whose writer has not closed it still carries MODE 0xFFFF.
  TempDir dir;
  const fs::path p = dir / "u.map";
  uint64_t size[] = {4, 4};
  const ImageMeta meta{2, size, nullptr, TypeReal32, 0};
  Imageio *w = Create(p, meta, "CCP4", kHostBig);
  ASSERT_NE(w, nullptr) << PopAll();
  const std::vector<unsigned char> data = Pattern(TypeReal32, 16);
  ASSERT_EQ(ImageioWrite(w, 0, 16, data.data()), 0);
  ImageMeta got{};
  // The writer is still open, so the file is looked up with OnlyFile instead of being opened as p.
  // The format is named, which shows that the marker stops even an open without detection.
  EXPECT_EQ(Open(OnlyFile(dir.path()), &got, 0, "CCP4"), nullptr);
  EXPECT_EQ(PopAll(), E_IMAGEIO_INCOMPLETE);
  // The close replaces the marker with the true MODE and puts the file at its final name, so from
  // here on p can be opened.
  ASSERT_EQ(ImageioClose(w), 0);
  Imageio *r = Open(p, &got);
  ASSERT_NE(r, nullptr) << PopAll();
  EXPECT_EQ(ImageioClose(r), 0);
}

// The data need 8 * 8 * 4 = 256 bytes, so the open itself must fail; a mapping accepted here would
// end before the last elements. The test asks only that some error code is left, not which one.
TEST(CCP4Open, TruncatedFileIsRefused) {
  // The header asks for 8 x 8 real32 values; the file holds 100 bytes of them.
  for (uint32_t cap : {kMap, kCall}) {
    SCOPED_TRACE(cap == kMap ? "mapped" : "by call");
    TempDir dir;
    const fs::path p = dir / "t.map";
    WriteFile(p, HeaderBytes::Map(false, true, 2, 8, 8, 1, 8).str() + std::string(100, '\0'));
    ImageMeta meta{};
    Imageio *h = Open(p, &meta, cap);
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) ImageioClose(h);
    EXPECT_NE(PopAll(), 0u);
  }
}

// ---- Update, resize and statistics ---------------------------------------------------

TEST(CCP4Update, MarkerWhileOpenAndModifierLabel) {
  // Follows one int16 file of 3 x 2 elements, 12 bytes, through open for update, write, resize and
  // close, and looks at the header bytes on disk both while the file is open and afterwards.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "little");
    TempDir dir;
    const fs::path p = dir / "m.map";
    HeaderBytes h = HeaderBytes::Map(big, true, 1, 3, 2, 1, 3);
    h.Int(55, 1);
    h.Raw(224, "first label");
    WriteFile(p, h.str() + std::string(12, '\0'));
    ImageMeta meta{};
    ImageioParam param = ImageioParamDefault;
    Imageio *u = ImageioOpenReadWrite(p.c_str(), &meta, &param);
    ASSERT_NE(u, nullptr) << PopAll();
    // An update works on the file itself, so the header can be read at p while the handle is open.
    // It already holds the marker, which keeps readers away from a half-changed file.
    std::string now = ReadFile(p);
    EXPECT_EQ(Word(now, 3, big), 0xFFFFu);
    EXPECT_EQ(Word(now, 55, big), 2u);
    // Compares 12 bytes, the 11 letters and the NUL after them, so text appended to the old label
    // would be noticed.
    EXPECT_EQ(now.substr(224, 12), std::string("first label\0", 12));
    // The second label starts at 224 + 80 = 304. The modifier takes the first free slot and leaves
    // the label before it alone.
    ExpectLabel(now.substr(304, 80), " modified by ");
    const int16_t values[] = {1, -2, 3, -4, 5, -6};
    ASSERT_EQ(ImageioWrite(u, 0, 6, values), 0) << PopAll();
    // The resize acts on the last dimension, here y, and turns 3 x 2 into 3 x 3. NR and NY follow,
    // and the second cell length goes from 2 to 3, so the spacing of one unit per row is kept.
    ASSERT_EQ(ImageioResize(u, 3), 0) << PopAll();
    ASSERT_EQ(ImageioClose(u), 0) << PopAll();
    now = ReadFile(p);
    EXPECT_EQ(Word(now, 3, big), 1u);
    EXPECT_EQ(Word(now, 1, big), 3u);  // NR
    EXPECT_EQ(Word(now, 8, big), 3u);  // NY
    EXPECT_EQ(std::bit_cast<float>(Word(now, 11, big)), 3.0f);
    EXPECT_EQ(Word(now, 55, big), 2u);
    // MAP is text, so its bytes are the same in either byte order; both sides are read with the
    // same fixed order to compare them as they stand.
    EXPECT_EQ(Word(now, 52, false), Word(h.str(), 52, false)) << "MAP is not swapped";
    EXPECT_EQ(now.substr(212, 4), h.str().substr(212, 4)) << "the stamp is kept";
    ImageMeta again{};
    Imageio *r = Open(p, &again);
    ASSERT_NE(r, nullptr) << PopAll();
    EXPECT_EQ(again.size[1], 3u);
    int16_t back[6] = {};
    // Reads the two rows written before the resize. The contents of the added third row are not
    // checked.
    ASSERT_EQ(ImageioRead(r, 0, 6, back), 0) << PopAll();
    EXPECT_EQ(std::vector<int16_t>(back, back + 6), std::vector<int16_t>(values, values + 6));
    ImageioClose(r);
  }
}

TEST(CCP4Update, TenLabelsGetNoModifier) {
  TempDir dir;
  const fs::path p = dir / "ten.map";
  HeaderBytes h = HeaderBytes::Map(false, true, 2, 2, 2, 1, 2);
  h.Int(55, 10);
  WriteFile(p, h.str() + std::string(16, '\0'));
  ImageMeta meta{};
  ImageioParam param = ImageioParamDefault;
  Imageio *u = ImageioOpenReadWrite(p.c_str(), &meta, &param);
  ASSERT_NE(u, nullptr) << PopAll();
  ASSERT_EQ(ImageioClose(u), 0);
  const std::string now = ReadFile(p);
  EXPECT_EQ(Word(now, 55, false), 10u);
  // With NLABL 10 there is no free slot. All 10 * 80 = 800 label bytes must still be zero, so the
  // modifier text may neither replace a label nor be written past the last one.
  EXPECT_EQ(now.substr(224, 800), std::string(800, '\0'));
}

// AMIN, AMAX, AMEAN and RMS as they stand in a file of the given byte order.
std::vector<float> Statistics(const fs::path &p, bool big) {
  const std::string file = ReadFile(p);
  std::vector<float> v;
  for (int w : {19, 20, 21, 54}) v.push_back(std::bit_cast<float>(Word(file, w, big)));
  return v;
}

// The statistics that the close puts into the header, in both byte orders:
// for a new file, and after an update in place of a file that already had
// statistics. MRC files keep the RMS word they had.
TEST(CCP4Statistics, BothByteOrdersAfterCloseAndUpdate) {
  for (const char *format : {"CCP4", "MRC"})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(format) + (big ? " big" : " little"));
      const bool ccp4 = format[0] == 'C';
      TempDir dir;
      const fs::path p = dir / "s.map";
      std::vector<uint64_t> size = {2, 2};
      const ImageMeta meta{size.size(), size.data(), nullptr, TypeReal32, 0};
      Imageio *w = Create(p, meta, format, big);
      ASSERT_NE(w, nullptr) << PopAll();
      const float first[] = {-1, 3, -1, 3};
      ASSERT_EQ(ImageioWrite(w, 0, 4, first), 0) << PopAll();
      ASSERT_EQ(ImageioClose(w), 0) << PopAll();
      // The mean is 4 / 4 = 1 and each value lies 2 from it, hence a deviation of 2. A new MRC
      // file has RMS 0 because its header starts with 0 there and the close leaves the word alone.
      EXPECT_EQ(Statistics(p, big), (std::vector<float>{-1, 3, 1, ccp4 ? 2.0f : 0.0f}));

      // The second part replaces the file with a hand-built row of 4 values whose header already
      // has statistics. Its RMS of 2 lets the check below tell a kept word from one reset to 0.
      HeaderBytes h = HeaderBytes::Map(big, ccp4, 2, 4, 1, 1, 4);
      h.Real(19, -1);
      h.Real(20, 3);
      h.Real(21, 1);
      h.Real(54, 2);
      std::string data(16, '\0');
      for (int i = 0; i < 4; ++i) {
        // A throw-away header serves as the byte-order converter: the value is stored as its word
        // 0 and the first 4 bytes are copied into the data.
        HeaderBytes one(big);
        one.Real(0, first[i]);
        data.replace(static_cast<size_t>(i) * 4, 4, one.str().substr(0, 4));
      }
      WriteFile(p, h.str() + data);
      ImageMeta got{};
      ImageioParam param = ImageioParamDefault;
      param.format = format;
      Imageio *u = ImageioOpenReadWrite(p.c_str(), &got, &param);
      ASSERT_NE(u, nullptr) << PopAll();
      const float second[] = {10000, 30000};
      ASSERT_EQ(ImageioWrite(u, 1, 2, second), 0) << PopAll();
      ASSERT_EQ(ImageioClose(u), 0) << PopAll();
      // Now -1, 10000, 30000, 3: the deviation is the square root of 149990002.25.
      EXPECT_EQ(Statistics(p, big), (std::vector<float>{-1, 30000, 10000.5f, ccp4 ? 12247.041f : 2.0f}));
    }
}

using ExtraFn = int (*)(Imageio *, uint64_t, ImageioExtra *);
using GetFn = int (*)(Imageio *, char *);

// Calls the plug-in's statistics accessor directly, first through a live handle and then through a
// record without one, for both formats.
TEST(CCP4Extra, Accessor) {
  auto extra = reinterpret_cast<ExtraFn>(PluginSymbol("CCP4Extra"));
  for (const char *format : {"CCP4", "MRC"}) {
    SCOPED_TRACE(format);
    const bool ccp4 = format[0] == 'C';
    TempDir dir;
    const fs::path p = dir / "s.map";
    WriteFile(p, HeaderBytes::Map(false, ccp4, 2, 2, 2, 1, 2).str() + std::string(16, '\0'));
    ImageMeta meta{};
    ImageioParam param = ImageioParamDefault;
    param.format = format;
    Imageio *u = ImageioOpenReadWrite(p.c_str(), &meta, &param);
    ASSERT_NE(u, nullptr) << PopAll();
    ImageioExtra e{};
    ASSERT_EQ(extra(u, 0, &e), 0);
    EXPECT_EQ(e.handle, u);
    EXPECT_EQ(e.set, e.set2);
    // Apart from the handle and the functions, the checked words of the record must stay 0.
    EXPECT_EQ(e.w0 | e.w1 | e.w3 | e.w4 | e.w5 | e.w6, 0u);

    const double stats[5] = {0, -1.5, 7.25, 2.0, 0.75};
    ASSERT_EQ(e.set(&e, 3, 0, stats), 0);
    // The buffer has one element more than the five that kind 3 writes. Filled with 9, it shows a
    // write past the reported count.
    double got[6] = {9, 9, 9, 9, 9, 9};
    uint64_t count = 0;
    ASSERT_EQ(e.get(&e, 3, &count, got), 0);
    EXPECT_EQ(count, 5u) << "reports every value it writes";
    EXPECT_EQ(got[0], 0.0);
    EXPECT_EQ(got[1], -1.5);
    EXPECT_EQ(got[2], 7.25);
    EXPECT_EQ(got[3], 2.0);
    // RMS is stored for CCP4 alone: for MRC the set ignores the fifth value and the get reports 0
    // in its place.
    EXPECT_EQ(got[4], ccp4 ? 0.75 : 0.0);
    EXPECT_EQ(got[5], 9.0) << "nothing beyond the reported count";

    ASSERT_EQ(e.get(&e, 0, &count, got), 0);
    EXPECT_EQ(got[0], 1.0);
    EXPECT_EQ(count, 1u);
    // The count pointer may be null. Kind 1 answers with an int64 in the same 8 bytes that hold a
    // double for kind 0, so the value is copied out bit by bit instead of being converted.
    ASSERT_EQ(e.get(&e, 1, nullptr, got), 0);
    int64_t one = 0;
    std::memcpy(&one, got, sizeof one);
    EXPECT_EQ(one, 1);
    // The accepted kinds differ by direction: get refuses kind 2, and set refuses kind 0, which
    // get accepts.
    EXPECT_EQ(e.get(&e, 2, &count, got), static_cast<int>(E_IMAGEIOEXTRA_KIND));
    EXPECT_EQ(e.set(&e, 0, 0, stats), static_cast<int>(E_IMAGEIOEXTRA_KIND));
    EXPECT_EQ(ExceptionGet(1), 0u) << "accessor codes are not pushed";

    ASSERT_EQ(ImageioClose(u), 0) << PopAll();
    const std::string file = ReadFile(p);
    // No data were written through this handle, so the close stores the values that were set.
    // Statistics computed from the all-zero data would be 0 instead.
    EXPECT_EQ(std::bit_cast<float>(Word(file, 19, false)), -1.5f);
    EXPECT_EQ(std::bit_cast<float>(Word(file, 20, false)), 7.25f);
    EXPECT_EQ(std::bit_cast<float>(Word(file, 21, false)), 2.0f);
    EXPECT_EQ(std::bit_cast<float>(Word(file, 54, false)), ccp4 ? 0.75f : 0.0f);

    // A record without a handle must make both functions return an error code instead of reading
    // through the null pointer.
    ImageioExtra none{};
    none.get = e.get;
    none.set = e.set;
    EXPECT_EQ(none.get(&none, 3, &count, got), static_cast<int>(E_CCP4IO));
    EXPECT_EQ(none.set(&none, 3, 0, stats), static_cast<int>(E_CCP4IO));
  }
}

TEST(CCP4Module, DescriptorsAndErrorTable) {
  const auto *d = static_cast<const ModuleDescriptor *>(PluginSymbol("CCP4ioModule"));
  EXPECT_STREQ(d->name, "ccp4io");
  EXPECT_STREQ(d->version, "2.4.1365");
  EXPECT_STREQ(d->notice, CoreNotice);
  EXPECT_STREQ(d->builddate, "201511121142");
  EXPECT_EQ(reinterpret_cast<void *>(d->init), PluginSymbol("CCP4ioModuleInit"));
  EXPECT_EQ(d->reserved1, nullptr);
  EXPECT_EQ(d->reserved2, nullptr);
  EXPECT_EQ(d->init(nullptr), 0) << "the hook may run again";
  const char *const messages[] = {"internal error (ccp4io)", "unsupported Fourier transform size",
                                  "unsupported axis order"};
  for (uint32_t i = 0; i < 3; ++i) {
    // The table is indexed by the offset from E_CCP4IO: 0 is the internal error, 1 the transform
    // size and 2 the axis order.
    ExceptionPush(E_CCP4IO + i);
    std::string text;
    // The callback is a plain function pointer and cannot capture, so it reaches text through the
    // data pointer given to ExceptionReport. It is unregistered again within the same turn, before
    // text goes out of scope.
    ExceptionReportRegister([](uint32_t, uint64_t, const char *message, void *data) {
      *static_cast<std::string *>(data) = message;
    });
    ExceptionReport(&text);
    ExceptionReportRegister(nullptr);
    EXPECT_EQ(text, messages[i]);
  }

  // Both formats use the same slots; they differ in name and priority.
  for (const auto &[name, priority] : {std::pair{"CCP4", 91u}, std::pair{"MRC", 90u}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    uint64_t size[] = {2, 2};
    const ImageMeta meta{2, size, nullptr, TypeReal32, 0};
    Imageio *h = Create(dir / "d.map", meta, name, kHostBig);
    ASSERT_NE(h, nullptr) << PopAll();
    // The format record is reached through an open handle, so these are the slots the library
    // really uses for a file of that name.
    const ImageioFormat *f = h->format;
    EXPECT_STREQ(f->name, name);
    EXPECT_EQ(f->reserved1, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(f->fmt), PluginSymbol("CCP4Fmt"));
    EXPECT_EQ(reinterpret_cast<void *>(f->new_), PluginSymbol("CCP4New"));
    EXPECT_EQ(reinterpret_cast<void *>(f->old), PluginSymbol("CCP4Old"));
    // Slots with no code of their own in the plug-in point to the library's default functions. The
    // dynamic linker gives such a function one address in the whole process, so the pointers can
    // be compared.
    EXPECT_EQ(reinterpret_cast<void *>(f->fls), reinterpret_cast<void *>(&ImageioFls));
    EXPECT_EQ(reinterpret_cast<void *>(f->hdrwrite), PluginSymbol("CCP4HeaderWrite"));
    EXPECT_EQ(reinterpret_cast<void *>(f->fin), reinterpret_cast<void *>(&ImageioFin));
    EXPECT_EQ(reinterpret_cast<void *>(f->siz), PluginSymbol("CCP4Siz"));
    EXPECT_EQ(reinterpret_cast<void *>(f->mmapadr), reinterpret_cast<void *>(&ImageioMmapAdr));
    EXPECT_EQ(reinterpret_cast<void *>(f->extra), PluginSymbol("CCP4Extra"));
    EXPECT_EQ(reinterpret_cast<void *>(f->get), PluginSymbol("CCP4Get"));
    EXPECT_EQ(f->reserved2, nullptr);
    EXPECT_EQ(f->abi, 46u);
    EXPECT_EQ(f->priority, priority);
    ImageioDel(h);
    EXPECT_EQ(ImageioClose(h), 0);
  }
}

TEST(CCP4Get, NameAlwaysTerminated) {
  auto get = reinterpret_cast<GetFn>(PluginSymbol("CCP4Get"));
  struct Case {
    const char *name;
    const char *want;
  };
  // The third name has 16 letters, one more than fits beside the terminator, and must come back
  // cut to 15.
  const Case cases[] = {{"CCP4", "CCP4"}, {"MRC", "MRC"}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"}};
  for (const Case &c : cases) {
    // The handle and the format are built by hand with nothing set but the name, so CCP4Get must
    // not need anything else from them.
    ImageioFormat f{};
    f.name = c.name;
    Imageio h{};
    h.format = &f;
    char dst[17];
    // All 17 bytes start as 'x'. Byte 15 must become NUL even for a short name, and byte 16, which
    // lies behind the 16-byte field, must remain untouched.
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(get(&h, dst), 0);
    EXPECT_STREQ(dst, c.want);
    EXPECT_EQ(dst[15], '\0');
    EXPECT_EQ(dst[16], 'x') << "writes at most 16 bytes";
  }
}

}  // namespace
}  // namespace y7::ccp4test
