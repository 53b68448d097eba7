// Builders of position, transformation and class objects and the public
// functions around them.
#include "y7old/build.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "y7/exception.h"
#include "y7/mat.h"
#include "y7old/container.h"
#include "y7old/walk.h"

namespace {

// Marks both a position that was not found and a record without a Box. Position counts have 32
// bits, so the largest real index is 0xfffffffe and cannot be mistaken for it.
constexpr uint32_t kNone = 0xffffffffu;

// Y7OldOpen sets self last and Y7OldClose clears open, so a half-opened or closed state is
// refused.
bool Valid(const Y7State *s) { return s && s->self == s && s->open; }

using Coords = std::array<int64_t, 3>;

// Each step mixes the running hash with the next coordinate, so the order of the coordinates
// counts: (1, 2, 3) and (3, 2, 1) go through different values.
struct CoordsHash {
  size_t operator()(const Coords &c) const {
    uint64_t h = 0x9e3779b97f4a7c15u;
    for (int64_t v : c) h = (h ^ static_cast<uint64_t>(v)) * 0x100000001b3u + (h >> 29);
    return static_cast<size_t>(h);
  }
};

// The first index of every distinct position: a line finds its position in
// constant time however many positions a Box holds.
class PositionIndex {
 public:
  // The coordinates lie flat, dim per position: {1, 2, 3, 4} with dim 2 gives (1, 2) index 0 and
  // (3, 4) index 1. try_emplace leaves an existing key alone, which is what keeps the first index
  // of a repeated position.
  PositionIndex(const std::vector<int64_t> &coords, uint32_t dim) : dim_(dim) {
    const size_t n = dim ? coords.size() / dim : 0;
    first_.reserve(n);
    for (size_t i = 0; i < n; ++i) first_.try_emplace(Key(&coords[i * dim]), i);
  }
  // kNone when no position equals the line's.
  uint64_t Find(const int64_t *line) const {
    const auto it = first_.find(Key(line));
    return it == first_.end() ? kNone : it->second;
  }

 private:
  // Axes beyond dim stay 0, so one key type serves one to three dimensions. The dimension must not
  // exceed 3, or the loop would write past the array; the callers check it before building an
  // index.
  Coords Key(const int64_t *p) const {
    Coords k{0, 0, 0};
    for (uint32_t j = 0; j < dim_; ++j) k[j] = p[j];
    return k;
  }
  uint32_t dim_;
  std::unordered_map<Coords, uint64_t, CoordsHash> first_;
};

// A Box object's meta and its positions widened to 64 bits.
struct BoxData {
  Y7BoxMeta meta{};
  uint32_t index = kNone;
  std::vector<int64_t> coords;
};

// Checks the meta against the element count and the directory entry before mapping anything. On an
// error the output may be partly filled and must not be used.
int ReadBox(Y7DataObject *box, uint32_t elements, BoxData *out) {
  uint32_t m[3];
  if (int st = Y7ObjMetaRead(box, m)) return st;
  out->meta = Y7BoxMeta{m[0], m[1], m[2]};
  out->index = box->index;
  if (out->meta.count != elements) return E_Y7OLD;
  if (out->meta.dim < 1 || out->meta.dim > 3) return E_Y7OLD;
  // An element is one 32-bit integer per axis, so a Box of dimension 2 needs an element size of 8.
  if (box->entry.elemsize != 4 * out->meta.dim) return E_Y7OLD_STRUCT;
  const uint64_t n = uint64_t{out->meta.count} * out->meta.dim;
  out->coords.resize(n);
  if (n == 0) return 0;
  uint32_t st = 0;
  auto *p = static_cast<const uint8_t *>(Y7ObjMapElems(box, 0, out->meta.count, &st));
  // A failed mapping without a status still becomes E_Y7OLD; returning 0 here would pass for
  // success.
  if (!p) return st ? static_cast<int>(st) : E_Y7OLD;
  std::vector<uint32_t> raw(n);
  Y7UnpackU32(n, p, raw.data());
  // The cast to int32_t restores the sign before widening: 0xffffffff becomes -1, not 4294967295.
  for (uint64_t i = 0; i < n; ++i) out->coords[i] = static_cast<int32_t>(raw[i]);
  return Y7ObjUnmapElems(box, const_cast<uint8_t *>(p));
}

// The element count of an opened Box (its size less the meta, by element).
uint32_t Elements(const Y7DataObject *o) {
  // Guards the division against zero and the subtraction against wrapping below zero. With size
  // 36, metasize 12 and elemsize 8 the result is 3.
  if (o->entry.elemsize == 0 || o->entry.size < o->entry.metasize) return 0;
  return static_cast<uint32_t>((o->entry.size - o->entry.metasize) / o->entry.elemsize);
}

// All records of a Coo object, whose meta count must equal its elements.
int ReadRecords(Y7Object *dir, Y7Object *strtab, uint32_t nameid, uint32_t *dim, std::vector<Y7CooRecord> *out,
                uint32_t *index = nullptr) {
  uint32_t count = 0, st = 0;
  Y7DataObject *o = Y7ObjOpen(nameid, Y7TypeCoo, dir, strtab, Y7CooMetaPack, Y7CooMetaUnpack, &count, &st);
  if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
  uint32_t m[2] = {0, 0};
  int status = Y7ObjMetaRead(o, m);
  // The sizes are checked with the stored dimension before any record is decoded, since the
  // decoder steps through the mapping by that dimension.
  if (status == 0) status = Y7ObjCheckSizes(&o->entry, m[0]);
  if (status == 0 && m[1] != count) status = E_Y7OLD;
  if (status == 0) {
    *dim = m[0];
    if (index) *index = o->index;
    out->assign(count, Y7CooRecord{});
    if (count > 0) {
      auto *p = static_cast<const uint8_t *>(Y7ObjMapElems(o, 0, count, &st));
      if (!p) {
        status = st ? static_cast<int>(st) : E_Y7OLD;
      } else {
        const uint8_t *q = p;
        // The decoder returns the start of the next record. q moves on while p keeps the start of
        // the mapping, which the unmapping needs.
        for (Y7CooRecord &r : *out) q = Y7CooRecordDecode(dim, q, &r);
        status = Y7ObjUnmapElems(o, const_cast<uint8_t *>(p));
      }
    }
  }
  Y7ObjClose(o);
  return status;
}

// The last three fields stay 0; the element count goes to Y7ObjCreate as a separate argument.
Y7DirEntry Prepared(uint32_t nameid, int32_t type, uint32_t elemsize, uint32_t metasize) {
  return Y7DirEntry{nameid, type, elemsize, metasize, 0, 0, 0};
}

// Stores the records as elements first .. of an opened Coo object.
int StoreRecords(Y7DataObject *o, uint32_t dim, uint32_t first, const std::vector<Y7CooRecord> &records) {
  // An empty list succeeds without a mapping, so callers need no test of their own.
  if (records.empty()) return 0;
  uint32_t st = 0;
  auto *p = static_cast<uint8_t *>(Y7ObjMapElems(o, first, static_cast<uint32_t>(records.size()), &st));
  if (!p) return st ? static_cast<int>(st) : E_Y7OLD;
  uint8_t *q = p;
  for (const Y7CooRecord &r : records) q = Y7CooRecordEncode(&dim, &r, q);
  return Y7ObjUnmapElems(o, p);
}

// A new Coo object holding the records; removed again on failure.
int CreateCoo(Y7Object *dir, Y7Object *strtab, uint32_t nameid, uint32_t dim,
              const std::vector<Y7CooRecord> &records) {
  // The count is stored in 32 bits, so a longer list is refused before the cast could cut it.
  if (records.size() > 0xffffffffu) return E_CORE_OVERFLOW;
  const auto count = static_cast<uint32_t>(records.size());
  // The element size depends on the dimension; the 8 bytes of meta are two 32-bit words, dimension
  // and count.
  const Y7DirEntry e = Prepared(nameid, Y7TypeCoo, static_cast<uint32_t>(Y7CooRecordSize(dim)), 8);
  uint32_t st = 0;
  Y7DataObject *o = Y7ObjCreate(&e, dir, strtab, Y7CooMetaPack, Y7CooMetaUnpack, count, &st);
  if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
  int status = StoreRecords(o, dim, 0, records);
  const uint32_t meta[2] = {dim, count};
  if (status == 0) status = Y7ObjMetaWrite(o, meta);
  // Either the records or the meta may have failed. The object is destroyed rather than closed, so
  // no list with partial contents stays in the directory.
  if (status != 0) {
    Y7ObjDestroyClose(o);
    return status;
  }
  return Y7ObjClose(o);
}

// values holds dim numbers for b followed by dim * dim for A, 12 in all for dimension 3. Without
// values b stays zero and A becomes the unit matrix.
Y7CooRecord Record(uint32_t box, uint64_t pos, uint32_t dim, const double *values) {
  Y7CooRecord r{box, static_cast<uint32_t>(pos), {}, {}, Y7_SCORE_UNDEFINED};
  if (values) {
    std::memcpy(r.b, values, sizeof(double) * dim);
    std::memcpy(r.A, values + dim, sizeof(double) * dim * dim);
  } else {
    MatnUnit(dim, r.A);
  }
  return r;
}

// The records a Box gets: from the list's lines (their positions searched in
// the Box) or one default record per position.
int BoxRecords(Y7DataObject *box, const Trflist *list, uint32_t *dim, std::vector<Y7CooRecord> *out) {
  uint32_t m[3];
  if (int st = Y7ObjMetaRead(box, m)) return st;
  const Y7BoxMeta meta{m[0], m[1], m[2]};
  if (meta.dim < 1 || meta.dim > 3) return E_Y7OLD;
  *dim = meta.dim;
  out->clear();
  if (!list) {
    out->reserve(meta.count);
    for (uint32_t i = 0; i < meta.count; ++i) out->push_back(Record(box->index, i, meta.dim, nullptr));
    return 0;
  }
  if (list->dim != meta.dim) return E_Y7OLD_POSDIM;
  uint32_t st = 0;
  uint64_t *indices = Y7BoxFindPositions(meta.dim, meta.count, box, list, &st);
  // For an empty list a null result is no failure: there are simply no records to add.
  if (!indices) return list->count == 0 ? 0 : static_cast<int>(st);
  // Each line has dim + dim * dim values, that is 2 * 3 = 6 for dimension 2; Record reads them in
  // that layout.
  const uint64_t nvalues = uint64_t{meta.dim} * (meta.dim + 1);
  out->reserve(list->count);
  for (uint64_t i = 0; i < list->count; ++i)
    out->push_back(Record(box->index, indices[i], meta.dim, list->values + i * nvalues));
  std::free(indices);
  return 0;
}

// Runs fn with the string id of name after checking the state and the name, in that order. A
// failed lookup returns its own code and fn is not called.
template <class Fn>
int Named(Y7State *s, const char *name, Fn fn) {
  if (!Valid(s)) return E_Y7OLD;
  if (!name) return E_CORE_ARG;
  uint32_t id = 0;
  if (int st = Y7StrFind(&s->strtab, name, &id)) return st;
  return fn(id);
}

// Takes the name of an object about to be created; names of objects that should exist already go
// through Y7StrFind.
int Interned(Y7State *s, const char *name, uint32_t *id) {
  if (!name) return E_CORE_ARG;
  return Y7StrIntern(&s->strtab, name, id);
}

// The code of a failed file read: the pending one, reported now.
int ReadFailure() {
  // The code is fetched before the report, so the return value does not depend on what reporting
  // leaves pending. With nothing pending the result is still an error.
  const uint32_t code = ExceptionGet(1);
  ExceptionReport(nullptr);
  return code ? static_cast<int>(code) : E_Y7OLD;
}

}  // namespace

extern "C" {

int Y7BoxCreate(Y7Object *dir, Y7Object *strtab, uint32_t nameid, uint32_t ref, uint32_t dim,
                const int64_t *coords, uint64_t count) {
  if (dim < 1 || dim > 3) return E_Y7OLD;
  if (count > 0xffffffffu) return E_CORE_OVERFLOW;
  // The product cannot overflow: count is below 2^32 and dim is at most 3.
  const uint64_t n = count * dim;
  std::vector<uint32_t> packed(n);
  for (uint64_t i = 0; i < n; ++i) {
    // All coordinates are checked before the object is created, so a value outside 32 bits leaves
    // the directory untouched.
    if (coords[i] < INT32_MIN || coords[i] > INT32_MAX) return E_CORE_OVERFLOW;
    // Negative values keep their two's complement bits, -1 as 0xffffffff, which ReadBox turns
    // back.
    packed[i] = static_cast<uint32_t>(static_cast<int32_t>(coords[i]));
  }
  const Y7DirEntry e = Prepared(nameid, Y7TypeBox, 4 * dim, 12);
  uint32_t st = 0;
  Y7DataObject *o = Y7ObjCreate(&e, dir, strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, static_cast<uint32_t>(count), &st);
  if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
  const uint32_t meta[3] = {ref, dim, static_cast<uint32_t>(count)};
  int status = Y7ObjMetaWrite(o, meta);
  if (status == 0 && count > 0) {
    auto *p = static_cast<uint8_t *>(Y7ObjMapElems(o, 0, static_cast<uint32_t>(count), &st));
    if (!p) {
      status = st ? static_cast<int>(st) : E_Y7OLD;
    } else {
      Y7PackU32(n, packed.data(), p);
      status = Y7ObjUnmapElems(o, p);
    }
  }
  // Covers a failed meta write as well as a failed mapping or unmapping: the new Box goes away
  // instead of remaining incomplete.
  if (status != 0) {
    Y7ObjDestroyClose(o);
    return status;
  }
  return Y7ObjClose(o);
}

// Returns one Box index per line of the list, in list order, in a malloc block that the caller
// frees. Null with status 0 means an empty list; null with another status is a failure.
uint64_t *Y7BoxFindPositions(uint32_t dim, uint32_t count, Y7DataObject *box, const Trflist *list,
                             uint32_t *status) {
  *status = 0;
  BoxData data;
  if (int st = ReadBox(box, Elements(box), &data)) {
    *status = static_cast<uint32_t>(st);
    return nullptr;
  }
  // The caller's count sizes the claimed flags below, so it must agree with the Box that supplies
  // the indices.
  if (data.meta.count != count) {
    *status = E_Y7OLD;
    return nullptr;
  }
  if (data.meta.dim != dim || list->dim != dim) {
    *status = E_Y7OLD_POSDIM;
    return nullptr;
  }
  if (list->count == 0) return nullptr;
  uint64_t *indices = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * list->count));
  if (!indices) {
    *status = E_CORE_MEM;
    return nullptr;
  }
  const PositionIndex index(data.coords, dim);
  // One flag per position of the Box: two lines with the same coordinates find the same index, and
  // the second is refused as a duplicate.
  std::vector<bool> claimed(count, false);
  for (uint64_t i = 0; i < list->count; ++i) {
    const uint64_t k = index.Find(list->positions + i * dim);
    // The test for kNone comes first, because claimed may be read only at a real index.
    const uint32_t st = k == kNone ? E_Y7OLD_POSNOT : claimed[k] ? E_Y7OLD_POSDUP : 0;
    if (st) {
      std::free(indices);
      *status = st;
      return nullptr;
    }
    claimed[k] = true;
    indices[i] = k;
  }
  return indices;
}

// Encodes the records back to back for positions 0 to count - 1, so out must have room for count
// encoded records of this dimension.
int Y7CooDefaultRecords(const Y7CooMeta *meta, uint32_t box, uint64_t count, uint8_t *out) {
  for (uint64_t i = 0; i < count; ++i) {
    const Y7CooRecord r = Record(box, i, meta->dim, nullptr);
    out = Y7CooRecordEncode(&meta->dim, &r, out);
  }
  return 0;
}

int Y7CooFromTrflist(Y7Object *dir, Y7Object *strtab, uint32_t nameid, const Trflist *list) {
  if (!list->names) return E_CORE_ARG;
  const uint32_t dim = static_cast<uint32_t>(list->dim);
  // Tests the full 64-bit value, not the narrowed copy: 2^32 + 1 would otherwise pass as dimension
  // 1.
  if (list->dim < 1 || list->dim > 3) return E_Y7OLD;
  const uint64_t nvalues = list->dim * (list->dim + 1);
  std::vector<Y7CooRecord> records;
  records.reserve(list->count);
  // Pairs of Box index and position seen so far. The set spans the whole list, so a repeat is
  // found even when lines of other Boxes stand between.
  std::set<std::pair<uint32_t, uint64_t>> used;
  BoxData box;
  std::unique_ptr<PositionIndex> index;
  for (uint64_t i = 0; i < list->count; ++i) {
    const char *name = list->names[i];
    if (!name) return E_Y7OLD;
    // The Box is read again only when the name changes: names A, A, B, A cause three reads.
    // Grouped lines are therefore faster, but the order does not affect the result. The first line
    // always enters here, so index is set before it is used.
    if (i == 0 || std::strcmp(name, list->names[i - 1]) != 0) {
      uint32_t id = 0, count = 0, st = 0;
      if (int fst = Y7StrFind(strtab, name, &id)) return fst;
      Y7DataObject *o = Y7ObjOpen(id, Y7TypeBox, dir, strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st);
      if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
      int rst = ReadBox(o, count, &box);
      if (rst == 0 && box.meta.dim != dim) rst = E_Y7OLD_POSDIM;
      // box holds its own copy of the meta and coordinates, so the object can be closed before the
      // status is looked at, and no error path leaves it open.
      Y7ObjClose(o);
      if (rst) return rst;
      index = std::make_unique<PositionIndex>(box.coords, dim);
    }
    const uint64_t k = index->Find(list->positions + i * dim);
    if (k == kNone) return E_Y7OLD_POSNOT;
    if (!used.emplace(box.index, k).second) return E_Y7OLD_POSDUP;
    records.push_back(Record(box.index, k, dim, list->values + i * nvalues));
  }
  // The object is created only after every line has been matched; a bad line leaves no new list
  // behind.
  return CreateCoo(dir, strtab, nameid, dim, records);
}

int Y7CooSubsetBuild(Y7Object *dir, Y7Object *strtab, uint32_t source, uint32_t nameid, uint64_t count,
                     const uint64_t *indices) {
  uint32_t dim = 0;
  std::vector<Y7CooRecord> all;
  if (int st = ReadRecords(dir, strtab, source, &dim, &all)) return st;
  std::vector<Y7CooRecord> kept;
  kept.reserve(count);
  // Order and repeats are taken as given: indices 2, 0, 2 yield records 2, 0 and 2 again.
  for (uint64_t i = 0; i < count; ++i) {
    if (indices[i] >= all.size()) return E_Y7OLD;
    kept.push_back(all[indices[i]]);
  }
  return CreateCoo(dir, strtab, nameid, dim, kept);
}

// A null box copies the whole list. Otherwise only the records of that Box remain, matched by
// directory index, and box must be open.
int Y7CooSelectBuild(Y7Object *dir, Y7Object *strtab, Y7DataObject *box, uint32_t source, uint32_t nameid) {
  uint32_t dim = 0;
  std::vector<Y7CooRecord> all;
  if (int st = ReadRecords(dir, strtab, source, &dim, &all)) return st;
  if (box) {
    // A record marked kNone belongs to no Box and is dropped even if the index comparison would
    // match.
    std::erase_if(all, [&](const Y7CooRecord &r) { return r.box == kNone || r.box != box->index; });
    // A selection without records succeeds but creates no object, so success does not mean that
    // the new name exists. This holds only with a Box given; copying an empty list creates an
    // empty one.
    if (all.empty()) return 0;
  }
  return CreateCoo(dir, strtab, nameid, dim, all);
}

int Y7CooAppendBox(Y7Object *dir, Y7Object *strtab, uint32_t coo, Y7DataObject *box, const Trflist *list) {
  uint32_t dim = 0;
  std::vector<Y7CooRecord> added;
  // The new records are worked out before the list is opened, so an unknown or duplicate position
  // cannot leave it half changed.
  if (int st = BoxRecords(box, list, &dim, &added)) return st;
  uint32_t count = 0, st = 0;
  Y7DataObject *o = Y7ObjOpen(coo, Y7TypeCoo, dir, strtab, Y7CooMetaPack, Y7CooMetaUnpack, &count, &st);
  if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
  uint32_t m[2] = {0, 0};
  int status = Y7ObjMetaRead(o, m);
  if (status == 0 && m[1] != count) status = E_Y7OLD;
  if (status == 0 && m[0] != dim) status = E_Y7OLD_OBJTYPE;
  if (status == 0 && (status = Y7ObjCheckSizes(&o->entry, dim)) == 0) {
    // Subtracting in 64 bits gives the room left: a list of 0xfffffffe records can take just one
    // more.
    if (added.size() > 0xffffffffu - uint64_t{count}) status = E_CORE_OVERFLOW;
  }
  if (status == 0 && !added.empty()) {
    const uint32_t total = count + static_cast<uint32_t>(added.size());
    // The object must grow before the new elements can be mapped, and the meta count follows once
    // they are stored. With 5 old and 3 new records the total is 8 and elements 5 to 7 are
    // written.
    status = Y7ObjResizeCount(o, total);
    if (status == 0) status = StoreRecords(o, dim, count, added);
    const uint32_t meta[2] = {dim, total};
    if (status == 0) status = Y7ObjMetaWrite(o, meta);
    // The list keeps its old records and nothing else.
    if (status != 0) Y7ObjResizeCount(o, count);
  }
  Y7ObjClose(o);
  return status;
}

// Builds the same records as Y7CooAppendBox, but puts them into a new list instead of an existing
// one.
int Y7CooCreateForBox(Y7Object *dir, Y7Object *strtab, uint32_t nameid, Y7DataObject *box, const Trflist *list) {
  uint32_t dim = 0;
  std::vector<Y7CooRecord> records;
  if (int st = BoxRecords(box, list, &dim, &records)) return st;
  return CreateCoo(dir, strtab, nameid, dim, records);
}

int Y7ClsBuild(Y7Object *dir, Y7Object *strtab, uint32_t coo, uint32_t cls, uint64_t classes, uint64_t count,
               const uint64_t *numbers, const uint64_t *flags) {
  uint32_t n = 0, st = 0;
  Y7DataObject *o = Y7ObjOpen(coo, Y7TypeCoo, dir, strtab, Y7CooMetaPack, Y7CooMetaUnpack, &n, &st);
  if (!o) return st ? static_cast<int>(st) : E_Y7OLD;
  uint32_t m[2] = {0, 0};
  int status = Y7ObjMetaRead(o, m);
  // Taken while the object is still open; the class object's meta refers to the list by this
  // index.
  const uint32_t index = o->index;
  Y7ObjClose(o);
  if (status) return status;
  // The stored count, the element count and the caller's count must all agree, as each record gets
  // exactly one class number.
  if (m[1] != n || n != count) return E_Y7OLD;
  if (classes > 0xffffffffu) return E_Y7OLD_CLSNUM;
  // Every class is checked at its full width: 2^32 + 1 is no class 1.
  std::vector<uint32_t> elems(2 * count);
  for (uint64_t i = 0; i < count; ++i) {
    // A number equal to classes is accepted and means no class: with 3 classes, 0 to 2 are real
    // and 3 gets flag 0 when no flags are given.
    if (numbers[i] > classes) return E_Y7OLD_CLSNUM;
    // Number and flag alternate: numbers {0, 3} with 3 classes and no flags pack as {0, 1, 3, 0}.
    elems[2 * i] = static_cast<uint32_t>(numbers[i]);
    elems[2 * i + 1] = flags ? static_cast<uint32_t>(flags[i]) : numbers[i] != classes ? 1u : 0u;
  }
  const Y7DirEntry e = Prepared(cls, Y7TypeCls, 8, 8);
  Y7DataObject *c = Y7ObjCreate(&e, dir, strtab, Y7ClsMetaPack, Y7ClsMetaUnpack, n, &st);
  if (!c) return st ? static_cast<int>(st) : E_Y7OLD;
  if (count > 0) {
    auto *p = static_cast<uint8_t *>(Y7ObjMapElems(c, 0, n, &st));
    if (!p) {
      status = st ? static_cast<int>(st) : E_Y7OLD;
    } else {
      Y7PackU32(elems.size(), elems.data(), p);
      status = Y7ObjUnmapElems(c, p);
    }
  }
  const uint32_t meta[2] = {index, static_cast<uint32_t>(classes)};
  if (status == 0) status = Y7ObjMetaWrite(c, meta);
  // As with the other builders, a class object that could not be filled completely is removed.
  if (status != 0) {
    Y7ObjDestroyClose(c);
    return status;
  }
  return Y7ObjClose(c);
}

int Y7OldCooImport(Y7State *s, const char *coo, const char *path, uint64_t dim) {
  if (!Valid(s)) return E_Y7OLD;
  if (!path) return E_CORE_ARG;
  uint32_t id = 0;
  if (int st = Interned(s, coo, &id)) return st;
  Trflist list{};
  TrflistRead(&list, path, dim);
  // A failed read shows as dimension 0, and the reason is then taken from the pending exception.
  if (list.dim == 0) return ReadFailure();
  const int st = Y7CooFromTrflist(&s->dir, &s->strtab, id, &list);
  // The builder copies what it needs into records, so the list is released whether or not it
  // succeeded.
  TrflistFree(&list);
  return st;
}

int Y7OldCooSubset(Y7State *s, const char *coo, const char *name, uint64_t count, const uint64_t *indices) {
  return Named(s, coo, [&](uint32_t source) {
    uint32_t id = 0;
    if (int st = Interned(s, name, &id)) return st;
    // Null indices are allowed with count 0, which makes an empty list. The cast gives all returns
    // of the lambda the same type, int.
    if (count > 0 && !indices) return static_cast<int>(E_CORE_ARG);
    return Y7CooSubsetBuild(&s->dir, &s->strtab, source, id, count, indices);
  });
}

int Y7OldCooSelectBox(Y7State *s, const char *coo, const char *box, const char *name) {
  return Named(s, coo, [&](uint32_t source) {
    Y7DataObject *b = nullptr;
    if (box) {
      uint32_t boxid = 0, count = 0, st = 0;
      if (int fst = Y7StrFind(&s->strtab, box, &boxid)) return fst;
      b = Y7ObjOpen(boxid, Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st);
      if (!b) return st ? static_cast<int>(st) : static_cast<int>(E_Y7OLD_OBJ);
    }
    uint32_t id = 0;
    int st = Interned(s, name, &id);
    if (st == 0) st = Y7CooSelectBuild(&s->dir, &s->strtab, b, source, id);
    // The Box stays open until the selection is built, because its index is compared there, and is
    // closed on failure too.
    if (b) Y7ObjClose(b);
    return st;
  });
}

int Y7OldCooDelete(Y7State *s, const char *coo) {
  return Named(s, coo, [&](uint32_t id) { return Y7ObjDelete(id, Y7TypeCoo, &s->dir, &s->strtab); });
}

// Without flags, Y7ClsBuild derives them from the class numbers.
int Y7OldClsCreate(Y7State *s, const char *coo, const char *cls, uint64_t classes, uint64_t count,
                   const uint64_t *numbers, const uint64_t *flags) {
  return Named(s, coo, [&](uint32_t cooid) {
    uint32_t id = 0;
    if (int st = Interned(s, cls, &id)) return st;
    if (count > 0 && !numbers) return static_cast<int>(E_CORE_ARG);
    return Y7ClsBuild(&s->dir, &s->strtab, cooid, id, classes, count, numbers, flags);
  });
}

int Y7OldClsImport(Y7State *s, const char *coo, const char *cls, const char *path, uint64_t classes) {
  if (!Valid(s)) return E_Y7OLD;
  if (!path) return E_CORE_ARG;
  uint64_t expected = 0;
  // The number of records in the list is handed to the reader as the expected number of entries.
  if (int st = Y7OldCooCount(s, coo, &expected)) return st;
  uint64_t count = 0, *numbers = nullptr;
  if (TrflistReadIndex(path, expected, &count, &numbers) != 0) {
    // numbers starts as null, so freeing it is valid even if the reader failed before allocating.
    std::free(numbers);
    return ReadFailure();
  }
  const int st = Y7OldClsCreate(s, coo, cls, classes, count, numbers, nullptr);
  std::free(numbers);
  return st;
}

}  // extern "C"
