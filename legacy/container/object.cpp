// Storage objects: the mapping of the container file, the directory, the
// string table and the typed (Box, Coo, Cls) objects. Every map names the
// exact byte range it will touch, and that range must lie inside the object,
// inside the heap and inside both the file's mapping and its current length.
#include <algorithm>
#include <cstring>
#include <new>

#include "y7old/bytes.h"
#include "y7old/memman.h"
#include "y7old/object.h"
#include "y7old/state.h"
#include "view.h"

using namespace y7::old;

namespace {

// Gives each kind of storage object its methods and joins three layers: the heap allocator, the
// directory slots that record extents, and the mapping of the file. A request for bytes goes
// through Y7ViewMap, which adds the object's heap offset, to Y7TopMap, which turns the sum into an
// address. A request for space goes to the Memman functions, which find the heap through the
// object's parent; the new extent is then recorded in the header for the directory and in a slot
// for the other objects. The parent links lead to one shared Y7State. In a new container the heap
// must exist before the directory, the directory before the string table, and both before the
// reference object.
constexpr char kStrings[] = ".strings";
constexpr char kFileref[] = ".fileref";

// Holds only for the directory, the string table and the reference object. A data object's parent
// is its own record, so its methods start from d->dir instead.
Y7Object *TopOf(Y7Object *obj) { return static_cast<Y7Object *>(obj->parent); }
Y7State *StateOfTop(Y7Object *top) { return static_cast<Y7State *>(top->parent); }
// The container of the directory, string-table or reference object.
Y7State *StateOf(Y7Object *obj) { return StateOfTop(TopOf(obj)); }

// The slot layout depends on the offset width in the header, so no fixed size can be used.
uint64_t SlotSize(Y7Object *dir) { return Y7DirSlotSize(StateOf(dir)->header.offsize); }

// Rewrites the whole header with the directory's current extent.
int WriteHeader(Y7Object *dir) {
  // The directory's extent is kept in the header, so both creating and resizing the directory must
  // end here. The header goes out through a file write, not through the mapping.
  Y7State *s = StateOf(dir);
  Y7HdrDirSet(dir->offset, dir->size, &s->header);
  return FileioWrite(s->file, 0, sizeof s->header, &s->header);
}

// Slot scan: visit(index, entry) answers true to stop.
template <class Visit>
int ScanSlots(Y7Object *dir, Visit visit) {
  const uint64_t slot = SlotSize(dir);
  // The slot indexes given to visit are 32-bit; this bound keeps the cast in the loop from losing
  // bits.
  if (dir->size > 0xffffffffu) return E_CORE_OVERFLOW;
  // A partial slot at the end is ignored: with 48-byte slots, 100 bytes would give two slots.
  // Y7DirEntryAdd rounds the same way when it appends.
  const uint64_t count = dir->size / slot;
  // An empty directory is a successful scan without a visit, which FindSlot reports as nothing
  // found.
  if (count == 0) return 0;
  View v(dir, 0, count * slot);
  if (v.status() != 0) return v.status();
  const uint64_t s = StateOf(dir)->header.offsize;
  for (uint64_t i = 0; i < count; ++i) {
    Y7DirEntry e;
    Y7DirEntryDecode(s, v.data() + i * slot, &e);
    if (visit(static_cast<uint32_t>(i), e)) break;
  }
  return v.Release();
}

// The first matching slot wins. The entry is copied out because the decoded one lasts for a single
// scan step, and the outputs are left untouched when the scan itself fails.
template <class Match>
int FindSlot(Y7Object *dir, uint32_t *index, Y7DirEntry *entry, Match match) {
  uint32_t found = 0xffffffffu;
  Y7DirEntry e;
  Y7DirEntryFree(&e);
  int st = ScanSlots(dir, [&](uint32_t i, const Y7DirEntry &d) {
    if (!match(d)) return false;
    found = i;
    e = d;
    return true;
  });
  if (st != 0) return st;
  if (index != nullptr) *index = found;
  if (entry != nullptr) *entry = e;
  return 0;
}

// Takes a byte offset, not an index, and replaces the slot without looking at its old content.
// Y7DirEntryWrite is the variant that checks the name id first.
int EncodeSlot(Y7Object *dir, uint64_t slot_offset, const Y7DirEntry &e) {
  const uint64_t slot = SlotSize(dir);
  View v(dir, slot_offset, slot);
  if (v.status() != 0) return v.status();
  Y7DirEntryEncode(StateOf(dir)->header.offsize, &e, v.data());
  return v.Release();
}

// The grown directory's resize rewrites the header; the allocator reached
// through the directory's parent moves its chunk.
int GrowDirectory(Y7Object *dir, uint64_t n) { return dir->methods->resize(dir, n); }

// An entry read from the file names an extent that must lie in the heap,
// behind word 0; its element and meta sizes must give a count.
int CheckedCount(const Y7DirEntry &e, uint64_t heap, uint32_t *count) {
  if (!ExtentInHeap(e.offset, e.size, heap)) return E_Y7OLD_STRUCT;
  // Guards both the division and the unsigned subtraction below, which would wrap for a size
  // smaller than the meta header.
  if (e.elemsize == 0 || e.size < e.metasize) return E_Y7OLD_STRUCT;
  // The count is what fits, rounded down. A Coo object of dimension 3 has 112-byte elements and 8
  // meta bytes, so 1128 bytes give 1120 / 112 = 10 elements, and 1200 bytes still give 10.
  const uint64_t n = (e.size - e.metasize) / e.elemsize;
  if (n > 0xffffffffu) return E_CORE_OVERFLOW;
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 0;
}

// The caller owns the record and gives it up through Y7ObjClose or Y7ObjDestroyClose. Status is
// written only on failure.
Y7DataObject *MakeData(const Y7DirEntry &e, uint32_t index, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                       Y7MetaUnpack unpack, uint32_t *status) {
  auto *d = new (std::nothrow) Y7DataObject;
  if (d == nullptr) {
    *status = E_CORE_MEM;
    return nullptr;
  }
  // The parent points back at the record itself, so a record must not be copied or moved.
  d->obj = Y7Object{e.offset, e.size, &Y7DataFn, d};
  d->dir = dir;
  d->strtab = strtab;
  d->entry = e;
  d->index = index;
  d->pack = pack;
  d->unpack = unpack;
  return d;
}

Y7DataObject *OpenEntry(int st, uint32_t index, const Y7DirEntry &e, int32_t type, Y7Object *dir,
                        Y7Object *strtab, Y7MetaPack pack, Y7MetaUnpack unpack, uint32_t *count,
                        uint32_t *status, uint32_t missing) {
  *status = 0;
  // Here st carries the result of the caller's lookup. Each check runs only while it is still 0,
  // so the first failure is the one reported and e is not read after a failed lookup.
  if (st == 0 && index == 0xffffffffu) st = static_cast<int>(missing);
  if (st == 0 && e.type != type) st = E_Y7OLD_OBJTYPE;
  uint32_t n = 0;
  if (st == 0) st = CheckedCount(e, TopOf(dir)->size, &n);
  if (st != 0) {
    *status = static_cast<uint32_t>(st);
    return nullptr;
  }
  Y7DataObject *d = MakeData(e, index, dir, strtab, pack, unpack, status);
  // The count is optional and is set only when the open succeeds.
  if (d != nullptr && count != nullptr) *count = n;
  return d;
}

// Runs an allocator call for a data object, whose parent names itself, with
// the top-level object as parent.
template <class Call>
int WithTop(Y7Object *obj, Y7Object *top, Call call) {
  // The allocator reaches the heap through obj->parent. The old parent is put back on failure too,
  // or the next method call would take the wrong object for the parent.
  void *saved = obj->parent;
  obj->parent = top;
  int st = call();
  obj->parent = saved;
  return st;
}

// Resizes the object of entry e: the entry is marked while its chunk moves and
// rewritten with the extent the allocator left. Objects never shrink.
int EntryResize(Y7Object *obj, Y7Object *dir, Y7Object *top, Y7DirEntry e, uint64_t n) {
  // A smaller request succeeds without any change, so obj->size may stay above n.
  if (n <= obj->size) return 0;
  // Y7DirEntryRemove compares the extent with the stored one, so it must be the object's current
  // one. Y7RefResize relies on this and passes zeros.
  e.offset = obj->offset;
  e.size = obj->size;
  uint64_t slot = 0;
  if (int st = Y7DirEntryRemove(dir, &e, &slot)) return st;
  // MemmanResize changes the offset and size only on success. After a failure the write below
  // therefore restores the old extent, and since e still has the real type, it also takes the
  // removal mark off the slot.
  int st = WithTop(obj, top, [&] { return MemmanResize(obj, n); });
  e.offset = obj->offset;
  e.size = obj->size;
  int wst = Y7DirEntryWrite(dir, &e, slot);
  return st != 0 ? st : wst;
}

// Looks name up; absent names are appended at the append position.
int InsertName(Y7Object *table, const char *name, uint32_t *id, bool present_ok) {
  uint32_t offset = 0;
  int st = 0;
  {
    // The view ends with this block because the append below may grow the heap and so move the
    // mapping.
    View v(table, 0, table->size);
    if (v.status() != 0) return v.status();
    st = Y7StrtabFind(reinterpret_cast<const char *>(v.data()), table->size, name, &offset);
  }
  if (st == E_STRTAB_FOUND) {
    if (!present_ok) return E_STRTAB_FOUND;
    *id = offset;
    return 0;
  }
  if (st != E_STRTAB_NOTFOUND) return st;
  // After a failed search, offset is where the end mark stands, or the table's end. The new name
  // overwrites the mark and its position becomes the name's id.
  if (int ast = Y7StrtabAppend(table, name, offset)) return ast;
  *id = offset;
  return 0;
}

// The bytes the object's meta codec touches, learnt by packing a blank header;
// a stored meta size below it would let the codec run past the meta header.
int MetaLength(const Y7DataObject *obj, uint64_t *len) {
  // Y7ObjDelete opens objects without codecs; such a record can be destroyed but its meta header
  // cannot be read or written.
  if (obj->pack == nullptr || obj->unpack == nullptr) return E_Y7OLD;
  // Input and scratch are eight words each, which is the most a codec may consume or produce here.
  const uint32_t blank[8] = {};
  uint8_t scratch[8 * sizeof(uint32_t)];
  *len = static_cast<uint64_t>(obj->pack(blank, scratch) - scratch);
  return *len <= obj->entry.metasize ? 0 : E_Y7OLD_STRUCT;
}

}  // namespace

extern "C" {

int Y7ObjectInit(Y7Object *obj, uint64_t n, const Y7ObjectFn *fn, void *parent) {
  // The destroy method is not demanded. The object starts with an empty extent, and create has to
  // fill in the offset and size.
  if (fn == nullptr || fn->create == nullptr || fn->resize == nullptr || fn->map == nullptr ||
      fn->unmap == nullptr) {
    return E_CORE_ARG;
  }
  *obj = Y7Object{0, 0, fn, parent};
  return fn->create(obj, n);
}

int Y7Unsupported(Y7Object *) { return E_Y7OLD; }
int Y7UnsupportedSize(Y7Object *, uint64_t) { return E_Y7OLD; }

void *Y7ViewMap(Y7Object *obj, uint64_t off, uint64_t len, uint32_t *status) {
  // Comparing len with the remainder avoids a sum that could wrap. For size 100 and off 60, a len
  // of 50 exceeds the remaining 40 and is refused; off 100 with len 0 passes.
  if (off > obj->size || len > obj->size - off) {
    *status = E_CORE_ARG;
    return nullptr;
  }
  if (off > UINT64_MAX - obj->offset) {
    *status = E_CORE_OVERFLOW;
    return nullptr;
  }
  Y7Object *top = TopOf(obj);
  // The top-level map repeats the range check against the heap, so an object whose stored extent
  // leaves the heap still yields no address.
  return top->methods->map(top, obj->offset + off, len, status);
}

// Nothing to undo: the objects share one mapping of the file, which Y7TopResize drops.
int Y7ViewUnmap(Y7Object *, void *) { return 0; }

// The whole file is mapped once and kept until the heap is resized or the
// file closed. A range is handed out only when it lies inside the heap, the
// mapping and the file's current length (another process may have cut it).
void *Y7TopMap(Y7Object *top, uint64_t off, uint64_t len, uint32_t *status) {
  // Returned addresses stay usable only until the next change of the heap's length, so a caller
  // that may allocate has to map again afterwards.
  Y7State *s = StateOfTop(top);
  *status = 0;
  if (off > top->size || len > top->size - off) {
    *status = E_CORE_ARG;
    return nullptr;
  }
  if (off > UINT64_MAX - top->offset || len > UINT64_MAX - top->offset - off) {
    *status = E_CORE_OVERFLOW;
    return nullptr;
  }
  const uint64_t start = top->offset + off;
  uint64_t length = 0;
  if (int st = FileioAccess(s->file, &length)) {
    *status = static_cast<uint32_t>(st);
    return nullptr;
  }
  // Y7TopResize sets maplength to 0, which makes the next request map the file again at its new
  // length.
  if (!FileioStatusMap(s->file) || s->maplength == 0) {
    if (int st = FileioMap(s->file, 0, length)) {
      *status = static_cast<uint32_t>(st);
      return nullptr;
    }
    s->maplength = length;
  }
  // The sum cannot wrap after the check above. With a mapping of 4096 bytes and a file since cut
  // to 1000, the range 900 to 1100 is refused, because touching mapped pages behind the file's end
  // can kill the process.
  if (start + len > std::min(length, s->maplength)) {
    *status = E_CORE_ARG;
    return nullptr;
  }
  auto *base = static_cast<uint8_t *>(FileioGetAddr(s->file));
  if (base == nullptr) {
    *status = E_Y7OLD;
    return nullptr;
  }
  return base + start;
}

int Y7TopUnmap(Y7Object *, void *) { return 0; }
int Y7TopDestroy(Y7Object *) { return E_Y7OLD; }

int Y7TopResize(Y7Object *top, uint64_t n) {
  Y7State *s = StateOfTop(top);
  const uint64_t hdr = s->header.hdrsize;
  if (n > UINT64_MAX - hdr) return E_CORE_OVERFLOW;
  const uint64_t length = hdr + n;
  // With 4-byte offsets the whole file, header included, must stay addressable in 32 bits.
  if (s->header.offsize == 4 && length > 0xffffffffu) return E_CORE_OVERFLOW;
  const uint64_t current = hdr + top->size;
  if (length != current) {
    // The mapping goes before the length changes, so every address handed out earlier is dead from
    // here on. If the length change then fails, top keeps its old size and the next map starts
    // afresh.
    if (int st = FileioUnmap(s->file)) return st;
    s->maplength = 0;
    int st = length < current ? FileioTruncate(s->file, length) : FileioAllocate(s->file, length);
    if (st != 0) return st;
  }
  top->offset = hdr;
  top->size = n;
  return 0;
}

// A new file: the header, then a heap of at least four words that holds one
// used chunk from word 3 to its end (nothing free: word 2 = the word count).
int Y7FileCreateStructure(Y7Object *top, uint64_t n) {
  Y7State *s = StateOfTop(top);
  Y7HdrInit(&s->header);
  // Must come before the narrowing to 32 bits below.
  if (n > MEMMAN_MAX_BYTES) return E_CORE_OVERFLOW;
  // Rounds down to whole words with a minimum of four. For n = 30 this gives 28 bytes or 7 words,
  // and the first four words become 28, 3, 7 and 15, the last being 7 << 1 | 1.
  const uint32_t bytes = std::max<uint32_t>(16, static_cast<uint32_t>(n) & ~3u);
  const uint32_t words = bytes / 4;
  if (int st = FileioWrite(s->file, 0, sizeof s->header, &s->header)) return st;
  if (int st = FileioAllocate(s->file, s->header.hdrsize + uint64_t{bytes})) return st;
  uint8_t first[16];
  StoreU32(first, bytes);
  StoreU32(first + 4, 3);
  StoreU32(first + 8, words);
  // The single chunk is marked used, so the first allocation finds nothing free and grows the
  // heap.
  StoreU32(first + 12, words << 1 | 1);
  if (int st = FileioWrite(s->file, s->header.hdrsize, sizeof first, first)) return st;
  top->offset = s->header.hdrsize;
  top->size = bytes;
  s->maplength = 0;
  // The chain just written is known to be valid, so the allocator can skip its one full check.
  s->heapchecked = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Directory.

int Y7DirFindType(Y7Object *dir, int32_t type, uint32_t *index, Y7DirEntry *entry) {
  return FindSlot(dir, index, entry, [type](const Y7DirEntry &e) { return e.type == type; });
}

// The type plays no part, so an entry marked Y7TypeRemoving is still found under its name id.
int Y7DirFindId(Y7Object *dir, uint32_t id, uint32_t *index, Y7DirEntry *entry) {
  return FindSlot(dir, index, entry, [id](const Y7DirEntry &e) { return e.nameid == id; });
}

int Y7DirGetIndex(Y7Object *dir, uint32_t index, Y7DirEntry *entry) {
  const uint64_t slot = SlotSize(dir);
  // The index needs no check of its own: a slot behind the directory's end fails as a range
  // outside the object.
  View v(dir, uint64_t{index} * slot, slot);
  if (v.status() != 0) return v.status();
  Y7DirEntryDecode(StateOf(dir)->header.offsize, v.data(), entry);
  return v.Release();
}

int Y7DirEntryWrite(Y7Object *dir, const Y7DirEntry *e, uint64_t slot_offset) {
  const uint64_t slot = SlotSize(dir);
  const uint64_t s = StateOf(dir)->header.offsize;
  View v(dir, slot_offset, slot);
  if (v.status() != 0) return v.status();
  Y7DirEntry d;
  // A null entry frees the slot whatever it held.
  if (e == nullptr) {
    Y7DirEntryFree(&d);
  } else {
    Y7DirEntryDecode(s, v.data(), &d);
    // Catches an offset that belongs to another object's slot. Only type, offset and size are
    // replaced; the stored element and meta sizes stay.
    if (d.nameid != e->nameid) return E_Y7OLD;
    d.type = e->type;
    d.offset = e->offset;
    d.size = e->size;
  }
  Y7DirEntryEncode(s, &d, v.data());
  return v.Release();
}

// Marks the slot but does not free it. The name id stays in place, and the caller finishes with
// Y7DirEntryWrite, giving either the new extent or null to free the slot.
int Y7DirEntryRemove(Y7Object *dir, const Y7DirEntry *e, uint64_t *slot_offset) {
  uint32_t index = 0;
  Y7DirEntry d;
  if (int st = Y7DirFindId(dir, e->nameid, &index, &d)) return st;
  if (index == 0xffffffffu) return E_Y7OLD_DIRENT;
  // Detects a stale record: when an object is open twice and grown through one record, the other
  // still has the old size and is refused here.
  if (d.type != e->type || d.offset != e->offset || d.size != e->size) return E_Y7OLD;
  d.type = Y7TypeRemoving;
  const uint64_t at = uint64_t{index} * SlotSize(dir);
  if (int st = EncodeSlot(dir, at, d)) return st;
  *slot_offset = at;
  return 0;
}

int Y7DirEntryAdd(Y7Object *dir, const Y7DirEntry *e) {
  bool exists = false;
  uint32_t free_slot = 0xffffffffu;
  // The scan cannot stop at a free slot, since the same name id may follow further on. As a result
  // the last free slot is the one reused.
  int st = ScanSlots(dir, [&](uint32_t i, const Y7DirEntry &d) {
    if (d.nameid == e->nameid) {
      exists = true;
      return true;
    }
    if (d.type == Y7TypeFree) free_slot = i;
    return false;
  });
  if (st != 0) return st;
  if (exists) return E_Y7OLD_DIREXIST;
  const uint64_t slot = SlotSize(dir);
  uint64_t at = 0;
  if (free_slot != 0xffffffffu) {
    at = uint64_t{free_slot} * slot;
  } else {
    // Without a free slot the entry goes behind the last whole one: with 48-byte slots and 100
    // bytes, at is 96 and the directory grows to 144. The offset is relative to the directory, so
    // it survives a move of its chunk.
    at = dir->size / slot * slot;
    if (int gst = GrowDirectory(dir, at + slot)) return gst;
  }
  return EncodeSlot(dir, at, *e);
}

int Y7DirCreate(Y7Object *dir, uint64_t n) {
  if (int st = MemmanAlloc(dir, n)) return st;
  return WriteHeader(dir);
}

int Y7DirResize(Y7Object *dir, uint64_t n) {
  // The header is rewritten only after the allocator has succeeded, so a failed resize leaves the
  // recorded extent as it was.
  if (int st = MemmanResize(dir, n)) return st;
  return WriteHeader(dir);
}

// ---------------------------------------------------------------------------
// String table.

int Y7StrtabFind(const char *table, uint64_t size, const char *name, uint32_t *offset) {
  *offset = 0;
  // An empty name is refused because an empty string in the table is the end mark.
  if (name == nullptr || name[0] == '\0') return E_CORE_ARG;
  if (size > 0xffffffffu) return E_CORE_OVERFLOW;
  if (size == 0) return E_STRTAB_NOTFOUND;
  uint64_t pos = 0;
  while (pos < size) {
    // In a table holding .strings at 0 and .fileref at 9, the end mark is at 18, and a search for
    // an absent name answers with that offset.
    if (table[pos] == '\0') {
      *offset = static_cast<uint32_t>(pos);
      return E_STRTAB_NOTFOUND;
    }
    // Finding the terminator inside the table first keeps strcmp from reading past its end.
    const void *nul = std::memchr(table + pos, 0, size - pos);
    if (nul == nullptr) return E_Y7OLD;
    const uint64_t end = static_cast<uint64_t>(static_cast<const char *>(nul) - table);
    if (std::strcmp(table + pos, name) == 0) {
      *offset = static_cast<uint32_t>(pos);
      return E_STRTAB_FOUND;
    }
    pos = end + 1;
  }
  *offset = static_cast<uint32_t>(size);
  // Reached when the names fill the table with no end mark; the append position is then the
  // table's end.
  return E_STRTAB_NOTFOUND;
}

int Y7StrtabAppend(Y7Object *table, const char *name, uint32_t position) {
  // The length includes the terminator, and one more byte holds the new end mark. Appending abc at
  // 18 needs 18 + 4 + 1 = 23 bytes, with the mark at 22.
  const uint64_t len = std::strlen(name) + 1;
  const uint64_t size = uint64_t{position} + len + 1;
  if (len > 0xffffffffu || size > 0xffffffffu) return E_CORE_OVERFLOW;
  // The table's resize does nothing when there is room already. Otherwise it may move the mapping,
  // so name must not point into the mapped file, as text from Y7StrAt does.
  if (int st = table->methods->resize(table, size)) return st;
  View v(table, position, len + 1);
  if (v.status() != 0) return v.status();
  std::memcpy(v.data(), name, len);
  v.data()[len] = 0;
  return v.Release();
}

// The id is a byte offset and is not checked to be the start of a name; an offset inside a name
// gives its tail.
int Y7StrAt(Y7Object *table, uint32_t id, const char **text) {
  if (id >= table->size) return E_CORE_ARG;
  View v(table, id, table->size - id);
  if (v.status() != 0) return v.status();
  if (std::memchr(v.data(), 0, table->size - id) == nullptr) return E_Y7OLD_STRUCT;
  *text = reinterpret_cast<const char *>(v.data());
  // The text outlives the view because the table's unmap method leaves the mapping in place.
  return v.Release();
}

int Y7StrFind(Y7Object *table, const char *name, uint32_t *id) {
  View v(table, 0, table->size);
  if (v.status() != 0) return v.status();
  uint32_t offset = 0;
  int st = Y7StrtabFind(reinterpret_cast<const char *>(v.data()), table->size, name, &offset);
  // A release failure replaces only the two regular search results; a real search error is kept.
  if (int rst = v.Release(); rst != 0 && (st == E_STRTAB_FOUND || st == E_STRTAB_NOTFOUND)) return rst;
  if (st != E_STRTAB_FOUND) return st;
  *id = offset;
  return 0;
}


// Refuses a name that is already present with E_STRTAB_FOUND and leaves id unset, whereas
// Y7StrIntern returns the existing id.
int Y7StrInsert(Y7Object *table, const char *name, uint32_t *id) { return InsertName(table, name, id, false); }
int Y7StrIntern(Y7Object *table, const char *name, uint32_t *id) { return InsertName(table, name, id, true); }

// A new table holds its own name and the end mark. The chunk may be a reused
// one, so the table is written whole rather than searched.
int Y7StrtabCreate(Y7Object *table, uint64_t n) {
  // Ten bytes are the name's eight characters, its terminator and the end mark.
  if (n <= 8) n = 10;
  if (int st = MemmanAlloc(table, n)) return st;
  int st = 0;
  {
    View v(table, 0, n);
    st = v.status();
    if (st == 0) {
      std::memset(v.data(), 0, n);
      std::memcpy(v.data(), kStrings, sizeof kStrings);
      st = v.Release();
    }
  }
  if (st == 0) {
    // The name id is 0 because the table's own name stands at its offset 0. The entry goes
    // straight into slot 0, where Y7StrtabResize expects it, so the directory must already have a
    // slot.
    Y7DirEntry e{0, Y7TypeStrings, 1, 0, 0, table->offset, table->size};
    st = EncodeSlot(&StateOf(table)->dir, 0, e);
  }
  if (st != 0) MemmanFree(table);
  return st;
}

int Y7StrtabResize(Y7Object *table, uint64_t n) {
  if (n <= table->size) return 0;
  Y7Object *dir = &StateOf(table)->dir;
  Y7DirEntry e;
  // The entry is read and checked before the chunk moves, so a directory without the table in slot
  // 0 fails with the heap unchanged.
  if (int st = Y7DirGetIndex(dir, 0, &e)) return st;
  if (e.type != Y7TypeStrings) return E_Y7OLD;
  if (int st = MemmanResize(table, n)) return st;
  e.offset = table->offset;
  e.size = table->size;
  return EncodeSlot(dir, 0, e);
}

// ---------------------------------------------------------------------------
// File-reference object.

int Y7RefCreate(Y7Object *obj, uint64_t n) {
  if (int st = MemmanAlloc(obj, n)) return st;
  Y7State *s = StateOf(obj);
  uint32_t id = 0;
  // Interning may grow the heap and move the mapping, but obj->offset is relative to the heap and
  // stays right.
  int st = Y7StrIntern(&s->strtab, kFileref, &id);
  if (st == 0) {
    Y7DirEntry e{id, Y7TypeFileref, Y7RefEntrySize, 0, 0, obj->offset, obj->size};
    st = Y7DirEntryAdd(&s->dir, &e);
  }
  // Only the chunk is given back; the interned name stays in the table. The first failure is
  // returned, not the result of the free.
  if (st != 0) MemmanFree(obj);
  return st;
}

int Y7RefResize(Y7Object *obj, uint64_t n) {
  Y7State *s = StateOf(obj);
  uint32_t id = 0;
  if (int st = Y7StrFind(&s->strtab, kFileref, &id)) return st;
  // The extent is left at zero because EntryResize fills it in from the object.
  Y7DirEntry e{id, Y7TypeFileref, Y7RefEntrySize, 0, 0, 0, 0};
  return EntryResize(obj, &s->dir, TopOf(obj), e, n);
}

// ---------------------------------------------------------------------------
// Typed objects.

Y7DataObject *Y7ObjOpen(uint32_t nameid, int32_t type, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                        Y7MetaUnpack unpack, uint32_t *count, uint32_t *status) {
  uint32_t index = 0;
  Y7DirEntry e;
  int st = Y7DirFindId(dir, nameid, &index, &e);
  return OpenEntry(st, index, e, type, dir, strtab, pack, unpack, count, status, E_Y7OLD_OBJ);
}

Y7DataObject *Y7ObjOpenIndex(uint32_t index, int32_t type, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                             Y7MetaUnpack unpack, uint32_t *count, uint32_t *status) {
  Y7DirEntry e;
  int st = Y7DirGetIndex(dir, index, &e);
  // The index was given, not searched for, so the not-found value is kept away from OpenEntry and
  // the outcome rests on Y7DirGetIndex.
  return OpenEntry(st, index == 0xffffffffu ? 0 : index, e, type, dir, strtab, pack, unpack, count, status,
                   E_Y7OLD_OBJ);
}

Y7DataObject *Y7ObjCreate(const Y7DirEntry *prepared, Y7Object *dir, Y7Object *strtab, Y7MetaPack pack,
                          Y7MetaUnpack unpack, uint32_t count, uint32_t *status) {
  *status = 0;
  const uint64_t elems = uint64_t{count} * prepared->elemsize;
  if (elems > UINT64_MAX - prepared->metasize) {
    *status = E_CORE_OVERFLOW;
    return nullptr;
  }
  Y7DataObject *d = MakeData(*prepared, 0, dir, strtab, pack, unpack, status);
  if (d == nullptr) return nullptr;
  // Ends in Y7DataCreate, which allocates the chunk, stores its extent in the record's entry and
  // adds that entry to the directory. The prepared entry therefore needs no extent.
  int st = Y7ObjectInit(&d->obj, elems + prepared->metasize, &Y7DataFn, d);
  uint32_t index = 0xffffffffu;
  // Adding an entry does not report its slot, so the index is looked up by name id afterwards.
  if (st == 0) st = Y7DirFindId(dir, prepared->nameid, &index, nullptr);
  if (st == 0 && index == 0xffffffffu) st = E_Y7OLD;
  if (st != 0) {
    delete d;
    *status = static_cast<uint32_t>(st);
    return nullptr;
  }
  d->index = index;
  return d;
}

int Y7ObjMetaRead(Y7DataObject *obj, uint32_t *meta) {
  if (obj->entry.metasize == 0) return E_Y7OLD;
  uint64_t len = 0;
  if (int st = MetaLength(obj, &len)) return st;
  // Only the bytes the codec uses are mapped, even when the stored meta size is larger.
  View v(&obj->obj, 0, len);
  if (v.status() != 0) return v.status();
  obj->unpack(v.data(), meta);
  return v.Release();
}

int Y7ObjMetaWrite(Y7DataObject *obj, const uint32_t *meta) {
  if (obj->entry.metasize == 0) return E_Y7OLD;
  uint64_t len = 0;
  if (int st = MetaLength(obj, &len)) return st;
  View v(&obj->obj, 0, len);
  if (v.status() != 0) return v.status();
  // Packs straight into the mapped file; meta bytes behind len keep their values.
  obj->pack(meta, v.data());
  return v.Release();
}

// Twenty Coo elements of dimension 3 need 20 x 112 + 8 = 2248 bytes. A lower count than the
// present one changes nothing, and element addresses mapped before a growth must not be used after
// it.
int Y7ObjResizeCount(Y7DataObject *obj, uint32_t count) {
  const uint64_t n = uint64_t{count} * obj->entry.elemsize + obj->entry.metasize;
  return obj->obj.methods->resize(&obj->obj, n);
}

void *Y7ObjMapElems(Y7DataObject *obj, uint32_t first, uint32_t n, uint32_t *status) {
  const uint64_t off = uint64_t{first} * obj->entry.elemsize;
  if (off > UINT64_MAX - obj->entry.metasize) {
    *status = E_CORE_OVERFLOW;
    return nullptr;
  }
  // Elements follow the meta header. For a Box of dimension 2, with 8-byte elements and 12 meta
  // bytes, first 2 and n 3 map 24 bytes from offset 28.
  return obj->obj.methods->map(&obj->obj, off + obj->entry.metasize, uint64_t{n} * obj->entry.elemsize, status);
}

int Y7ObjUnmapElems(Y7DataObject *obj, void *addr) { return obj->obj.methods->unmap(&obj->obj, addr); }

// Frees only the record. The stored object needs no final write, since changes go to the mapping
// and the directory as they are made.
int Y7ObjClose(Y7DataObject *obj) {
  delete obj;
  return 0;
}

int Y7ObjDestroyClose(Y7DataObject *obj) {
  int st = obj->obj.methods->destroy(&obj->obj);
  // The record is gone even when destroying failed, so the caller must not use it again in either
  // case.
  delete obj;
  return st;
}

int Y7ObjDelete(uint32_t nameid, int32_t type, Y7Object *dir, Y7Object *strtab) {
  uint32_t st = 0;
  // Destroying needs no meta codec or count. The open still checks the type, so a name that
  // belongs to another kind of object is not deleted.
  Y7DataObject *d = Y7ObjOpen(nameid, type, dir, strtab, nullptr, nullptr, nullptr, &st);
  if (d == nullptr) return static_cast<int>(st);
  return Y7ObjDestroyClose(d);
}

// ---------------------------------------------------------------------------
// Methods of data objects.

int Y7DataCreate(Y7Object *obj, uint64_t n) {
  // The cast works because obj is the first member of Y7DataObject; the methods below depend on
  // the same layout.
  auto *d = reinterpret_cast<Y7DataObject *>(obj);
  Y7Object *top = TopOf(d->dir);
  if (int st = WithTop(obj, top, [&] { return MemmanAlloc(obj, n); })) return st;
  d->entry.offset = obj->offset;
  d->entry.size = obj->size;
  int st = Y7DirEntryAdd(d->dir, &d->entry);
  // Without an entry the chunk could not be found again, so it is returned to the heap.
  if (st != 0) WithTop(obj, top, [&] { return MemmanFree(obj); });
  return st;
}

int Y7DataResize(Y7Object *obj, uint64_t n) {
  auto *d = reinterpret_cast<Y7DataObject *>(obj);
  int st = EntryResize(obj, d->dir, TopOf(d->dir), d->entry, n);
  // Copied after a failure as well, because obj holds the extent that is really in force.
  d->entry.offset = obj->offset;
  d->entry.size = obj->size;
  return st;
}

int Y7DataDestroy(Y7Object *obj) {
  auto *d = reinterpret_cast<Y7DataObject *>(obj);
  Y7DirEntry e = d->entry;
  e.offset = obj->offset;
  e.size = obj->size;
  uint64_t slot = 0;
  // The slot is marked before the chunk is freed and cleared after it, so no entry of a live type
  // names freed space. A failed free still clears the slot, and its code is returned first.
  if (int st = Y7DirEntryRemove(d->dir, &e, &slot)) return st;
  int fst = WithTop(obj, TopOf(d->dir), [&] { return MemmanFree(obj); });
  int wst = Y7DirEntryWrite(d->dir, nullptr, slot);
  return fst != 0 ? fst : wst;
}

void *Y7DataMap(Y7Object *obj, uint64_t off, uint64_t len, uint32_t *status) {
  auto *d = reinterpret_cast<Y7DataObject *>(obj);
  // A data object's parent is its own record, so a temporary view with the directory's parent
  // stands in for it. The returned address does not depend on that view.
  Y7Object view{obj->offset, obj->size, &Y7ViewFn, d->dir->parent};
  return Y7ViewMap(&view, off, len, status);
}

int Y7DataUnmap(Y7Object *, void *) { return 0; }

const Y7ObjectFn Y7TopFn = {Y7FileCreateStructure, Y7TopResize, Y7TopDestroy, Y7TopMap, Y7TopUnmap};
// The directory, the string table and the reference object cannot be destroyed on their own; their
// slot for it answers E_Y7OLD.
const Y7ObjectFn Y7DirFn = {Y7DirCreate, Y7DirResize, Y7Unsupported, Y7ViewMap, Y7ViewUnmap};
const Y7ObjectFn Y7StrtabFn = {Y7StrtabCreate, Y7StrtabResize, Y7Unsupported, Y7ViewMap, Y7ViewUnmap};
const Y7ObjectFn Y7RefFn = {Y7RefCreate, Y7RefResize, Y7Unsupported, Y7ViewMap, Y7ViewUnmap};
const Y7ObjectFn Y7DataFn = {Y7DataCreate, Y7DataResize, Y7DataDestroy, Y7DataMap, Y7DataUnmap};
// For ranges that can be mapped but own no chunk, so the methods that change storage are refused.
const Y7ObjectFn Y7ViewFn = {Y7UnsupportedSize, Y7UnsupportedSize, Y7Unsupported, Y7ViewMap, Y7ViewUnmap};

}  // extern "C"
