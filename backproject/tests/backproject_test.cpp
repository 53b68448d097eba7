// Series maps: parameter reading with defaults and errors, the choice of
// projections, the sampling rule, the failures that used to run past arrays
// or end in silent zero maps, and the whole chain from a tilt series of a
// projected blob to the map (in memory, and through the driver program to
// an MRC file read back with mrcfile).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reciperead_testutil.h"
#include "y7/backproject.h"
#include "y7/imageio.h"
#include "y7/reconio.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using y7::test::TakeErrors;
using y7::test::WriteFile;

constexpr uint64_t kN = 40;     // image size
constexpr uint64_t kImages = 21;
constexpr double kBlob[3] = {3, -5, 4};  // specimen position of the blob
constexpr double kSigma = 1.3;

struct SeriesFree {
  void operator()(Tomoseries *s) const { TomoseriesDestroy(s); }
};
using SeriesPtr = std::unique_ptr<Tomoseries, SeriesFree>;
struct MapFree {
  void operator()(Tomomap *m) const { TomomapDestroy(m); }
};
using MapPtr = std::unique_ptr<Tomomap, MapFree>;
struct ImageFree {
  void operator()(TomomapImage *m) const { TomomapImageFree(m); }
};
using ImagePtr = std::unique_ptr<TomomapImage, ImageFree>;

class SeriesmapTest : public y7::test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    for (const ModuleDescriptor *m : {&AnglefileModule, &TomoseriesModule, &TomometaModule, &TomomapModule,
                                      &TomoseriesmapModule, &ImageioModule})
      m->init(nullptr);
    cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    std::string tlt = "TILT SERIES blob\nAXIS TILT AZIMUTH 0\n";
    for (uint64_t k = 0; k < kImages; ++k)
      tlt += "IMAGE " + std::to_string(k + 1) + " FILE stack.img[" + std::to_string(k) + "] TILT ANGLE " +
             std::to_string(-60 + 6 * static_cast<int>(k)) + " ORIGIN [20 19]\n";
    WriteFile(dir_ / "s.tlt", tlt + "END\n");
    // The images are the blob projected through the series' own geometry.
    std::vector<float> stack(kN * kN * kImages, 0.0f);
    Write(stack);
    SeriesPtr s = Open();
    ASSERT_TRUE(s);
    for (uint64_t k = 0; k < kImages; ++k) {
      const double *A = s->geom[k].A, *shift = s->geom[k].shift;
      const double ux = A[0] * kBlob[0] + A[3] * kBlob[1] + A[6] * kBlob[2] + shift[0];
      const double uy = A[1] * kBlob[0] + A[4] * kBlob[1] + A[7] * kBlob[2] + shift[1];
      for (uint64_t y = 0; y < kN; ++y)
        for (uint64_t x = 0; x < kN; ++x) {
          const double dx = static_cast<double>(x) - ux, dy = static_cast<double>(y) - uy;
          stack[(k * kN + y) * kN + x] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / (2 * kSigma * kSigma)));
        }
    }
    s.reset();
    Write(stack);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    ReaderTest::TearDown();
  }

  void Write(const std::vector<float> &stack) {
    uint64_t size[3] = {kN, kN, kImages};
    ImageMeta m{3, size, nullptr, TypeReal32, 0};
    ASSERT_EQ(ImageioOut("stack.img", &m, stack.data(), nullptr), 0) << ::testing::PrintToString(TakeErrors());
  }

  SeriesPtr Open(const std::string &extra = "") {
    Recipe *r = Parse("tiltseries {\n  tiltfile: \"s.tlt\"\n" + extra + "}\n");
    TomoseriesParam p{};
    EXPECT_EQ(TomoseriesGetParam(r, "tiltseries", &p), 0u) << ::testing::PrintToString(TakeErrors());
    SeriesPtr s(TomoseriesOpen(0, &p));
    TomoseriesParamFinal(&p);
    EXPECT_TRUE(s) << ::testing::PrintToString(TakeErrors());
    return s;
  }

  // Reads the "map" section of text; the status and the record.
  uint32_t Read(const std::string &body, TomoseriesmapParam &out, const TomoseriesmapDefaults *d = nullptr) {
    Recipe *r = Parse("map {\n" + body + "}\n");
    return TomoseriesmapGetParam(r, "map", d, &out);
  }

  TomoseriesmapParam Good(const std::string &body = "  size: {24, 24, 24}\n  mode: 2\n") {
    TomoseriesmapParam p{};
    EXPECT_EQ(Read(body, p), 0u) << ::testing::PrintToString(TakeErrors());
    return p;
  }

  // The driver's parameter file b.param for a small map of the series, and
  // the options that run a program in the test's directory.
  y7::test::RunOptions DriverParam() {
    WriteFile(dir_ / "b.param",
              "tiltseries {\n  tiltfile: \"s.tlt\"\n  outbase: \"blob\"\n}\n"
              "map {\n  size: {24, 22, 20}\n  mode: 2\n  threads: 2\n}\n");
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    return opt;
  }

  fs::path cwd_;
};

TEST_F(SeriesmapTest, ParametersTakeDefaultsAndReportBadValues) {
  TomoseriesmapParam p{};
  ASSERT_EQ(Read("  size: {8, 9, 10}\n  body: 40\n", p), 0u);
  EXPECT_EQ(p.size[0], 8u);
  EXPECT_EQ(p.size[2], 10u);
  EXPECT_EQ(p.sampling, 0.0);
  EXPECT_EQ(p.area, 0.95);
  EXPECT_EQ(p.select, nullptr);
  EXPECT_EQ(p.words[TomomapWordMode], 1u);
  EXPECT_EQ(p.flags, 0u);
  TomoseriesmapParamFinal(&p);

  // Binning and sampling from the caller's defaults; a sampling of 0 or less
  // there stands for none.
  const TomoseriesmapDefaults d{2, TomoseriesmapBinning}, none{-1, 0};
  ASSERT_EQ(Read("  size: {8, 8, 8}\n  mode: 2\n", p, &d), 0u);
  EXPECT_EQ(p.sampling, 2.0);
  EXPECT_EQ(p.flags, static_cast<uint32_t>(TomoseriesmapBinning));
  ASSERT_EQ(Read("  size: {8, 8, 8}\n  mode: 2\n  binning: false\n", p, &d), 0u);
  EXPECT_EQ(p.flags, 0u);
  ASSERT_EQ(Read("  size: {8, 8, 8}\n  mode: 2\n", p, &none), 0u);
  EXPECT_EQ(p.sampling, 0.0);
  ASSERT_EQ(Read("  size: {8, 8, 8}\n  mode: 2\n  area: -0.5\n  select: \"3-5\"\n  exclude: \"4\"\n", p), 0u);
  EXPECT_EQ(p.area, -0.5);
  ASSERT_NE(p.select, nullptr);
  EXPECT_EQ(p.select[0], 1u);
  EXPECT_TRUE(SelectExclude(p.select, p.exclude, 3));
  EXPECT_FALSE(SelectExclude(p.select, p.exclude, 4));
  TomoseriesmapParamFinal(&p);
  EXPECT_EQ(p.select, nullptr);
  EXPECT_EQ(p.exclude, nullptr);
  // A size given as signed values that are not negative.
  ASSERT_EQ(Read("  size: {-(-8), -(-9), -(-10)}\n  mode: 2\n", p), 0u) << ::testing::PrintToString(TakeErrors());
  EXPECT_EQ(p.size[1], 9u);

  // Values of the wrong type or shape say what was wanted.
  const struct {
    const char *body;
    const char *error;
  } wrong[] = {
      {"  size: {8, 8}\n", "incompatible array size (wanted: three whole numbers, {x, y, z}), size, section map, line 2"},
      {"  size: {8.0, 8, 8}\n", "invalid data type (wanted: three whole numbers, {x, y, z}), size, section map, line 2"},
      {"  size: -{8, 8, 8}\n", "value must not be negative (a size is above 0 in x, y and z), size, section map, line 2"},
      {"  size: {8, 8, 8} binning: 1\n", "invalid data type (wanted: true or false), binning, section map, line 2"},
      {"  size: {8, 8, 8} exclude: 4\n",
       "invalid data type (wanted: a selection in double quotes, such as \"1-20\"), exclude, section map, line 2"},
      {"  size: {8, 8, 8} select: \"4-3\"\n",
       "invalid selection (\"4-3\": a range goes up, \"3-4\"; a selection is image numbers and ranges in ascending "
       "order, not overlapping, such as \"1-20\" or \"1, 4, 6-9\", without blanks inside a range), select, section "
       "map, line 2"},
  };
  for (const auto &c : wrong) {
    TomoseriesmapParam q{};
    EXPECT_EQ(Read(std::string(c.body) + "  mode: 2\n", q), static_cast<uint32_t>(E_RECIPEREAD_ERROR)) << c.body;
    std::vector<std::string> errors;
    for (const std::string &e : TakeErrors()) errors.push_back(e.substr(e.find(": ") + 2));
    EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.body;
  }

  struct Case {
    const char *body;
    const char *name;
  } cases[] = {
      {"  size: {8, 0, 8}\n  mode: 2\n", "size"},
      {"  size: {8, 8}\n  mode: 2\n", "size"},
      {"  mode: 2\n", "size"},
      {"  size: {8, 8, 8}\n  mode: 2\n  sampling: 0.5\n", "sampling"},
      {"  size: {8, 8, 8}\n  mode: 2\n  area: 1.5\n", "area"},
      {"  size: {8, 8, 8}\n", "body"},
  };
  for (const Case &c : cases) {
    TomoseriesmapParam q{};
    EXPECT_EQ(Read(std::string(c.body) + "  select: \"1-3\"\n", q), static_cast<uint32_t>(E_RECIPEREAD_ERROR))
        << c.body;
    EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr(c.name))) << c.body;
    EXPECT_EQ(q.select, nullptr);
    EXPECT_EQ(q.area, 0.95);
    EXPECT_EQ(q.size[0], 0u);
  }
  // A section the set lacks: the status of entering it, the record initial.
  Recipe *r = Parse("other {\n  size: {8, 8, 8}\n}\n");
  const uint32_t st = TomoseriesmapGetParam(r, "map", nullptr, &p);
  EXPECT_NE(st, 0u);
  EXPECT_NE(st, static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(p.area, 0.95);
  EXPECT_EQ(p.size[0], 0u);
  EXPECT_FALSE(TakeErrors().empty());
}

TEST_F(SeriesmapTest, BlobComesBackOnItsVoxel) {
  SeriesPtr s = Open();
  ASSERT_TRUE(s);
  // A smaller area crops the projections, whose origins then move by the
  // crop's offset (10 pixels at area 0.5).
  for (const char *area : {"  area: 0.95\n", "  area: 0.5\n"})
    for (const char *mode : {"  mode: 2\n", "  mode: 1\n  body: 24\n"}) {
      TomoseriesmapParam p = Good(std::string("  size: {24, 22, 20}\n") + mode + area);
      ImagePtr im(TomoseriesmapMem(s.get(), &p));
      TomoseriesmapParamFinal(&p);
      ASSERT_TRUE(im) << ::testing::PrintToString(TakeErrors());
      const auto *d = static_cast<const float *>(im->data);
      const uint64_t n = 24 * 22 * 20;
      const uint64_t peak = static_cast<uint64_t>(std::max_element(d, d + n) - d);
      EXPECT_EQ(peak % 24, 12u + 3) << mode << area;
      EXPECT_EQ(peak / 24 % 22, 11u - 5) << mode << area;
      EXPECT_EQ(peak / (24 * 22), 10u + 4) << mode << area;
    }
}

TEST_F(SeriesmapTest, ExclusionsDecideTheProjections) {
  SeriesPtr s = Open("  exclude: \"2\"\n");
  ASSERT_TRUE(s);
  TomoseriesmapParam p = Good("  size: {16, 16, 16}\n  mode: 2\n  select: \"1-4\"\n");
  MapPtr map(TomoseriesmapCreate(s.get(), &p));
  TomoseriesmapParamFinal(&p);
  ASSERT_TRUE(map) << ::testing::PrintToString(TakeErrors());
  const uint8_t *flags = TomomapGetSelected(map.get());
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(flags, flags + 6), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0}));
  const TomotransferElem *e = TomobackprojGetTransfer(map.get());
  // Elements follow the images taken: 1, 3, 4.
  EXPECT_EQ(std::memcmp(e[0].A, s->geom[0].A, sizeof e[0].A), 0);
  EXPECT_EQ(std::memcmp(e[1].A, s->geom[2].A, sizeof e[1].A), 0);
  EXPECT_EQ(std::memcmp(e[2].A, s->geom[3].A, sizeof e[2].A), 0);
  double product[9];
  Mat3Mul(e[1].A, e[1].Ainv, product);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(product[i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);
}

TEST_F(SeriesmapTest, FailuresArePushedNeverSilent) {
  SeriesPtr s = Open();
  ASSERT_TRUE(s);
  // Sampling: 0 and the series' own are accepted, any other refused.
  TomoseriesmapParam p = Good("  size: {8, 8, 8}\n  mode: 2\n  sampling: 1\n");
  MapPtr ok(TomoseriesmapCreate(s.get(), &p));
  EXPECT_TRUE(ok);
  p.sampling = 2;
  EXPECT_EQ(TomoseriesmapCreate(s.get(), &p), nullptr);
  EXPECT_THAT(TakeErrors(),
              ElementsAre(::testing::AllOf(HasSubstr("0x108"), HasSubstr("map sampling 2 differs from the series' 1"))));

  // Nothing selected: no silent all-zero map.
  p.sampling = 0;
  p.select = static_cast<uint64_t *>(std::malloc(3 * sizeof(uint64_t)));
  p.select[0] = 1, p.select[1] = 100, p.select[2] = 200;
  EXPECT_EQ(TomoseriesmapFile("none.img", nullptr, s.get(), &p), static_cast<uint32_t>(E_TOMOSERIESMAP));
  EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr("no projection selected")));
  EXPECT_FALSE(fs::exists("none.img"));
  TomoseriesmapParamFinal(&p);

  // A series of another length than the map: refused before any array is
  // touched.
  Tomoseries shorter = *s;
  Anglefile tilt = *s->tilt;
  tilt.nimages = kImages - 1;
  shorter.tilt = &tilt;
  EXPECT_EQ(TomoseriesmapInitBck(ok.get(), &shorter), static_cast<uint32_t>(E_CORE_ARG));
  EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr("image count")));

  // A map mode that the map library does not know.
  p = Good("  size: {8, 8, 8}\n  mode: 2\n");
  p.words[TomomapWordMode] = 3;
  EXPECT_EQ(TomoseriesmapFile("bad.img", nullptr, s.get(), &p), static_cast<uint32_t>(E_TOMOMAP_MODE));
  EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr("invalid map mode")));
  EXPECT_EQ(TomoseriesmapMem(s.get(), &p), nullptr);
  EXPECT_EQ(TakeErrors().size(), 1u);
  // A file that cannot be made: the code of that failure.
  p.words[TomomapWordMode] = 2;
  EXPECT_NE(TomoseriesmapFile("no/such/dir/map.img", nullptr, s.get(), &p), 0u);
  EXPECT_FALSE(TakeErrors().empty());
  EXPECT_EQ(TomoseriesmapInitBck(nullptr, s.get()), static_cast<uint32_t>(E_CORE_ARG));
  EXPECT_EQ(TomoseriesmapParamFinal(nullptr), 0u);
  TakeErrors();
}

// What the output would refuse is refused before any projection is read:
// the map selects no image of the series, so a check made only after the
// extraction would report the empty selection instead.
TEST_F(SeriesmapTest, OutputFailuresComeBeforeTheExtraction) {
  SeriesPtr s = Open();
  ASSERT_TRUE(s);
  const std::string none = "  select: \"999\"\n";
  WriteFile(dir_ / "old.mrc", "old contents");
  struct Case {
    const char *body, *path, *error;
  } cases[] = {
      {"  type: \"uint8\"\n", "map.mrc", "unsupported data type (format CCP4), map.mrc"},
      {"  type: \"uint8\"\n", "old.mrc", "unsupported data type (format CCP4), old.mrc"},
      {"", "no/such/dir/map.mrc", "no/such/dir/map.mrc"},
      {"  size: {4294967296, 4294967296, 2}\n", "map.mrc", "overflow"},
      {"  size: {65536, 8, 8}\n", "map.em", "image size too large"},
  };
  for (const Case &c : cases) {
    const std::string body = std::strstr(c.body, "size") ? std::string(c.body) : "  size: {8, 8, 8}\n" + std::string(c.body);
    TomoseriesmapParam p = Good(body + none + "  mode: 2\n");
    EXPECT_NE(TomoseriesmapFile(c.path, nullptr, s.get(), &p), 0u) << c.path;
    EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr(c.error))) << c.path;
    TomoseriesmapParamFinal(&p);
  }
  // The in-memory map checks its byte count first.
  TomoseriesmapParam p = Good("  size: {4294967296, 4294967296, 2}\n  mode: 2\n" + none);
  EXPECT_EQ(TomoseriesmapMem(s.get(), &p), nullptr);
  EXPECT_THAT(TakeErrors(), ElementsAre(HasSubstr("overflow")));
  TomoseriesmapParamFinal(&p);
  // A map the output can hold goes on to the extraction, whose failure
  // leaves no file behind and the file already there as it was.
  p = Good("  size: {8, 8, 8}\n  mode: 2\n  type: \"int16\"\n" + none);
  EXPECT_NE(TomoseriesmapFile("old.mrc", nullptr, s.get(), &p), 0u);
  EXPECT_THAT(TakeErrors(), ::testing::Contains(HasSubstr("no projection selected")));
  TomoseriesmapParamFinal(&p);
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("old.mrc", "p.param", "s.tlt", "stack.img"));  // p.param: the parameters read
  EXPECT_EQ(y7::test::ReadFile(dir_ / "old.mrc"), "old contents");
}

TEST_F(SeriesmapTest, DriverWritesTheMapFile) {
  const y7::test::RunOptions opt = DriverParam();
  auto r = y7::test::Run(y7::test::Program("backproject"), {"b.param", "map.mrc"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto py = y7::test::RunPython(
      "import mrcfile, numpy as np\n"
      "m = mrcfile.open('map.mrc').data\n"
      "print(m.shape, np.unravel_index(np.argmax(m), m.shape))\n",
      {}, opt);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "(20, 22, 24) (14, 6, 15)\n");
  // A pipe with a reader gets the same bytes, outside the MRC labels, which
  // hold the time of writing; a device takes the map as it is. The run is
  // bounded, so that one waiting on the pipe after its reader has gone fails
  // instead of hanging; a reader the run never reached is let go.
  ASSERT_EQ(mkfifo((dir_ / "pipe.mrc").c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] {
    std::ifstream in(dir_ / "pipe.mrc", std::ios::binary);
    piped.assign(std::istreambuf_iterator<char>(in), {});
  });
  r = y7::test::Run("/usr/bin/timeout", {"20", y7::test::Program("backproject").string(), "b.param", "pipe.mrc"}, opt);
  if (const int release = open((dir_ / "pipe.mrc").c_str(), O_WRONLY | O_NONBLOCK); release >= 0) close(release);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string file = y7::test::ReadFile(dir_ / "map.mrc");
  ASSERT_EQ(piped.size(), file.size());
  EXPECT_TRUE(piped.substr(0, 224) == file.substr(0, 224));
  EXPECT_TRUE(piped.substr(1024) == file.substr(1024));
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.mrc"));
  r = y7::test::Run(y7::test::Program("backproject"), {"b.param", "/dev/null"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // Without an output name: "<outbase>_bck" in the native format.
  r = y7::test::Run(y7::test::Program("backproject"), {"b.param"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "blob_bck"));

  // A bad parameter: status 1, the parameter named, nothing written.
  WriteFile(dir_ / "c.param",
            "tiltseries {\n  tiltfile: \"s.tlt\"\n}\nmap {\n  size: {24, 0, 20}\n  mode: 2\n}\n");
  r = y7::test::Run(y7::test::Program("backproject"), {"c.param", "bad.mrc"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("size"));
  EXPECT_FALSE(fs::exists(dir_ / "bad.mrc"));
  r = y7::test::Run(y7::test::Program("backproject"), {}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("usage"));
}

TEST_F(SeriesmapTest, DriverTimesItsStepsToAFileOrInMemory) {
  const y7::test::RunOptions opt = DriverParam();
  const auto steps = ContainsRegex("^extract\\+weight [0-9.]+ [0-9.]+ s\nthreads [0-9]+\nsum [0-9.]+ [0-9.]+ s\n"
                                   "sum thread [0-9.]+ [0-9.]+ s\nclose [0-9.]+ [0-9.]+ s\npeak [^\n]+\n"
                                   "peak address space [^\n]+ kB\n$");
  auto r = y7::test::Run(y7::test::Program("backproject"), {"-t", "b.param", "map.mrc"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, steps);
  EXPECT_TRUE(fs::exists(dir_ / "map.mrc"));
  fs::remove(dir_ / "map.mrc");
  // In memory: the same steps, and no file.
  r = y7::test::Run(y7::test::Program("backproject"), {"-t", "-m", "b.param"}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, steps);
  EXPECT_FALSE(fs::exists(dir_ / "map.mrc"));
  EXPECT_FALSE(fs::exists(dir_ / "blob_bck"));
  // A map in memory is only timed and has no output; unknown options.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-m", "b.param"}, {"-t", "-m", "b.param", "map.mrc"}, {"-x", "b.param"}}) {
    r = y7::test::Run(y7::test::Program("backproject"), args, opt);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("usage: backproject [-t] [-m] <parameter file> [<output>]")) << args[0];
  }
  EXPECT_FALSE(fs::exists(dir_ / "map.mrc"));
}

}  // namespace
