// The error stack inside one process: registration rules, order, texts and
// the report hook.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "y7/exception.h"

namespace {

// Checks the error stack through its public calls: tests register texts, push entries, and compare
// what the report hook receives. Report installs Collect as the hook, lets ExceptionReport deliver
// the pending entries into a Reported, and removes the hook again. The fixture empties the stack
// around each test, but registered texts are not withdrawn, so tests that register use code ranges
// of their own.
struct Reported {
  std::vector<std::pair<uint32_t, std::string>> lines;
  std::vector<uint64_t> index;
};

// data is the pointer given to ExceptionReport. The message is copied into a std::string, so the
// comparison does not depend on how long the hook's argument lives.
void Collect(uint32_t code, uint64_t index, const char *message, void *data) {
  auto *r = static_cast<Reported *>(data);
  r->lines.emplace_back(code, message);
  r->index.push_back(index);
}

// Reports through the hook and gives back what was delivered.
Reported Report() {
  Reported r;
  ExceptionReportRegister(Collect);
  ExceptionReport(&r);
  // Taken out again so that a later report does not call Collect with a data pointer that is no
  // Reported.
  ExceptionReportRegister(nullptr);
  return r;
}

class ExceptionTest : public ::testing::Test {
 protected:
  // ASSERT is used because the tests cannot go on without the core's texts; the stack is cleared
  // afterwards so that each test starts with no entries.
  void SetUp() override {
    ASSERT_EQ(BaseModule.init(nullptr), 0);  // the core's own texts
    ExceptionClear();
  }
  void TearDown() override { ExceptionClear(); }
};

// A row's position gives its code: registered from 0x7300, "first" belongs to 0x7301 and "second"
// to 0x7302.
const ExceptionRow kRows[] = {{"E_T", "internal error (t)"}, {"E_T_ONE", "first"}, {"E_T_TWO", "second"}};

TEST_F(ExceptionTest, RegisterRangesAreEndExclusiveAndTheSameTableMayComeTwice) {
  EXPECT_EQ(ExceptionRegister(kRows, 0x7100, 0x7103), 0u);
  EXPECT_EQ(ExceptionRegister(kRows, 0x7100, 0x7103), 0u);  // idempotent init hooks
  const ExceptionRow same_text[] = {{"E_T", "internal error (t)"}, {"E_T_ONE", "first"}, {"E_T_TWO", "second"}};
  EXPECT_EQ(ExceptionRegister(same_text, 0x7100, 0x7103), 0u);  // a copy of it, too
  // The range covers 0x7102 and 0x7103, and 0x7102 is already taken by the first table.
  EXPECT_EQ(ExceptionRegister(kRows + 1, 0x7102, 0x7104), uint32_t{E_CORE_NOTPOSSIBLE});  // overlap
  EXPECT_EQ(ExceptionRegister(kRows, 0x7103, 0x7104), 0u);  // 0x7103 was outside: end exclusive
  EXPECT_EQ(ExceptionRegister(nullptr, 0x7200, 0x7201), uint32_t{E_CORE_ARG});
  // With an exclusive end, equal bounds make an empty range, which is refused as an argument
  // error.
  EXPECT_EQ(ExceptionRegister(kRows, 0x7200, 0x7200), uint32_t{E_CORE_ARG});
  EXPECT_EQ(ExceptionGet(1), 0u) << "registration pushes nothing";
}

TEST_F(ExceptionTest, EntriesKeepTheirOrderTextsAndDuplicates) {
  ASSERT_EQ(ExceptionRegister(kRows, 0x7300, 0x7303), 0u);
  // Code 0 means success and adds no entry, so ExceptionGet still finds nothing.
  EXPECT_EQ(ExceptionPush(0), 0u);
  EXPECT_EQ(ExceptionGet(1), 0u);
  EXPECT_EQ(ExceptionPush(0x7301), 0x7301u);
  EXPECT_EQ(ExceptionPush(0x7301), 0x7301u);
  EXPECT_EQ(ExceptionPushMsg(0x7302, " (", "a", ", ", "b", ")", nullptr), 0x7302u);
  // Appending extends the newest entry and returns that entry's code.
  EXPECT_EQ(ExceptionAppend(", more"), 0x7302u);
  // No table covers this code, so the report falls back to the code in hexadecimal, followed by
  // the pushed text.
  EXPECT_EQ(ExceptionPushMsg(0x7abcdef0, ": legacy", nullptr), 0x7abcdef0u);
  // Argument 0 asks for the oldest pending entry, 1 for the newest.
  EXPECT_EQ(ExceptionGet(0), 0x7301u);
  EXPECT_EQ(ExceptionGet(1), 0x7abcdef0u);
  Reported r = Report();
  std::vector<std::pair<uint32_t, std::string>> want = {{0x7301, "first"},
                                                        {0x7301, "first"},
                                                        {0x7302, "second (a, b), more"},
                                                        {0x7abcdef0, "error 0x7abcdef0: legacy"}};
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.index, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(ExceptionGet(1), 0u) << "reported entries are no longer pending";
}

TEST_F(ExceptionTest, AppendWithoutEntryMakesAFreeTextEntry) {
  // With nothing pending there is no entry to extend, so one is made under E_CORE_TEXT; the next
  // append then extends it.
  EXPECT_EQ(ExceptionAppend("image size mismatch"), uint32_t{E_CORE_TEXT});
  ExceptionAppend(" (2 files)");
  Reported r = Report();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].first, uint32_t{E_CORE_TEXT});
  EXPECT_EQ(r.lines[0].second, "image size mismatch (2 files)");
}

// The entries pushed after a point get a common text, the earlier ones not.
TEST_F(ExceptionTest, AppendFromAPointReachesEveryLaterEntry) {
  ASSERT_EQ(ExceptionRegister(kRows, 0x7600, 0x7603), 0u);
  ExceptionPush(0x7601);
  // The count before further pushes is also the index of the next entry, which is why it can serve
  // as a mark.
  const uint64_t mark = ExceptionCount();
  EXPECT_EQ(mark, 1u);
  EXPECT_EQ(ExceptionAppendFrom(mark, ", file a"), 0u);  // nothing pushed since
  ExceptionPush(0x7602);
  ExceptionPushMsg(0x7601, ", x", nullptr);
  EXPECT_EQ(ExceptionCount(), 3u);
  // Returns how many entries were extended, here those at index 1 and 2. Entry 0 has the same code
  // as entry 2 but stays as it was: position decides, not code.
  EXPECT_EQ(ExceptionAppendFrom(mark, ", file a"), 2u);
  // A mark beyond the three entries reaches none of them and is not an error.
  EXPECT_EQ(ExceptionAppendFrom(9, ", file b"), 0u);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {0x7601, "first"}, {0x7602, "second, file a"}, {0x7601, "first, x, file a"}};
  EXPECT_EQ(Report().lines, want);
  EXPECT_EQ(ExceptionCount(), 0u);
}

TEST_F(ExceptionTest, PopRemovesTheMostRecentEntry) {
  ExceptionPush(0x7401);
  ExceptionPush(0x7402);
  EXPECT_EQ(ExceptionPop(), 0x7402u);
  EXPECT_EQ(ExceptionGet(1), 0x7401u);
  EXPECT_EQ(ExceptionPop(), 0x7401u);
  // Popping an empty stack gives 0, the same value that stands for no error.
  EXPECT_EQ(ExceptionPop(), 0u);
}

TEST_F(ExceptionTest, TextIsLookedUpWhenReportedNotWhenPushed) {
  // Pushed while 0x7501 has no text yet; the table registered next supplies it, and the report
  // puts the pushed part behind it.
  ExceptionPushMsg(0x7501, " early", nullptr);
  const ExceptionRow rows[] = {{"E_L", "internal error (l)"}, {"E_L_ONE", "late text"}};
  ASSERT_EQ(ExceptionRegister(rows, 0x7500, 0x7502), 0u);
  Reported r = Report();
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].second, "late text early");
}

// A text that came from outside (a file name) is reported with its bytes
// that are not text as \xNN, to the hook (a window's label takes UTF-8 only)
// as to standard error; printable UTF-8 and tabs stay.
TEST_F(ExceptionTest, BytesThatAreNotTextAreReportedEscaped) {
  // 0xff cannot occur in UTF-8, and 0xc3 needs a continuation byte, but a "." follows it.
  ExceptionPushMsg(E_CORE_TEXT, "r\xff\xc3.param", nullptr);
  // The last two bytes are well-formed UTF-8 for a control character, so being valid UTF-8 is not
  // enough to stay unescaped.
  ExceptionPushMsg(E_CORE_TEXT, "a\x1b[2J\nb\r\x7f\xc2\x85", nullptr);
  // The literal is split after \x9f because the "e" would otherwise be read as another hexadecimal
  // digit. The no-break space is escaped although it is valid UTF-8, and a backslash already in
  // the text is passed on as it is.
  ExceptionPushMsg(E_CORE_TEXT, "gr\xc3\xb6\xc3\x9f" "e\t\xe2\x82\xac \xc2\xa0 \\xff", nullptr);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {E_CORE_TEXT, "r\\xff\\xc3.param"},
      {E_CORE_TEXT, "a\\x1b[2J\\x0ab\\x0d\\x7f\\xc2\\x85"},
      {E_CORE_TEXT, "gr\xc3\xb6\xc3\x9f" "e\t\xe2\x82\xac \\xc2\\xa0 \\xff"}};
  EXPECT_EQ(Report().lines, want);
}

TEST_F(ExceptionTest, ClearDropsEverythingUnprinted) {
  ExceptionPush(0x7601);
  ExceptionClear();
  // Asking for the oldest entry also gives 0, so nothing is left at either end of the stack.
  EXPECT_EQ(ExceptionGet(0), 0u);
  EXPECT_TRUE(Report().lines.empty());
}

}  // namespace
