// Mask, wedge, peak and preprocessing readers.
#include <cstdlib>
#include <vector>

#include "reciperead_testutil.h"

namespace {

using namespace y7::test;

// Checks the readers that turn mask, wedge, peak and preprocessing sections into records with
// allocated arrays. The tests are tables: each row names a section or its body, the dimension
// passed in and the expected status, flags and arrays. The dimension is both input and output: 0
// lets the first vector read set it, any other value is a demand. Records are released with the
// matching Final function after each read, and errors are compared in the order in which they were
// queued. Later tests cover values written by a program and reading on top of a start record.
struct MaskCase {
  const char *body;
  uint64_t n_in;
  uint32_t caller;
  uint32_t status;
  uint64_t n_out;
  uint32_t flags;
  Values size, apodization, A, b;
  double value;
  Entries errors;
};

TEST_F(ReaderTest, Mask) {
  // Cosine and sine of 30 degrees, the entries of the matrix expected for "rot: 30".
  const double c30 = 0.86602540378443871, s30 = 0.49999999999999994;
  // The low digit of the flags is a shape number, not one bit per shape: 1 width, 2 diameter, 3
  // sigma. Options are added above it, so 0x2801 is width, 0x800 for value and 0x2000 for the
  // unit. A width of zeros only means no mask and succeeds with flags 0, while {10, 0, 5} is a
  // valid size. The first vector fixes the dimension, so a diameter of three numbers after a width
  // of two is a length error before any conflict is looked at. "mean: false" still conflicts with
  // value.
  const MaskCase cases[] = {
      {"width: {0, 0, 0}", 0, 0, 0, 0, 0, {}, {}, {}, {}, 0, {}},
      {"width: {4, 6} value: 2 unit: \"pixel\"", 0, 0, 0, 2, 0x2801, {4, 6}, {}, {}, {}, 2, {}},
      {"diameter: {10, 0, 5} apodization: {1, 0, 0} unit: \"fract\" mean: true", 0, 0, 0, 3, 0x3602, {10, 0, 5},
       {1, 0, 0}, {}, {}, 0, {}},
      {"sigma: {3, 3}", 2, 0x2, 0, 2, 0x103, {3, 3}, {}, {}, {}, 0, {}},
      {"diameter: {8, 8} rot: 30 b: {1, 2}", 0, 0, 0, 2, 0x2, {8, 8}, {}, {c30, s30, -s30, c30}, {1, 2}, 0, {}},
      {"width: {1, 2} diameter: {3, 4}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, diameter with width, m, line 1")}},
      {"diameter: {1, 2} sigma: {3, 4}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, sigma with diameter, m, line 1")}},
      {"sigma: {1, 2} apodization: {1, 1}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_PAR, "invalid parameter, apodization, section m, line 1")}},
      {"apodization: {1, 1}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_PAR, "invalid parameter, apodization, section m, line 1")}},
      {"width: {1.0, -1.0}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_VAL, "invalid value, width, section m, line 1")}},
      {"width: {1, 2} diameter: {1, 2, 3}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPE_LEN, "incompatible array size (wanted: a vector of 2 numbers, {x, y}), diameter, section m, line 1")}},
      {"width: {1, 2}", 3, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPE_LEN, "incompatible array size (wanted: a vector of 3 numbers, {x, y, z}), width, section m, line 1")}},
      {"mean: false value: 1 width: {1}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, value with mean, m, line 1")}},
      {"unit: \"Pixel\" width: {1}", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_VAL, "invalid value (one of \"pixel\" or \"fract\"), unit, section m, line 1")}},
      {"mean: true width: {1} value: 3", 0, 0x4, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_PAR, "invalid parameter, mean, section m, line 1"),
        Entry(E_RECIPEREAD_PAR, "invalid parameter, width, section m, line 1"),
        Entry(E_RECIPEREAD_PAR, "invalid parameter, value, section m, line 1")}},
      // The transform parameters are read in the mask's own section.
      {"diameter: {2, 2} b: {1, 1}", 0, 0x4, E_RECIPEREAD_ERROR, 0, 0, {}, {}, {}, {}, 0,
       {Entry(E_RECIPEREAD_PAR, "invalid parameter, b, section m, line 1")}},
  };
  for (const MaskCase &c : cases) {
    SCOPED_TRACE(c.body);
    Recipe *r = Parse(std::string("m { ") + c.body + " }\n");
    uint64_t n = c.n_in;
    // Starts zeroed, so the record can be released after a failed read as well.
    RecipeMaskParam m{};
    EXPECT_EQ(RecipeMask(r, "m", &n, &m, c.caller), c.status);
    // The dimension is written back only when a mask was read; after an error or an empty mask the
    // caller's value stays.
    EXPECT_EQ(n, c.status == 0 && c.n_out != 0 ? c.n_out : c.n_in);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(Of(m.size, n), c.size);
    EXPECT_EQ(Of(m.apodization, n), c.apodization);
    // The loop below indexes both arrays by the expected length, so a size mismatch must end the
    // test first.
    ASSERT_EQ(Of(m.A, n * n).size(), c.A.size());
    // The matrix comes from sines and cosines, so tiny rounding differences are allowed.
    for (size_t i = 0; i < c.A.size(); ++i) EXPECT_NEAR(m.A[i], c.A[i], 1e-15);
    EXPECT_EQ(Of(m.b, n), c.b);
    EXPECT_EQ(TakeErrors(), c.errors);
    EXPECT_EQ(Cursor(), "");
    RecipeMaskFinal(&m);
    EXPECT_EQ(m.size, nullptr);
  }
}

// "inv" is a keyword of the parameter language, so only a program can set
// that parameter.
void WriteBool(Recipe *r, const char *section, const char *name, bool value) {
  // The name is written into the current section, so the section has to be entered first. A
  // failing ASSERT ends only this helper, not the test that called it.
  ASSERT_EQ(RecipeSet(r, section, nullptr), 0);
  ASSERT_EQ(RecipeWrite(r, name, RecipeTypeBool, 0, nullptr, &value), 0);
  // Back to the top level, since the readers are then called with top-level section names.
  ASSERT_EQ(RecipeSet(r, nullptr, nullptr), 0);
}

TEST_F(ReaderTest, MaskInversion) {
  Recipe *r = Parse("m { width: {2, 2} }\nw { range: {-10.0, 10.0} }\nplain { width: {1} }\n");
  WriteBool(r, "m", "inv", true);
  WriteBool(r, "w", "inv", true);
  struct Row {
    const char *section;
    bool wedge;
    // The caller's option bits: 0x2 makes the caller ask for inversion itself, and with either 0x1
    // or 0x2 the section may not contain "inv".
    uint32_t caller, status, flags;
  };
  // Inversion adds 0x100 to the shape, so width gives 0x101 and a wedge 0x104. "plain" with caller
  // 0x2 gets the same 0x101 without having the parameter, whereas "m" with 0x2 sets it twice and
  // is refused.
  const Row rows[] = {
      {"m", false, 0, 0, 0x101},
      {"m", false, 0x2, E_RECIPEREAD_ERROR, 0},
      {"m", false, 0x1, E_RECIPEREAD_ERROR, 0},
      {"plain", false, 0x2, 0, 0x101},
      {"w", true, 0, 0, 0x104},
      {"w", true, 0x1, E_RECIPEREAD_ERROR, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.section) + " caller " + std::to_string(row.caller));
    uint64_t n = 0;
    RecipeMaskParam m{};
    const uint32_t status = row.wedge ? RecipeMaskWedge(r, row.section, &n, &m, row.caller)
                                      : RecipeMask(r, row.section, &n, &m, row.caller);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(m.flags, row.flags);
    RecipeMaskFinal(&m);
  }
  // The entries carry no line number, because "inv" was written by the program and did not come
  // from a line of the text.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_PAR, "invalid parameter, inv, section m"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, inv, section m"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, inv, section w")}));
}

TEST_F(ReaderTest, MaskArrayFinal) {
  // Records up to the first with shape bits 0 are freed and zeroed; that one
  // and those after it are not touched.
  double untouched[3] = {1, 2, 3};
  RecipeMaskParam masks[3] = {};
  // Allocated with malloc because the release function frees them.
  masks[0].size = static_cast<double *>(std::malloc(3 * sizeof(double)));
  masks[0].A = static_cast<double *>(std::malloc(9 * sizeof(double)));
  masks[0].flags = RecipeMaskWidth | RecipeMaskInv;
  // This points to a local array, so a release that ran too far would try to free memory that was
  // never allocated. The inversion flag without a shape shows that the shape bits alone, and not
  // the whole flag word, end the array.
  masks[1].size = untouched;
  masks[1].flags = RecipeMaskInv;
  masks[2].size = untouched;
  masks[2].flags = RecipeMaskSigma;
  // No count is passed; the end is found from the flags alone.
  EXPECT_EQ(RecipeMaskParamFinal(masks), 0u);
  EXPECT_EQ(masks[0].size, nullptr);
  EXPECT_EQ(masks[0].flags, 0u);
  EXPECT_EQ(masks[1].size, untouched);
  EXPECT_EQ(masks[2].size, untouched);
  EXPECT_EQ(RecipeMaskParamFinal(masks), 0u);  // the first record now ends the array
  EXPECT_EQ(RecipeMaskParamFinal(nullptr), 0u);
  EXPECT_EQ(RecipeMaskFinal(nullptr), 0u);
}

TEST_F(ReaderTest, Wedge) {
  // Each section stands on a line of its own, so the line number in an error matches the number in
  // the section name.
  Recipe *r = Parse(
      "w1 { range: {-60.0, 60.0} }\n"
      "w2 { range: {30, 30} }\n"
      "w3 { range: {-91.0, 10.0} }\n"
      "w4 { range: {-40.0, 50.0} apodization: 2.5 value: 7 }\n"
      "w5 { mean: true }\n"
      "w6 { mean: false range: {-10.0, 10.0} }\n"
      "w7 { range: {-10.0, 10.0} rot: {0, 90, 0} }\n"
      "w8 { range: {-10.0, 10.0} apodization: -1 mean: true value: 1 }\n");
  struct Row {
    const char *section;
    uint64_t n_in;
    uint32_t caller, status;
    uint64_t n_out;
    uint32_t flags;
    // A wedge keeps three numbers here: the lower and upper angle in radians and the apodization.
    Values size;
    double value;
  };
  // A range of -60 to 60 degrees becomes plus and minus 1.0472, a third of pi. The bounds may not
  // be equal, and -91 is out of range. The apodization 2.5 is stored unchanged, and with value it
  // gives 0x4 | 0x200 | 0x800 = 0xa04. Without a range there is no wedge, so "w5" succeeds with
  // nothing read. A wedge needs dimension 3: 0 is raised to 3, and 2 is refused with the section
  // error as the direct status.
  const Row rows[] = {
      {"w1", 0, 0, 0, 3, 0x4, {-1.0471975511965976, 1.0471975511965976, 0}, 0},
      {"w1", 3, 0, 0, 3, 0x4, {-1.0471975511965976, 1.0471975511965976, 0}, 0},
      {"w2", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, 0},
      {"w3", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, 0},
      {"w4", 0, 0, 0, 3, 0xa04, {-40 * kDeg, 50 * kDeg, 2.5}, 7},
      {"w4", 0, 0x4, E_RECIPEREAD_ERROR, 0, 0, {}, 0},
      {"w5", 0, 0, 0, 0, 0, {}, 0},
      {"w6", 0, 0, 0, 3, 0x4, {-10 * kDeg, 10 * kDeg, 0}, 0},
      {"w7", 0, 0, 0, 3, 0x4, {-10 * kDeg, 10 * kDeg, 0}, 0},
      {"w8", 0, 0, E_RECIPEREAD_ERROR, 0, 0, {}, 0},
      {"w1", 2, 0, E_RECIPEREAD_SEC, 0, 0, {}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.section) + " n " + std::to_string(row.n_in));
    uint64_t n = row.n_in;
    RecipeMaskParam m{};
    EXPECT_EQ(RecipeMaskWedge(r, row.section, &n, &m, row.caller), row.status);
    // A row with n_out 0 expects the dimension to come back unchanged.
    EXPECT_EQ(n, row.n_out != 0 ? row.n_out : row.n_in);
    EXPECT_EQ(m.flags, row.flags);
    EXPECT_EQ(Of(m.size, 3), row.size);
    // The apodization of a wedge is in size[2], so the separate array stays null.
    EXPECT_EQ(m.apodization, nullptr);
    EXPECT_EQ(m.value, row.value);
    // Only "w7" has a rotation, so it is the only row with a matrix.
    if (std::string(row.section) == "w7") {
      ASSERT_NE(m.A, nullptr);
      EXPECT_EQ(m.A[0], 1.0);
    } else {
      EXPECT_EQ(m.A, nullptr);
    }
    EXPECT_EQ(Cursor(), "");  // left as before the call
    RecipeMaskFinal(&m);
  }
  // "w8" contributes two entries and each other failing row one. "w4" succeeds with caller 0 and
  // is refused only with caller 0x4, which does not allow value.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_VAL, "invalid value, range, section w2, line 2"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, range, section w3, line 3"),
                                   Entry(E_RECIPEREAD_PAR, "invalid parameter, value, section w4, line 4"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, apodization, section w8, line 8"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, value with mean, w8, line 8"),
                                   Entry(E_RECIPEREAD_SEC, "invalid section, w1")}));
}

TEST_F(ReaderTest, Peak) {
  Recipe *r = Parse(
      "p1 { cmdiameter: {3, 3} }\n"
      "p2 { height: true cmdiameter: {3, 3} radius: {5, 6} }\n"
      "p3 { height: true }\n"
      "p4 { radius: {4, 4, 4} }\n"
      "p5 { height: true cmwidth: {2, 2} }\n"
      "p6 { cmdiameter: {1, 1} cmwidth: {2, 2} }\n"
      "p7 { radius: {1, 1} cmwidth: {2, 2, 2} }\n");
  struct Row {
    const char *section;
    uint32_t status, mode;
    uint64_t n;
    Values radius, cm;
  };
  // Any size vector gives the base mode 0x106; cmdiameter adds 0x10 and height 0x20, so "p2" has
  // 0x136. Radius and cmwidth add no bit of their own. Height without a size vector leaves the
  // mode at 0. In "p7" the radius sets the dimension to 2, so the cmwidth of three numbers does
  // not fit.
  const Row rows[] = {
      {"p1", 0, 0x116, 2, {}, {3, 3}},
      {"p2", 0, 0x136, 2, {5, 6}, {3, 3}},
      {"p3", 0, 0, 0, {}, {}},
      {"p4", 0, 0x106, 3, {4, 4, 4}, {}},
      {"p5", 0, 0x126, 2, {}, {2, 2}},
      {"p6", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
      {"p7", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
      {"none", 0, 0, 0, {}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    uint64_t n = 0;
    RecipePeakParam p{};
    EXPECT_EQ(RecipePeak(r, row.section, &n, &p), row.status);
    // The dimension stays 0 after an error, even in "p7", where the radius had already been
    // accepted.
    EXPECT_EQ(n, row.n);
    EXPECT_EQ(p.mode, row.mode);
    EXPECT_EQ(p.p, nullptr);
    EXPECT_EQ(Of(p.radius, n), row.radius);
    EXPECT_EQ(Of(p.cm, n), row.cm);
    RecipePeakFinal(&p);
    EXPECT_EQ(p.radius, nullptr);
  }
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_CONFL, "parameter conflict, cmwidth with cmdiameter, p6, line 6"),
                                   Entry(E_RECIPE_LEN, "incompatible array size (wanted: a vector of 2 numbers, {x, y}), cmwidth, section p7, line 7")}));
}

// Releases what the record holds but does not delete the record, which is a local variable in the
// test.
struct PreprocFree {
  void operator()(RecipePreprocParam *p) const { RecipePreprocFinal(p); }
};

TEST_F(ReaderTest, Preprocessing) {
  Recipe *r = Parse(
      "all { logging: true filter: \"median\" gradient: true thr: {0.5, 2} clip: {-1.0, 1.0} grow: 2 "
      "kernel: {3, 5} }\n"
      "iter { iter: true }\n"
      "max { filter: \"max\" }\n"
      "meanrad { filter: \"mean\" radius: {1, 2} }\n"
      "rad { radius: {1.5, 2.5} }\n"
      "gauss { filter: \"gauss\" radius: {1.5, 2.5} }\n"
      "badkernel { kernel: {3, 2} }\n"
      "badfilter { filter: \"Gauss\" }\n");
  struct Row {
    const char *section;
    uint32_t status, flags;
    uint64_t n;
    Values radius;
    std::vector<uint64_t> kernel;
  };
  // The filter is a number in the low digit: 2 for max, 4 for median and 5 for gauss; the other
  // steps add higher bits, as in 0x8d4. A radius goes with the gauss filter, so it conflicts with
  // "mean" and also when no filter is given. The kernel {3, 5} is accepted and {3, 2} refused.
  // Filter names are case-sensitive.
  const Row rows[] = {
      {"all", 0, 0x8d4, 2, {}, {3, 5}},
      {"iter", 0, 0x20, 0, {}, {}},
      {"max", 0, 0x2, 0, {}, {}},
      {"gauss", 0, 0x5, 2, {1.5, 2.5}, {}},
      {"meanrad", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
      {"rad", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
      {"badkernel", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
      {"badfilter", E_RECIPEREAD_ERROR, 0, 0, {}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    uint64_t n = 0;
    RecipePreprocParam p{};
    // The null argument means there is no start record, so the values come from the section alone.
    EXPECT_EQ(RecipePreproc(r, row.section, nullptr, &n, &p), row.status);
    // Declared after p and inside the loop, so the arrays are released at the end of each pass
    // while p still exists.
    std::unique_ptr<RecipePreprocParam, PreprocFree> owner(&p);
    EXPECT_EQ(p.flags, row.flags);
    EXPECT_EQ(n, row.n);
    EXPECT_EQ(Of(p.radius, n), row.radius);
    // A section without a kernel leaves the pointer null even when n is 2, as in "gauss", so it
    // must not be used as a range.
    const std::vector<uint64_t> kernel =
        p.kernel == nullptr ? std::vector<uint64_t>{} : std::vector<uint64_t>(p.kernel, p.kernel + n);
    EXPECT_EQ(kernel, row.kernel);
    if (std::string(row.section) == "all") {
      EXPECT_EQ(p.thr[0], 0.5);
      EXPECT_EQ(p.thr[1], 2.0);
      EXPECT_EQ(p.clip[0], -1.0);
      EXPECT_EQ(p.grow, 2u);
    }
  }
  // When no filter is given, the conflict text for "rad" names no second parameter.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_CONFL, "parameter conflict, radius with filter, meanrad, line 4"),
                                   Entry(E_RECIPEREAD_CONFL, "parameter conflict, radius, rad, line 5"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, kernel, section badkernel, line 7"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value (one of \"min\", \"max\", \"mean\", \"median\" or \"gauss\"), filter, section badfilter, line 8")}));
}

TEST_F(ReaderTest, PreprocessingFromStart) {
  Recipe *r = Parse("max { filter: \"max\" }\nrad { radius: {4, 5} }\nlog { logging: true }\n");
  double radius[2] = {1, 2};
  uint64_t kernel[2] = {3, 7};
  // The bit 0x200 is set beside the filter to show that replacing the filter leaves the other
  // flags alone. The values 5 and 42 must come through unchanged, as the section says nothing
  // about them.
  RecipePreprocParam start{kernel, radius, {0, 0}, {0, 0}, 5, 42, RecipePreprocMin | 0x200};

  // The section's filter replaces the start's: min then max is max, not mean.
  uint64_t n = 2;
  RecipePreprocParam p{};
  // The 2 in n also gives the length of the start's arrays, which is how many elements are copied.
  ASSERT_EQ(RecipePreproc(r, "max", &start, &n, &p), 0u);
  EXPECT_EQ(p.flags, static_cast<uint32_t>(RecipePreprocMax | 0x200));
  EXPECT_EQ(p.grow, 5u);
  EXPECT_EQ(p.reserved, 42u);
  // The start's arrays are copied, never shared.
  ASSERT_NE(p.radius, nullptr);
  EXPECT_NE(p.radius, radius);
  EXPECT_EQ(Of(p.radius, 2), (Values{1, 2}));
  ASSERT_NE(p.kernel, nullptr);
  EXPECT_NE(p.kernel, kernel);
  EXPECT_EQ(p.kernel[1], 7u);
  // Releasing p must not touch the local arrays behind start, which are used again below.
  RecipePreprocFinal(&p);
  EXPECT_EQ(p.flags, 0u);

  // "radius" alone is accepted when the start record has the gauss filter.
  start.flags = RecipePreprocGauss;
  // The section's radius {4, 5} replaces the start's {1, 2}, while the kernel, which the section
  // does not give, still comes from the start.
  ASSERT_EQ(RecipePreproc(r, "rad", &start, &n, &p), 0u);
  EXPECT_EQ(Of(p.radius, 2), (Values{4, 5}));
  EXPECT_EQ(p.kernel[0], 3u);
  RecipePreprocFinal(&p);

  // A missing section leaves the output zeroed; the start is untouched.
  ASSERT_EQ(RecipePreproc(r, "none", &start, &n, &p), 0u);
  // The start's values are not passed on when the section is missing, not even its filter.
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.radius, nullptr);
  EXPECT_EQ(start.radius, radius);

  // With no length given, the start's arrays hold nothing to copy.
  n = 0;
  ASSERT_EQ(RecipePreproc(r, "log", &start, &n, &p), 0u);
  // The start's filter is still inherited and combined with logging; only the arrays depend on the
  // length.
  EXPECT_EQ(p.flags, static_cast<uint32_t>(RecipePreprocGauss | RecipePreprocLogging));
  EXPECT_EQ(p.radius, nullptr);
  EXPECT_EQ(p.kernel, nullptr);
  EXPECT_EQ(RecipePreprocFinal(nullptr), 0u);
}

}  // namespace
