// Module descriptors and error tables of liby7imageio, the library's one-time
// set-up and the loader of the format plug-ins.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"
#include "y7/core.h"

namespace y7::imageio {
namespace {

constexpr char kVersion[] = "2.4.1365";
constexpr char kBuildDate[] = "201511121142";

const ExceptionRow kImageioRows[] = {
    {"E_IMAGEIO", "internal error (imageio)"},
    {"E_IMAGEIO_FMTNAME", "unknown image file format"},
    {"E_IMAGEIO_NOFMT", "unrecognized image file format"},
    {"E_IMAGEIO_CAP", "invalid I/O capability"},
    {"E_IMAGEIO_PARAM", "invalid image I/O parameter"},
    {"E_IMAGEIO_DIM", "unsupported number of dimensions"},
    {"E_IMAGEIO_SIZE", "image size too large"},
    {"E_IMAGEIO_MODE", "I/O mode not available"},
    {"E_IMAGEIO_TYPE", "unsupported data type"},
    {"E_IMAGEIO_SYM", "unsupported symmetry"},
    {"E_IMAGEIO_FOU", "unsupported Fourier transform"},
    {"E_IMAGEIO_SECT", "section out of range"},
    {"E_IMAGEIO_OPEN", "cannot create or replace image file"},
    {"E_IMAGEIO_HDR", "invalid image file header"},
    {"E_IMAGEIO_FILETYPE", "unsupported data type in image file"},
    {"E_IMAGEIO_INCOMPLETE", "incomplete image file"},
    {"E_IMAGEIO_SHORT", "image file shorter than its header says"},
};
const ExceptionRow kExtraRows[] = {
    {"E_IMAGEIOEXTRA", "internal error (imageioextra)"},
    {"E_IMAGEIOEXTRA_KIND", "unsupported meta data kind"},
};
const ExceptionRow kY7dataRows[] = {
    {"E_Y7DATA", "internal error (y7data)"},
};
const ExceptionRow kQZWioRows[] = {
    {"E_QZWIO", "internal error (qzwio)"},
    {"E_QZWIO_TIFF", "TIFF library error"},
};
const ExceptionRow kChecksumRows[] = {
    {"E_CHECKSUM", "internal error (checksum)"},
    {"E_CHECKSUM_KIND", "unsupported checksum kind"},
};

template <size_t N>
int Register(const ExceptionRow (&rows)[N], uint32_t first) {
  return static_cast<int>(ExceptionRegister(rows, first, first + static_cast<uint32_t>(N)));
}

bool g_started = false;
// Y7PLUGINPATH as it was when the plug-ins were looked for, and whether any
// plug-in was loaded.
std::string g_plugin_path;
bool g_plugin_loaded = false;

// The directories searched for plug-ins: Y7PLUGINPATH, else y7plugins beside
// this library (the same relative place in the build tree and installed).
void Report(const std::string &path, const std::string &why) {
  std::fprintf(stderr, "%s: image format plug-in %s not loaded: %s\n", Main ? Main : "y7", path.c_str(),
               why.c_str());
}

std::vector<std::string> PluginDirs() {
  std::vector<std::string> dirs;
  const char *env = std::getenv("Y7PLUGINPATH");
  if (env && *env) {
    g_plugin_path = env;
    std::string s(env);
    size_t start = 0;
    while (start <= s.size()) {
      const size_t colon = s.find(':', start);
      const std::string d = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!d.empty()) dirs.push_back(d);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return dirs;
  }
  // Locate this library through one of its internal functions: the address of
  // an exported data symbol may resolve to a program's copy of it.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void *>(&Report), &info) && info.dli_fname) {
    std::string lib(info.dli_fname);
    const size_t slash = lib.rfind('/');
    dirs.push_back((slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/y7plugins");
  }
  return dirs;
}


}  // namespace

void LoadPlugins() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  struct Known {
    const char *file;
    const char *symbol;
  };
  static constexpr Known known[] = {
      {"liby7suprimplug.so", "SuprimioModule"}, {"liby7ccp4plug.so", "CCP4ioModule"}, {"liby7emplug.so", "EMioModule"}};
  const std::vector<std::string> dirs = PluginDirs();
  for (const Known &k : known) {
    for (const std::string &dir : dirs) {
      const std::string path = dir + "/" + k.file;
      if (access(path.c_str(), F_OK) != 0) continue;  // not in this directory
      // The first one found is the one used; a broken file is not skipped silently.
      void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) {
        const char *err = dlerror();
        Report(path, err ? err : "cannot load");
        break;
      }
      const auto *desc = static_cast<const ModuleDescriptor *>(dlsym(lib, k.symbol));
      if (!desc || !desc->init) {
        Report(path, std::string("no module descriptor ") + k.symbol);
        dlclose(lib);
        break;
      }
      // The plug-in's hook registers its error table and formats now, so the
      // formats are known whether or not a program start-up is running.
      ExceptionPush(kStackMark);
      const int st = desc->init(nullptr);
      while (ExceptionGet(1) && ExceptionGet(1) != kStackMark) ExceptionPop();
      ExceptionPop();
      if (st != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "initialisation failed (code 0x%x)", static_cast<unsigned>(st));
        Report(path, text);
      } else {
        g_plugin_loaded = true;
      }
      break;  // never dlclose: the registry keeps the descriptors
    }
  }
}

void AppendPluginPathNote() {
  if (g_plugin_path.empty() || g_plugin_loaded) return;
  ExceptionAppend((" (no image format plug-in was loaded from Y7PLUGINPATH " + g_plugin_path + ")").c_str());
}

void EnsureInit() {
  if (g_started) return;
  ImageioModule.init(nullptr);
}

}  // namespace y7::imageio

using namespace y7::imageio;

namespace {

int ImageioExtraModuleInit(void *) { return Register(kExtraRows, 0x200600); }
int Y7dataModuleInit(void *) { return Register(kY7dataRows, 0x210100); }
int QZWioModuleInit(void *) { return Register(kQZWioRows, 0x210200); }
int ChecksumModuleInit(void *) { return Register(kChecksumRows, 0x210300); }

// Registers every table of the library (a program's chain may name only this
// descriptor, and the library also starts on first use without a start-up).
int ImageioModuleInit(void *) {
  if (int st = Register(kImageioRows, E_IMAGEIO)) return st;
  for (auto init : {ImageioExtraModuleInit, Y7dataModuleInit, QZWioModuleInit, ChecksumModuleInit})
    if (int st = init(nullptr)) return st;
  if (g_started) return 0;
  g_started = true;
  RegisterBuiltinFormats();
  LoadPlugins();
  return 0;
}

}  // namespace

extern "C" {
const ModuleDescriptor ImageioModule = {"imageio", kVersion, CoreNotice, kBuildDate, ImageioModuleInit, nullptr, nullptr};
const ModuleDescriptor QZWioModule = {"qzwio", kVersion, CoreNotice, kBuildDate, QZWioModuleInit, nullptr, nullptr};
const ModuleDescriptor ImageioExtraModule = {"imageioextra", kVersion, CoreNotice, kBuildDate, ImageioExtraModuleInit,
                                             nullptr, nullptr};
const ModuleDescriptor Y7dataModule = {"y7data", kVersion, CoreNotice, kBuildDate, Y7dataModuleInit, nullptr, nullptr};
const ModuleDescriptor ChecksumModule = {"checksum", kVersion, CoreNotice, kBuildDate, ChecksumModuleInit, nullptr,
                                         nullptr};
}
