// The legacy string module: numbers with their overflow answers, booleans,
// identifiers, keywords, literals, ranges and bounded copies.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "y7legacy/error.h"
#include "y7legacy/str.h"

namespace {

// Calls the legacy string functions directly and checks their return value, the end pointer and
// the outputs they fill, mostly row by row from tables. The number parsers share one signature, so
// NumberCase and the templated Check serve them all, while the other tests bring their own Case
// and loop. Outputs are usually preset to marker values such as 99 or -1, which shows whether a
// call wrote them. Only the locale test touches process-wide state, and it puts the old setting
// back.
template <class T>
struct NumberCase {
  const char *text;
  bool read;
  // Compared only when read is true, as is status; in the other rows both are fillers.
  T value;
  int status;
  const char *rest;  // what follows *end
};

// T must be the type the parser stores: the parser type doesn't mention T, so the compiler won't
// catch a wrong pairing.
template <class T>
void Check(StrValueParser parse, const NumberCase<T> &c) {
  SCOPED_TRACE(c.text);
  T value{};
  T before = value;
  uint64_t size = 99;
  int status = -1;
  const char *end = nullptr;
  // A wrong answer ends this row only, as ASSERT returns from Check and the caller's loop goes on.
  ASSERT_EQ(parse(c.text, &end, &value, &size, &status), c.read);
  EXPECT_STREQ(end, c.rest);
  if (c.read) {
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(size, sizeof(T));
    EXPECT_EQ(status, c.status);
  } else {
    EXPECT_EQ(value, before);
    EXPECT_EQ(size, 99u);
    // Compares the pointers themselves: after a failed read, end must be the start of the input,
    // not just equal text.
    EXPECT_EQ(end, c.text);
  }
}

TEST(LegacyStr, Int64) {
  // Overflow still counts as a read: the value is clamped to the nearer limit, the status tells,
  // and all digits are consumed. So 99999999999999999999x gives INT64_MAX and leaves x.
  const NumberCase<int64_t> cases[] = {
      {"42", true, 42, 0, ""},
      {"+7x", true, 7, 0, "x"},
      {"-0", true, 0, 0, ""},
      {"-9223372036854775808", true, INT64_MIN, 0, ""},
      {"-9223372036854775809", true, INT64_MIN, E_INTOVFL, ""},
      {"9223372036854775807", true, INT64_MAX, 0, ""},
      {"9223372036854775808", true, INT64_MAX, E_INTOVFL, ""},
      {"99999999999999999999x", true, INT64_MAX, E_INTOVFL, "x"},
      {"-99999999999999999999,1", true, INT64_MIN, E_INTOVFL, ",1"},
      {"x", false, 0, 0, "x"},
      {"-", false, 0, 0, "-"},
      {"+-1", false, 0, 0, "+-1"},
      {" 1", false, 0, 0, " 1"},
      {"", false, 0, 0, ""},
  };
  for (const auto &c : cases) Check<int64_t>(StrParseInt64, c);
}

TEST(LegacyStr, SizeAndOffset) {
  // A minus sign is refused rather than wrapped to a large value. Two dots after a number stay
  // unread, which lets a range continue there.
  const NumberCase<uint64_t> cases[] = {
      {"+12", true, 12, 0, ""},
      {"0007]", true, 7, 0, "]"},
      {"18446744073709551615", true, UINT64_MAX, 0, ""},
      {"18446744073709551616", true, UINT64_MAX, E_INTOVFL, ""},
      {"184467440737095516150..", true, UINT64_MAX, E_INTOVFL, ".."},
      {"-1", false, 0, 0, "-1"},
      {"..3", false, 0, 0, "..3"},
  };
  for (StrValueParser p : {StrParseSize, StrParseOffset})
    for (const auto &c : cases) Check<uint64_t>(p, c);
}

TEST(LegacyStr, Reals) {
  const NumberCase<double> doubles[] = {
      {"1.5", true, 1.5, 0, ""},
      {"-2e3,", true, -2000, 0, ","},
      {"1e400", true, HUGE_VAL, E_FLTOVFL, ""},
      {"-1e400", true, -HUGE_VAL, E_FLTOVFL, ""},
      {"1e-400", true, 0, E_FLTUNFL, ""},
      {"1,5", true, 1, 0, ",5"},
      {"abc", false, 0, 0, "abc"},
  };
  for (const auto &c : doubles) Check<double>(StrParseReal64, c);
  // Unlike the 64-bit parser, which answers HUGE_VAL, this one clamps to FLT_MAX. 3.4028234e38
  // rounds to FLT_MAX too, so only status 0 tells it from an overflow.
  const NumberCase<float> floats[] = {
      {"0.25", true, 0.25f, 0, ""},
      {"1e39", true, FLT_MAX, E_FLTOVFL, ""},
      {"-1e39", true, -FLT_MAX, E_FLTOVFL, ""},
      {"1e400", true, FLT_MAX, E_FLTOVFL, ""},
      {"-1e400", true, -FLT_MAX, E_FLTOVFL, ""},
      {"1e-50", true, 0, E_FLTUNFL, ""},
      {"1e-400", true, 0, E_FLTUNFL, ""},
      {"inf", true, FLT_MAX, E_FLTOVFL, ""},
      {"nan", true, -FLT_MAX, E_FLTOVFL, ""},
      {"3.4028234e38", true, FLT_MAX, 0, ""},
      {"z", false, 0, 0, "z"},
  };
  for (const auto &c : floats) Check<float>(StrParseReal32, c);
}

// Reals are read with a decimal point whatever the locale says.
TEST(LegacyStr, RealsIgnoreTheLocale) {
  const char *old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string that old points to.
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  double d = 0;
  float f = 0;
  const char *end = nullptr;
  EXPECT_TRUE(StrParseReal64("2.5", &end, &d, nullptr, nullptr));
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(end, "");
  // In the German locale a comma is the decimal sign, so a locale-bound parser would read 0.5 here
  // instead of stopping after 0.
  EXPECT_TRUE(StrParseReal32("0,5", &end, &f, nullptr, nullptr));
  EXPECT_EQ(f, 0.0f);
  EXPECT_STREQ(end, ",5");
  // Reached even when a check above fails, because those are EXPECTs; an ASSERT would return and
  // leave the German locale set for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(LegacyStr, Bool) {
  struct Case {
    const char *text;
    bool read;
    bool value;
    const char *rest;
  };
  // A word counts only if no letter, digit or underscore follows: y1 and 10 fail, while y, and
  // true. are read up to the punctuation.
  const Case cases[] = {
      {"YES", true, true, ""},   {"no", true, false, ""},   {"n", true, false, ""},   {"Off", true, false, ""},
      {"y,", true, true, ","},   {"1", true, true, ""},     {"0 ", true, false, " "}, {"true.", true, true, "."},
      {"y1", false, false, "y1"}, {"no_", false, false, "no_"}, {"nonsense", false, false, "nonsense"},
      {"maybe", false, false, "maybe"}, {"", false, false, ""}, {"10", false, false, "10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected value, so a parser that reports success without
    // storing anything is caught.
    bool value = !c.value;
    uint64_t size = 0;
    int status = -1;
    const char *end = nullptr;
    ASSERT_EQ(StrParseBool(c.text, &end, &value, &size, &status), c.read);
    EXPECT_STREQ(end, c.rest);
    if (c.read) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(size, 1u);
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(status, E_VAL);
    }
  }
}

TEST(LegacyStr, IdentifiersAndLiterals) {
  const char *extra = "_-0123456789";
  struct Case {
    const char *text;
    const char *extra;
    bool read;
    const char *rest;
  };
  // The first character must be a letter even if extra lists it, so _a and 9a fail. Without extra
  // only letters continue the name, and a_b stops after a.
  const Case cases[] = {
      {"dim", extra, true, ""},     {"dim [1]", extra, true, " [1]"}, {"a_b-9=1", extra, true, "=1"},
      {"a_b", nullptr, true, "_b"}, {"9a", extra, false, "9a"},       {"_a", extra, false, "_a"},
      {"", extra, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const char *end = nullptr;
    EXPECT_EQ(StrParseIdent(c.text, &end, c.extra), c.read);
    EXPECT_STREQ(end, c.rest);
  }
  const char *end = nullptr;
  EXPECT_TRUE(StrMatch("ARG String", &end, "ARG"));
  EXPECT_STREQ(end, " String");
  EXPECT_FALSE(StrMatch("arg", &end, "ARG"));
  EXPECT_STREQ(end, "arg");
  EXPECT_FALSE(StrMatch("AR", &end, "ARG"));
}

TEST(LegacyStr, Keywords) {
  // The expected indexes are positions in this list, so inserting a word shifts them: Size is 5,
  // Coord 7, Float 8. The null pointer ends the list.
  const char *const kinds[] = {"Switch", "String", "Keyword", "Bool", "Index", "Size", "Offset", "Coord", "Float",
                               nullptr};
  const char *const withEmpty[] = {"x", "", nullptr};
  struct Case {
    const char *text;
    const char *const *words;
    const char *extra;
    bool read;
    uint64_t index;
    const char *rest;
  };
  // Case is ignored, but the whole word must match. Characters in extra count as part of a word,
  // so Size1 matches Size only while digits aren't listed. The empty word matches without
  // consuming anything, unless a letter or an extra character comes next.
  const Case cases[] = {
      {"size[", kinds, nullptr, true, 5, "["},
      {"Sizes", kinds, nullptr, false, 0, "Sizes"},
      {"COORD+", kinds, nullptr, true, 7, "+"},
      {"Float", kinds, nullptr, true, 8, ""},
      {"Size1", kinds, nullptr, true, 5, "1"},
      {"Size1", kinds, "0123456789", false, 0, "Size1"},
      {"Siz", kinds, nullptr, false, 0, "Siz"},
      {"xy", withEmpty, nullptr, false, 0, "xy"},
      {"5", withEmpty, nullptr, true, 1, "5"},
      {"_", withEmpty, "_", false, 0, "_"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t index = 99;
    const char *end = nullptr;
    EXPECT_EQ(StrMatchKeyword(c.text, &end, c.words, c.extra, &index), c.read);
    EXPECT_STREQ(end, c.rest);
    EXPECT_EQ(index, c.read ? c.index : 99u);
  }
}

TEST(LegacyStr, Ranges) {
  struct Case {
    const char *text;
    uint32_t result;
    uint64_t low, high;
    int status;
    const char *rest;
  };
  const uint64_t d0 = 100, d1 = 200;  // defaults the caller puts in
  // A bound that isn't written keeps the caller's default, so [2..] gives 2 and 200. The result 0
  // is ambiguous: [..] is consumed and [2.5] is not, and only the end pointer separates them. The
  // bounds aren't put in order, and an overflow in the first one is still reported after the
  // second is read.
  const Case cases[] = {
      {"[ 2 .. 5 ]", 0xf, 2, 5, 0, ""},
      {"[3]x", 0xb, 3, 3, 0, "x"},
      {"[2..]", 0xd, 2, d1, 0, ""},
      {"[..7] Size", 0xe, d0, 7, 0, " Size"},
      {"[]", 0x8, d0, d1, 0, ""},
      {"[..]", 0, d0, d1, 0, ""},
      {"[2.5]", 0, d0, d1, 0, "[2.5]"},
      {"[2", 0, d0, d1, 0, "[2"},
      {"2..5", 0, d0, d1, 0, "2..5"},
      {"[1..99999999999999999999]", 0xf, 1, UINT64_MAX, E_INTOVFL, ""},
      {"[99999999999999999999..1]", 0xf, UINT64_MAX, 1, E_INTOVFL, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t pair[2] = {d0, d1};
    int status = 0;
    const char *end = nullptr;
    EXPECT_EQ(StrParseRange(c.text, &end, StrParseSize, pair, &status), c.result);
    EXPECT_EQ(pair[0], c.low);
    EXPECT_EQ(pair[1], c.high);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(end, c.rest);
  }
  // Values of another width: two floats.
  float fpair[2] = {-1, 1};
  int status = 0;
  EXPECT_EQ(StrParseRange("[0.5..2]", nullptr, StrParseReal32, fpair, &status), 0xfu);
  EXPECT_EQ(fpair[0], 0.5f);
  EXPECT_EQ(fpair[1], 2.0f);
  int64_t ipair[2] = {0, 0};
  EXPECT_EQ(StrParseRange("[-5..-1]", nullptr, StrParseInt64, ipair, &status), 0xfu);
  EXPECT_EQ(ipair[0], -5);
  EXPECT_EQ(ipair[1], -1);
}

TEST(LegacyStr, BoundedCopy) {
  struct Case {
    uint64_t n;
    const char *source;
    uint64_t room;
    // Holds exactly 8 characters, some of them zero bytes, hence the explicit length in the
    // comparison.
    const char *written;  // characters of target afterwards, '#' = untouched
    uint64_t roomAfter;
    uint64_t advanced;
  };
  // The terminating zero is written only if room is left, and it isn't counted: six characters
  // into 8 leave room 2 and advance 6, so a following copy would overwrite the zero. With abc into
  // 3 the target is full and has no terminator.
  const Case cases[] = {
      {10, "abcdef", 3, "abc#####", 0, 3},
      {10, "abcdef", 8, "abcdef\0#", 2, 6},
      {2, "abcdef", 8, "ab\0#####", 6, 2},
      {10, "abc", 3, "abc#####", 0, 3},
      {10, "abc", 4, "abc\0####", 1, 3},
      {0, "abc", 4, "\0#######", 4, 0},
      {10, "abc", 0, "########", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " room " + std::to_string(c.room));
    char target[8];
    std::memset(target, '#', sizeof target);
    uint64_t room = c.room;
    char *after = StrCopyN(c.n, c.source, &room, target);
    EXPECT_EQ(std::string(target, 8), std::string(c.written, 8));
    EXPECT_EQ(room, c.roomAfter);
    EXPECT_EQ(after, target + c.advanced);
  }
}

}  // namespace
