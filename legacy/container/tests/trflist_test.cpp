// Transformation-list and index-list text files.
#include <gtest/gtest.h>

#include <string>

#include "builder.h"
#include "y7/testsupport.h"
#include "y7old/trflist.h"

using namespace y7::oldtest;

namespace {

// The callback is a lambda without captures, so it can be handed over as a plain function pointer;
// the target string travels through the void pointer given to ExceptionReport. The callback is
// removed again before the string is returned, so no later report uses it.
std::string Pending() {
  std::string out;
  ExceptionReportRegister([](uint32_t, uint64_t, const char *m, void *d) { *static_cast<std::string *>(d) += m; });
  ExceptionReport(&out);
  ExceptionReportRegister(nullptr);
  return out;
}

TEST(TrflistRead, DimTwoLines) {
  RegisterTables();
  y7::test::TempDir dir;
  // With dim 2 a line holds a name, 2 coordinates and 2 x 3 = 6 values. The second line mixes a
  // tab, double spaces and an exponent to show that the separators may vary.
  y7::test::WriteFile(dir / "t.txt", "boxA 3 -4 1.5 2.5 1 0 0 1\nboxB\t7 8  0 0  0.5 -1 1 2e1\n");
  Trflist l;
  TrflistRead(&l, (dir / "t.txt").c_str(), 2);
  ASSERT_EQ(l.count, 2u) << Pending();
  EXPECT_EQ(l.dim, 2u);
  EXPECT_STREQ(l.names[0], "boxA");
  EXPECT_STREQ(l.names[1], "boxB");
  // Coordinates lie in one flat array, record i from i * dim: index 1 is the second of boxA, index
  // 2 the first of boxB.
  EXPECT_EQ(l.positions[1], -4);
  EXPECT_EQ(l.positions[2], 7);
  EXPECT_EQ(l.values[0], 1.5);
  // The values of the second record start at 6, and its sixth is 2e1.
  EXPECT_EQ(l.values[6 + 5], 20.0);
  TrflistFree(&l);
  EXPECT_EQ(l.names, nullptr);
  EXPECT_EQ(l.count, 0u);
}

TEST(TrflistRead, Failures) {
  RegisterTables();
  struct Case {
    const char *what;
    const char *text;
    uint64_t dim;
    uint32_t code;
    // A null message means that only the code is compared.
    const char *message;
  };
  const Case cases[] = {
      {"too few values", "a 1 2 1 2 3 4 5 6\nb 1 2 1 2 3\n", 2, E_TRFLIST_DATA,
       "insufficient number of data items at line 2"},
      {"too few coordinates", "a 1\n", 2, E_TRFLIST_DATA, "insufficient number of data items at line 1"},
      {"no white space after the name", "abc\n", 1, E_TRFLIST_DATA, "insufficient number of data items at line 1"},
      {"value out of range", "a 99999999999999999999 1 2\n", 1, 0x401, nullptr},
      {"dim 0", "a 1 1 1\n", 0, E_CORE_ARG, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    y7::test::TempDir dir;
    y7::test::WriteFile(dir / "t.txt", c.text);
    // Errors of the previous case must not be taken for those of this one.
    ExceptionClear();
    Trflist l;
    TrflistRead(&l, (dir / "t.txt").c_str(), c.dim);
    EXPECT_EQ(l.names, nullptr);
    EXPECT_EQ(l.positions, nullptr);
    EXPECT_EQ(l.values, nullptr);
    EXPECT_EQ(l.dim, 0u);
    EXPECT_EQ(ExceptionGet(1), c.code);
    const std::string m = Pending();
    if (c.message != nullptr) {
      EXPECT_EQ(m, c.message);
    }
  }
  ExceptionClear();
  Trflist l;
  TrflistRead(&l, "/nonexistent/t.txt", 2);
  EXPECT_EQ(l.dim, 0u);
  EXPECT_NE(ExceptionGet(1), 0u);
  ExceptionClear();
}

TEST(TrflistReadIndex, CountMustMatch) {
  RegisterTables();
  y7::test::TempDir dir;
  // Five numbers on three lines: the count is of items, not of lines.
  y7::test::WriteFile(dir / "i.txt", "3 1\n4\n1 5\n");
  uint64_t count = 9, *list = nullptr;
  ExceptionClear();
  EXPECT_EQ(TrflistReadIndex((dir / "i.txt").c_str(), 4, &count, &list), E_TRFLIST_COMPAT);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(Pending(), "incompatible data sets");
  ASSERT_EQ(TrflistReadIndex((dir / "i.txt").c_str(), 5, &count, &list), 0);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(list[0], 3u);
  EXPECT_EQ(list[4], 5u);
  // The list belongs to the caller.
  free(list);
}

TEST(TrflistRealloc, OverflowKeepsTheBlock) {
  RegisterTables();
  ExceptionClear();
  uint32_t status = 0;
  void *block = malloc(8);
  // 2^33 times 2^33 is 2^66, too large for 64 bits, so the call gives back the old block before it
  // reaches realloc.
  void *same = TrflistRealloc(&status, block, uint64_t{1} << 33, uint64_t{1} << 33);
  EXPECT_EQ(same, block);
  EXPECT_EQ(status, static_cast<uint32_t>(E_CORE_OVERFLOW));
  // Status is written on failure only, so it has to be cleared before the next call.
  status = 0;
  block = TrflistRealloc(&status, block, 16, 4);
  EXPECT_EQ(status, 0u);
  ASSERT_NE(block, nullptr);
  free(block);
  ExceptionClear();
}

}  // namespace
