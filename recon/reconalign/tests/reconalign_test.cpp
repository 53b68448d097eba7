// Alignment windows: parameters, the window object, the correlation set-up
// and the two correlation filters (the median against scipy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "reciperead_testutil.h"
#include "y7/reconalign.h"

namespace {

using y7::test::Entry;
using y7::test::ReadFile;
using y7::test::TakeErrors;
using y7::test::WriteFile;

// Tests the parameter readers, the window object, the correlation set-up and the two correlation
// filters. The fixture registers the error tables, parses a recipe body inside a tiltseries
// section and leaves the cursor there, so the tests name the subsections directly. Failures that
// are pushed are collected with TakeErrors and compared by count or text. The median filter is
// checked byte for byte against SciPy run in a Python process, the Gaussian weight against its
// formula.
class AlignTest : public y7::test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    for (const ModuleDescriptor *m : {&TomowindowModule, &DudarizedModule}) m->init(nullptr);
  }
  Recipe *Set(const std::string &body) {
    Recipe *r = Parse("tiltseries {\n" + body + "}\n");
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a Recipe pointer.
    EXPECT_EQ(RecipeSet(r, "tiltseries", nullptr), 0);
    return r;
  }
};

TEST_F(AlignTest, WindowAndAlignmentParametersAreRead) {
  Recipe *r = Set(
      "  window {\n    size: {64, 48}\n    area: 0.8\n    median: 3\n    filter: 5\n"
      "    mask { diameter: {10, 12} }\n  }\n"
      "  align {\n    mode: \"pcf\"\n    radius: {4, 6}\n  }\n");
  TomowindowParam w{};
  ASSERT_EQ(TomowindowGetParam(r, "window", &w), 0u) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(w.size[0], 64u);
  EXPECT_EQ(w.size[1], 48u);
  EXPECT_EQ(w.size[2], 1u);
  EXPECT_EQ(w.area, 0.8);
  EXPECT_EQ(w.median, 3u);
  EXPECT_EQ(w.filter, 5u);
  ASSERT_NE(w.mask, nullptr);
  // The shape bits are what tells a mask record from the terminator, which has none of them set.
  EXPECT_EQ(w.mask[0].flags & RecipeMaskShape, static_cast<uint32_t>(RecipeMaskDiameter));
  EXPECT_EQ(w.mask[0].size[1], 12.0);
  EXPECT_EQ(w.mask[1].flags & RecipeMaskShape, 0u);
  EXPECT_EQ(w.preproc, nullptr);
  DudarizedParam a{};
  ASSERT_EQ(DudarizedGetParam(r, "align", &a), 0u) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(a.ccfmode, static_cast<uint64_t>(CcfModePcf));
  ASSERT_NE(a.peak, nullptr);
  ASSERT_NE(a.peak->radius, nullptr);
  EXPECT_EQ(a.peak->radius[1], 6.0);
  EXPECT_EQ(RecipeSname(r), std::string("tiltseries"));  // the cursor is back
  TomowindowParamFinal(&w);
  DudarizedParamFinal(&a);
  // The Final functions clear the struct after freeing, so no stale pointers remain in it.
  EXPECT_EQ(w.mask, nullptr);
  EXPECT_EQ(a.peak, nullptr);
}

// The example of the README.
TEST_F(AlignTest, TheDocumentedExampleReads) {
  // The keys beside the two subsections belong to the enclosing section; the window and alignment
  // readers must succeed with them present.
  Recipe *r = Set(
      "  tiltfile: \"raw.tlt\"\n  outbase: \"tomo1\"\n  sampling: 2\n  exclude: \"17\"\n"
      "  window { size: {512, 512}  area: 0.9  median: 3  mask { diameter: {0.4, 0.4} unit: \"fract\" } }\n"
      "  align { mode: \"mcf\" }\n");
  TomowindowParam w{};
  ASSERT_EQ(TomowindowGetParam(r, "window", &w), 0u) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(w.size[0], 512u);
  EXPECT_EQ(w.mask[0].flags & RecipeMaskUnitFract, static_cast<uint32_t>(RecipeMaskUnitFract));
  DudarizedParam a{};
  ASSERT_EQ(DudarizedGetParam(r, "align", &a), 0u) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(a.ccfmode, static_cast<uint64_t>(CcfModeMcf));
  TomowindowParamFinal(&w);
  DudarizedParamFinal(&a);
}

TEST_F(AlignTest, AlignmentSectionIsOptionalAndWindowRequired) {
  Recipe *r = Set("  tiltfile: \"x\"\n");
  DudarizedParam a{};
  ASSERT_EQ(DudarizedGetParam(r, "align", &a), 0u);
  EXPECT_EQ(a.ccfmode, 0u);
  // Even without an align section the peak record is allocated, so callers can read it without a
  // null check.
  ASSERT_NE(a.peak, nullptr);
  EXPECT_EQ(a.peak->mode, 0u);
  DudarizedParamFinal(&a);
  TomowindowParam w{};
  EXPECT_NE(TomowindowGetParam(r, "window", &w), 0u);
  const auto errors = TakeErrors();
  // The reader returns as soon as the required section is found missing, before the sub-readers
  // run, so there is a single entry.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("undefined section"));
}

TEST_F(AlignTest, BadWindowParametersArePushedOncePerParameter) {
  // There are three faults: a zero in the size, a negative median, and a mask with both a diameter
  // and a width. Each must give one entry, which shows that reading goes on after the first
  // failure.
  Recipe *r = Set("  window {\n    size: {64, 0}\n    median: -1\n    mask { diameter: {1, 2} width: {1, 1} }\n  }\n");
  TomowindowParam w{};
  EXPECT_EQ(TomowindowGetParam(r, "window", &w), E_RECIPEREAD_ERROR);
  EXPECT_EQ(TakeErrors().size(), 3u);
  // The output is filled only on success, so the mask is still the null pointer set at the start.
  EXPECT_EQ(w.mask, nullptr);
  // The cursor must return to the enclosing section after a failed read too.
  EXPECT_EQ(RecipeSname(r), std::string("tiltseries"));
}

// Lets unique_ptr release the window through the library's own destroy function, which also frees
// the transform.
struct WindowFree {
  void operator()(Tomowindow *w) const { TomowindowDestroy(w); }
};

TEST_F(AlignTest, CreateBuildsDescriptorsAndCorrInitTakesTheAlignment) {
  double size[2] = {5, 5}, b[2] = {0, 0};
  // The empty second record ends the list. The window borrows the mask, so it is declared before
  // the window and outlives it.
  RecipeMaskParam mask[2] = {{nullptr, b, size, nullptr, 0, RecipeMaskDiameter}, {}};
  TomowindowParam p{};
  p.size[0] = 40;
  p.size[1] = 30;
  p.median = 3;
  p.filter = 2;
  p.mask = mask;
  std::unique_ptr<Tomowindow, WindowFree> w(TomowindowCreate(&p));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size[0], 40u);
  EXPECT_EQ(w->size[1], 30u);
  for (const TomowindowImage *d : {w->refdesc, w->imgdesc}) {
    EXPECT_EQ(d->size[0], 40u);
    EXPECT_EQ(d->size[1], 30u);
    EXPECT_EQ(d->count, 1200u);
    EXPECT_EQ(d->meta.dim, 2u);
    EXPECT_EQ(d->meta.size[1], 30u);
    EXPECT_EQ(d->meta.type, static_cast<uint32_t>(TypeReal32));
  }
  // The transform of real data keeps 40 / 2 + 1 = 21 complex values in each of the 30 rows.
  EXPECT_EQ(w->trf->ccount, 21u * 30u);
  EXPECT_EQ(w->trf->mask, mask);
  EXPECT_EQ(w->median, 3u);
  EXPECT_EQ(w->filter, 2u);
  EXPECT_EQ(w->refresample, 1u);

  RecipePeakParam peak{nullptr, nullptr, nullptr, 7};
  DudarizedParam a{0, &peak};
  ASSERT_EQ(TomowindowCorrInit(w.get(), &a.ccfmode), 0u);
  // Mode 0 leaves the transform's own mode in place, and that is xcf.
  EXPECT_EQ(w->trf->ccfmode, static_cast<uint32_t>(CcfModeXcf));
  EXPECT_EQ(w->trf->peak, &peak);
  a.ccfmode = CcfModeMcf;
  ASSERT_EQ(TomowindowCorrInit(w.get(), &a.ccfmode), 0u);
  EXPECT_EQ(w->trf->ccfmode, static_cast<uint32_t>(CcfModeMcf));
  // A mode above CcfModeDbl is refused with the argument error.
  a.ccfmode = 9;
  EXPECT_EQ(TomowindowCorrInit(w.get(), &a.ccfmode), 0x108u);

  p.size[1] = 0;
  EXPECT_EQ(TomowindowCreate(&p), nullptr);
  // The list holds only the failure of TomowindowCreate, since TomowindowCorrInit returns its code
  // without pushing it.
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{Entry(E_TOMOWINDOW_SIZE, "window size not supported")});
}

// The parameter is the side of the median window.
class Median : public y7::test::ReaderTest, public ::testing::WithParamInterface<uint64_t> {};

// scipy's median filter with wrapped borders: for an even size its window
// also starts size/2 before each point, and its rank size^2/2 is the upper
// median.
TEST_P(Median, MatchesScipyWithWrappedBorders) {
  const uint64_t msize = GetParam();
  const uint64_t size[2] = {11, 8};
  std::vector<float> data(88), scratch(88);
  // A fixed seed gives the same data on every run. The shift by 20 leaves 12 bits, so the values
  // are whole numbers up to 4095, which a float holds exactly.
  uint32_t seed = 17;
  for (float &v : data) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 20);
  }
  WriteFile(dir_ / "in.raw", std::string_view(reinterpret_cast<const char *>(data.data()), data.size() * 4));
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  // NumPy takes the slowest axis first, so shape (8, 11) matches size {11, 8} with x fastest.
  const auto r = y7::test::RunPython(
      "import sys, numpy as np\nfrom scipy.ndimage import median_filter\n"
      "a = np.fromfile('in.raw', dtype=np.float32).reshape(8, 11)\n"
      "median_filter(a, size=int(sys.argv[1]), mode='wrap').astype(np.float32).tofile('out.raw')\n",
      {std::to_string(msize)}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ref = ReadFile(dir_ / "out.raw");
  // The filter overwrites data, so the input file for Python has to be written before this call.
  ASSERT_EQ(TomowindowCorrMedian(2, size, data.data(), scratch.data(), msize), 0u);
  ASSERT_EQ(ref.size(), 88u * 4);
  // Bytes can be compared because a median picks one of the input values and does no arithmetic on
  // them.
  EXPECT_EQ(std::memcmp(ref.data(), data.data(), ref.size()), 0);
}

// Odd and even sizes are both needed: only the even ones show where the window starts and which
// middle value is taken.
INSTANTIATE_TEST_SUITE_P(Sizes, Median, ::testing::Values(2, 3, 4, 5));

TEST(MedianArgs, SizeOneChangesNothingAndBadArgumentsAreRefused) {
  const uint64_t size[2] = {3, 3};
  std::vector<float> d = {1, 9, 2, 8, 3, 7, 4, 6, 5}, s(9);
  const auto before = d;
  EXPECT_EQ(TomowindowCorrMedian(2, size, d.data(), s.data(), 1), 0u);
  EXPECT_EQ(d, before);
  // The median is defined for two axes only, so a dimension of 3 is refused even though the size
  // array is valid.
  EXPECT_EQ(TomowindowCorrMedian(3, size, d.data(), s.data(), 3), 0x108u);
  EXPECT_EQ(TomowindowCorrMedian(2, size, d.data(), nullptr, 3), 0x108u);
}

TEST(Filter, WeighsShiftsByTheirCyclicDistanceFromTheOffset) {
  const uint64_t size[2] = {16, 10};
  std::vector<float> d(160, 2.0f);
  // The offset lies next to the border on both axes, so the shortest way to some shifts leads
  // across it.
  const double offset[2] = {1, 9};
  ASSERT_EQ(TomowindowCorrFlt(2, size, offset, d.data(), 3), 0u);
  // The divisor 18 is 2 * 3^2 for the filter width of 3.
  auto expect = [](double dx, double dy) { return 2.0 * std::exp(-(dx * dx + dy * dy) / 18.0); };
  EXPECT_FLOAT_EQ(d[9 * 16 + 1], 2.0f);
  EXPECT_FLOAT_EQ(d[9 * 16 + 4], expect(3, 0));
  EXPECT_FLOAT_EQ(d[9 * 16 + 15], expect(2, 0));  // across the border: 15 is -1
  EXPECT_FLOAT_EQ(d[0 * 16 + 1], expect(0, 1));   // row 0 follows row 9
  // Shift (9, 4) is half an axis away from the offset on both axes, 8 of 16 and 5 of 10. This is
  // the largest distance possible, and its sign does not matter once squared.
  EXPECT_FLOAT_EQ(d[4 * 16 + 9], expect(8, 5));
  std::vector<float> e(160, 2.0f);
  ASSERT_EQ(TomowindowCorrFlt(2, size, offset, e.data(), 0), 0u);
  EXPECT_EQ(e, std::vector<float>(160, 2.0f));
  // A NaN offset would turn every weight into NaN, so it is refused before the data are touched.
  const double nan[2] = {NAN, 0};
  EXPECT_EQ(TomowindowCorrFlt(2, size, nan, e.data(), 3), 0x108u);
}

}  // namespace
