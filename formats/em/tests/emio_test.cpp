// The EM plug-in through the image I/O library: files written by an outside
// writer (Python's struct) read back value for value, files written by the
// plug-in decoded by the outside reader, the length and strict checks of the
// detection, the incomplete marker, update, resize, the user name and
// damaged files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugtest.h"
#include "y7/emio.h"

namespace {

using namespace y7::plugtest;
namespace fs = std::filesystem;

// The script packs the header by itself, so a layout mistake in the plug-in cannot cancel out. The
// fields add up to 512 bytes: 16 for codes and sizes, 80 comment, 160 parameters, 20 user, 8
// bytes, 228 creator. The order character in each format string also turns off struct's padding.
// Comment, parameters and the spare bytes are filled with nonzero values, so that an update which
// loses one of them shows. The short and extra options change the length after the data and leave
// the header as it was.
constexpr const char kPy[] = R"(
import struct, sys
EMT = {'uint8': (1, 1, 'B'), 'int16': (2, 2, 'h'), 'int32': (4, 4, 'i'),
       'real32': (5, 4, 'f'), 'complex32': (8, 8, 'f'), 'real64': (9, 8, 'd')}
NAMES = {v[0]: k for k, v in EMT.items()}

# path;order;type;nx;ny;nz[;key=value...]: machine, code (type byte),
# short (bytes cut off the end), extra (bytes added)
def write(desc):
    f = desc.split(';')
    path, o, t = f[0], f[1], f[2]
    nx, ny, nz = int(f[3]), int(f[4]), int(f[5])
    opts = dict(x.split('=') for x in f[6:] if x)
    code, bpe, ch = EMT[t]
    machine = int(opts.get('machine', 6 if o == '<' else 3))
    hdr = struct.pack(o + '4B3i', machine, 7, 8, int(opts.get('code', code)), nx, ny, nz)
    hdr += b'golden comment'.ljust(80, b'\0')
    hdr += struct.pack(o + '40i', *range(-20, 20))
    hdr += b'golden'.ljust(20, b'\0') + bytes(range(1, 9)) + b'golden creator'.ljust(228, b'\0')
    cols = nx // 2 + 1 if t == 'complex32' else nx
    v = values(t, cols * ny * nz)
    data = hdr + struct.pack(o + ch * len(v), *v)
    data = data[:len(data) - int(opts.get('short', 0))] + bytes(int(opts.get('extra', 0)))
    open(path, 'wb').write(data)

def dump(path, o):
    b = open(path, 'rb').read()
    print('machine', b[0])
    print('byte1', b[1])
    print('byte2', b[2])
    print('type', b[3])
    nx, ny, nz = struct.unpack_from(o + '3i', b, 4)
    print('nx', nx)
    print('ny', ny)
    print('nz', nz)
    print('comment', sum(b[16:96]))
    print('params', sum(abs(x) for x in struct.unpack_from(o + '40i', b, 96)))
    print('user', b[256:276].hex())
    print('bytes276', sum(b[276:284]))
    print('creator', b[284:512].split(b'\0')[0].hex())
    t = NAMES.get(b[3])
    if t:
        n = (nx // 2 + 1 if t == 'complex32' else nx) * ny * nz
        k = n * COMPONENTS.get(t, 1)
        print('values', ' '.join(repr(float(x)) for x in struct.unpack_from(o + EMT[t][2] * k, b, 512)))
        print('trailing', len(b) - 512 - n * EMT[t][1])

if sys.argv[1] == 'write':
    for desc in sys.argv[2:]:
        write(desc)
else:
    dump(sys.argv[2], sys.argv[3])
)";

// The third value is the type byte expected in the file. It must agree with the first number of
// the script's EMT table.
constexpr TypeCase kTypes[] = {
    {"uint8", TypeUint8, 1},  {"int16", TypeInt16, 2},         {"int32", TypeInt32, 4},
    {"real32", TypeReal32, 5}, {"complex32", TypeCmplx32, 8}, {"real64", TypeReal64, 9},
};

const Outside kOutside(kPy);
void WriteFiles(const std::vector<std::string> &descs) { kOutside.Write(descs); }
// The reader is told the byte order and does not work it out from the machine code, so a file
// written in the wrong order shows up as wrong sizes.
Dump DumpFile(const fs::path &p, const char *order = "<") { return kOutside.Read(p, order); }

// Options come last, as key=value. Without options the line ends in a semicolon, and the script
// skips the empty item. A path must not contain a semicolon, since the script splits there.
std::string Desc(const fs::path &p, const char *order, const char *type, int nx, int ny, int nz,
                 const std::string &opts = "") {
  return p.string() + ";" + order + ";" + type + ";" + std::to_string(nx) + ";" + std::to_string(ny) + ";" +
         std::to_string(nz) + ";" + opts;
}

// Asks the detection entry alone, without an open, so a test sees its own status. Flags 0 stand
// for a named format, ImageioFlagStrict for an unnamed one.
int Detect(const fs::path &p, uint32_t flags, uint32_t *flagsOut = nullptr) {
  return DetectWith("liby7emplug.so", "EMFmt", p, flags, flagsOut);
}

// The name the plug-in should record for the calling user.
std::string ExpectedUser() {
  passwd entry{};
  passwd *found = nullptr;
  char buf[1024];
  // A missing entry is reported by a null result with status 0, so both are tested.
  if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return "noname";
  // The header field has 20 bytes and the last is NUL, which leaves 19 characters.
  return std::string(found->pw_name).substr(0, 19);
}

using EM = PlugTest;

TEST_F(EM, GoldenFilesReadBackValueForValue) {
  std::vector<std::string> descs;
  // Each type is written in both byte orders, so on any host one of the two files goes through the
  // swap. The complex files get nx 9, which is stored as 9 / 2 + 1 = 5 columns, so the same size
  // checks hold for each type.
  for (const auto &t : kTypes)
    for (const char *o : {"<", ">"})
      descs.push_back(Desc(dir / (std::string(t.name) + o[0]), o, t.name, t.type == TypeCmplx32 ? 9 : 5, 3, 2));
  WriteFiles(descs);
  for (const auto &t : kTypes) {
    for (const char *o : {"<", ">"}) {
      SCOPED_TRACE(std::string(t.name) + o);
      ImageMeta m{};
      Imageio *h = Open(dir / (std::string(t.name) + o[0]), &m);
      ASSERT_NE(h, nullptr) << TakeErrors().Text();
      EXPECT_EQ(m.dim, 3u);
      EXPECT_EQ(m.size[0], 5u);
      EXPECT_EQ(m.size[1], 3u);
      EXPECT_EQ(m.size[2], 2u);
      EXPECT_EQ(m.low[0], 0);
      EXPECT_EQ(m.type, t.type);
      // A complex file is a half-stored transform; nx 9 is odd.
      EXPECT_EQ(m.attr, t.type == TypeCmplx32 ? 0x1Bu : 0u);
      // 5 * 3 * 2 stored elements, complex ones counted as one each.
      ExpectImage(h, t.type, 30);
      ImageioInfo info{};
      ASSERT_EQ(ImageioGetMeta(h, &info), 0);
      // The letter tells the order of the file, not that of the host.
      EXPECT_EQ(info.byteorder, o[0] == '<' ? 'L' : 'B');
      EXPECT_EQ(ImageioClose(h), 0);
    }
  }
}

TEST_F(EM, DimensionsFollowTheSizes) {
  // nz above 1 gives three dimensions even for ny 1 (an x-z slab, every
  // value kept); ny and nz 1 give one, nz 1 two.
  struct Case {
    const char *name;
    int nx, ny, nz;
    std::vector<uint64_t> size;
  };
  const Case cases[] = {
      {"slab", 7, 1, 4, {7, 1, 4}}, {"line", 7, 1, 1, {7}}, {"plane", 7, 3, 1, {7, 3}}, {"volume", 7, 3, 2, {7, 3, 2}}};
  std::vector<std::string> descs;
  // The slab, the one case with nz 4, is written big-endian and the others little-endian, so the
  // choice of dimensions is tried on headers of both orders.
  for (const Case &c : cases) descs.push_back(Desc(dir / c.name, c.nz == 4 ? ">" : "<", "int16", c.nx, c.ny, c.nz));
  WriteFiles(descs);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImageMeta m{};
    Imageio *h = Open(dir / c.name, &m);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    // Stops the test on a wrong count, because the loop below indexes m.size by the expected
    // number of axes.
    ASSERT_EQ(m.dim, c.size.size());
    for (size_t i = 0; i < c.size.size(); ++i) EXPECT_EQ(m.size[i], c.size[i]);
    ExpectImage(h, TypeInt16, static_cast<uint64_t>(c.nx) * c.ny * c.nz);
    ImageioClose(h);
  }
}

TEST_F(EM, WrittenFilesDecodeOutside) {
  const std::string user = ExpectedUser();
  for (const auto &t : kTypes) {
    SCOPED_TRACE(t.name);
    const fs::path p = dir / t.name;
    // Five stored columns with attribute 0x1A, an even transform, must give the logical nx 2 * 5 -
    // 2 = 8 in the header.
    CreateImage(p, "EM", t.type, {5, 3, 2}, t.type == TypeCmplx32 ? 0x1A : 0);
    const Dump d = DumpFile(p);
    EXPECT_EQ(d.Int("machine"), 6);
    EXPECT_EQ(d.Int("byte1"), 0);
    EXPECT_EQ(d.Int("byte2"), 0);
    EXPECT_EQ(d.Int("type"), t.code);
    EXPECT_EQ(d.Int("nx"), t.type == TypeCmplx32 ? 8 : 5);
    EXPECT_EQ(d.Int("ny"), 3);
    EXPECT_EQ(d.Int("nz"), 2);
    // These fields have no source in a create request and must be zero in the file.
    for (const char *k : {"comment", "params", "bytes276"}) EXPECT_EQ(d.Int(k), 0) << k;
    std::string field = Unhex(d.Str("user"));
    // The dump holds the whole field with its padding, so the length can be checked here and the
    // final NUL below.
    ASSERT_EQ(field.size(), 20u);
    EXPECT_EQ(field.substr(0, field.find('\0')), user);
    EXPECT_EQ(field.back(), '\0');
    EXPECT_NE(Unhex(d.Str("creator")).find(" created  by "), std::string::npos);
    // No bytes may follow the data: the detection refuses a file longer than its header says.
    EXPECT_EQ(d.Int("trailing"), 0);
    ExpectValues(t.type, d.values, 30);
  }
  // Fewer dimensions: the missing sizes are 1.
  CreateImage(dir / "line", "EM", TypeReal64, {6}, 0);
  const Dump line = DumpFile(dir / "line");
  EXPECT_EQ(line.Int("nx"), 6);
  EXPECT_EQ(line.Int("ny"), 1);
  EXPECT_EQ(line.Int("nz"), 1);
  ExpectValues(TypeReal64, line.values, 6);
}

TEST_F(EM, SwappedFilesWrittenAndRecognised) {
  // Written in the byte order opposite to the machine's: the machine code
  // tells it (3 for big-endian, 6 for little-endian), the sizes and data
  // follow it, and the strict detection finds the file again in its order.
  const bool little = std::endian::native == std::endian::little;
  for (const auto &t : kTypes) {
    SCOPED_TRACE(t.name);
    const fs::path p = dir / t.name;
    // The complex case is an odd transform here, so the five stored columns stand for nx 2 * 5 - 2
    // + 1 = 9.
    CreateSwapped(p, "EM", "liby7emplug.so", "EMNew", t.type, {5, 3, 2}, t.type == TypeCmplx32 ? 0x1B : 0);
    // Read in the order opposite to the host's. Sizes or values left unswapped would come out
    // wrong here.
    const Dump d = DumpFile(p, little ? ">" : "<");
    EXPECT_EQ(d.Int("machine"), little ? 3 : 6);
    EXPECT_EQ(d.Int("type"), t.code);
    EXPECT_EQ(d.Int("nx"), t.type == TypeCmplx32 ? 9 : 5);
    EXPECT_EQ(d.Int("ny"), 3);
    EXPECT_EQ(d.Int("nz"), 2);
    EXPECT_EQ(d.Int("params"), 0);
    EXPECT_EQ(d.Int("trailing"), 0);
    ExpectValues(t.type, d.values, 30);

    ImageMeta m{};
    // Opened without a format name, so the file has to pass the strict detection, which also
    // compares the machine code with the byte order.
    Imageio *h = Open(p, &m);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    ImageioInfo info{};
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(info.byteorder, little ? 'B' : 'L');
    EXPECT_EQ(m.type, t.type);
    EXPECT_EQ(m.attr, t.type == TypeCmplx32 ? 0x1Bu : 0u);
    ExpectImage(h, t.type, 30);
    ImageioClose(h);
  }
}

TEST_F(EM, ModuleAndFormatDescriptors) {
  ExpectModule("liby7emplug.so", "EMioModule", "emio", "EMioModuleInit", E_EMIO,
               {"internal error (emio)", "invalid EM file header"});
  // The file serves only to reach the format descriptor through an open handle.
  Imageio *h = CreateOpen(dir / "d", "EM", TypeUint8, {2, 2});
  ASSERT_NE(h, nullptr);
  // The names are listed in the order in which the plug-in passes its functions to MakeFormat, and
  // 40 is the number given there.
  ExpectFormat(h->format, "liby7emplug.so", "EM", {"EMFmt", "EMNew", "EMOld", "EMHeaderWrite", "EMSiz", "EMGet"},
               nullptr, 40);
  ImageioDel(h);
  EXPECT_EQ(ImageioClose(h), 0);
}

// Logical sizes 256 and 257 both store 129 columns, so the stored size alone cannot tell them
// apart. The parity comes back from the lowest bit of nx in the header.
TEST_F(EM, HalfStoredTransformRoundTrip) {
  for (uint32_t attr : {0x1Au, 0x1Bu}) {
    SCOPED_TRACE(attr);
    const fs::path p = dir / ("t" + std::to_string(attr));
    CreateImage(p, "EM", TypeCmplx32, {129, 2, 3}, attr);
    // The length follows the stored columns, not the logical size: 129 * 2 * 3 elements of 8 bytes
    // and the header make 6704 bytes.
    EXPECT_EQ(fs::file_size(p), 129u * 2 * 3 * 8 + 512);
    EXPECT_EQ(DumpFile(p).Int("nx"), attr == 0x1A ? 256 : 257);
    ImageMeta m{};
    Imageio *h = Open(p, &m);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    EXPECT_EQ(m.size[0], 129u);
    EXPECT_EQ(m.attr, attr);
    ExpectImage(h, TypeCmplx32, 129 * 6);
    ImageioClose(h);
  }
}

TEST_F(EM, CreateRequests) {
  // Each row holds type, attributes, number of axes and the expected code, 0 for success. Complex
  // data must come with the attributes of a half-stored transform and other types without them.
  // The bit 0x01 by itself does no harm on uint8, because the attribute check does not look at it.
  // A mismatch in the Fourier bit is reported first, so 0x10 on real32 gives the Fourier code
  // while 0x0A on int16 gives the symmetry code.
  ExpectCreates(dir.path(), "EM",
                {
                    {TypeReal64, 0, 1, 0},
                    {TypeUint8, 0x01, 3, 0},
                    {TypeCmplx32, 0x1B, 2, 0},
                    {TypeUint16, 0, 2, E_IMAGEIO_TYPE},
                    {TypeInt8, 0, 2, E_IMAGEIO_TYPE},
                    {TypeRGB8, 0, 2, E_IMAGEIO_TYPE},
                    {TypeCmplx64, 0, 2, E_IMAGEIO_TYPE},
                    {TypeCmplx32, 0, 2, E_IMAGEIO_FOU},
                    {TypeReal32, 0x10, 2, E_IMAGEIO_FOU},
                    {TypeInt16, 0x0A, 2, E_IMAGEIO_SYM},
                    {TypeReal32, 0, 4, E_IMAGEIO_DIM},
                });
}

TEST_F(EM, HugeSizesAreRefused) {
  // The last: a half-stored x size whose logical size 2 * 0x40000002 - 2 is beyond int32.
  ExpectHugeSizesRefused(dir.path(), "EM",
                         {{{0x80000000ull}, 0}, {{1, 0x80000000ull}, 0}, {{1, 1, 0x80000000ull}, 0}, {{0x40000002ull}, 0x1A}});
  // The detection takes sizes below 65536 only: larger ones are refused at
  // create too, also as the logical size of a half-stored transform.
  ExpectHugeSizesRefused(dir.path(), "EM", {{{70000}, 0}, {{1, 65536}, 0}, {{1, 1, 65536}, 0}, {{32769}, 0x1A}});
  // The largest size that a create accepts, one below the first that the strict detection refuses.
  uint64_t size[] = {65535, 1};
  const ImageMeta m{2, size, nullptr, TypeUint8, 0};
  const ImageioParam param = Param("EM");
  Imageio *h = ImageioCreate((dir / "widest").c_str(), &m, &param);
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  EXPECT_EQ(ImageioClose(h), 0);
  // What the plug-in lets a program create, it must also recognise again without a name.
  EXPECT_EQ(Detect(dir / "widest", ImageioFlagStrict), 0);
}

TEST_F(EM, HalfStoredOfLogicalSizeZeroIsRefused) {
  // One stored column of an even transform would be nx 0; of an odd one nx 1.
  uint64_t size[] = {1, 2};
  for (const uint32_t attr : {0x1Au, 0x1Bu}) {
    SCOPED_TRACE(attr);
    const ImageMeta m{2, size, nullptr, TypeCmplx32, attr};
    const ImageioParam param = Param("EM");
    const fs::path p = dir / ("half" + std::to_string(attr));
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    if (attr == 0x1A) {
      EXPECT_EQ(h, nullptr);
      // The code is the one Fill hands to LogicalX for a logical size of zero.
      EXPECT_TRUE(TakeErrors().Has(E_IMAGEIO_FOU));
      // A refused create must leave no file behind.
      EXPECT_FALSE(fs::exists(p));
      continue;
    }
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    EXPECT_EQ(ImageioClose(h), 0);
    // 2 * 1 - 2 + 1 = 1, the smallest logical size that a half-stored transform can have.
    EXPECT_EQ(DumpFile(p).Int("nx"), 1);
  }
}

TEST_F(EM, IncompleteFileIsRefused) {
  const fs::path p = dir / "open.em";
  Imageio *h = CreateOpen(p, nullptr, TypeInt32, {4, 4});  // format chosen by the extension
  ASSERT_NE(h, nullptr);
  // While the handle is open the file is looked at under the path this helper gives; after the
  // close it is read at p.
  const fs::path w = BeingWritten(p);
  // The type byte stays 0 until the close, so a program that dies early leaves a file marked as
  // incomplete.
  EXPECT_EQ(DumpFile(w).Int("type"), 0);
  // With the format named the open can say what is wrong; without a name the detection passes the
  // file over and no format is left.
  ExpectRefused(w, "EM", E_IMAGEIO_INCOMPLETE);
  ExpectRefused(w, nullptr, E_IMAGEIO_NOFMT);
  ASSERT_EQ(ImageioClose(h), 0);
  EXPECT_EQ(DumpFile(p).Int("type"), 4);

  // Sizes and length are right in these three files, so the type code alone decides the outcome.
  WriteFiles({Desc(dir / "marked", ">", "real32", 4, 3, 2, "code=0"), Desc(dir / "code3", "<", "real32", 4, 3, 2, "code=3"),
              Desc(dir / "code10", "<", "real32", 4, 3, 2, "code=10")});
  ExpectRefused(dir / "marked", "EM", E_IMAGEIO_INCOMPLETE);
  // Type codes without an element type.
  ExpectRefused(dir / "code3", "EM", E_IMAGEIO_FILETYPE);
  ExpectRefused(dir / "code3", nullptr, E_IMAGEIO_NOFMT);
  ExpectRefused(dir / "code10", "EM", E_IMAGEIO_FILETYPE);
  ExpectRefused(dir / "code10", nullptr, E_IMAGEIO_NOFMT);
  // The strict check tests the range of the code before it looks for a type. Codes 3 and 0 are
  // within 0 to 9 but have no type, which gives the file type error; 10 is out of range and gives
  // the header error.
  EXPECT_EQ(Detect(dir / "code3", ImageioFlagStrict), static_cast<int>(E_IMAGEIO_FILETYPE));
  EXPECT_EQ(Detect(dir / "marked", ImageioFlagStrict), static_cast<int>(E_IMAGEIO_FILETYPE));
  EXPECT_EQ(Detect(dir / "code10", ImageioFlagStrict), static_cast<int>(E_IMAGEIO_HDR));
}

TEST_F(EM, ZeroSizesAreJudgedByTheOpen) {
  // All sizes 0 is an unfinished file; nx 0 beside other sizes a broken
  // header. Neither is recognised, but with the format named the open says
  // which it is, in either byte order.
  WriteFiles({Desc(dir / "zero<", "<", "real32", 0, 0, 0), Desc(dir / "zero>", ">", "int16", 0, 0, 0),
              Desc(dir / "nx0<", "<", "real32", 0, 3, 0), Desc(dir / "nx0>", ">", "uint8", 0, 0, 2)});
  for (const char *o : {"<", ">"}) {
    SCOPED_TRACE(o);
    ExpectRefused(dir / (std::string("zero") + o), "EM", E_IMAGEIO_INCOMPLETE);
    // One file has ny 3 and the other nz 2, so either size beside nx 0 is enough to make the
    // header a broken one.
    ExpectRefused(dir / (std::string("nx0") + o), "EM", E_EMIO_HDR);
    for (const char *name : {"zero", "nx0"}) {
      ExpectRefused(dir / (name + std::string(o)), nullptr, E_IMAGEIO_NOFMT);
      // The strict check refuses a size of 0 before it comes to the type code, so both kinds of
      // file give the same error.
      EXPECT_EQ(Detect(dir / (name + std::string(o)), ImageioFlagStrict), static_cast<int>(E_IMAGEIO_HDR));
    }
  }
}

TEST_F(EM, DetectionLength) {
  // The length the header gives, 4 * 5 * 3 * 2 + 512 = 632, against the file's.
  // The detection of a file of unnamed format wants all the data in the file;
  // with the format named a file may be up to 1024 bytes short (and is then
  // refused by the open), never longer.
  struct Case {
    const char *name;
    std::string opts;
    bool strict, lenient;
  };
  const Case cases[] = {
      {"exact", "", true, true},
      {"longer1", "extra=1", false, false},
      {"short1", "short=1", false, true},
      {"short100", "short=100", false, true},
  };
  std::vector<std::string> descs;
  for (const auto &c : cases)
    for (const char *o : {"<", ">"}) descs.push_back(Desc(dir / (std::string(c.name) + o[0]), o, "real32", 5, 3, 2, c.opts));
  // A file 1024 bytes shorter than its header says, and one byte shorter still.
  descs.push_back(Desc(dir / "s1024", "<", "uint8", 1030, 1, 1, "short=1024"));
  // The header asks for 1030 + 512 = 1542 bytes. The files keep 518 and 517, still more than the
  // 512 of the header, so the length check decides and not a failed read.
  descs.push_back(Desc(dir / "s1025", "<", "uint8", 1030, 1, 1, "short=1025"));
  WriteFiles(descs);
  for (const auto &c : cases)
    for (const char *o : {"<", ">"}) {
      SCOPED_TRACE(std::string(c.name) + o);
      EXPECT_EQ(Detect(dir / (std::string(c.name) + o[0]), ImageioFlagStrict) == 0, c.strict);
      // The same files again with the format named, where a shortfall is tolerated but extra bytes
      // are not.
      EXPECT_EQ(Detect(dir / (std::string(c.name) + o[0]), 0) == 0, c.lenient);
    }
  EXPECT_EQ(Detect(dir / "s1024", 0), 0);
  EXPECT_EQ(Detect(dir / "s1024", ImageioFlagStrict), static_cast<int>(E_IMAGEIO_HDR));
  // A shortfall of 1025 is one more than the tolerance, so even the named detection refuses it.
  EXPECT_EQ(Detect(dir / "s1025", 0), static_cast<int>(E_IMAGEIO_HDR));
  EXPECT_EQ(Detect(dir / "longer1<", ImageioFlagStrict), static_cast<int>(E_IMAGEIO_HDR));

  // A short file is not recognised; named, the open refuses it before any
  // data is read or mapped.
  ExpectRefused(dir / "s1024", nullptr, E_IMAGEIO_NOFMT);
  // The detection lets the 1024 missing bytes pass; the open then compares the full data length
  // with the file and refuses.
  ExpectRefused(dir / "s1024", "EM", E_IMAGEIO_HDR);
  ExpectRefused(dir / "short1<", "EM", E_IMAGEIO_HDR);
  ExpectRefused(dir / "s1025", nullptr, E_IMAGEIO_NOFMT);
}

TEST_F(EM, StrictChecks) {
  struct Case {
    const char *name;
    std::string desc;
    bool strict, lenient;
  };
  const std::string p = dir.path().string() + "/";
  // Strictly, machine codes 1 and 6 must go with little-endian data and 3 and 5 with big-endian.
  // Codes 0 and 2 claim no order and pass, and 7 is out of range in both modes. Sizes from 65536
  // on fail the strict check alone. The length is exact in each file, so it cannot be the cause of
  // a refusal.
  const Case cases[] = {
      {"le6", Desc(p + "le6", "<", "uint8", 8, 2, 1, "machine=6"), true, true},
      {"le1", Desc(p + "le1", "<", "uint8", 8, 2, 1, "machine=1"), true, true},
      {"le3", Desc(p + "le3", "<", "uint8", 8, 2, 1, "machine=3"), false, true},
      {"be6", Desc(p + "be6", ">", "uint8", 8, 2, 1, "machine=6"), false, true},
      {"be5", Desc(p + "be5", ">", "uint8", 8, 2, 1, "machine=5"), true, true},
      {"le0", Desc(p + "le0", "<", "uint8", 8, 2, 1, "machine=0"), true, true},
      {"be2", Desc(p + "be2", ">", "uint8", 8, 2, 1, "machine=2"), true, true},
      {"m7", Desc(p + "m7", "<", "uint8", 8, 2, 1, "machine=7"), false, false},
      {"nx65535", Desc(p + "nx65535", "<", "uint8", 65535, 1, 1), true, true},
      {"nx65536", Desc(p + "nx65536", "<", "uint8", 65536, 1, 1), false, true},
      {"ny65536", Desc(p + "ny65536", ">", "uint8", 1, 65536, 1), false, true},
      {"nz65536", Desc(p + "nz65536", "<", "uint8", 1, 1, 65536), false, true},
  };
  std::vector<std::string> descs;
  for (const auto &c : cases) descs.push_back(c.desc);
  WriteFiles(descs);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(p + c.name, ImageioFlagStrict) == 0, c.strict);
    uint32_t flags = 0;
    EXPECT_EQ(Detect(p + c.name, 0, &flags) == 0, c.lenient);
    if (c.lenient) {
      // The named detection finds the order from the sizes even where the machine code contradicts
      // it, as in le3 and be6. The expected value holds on a little-endian host, where the
      // big-endian files are the ones to swap.
      EXPECT_EQ((flags & ImageioFlagSwap) != 0, c.desc.find(";>;") != std::string::npos);
    }
  }
  // Named, a large size opens all the same.
  ImageMeta m{};
  Imageio *h = Open(p + "nx65536", &m, "EM");
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  EXPECT_EQ(m.size[0], 65536u);
  ExpectImage(h, TypeUint8, 65536);
  ImageioClose(h);
  ExpectRefused(p + "nx65536", nullptr, E_IMAGEIO_NOFMT);
}

TEST_F(EM, UpdateKeepsTheHeader) {
  const fs::path p = dir / "big";
  WriteFiles({Desc(p, ">", "int32", 5, 3, 2)});
  const std::string before = y7::test::ReadFile(p);
  const ImageioParam param = Param(nullptr);
  ImageMeta m{};
  Imageio *h = ImageioOpenReadWrite(p.c_str(), &m, &param);
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  // Read while the handle is open: the open for update has already put the incomplete marker into
  // the file.
  std::string marked = y7::test::ReadFile(p);
  ASSERT_EQ(marked.size(), before.size());
  EXPECT_EQ(marked[3], '\0');
  // With the type byte put back, the rest must be equal, which shows that the marking touched that
  // one byte.
  marked[3] = before[3];
  EXPECT_EQ(marked, before);
  // Four different bytes, so that the order in which they reach the file can be seen.
  const int32_t v = 0x01020304;
  ASSERT_EQ(ImageioWrite(h, 1, 1, &v), 0) << TakeErrors().Text();
  ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
  const std::string after = y7::test::ReadFile(p);
  // Element 1 starts at 512 + 4 = 516. The bytes before it are the header, with its type byte
  // restored by the close, and element 0.
  EXPECT_EQ(after.substr(0, 516), before.substr(0, 516));
  // The value went through the swap on its way out: the file is big-endian and keeps that order.
  EXPECT_EQ(after.substr(516, 4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(after.substr(520), before.substr(520));
}

TEST_F(EM, Resize) {
  for (uint64_t dim : {1u, 2u, 3u}) {
    SCOPED_TRACE(dim);
    const fs::path p = dir / ("r" + std::to_string(dim));
    std::vector<uint64_t> size(dim, 3);
    ImageMeta m{dim, size.data(), nullptr, TypeInt16, 0};
    const ImageioParam param = Param("EM");
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    ASSERT_NE(h, nullptr) << TakeErrors().Text();
    // The resize changes the last axis, here from 3 to 4, and the header field of that axis has to
    // follow.
    ASSERT_EQ(ImageioResize(h, 4), 0) << TakeErrors().Text();
    // Elements after the resize: 4, 3 * 4 = 12, or 3 * 3 * 4 = 36.
    const uint64_t n = dim == 1 ? 4 : dim == 2 ? 12 : 36;
    const auto data = Elements(TypeInt16, n);
    ASSERT_EQ(ImageioWrite(h, 0, n, data.data()), 0) << TakeErrors().Text();
    ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
    const Dump d = DumpFile(p);
    EXPECT_EQ(d.Int("nx"), dim == 1 ? 4 : 3);
    EXPECT_EQ(d.Int("ny"), dim == 2 ? 4 : dim == 3 ? 3 : 1);
    EXPECT_EQ(d.Int("nz"), dim == 3 ? 4 : 1);
    ExpectValues(TypeInt16, d.values, n);
  }
}

TEST_F(EM, UserName) {
  auto name = Slot<void (*)(char *, size_t)>("liby7emplug.so", "EMUserName");
  ASSERT_NE(name, nullptr);
  // Larger than the field, so that a write beyond the 20 bytes would change a marker byte.
  char buf[24];
  std::memset(buf, '#', sizeof buf);
  name(buf, 20);
  EXPECT_EQ(std::string(buf), ExpectedUser());
  EXPECT_EQ(buf[19], '\0');
  EXPECT_EQ(buf[20], '#');
  // Cut to the room, terminated within it.
  std::memset(buf, '#', sizeof buf);
  name(buf, 3);
  // Room for 3 bytes leaves two characters and the NUL.
  EXPECT_EQ(std::string(buf), ExpectedUser().substr(0, 2));
  EXPECT_EQ(buf[3], '#');

  // The environment has no say; a user without an entry is "noname".
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The change of user cannot be undone, so it happens in a child process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // These names must not turn up in the result.
    setenv("USER", "intruder", 1);
    setenv("LOGNAME", "intruder", 1);
    uid_t uid = 54321;
    while (getpwuid(uid) != nullptr) ++uid;
    // The exit codes tell the parent which step failed: 2 for the change of user, 3 for the write
    // to the pipe. _exit ends the child without running the exit handlers it shares with the test
    // program.
    if (setuid(uid) != 0) _exit(2);
    char out[20];
    name(out, sizeof out);
    const ssize_t n = write(fds[1], out, std::strlen(out));
    _exit(n < 0 ? 3 : 0);
  }
  // With the parent's own write end open, the read below would wait forever if the child ended
  // without writing.
  close(fds[1]);
  char got[64] = {};
  const ssize_t n = read(fds[0], got, sizeof got - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // A failed or empty read gives an empty string, which fails the comparison.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "noname");
}

TEST_F(EM, DamagedFilesGiveClearErrors) {
  WriteFiles({Desc(dir / "good", "<", "real32", 5, 3, 2)});
  const std::string bytes = y7::test::ReadFile(dir / "good");
  // 100 bytes end inside the 512-byte header, while the next file holds the whole header and no
  // data.
  y7::test::WriteFile(dir / "header", bytes.substr(0, 100));
  y7::test::WriteFile(dir / "headeronly", bytes.substr(0, 512));
  y7::test::WriteFile(dir / "empty", "");
  std::string garbage(4096, '\0');
  // The fixed start value gives the same bytes in each run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  uint32_t x = 777;
  for (char &c : garbage) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  y7::test::WriteFile(dir / "garbage", garbage);
  std::string sizes = bytes;
  // Little-endian these bytes read as 2147483647, which asks for far more data than the file has.
  // In the other order they read as -129, which is no valid size either.
  sizes[4] = '\xff';
  sizes[5] = '\xff';
  sizes[6] = '\xff';
  sizes[7] = '\x7f';  // nx near 2^31
  y7::test::WriteFile(dir / "sizes", sizes);
  // Too short for the header: the read ends early. Data missing, sizes out
  // of range, bytes that are no header: the header check.
  ExpectUnreadable(dir / "header", "EM", E_CORE_EOF, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "empty", "EM", E_CORE_EOF, E_IMAGEIO_NOFMT);
  // The file lacks 120 of the 632 bytes its header asks for. That is within the tolerance of the
  // named detection, so the refusal comes from the length check of the open.
  ExpectUnreadable(dir / "headeronly", "EM", E_IMAGEIO_HDR);
  ExpectUnreadable(dir / "garbage", "EM", E_IMAGEIO_HDR, E_IMAGEIO_NOFMT);
  ExpectUnreadable(dir / "sizes", "EM", E_IMAGEIO_HDR, E_IMAGEIO_NOFMT);
}

}  // namespace
