// The SUPRIM plug-in through the image I/O library: files written by an
// outside writer (Python's struct) read back value for value, files written
// by the plug-in decoded by the outside reader, detection limits, the
// incomplete marker, update, resize, the trace labels and damaged files.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "plugtest.h"
#include "y7/io.h"
#include "y7/suprimio.h"

namespace {

using namespace y7::plugtest;
namespace fs = std::filesystem;

// The script packs without padding, so the layout is fixed: one byte, nine 32-bit words at 1 (rows
// before columns), 128 parameter words at 37 with the slices in parameter 11, and the trace at 37
// + 512 = 549. A trace group is a count n followed by n + 2 length-prefixed entries, and a count
// of 0 ends the trace, so a group needs at least three entries. An integer entry is written as
// that length with that many 'x' bytes; a negative one gives the bare length word, which is how
// damaged traces are made.
constexpr const char kPy[] = R"(
import struct, sys
SUP = {'uint8': (1, 1, 'B'), 'real32': (2, 4, 'f'), 'complex32': (3, 8, 'f'),
       'int16': (5, 2, 'h'), 'rgb8': (6, 3, 'B'), 'int32': (7, 4, 'i')}
NAMES = {v[0]: k for k, v in SUP.items()}

def trace(o, groups):
    out = b''
    for entries in groups:
        out += struct.pack(o + 'i', len(entries) - 2)
        for e in entries:
            if isinstance(e, int):
                e = struct.pack(o + 'i', e) + b'x' * max(e, 0)
            else:
                e = struct.pack(o + 'i', len(e)) + e
            out += e
    return out + struct.pack(o + 'i', 0)

# path;order;type;columns;rows;slices[;key=value...]: format (code), bytes
# (per element), trace, short (bytes cut off the end)
def write(desc):
    f = desc.split(';')
    path, o, t = f[0], f[1], f[2]
    nx, ny, nz = int(f[3]), int(f[4]), int(f[5])
    opts = dict(x.split('=') for x in f[6:] if x)
    code, bpe, ch = SUP[t]
    params = [0] * 128
    params[0], params[127], params[11] = 77, -5, nz
    hdr = struct.pack(o + 'B9i128i', 9, ny, nx, int(opts.get('bytes', bpe)), int(opts.get('format', code)),
                      1, 2, 3, 4, 5, *params)
    if 'trace' in opts:
        groups = [[int(n) for n in g.split(',')] for g in opts['trace'].split('/')]
    else:
        groups = [[b'golden created\0', b'golden modified\0', b'none\0']]
    v = values(t, nx * ny * max(nz, 1))
    data = hdr + trace(o, groups) + struct.pack(o + ch * len(v), *v)
    data = data[:len(data) - int(opts.get('short', 0))]
    open(path, 'wb').write(data)

def dump(path, o):
    b = open(path, 'rb').read()
    w = struct.unpack_from(o + '9i', b, 1)
    p = struct.unpack_from(o + '128i', b, 37)
    print('byte0', b[0])
    for k, x in zip(['rows', 'columns', 'bytes', 'format', 'w1', 'w2', 'w3', 'w4', 'w5'], w):
        print(k, x)
    print('slices', p[11])
    print('param0', p[0])
    print('param127', p[127])
    print('paramrest', sum(abs(x) for i, x in enumerate(p) if i not in (0, 11, 127)))
    off, groups = 549, 0
    while True:
        n, = struct.unpack_from(o + 'i', b, off)
        off += 4
        if n == 0:
            break
        groups += 1
        for _ in range(n + 2):
            l, = struct.unpack_from(o + 'i', b, off)
            print('entry', b[off + 4:off + 4 + l].hex())
            off += 4 + l
    print('groups', groups)
    print('offset', off)
    t = NAMES.get(w[3])
    if t:
        n = w[0] * w[1] * max(p[11], 1)
        k = n * COMPONENTS.get(t, 1)
        print('values', ' '.join(repr(float(x)) for x in struct.unpack_from(o + SUP[t][2] * k, b, off)))
        print('trailing', len(b) - off - n * SUP[t][1])

if sys.argv[1] == 'write':
    for desc in sys.argv[2:]:
        write(desc)
else:
    dump(sys.argv[2], sys.argv[3])
)";

// The name must be a key of the script's SUP table, since it goes into the file descriptions, and
// the last column must equal the format code there. The tests also use the name as a file name.
constexpr TypeCase kTypes[] = {
    {"uint8", TypeUint8, 1}, {"real32", TypeReal32, 2}, {"complex32", TypeCmplx32, 3},
    {"int16", TypeInt16, 5}, {"rgb8", TypeRGB8, 6},     {"int32", TypeInt32, 7},
};

const Outside kOutside(kPy);
void WriteFiles(const std::vector<std::string> &descs) { kOutside.Write(descs); }
// The script does not detect the byte order: a file must be read with the order it was written in,
// or the counts and lengths of the trace walk come out wrong.
Dump DumpFile(const fs::path &p, const char *order = "<") { return kOutside.Read(p, order); }

// Creates a SUPRIM file of the test values and closes it (final header).
void CreateFile(const fs::path &p, uint32_t type, std::vector<uint64_t> size, uint32_t attr = 0) {
  CreateImage(p, "SUPRIM", type, std::move(size), attr);
}

// Runs the detection slot on a file with a handle of its own.
int Detect(const fs::path &p, uint32_t flags, uint32_t *flagsOut = nullptr) {
  // A result of 0 means recognised; otherwise it is the error code. The flags handed back through
  // flagsOut carry ImageioFlagSwap if the file's byte order is not the machine's.
  return DetectWith("liby7suprimplug.so", "SuprimFmt", p, flags, flagsOut);
}

using Suprim = PlugTest;

// Reads six types in two byte orders. The writer puts nonzero values into the words the plug-in
// has no use for here (first byte 9, parameters 77 and -5), so reading must not depend on their
// being zero.
TEST_F(Suprim, GoldenFilesReadBackValueForValue) {
  std::vector<std::string> descs;
  for (const auto &t : kTypes)
    for (const char *o : {"<", ">"})
      descs.push_back((dir / (std::string(t.name) + o[0])).string() + ";" + o + ";" + t.name + ";5;3;2");
  // Only the first character of the order string goes into the name, giving names such as
  // "int16<"; the loop below has to build them the same way to find the files.
  WriteFiles(descs);
  for (const auto &t : kTypes) {
    for (const char *o : {"<", ">"}) {
      SCOPED_TRACE(std::string(t.name) + o);
      const fs::path p = dir / (std::string(t.name) + o[0]);
      // rgb8 (3 bytes per element) is not recognised; it opens when named.
      const char *format = t.type == TypeRGB8 ? "SUPRIM" : nullptr;
      ImageMeta m{};
      Imageio *h = Open(p, &m, format);
      ASSERT_NE(h, nullptr) << TakeErrors().Text();
      EXPECT_EQ(m.dim, 3u);
      EXPECT_EQ(m.size[0], 5u);
      EXPECT_EQ(m.size[1], 3u);
      EXPECT_EQ(m.size[2], 2u);
      EXPECT_EQ(m.low[0], 0);
      EXPECT_EQ(m.low[2], 0);
      EXPECT_EQ(m.type, t.type);
      // The file has no field for the attribute: complex data come back as 0x10 and the other
      // types as 0.
      EXPECT_EQ(m.attr, t.type == TypeCmplx32 ? 0x10u : 0u);
      ExpectImage(h, t.type, 30);
      ImageioInfo info{};
      ASSERT_EQ(ImageioGetMeta(h, &info), 0);
      EXPECT_EQ(info.byteorder, o[0] == '<' ? 'L' : 'B');
      EXPECT_EQ(ImageioClose(h), 0);
      if (t.type == TypeRGB8) ExpectRefused(p, nullptr, E_IMAGEIO_NOFMT);
    }
  }
}

// A slice count of 0 is treated like 1. The writer stores max(slices, 1) planes, so both files
// hold 4 * 3 = 12 elements and differ only in the header word and the byte order.
TEST_F(Suprim, FewSlicesOpenTwoDimensional) {
  WriteFiles({(dir / "s0").string() + ";<;int16;4;3;0", (dir / "s1").string() + ";>;int16;4;3;1"});
  for (const char *name : {"s0", "s1"}) {
    ImageMeta m{};
    Imageio *h = Open(dir / name, &m);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    EXPECT_EQ(m.dim, 2u);
    EXPECT_EQ(m.size[0], 4u);
    EXPECT_EQ(m.size[1], 3u);
    ExpectImage(h, TypeInt16, 12);
    ImageioClose(h);
  }
}

TEST_F(Suprim, WrittenFilesDecodeOutside) {
  for (const auto &t : kTypes) {
    SCOPED_TRACE(t.name);
    const fs::path p = dir / t.name;
    // Complex images are created with attribute 0x1A, but only 0x10 is expected on reading back
    // below, because the header written has nowhere to keep the rest.
    CreateFile(p, t.type, {4, 3, 2}, t.type == TypeCmplx32 ? 0x1A : 0);
    const Dump d = DumpFile(p);
    EXPECT_EQ(d.Int("byte0"), 0);
    EXPECT_EQ(d.Int("columns"), 4);
    EXPECT_EQ(d.Int("rows"), 3);
    EXPECT_EQ(d.Int("slices"), 2);
    EXPECT_EQ(d.Int("bytes"), static_cast<int64_t>(TypeSize(t.type)));
    EXPECT_EQ(d.Int("format"), t.code);
    // The plug-in must leave the unused words and parameters zero; paramrest is the sum of
    // absolute values, so that a positive and a negative stray value cannot cancel out.
    for (const char *k : {"w1", "w2", "w3", "w4", "w5", "param0", "param127", "paramrest"}) EXPECT_EQ(d.Int(k), 0) << k;
    ASSERT_EQ(d.Int("groups"), 1);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_NE(d.entries[0].find(" created  by "), std::string::npos) << d.entries[0];
    EXPECT_NE(d.entries[1].find(" modified by "), std::string::npos) << d.entries[1];
    // The stored length of an entry counts its terminating NUL. For the same reason "none" is
    // compared with an explicit length of 5.
    for (const auto &e : d.entries) EXPECT_EQ(e.back(), '\0');
    EXPECT_EQ(d.entries[2], std::string("none", 5));
    // Zero trailing bytes means the file ends exactly at the last element: no padding after the
    // data and no leftover from an earlier header or trace.
    EXPECT_EQ(d.Int("trailing"), 0);
    ExpectValues(t.type, d.values, 24);

    // And back through the library (complex: attribute 0x10).
    ImageMeta m{};
    Imageio *h = Open(p, &m, "SUPRIM");
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    EXPECT_EQ(m.attr, t.type == TypeCmplx32 ? 0x10u : 0u);
    ExpectImage(h, t.type, 24);
    ImageioClose(h);
  }
  // Two dimensions: one slice.
  CreateFile(dir / "two", TypeUint8, {6, 2});
  EXPECT_EQ(DumpFile(dir / "two").Int("slices"), 1);
}

TEST_F(Suprim, SwappedFilesWrittenAndRecognised) {
  // Written in the byte order opposite to the machine's: the header words,
  // the trace counts and lengths and the data all in that order, and the
  // detection finds the file again in its order, trace included.
  const bool little = std::endian::native == std::endian::little;
  for (const auto &t : kTypes) {
    SCOPED_TRACE(t.name);
    const fs::path p = dir / t.name;
    // The ordinary create call offers no choice of byte order here, so the helper is given the
    // plug-in library and the name of its create slot as well.
    CreateSwapped(p, "SUPRIM", "liby7suprimplug.so", "SuprimNew", t.type, {4, 3, 2},
                  t.type == TypeCmplx32 ? 0x1A : 0);
    // The outside reader is told the opposite order explicitly. If one count, length or header
    // word had been left in the machine's order, the walk or the comparisons below would fail.
    const Dump d = DumpFile(p, little ? ">" : "<");
    EXPECT_EQ(d.Int("columns"), 4);
    EXPECT_EQ(d.Int("rows"), 3);
    EXPECT_EQ(d.Int("slices"), 2);
    EXPECT_EQ(d.Int("bytes"), static_cast<int64_t>(TypeSize(t.type)));
    EXPECT_EQ(d.Int("format"), t.code);
    ASSERT_EQ(d.Int("groups"), 1);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_NE(d.entries[0].find(" created  by "), std::string::npos) << d.entries[0];
    EXPECT_NE(d.entries[1].find(" modified by "), std::string::npos) << d.entries[1];
    EXPECT_EQ(d.entries[2], std::string("none", 5));
    EXPECT_EQ(d.Int("trailing"), 0);
    ExpectValues(t.type, d.values, 24);

    ImageMeta m{};
    // With 3 bytes per element rgb8 is not detected, in this byte order either, so its format has
    // to be named; the other types go through detection.
    Imageio *h = Open(p, &m, t.type == TypeRGB8 ? "SUPRIM" : nullptr);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    ImageioInfo info{};
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(info.byteorder, little ? 'B' : 'L');
    EXPECT_EQ(m.type, t.type);
    ExpectImage(h, t.type, 24);
    ImageioClose(h);
  }
}

TEST_F(Suprim, ModuleAndFormatDescriptors) {
  ExpectModule("liby7suprimplug.so", "SuprimioModule", "suprimio", "SuprimioModuleInit", E_SUPRIMIO,
               {"internal error (suprimio)", "invalid Suprim header", "invalid Suprim trace"});
  // The format descriptor is reached through an open handle, so a small image is created just to
  // get one.
  Imageio *h = CreateOpen(dir / "d", "SUPRIM", TypeUint8, {2, 2});
  ASSERT_NE(h, nullptr);
  ExpectFormat(h->format, "liby7suprimplug.so", "SUPRIM",
               {"SuprimFmt", "SuprimNew", "SuprimOld", "SuprimHeaderWrite", "SuprimSiz", "SuprimGet"}, nullptr, 60);
  ImageioDel(h);
  EXPECT_EQ(ImageioClose(h), 0);
}

// Each row gives the element type, the attribute, the number of dimensions and the expected error,
// with 0 for success. Complex data need 0x10 and real data must not have it. Bit 0x02 is refused
// for real data alone and for complex data as 0x12, while 0x1B, which also has 0x08 and 0x01, is
// accepted. Only two and three dimensions can be stored.
TEST_F(Suprim, CreateRequests) {
  ExpectCreates(dir.path(), "SUPRIM",
                {
                    {TypeReal32, 0, 2, 0},
                    {TypeReal32, 0x01, 3, 0},
                    {TypeCmplx32, 0x1B, 2, 0},
                    {TypeUint16, 0, 2, E_IMAGEIO_TYPE},
                    {TypeReal64, 0, 2, E_IMAGEIO_TYPE},
                    {TypeCmplx32, 0, 2, E_IMAGEIO_FOU},
                    {TypeReal32, 0x10, 2, E_IMAGEIO_FOU},
                    {TypeReal32, 0x02, 2, E_IMAGEIO_SYM},
                    {TypeCmplx32, 0x12, 2, E_IMAGEIO_SYM},
                    {TypeReal32, 0, 1, E_IMAGEIO_DIM},
                    {TypeReal32, 0, 4, E_IMAGEIO_DIM},
                });
}

// The first three sizes do not fit a signed 32-bit header word. The last three do, but are one
// past the limit, as 0x10000000 = 0x0FFFFFFF + 1. Each axis is tried alone with the others at 1,
// so that the refusal comes from that axis.
TEST_F(Suprim, HugeSizesAreRefused) {
  // Beyond 0x0FFFFFFF rows, columns or slices the file would not be recognised again.
  ExpectHugeSizesRefused(dir.path(), "SUPRIM",
                         {{{0x80000000ull, 1}, 0}, {{1, 0x80000000ull}, 0}, {{1, 1, 0x80000000ull}, 0},
                          {{0x10000000ull, 1}, 0}, {{1, 0x10000000ull}, 0}, {{1, 1, 0x10000000ull}, 0}});
}

TEST_F(Suprim, IncompleteFileIsRefused) {
  const fs::path p = dir / "open";
  Imageio *h = CreateOpen(p, "SUPRIM", TypeReal32, {4, 4});
  ASSERT_NE(h, nullptr);
  // Before the final header the file carries the marker.
  const fs::path w = BeingWritten(p);
  // While the image is open its format word holds 0xFFFF instead of a code. Naming the format
  // gives the specific error for an incomplete file; without a name, detection simply does not
  // accept it.
  EXPECT_EQ(DumpFile(w).Int("format"), 0xFFFF);
  ExpectRefused(w, "SUPRIM", E_IMAGEIO_INCOMPLETE);
  ExpectRefused(w, nullptr, E_IMAGEIO_NOFMT);
  ASSERT_EQ(ImageioClose(h), 0);
  // Closing replaces the marker by the real code, 2 for real32, and the image is then found under
  // its final name.
  EXPECT_EQ(DumpFile(p).Int("format"), 2);

  // 65535 is the same marker as 0xFFFF, here from the outside writer in big-endian order, so the
  // check must work on the word after swapping.
  WriteFiles({(dir / "marked").string() + ";>;int16;4;3;2;format=65535"});
  ExpectRefused(dir / "marked", "SUPRIM", E_IMAGEIO_INCOMPLETE);
}

// Compares whole files byte for byte at three points: before the open, while open for update, and
// after the close. This shows both that the marker is set and that nothing else moves.
TEST_F(Suprim, UpdateKeepsHeaderAndTrace) {
  const fs::path p = dir / "big";
  WriteFiles({p.string() + ";>;int16;5;3;2"});
  const std::string before = y7::test::ReadFile(p);
  const ImageioParam param = Param(nullptr);
  ImageMeta m{};
  Imageio *h = ImageioOpenReadWrite(p.c_str(), &m, &param);
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  // The marker goes into the file at once, in the file's byte order.
  const std::string marked = y7::test::ReadFile(p);
  ASSERT_EQ(marked.size(), before.size());
  // The format code is the fourth word after the leading byte, at 1 + 3 * 4 = 13, and takes 4
  // bytes. The explicit length is needed because the expected string starts with NUL bytes.
  EXPECT_EQ(marked.substr(13, 4), std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(marked.substr(0, 13), before.substr(0, 13));
  EXPECT_EQ(marked.substr(17), before.substr(17));
  const int16_t v = 1234;
  ASSERT_EQ(ImageioWrite(h, 0, 1, &v), 0) << TakeErrors().Text();
  ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
  // Header, kept trace and dates unchanged; only the written element differs.
  std::string after = y7::test::ReadFile(p);
  const Dump d = DumpFile(p, ">");
  // The offset printed by the dump lies just behind the trace's end marker and is where element 0
  // begins.
  const size_t data = static_cast<size_t>(d.Int("offset"));
  EXPECT_EQ(after.substr(0, data), before.substr(0, data));
  // 1234 is 0x04D2, and the file is big-endian, so the high byte comes first.
  EXPECT_EQ(after.substr(data, 2), std::string("\x04\xd2", 2));
  EXPECT_EQ(after.substr(data + 2), before.substr(data + 2));
  EXPECT_EQ(d.entries.at(1), std::string("golden modified", 16));
}

TEST_F(Suprim, DetectionInBothByteOrders) {
  WriteFiles({(dir / "le").string() + ";<;real32;5;3;2", (dir / "be").string() + ";>;real32;5;3;2"});
  uint32_t flags = 0;
  // The flag passed in is the opposite of the expected answer: "le" starts with the swap flag set
  // and must get it cleared, "be" starts without it and must get it set. An implementation that
  // just passed the flag through would fail.
  EXPECT_EQ(Detect(dir / "le", ImageioFlagSwap, &flags), 0);
  EXPECT_EQ(flags & ImageioFlagSwap, 0u);
  EXPECT_EQ(Detect(dir / "be", 0, &flags), 0);
  EXPECT_EQ(flags & ImageioFlagSwap, static_cast<uint32_t>(ImageioFlagSwap));
}

TEST_F(Suprim, DetectionLimits) {
  // Entry lengths chosen so that the last entry of the trace ends at the
  // given offset: a group of count 1 (three entries) after 553.
  auto ending = [](size_t end) { return "trace=0,0," + std::to_string(end - 553 - 12); };
  // One group of n zero-length entries.
  auto zeros = [](size_t n) {
    std::string s = "0";
    for (size_t i = 1; i < n; ++i) s += ",0";
    return s;
  };
  struct Case {
    std::string name, trace;
    bool detected;
  };
  // The last entry may end at 1572 at most. Empty entries take 4 bytes each: 254 of them end at
  // 553 + 4 * 254 = 1569 and pass, 255 end at 1573 and fail, so the count cases meet the same
  // limit. Format code 9 is refused even without the strict flag, unlike the codes 0, 4 and 8 in
  // the next test.
  const Case cases[] = {
      {"end1572", ending(1572), true},
      {"end1573", ending(1573), false},
      {"count252", "trace=" + zeros(254), true},
      {"count253", "trace=" + zeros(255), false},
      {"neg", "trace=0,-3,0", false},
      {"fields", "format=9", false},
  };
  std::vector<std::string> descs;
  for (const auto &c : cases)
    for (const char *o : {"<", ">"}) descs.push_back((dir / (c.name + o[0])).string() + ";" + o + ";uint8;4;2;1;" + c.trace);
  WriteFiles(descs);
  for (const auto &c : cases) {
    for (const char *o : {"<", ">"}) {
      SCOPED_TRACE(c.name + o);
      const int st = Detect(dir / (c.name + o[0]), 0);
      if (c.detected)
        EXPECT_EQ(st, 0);
      else
        EXPECT_NE(st, 0);
    }
  }
  // The second try names the fault.
  EXPECT_EQ(Detect(dir / "end1573>", 0), static_cast<int>(E_SUPRIMIO_TRC));
  EXPECT_EQ(Detect(dir / "count253>", 0), static_cast<int>(E_SUPRIMIO_TRC));
  EXPECT_EQ(Detect(dir / "fields>", 0), static_cast<int>(E_IMAGEIO_HDR));
}

TEST_F(Suprim, StrictDetectionWantsAConsistentHeader) {
  // The detection of a file of unnamed format also wants a format code with
  // an element type of the stated bytes per element and all the data in the
  // file; with the format named these are left to the open.
  struct Case {
    const char *name, *opts;
    bool strict;
  };
  // The options change only the header words or cut the file; the data are still real32 values. So
  // bytes2 and bytes8 contradict code 2, which stands for 4 bytes per element, and short1 lacks
  // one byte of its 4 * 3 * 2 * 4 = 96 bytes of data.
  const Case cases[] = {
      {"plain", "", true},
      {"bytes2", "bytes=2", false},
      {"bytes8", "bytes=8", false},
      {"code0", "format=0", false},
      {"code4", "format=4", false},
      {"code8", "format=8", false},
      {"short1", "short=1", false},
  };
  std::vector<std::string> descs;
  // Empty options leave a trailing semicolon, which the writer skips.
  for (const auto &c : cases)
    for (const char *o : {"<", ">"})
      descs.push_back((dir / (std::string(c.name) + o[0])).string() + ";" + o + ";real32;4;3;2;" + c.opts);
  WriteFiles(descs);
  for (const auto &c : cases)
    for (const char *o : {"<", ">"}) {
      SCOPED_TRACE(std::string(c.name) + o);
      const fs::path p = dir / (std::string(c.name) + o[0]);
      EXPECT_EQ(Detect(p, ImageioFlagStrict) == 0, c.strict);
      // The same file must pass without the strict flag, which shows that the refusal above comes
      // from the strict checks and not from the basic ones.
      EXPECT_EQ(Detect(p, 0), 0);
      if (!c.strict) ExpectRefused(p, nullptr, E_IMAGEIO_NOFMT);
    }
  // Named, a header whose bytes per element disagree opens by its format code.
  ImageMeta m{};
  // The format code decides the element size, so the 24 values are read as 4-byte reals although
  // the header says 2.
  Imageio *h = Open(dir / "bytes2>", &m, "SUPRIM");
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  ExpectImage(h, TypeReal32, 24);
  ImageioClose(h);
}

TEST_F(Suprim, KeptTraceMustFitItsRecord) {
  // The end marker may end at 549 + 1024 = 1573 at the latest.
  auto ending = [](size_t end) { return "trace=0,0," + std::to_string(end - 4 - 553 - 12); };
  WriteFiles({(dir / "fits").string() + ";>;int32;3;2;1;" + ending(1573),
              (dir / "long").string() + ";>;int32;3;2;1;" + ending(1574),
              (dir / "huge").string() + ";>;int32;3;2;1;trace=5000,0,0/1,2,3"});
  ImageMeta m{};
  Imageio *h = Open(dir / "fits", &m, "SUPRIM");
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  ExpectImage(h, TypeInt32, 6);
  ImageioClose(h);
  ExpectRefused(dir / "long", "SUPRIM", E_SUPRIMIO_TRC);
  // An entry far beyond the limit already fails the detection's walk.
  ExpectRefused(dir / "huge", "SUPRIM", E_SUPRIMIO_TRC);

  // A trace that fills the record is written back whole on update.
  const std::string before = y7::test::ReadFile(dir / "fits");
  const ImageioParam param = Param("SUPRIM");
  // Nothing is written between open and close, so header, trace and data must come back identical.
  h = ImageioOpenReadWrite((dir / "fits").c_str(), &m, &param);
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
  EXPECT_EQ(y7::test::ReadFile(dir / "fits"), before);
}

TEST_F(Suprim, DamagedFilesGiveClearErrors) {
  const fs::path good = dir / "good";
  WriteFiles({good.string() + ";<;real32;5;3;2", (dir / "short1").string() + ";<;real32;5;3;2;short=1",
              (dir / "negtrace").string() + ";>;real32;5;3;2;trace=2,-1,0"});
  const std::string bytes = y7::test::ReadFile(good);
  // 100 bytes end inside the 549-byte fixed header. The 560 bytes of the next file hold the
  // header, the count word, the first length word and three bytes of the first entry's text.
  y7::test::WriteFile(dir / "header", bytes.substr(0, 100));
  y7::test::WriteFile(dir / "trace", bytes.substr(0, 560));
  y7::test::WriteFile(dir / "empty", "");
  std::string garbage(4096, '\0');
  // A generator with a fixed seed makes the same bytes on every run; the unsigned arithmetic wraps
  // around without undefined behaviour.
  uint32_t x = 12345;
  for (char &c : garbage) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  y7::test::WriteFile(dir / "garbage", garbage);

  ExpectRefused(dir / "short1", "SUPRIM", E_IMAGEIO_HDR);
  ExpectRefused(dir / "negtrace", "SUPRIM", E_SUPRIMIO_TRC);
  // Too short for the fixed header: the read ends early. A trace that runs
  // past the end of the file, or none that parses: the header check.
  ExpectUnreadable(dir / "header", "SUPRIM", E_CORE_EOF, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "empty", "SUPRIM", E_CORE_EOF, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "trace", "SUPRIM", E_IMAGEIO_HDR, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "garbage", "SUPRIM", E_IMAGEIO_HDR, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "short1", "SUPRIM", E_IMAGEIO_HDR);
}

// Resizing changes the last dimension only: 3 x 3 becomes 3 x 5 with 15 elements, seen in the
// rows, and 3 x 3 x 3 becomes 3 x 3 x 5 with 45, seen in the slices. It is done before the
// elements are written.
TEST_F(Suprim, Resize) {
  for (uint64_t dim : {2u, 3u}) {
    SCOPED_TRACE(dim);
    const fs::path p = dir / ("r" + std::to_string(dim));
    std::vector<uint64_t> size(dim, 3);
    // The structure only points at the sizes, so the vector has to stay alive until the create
    // call is done.
    ImageMeta m{dim, size.data(), nullptr, TypeUint8, 0};
    const ImageioParam param = Param("SUPRIM");
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    ASSERT_EQ(ImageioResize(h, 5), 0) << TakeErrors().Text();
    const uint64_t n = dim == 2 ? 15 : 45;
    const auto data = Elements(TypeUint8, n);
    ASSERT_EQ(ImageioWrite(h, 0, n, data.data()), 0) << TakeErrors().Text();
    ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
    const Dump d = DumpFile(p);
    EXPECT_EQ(d.Int("rows"), dim == 2 ? 5 : 3);
    EXPECT_EQ(d.Int("slices"), dim == 2 ? 1 : 5);
    ExpectValues(TypeUint8, d.values, n);
  }
}

// Covers the created file, whose second trace entry gets a new date at the close;
// UpdateKeepsHeaderAndTrace covers the file opened for update, whose date stays.
TEST_F(Suprim, ModificationDateIsRefreshedOnCreatedFilesOnly) {
  const fs::path p = dir / "dated";
  Imageio *h = CreateOpen(p, "SUPRIM", TypeUint8, {2, 2});
  ASSERT_NE(h, nullptr);
  const Dump first = DumpFile(BeingWritten(p));
  // The date has a resolution of hundredths of a second, so 30 ms is enough to give a later stamp
  // at the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(ImageioClose(h), 0);
  const Dump last = DumpFile(p);
  ASSERT_EQ(first.entries.size(), 3u);
  ASSERT_EQ(last.entries.size(), 3u);
  // "yyyy.mm.dd hh:mm:ss.ff"
  auto isDate = [](const std::string &t) {
    const std::string shape = "dddd.dd.dd dd:dd:dd.dd";
    if (t.size() != shape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    return true;
  };
  const std::string d0 = first.entries[1].substr(0, 22), d1 = last.entries[1].substr(0, 22);
  EXPECT_TRUE(isDate(d0)) << d0;
  EXPECT_TRUE(isDate(d1)) << d1;
  // Comparing as text gives the order in time, because the fields have a fixed width and run from
  // the year down to the hundredths.
  EXPECT_LT(d0, d1);
  EXPECT_EQ(first.entries[1].substr(22), last.entries[1].substr(22));
  EXPECT_EQ(first.entries[0], last.entries[0]);
  // The new date has the same length as the old one, so the data keep their place when the header
  // and trace are rewritten.
  EXPECT_EQ(first.Int("offset"), last.Int("offset"));
}

TEST_F(Suprim, CreatedTraceStaysWithinItsRoom) {
  // The creation label's length apart from the program name, from a file
  // created under the ordinary name.
  CreateFile(dir / "plain", TypeUint8, {2, 2});
  // The entry's size includes its NUL, so fixed does too, and nameFor needs to add nothing for it.
  const size_t fixed = DumpFile(dir / "plain").entries.at(0).size() - std::strlen(Main);
  // Room after the creation label (count, length word, text and NUL): 65
  // bytes leave entry 2 just 47 bytes of text; 59 bytes are the least
  // accepted, 58 are too few.
  auto nameFor = [fixed](size_t left) { return 1024 - 8 - left - fixed; };
  char *const saved = Main;
  struct Case {
    size_t length;
    bool created;
  };
  for (const Case c : {Case{nameFor(300), true}, Case{nameFor(65), true}, Case{nameFor(59), true},
                       Case{nameFor(58), false},
                       Case{2000, false}}) {
    SCOPED_TRACE(c.length);
    std::string name(c.length, 'p');
    // Main is global and now points into a string local to this pass. It is put back right after
    // the create call, before an assertion can leave the test and let the pointer outlive the
    // string.
    Main = name.data();
    const fs::path p = dir / ("m" + std::to_string(c.length));
    std::vector<uint64_t> size{2, 2};
    ImageMeta m{2, size.data(), nullptr, TypeUint8, 0};
    const ImageioParam param = Param("SUPRIM");
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    Main = saved;
    if (!c.created) {
      EXPECT_EQ(h, nullptr);
      EXPECT_TRUE(TakeErrors().Has(E_SUPRIMIO));
      // Releases the handle if the create call succeeds against expectation, so that the remaining
      // cases still run.
      if (h != nullptr) ImageioClose(h);
      continue;
    }
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    const auto data = Elements(TypeUint8, 4);
    ASSERT_EQ(ImageioWrite(h, 0, 4, data.data()), 0);
    ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
    const Dump d = DumpFile(p);
    // The offset includes the end marker, so this is the same 1573 limit that
    // KeptTraceMustFitItsRecord sets for reading.
    EXPECT_LE(d.Int("offset"), 549 + 1024);
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[2], std::string("none", 5));
    ExpectValues(TypeUint8, d.values, 4);
    // The file opens again with its trace kept whole.
    ImageMeta back{};
    // No format is named, so the filled trace has to pass detection as well as the reading of the
    // kept trace.
    Imageio *r = Open(p, &back);
    ASSERT_NE(r, nullptr) << TakeErrors().Text();
    ImageioClose(r);
  }
}

}  // namespace
