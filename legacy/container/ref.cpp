// File references: opening and checking the referenced images, the legacy
// checksum fold, closing, rewriting the stored times and checksums, finding
// and adding references, and the tilt geometry of a tilt file.
#include <fcntl.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>

#include "y7/anglefile.h"
#include "y7/imageio.h"
#include "y7/mat.h"
#include "y7old/container.h"
#include "view.h"

using y7::old::View;

namespace {

// Stands for "no entry": an unused stored reference carries it as its name id, a directory search
// that finds nothing gives it as the index, and Y7RefAdd reads it as a name that is not yet in the
// string table.
constexpr uint32_t kEmpty = 0xffffffffu;
// Degrees in one radian, 180 / pi: an angle of pi / 2 becomes 90.
constexpr double kDegree = 57.29577951308232;

void Report() {
  if (Y7OldErrorReport) Y7OldErrorReport();
}

// A hook the program did not fill fails like one that did not work.
int Missing() { return static_cast<int>(ExceptionPush(E_CORE_NOTPOSSIBLE)); }

int Open(bool writable, const char *name, Y7OpenRef *r) {
  auto hook = writable ? Y7OldImageOpenRW : Y7OldImageOpenRO;
  if (!hook) return Missing();
  return hook(name, &r->handle, &r->descriptor);
}

// Fills only the two times and the checksum of e. The name id stays as it was, and Y7RefUpdateAll
// relies on that when it writes the same entry back.
int Info(Y7OpenRef *r, Y7RefEntry *e, void **extra) {
  if (!Y7OldImageInfo) return Missing();
  return Y7OldImageInfo(r->handle, &e->ctime, &e->mtime, e->checksum, extra);
}

// Undoes what an open left behind, whatever failed.
void Undo(Y7OpenRef *r) {
  // The array goes before the image, in the same order as in Y7RefClose. Results are dropped
  // because the caller already has a failure to return.
  if (r->descriptor && Y7OldArrayDestroy) Y7OldArrayDestroy(r->descriptor);
  if (r->handle && Y7OldImageClose) Y7OldImageClose(r->handle);
  r->descriptor = nullptr;
  r->handle = nullptr;
}

// References are looked up by base name through the search path; a name with
// a "/" would reach outside it.
int CheckName(const char *name) {
  if (!std::strchr(name, '/')) return 0;
  ExceptionPush(E_Y7OLD_IMGIO);
  ExceptionAppend(", reference name ");
  ExceptionAppend(name);
  return E_Y7OLD_IMGIO;
}

// Counts up to the last used entry: trailing empty ones are cut off, but gaps stay, so that record
// i still belongs to entry i. Name ids 3, empty, 5, empty give 3; nothing but empty entries gives
// 0.
uint64_t CountedEntries(const uint8_t *p, uint64_t entries) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    Y7RefEntry e;
    Y7RefEntryDecode(p + i * Y7RefEntrySize, &e);
    if (e.nameid != kEmpty) count = i + 1;
  }
  return count;
}

// Whether a read-only reference's image is the one stored.
// A writable open changes the image file (its status-change time at least)
// and the close stores the new times and checksum: it compares nothing.
bool Accepted(bool writable, const Y7RefEntry &stored, const Y7RefEntry &now, void *handle) {
  if (writable) return true;
  // Both times have to match before any checksum counts: an equal checksum does not make up for a
  // changed time.
  if (stored.ctime != now.ctime || stored.mtime != now.mtime) return false;
  if (std::memcmp(stored.checksum, now.checksum, sizeof now.checksum) == 0) return true;
  // The stored value may still be the older fold, so that is worked out from the file and compared
  // before the image is refused. If the file cannot be read, the image is not accepted.
  const char *path = ImageioGetPath(static_cast<Imageio *>(handle));
  if (!path) {
    ExceptionPush(E_Y7OLD);
    return false;
  }
  uint8_t legacy[48];
  if (Y7RefLegacyChecksum(path, legacy) != 0) return false;
  return std::memcmp(legacy, stored.checksum, sizeof legacy) == 0;
}

// Opens and checks reference i; 0, or the code of its failure.
int OpenOne(Y7Object *strtab, const uint8_t *entry, bool writable, Y7OpenRef *r) {
  // Nothing is open until the name has passed both checks, so the early returns have nothing to
  // undo.
  Y7RefEntry stored;
  Y7RefEntryDecode(entry, &stored);
  r->nameid = stored.nameid;
  const char *name = nullptr;
  if (int st = y7::old::OwnName(strtab, stored.nameid, &name)) return st;
  if (int st = CheckName(name)) return st;
  // Info overwrites the times and checksum of this copy, which leaves the stored values intact for
  // the comparison in Accepted.
  Y7RefEntry now = stored;
  int st = Open(writable, name, r);
  if (st == 0) st = Info(r, &now, nullptr);
  if (st != 0) {
    Undo(r);
    // An image failure is reported here and becomes one code. A mismatch further down is not
    // reported: its exception, with the name appended, is left for the caller.
    Report();
    return E_Y7OLD_IMGIO;
  }
  if (!Accepted(writable, stored, now, r->handle)) {
    ExceptionPush(E_Y7OLD_REFCHK);
    ExceptionAppend(", ");
    ExceptionAppend(name);
    Undo(r);
    return E_Y7OLD_REFCHK;
  }
  return 0;
}

// Closes in reverse order of opening. Testing i before the decrement lets a count of 0 pass
// without wrapping, and records whose open failed have a null handle, which Y7RefClose skips.
void CloseAll(Y7OpenRef *refs, uint64_t count) {
  for (uint64_t i = count; i-- > 0;) Y7RefClose(&refs[i]);
}

}  // namespace

extern "C" {

int Y7RefLegacyChecksum(const char *path, uint8_t out[48]) {
  uint8_t fold[48] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<int>(ExceptionPush(E_CORE_READ));
  int status = 0;
  uint8_t buf[512];
  uint64_t offset = 0;
  // A full read gives 10 blocks, 480 bytes, and the next read starts at 480 rather than 512, so
  // blocks stay aligned. The last pass starts at 3840 and leaves the offset at 4320, so at most
  // 4320 bytes enter the fold. A 100-byte file gives 2 blocks, then a 4-byte read that ends the
  // loop.
  do {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
      status = static_cast<int>(ExceptionPush(E_CORE_READ));
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      status = static_cast<int>(ExceptionPush(E_CORE_READ));
      break;
    }
    // The end of the file ends the fold as a short block does: a file whose
    // length is a multiple of 48 has a checksum too.
    const uint64_t blocks = static_cast<uint64_t>(n) / 48;
    if (blocks == 0) break;
    for (uint64_t k = 0; k < blocks; ++k)
      for (int j = 0; j < 48; ++j) fold[j] ^= buf[k * 48 + j];
    offset += 48 * blocks;
  } while (offset <= 4095);
  close(fd);
  if (status != 0) return status;
  // Two marker bytes come first, so only 46 of the 48 fold bytes fit and the last two are dropped.
  // On failure out is left untouched.
  out[0] = 0x01;
  out[1] = '0';
  std::memcpy(out + 2, fold, 46);
  return 0;
}

int Y7RefOpenAll(Y7Object *ref, Y7Object *dir, Y7Object *strtab, Y7OpenRef **refs, uint64_t *count,
                 bool writable) {
  *refs = nullptr;
  *count = 0;
  uint32_t index = 0;
  if (int st = Y7DirFindType(dir, Y7TypeFileref, &index, nullptr)) return st;
  // A container without a reference object is no error: the caller gets 0 with a null array and a
  // count of 0.
  if (index == kEmpty) return 0;

  const uint64_t entries = ref->size / Y7RefEntrySize;
  View m(ref, 0, entries * Y7RefEntrySize);
  if (m.status() != 0) return m.status();
  const uint64_t n = CountedEntries(m.data(), entries);
  if (n == 0) return m.Release();
  uint32_t st = 0;
  auto *records = static_cast<Y7OpenRef *>(Y7Alloc(&st, n, sizeof(Y7OpenRef)));
  if (!records) return static_cast<int>(st);
  // Zeroed records have null handles, which lets CloseAll run over all n of them even when some
  // never opened.
  std::memset(records, 0, n * sizeof(Y7OpenRef));

  int failure = 0;
  // Goes on after a failure, so that every reference is tried and each bad one leaves its error.
  // The code of the last failure is returned.
  for (uint64_t i = 0; i < n; ++i)
    if (int fst = OpenOne(strtab, m.data() + i * Y7RefEntrySize, writable, &records[i])) failure = fst;
  if (failure != 0) {
    CloseAll(records, n);
    Y7Free(records);
    return failure;
  }
  // The records are handed over only once the mapping is released. If that fails, the images are
  // closed again and the outputs stay null and 0.
  if (int rst = m.Release()) {
    CloseAll(records, n);
    Y7Free(records);
    return rst;
  }
  *refs = records;
  *count = n;
  return 0;
}

// A second call on the same record does nothing and returns 0, since the handle is cleared. The
// image is closed even if destroying the array failed, and either failure gives the one code.
int Y7RefClose(Y7OpenRef *r) {
  if (!r->handle) return 0;
  int st = r->descriptor ? (Y7OldArrayDestroy ? Y7OldArrayDestroy(r->descriptor) : Missing()) : 0;
  r->descriptor = nullptr;
  int cst = Y7OldImageClose ? Y7OldImageClose(r->handle) : Missing();
  r->handle = nullptr;
  return st != 0 || cst != 0 ? E_Y7OLD_IMGIO : 0;
}

// Each image is opened read-only, asked for its current times and checksum, and closed again. An
// entry that fails keeps its stored bytes while the others are still updated, and the first
// failure is the one returned.
int Y7RefUpdateAll(Y7Object *ref, Y7Object *strtab, Y7OpenRef *refs, uint64_t count) {
  const uint64_t entries = ref->size / Y7RefEntrySize;
  if (count > entries) count = entries;
  if (count == 0) return 0;
  View m(ref, 0, count * Y7RefEntrySize);
  if (m.status() != 0) return m.status();
  int failure = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t *at = m.data() + i * Y7RefEntrySize;
    Y7RefEntry e;
    Y7RefEntryDecode(at, &e);
    const char *name = nullptr;
    int st = y7::old::OwnName(strtab, e.nameid, &name);
    if (st == 0) st = CheckName(name);
    if (st != 0) {
      if (failure == 0) failure = st;
      continue;
    }
    // The caller's record is only working space here and must not hold an open image any more, as
    // the open puts its own handle there.
    Y7OpenRef &r = refs[i];
    st = Open(false, name, &r);
    if (st == 0) st = Info(&r, &e, nullptr);
    if (st != 0) {
      Undo(&r);
      Report();
      if (failure == 0) failure = E_Y7OLD_IMGIO;
      continue;
    }
    Y7RefEntryEncode(&e, at);
    if (int cst = Y7RefClose(&r); cst != 0 && failure == 0) failure = cst;
  }
  if (int rst = m.Release(); rst != 0 && failure == 0) failure = rst;
  return failure;
}

// A name missing from the string table and a name that no entry uses both give E_Y7OLD_REF; index
// is written only on a match.
int Y7RefFind(Y7Object *ref, Y7Object *strtab, const char *name, uint64_t *index) {
  uint32_t id = 0;
  if (Y7StrFind(strtab, name, &id) != 0) return E_Y7OLD_REF;
  const uint64_t entries = ref->size / Y7RefEntrySize;
  if (entries == 0) return E_Y7OLD_REF;
  View m(ref, 0, entries * Y7RefEntrySize);
  if (m.status() != 0) return m.status();
  for (uint64_t i = 0; i < entries; ++i) {
    Y7RefEntry e;
    Y7RefEntryDecode(m.data() + i * Y7RefEntrySize, &e);
    if (e.nameid == id) {
      *index = i;
      return m.Release();
    }
  }
  return E_Y7OLD_REF;
}

int Y7RefAdd(Y7Object *ref, Y7Object *strtab, Y7OpenRef **refs, uint64_t *count, Y7TiltGeom *geom,
             const char *path) {
  // A minimum above the maximum marks a range as unset, so 180 and -180 mean that no tilt is
  // known.
  for (Y7TiltGeomEntry &g : geom->entry) g = Y7TiltGeomEntry{{0, 0, 0}, 180, -180};
  const char *slash = std::strrchr(path, '/');
  // "/data/a.img" is stored as "a.img". A path ending in a slash, such as "dir/", is kept whole,
  // and CheckName then refuses it.
  const char *name = slash && slash[1] ? slash + 1 : path;
  if (int st = CheckName(name)) return st;

  uint32_t id = kEmpty;
  if (int st = Y7StrFind(strtab, name, &id); st != 0 && st != E_STRTAB_NOTFOUND) return st;
  const uint64_t n = *count;
  uint64_t at = 0, size = 0;
  // With n = 2 the new entry starts after two entries and the object must hold three.
  if (MulSize(n, Y7RefEntrySize, &at) != 0 || MulSize(n + 1, Y7RefEntrySize, &size) != 0) return E_CORE_OVERFLOW;
  // A container without a reference object gets one; an existing one grows
  // (trailing empty entries are reused).
  int st = ref->size == 0 ? ref->methods->create(ref, size) : ref->methods->resize(ref, size);
  if (st != 0) return st;
  {
    View m(ref, 0, size);
    if (m.status() != 0) return m.status();
    Y7RefEntry empty{kEmpty, 0, 0, {}};
    // The new slot is made empty before anything else can fail, so a later failure leaves only a
    // trailing empty entry, which CountedEntries ignores.
    Y7RefEntryEncode(&empty, m.data() + at);
    // A name new to the string table cannot be in use by an entry, so the search is skipped for
    // it.
    for (uint64_t i = 0; id != kEmpty && i < n; ++i) {
      Y7RefEntry e;
      Y7RefEntryDecode(m.data() + i * Y7RefEntrySize, &e);
      if (e.nameid == id) return E_Y7OLD_REFEXIST;
    }
    if (int rst = m.Release()) return rst;
  }
  uint32_t gst = 0;
  // The array may move, so the caller's pointer is replaced at once. The count rises only at the
  // very end, which keeps a half-filled record out of it after a failure.
  auto *grown = static_cast<Y7OpenRef *>(Y7Grow(&gst, *refs, n, sizeof(Y7OpenRef), n + 1));
  if (gst != 0) return static_cast<int>(gst);
  *refs = grown;
  Y7OpenRef &r = grown[n];
  r = Y7OpenRef{kEmpty, nullptr, nullptr};

  Y7RefEntry e{kEmpty, 0, 0, {}};
  // Opens by the full path given, although only the base name is stored.
  if (Open(false, path, &r) != 0) {
    Undo(&r);
    Report();
    return E_Y7OLD_IMGIO;
  }
  void *extra = nullptr;
  st = Info(&r, &e, &extra);
  if (st == 0 && extra) st = static_cast<int>(ExceptionPush(E_CORE_NOTPOSSIBLE));
  if (st != 0) {
    Undo(&r);
    Report();
    return E_Y7OLD_IMGIO;
  }
  // A new name may grow the heap, which moves the mapping: map again after.
  if (id == kEmpty) st = Y7StrInsert(strtab, name, &id);
  if (st == 0) {
    View m(ref, at, Y7RefEntrySize);
    st = m.status();
    if (st == 0) {
      e.nameid = id;
      Y7RefEntryEncode(&e, m.data());
      st = m.Release();
    }
  }
  if (st != 0) {
    Undo(&r);
    return st;
  }
  r.nameid = id;
  *count = n + 1;
  return 0;
}

int Y7TiltGeometry(const char *path, Y7TiltGeom *out) {
  Anglefile *t = AnglefileRead(path);
  if (!t) {
    // Makes sure there is an error to report even if the reader left none.
    if (ExceptionGet(1) == 0) ExceptionPush(E_CORE_ARG);
    Report();
    return E_Y7OLD_IMGIO;
  }
  struct Work {
    double R[9];
    double min, max;
  };
  const uint64_t n = t->norients;
  bool failed = false;
  if (n > 8) {
    ExceptionPushMsg(E_CORE_TEXT, "too many tilt axes", nullptr);
    failed = true;
  } else if (n == 0) {
    ExceptionPush(E_CORE_NOTPOSSIBLE);
    failed = true;
  }
  Work work[8];
  const double global[3] = {t->psi, t->theta, t->phi};
  for (uint64_t j = 0; !failed && j < n; ++j) {
    Work &w = work[j];
    Mat3Unit(w.R);
    // The range starts inverted, so the first tilt sets both ends. Tilts of -60, 0 and 60 give -60
    // to 60, and an orientation without images stays inverted.
    w.min = DBL_MAX;
    w.max = -DBL_MAX;
    const AnglefileOrient &o = t->orients[j];
    // The axis number indexes the axes array below, so it is checked first.
    if (o.axis >= t->naxes) {
      ExceptionPush(E_CORE_NOTPOSSIBLE);
      failed = true;
      break;
    }
    if (uint32_t st = AnglefileMatAxis(global, &t->axes[o.axis], &o, nullptr, w.R)) {
      ExceptionPush(st);
      failed = true;
      break;
    }
    for (uint64_t i = 0; i < t->nimages; ++i) {
      if (t->geom[i].orient != j) continue;
      if (t->geom[i].tilt < w.min) w.min = t->geom[i].tilt;
      if (t->geom[i].tilt > w.max) w.max = t->geom[i].tilt;
    }
  }
  // Results are gathered in a copy: a failure leaves the caller's geometry as it was, and an
  // orientation without images keeps the values it came with.
  Y7TiltGeom result = *out;
  for (uint64_t j = 0; !failed && j < n; ++j) {
    const Work &w = work[j];
    if (w.min > w.max) continue;
    double inv[9], angles[3];
    // The angles are those of the inverse matrix, turned from radians into degrees below.
    int st = Mat3Inv(w.R, inv, nullptr, 0);
    if (st == 0) st = Mat3Euler(inv, angles);
    if (st != 0) {
      ExceptionPush(static_cast<uint32_t>(st));
      failed = true;
      break;
    }
    Y7TiltGeomEntry &g = result.entry[j];
    for (int k = 0; k < 3; ++k) g.euler[k] = angles[k] * kDegree;
    g.min = w.min;
    g.max = w.max;
  }
  AnglefileDestroy(t);
  if (failed) {
    Report();
    return E_Y7OLD_IMGIO;
  }
  *out = result;
  return 0;
}

}  // extern "C"
