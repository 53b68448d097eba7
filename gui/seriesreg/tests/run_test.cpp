// Long operations on small series written by the test: align-all in both
// modes against the known placement of every image, stops, quits and errors
// raised while the events run, failed loads, and the two movies.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fixture.h"
#include "y7/imageio.h"

namespace y7::seriesreg::test {
namespace {

constexpr uint64_t kSide = 128;  // image side; the axis origin is its centre

// One image: the field turned by angle (radians) about the centre, moved by
// (dx, dy) pixels and multiplied by gain, plus noise.
struct Shot {
  double dx = 0, dy = 0, angle = 0, gain = 1;
};

struct Rng {
  uint64_t seed;
  double Uniform() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  }
  double Between(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
};

struct Blob {
  double x, y, s, a;
};

std::vector<Blob> MakeBlobs(uint64_t seed, int count, double spread) {
  Rng r{seed};
  std::vector<Blob> b;
  for (int k = 0; k < count; ++k)
    b.push_back({r.Between(-spread, spread), r.Between(-spread, spread), r.Between(2, 3.5), r.Between(-1, 1)});
  return b;
}

// Smooth random fields of Gaussian blobs of both signs. The central one
// fades out well inside the window even when moved by 10 pixels, so that
// the cyclic correlation of the shifts sees no cut; the wide one fills
// every window, as a micrograph does, for the rotation search, whose polar
// grid covers the window's inscribed circle and weighs its outer radii most.
enum class Spread { Central, Wide };

float Smooth(Spread spread, double x, double y) {
  static const std::vector<Blob> central = MakeBlobs(777, 60, 14), wide = MakeBlobs(778, 500, 70);
  double sum = 0;
  for (const Blob &b : spread == Spread::Central ? central : wide) {
    const double dx = x - b.x, dy = y - b.y, q = (dx * dx + dy * dy) / (2 * b.s * b.s);
    if (q < 20) sum += b.a * std::exp(-q);
  }
  return static_cast<float>(sum);
}

class RunTest : public SeriesregTest {
 protected:
  // Writes the series (tilt angles rising by 0.1 degree from -0.1 (n - 1) / 2,
  // so that the middle image is the axis reference) and opens it with the
  // views in their start state.
  void Series(const std::vector<Shot> &shots, const std::string &window = "{80, 80}", double noise = 0.02,
              Spread spread = Spread::Central) {
    const double c = kSide / 2.0;
    Rng rng{99};
    std::vector<float> stack(kSide * kSide * shots.size());
    std::string tlt = "TILT SERIES t\nAXIS TILT AZIMUTH 0\n";
    for (size_t k = 0; k < shots.size(); ++k) {
      const Shot &p = shots[k];
      const double cs = std::cos(p.angle), sn = std::sin(p.angle);
      for (uint64_t y = 0; y < kSide; ++y)
        for (uint64_t x = 0; x < kSide; ++x) {
          const double u = static_cast<double>(x) - c - p.dx, v = static_cast<double>(y) - c - p.dy;
          const double e = (rng.Uniform() + rng.Uniform() + rng.Uniform() - 1.5) * 2 * noise;
          stack[(k * kSide + y) * kSide + x] = static_cast<float>(p.gain * Smooth(spread, cs * u + sn * v, -sn * u + cs * v) + e);
        }
      char line[160];
      std::snprintf(line, sizeof line, "IMAGE %zu FILE stack.img[%zu] TILT ANGLE %.2f ORIGIN [64 64]\n", k + 1, k,
                    0.1 * (static_cast<double>(k) - static_cast<double>(shots.size() - 1) / 2));
      tlt += line;
    }
    tlt += "END\n";
    uint64_t size[3] = {kSide, kSide, shots.size()};
    ImageMeta m{3, size, nullptr, TypeReal32, 0};
    ASSERT_EQ(ImageioOut(path("stack.img").c_str(), &m, stack.data(), nullptr), 0);
    y7::test::WriteFile(dir_ / "s.tlt", tlt);
    y7::test::WriteFile(dir_ / "p.param",
                        "tiltseries {\n  tiltfile: \"s.tlt\"\n  window {\n    size: " + window + "\n  }\n}\n");
    Open();
    ASSERT_EQ(TomoGUIresetViews(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  }

  // The values after "<what> " of every status text that has them.
  std::vector<std::vector<double>> Reports(const char *what) const {
    std::vector<std::vector<double>> out;
    for (const std::string &text : log_.status) {
      const size_t at = text.find(what);
      if (at == std::string::npos) continue;
      std::vector<double> v;
      const char *p = text.c_str() + at + std::strlen(what);
      char *end = nullptr;
      for (double x = std::strtod(p, &end); end != p; x = std::strtod(p, &end)) {
        v.push_back(x);
        p = end;
      }
      out.push_back(v);
    }
    return out;
  }

  double Angle(uint64_t k) const {
    const double *R = series_.align[k].R;
    return std::atan2(R[1], R[0]);
  }
};

// Placements within +-10 px and +-1.5 degrees of the field, so that
// neighbours differ by up to 20 px and 3 degrees.
std::vector<Shot> Random(uint64_t seed, size_t n, double shift, double degrees) {
  Rng r{seed};
  std::vector<Shot> s(n);
  for (Shot &p : s) {
    p.dx = r.Between(-shift, shift);
    p.dy = r.Between(-shift, shift);
    p.angle = r.Between(-degrees, degrees) * M_PI / 180;
  }
  return s;
}

TEST_F(RunTest, TranslationAlignAllRecoversTheShiftsAndASecondRunFindsNone) {
  const std::vector<Shot> shots = Random(5, 5, 10, 0);
  Series(shots);
  const uint64_t ref = TomoGUIaxisRef(&series_);
  ASSERT_EQ(ref, 2u);
  ASSERT_EQ(TomoGUIalignShiftAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_EQ(st_.flags, 0u);
  EXPECT_EQ(Reports("shift ").size(), 4u);
  double sum = 0;
  for (uint64_t k = 0; k < shots.size(); ++k) {
    const double ex = series_.align[k].s[0] - (shots[k].dx - shots[ref].dx);
    const double ey = series_.align[k].s[1] - (shots[k].dy - shots[ref].dy);
    sum += ex * ex + ey * ey;
    EXPECT_LT(std::hypot(ex, ey), 0.35) << "image " << k;
  }
  EXPECT_LT(std::sqrt(sum / (2 * shots.size())), 0.2);
  EXPECT_EQ(series_.align[ref].shiftchanged, 0);
  EXPECT_EQ(series_.refview.shiftset + series_.imgview.shiftset + series_.imgview.pshiftset, 0);

  log_.status.clear();
  ASSERT_EQ(TomoGUIalignShiftAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const auto second = Reports("shift ");
  ASSERT_EQ(second.size(), 4u);
  for (const auto &v : second) {
    ASSERT_EQ(v.size(), 2u);
    EXPECT_LE(std::fabs(v[0]), 0.15);
    EXPECT_LE(std::fabs(v[1]), 0.15);
  }
}

TEST_F(RunTest, RotationAlignAllRecoversTheAnglesAndASecondRunFindsNone) {
  const std::vector<Shot> shots = Random(11, 5, 0, 1.5);
  Series(shots, "{80, 80}", 0.05, Spread::Wide);
  st_.alignmode = TomoGUIAlignRotate;
  const uint64_t ref = TomoGUIaxisRef(&series_);
  ASSERT_EQ(TomoGUIalignRotateAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_EQ(st_.flags, 0u);
  EXPECT_EQ(Reports("rotation ").size(), 4u);
  double sum = 0;
  for (uint64_t k = 0; k < shots.size(); ++k) {
    const double e = (Angle(k) - (shots[k].angle - shots[ref].angle)) * 180 / M_PI;
    sum += e * e;
    EXPECT_LT(std::fabs(e), 0.2) << "image " << k << " found " << Angle(k) * 180 / M_PI << " truth "
                                 << (shots[k].angle - shots[ref].angle) * 180 / M_PI;
  }
  EXPECT_LT(std::sqrt(sum / shots.size()), 0.1);

  log_.status.clear();
  ASSERT_EQ(TomoGUIalignRotateAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const auto second = Reports("rotation ");
  ASSERT_EQ(second.size(), 4u);
  for (const auto &v : second) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_LE(std::fabs(v[0]), 0.1);
  }
}

// Translation, then rotation align-all along a chain of 21 images of a flat
// specimen with known shifts and turns of up to 1.5 degrees: the rotations
// are found image by image from the reference outwards, each step's error
// adding to the next ones, and still every image ends within 0.3 degrees of
// the truth.
TEST_F(RunTest, TranslationThenRotationAlignAllAlongAChain) {
  const std::vector<Shot> shots = Random(41, 21, 6, 1.5);
  Series(shots, "{96, 96}", 0.05, Spread::Wide);
  const uint64_t ref = TomoGUIaxisRef(&series_);
  ASSERT_EQ(ref, 10u);
  st_.alignmode = TomoGUIAlignTranslate;
  ASSERT_EQ(TomoGUIalignShiftAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  st_.alignmode = TomoGUIAlignRotate;
  ASSERT_EQ(TomoGUIalignRotateAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_EQ(Reports("rotation ").size(), shots.size() - 1);
  for (uint64_t k = 0; k < shots.size(); ++k) {
    const double e = (Angle(k) - (shots[k].angle - shots[ref].angle)) * 180 / M_PI;
    EXPECT_LT(std::fabs(e), 0.3) << "image " << k;
  }
}

// Shifts and rotations together, as in real series: translation first,
// then rotation, then translation again.
TEST_F(RunTest, AlternateRunsRecoverShiftsAndRotationsTogether) {
  const std::vector<Shot> shots = Random(31, 5, 10, 1.5);
  Series(shots, "{80, 80}", 0.05, Spread::Wide);
  const uint64_t ref = TomoGUIaxisRef(&series_);
  // the polar search is not blind to shifts, nor the correlation to
  // rotations: each run works on what the other left
  for (int round = 0; round < 2; ++round) {
    st_.alignmode = TomoGUIAlignTranslate;
    ASSERT_EQ(TomoGUIalignShiftAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    st_.alignmode = TomoGUIAlignRotate;
    ASSERT_EQ(TomoGUIalignRotateAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  }
  st_.alignmode = TomoGUIAlignTranslate;
  ASSERT_EQ(TomoGUIalignShiftAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  double shift = 0, angle = 0;
  for (uint64_t k = 0; k < shots.size(); ++k) {
    const double ex = series_.align[k].s[0] - (shots[k].dx - shots[ref].dx);
    const double ey = series_.align[k].s[1] - (shots[k].dy - shots[ref].dy);
    const double ea = (Angle(k) - (shots[k].angle - shots[ref].angle)) * 180 / M_PI;
    shift += ex * ex + ey * ey;
    angle += ea * ea;
  }
  EXPECT_LT(std::sqrt(shift / (2 * shots.size())), 0.2);
  EXPECT_LT(std::sqrt(angle / shots.size()), 0.1);
}

// A stop, a quit or an error raised while the events of the first step run
// ends the run after that step with both views committed.
TEST_F(RunTest, RaisedStopBitsEndAlignAllAfterTheCurrentStep) {
  struct Case {
    uint32_t mode, bits;
  };
  for (Case c : {Case{TomoGUIAlignTranslate, TomoGUIStop}, Case{TomoGUIAlignTranslate, TomoGUIQuit},
                 Case{TomoGUIAlignRotate, TomoGUIError}, Case{TomoGUIAlignRotate, TomoGUIStop}}) {
    SCOPED_TRACE(c.mode * 0x10000 + c.bits);
    std::vector<Shot> shots = Random(3, 5, 4, 1);
    Series(shots);
    st_.alignmode = c.mode;
    log_ = PortLog{};
    // event runs: one at the start, then two in the first step
    log_.raise_after = 3;
    log_.raise_bits = c.bits;
    const uint32_t code =
        c.mode == TomoGUIAlignRotate ? TomoGUIalignRotateAll(&st_) : TomoGUIalignShiftAll(&st_);
    EXPECT_EQ(code, 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    EXPECT_EQ(log_.events, 3u);
    EXPECT_EQ(st_.flags, c.bits);
    EXPECT_EQ(Reports(c.mode == TomoGUIAlignRotate ? "rotation " : "shift ").size(), 1u);
    // the first image below the axis reference took its correction, no other
    for (uint64_t k = 0; k < shots.size(); ++k) {
      const TomoGUIImageAlign &a = series_.align[k];
      EXPECT_EQ(a.rotchanged || a.shiftchanged, k == 1) << "image " << k;
    }
    for (const TomoGUIView *v : {&series_.refview, &series_.imgview})
      EXPECT_EQ(v->rotset + v->protset + v->shiftset + v->pshiftset, 0);
    TomoGUIfinal(&series_);
    st_.flags = 0;
  }
}

TEST_F(RunTest, AStopBeforeTheFirstStepAlignsNothing) {
  Series(Random(3, 3, 4, 0));
  log_.raise_after = 1;
  log_.raise_bits = TomoGUIStop;
  EXPECT_EQ(TomoGUIalignShiftAll(&st_), 0u);
  EXPECT_EQ(Reports("shift ").size(), 0u);
  EXPECT_EQ(series_.shiftmodified, 0);
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIStop));
}

// A stop left over from before is cleared at the start: the run goes on.
TEST_F(RunTest, AnEarlierStopDoesNotEndTheNextRun) {
  Series(Random(3, 3, 4, 0));
  st_.flags = TomoGUIStop | TomoGUIOwnFrame;
  EXPECT_EQ(TomoGUIalignShiftAll(&st_), 0u);
  EXPECT_EQ(Reports("shift ").size(), 2u);
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIOwnFrame));
}

// The busy bit is set before the display updates the sensitivity of the
// widgets, so that nothing else can start meanwhile.
TEST_F(RunTest, LongOperationsAreBusyWhenTheSensitivityIsUpdated) {
  Series(Random(3, 3, 4, 0));
  struct Seen {
    std::vector<uint32_t> flags;
  };
  static Seen seen;
  seen.flags.clear();
  TomoGUIDisplay port = port_;
  port.sensitive = [](void *, TomoGUIState *st) { seen.flags.push_back(st->flags); };
  TomoGUIdisplaySet(&port);
  using Op = uint32_t (*)(TomoGUIState *);
  for (Op op : {Op{TomoGUIalignShiftAll}, Op{TomoGUImovieSave}, Op{TomoGUIalignRotateAll}, Op{TomoGUImovieShow}}) {
    seen.flags.clear();
    log_.raise_after = log_.events + 1;  // stop at once: show movie would run forever
    log_.raise_bits = TomoGUIStop;
    EXPECT_EQ(op(&st_), 0u);
    ASSERT_GE(seen.flags.size(), 2u);
    EXPECT_TRUE(seen.flags.front() & TomoGUIBusy);
    EXPECT_FALSE(seen.flags.back() & TomoGUIBusy);
  }
  TomoGUIdisplaySet(&port_);
}

// Image 0 cannot be loaded (its geometry is singular): the backward pass
// ends there, the forward pass still runs and the failure is returned.
TEST_F(RunTest, AFailedLoadEndsTheBackwardPassOnly) {
  const std::vector<Shot> shots = Random(8, 5, 5, 0);
  Series(shots);
  std::fill(std::begin(series_.align[0].M), std::end(series_.align[0].M), 0.0);
  EXPECT_EQ(TomoGUIalignShiftAll(&st_), 0x201u);
  EXPECT_FALSE(y7::test::TakeErrors().empty());
  EXPECT_EQ(series_.align[0].shiftchanged, 0);
  for (uint64_t k : {1, 3, 4}) EXPECT_EQ(series_.align[k].shiftchanged, 1) << k;
  EXPECT_EQ(st_.flags, 0u);
}

// Rotation: a reference view left on the first image to align is not
// loaded again into the image view ("cannot load reference image again"),
// and every image of the axis is aligned, not only the first.
TEST_F(RunTest, RotationAlignAllStartsFromAnyLoadedPair) {
  Series(Random(21, 5, 0, 1.5));
  st_.alignmode = TomoGUIAlignRotate;
  ASSERT_EQ(TomoGUIloadImage(&st_, 4), 0u);
  ASSERT_EQ(TomoGUIloadRef(&st_, 1), 0u);
  EXPECT_EQ(TomoGUIalignRotateAll(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_TRUE(y7::test::TakeErrors().empty());
  EXPECT_EQ(Reports("rotation ").size(), 4u);
  for (uint64_t k : {0, 1, 3, 4}) EXPECT_EQ(series_.align[k].rotchanged, 1) << k;
}

TEST_F(RunTest, RotationAlignAllInTheCorrelationViewIsNotImplemented) {
  Series(Random(3, 3, 0, 1));
  st_.viewmode = TomoGUIViewCorrelation;
  EXPECT_EQ(TomoGUIalignRotateAll(&st_), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(), std::vector<std::string>{y7::test::Entry(0x117, "this function is not implemented")});
  EXPECT_EQ(st_.flags, 0u);
}

// Reads the frames with PIL: "<width> <height> <mode> <min> <max> <sd>" per
// frame, then the mean absolute difference of the first and the last frame.
std::vector<std::string> Frames(const std::filesystem::path &dir, const std::vector<std::string> &files) {
  y7::test::RunOptions opt;
  opt.cwd = dir;
  const auto r = y7::test::RunPython(
      "import sys\nimport numpy as np\nfrom PIL import Image\nims = [Image.open(f) for f in sys.argv[1:]]\n"
      "for im in ims:\n  a = np.asarray(im, dtype=float)\n"
      "  print(im.size[0], im.size[1], im.mode, int(a.min()), int(a.max()), a.std())\n"
      "print(np.abs(np.asarray(ims[0], dtype=float) - np.asarray(ims[-1], dtype=float)).mean())\n",
      files, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::string line;
  for (char ch : r.out) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  return lines;
}

TEST_F(RunTest, SaveMovieWritesEveryImageAndRestoresTheView) {
  struct Case {
    bool range;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.range);
    // image 1 shows the same field at half the contrast
    Series({{}, {0, 0, 0, 0.5}, {}}, "{66, 50}", 0.0);
    st_.viewmode = TomoGUIViewOverlay;
    st_.alignmode = TomoGUIAlignRotate;
    st_.flags = c.range ? TomoGUIRange : 0;
    st_.rangemin = -4;
    st_.rangemax = 4;
    const uint64_t ref = series_.refview.index, img = series_.imgview.index;
    TomoGUIframeCounterSet(0);
    ASSERT_EQ(TomoGUImovieSave(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    const std::string base = series_.tomoseries->outbase;
    std::vector<std::string> names;
    for (int k = 0; k < 3; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "-%06d.tiff", k);
      names.push_back(base + name);
      ASSERT_TRUE(std::filesystem::exists(names.back())) << names.back();
    }
    EXPECT_FALSE(std::filesystem::exists(base + "-000003.tiff"));
    const std::vector<std::string> info = Frames(dir_.path(), names);
    ASSERT_EQ(info.size(), 4u);
    double sd[3];
    for (int k = 0; k < 3; ++k) {
      int w = 0, h = 0, lo = 0, hi = 0;
      char mode[4] = "";
      ASSERT_EQ(std::sscanf(info[k].c_str(), "%d %d %3s %d %d %lf", &w, &h, mode, &lo, &hi, &sd[k]), 6) << info[k];
      EXPECT_EQ(w, 64);  // the window of 66 x 50 cut to multiples of 4
      EXPECT_EQ(h, 48);
      EXPECT_STREQ(mode, "L");
      if (c.range) {
        // the field's values lie well inside the fixed range
        EXPECT_GT(lo, 40);
        EXPECT_LT(hi, 215);
      } else {
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 255);
      }
    }
    // image 1, at half the contrast, fills its own range like the others,
    // and half as much of a fixed one
    EXPECT_NEAR(sd[1] / sd[0], c.range ? 0.5 : 1.0, 0.03);
    EXPECT_LT(std::strtod(info[3].c_str(), nullptr), 0.01);  // images 0 and 2 are the same

    EXPECT_EQ(st_.viewmode, static_cast<uint32_t>(TomoGUIViewOverlay));
    EXPECT_EQ(st_.alignmode, static_cast<uint32_t>(TomoGUIAlignRotate));
    EXPECT_EQ(st_.flags, c.range ? static_cast<uint32_t>(TomoGUIRange) : 0u);
    EXPECT_TRUE(series_.refview.loaded && series_.imgview.loaded);
    EXPECT_EQ(series_.refview.index, ref);
    EXPECT_EQ(series_.imgview.index, img);
    TomoGUIfinal(&series_);
    for (const std::string &n : names) std::filesystem::remove(n);
  }
}

// A quit raised during the movie ends it after the current frame; the quit
// stays pending for the caller, which ends the program.
TEST_F(RunTest, QuitDuringSaveMovieEndsItAndStaysPending) {
  Series({{}, {}, {}}, "{32, 32}");
  st_.flags = TomoGUIOwnFrame;
  st_.viewmode = TomoGUIViewImage;
  TomoGUIviewUnload(&st_, &series_.refview);
  const uint64_t img = series_.imgview.index;
  TomoGUIframeCounterSet(0);
  log_.quit_after = 2;
  EXPECT_EQ(TomoGUImovieSave(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const std::string base = series_.tomoseries->outbase;
  EXPECT_TRUE(std::filesystem::exists(base + "-000000.tiff"));
  EXPECT_FALSE(std::filesystem::exists(base + "-000001.tiff"));
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIOwnFrame | TomoGUIQuit));
  EXPECT_FALSE(series_.refview.loaded);
  EXPECT_EQ(series_.imgview.index, img);
}

TEST_F(RunTest, QuitDuringShowMovieEndsIt) {
  Series({{}, {}, {}}, "{32, 32}");
  log_.quit_after = 4;
  EXPECT_EQ(TomoGUImovieShow(&st_), 0u);
  EXPECT_EQ(log_.events, 4u);
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIQuit));
}

// The pairs shown: each image with its neighbour towards the axis
// reference (2), the reference never in the image view, turning at the ends.
TEST_F(RunTest, ShowMovieStepsBackAndForthAlongTheAxis) {
  Series({{}, {}, {}, {}, {}}, "{32, 32}");
  st_.alignmode = TomoGUIAlignRotate;
  log_.raise_after = 9;
  log_.raise_bits = TomoGUIStop;
  EXPECT_EQ(TomoGUImovieShow(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(log_.shown, (std::vector<P>{{2, 1}, {2, 1}, {2, 3}, {3, 4}, {2, 3}, {2, 3}, {2, 1}, {1, 0}, {2, 1}}));
  EXPECT_EQ(st_.alignmode, static_cast<uint32_t>(TomoGUIAlignRotate));
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIStop));

  // single images in the image view
  TomoGUIviewUnload(&st_, &series_.refview);
  st_.viewmode = TomoGUIViewImage;
  st_.flags = TomoGUIOwnFrame;
  log_ = PortLog{};
  log_.raise_after = 7;
  log_.raise_bits = TomoGUIStop;
  EXPECT_EQ(TomoGUImovieShow(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  std::vector<uint64_t> images;
  for (const P &p : log_.shown) {
    EXPECT_EQ(p.first, TomoGUINone);
    images.push_back(p.second);
  }
  EXPECT_EQ(images, (std::vector<uint64_t>{1, 1, 2, 3, 4, 3, 2}));
}

TEST_F(RunTest, ShowMovieOfALoneImageEndsAtOnce) {
  Series({{}}, "{32, 32}");
  TomoGUIviewUnload(&st_, &series_.refview);
  st_.viewmode = TomoGUIViewImage;
  st_.flags = TomoGUIOwnFrame;
  ASSERT_EQ(TomoGUIloadImage(&st_, 0), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_EQ(TomoGUImovieShow(&st_), 0u);
  EXPECT_EQ(log_.events, 1u);
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIOwnFrame));
}

}  // namespace
}  // namespace y7::seriesreg::test
