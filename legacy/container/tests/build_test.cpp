// Building Box, Coo and Cls objects: imports of transformation lists (Box
// look-ups per run of names, position search, duplicates), subsets,
// selections by Box, default records, class lists and their limits, and
// that a failed build leaves no object behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builder.h"
#include "images.h"
#include "y7/testsupport.h"
#include "y7old/build.h"
#include "y7old/container.h"

using namespace y7::oldtest;

namespace {

// Boxes A (slot 1), B (slot 2) and C (slot 3, a repeated position) and a Coo
// object "T" (slot 4) of three records, in a container with room to grow.
std::vector<uint8_t> Base() {
  // Records 0 and 2 of T lie in slot 1 (A), record 1 in slot 2 (B), and none in C. The selection
  // test depends on this split.
  Builder b;
  b.Add(Box("A", 0, 2, {0, 1, 2, 3, 4, 5}))
      .Add(Box("B", 0, 2, {-10, -11, 12, 13}))
      .Add(Box("C", 0, 2, {7, 7, 8, 8, 7, 7}))
      .Add(CooObject("T", 2,
                     {{1, 0, {1, 2, 3, 4}, {5, 6}, 0.5}, {2, 1, {0, 1, -1, 0}, {7, 8}}, {1, 2, {9, 8, 7, 6}, {1, 0}}}))
      .FreeTail(4096)
      .DirSpare(8);
  return b.Build();
}

class Build : public ::testing::Test {
 protected:
  // Tables are registered and old errors cleared before the container is opened, so that nothing
  // left by an earlier test affects this one.
  void SetUp() override {
    RegisterTables();
    ExceptionClear();
    c_ = std::make_unique<Opened>(Base());
    ASSERT_EQ(c_->status(), 0);
    // Marks the state as open by hand before it is passed to the Y7Old calls.
    s()->self = s();
    s()->open = true;
  }
  void TearDown() override { ExceptionClear(); }
  Y7State *s() { return c_->state(); }

  // The records of the Coo object named name.
  std::vector<Y7CooRecord> Records(const char *name) {
    uint32_t id = 0, count = 0, st = 0;
    EXPECT_EQ(Y7StrFind(&s()->strtab, name, &id), 0);
    Y7DataObject *o = Y7ObjOpen(id, Y7TypeCoo, &s()->dir, &s()->strtab, Y7CooMetaPack, Y7CooMetaUnpack, &count, &st);
    EXPECT_NE(o, nullptr) << name;
    // The expectation above does not stop the test, so a missing object has to return here before
    // it is used.
    if (!o) return {};
    uint32_t m[2];
    EXPECT_EQ(Y7ObjMetaRead(o, m), 0);
    EXPECT_EQ(m[1], count);
    std::vector<Y7CooRecord> out(count);
    if (count) {
      const auto *p = static_cast<const uint8_t *>(Y7ObjMapElems(o, 0, count, &st));
      // m[0] is the dimension, which the decoder needs to read a record. It returns the start of
      // the next one, so p walks through the mapping.
      for (auto &r : out) p = Y7CooRecordDecode(&m[0], p, &r);
    }
    Y7ObjClose(o);
    return out;
  }
  // Class and flag of every element of the Cls object named name.
  std::vector<uint32_t> ClsElems(const char *name, uint32_t *meta = nullptr) {
    uint32_t id = 0, count = 0, st = 0, m[2] = {0, 0};
    EXPECT_EQ(Y7StrFind(&s()->strtab, name, &id), 0);
    Y7DataObject *o = Y7ObjOpen(id, Y7TypeCls, &s()->dir, &s()->strtab, Y7ClsMetaPack, Y7ClsMetaUnpack, &count, &st);
    EXPECT_NE(o, nullptr) << name;
    if (!o) return {};
    EXPECT_EQ(Y7ObjMetaRead(o, m), 0);
    if (meta) std::memcpy(meta, m, sizeof m);
    // Each element is two words, class then flag: three elements give six numbers.
    std::vector<uint32_t> got(2 * count);
    if (count) Y7UnpackU32(got.size(), static_cast<const uint8_t *>(Y7ObjMapElems(o, 0, count, &st)), got.data());
    Y7ObjClose(o);
    return got;
  }
  // Whether an object carries the name.
  bool Exists(const char *name) {
    uint32_t id = 0, index = 0;
    // A name can be in the string table without any object carrying it, so finding it there is not
    // enough and the directory is searched too.
    if (Y7StrFind(&s()->strtab, name, &id) != 0) return false;
    EXPECT_EQ(Y7DirFindId(&s()->dir, id, &index, nullptr), 0);
    return index != 0xffffffffu;
  }
  // Every call writes the same file, so a list must be read before the next one is made. The
  // returned path has to outlive the use of its c_str(), which it does within a single call
  // expression.
  std::string List(const std::string &text) {
    const auto p = dir_ / "list.txt";
    y7::test::WriteFile(p, text);
    return p.string();
  }

  std::unique_ptr<Opened> c_;
  y7::test::TempDir dir_;
};

// Position and box of every record, then its b and A.
std::vector<std::vector<double>> Flat(const std::vector<Y7CooRecord> &rs, uint32_t dim = 2) {
  std::vector<std::vector<double>> out;
  for (const auto &r : rs) {
    std::vector<double> v{double(r.box), double(r.pos)};
    v.insert(v.end(), r.b, r.b + dim);
    v.insert(v.end(), r.A, r.A + dim * dim);
    v.push_back(r.score);
    out.push_back(v);
  }
  return out;
}

// The score expected in records that are built without one.
constexpr double U = Y7_SCORE_UNDEFINED;

// Coordinates become position numbers: "2 3" is the second pair of A, so position 1, and "4 5" is
// position 2. The records keep the order of the lines, not of the boxes.
TEST_F(Build, ImportRunsOfBoxNames) {
  // A, A, B, A: the second run of A looks its Box up again.
  ASSERT_EQ(Y7OldCooImport(s(), "L",
                           List("A 2 3 1 2 1 0 0 1\nA 0 1 0 0 2 0 0 2\nB 12 13 -1 -2 0 1 1 0\nA 4 5 3 4 1 2 3 4\n")
                               .c_str(),
                           2),
            0);
  EXPECT_EQ(Flat(Records("L")), (std::vector<std::vector<double>>{{1, 1, 1, 2, 1, 0, 0, 1, U},
                                                                    {1, 0, 0, 0, 2, 0, 0, 2, U},
                                                                    {2, 1, -1, -2, 0, 1, 1, 0, U},
                                                                    {1, 2, 3, 4, 1, 2, 3, 4, U}}));
}

// Every case must return its own code and leave no object "L", which also lets all the cases use
// the same name.
TEST_F(Build, ImportFailuresLeaveNoObject) {
  struct Case {
    const char *what, *text;
    int code;
  };
  // C holds 7 7 at positions 0 and 2. Both lines of that case resolve to position 0, so the second
  // is a duplicate even though the Box has another such position.
  const Case cases[] = {
      {"same position twice", "A 2 3 0 0 1 0 0 1\nA 2 3 0 0 1 0 0 1\n", E_Y7OLD_POSDUP},
      {"same position in a later run", "A 2 3 0 0 1 0 0 1\nB 12 13 0 0 1 0 0 1\nA 2 3 0 0 1 0 0 1\n",
       E_Y7OLD_POSDUP},
      {"repeated Box position: the first is taken", "C 7 7 0 0 1 0 0 1\nC 7 7 0 0 1 0 0 1\n", E_Y7OLD_POSDUP},
      {"no such position", "A 2 4 0 0 1 0 0 1\n", E_Y7OLD_POSNOT},
      {"no such Box", "Q 2 3 0 0 1 0 0 1\n", E_STRTAB_NOTFOUND},
      {"a name that is no Box", "T 2 3 0 0 1 0 0 1\n", E_Y7OLD_OBJTYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Y7OldCooImport(s(), "L", List(c.text).c_str(), 2), c.code);
    EXPECT_FALSE(Exists("L"));
  }
  // A Box of another dimension.
  EXPECT_EQ(Y7OldCooImport(s(), "L", List("A 0 1 2 0 0 0 1 0 0 0 1 0 0 0 1\n").c_str(), 3), E_Y7OLD_POSDIM);
  EXPECT_FALSE(Exists("L"));
  // An unreadable list: its error is reported and its code returned.
  EXPECT_EQ(Y7OldCooImport(s(), "L", (dir_ / "absent.txt").c_str(), 2), static_cast<int>(E_CORE_NOTFOUND));
  // An empty error stack shows that the import reported the read error itself instead of leaving
  // it to the caller.
  EXPECT_EQ(ExceptionGet(1), 0u);
  EXPECT_EQ(Y7OldCooImport(s(), "L", nullptr, 2), static_cast<int>(E_CORE_ARG));
}

TEST_F(Build, SubsetAndSelection) {
  // A subset follows the given order and may repeat a record: 2, 0, 2 gives three records, the
  // first and last alike.
  ASSERT_EQ(Y7OldCooSubset(s(), "T", "S", 3, std::vector<uint64_t>{2, 0, 2}.data()), 0);
  const auto t = Flat(Records("T"));
  EXPECT_EQ(Flat(Records("S")), (std::vector<std::vector<double>>{t[2], t[0], t[2]}));
  // T has records 0 to 2, so index 3 is one past the end and the whole subset is refused, valid
  // index 1 included.
  EXPECT_EQ(Y7OldCooSubset(s(), "T", "S2", 2, std::vector<uint64_t>{1, 3}.data()), E_Y7OLD);
  EXPECT_FALSE(Exists("S2"));

  ASSERT_EQ(Y7OldCooSelectBox(s(), "T", "A", "OnlyA"), 0);
  EXPECT_EQ(Flat(Records("OnlyA")), (std::vector<std::vector<double>>{t[0], t[2]}));
  // Without a Box name every record is taken, which makes a plain copy of T.
  ASSERT_EQ(Y7OldCooSelectBox(s(), "T", nullptr, "All"), 0);
  EXPECT_EQ(Flat(Records("All")), t);
  EXPECT_EQ(Y7OldCooSelectBox(s(), "T", "C", "OnlyC"), 0) << "no record of C: nothing to build";
  EXPECT_FALSE(Exists("OnlyC"));
  // T exists but is a Coo object, so it fails on its type; a name that is not in the string table
  // fails on the look-up instead.
  EXPECT_EQ(Y7OldCooSelectBox(s(), "T", "T", "X"), E_Y7OLD_OBJTYPE);
  EXPECT_EQ(Y7OldCooSelectBox(s(), "nope", nullptr, "X"), E_STRTAB_NOTFOUND);

  ASSERT_EQ(Y7OldCooDelete(s(), "All"), 0);
  EXPECT_FALSE(Exists("All"));
  // Deletion checks the type as well, so a Box cannot be removed through the Coo call.
  EXPECT_EQ(Y7OldCooDelete(s(), "A"), E_Y7OLD_OBJTYPE);
}

TEST_F(Build, BoxesAndTheirRecords) {
  uint32_t id = 0;
  ASSERT_EQ(Y7StrIntern(&s()->strtab, "N", &id), 0);
  // The last pair holds the largest and the smallest signed 32-bit values, both of which must be
  // accepted.
  const std::vector<int64_t> coords{-1, 2, 3, 4, 0x7fffffff, -0x80000000LL};
  ASSERT_EQ(Y7BoxCreate(&s()->dir, &s()->strtab, id, 0, 2, coords.data(), 3), 0);
  uint32_t nid = 0;
  ASSERT_EQ(Y7StrIntern(&s()->strtab, "W", &nid), 0);
  // 0x80000000 is one above the largest signed 32-bit value, so creation must fail with an
  // overflow and leave no object.
  const std::vector<int64_t> wide{0, 0x80000000LL};
  EXPECT_EQ(Y7BoxCreate(&s()->dir, &s()->strtab, nid, 0, 2, wide.data(), 1), E_CORE_OVERFLOW);
  EXPECT_FALSE(Exists("W"));

  uint32_t count = 0, st = 0;
  Y7DataObject *box = Y7ObjOpen(id, Y7TypeBox, &s()->dir, &s()->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(count, 3u);
  // Records refer to a Box by its directory index, so it is saved while the Box is still open for
  // use in the expected rows.
  const uint32_t boxindex = box->index;
  uint32_t did = 0;
  ASSERT_EQ(Y7StrIntern(&s()->strtab, "D", &did), 0);
  // With no list given, each of the three positions gets one record with zero b, a unit matrix and
  // an undefined score.
  ASSERT_EQ(Y7CooCreateForBox(&s()->dir, &s()->strtab, did, box, nullptr), 0);
  Y7ObjClose(box);
  const double b = boxindex;
  EXPECT_EQ(Flat(Records("D")), (std::vector<std::vector<double>>{{b, 0, 0, 0, 1, 0, 0, 1, U},
                                                                    {b, 1, 0, 0, 1, 0, 0, 1, U},
                                                                    {b, 2, 0, 0, 1, 0, 0, 1, U}}));

  // Records for listed positions appended to T.
  Trflist list{};
  TrflistRead(&list, List("N 2147483647 -2147483648 1 1 2 0 0 2\nN -1 2 0 0 1 0 0 1\n").c_str(), 2);
  // The result of the read is not looked at, so the count is what shows that both lines arrived.
  ASSERT_EQ(list.count, 2u);
  box = Y7ObjOpen(id, Y7TypeBox, &s()->dir, &s()->strtab, Y7BoxMetaPack, Y7BoxMetaUnpack, &count, &st);
  uint32_t tid = 0;
  ASSERT_EQ(Y7StrFind(&s()->strtab, "T", &tid), 0);
  // T is read before the append, so the comparison also shows that its old records are unchanged
  // and still come first.
  const auto t = Flat(Records("T"));
  ASSERT_EQ(Y7CooAppendBox(&s()->dir, &s()->strtab, tid, box, &list), 0);
  Y7ObjClose(box);
  TrflistFree(&list);
  auto want = t;
  // The list names the third position first and the first one second; the new records keep that
  // order.
  want.push_back({b, 2, 1, 1, 2, 0, 0, 2, U});
  want.push_back({b, 0, 0, 0, 1, 0, 0, 1, U});
  EXPECT_EQ(Flat(Records("T")), want);
}

TEST_F(Build, ClassLists) {
  // An empty flags list stands for a null pointer in the call, and stored is compared only when
  // code is 0.
  struct Case {
    const char *what;
    uint64_t classes;
    std::vector<uint64_t> numbers, flags;
    int code;
    std::vector<uint32_t> stored;  // class, flag per record
  };
  // Numbers from 0 up to and including the class count are valid: with 4 classes, 4 passes and 5
  // fails. Missing flags become 1. The number 2^32 + 1 has a low word of 1, which would pass for 3
  // classes if it were cut to 32 bits before the check. T has three records, so two numbers are
  // refused.
  const Case cases[] = {
      {"default flags", 4, {0, 4, 3}, {}, 0, {0, 1, 4, 0, 3, 1}},
      {"given flags", 4, {1, 1, 2}, {7, 0, 1}, 0, {1, 7, 1, 0, 2, 1}},
      {"above the classes", 4, {0, 5, 1}, {}, E_Y7OLD_CLSNUM, {}},
      {"a class past 32 bits is not its low word", 3, {0, (uint64_t{1} << 32) + 1, 1}, {}, E_Y7OLD_CLSNUM, {}},
      {"count differs", 4, {0, 1}, {}, E_Y7OLD, {}},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own name, so an object from an earlier case cannot be mistaken for one
    // that a failed build left behind.
    const std::string name = "K" + std::to_string(k++);
    const int st = Y7OldClsCreate(s(), "T", name.c_str(), c.classes, c.numbers.size(), c.numbers.data(),
                                  c.flags.empty() ? nullptr : c.flags.data());
    EXPECT_EQ(st, c.code);
    if (c.code != 0) {
      EXPECT_FALSE(Exists(name.c_str())) << "removed again";
      continue;
    }
    uint32_t meta[2] = {0, 0};
    EXPECT_EQ(ClsElems(name.c_str(), meta), c.stored);
    EXPECT_EQ(meta[0], 4u) << "the Coo object's directory index";
    EXPECT_EQ(meta[1], c.classes);
  }

  // From an index list: one class per record.
  ASSERT_EQ(Y7OldClsImport(s(), "T", "F", List("2\n0\n1\n").c_str(), 2), 0);
  // The numbers 2, 0, 1 go to the records in file order, each with the default flag 1.
  EXPECT_EQ(ClsElems("F"), (std::vector<uint32_t>{2, 0, 0, 1, 1, 1}));
  EXPECT_NE(Y7OldClsImport(s(), "T", "G", List("2\n0\n").c_str(), 2), 0) << "one number short";
  EXPECT_EQ(ExceptionGet(1), 0u) << "the read error is reported";
  EXPECT_FALSE(Exists("G"));
}

}  // namespace
