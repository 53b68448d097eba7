// The image I/O library: native format round trips in every I/O mode,
// sections, deletion marks, incomplete and truncated files, detection order,
// format choice by extension, TIFF, statistics and checksums.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "../internal.h"
#include "common.h"
#include "y7/array.h"

namespace fs = std::filesystem;
using namespace y7::imageio::test;

namespace {

// No plug-ins in this process: the formats are the built-in ones and the fakes below.
class NoPlugins : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = MakeTempDir();
    setenv("Y7PLUGINPATH", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new NoPlugins);

constexpr uint32_t kAllTypes[] = {TypeUint8, TypeUint16, TypeUint32, TypeUint64, TypeInt8,    TypeInt16,
                                  TypeInt32, TypeInt64,  TypeReal32, TypeReal64, TypeImag32, TypeImag64,
                                  TypeCmplx32, TypeCmplx64, TypeRGB8};

class Imageio_ : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ExceptionClear();
  }
  void TearDown() override {
    EXPECT_EQ(ExceptionGet(1), 0u) << Joined(TakeMessages());
    fs::remove_all(dir_);
  }
  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  static std::vector<unsigned char> Pattern(size_t n, unsigned seed = 1) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return v;
  }

  // Writes an image in one call and closes it complete.
  void WriteImage(const std::string &path, const ImageMeta &m, const void *data, uint32_t cap = 0,
                  const char *format = nullptr) {
    ImageioParam p = ImageioParamDefault;
    p.capability = cap;
    p.format = format;
    ASSERT_EQ(ImageioOut(path.c_str(), &m, data, &p), 0) << Joined(TakeMessages());
  }

  fs::path dir_;
};

// Capability word, the mode of a new image (or one opened for update) and the
// mode of an existing one opened to read: images that are written are stored
// by call unless only other modes are allowed.
struct ModeCase {
  uint32_t cap;
  uint32_t created;
  uint32_t mode;
};
constexpr ModeCase kModes[] = {{0, ImageioModeCall, ImageioModeMap},
                               {ImageioModeMap, ImageioModeMap, ImageioModeMap},
                               {ImageioModeCall, ImageioModeCall, ImageioModeCall},
                               {ImageioModeBuf, ImageioModeBuf, ImageioModeBuf}};

TEST_F(Imageio_, NativeRoundTripEveryTypeDimAndMode) {
  const uint64_t size[4] = {5, 3, 2, 2};
  const int64_t low[4] = {-2, 1, 0, 7};
  for (uint32_t type : kAllTypes)
    for (uint64_t dim = 1; dim <= 4; ++dim)
      for (const auto &mc : kModes) {
        SCOPED_TRACE(std::string(TypeIdent(type)) + " dim " + std::to_string(dim) + " cap " + std::to_string(mc.cap));
        const std::string path = Path("rt.y7");
        const uint32_t attr = dim == 2 ? 0x1B : 0;
        const ImageMeta m{dim, const_cast<uint64_t *>(size), const_cast<int64_t *>(low), type, attr};
        uint64_t count;
        ASSERT_EQ(ArrayOffset(dim, size, TypeSize(type), &count), 0);
        const auto data = Pattern(count * TypeSize(type), type);
        ImageioParam p = ImageioParamDefault;
        p.capability = mc.cap;
        p.flags = ImageioParamDel;
        Imageio *h = ImageioCreate(path.c_str(), &m, &p);
        ASSERT_NE(h, nullptr) << Joined(TakeMessages());
        ImageioInfo info;
        ASSERT_EQ(ImageioGetMeta(h, &info), 0);
        EXPECT_EQ(info.word, mc.created);
        EXPECT_EQ(info.state, 0x2u);
        ASSERT_EQ(ImageioWrite(h, 0, 0, data.data()), 0);
        ASSERT_EQ(ImageioUndel(h), 0);
        ASSERT_EQ(ImageioClose(h), 0);
        EXPECT_EQ(fs::file_size(path), 128 + data.size());

        ImageMeta got{};
        h = ImageioOpenReadOnly(path.c_str(), &got, &p);
        ASSERT_NE(h, nullptr) << Joined(TakeMessages());
        ASSERT_EQ(got.dim, dim);
        EXPECT_EQ(got.type, type);
        EXPECT_EQ(got.attr, attr);
        for (uint64_t i = 0; i < dim; ++i) {
          EXPECT_EQ(got.size[i], size[i]);
          EXPECT_EQ(got.low[i], low[i]);
        }
        ASSERT_EQ(ImageioGetMeta(h, &info), 0);
        EXPECT_EQ(std::string(info.format, strnlen(info.format, 16)), "y7");
        EXPECT_EQ(info.byteorder, 'L');
        EXPECT_EQ(info.word, mc.mode);
        void *addr = nullptr;
        ASSERT_EQ(ImageioAddr(h, 0, 0, &addr), 0);
        EXPECT_EQ(addr != nullptr, mc.mode == ImageioModeMap);
        const void *sec = ImageioBeginRead(h, 0, 0);
        ASSERT_NE(sec, nullptr);
        EXPECT_EQ(std::memcmp(sec, data.data(), data.size()), 0);
        ASSERT_EQ(ImageioEndRead(h, 0, 0, const_cast<void *>(sec)), 0);
        ASSERT_EQ(ImageioClose(h), 0);
      }
}

TEST_F(Imageio_, HeaderLayout) {
  const uint64_t size[3] = {4, 3, 2};
  const int64_t low[3] = {-1, 5, 0};
  const ImageMeta m{3, const_cast<uint64_t *>(size), const_cast<int64_t *>(low), TypeReal32, 0x10};
  std::vector<float> data(24, 1.5f);
  WriteImage(Path("h.y7"), m, data.data());
  std::ifstream f(Path("h.y7"), std::ios::binary);
  std::vector<unsigned char> b(128);
  f.read(reinterpret_cast<char *>(b.data()), 128);
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, &b[o], 4); return v; };
  auto u64 = [&](size_t o) { uint64_t v; std::memcpy(&v, &b[o], 8); return v; };
  EXPECT_EQ(std::memcmp(b.data(), "Y7IMAGE", 8), 0);
  EXPECT_EQ(u32(8), 1u);
  EXPECT_EQ(u32(12), 0u);  // complete
  EXPECT_EQ(u32(16), static_cast<uint32_t>(TypeReal32));
  EXPECT_EQ(u32(20), 0x10u);
  EXPECT_EQ(u32(24), 3u);
  EXPECT_EQ(u64(32), 4u);
  EXPECT_EQ(u64(48), 2u);
  EXPECT_EQ(u64(56), 1u);  // unused axis
  EXPECT_EQ(static_cast<int64_t>(u64(64)), -1);
  EXPECT_EQ(u64(72), 5u);
  EXPECT_EQ(u64(96), 128u);
}

TEST_F(Imageio_, SectionsInEveryMode) {
  const uint64_t size[1] = {100};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeInt32, 0};
  for (const auto &mc : kModes) {
    SCOPED_TRACE(mc.cap);
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    Imageio *h = ImageioCreate(Path("s.y7").c_str(), &m, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    auto *w = static_cast<int32_t *>(ImageioBeginWrite(h, 10, 20));
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 20; ++i) w[i] = 1000 + i;
    ASSERT_EQ(ImageioEndWrite(h, 10, 20, w), 0);
    const int32_t five[5] = {-1, -2, -3, -4, -5};
    ASSERT_EQ(ImageioWrite(h, 95, 5, five), 0);
    // Section buffers are reused: a new one still holds the data of its own
    // elements, zeros where nothing was written.
    auto *r = static_cast<int32_t *>(ImageioBeginRead(h, 10, 20));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r[i], 1000 + i) << i;
    ASSERT_EQ(ImageioEndRead(h, 10, 20, r), 0);
    auto *z = static_cast<int32_t *>(ImageioBeginWrite(h, 40, 20));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(z[i], 0) << i;
    ASSERT_EQ(ImageioEndWrite(h, 40, 20, z), 0);
    // Out of range: refused, nothing written.
    EXPECT_EQ(ImageioWrite(h, 96, 5, five), static_cast<int>(E_IMAGEIO_SECT));
    EXPECT_EQ(ExceptionPop(), static_cast<uint32_t>(E_IMAGEIO_SECT));
    std::vector<int32_t> all(100, 7);
    ASSERT_EQ(ImageioRead(h, 0, 0, all.data()), 0);
    for (int i = 0; i < 100; ++i) {
      const int32_t want = i >= 10 && i < 30 ? 1000 + (i - 10) : i >= 95 ? -(i - 94) : 0;
      ASSERT_EQ(all[i], want) << i;
    }
    // A section still held at close is released by the close.
    ASSERT_NE(ImageioBeginRead(h, 0, 50), nullptr);
    ASSERT_EQ(ImageioClose(h), 0);
    ImageMeta got{};
    h = ImageioOpenReadOnly(Path("s.y7").c_str(), &got, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    std::vector<int32_t> back(100);
    ASSERT_EQ(ImageioRead(h, 0, 100, back.data()), 0);
    EXPECT_EQ(back, all);
    for (uint64_t first : {10u, 80u, 10u}) {
      const auto *sec = static_cast<const int32_t *>(ImageioBeginRead(h, first, 20));
      ASSERT_NE(sec, nullptr);
      EXPECT_TRUE(std::equal(sec, sec + 20, all.begin() + static_cast<std::ptrdiff_t>(first))) << first;
      ASSERT_EQ(ImageioEndRead(h, first, 20, const_cast<int32_t *>(sec)), 0);
    }
    // A read-only handle takes no writes.
    EXPECT_EQ(ImageioBeginWrite(h, 0, 1), nullptr);
    EXPECT_EQ(ExceptionPop(), static_cast<uint32_t>(E_IMAGEIO_MODE));
    ASSERT_EQ(ImageioClose(h), 0);
  }
}

TEST_F(Imageio_, InPlaceUpdateThroughReadSection) {
  const uint64_t size[2] = {8, 4};
  const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, TypeReal32, 0};
  for (const auto &mc : kModes) {
    SCOPED_TRACE(mc.cap);
    std::vector<float> data(32);
    std::iota(data.begin(), data.end(), 0.0f);
    WriteImage(Path("ip.y7"), m, data.data());
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    ImageMeta got{};
    Imageio *h = ImageioOpenReadWrite(Path("ip.y7").c_str(), &got, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    // Opened for update, an image is stored as a new one is.
    ImageioInfo info;
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(info.word, mc.created);
    // Two chunks, each read, changed in place and stored from the read section.
    for (uint64_t first : {0u, 16u}) {
      auto *s = static_cast<float *>(ImageioBeginRead(h, first, 16));
      ASSERT_NE(s, nullptr);
      for (int i = 0; i < 16; ++i) s[i] = s[i] * 2 + 1;
      ASSERT_EQ(ImageioEndWrite(h, first, 16, s), 0);
    }
    // While open for update the file carries the incomplete marker.
    EXPECT_EQ(ImageioOpenReadOnly(Path("ip.y7").c_str(), &got, nullptr), nullptr);
    EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_INCOMPLETE));
    ExceptionClear();
    ASSERT_EQ(ImageioClose(h), 0);
    h = ImageioOpenReadOnly(Path("ip.y7").c_str(), &got, nullptr);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    std::vector<float> back(32);
    ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(back[i], 2.0f * i + 1) << i;
    ASSERT_EQ(ImageioClose(h), 0);
  }
}

TEST_F(Imageio_, MarkedOutputsAreRemovedAndOldFilesKept) {
  const uint64_t size[1] = {16};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  const auto a = Pattern(16, 1), b = Pattern(16, 2);
  ImageioParam p = ImageioParamDefault;
  p.flags = ImageioParamDel;
  // A new file still marked at close is not kept.
  Imageio *h = ImageioCreate(Path("new.y7").c_str(), &m, &p);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ImageioWrite(h, 0, 0, a.data()), 0);
  ASSERT_EQ(ImageioClose(h), 0);
  EXPECT_FALSE(fs::exists(Path("new.y7")));

  // Over an existing file: a marked result leaves the old file untouched ...
  WriteImage(Path("old.y7"), m, a.data());
  const std::string before = [&] { std::ifstream f(Path("old.y7"), std::ios::binary); return std::string(std::istreambuf_iterator<char>(f), {}); }();
  h = ImageioCreate(Path("old.y7").c_str(), &m, &p);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ImageioWrite(h, 0, 0, b.data()), 0);
  ASSERT_EQ(ImageioClose(h), 0);
  const std::string after = [&] { std::ifstream f(Path("old.y7"), std::ios::binary); return std::string(std::istreambuf_iterator<char>(f), {}); }();
  EXPECT_EQ(before, after);
  // ... and a reader of the old file keeps its data while the new one replaces it.
  ImageMeta got{};
  Imageio *r = ImageioOpenReadOnly(Path("old.y7").c_str(), &got, nullptr);
  ASSERT_NE(r, nullptr);
  void *addr = nullptr;
  ASSERT_EQ(ImageioAddr(r, 0, 0, &addr), 0);
  ASSERT_NE(addr, nullptr);
  WriteImage(Path("old.y7"), m, b.data());
  EXPECT_EQ(std::memcmp(addr, a.data(), 16), 0);
  ASSERT_EQ(ImageioClose(r), 0);
  r = ImageioOpenReadOnly(Path("old.y7").c_str(), &got, nullptr);
  ASSERT_NE(r, nullptr);
  std::vector<unsigned char> back(16);
  ASSERT_EQ(ImageioRead(r, 0, 0, back.data()), 0);
  EXPECT_EQ(back, b);
  ASSERT_EQ(ImageioClose(r), 0);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Only files the library made are ever removed: an output name that stands
// for something else (a pipe, a device such as /dev/null) stays in place
// when the create fails or the output is discarded.
TEST_F(Imageio_, FilesNotMadeHereAreNeverRemoved) {
  const uint64_t size[1] = {16};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  const std::string pipe = Path("pipe.y7");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The output waits for a reader; this one never reads.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A pipe is neither given a length nor reserved: the create succeeds, and
  // the output discarded leaves the pipe where it was.
  ImageioParam del = ImageioParamDefault;
  del.flags = ImageioParamDel;
  Imageio *c = ImageioCreate(pipe.c_str(), &m, &del);
  ASSERT_NE(c, nullptr) << Joined(TakeMessages());
  ASSERT_EQ(ImageioClose(c), 0) << Joined(TakeMessages());
  EXPECT_TRUE(fs::is_fifo(pipe));
  // Written as a stream and discarded: the pipe is still there.
  ImageioParam p = ImageioParamDefault;
  p.capability = ImageioModeStd;
  p.flags = ImageioParamDel;
  Imageio *h = ImageioCreate(pipe.c_str(), &m, &p);
  ASSERT_NE(h, nullptr) << Joined(TakeMessages());
  const auto a = Pattern(16);
  ASSERT_EQ(ImageioWrite(h, 0, 0, a.data()), 0) << Joined(TakeMessages());
  ASSERT_EQ(ImageioClose(h), 0) << Joined(TakeMessages());
  EXPECT_TRUE(fs::is_fifo(pipe));
  // Nothing of the discarded outputs went through the pipe.
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

// Inputs are read at offsets: anything but a regular file or a block device
// is refused at once, with the format detected or named, to read or to update.
TEST_F(Imageio_, FifoInputIsRefusedWithoutWaiting) {
  const std::string pipe = Path("in.y7");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const char *format : {static_cast<const char *>(nullptr), "y7", "tiff"})
    for (const bool update : {false, true}) {
      SCOPED_TRACE(std::string(format ? format : "detected") + (update ? " update" : " read"));
      ImageioParam p = ImageioParamDefault;
      p.format = format;
      ImageMeta got{};
      Imageio *h = update ? ImageioOpenReadWrite(pipe.c_str(), &got, &p) : ImageioOpenReadOnly(pipe.c_str(), &got, &p);
      EXPECT_EQ(h, nullptr);
      if (h) ImageioClose(h);
      EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_CORE_OPEN));
      const std::string text = Joined(TakeMessages());
      EXPECT_TRUE(text.ends_with(" (not a regular file), " + pipe + "\n")) << text;
    }
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// Every failure of an open or a create names the file once.
TEST_F(Imageio_, MessagesNameThePathOnce) {
  std::ofstream(Path("empty")).close();
  const uint64_t size[2] = {4, 3};
  const ImageMeta gray{2, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  WriteImage(Path("g.tif"), gray, Pattern(12).data());
  struct Case {
    const char *what;
    std::string path;
    const char *format;
    uint32_t cap;
    bool create;
    uint32_t code;
  };
  const Case cases[] = {
      {"empty, named", Path("empty"), "y7", 0, false, E_CORE_EOF},
      {"empty, detected", Path("empty"), nullptr, 0, false, E_IMAGEIO_NOFMT},
      {"no mode to open", Path("g.tif"), nullptr, ImageioModeCall, false, E_IMAGEIO_MODE},
      {"no mode to create", Path("n.tif"), nullptr, ImageioModeMap, true, E_IMAGEIO_MODE},
      {"type the format cannot store", Path("n.tif"), nullptr, 0, true, E_IMAGEIO_TYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ImageioParam p = ImageioParamDefault;
    p.format = c.format;
    p.capability = c.cap;
    ImageMeta got{};
    const ImageMeta real{2, const_cast<uint64_t *>(size), nullptr, TypeReal32, 0};
    Imageio *h = c.create ? ImageioCreate(c.path.c_str(), c.code == E_IMAGEIO_TYPE ? &real : &gray, &p)
                          : ImageioOpenReadOnly(c.path.c_str(), &got, &p);
    EXPECT_EQ(h, nullptr);
    if (h) ImageioClose(h);
    EXPECT_EQ(ExceptionGet(1), c.code);
    const std::string text = Joined(TakeMessages());
    size_t count = 0;
    for (size_t at = text.find(c.path); at != std::string::npos; at = text.find(c.path, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << text;
  }
}

// A TIFF of one 8-bit gray strip, written byte by byte: its header may claim
// any size and strip, whatever data follow.
std::string TiffBytes(uint32_t width, uint32_t height, uint16_t compression, uint32_t strip_bytes,
                      const std::string &data) {
  std::string b("II*\0\x08\0\0\0", 8);
  auto put16 = [&](uint16_t v) { b.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); };
  auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v & 0xffff)), put16(static_cast<uint16_t>(v >> 16)); };
  constexpr uint16_t kEntries = 9;
  const uint32_t data_at = 8 + 2 + kEntries * 12 + 4;
  put16(kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    put16(tag), put16(type), put32(1);
    if (type == 3) put16(static_cast<uint16_t>(value)), put16(0);
    else put32(value);
  };
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, compression);
  entry(262, 3, 1);
  entry(273, 4, data_at);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, strip_bytes);
  put32(0);
  return b + data;
}

// What a TIFF header claims is checked against its strips before anything
// is allocated for the image.
TEST_F(Imageio_, TiffClaimsAreCheckedAgainstTheStrips) {
  const std::string twelve = "abcdefghijkl";
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t code;  // 0: opens
  };
  const Case cases[] = {
      {"sound", TiffBytes(4, 3, COMPRESSION_NONE, 12, twelve), 0},
      {"longer strip", TiffBytes(4, 3, COMPRESSION_NONE, 16, twelve + "mnop"), 0},
      {"one gigabyte from 16 bytes", TiffBytes(65536, 16384, COMPRESSION_NONE, 16, twelve + "mnop"), E_IMAGEIO_HDR},
      {"four gigabytes from 16 bytes", TiffBytes(65536, 65535, COMPRESSION_NONE, 16, twelve + "mnop"), E_IMAGEIO_HDR},
      {"deflate beyond its ratio", TiffBytes(65536, 16384, COMPRESSION_ADOBE_DEFLATE, 16, twelve + "mnop"), E_IMAGEIO_HDR},
      {"short strip at the end of the file", TiffBytes(4, 3, COMPRESSION_NONE, 11, twelve.substr(0, 11)), E_IMAGEIO_HDR},
      {"strip past the end", TiffBytes(4, 3, COMPRESSION_NONE, 12, "abc"), E_IMAGEIO_HDR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(Path("c.tif"), std::ios::binary) << c.bytes;
    ImageMeta got{};
    Imageio *h = ImageioOpenReadOnly(Path("c.tif").c_str(), &got, nullptr);
    if (c.code) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(ExceptionGet(1), c.code);
      TakeMessages();
      continue;
    }
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    ASSERT_EQ(got.size[0] * got.size[1], 12u);
    std::string back(12, '\0');
    ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
    EXPECT_EQ(back, twelve);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  // A compressed file libtiff writes opens as before.
  TIFF *t = TIFFOpen(Path("z.tif").c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 300);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 200);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 200);
  std::vector<unsigned char> line(300, 7);
  for (uint32_t y = 0; y < 200; ++y) ASSERT_GE(TIFFWriteScanline(t, line.data(), y, 0), 0);
  TIFFClose(t);
  ImageMeta got{};
  Imageio *h = ImageioOpenReadOnly(Path("z.tif").c_str(), &got, nullptr);
  ASSERT_NE(h, nullptr) << Joined(TakeMessages());
  std::vector<unsigned char> back(300 * 200);
  ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(300 * 200, 7));
  ASSERT_EQ(ImageioClose(h), 0);
}

// Replacing an existing output: a short temporary name in the directory of
// the file (names near the longest allowed still work), symbolic links
// followed to their file, and a file with other hard links rewritten in
// place so that every name shows the new image.
TEST_F(Imageio_, OutputsReplaceTheFileTheNameStandsFor) {
  const uint64_t size[1] = {16};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  const auto a = Pattern(16, 1), b = Pattern(16, 2);
  auto read = [&](const std::string &path) {
    ImageMeta got{};
    Imageio *h = ImageioOpenReadOnly(path.c_str(), &got, nullptr);
    std::vector<unsigned char> v(16);
    EXPECT_NE(h, nullptr) << Joined(TakeMessages());
    if (!h) return v;
    EXPECT_EQ(ImageioRead(h, 0, 0, v.data()), 0);
    EXPECT_EQ(ImageioClose(h), 0);
    return v;
  };
  const std::string longest = Path(std::string(252, 'n') + ".y7");
  fs::create_directory(dir_ / "real");
  fs::create_directory(dir_ / "links");
  fs::create_symlink("../real/t.y7", dir_ / "links" / "rel.y7");
  fs::create_symlink(dir_ / "real" / "u.y7", dir_ / "abs.y7");
  fs::create_symlink("real/new.y7", dir_ / "dangling.y7");
  for (const auto &[name, file] : std::vector<std::pair<std::string, std::string>>{
           {longest, longest},
           {Path("links/rel.y7"), Path("real/t.y7")},
           {Path("abs.y7"), Path("real/u.y7")},
           {Path("dangling.y7"), Path("real/new.y7")}}) {
    SCOPED_TRACE(name.substr(dir_.string().size()));
    WriteImage(name, m, a.data());
    WriteImage(name, m, b.data());
    EXPECT_EQ(read(file), b);
    EXPECT_EQ(fs::is_symlink(name), name != file);
  }
  // A hard link sees the new image: the file is the same.
  WriteImage(Path("h.y7"), m, a.data());
  fs::create_hard_link(Path("h.y7"), Path("h2.y7"));
  struct stat before;
  ASSERT_EQ(stat(Path("h.y7").c_str(), &before), 0);
  WriteImage(Path("h.y7"), m, b.data());
  EXPECT_EQ(read(Path("h2.y7")), b);
  struct stat after;
  ASSERT_EQ(stat(Path("h.y7").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A type the format cannot store leaves the linked file as it was.
  ImageioParam tiff = ImageioParamDefault;
  tiff.format = "tiff";
  const ImageMeta wide{1, const_cast<uint64_t *>(size), nullptr, TypeReal32, 0};
  EXPECT_EQ(ImageioCreate(Path("h.y7").c_str(), &wide, &tiff), nullptr);
  TakeMessages();
  EXPECT_EQ(read(Path("h2.y7")), b);
  // No temporary file is left anywhere.
  for (const auto &d : {dir_, dir_ / "real", dir_ / "links"})
    for (const auto &e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find("y7tmp"), std::string::npos) << e.path();
}

// A long-running program (the GUI saving again and again) makes many
// outputs: each, new or replacing a file, gives back every descriptor it
// took. More outputs than the descriptor limit would allow if each kept one
// all succeed, each while an input is open, and leave the open descriptors
// as they were (a leak that reached the limit would leave the program none
// to open another file, and its outputs unregistered for removal).
TEST_F(Imageio_, OutputsGiveBackTheirDescriptors) {
  const uint64_t size[1] = {16};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  const auto a = Pattern(16);
  WriteImage(Path("first.y7"), m, a.data());  // the library set up before the count
  int highest = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  // Eight descriptors to spare, restored whatever happens.
  struct Limit {
    rlimit saved{};
    explicit Limit(rlim_t soft) {
      getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      low.rlim_cur = soft;
      setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Limit() { setrlimit(RLIMIT_NOFILE, &saved); }
  } limit(static_cast<rlim_t>(highest) + 9);
  const auto open_now = [] {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = open_now();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    ImageMeta got{};
    Imageio *in = ImageioOpenReadOnly(Path("first.y7").c_str(), &got, nullptr);
    ASSERT_NE(in, nullptr) << Joined(TakeMessages());
    // New for the first four names, then replacing them.
    WriteImage(Path("o" + std::to_string(i % 4) + ".y7"), m, a.data());
    ASSERT_EQ(ImageioClose(in), 0);
  }
  EXPECT_EQ(open_now(), before);
}

// SIGINT, SIGTERM or SIGHUP while outputs are open removes the temporary
// file of a replacement and the new file, then ends the process by the
// signal; the replaced file keeps its old data. A signal the program ignores
// stays ignored.
TEST_F(Imageio_, InterruptedRunLeavesNoPartialFiles) {
  const uint64_t size[2] = {256, 64};
  const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, TypeReal32, 0};
  const auto old_data = Pattern(256 * 64 * 4, 3);
  const auto new_data = Pattern(256 * 64 * 4, 5);
  WriteImage(Path("old.y7"), m, old_data.data());
  const std::string before = [&] {
    std::ifstream f(Path("old.y7"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  // Writes half of both images, then the signal arrives; 0 when the process
  // goes on after it.
  auto child = [&](int sig, bool ignore) {
    if (ignore) signal(sig, SIG_IGN);
    ImageioParam p = ImageioParamDefault;
    p.flags = ImageioParamDel;
    Imageio *replace = ImageioCreate(Path("old.y7").c_str(), &m, &p);
    Imageio *made = ImageioCreate(Path("new.y7").c_str(), &m, &p);
    if (!replace || !made) _exit(10);
    if (ImageioWrite(replace, 0, 256 * 32, new_data.data()) || ImageioWrite(made, 0, 256 * 32, new_data.data()))
      _exit(11);
    raise(sig);
    _exit(0);
  };
  // The wait status of a child process that runs child(sig, ignore).
  auto run = [&](int sig, bool ignore) {
    const pid_t pid = fork();
    if (pid == 0) child(sig, ignore);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "no child process";
    return status;
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int status = run(sig, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(names(), std::vector<std::string>{"old.y7"});
    std::ifstream f(Path("old.y7"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), before);
  }
  const int status = run(SIGHUP, true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Imageio_, IncompleteAndTruncatedFilesAreRefused) {
  const uint64_t size[2] = {64, 64};
  const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, TypeReal64, 0};
  std::vector<double> data(64 * 64, 0.25);
  WriteImage(Path("t.y7"), m, data.data());
  const std::string good = [&] { std::ifstream f(Path("t.y7"), std::ios::binary); return std::string(std::istreambuf_iterator<char>(f), {}); }();

  // The incomplete marker (state word 0xFFFF).
  std::string bad = good;
  bad[12] = '\xff', bad[13] = '\xff';
  std::ofstream(Path("inc.y7"), std::ios::binary) << bad;
  ImageMeta got{};
  EXPECT_EQ(ImageioOpenReadOnly(Path("inc.y7").c_str(), &got, nullptr), nullptr);
  EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_INCOMPLETE));
  EXPECT_NE(Joined(TakeMessages()).find(Path("inc.y7")), std::string::npos);

  // Damaged headers: every index of an axis must be an int64, the sizes
  // beyond the dimension count are 1 and no attribute bit is undefined.
  const auto patch = [&](size_t at, uint64_t value, size_t width = 8) {
    std::string b = good;
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>(value >> (8 * i));
    return b;
  };
  const struct {
    const char *what;
    std::string bytes;
    bool opens;
  } headers[] = {
      {"last index INT64_MAX - 1", patch(64, uint64_t{INT64_MAX} - 64), true},
      {"first index plus size beyond INT64_MAX", patch(64, uint64_t{INT64_MAX} - 63), false},
      {"first index INT64_MAX on the second axis", patch(72, uint64_t{INT64_MAX}), false},
      {"size 2 beyond the dimension count", patch(48, 2), false},
      {"size 0 beyond the dimension count", patch(56, 0), false},
      {"an undefined attribute bit", patch(20, 0x20, 4), false},
  };
  for (const auto &h : headers) {
    SCOPED_TRACE(h.what);
    std::ofstream(Path("dmg.y7"), std::ios::binary) << h.bytes;
    Imageio *io = ImageioOpenReadOnly(Path("dmg.y7").c_str(), &got, nullptr);
    EXPECT_EQ(io != nullptr, h.opens);
    if (io) {
      EXPECT_EQ(got.low[0], INT64_MAX - 64);
      EXPECT_EQ(ImageioClose(io), 0);
    } else {
      EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_HDR));
    }
    TakeMessages();
  }

  // Shorter than the header says: refused at open in every mode, never a fault later.
  std::ofstream(Path("short.y7"), std::ios::binary) << good.substr(0, good.size() - 1);
  for (const auto &mc : kModes) {
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    EXPECT_EQ(ImageioOpenReadOnly(Path("short.y7").c_str(), &got, &p), nullptr);
    EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_SHORT));
    const std::string text = Joined(TakeMessages());
    EXPECT_NE(text.find("shorter than its header says"), std::string::npos) << text;
  }
  // Only the header: refused too.
  std::ofstream(Path("hdr.y7"), std::ios::binary) << good.substr(0, 100);
  EXPECT_EQ(ImageioOpenReadOnly(Path("hdr.y7").c_str(), &got, nullptr), nullptr);
  EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_NOFMT));
  TakeMessages();
}

TEST_F(Imageio_, ResizeLastDimension) {
  const uint64_t size[2] = {4, 3};
  const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
  for (const auto &mc : kModes) {
    SCOPED_TRACE(mc.cap);
    std::vector<int16_t> data(12);
    std::iota(data.begin(), data.end(), int16_t{1});
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    Imageio *h = ImageioCreate(Path("r.y7").c_str(), &m, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ImageioWrite(h, 0, 0, data.data()), 0);
    ASSERT_EQ(ImageioResize(h, 5), 0) << Joined(TakeMessages());
    const int16_t extra[8] = {21, 22, 23, 24, 25, 26, 27, 28};
    ASSERT_EQ(ImageioWrite(h, 12, 8, extra), 0);
    ASSERT_EQ(ImageioClose(h), 0);
    ImageMeta got{};
    h = ImageioOpenReadOnly(Path("r.y7").c_str(), &got, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(got.size[1], 5u);
    std::vector<int16_t> back(20);
    ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
    EXPECT_EQ(back[11], 12);
    EXPECT_EQ(back[19], 28);
    ASSERT_EQ(ImageioClose(h), 0);
  }
}

TEST_F(Imageio_, StreamModeIsSequential) {
  const uint64_t size[1] = {10};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint16, 0};
  ImageioParam p = ImageioParamDefault;
  p.capability = ImageioModeStd;
  Imageio *h = ImageioCreate(Path("st.y7").c_str(), &m, &p);
  ASSERT_NE(h, nullptr) << Joined(TakeMessages());
  const uint16_t v[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ImageioWrite(h, 5, 5, v + 5), static_cast<int>(E_IMAGEIO_MODE));  // out of order
  TakeMessages();
  ASSERT_EQ(ImageioWrite(h, 0, 5, v), 0);
  ASSERT_EQ(ImageioWrite(h, 5, 5, v + 5), 0);
  ASSERT_EQ(ImageioClose(h), 0);
  ImageMeta got{};
  h = ImageioOpenReadOnly(Path("st.y7").c_str(), &got, &p);
  ASSERT_NE(h, nullptr);
  uint16_t back[10];
  ASSERT_EQ(ImageioRead(h, 0, 10, back), 0);
  EXPECT_EQ(std::memcmp(back, v, sizeof v), 0);
  ASSERT_EQ(ImageioClose(h), 0);
}

TEST_F(Imageio_, FormatChosenByExtension) {
  const uint64_t size[2] = {3, 2};
  const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  const unsigned char px[6] = {1, 2, 3, 4, 5, 6};
  struct Case { const char *name; const char *format; };
  for (const Case &c : {Case{"a.y7", "y7"}, Case{"a.dat", "y7"}, Case{"noext", "y7"}, Case{"a.tif", "tiff"},
                        Case{"b.TIFF", "tiff"}}) {
    SCOPED_TRACE(c.name);
    WriteImage(Path(c.name), m, px);
    ImageMeta got{};
    Imageio *h = ImageioOpenReadOnly(Path(c.name).c_str(), &got, nullptr);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    ImageioInfo info;
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(std::string(info.format, strnlen(info.format, 16)), c.format);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  // An extension whose plug-in is not loaded is an error that says so.
  for (const char *name : {"x.mrc", "x.map", "x.ccp4", "x.mrcs", "x.em"}) {
    EXPECT_EQ(ImageioCreate(Path(name).c_str(), &m, nullptr), nullptr);
    EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_FMTNAME));
    const std::string text = Joined(TakeMessages());
    EXPECT_NE(text.find("plug-in not loaded"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(Path(name)));
  }
}

TEST_F(Imageio_, Tiff) {
  const uint64_t size[2] = {5, 3};
  const auto gray = Pattern(15, 3), rgb = Pattern(45, 4);
  for (uint32_t type : {uint32_t{TypeUint8}, uint32_t{TypeRGB8}}) {
    const ImageMeta m{2, const_cast<uint64_t *>(size), nullptr, type, 0};
    const auto &data = type == TypeUint8 ? gray : rgb;
    ImageioParam p = ImageioParamDefault;
    p.format = "tiff";
    p.capability = 3;
    p.flags = ImageioParamDel;
    // Row by row, as the frame writer does.
    Imageio *h = ImageioCreate(Path("f.frame").c_str(), &m, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    const uint64_t row = 5 * TypeSize(type);
    for (uint64_t y = 0; y < 3; ++y) ASSERT_EQ(ImageioWrite(h, 5 * y, 5, data.data() + y * row), 0);
    ASSERT_EQ(ImageioUndel(h), 0);
    ASSERT_EQ(ImageioClose(h), 0);
    // Read by libtiff itself.
    TIFF *t = TIFFOpen(Path("f.frame").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, ht = 0;
    uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &ht);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(ht, 3u);
    EXPECT_EQ(spp, type == TypeRGB8 ? 3 : 1);
    std::vector<unsigned char> line(row);
    ASSERT_GE(TIFFReadScanline(t, line.data(), 2, 0), 0);
    EXPECT_EQ(std::memcmp(line.data(), data.data() + 2 * row, row), 0);
    TIFFClose(t);
    // And back through the library, detected.
    ImageMeta got{};
    h = ImageioOpenReadOnly(Path("f.frame").c_str(), &got, nullptr);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    EXPECT_EQ(got.type, type);
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  const uint64_t s3[3] = {2, 2, 2};
  struct Bad { ImageMeta m; uint32_t cap; uint32_t code; };
  const Bad bad[] = {{{3, const_cast<uint64_t *>(s3), nullptr, TypeUint8, 0}, 0, E_IMAGEIO_DIM},
                     {{2, const_cast<uint64_t *>(size), nullptr, TypeReal32, 0}, 0, E_IMAGEIO_TYPE},
                     {{2, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0x10}, 0, E_IMAGEIO_FOU},
                     {{2, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0}, ImageioModeMap, E_IMAGEIO_MODE}};
  for (const Bad &b : bad) {
    ImageioParam p = ImageioParamDefault;
    p.capability = b.cap;
    EXPECT_EQ(ImageioCreate(Path("bad.tif").c_str(), &b.m, &p), nullptr);
    EXPECT_EQ(ExceptionGet(1), b.code);
    TakeMessages();
    EXPECT_FALSE(fs::exists(Path("bad.tif")));
  }
}

TEST_F(Imageio_, ChecksumIsSha512OfStoredData) {
  const uint64_t size[1] = {3};
  const ImageMeta m{1, const_cast<uint64_t *>(size), nullptr, TypeUint8, 0};
  WriteImage(Path("abc.y7"), m, "abc");
  const unsigned char want[64] = {
      0xdd, 0xaf, 0x35, 0xa1, 0x93, 0x61, 0x7a, 0xba, 0xcc, 0x41, 0x73, 0x49, 0xae, 0x20, 0x41, 0x31,
      0x12, 0xe6, 0xfa, 0x4e, 0x89, 0xa9, 0x7e, 0xa2, 0x0a, 0x9e, 0xee, 0xe6, 0x4b, 0x55, 0xd3, 0x9a,
      0x21, 0x92, 0x99, 0x2a, 0x27, 0x4f, 0xc1, 0xa8, 0x36, 0xba, 0x3c, 0x23, 0xa3, 0xfe, 0xeb, 0xbd,
      0x45, 0x4d, 0x44, 0x23, 0x64, 0x3c, 0xe8, 0x0e, 0x2a, 0x9a, 0xc9, 0x4f, 0xa5, 0x4c, 0xa4, 0x9f};
  for (const auto &mc : kModes) {
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    ImageMeta got{};
    Imageio *h = ImageioOpenReadOnly(Path("abc.y7").c_str(), &got, &p);
    ASSERT_NE(h, nullptr);
    uint8_t out[64] = {};
    ASSERT_EQ(ImageioChecksum(h, 1, 64, out), 0);
    EXPECT_EQ(std::memcmp(out, want, 64), 0) << mc.cap;
    EXPECT_NE(ImageioChecksum(h, 2, 64, out), 0);
    EXPECT_NE(ImageioChecksum(h, 1, 32, out), 0);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  // Longer than one block, the same in every mode.
  const uint64_t big[1] = {100003};
  const ImageMeta mb{1, const_cast<uint64_t *>(big), nullptr, TypeUint8, 0};
  const auto data = Pattern(100003, 9);
  WriteImage(Path("big.y7"), mb, data.data());
  std::vector<std::vector<uint8_t>> sums;
  for (const auto &mc : kModes) {
    ImageioParam p = ImageioParamDefault;
    p.capability = mc.cap;
    ImageMeta got{};
    Imageio *h = ImageioOpenReadOnly(Path("big.y7").c_str(), &got, &p);
    ASSERT_NE(h, nullptr);
    sums.emplace_back(64);
    ASSERT_EQ(ImageioChecksum(h, 1, 64, sums.back().data()), 0);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_EQ(sums[0], sums[2]);
}

// The statistics of one block: the same figures whether the processor takes
// two or four lanes at once (eight lanes either way), and the figures of a
// plain computation: extremes exact and without NaN, mean and deviation close.
TEST(ImageioStatistics, BlockFiguresDoNotDependOnTheVectorWidth) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    uint32_t type;
    uint64_t n;
    std::vector<double> special;  // values put at the front, the rest a pattern
  };
  const Case cases[] = {
      {"real32 one element", TypeReal32, 1, {-2.5}},
      {"real32 seven (all in the tail)", TypeReal32, 7, {}},
      {"real32 eight", TypeReal32, 8, {}},
      {"real32 a block and a tail", TypeReal32, 65536 + 13, {}},
      {"real32 with NaN", TypeReal32, 100, {nan, 1e30, -1e30}},
      {"real32 only NaN", TypeReal32, 9, {nan, nan, nan, nan, nan, nan, nan, nan, nan}},
      {"real32 with infinity", TypeReal32, 33, {inf}},
      {"real64", TypeReal64, 1003, {1e150, -1e-300}},
      {"int16", TypeInt16, 4099, {-32768, 32767}},
      {"uint8", TypeUint8, 77, {0, 255}},
      {"int64", TypeInt64, 40, {-9e18}},
      {"complex32 (moduli)", TypeCmplx32, 21, {3, -4}},
      {"rgb8 (component means)", TypeRGB8, 19, {255, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t es = TypeSize(c.type), comps = TypeComponents(c.type);
    std::vector<unsigned char> bytes(c.n * es);
    // Component k of the whole array: a special value or a pattern with a large offset.
    for (uint64_t k = 0; k < c.n * comps; ++k) {
      const double v = k < c.special.size() ? c.special[k] : 1000.0 + static_cast<double>((k * 7919) % 1013) * 0.37;
      unsigned char *p = bytes.data() + k * (es / comps);
      switch (c.type) {
        case TypeReal32:
        case TypeCmplx32: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
        case TypeReal64: std::memcpy(p, &v, 8); break;
        case TypeInt16: { const int16_t i = static_cast<int16_t>(v); std::memcpy(p, &i, 2); break; }
        case TypeInt64: { const int64_t i = static_cast<int64_t>(v); std::memcpy(p, &i, 8); break; }
        default: *p = static_cast<unsigned char>(static_cast<int>(v) & 0xff); break;
      }
    }
    const y7::imageio::BlockStat two = y7::imageio::SummariseBlock(c.type, bytes.data(), c.n, 2);
    const y7::imageio::BlockStat four = y7::imageio::SummariseBlock(c.type, bytes.data(), c.n, 4);
    EXPECT_EQ(std::memcmp(&two, &four, sizeof two), 0);
    // The plain computation of the array library, on the same values.
    MinmaxmeanStat ref{};
    ASSERT_EQ(Minmaxmean(c.type, c.n, bytes.data(), &ref, nullptr), 0);
    EXPECT_EQ(two.n, static_cast<double>(c.n));
    if (std::isnan(ref.min)) {
      EXPECT_GT(two.lo, two.hi) << "no number";
    } else {
      EXPECT_EQ(two.lo, ref.min);
      EXPECT_EQ(two.hi, ref.max);
    }
    if (std::isfinite(ref.mean)) {
      EXPECT_NEAR(two.mean, ref.mean, 1e-12 * std::abs(ref.mean));
      EXPECT_NEAR(std::sqrt(two.m2 / two.n), ref.sd, 1e-9 * (ref.sd + std::abs(ref.mean)));
    } else {
      EXPECT_TRUE(!std::isfinite(two.mean)) << two.mean;
    }
  }
}

TEST(ImageioText, VersionLayout) {
  char buf[100];
  std::memset(buf, 'X', sizeof buf);
  size_t room = 80;
  char *end = ImageioGetVersion(" created  by ", "2.4.1365", &room, buf);
  const std::string text(buf, end);
  ASSERT_GE(text.size(), 23u + 13u);
  // "yyyy.mm.dd hh:mm:ss.cc" then one blank, then the prefix.
  for (size_t i : {4u, 7u}) EXPECT_EQ(text[i], '.');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text[22], ' ');
  EXPECT_EQ(text.substr(23, 13), " created  by ");
  EXPECT_EQ(text.substr(text.size() - 9), " 2.4.1365");
  EXPECT_EQ(room, 80 - text.size());
  EXPECT_EQ(*end, 'X');  // no NUL
  // Cut to the room given.
  std::memset(buf, 'X', sizeof buf);
  room = 10;
  end = ImageioGetVersion(" modified by ", "2.4.1365", &room, buf);
  EXPECT_EQ(end, buf + 10);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(buf[10], 'X');
}

TEST(ImageioText, CapabilityTexts) {
  struct Case { const char *text; uint32_t bits; };
  const Case cases[] = {{"map", 8},    {"buf,call", 3}, {"MAP,Std", 12}, {"0x83", 0x83}, {"131", 131},
                        {"", 0},       {"foo", 0},      {"map,", 0},     {"12x", 0},     {"0x", 0}};
  for (const auto &c : cases) EXPECT_EQ(ImageioCapCheck(c.text), c.bits) << c.text;
}

TEST(ImageioText, FormatNamesAndOptions) {
  EXPECT_EQ(ImageioFormatCheck("Y7"), 0);
  EXPECT_EQ(ImageioFormatCheck("TIFF"), 0);
  EXPECT_EQ(ImageioFormatCheck("nope"), static_cast<int>(E_IMAGEIO_FMTNAME));
  EXPECT_EQ(ExceptionGet(1), 0u);  // not pushed
  int32_t *opt = ImageioGetFormatOpt("tiff");
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(*opt, 1);
  EXPECT_EQ(ImageioGetFormatOpt("nope"), nullptr);
}

}  // namespace
