// Tilt series: parameters, opening from a tilt file, closing with and
// without changes, extraction windows and shifts, resampling against an
// independent interpolation (scipy) and, bit for bit, against the plain
// sample-by-sample formula, and the failures that are pushed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "reciperead_testutil.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/reconio.h"
#include "y7/reconseries.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using y7::test::Entry;
using y7::test::ReadFile;
using y7::test::TakeErrors;
using y7::test::WriteFile;

constexpr uint64_t kNx = 32, kNy = 24, kNz = 3;

struct SeriesFree {
  void operator()(Tomoseries *s) const { TomoseriesDestroy(s); }
};
using SeriesPtr = std::unique_ptr<Tomoseries, SeriesFree>;

// What the extraction of one image gives.
struct Extraction {
  std::vector<float> data;
  double origin[2] = {};
  uint64_t shift[2] = {}, size[2] = {}, count = 0;
};

// Extracts image index keeping area of it; a failure fails the test.
Extraction ExtractImage(const Tomoseries *s, uint64_t index, double area) {
  Extraction e;
  const TomoseriesExtractCtx ctx{{0, 0, 0}, area};
  float *data = nullptr;
  EXPECT_EQ(TomoseriesExtract(s, &ctx, index, &data, e.origin, nullptr, e.shift, e.size, &e.count), 0u)
      << ::testing::PrintToString(TakeErrors());
  if (data != nullptr) e.data.assign(data, data + e.count);
  std::free(data);
  return e;
}

// Image k of the stack: a smooth pattern plus a ramp that differs per image.
float Pixel(uint64_t x, uint64_t y, uint64_t k) {
  return static_cast<float>(std::sin(0.3 * x + 0.1 * k) * 10.0 + std::cos(0.45 * y) * 5.0 + 0.25 * x * y + k);
}

class SeriesTest : public y7::test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    for (const ModuleDescriptor *m : {&AnglefileModule, &TomoseriesModule, &TomometaModule}) m->init(nullptr);
    cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    stack_.resize(kNx * kNy * kNz);
    for (uint64_t k = 0; k < kNz; ++k)
      for (uint64_t y = 0; y < kNy; ++y)
        for (uint64_t x = 0; x < kNx; ++x) stack_[(k * kNy + y) * kNx + x] = Pixel(x, y, k);
    Write("stack.img", {kNx, kNy, kNz}, TypeReal32, stack_.data());
    WriteFile(dir_ / "s.tlt",
              "TILT SERIES tomo1\n"
              "AXIS TILT AZIMUTH 0\n"
              "IMAGE 1 FILE stack.img[0] TILT ANGLE -10 ORIGIN [15.5 11.5]\n"
              "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [16 12]\n"
              "IMAGE 3 FILE stack.img[2] TILT ANGLE 10 ORIGIN [14 10]\n"
              "END\n");
  }
  void TearDown() override {
    fs::current_path(cwd_);
    ReaderTest::TearDown();
  }

  static void Write(const char *name, std::vector<uint64_t> size, uint32_t type, const void *data) {
    ImageMeta m{size.size(), size.data(), nullptr, type, 0};
    ASSERT_EQ(ImageioOut(name, &m, data, nullptr), 0) << ::testing::PrintToString(TakeErrors());
  }

  TomoseriesParam Param(const std::string &body) {
    TomoseriesParam p{};
    Recipe *r = Parse("tiltseries {\n" + body + "}\n");
    EXPECT_EQ(RecipeSet(r, "tiltseries", nullptr), 0);
    EXPECT_EQ(TomoseriesGetParam(r, nullptr, &p), 0u) << ::testing::PrintToString(TakeErrors());
    return p;
  }

  SeriesPtr Open(const std::string &body = "  tiltfile: \"s.tlt\"\n") {
    TomoseriesParam p = Param(body);
    SeriesPtr s(TomoseriesOpen(0, &p));
    TomoseriesParamFinal(&p);
    EXPECT_TRUE(s) << ::testing::PrintToString(TakeErrors());
    return s;
  }

  // Runs scipy's linear grid interpolation of image k at the points (x, y)
  // given, with the image mean outside.
  std::vector<double> Scipy(uint64_t k, const std::vector<double> &pts) {
    std::vector<float> img(stack_.begin() + k * kNx * kNy, stack_.begin() + (k + 1) * kNx * kNy);
    WriteFile(dir_ / "img.raw", std::string_view(reinterpret_cast<const char *>(img.data()), img.size() * 4));
    WriteFile(dir_ / "pts.raw", std::string_view(reinterpret_cast<const char *>(pts.data()), pts.size() * 8));
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    const auto r = y7::test::RunPython(
        "import sys, numpy as np\n"
        "from scipy.interpolate import RegularGridInterpolator as G\n"
        "nx, ny = int(sys.argv[1]), int(sys.argv[2])\n"
        "a = np.fromfile('img.raw', dtype=np.float32).astype(np.float64).reshape(ny, nx)\n"
        "p = np.fromfile('pts.raw', dtype=np.float64).reshape(-1, 2)\n"
        "g = G((np.arange(ny), np.arange(nx)), a, bounds_error=False, fill_value=a.mean())\n"
        "g(p[:, ::-1]).tofile('ref.raw')\n",
        {std::to_string(kNx), std::to_string(kNy)}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(dir_ / "ref.raw");
    std::vector<double> ref(bytes.size() / 8);
    std::memcpy(ref.data(), bytes.data(), bytes.size());
    return ref;
  }

  fs::path cwd_;
  std::vector<float> stack_;
};

TEST_F(SeriesTest, ParametersTakeTheirDefaults) {
  TomoseriesParam p = Param("  tiltfile: \"s.tlt\"\n");
  EXPECT_STREQ(p.tiltfile, "s.tlt");
  EXPECT_STREQ(p.outbase, "p");  // the parameter set's name
  EXPECT_EQ(p.sampling, 1.0);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.select, nullptr);
  EXPECT_EQ(p.exclude, nullptr);
  EXPECT_EQ(p.extra, nullptr);
  EXPECT_EQ(p.shift, nullptr);
  TomoseriesParamFinal(&p);
  EXPECT_EQ(p.tiltfile, nullptr);
}

TEST_F(SeriesTest, ParametersAreRead) {
  TomoseriesParam p = Param(
      "  tiltfile: \"s.tlt\"\n  outbase: \"run\"\n  sampling: 2\n  binning: true\n"
      "  select: \"1-3\"\n  exclude: \"2\"\n");
  EXPECT_STREQ(p.outbase, "run");
  EXPECT_EQ(p.sampling, 2.0);
  EXPECT_EQ(p.flags, static_cast<uint32_t>(TomoseriesBinning));
  ASSERT_NE(p.select, nullptr);
  EXPECT_EQ(SelectExclude(p.select, p.exclude, 1), 1);
  EXPECT_EQ(SelectExclude(p.select, p.exclude, 2), 0);
  EXPECT_EQ(SelectExclude(p.select, p.exclude, 4), 0);
  TomoseriesParamFinal(&p);
}

struct BadParam {
  const char *body;
  std::vector<std::string> entries;
};

class SeriesParamError : public SeriesTest, public ::testing::WithParamInterface<BadParam> {};

TEST_P(SeriesParamError, PushesOneEntryPerBadParameter) {
  Recipe *r = Parse(std::string("tiltseries {\n") + GetParam().body + "}\n");
  ASSERT_EQ(RecipeSet(r, "tiltseries", nullptr), 0);
  TomoseriesParam p{};
  EXPECT_EQ(TomoseriesGetParam(r, nullptr, &p), E_RECIPEREAD_ERROR);
  EXPECT_EQ(TakeErrors(), GetParam().entries);
  EXPECT_EQ(p.tiltfile, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeriesParamError,
    ::testing::Values(BadParam{"  outbase: \"x\"\n", {Entry(E_RECIPE_UNDEF, "undefined parameter, tiltfile, section tiltseries")}},
                      BadParam{"  tiltfile: \"s.tlt\"\n  sampling: 0\n",
                               {Entry(E_RECIPEREAD_VAL, "invalid value (image pixels per sampled pixel, above 0), "
                                                        "sampling, section tiltseries, line 3")}},
                      // Binning needs a whole sampling: said with why and the line.
                      BadParam{"  tiltfile: \"s.tlt\"\n  sampling: 1.5\n  binning: true\n",
                               {Entry(E_RECIPEREAD_CONFL,
                                      "parameter conflict (binning averages boxes of sampling x sampling pixels: it "
                                      "needs a whole sampling, not 1.5), binning with sampling, tiltseries, line 4")}},
                      BadParam{"  sampling: -1\n",
                               {Entry(E_RECIPE_UNDEF, "undefined parameter, tiltfile, section tiltseries"),
                                Entry(E_RECIPEREAD_VAL, "invalid value (image pixels per sampled pixel, above 0), "
                                                        "sampling, section tiltseries, line 2")}}));

TEST_F(SeriesTest, OpenBuildsTheSeriesAndCloseWritesOnlyChanges) {
  SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  outbase: \"run\"\n  sampling: 2\n  exclude: \"4\"\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tilt->nimages, 3u);
  EXPECT_STREQ(s->name, "tomo1");
  EXPECT_STREQ(s->outbase, "run");
  EXPECT_EQ(s->sampling, 2.0);
  EXPECT_EQ(s->select, nullptr);
  ASSERT_NE(s->exclude, nullptr);
  EXPECT_EQ(SelectExclude(s->select, s->exclude, 4), 0);
  EXPECT_STREQ(TomometaPath(static_cast<Tomometa *>(s->meta)), "run.tlt");
  EXPECT_EQ(s->geom[1].shift[0], 16.0);
  char *name = TomoseriesOutName(s.get(), "_bck");
  EXPECT_STREQ(name, "run_bck");
  std::free(name);

  // Unchanged: nothing is written, the tilt file stays as the user wrote it.
  const std::string original = ReadFile(dir_ / "s.tlt");
  EXPECT_EQ(TomoseriesClose(s.get()), 0u);
  EXPECT_EQ(ReadFile(dir_ / "s.tlt"), original);
  EXPECT_FALSE(fs::exists(dir_ / "p.tlt"));

  // Changed: closing writes the series file "<outbase>.tlt" (the parameter
  // set's name here), never the tilt file; closing again does nothing.
  SeriesPtr t = Open();
  EXPECT_STREQ(TomometaPath(static_cast<Tomometa *>(t->meta)), "p.tlt");
  t->tilt->geom[2].rotation = 3.0;
  EXPECT_EQ(TomoseriesClose(t.get()), 0u);
  EXPECT_THAT(ReadFile(dir_ / "p.tlt"), HasSubstr("ROTATION    3.000"));
  EXPECT_EQ(ReadFile(dir_ / "s.tlt"), original);
  const std::string saved = ReadFile(dir_ / "p.tlt");
  WriteFile(dir_ / "p.tlt", original);
  EXPECT_EQ(TomoseriesClose(t.get()), 0u);
  EXPECT_EQ(ReadFile(dir_ / "p.tlt"), original);

  // Destroyed while open: nothing is written.
  SeriesPtr u = Open();
  u->tilt->geom[0].rotation = 5.0;
  u.reset();
  EXPECT_EQ(ReadFile(dir_ / "p.tlt"), original);
  EXPECT_EQ(ReadFile(dir_ / "s.tlt"), original);
  WriteFile(dir_ / "p.tlt", saved);
}

// Once the series file exists, opening reads it, not the tilt file; a
// series file that exists but cannot be read is an error, not a fallback to
// the tilt file.
TEST_F(SeriesTest, OpenReadsTheSeriesFileOnceItExists) {
  WriteFile(dir_ / "run.tlt",
            "TILT SERIES aligned\n"
            "AXIS TILT AZIMUTH 0\n"
            "IMAGE 1 FILE stack.img[0] TILT ANGLE -10 ORIGIN [15.5 11.5]\n"
            "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [17 12]\n"
            "IMAGE 3 FILE stack.img[2] TILT ANGLE 10 ORIGIN [14 10] ROTATION 2\n"
            "END\n");
  const std::string original = ReadFile(dir_ / "s.tlt");
  SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  outbase: \"run\"\n");
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->name, "aligned");
  EXPECT_EQ(s->geom[1].shift[0], 17.0);
  EXPECT_EQ(s->tilt->geom[2].rotation, 2.0);
  s->tilt->geom[0].rotation = 1.0;
  EXPECT_EQ(TomoseriesClose(s.get()), 0u);
  EXPECT_THAT(ReadFile(dir_ / "run.tlt"), HasSubstr("ROTATION    1.000"));
  EXPECT_EQ(ReadFile(dir_ / "s.tlt"), original);

  WriteFile(dir_ / "run.tlt", "TILT SERIES broken\nIMAGE 1\n");
  TomoseriesParam p = Param("  tiltfile: \"s.tlt\"\n  outbase: \"run\"\n");
  EXPECT_EQ(TomoseriesOpen(0, &p), nullptr);
  EXPECT_FALSE(TakeErrors().empty());
  TomoseriesParamFinal(&p);
}

TEST_F(SeriesTest, NewWritesTheSeriesFileAndChecksTheImages) {
  TomoseriesParam p = Param("  tiltfile: \"s.tlt\"\n  outbase: \"made\"\n");
  SeriesPtr s(TomoseriesNew(nullptr, 0, &p));
  ASSERT_TRUE(s) << ::testing::PrintToString(TakeErrors());
  EXPECT_TRUE(fs::exists(dir_ / "made.tlt"));
  EXPECT_STREQ(TomometaPath(static_cast<Tomometa *>(s->meta)), "made.tlt");
  s.reset();

  WriteFile(dir_ / "bad.tlt",
            "TILT SERIES b\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE stack.img[1] TILT ANGLE 0 ORIGIN [0 0]\n"
            "IMAGE 2 FILE stack.img[3] TILT ANGLE 5 ORIGIN [0 0]\nEND\n");
  fs::remove(dir_ / "made.tlt");
  EXPECT_EQ(TomoseriesNew("bad.tlt", 0, &p), nullptr);
  EXPECT_EQ(TakeErrors(),
            std::vector<std::string>{Entry(E_TOMOSERIES_SECTION, "image section not in its file, image 2, stack.img[3], "
                                                                 "a file of 3 sections, 0 to 2, bad.tlt line 4")});
  EXPECT_FALSE(fs::exists(dir_ / "made.tlt"));
  TomoseriesParamFinal(&p);
}

// Making a series anew never loses a saved series file: what it held is
// kept byte for byte under the next numbered name "<outbase>.tlt.~N~" (one
// above the highest present, never in place of a kept copy) and the copy is
// named; a series file that would come out the same is left without a copy.
TEST_F(SeriesTest, NewKeepsEveryDifferentFormerSeriesFile) {
  TomoseriesParam p = Param("  tiltfile: \"s.tlt\"\n  outbase: \"made\"\n");
  auto make = [&] {
    ::testing::internal::CaptureStderr();
    SeriesPtr s(TomoseriesNew(nullptr, 0, &p));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s) << ::testing::PrintToString(TakeErrors());
    return err;
  };
  auto names = [&] {
    std::set<std::string> n;
    for (const auto &e : fs::directory_iterator(dir_.path())) n.insert(e.path().filename().string());
    return n;
  };
  EXPECT_EQ(make(), "");
  const std::string fresh = ReadFile(dir_ / "made.tlt");
  EXPECT_EQ(make(), "");
  EXPECT_EQ(ReadFile(dir_ / "made.tlt"), fresh);
  EXPECT_EQ(names(), (std::set<std::string>{"made.tlt", "p.param", "s.tlt", "stack.img"}));

  // An alignment saved by hand, in a form of its own, with its own mode.
  const std::string saved =
      "TILT SERIES tomo1\nAXIS TILT AZIMUTH 0\n"
      "IMAGE 1 FILE stack.img[0] TILT ANGLE -10 ORIGIN [15 11] ROTATION 1.25\n"
      "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [16 12]\n"
      "IMAGE 3 FILE stack.img[2] TILT ANGLE 10 ORIGIN [14.5 10]\nEND\n";
  WriteFile(dir_ / "made.tlt", saved);
  fs::permissions(dir_ / "made.tlt", fs::perms(0640));
  EXPECT_EQ(make(), "reconseries_test: made.tlt is made anew; its former contents are kept in made.tlt.~1~\n");
  EXPECT_EQ(ReadFile(dir_ / "made.tlt"), fresh);
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~1~"), saved);
  EXPECT_EQ(fs::status(dir_ / "made.tlt.~1~").permissions(), fs::perms(0640));
  // Made again the same: the copy of the alignment stays as it is.
  EXPECT_EQ(make(), "");
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~1~"), saved);

  // A second alignment, then a copy kept by hand under a higher number:
  // the next copy goes above it, every earlier one stays.
  const std::string second = saved.substr(0, saved.find("ROTATION")) + "ROTATION 2.5\n" +
                             saved.substr(saved.find("IMAGE 2"));
  WriteFile(dir_ / "made.tlt", second);
  WriteFile(dir_ / "made.tlt.~7~", "kept by hand\n");
  WriteFile(dir_ / "made.tlt.~x~", "not a number\n");
  EXPECT_EQ(make(), "reconseries_test: made.tlt is made anew; its former contents are kept in made.tlt.~8~\n");
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~8~"), second);
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~7~"), "kept by hand\n");
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~1~"), saved);
  EXPECT_EQ(ReadFile(dir_ / "made.tlt"), fresh);
  EXPECT_EQ(names(), (std::set<std::string>{"made.tlt", "made.tlt.~1~", "made.tlt.~7~", "made.tlt.~8~",
                                            "made.tlt.~x~", "p.param", "s.tlt", "stack.img"}));
  TomoseriesParamFinal(&p);
}

// Made with TomoseriesNewLater the series is not written until its meta
// data are: a series discarded before that leaves every file as it was; the
// first write keeps the former file as a series made at once would.
TEST_F(SeriesTest, NewLaterWritesNothingUntilTheFirstWrite) {
  TomoseriesParam p = Param("  tiltfile: \"s.tlt\"\n  outbase: \"made\"\n");
  const std::string saved = "saved alignment\n";
  WriteFile(dir_ / "made.tlt", saved);
  {
    SeriesPtr s(TomoseriesNew(nullptr, TomoseriesNewLater, &p));
    ASSERT_TRUE(s) << ::testing::PrintToString(TakeErrors());
    EXPECT_EQ(ReadFile(dir_ / "made.tlt"), saved);
    EXPECT_EQ(TomoseriesDiscard(s.get()), 0u);
    EXPECT_EQ(TomoseriesClose(s.get()), 0u);
  }
  EXPECT_EQ(ReadFile(dir_ / "made.tlt"), saved);
  EXPECT_FALSE(fs::exists(dir_ / "made.tlt.~1~"));
  {
    SeriesPtr s(TomoseriesNew(nullptr, TomoseriesNewLater, &p));
    ASSERT_TRUE(s) << ::testing::PrintToString(TakeErrors());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(TomoseriesClose(s.get()), 0u) << ::testing::PrintToString(TakeErrors());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "reconseries_test: made.tlt is made anew; its former contents are kept in made.tlt.~1~\n");
  }
  EXPECT_EQ(ReadFile(dir_ / "made.tlt.~1~"), saved);
  EXPECT_NE(ReadFile(dir_ / "made.tlt"), saved);
  EXPECT_EQ(TomoseriesNew(nullptr, 2, &p), nullptr);
  EXPECT_EQ(TakeErrors().size(), 1u);
  TomoseriesParamFinal(&p);
}

// A series file that exists but cannot be read (a link to itself, a name
// under a plain file) is neither opened in favour of the tilt file nor
// replaced by a new series: both fail and name it.
TEST_F(SeriesTest, AnUnreadableSeriesFileIsNeverPassedOver) {
  struct Case {
    const char *what, *outbase, *series;
  };
  fs::create_symlink("loop.tlt", dir_ / "loop.tlt");
  WriteFile(dir_ / "plain", "x");
  const std::string original = ReadFile(dir_ / "s.tlt");
  for (const Case &c : {Case{"link to itself", "loop", "loop.tlt"}, Case{"under a file", "plain/run", "plain/run.tlt"}}) {
    SCOPED_TRACE(c.what);
    TomoseriesParam p = Param(std::string("  tiltfile: \"s.tlt\"\n  outbase: \"") + c.outbase + "\"\n");
    EXPECT_EQ(TomoseriesOpen(0, &p), nullptr);
    EXPECT_THAT(TakeErrors(), Contains(HasSubstr(c.series)));
    EXPECT_EQ(TomoseriesNew(nullptr, 0, &p), nullptr);
    EXPECT_THAT(TakeErrors(), Contains(HasSubstr(c.series)));
    TomoseriesParamFinal(&p);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop.tlt"));
  EXPECT_EQ(ReadFile(dir_ / "plain"), "x");
  EXPECT_EQ(ReadFile(dir_ / "s.tlt"), original);
}

// A tilt file changed after its series was made is not in the series: the
// open says so once and reads the series file all the same.
TEST_F(SeriesTest, OpenSaysWhenTheTiltFileIsNewerThanTheSeriesFile) {
  WriteFile(dir_ / "run.tlt", ReadFile(dir_ / "s.tlt"));
  const auto now = fs::last_write_time(dir_ / "s.tlt");
  struct Case {
    int seconds;  // of the tilt file, after the series file
    const char *err;
  };
  for (const Case &c : {Case{-5, ""}, Case{0, ""},
                        Case{5, "reconseries_test: s.tlt is newer than the series file run.tlt, which is used; "
                                "make the series anew to take the changes\n"}}) {
    SCOPED_TRACE(c.seconds);
    fs::last_write_time(dir_ / "run.tlt", now);
    fs::last_write_time(dir_ / "s.tlt", now + std::chrono::seconds(c.seconds));
    ::testing::internal::CaptureStderr();
    SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  outbase: \"run\"\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    ASSERT_TRUE(s);
    EXPECT_STREQ(TomometaPath(static_cast<Tomometa *>(s->meta)), "run.tlt");
  }
}

struct ExtractCase {
  const char *what;
  double area;
  const char *extra_params;
  uint64_t shift[2];
  uint64_t size[2];
};

class Extract : public SeriesTest, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(Extract, WindowsShiftsAndPadding) {
  const ExtractCase &c = GetParam();
  SeriesPtr s = Open(std::string("  tiltfile: \"s.tlt\"\n") + c.extra_params);
  ASSERT_TRUE(s);
  const Extraction e = ExtractImage(s.get(), 0, c.area);
  ASSERT_FALSE(e.data.empty()) << c.what;
  EXPECT_EQ(e.shift[0], c.shift[0]) << c.what;
  EXPECT_EQ(e.shift[1], c.shift[1]) << c.what;
  EXPECT_EQ(e.size[0], c.size[0]) << c.what;
  EXPECT_EQ(e.size[1], c.size[1]) << c.what;
  EXPECT_EQ(e.count, e.size[0] * e.size[1]);
  EXPECT_EQ(FactorGE2(e.size[0], 19), e.size[0]);
  const double smp = s->sampling;
  EXPECT_DOUBLE_EQ(e.origin[0], (15.5 + 0.5) / smp - 0.5) << c.what;
  EXPECT_DOUBLE_EQ(e.origin[1], (11.5 + 0.5) / smp - 0.5) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Extract,
                         ::testing::Values(ExtractCase{"whole image", 1.0, "", {0, 0}, {32, 24}},
                                           ExtractCase{"area 0 means whole", 0.0, "", {0, 0}, {32, 24}},
                                           ExtractCase{"area NaN means whole", NAN, "", {0, 0}, {32, 24}},
                                           // kept 16 x 12 from (8, 6), edge 2: from (6, 4), 20 x 16
                                           ExtractCase{"half", 0.5, "", {6, 4}, {20, 16}},
                                           // kept 22 x 17 from (5, 3), edge 2: 26 x 21 from (3, 1), padded 26 x 22
                                           ExtractCase{"padded", 0.7, "", {3, 1}, {26, 22}},
                                           // kept 19 x 14 from (6, 5) (odd margin 13 along x), edge 2:
                                           // 23 x 18 from (4, 3), padded 24 x 18
                                           ExtractCase{"odd margin", 0.6, "", {4, 3}, {24, 18}},
                                           ExtractCase{"sampled", 1.0, "  sampling: 2\n", {0, 0}, {16, 12}}));

TEST_F(SeriesTest, ExtractKeepsTheWindowAndFadesToItsMean) {
  SeriesPtr s = Open();
  const Extraction e = ExtractImage(s.get(), 1, 0.5);
  ASSERT_FALSE(e.data.empty());
  double mean = 0;
  for (uint64_t y = 6; y < 18; ++y)
    for (uint64_t x = 8; x < 24; ++x) mean += Pixel(x, y, 1);
  mean /= 16 * 12;
  auto at = [&](uint64_t x, uint64_t y) { return e.data[(y - e.shift[1]) * e.size[0] + (x - e.shift[0])]; };
  for (uint64_t y = 6; y < 18; ++y)
    for (uint64_t x = 8; x < 24; ++x) ASSERT_EQ(at(x, y), Pixel(x, y, 1)) << x << "," << y;
  // One pixel outside the window, half way down the cosine edge of 2, beside
  // it, above it and diagonally (a quarter).
  EXPECT_NEAR(at(7, 10), mean + 0.5 * (Pixel(7, 10, 1) - mean), 1e-4);
  EXPECT_NEAR(at(12, 5), mean + 0.5 * (Pixel(12, 5, 1) - mean), 1e-4);
  EXPECT_NEAR(at(24, 18), mean + 0.25 * (Pixel(24, 18, 1) - mean), 1e-4);
  // Two pixels out and beyond: the mean.
  EXPECT_NEAR(at(6, 10), mean, 1e-4);
  EXPECT_NEAR(at(12, 4), mean, 1e-4);
  EXPECT_NEAR(at(25, 19), mean, 1e-4);

  // Kept 22 x 17 from (5, 3), edge 2: 26 x 21 from (3, 1), and a row of
  // padding, which takes the mean.
  const Extraction p = ExtractImage(s.get(), 1, 0.7);
  ASSERT_EQ(p.size[0], 26u);
  ASSERT_EQ(p.size[1], 22u);
  double kept = 0;
  for (uint64_t y = 3; y < 20; ++y)
    for (uint64_t x = 5; x < 27; ++x) kept += Pixel(x, y, 1);
  kept /= 22 * 17;
  for (uint64_t x = 0; x < 26; ++x) ASSERT_NEAR(p.data[21 * 26 + x], kept, 1e-4) << x;
  EXPECT_EQ(p.data[(10 - 1) * 26 + (20 - 3)], Pixel(20, 10, 1));
}

// The images are read by call: a mapping of the stack would keep its pages
// resident beside everything made from them for as long as the series is open.
TEST_F(SeriesTest, ImagesAreReadWithoutMappingTheirFile) {
  SeriesPtr s = Open();
  for (uint64_t k = 0; k < kNz; ++k) {
    const Extraction e = ExtractImage(s.get(), k, 1.0);
    ASSERT_GE(e.data.size(), kNx * kNy);
    EXPECT_EQ(e.data[(5 - e.shift[1]) * e.size[0] + (7 - e.shift[0])], Pixel(7, 5, k));
  }
  const std::string stack = fs::canonical(dir_ / "stack.img").string();
  const std::string maps = ReadFile("/proc/self/maps");
  EXPECT_EQ(maps.find(stack), std::string::npos) << maps;
}

// A sampling so fine that no integer holds the sampled size cannot give a
// result; one coarser than the image leaves no sampled pixel.
TEST_F(SeriesTest, ExtractRefusesSamplingsWithoutASize) {
  const TomoseriesExtractCtx ctx{{0, 0, 0}, 1.0};
  float *data = nullptr;
  double origin[2];
  uint64_t shift[2], size[2], count = 0;
  const struct {
    const char *sampling;
    uint32_t code;
    std::string message;
  } cases[] = {
      {"1e-300", E_RECIPEREAD_VAL, Entry(E_RECIPEREAD_VAL, "invalid value, sampling")},
      {"1e300", E_TOMOSERIES_SIZE, Entry(E_TOMOSERIES_SIZE, "image smaller than one sampled pixel, image 1, stack.img")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sampling);
    SeriesPtr s = Open(std::string("  tiltfile: \"s.tlt\"\n  sampling: ") + c.sampling + "\n");
    EXPECT_EQ(TomoseriesExtract(s.get(), &ctx, 0, &data, origin, nullptr, shift, size, &count), c.code);
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{c.message});
  }
}

TEST_F(SeriesTest, ExtractSamplesByBinningOrInterpolation) {
  const TomoseriesExtractCtx ctx{{0, 0, 0}, 1.0};
  float *data = nullptr;
  double origin[2];
  uint64_t shift[2], size[2], count = 0;
  {
    SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  sampling: 2\n  binning: true\n");
    EXPECT_EQ(s->flags, static_cast<uint32_t>(TomoseriesBinning));
    ASSERT_EQ(TomoseriesExtract(s.get(), &ctx, 2, &data, origin, nullptr, shift, size, &count), 0u);
    std::unique_ptr<float, decltype(&std::free)> own(data, &std::free);
    for (uint64_t y = 0; y < 12; ++y)
      for (uint64_t x = 0; x < 16; ++x) {
        const double box = (Pixel(2 * x, 2 * y, 2) + Pixel(2 * x + 1, 2 * y, 2) + Pixel(2 * x, 2 * y + 1, 2) +
                            Pixel(2 * x + 1, 2 * y + 1, 2)) / 4.0;
        ASSERT_NEAR(data[y * size[0] + x], box, 1e-4) << x << "," << y;
      }
  }
  SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  sampling: 1.5\n");
  ASSERT_EQ(TomoseriesExtract(s.get(), &ctx, 0, &data, origin, nullptr, shift, size, &count), 0u);
  std::unique_ptr<float, decltype(&std::free)> own(data, &std::free);
  ASSERT_EQ(size[0], 22u);  // 21 sampled pixels, padded to even
  ASSERT_EQ(size[1], 16u);
  std::vector<double> pts;
  for (uint64_t y = 0; y < 16; ++y)
    for (uint64_t x = 0; x < 21; ++x) pts.insert(pts.end(), {1.5 * (x + 0.5) - 0.5, 1.5 * (y + 0.5) - 0.5});
  const auto ref = Scipy(0, pts);
  for (uint64_t y = 0; y < 16; ++y)
    for (uint64_t x = 0; x < 21; ++x) ASSERT_NEAR(data[y * 22 + x], ref[y * 21 + x], 1e-4) << x << "," << y;
}

struct ResampleCase {
  const char *what;
  double t[6];
  const char *extra_params;
  uint64_t k;
};

class Resample : public SeriesTest, public ::testing::WithParamInterface<ResampleCase> {};

TEST_P(Resample, MatchesLinearInterpolation) {
  const ResampleCase &c = GetParam();
  SeriesPtr s = Open(std::string("  tiltfile: \"s.tlt\"\n") + c.extra_params);
  TomowindowImage win{{12, 10}, 120, {}};
  std::vector<float> out(120);
  MinmaxmeanStat stats{};
  ASSERT_EQ(TomoseriesResample(s.get(), &win, 1, c.t, out.data(), &stats, c.k), 0u) << c.what;
  double used[6];
  ASSERT_EQ(TomoseriesResampleTransform(s.get(), 1, c.t, used), 0u);
  std::vector<double> pts;
  for (int j = 0; j < 10; ++j)
    for (int i = 0; i < 12; ++i)
      for (uint64_t b = 0; b < c.k; ++b)
        for (uint64_t a = 0; a < c.k; ++a) {
          const double u = i - 6 + (a + 0.5) / c.k - 0.5, v = j - 5 + (b + 0.5) / c.k - 0.5;
          pts.insert(pts.end(), {used[0] * u + used[2] * v + used[4], used[1] * u + used[3] * v + used[5]});
        }
  const auto ref = Scipy(1, pts);
  double lo = 1e300, hi = -1e300;
  for (size_t p = 0; p < 120; ++p) {
    double sum = 0;
    for (uint64_t q = 0; q < c.k * c.k; ++q) sum += ref[p * c.k * c.k + q];
    ASSERT_NEAR(out[p], sum / (c.k * c.k), 1e-4) << c.what << " pixel " << p;
    lo = std::min<double>(lo, out[p]);
    hi = std::max<double>(hi, out[p]);
  }
  EXPECT_EQ(stats.count, 120u);
  EXPECT_EQ(stats.min, lo);
  EXPECT_EQ(stats.max, hi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resample,
    ::testing::Values(ResampleCase{"identity at the centre", {1, 0, 0, 1, 16, 12}, "", 1},
                      ResampleCase{"sub-pixel shift", {1, 0, 0, 1, 10.25, 7.5}, "", 1},
                      ResampleCase{"rotated by 30 degrees", {0.8660254, 0.5, -0.5, 0.8660254, 15, 11}, "", 1},
                      ResampleCase{"reaching outside", {1, 0, 0, 1, 2.5, 20}, "", 1},
                      ResampleCase{"sampled", {1, 0, 0, 1, 16, 12}, "  sampling: 2\n", 1},
                      ResampleCase{"boxes of 3", {0.9, 0.1, -0.1, 0.9, 14, 12}, "", 3}));

// The resampling written out plainly, one sample after another: the double
// arithmetic of the bilinear interpolation with std::floor, the image's mean
// outside, k x k samples per window pixel averaged.
std::vector<float> PlainResample(const std::vector<float> &img, uint64_t nx, uint64_t ny, double smp, const double t[6],
                                 uint64_t wx, uint64_t wy, uint64_t k) {
  double total = 0;
  for (float v : img) total += v;
  const double mean = total / static_cast<double>(img.size());
  auto at = [&](double x, double y) -> double {
    if (!(x >= 0 && x <= static_cast<double>(nx - 1) && y >= 0 && y <= static_cast<double>(ny - 1))) return mean;
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    const auto x0 = static_cast<uint64_t>(fx0), y0 = static_cast<uint64_t>(fy0);
    const uint64_t x1 = std::min(x0 + 1, nx - 1), y1 = std::min(y0 + 1, ny - 1);
    const double fx = x - fx0, fy = y - fy0;
    const double lo = (1 - fx) * img[y0 * nx + x0] + fx * img[y0 * nx + x1];
    const double hi = (1 - fx) * img[y1 * nx + x0] + fx * img[y1 * nx + x1];
    return static_cast<float>((1 - fy) * lo + fy * hi);
  };
  const double kk = static_cast<double>(k);
  std::vector<float> out(wx * wy);
  for (uint64_t j = 0; j < wy; ++j)
    for (uint64_t i = 0; i < wx; ++i) {
      const double w0 = static_cast<double>(i) - static_cast<double>(wx / 2);
      const double w1 = static_cast<double>(j) - static_cast<double>(wy / 2);
      double sum = 0;
      for (uint64_t b = 0; b < k; ++b)
        for (uint64_t a = 0; a < k; ++a) {
          const double u = k == 1 ? w0 : w0 + (static_cast<double>(a) + 0.5) / kk - 0.5;
          const double v = k == 1 ? w1 : w1 + (static_cast<double>(b) + 0.5) / kk - 0.5;
          sum += at(smp * (t[0] * u + t[2] * v) + t[4], smp * (t[1] * u + t[3] * v) + t[5]);
        }
      out[j * wx + i] = static_cast<float>(sum / (kk * kk));
    }
  return out;
}

// Same bits, or both not a number (which NaN wins where two meet in one sum
// is the processor's choice).
bool SameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Resamples image index of s into a window of wx x wy and checks the values
// bit for bit against the plain resampling of img, and the statistics
// against MinmaxmeanReal of the values.
void ExpectPlainResample(const Tomoseries *s, uint64_t index, const std::vector<float> &img, uint64_t nx, uint64_t ny,
                         const double t[6], uint64_t wx, uint64_t wy, uint64_t k, const std::string &what) {
  TomowindowImage win{{wx, wy}, wx * wy, {}};
  std::vector<float> out(wx * wy);
  MinmaxmeanStat stats{};
  ASSERT_EQ(TomoseriesResample(s, &win, index, t, out.data(), &stats, k), 0u) << what;
  const std::vector<float> plain = PlainResample(img, nx, ny, s->sampling, t, wx, wy, k);
  for (uint64_t p = 0; p < out.size(); ++p)
    ASSERT_TRUE(SameValue(out[p], plain[p])) << what << ": pixel " << p << " " << out[p] << " != " << plain[p];
  MinmaxmeanStat want{};
  ASSERT_EQ(MinmaxmeanReal(out.size(), out.data(), &want, 0xf), 0);
  EXPECT_EQ(stats.count, want.count) << what;
  EXPECT_TRUE(SameValue(stats.min, want.min)) << what << ": " << stats.min << " != " << want.min;
  EXPECT_TRUE(SameValue(stats.max, want.max)) << what << ": " << stats.max << " != " << want.max;
  EXPECT_TRUE(SameValue(stats.mean, want.mean)) << what << ": " << stats.mean << " != " << want.mean;
  EXPECT_TRUE(SameValue(stats.sd, want.sd)) << what << ": " << stats.sd << " != " << want.sd;
}

TEST_F(SeriesTest, ResampleGivesThePlainValuesBitForBit) {
  struct Case {
    const char *what;
    double t[6];
    uint64_t wx, wy, k, index;
    const char *params;
  };
  const Case cases[] = {
      {"identity to the last row and column", {1, 0, 0, 1, 16, 12}, 32, 24, 1, 1, ""},
      {"sub-pixel shift, partly outside", {1, 0, 0, 1, 10.37, 7.81}, 32, 24, 1, 1, ""},
      {"other image, so another mean", {1, 0, 0, 1, 10.37, 7.81}, 32, 24, 1, 0, ""},
      {"rotated and scaled, window larger than the image", {0.78, 0.41, -0.43, 0.8, 15.2, 11.9}, 41, 33, 1, 2, ""},
      {"mirrored", {-1, 0, 0, 1, 15.5, 11.25}, 30, 22, 1, 1, ""},
      {"all outside", {1, 0, 0, 1, 500, -300}, 9, 7, 1, 1, ""},
      {"odd window, sampled", {0.97, -0.05, 0.05, 0.97, 15.7, 11.1}, 15, 11, 1, 1, "  sampling: 2\n"},
      {"sampling 1.5", {1, 0, 0, 1, 16.2, 12.4}, 21, 17, 1, 0, "  sampling: 1.5\n"},
      {"boxes of 2", {0.9, 0.1, -0.1, 0.9, 14.3, 12.6}, 16, 12, 2, 1, ""},
      {"boxes of 3 reaching outside", {1.1, 0, 0, 1.1, 3.2, 20.5}, 12, 10, 3, 2, ""},
  };
  for (const Case &c : cases) {
    SeriesPtr s = Open(std::string("  tiltfile: \"s.tlt\"\n") + c.params);
    const std::vector<float> img(stack_.begin() + c.index * kNx * kNy, stack_.begin() + (c.index + 1) * kNx * kNy);
    ExpectPlainResample(s.get(), c.index, img, kNx, kNy, c.t, c.wx, c.wy, c.k, c.what);
  }
  // One open series going back and forth between images: each image's own mean.
  SeriesPtr s = Open();
  const double t[6] = {1, 0, 0, 1, 3.5, 2.25};
  for (uint64_t index : {0, 1, 0, 2}) {
    const std::vector<float> img(stack_.begin() + index * kNx * kNy, stack_.begin() + (index + 1) * kNx * kNy);
    ExpectPlainResample(s.get(), index, img, kNx, kNy, t, 32, 24, 1, "image " + std::to_string(index));
  }
}

TEST_F(SeriesTest, NotANumberIsResampledAndExtractedAsItWasRead) {
  // A quiet and a signalling not-a-number, and an infinity.
  std::vector<float> img(8 * 6);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<float>(i % 7) - 2.5f;
  const uint32_t signalling = 0x7fa00001u;
  img[9] = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&img[20], &signalling, 4);
  img[32] = std::numeric_limits<float>::infinity();  // first of a row: 0 x infinity beside the last of the row before
  Write("nan.img", {8, 6}, TypeReal32, img.data());
  WriteFile(dir_ / "n.tlt", "TILT SERIES n\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE nan.img TILT ANGLE 0 ORIGIN [4 3]\nEND\n");
  SeriesPtr s = Open("  tiltfile: \"n.tlt\"\n");
  const double inside[6] = {1, 0, 0, 1, 4.25, 3.5}, whole[6] = {1, 0, 0, 1, 4, 3}, outside[6] = {1, 0, 0, 1, 2.5, 3};
  ExpectPlainResample(s.get(), 0, img, 8, 6, inside, 6, 4, 1, "inside");
  ExpectPlainResample(s.get(), 0, img, 8, 6, whole, 8, 6, 1, "the whole image");
  ExpectPlainResample(s.get(), 0, img, 8, 6, outside, 8, 6, 1, "reaching outside: the mean is not a number");
  // Unsampled extraction hands the values on as a conversion through
  // double gives them: the signalling one made quiet.
  const std::vector<float> data = ExtractImage(s.get(), 0, 1.0).data;
  ASSERT_GE(data.size(), img.size());
  uint32_t bits = 0;
  std::memcpy(&bits, &data[20], 4);
  EXPECT_EQ(bits, signalling | 0x400000u);
  EXPECT_TRUE(std::isnan(data[9]));
  EXPECT_EQ(data[32], std::numeric_limits<float>::infinity());
  EXPECT_EQ(data[31], img[31]);
}

TEST_F(SeriesTest, ResampleTransformScalesTheMatrixOnly) {
  SeriesPtr s = Open("  tiltfile: \"s.tlt\"\n  sampling: 2\n");
  const double t[6] = {1, 2, 3, 4, 5, 6};
  double out[6];
  ASSERT_EQ(TomoseriesResampleTransform(s.get(), 0, t, out), 0u);
  EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{2, 4, 6, 8, 5, 6}));
}

TEST_F(SeriesTest, FailuresArePushed) {
  WriteFile(dir_ / "n.tlt",
            "TILT SERIES n\nAXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\n"
            "IMAGE 4 TILT ANGLE 20 ORIGIN [0 0]\nEND\n");
  SeriesPtr s = Open("  tiltfile: \"n.tlt\"\n");
  const TomoseriesExtractCtx ctx{{0, 0, 0}, 1.0};
  float *data = nullptr;
  double origin[2];
  uint64_t shift[2], size[2], count = 0;
  EXPECT_EQ(TomoseriesExtract(s.get(), &ctx, 2, &data, origin, nullptr, shift, size, &count), E_TOMOSERIES_INDEX);
  EXPECT_EQ(TomoseriesExtract(s.get(), &ctx, 1, &data, origin, nullptr, shift, size, &count), E_TOMOSERIES_NOFILE);
  TomowindowImage win{{4, 4}, 16, {}};
  std::vector<float> out(16);
  const double bad[6] = {1, 0, 0, NAN, 0, 0};
  EXPECT_EQ(TomoseriesResample(s.get(), &win, 0, bad, out.data(), nullptr, 1), 0x108u);
  EXPECT_EQ(TakeErrors(), (std::vector<std::string>{Entry(E_TOMOSERIES_INDEX, "image index out of range"),
                                                    Entry(E_TOMOSERIES_NOFILE, "image without file, image 4"),
                                                    Entry(0x108, "missing or invalid argument")}));
  EXPECT_EQ(data, nullptr);
}

// A stack with an empty axis (a bare header of 5 x 0 x 3) holds no image:
// the series is refused when it is opened or made, before anything samples
// it.
TEST_F(SeriesTest, EmptyAxisIsRefusedAtOpen) {
  ImageModule.init(nullptr);
  std::string header(128, '\0');
  auto put = [&](size_t at, uint64_t v) { std::memcpy(header.data() + at, &v, 8); };
  header.replace(0, 8, "Y7IMAGE", 8);
  put(8, 1);                            // version, state complete
  put(16, TypeReal32);                  // element type
  put(24, 3);                           // dimensions
  put(32, 5), put(40, 0), put(48, 3);   // sizes
  put(56, 1);
  put(96, 128);                         // data offset
  WriteFile(dir_ / "empty.img", header);
  ImageMeta meta{};
  Imageio *h = ImageioOpenReadOnly("empty.img", &meta, nullptr);
  ASSERT_NE(h, nullptr) << ::testing::PrintToString(TakeErrors());  // the file itself is sound
  EXPECT_EQ(meta.size[1], 0u);
  ImageioClose(h);
  WriteFile(dir_ / "e.tlt",
            "TILT SERIES e\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE empty.img[0] TILT ANGLE 0 ORIGIN [2 2]\nEND\n");
  const std::vector<std::string> refused{Entry(E_IMAGE_EMPTY, "image is empty, image 1, empty.img")};
  TomoseriesParam p = Param("  tiltfile: \"e.tlt\"\n  outbase: \"made\"\n");
  EXPECT_EQ(TomoseriesOpen(0, &p), nullptr);
  EXPECT_EQ(TakeErrors(), refused);
  EXPECT_EQ(TomoseriesNew(nullptr, 0, &p), nullptr);
  EXPECT_EQ(TakeErrors(), refused);
  EXPECT_FALSE(fs::exists(dir_ / "made.tlt"));
  TomoseriesParamFinal(&p);
}

TEST_F(SeriesTest, IntegerImagesAreReadAsReals) {
  // Large enough to be converted in more than one block.
  std::vector<uint16_t> img(300 * 250);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint16_t>(60000 + i % 5501);
  Write("u16.img", {300, 250}, TypeUint16, img.data());
  WriteFile(dir_ / "u.tlt",
            "TILT SERIES u\nAXIS TILT AZIMUTH 0\nIMAGE 1 FILE u16.img TILT ANGLE 0 ORIGIN [150 125]\nEND\n");
  SeriesPtr s = Open("  tiltfile: \"u.tlt\"\n");
  const std::vector<float> data = ExtractImage(s.get(), 0, 1.0).data;
  ASSERT_GE(data.size(), img.size());
  for (size_t i = 0; i < img.size(); ++i) ASSERT_EQ(data[i], static_cast<float>(img[i]));
}

}  // namespace
