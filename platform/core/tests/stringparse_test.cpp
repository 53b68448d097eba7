// The text parsers: every number form, end pointers, "nothing of this kind
// here", ranges, keywords, identifiers, lists and selections.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "y7/strings.h"
#include "y7/exception.h"

namespace {

// One row: the parser, the text, the expected status, the number of
// characters the item takes (where *end must point), and the value.
struct NumCase {
  StringParser parse;
  const char *text;
  int status;
  // For a kRange row this still counts the whole item; for a kNone row it is 0, so the end pointer
  // stays at the start of the text.
  size_t used;
  double value;  // compared after conversion of the stored item
  uint64_t size;
};

// Reads the item back by the type that belongs to the parser. The argument of get is both the type
// tag and the destination of the copy.
double Stored(StringParser p, const unsigned char *buf) {
  auto get = [&](auto v) {
    std::memcpy(&v, buf, sizeof v);
    return static_cast<double>(v);
  };
  if (p == StringParseInt8) return get(int8_t{});
  if (p == StringParseInt16) return get(int16_t{});
  if (p == StringParseInt32) return get(int32_t{});
  if (p == StringParseInt64) return get(int64_t{});
  if (p == StringParseUint8) return get(uint8_t{});
  if (p == StringParseUint16) return get(uint16_t{});
  if (p == StringParseUint32) return get(uint32_t{});
  if (p == StringParseUint64) return get(uint64_t{});
  if (p == StringParseReal32 || p == StringParseImag32) return get(float{});
  if (p == StringParseReal64) return get(double{});
  if (p == StringParseBool) return get(uint8_t{});
  // NAN equals nothing, itself included, so a row whose parser has no branch above fails instead
  // of matching by chance.
  return NAN;
}

// The two refusals differ in the end pointer: kNone leaves it at the start of the text, kRange
// puts it behind the item that was recognised but does not fit.
constexpr int kNone = E_CORE_PARSE_NONE;
constexpr int kRange = E_CORE_PARSE_RANGE;

// Two tests run over these rows, with and without an end pointer. "-7x" gives -7 and two
// characters used in the first, but kNone in the second because the "x" is left over.
const NumCase kNumbers[] = {
    {StringParseInt64, "42", 0, 2, 42, 8},
    {StringParseInt64, "-7x", 0, 2, -7, 8},
    {StringParseInt64, "+7", 0, 2, 7, 8},
    {StringParseInt64, "0x1F", 0, 4, 31, 8},
    {StringParseInt64, "-0x10", 0, 5, -16, 8},
    {StringParseInt64, "0x", 0, 1, 0, 8},  // "0" then "x"
    {StringParseInt64, "007", 0, 3, 7, 8},  // decimal, not octal
    {StringParseInt64, "1.5", 0, 1, 1, 8},
    {StringParseInt64, "-9223372036854775808", 0, 20, -9223372036854775808.0, 8},
    {StringParseInt64, "9223372036854775808", kRange, 19, 0, 0},
    {StringParseInt64, "x", kNone, 0, 0, 0},
    {StringParseInt64, " 5", kNone, 0, 0, 0},  // no leading blanks skipped
    {StringParseInt64, "-", kNone, 0, 0, 0},
    {StringParseInt64, "", kNone, 0, 0, 0},
    {StringParseInt8, "127", 0, 3, 127, 1},
    {StringParseInt8, "-128", 0, 4, -128, 1},
    {StringParseInt8, "128", kRange, 3, 0, 0},
    {StringParseInt16, "-32769", kRange, 6, 0, 0},
    {StringParseInt32, "0x7fffffff", 0, 10, 2147483647, 4},
    {StringParseUint8, "255", 0, 3, 255, 1},
    {StringParseUint8, "256", kRange, 3, 0, 0},
    {StringParseUint16, "0xffff", 0, 6, 65535, 2},
    {StringParseUint32, "4294967296", kRange, 10, 0, 0},
    {StringParseUint64, "18446744073709551615", 0, 20, 18446744073709551615.0, 8},
    {StringParseUint64, "18446744073709551616", kRange, 20, 0, 0},
    {StringParseUint64, "-1", kNone, 0, 0, 0},  // no sign on unsigned kinds
    {StringParseReal64, "1.5e-3", 0, 6, 1.5e-3, 8},
    {StringParseReal64, "-.5", 0, 3, -0.5, 8},
    {StringParseReal64, "2E8", 0, 3, 2e8, 8},
    {StringParseReal64, "1.", 0, 2, 1, 8},
    {StringParseReal64, "1e", 0, 1, 1, 8},
    {StringParseReal64, "1e400", kRange, 5, 0, 0},
    {StringParseReal64, "-inf", 0, 4, -INFINITY, 8},
    {StringParseReal64, "0x1p4", 0, 5, 16, 8},
    {StringParseReal64, ".", kNone, 0, 0, 0},
    {StringParseReal64, "\t1", kNone, 0, 0, 0},
    {StringParseReal32, "0.1", 0, 3, static_cast<double>(0.1f), 4},
    {StringParseReal32, "1e39", kRange, 4, 0, 0},
    {StringParseImag32, "2", 0, 1, 2, 4},
    {StringParseImag32, "2i", 0, 2, 2, 4},
    {StringParseImag32, "-1.5e1i,", 0, 7, -15, 4},
    {StringParseImag32, "i", kNone, 0, 0, 0},
    {StringParseImag32, "1e39i", kRange, 5, 0, 0},  // refused, but the "i" belongs to the item
    {StringParseBool, "true", 0, 4, 1, 1},
    {StringParseBool, "OFF", 0, 3, 0, 1},
    {StringParseBool, "Yes,", 0, 3, 1, 1},
    {StringParseBool, "1", 0, 1, 1, 1},
    {StringParseBool, "0", 0, 1, 0, 1},
    {StringParseBool, "10", kNone, 0, 0, 0},
    {StringParseBool, "onward", kNone, 0, 0, 0},
};

TEST(StringParseNumbers, EveryFormWithEndPointer) {
  for (const NumCase &c : kNumbers) {
    SCOPED_TRACE(c.text);
    alignas(16) unsigned char buf[16] = {};
    uint64_t size = 0;
    const char *end = nullptr;
    int st = c.parse(c.text, &end, buf, &size);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(end, c.text + c.used);
    if (c.status == 0) {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(Stored(c.parse, buf), c.value);
    }
  }
}

TEST(StringParseNumbers, WithoutEndPointerTheWholeTextMustBeTheItem) {
  for (const NumCase &c : kNumbers) {
    SCOPED_TRACE(c.text);
    alignas(16) unsigned char buf[16] = {};
    int st = c.parse(c.text, nullptr, buf, nullptr);
    // Not enough by itself: for the empty text both lengths are 0 and whole is true, yet the
    // answer is kNone, which is why the status is looked at first.
    bool whole = std::strlen(c.text) == c.used;
    if (c.status == 0) EXPECT_EQ(st, whole ? 0 : kNone);
    else if (c.status == kNone) EXPECT_EQ(st, kNone);
    else EXPECT_EQ(st, c.status);
  }
}

TEST(StringParseNumbers, RefusedItemsLeaveTheOutputAlone) {
  int64_t v = 99;
  EXPECT_EQ(StringParseInt64("9223372036854775808", nullptr, &v, nullptr), kRange);
  EXPECT_EQ(v, 99);
  // "12" is a good number, but without an end pointer the "ab" refuses the call. The value must
  // therefore not be stored before the rest of the text has been checked.
  EXPECT_EQ(StringParseInt64("12ab", nullptr, &v, nullptr), kNone);
  EXPECT_EQ(v, 99);
}

TEST(StringParseNumbers, NanIsAcceptedAndTheLocaleDoesNotMatter) {
  double v = 0;
  EXPECT_EQ(StringParseReal64("nan", nullptr, &v, nullptr), 0);
  // Tested apart from the table because a NAN compares unequal even to itself, so the EXPECT_EQ
  // there could not pass.
  EXPECT_TRUE(std::isnan(v));
  // A locale with a decimal comma must not change the syntax.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    // With a comma as decimal sign in force, a parser that follows the locale would stop after "2"
    // and, having no end pointer, return kNone. Where the system lacks this locale, the step is
    // skipped.
    EXPECT_EQ(StringParseReal64("2.5", nullptr, &v, nullptr), 0);
    EXPECT_EQ(v, 2.5);
    std::setlocale(LC_NUMERIC, "C");
  }
}

struct CmplxCase {
  const char *text;
  int status;
  size_t used;
  float re, im;
};

// A sign may start the second part or belong to an exponent: "1-2.5i" splits after the "1", while
// "1e+5i" is one imaginary number. In "1+2" the missing "i" sends the end pointer back to just
// after the "1".
TEST(StringParseCmplx32, RealImaginaryAndBoth) {
  const CmplxCase cases[] = {
      {"3", 0, 1, 3, 0},          {"2i", 0, 2, 0, 2},        {"1+2i", 0, 4, 1, 2},
      {"1-2.5i", 0, 6, 1, -2.5f}, {"-1e1-1e-1i", 0, 10, -10, -0.1f},
      {"1+2", 0, 1, 1, 0},        // no "i": only the real part is the item
      {"1e+5i", 0, 5, 0, 1e5f},   {"x", kNone, 0, 0, 0},
      // Refused items: the end pointer still stands just past the whole item.
      {"1e39i", kRange, 5, 0, 0}, {"1e39+2i", kRange, 7, 0, 0}, {"1+2e39i", kRange, 7, 0, 0},
      {"1e39", kRange, 4, 0, 0},
  };
  for (const CmplxCase &c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to a value no row expects, so a part the text does not mention must be written as 0:
    // "3" has to give {3, 0} and "2i" {0, 2}.
    float z[2] = {-7, -7};
    uint64_t size = 0;
    const char *end = nullptr;
    EXPECT_EQ(StringParseCmplx32(c.text, &end, z, &size), c.status);
    EXPECT_EQ(end, c.text + c.used);
    if (c.status == 0) {
      EXPECT_EQ(size, 8u);
      EXPECT_EQ(z[0], c.re);
      EXPECT_EQ(z[1], c.im);
    }
  }
}

struct RangeCase {
  const char *text;
  StringParser elem;
  int status;
  size_t used;
  // Bits of what was found: 0x1 a lower bound, 0x2 the "..", 0x4 an upper bound. "[..4]" gives
  // 0x6, "[1..]" 0x3, and "[2]" only 0x1, which tells a single value from an open range.
  uint32_t read;
  double lo, hi;  // expected pair after presetting both to -1
};

TEST(StringParseRange, BoundsAndFlags) {
  const RangeCase cases[] = {
      {"[2]", StringParseUint64, 0, 3, 0x1, 2, -1},
      {"[1..4]", StringParseUint64, 0, 6, 0x7, 1, 4},
      {"[..4] Size", StringParseUint64, 0, 5, 0x6, -1, 4},
      {"[1..]", StringParseUint64, 0, 5, 0x3, 1, -1},
      {"[ 1 .. 4 ]", StringParseUint64, 0, 10, 0x7, 1, 4},
      {"[1..]", StringParseReal64, 0, 5, 0x3, 1, -1},  // not "1."
      {"[0.0..]", StringParseReal64, 0, 7, 0x3, 0, -1},
      {"[-1.5..2.5e1]", StringParseReal64, 0, 13, 0x7, -1.5, 25},
      {"[]", StringParseUint64, 0, 2, 0x0, -1, -1},
      {"Size", StringParseUint64, kNone, 0, 0, -1, -1},
      {"[x..4]", StringParseUint64, E_CORE_PARSE_FORMAT, 6, 0, -1, -1},
      {"[1..4", StringParseUint64, E_CORE_PARSE_FORMAT, 5, 0, -1, -1},
      {"[300]", StringParseUint8, kRange, 5, 0, -1, -1},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.text);
    const bool real = c.elem == StringParseReal64;
    const bool small = c.elem == StringParseUint8;
    double dpair[2] = {-1, -1};
    // All bits set stands for "not written", since an unsigned pair cannot hold -1; value() turns
    // it back into -1 for the comparison.
    uint64_t upair[2] = {~0ull, ~0ull};
    uint8_t bpair[2] = {0xff, 0xff};
    void *pair = real ? static_cast<void *>(dpair) : small ? static_cast<void *>(bpair) : static_cast<void *>(upair);
    StringParseRangeParam p = {c.elem, nullptr, 0xdead};
    const char *end = nullptr;
    EXPECT_EQ(StringParseRange(c.text, &end, pair, &p), c.status);
    EXPECT_EQ(end, c.text + c.used);
    if (c.status != 0) continue;
    EXPECT_EQ(p.read, c.read);
    auto value = [&](int i) {
      if (real) return dpair[i];
      return upair[i] == ~0ull ? -1.0 : static_cast<double>(upair[i]);
    };
    EXPECT_EQ(value(0), c.lo);
    EXPECT_EQ(value(1), c.hi);
  }
}

TEST(StringParseKeywordCase, AnyCaseWholeWordsAndExtraCharacters) {
  const char *const words[] = {"Switch", "Size", "Index", "Coord", nullptr};
  StringParseKeywordParam p = {words, nullptr};
  uint64_t index = 99;
  const char *end = nullptr;
  EXPECT_EQ(StringParseKeywordCase("size[..4]", &end, &index, &p), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_STREQ(end, "[..4]");
  EXPECT_EQ(StringParseKeywordCase("COORD", nullptr, &index, &p), 0);
  EXPECT_EQ(index, 3u);
  index = 99;
  // The whole run of letters is compared, so "Size" at the start of "Sizes" is no match, and the
  // refusal leaves index as it was.
  EXPECT_EQ(StringParseKeywordCase("Sizes", &end, &index, &p), kNone);
  EXPECT_STREQ(end, "Sizes");
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(StringParseKeywordCase("Size x", nullptr, &index, &p), kNone);
  EXPECT_EQ(StringParseKeywordCase("[2]", &end, &index, &p), kNone);
  // With extra characters only letters and those form the word.
  StringParseKeywordParam q = {words, "-"};
  EXPECT_EQ(StringParseKeywordCase("index2", &end, &index, &q), 0);
  EXPECT_EQ(index, 2u);
  EXPECT_STREQ(end, "2");
}

TEST(StringParseIdent, LetterThenLettersOrExtra) {
  uint64_t length = 99;
  const char *end = nullptr;
  EXPECT_EQ(StringParseIdent("opt_filepath=1", &end, &length, "_-0123456789"), 0);
  EXPECT_EQ(length, 12u);
  EXPECT_STREQ(end, "=1");
  EXPECT_EQ(StringParseIdent("ab9", &end, &length, nullptr), 0);
  EXPECT_EQ(length, 2u);
  // An extra character cannot come first. Unlike the keyword parser, which leaves index alone,
  // this one sets length to 0 on this refusal.
  EXPECT_EQ(StringParseIdent("_x", &end, &length, "_"), kNone);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(end, "_x");
  EXPECT_EQ(StringParseIdent("ab9", nullptr, &length, nullptr), kNone);
}

TEST(StringParseString, ExactWordNotFollowedByAWordCharacter) {
  const char *end = nullptr;
  EXPECT_EQ(StringParseString("ARG String", &end, nullptr, "ARG"), 0);
  EXPECT_STREQ(end, " String");
  EXPECT_EQ(StringParseString("ARGS", &end, nullptr, "ARG"), kNone);
  EXPECT_STREQ(end, "ARGS");
  EXPECT_EQ(StringParseString("arg", &end, nullptr, "ARG"), kNone);
  EXPECT_EQ(StringParseString("ARG", nullptr, nullptr, "ARG"), 0);
}

TEST(StringParseList, ValuesUpToTheCount) {
  int64_t pos[4] = {};
  // At most 3 values, separated by the character 0x20, a blank; the tab in the text is accepted as
  // well. stored comes back in bytes, hence 24 for three int64 values.
  StringParseListParam p = {StringParseInt64, 3, 0x20, 0};
  const char *text = "1 -2\t3 4.5 6";
  const char *end = nullptr;
  EXPECT_EQ(StringParseList(text, &end, pos, &p), 0);
  EXPECT_EQ(p.stored, 24u);
  EXPECT_EQ(pos[0], 1);
  EXPECT_EQ(pos[1], -2);
  EXPECT_EQ(pos[2], 3);
  EXPECT_STREQ(end, " 4.5 6");
  // The rest, behind the values already read, with its leading blank.
  double values[4] = {};
  StringParseListParam q = {StringParseReal64, 4, 0x20, 0};
  // end is both the text to read and the place for the new end. The text pointer is passed by
  // value, so the call may overwrite end.
  EXPECT_EQ(StringParseList(end, &end, values, &q), 0);
  EXPECT_EQ(q.stored, 16u) << "fewer values than wanted is not an error";
  EXPECT_EQ(values[0], 4.5);
  EXPECT_EQ(values[1], 6.0);
  EXPECT_STREQ(end, "");
  StringParseListParam r = {StringParseInt64, 3, ',', 0};
  EXPECT_EQ(StringParseList("7,8;9", &end, pos, &r), 0);
  EXPECT_EQ(r.stored, 16u);
  EXPECT_STREQ(end, ";9");
  EXPECT_EQ(StringParseList("x", &end, pos, &r), kNone);
  EXPECT_EQ(StringParseList("99999999999999999999", &end, pos, &r), kRange);
}

TEST(StringParseSelection, CountThenFill) {
  const char *text = "1-3, 5 7-9";
  // count goes in as the room for ranges and comes back as the number found. flag[0] asks for the
  // check that ranges ascend without overlap, flag[1] tells whether it failed.
  StringParseSelectionParam p = {~0ull, {1, 0}};
  const char *end = nullptr;
  EXPECT_EQ(StringParseSelection(text, &end, nullptr, &p), 0);
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.flag[1], 0);
  EXPECT_STREQ(end, "");
  std::vector<uint64_t> ranges(2 * p.count);
  // The text is parsed again, now with the count from the first call as the room. A range takes
  // two values, and a single number is stored as both bounds, so 5 becomes 5, 5.
  EXPECT_EQ(StringParseSelection(text, &end, ranges.data(), &p), 0);
  EXPECT_EQ(ranges, (std::vector<uint64_t>{1, 3, 5, 5, 7, 9}));
}

TEST(StringParseSelection, OrderRuleCapacityAndLeftovers) {
  StringParseSelectionParam p = {~0ull, {1, 0}};
  const char *end = nullptr;
  EXPECT_EQ(StringParseSelection("5,3", &end, nullptr, &p), 0);
  EXPECT_EQ(p.flag[1], 1) << "not ascending";
  // Set up afresh because the call before has replaced count, which would otherwise act as the
  // limit here.
  p = {~0ull, {1, 0}};
  EXPECT_EQ(StringParseSelection("1-5 5-6", &end, nullptr, &p), 0);
  EXPECT_EQ(p.flag[1], 1) << "not disjoint";
  p = {~0ull, {0, 0}};
  EXPECT_EQ(StringParseSelection("5,3", &end, nullptr, &p), 0);
  EXPECT_EQ(p.flag[1], 0) << "no rule asked for";
  p = {1, {0, 0}};
  // The room counts even without a destination: two ranges against a count of 1 are refused.
  EXPECT_EQ(StringParseSelection("1,2", &end, nullptr, &p), kRange);
  p = {~0ull, {1, 0}};
  EXPECT_EQ(StringParseSelection("1,2,", &end, nullptr, &p), 0);
  EXPECT_STREQ(end, ",");
  // Bounds that run backwards are a format error, not an order violation to be told in flag[1].
  EXPECT_EQ(StringParseSelection("3-1", &end, nullptr, &p), E_CORE_PARSE_FORMAT);
  EXPECT_EQ(StringParseSelection("all", &end, nullptr, &p), kNone);
  EXPECT_STREQ(end, "all");
}

}  // namespace
