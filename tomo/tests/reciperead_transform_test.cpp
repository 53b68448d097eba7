// Transfer, transform and window readers.
#include <vector>

#include "reciperead_testutil.h"

namespace {

using namespace y7::test;

// The errors of all rows pile up on the stack and are compared once after the loop, so the order
// of the rows fixes the order of the expected entries.
TEST_F(ReaderTest, Transfer) {
  Recipe *r = Parse(
      "lin { in: {0, 1} out: {10, 30} }\n"
      "flat { in: {5, 5} out: {1, 2} }\n"
      "zero { in: {1, 2} out: {3, 3} }\n"
      "direct { thr: {-1.0, 1.0} bias: 2 scale: 0.5 }\n"
      "inonly { in: {1, 2} }\n"
      "outonly { out: {1, 2} }\n"
      "both { bias: 1 scale: 2 in: {0, 1} out: {0, 1} }\n");
  struct Row {
    const char *section;
    uint32_t status, flags;
    double thr0, bias, scale;
  };
  // For lin the scale is (30 - 10) / (1 - 0) = 20 and the bias 0 - 10 / 20 = -0.5. With equal in
  // values (flat) or equal out values (zero) no such pair exists, and both come back as 0 with
  // status 0. The flags are 0xc when bias and scale are set and 0xf when thr is given as well.
  const Row rows[] = {
      {"lin", 0, 0xc, 0, -0.5, 20},
      {"flat", 0, 0xc, 0, 0, 0},
      {"zero", 0, 0xc, 0, 0, 0},
      {"direct", 0, 0xf, -1, 2, 0.5},
      {"inonly", 0, 0, 0, 0, 0},
      {"outonly", E_RECIPEREAD_ERROR, 0, 0, 0, 0},
      {"both", E_RECIPEREAD_ERROR, 0, 0, 0, 0},
      {"none", 0, 0, 0, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    // The 9s show whether the reader writes a field: the expected zeros must come from the call,
    // even for a failed or absent section.
    RecipeTransferParam p{{9, 9}, 9, 9, 9};
    EXPECT_EQ(RecipeTransfer(r, row.section, &p), row.status);
    EXPECT_EQ(p.flags, row.flags);
    EXPECT_EQ(p.thr[0], row.thr0);
    EXPECT_EQ(p.bias, row.bias);
    EXPECT_EQ(p.scale, row.scale);
  }
  // The row both leaves one entry for each of its four clashing pairs, so the reader goes on after
  // the first conflict. An in without out passes silently, while out without in is an error.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPE_UNDEF, "undefined parameter, in, section outonly"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, in with bias, both, line 7"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, in with scale, both, line 7"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, out with bias, both, line 7"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, out with scale, both, line 7")}));
  // The mapping takes "in" to "out".
  RecipeTransferParam p{};
  ASSERT_EQ(RecipeTransfer(r, "lin", &p), 0u);
  EXPECT_EQ((0 - p.bias) * p.scale, 10.0);
  EXPECT_EQ((1 - p.bias) * p.scale, 30.0);
}

// Runs the final call on a struct without deleting the struct itself, which lives on the stack in
// the test below.
struct TransformFree {
  void operator()(RecipeTransformParam *t) const { RecipeTransformFinal(t); }
};

TEST_F(ReaderTest, Transform) {
  Recipe *r = Parse(
      "r2 { rot: 30 }\n"
      "r3 { rot: {10, 20, 30} }\n"
      "a { A: {{1, 2}, {3, 4}} b: {5, 6} }\n"
      "d { D: {2, 3, 4} }\n"
      "bonly { b: {1, 2, 3} }\n"
      "ad { A: {{1, 2}, {3, 4}} D: {1, 1} }\n"
      "drot { D: {1, 1} rot: 30 }\n"
      "arot { A: {{1, 0}, {0, 1}} rot: 30 }\n"
      "big { A: {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}} }\n"
      "empty { x: 1 }\n");
  // The text gives degrees, while Mat2Rot and Mat3Rot take radians. The matrices are compared for
  // exact equality, so no rounding difference from the reader's own result is tolerated.
  double R2[4], R3[9];
  const double a30 = 30 * kDeg, a3[3] = {10 * kDeg, 20 * kDeg, 30 * kDeg};
  Mat2Rot(&a30, R2);
  Mat3Rot(a3, R3);
  struct Row {
    const char *section;
    uint64_t n_in;
    bool allow_b;
    uint32_t status;
    uint64_t n_out;
    Values A, b;
  };
  const Row rows[] = {
      {"r2", 0, true, 0, 2, Values(R2, R2 + 4), {}},
      {"r3", 0, true, 0, 3, Values(R3, R3 + 9), {}},
      {"r3", 2, true, E_RECIPEREAD_ERROR, 2, {}, {}},
      {"a", 0, true, 0, 2, {1, 2, 3, 4}, {5, 6}},
      {"a", 0, false, E_RECIPEREAD_ERROR, 0, {}, {}},
      {"d", 0, true, 0, 3, {2, 0, 0, 0, 3, 0, 0, 0, 4}, {}},
      {"bonly", 0, true, 0, 3, {}, {1, 2, 3}},
      {"ad", 0, true, E_RECIPEREAD_ERROR, 0, {}, {}},
      {"drot", 0, true, E_RECIPEREAD_ERROR, 0, {}, {}},
      {"arot", 0, true, E_RECIPEREAD_ERROR, 0, {}, {}},
      {"big", 0, true, E_RECIPEREAD_ERROR, 0, {}, {}},
      {"empty", 0, true, 0, 0, {}, {}},
      {"none", 0, true, 0, 0, {}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    uint64_t n = row.n_in;
    RecipeTransformParam t{};
    EXPECT_EQ(RecipeTransform(r, row.section, &n, &t, row.allow_b), row.status);
    // Declared after t, so the final call runs before t goes out of scope, in failed rows too.
    std::unique_ptr<RecipeTransformParam, TransformFree> owner(&t);
    // The dimension is handed back only when the section fixed one: r3 turns 0 into 3, but r3
    // asked for with 2 fails and keeps 2, and empty succeeds and keeps 0.
    EXPECT_EQ(n, row.status == 0 && row.n_out != 0 ? row.n_out : row.n_in);
    EXPECT_EQ(t.n, row.status == 0 ? row.n_out : 0);
    // A null pointer compares as an empty list, which is how bonly can have dimension 3 with a
    // vector but no matrix.
    EXPECT_EQ(Of(t.A, t.n * t.n), row.A);
    EXPECT_EQ(Of(t.b, t.n), row.b);
  }
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPE_LEN, "incompatible array size (wanted: one angle, or three in braces), rot, section r3, line 2"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, b, section a, line 3"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, D with A, ad, line 6"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, rot with D, drot, line 7"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, rot with A, arot, line 8"),
                                   Entry(E_RECIPE_LEN, "incompatible array size (wanted: a square matrix of numbers, {{a, b}, {c, d}}), A, section big, line 9")}));

  // The fixed-dimension forms refuse "b" and a rotation of the other dimension.
  RecipeTransformParam t{};
  // One angle cannot give a rotation in three dimensions, so r2 fails here. The section a has a
  // fitting 2 by 2 matrix and fails for its b alone.
  EXPECT_EQ(RecipeTransform3(r, "r2", &t), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(RecipeTransform2(r, "a", &t), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPE_LEN, "incompatible array size (wanted: one angle, or three in braces), rot, section r2, line 1"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, b, section a, line 3")}));
  ASSERT_EQ(RecipeTransform3(r, "r3", &t), 0u);
  EXPECT_EQ(t.n, 3u);
  EXPECT_EQ(RecipeTransformFinal(&t), 0u);
  EXPECT_EQ(t.A, nullptr);
  EXPECT_EQ(t.n, 0u);
  EXPECT_EQ(RecipeTransformFinal(nullptr), 0u);
}

TEST_F(ReaderTest, Window) {
  Recipe *r = Parse(
      "w1 { size: {64, 32} area: 1 }\n"
      "w2 { size: {8, 8, 8} }\n"
      "w3 { area: 0.5 }\n"
      "w4 { size: {8, 0} area: 1.5 }\n"
      "w5 { size: {8, 8} area: -0.1 }\n"
      "w6 { size: {8.0, 8.0} }\n");
  struct Row {
    const char *section;
    uint64_t n_in;
    uint32_t status;
    uint64_t n_out;
    std::vector<uint64_t> size;
    double area;
  };
  // An absent area comes back as -1; 1 is still accepted, while 1.5 and -0.1 are refused. In size,
  // 8.0 fails by its type and 0 by its value. Unlike in the transform reader, a missing section is
  // an error.
  const Row rows[] = {
      {"w1", 0, 0, 2, {64, 32}, 1.0},
      {"w2", 0, 0, 3, {8, 8, 8}, -1.0},
      {"w2", 2, E_RECIPEREAD_ERROR, 2, {}, -1.0},
      {"w3", 0, E_RECIPEREAD_ERROR, 0, {}, -1.0},
      {"w4", 0, E_RECIPEREAD_ERROR, 0, {}, -1.0},
      {"w5", 0, E_RECIPEREAD_ERROR, 0, {}, -1.0},
      {"w6", 0, E_RECIPEREAD_ERROR, 0, {}, -1.0},
      {"none", 0, E_RECIPE_UNSEC, 0, {}, -1.0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    uint64_t n = row.n_in, size[3] = {0, 0, 0};
    // The 7 makes sure that the reader itself sets area to -1, on failure as well.
    RecipeWindowParam w{nullptr, 7};
    EXPECT_EQ(RecipeWindow(r, row.section, &n, size, &w), row.status);
    EXPECT_EQ(n, row.n_out);
    EXPECT_EQ(std::vector<uint64_t>(size, size + row.size.size()), row.size);
    EXPECT_EQ(w.area, row.area);
    EXPECT_EQ(w.p, nullptr);
    EXPECT_EQ(RecipeWindowFinal(&w), 0u);
  }
  // w4 leaves two entries, since a bad size does not keep area from being checked.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPE_LEN, "incompatible array size (wanted: a vector of 2 whole numbers, {x, y}), size, section w2, line 2"),
                                   Entry(E_RECIPE_UNDEF, "undefined parameter, size, section w3"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, size, section w4, line 4"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, area, section w4, line 4"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, area, section w5, line 5"),
                                   Entry(E_RECIPE_DAT, "invalid data type (wanted: a vector of 1 to 3 whole numbers, {x, y}), size, section w6, line 6"),
                                   Entry(E_RECIPE_UNSEC, "undefined section, none (the file has the sections w1, w2, w3, w4, w5 and w6, which no program reads)")}));
}

}  // namespace
