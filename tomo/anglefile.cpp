// Module "anglefile": the tilt-series model (records with their defaults,
// images, axes, orientations and files) and its sorts.
#include "anglefile_internal.h"

namespace {

constexpr double kUnset = DBL_MAX;

}  // namespace

namespace y7_anglefile_internal {

bool IsSet(double v) { return v < kSetLimit; }

}  // namespace y7_anglefile_internal

// ---------------------------------------------------------------------------
// Records with their defaults.

namespace {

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

}  // namespace

namespace y7_anglefile_internal {

const char *PoolText(const Anglefile *t, uint64_t offset) {
  return (t->pool && offset < t->poolsize) ? t->pool + offset : "";
}

}  // namespace y7_anglefile_internal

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

// ---------------------------------------------------------------------------
// Where the images of a series that was read name their files: the tilt file
// and the line of each image's FILE entry. The series record has no room for
// lines; a message about an image's file asks for them here. Kept until the
// series is destroyed.

namespace {

struct FileLines {
  std::string path;  // empty: standard input
  std::unordered_map<uint32_t, uint64_t> lines;  // image number -> line
};

std::mutex &FileLinesMutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<const Anglefile *, FileLines> &FileLinesOf() {
  static std::unordered_map<const Anglefile *, FileLines> registry;
  return registry;
}

}  // namespace

namespace y7_anglefile_internal {

void KeepFileLines(const Anglefile *t, const char *path, std::unordered_map<uint32_t, uint64_t> lines) {
  std::lock_guard lock(FileLinesMutex());
  try {
    FileLinesOf()[t] = FileLines{path ? path : "", std::move(lines)};
  } catch (const std::bad_alloc &) {
    FileLinesOf().erase(t);  // no lines to tell
  }
}

}  // namespace y7_anglefile_internal

extern "C" uint32_t AnglefileFileLine(const Anglefile *t, uint64_t number, const char **path, uint64_t *line) {
  if (!t || !path || !line) return E_CORE_ARG;
  std::lock_guard lock(FileLinesMutex());
  auto series = FileLinesOf().find(t);
  if (series == FileLinesOf().end() || number > UINT32_MAX) return E_ANGLEFILE;
  auto found = series->second.lines.find(static_cast<uint32_t>(number));
  if (found == series->second.lines.end()) return E_ANGLEFILE;
  *path = series->second.path.empty() ? nullptr : series->second.path.c_str();
  *line = found->second;
  return 0;
}

extern "C" int AnglefileDestroy(Anglefile *t) {
  if (t) {
    {
      std::lock_guard lock(FileLinesMutex());
      FileLinesOf().erase(t);
    }
    FreeSeries(t);
  }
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
