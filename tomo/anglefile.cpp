// Tilt series: model, reader actions and validation, writer, sorts and the
// projection matrices of module "anglefile".
#include "y7/anglefile.h"
#include "parsestatus.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kNone32 = 0xffffffffu;
constexpr uint64_t kNone = 0xffffffffu;
constexpr double kUnset = DBL_MAX;
// Values of this size and above (and NaN) count as unset wherever a real is
// tested for being given.
constexpr double kSetLimit = 9e19;
constexpr double kDeg = 0.017453292519943295;
// The core's code for a failed write.
constexpr uint32_t kWriteFailure = 0x10d;

bool IsSet(double v) { return v < kSetLimit; }

// ---------------------------------------------------------------------------
// Records with their defaults.

AnglefileImage DefaultImage(uint32_t file) {
  return AnglefileImage{kNone32, file, INT64_MAX, 0.0, {kUnset, kUnset}, kUnset, 0.0, kUnset, kUnset};
}

AnglefileGeom DefaultGeom(uint32_t axis, uint32_t orient) {
  return AnglefileGeom{axis, orient, {kUnset, kUnset}, kUnset, kUnset, kUnset, {0.0, 0.0}, 0.0};
}

AnglefileAxis DefaultAxis() { return AnglefileAxis{kNone32, kNone32, kUnset, kUnset, kUnset}; }

AnglefileOrient DefaultOrient(uint32_t axis) { return AnglefileOrient{axis, kNone32, kUnset, kUnset, kUnset}; }

AnglefileFile DefaultFile() { return AnglefileFile{0, 0}; }

// The arrays of a series are plain malloc'ed blocks that AnglefileDestroy
// frees; these helpers keep the C++ side exception-free and leak-free. A
// block holds room for a power of two of records (at least four), a capacity
// that follows from the count alone, so that appending one record at a time
// copies each block only when it doubles.
uint64_t Capacity(uint64_t n) { return n <= 4 ? 4 : n > (uint64_t{1} << 62) ? n : std::bit_ceil(n); }

template <class T>
T *AllocArray(uint64_t n) {
  if (n == 0 || Capacity(n) > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(std::malloc(Capacity(n) * sizeof(T)));
}

// Makes room for records [count, count + add) of a block holding count;
// false when memory runs out (the block is then unchanged).
template <class T>
bool Reserve(T *&array, uint64_t count, uint64_t add) {
  if (add == 0) return true;
  if (count > UINT64_MAX - add) return false;
  const uint64_t total = count + add;
  if (array != nullptr && count > 0 && total <= Capacity(count)) return true;
  if (Capacity(total) > SIZE_MAX / sizeof(T)) return false;
  void *grown = std::realloc(array, Capacity(total) * sizeof(T));
  if (!grown) return false;
  array = static_cast<T *>(grown);
  return true;
}

template <class T>
T *AllocFilled(uint64_t n, const T &value, bool &failed) {
  if (n == 0) return nullptr;
  T *a = AllocArray<T>(n);
  if (!a) {
    failed = true;
    return nullptr;
  }
  std::fill(a, a + n, value);
  return a;
}

template <class T>
T *CopyArray(const T *src, uint64_t n, bool &failed) {
  if (n == 0 || !src) return nullptr;
  T *a = AllocArray<T>(n);
  if (!a) {
    failed = true;
    return nullptr;
  }
  std::memcpy(a, src, n * sizeof(T));
  return a;
}

// Appends rec to a block of count records; false when memory runs out.
template <class T>
bool Append(T *&array, uint64_t &count, const T &rec) {
  if (!Reserve(array, count, 1)) return false;
  array[count++] = rec;
  return true;
}

// Indices are kept in 32 bits with all ones for "none": a series never grows
// to a count whose last index would not fit.
bool HasRoom(uint64_t count) { return count < kNone; }

void FreeSeries(Anglefile *t) {
  std::free(t->images);
  std::free(t->geom);
  std::free(t->axes);
  std::free(t->orients);
  std::free(t->files);
  std::free(t->pool);
  std::free(t);
}

const char *PoolText(const Anglefile *t, uint64_t offset) {
  return (t->pool && offset < t->poolsize) ? t->pool + offset : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Model.

extern "C" Anglefile *AnglefileCreate(const char *name, uint64_t nimages, uint64_t naxes, uint64_t norients,
                                      uint64_t nfiles, const double em[4]) {
  if (!name || !*name) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  auto *t = static_cast<Anglefile *>(std::calloc(1, sizeof(Anglefile)));
  if (!t) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  t->mark = 3;
  t->refimage = kNone32;
  t->psi = t->theta = t->phi = kUnset;
  t->origin[0] = t->origin[1] = t->origin[2] = kUnset;
  t->pixelsize = 0.0;
  if (em) {
    t->wavelength = em[0];
    t->cs = em[1];
    t->divergence = em[2];
    t->focusspread = em[3];
  }
  const size_t len = std::strlen(name) + 1;
  bool failed = false;
  t->pool = AllocArray<char>(len);
  if (!t->pool) failed = true;
  else std::memcpy(t->pool, name, len);
  t->poolsize = len;
  t->images = AllocFilled(nimages, DefaultImage(kNone32), failed);
  t->geom = AllocFilled(nimages, DefaultGeom(kNone32, kNone32), failed);
  t->axes = AllocFilled(naxes, DefaultAxis(), failed);
  t->orients = AllocFilled(norients, DefaultOrient(kNone32), failed);
  t->files = AllocFilled(nfiles, DefaultFile(), failed);
  if (failed) {
    FreeSeries(t);
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  t->nimages = nimages;
  t->naxes = naxes;
  t->norients = norients;
  t->nfiles = nfiles;
  return t;
}

extern "C" int AnglefileDestroy(Anglefile *t) {
  if (t) FreeSeries(t);
  return 0;
}

extern "C" Anglefile *AnglefileDup(const Anglefile *t) {
  if (!t) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  auto *d = static_cast<Anglefile *>(std::malloc(sizeof(Anglefile)));
  if (!d) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  *d = *t;
  bool failed = false;
  d->pool = CopyArray(t->pool, t->poolsize, failed);
  d->images = CopyArray(t->images, t->nimages, failed);
  d->geom = CopyArray(t->geom, t->nimages, failed);
  d->axes = CopyArray(t->axes, t->naxes, failed);
  d->orients = CopyArray(t->orients, t->norients, failed);
  d->files = CopyArray(t->files, t->nfiles, failed);
  if (failed) {
    FreeSeries(d);
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  return d;
}

extern "C" uint32_t AnglefileGetIndex(const Anglefile *t, uint64_t number) {
  if (!t || !t->images) return kNone32;
  for (uint64_t i = 0; i < t->nimages; ++i) {
    if (uint64_t{t->images[i].number} == number) return static_cast<uint32_t>(i);
  }
  return kNone32;
}

extern "C" void AnglefileSetCooref(Anglefile *t) {
  if (!t) return;
  for (uint64_t i = 0; i < t->naxes; ++i) {
    AnglefileAxis &ax = t->axes[i];
    if (ax.refimage != kNone32) continue;
    double best = DBL_MAX;
    for (uint64_t j = 0; j < t->nimages; ++j) {
      if (t->geom[j].axis != i) continue;
      const double mag = std::fabs(t->geom[j].tilt);
      if (mag < best) {
        ax.refimage = static_cast<uint32_t>(j);
        best = mag;
      }
    }
  }
}

extern "C" uint32_t AnglefileNewAxis(Anglefile *t, uint64_t *index) {
  if (!t || !index || !HasRoom(t->naxes)) return E_CORE_ARG;
  if (!Append(t->axes, t->naxes, DefaultAxis())) return E_CORE_MEM;
  *index = t->naxes - 1;
  return 0;
}

extern "C" uint32_t AnglefileNewOrient(Anglefile *t, uint64_t axis, uint64_t *index) {
  if (!t || !index || axis >= t->naxes || !HasRoom(t->norients)) return E_CORE_ARG;
  if (!Append(t->orients, t->norients, DefaultOrient(static_cast<uint32_t>(axis)))) return E_CORE_MEM;
  *index = t->norients - 1;
  return 0;
}

extern "C" uint32_t AnglefileNewImage(Anglefile *t, uint64_t axis, uint64_t orient, uint64_t file, uint64_t *index) {
  if (!t || !index || axis >= t->naxes || orient >= t->norients || !HasRoom(t->nimages)) return E_CORE_ARG;
  // A file index is either "none" or an existing file; anything else would
  // lose bits in the 32-bit field.
  if (file != kNone && file >= t->nfiles) return E_CORE_ARG;
  const uint32_t file32 = static_cast<uint32_t>(file);
  // Both blocks get their room before either record is stored, so that a
  // failure leaves the series as it was.
  if (!Reserve(t->images, t->nimages, 1) || !Reserve(t->geom, t->nimages, 1)) return E_CORE_MEM;
  t->images[t->nimages] = DefaultImage(file32);
  t->geom[t->nimages] = DefaultGeom(static_cast<uint32_t>(axis), static_cast<uint32_t>(orient));
  *index = t->nimages++;
  return 0;
}

extern "C" uint32_t AnglefileNewFile(Anglefile *t, const char *name, uint64_t *index) {
  if (!t || !name || !*name || !index || !HasRoom(t->nfiles)) return E_CORE_ARG;
  const size_t len = std::strlen(name) + 1;
  if (t->poolsize > SIZE_MAX - len) return E_CORE_MEM;
  if (!Reserve(t->files, t->nfiles, 1) || !Reserve(t->pool, t->poolsize, len)) return E_CORE_MEM;
  std::memcpy(t->pool + t->poolsize, name, len);
  t->files[t->nfiles] = AnglefileFile{t->poolsize, 0};
  t->poolsize += len;
  *index = t->nfiles++;
  return 0;
}

// ---------------------------------------------------------------------------
// Sorts: selection sorts that keep the reference indices on their images.

namespace {

// Puts image perm[i] at position i for every i and moves the reference
// indices with their images.
void Permute(Anglefile *t, const std::vector<uint64_t> &perm) {
  const uint64_t n = t->nimages;
  std::vector<AnglefileImage> images(t->images, t->images + n);
  std::vector<AnglefileGeom> geom(t->geom, t->geom + n);
  std::vector<uint32_t> position(n);
  for (uint64_t i = 0; i < n; ++i) {
    t->images[i] = images[perm[i]];
    t->geom[i] = geom[perm[i]];
    position[perm[i]] = static_cast<uint32_t>(i);
  }
  auto follow = [&](uint32_t &ref) {
    if (ref < n) ref = position[ref];
  };
  for (uint64_t a = 0; a < t->naxes; ++a) follow(t->axes[a].refimage);
  follow(t->refimage);
}

template <class Key>
void SelectionSort(Anglefile *t, Key key) {
  if (!t) return;
  // Keys that are all distinct (and ordered) have one sorted order, the one
  // the selection below reaches: it is found in n log n steps. Equal keys,
  // whose order the selection decides, take the selection itself.
  try {
    const uint64_t n = t->nimages;
    std::vector<uint64_t> perm(n);
    for (uint64_t i = 0; i < n; ++i) perm[i] = i;
    bool ordered = true;
    for (uint64_t i = 0; i < n && ordered; ++i) ordered = key(t, i) == key(t, i);  // no NaN
    if (ordered) {
      std::sort(perm.begin(), perm.end(), [&](uint64_t a, uint64_t b) { return key(t, a) < key(t, b); });
      bool distinct = true;
      for (uint64_t i = 1; i < n && distinct; ++i) distinct = key(t, perm[i - 1]) < key(t, perm[i]);
      if (distinct) {
        Permute(t, perm);
        return;
      }
    }
  } catch (const std::bad_alloc &) {
    // The selection needs no memory of its own.
  }
  for (uint64_t i = 0; i < t->nimages; ++i) {
    uint64_t m = i;
    for (uint64_t j = i + 1; j < t->nimages; ++j) {
      if (key(t, j) < key(t, m)) m = j;
    }
    if (m <= i) continue;
    std::swap(t->images[i], t->images[m]);
    std::swap(t->geom[i], t->geom[m]);
    auto follow = [i, m](uint32_t &ref) {
      if (ref == i) ref = static_cast<uint32_t>(m);
      else if (ref == m) ref = static_cast<uint32_t>(i);
    };
    for (uint64_t a = 0; a < t->naxes; ++a) follow(t->axes[a].refimage);
    follow(t->refimage);
  }
}

}  // namespace

extern "C" void AnglefileSortNumber(Anglefile *t) {
  SelectionSort(t, [](const Anglefile *s, uint64_t i) { return s->images[i].number; });
}

extern "C" void AnglefileSortAngle(Anglefile *t) {
  SelectionSort(t, [](const Anglefile *s, uint64_t i) { return s->geom[i].tilt; });
}

// ---------------------------------------------------------------------------
// Writer.

namespace {

// printf-style conversions of the writer's formats, independent of the
// locale: the digits come from std::to_chars, which rounds as printf does in
// the C locale; the flags and field widths are applied here.
class TextOut {
 public:
  void Put(std::string_view s) { text_.append(s); }

  // %u, %lu, %ld and %-Nu.
  template <class I>
  void Int(I v, int width = 0, bool left = false) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width, left);
  }

  // %[-][ ][width].<prec>f
  void Fixed(double v, int prec, int width = 0, bool left = false, bool space = false) {
    Real(v, std::chars_format::fixed, prec, width, left, space);
  }
  // %-.<prec>g
  void General(double v, int prec) { Real(v, std::chars_format::general, prec, 0, false, false); }

  const std::string &str() const { return text_; }

 private:
  void Real(double v, std::chars_format fmt, int prec, int width, bool left, bool space) {
    char buf[400];  // DBL_MAX in fixed notation has 309 digits before the point
    char *p = buf;
    if (space && !std::signbit(v)) *p++ = ' ';
    auto r = std::to_chars(p, buf + sizeof buf, v, fmt, prec);
    Field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width, left);
  }
  void Field(std::string_view s, int width, bool left) {
    const size_t pad = width > 0 && s.size() < static_cast<size_t>(width) ? width - s.size() : 0;
    if (!left) text_.append(pad, ' ');
    text_.append(s);
    if (left) text_.append(pad, ' ');
  }

  std::string text_;
};

// Whether v, written with prec digits after the point, shows a digit other
// than 0. A value that prints as zero ("-0.000") reads back as zero, so it is
// left out wherever a zero is: writing what was read is then a fixed point.
bool Shows(double v, int prec) {
  if (std::isnan(v)) return true;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
  return std::any_of(buf, r.ptr, [](char c) { return c >= '1' && c <= '9'; });
}

void WriteParamHead(TextOut &o) { o.Put("\n\n   PARAMETER\n\n"); }

void WriteLength(TextOut &o, std::string_view label, double metres, double factor, std::string_view unit) {
  o.Put(label);
  o.General(metres * factor, 10);
  o.Put(unit);
}

void WriteAngleLine(TextOut &o, std::string_view label, double v) {
  o.Put(label);
  o.Fixed(v, 3, 8, true, true);
  o.Put("\n");
}

void WriteImageKey(TextOut &o, const AnglefileImage &img) {
  o.Put("   IMAGE ");
  o.Int(img.number, 4, true);
}

void WriteHeader(TextOut &o, const Anglefile *t) {
  o.Put("\n TILT SERIES ");
  o.Put(t->pool);
  o.Put("\n\n");
  o.Put(" (* file generated automagically by ");
  o.Put(Main ? Main : "");
  o.Put(" *)\n\n");
  o.Put(" (* ");
  o.Int(t->naxes);
  o.Put(t->naxes == 1 ? " axis" : " axes");
  if (t->norients != 1) {
    o.Put(", ");
    o.Int(t->norients);
    o.Put(" groups");
  }
  o.Put(" *)\n (* ");
  o.Int(t->nimages);
  o.Put(t->nimages == 1 ? " image" : " images");
  o.Put(", ");
  o.Int(t->nfiles);
  o.Put(t->nfiles == 1 ? " file" : " files");
  // A series without a valid reference image (one built by hand) gets no
  // reference comment instead of a read outside the image array.
  if (t->refimage < t->nimages) {
    const AnglefileImage &ref = t->images[t->refimage];
    o.Put(" *)\n (* coordinate reference ");
    o.Int(ref.number);
    if (ref.file < t->nfiles) {
      o.Put(", file ");
      o.Put(PoolText(t, t->files[ref.file].name));
    }
  }
  o.Put(" *)\n");
}

void WriteSeriesParams(TextOut &o, const Anglefile *t) {
  if (t->pixelsize > 0) {
    WriteParamHead(o);
    WriteLength(o, "     PIXEL SIZE ", t->pixelsize, 1e9, " nm\n");
  }
  if (t->cs > 0 || t->wavelength > 0) {
    WriteParamHead(o);
    if (t->wavelength > 0) WriteLength(o, "     WAVELENGTH ", t->wavelength, 1e9, " nm\n");
    if (t->cs > 0) WriteLength(o, "     SPHERICAL ABERRATION ", t->cs, 1000, " mm\n");
    if (t->divergence > 0 && Shows(t->divergence * 1000, 3)) {
      o.Put("     ILLUMINATION DIVERGENCE ");
      o.Fixed(t->divergence * 1000, 3, 8);
      o.Put(" mrad\n");
    }
    if (t->focusspread > 0 && Shows(t->focusspread * 1e9, 3)) {
      o.Put("     FOCUS SPREAD ");
      o.Fixed(t->focusspread * 1e9, 3, 8);
      o.Put(" nm\n");
    }
  }
  if (Shows(t->psi, 3) || Shows(t->theta, 3) || Shows(t->phi, 3)) {
    WriteParamHead(o);
    if (Shows(t->psi, 3)) WriteAngleLine(o, "     PSI   ", t->psi);
    if (Shows(t->theta, 3)) WriteAngleLine(o, "     THETA ", t->theta);
    if (Shows(t->phi, 3)) WriteAngleLine(o, "     PHI   ", t->phi);
  }
  if (Shows(t->origin[0], 3) || Shows(t->origin[1], 3) || Shows(t->origin[2], 3)) {
    WriteParamHead(o);
    o.Put("     ORIGIN  [ ");
    o.Fixed(t->origin[0], 3);
    o.Put(" ");
    o.Fixed(t->origin[1], 3);
    o.Put(" ");
    o.Fixed(t->origin[2], 3);
    o.Put(" ]\n");
  }
}

// One kind of optional image line: "\n" before the first line of the kind.
template <class Has, class Line>
void WriteOptional(TextOut &o, const Anglefile *t, const std::vector<uint64_t> &group, Has has, Line line) {
  bool first = true;
  for (uint64_t i : group) {
    if (!has(t->images[i], t->geom[i])) continue;
    if (first) o.Put("\n");
    first = false;
    WriteImageKey(o, t->images[i]);
    line(t->images[i], t->geom[i]);
  }
}

void WriteGroup(TextOut &o, const Anglefile *t, uint64_t axis, uint64_t k, const std::vector<uint64_t> &group) {
  const AnglefileOrient &g = t->orients[k];
  if (Shows(g.psi, 3) || Shows(g.theta, 3) || k != 0 || Shows(g.phi, 3)) {
    o.Put("\n\n   ORIENTATION\n\n");
    if (Shows(g.psi, 3)) WriteAngleLine(o, "     PSI   ", g.psi);
    if (Shows(g.theta, 3)) WriteAngleLine(o, "     THETA ", g.theta);
    if (k != 0 || Shows(g.phi, 3)) WriteAngleLine(o, "     PHI   ", g.phi);
  }
  using Img = const AnglefileImage &;
  using Geo = const AnglefileGeom &;
  WriteOptional(
      o, t, group, [t](Img img, Geo) { return img.file < t->nfiles; },
      [&o, t](Img img, Geo) {
        const AnglefileFile &f = t->files[img.file];
        o.Put("  FILE ");
        o.Put(PoolText(t, f.name));
        if (f.kind > 2) {
          o.Put("[");
          o.Int(img.offset);
          o.Put("]");
        }
        o.Put("\n");
      });
  o.Put("\n");
  for (uint64_t i : group) {
    WriteImageKey(o, t->images[i]);
    o.Put("  ORIGIN  [");
    o.Fixed(t->geom[i].origin[0], 3, 9, false, true);
    o.Put(" ");
    o.Fixed(t->geom[i].origin[1], 3, 9, false, true);
    o.Put(" ]\n");
  }
  o.Put("\n");
  for (uint64_t i : group) {
    WriteImageKey(o, t->images[i]);
    o.Put("  TILT ANGLE ");
    o.Fixed(t->geom[i].tilt, 3, 8);
    o.Put("    ROTATION ");
    o.Fixed(t->geom[i].rotation, 3, 8);
    o.Put("\n");
  }
  WriteOptional(
      o, t, group, [](Img, Geo g) { return g.scale > 0 && Shows(g.scale, 6); },
      [&o](Img, Geo g) {
        o.Put("  SCALE  ");
        o.Fixed(g.scale, 6, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group,
      [](Img, Geo g) { return g.corrfactor[0] > 0 && Shows(g.corrfactor[0], 6) && Shows(g.corrfactor[1], 6); },
      [&o](Img, Geo g) {
        o.Put("  CORRECTION  ");
        o.Fixed(g.corrfactor[0], 6, 8);
        o.Put("  ");
        o.Fixed(g.corrfactor[1], 6, 8);
        o.Put("  ");
        o.Fixed(g.corrangle, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.defocus < kSetLimit; },
      [&o](Img img, Geo) {
        o.Put("  DEFOCUS  ");
        o.General(img.defocus * 1e9, 10);
        o.Put(" nm   [");
        o.Fixed(img.defocuspoint[0], 3, 9, false, true);
        o.Put(" ");
        o.Fixed(img.defocuspoint[1], 3, 9, false, true);
        o.Put(" ]\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.astigmatism > 0 && Shows(img.astigmatism, 6); },
      [&o](Img img, Geo) {
        o.Put("  ASTIGMATISM  ");
        o.Fixed(img.astigmatism, 6, 8);
        o.Put("  ");
        o.Fixed(img.astigangle, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return Shows(img.ampcontrast, 3); },
      [&o](Img img, Geo) {
        o.Put("  AMPLITUDE CONTRAST ");
        o.Fixed(img.ampcontrast, 3, 8);
        o.Put("\n");
      });
  WriteOptional(
      o, t, group, [](Img img, Geo) { return img.pixelsize > 0; },
      [&o](Img img, Geo) {
        o.Put("  PIXEL SIZE ");
        o.General(img.pixelsize * 1e9, 10);
        o.Put(" nm\n");
      });
  const uint32_t ref = t->axes[axis].refimage;
  if (std::find(group.begin(), group.end(), uint64_t{ref}) != group.end()) {
    o.Put("\n   REFERENCE IMAGE ");
    o.Int(t->images[ref].number, 4, true);
    o.Put("\n");
  }
}

}  // namespace

extern "C" uint32_t AnglefileWrite(const Anglefile *t, FILE *f) try {
  if (!t || !t->pool || !f) return E_CORE_ARG;
  TextOut o;
  WriteHeader(o, t);
  WriteSeriesParams(o, t);
  // The images by axis, then orientation group, then their own order: each
  // axis takes its groups in the order of the groups, without a pass over
  // every image per group.
  std::vector<uint64_t> order(t->nimages);
  for (uint64_t i = 0; i < t->nimages; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [t](uint64_t a, uint64_t b) {
    const AnglefileGeom &ga = t->geom[a], &gb = t->geom[b];
    return ga.axis != gb.axis ? ga.axis < gb.axis : ga.orient < gb.orient;
  });
  auto next = order.begin();
  std::vector<uint64_t> group;
  for (uint64_t j = 0; j < t->naxes; ++j) {
    const AnglefileAxis &ax = t->axes[j];
    o.Put("\n\n   AXIS\n\n");
    WriteAngleLine(o, "     TILT AZIMUTH   ", ax.azimuth);
    if (Shows(ax.elevation, 3)) WriteAngleLine(o, "     TILT ELEVATION ", ax.elevation);
    if (Shows(ax.offset, 3)) WriteAngleLine(o, "     TILT OFFSET    ", ax.offset);
    while (next != order.end() && t->geom[*next].axis < j) ++next;
    while (next != order.end() && t->geom[*next].axis == j) {
      const uint64_t k = t->geom[*next].orient;
      group.clear();
      for (; next != order.end() && t->geom[*next].axis == j && t->geom[*next].orient == k; ++next) {
        group.push_back(*next);
      }
      if (k < t->norients) WriteGroup(o, t, j, k, group);
    }
  }
  o.Put("\n\n END\n\n");
  // The whole text goes out in one write; a short write or a failed flush
  // (a full disk, a closed pipe) is a failure, never a success.
  const std::string &text = o.str();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 || std::ferror(f)) {
    return kWriteFailure;
  }
  return 0;
} catch (const std::bad_alloc &) {
  // The text is put together in memory before it goes out: running out of
  // memory writes nothing and is reported like any other failure.
  return E_CORE_MEM;
}

// ---------------------------------------------------------------------------
// Matrices.

namespace {

void RotOfAngles(const double deg[3], double R[9]) {
  double rad[3];
  for (int i = 0; i < 3; ++i) rad[i] = IsSet(deg[i]) ? deg[i] * kDeg : 0.0;
  Mat3Rot(rad, R);
}

void OrientAngles(const AnglefileOrient *o, double out[3]) {
  out[0] = o->psi;
  out[1] = o->theta;
  out[2] = o->phi;
}

}  // namespace

extern "C" uint32_t AnglefileMatOrient(const double euler[3], double R[9]) {
  if (!euler || !R) return E_CORE_ARG;
  RotOfAngles(euler, R);
  return 0;
}

extern "C" uint32_t AnglefileMatAxis(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                                     const double extra[9], double R[9]) {
  if (!global || !ax || !o || !R) return E_CORE_ARG;
  // An unset axis direction has no meaning as an angle.
  if (!IsSet(ax->azimuth) || !IsSet(ax->elevation)) return E_CORE_ARG;
  double Z[9], W[9], angles[3];
  Mat3RotZ(Z, ax->azimuth * kDeg);
  Mat3RotY(W, -ax->elevation * kDeg);
  Mat3Mul(W, Z, Z);
  Mat3Transp(Z, W);
  OrientAngles(o, angles);
  RotOfAngles(angles, Z);
  Mat3Mul(Z, W, W);
  RotOfAngles(global, Z);
  Mat3Mul(Z, W, W);
  if (extra) Mat3Mul(extra, W, W);
  std::memcpy(R, W, sizeof W);
  return 0;
}

extern "C" uint32_t AnglefileMatAxis2(const AnglefileAxis *ax, const AnglefileGeom *g, double R[4]) {
  if (!ax || !g || !R) return E_CORE_ARG;
  if (!IsSet(g->rotation) || !IsSet(ax->azimuth)) return E_CORE_ARG;
  const double angle = (g->rotation + ax->azimuth) * kDeg;
  Mat2Rot(&angle, R);
  if (g->scale > 0) {
    for (int i = 0; i < 4; ++i) R[i] *= g->scale;
  }
  return 0;
}

extern "C" uint32_t AnglefileMat(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                                 const AnglefileGeom *g, const double extra[9], double A[9], double B[9],
                                 double Binv[4], bool with_correction) {
  if (!global || !ax || !o || !g || !A) return E_CORE_ARG;
  const bool correct = with_correction && g->corrfactor[0] > 0;
  if (!IsSet(ax->azimuth) || !IsSet(ax->elevation) || !IsSet(ax->offset) || !IsSet(g->tilt) ||
      !IsSet(g->rotation) || (correct && !IsSet(g->corrangle))) {
    return E_CORE_ARG;
  }
  double F[9], M[9], angles[3];
  Mat3RotZ(F, ax->azimuth * kDeg);
  Mat3RotY(M, -ax->elevation * kDeg);
  Mat3Mul(M, F, F);
  Mat3RotX(M, (ax->offset + g->tilt) * kDeg);
  Mat3Mul(M, F, M);
  Mat3Transp(F, F);
  Mat3Mul(F, M, A);
  OrientAngles(o, angles);
  RotOfAngles(angles, M);
  Mat3Mul(M, A, A);
  RotOfAngles(global, M);
  Mat3Mul(M, A, A);
  if (extra) Mat3Mul(extra, A, A);
  if (g->scale > 0) {
    for (int i = 0; i < 9; ++i) A[i] *= g->scale;
  }
  if (B) std::memcpy(B, A, 9 * sizeof(double));
  uint32_t status = 0;
  if (Binv) {
    Binv[0] = A[0];
    Binv[1] = A[3];
    Binv[2] = A[1];
    Binv[3] = A[4];
    status = static_cast<uint32_t>(Mat2Inv(Binv, Binv, nullptr));
  }
  Mat3RotZ(M, g->rotation * kDeg);
  Mat3Mul(A, M, A);
  if (correct) {
    const double ca = g->corrangle * kDeg;
    double Q[4], S[4];
    Mat2Rot(&ca, Q);
    S[0] = Q[0] * g->corrfactor[0];
    S[1] = Q[1] * g->corrfactor[0];
    S[2] = Q[2] * g->corrfactor[1];
    S[3] = Q[3] * g->corrfactor[1];
    Mat2TranspMul(Q, S, S);
    const double K[9] = {S[0], S[1], 0.0, S[2], S[3], 0.0, 0.0, 0.0, 1.0};
    Mat3Mul(A, K, A);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Reader actions. Errors inside the file are recorded with ParseError at the
// token named; only the first one counts, and after it the actions leave the
// series alone while the parser checks the rest of the syntax.

namespace {

void Record(AnglefileParseCtx *c, const TomoToken *at, uint32_t code) {
  ParseError(c->parse, ParseLoc{at->line, at->column}, code);
}

bool Failed(const AnglefileParseCtx *c) { return c->parse->status != 0; }

// The image numbers and file names of the series being read, indexed so that
// a file of many images reads in linear time. The index follows the series'
// images and files as they are appended and starts over when it is shown
// another series, or one that shrank; the reader drops it whenever the
// series is reordered or freed.
class ReadIndex {
 public:
  void Reset() {
    series_ = nullptr;
    images_ = files_ = 0;
    numbers_.clear();
    names_.clear();
  }

  // The index of the first image numbered number, or kNone.
  uint64_t Image(const Anglefile *t, uint64_t number) {
    Sync(t);
    auto it = numbers_.find(number);
    return it == numbers_.end() ? kNone : it->second;
  }

  // The index of the file named name, or kNone.
  uint64_t File(const Anglefile *t, const std::string &name) {
    Sync(t);
    auto it = names_.find(name);
    return it == names_.end() ? kNone : it->second;
  }

 private:
  void Sync(const Anglefile *t) {
    if (t != series_ || t->nimages < images_ || t->nfiles < files_) {
      Reset();
      series_ = t;
    }
    // The reader stores the number of a new image before it looks up the
    // next one, so every image is entered with its number.
    for (; images_ < t->nimages; ++images_) {
      numbers_.try_emplace(t->images[images_].number, images_);
    }
    for (; files_ < t->nfiles; ++files_) names_.try_emplace(PoolText(t, t->files[files_].name), files_);
  }

  const Anglefile *series_ = nullptr;
  uint64_t images_ = 0;
  uint64_t files_ = 0;
  std::unordered_map<uint64_t, uint64_t> numbers_;
  std::unordered_map<std::string, uint64_t> names_;
};

ReadIndex &TheReadIndex() {
  static ReadIndex index;
  return index;
}

// An inconsistency of the context itself: pushed at once and made the status.
void Internal(AnglefileParseCtx *c) {
  if (!Failed(c)) c->parse->status = ExceptionPush(E_ANGLEFILE);
}

// The common prologue: a usable context, key and value, else E_ANGLEFILE is
// pushed and the action stops.
bool Usable(const AnglefileParseCtx *c, const TomoToken *key, bool values = true) {
  if (!c || !c->parse || !key || !values || !c->series) {
    ExceptionPush(E_ANGLEFILE);
    return false;
  }
  return true;
}

// Stores value into field unless it is already given (E_ANGLEFILE_DEF).
void StoreOnce(AnglefileParseCtx *c, const TomoToken *key, double &field, bool given, double value) {
  if (given) Record(c, key, E_ANGLEFILE_DEF);
  else field = value;
}

// An angle of an axis or orientation, chosen by the selector (NULL: an
// unknown selector); each may be given once.
void StoreAngle(AnglefileParseCtx *c, const TomoToken *key, double *field, double value) {
  if (!field) Record(c, key, E_ANGLEFILE);
  else StoreOnce(c, key, *field, *field != DBL_MAX, value);
}

// Electron wavelength (metres) for an acceleration voltage (volts).
double Wavelength(double volts) {
  const double e = volts * 1.602176462e-19;
  return 1.9864454404374119e-25 / std::sqrt((1.6374208279482654e-13 + e) * e);
}

std::string TokenText(const TomoToken *t) { return std::string(t->text ? t->text : "", t->text ? t->len : 0); }

template <class T>
T ParseNumber(AnglefileParseCtx *c, const TomoToken *t, StringParser parse, uint32_t code, T failed) {
  if (!c || !c->parse || !t) {
    ExceptionPush(E_ANGLEFILE);
    return failed;
  }
  // The token's own length bounds the text: it need not be terminated.
  const std::string text = TokenText(t);
  T v{};
  if (parse(text.c_str(), nullptr, &v, nullptr) != 0) {
    Record(c, t, code);
    return failed;
  }
  return v;
}

}  // namespace

extern "C" double AnglefileParseToReal(AnglefileParseCtx *c, const TomoToken *t) {
  return ParseNumber<double>(c, t, StringParseReal64, E_ANGLEFILE_REAL, DBL_MAX);
}

extern "C" int64_t AnglefileParseToInt(AnglefileParseCtx *c, const TomoToken *t) {
  return ParseNumber<int64_t>(c, t, StringParseInt64, E_ANGLEFILE_INT, INT64_MAX);
}

extern "C" uint64_t AnglefileParseToUint(AnglefileParseCtx *c, const TomoToken *t) {
  return ParseNumber<uint64_t>(c, t, StringParseUint64, E_ANGLEFILE_INT, UINT64_MAX);
}

extern "C" uint32_t AnglefileParseInit(AnglefileParseCtx *c, const char *name) {
  if (!c || !c->parse) return ExceptionPush(E_ANGLEFILE);
  TheReadIndex().Reset();
  c->series = AnglefileCreate(name, 0, 0, 0, 0, nullptr);
  c->state = AnglefileStateParam;
  const uint32_t status = c->series ? 0 : ExceptionGet(1);
  // An error that the scanner recorded before the series line still counts.
  if (!Failed(c)) c->parse->status = status;
  return status;
}

extern "C" uint32_t AnglefileParseEnd(AnglefileParseCtx *c, const TomoToken *end) {
  if (!Usable(c, end)) return E_ANGLEFILE;
  if (!Failed(c)) c->state = AnglefileStateEnd;
  return c->parse->status;
}

extern "C" void AnglefileParseStoreParam(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key,
                                         const double *value) {
  if (!Usable(c, key, value != nullptr)) return;
  if (c->state != AnglefileStateParam) Record(c, key, E_ANGLEFILE_DEF);
  if (Failed(c)) return;
  Anglefile *t = c->series;
  const double v = value[0];
  // Positive quantities: given when > 0, and the value must be > 0 where a
  // zero or negative value has no meaning.
  auto positive = [c, key, v](double &field, bool value_must_be_positive, double stored) {
    if (field > 0) Record(c, key, E_ANGLEFILE_DEF);
    else if (value_must_be_positive && !(v > 0)) Record(c, key, E_ANGLEFILE_VAL);
    else field = stored;
  };
  switch (selector) {
    case 31: StoreOnce(c, key, t->psi, t->psi != DBL_MAX, v); break;
    case 32: StoreOnce(c, key, t->theta, t->theta != DBL_MAX, v); break;
    case 33: StoreOnce(c, key, t->phi, t->phi != DBL_MAX, v); break;
    case 34:
      if (t->origin[0] != DBL_MAX || t->origin[1] != DBL_MAX || t->origin[2] != DBL_MAX) {
        Record(c, key, E_ANGLEFILE_DEF);
      } else {
        std::copy(value, value + 3, t->origin);
      }
      break;
    case 41: positive(t->cs, true, v); break;
    case 42: positive(t->wavelength, true, v > 0 ? Wavelength(v) : 0.0); break;
    case 43: positive(t->wavelength, true, v); break;
    case 44: positive(t->divergence, false, v); break;
    case 45: positive(t->focusspread, false, v); break;
    case 51: positive(t->pixelsize, true, v); break;
    default: Record(c, key, E_ANGLEFILE); break;
  }
}

extern "C" void AnglefileParseStoreAxis(AnglefileParseCtx *c, int selector, const TomoToken *key, double value) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  c->image = kNone;
  if (c->state & AnglefileStateAxis) {
    if (c->axis >= t->naxes) Internal(c);
  } else {
    uint64_t axis = 0, orient = 0;
    uint32_t st = AnglefileNewAxis(t, &axis);
    if (st == 0) {
      c->axis = axis;
      st = AnglefileNewOrient(t, axis, &orient);
    }
    if (st != 0) {
      Record(c, key, st);
    } else {
      c->orient = orient;
      c->state = AnglefileStateAxis | AnglefileStateOrient;
    }
  }
  if (Failed(c)) return;
  if (!t->axes) Internal(c);
  if (Failed(c)) return;
  AnglefileAxis &ax = t->axes[c->axis];
  double *field = selector == 11 ? &ax.azimuth : selector == 12 ? &ax.elevation : selector == 13 ? &ax.offset : nullptr;
  StoreAngle(c, key, field, value);
}

extern "C" void AnglefileParseStoreOrient(AnglefileParseCtx *c, int selector, const TomoToken *key, double value) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->axis == kNone) Record(c, key, E_ANGLEFILE_AXIS);
  if (Failed(c)) return;
  if (c->state & AnglefileStateOrient) {
    if (c->orient >= t->norients) Internal(c);
  } else {
    uint64_t orient = 0;
    const uint32_t st = AnglefileNewOrient(t, c->axis, &orient);
    if (st != 0) {
      Record(c, key, st);
    } else {
      c->state |= AnglefileStateOrient;
      c->orient = orient;
    }
  }
  if (Failed(c)) return;
  if (!t->orients) Internal(c);
  if (Failed(c)) return;
  AnglefileOrient &o = t->orients[c->orient];
  double *field = selector == 21 ? &o.psi : selector == 22 ? &o.theta : selector == 23 ? &o.phi : nullptr;
  StoreAngle(c, key, field, value);
}

extern "C" void AnglefileParseImage(AnglefileParseCtx *c, const TomoToken *key, uint64_t number) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->axis == kNone) Record(c, key, E_ANGLEFILE_AXIS);
  if (!Failed(c) && c->orient == kNone) {
    uint64_t orient = 0;
    const uint32_t st = AnglefileNewOrient(t, c->axis, &orient);
    if (st != 0) Record(c, key, st);
    else c->orient = orient;
  }
  if (!Failed(c) && !t->orients) Internal(c);
  if (Failed(c)) return;
  c->image = kNone;
  // Image numbers live in 32 bits: a larger number is refused, not cut.
  if (number > UINT32_MAX) {
    Record(c, key, E_ANGLEFILE_VAL);
    return;
  }
  uint64_t index = kNone;
  try {
    index = TheReadIndex().Image(t, number);
  } catch (const std::bad_alloc &) {
    TheReadIndex().Reset();
    index = AnglefileGetIndex(t, number);
  }
  if (index != kNone) {
    const AnglefileGeom &g = t->geom[index];
    if (g.axis != c->axis || g.orient != c->orient) Record(c, key, E_ANGLEFILE_REDEF);
  } else {
    const uint32_t st = AnglefileNewImage(t, c->axis, c->orient, kNone, &index);
    if (st != 0) {
      Record(c, key, st);
    } else {
      t->images[index].file = kNone32;
      t->images[index].number = static_cast<uint32_t>(number);
    }
  }
  if (Failed(c)) return;
  c->image = index;
  c->state = (c->state & ~uint64_t{AnglefileStateAxis | AnglefileStateOrient}) | AnglefileStateImage;
}

extern "C" void AnglefileParseStoreFile(AnglefileParseCtx *c, const TomoToken *key, const TomoToken *name) {
  if (!Usable(c, key, name != nullptr) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages) Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  if (img.file != kNone32) {
    Record(c, key, E_ANGLEFILE_DEF);
    return;
  }
  if (!t->pool) {
    Record(c, name, E_ANGLEFILE);
    return;
  }
  const std::string text = TokenText(name);
  uint64_t known = kNone;
  try {
    known = TheReadIndex().File(t, text);
  } catch (const std::bad_alloc &) {
    TheReadIndex().Reset();
    for (uint64_t i = 0; i < t->nfiles && known == kNone; ++i) {
      if (text == PoolText(t, t->files[i].name)) known = i;
    }
  }
  if (known != kNone) {
    img.file = static_cast<uint32_t>(known);
    return;
  }
  uint64_t index = 0;
  const uint32_t st = AnglefileNewFile(t, text.c_str(), &index);
  if (st != 0) Record(c, name, st);
  else t->images[c->image].file = static_cast<uint32_t>(index);
}

extern "C" void AnglefileParseStoreFileOffs(AnglefileParseCtx *c, const TomoToken *key, int64_t offset) {
  if (!Usable(c, key) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages) Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  if (img.file == kNone32 || img.file >= t->nfiles) Record(c, key, E_ANGLEFILE);
  if (Failed(c)) return;
  AnglefileFile &file = t->files[img.file];
  const bool with_offset = offset != INT64_MAX;
  const uint64_t kind = with_offset ? 3 : 2;
  if (file.kind == 0) file.kind = kind;
  else if (file.kind != kind) Record(c, key, E_ANGLEFILE_OFFS);
  if (Failed(c) || !with_offset) return;
  if (img.offset != INT64_MAX) Record(c, key, E_ANGLEFILE);
  else img.offset = offset;
}

extern "C" void AnglefileParseStoreImage(AnglefileParseCtx *c, uint32_t selector, const TomoToken *key,
                                         const double *value, const double *point) {
  const bool values_given = (selector < 1 || selector > 9 || value) && (selector != 7 || point);
  if (!Usable(c, key, values_given) || Failed(c)) return;
  Anglefile *t = c->series;
  if (c->image == kNone) Record(c, key, E_ANGLEFILE_IMAGE);
  else if (c->image >= t->nimages || !t->images || !t->geom || !t->axes || t->geom[c->image].axis >= t->naxes)
    Internal(c);
  if (Failed(c)) return;
  AnglefileImage &img = t->images[c->image];
  AnglefileGeom &geo = t->geom[c->image];
  switch (selector) {
    case 1: StoreOnce(c, key, geo.tilt, geo.tilt != DBL_MAX, value[0]); break;
    case 2: StoreOnce(c, key, geo.rotation, geo.rotation != DBL_MAX, value[0]); break;
    case 3:
      if (geo.corrfactor[0] > 0) Record(c, key, E_ANGLEFILE_DEF);
      else if (!(value[0] > 0) || !(value[1] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else {
        geo.corrfactor[0] = value[0];
        geo.corrfactor[1] = value[1];
        geo.corrangle = value[2];
      }
      break;
    case 4:
      if (geo.scale > 0) Record(c, key, E_ANGLEFILE_DEF);
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else geo.scale = value[0];
      break;
    case 5:
      if (geo.origin[0] != DBL_MAX) Record(c, key, E_ANGLEFILE_DEF);
      else {
        geo.origin[0] = value[0];
        geo.origin[1] = value[1];
      }
      break;
    case 6:
      if (img.pixelsize > 0) Record(c, key, E_ANGLEFILE_DEF);
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else img.pixelsize = value[0];
      break;
    case 7:
      if (img.defocus != DBL_MAX) Record(c, key, E_ANGLEFILE_DEF);
      else if (value[0] > kSetLimit) Record(c, key, E_ANGLEFILE_VAL);
      else {
        img.defocus = value[0];
        img.defocuspoint[0] = point[0];
        img.defocuspoint[1] = point[1];
      }
      break;
    case 8:
      if (img.astigmatism > 0) Record(c, key, E_ANGLEFILE_DEF);
      else if (!(value[0] > 0)) Record(c, key, E_ANGLEFILE_VAL);
      else {
        img.astigmatism = value[0];
        img.astigangle = value[1];
      }
      break;
    case 9: StoreOnce(c, key, img.ampcontrast, img.ampcontrast != DBL_MAX, value[0]); break;
    case 10: {
      AnglefileAxis &ax = t->axes[geo.axis];
      if (ax.refimage != kNone32) Record(c, key, E_ANGLEFILE_DEF);
      else ax.refimage = static_cast<uint32_t>(c->image);
      break;
    }
    default: Record(c, key, E_ANGLEFILE); break;
  }
}

// ---------------------------------------------------------------------------
// Validation at the end of the input.

namespace {

// The problems that the validation notes, pushed at the end in this order.
constexpr uint32_t kNotedOrder[] = {E_ANGLEFILE_EMPARAM, E_ANGLEFILE_PIXEL, E_ANGLEFILE_DEFOC, E_ANGLEFILE_FILE,
                                    E_ANGLEFILE_AXIS,    E_ANGLEFILE_ORIENT, E_ANGLEFILE_THETA, E_ANGLEFILE_ORIGIN};

class Notes {
 public:
  void Note(uint32_t code) { noted_[code - E_ANGLEFILE] = true; }
  // Notes code for the image numbered number, which its message names.
  void NoteImage(uint32_t code, uint32_t number) {
    Note(code);
    images_[code - E_ANGLEFILE].push_back(number);
  }
  // Pushes every noted code once; returns the result of the last push, or
  // last when there was none.
  uint32_t PushAll(uint32_t last) {
    for (uint32_t code : kNotedOrder) {
      if (!noted_[code - E_ANGLEFILE]) continue;
      std::vector<uint32_t> &numbers = images_[code - E_ANGLEFILE];
      last = numbers.empty() ? ExceptionPush(code) : ExceptionPushMsg(code, ImageList(numbers).c_str(), nullptr);
    }
    return last;
  }

 private:
  // ", image(s) 2, 5, 9" in ascending order; a long list is cut short.
  static std::string ImageList(std::vector<uint32_t> &numbers) {
    constexpr size_t kShown = 10;
    std::sort(numbers.begin(), numbers.end());
    std::string text = ", image(s)";
    for (size_t i = 0; i < numbers.size() && i < kShown; ++i) {
      text += (i == 0 ? " " : ", ") + std::to_string(numbers[i]);
    }
    if (numbers.size() > kShown) text += " and " + std::to_string(numbers.size() - kShown) + " more";
    return text;
  }

  bool noted_[E_ANGLEFILE_MAXCODE - E_ANGLEFILE] = {};
  std::vector<uint32_t> images_[E_ANGLEFILE_MAXCODE - E_ANGLEFILE];
};

void Default(double &v, double unset, double value) {
  if (v == unset) v = value;
}

}  // namespace

extern "C" uint32_t AnglefileParseCommit(AnglefileParseCtx *c) {
  if (!c || !c->parse || !c->series) {
    const uint32_t pushed = ExceptionPush(E_ANGLEFILE);
    return pushed ? E_ANGLEFILE : 0;
  }
  // The series is reordered below, and read no further.
  TheReadIndex().Reset();
  if (Failed(c)) return E_ANGLEFILE_PARSE;
  Anglefile *t = c->series;
  auto fail_now = [c](uint32_t code) {
    c->parse->status = ExceptionPush(code);
    return c->parse->status ? E_ANGLEFILE_PARSE : 0;
  };
  if (t->nimages == 0) return fail_now(E_ANGLEFILE_EMPTY);
  for (uint64_t i = 0; i < t->nfiles; ++i) {
    if (t->files[i].kind == 0) return fail_now(E_ANGLEFILE);
  }

  Notes notes;
  Default(t->psi, DBL_MAX, 0);
  Default(t->theta, DBL_MAX, 0);
  Default(t->phi, DBL_MAX, 0);
  for (double &v : t->origin) Default(v, DBL_MAX, 0);

  bool optics = false;
  if (t->cs > 0) {
    optics = true;
    if (t->wavelength <= 0 || t->focusspread < 0 || t->divergence < 0) notes.Note(E_ANGLEFILE_EMPARAM);
  } else if (t->wavelength > 0 || t->focusspread > 0 || t->divergence > 0) {
    optics = true;
    notes.Note(E_ANGLEFILE_EMPARAM);
  }

  bool with_file = false, without_file = false, without_pixel = false, with_defocus = false,
       without_defocus = false;
  for (uint64_t i = 0; i < t->nimages; ++i) {
    AnglefileImage &img = t->images[i];
    AnglefileGeom &geo = t->geom[i];
    (img.file == kNone32 ? without_file : with_file) = true;
    if (img.pixelsize <= 0) without_pixel = true;
    (img.defocus == DBL_MAX ? without_defocus : with_defocus) = true;
    if ((img.astigmatism > 0 || img.ampcontrast != DBL_MAX) && img.defocus == DBL_MAX) {
      notes.Note(E_ANGLEFILE_DEFOC);
    }
    Default(img.astigangle, DBL_MAX, 0);
    Default(img.ampcontrast, DBL_MAX, 0);
    if (geo.axis == kNone32) notes.Note(E_ANGLEFILE_AXIS);
    if (geo.orient == kNone32) notes.Note(E_ANGLEFILE_ORIENT);
    if (geo.tilt == DBL_MAX) notes.Note(E_ANGLEFILE_THETA);
    Default(geo.rotation, DBL_MAX, 0);
    if (geo.origin[0] == DBL_MAX || geo.origin[1] == DBL_MAX) notes.NoteImage(E_ANGLEFILE_ORIGIN, img.number);
  }
  if (t->pixelsize > 0) without_pixel = false;
  if (optics || with_defocus) {
    if (without_pixel) notes.Note(E_ANGLEFILE_PIXEL);
    if (with_defocus) {
      if (!optics) notes.Note(E_ANGLEFILE_EMPARAM);
      if (without_defocus) notes.Note(E_ANGLEFILE_DEFOC);
    }
  }
  if (with_file && without_file) notes.Note(E_ANGLEFILE_FILE);

  uint64_t remembered = kNone;
  for (uint64_t a = 0; a < t->naxes; ++a) {
    AnglefileAxis &ax = t->axes[a];
    if (remembered == kNone && ax.refimage != kNone32) remembered = a;
    Default(ax.azimuth, DBL_MAX, 0);
    Default(ax.elevation, DBL_MAX, 0);
    Default(ax.offset, DBL_MAX, 0);
  }
  for (uint64_t k = 0; k < t->norients; ++k) {
    Default(t->orients[k].psi, DBL_MAX, 0);
    Default(t->orients[k].theta, DBL_MAX, 0);
    Default(t->orients[k].phi, DBL_MAX, 0);
  }

  uint32_t last = 0;
  if (remembered == kNone && t->naxes > 0) {
    remembered = 0;
    double best = DBL_MAX;
    for (uint64_t i = 0; i < t->nimages; ++i) {
      if (t->geom[i].axis != 0) continue;
      const double mag = std::fabs(t->geom[i].tilt);
      if (mag < best) {
        best = mag;
        t->axes[0].refimage = static_cast<uint32_t>(i);
      }
    }
  }
  if (remembered != kNone && t->axes[remembered].refimage < t->nimages) {
    t->refimage = t->axes[remembered].refimage;
  } else {
    last = ExceptionPush(E_ANGLEFILE);
  }

  AnglefileSortNumber(t);

  last = notes.PushAll(last);
  c->parse->status = last;
  return last ? E_ANGLEFILE_PARSE : 0;
}

extern "C" uint32_t AnglefileParseFinal(AnglefileParseCtx *c) {
  if (!c) return E_ANGLEFILE;
  TheReadIndex().Reset();
  AnglefileDestroy(c->series);
  const uint32_t status = c->parse ? static_cast<uint32_t>(ParseFinal(c->parse)) : 0;
  c->series = nullptr;
  c->image = c->axis = c->orient = kNone;
  c->state = 0;
  return status;
}

extern "C" Anglefile *AnglefileRead(const char *path) {
  ParseContext parse;
  if (ParseInit(&parse, path) != 0) return nullptr;
  AnglefileParseCtx c{nullptr, kNone, kNone, kNone, 0, &parse};
  const int result = anglefile_yyparse(&c);
  // Whatever the parser left unread in the scanner's buffer belongs to this
  // input only: it is dropped so that the next read starts on its own text.
  anglefile_yylex_destroy();
  Anglefile *series = nullptr;
  if (y7::recon::ParseStatusOf(&parse, result, path) == 0) {
    series = c.series;
    c.series = nullptr;
  }
  AnglefileParseFinal(&c);
  return series;
}

// ---------------------------------------------------------------------------
// Module.

namespace {

const ExceptionRow kErrors[] = {
    {"E_ANGLEFILE", "internal error (anglefile)"},
    {"E_ANGLEFILE_INT", "invalid integer number"},
    {"E_ANGLEFILE_REAL", "invalid real number"},
    {"E_ANGLEFILE_AXIS", "undefined tilt axis"},
    {"E_ANGLEFILE_ORIENT", "undefined orientation"},
    {"E_ANGLEFILE_IMAGE", "image is undefined"},
    {"E_ANGLEFILE_DEF", "invalid parameter redefinition"},
    {"E_ANGLEFILE_REDEF", "implicit parameter redefinition"},
    {"E_ANGLEFILE_VAL", "invalid value"},
    {"E_ANGLEFILE_FILE", "undefined file name(s)"},
    {"E_ANGLEFILE_OFFS", "invalid file specification"},
    {"E_ANGLEFILE_EMPTY", "no images in series"},
    {"E_ANGLEFILE_EMPARAM", "undefined EM parameter(s)"},
    {"E_ANGLEFILE_PIXEL", "pixel size is undefined"},
    {"E_ANGLEFILE_DEFOC", "undefined defocus"},
    {"E_ANGLEFILE_THETA", "undefined tilt angle(s)"},
    {"E_ANGLEFILE_ORIGIN", "undefined origin(s)"},
    {"E_ANGLEFILE_PARSE", "parse error"},
};
static_assert(std::size(kErrors) == E_ANGLEFILE_MAXCODE - E_ANGLEFILE);

}  // namespace

extern "C" int AnglefileModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_ANGLEFILE, E_ANGLEFILE_MAXCODE));
}

extern "C" const ModuleDescriptor AnglefileModule = {
    "anglefile", "2.4.740", CoreNotice, "201511121142", AnglefileModuleInit, nullptr, nullptr};
