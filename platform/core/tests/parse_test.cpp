// Parse contexts: opening, the first error with its location and line text,
// and the final status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "y7/core.h"
#include "y7/testerrors.h"
#include "y7/testsupport.h"

namespace {

using y7::test::TakeMessages;

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BaseModule.init(nullptr), 0);
    ASSERT_EQ(ParseModule.init(nullptr), 0);
    ExceptionClear();
  }
};

TEST_F(ParseTest, OnlyTheFirstErrorCountsWithTheTextOfItsLine) {
  y7::test::TempDir dir;
  auto path = (dir / "p.txt").string();
  y7::test::WriteFile(path, "a: 1\nb: ?\n");
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, path.c_str()), 0);
  EXPECT_NE(c.input, nullptr);
  // A scanner keeps the current and the previous line; the error names line 1.
  c.prev_text = strdup("a: 1");
  c.prev_line = 1;
  c.text = strdup("b: ?");
  c.line = 2;
  ParseError(&c, ParseLoc{1, 4}, E_CORE_SCAN_SYNTAX);
  ParseError(&c, ParseLoc{2, 4}, E_CORE_SCAN_CHAR);  // ignored: not the first
  EXPECT_EQ(c.status, uint32_t{E_CORE_SCAN_SYNTAX});
  EXPECT_EQ(ParseStatus(&c, 1), E_CORE_SCAN_SYNTAX);
  EXPECT_EQ(ParseFinal(&c), E_CORE_SCAN_SYNTAX);
  EXPECT_EQ(c.text, nullptr);
  EXPECT_EQ(c.input, nullptr);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"syntax error, " + path + " line 1 column 4: a: 1"});
}

TEST_F(ParseTest, ErrorOnTheCurrentLineAndFromStandardInput) {
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, nullptr), 0);
  EXPECT_EQ(c.input, nullptr);
  c.text = strdup("x:1.5e+\r");
  c.line = 3;
  ParseError(&c, ParseLoc{3, 8}, E_CORE_SCAN_CHAR);
  ParseFinal(&c);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"invalid character, stdin line 3 column 8: x:1.5e+"});
}

TEST_F(ParseTest, ANoteFollowsTheLocation) {
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, nullptr), 0);
  c.text = strdup("IMAGE 1");
  c.line = 2;
  ParseErrorNote(&c, ParseLoc{2, 1}, E_CORE_SCAN_SYNTAX, "expected AXIS");
  ParseErrorNote(&c, ParseLoc{2, 7}, E_CORE_SCAN_SYNTAX, "expected more");  // ignored: not the first
  ParseFinal(&c);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"syntax error, stdin line 2 column 1, expected AXIS: IMAGE 1"});
}

TEST_F(ParseTest, AFailedParseWithoutRecordedErrorStillFails) {
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, nullptr), 0);
  EXPECT_EQ(ParseStatus(&c, 0), 0);
  EXPECT_EQ(ExceptionGet(1), 0u);
  EXPECT_EQ(ParseStatus(&c, 1), E_CORE_SCAN_SYNTAX);
  ParseFinal(&c);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"syntax error, unexpected end of input"});
}

// A file that cannot be opened is pushed with the reason and its path; a
// directory would fail only at the scanner's first read, which ends the
// process, so it is refused at the open.
TEST_F(ParseTest, UnopenableFileIsPushedWithReasonAndPath) {
  y7::test::TempDir dir;
  y7::test::WriteFile(dir / "plain", "a: 1\n");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/nonexistent/params.txt", "read failure (file not found), /nonexistent/params.txt"},
      {(dir / "none.param").string(), "read failure (file not found), " + (dir / "none.param").string()},
      {(dir / "plain" / "x").string(), "read failure (not a directory), " + (dir / "plain" / "x").string()},
      {dir.path().string(), "read failure (is a directory), " + dir.path().string()},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.path);
    ParseContext c;
    EXPECT_EQ(ParseInit(&c, k.path.c_str()), E_CORE_READ);
    EXPECT_EQ(c.input, nullptr);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{k.message});
    EXPECT_EQ(ParseFinal(&c), 0);
  }
}

}  // namespace
