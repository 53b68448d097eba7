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
      // Printable UTF-8 stays readable; characters that do not show, or
      // show as a blank that is none, are escaped: a byte-order mark, a
      // no-break space, a zero-width space, a C1 control.
      {"s: \"Gr\xc3\xb6\xc3\x9f\xc3\xa9 \xe2\x82\xac\"", 1, "s: \"Gr\xc3\xb6\xc3\x9f\xc3\xa9 \xe2\x82\xac\""},
      {"\xef\xbb\xbf" "a: 1", 1, "\\xef\\xbb\\xbfa: 1"},
      {"size: {64,\xc2\xa0" "64, 32}", 11, "size: {64,\\xc2\\xa064, 32}"},
      {"a\xe2\x80\x8b" "b \xc2\x85", 2, "a\\xe2\\x80\\x8bb \\xc2\\x85"},
      // Both ends of the C1 controls, U+0080 and U+009F.
      {"a\xc2\x80" "b \xc2\x9f", 1, "a\\xc2\\x80b \\xc2\\x9f"},
      // Overlong forms are no UTF-8: the lowest two-byte lead is 0xc2.
      {"a\xc0\x80" "b \xc1\xbf \xe0\x80\x80 \xf0\x80\x80\x80", 1,
       "a\\xc0\\x80b \\xc1\\xbf \\xe0\\x80\\x80 \\xf0\\x80\\x80\\x80"},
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

// The scanners' input: a read ends at a line's end, the line read is kept
// as the text for messages and the one before it that was not blank as the
// previous text; a line longer than the bytes kept shows no text for a
// column beyond them.
TEST_F(ParseTest, TheReaderKeepsTheLinesItReads) {
  y7::test::TempDir dir;
  const std::string path = (dir / "p.txt").string();
  const std::string long_line = std::string(PARSE_KEPT_BYTES + 100, 'x');
  y7::test::WriteFile(path, "a: 1\n \t\nb: ?\n" + long_line + "\n");
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, path.c_str()), 0);
  char buffer[16];
  EXPECT_EQ(ParseRead(&c, buffer, sizeof buffer, "a word"), 5);
  EXPECT_EQ(std::string(buffer, 5), "a: 1\n");
  EXPECT_STREQ(ParseLineText(&c, 1), "a: 1");
  EXPECT_EQ(ParseRead(&c, buffer, sizeof buffer, "a word"), 3);  // the blank line
  EXPECT_EQ(ParseRead(&c, buffer, 2, "a word"), 2);  // part of a line
  EXPECT_EQ(ParseRead(&c, buffer, sizeof buffer, "a word"), 3);
  // The blank line is not kept: line 1 stays the previous one.
  EXPECT_STREQ(ParseLineText(&c, 1), "a: 1");
  EXPECT_EQ(ParseLineText(&c, 2), nullptr);
  EXPECT_STREQ(ParseLineText(&c, 3), "b: ?");
  c.line = 3;
  ParseError(&c, ParseLoc{1, 4}, E_CORE_SCAN_SYNTAX);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"syntax error, " + path + " line 1 column 4: a: 1"});
  for (uint64_t total = 0; total < long_line.size() + 1;) {
    const int64_t n = ParseRead(&c, buffer, sizeof buffer, "a word");
    ASSERT_GT(n, 0);
    total += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(ParseRead(&c, buffer, sizeof buffer, "a word"), 0);  // the end
  EXPECT_EQ(std::strlen(ParseLineText(&c, 4)), size_t{PARSE_KEPT_BYTES});
  const struct {
    uint64_t column;
    std::string message;
  } cases[] = {
      {PARSE_KEPT_BYTES - 10, "invalid character, " + path + " line 4 column " + std::to_string(PARSE_KEPT_BYTES - 10) +
                                  ": ..." + std::string(160, 'x') + "..."},
      {PARSE_KEPT_BYTES + 50, "invalid character, " + path + " line 4 column " + std::to_string(PARSE_KEPT_BYTES + 50)},
  };
  for (const auto &k : cases) {
    c.status = 0;
    ParseError(&c, ParseLoc{4, k.column}, E_CORE_SCAN_CHAR);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{k.message});
  }
  ParseFinal(&c);
}

// A match that runs on for the longest token without end is cut: the read
// answers the end of the input, the error says what ran on and where it
// began, and the scan has given up.
TEST_F(ParseTest, ATokenWithoutEndIsCut) {
  y7::test::TempDir dir;
  const std::string path = (dir / "p.txt").string();
  y7::test::WriteFile(path, "a: " + std::string(3 * PARSE_LONGEST_TOKEN, 'b'));
  ParseContext c;
  ASSERT_EQ(ParseInit(&c, path.c_str()), 0);
  std::vector<char> buffer(4096);
  c.line = 1;
  c.column = 1;
  c.length = 3;  // as a scanner stands after "a: " with a match open from column 4
  uint64_t total = 0;
  for (int64_t n; (n = ParseRead(&c, buffer.data(), buffer.size(), "a word")) > 0;) total += static_cast<uint64_t>(n);
  // Cut at the first read after the match has run on that far.
  EXPECT_EQ(total, (3 + uint64_t{PARSE_LONGEST_TOKEN} + 4095) / 4096 * 4096);
  EXPECT_NE(ParseGaveUp(&c), 0);
  ParseFinal(&c);
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"syntax error, " + path +
                                                     " line 1 column 4, a word of more than 65536 bytes: a: " +
                                                     std::string(157, 'b') + "..."});
}

// The bytes of a string: those that are not text count toward the bound,
// each at its column, a C1 control as a control character and a byte that
// is not UTF-8 as an invalid one.
TEST_F(ParseTest, BytesThatAreNotTextInAString) {
  const struct {
    std::string text;
    uint64_t column;
    std::string message;
  } cases[] = {
      // Two counted by the first call, at columns 2 and 3.
      {"\"" + std::string(2000, '\x01') + "\"", 999, "control character"},
      {"\"\xc3\xa9" + std::string(2000, '\xff') + "\"", 1003, "invalid character"},
      {"\"" + std::string(1000, 'x') + std::string(2000, '\x85') + "\"", 2001, "invalid character"},
      // A C1 control counts as its two bytes.
      {"\"" + std::string(1000, 'x') + "\xc2\x85\xc2\x85" + std::string(2000, '\x02') + "\"", 2001, "control character"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.message);
    ParseContext c;
    ASSERT_EQ(ParseInit(&c, nullptr), 0);
    EXPECT_EQ(ParseNotText(&c, ParseLoc{1, 1}, k.text.data(), 3, "in a string"), 0);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(ParseNotText(&c, ParseLoc{7, 1}, k.text.data(), k.text.size(), "in a string"), 1);
    ParseFinal(&c);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{k.message + ", stdin line 7 column " +
                                                       std::to_string(k.column) + ", in a string; the input is not text"});
  }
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
