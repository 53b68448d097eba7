// Typed readers and the section cursor on a parsed parameter set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "y7/recipe.h"
#include "y7/testsupport.h"

namespace {

// The deleter is a stateless type, so RecipePtr releases the parsed set through RecipeDestroy when
// it is reset or destroyed. unique_ptr skips the call when it holds null.
struct RecipeFree {
  void operator()(Recipe *r) const { RecipeDestroy(r); }
};
using RecipePtr = std::unique_ptr<Recipe, RecipeFree>;

// Nearly every line feeds one rule. Plain digits, a leading minus and a doubled minus (pos) are
// told apart by the readers, and var uses = instead of a colon and reads as undefined below. The
// expected codes and values depend on these exact spellings, so add a new entry rather than
// editing an old one.
const char kFile[] =
    "n: 5\nneg: -5\nreal: 2.5\nflag: true\nname: \"  a b  c \"\nblank: \"  \"\nvar = 1\n"
    "v2: {1, 2}\nsv: {\"a\", \"b\"}\nv3: {1.5, 2, 3}\nv4: {1, 2, 3, 4}\niv: {-1, -2}\n"
    "m22: {{1, 2}, {3, 4}}\nm23: {{1, 2, 3}, {4, 5, 6}}\ncube: {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}}\n"
    "sel: \" 1-3, 7 \"\nnosel: \"   \"\nbadsel: \"1-3 x\"\n"
    "pos: -(-5)\npv: -{-1, -2}\nmixed: {-(-1), -3}\n"
    "tiltseries { angle: 12.5 geometry { tilt: 1 } }\n";

// gtest builds a new fixture for each test, so cursor moves and the log flag set in one test
// cannot reach another.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::test::WriteFile(dir_ / "set.param", kFile);
    r_.reset(RecipeParse((dir_ / "set.param").c_str()));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use r_ without
    // checking it again.
    ASSERT_NE(r_, nullptr);
  }
  // Members are destroyed in reverse order, so the parsed set goes before the directory that holds
  // its file.
  y7::test::TempDir dir_;
  RecipePtr r_;
};

TEST_F(Readers, Scalars) {
  // Shape is judged before type: v2 gives the dimension code even from the bool reader, while the
  // scalar string gives the data code. A plain 5 reads as coordinate or size but not as index, and
  // -5 gives the size reader its own negative code rather than the data code.
  struct Row { const char *name; int coord, index, size, boolean; };
  // Expected codes of the four numeric and bool scalar readers.
  const Row rows[] = {
      {"n", 0, E_RECIPE_DAT, 0, E_RECIPE_DAT},
      {"neg", 0, 0, E_RECIPE_NEG, E_RECIPE_DAT},
      {"pos", 0, 0, 0, E_RECIPE_DAT},
      {"real", 0, E_RECIPE_DAT, E_RECIPE_DAT, E_RECIPE_DAT},
      {"flag", E_RECIPE_DAT, E_RECIPE_DAT, E_RECIPE_DAT, 0},
      {"name", E_RECIPE_DAT, E_RECIPE_DAT, E_RECIPE_DAT, E_RECIPE_DAT},
      {"v2", E_RECIPE_DIM, E_RECIPE_DIM, E_RECIPE_DIM, E_RECIPE_DIM},
      {"var", E_RECIPE_UNDEF, E_RECIPE_UNDEF, E_RECIPE_UNDEF, E_RECIPE_UNDEF},
      {"none", E_RECIPE_UNDEF, E_RECIPE_UNDEF, E_RECIPE_UNDEF, E_RECIPE_UNDEF},
      {"", 0x108, 0x108, 0x108, 0x108},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // No row holds -1, so finding it afterwards proves that the refused read left the destination
    // alone.
    double d = -1;
    int64_t i = -1;
    uint64_t u = 99;
    bool b = false;
    EXPECT_EQ(RecipeReadScalarCoord(r_.get(), row.name, &d), row.coord);
    EXPECT_EQ(RecipeReadScalarIndex(r_.get(), row.name, &i), row.index);
    EXPECT_EQ(RecipeReadScalarSize(r_.get(), row.name, &u), row.size);
    EXPECT_EQ(RecipeReadScalarBool(r_.get(), row.name, &b), row.boolean);
    if (row.coord != 0) {
      EXPECT_EQ(d, -1);  // nothing written on failure
    }
  }
  double d = 0;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  ASSERT_EQ(RecipeReadScalarCoord(r_.get(), "neg", &d), 0);
  EXPECT_EQ(d, -5.0);
  ASSERT_EQ(RecipeReadScalarIndex(r_.get(), "neg", &i), 0);
  EXPECT_EQ(i, -5);
  ASSERT_EQ(RecipeReadScalarSize(r_.get(), "n", &u), 0);
  EXPECT_EQ(u, 5u);
  ASSERT_EQ(RecipeReadScalarBool(r_.get(), "flag", &b), 0);
  EXPECT_TRUE(b);
  // A null destination still runs the checks and returns their status. A null parameter set gives
  // the same 0x108 as an empty name.
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "real", nullptr), 0);
  EXPECT_EQ(RecipeReadScalarCoord(nullptr, "real", &d), 0x108);
}

TEST_F(Readers, Vectors) {
  // n_in is the length passed in: 0 accepts up to max elements, other values demand that exact
  // length. With with_n false the length must equal max, so v2 fails against max 3 while v3
  // passes. n_out is what n must hold afterwards; a refused read leaves it at n_in.
  struct Row { const char *name; uint64_t max; bool with_n; uint64_t n_in; int status; uint64_t n_out; };
  const Row rows[] = {
      {"v2", 3, true, 0, 0, 2},           {"v2", 3, true, 3, E_RECIPE_LEN, 3},
      {"v2", 3, false, 0, E_RECIPE_LEN, 0}, {"v3", 3, false, 0, 0, 0},
      {"v3", 3, true, 3, 0, 3},           {"v4", 3, true, 0, E_RECIPE_LEN, 0},
      {"v4", 3, false, 0, E_RECIPE_LEN, 0}, {"n", 3, true, 0, E_RECIPE_DIM, 0},
      {"m22", 4, true, 0, E_RECIPE_DIM, 0}, {"name", 3, true, 0, E_RECIPE_DIM, 0},
      {"sv", 3, true, 0, E_RECIPE_DAT, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " max " + std::to_string(row.max) + " n " + std::to_string(row.n_in));
    std::vector<double> dst(row.max, -1);
    uint64_t n = row.n_in;
    EXPECT_EQ(RecipeReadArrayCoord(r_.get(), row.name, dst.data(), row.max, row.with_n ? &n : nullptr), row.status);
    if (row.with_n) {
      EXPECT_EQ(n, row.n_out);
    }
  }
  double d[3];
  uint64_t n = 0;
  ASSERT_EQ(RecipeReadArrayCoord(r_.get(), "v3", d, 3, &n), 0);
  EXPECT_EQ(std::vector<double>(d, d + 3), (std::vector<double>{1.5, 2, 3}));
  int64_t idx[2];
  // The unsigned literals of v2 are refused as signed values, just as n is in the scalar table.
  EXPECT_EQ(RecipeReadArrayIndex(r_.get(), "v2", idx, 2, nullptr), E_RECIPE_DAT);
  ASSERT_EQ(RecipeReadArrayIndex(r_.get(), "iv", idx, 2, nullptr), 0);
  EXPECT_EQ(idx[1], -2);
  uint64_t sz[4];
  ASSERT_EQ(RecipeReadArraySize(r_.get(), "v4", sz, 4, nullptr), 0);
  EXPECT_EQ(sz[3], 4u);
  EXPECT_EQ(RecipeReadArraySize(r_.get(), "iv", sz, 2, nullptr), E_RECIPE_NEG);
  EXPECT_EQ(RecipeReadArraySize(r_.get(), "mixed", sz, 2, nullptr), E_RECIPE_NEG);
}

// A signed value that is not negative reads where an unsigned one is
// wanted, by every reader of unsigned values; a negative one is refused as
// negative, and nothing is written.
TEST_F(Readers, SignedValuesThatAreNotNegativeReadAsUnsigned) {
  uint64_t u = 99;
  ASSERT_EQ(RecipeReadScalarSize(r_.get(), "pos", &u), 0);
  EXPECT_EQ(u, 5u);
  uint64_t sz[2] = {99, 99}, n = 0;
  ASSERT_EQ(RecipeReadArraySize(r_.get(), "pv", sz, 2, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::vector<uint64_t>(sz, sz + 2), (std::vector<uint64_t>{1, 2}));
  // The reader allocates dims and values, and the caller releases each with free.
  uint64_t ndim = 9, count = 0, *dims = nullptr, *values = nullptr;
  ASSERT_EQ(RecipeReadSize(r_.get(), "pv", &ndim, &dims, &values, &count), 0);
  EXPECT_EQ(ndim, 1u);
  EXPECT_EQ(std::vector<uint64_t>(values, values + count), (std::vector<uint64_t>{1, 2}));
  std::free(dims);
  std::free(values);
  // Clearing the freed pointer lets the last check show that the refused read stored nothing.
  values = nullptr;
  u = 99;
  // The first element of mixed is 1 and only the second is negative, so a surviving 99 shows that
  // the sign check covers the whole array before anything is copied.
  sz[0] = 99;
  EXPECT_EQ(RecipeReadScalarSize(r_.get(), "neg", &u), E_RECIPE_NEG);
  EXPECT_EQ(RecipeReadArraySize(r_.get(), "mixed", sz, 2, nullptr), E_RECIPE_NEG);
  EXPECT_EQ(RecipeReadSize(r_.get(), "mixed", &ndim, nullptr, &values, &count), E_RECIPE_NEG);
  EXPECT_EQ(u, 99u);
  EXPECT_EQ(sz[0], 99u);
  EXPECT_EQ(values, nullptr);
}

TEST_F(Readers, Matrices) {
  double m[9];
  uint64_t n = 0;
  // A square matrix is required, so 2 by 3 is a length error although both extents fit in 3.
  EXPECT_EQ(RecipeReadMatn(r_.get(), "m23", m, 3, &n), E_RECIPE_LEN);
  ASSERT_EQ(RecipeReadMatn(r_.get(), "m22", m, 3, &n), 0);
  EXPECT_EQ(n, 2u);
  // Elements are packed by the actual size: the 2 by 2 matrix fills m[0] to m[3] with no gaps for
  // the maximum of 3.
  EXPECT_EQ(std::vector<double>(m, m + 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(RecipeReadMatn(r_.get(), "m22", m, 3, nullptr), E_RECIPE_LEN);
  EXPECT_EQ(RecipeReadMatn(r_.get(), "v2", m, 3, &n), E_RECIPE_DIM);

  // Extents run fastest dimension first: m23 has two rows of three, hence {3, 2}. Zeros in dims
  // accept any extents within max, and null dims demands exactly max.
  const uint64_t max[2] = {3, 2};
  uint64_t dims[2] = {0, 0};
  ASSERT_EQ(RecipeReadMat(r_.get(), "m23", m, max, dims), 0);
  EXPECT_EQ(dims[0], 3u);
  EXPECT_EQ(dims[1], 2u);
  EXPECT_EQ(std::vector<double>(m, m + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(RecipeReadMat(r_.get(), "m23", m, max, nullptr), 0);
  EXPECT_EQ(RecipeReadMat(r_.get(), "m22", m, max, nullptr), E_RECIPE_LEN);
  uint64_t wrong[2] = {2, 2};
  EXPECT_EQ(RecipeReadMat(r_.get(), "m23", m, max, wrong), E_RECIPE_LEN);
  const uint64_t small[2] = {2, 2};
  // dims still holds {3, 2} from the successful read and matches m23, so the refusal comes from
  // the limit of 2 on the first extent.
  EXPECT_EQ(RecipeReadMat(r_.get(), "m23", m, small, dims), E_RECIPE_LEN);
}

TEST_F(Readers, AnyShape) {
  uint64_t ndim = 0, count = 0, *dims = nullptr;
  double *values = nullptr;
  ASSERT_EQ(RecipeReadCoord(r_.get(), "cube", &ndim, &dims, &values, &count), 0);
  EXPECT_EQ(ndim, 3u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(std::vector<uint64_t>(dims, dims + 3), (std::vector<uint64_t>{2, 2, 2}));
  // The innermost index varies fastest: the second block starts at values[4] with 5, so values[5]
  // is 6.
  EXPECT_EQ(values[5], 6.0);
  std::free(dims);
  std::free(values);
  dims = nullptr;
  int64_t *ivalues = nullptr;
  ASSERT_EQ(RecipeReadIndex(r_.get(), "neg", &ndim, &dims, &ivalues, &count), 0);
  // A scalar has no extents, so dims stays null here, whereas RecipeReadMeta below returns an
  // array for a scalar whose first entry is 0 and which must be freed.
  EXPECT_EQ(dims, nullptr);
  EXPECT_EQ(ivalues[0], -5);
  std::free(ivalues);
  EXPECT_EQ(RecipeReadSize(r_.get(), "neg", &ndim, &dims, nullptr, &count), E_RECIPE_NEG);
  int32_t type = 0;
  ASSERT_EQ(RecipeReadMeta(r_.get(), "name", &ndim, &dims, &type), 0);
  EXPECT_EQ(ndim, 0u);
  EXPECT_EQ(type, RecipeTypeString);
  EXPECT_EQ(dims[0], 0u);
  std::free(dims);
}

TEST_F(Readers, Strings) {
  char *text = nullptr;
  ASSERT_EQ(RecipeReadScalarString(r_.get(), "name", &text), 0);
  EXPECT_STREQ(text, "  a b  c ");
  std::free(text);
  ASSERT_EQ(RecipeReadString(r_.get(), "name", &text), 0);
  // Outer blanks are trimmed and each inner blank becomes one underscore, so the double space
  // gives two. A text of blanks alone trims to nothing and counts as undefined.
  EXPECT_STREQ(text, "a_b__c");
  std::free(text);
  EXPECT_EQ(RecipeReadString(r_.get(), "blank", &text), E_RECIPE_UNDEF);
  EXPECT_EQ(RecipeReadString(r_.get(), "blank", nullptr), E_RECIPE_UNDEF);
  EXPECT_EQ(RecipeReadString(r_.get(), "n", &text), E_RECIPE_DAT);

  // The non-null start value, never dereferenced, shows that a blank selection succeeds and stores
  // null itself.
  uint64_t *list = reinterpret_cast<uint64_t *>(1);
  ASSERT_EQ(RecipeReadSelection(r_.get(), "nosel", &list), 0);
  EXPECT_EQ(list, nullptr);
  ASSERT_EQ(RecipeReadSelection(r_.get(), "sel", &list), 0);
  ASSERT_NE(list, nullptr);
  // The first element is 2 for the two comma-separated items, 1-3 and 7, although they cover four
  // numbers.
  EXPECT_EQ(list[0], 2u);
  std::free(list);
  EXPECT_NE(RecipeReadSelection(r_.get(), "badsel", &list), 0);
}

TEST_F(Readers, Cursor) {
  char *path = reinterpret_cast<char *>(1);
  EXPECT_EQ(RecipeSname(r_.get()), nullptr);
  // Before any section is set the name is null and a pop fails. Once the cursor has been used, the
  // top level is an empty string and a further pop returns 0.
  EXPECT_EQ(RecipePop(r_.get(), &path), E_RECIPE);
  double d = 0;
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "tiltseries.angle", &d), 0);
  EXPECT_EQ(d, 12.5);

  ASSERT_EQ(RecipeSet(r_.get(), "tiltseries", nullptr), 0);
  EXPECT_STREQ(RecipeSname(r_.get()), "tiltseries");
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "angle", &d), 0);
  // Names resolve relative to the cursor, so the full path is undefined from inside its own
  // section.
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "tiltseries.angle", &d), E_RECIPE_UNDEF);
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "geometry.tilt", &d), 0);

  ASSERT_EQ(RecipePush(r_.get(), "geometry", &path), 0);
  EXPECT_STREQ(path, "tiltseries.geometry");
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "tilt", &d), 0);
  // A push to a missing section still returns 0; the null path is the only sign of it.
  EXPECT_EQ(RecipePush(r_.get(), "missing", &path), 0);
  EXPECT_EQ(path, nullptr);
  EXPECT_STREQ(RecipeSname(r_.get()), "tiltseries.geometry");
  // A missing dotted name leaves the cursor exactly where it was.
  EXPECT_EQ(RecipePush(r_.get(), "missing.deeper", &path), 0);
  EXPECT_EQ(path, nullptr);
  EXPECT_STREQ(RecipeSname(r_.get()), "tiltseries.geometry");
  ASSERT_EQ(RecipePop(r_.get(), &path), 0);
  EXPECT_STREQ(path, "tiltseries");
  ASSERT_EQ(RecipePop(r_.get(), &path), 0);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(RecipePop(r_.get(), &path), 0);

  // RecipeSet reports a missing section as an error only when there is no out pointer; otherwise
  // it returns 0 and stores null. RecipePush below returns 0 even with a null pointer, so the
  // cursor name has to be checked.
  EXPECT_EQ(RecipeSet(r_.get(), "nosuch", nullptr), E_RECIPE_UNSEC);
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(RecipeSet(r_.get(), "nosuch", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(RecipeSname(r_.get()), "");
  ASSERT_EQ(RecipeSet(r_.get(), "tiltseries.geometry", &out), 0);
  EXPECT_STREQ(out, "tiltseries.geometry");
  EXPECT_EQ(RecipePush(r_.get(), "x", nullptr), 0);
  EXPECT_STREQ(RecipeSname(r_.get()), "tiltseries.geometry");
}

// With the log flag each accepted read echoes the parameter without its
// section prefix; a refused read prints nothing.
TEST_F(Readers, LogEcho) {
  ASSERT_EQ(RecipeSet(r_.get(), "tiltseries", nullptr), 0);
  RecipeSetLog(r_.get());
  testing::internal::CaptureStderr();
  double d = 0;
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "angle", &d), 0);
  EXPECT_EQ(RecipeReadScalarBool(r_.get(), "angle", nullptr), E_RECIPE_DAT);
  // A null destination still counts as an accepted read and is echoed, with the name relative to
  // the cursor.
  EXPECT_EQ(RecipeReadScalarCoord(r_.get(), "geometry.tilt", nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "angle: 12.5\ngeometry.tilt: 1\n");
  RecipeClearLog(r_.get());
}

}  // namespace
