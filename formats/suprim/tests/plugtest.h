// Helpers of the SUPRIM and EM plug-in tests: start-up of the image I/O
// library, the error stack, the element values of test images and an outside
// reader and writer in Python.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/testsupport.h"

namespace y7::plugtest {

// Starts the core with the image I/O library, which loads the plug-ins from
// its default directory (the build tree's lib/y7plugins).
inline void Start() {
  static const int status = [] {
    static const CoreModuleNode base{nullptr, nullptr, &BaseModule, 0};
    static const CoreModuleNode imageio{nullptr, &base, &ImageioModule, 0};
    static char name[] = "plugtest";
    return CoreInit(name, &imageio, nullptr, 0, nullptr);
  }();
  ASSERT_EQ(status, 0);
}

struct Errors {
  std::vector<uint32_t> codes;
  std::vector<std::string> messages;
  bool Has(uint32_t code) const {
    for (uint32_t c : codes)
      if (c == code) return true;
    return false;
  }
  std::string Text() const {
    std::string t;
    for (const auto &m : messages) t += m + "\n";
    return t;
  }
};

// Takes every entry off the error stack, oldest first.
inline Errors TakeErrors() {
  Errors e;
  ExceptionReportRegister([](uint32_t code, uint64_t, const char *message, void *data) {
    auto *out = static_cast<Errors *>(data);
    out->codes.push_back(code);
    out->messages.emplace_back(message != nullptr ? message : "");
  });
  ExceptionReport(&e);
  ExceptionReportRegister(nullptr);
  return e;
}

// Component c of element i of every test image.
inline double Value(uint32_t type, uint64_t i, unsigned c) {
  const auto k = static_cast<int64_t>(i);
  switch (type) {
    case TypeUint8: return static_cast<double>((k * 7 + 3) % 256);
    case TypeRGB8: return static_cast<double>((k * 5 + c * 80 + 1) % 256);
    case TypeInt16: return static_cast<double>((k * 4099 + 17) % 65536 - 32768);
    case TypeInt32: return static_cast<double>((k * 1000003 + 12345) % 4294967296 - 2147483648);
    case TypeReal32: return static_cast<double>(k * 3 - 20) / 8.0;
    case TypeReal64: return 1e10 + static_cast<double>(k * 3 - 20) / 8.0;
    case TypeCmplx32: return c == 0 ? static_cast<double>(k - 5) / 4.0 : static_cast<double>(2 * k + 1) / 8.0;
    default: return 0;
  }
}

// The same values in Python, by type name.
inline constexpr const char kPyValue[] = R"(
def value(t, i, c):
    if t == 'uint8': return (i * 7 + 3) % 256
    if t == 'rgb8': return (i * 5 + c * 80 + 1) % 256
    if t == 'int16': return (i * 4099 + 17) % 65536 - 32768
    if t == 'int32': return (i * 1000003 + 12345) % 4294967296 - 2147483648
    if t == 'real32': return (i * 3 - 20) / 8.0
    if t == 'real64': return 1e10 + (i * 3 - 20) / 8.0
    if t == 'complex32': return (i - 5) / 4.0 if c == 0 else (2 * i + 1) / 8.0
    raise ValueError(t)
COMPONENTS = {'rgb8': 3, 'complex32': 2}
def values(t, n):
    return [value(t, i, c) for i in range(n) for c in range(COMPONENTS.get(t, 1))]
)";

inline unsigned Components(uint32_t type) { return type == TypeRGB8 ? 3 : type == TypeCmplx32 ? 2 : 1; }

template <class C>
void PutAs(std::vector<unsigned char> &out, const std::vector<double> &v) {
  out.resize(v.size() * sizeof(C));
  for (size_t i = 0; i < v.size(); ++i) {
    const C x = static_cast<C>(v[i]);
    std::memcpy(out.data() + i * sizeof(C), &x, sizeof(C));
  }
}

template <class C>
std::vector<double> GetAs(const unsigned char *bytes, size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    C x;
    std::memcpy(&x, bytes + i * sizeof(C), sizeof(C));
    v[i] = static_cast<double>(x);
  }
  return v;
}

// Element bytes of n elements of the test values, in host byte order.
inline std::vector<unsigned char> Elements(uint32_t type, uint64_t n) {
  std::vector<double> v;
  for (uint64_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < Components(type); ++c) v.push_back(Value(type, i, c));
  std::vector<unsigned char> out;
  switch (type) {
    case TypeUint8: case TypeRGB8: PutAs<uint8_t>(out, v); break;
    case TypeInt16: PutAs<int16_t>(out, v); break;
    case TypeInt32: PutAs<int32_t>(out, v); break;
    case TypeReal32: case TypeCmplx32: PutAs<float>(out, v); break;
    case TypeReal64: PutAs<double>(out, v); break;
    default: break;
  }
  return out;
}

// The components of n elements as numbers.
inline std::vector<double> Numbers(uint32_t type, const std::vector<unsigned char> &bytes, uint64_t n) {
  const size_t k = n * Components(type);
  switch (type) {
    case TypeUint8: case TypeRGB8: return GetAs<uint8_t>(bytes.data(), k);
    case TypeInt16: return GetAs<int16_t>(bytes.data(), k);
    case TypeInt32: return GetAs<int32_t>(bytes.data(), k);
    case TypeReal32: case TypeCmplx32: return GetAs<float>(bytes.data(), k);
    case TypeReal64: return GetAs<double>(bytes.data(), k);
    default: return {};
  }
}

// Checks that every component holds the test value of its element.
inline void ExpectValues(uint32_t type, const std::vector<double> &got, uint64_t n) {
  ASSERT_EQ(got.size(), n * Components(type));
  for (uint64_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < Components(type); ++c)
      ASSERT_EQ(got[i * Components(type) + c], Value(type, i, c)) << "element " << i << " component " << c;
}

// Reads the whole image through the library and checks its values.
inline void ExpectImage(Imageio *h, uint32_t type, uint64_t n) {
  std::vector<unsigned char> buf(n * TypeSize(type));
  ASSERT_EQ(ImageioRead(h, 0, n, buf.data()), 0) << TakeErrors().Text();
  ExpectValues(type, Numbers(type, buf, n), n);
}

// What the Python reader printed: "key value" lines, and the values line.
struct Dump {
  std::map<std::string, std::string> fields;
  std::vector<std::string> entries;  // trace entries, hex
  std::vector<double> values;
  int64_t Int(const std::string &key) const {
    auto it = fields.find(key);
    if (it == fields.end()) ADD_FAILURE() << "no field " << key;
    return it == fields.end() ? -1 : std::stoll(it->second);
  }
  std::string Str(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

inline std::string Unhex(const std::string &hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return s;
}

inline Dump ParseDump(const std::string &text) {
  Dump d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "values") {
      std::istringstream vs(rest);
      std::string tok;
      while (vs >> tok) {
        double v = 0;
        std::from_chars(tok.data(), tok.data() + tok.size(), v);
        d.values.push_back(v);
      }
    } else if (key == "entry") {
      d.entries.push_back(Unhex(rest));
    } else {
      d.fields[key] = rest;
    }
  }
  return d;
}

// Runs a Python script (kPyValue first) and returns what it printed.
inline std::string Python(const std::string &script, const std::vector<std::string> &args) {
  const auto r = y7::test::RunPython(std::string(kPyValue) + script, args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}


inline ImageioParam Param(const char *format) {
  ImageioParam p = ImageioParamDefault;
  p.format = format;
  return p;
}

inline Imageio *Open(const std::filesystem::path &p, ImageMeta *meta, const char *format = nullptr) {
  const ImageioParam param = Param(format);
  return ImageioOpenReadOnly(p.c_str(), meta, &param);
}

// A new file of the test values, written but not closed (it carries the
// incomplete marker); NULL with a failure recorded.
inline Imageio *CreateOpen(const std::filesystem::path &p, const char *format, uint32_t type,
                           std::vector<uint64_t> size, uint32_t attr = 0) {
  ImageMeta m{size.size(), size.data(), nullptr, type, attr};
  const ImageioParam param = Param(format);
  Imageio *h = ImageioCreate(p.c_str(), &m, &param);
  EXPECT_NE(h, nullptr) << TakeErrors().Text();
  if (h == nullptr) return nullptr;
  uint64_t n = 1;
  for (uint64_t s : size) n *= s;
  const auto data = Elements(type, n);
  EXPECT_EQ(ImageioWrite(h, 0, n, data.data()), 0) << TakeErrors().Text();
  return h;
}

// The file a new image at p is written to until its close gives it the
// name: a hidden file beside p, which is not there meanwhile.
inline std::filesystem::path BeingWritten(const std::filesystem::path &p) {
  EXPECT_FALSE(std::filesystem::exists(p)) << "the name is given before the image is complete";
  for (const auto &e : std::filesystem::directory_iterator(p.parent_path()))
    if (e.path().filename().string().starts_with(".y7tmp-")) return e.path();
  ADD_FAILURE() << "no file being written beside " << p;
  return p;
}

// Creates a file of the test values and closes it (final header).
inline void CreateImage(const std::filesystem::path &p, const char *format, uint32_t type, std::vector<uint64_t> size,
                        uint32_t attr = 0) {
  Imageio *h = CreateOpen(p, format, type, std::move(size), attr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
}

// Create requests and the code each must give (0: accepted).
struct CreateCase {
  uint32_t type;
  uint32_t attr;
  uint64_t dim;
  uint32_t code;
};

inline void ExpectCreates(const std::filesystem::path &dir, const char *format, const std::vector<CreateCase> &cases) {
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(i);
    std::vector<uint64_t> size(c.dim, 3);
    std::vector<int64_t> low(c.dim, -7);
    ImageMeta m{c.dim, size.data(), low.data(), c.type, c.attr};
    const ImageioParam param = Param(format);
    const auto p = dir / ("create" + std::to_string(i++));
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    if (h != nullptr) {
      EXPECT_EQ(ImageioClose(h), 0);
    }
    EXPECT_EQ(h != nullptr, c.code == 0);
    if (c.code != 0) {
      EXPECT_TRUE(TakeErrors().Has(c.code)) << std::hex << c.code;
    }
  }
}

// Create requests whose sizes the header's 32-bit fields cannot hold are
// refused, not cut to their low bits.
inline void ExpectHugeSizesRefused(const std::filesystem::path &dir, const char *format,
                                   const std::vector<std::pair<std::vector<uint64_t>, uint32_t>> &cases) {
  int i = 0;
  for (const auto &[shape, attr] : cases) {
    SCOPED_TRACE(i);
    std::vector<uint64_t> size = shape;
    const ImageMeta m{size.size(), size.data(), nullptr, attr ? uint32_t{TypeCmplx32} : uint32_t{TypeUint8}, attr};
    const ImageioParam param = Param(format);
    const auto p = dir / ("huge" + std::to_string(i++));
    Imageio *h = ImageioCreate(p.c_str(), &m, &param);
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) {
      ImageioDel(h);
      ImageioClose(h);
    }
    EXPECT_TRUE(TakeErrors().Has(E_IMAGEIO_SIZE));
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

// Refused open: the code must be on the error stack.
inline void ExpectRefused(const std::filesystem::path &p, const char *format, uint32_t code) {
  ImageMeta m{};
  Imageio *h = Open(p, &m, format);
  if (h != nullptr) ImageioClose(h);
  EXPECT_EQ(h, nullptr);
  const Errors e = TakeErrors();
  EXPECT_TRUE(e.Has(code)) << std::hex << "wanted 0x" << code << " in:\n" << e.Text();
}

// A damaged file: the open fails, named and unnamed, and leaves one entry on
// the error stack: the code of the format's open step when the format is
// named, and the given code when it is detected (0: any one code).
inline void ExpectUnreadable(const std::filesystem::path &p, const char *format, uint32_t named,
                             uint32_t detected = 0) {
  for (const char *f : {static_cast<const char *>(nullptr), format}) {
    SCOPED_TRACE(p.filename().string() + " " + (f != nullptr ? f : "(detected)"));
    ImageMeta m{};
    Imageio *h = Open(p, &m, f);
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) ImageioClose(h);
    const Errors e = TakeErrors();
    ASSERT_EQ(e.codes.size(), 1u) << e.Text();
    const uint32_t want = f != nullptr ? named : detected;
    if (want != 0) {
      EXPECT_EQ(e.codes[0], want) << std::hex << e.codes[0] << ": " << e.Text();
    }
  }
}

// A slot function of a plug-in that the library loaded.
template <class Fn>
Fn Slot(const char *plugin, const char *name) {
  // The library's default plug-in directory: y7plugins beside the library.
  // (Asked of a function: the address of a data symbol taken in this
  // executable's code would be the executable's copy of it.)
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<const void *>(&ImageioOpenReadOnly), &info), 0);
  const std::string lib =
      std::filesystem::path(info.dli_fname != nullptr ? info.dli_fname : "").parent_path() / "y7plugins" / plugin;
  void *so = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(so, nullptr) << lib;
  return so != nullptr ? reinterpret_cast<Fn>(dlsym(so, name)) : nullptr;
}

// Runs a detection slot on a file with a handle of its own (the slot only
// uses the file and the flag word); the flags after the detection go to
// flagsOut. The error stack is cleared.
inline int DetectWith(const char *plugin, const char *slot, const std::filesystem::path &p, uint32_t flags,
                      uint32_t *flagsOut = nullptr) {
  auto fmt = Slot<int (*)(Imageio *)>(plugin, slot);
  if (fmt == nullptr) return -1;
  const FileioParam fp{FileioModeRead, nullptr};
  Imageio h{};
  h.file = FileioOpen(p.c_str(), &fp);
  EXPECT_NE(h.file, nullptr);
  if (h.file == nullptr) return -1;
  h.flags = flags;
  const int st = fmt(&h);
  FileioClose(h.file);
  if (flagsOut != nullptr) *flagsOut = h.flags;
  TakeErrors();
  return st;
}


// A new file of the test values in the byte order opposite to the machine's
// (big-endian asked for on a little-endian machine, and the reverse), closed
// with its final header. The library creates files in the machine's order, so
// the plug-in's create slot runs once more on the handle with the byte-order
// flags set as the library hands them over; swapped data are never mapped.
inline void CreateSwapped(const std::filesystem::path &p, const char *format, const char *plugin, const char *slot,
                          uint32_t type, std::vector<uint64_t> size, uint32_t attr = 0) {
  auto create = Slot<int (*)(Imageio *)>(plugin, slot);
  ASSERT_NE(create, nullptr);
  const ImageMeta m{size.size(), size.data(), nullptr, type, attr};
  ImageioParam param = Param(format);
  param.capability = ImageioModeCall;
  Imageio *h = ImageioCreate(p.c_str(), &m, &param);
  ASSERT_NE(h, nullptr) << TakeErrors().Text();
  std::free(h->priv);
  h->priv = nullptr;
  ImageioSetEndian(&h->flags, ImageioFlagSwap);
  if (std::endian::native == std::endian::little) h->flags |= ImageioFlagNewBig;
  h->meta = m;
  const int st = create(h);
  EXPECT_EQ(st, 0) << TakeErrors().Text();
  if (st == 0) {
    const auto data = Elements(type, h->count);
    EXPECT_EQ(ImageioWrite(h, 0, h->count, data.data()), 0) << TakeErrors().Text();
  } else {
    ImageioDel(h);
  }
  EXPECT_EQ(ImageioClose(h), 0) << TakeErrors().Text();
}

// The module descriptor a plug-in exports, its init hook (which may run again)
// and the messages of its error table, code by code from first.
inline void ExpectModule(const char *plugin, const char *symbol, const char *name, const char *init,
                         uint32_t first, const std::vector<std::string> &messages) {
  const auto *d = Slot<const ModuleDescriptor *>(plugin, symbol);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, name);
  EXPECT_STREQ(d->version, "2.4.1365");
  EXPECT_STREQ(d->notice, CoreNotice);
  EXPECT_STREQ(d->builddate, "201511121142");
  EXPECT_EQ(reinterpret_cast<void *>(d->init), reinterpret_cast<void *>(Slot<int (*)(void *)>(plugin, init)));
  EXPECT_EQ(d->reserved1, nullptr);
  EXPECT_EQ(d->reserved2, nullptr);
  ASSERT_NE(d->init, nullptr);
  EXPECT_EQ(d->init(nullptr), 0);
  for (size_t i = 0; i < messages.size(); ++i) {
    ExceptionPush(first + static_cast<uint32_t>(i));
    const Errors e = TakeErrors();
    ASSERT_EQ(e.messages.size(), 1u);
    EXPECT_EQ(e.messages[0], messages[i]) << std::hex << first + i;
  }
}

// The slots of a format descriptor, by the names of the plug-in's exports
// (extra: NULL for none), and its two trailing words.
inline void ExpectFormat(const ImageioFormat *f, const char *plugin, const char *name,
                         const std::vector<const char *> &slots, const char *extra, uint32_t priority) {
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(slots.size(), 6u);  // fmt, new, old, hdrwrite, siz, get
  EXPECT_STREQ(f->name, name);
  EXPECT_EQ(f->reserved1, nullptr);
  auto addr = [plugin](const char *slot) { return Slot<void *>(plugin, slot); };
  EXPECT_EQ(reinterpret_cast<void *>(f->fmt), addr(slots[0]));
  EXPECT_EQ(reinterpret_cast<void *>(f->new_), addr(slots[1]));
  EXPECT_EQ(reinterpret_cast<void *>(f->old), addr(slots[2]));
  EXPECT_EQ(reinterpret_cast<void *>(f->fls), reinterpret_cast<void *>(&ImageioFls));
  EXPECT_EQ(reinterpret_cast<void *>(f->hdrwrite), addr(slots[3]));
  EXPECT_EQ(reinterpret_cast<void *>(f->fin), reinterpret_cast<void *>(&ImageioFin));
  EXPECT_EQ(reinterpret_cast<void *>(f->siz), addr(slots[4]));
  EXPECT_EQ(reinterpret_cast<void *>(f->mmapadr), reinterpret_cast<void *>(&ImageioMmapAdr));
  EXPECT_EQ(reinterpret_cast<void *>(f->extra), extra != nullptr ? addr(extra) : nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(f->get), addr(slots[5]));
  EXPECT_EQ(f->reserved2, nullptr);
  EXPECT_EQ(f->abi, 46u);
  EXPECT_EQ(f->priority, priority);
}

// One element type of a format: its name on the Python side, its type code
// and the file's code for it.
struct TypeCase {
  const char *name;
  uint32_t type;
  int32_t code;
};

// The outside writer and reader of a format: a Python script (after
// kPyValue) with the commands "write desc..." and "dump path order".
class Outside {
 public:
  explicit Outside(const char *script) : script_(script) {}
  void Write(const std::vector<std::string> &descs) const {
    std::vector<std::string> args{"write"};
    args.insert(args.end(), descs.begin(), descs.end());
    Python(script_, args);
  }
  Dump Read(const std::filesystem::path &p, const char *order = "<") const {
    return ParseDump(Python(script_, {"dump", p, order}));
  }

 private:
  const char *script_;
};

// The library started once; a fresh directory and an empty error stack for every test.
class PlugTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Start(); }
  void TearDown() override { TakeErrors(); }
  y7::test::TempDir dir;
};

}  // namespace y7::plugtest
