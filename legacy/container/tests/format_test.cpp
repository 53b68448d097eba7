// Header checks, slot and record codecs, the error table and the open
// sequence on valid and damaged containers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "builder.h"
#include "y7old/memman.h"
#include "y7old/object.h"
#include "y7old/trflist.h"

using namespace y7::oldtest;

namespace {

// The two Builder settings that shift positions: offsize moves fields within a slot, hdrsize moves
// the whole heap.
struct Layout {
  uint8_t offsize, hdrsize;
};
// 65 puts every heap word and double at an odd address.
const Layout kLayouts[] = {{8, 64}, {4, 64}, {8, 128}, {4, 128}, {8, 65}, {4, 65}};

// boxA lands in directory slot 1 with three positions and boxB in slot 2 with one. Tests that
// patch or check slot 1 rely on this order.
Builder Sample(Layout l) {
  Builder b(l.offsize, l.hdrsize);
  b.Add(Box("boxA", 0, 2, {1, 2, -3, 4, 5, -6})).Add(Box("boxB", 0, 3, {7, 8, 9}));
  return b;
}

// Follows one object from its name to its values: string id, directory entry, metadata, mapped
// elements, and then from the entry back to the name.
TEST(ContainerOpen, ValidLayouts) {
  for (Layout l : kLayouts) {
    SCOPED_TRACE(testing::Message() << "offsize " << int{l.offsize} << " hdrsize " << int{l.hdrsize});
    Builder b = Sample(l);
    Opened c(b.Build());
    ASSERT_EQ(c.status(), 0);
    Y7State *s = c.state();
    EXPECT_EQ(s->top.offset, l.hdrsize);
    EXPECT_EQ(s->top.size, uint64_t{b.words()} * 4);
    EXPECT_EQ(s->dir.offset, b.dir_offset());
    EXPECT_EQ(s->ref.size, 0u);  // no file-reference object

    uint32_t id = 0;
    ASSERT_EQ(Y7StrFind(&s->strtab, "boxA", &id), 0);
    uint32_t count = 0, st = 0;
    Y7DataObject *box = Y7ObjOpen(id, Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st);
    ASSERT_NE(box, nullptr) << std::hex << st;
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(box->index, 1u);
    uint32_t meta[3];
    ASSERT_EQ(Y7ObjMetaRead(box, meta), 0);
    EXPECT_EQ(meta[1], 2u);
    EXPECT_EQ(meta[2], 3u);
    // Elements 1 and 2 of boxA are its coordinates 2 to 5, which are -3, 4, 5 and -6.
    auto *e = static_cast<const uint8_t *>(Y7ObjMapElems(box, 1, 2, &st));
    ASSERT_NE(e, nullptr);
    uint32_t v[4];
    // Heap data can start at an odd address, so the values are unpacked from bytes instead of
    // being read through a uint32_t pointer.
    Y7UnpackU32(4, e, v);
    EXPECT_EQ(static_cast<int32_t>(v[0]), -3);
    EXPECT_EQ(static_cast<int32_t>(v[3]), -6);
    const char *name = nullptr;
    ASSERT_EQ(Y7StrAt(&s->strtab, box->entry.nameid, &name), 0);
    EXPECT_STREQ(name, "boxA");
    Y7ObjClose(box);
  }
}

// One damage per row, applied to a valid container before it is opened.
struct Damage {
  const char *what;
  // The builder is passed along so that a row can find heap and slot positions for the layout in
  // use. Header fields sit at fixed offsets and need no lookup.
  std::function<void(std::vector<uint8_t> &, const Builder &)> apply;
  int status;
  const char *detail;  // nullptr: none
};

// Several rows sit right at a limit. The short file is one byte under header + 16, and the
// overlong heap claims one word more than the file has. The wrapping directory starts at 2^64 - 8
// with size 16, so a plain 64-bit sum would give the harmless-looking end 8. The string table
// beyond the heap starts 4 bytes before the end with size 8. Zeroing its offset touches slot byte
// 24 only for 8-byte offsets, because with 4-byte offsets the size field begins there.
const Damage kDamages[] = {
    {"magic byte 0", [](auto &f, auto &) { f[0] = 'Y'; }, E_Y7OLD_HDR, nullptr},
    {"magic zero byte", [](auto &f, auto &) { f[5] = '!'; }, E_Y7OLD_HDR, nullptr},
    {"version all zero", [](auto &f, auto &) { std::memcpy(&f[8], "000000", 6); }, E_Y7OLD_HDR, nullptr},
    {"version letter", [](auto &f, auto &) { f[12] = 'a'; }, E_Y7OLD_HDR, nullptr},
    {"offset size 6", [](auto &f, auto &) { f[17] = 6; }, E_Y7OLD_HDR, nullptr},
    {"header size 63", [](auto &f, auto &) { f[20] = 63; }, E_Y7OLD_HDR, nullptr},
    {"byte order B", [](auto &f, auto &) { f[16] = 'B'; }, E_Y7OLD_SUPPORT, "(byte order)"},
    {"time high word 0", [](auto &f, auto &) { PutU32(f, 32, 0); }, E_Y7OLD_HDR, "(time format)"},
    {"time low word 0", [](auto &f, auto &) { PutU32(f, 36, 0); }, E_Y7OLD_HDR, "(time format)"},
    {"10-byte file", [](auto &f, auto &) { f.resize(10); }, E_Y7OLD_HDRIO, nullptr},
    {"file shorter than header + 16", [](auto &f, auto &b) { f.resize(b.heap() + 15); }, E_Y7OLD_HDR, nullptr},
    {"heap word 0 = 0", [](auto &f, auto &b) { PutU32(f, b.heap(), 0); }, E_Y7OLD_STRUCT, "(top level)"},
    {"heap word 0 = 3", [](auto &f, auto &b) { PutU32(f, b.heap(), 3); }, E_Y7OLD_STRUCT, "(top level)"},
    {"heap longer than the file", [](auto &f, auto &b) { PutU32(f, b.heap(), b.words() * 4 + 4); },
     E_Y7OLD_STRUCT, "(file size)"},
    // The string table is looked up through the directory.
    {"directory offset below 4", [](auto &f, auto &) { PutU64(f, 48, 0); }, E_Y7OLD_STRUCT, "(strings)"},
    {"directory beyond the heap", [](auto &f, auto &) { PutU64(f, 56, 1u << 20); }, E_Y7OLD_STRUCT, "(strings)"},
    {"directory extent wraps", [](auto &f, auto &) { PutU64(f, 48, ~uint64_t{0} - 7); PutU64(f, 56, 16); },
     E_Y7OLD_STRUCT, "(strings)"},
    {"no string table", [](auto &f, auto &b) { PutU32(f, b.slot(0) + 4, 0); }, E_Y7OLD_STRUCT, "(strings)"},
    {"string table beyond the heap",
     [](auto &f, auto &b) { PutU32(f, b.slot(0) + 20, b.words() * 4 - 4); PutU32(f, b.slot(0) + 20 + b.offsize(), 8); },
     E_Y7OLD_STRUCT, "(strings)"},
    {"string table at offset 0",
     [](auto &f, auto &b) { PutU32(f, b.slot(0) + 20, 0); if (b.offsize() == 8) PutU32(f, b.slot(0) + 24, 0); },
     E_Y7OLD_STRUCT, "(strings)"},
    {"file references beyond the heap",
     [](auto &f, auto &b) {
       // Only the type of boxA's slot is changed, not its name, and the expected detail is still
       // "(file ref)". The file-reference object is thus recognised by type.
       PutU32(f, b.slot(1) + 4, static_cast<uint32_t>(Y7TypeFileref));
       // The size field follows the offset, at slot byte 24 or 28. The size set here equals the
       // whole heap, and since the object's offset is above zero, its end falls outside.
       PutU32(f, b.slot(1) + 20 + b.offsize(), b.words() * 4);
     },
     E_Y7OLD_STRUCT, "(file ref)"},
};

// What the error stack says for each code a damaged file gives.
std::string MessageOf(int status) {
  // The texts are spelled out here and not taken from the registered tables, so a wrong
  // registration shows up as a mismatch. A status outside the list gives "?".
  switch (status) {
    case E_Y7OLD_HDR: return "inconsistent file header data";
    case E_Y7OLD_HDRIO: return "file header i/o error";
    case E_Y7OLD_STRUCT: return "corrupted file structure";
    case E_Y7OLD_SUPPORT: return "unsupported feature";
    default: return "?";
  }
}

TEST(ContainerOpen, DamagedFiles) {
  RegisterTables();
  // These are offset sizes 8 and 4 behind a 64-byte header, and offset size 8 behind the odd
  // 65-byte one.
  for (Layout l : {kLayouts[0], kLayouts[1], kLayouts[4]}) {
    for (const Damage &d : kDamages) {
      SCOPED_TRACE(testing::Message() << d.what << ", offsize " << int{l.offsize} << " hdrsize " << int{l.hdrsize});
      Builder b = Sample(l);
      // Each row needs its own build because the damage is applied in place; b still holds the
      // positions of the undamaged file.
      std::vector<uint8_t> f = b.Build();
      d.apply(f, b);
      Opened c(f);
      EXPECT_EQ(c.status(), d.status) << std::hex << c.status();
      EXPECT_EQ(Message(static_cast<uint32_t>(c.status())), MessageOf(d.status));
      // A missing detail is a null pointer, which has to be compared as a pointer and must not
      // reach the string comparison or be taken for empty text.
      if (d.detail == nullptr) {
        EXPECT_EQ(c.detail(), nullptr) << c.detail();
      } else {
        ASSERT_NE(c.detail(), nullptr);
        EXPECT_STREQ(c.detail(), d.detail);
      }
    }
  }
}

TEST(ContainerOpen, SmallestHeapAndLowBitsOfWordZero) {
  // A file exactly header + 16 bytes with word 0 = 16 (or 0x13) passes the
  // size checks and then fails for want of a directory.
  for (uint32_t word0 : {16u, 0x13u}) {
    std::vector<uint8_t> f = Sample(kLayouts[0]).Build();
    f.resize(64 + 16);
    PutU32(f, 64, word0);
    // The directory covers heap bytes 4 to 15 and so ends exactly at the heap's end. Its 12 bytes
    // cannot hold a slot, whose offset field alone begins at byte 20.
    PutU64(f, 48, 4);
    PutU64(f, 56, 12);
    Opened c(f);
    // Both values give 16: 0x13 is 19, and dropping its two low bits leaves 16.
    EXPECT_EQ(c.state()->top.size, 16u);
    EXPECT_EQ(c.status(), E_Y7OLD_STRUCT);
    EXPECT_STREQ(c.detail(), "(strings)");
  }
}

TEST(ContainerOpen, FileReferenceObjectFound) {
  Builder b;
  // The entries are filled with 0xff and the open still succeeds, so at this stage the extent of
  // the object counts and not what its entries say.
  Object refs{".fileref", Y7TypeFileref, Y7RefEntrySize, 0, std::vector<uint8_t>(2 * Y7RefEntrySize, 0xff)};
  b.Add(Box("boxA", 0, 1, {1})).Add(refs);
  Opened c(b.Build());
  ASSERT_EQ(c.status(), 0);
  EXPECT_EQ(c.state()->ref.size, 2u * Y7RefEntrySize);
}

TEST(ContainerFormat, ErrorTables) {
  struct Row {
    uint32_t code;
    const char *message;
  };
  const Row rows[] = {
      {E_Y7OLD, "internal error (y7old)"},
      {E_Y7OLD_HDR, "inconsistent file header data"},
      {E_Y7OLD_STRUCT, "corrupted file structure"},
      {E_Y7OLD_SUPPORT, "unsupported feature"},
      {E_Y7OLD_OBJTYPE, "object type does not match"},
      {E_Y7OLD_IMGIO, "image i/o error"},
      {E_STRTAB_NOTFOUND, "string not found"},
      {E_STRTAB_FOUND, "string already exists"},
      {E_MEMMAN, "internal error (memman)"},
      {E_MEMMAN_FREE, "memory deallocation failure"},
      {E_TRFLIST_DATA, "insufficient number of data items"},
      {E_TRFLIST_COMPAT, "incompatible data sets"},
  };
  // Message registers the tables itself, so this test also works when run alone.
  for (const Row &r : rows) EXPECT_EQ(Message(r.code), r.message) << std::hex << r.code;
  EXPECT_EQ(std::string(Y7oldModule.name) + Y7oldModule.version, "y7old1.0.274");
  EXPECT_STREQ(MemmanModule.builddate, "201406222048");
}

TEST(ContainerFormat, HeaderInitPassesItsOwnCheck) {
  Y7Header h;
  Y7HdrInit(&h);
  const char *detail = nullptr;
  EXPECT_EQ(Y7HdrCheck(&h, &detail), 0);
  EXPECT_EQ(Y7HdrVersion(&h), 101u);
  // The offset needs more than 32 bits, so losing its upper half would show in the value read
  // back.
  Y7HdrDirSet(0x123456789a, 77, &h);
  uint64_t off = 0, size = 0;
  Y7HdrDirGet(&h, &off, &size);
  EXPECT_EQ(off, 0x123456789au);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(&h)[48], 0x9a);  // little-endian in the file image
}

TEST(ContainerFormat, SlotCodecsForBothOffsetSizes) {
  const Y7DirEntry e{7, Y7TypeCoo, 64, 8, 0, 0x1234, 0x5678};
  for (uint64_t s : {4u, 8u}) {
    // Sized for the larger form: 20 bytes of fixed fields, then an 8-byte offset and an 8-byte
    // size.
    uint8_t buf[36] = {};
    Y7DirEntryEncode(s, &e, buf);
    Y7DirEntry d;
    Y7DirEntryDecode(s, buf, &d);
    EXPECT_EQ(d.nameid, e.nameid);
    EXPECT_EQ(d.type, e.type);
    EXPECT_EQ(d.elemsize, e.elemsize);
    EXPECT_EQ(d.metasize, e.metasize);
    EXPECT_EQ(d.offset, e.offset);
    EXPECT_EQ(d.size, e.size);
    // This is byte 24 or 28, holding the low byte of 0x5678.
    EXPECT_EQ(buf[20 + s], 0x78);  // size follows the offset
  }
  Y7DirEntry f;
  Y7DirEntryFree(&f);
  uint8_t buf[28];
  Y7DirEntryEncode(4, &f, buf);
  // In the 4-byte form, the offset field of a free slot is all ones.
  EXPECT_EQ(y7::oldtest::GetU32({buf, buf + 28}, 20), 0xffffffffu);
}

TEST(ContainerFormat, TimeIsHighWordFirst) {
  const uint64_t t = 0x1122334455667788u;
  uint8_t buf[8];
  EXPECT_EQ(Y7PackTime(1, &t, buf), buf + 8);
  // The high word 0x11223344 comes first and the low word 0x55667788 second, each with its own
  // bytes in little-endian order. The whole is therefore not a plain little-endian 64-bit number.
  const uint8_t want[8] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(std::memcmp(buf, want, 8), 0);
  uint64_t back = 0;
  Y7UnpackTime(1, buf, &back);
  EXPECT_EQ(back, t);
}

TEST(ContainerFormat, CooRecordOfDimTwoIs64Bytes) {
  // The values are exactly representable in binary, so the round trip can be compared with plain
  // equality.
  Y7CooRecord r{3, 9, {1.5, -2, 0.25, 4}, {10, -20}, Y7_SCORE_UNDEFINED};
  uint8_t buf[1 + 64 + 1] = {};
  const uint32_t dim = 2;
  // At an odd address, as records are in a heap behind a 65-byte header.
  EXPECT_EQ(Y7CooRecordEncode(&dim, &r, buf + 1), buf + 65);
  EXPECT_EQ(Y7CooRecordSize(2), 64u);
  Y7CooRecord d;
  EXPECT_EQ(Y7CooRecordDecode(&dim, buf + 1, &d), buf + 65);
  EXPECT_EQ(d.box, 3u);
  EXPECT_EQ(d.pos, 9u);
  EXPECT_EQ(d.A[2], 0.25);
  EXPECT_EQ(d.b[1], -20);
  // This bit pattern is the most negative finite double, not a NaN, so an equality test works on
  // it.
  EXPECT_EQ(d.score, Y7_SCORE_UNDEFINED);
  // The score fills the last 8 bytes of the record, which are buf[57] to buf[64] because of the
  // one-byte shift.
  EXPECT_EQ(buf[64], 0xff);  // score bit pattern 0xffefffffffffffff, high byte last
  EXPECT_EQ(buf[63], 0xef);
}

TEST(ContainerFormatDeath, OffsetSizeOutsideFourAndEight) {
  uint8_t buf[64] = {};
  Y7DirEntry e;
  // The call is expected to end the process with code 1. EXPECT_EXIT runs it in a child process,
  // so the test program itself carries on.
  EXPECT_EXIT(Y7DirEntryDecode(6, buf, &e), testing::ExitedWithCode(1), "");
}

}  // namespace
