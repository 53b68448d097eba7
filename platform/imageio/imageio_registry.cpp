// liby7imageio: the registry of image formats, by name and by the
// extension of a new file's name.
#include "y7/imageio.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "y7/core.h"

namespace y7::imageio {


// Never destroyed: image files are still closed by the exit handlers.
std::vector<Entry> &Registry() {
  static auto *r = new std::vector<Entry>;
  return *r;
}

bool SameName(const char *a, std::string_view b) {
  if (!a || std::strlen(a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Entry *Find(std::string_view name) {
  for (auto &e : Registry())
    if (SameName(e.format->name, name)) return &e;
  return nullptr;
}

// Format of a new file chosen by the name's extension; "y7" for any other name.
const char *FormatByExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "y7";
  std::string ext(base.substr(dot + 1));
  for (auto &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "mrc" || ext == "map" || ext == "ccp4" || ext == "mrcs") return "CCP4";
  if (ext == "em") return "EM";
  if (ext == "tif" || ext == "tiff") return "tiff";
  return "y7";
}

// Registry entry points used by the init hook.
int RegisterFormat(const ImageioFormat *f, int32_t option) {
  if (!f || !f->name || !f->fmt || !f->old || !f->new_ || !f->hdrwrite) {
    ExceptionPushMsg(E_CORE_ARG, ": incomplete image format descriptor", nullptr);
    return E_CORE_ARG;
  }
  if (Find(f->name)) return 0;
  if (f->abi != 46) {
    ExceptionPushMsg(E_IMAGEIO_PARAM, ": format descriptor layout of ", f->name, nullptr);
    return E_IMAGEIO_PARAM;
  }
  auto &r = Registry();
  // Higher priority first; equal priorities keep their registration order.
  auto pos = std::find_if(r.begin(), r.end(), [&](const Entry &e) { return e.format->priority < f->priority; });
  r.insert(pos, Entry{f, option});
  return 0;
}

}  // namespace y7::imageio

using namespace y7::imageio;

extern "C" {

int ImageioFormatRegister(const ImageioFormat *f) { return RegisterFormat(f, 0); }

int ImageioFormatCheck(const char *name) {
  EnsureInit();
  return name && Find(name) ? 0 : E_IMAGEIO_FMTNAME;
}

int32_t *ImageioGetFormatOpt(const char *name) {
  EnsureInit();
  Entry *e = name ? Find(name) : nullptr;
  return e ? &e->option : nullptr;
}

uint32_t ImageioCapCheck(const char *text) {
  if (!text || !*text) return 0;
  std::string_view t(text);
  // A number, decimal or 0x-hexadecimal.
  if (std::isdigit(static_cast<unsigned char>(t[0]))) {
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : t) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return 0;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xffffffffu) return 0;
    }
    return static_cast<uint32_t>(v);
  }
  // Mode names joined by ",".
  static constexpr std::pair<std::string_view, uint32_t> names[] = {
      {"buf", ImageioModeBuf}, {"call", ImageioModeCall}, {"std", ImageioModeStd}, {"map", ImageioModeMap}};
  uint32_t bits = 0;
  while (true) {
    const size_t comma = t.find(',');
    const std::string_view word = t.substr(0, comma);
    uint32_t bit = 0;
    for (const auto &[n, b] : names)
      if (SameName(std::string(word).c_str(), n)) bit = b;
    if (!bit) return 0;
    bits |= bit;
    if (comma == std::string_view::npos) return bits;
    t.remove_prefix(comma + 1);
  }
}

}  // extern "C"
