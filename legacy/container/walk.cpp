// The transformation record walk, its public entry points, the counting
// functions and the two record printers.
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "y7/mat.h"
#include "y7old/bytes.h"
#include "y7old/container.h"
#include "view.h"

using namespace y7::old;

namespace {

// Visits the transformation records of a Coo object in stored order and hands each one, with its
// position and image, to the caller's callbacks. The named entry points turn a name into a string
// id, the WalkAll functions open the objects and compare their counts, WalkObjects maps the
// elements and Walk runs the loop. A writing walk makes a dry pass first, so damaged records are
// found before select or apply runs or a byte changes. The printers are callbacks of the same
// walk; the select callback leaves the current box name in their PrintCtx.
constexpr uint32_t kNone = 0xffffffffu;
// 180 / pi, which turns radians into degrees: pi / 2 is printed as 90.
constexpr double kDegree = 57.29577951308232;

// self must point at the state itself, so a bytewise copy at another address is refused. Null is
// tested first, before anything is read through s.
bool Valid(const Y7State *s) { return s && s->self == s && s->open; }

// The Box object of the records being walked: its entry, meta and mapped
// positions.
struct Box {
  // Walk decides by have_box, not by this value, whether a Box is loaded: the box field of a
  // record comes from the file and may hold any 32-bit number.
  uint32_t index = kNone;
  Y7DirEntry entry{};
  Y7BoxMeta meta{};
  // Points behind the 12-byte meta inside the mapped entry; null until LoadBox has passed all its
  // checks.
  const uint8_t *positions = nullptr;
};

// Looks up and maps Box index; E_Y7OLD_OBJTYPE unless it is a Box slot, and
// E_Y7OLD_STRUCT unless its sizes, dimension, reference and count fit.
int LoadBox(Y7Object *dir, uint32_t index, uint32_t dim, uint64_t nrefs, Box *box) {
  box->positions = nullptr;
  box->index = index;
  // Two steps up from the directory: its parent gives the heap size used below, and that object's
  // parent is the Y7State whose header fixes the slot size.
  const auto *top = static_cast<const Y7Object *>(dir->parent);
  const uint64_t slots = dir->size / Y7DirSlotSize(static_cast<const Y7State *>(top->parent)->header.offsize);
  // The index comes from a record in the file, so it is checked before the directory is asked for
  // the slot.
  if (index >= slots) return E_Y7OLD_OBJTYPE;
  if (int st = Y7DirGetIndex(dir, index, &box->entry)) return st;
  if (box->entry.type != Y7TypeBox) return E_Y7OLD_OBJTYPE;
  // An entry shorter than its meta is refused here, which also keeps size - 12 below from wrapping
  // around.
  if (box->entry.metasize != 12 || box->entry.size < 12) return E_Y7OLD_STRUCT;
  if (!ExtentInHeap(box->entry.offset, box->entry.size, top->size)) return E_Y7OLD_STRUCT;
  Y7Object view{box->entry.offset, box->entry.size, &Y7ViewFn, dir->parent};
  uint32_t st = 0;
  const auto *p = static_cast<const uint8_t *>(Y7ViewMap(&view, 0, box->entry.size, &st));
  if (!p) return st ? static_cast<int>(st) : E_Y7OLD;
  uint32_t m[3];
  Y7BoxMetaUnpack(p, m);
  box->meta = Y7BoxMeta{m[0], m[1], m[2]};
  // Each position is one 32-bit number per axis, so a 3-D Box needs elements of 12 bytes.
  if (box->meta.dim != dim || box->entry.elemsize != 4 * dim) return E_Y7OLD_STRUCT;
  // Walk indexes refs with this number and does not check it again.
  if (box->meta.ref >= nrefs) return E_Y7OLD_STRUCT;
  // Dividing avoids the overflow that count * elemsize could have. A 3-D entry of 60 bytes has
  // room for (60 - 12) / 12 = 4 positions.
  if (box->meta.count > (box->entry.size - 12) / box->entry.elemsize) return E_Y7OLD_STRUCT;
  box->positions = p + 12;
  return 0;
}

// One pass over the records. A dry pass only checks them: no callbacks, no
// images, no writes.
int Walk(Y7Object *dir, Y7Object *strtab, const Y7OpenRef *refs, uint64_t nrefs, const Y7CooMeta *meta,
         uint8_t *records, const uint8_t *cls, Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags,
         bool dry) {
  const uint32_t dim = meta->dim;
  const uint64_t size = Y7CooRecordSize(dim);
  const bool map = !dry && (flags & Y7WalkMapImages);
  Box box;
  bool have_box = false;
  // nrefs stands for "no image yet". LoadBox accepts only references below it, so the first Box
  // always counts as a change of image.
  uint64_t image = nrefs;
  int status = 0;
  for (uint64_t i = 0; i < meta->count && status == 0; ++i) {
    uint8_t *at = records + i * size;
    Y7CooRecord r;
    Y7CooRecordDecode(&dim, at, &r);
    // A run of records in one Box costs one lookup. Records that return to an earlier Box load it
    // again and call select again.
    if (!have_box || r.box != box.index) {
      have_box = false;
      if ((status = LoadBox(dir, r.box, dim, nrefs, &box))) break;
      have_box = true;
      if (dry) {
        // checked below
      } else {
        // Neighbouring Boxes on the same image keep it mapped; a change unmaps the old image
        // before the new one is mapped, so the walk holds at most one.
        if (box.meta.ref != image) {
          if (map) {
            if (image < nrefs && Y7OldImageUnmap && (status = Y7OldImageUnmap(refs[image].handle))) break;
            // Reset before the new map is tried: if that fails, the cleanup after the loop must
            // not unmap the old image a second time.
            image = nrefs;
            if (!Y7OldImageMap) {
              status = static_cast<int>(ExceptionPush(E_CORE_NOTPOSSIBLE));
              break;
            }
            if ((status = Y7OldImageMap(refs[box.meta.ref].handle, refs[box.meta.ref].descriptor))) break;
          }
          // Set only once the map has succeeded, and also when nothing is mapped, because select
          // and apply look up their image through it.
          image = box.meta.ref;
        }
        // Runs once for each Box loaded, ahead of the first record that uses it.
        if (select) {
          const char *boxname = nullptr, *imagename = nullptr;
          if ((status = OwnName(strtab, box.entry.nameid, &boxname))) break;
          if ((status = OwnName(strtab, refs[image].nameid, &imagename))) break;
          if ((status = select(ctx, boxname, imagename, image))) break;
        }
      }
    }
    // Tested in both passes, before the position is read from the mapped Box.
    if (r.pos >= box.meta.count) {
      status = E_Y7OLD_STRUCT;
      break;
    }
    if (dry) continue;
    // Axes beyond dim stay 0, so a 2-D record gives {x, y, 0}.
    int64_t pos[3] = {0, 0, 0};
    // Coordinates are signed and stored in rows of dim. Axis 1 of position 5 in a 3-D Box lies at
    // byte (5 * 3 + 1) * 4 = 64; the product is taken in 64 bits so that a large r.pos cannot
    // wrap.
    for (uint32_t k = 0; k < dim; ++k)
      pos[k] = static_cast<int32_t>(LoadU32(box.positions + (uint64_t{r.pos} * dim + k) * 4));
    // A Cls element is 8 bytes, the class and then a flag, and element i belongs to record i.
    // Without Cls elements the class is all 64 bits set, which a 32-bit class from the file cannot
    // equal.
    Y7WalkOut out{r.score, cls ? LoadU32(cls + i * 8) : ~uint64_t{0}, cls ? LoadU32(cls + i * 8 + 4) : 0,
                  (flags & Y7WalkWrite) != 0};
    if ((status = apply(ctx, refs ? refs[image].descriptor : nullptr, dim, pos, r.A, r.b, &out))) break;
    // apply works on the decoded copy. Its edits reach the mapped record only if the walk writes
    // and apply has set out.changed.
    if ((flags & Y7WalkWrite) && out.changed) {
      r.score = out.score;
      Y7CooRecordEncode(&dim, &r, at);
    }
  }
  // Also reached after an error, so the last image is still released. The first error is the one
  // returned.
  if (map && image < nrefs && Y7OldImageUnmap) {
    const int st = Y7OldImageUnmap(refs[image].handle);
    if (status == 0) status = st;
  }
  return status;
}

// Runs fn with the string id of name, and only if the state is valid and the name is found; the
// result of fn is passed on unchanged.
template <class Fn>
int Named(Y7State *s, const char *name, Fn fn) {
  if (!Valid(s)) return E_Y7OLD;
  uint32_t id = 0;
  if (int st = Y7StrFind(&s->strtab, name, &id)) return st;
  return fn(id);
}

// Opens a Coo or Cls object and reads its meta, checking its sizes (a Cls
// object has no dimension of its own).
Y7DataObject *OpenTyped(uint32_t key, bool by_index, int32_t type, Y7Object *dir, Y7Object *strtab, uint32_t *count,
                        uint32_t *meta, int *status) {
  const bool coo = type == Y7TypeCoo;
  const Y7MetaPack pack = coo ? Y7CooMetaPack : Y7ClsMetaPack;
  const Y7MetaUnpack unpack = coo ? Y7CooMetaUnpack : Y7ClsMetaUnpack;
  uint32_t st = 0;
  // key is a directory slot if by_index is set, as in the reference a Cls meta holds to its Coo,
  // and otherwise the string id of a name.
  Y7DataObject *o = by_index ? Y7ObjOpenIndex(key, type, dir, strtab, pack, unpack, count, &st)
                             : Y7ObjOpen(key, type, dir, strtab, pack, unpack, count, &st);
  if (!o) {
    *status = st ? static_cast<int>(st) : E_Y7OLD;
    return nullptr;
  }
  int rst = Y7ObjMetaRead(o, meta);
  // The element size of a Cls does not depend on a dimension; the 1 only meets the range check.
  // For a Coo this call also proves that its dimension is 1 to 3.
  if (rst == 0) rst = Y7ObjCheckSizes(&o->entry, coo ? meta[0] : 1);
  if (rst != 0) {
    // The caller gets null and has nothing to close, so the object is closed here.
    Y7ObjClose(o);
    *status = rst;
    return nullptr;
  }
  *status = 0;
  return o;
}

// Maps the records (and Cls elements), walks, releases and closes.
int WalkObjects(Y7DataObject *coo, Y7DataObject *cls, const Y7CooMeta &meta, const Y7OpenRef *refs, uint64_t nrefs,
                Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags) {
  int status = 0;
  uint32_t st = 0;
  auto *records = static_cast<uint8_t *>(Y7ObjMapElems(coo, 0, meta.count, &st));
  const uint8_t *elems = nullptr;
  if (!records) status = st ? static_cast<int>(st) : E_Y7OLD;
  if (status == 0 && cls) {
    elems = static_cast<const uint8_t *>(Y7ObjMapElems(cls, 0, meta.count, &st));
    if (!elems) status = st ? static_cast<int>(st) : E_Y7OLD;
  }
  if (status == 0) status = Y7CooWalk(coo->dir, coo->strtab, refs, nrefs, &meta, records, elems, select, apply, ctx, flags);
  // Reached on success and failure alike. Whatever was mapped is unmapped in reverse order, and an
  // unmap error is returned only if nothing failed earlier.
  if (elems) {
    const int ust = Y7ObjUnmapElems(cls, const_cast<uint8_t *>(elems));
    if (status == 0) status = ust;
  }
  if (records) {
    const int ust = Y7ObjUnmapElems(coo, records);
    if (status == 0) status = ust;
  }
  return status;
}

// Numbers are printed the same whatever the locale.
class CNumbers {
 public:
  CNumbers() {
    // Created once and kept for the life of the process, because the printers build a CNumbers for
    // every record.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // uselocale changes the calling thread only. If the C locale could not be created, old_ is 0
    // and the destructor restores nothing.
    old_ = c ? uselocale(c) : static_cast<locale_t>(0);
  }
  ~CNumbers() {
    if (old_) uselocale(old_);
  }
  CNumbers(const CNumbers &) = delete;
  CNumbers &operator=(const CNumbers &) = delete;

 private:
  locale_t old_;
};

struct PrintCtx {
  const char *box = "";
};

// Leaves the line open: the caller adds its own columns and the newline.
void PrintHead(const PrintCtx *p, uint32_t dim, const int64_t pos[3], const double *b) {
  std::printf("%s", p->box);
  for (uint32_t k = 0; k < dim; ++k) std::printf(" %ld", static_cast<long>(pos[k]));
  for (uint32_t k = 0; k < dim; ++k) std::printf(" %.10g", b[k]);
}

}  // namespace

extern "C" {

// A dimension outside 1 to 3 gives E_Y7OLD, sizes that do not fit the type give E_Y7OLD_STRUCT,
// and any other type gives E_Y7OLD_OBJTYPE.
int Y7ObjCheckSizes(const Y7DirEntry *e, uint32_t dim) {
  if (dim < 1 || dim > 3) return E_Y7OLD;
  switch (e->type) {
    case Y7TypeCoo:
      return e->elemsize == Y7CooRecordSize(dim) && e->metasize == 8 ? 0 : E_Y7OLD_STRUCT;
    case Y7TypeBox:
      return e->elemsize == 4 * dim && e->metasize == 12 ? 0 : E_Y7OLD_STRUCT;
    case Y7TypeCls:
      return e->elemsize == 8 && e->metasize == 8 ? 0 : E_Y7OLD_STRUCT;
    default:
      return E_Y7OLD_OBJTYPE;
  }
}

int Y7CooWalk(Y7Object *dir, Y7Object *strtab, const Y7OpenRef *refs, uint64_t nrefs, const Y7CooMeta *meta,
              uint8_t *records, const uint8_t *cls, Y7WalkSelect select, Y7WalkApply apply, void *ctx,
              uint32_t flags) {
  // The walk's position array has three places, so the range is checked before the first pass.
  if (meta->dim < 1 || meta->dim > 3) return E_Y7OLD;
  if (!apply) return E_CORE_ARG;
  // Damage in a late record is thus found while the earlier ones are untouched. An error from
  // apply in the real pass still stops midway, with the records before it already encoded.
  if (flags & Y7WalkWrite)
    if (int st = Walk(dir, strtab, refs, nrefs, meta, records, cls, nullptr, nullptr, nullptr, flags, true)) return st;
  return Walk(dir, strtab, refs, nrefs, meta, records, cls, select, apply, ctx, flags, false);
}

int Y7CooWalkAll(Y7Object *dir, Y7Object *strtab, uint32_t coo, const Y7OpenRef *refs, uint64_t nrefs,
                 Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags) {
  if (!apply) return E_CORE_ARG;
  uint32_t count = 0, m[2] = {0, 0};
  int status = 0;
  Y7DataObject *o = OpenTyped(coo, false, Y7TypeCoo, dir, strtab, &count, m, &status);
  if (!o) return status;
  const Y7CooMeta meta{m[0], m[1]};
  // The count given by the open and the one in the object's own meta must agree before the records
  // are mapped by it.
  if (meta.count != count) status = E_Y7OLD;
  // begin learns the size of the walk before the first record; a class count of 0 marks a walk
  // without classes.
  if (status == 0 && begin) status = begin(ctx, meta.dim, meta.count, 0);
  if (status == 0) status = WalkObjects(o, nullptr, meta, refs, nrefs, select, apply, ctx, flags);
  Y7ObjClose(o);
  return status;
}

int Y7ClsWalkAll(Y7Object *dir, Y7Object *strtab, uint32_t cls, const Y7OpenRef *refs, uint64_t nrefs,
                 Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags) {
  if (!apply) return E_CORE_ARG;
  uint32_t ncls = 0, cm[2] = {0, 0};
  int status = 0;
  Y7DataObject *c = OpenTyped(cls, false, Y7TypeCls, dir, strtab, &ncls, cm, &status);
  if (!c) return status;
  const Y7ClsMeta cmeta{cm[0], cm[1]};
  if (cmeta.classes == 0) {
    Y7ObjClose(c);
    return E_Y7OLD;
  }
  uint32_t count = 0, m[2] = {0, 0};
  // The Cls names its Coo by directory slot, not by name.
  Y7DataObject *o = OpenTyped(cmeta.coo, true, Y7TypeCoo, dir, strtab, &count, m, &status);
  if (!o) {
    Y7ObjClose(c);
    return status;
  }
  const Y7CooMeta meta{m[0], m[1]};
  // Classes and records are paired by position, so all counts must match; a shorter Cls would be
  // read past its end.
  if (count != ncls || meta.count != count) status = E_Y7OLD;
  if (status == 0 && begin) status = begin(ctx, meta.dim, meta.count, cmeta.classes);
  if (status == 0) status = WalkObjects(o, c, meta, refs, nrefs, select, apply, ctx, flags);
  Y7ObjClose(o);
  Y7ObjClose(c);
  return status;
}

int Y7OldCooIterate(Y7State *s, const char *coo, Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply,
                    void *ctx, uint32_t flags) {
  return Named(s, coo, [&](uint32_t id) {
    return Y7CooWalkAll(&s->dir, &s->strtab, id, s->refs, s->nrefs, begin, select, apply, ctx, flags);
  });
}

int Y7OldClsIterate(Y7State *s, const char *cls, Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply,
                    void *ctx, uint32_t flags) {
  return Named(s, cls, [&](uint32_t id) {
    return Y7ClsWalkAll(&s->dir, &s->strtab, id, s->refs, s->nrefs, begin, select, apply, ctx, flags);
  });
}

// Flags of 0 mean that printing neither maps images nor writes records.
int Y7OldCooPrint(Y7State *s, const char *coo, bool decomposed) {
  PrintCtx p;
  return Y7OldCooIterate(s, coo, nullptr, Y7PrintSelect, decomposed ? Y7PrintRecordSvd : Y7PrintRecord, &p, 0);
}

int Y7OldClsPrint(Y7State *s, const char *cls, bool decomposed) {
  PrintCtx p;
  return Y7OldClsIterate(s, cls, nullptr, Y7PrintSelect, decomposed ? Y7PrintRecordSvd : Y7PrintRecord, &p, 0);
}

int Y7OldCooCount(Y7State *s, const char *coo, uint64_t *count) {
  return Named(s, coo, [&](uint32_t id) {
    uint32_t st = 0, n = 0;
    Y7DataObject *o = Y7ObjOpen(id, Y7TypeCoo, &s->dir, &s->strtab, Y7CooMetaPack, Y7CooMetaUnpack, &n, &st);
    if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
    *count = n;
    // The count is already stored here, so a failed close returns an error with *count set.
    return Y7ObjClose(o);
  });
}

int Y7OldClsCount(Y7State *s, const char *cls, uint64_t *classes) {
  return Named(s, cls, [&](uint32_t id) {
    uint32_t n = 0, m[2] = {0, 0};
    int status = 0;
    Y7DataObject *o = OpenTyped(id, false, Y7TypeCls, &s->dir, &s->strtab, &n, m, &status);
    if (!o) return status;
    Y7ObjClose(o);
    // The result is the class count from the meta, not the element count n. Zero is refused as in
    // Y7ClsWalkAll, and *classes is then left alone.
    if (m[1] == 0) return static_cast<int>(E_Y7OLD);
    *classes = m[1];
    return 0;
  });
}

// Keeps the pointer, not a copy; each newly loaded Box replaces it before its first record is
// printed.
int Y7PrintSelect(void *ctx, const char *box, const char *, uint64_t) {
  static_cast<PrintCtx *>(ctx)->box = box;
  return 0;
}

int Y7PrintRecord(void *ctx, ArrayDescr *, uint32_t dim, const int64_t pos[3], double *A, double *b, Y7WalkOut *out) {
  const CNumbers c;
  PrintHead(static_cast<PrintCtx *>(ctx), dim, pos, b);
  for (uint32_t k = 0; k < dim * dim; ++k) std::printf(" %.16g", A[k]);
  // With classes an undefined score is printed as -9e99, so the class and flag stay in the same
  // columns. Without classes the score column is left out.
  const bool defined = out->score != Y7_SCORE_UNDEFINED;
  if (out->cls != ~uint64_t{0})
    std::printf("   %.6g  %lu %lu", defined ? out->score : -9e99, static_cast<unsigned long>(out->cls),
                static_cast<unsigned long>(out->flag));
  else if (defined)
    std::printf("   %.6g", out->score);
  std::printf("\n");
  return 0;
}

int Y7PrintRecordSvd(void *ctx, ArrayDescr *, uint32_t dim, const int64_t pos[3], double *A, double *b,
                     Y7WalkOut *out) {
  const CNumbers c;
  PrintHead(static_cast<PrintCtx *>(ctx), dim, pos, b);
  // A 1-D record matches neither branch and gets only its position, b and score.
  if (dim == 2) {
    double U[4], S[2], V[4];
    Mat2Svd(A, U, S, V);
    // The angle of the vector (U[0], U[1]): (0, 1) is printed as 90. V is treated the same way
    // after the two singular values.
    std::printf(" %.10g", std::atan2(U[1], U[0]) * kDegree);
    std::printf(" %.10g %.10g", S[0], S[1]);
    std::printf(" %.10g", std::atan2(V[1], V[0]) * kDegree);
  } else if (dim == 3) {
    double U[9], S[3], V[9], eu[3], ev[3];
    Mat3Svd(A, U, S, V);
    Mat3Euler(U, eu);
    Mat3Euler(V, ev);
    std::printf(" %.10g %.10g %.10g", eu[0] * kDegree, eu[1] * kDegree, eu[2] * kDegree);
    std::printf(" %.10g %.10g %.10g", S[0], S[1], S[2]);
    std::printf(" %.10g %.10g %.10g", ev[0] * kDegree, ev[1] * kDegree, ev[2] * kDegree);
  }
  std::printf(" %.6g\n", out->score);
  return 0;
}

}  // extern "C"
