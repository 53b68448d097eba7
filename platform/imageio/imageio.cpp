// liby7imageio: image files by handle, the format registry, I/O modes,
// sections and the generic routines that format plug-ins install.
#include "y7/imageio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "y7/array.h"
#include "y7/core.h"

namespace y7::imageio {
namespace {

static_assert(std::is_standard_layout_v<Handle>, "Imageio * must convert to Handle *");
static_assert(offsetof(Handle, pub) == 0);
static_assert(sizeof(ImageioInfo) == 60);
static_assert(offsetof(ImageioInfo, ctime) == 36 && offsetof(ImageioInfo, mtime) == 44);
static_assert(sizeof(ImageioExtra) == 80);
static_assert(sizeof(ImageioParam) == 24);

constexpr uint32_t kFlagNewBig = ImageioFlagNewBig;
constexpr uint32_t kFlagDataBig = ImageioFlagDataBig;
constexpr uint32_t kFlagSwap = ImageioFlagSwap;
constexpr bool kHostBig = std::endian::native == std::endian::big;

// ---------------------------------------------------------------- registry

struct Entry {
  const ImageioFormat *format;
  int32_t option;
};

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

// ---------------------------------------------------------------- error stack

// Removes the entries pushed since the mark, and the mark itself when asked.
void PopToMark(bool mark_too) {
  for (;;) {
    const uint32_t top = ExceptionGet(1);
    if (top == 0) return;
    if (top == kStackMark) {
      if (mark_too) ExceptionPop();
      return;
    }
    ExceptionPop();
  }
}

// ---------------------------------------------------------------- handle helpers

bool Resolve(Imageio *h, uint64_t &first, uint64_t &count) {
  if (first == 0 && count == 0) count = h->count;
  return first <= h->count && count <= h->count - first;
}

uint32_t SectionError(Imageio *h) { return PushPath(h, E_IMAGEIO_SECT); }

uint32_t NeedWritable(Imageio *h) {
  if (H(h)->writable) return 0;
  ExceptionPushMsg(E_IMAGEIO_MODE, " (opened read-only)", nullptr);
  return ImageioErrPath(h, E_IMAGEIO_MODE);
}

void Unmap(Handle *x) {
  if (x->map) munmap(x->map, x->maplen);
  x->map = nullptr;
  x->maplen = 0;
}

bool Map(Handle *x, uint64_t length) {
  if (length == 0) return false;
  const int prot = x->writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *p = mmap(nullptr, length, prot, MAP_SHARED, FileioGetFd(x->pub.file), 0);
  if (p == MAP_FAILED) return false;
  x->map = static_cast<unsigned char *>(p);
  x->maplen = length;
  return true;
}

// Sets the file's length; blocks for a mapped file are reserved so a full
// disk is reported here rather than as a fault while the map is written.
uint32_t SetLength(Handle *x, uint64_t length, bool reserve) {
  const int fd = FileioGetFd(x->pub.file);
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", std::strerror(errno), nullptr);
    return ImageioErrPath(&x->pub, E_IMAGEIO_OPEN);
  }
  if (reserve && length) {
    const int st = posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (st != 0 && st != EOPNOTSUPP && st != EINVAL) {
      ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", std::strerror(st), nullptr);
      return ImageioErrPath(&x->pub, E_IMAGEIO_OPEN);
    }
  }
  return 0;
}

uint64_t FileLength(Handle *x) {
  struct stat st;
  if (fstat(FileioGetFd(x->pub.file), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Writes the whole buffer (host order) back to the file in its byte order.
uint32_t WriteBuffer(Handle *x) {
  if (!x->buffer_dirty || x->format_owns_data) return 0;
  Imageio *h = &x->pub;
  uint32_t st = 0;
  if (h->count) st = static_cast<uint32_t>(ImageioWr(h, 0, h->count, x->buffer.data()));
  if (st == 0) x->buffer_dirty = false;
  return st;
}

void ReleaseSections(Handle *x) {
  for (auto &s : x->sections)
    if (s.owned) std::free(s.data);
  x->sections.clear();
}

// Copies count elements between the image and buf by the handle's mode.
uint32_t Transfer(Imageio *h, bool write, uint64_t first, uint64_t count, void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (count == 0) return 0;
  if (write) x->written = true;
  switch (h->mode) {
    case ImageioModeMap: {
      unsigned char *p = x->map + h->offset + first * es;
      if (write) {
        if (p != buf) std::memmove(p, buf, count * es);
      } else if (p != buf) {
        std::memmove(buf, p, count * es);
      }
      return 0;
    }
    case ImageioModeBuf: {
      unsigned char *p = x->buffer.data() + first * es;
      if (write) {
        if (p != buf) std::memmove(p, buf, count * es);
        x->buffer_dirty = true;
      } else if (p != buf) {
        std::memmove(buf, p, count * es);
      }
      return 0;
    }
    default:
      if (write) {
        ImageioWrFn wr = h->wr ? h->wr : ImageioWrAmap;
        return static_cast<uint32_t>(wr(h, first, count, buf));
      } else {
        ImageioRdFn rd = h->rd ? h->rd : ImageioRdAmap;
        return static_cast<uint32_t>(rd(h, first, count, buf));
      }
  }
}

// Statistics of the whole image through the format's meta accessor, so the
// final header carries them.
void StoreStatistics(Imageio *h) {
  if (!h->format->extra || h->count == 0) return;
  ImageioExtra e{};
  if (h->format->extra(h, 0, &e) != 0 || !e.set) return;
  const uint64_t es = ElementSize(h);
  const uint64_t chunk_max = (uint64_t{1} << 24) / std::max<uint64_t>(es, 1);
  std::vector<unsigned char> chunk;
  double n = 0, mean = 0, m2 = 0, lo = 0, hi = 0;
  bool any = false;
  for (uint64_t first = 0; first < h->count;) {
    const uint64_t c = std::min(chunk_max, h->count - first);
    const unsigned char *data;
    if (h->mode == ImageioModeMap) {
      data = H(h)->map + h->offset + first * es;
    } else if (h->mode == ImageioModeBuf) {
      data = H(h)->buffer.data() + first * es;
    } else {
      chunk.resize(c * es);
      if (Transfer(h, false, first, c, chunk.data()) != 0) {
        ExceptionPop();
        return;
      }
      data = chunk.data();
    }
    MinmaxmeanStat s{};
    if (Minmaxmean(h->meta.type, c, data, &s, nullptr) != 0) return;
    // Chunks combine by the pairwise update of mean and squared deviations.
    const double cn = static_cast<double>(c), delta = s.mean - mean, total = n + cn;
    m2 += s.sd * s.sd * cn + delta * delta * n * cn / total;
    mean += delta * cn / total;
    n = total;
    lo = any ? std::min(lo, s.min) : s.min;
    hi = any ? std::max(hi, s.max) : s.max;
    any = true;
    first += c;
  }
  double values[8] = {n, lo, hi, mean, std::sqrt(m2 / n), 0, 0, 0};
  e.set(&e, 3, 0, values);
}

// A section: a pointer into the map, or a copy (the current data for
// reading, zeros for writing) held until its End call or the close.
void *BeginSection(Imageio *h, uint64_t first, uint64_t count, bool write) {
  if (!h) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  Handle *x = H(h);
  if (write && NeedWritable(h)) return nullptr;
  if (!Resolve(h, first, count)) {
    SectionError(h);
    return nullptr;
  }
  const uint64_t es = ElementSize(h);
  if (h->mode == ImageioModeMap) {
    unsigned char *p = x->map + h->offset + first * es;
    x->sections.push_back({p, first, count, false});
    return p;
  }
  auto *p = static_cast<unsigned char *>(std::calloc(std::max<uint64_t>(count * es, 1), 1));
  if (!p) {
    PushPath(h, E_CORE_MEM);
    return nullptr;
  }
  if (!write && Transfer(h, false, first, count, p) != 0) {
    std::free(p);
    return nullptr;
  }
  x->sections.push_back({p, first, count, true});
  return p;
}

// Closes and removes what a failed open or create leaves behind.
void Discard(Handle *x, bool remove_file) {
  ReleaseSections(x);
  Unmap(x);
  if (x->pub.file) FileioClose(x->pub.file);
  if (remove_file && x->removable) unlink(x->temp.empty() ? x->path.c_str() : x->temp.c_str());
  if ((x->pub.flags & ImageioFlagPriv) && x->pub.priv) std::free(x->pub.priv);
  delete x;
}

Handle *NewHandle(std::string path) {
  auto *x = new (std::nothrow) Handle();
  if (!x) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  x->path = std::move(path);
  ImageioSetEndian(&x->pub.flags, ~uint32_t{kFlagSwap});
  return x;
}

Imageio *Open(const char *path, ImageMeta *out, const ImageioParam *p, bool update) {
  EnsureInit();
  if (!path) {
    ExceptionPushMsg(E_CORE_ARG, ": no image file name", nullptr);
    return nullptr;
  }
  const ImageioParam &prm = p ? *p : ImageioParamDefault;
  const Entry *named = nullptr;
  if (prm.format) {
    named = Find(prm.format);
    if (!named) {
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", prm.format, ", ", path, nullptr);
      return nullptr;
    }
  }
  FileioParam fp{static_cast<uint32_t>(update ? FileioModeRead | FileioModeWrite : FileioModeRead),
                 prm.word ? reinterpret_cast<const char *>(prm.word) : nullptr};
  Fileio *f = FileioOpen(path, &fp);
  if (!f) return nullptr;
  const char *resolved = FileioGetPath(f);
  Handle *x = NewHandle(resolved ? resolved : path);
  if (!x) {
    FileioClose(f);
    return nullptr;
  }
  Imageio *h = &x->pub;
  h->file = f;
  x->capability = prm.capability;
  x->writable = update;
  struct stat st;
  x->removable = fstat(FileioGetFd(f), &st) == 0 && S_ISREG(st.st_mode);
  const uint32_t base = h->flags | ImageioFlagKeepVar | (update ? ImageioFlagUpdate : 0);
  h->flags = base;
  if (named) {
    // The format is known, but the byte order is still the file's.
    h->format = named->format;
    if (uint32_t st = static_cast<uint32_t>(h->format->fmt(h))) {
      ImageioErrPath(h, st);
      Discard(x, false);
      return nullptr;
    }
  } else {
    ExceptionPush(kStackMark);
    bool found = false;
    for (const auto &e : Registry()) {
      h->format = e.format;
      h->flags = base | ImageioFlagStrict;
      ImageioSetEndian(&h->flags, ~uint32_t{kFlagSwap});
      if (e.format->fmt(h) == 0) {
        found = true;
        break;
      }
      PopToMark(false);
    }
    PopToMark(true);
    h->flags &= ~uint32_t{ImageioFlagStrict};
    if (!found) {
      h->format = nullptr;
      PushPath(h, E_IMAGEIO_NOFMT);
      Discard(x, false);
      return nullptr;
    }
  }
  if (uint32_t st = static_cast<uint32_t>(h->format->old(h))) {
    ImageioErrPath(h, st);
    Discard(x, false);
    return nullptr;
  }
  if (h->meta.dim == 0 || !h->meta.size) {
    PushPath(h, E_IMAGEIO);
    Discard(x, false);
    return nullptr;
  }
  if (out) *out = h->meta;
  return h;
}

// Opens the file a new image goes to: the name itself when nothing is there,
// else a temporary file beside it that replaces the old file only once the
// new one is complete (so a failed run keeps the old file, and a reader that
// maps the old file keeps valid data).
Fileio *CreateFile(Handle *x) {
  struct stat st;
  const bool present = stat(x->path.c_str(), &st) == 0;
  const bool exists = present && S_ISREG(st.st_mode);
  FileioParam fp{FileioModeRead | FileioModeWrite | FileioModeCreate | FileioModeTrunc, nullptr};
  if (!exists) {
    // Made here, so removed again on failure or when discarded; a name that
    // stands for something else (a pipe, a device) is written but never removed.
    x->removable = !present;
    return FileioOpen(x->path.c_str(), &fp);
  }
  std::string tmpl = x->path + ".y7tmp-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", std::strerror(errno), ", ", x->path.c_str(), nullptr);
    return nullptr;
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, (st.st_mode & 07777) ? (st.st_mode & 07777) : (0666 & ~mask));
  close(fd);
  x->temp = tmpl;
  x->removable = true;
  fp.mode = FileioModeRead | FileioModeWrite;
  Fileio *f = FileioOpen(tmpl.c_str(), &fp);
  if (!f) unlink(tmpl.c_str());
  return f;
}

}  // namespace

uint32_t PushPath(Imageio *h, uint32_t code) {
  ExceptionPush(code);
  return ImageioErrPath(h, code);
}

ImageioSwapFn SwapRoutine(uint32_t type) {
  const uint32_t comps = (type >> 12) & 0xff;
  const uint32_t unit = comps ? (type & 0xff) / comps : 0;
  switch (unit) {
    case 2: return Swap16;
    case 4: return Swap32;
    case 8: return Swap64;
    default: return nullptr;
  }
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

const ImageioParam ImageioParamDefault = {0, nullptr, 0, 0};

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

Imageio *ImageioOpenReadOnly(const char *path, ImageMeta *out, const ImageioParam *p) {
  return Open(path, out, p, false);
}

Imageio *ImageioOpenReadWrite(const char *path, ImageMeta *out, const ImageioParam *p) {
  return Open(path, out, p, true);
}

Imageio *ImageioCreate(const char *path, const ImageMeta *meta, const ImageioParam *p) {
  EnsureInit();
  if (!path || !meta) {
    ExceptionPushMsg(E_CORE_ARG, path ? ": no image description" : ": no image file name", nullptr);
    return nullptr;
  }
  const ImageioParam &prm = p ? *p : ImageioParamDefault;
  const char *name = prm.format ? prm.format : FormatByExtension(path);
  const Entry *e = Find(name);
  if (!e) {
    if (prm.format)
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", name, ", ", path, nullptr);
    else
      ExceptionPushMsg(E_IMAGEIO_FMTNAME, " ", name, " (format plug-in not loaded), ", path, nullptr);
    return nullptr;
  }
  if (meta->dim == 0 || !meta->size) {
    ExceptionPushMsg(E_IMAGEIO_DIM, ", ", path, nullptr);
    return nullptr;
  }
  Handle *x = NewHandle(path);
  if (!x) return nullptr;
  Imageio *h = &x->pub;
  x->capability = prm.capability;
  x->writable = true;
  x->created = true;
  x->written = true;
  x->marked = (prm.flags & ImageioParamDel) != 0;
  // The request's arrays are copied: the format points meta at its own arrays.
  std::vector<uint64_t> size(meta->size, meta->size + meta->dim);
  std::vector<int64_t> low(meta->dim, 0);
  if (meta->low) std::copy(meta->low, meta->low + meta->dim, low.begin());
  h->meta = ImageMeta{meta->dim, size.data(), low.data(), meta->type, meta->attr};
  h->format = e->format;
  h->file = CreateFile(x);
  if (!h->file) {
    Discard(x, false);
    return nullptr;
  }
  if (uint32_t st = static_cast<uint32_t>(h->format->new_(h))) {
    ImageioErrPath(h, st);
    Discard(x, true);
    return nullptr;
  }
  if (h->meta.size == size.data() || h->meta.low == low.data()) {
    // A format must keep the description in its private record.
    ExceptionPushMsg(E_IMAGEIO, " (format ", h->format->name, " keeps no description)", nullptr);
    Discard(x, true);
    return nullptr;
  }
  return h;
}

int ImageioClose(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  ReleaseSections(x);
  uint32_t status = 0;
  bool failed_final = false;
  if (x->writable && !x->marked) {
    if (x->written) StoreStatistics(h);
    status = static_cast<uint32_t>(h->format->fls ? h->format->fls(h) : ImageioFls(h));
    if (status == 0) {
      h->flags |= ImageioFlagFinal;
      status = static_cast<uint32_t>(h->format->hdrwrite(h));
    }
    failed_final = status != 0;
  }
  if (uint32_t st = static_cast<uint32_t>(h->format->fin ? h->format->fin(h) : ImageioFin(h)); st && !status)
    status = st;
  Unmap(x);
  if (uint32_t st = static_cast<uint32_t>(FileioClose(h->file)); st && !status) {
    status = PushPath(h, st);
    failed_final = x->writable;
  }
  h->file = nullptr;
  const std::string &actual = x->temp.empty() ? x->path : x->temp;
  if (x->marked || (failed_final && x->created)) {
    if (x->removable) unlink(actual.c_str());
  } else if (!x->temp.empty() && std::rename(x->temp.c_str(), x->path.c_str()) != 0) {
    ExceptionPushMsg(E_IMAGEIO_OPEN, ": ", std::strerror(errno), nullptr);
    status = ImageioErrPath(h, E_IMAGEIO_OPEN);
    unlink(x->temp.c_str());
  }
  if ((h->flags & ImageioFlagPriv) && h->priv) std::free(h->priv);
  delete x;
  return static_cast<int>(status);
}

int ImageioDel(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  H(h)->marked = true;
  return 0;
}

int ImageioUndel(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  H(h)->marked = false;
  return 0;
}

int ImageioGetMeta(Imageio *h, ImageioInfo *out) {
  if (!h || !out) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  std::memset(out, 0, sizeof *out);
  if (h->format->get)
    h->format->get(h, out->format);
  else
    std::memcpy(out->format, h->format->name, std::min(std::strlen(h->format->name), sizeof out->format));
  out->byteorder = (h->flags & kFlagDataBig) ? 'B' : 'L';
  struct stat st;
  if (fstat(FileioGetFd(h->file), &st) == 0) {
    auto stamp = [](const struct timespec &t) {
      return (static_cast<uint64_t>(t.tv_sec) << 32) | static_cast<uint64_t>(t.tv_nsec / 1000 + 1);
    };
    out->ctime = stamp(st.st_ctim);
    out->mtime = stamp(st.st_mtim);
  }
  out->word = h->mode;
  out->state = H(h)->marked ? ImageioParamDel : 0;
  return 0;
}

const char *ImageioGetPath(Imageio *h) { return h ? H(h)->path.c_str() : nullptr; }

uint32_t ImageioGetType(Imageio *h) { return h ? h->meta.type : 0; }

int ImageioAddr(Imageio *h, uint64_t first, uint64_t count, void **addr) {
  if (!h || !addr) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  *addr = nullptr;
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  auto fn = h->format->mmapadr ? h->format->mmapadr : ImageioMmapAdr;
  const int st = fn(h, first, count, addr);
  // Data may now change through the map without a call: the close counts the
  // image as written (final statistics).
  if (st == 0 && *addr && H(h)->writable) H(h)->written = true;
  return st;
}

void *ImageioBeginRead(Imageio *h, uint64_t first, uint64_t count) { return BeginSection(h, first, count, false); }

int ImageioEndRead(Imageio *h, uint64_t first, uint64_t count, void *data) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  Resolve(h, first, count);
  auto it = std::find_if(x->sections.begin(), x->sections.end(),
                         [&](const Section &s) { return s.data == data && s.first == first && s.count == count; });
  if (it == x->sections.end()) {
    ExceptionPushMsg(E_IMAGEIO_SECT, " (section not held)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_SECT));
  }
  if (it->owned) std::free(it->data);
  x->sections.erase(it);
  return 0;
}

void *ImageioBeginWrite(Imageio *h, uint64_t first, uint64_t count) { return BeginSection(h, first, count, true); }

int ImageioEndWrite(Imageio *h, uint64_t first, uint64_t count, const void *data) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  // data may be any held section (also one from BeginRead) or a plain buffer.
  auto it = std::find_if(x->sections.begin(), x->sections.end(),
                         [&](const Section &s) { return s.data == data; });
  if (it != x->sections.end() && count > it->count) {
    ExceptionPushMsg(E_IMAGEIO_SECT, " (longer than the section)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_SECT));
  }
  if (!data && count) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  uint32_t st = Transfer(h, true, first, count, const_cast<void *>(data));
  if (it != x->sections.end()) {
    if (it->owned) std::free(it->data);
    x->sections.erase(it);
  }
  return static_cast<int>(st);
}

int ImageioRead(Imageio *h, uint64_t first, uint64_t count, void *buf) {
  if (!h || (!buf && count)) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  return static_cast<int>(Transfer(h, false, first, count, buf));
}

int ImageioWrite(Imageio *h, uint64_t first, uint64_t count, const void *buf) {
  if (!h || (!buf && count)) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!Resolve(h, first, count)) return static_cast<int>(SectionError(h));
  return static_cast<int>(Transfer(h, true, first, count, const_cast<void *>(buf)));
}

int ImageioResize(Imageio *h, uint64_t newlast) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (uint32_t st = NeedWritable(h)) return static_cast<int>(st);
  if (!h->format->siz) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (format cannot resize)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  H(h)->written = true;
  return h->format->siz(h, 0, newlast);
}

int ImageioOut(const char *path, const ImageMeta *meta, const void *data, const ImageioParam *p) {
  ImageioParam prm = p ? *p : ImageioParamDefault;
  prm.flags |= ImageioParamDel;
  Imageio *h = ImageioCreate(path, meta, &prm);
  if (!h) return static_cast<int>(ExceptionGet(1));
  if (int st = ImageioWrite(h, 0, 0, data)) {
    ImageioClose(h);
    return st;
  }
  ImageioUndel(h);
  return ImageioClose(h);
}

int ImageioChecksum(Imageio *h, uint32_t kind, uint64_t length, uint8_t *out) {
  if (!h || !out) return E_CORE_ARG;
  if (kind != 1) return static_cast<int>(kChecksumKind);
  if (length < 64) return E_CORE_ARG;
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  const uint64_t total = h->count * es;
  Sha512 sha;
  if (h->mode == ImageioModeMap) {
    sha.Update(x->map + h->offset, total);
  } else if (h->mode == ImageioModeBuf && (x->format_owns_data || !(h->flags & kFlagSwap) || !h->swapwr)) {
    sha.Update(x->buffer.data(), total);
  } else if (h->mode == ImageioModeBuf) {
    // The buffer holds host order; the stored bytes are swapped.
    std::vector<unsigned char> tmp(std::min<uint64_t>(total, 1 << 20));
    const uint64_t per = tmp.size() / es;
    for (uint64_t first = 0; first < h->count; first += per) {
      const uint64_t c = std::min(per, h->count - first);
      h->swapwr(c * h->swapunits, x->buffer.data() + first * es, tmp.data());
      sha.Update(tmp.data(), c * es);
    }
  } else {
    std::vector<unsigned char> tmp(std::min<uint64_t>(total, 1 << 20));
    for (uint64_t off = 0; off < total; off += tmp.size()) {
      const uint64_t n = std::min<uint64_t>(tmp.size(), total - off);
      if (int st = FileioRead(h->file, h->offset + off, n, tmp.data())) return st;
      sha.Update(tmp.data(), n);
    }
  }
  sha.Final(out);
  return 0;
}

uint32_t ImageioErrPath(Imageio *h, uint32_t code) {
  if (code && h) ExceptionAppend((", " + H(h)->path).c_str());
  return code;
}

uint32_t ImageioErrFmt(Imageio *h, uint32_t code) {
  if (code && h && h->format && h->format->name)
    ExceptionAppend((std::string(" (format ") + h->format->name + ")").c_str());
  return code;
}

void ImageioSetEndian(uint32_t *flags, uint32_t value) {
  if (!flags) return;
  if (value & kFlagSwap)
    *flags |= kFlagSwap;
  else
    *flags &= value;
  const bool big = kHostBig != ((*flags & kFlagSwap) != 0);
  *flags = big ? (*flags | kFlagDataBig) : (*flags & ~uint32_t{kFlagDataBig});
}

int ImageioModeInit(Imageio *h) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (es == 0 || (h->count && h->count > (uint64_t{INT64_MAX} - h->offset) / es))
    return static_cast<int>(PushPath(h, E_IMAGEIO_SIZE));
  const uint64_t bytes = h->count * es;
  const uint64_t end = h->offset + bytes;
  Unmap(x);  // a second call starts afresh
  uint32_t allowed = (x->capability & 0xF) ? (x->capability & 0xF) : 0xF;
  allowed &= x->format_modes;
  if (h->flags & kFlagSwap) allowed &= ~uint32_t{ImageioModeMap};  // mapped data is never swapped
  if (!x->format_owns_data) {
    if (x->created) {
      if (!(allowed & ~uint32_t{ImageioModeStd}) && (allowed & ImageioModeStd)) {
        // Written sequentially: the file grows as the data come.
      } else if (uint32_t st = SetLength(x, end, (allowed & ImageioModeMap) != 0)) {
        return static_cast<int>(st);
      }
    } else if (FileLength(x) < end) {
      char text[96];
      std::snprintf(text, sizeof text, " (%llu bytes, the header asks for %llu)",
                    static_cast<unsigned long long>(FileLength(x)), static_cast<unsigned long long>(end));
      ExceptionPushMsg(kShortFile, text, nullptr);
      return static_cast<int>(ImageioErrPath(h, kShortFile));
    }
  }
  uint32_t mode = 0;
  if ((allowed & ImageioModeMap) && !x->format_owns_data && bytes && Map(x, end))
    mode = ImageioModeMap;
  else if ((allowed & ImageioModeCall) && !x->format_owns_data)
    mode = ImageioModeCall;
  else if (allowed & ImageioModeBuf)
    mode = ImageioModeBuf;
  else if ((allowed & ImageioModeStd) && !x->format_owns_data)
    mode = ImageioModeStd;
  if (!mode) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (capability 0x", nullptr);
    char text[32];
    std::snprintf(text, sizeof text, "%x)", x->capability);
    ExceptionAppend(text);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  h->mode = mode;
  if (mode == ImageioModeBuf) {
    try {
      x->buffer.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
      return static_cast<int>(PushPath(h, E_CORE_MEM));
    }
    if (!x->created && !x->format_owns_data && h->count) {
      if (uint32_t st = static_cast<uint32_t>(ImageioRd(h, 0, h->count, x->buffer.data()))) return static_cast<int>(st);
    }
  }
  x->stream_pos = h->offset;
  return 0;
}

int ImageioSiz(Imageio *h, uint64_t a, uint64_t count) {
  (void)a;
  if (!h || !h->meta.dim || !h->meta.size) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  Handle *x = H(h);
  uint64_t &last = h->meta.size[h->meta.dim - 1];
  const uint64_t old = last;
  last = count;
  uint64_t n;
  if (ArrayOffset(h->meta.dim, h->meta.size, ElementSize(h), &n) != 0 ||
      n > (uint64_t{INT64_MAX} - h->offset) / std::max<uint64_t>(ElementSize(h), 1)) {
    last = old;
    return static_cast<int>(PushPath(h, E_IMAGEIO_SIZE));
  }
  ReleaseSections(x);
  const bool mapped = h->mode == ImageioModeMap;
  Unmap(x);
  const uint64_t end = h->offset + n * ElementSize(h);
  if (!x->format_owns_data) {
    if (uint32_t st = SetLength(x, end, mapped)) {
      last = old;
      return static_cast<int>(st);
    }
  }
  h->count = n;
  if (h->mode == ImageioModeBuf) {
    try {
      x->buffer.resize(n * ElementSize(h), 0);
    } catch (const std::bad_alloc &) {
      return static_cast<int>(PushPath(h, E_CORE_MEM));
    }
  }
  if (mapped && !Map(x, end)) {
    // The data stay reachable by call.
    h->mode = ImageioModeCall;
    h->rd = ImageioRd;
    h->wr = ImageioWr;
  }
  return 0;
}

char *ImageioGetVersion(const char *prefix, const char *version, size_t *room, char *dst) {
  if (!room || !dst) return dst;
  const uint64_t now = TimeGet();
  char date[40];
  uint64_t dateroom = sizeof date;
  StringFormatDateTime(&now, ". :.2", &dateroom, date);
  std::string text(date, dateroom);
  text.resize(22, ' ');
  text += ' ';
  text += prefix ? prefix : "";
  text += Main ? Main : "";
  text += ' ';
  text += version ? version : "";
  const size_t n = std::min(text.size(), *room);
  std::memcpy(dst, text.data(), n);
  *room -= n;
  return dst + n;
}

int ImageioFls(Imageio *h) {
  if (!h) return E_CORE_ARG;
  if (uint32_t st = WriteBuffer(H(h))) return static_cast<int>(st);
  if (int st = FileioFlush(h->file)) return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  return 0;
}

int ImageioFin(Imageio *h) {
  if (!h) return E_CORE_ARG;
  Handle *x = H(h);
  ReleaseSections(x);
  Unmap(x);
  x->buffer.clear();
  x->buffer.shrink_to_fit();
  return 0;
}

int ImageioMmapAdr(Imageio *h, uint64_t off, uint64_t n, void **addr) {
  if (!h || !addr) return E_CORE_ARG;
  Handle *x = H(h);
  *addr = nullptr;
  if (h->mode == ImageioModeMap && x->map && off <= h->count && n <= h->count - off)
    *addr = x->map + h->offset + off * ElementSize(h);
  return 0;
}

int ImageioRd(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  const uint64_t es = ElementSize(h);
  if (int st = FileioRead(h->file, h->offset + off * es, n * es, buf))
    return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  if ((h->flags & kFlagSwap) && h->swaprd) h->swaprd(n * h->swapunits, buf, buf);
  return 0;
}

int ImageioWr(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  const uint64_t es = ElementSize(h);
  H(h)->written = true;
  if (!((h->flags & kFlagSwap) && h->swapwr)) {
    if (int st = FileioWrite(h->file, h->offset + off * es, n * es, buf))
      return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
    return 0;
  }
  // Swapped through a bounded copy: the caller's data stay as they are.
  const uint64_t per = std::max<uint64_t>((uint64_t{1} << 20) / es, 1);
  std::vector<unsigned char> tmp(std::min(per, n) * es);
  for (uint64_t done = 0; done < n;) {
    const uint64_t c = std::min(per, n - done);
    h->swapwr(c * h->swapunits, static_cast<const unsigned char *>(buf) + done * es, tmp.data());
    if (int st = FileioWrite(h->file, h->offset + (off + done) * es, c * es, tmp.data()))
      return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
    done += c;
  }
  return 0;
}

int ImageioRdStd(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (h->offset + off * es != x->stream_pos) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (stream read out of order)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  if (int st = ImageioRd(h, off, n, buf)) return st;
  x->stream_pos += n * es;
  return 0;
}

int ImageioWrStd(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  Handle *x = H(h);
  const uint64_t es = ElementSize(h);
  if (h->offset + off * es != x->stream_pos) {
    ExceptionPushMsg(E_IMAGEIO_MODE, " (stream write out of order)", nullptr);
    return static_cast<int>(ImageioErrPath(h, E_IMAGEIO_MODE));
  }
  x->written = true;
  const unsigned char *src = static_cast<const unsigned char *>(buf);
  std::vector<unsigned char> tmp;
  if ((h->flags & kFlagSwap) && h->swapwr) {
    tmp.resize(n * es);
    h->swapwr(n * h->swapunits, buf, tmp.data());
    src = tmp.data();
  }
  if (int st = FileioWriteStd(h->file, h->offset + off * es, n * es, src))
    return static_cast<int>(PushPath(h, static_cast<uint32_t>(st)));
  x->stream_pos += n * es;
  return 0;
}

int ImageioRdAmap(Imageio *h, uint64_t off, uint64_t n, void *buf) {
  switch (h->mode) {
    case ImageioModeMap:
    case ImageioModeBuf: return static_cast<int>(Transfer(h, false, off, n, buf));
    case ImageioModeStd: return ImageioRdStd(h, off, n, buf);
    default: return ImageioRd(h, off, n, buf);
  }
}

int ImageioWrAmap(Imageio *h, uint64_t off, uint64_t n, const void *buf) {
  switch (h->mode) {
    case ImageioModeMap:
    case ImageioModeBuf: return static_cast<int>(Transfer(h, true, off, n, const_cast<void *>(buf)));
    case ImageioModeStd: return ImageioWrStd(h, off, n, buf);
    default: return ImageioWr(h, off, n, buf);
  }
}

}  // extern "C"
