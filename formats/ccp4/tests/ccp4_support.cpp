/*
 * Brings up the core with the image I/O modules and gives the CCP4/MRC tests hand-built headers,
 * sample data and wrappers for creating and opening files. CoreEnvironment::SetUp has to run
 * first, because PluginSymbol searches the process for the plug-in that this start-up loads.
 * Create depends on that lookup for files in the foreign byte order: the library makes the handle,
 * then the plug-in's create function runs on it a second time. HeaderBytes and Word place and
 * fetch bytes by themselves, so they can check the plug-in's own output.
 */
#include "ccp4_support.h"

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace y7::ccp4test {

void CoreEnvironment::SetUp() {
  // The core is handed the addresses of argv, argc and the module nodes, so these are static and
  // outlive this function. The nodes form a list from ImageioModule down to BaseModule.
  static char name[] = "ccp4test";
  static char *argv[] = {name, nullptr};
  static int argc = 1;
  CoreArgv = argv;
  CoreArgc = &argc;
  static const CoreModuleNode n5{nullptr, nullptr, &BaseModule, 0};
  static const CoreModuleNode n4{nullptr, &n5, &ArrayModule, 0};
  static const CoreModuleNode n3{nullptr, &n4, &IOModule, 0};
  static const CoreModuleNode n2{nullptr, &n3, &FileioModule, 0};
  static const CoreModuleNode n1{nullptr, &n2, &ImageioExtraModule, 0};
  static const CoreModuleNode n0{nullptr, &n1, &ImageioModule, 0};
  ASSERT_EQ(CorePreinit("ccp4test", "1.0.0", CoreNotice, "000000"), 0);
  ASSERT_EQ(CoreInit("ccp4test", &n0, nullptr, 0, nullptr), 0);
  ASSERT_EQ(ImageioFormatCheck("CCP4"), 0) << "the CCP4 plug-in was not loaded";
  ASSERT_EQ(ImageioFormatCheck("MRC"), 0);
}

// The search runs once per process and its result is kept even when it is null, so a call made
// before the plug-in is loaded makes later calls throw too.
void *PluginSymbol(const char *name) {
  // The image I/O library loaded the plug-in privately; find it among the
  // process's objects and take a reference to that same copy.
  static void *lib = [] {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          const std::string_view path = info->dlpi_name;
          if (!path.ends_with("/liby7ccp4plug.so")) return 0;
          *static_cast<std::string *>(data) = path;
          return 1;
        },
        &found);
    // RTLD_NOLOAD gives a handle only to an object that is already loaded. A second copy would
    // have other function addresses, and the tests compare addresses with the registered ones.
    return found.empty() ? nullptr : dlopen(found.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }();
  if (lib == nullptr) throw std::runtime_error("liby7ccp4plug.so is not loaded");
  void *sym = dlsym(lib, name);
  if (sym == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  return sym;
}

// Rows and sections serve as both stored size and sampling; nx is separate because half-stored
// complex data have NC 5 with NX 8 or 9.
HeaderBytes HeaderBytes::Map(bool big, bool ccp4, int mode, int32_t nc, int32_t nr, int32_t ns, int32_t nx) {
  HeaderBytes h(big);
  h.Int(0, nc);
  h.Int(1, nr);
  h.Int(2, ns);
  h.Int(3, mode);
  h.Int(7, nx);
  h.Int(8, nr);
  h.Int(9, ns);
  h.Real(10, static_cast<float>(nx));
  h.Real(11, static_cast<float>(nr));
  h.Real(12, static_cast<float>(ns));
  for (int w = 13; w < 16; ++w) h.Real(w, 90.0f);
  h.Int(16, 1);
  h.Int(17, 2);
  h.Int(18, 3);
  h.Int(22, 1);
  if (ccp4) {
    h.Raw(208, "MAP ");
    // The length 4 is explicit because the literals contain NUL bytes, at which a plain conversion
    // would stop.
    h.Raw(212, big ? std::string_view("\x11\x11\0\0", 4) : std::string_view("\x44\x41\0\0", 4));
  }
  return h;
}

uint32_t Word(std::string_view file, int word, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<unsigned char>(file.at(static_cast<size_t>(word) * 4 + static_cast<size_t>(i)));
    v |= static_cast<uint32_t>(b) << (8 * (big ? 3 - i : i));
  }
  return v;
}

namespace {
template <class V>
void Put(std::vector<unsigned char> &out, uint64_t i, V v) {
  std::memcpy(out.data() + i * sizeof v, &v, sizeof v);
}
}  // namespace

std::vector<unsigned char> Pattern(uint32_t type, uint64_t count) {
  std::vector<unsigned char> out(count * TypeSize(type));
  // The values vary with the index so that misplaced or unswapped elements show. The int8 values
  // start at -128, -121, -114; complex element 4 is 4.5 and -0.5, stored as two floats at indexes
  // 8 and 9.
  for (uint64_t i = 0; i < count; ++i) {
    const auto k = static_cast<int64_t>(i);
    switch (type) {
      case TypeInt8: Put(out, i, static_cast<int8_t>(k * 7 % 256 - 128)); break;
      case TypeInt16: Put(out, i, static_cast<int16_t>(k * 37 - 1000)); break;
      case TypeUint16: Put(out, i, static_cast<uint16_t>(k * 301 + 5)); break;
      case TypeReal32: Put(out, i, static_cast<float>(k) * 0.25f - 3.0f); break;
      case TypeCmplx32:
        Put(out, 2 * i, static_cast<float>(k) + 0.5f);
        Put(out, 2 * i + 1, -static_cast<float>(k) * 0.125f);
        break;
      default: throw std::runtime_error("no pattern for this type");
    }
  }
  return out;
}

uint32_t PopAll() {
  const uint32_t top = ExceptionGet(1);
  ExceptionClear();
  return top;
}

Imageio *Create(const std::filesystem::path &p, const ImageMeta &meta, const char *format, bool big,
                uint32_t capability) {
  ImageioParam param = ImageioParamDefault;
  param.format = format;
  // Swapped data are never mapped.
  param.capability = big == kHostBig ? capability : uint32_t{ImageioModeCall};
  Imageio *h = ImageioCreate(p.c_str(), &meta, &param);
  if (h == nullptr || big == kHostBig) return h;
  // The library creates files in the machine's byte order; a file of the
  // other order comes from the create slot run again with the byte-order
  // flags set as the library would hand them over.
  std::free(h->priv);
  h->priv = nullptr;
  ImageioSetEndian(&h->flags, ImageioFlagSwap);
  if (big) h->flags |= ImageioFlagNewBig;
  // The second run gets the caller's request again, not what the first run left in the handle.
  h->meta = meta;
  using NewFn = int (*)(Imageio *);
  auto create = reinterpret_cast<NewFn>(PluginSymbol("CCP4New"));
  if (create(h) != 0) {
    ImageioDel(h);
    ImageioClose(h);
    return nullptr;
  }
  return h;
}

Imageio *Open(const std::filesystem::path &p, ImageMeta *meta, uint32_t capability, const char *format) {
  ImageioParam param = ImageioParamDefault;
  param.capability = capability;
  param.format = format;
  return ImageioOpenReadOnly(p.c_str(), meta, &param);
}

}  // namespace y7::ccp4test
