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

// The line text of a message: bytes that are not text escaped (UTF-8
// characters and tabs kept), a long line cut to a stretch around the column.
TEST_F(ParseTest, TheLineTextIsCutAroundTheColumnAndEscaped) {
  const std::string long_line = std::string(2000000, 'a') + "XYZ" + std::string(3000000, 'b');
  const struct {
    std::string line;
    uint64_t column;
    std::string shown;
  } cases[] = {
      {"x: 1\x01 y\x7f", 5, "x: 1\\x01 y\\x7f"},
      {"s: \"\xc2\xb5m\tok\"", 1, "s: \"\xc2\xb5m\tok\""},
      {"\xff\xfe \xc2 \xe2\x82 \xed\xa0\x80 \x1b[2J", 1, "\\xff\\xfe \\xc2 \\xe2\\x82 \\xed\\xa0\\x80 \\x1b[2J"},
      {std::string(160, 'c'), 160, std::string(160, 'c')},
      {long_line, 1, std::string(160, 'a') + "..."},
      {long_line, 2000002, "..." + std::string(79, 'a') + "XYZ" + std::string(78, 'b') + "..."},
      {long_line, long_line.size(), "..." + std::string(160, 'b')},
      {long_line, long_line.size() + 5, "..." + std::string(160, 'b')},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.column);
    ParseContext c;
    ASSERT_EQ(ParseInit(&c, nullptr), 0);
    c.text = strdup(k.line.c_str());
    c.line = 1;
    ParseError(&c, ParseLoc{1, k.column}, E_CORE_SCAN_CHAR);
    ParseFinal(&c);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"invalid character, stdin line 1 column " +
                                                       std::to_string(k.column) + ": " + k.shown});
  }
}

// Characters that are not text inside a comment are no error of their own,
// but count toward the bound that ends an input of invalid characters; the
// error then says where the comment was opened.
TEST_F(ParseTest, InvalidCharactersInAComment) {
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, nullptr), 0);
  c.text = strdup("(* ");
  c.line = 2;
  c.comment_line = 2;
  c.comment_column = 1;
  uint64_t column = 4;
  EXPECT_EQ(ParseInvalid(&c, ParseLoc{2, 3}, E_CORE_SCAN_CTRL, nullptr), 0);  // one outside, first error
  c.status = 0;  // as if that one had not been an error: the count stays
  TakeMessages();
  while (ParseInvalidInComment(&c, ParseLoc{2, column}, E_CORE_SCAN_CTRL) == 0) {
    EXPECT_EQ(c.status, 0u);
    ++column;
  }
  EXPECT_EQ(column, 1002u);  // 999 of them with the one outside
  EXPECT_NE(ParseGaveUp(&c), 0);
  ParseFinal(&c);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"control character, stdin line 2 column 1002, in the comment "
                                                     "opened at line 2 column 1; the input is not text: (* "});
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
