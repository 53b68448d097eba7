// Detection order of registered formats, a named format's byte order, and
// the statistics the library hands a format's meta accessor at close.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "y7/array.h"

namespace fs = std::filesystem;
using namespace y7::imageio::test;

namespace {

// A small format for the tests: "FAKE" (machine order) or "EKAF" (swapped),
// a u32 element count, then int16 data. The tag byte after the magic tells
// which fake formats accept the file.
struct FakePriv {
  uint64_t size[3];
  int64_t low[3];
};

struct Seen {
  std::vector<std::string> tried;  // formats whose fmt ran, in order
  bool strict = false;             // strict flag seen during detection
  double stats[5] = {};            // what the meta accessor received
  bool stats_before_final = false;
  int header_writes_final = 0;
};
Seen seen;

constexpr uint64_t kHeader = 12;

int ReadHeader(Imageio *h, unsigned char b[kHeader]) { return FileioRead(h->file, 0, kHeader, b); }

template <char Tag>
int FakeFmt(Imageio *h) {
  seen.tried.push_back(h->format->name);
  seen.strict = (h->flags & ImageioFlagStrict) != 0;
  unsigned char b[kHeader];
  ImageioSetEndian(&h->flags, ~uint32_t{ImageioFlagSwap});
  if (ReadHeader(h, b) == 0) {
    if (std::memcmp(b, "FAKE", 4) == 0 && std::strchr(reinterpret_cast<char *>(b + 4), Tag)) return 0;
    if (std::memcmp(b, "EKAF", 4) == 0 && std::strchr(reinterpret_cast<char *>(b + 4), Tag)) {
      ImageioSetEndian(&h->flags, ImageioFlagSwap);
      return 0;
    }
  }
  return static_cast<int>(ImageioErrFmt(h, ExceptionPush(E_IMAGEIO_HDR)));
}

int FakeTail(Imageio *h) {
  h->rd = ImageioRdAmap;
  h->wr = ImageioWrAmap;
  if (int st = ImageioModeInit(h)) return st;
  h->rd = h->mode == ImageioModeCall ? ImageioRd : nullptr;
  h->wr = h->mode == ImageioModeCall ? ImageioWr : nullptr;
  return 0;
}

int FakeOld(Imageio *h) {
  unsigned char b[kHeader];
  if (int st = ReadHeader(h, b)) return static_cast<int>(ExceptionPush(st));
  auto *p = static_cast<FakePriv *>(std::calloc(1, sizeof(FakePriv)));
  h->priv = p;
  h->flags |= ImageioFlagPriv;
  uint32_t n;
  std::memcpy(&n, b + 8, 4);
  if (h->flags & ImageioFlagSwap) n = __builtin_bswap32(n);
  p->size[0] = n;
  h->meta = ImageMeta{1, p->size, p->low, TypeInt16, 0};
  h->count = n;
  h->offset = kHeader;
  if (h->flags & ImageioFlagSwap) {
    h->swaprd = h->swapwr = Swap16;
    h->swapunits = 1;
  }
  return FakeTail(h);
}

int FakeHeaderWrite(Imageio *h) {
  unsigned char b[kHeader] = {'F', 'A', 'K', 'E', 'a', 'b', 'c', 0};
  const uint32_t n = static_cast<uint32_t>(h->count);
  std::memcpy(b + 8, &n, 4);
  if (h->flags & ImageioFlagFinal) ++seen.header_writes_final;
  return FileioWrite(h->file, 0, kHeader, b);
}

int FakeNew(Imageio *h) {
  auto *p = static_cast<FakePriv *>(std::calloc(1, sizeof(FakePriv)));
  h->priv = p;
  h->flags |= ImageioFlagPriv;
  if (h->meta.dim != 1 || h->meta.type != TypeInt16) return static_cast<int>(ImageioErrFmt(h, ExceptionPush(E_IMAGEIO_TYPE)));
  p->size[0] = h->meta.size[0];
  h->meta.size = p->size;
  h->meta.low = p->low;
  h->count = p->size[0];
  h->offset = kHeader;
  if (int st = FakeTail(h)) return st;
  return FakeHeaderWrite(h);
}

int FakeExtraGet(ImageioExtra *, int kind, uint64_t *count, double *values) {
  if (kind != 0) return E_IMAGEIOEXTRA_KIND;
  values[0] = 1.0;
  if (count) *count = 1;
  return 0;
}

int FakeExtraSet(ImageioExtra *e, int kind, uint64_t, const double *values) {
  if (kind != 3) return E_IMAGEIOEXTRA_KIND;
  std::memcpy(seen.stats, values, sizeof seen.stats);
  seen.stats_before_final = !(e->handle->flags & ImageioFlagFinal);
  return 0;
}

int FakeExtra(Imageio *h, uint64_t, ImageioExtra *out) {
  *out = ImageioExtra{};
  out->get = FakeExtraGet;
  out->set = out->set2 = FakeExtraSet;
  out->handle = h;
  return 0;
}

int FakeGet(Imageio *h, char *dst) {
  std::strncpy(dst, h->format->name, 15);
  return 0;
}

constexpr ImageioFormat Fake(const char *name, int (*fmt)(Imageio *), uint32_t priority) {
  return ImageioFormat{name,     nullptr, fmt,       FakeNew, FakeOld, ImageioFls, FakeHeaderWrite, ImageioFin,
                       nullptr,  ImageioMmapAdr, FakeExtra, FakeGet, nullptr, 46, priority};
}

const ImageioFormat kFakeA = Fake("fakeA", FakeFmt<'a'>, 50);
const ImageioFormat kFakeB = Fake("fakeB", FakeFmt<'b'>, 50);
const ImageioFormat kFakeC = Fake("fakeC", FakeFmt<'c'>, 60);

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ExceptionClear();
    seen = Seen{};
  }
  void TearDown() override {
    EXPECT_EQ(ExceptionGet(1), 0u) << Joined(TakeMessages());
    fs::remove_all(dir_);
  }
  std::string Write(const std::string &name, const std::string &magic, const std::string &tags,
                    const std::vector<int16_t> &values) {
    std::string bytes = magic + tags;
    bytes.resize(8, '\0');
    uint32_t n = static_cast<uint32_t>(values.size());
    const bool swapped = magic == "EKAF";
    if (swapped) n = __builtin_bswap32(n);
    bytes.append(reinterpret_cast<const char *>(&n), 4);
    for (int16_t v : values) {
      uint16_t u = static_cast<uint16_t>(v);
      if (swapped) u = __builtin_bswap16(u);
      bytes.append(reinterpret_cast<const char *>(&u), 2);
    }
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string FormatOf(Imageio *h) {
    ImageioInfo info;
    EXPECT_EQ(ImageioGetMeta(h, &info), 0);
    return std::string(info.format, strnlen(info.format, 16));
  }
  fs::path dir_;
};

TEST_F(Detect, PriorityThenRegistrationOrder) {
  ASSERT_EQ(ImageioFormatRegister(&kFakeA), 0);
  ASSERT_EQ(ImageioFormatRegister(&kFakeB), 0);
  EXPECT_EQ(ImageioFormatRegister(&kFakeA), 0);  // again: ignored
  const std::string ab = Write("ab", "FAKE", "ab", {1, 2, 3});
  ImageMeta m{};
  Imageio *h = ImageioOpenReadOnly(ab.c_str(), &m, nullptr);
  ASSERT_NE(h, nullptr) << Joined(TakeMessages());
  EXPECT_EQ(FormatOf(h), "fakeA");  // equal priority: the one registered first
  EXPECT_TRUE(seen.strict);
  ASSERT_EQ(ImageioClose(h), 0);
  // Only B accepts: A's failed attempt leaves nothing on the error stack.
  const std::string b = Write("b", "FAKE", "b", {1});
  seen = Seen{};
  h = ImageioOpenReadOnly(b.c_str(), &m, nullptr);
  ASSERT_NE(h, nullptr) << Joined(TakeMessages());
  EXPECT_EQ(FormatOf(h), "fakeB");
  EXPECT_EQ(ExceptionGet(1), 0u);
  ASSERT_EQ(ImageioClose(h), 0);
  // Registered later with a higher priority: tried first.
  ASSERT_EQ(ImageioFormatRegister(&kFakeC), 0);
  const std::string abc = Write("abc", "FAKE", "abc", {1});
  seen = Seen{};
  h = ImageioOpenReadOnly(abc.c_str(), &m, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FormatOf(h), "fakeC");
  ASSERT_GE(seen.tried.size(), 1u);
  EXPECT_EQ(seen.tried.back(), "fakeC");
  ASSERT_EQ(ImageioClose(h), 0);
  // Order of attempts on a file nobody accepts: y7 (100), fakeC (60), fakeA, fakeB (50), tiff (30).
  const std::string none = Write("none", "NONE", "", {1});
  seen = Seen{};
  EXPECT_EQ(ImageioOpenReadOnly(none.c_str(), &m, nullptr), nullptr);
  EXPECT_EQ(seen.tried, (std::vector<std::string>{"fakeC", "fakeA", "fakeB"}));
  const auto errors = TakeMessages();
  ASSERT_EQ(errors.size(), 1u) << Joined(errors);  // only the final verdict
  EXPECT_NE(errors[0].find("unrecognized image file format, " + none), std::string::npos) << errors[0];
}

TEST_F(Detect, NamedFormatStillReadsByteOrder) {
  ASSERT_EQ(ImageioFormatRegister(&kFakeA), 0);
  const std::vector<int16_t> values = {1, -2, 300, -32768, 32767};
  const std::string path = Write("swapped", "EKAF", "a", values);
  for (uint32_t cap : {0u, 1u, 2u}) {
    SCOPED_TRACE(cap);
    ImageioParam p = ImageioParamDefault;
    p.format = "FAKEA";  // any case
    p.capability = cap;
    seen = Seen{};
    ImageMeta m{};
    Imageio *h = ImageioOpenReadOnly(path.c_str(), &m, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    EXPECT_FALSE(seen.strict);  // a named format is not detected strictly
    ImageioInfo info;
    ASSERT_EQ(ImageioGetMeta(h, &info), 0);
    EXPECT_EQ(info.byteorder, std::endian::native == std::endian::little ? 'B' : 'L');
    EXPECT_NE(info.word, static_cast<uint32_t>(ImageioModeMap));  // swapped data are never mapped
    ASSERT_EQ(m.size[0], values.size());
    std::vector<int16_t> back(values.size());
    ASSERT_EQ(ImageioRead(h, 0, 0, back.data()), 0);
    EXPECT_EQ(back, values);
    ASSERT_EQ(ImageioClose(h), 0);
  }
  // A named format that does not accept the file is an error, not a detection.
  ImageioParam p = ImageioParamDefault;
  p.format = "fakeA";
  const std::string other = Write("other", "FAKE", "z", {1});
  ImageMeta m{};
  EXPECT_EQ(ImageioOpenReadOnly(other.c_str(), &m, &p), nullptr);
  EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_HDR));
  TakeMessages();
  p.format = "unknown";
  EXPECT_EQ(ImageioOpenReadOnly(other.c_str(), &m, &p), nullptr);
  EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_IMAGEIO_FMTNAME));
  TakeMessages();
}

TEST_F(Detect, StatisticsReachTheFinalHeader) {
  ASSERT_EQ(ImageioFormatRegister(&kFakeA), 0);
  const std::vector<int16_t> values = {4, -2, 10, 0};
  for (uint32_t cap : {0u, 1u, 2u}) {
    SCOPED_TRACE(cap);
    seen = Seen{};
    const uint64_t size[1] = {4};
    const ImageMeta meta{1, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
    ImageioParam p = ImageioParamDefault;
    p.format = "fakeA";
    p.capability = cap;
    p.flags = ImageioParamDel;
    Imageio *h = ImageioCreate((dir_ / "stats").c_str(), &meta, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    ASSERT_EQ(ImageioWrite(h, 0, 0, values.data()), 0);
    ASSERT_EQ(ImageioUndel(h), 0);
    ASSERT_EQ(ImageioClose(h), 0);
    EXPECT_TRUE(seen.stats_before_final);
    EXPECT_EQ(seen.header_writes_final, 1);
    EXPECT_EQ(seen.stats[1], -2.0);
    EXPECT_EQ(seen.stats[2], 10.0);
    EXPECT_EQ(seen.stats[3], 3.0);
    EXPECT_DOUBLE_EQ(seen.stats[4], std::sqrt((1.0 + 25 + 49 + 9) / 4));
  }
  // Changed in place through the mapped address: the statistics follow.
  {
    seen = Seen{};
    ImageioParam p = ImageioParamDefault;
    p.format = "fakeA";
    p.capability = ImageioModeMap;
    ImageMeta got{};
    Imageio *h = ImageioOpenReadWrite((dir_ / "stats").c_str(), &got, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    void *addr = nullptr;
    ASSERT_EQ(ImageioAddr(h, 0, 0, &addr), 0);
    ASSERT_NE(addr, nullptr);
    static_cast<int16_t *>(addr)[2] = 30;
    ASSERT_EQ(ImageioClose(h), 0);
    EXPECT_EQ(seen.stats[2], 30.0);
    EXPECT_EQ(seen.stats[3], 8.0);
  }
  // A marked file gets no final header and is removed.
  seen = Seen{};
  const uint64_t size[1] = {4};
  const ImageMeta meta{1, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
  ImageioParam p = ImageioParamDefault;
  p.format = "fakeA";
  p.flags = ImageioParamDel;
  Imageio *h = ImageioCreate((dir_ / "gone").c_str(), &meta, &p);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ImageioClose(h), 0);
  EXPECT_EQ(seen.header_writes_final, 0);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// The figures handed to the meta accessor (count, minimum, maximum, mean,
// standard deviation) against a plain computation over the values.
void ExpectFiguresOf(const double got[5], const std::vector<int16_t> &values) {
  const auto n = static_cast<double>(values.size());
  double sum = 0;
  for (int16_t v : values) sum += v;
  const double mean = sum / n;
  double ss = 0;
  for (int16_t v : values) ss += (v - mean) * (v - mean);
  EXPECT_EQ(got[0], n);
  EXPECT_EQ(got[1], *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(got[2], *std::max_element(values.begin(), values.end()));
  EXPECT_NEAR(got[3], mean, 1e-12 * std::abs(mean));
  EXPECT_NEAR(got[4], std::sqrt(ss / n), 1e-12 * std::sqrt(ss / n));
}

// The statistics are taken block by block (65536 elements) as the data are
// stored; the close reads only the blocks no single store covered whole, and
// every block of a mapped image. However the image was stored, the figures
// are bit for bit those of the pass over the finished mapped image.
TEST_F(Detect, StatisticsTakenAtStoresEqualAPassAtClose) {
  ASSERT_EQ(ImageioFormatRegister(&kFakeA), 0);
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t n = 3 * kBlock + 1001;
  std::vector<int16_t> data(n), other(n, 77);
  uint32_t x = 12345;
  for (auto &v : data) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>(static_cast<int>((x >> 16) % 20001) - 7000);
  }
  struct Store {
    uint64_t first, count;
    bool section;
    const std::vector<int16_t> *from;
  };
  struct Way {
    const char *name;
    uint32_t cap;
    std::vector<Store> stores;
  };
  std::vector<Way> ways = {
      {"mapped, read at the close", ImageioModeMap, {{0, n, false, &data}}},
      {"one write", 0, {{0, n, false, &data}}},
      {"buffered", ImageioModeBuf, {{0, n, false, &data}}},
      // (A stream cannot be read back: its figures come from the stores alone.)
      {"stream", ImageioModeStd, {{0, 2 * kBlock, false, &data}, {2 * kBlock, n - 2 * kBlock, false, &data}}},
      {"block sections, last first",
       0,
       {{3 * kBlock, 1001, true, &data}, {2 * kBlock, kBlock, true, &data}, {kBlock, kBlock, true, &data},
        {0, kBlock, true, &data}}},
      {"pieces across blocks", ImageioModeCall, {}},
      {"stored twice, the second time in pieces", 0, {{0, n, false, &other}}},
  };
  for (uint64_t first = 0; first < n; first += 50000) {
    ways[5].stores.push_back({first, std::min<uint64_t>(50000, n - first), false, &data});
    ways[6].stores.push_back({first, std::min<uint64_t>(50000, n - first), true, &data});
  }

  double want[5] = {};
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    seen = Seen{};
    const uint64_t size[1] = {n};
    const ImageMeta meta{1, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
    ImageioParam p = ImageioParamDefault;
    p.format = "fakeA";
    p.capability = way.cap;
    p.flags = ImageioParamDel;
    Imageio *h = ImageioCreate((dir_ / "blocks").c_str(), &meta, &p);
    ASSERT_NE(h, nullptr) << Joined(TakeMessages());
    for (const Store &st : way.stores) {
      const int16_t *src = st.from->data() + st.first;
      if (st.section) {
        auto *sec = static_cast<int16_t *>(ImageioBeginWrite(h, st.first, st.count));
        ASSERT_NE(sec, nullptr) << Joined(TakeMessages());
        std::memcpy(sec, src, st.count * sizeof(int16_t));
        ASSERT_EQ(ImageioEndWrite(h, st.first, st.count, sec), 0) << Joined(TakeMessages());
      } else {
        ASSERT_EQ(ImageioWrite(h, st.first, st.count, src), 0) << Joined(TakeMessages());
      }
    }
    ASSERT_EQ(ImageioUndel(h), 0);
    ASSERT_EQ(ImageioClose(h), 0) << Joined(TakeMessages());
    if (way.cap == ImageioModeMap) {
      std::memcpy(want, seen.stats, sizeof want);
      // The pass itself, against a plain computation.
      ExpectFiguresOf(want, data);
    }
    EXPECT_EQ(std::memcmp(seen.stats, want, sizeof want), 0)
        << seen.stats[3] << " " << want[3] << " / " << seen.stats[4] << " " << want[4];
  }
}

// A long store goes in pieces of whole blocks, each summarised as it is
// stored. When a piece fails part way (here the file size limit cuts it),
// the pieces before it were stored and keep their figures; the failed piece
// holds data that never reached the file, so its blocks lose theirs and the
// close reads them back: the header describes the file as it is.
TEST_F(Detect, StoreFailingPartWayLeavesFiguresOfTheFile) {
  ASSERT_EQ(ImageioFormatRegister(&kFakeA), 0);
  constexpr uint64_t kBlock = 65536;
  constexpr uint64_t n = 3 * kBlock + 1001;
  // The cut: in the third block, in the store's second piece of two blocks.
  constexpr uint64_t kCut = 2 * kBlock + 30000;
  std::vector<int16_t> data(n);
  for (uint64_t i = 0; i < n; ++i) data[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 20001) - 7000);
  const fs::path image = dir_ / "cut", figures = dir_ / "figures";
  // In a child of its own: the size limit and the store's failure stay there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint64_t size[1] = {n};
    const ImageMeta meta{1, const_cast<uint64_t *>(size), nullptr, TypeInt16, 0};
    ImageioParam p = ImageioParamDefault;
    p.format = "fakeA";
    p.capability = ImageioModeCall;
    p.flags = ImageioParamDel;
    Imageio *h = ImageioCreate(image.c_str(), &meta, &p);
    if (!h) _exit(2);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, cut{};
    getrlimit(RLIMIT_FSIZE, &old);
    cut = old;
    cut.rlim_cur = kHeader + kCut * sizeof(int16_t);
    if (setrlimit(RLIMIT_FSIZE, &cut) != 0) _exit(3);
    const int stored = ImageioWrite(h, 0, n, data.data());
    setrlimit(RLIMIT_FSIZE, &old);
    if (stored == 0) _exit(4);  // the limit must make the store fail
    ExceptionClear();
    if (ImageioUndel(h) != 0 || ImageioClose(h) != 0) _exit(5);
    std::ofstream(figures, std::ios::binary).write(reinterpret_cast<const char *>(seen.stats), sizeof seen.stats);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  double got[5] = {};
  std::ifstream(figures, std::ios::binary).read(reinterpret_cast<char *>(got), sizeof got);
  // The file: the data up to the cut, zeros after it.
  std::ifstream in(image, std::ios::binary);
  in.seekg(kHeader);
  std::vector<int16_t> file(n);
  in.read(reinterpret_cast<char *>(file.data()), static_cast<std::streamsize>(n * sizeof(int16_t)));
  ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(n * sizeof(int16_t)));
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + kCut, data.begin()));
  EXPECT_TRUE(std::all_of(file.begin() + kCut, file.end(), [](int16_t v) { return v == 0; }));
  ExpectFiguresOf(got, file);
}

}  // namespace
