// Text values and programmatic writes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "y7/recipe.h"
#include "y7/testsupport.h"

namespace {

// Checks how parameter text becomes typed values and how a program changes values in a parsed
// recipe. ParseText goes through a temporary file because RecipeParse takes a path, and RecipePtr
// then owns the recipe and gives it to RecipeDestroy. The numeric tests compare raw 64-bit words,
// so reals are compared by bit pattern. The write tests change one recipe step by step and read it
// back as text through Value, so the order of their calls matters. Arrays handed out by the
// parsers belong to the test, which releases them with std::free.
struct RecipeFree {
  void operator()(Recipe *r) const { RecipeDestroy(r); }
};
using RecipePtr = std::unique_ptr<Recipe, RecipeFree>;

// The result is built while dir is still in scope, so parsing has finished before the temporary
// directory object goes away. Callers assert that the pointer is not null before using it.
RecipePtr ParseText(const std::string &text) {
  y7::test::TempDir dir;
  y7::test::WriteFile(dir / "w.param", text);
  return RecipePtr(RecipeParse((dir / "w.param").c_str()));
}

std::string Value(const Recipe *r, const char *name) {
  char *text = RecipeGetValue(r, name);
  if (text == nullptr) return "<none>";
  std::string out(text);
  std::free(text);
  return out;
}

struct NumericCase {
  const char *text;
  // On a non-zero status the fields below are not compared.
  int status;
  // In the table 1 is unsigned, 2 signed, 3 real and 4 bool.
  int32_t type;
  // A scalar has count -1, which keeps it apart from a list of one element.
  int32_t count;
  // Its length decides how many words are read back, so a scalar row lists one word although its
  // count is -1.
  std::vector<uint64_t> words;
};

const NumericCase kNumeric[] = {
    {"5", 0, 1, -1, {5}},
    {" -5 ", 0, 2, -1, {static_cast<uint64_t>(-5)}},
    {"+5", 0, 2, -1, {5}},
    {"5.0", 0, 3, -1, {std::bit_cast<uint64_t>(5.0)}},
    {"true", 0, 4, -1, {1}},
    {"9223372036854775808", 0, 3, -1, {std::bit_cast<uint64_t>(9223372036854775808.0)}},
    {"0x10", 0, 3, -1, {std::bit_cast<uint64_t>(16.0)}},
    {"{1 -1}", 0, 2, 2, {1, static_cast<uint64_t>(-1)}},
    {"{1 2.5}", 0, 3, 2, {std::bit_cast<uint64_t>(1.0), std::bit_cast<uint64_t>(2.5)}},
    {"{ 1 2 }  ", 0, 1, 2, {1, 2}},
    {"{true 1}", E_RECIPE_TYPE, 0, 0, {}},
    {"{1, 2}", 0x119, 0, 0, {}},
    {"{ }", E_RECIPE_DAT, 0, 0, {}},
    {"{1 2", 0x119, 0, 0, {}},
    {"{{1} {2}}", 0x119, 0, 0, {}},
    {"tru", 0x119, 0, 0, {}},
    {"5 6", 0x119, 0, 0, {}},
    {"", 0x119, 0, 0, {}},
};

TEST(RecipeText, ParseNumeric) {
  for (const NumericCase &c : kNumeric) {
    SCOPED_TRACE(c.text);
    // The odd start value -9 shows that a failed parse leaves type as it was.
    int32_t type = -9, count = -9;
    uint64_t *values = nullptr;
    ASSERT_EQ(RecipeParseNumeric(c.text, &type, &values, &count), c.status);
    if (c.status != 0) {
      EXPECT_EQ(values, nullptr);
      EXPECT_EQ(type, -9);
      continue;
    }
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::vector<uint64_t>(values, values + c.words.size()), c.words);
    std::free(values);
  }
  // A bool list packs one byte per element.
  int32_t type = 0, count = 0;
  uint64_t *values = nullptr;
  ASSERT_EQ(RecipeParseNumeric("{true false true}", &type, &values, &count), 0);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(count, 3);
  const auto *bytes = reinterpret_cast<const uint8_t *>(values);
  // With bytes of 0 or 1 the weights give 1 + 0 + 4 = 5 only for true, false, true, so the order
  // is checked too.
  EXPECT_EQ(bytes[0] + 2 * bytes[1] + 4 * bytes[2], 5);
  std::free(values);
}

// Here the caller names the wanted type instead of letting the text decide it.
TEST(RecipeText, ParseType) {
  RecipePtr r = ParseText("x: 1\n");
  ASSERT_NE(r, nullptr);
  struct Row { const char *text; int32_t wanted; int status; int32_t count; uint64_t word0; };
  // Values convert only where nothing is lost: "5" becomes 5.0 as a real, but "-5" as unsigned and
  // "2.5" as signed are type errors. "{}" is accepted with count 0 because the type is already
  // known, whereas RecipeParseNumeric refuses "{ }".
  const Row rows[] = {
      {"5", 3, 0, -1, std::bit_cast<uint64_t>(5.0)},
      {"-5", 1, E_RECIPE_TYPE, 0, 0},
      {"2.5", 2, E_RECIPE_TYPE, 0, 0},
      {"7", 2, 0, -1, 7},
      {"{1 -2}", 3, 0, 2, std::bit_cast<uint64_t>(1.0)},
      {"{}", 1, 0, 0, 0},
      {"{\"a\"}", 5, E_RECIPE, 0, 0},
      {"1 x", 1, 0x119, 0, 0},
      {"1", 0, E_RECIPE_DAT, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    uint64_t *values = nullptr;
    int32_t count = -9;
    ASSERT_EQ(RecipeParseType(r.get(), row.text, row.wanted, &values, &count), row.status);
    if (row.status != 0) continue;
    EXPECT_EQ(count, row.count);
    // An empty list has no first word to read.
    if (count != 0) {
      EXPECT_EQ(values[0], row.word0);
    }
    std::free(values);
  }
  uint64_t *values = nullptr;
  int32_t count = 0;
  // Blanks at both ends are dropped and the inner double blank stays. The word returned is an
  // offset into the recipe's string pool, so the text can be read only while r lives.
  ASSERT_EQ(RecipeParseType(r.get(), "  inner  text ", 5, &values, &count), 0);
  EXPECT_EQ(count, -1);
  EXPECT_STREQ(r->strings->pool + values[0], "inner  text");
  std::free(values);
}

TEST(RecipeText, WriteParam) {
  RecipePtr r = ParseText("v: {1, 2, 3}\nb: true\ns: \"old\"\nvar = 1\nm: {{1, 2}, {3, 4}}\nsec { x: 1 }\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RecipeWriteParam(r.get(), "v", "{4 5 6}"), 0);
  EXPECT_EQ(Value(r.get(), "v"), " { 4 5 6 }");
  // The stored length is fixed: neither a shorter list nor a scalar may replace the three
  // elements.
  EXPECT_EQ(RecipeWriteParam(r.get(), "v", "{4 5}"), E_RECIPE_LEN);
  EXPECT_EQ(RecipeWriteParam(r.get(), "v", "4"), E_RECIPE_LEN);
  EXPECT_EQ(RecipeWriteParam(r.get(), "b", "false"), 0);
  EXPECT_EQ(Value(r.get(), "b"), " false");
  EXPECT_EQ(RecipeWriteParam(r.get(), "b", "0"), E_RECIPE_TYPE);
  EXPECT_EQ(RecipeWriteParam(r.get(), "s", " new text "), 0);
  EXPECT_EQ(Value(r.get(), "s"), " \"new text\"");
  // "var" was defined with "=" instead of ":", and the write does not find it as a parameter.
  EXPECT_EQ(RecipeWriteParam(r.get(), "var", "2"), E_RECIPE_UNDEF);
  // Four numbers would fill the 2 by 2 matrix, but a flat list has the wrong shape.
  EXPECT_EQ(RecipeWriteParam(r.get(), "m", "{1 2 3 4}"), E_RECIPE_LEN);
  // Names are looked up in the current section, so x is undefined until RecipeSet enters "sec".
  EXPECT_EQ(RecipeWriteParam(r.get(), "x", "2"), E_RECIPE_UNDEF);
  ASSERT_EQ(RecipeSet(r.get(), "sec", nullptr), 0);
  EXPECT_EQ(RecipeWriteParam(r.get(), "x", "2"), 0);
  EXPECT_EQ(Value(r.get(), "x"), " 2");
  EXPECT_EQ(RecipeWriteParam(r.get(), "x", nullptr), 0x108);
}

TEST(RecipeText, Write) {
  RecipePtr r = ParseText("x: 1\n");
  ASSERT_NE(r, nullptr);
  const double values[3] = {1.5, -2, 3};
  uint64_t size = 3;
  // "w" is not in the parsed text; the first write creates it and fixes its type and length for
  // the writes that follow.
  ASSERT_EQ(RecipeWrite(r.get(), "w", RecipeTypeReal, 1, &size, values), 0);
  double out[3] = {};
  uint64_t n = 0;
  ASSERT_EQ(RecipeReadArrayCoord(r.get(), "w", out, 3, &n), 0);
  EXPECT_EQ(std::vector<double>(out, out + 3), std::vector<double>(values, values + 3));
  uint64_t two = 2;
  EXPECT_EQ(RecipeWrite(r.get(), "w", RecipeTypeReal, 1, &two, values), E_RECIPE_LEN);
  EXPECT_EQ(RecipeWrite(r.get(), "w", RecipeTypeUint, 1, &size, values), E_RECIPE_TYPE);

  // The first dimension runs fastest: {3, 2} gives two rows of three.
  const uint64_t dims[2] = {3, 2};
  const uint64_t m[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RecipeWrite(r.get(), "mat", RecipeTypeUint, 2, dims, m), 0);
  EXPECT_EQ(Value(r.get(), "mat"), " { { 1 2 3 } { 4 5 6 } }");
  // It also has six elements, so only a check of each dimension can refuse it.
  const uint64_t other[2] = {2, 3};
  EXPECT_EQ(RecipeWrite(r.get(), "mat", RecipeTypeUint, 2, other, m), E_RECIPE_LEN);

  const bool flags[2] = {true, false};
  ASSERT_EQ(RecipeWrite(r.get(), "flags", RecipeTypeBool, 1, &two, flags), 0);
  EXPECT_EQ(Value(r.get(), "flags"), " { true false }");
  const uint64_t scalar = 7;
  // Rank 0 is a scalar and needs no dimensions; with rank 1 a null dimension pointer is refused
  // below.
  ASSERT_EQ(RecipeWrite(r.get(), "x", RecipeTypeUint, 0, nullptr, &scalar), 0);
  EXPECT_EQ(Value(r.get(), "x"), " 7");
  EXPECT_EQ(RecipeWrite(r.get(), "x", 0, 0, nullptr, &scalar), E_RECIPE_DAT);
  EXPECT_EQ(RecipeWrite(r.get(), "", RecipeTypeUint, 0, nullptr, &scalar), 0x108);
  EXPECT_EQ(RecipeWrite(r.get(), "y", RecipeTypeUint, 1, nullptr, &scalar), 0x108);
}

// Sizes whose storage cannot be represented are refused before anything is
// allocated or written.
TEST(RecipeText, WriteSizeOverflow) {
  RecipePtr r = ParseText("v: {1, 2}\n");
  ASSERT_NE(r, nullptr);
  const uint64_t scalar = 1;
  // The product is 2^60 elements, which still fits in 64 bits, but at eight bytes each that is
  // 2^63 bytes. Only one value lies behind the pointer, so the refusal must come before any
  // copying.
  const uint64_t huge[2] = {uint64_t{1} << 30, uint64_t{1} << 30};
  const uint64_t before = r->nvalues;
  EXPECT_NE(RecipeWrite(r.get(), "big", RecipeTypeUint, 2, huge, &scalar), 0);
  // 2^40 times 2^40 is 2^80, which wraps to 0 in 64 bits, so a plain product would look like an
  // empty array.
  const uint64_t wrap[2] = {uint64_t{1} << 40, uint64_t{1} << 40};
  EXPECT_NE(RecipeWrite(r.get(), "big", RecipeTypeUint, 2, wrap, &scalar), 0);
  EXPECT_EQ(r->nvalues, before);
  RecipeVar *v = nullptr;
  // The name must not be left registered either.
  EXPECT_EQ(RecipeLookup(r.get(), "big", &v), E_RECIPE_UNDEF);
}

}  // namespace
