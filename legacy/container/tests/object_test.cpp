// Directory, string table and typed objects on containers written by the
// test builder, and a container made from nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "builder.h"
#include "y7old/memman.h"
#include "y7old/object.h"

using namespace y7::oldtest;

namespace {

// The whole chunk chain of the container's heap is sound.
int HeapCheck(Y7State *s) {
  uint32_t st = 0;
  void *heap = s->top.methods->map(&s->top, 0, s->top.size, &st);
  // A failed map comes back as its own status, so callers that compare with 0 notice it as they
  // notice a broken chain.
  return heap != nullptr ? MemmanCheck(heap) : static_cast<int>(st);
}

// A name that is not found marks the test as failed but lets it go on with id 0, which is the id
// of ".strings".
uint32_t Id(Y7State *s, const char *name) {
  uint32_t id = 0;
  EXPECT_EQ(Y7StrFind(&s->strtab, name, &id), 0) << name;
  return id;
}

TEST(ContainerDirectory, AddReusesTheLastFreeSlotOrAppends) {
  Builder b;
  // Slot 0 holds the string table, so the five boxes take slots 1 to 5 and the directory starts
  // with six slots.
  b.Add(Box("a", 0, 1, {1})).Add(Box("b", 0, 1, {2})).Add(Box("c", 0, 1, {3})).Add(Box("d", 0, 1, {4}));
  b.Add(Box("e", 0, 1, {5}));
  std::vector<uint8_t> f = b.Build();
  // Free slots 2 and 5.
  for (uint32_t i : {2u, 5u}) {
    Y7DirEntry e;
    Y7DirEntryFree(&e);
    Y7DirEntryEncode(8, &e, f.data() + b.slot(i));
  }
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  // The ids 777 to 779 are plain numbers with no string behind them; the directory calls used here
  // work on the number alone.
  Y7DirEntry e{777, Y7TypeBox, 4, 12, 0, 4, 0};
  ASSERT_EQ(Y7DirEntryAdd(&s->dir, &e), 0);
  uint32_t index = 0;
  ASSERT_EQ(Y7DirFindId(&s->dir, 777, &index, nullptr), 0);
  EXPECT_EQ(index, 5u);
  // A second entry under a name id already present is refused, whatever free slots there are.
  EXPECT_EQ(Y7DirEntryAdd(&s->dir, &e), E_Y7OLD_DIREXIST);

  Y7DirEntry g{778, Y7TypeBox, 4, 12, 0, 4, 0};
  ASSERT_EQ(Y7DirEntryAdd(&s->dir, &g), 0);  // slot 2, the one left
  ASSERT_EQ(Y7DirFindId(&s->dir, 778, &index, nullptr), 0);
  EXPECT_EQ(index, 2u);

  const std::vector<uint8_t> before = c.Bytes();
  Y7DirEntry h{779, Y7TypeBox, 4, 12, 0, 4, 0};
  ASSERT_EQ(Y7DirEntryAdd(&s->dir, &h), 0);  // none free: the directory grows by one slot
  ASSERT_EQ(Y7DirFindId(&s->dir, 779, &index, nullptr), 0);
  EXPECT_EQ(index, 6u);
  const std::vector<uint8_t> after = c.Bytes();
  // The file header holds the directory's offset at byte 48 and its size at byte 56. Both must
  // follow a growing directory, or the next open would read the slots at their former place.
  EXPECT_EQ(GetU64(after, 56), 7 * b.slot_size());
  EXPECT_EQ(GetU64(after, 48), s->dir.offset);
  EXPECT_NE(GetU64(before, 48), GetU64(after, 48));  // it moved behind the old heap end
  // The other slots moved with it.
  uint32_t strings = 0;
  Y7DirEntry st;
  ASSERT_EQ(Y7DirFindType(&s->dir, Y7TypeStrings, &strings, &st), 0);
  EXPECT_EQ(strings, 0u);
  EXPECT_EQ(st.offset, s->strtab.offset);
}

TEST(ContainerDirectory, RemoveMarksAndWriteChecksTheName) {
  Builder b;
  b.Add(Box("a", 0, 1, {1}));
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  Y7DirEntry e;
  ASSERT_EQ(Y7DirGetIndex(&s->dir, 1, &e), 0);
  Y7DirEntry wrong = e;
  // Removal compares more than the name id: the same name with a size 4 bytes off is refused and
  // the slot stays as it is.
  wrong.size += 4;
  uint64_t slot = 0;
  EXPECT_EQ(Y7DirEntryRemove(&s->dir, &wrong, &slot), E_Y7OLD);
  ASSERT_EQ(Y7DirEntryRemove(&s->dir, &e, &slot), 0);
  // The slot comes back as a byte offset within the directory, so slot 1 is one slot size.
  // Y7DirEntryWrite takes the same form.
  EXPECT_EQ(slot, b.slot_size());
  uint32_t index = 0;
  // A search by type that finds nothing still succeeds; the index of all ones is the only sign, so
  // callers must test it.
  ASSERT_EQ(Y7DirFindType(&s->dir, Y7TypeBox, &index, nullptr), 0);
  EXPECT_EQ(index, 0xffffffffu);  // marked entries are not found by type
  uint32_t st = 0;
  EXPECT_EQ(Y7ObjOpen(e.nameid, Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, nullptr, &st),
            nullptr);
  // The lookup by name still reaches the marked entry and fails on its type; a name with no entry
  // at all would give E_Y7OLD_OBJ.
  EXPECT_EQ(st, static_cast<uint32_t>(E_Y7OLD_OBJTYPE));
  Y7DirEntry other = e;
  other.nameid += 1;
  // A write goes through only if the slot holds the same name id. Writing the unmarked entry back
  // over its marked form therefore restores it, as the next lines show.
  EXPECT_EQ(Y7DirEntryWrite(&s->dir, &other, slot), E_Y7OLD);
  ASSERT_EQ(Y7DirEntryWrite(&s->dir, &e, slot), 0);
  ASSERT_EQ(Y7DirFindType(&s->dir, Y7TypeBox, &index, nullptr), 0);
  EXPECT_EQ(index, 1u);
  Y7DirEntry none{12345, Y7TypeBox, 0, 0, 0, 0, 0};
  EXPECT_EQ(Y7DirEntryRemove(&s->dir, &none, &slot), E_Y7OLD_DIRENT);
  // A slot beyond the directory.
  EXPECT_EQ(Y7DirGetIndex(&s->dir, 2, &e), E_CORE_ARG);
  // The largest index must fail the bounds check itself, not wrap to a small offset when
  // multiplied by the slot size.
  EXPECT_EQ(Y7DirGetIndex(&s->dir, 0xffffffffu, &e), E_CORE_ARG);
}

TEST(ContainerStrings, SearchAndAppend) {
  // The offset has two meanings: where the string was found, or where a new one would be appended.
  // In the rows with an error status it is 0.
  struct Case {
    std::vector<char> table;
    const char *name;
    int status;
    uint32_t offset;
  };
  // Strings stand one after another, each with its terminator, and an empty string marks the end.
  // In the first table "a" lies at 0, "bc" at 2 and the end mark at 5. "b" must not match the
  // beginning of "bc", so that search runs on to 5.
  const Case cases[] = {
      {{'a', 0, 'b', 'c', 0, 0}, "bc", E_STRTAB_FOUND, 2},
      {{'a', 0, 'b', 'c', 0, 0}, "b", E_STRTAB_NOTFOUND, 5},  // append position: the end mark
      {{'a', 0, 'b', 'c', 0}, "x", E_STRTAB_NOTFOUND, 5},     // no end mark: the table size
      {{'a', 0, 'b', 'c'}, "x", E_Y7OLD, 0},                  // last string unterminated
      {{'a', 0, 'b', 'c'}, "a", E_STRTAB_FOUND, 0},           // found before the damage
      {{}, "x", E_STRTAB_NOTFOUND, 0},
      {{'a', 0, 0}, "", E_CORE_ARG, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 99 shows that the offset is written in every case, the refused ones included.
    uint32_t off = 99;
    EXPECT_EQ(Y7StrtabFind(c.table.data(), c.table.size(), c.name, &off), c.status);
    EXPECT_EQ(off, c.offset);
  }
  uint32_t off = 0;
  // Offsets are 32 bits wide, so a table of 2^32 bytes is refused. The pointer has only two bytes
  // behind it: the length has to be judged before any string is read past them.
  EXPECT_EQ(Y7StrtabFind("a", uint64_t{1} << 32, "a", &off), E_CORE_OVERFLOW);
}

TEST(ContainerStrings, InternInsertAndAt) {
  for (uint8_t hdr : {64, 65}) {
    Builder b(4, hdr);
    b.Add(Box("boxA", 0, 1, {1}));
    Opened c(b.Build());
    ASSERT_EQ(c.status(), 0);
    Y7State *s = c.state();
    uint32_t id = 0;
    EXPECT_EQ(Y7StrIntern(&s->strtab, "", &id), E_CORE_ARG);
    // Insert reports a known name as E_STRTAB_FOUND, while intern treats it as success and
    // delivers the id; intern is the call for "give me the id, new or old".
    EXPECT_EQ(Y7StrInsert(&s->strtab, "boxA", &id), E_STRTAB_FOUND);
    ASSERT_EQ(Y7StrIntern(&s->strtab, "boxA", &id), 0);
    EXPECT_EQ(id, b.name_id("boxA"));
    // Kept from before the append: the end mark is the table's last byte, so the next string
    // starts at size - 1.
    const uint64_t size = s->strtab.size;
    ASSERT_EQ(Y7StrIntern(&s->strtab, "a much longer new name", &id), 0);
    EXPECT_EQ(id, size - 1);  // in place of the end mark
    const char *text = nullptr;
    ASSERT_EQ(Y7StrAt(&s->strtab, id, &text), 0);
    EXPECT_STREQ(text, "a much longer new name");
    EXPECT_EQ(Y7StrFind(&s->strtab, "boxA", &id), 0);
    EXPECT_EQ(Y7StrFind(&s->strtab, "nothing", &id), E_STRTAB_NOTFOUND);
    // Slot 0 follows the table wherever it went.
    Y7DirEntry e;
    ASSERT_EQ(Y7DirGetIndex(&s->dir, 0, &e), 0);
    EXPECT_EQ(e.offset, s->strtab.offset);
    EXPECT_EQ(e.size, s->strtab.size);
    // An id equal to the table size is the first one outside.
    EXPECT_EQ(Y7StrAt(&s->strtab, static_cast<uint32_t>(s->strtab.size), &text), E_CORE_ARG);
  }
}

TEST(ContainerStrings, IdWithoutTerminatorInsideTheTable) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1}));
  std::vector<uint8_t> f = b.Build();
  // Cut the table just inside "boxA": the id names a string that runs past it.
  PutU64(f, b.slot(0) + 28, b.name_id("boxA") + 2);
  Opened c(f);
  // The open accepts the shortened table; the damage shows only when a string that reaches the cut
  // is asked for.
  ASSERT_EQ(c.status(), 0);
  const char *text = nullptr;
  // Reading by id and searching report the damage with different codes: E_Y7OLD_STRUCT here,
  // E_Y7OLD from the search for "zzz", which has to walk the whole table.
  EXPECT_EQ(Y7StrAt(&c.state()->strtab, b.name_id("boxA"), &text), E_Y7OLD_STRUCT);
  EXPECT_EQ(Y7StrAt(&c.state()->strtab, 0, &text), 0);
  EXPECT_STREQ(text, ".strings");
  uint32_t id = 0;
  EXPECT_EQ(Y7StrFind(&c.state()->strtab, "zzz", &id), E_Y7OLD);
}

TEST(ContainerStrings, CreateOnAReusedChunk) {
  // The free tail is filled with junk: the new table must still hold its own
  // name at offset 0 and end right behind it.
  Builder b;
  b.Add(Box("boxA", 0, 1, {1})).FreeTail(6);
  std::vector<uint8_t> f = b.Build();
  // The fill starts one word behind the free head, so the chunk chain stays intact and only the
  // chunk's data is junk.
  for (uint64_t i = b.heap() + (uint64_t{b.free_head()} + 1) * 4; i < f.size(); ++i) f[i] = 'x';
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  // 20 bytes need 1 + 5 = 6 words, just the size of the free tail, so the table must land on the
  // junk.
  ASSERT_EQ(Y7ObjectInit(&s->strtab, 20, &Y7StrtabFn, &s->top), 0);
  EXPECT_EQ(s->strtab.offset, (uint64_t{b.free_head()} + 1) * 4);
  uint32_t id = 99;
  ASSERT_EQ(Y7StrFind(&s->strtab, ".strings", &id), 0);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(Y7StrIntern(&s->strtab, "new", &id), 0);
  // ".strings" takes 8 characters and its terminator, bytes 0 to 8, so the first name added gets
  // id 9.
  EXPECT_EQ(id, 9u);
  Y7DirEntry e;
  ASSERT_EQ(Y7DirGetIndex(&s->dir, 0, &e), 0);
  EXPECT_EQ(e.type, Y7TypeStrings);
  // The new table took over slot 0; the directory no longer names the former one.
  EXPECT_EQ(e.offset, s->strtab.offset);
}

// Offsets and sizes are those of the directory entry, relative to the heap. As all ones means
// "keep", the wrapping row uses a size slightly below that.
struct EntryDamage {
  const char *what;
  uint32_t elemsize, metasize;
  uint64_t offset, size;  // ~0: keep
  int status;
};

TEST(ContainerObjects, EntryChecksOnOpen) {
  // In the last row 8 + (2^64 - 5) wraps to 3, which a plain comparison of the sum with the heap
  // size would let pass. Offsets 0 and 2 would lay the object over the heap's own first words.
  const EntryDamage rows[] = {
      {"element size 0", 0, 12, ~0ull, ~0ull, E_Y7OLD_STRUCT},
      {"size below the meta size", 4, 64, ~0ull, ~0ull, E_Y7OLD_STRUCT},
      {"offset 0", 4, 12, 0, ~0ull, E_Y7OLD_STRUCT},
      {"offset 2", 4, 12, 2, ~0ull, E_Y7OLD_STRUCT},
      {"size past the heap", 4, 12, ~0ull, 1u << 16, E_Y7OLD_STRUCT},
      {"offset past the heap", 4, 12, 1u << 20, 4, E_Y7OLD_STRUCT},
      {"extent wraps", 4, 12, 8, ~0ull - 4, E_Y7OLD_STRUCT},
  };
  for (const EntryDamage &r : rows) {
    SCOPED_TRACE(r.what);
    Builder b;
    b.Add(Box("boxA", 0, 1, {1, 2}));
    std::vector<uint8_t> f = b.Build();
    PutU32(f, b.slot(1) + 8, r.elemsize);
    PutU32(f, b.slot(1) + 12, r.metasize);
    if (r.offset != ~0ull) PutU64(f, b.slot(1) + 20, r.offset);
    if (r.size != ~0ull) PutU64(f, b.slot(1) + 28, r.size);
    Opened c(f);
    // A bad entry does not keep the container from opening; it is judged when its object is
    // opened.
    ASSERT_EQ(c.status(), 0);
    Y7State *s = c.state();
    uint32_t st = 0, count = 0;
    EXPECT_EQ(Y7ObjOpen(b.name_id("boxA"), Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count,
                        &st),
              nullptr);
    EXPECT_EQ(st, static_cast<uint32_t>(r.status));
    // Opening by slot index must apply the same checks as opening by name.
    EXPECT_EQ(Y7ObjOpenIndex(1, Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st),
              nullptr);
    EXPECT_EQ(st, static_cast<uint32_t>(r.status));
  }
}

TEST(ContainerObjects, MetaHeaderShorterThanItsCodec) {
  // A Box whose entry claims a 4-byte meta header: reading its three words
  // would run into the elements (or past the object).
  Builder b;
  b.Add(Box("boxA", 0, 1, {1, 2}));
  std::vector<uint8_t> f = b.Build();
  PutU32(f, b.slot(1) + 12, 4);
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  uint32_t st = 0, count = 0;
  Y7DataObject *o = Y7ObjOpen(b.name_id("boxA"), Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack,
                              &count, &st);
  // The open succeeds, since a 4-byte header does fit in the object. Only the calls that know the
  // codec's length can refuse it.
  ASSERT_NE(o, nullptr);
  uint32_t meta[3] = {};
  EXPECT_EQ(Y7ObjMetaRead(o, meta), E_Y7OLD_STRUCT);
  EXPECT_EQ(Y7ObjMetaWrite(o, meta), E_Y7OLD_STRUCT);
  Y7ObjClose(o);
  // The refused write must not have stored a part of the header.
  EXPECT_EQ(c.Bytes(), f);
}

TEST(ContainerObjects, LookupFailures) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1, 2}));
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  uint32_t st = 0;
  // Three distinct answers: no entry with this name id, an entry of another type, and a slot index
  // beyond the directory. The codecs and the count may be null in calls that fail this way.
  EXPECT_EQ(Y7ObjOpen(4242, Y7TypeBox, &s->dir, &s->strtab, nullptr, nullptr, nullptr, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_Y7OLD_OBJ));
  EXPECT_EQ(Y7ObjOpen(b.name_id("boxA"), Y7TypeCoo, &s->dir, &s->strtab, nullptr, nullptr, nullptr, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_Y7OLD_OBJTYPE));
  EXPECT_EQ(Y7ObjOpenIndex(7, Y7TypeBox, &s->dir, &s->strtab, nullptr, nullptr, nullptr, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_CORE_ARG));
}

TEST(ContainerObjects, MapsStayInsideTheObject) {
  Builder b;
  b.Add(Box("boxA", 0, 2, {1, 2, 3, 4}));
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  uint32_t st = 0, count = 0;
  Y7DataObject *o = Y7ObjOpen(b.name_id("boxA"), Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack,
                              &count, &st);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_NE(Y7ObjMapElems(o, 0, 2, &st), nullptr);
  // An empty range at the very end is valid and gives a pointer, so null stays reserved for
  // failure.
  EXPECT_NE(Y7ObjMapElems(o, 2, 0, &st), nullptr);
  EXPECT_EQ(Y7ObjMapElems(o, 1, 2, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_CORE_ARG));
  // Start plus count does not fit in 32 bits; the check must not be made on a wrapped sum.
  EXPECT_EQ(Y7ObjMapElems(o, 0xffffffffu, 0xffffffffu, &st), nullptr);
  EXPECT_EQ(o->obj.methods->map(&o->obj, o->obj.size, 1, &st), nullptr);
  // The offset of all ones plus 2 wraps to 1, which would look like the start of the object.
  EXPECT_EQ(o->obj.methods->map(&o->obj, ~uint64_t{0}, 2, &st), nullptr);
  Y7ObjClose(o);
}

TEST(ContainerObjects, TopMapBoundedByHeapAndFile) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1}));
  std::vector<uint8_t> f = b.Build();
  f.resize(f.size() + 100);  // bytes behind the heap are not the heap's
  Opened c(f);
  ASSERT_EQ(c.status(), 0);
  Y7Object *top = &c.state()->top;
  uint32_t st = 0;
  // The heap ends where its size says, even though the file goes on for 100 bytes.
  EXPECT_NE(top->methods->map(top, 0, top->size, &st), nullptr);
  EXPECT_EQ(top->methods->map(top, 0, top->size + 1, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_CORE_ARG));
  // The file cut by another hand while it is mapped: nothing past its new
  // end is handed out (touching it would fault).
  std::filesystem::resize_file(c.path(), b.heap() + 8);
  // The heap's recorded size is unchanged, so only a look at the file's present length can refuse
  // 12 bytes and still grant the 8 that are left.
  EXPECT_EQ(top->methods->map(top, 0, 12, &st), nullptr);
  EXPECT_NE(top->methods->map(top, 0, 8, &st), nullptr);
}

TEST(ContainerObjects, FourByteOffsetsStopAtFourGiB) {
  Builder b(4);
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7Object *top = &c.state()->top;
  const uint64_t size = top->size;
  // The requested size is 0xffffffc0; 64 bytes more make exactly 2^32, one past what a four-byte
  // offset can express. The refusal must leave both the recorded size and the file as they were.
  EXPECT_EQ(Y7TopResize(top, 0xffffffffu - 64 + 1), E_CORE_OVERFLOW);
  EXPECT_EQ(top->size, size);
  EXPECT_EQ(c.Bytes().size(), b.heap() + size);
}

TEST(ContainerObjects, CreateResizeDestroy) {
  Builder b;
  b.Add(Box("boxA", 0, 2, {1, 2})).FreeTail(2);
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  uint32_t id = 0, st = 0;
  ASSERT_EQ(Y7StrIntern(&s->strtab, "trf", &id), 0);
  // The caller fills in name, type, element size and meta size and leaves the other fields 0;
  // Y7ObjCreate finds the chunk and completes the entry.
  const Y7DirEntry prepared{id, Y7TypeCoo, static_cast<uint32_t>(Y7CooRecordSize(2)), 8, 0, 0, 0};
  Y7DataObject *o = Y7ObjCreate(&prepared, &s->dir, &s->strtab, Y7CooMetaPack, Y7CooMetaUnpack, 1, &st);
  ASSERT_NE(o, nullptr) << std::hex << st;
  EXPECT_EQ(o->index, 2u);  // appended slot
  // A record in two dimensions takes 64 bytes: two words (8), a 2 x 2 matrix (32), a vector (16)
  // and the score (8), all numbers but the words being doubles. The 8 in front is the meta header.
  EXPECT_EQ(o->obj.size, 8 + 64u);
  const uint32_t meta[2] = {2, 1};
  ASSERT_EQ(Y7ObjMetaWrite(o, meta), 0);
  Y7CooRecord r{1, 0, {1, 0, 0, 1}, {5, 6}, 0.5};
  const uint32_t dim = 2;
  auto *p = static_cast<uint8_t *>(Y7ObjMapElems(o, 0, 1, &st));
  ASSERT_NE(p, nullptr);
  // The record codec is given the dimension, because the record's length depends on it; it must
  // agree with the element size in the entry.
  Y7CooRecordEncode(&dim, &r, p);

  const uint64_t at = o->obj.offset;
  EXPECT_EQ(Y7ObjResizeCount(o, 0), 0);  // never shrinks
  EXPECT_EQ(o->obj.offset, at);
  ASSERT_EQ(Y7ObjResizeCount(o, 3), 0);
  // The count on reopening follows from the sizes: (200 - 8) / 64 = 3.
  EXPECT_EQ(o->obj.size, 8 + 3 * 64u);
  Y7ObjClose(o);

  uint32_t count = 0;
  o = Y7ObjOpen(id, Y7TypeCoo, &s->dir, &s->strtab, Y7CooMetaPack, Y7CooMetaUnpack, &count, &st);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(count, 3u);
  uint32_t m[2];
  ASSERT_EQ(Y7ObjMetaRead(o, m), 0);
  // Meta header and first record are read back after the resize, so a chunk that was moved must
  // have taken its contents along.
  EXPECT_EQ(m[1], 1u);
  p = static_cast<uint8_t *>(Y7ObjMapElems(o, 0, 1, &st));
  ASSERT_NE(p, nullptr);
  Y7CooRecord d;
  Y7CooRecordDecode(&dim, p, &d);
  EXPECT_EQ(d.b[1], 6);
  EXPECT_EQ(d.score, 0.5);
  EXPECT_EQ(Y7ObjDestroyClose(o), 0);

  EXPECT_EQ(Y7ObjOpen(id, Y7TypeCoo, &s->dir, &s->strtab, nullptr, nullptr, nullptr, &st), nullptr);
  // A destroyed object leaves no entry to be found, unlike a marked one, which would answer
  // E_Y7OLD_OBJTYPE.
  EXPECT_EQ(st, static_cast<uint32_t>(E_Y7OLD_OBJ));
  EXPECT_EQ(Y7ObjDelete(b.name_id("boxA"), Y7TypeBox, &s->dir, &s->strtab), 0);
  EXPECT_EQ(Y7ObjDelete(b.name_id("boxA"), Y7TypeBox, &s->dir, &s->strtab), E_Y7OLD_OBJ);
  // Creating under a name that is taken: refused, chunk given back.
  Y7DirEntry taken{0, Y7TypeBox, 4, 12, 0, 0, 0};
  // Name id 0 belongs to ".strings" in slot 0. A name may occur only once in the directory, even
  // with another type.
  EXPECT_EQ(Y7ObjCreate(&taken, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, 1, &st), nullptr);
  EXPECT_EQ(st, static_cast<uint32_t>(E_Y7OLD_DIREXIST));
  // Ends with the chain check, since the calls above allocated, moved and freed chunks, the last
  // of them on a failure path.
  EXPECT_EQ(HeapCheck(s), 0);
}

TEST(ContainerObjects, FileReferenceObjectNamesItself) {
  Builder b;
  b.Add(Box("boxA", 0, 1, {1}));
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  Y7State *s = c.state();
  // Initialising the object also adds its name to the string table and its entry to the directory,
  // for which both must already be open.
  ASSERT_EQ(Y7ObjectInit(&s->ref, Y7RefEntrySize, &Y7RefFn, &s->top), 0);
  uint32_t index = 0;
  Y7DirEntry e;
  ASSERT_EQ(Y7DirFindType(&s->dir, Y7TypeFileref, &index, &e), 0);
  EXPECT_EQ(e.nameid, Id(s, ".fileref"));
  EXPECT_EQ(e.elemsize, Y7RefEntrySize);
  EXPECT_EQ(e.offset, s->ref.offset);
  // Resizing goes through the object's own method, which carries the new size and offset into the
  // directory entry; a resize of the bare chunk would leave the entry stale.
  ASSERT_EQ(s->ref.methods->resize(&s->ref, 3 * Y7RefEntrySize), 0);
  ASSERT_EQ(Y7DirFindType(&s->dir, Y7TypeFileref, &index, &e), 0);
  EXPECT_EQ(e.size, 3u * Y7RefEntrySize);
  EXPECT_EQ(e.offset, s->ref.offset);
}

TEST(ContainerObjects, NewContainerReopens) {
  for (bool with_ref : {false, true}) {
    SCOPED_TRACE(with_ref);
    Opened scratch(std::vector<uint8_t>(1, 0));  // any file: only its handle is used
    ASSERT_NE(scratch.status(), 0);
    Y7State *s = scratch.state();
    // Emptied first, so that the container is built up from a file of length 0.
    ASSERT_EQ(FileioTruncate(s->file, 0), 0);
    // The order matters: the directory needs the heap to lie in, and the string table and the
    // reference object each need a directory slot to register in.
    ASSERT_EQ(Y7ObjectInit(&s->top, 16, &Y7TopFn, s), 0);
    ASSERT_EQ(Y7ObjectInit(&s->dir, 2 * Y7DirSlotSize(8), &Y7DirFn, &s->top), 0);
    uint32_t st = 0;
    auto *slots = static_cast<uint8_t *>(Y7ViewMap(&s->dir, 0, s->dir.size, &st));
    ASSERT_NE(slots, nullptr);
    Y7DirEntry freed;
    Y7DirEntryFree(&freed);
    // Both slots are written as free, so that the string table and the reference object find a
    // place and no leftover bytes are taken for entries.
    Y7DirEntryEncode(8, &freed, slots);
    Y7DirEntryEncode(8, &freed, slots + Y7DirSlotSize(8));
    ASSERT_EQ(Y7ObjectInit(&s->strtab, 0, &Y7StrtabFn, &s->top), 0);
    if (with_ref) {
      ASSERT_EQ(Y7ObjectInit(&s->ref, Y7RefEntrySize, &Y7RefFn, &s->top), 0);
    }
    uint32_t id = 0;
    ASSERT_EQ(Y7StrIntern(&s->strtab, "boxA", &id), 0);

    // Reopening a copy of the bytes proves that header, directory and strings reached the file and
    // do not live only in the state.
    Opened again(scratch.Bytes());
    ASSERT_EQ(again.status(), 0) << std::hex << again.status();
    // Without a reference object the container must still open, with a reference size of 0.
    EXPECT_EQ(again.state()->ref.size, with_ref ? uint64_t{Y7RefEntrySize} : 0u);
    ASSERT_EQ(Y7StrFind(&again.state()->strtab, "boxA", &id), 0);
    EXPECT_EQ(HeapCheck(again.state()), 0);
  }
}

}  // namespace
