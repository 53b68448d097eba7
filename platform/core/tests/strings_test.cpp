// Concatenation, string tables, date formatting and the message log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "y7/core.h"

namespace {

// The closing nullptr ends the argument list. The result is allocated and belongs to the caller,
// who frees it, even when it is an empty string.
TEST(StringConcat, JoinsPieces) {
  char *s = StringConcat("seriesreg", " - ", "title", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "seriesreg - title");
  free(s);
  char *e = StringConcat("", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  free(e);
}

TEST(StringTable, InsertLookupDupAndOffsetsThatSurviveGrowth) {
  StringTable *t = nullptr;
  EXPECT_EQ(StringTableSize(t), 0u);
  EXPECT_EQ(StringTableLookup(t, "a", nullptr), E_CORE_STRTAB_NOTFOUND);
  uint64_t first = 99, again = 98;
  // The table is passed by address because the first insert creates it: a NULL pointer stands for
  // an empty table.
  ASSERT_EQ(StringTableInsert(&t, "section", &first), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(StringTableInsert(&t, "section", &again), E_CORE_STRTAB_EXISTS);
  EXPECT_EQ(again, first);
  // Offsets are kept rather than pointers, as the pool may move while 500 more strings go in; an
  // offset is added to the current pool when the string is read.
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 500; ++i) {
    uint64_t off;
    ASSERT_EQ(StringTableInsert(&t, ("name" + std::to_string(i)).c_str(), &off), 0);
    offsets.push_back(off);
  }
  uint64_t empty;
  ASSERT_EQ(StringTableInsert(&t, "", &empty), 0);
  EXPECT_STREQ(t->pool + first, "section");
  EXPECT_STREQ(t->pool + offsets[321], "name321");
  uint64_t found;
  ASSERT_EQ(StringTableLookup(t, "name321", &found), 0);
  EXPECT_EQ(found, offsets[321]);
  ASSERT_EQ(StringTableLookup(t, "", &found), 0);
  EXPECT_EQ(found, empty);
  // All 500 names begin with "name", but only a whole entry counts as found.
  EXPECT_EQ(StringTableLookup(t, "name", &found), E_CORE_STRTAB_NOTFOUND);
  StringTable *copy = nullptr;
  ASSERT_EQ(StringTableDup(t, &copy), 0);
  EXPECT_EQ(StringTableSize(copy), StringTableSize(t));
  StringTableFree(&t);
  EXPECT_EQ(t, nullptr);
  // Read after the original has been freed, so the copy must own its strings.
  EXPECT_STREQ(copy->pool + offsets[7], "name7");
  StringTableFree(&copy);
  StringTableFree(&copy);  // NULL allowed
  ASSERT_EQ(StringTableDup(nullptr, &copy), 0);
  EXPECT_EQ(copy, nullptr);
}

class DateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    // Copied because the setenv below may invalidate what getenv returned. had_ keeps an unset TZ
    // apart from an empty one, so TearDown can restore either.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(DateTime, FormatsFitsAndRefuses) {
  // 2015-11-12 11:42:07.254 UTC
  const uint64_t t = (uint64_t{1447328527} << 32) | (254000 + 1);
  char buf[32];
  uint64_t room = sizeof buf;
  StringFormatDateTime(&t, ". : 0", &room, buf);
  EXPECT_EQ(room, 19u);
  EXPECT_STREQ(buf, "2015.11.12 11:42:07");
  room = sizeof buf;
  // The low half of t is microseconds plus one, so 254001 means .254 and two digits give .25. On
  // entry room is the space, on return the length without the NUL.
  StringFormatDateTime(&t, ". :.2", &room, buf);
  EXPECT_EQ(room, 22u);
  EXPECT_STREQ(buf, "2015.11.12 11:42:07.25");
  // Exactly the width: written without a NUL.
  std::memset(buf, '#', sizeof buf);
  room = 19;
  StringFormatDateTime(&t, "-T:  ", &room, buf);
  EXPECT_EQ(room, 19u);
  // Twenty characters are compared, one past the 19 written, to show that the byte behind the text
  // keeps its "#".
  EXPECT_EQ(std::string(buf, 20), "2015-11-12T11:42:07#");
  // Too small: nothing written.
  std::memset(buf, '#', sizeof buf);
  room = 18;
  StringFormatDateTime(&t, ". : 0", &room, buf);
  EXPECT_EQ(room, 0u);
  EXPECT_EQ(buf[0], '#');
  const uint64_t zero = 0;
  room = sizeof buf;
  // A time of zero is not formatted, although there is room enough.
  StringFormatDateTime(&zero, ". : 0", &room, buf);
  EXPECT_EQ(room, 0u);
}

TEST(MessageLog, PiecesAndFormatsMixWithinOneMessage) {
  testing::internal::CaptureStderr();
  MessageStringBegin("a.b", " =", nullptr);
  MessageFormatPrint(" %.3f", 1.5);
  MessageStringPrint(" {", nullptr);
  MessageStringEnd("\n", nullptr);
  MessageString("extracting projections...", "\n", nullptr);
  MessageFormatBegin("%s  it %2lu ", "fit", 3ul);
  MessageFormatPrint(" not comp");
  MessageFormatBegin("%s\n", "next");  // the open message is written as it stands
  MessageStringEnd("", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "a.b = 1.500 {\nextracting projections...\nfit  it  3  not compnext\n");
}

// The observer sees each message whole as it goes to standard error, an
// unfinished one when the next begins; it may write messages itself, and
// once removed it sees nothing.
TEST(MessageLog, ObserverSeesEveryWrittenMessage) {
  struct Seen {
    std::vector<std::string> texts;
  } seen;
  MessageObserver observer = [](const char *text, void *data) {
    auto *s = static_cast<Seen *>(data);
    s->texts.emplace_back(text);
    // Writing from inside the observer calls it again. The text is added first, so the nested call
    // finds two entries and does not write a third message.
    if (s->texts.size() == 1) MessageString("from the observer\n", nullptr);
  };
  testing::internal::CaptureStderr();
  MessageObserve(observer, &seen);
  MessageString("p: s.tlt is newer", "\n", nullptr);
  MessageStringBegin("a", nullptr);
  MessageFormatPrint(" %d", 7);
  MessageFormatBegin("b%s", "\n");
  MessageStringEnd("", nullptr);
  // Removed while seen still exists, since the observer was given its address.
  MessageObserve(nullptr, nullptr);
  MessageString("unseen\n", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p: s.tlt is newer\nfrom the observer\na 7b\nunseen\n");
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"p: s.tlt is newer\n", "from the observer\n", "a 7", "b\n"}));
}

}  // namespace
