// Opening and closing a series and the per-image alignment records.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include <filesystem>
#include <memory>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "y7/mat.h"
#include "y7/reconio.h"
#include "y7/testsupport.h"

namespace y7::seriesreg::test {
namespace {


TEST_F(SeriesregTest, OpenFillsViewsAndCloseEmptiesTheRecord) {
  Write({{}, {}, {}});
  Open();
  EXPECT_EQ(series_.loaded, 1);
  EXPECT_EQ(series_.refview.ref, &series_.refview);
  EXPECT_EQ(series_.imgview.img, &series_.imgview);
  EXPECT_EQ(series_.refview.work2, series_.imgview.work2);
  EXPECT_EQ(series_.imgview.index, TomoGUINone);
  EXPECT_EQ(TomoGUIaxisRef(&series_), 0u);  // the smallest tilt, first on ties
  EXPECT_EQ(TomoGUIfinal(&series_), 0u);
  EXPECT_EQ(series_.loaded, 0);
  EXPECT_EQ(series_.align, nullptr);
  EXPECT_EQ(series_.tomoseries, nullptr);
  EXPECT_EQ(series_.imgview.image, nullptr);
}

TEST_F(SeriesregTest, FailedOpenLeavesTheRecordZeroed) {
  Write({{}, {}});
  y7::test::WriteFile(dir_ / "p.param", "tiltseries {\n  tiltfile: \"missing.tlt\"\n  window { size: {32, 32} }\n}\n");
  series_.paramlog = 1;
  EXPECT_NE(TomoGUIopen(path("p.param").c_str(), nullptr, &series_), 0u);
  EXPECT_FALSE(y7::test::TakeErrors().empty());
  const TomoGUISeries zero{};
  EXPECT_EQ(std::memcmp(&series_, &zero, sizeof zero), 0);
}

TEST_F(SeriesregTest, MissingSeriesSectionNamesItAndTheFile) {
  // A misspelled section is named beside the one wanted.
  y7::test::WriteFile(dir_ / "p.param", "tiltseris {\n  tiltfile: \"s.tlt\"\n}\n");
  EXPECT_EQ(TomoGUIopen(path("p.param").c_str(), nullptr, &series_), uint32_t{E_RECIPE_UNSEC});
  EXPECT_EQ(y7::test::TakeErrors(),
            y7::test::Entries{y7::test::Entry(E_RECIPE_UNSEC,
                                              "undefined section, tiltseries (the file has a section tiltseris, "
                                              "which no program reads), file " +
                                                  path("p.param"))});
}

// The readers of the series' sections name what is wrong, the section and
// what was wanted; the file is named after them, in every entry.
TEST_F(SeriesregTest, SectionAndParameterErrorsNameTheFile) {
  const struct {
    const char *text;
    std::vector<std::pair<uint32_t, std::string>> entries;
  } cases[] = {
      {"tiltseries {\n  tiltfile: \"s.tlt\"\n}\n", {{E_RECIPE_UNSEC, "undefined section, tiltseries.window"}}},
      {"tiltseries {\n  tiltfile: \"s.tlt\"\n  window { }\n}\n",
       {{E_RECIPE_UNDEF, "undefined parameter, size, section tiltseries.window"}}},
      {"tiltseries {\n  tiltfile: \"s.tlt\"\n  sampling: -1\n}\n",
       {{E_RECIPEREAD_VAL, "invalid value (image pixels per sampled pixel, above 0), sampling, section tiltseries, "
                           "line 3"}}},
      {"tiltseries {\n  tiltfile: \"s.tlt\"\n  align { mode: \"XCF\" height: 1 radius: 2 }\n"
       "  window { size: {32, 32} }\n}\n",
       {{E_RECIPEREAD_VAL,
         "invalid value (one of \"xcf\", \"mcf\", \"pcf\" or \"dbl\"), mode, section tiltseries.align, line 3"},
        {E_RECIPE_DAT, "invalid data type (wanted: true or false), height, section tiltseries.align, line 3"},
        {E_RECIPE_DIM,
         "invalid dimension (wanted: a vector of 2 numbers, {x, y}), radius, section tiltseries.align, line 3"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    y7::test::WriteFile(dir_ / "p.param", c.text);
    EXPECT_NE(TomoGUIopen(path("p.param").c_str(), nullptr, &series_), 0u);
    y7::test::Entries want;
    for (const auto &[code, message] : c.entries) want.push_back(y7::test::Entry(code, message + ", file " + path("p.param")));
    EXPECT_EQ(y7::test::TakeErrors(), want);
  }
}

// The names that the readers of the series, its alignment and its window
// take open the series without a warning (in three files, since some of them
// exclude others); one that no reader takes is warned about, once, and the
// series opens as without it.
TEST_F(SeriesregTest, UnknownParametersAreWarnedAbout) {
  const struct {
    std::string series, window, warnings;
  } cases[] = {
      {"  outbase: \"p\" sampling: 1 binning: false select: \"1-2\" exclude: \"\"\n"
       "  align { mode: \"mcf\" height: false radius: {2, 2} cmdiameter: {3, 3} }\n",
       "    area: 0.9 median: 3 filter: 1\n"
       "    mask { inv: false mean: false width: {1, 1} apodization: {1, 1} unit: \"pixel\" A: {{1, 0}, {0, 1}}\n"
       "           b: {0, 0} }\n"
       "    preproc { logging: false filter: \"gauss\" gradient: false iter: false thr: {0, 1} clip: {0, 1}\n"
       "              grow: 1 radius: {1, 1} kernel: {3, 3} }\n",
       ""},
      {"  align { cmwidth: {1, 1} }\n", "    mask { diameter: {1, 1} D: {1, 1} value: 0 }\n", ""},
      {"", "    mask { sigma: {1, 1} rot: 0 }\n", ""},
      {"  smapling: 2\n  align { mdoe: \"pcf\" }\n", "    mask { diametre: {1, 1} }\n",
       // (A test has no program name to begin a message with.)
       "warning: unknown parameter smapling, section tiltseries, file " + path("p.param") + " line 3\n"
       "warning: unknown parameter mdoe, section tiltseries.align, file " + path("p.param") + " line 4\n"
       "warning: unknown parameter diametre, section tiltseries.window.mask, file " + path("p.param") + " line 7\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.series + c.window);
    Write({{}, {}}, 32, c.window, c.series);
    ::testing::internal::CaptureStderr();
    const uint32_t opened = TomoGUIopen(path("p.param").c_str(), nullptr, &series_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    EXPECT_EQ(err, c.warnings);
    EXPECT_EQ(TomoGUIfinal(&series_), 0u);
  }
}

TEST_F(SeriesregTest, UnreadableParameterFileLeavesTheRecordUntouched) {
  series_.paramlog = 1;
  series_.axis = 5;
  EXPECT_NE(TomoGUIopen(path("none.param").c_str(), nullptr, &series_), 0u);
  EXPECT_FALSE(y7::test::TakeErrors().empty());
  EXPECT_EQ(series_.paramlog, 1);
  EXPECT_EQ(series_.axis, 5u);
}

TEST_F(SeriesregTest, UncorrectedImageLoadsUnitCorrection) {
  Write({{0, 0, 0, 0, " ROTATION 30"}, {}});
  Open();
  const TomoGUIImageAlign &a = series_.align[0];
  EXPECT_DOUBLE_EQ(a.R[0], 1);
  EXPECT_DOUBLE_EQ(a.R[1], 0);
  EXPECT_DOUBLE_EQ(a.R[2], 0);
  EXPECT_DOUBLE_EQ(a.R[3], 1);
  EXPECT_EQ(a.s[0], 0);
  EXPECT_EQ(a.s[1], 0);
  // M = B Rz(30 deg); D = transpose of Rz's block
  const TomogeomImage &b = series_.tomoseries->geom[0];
  double Z[9], M[9];
  Mat3RotZ(Z, 30 * M_PI / 180);
  Mat3Mul(b.B, Z, M);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(a.M[k], M[k], 1e-12);
  EXPECT_NEAR(a.D[0], Z[0], 1e-12);
  EXPECT_NEAR(a.D[1], Z[3], 1e-12);
  EXPECT_NEAR(a.D[2], Z[1], 1e-12);
}

TEST_F(SeriesregTest, CorrectionFactorsWithoutStoredBlockGiveScaledR) {
  Write({{}, {0, 0, 0, 0, " CORRECTION 2 1 0"}});
  Open();
  // Without the stored corrected block the factors and angle decide.
  TomogeomImage &b = series_.tomoseries->geom[1];
  std::fill(std::begin(b.Acorr), std::end(b.Acorr), 0.0);
  double M[9], P[9], Q[4], D[4], R[4], s[2];
  ASSERT_EQ(TomoGUIgeomLoad(&series_, 1, M, P, Q, D, R, s), 0u);
  EXPECT_NEAR(R[0], 2, 1e-12);
  EXPECT_NEAR(R[1], 0, 1e-12);
  EXPECT_NEAR(R[2], 0, 1e-12);
  EXPECT_NEAR(R[3], 1, 1e-12);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0);
}

TEST_F(SeriesregTest, StoredCorrectedBlockGivesRelativeCorrection) {
  Write({{}, {0, 0, 0, 0, " CORRECTION 1.2 0.9 30"}});
  Open();
  const TomoGUIImageAlign &a = series_.align[1];
  const TomogeomImage &b = series_.tomoseries->geom[1];
  // M2 R reproduces the corrected block, and s the corrected shift.
  double M2[4] = {a.M[0], a.M[1], a.M[3], a.M[4]}, MR[4];
  Mat2Mul(M2, a.R, MR);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(MR[k], b.Acorr[k], 1e-12);
  EXPECT_NEAR(a.s[0], b.shiftcorr[0] - b.shift[0], 1e-12);
  EXPECT_NEAR(a.s[1], b.shiftcorr[1] - b.shift[1], 1e-12);
}

TEST_F(SeriesregTest, FailingGeometryLoadRestoresThetaAndTilt) {
  Write({{0, 0, 0, 20, ""}, {}});
  Open();
  Anglefile *t = series_.tomoseries->tilt;
  t->theta = 7;
  // An orientation index past the table makes the geometry fail.
  const uint32_t orient = t->geom[0].orient;
  t->geom[0].orient = 99;
  double M[9], P[9], Q[4], D[4];
  const uint32_t st = TomoGUIgeomLoad(&series_, 0, M, P, Q, D, nullptr, nullptr);
  t->geom[0].orient = orient;
  EXPECT_NE(st, 0u) << "an orientation index past the table must be refused";
  EXPECT_FALSE(y7::test::TakeErrors().empty());
  EXPECT_EQ(t->theta, 7);
  EXPECT_EQ(t->geom[0].tilt, 20);
}

TEST_F(SeriesregTest, SingularBlockIsRefused) {
  Write({{}, {}});
  Open();
  TomogeomImage &b = series_.tomoseries->geom[1];
  std::fill(std::begin(b.B), std::end(b.B), 0.0);
  double M[9], P[9], Q[4], D[4];
  EXPECT_EQ(TomoGUIgeomLoad(&series_, 1, M, P, Q, D, nullptr, nullptr), 0x201u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
}

TEST_F(SeriesregTest, SaveWithNothingChangedWritesNothing) {
  Write({{}, {}});
  Open();
  const std::string before = y7::test::ReadFile(dir_ / "s.tlt");
  series_.rotmodified = series_.shiftmodified = 1;
  EXPECT_EQ(TomoGUIgeomSave(&series_), 0u);
  EXPECT_EQ(series_.rotmodified, 0);
  EXPECT_EQ(series_.shiftmodified, 0);
  EXPECT_EQ(TomoGUIfinal(&series_), 0u);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "s.tlt"), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlt"));
}

// A shift-only change keeps the rotation loaded from the series, and a
// rotation-only change keeps the stored shift.
TEST_F(SeriesregTest, SaveKeepsTheOtherPartOfAStoredCorrection) {
  struct Case {
    bool rot, shift;
  };
  for (Case c : {Case{false, true}, Case{true, false}}) {
    Write({{}, {0, 0, 0, 0, " ROTATION 0 CORRECTION 1 1 0"}});
    Open();
    TomoGUIImageAlign &a = series_.align[1];
    const double angle = 0.2;
    Mat2Rot(&angle, a.R);  // a correction that came with the series
    a.s[0] = 3;
    a.s[1] = -2;
    a.rotchanged = c.rot;
    a.shiftchanged = c.shift;
    const TomogeomImage b = series_.tomoseries->geom[1];
    ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    const AnglefileGeom &g = series_.tomoseries->tilt->geom[1];
    EXPECT_NEAR(g.rotation, 0.2 * 180 / M_PI, 1e-9) << c.rot;  // atan2 of Rot(0.2)
    // origin = shift part - (A^T origin)[0..1] with shift part = b.shift + s
    const double ax = b.A[0] * b.origin[0] + b.A[3] * b.origin[1] + b.A[6] * b.origin[2];
    EXPECT_NEAR(g.origin[0], b.shift[0] + 3 - ax, 1e-9) << c.shift;
    TomoGUIfinal(&series_);
  }
}

// Corrections committed to the image records, as the views' commits make them.
void AddShift(TomoGUISeries &s, uint64_t i, double dx, double dy) {
  s.align[i].s[0] += dx;
  s.align[i].s[1] += dy;
  s.align[i].shiftchanged = 1;
  s.shiftmodified = 1;
}
void AddTurn(TomoGUISeries &s, uint64_t i, double angle) {
  double r[4];
  Mat2Rot(&angle, r);
  Mat2Mul(s.align[i].R, r, s.align[i].R);
  s.align[i].rotchanged = 1;
  s.rotmodified = 1;
}

// What the series file on disk holds.
TiltPtr Saved() {
  TiltPtr t(AnglefileRead("p.tlt"));
  EXPECT_TRUE(t) << ::testing::PrintToString(y7::test::TakeErrors());
  return t;
}

// A save is what the next revert and the next save build on: a shift saved,
// reverted, then a rotation saved alone ends as one save of both.
TEST_F(SeriesregTest, SaveRevertSaveKeepsBothCorrections) {
  const std::vector<Placement> images = {{0, 0, 0, 10, ""}, {}, {0, 0, 0, -12, ""}};
  Write(images);
  Open();
  AddShift(series_, 0, 3, -2);
  AddTurn(series_, 0, 0.03);
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const AnglefileGeom both = series_.tomoseries->tilt->geom[0];
  ASSERT_EQ(TomoGUIfinal(&series_), 0u);

  Write(images);
  Open();
  AddShift(series_, 0, 3, -2);
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  ASSERT_EQ(TomoGUIgeomLoadAll(&series_), 0u);  // revert
  // The reverted view stands where the save put it.
  const TomogeomImage &b = series_.tomoseries->geom[0];
  EXPECT_NEAR(b.shift[0] + series_.align[0].s[0], 48 + 3, 1e-9);
  EXPECT_NEAR(b.shift[1] + series_.align[0].s[1], 48 - 2, 1e-9);
  AddTurn(series_, 0, 0.03);
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  ASSERT_EQ(TomoGUIfinal(&series_), 0u);
  TiltPtr t = Saved();
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->geom[0].rotation, both.rotation, 1e-3);
  EXPECT_NEAR(t->geom[0].rotation, 0.03 * 180 / M_PI, 1e-3);
  EXPECT_NEAR(t->geom[0].origin[0], both.origin[0], 1e-3);
  EXPECT_NEAR(t->geom[0].origin[1], both.origin[1], 1e-3);
}

// A failed write saves nothing: every try writes again and fails again, the
// series keeps its changes (and its geometry as last saved) until a write
// succeeds, which then holds every correction.
TEST_F(SeriesregTest, FailedSavesKeepTheChangesForTheNextTry) {
  Write({{}, {}, {}});
  Open();
  AddShift(series_, 0, 3, -2);
  AddTurn(series_, 2, 0.03);
  const Anglefile *t = series_.tomoseries->tilt;
  const AnglefileGeom g0 = t->geom[0], g2 = t->geom[2];
  std::filesystem::create_directory(dir_ / "p.tlt");  // cannot be replaced by a file
  y7::test::WriteFile(dir_ / "p.tlt" / "keep", "x");
  for (int k = 0; k < 2; ++k) {
    EXPECT_NE(TomoGUIgeomSave(&series_), 0u) << k;
    EXPECT_FALSE(y7::test::TakeErrors().empty()) << k;
    EXPECT_TRUE(series_.shiftmodified && series_.rotmodified) << k;
    EXPECT_TRUE(series_.align[0].shiftchanged && series_.align[2].rotchanged) << k;
    EXPECT_EQ(std::memcmp(&t->geom[0], &g0, sizeof g0), 0) << k;
    EXPECT_EQ(std::memcmp(&t->geom[2], &g2, sizeof g2), 0) << k;
  }
  std::filesystem::remove_all(dir_ / "p.tlt");
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_FALSE(series_.shiftmodified || series_.rotmodified);
  TiltPtr saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[0].origin[0], 51, 1e-3);
  EXPECT_NEAR(saved->geom[0].origin[1], 46, 1e-3);
  EXPECT_NEAR(saved->geom[2].rotation, 0.03 * 180 / M_PI, 1e-3);
}

// A save never goes silently over what another program wrote to the series
// file after this window read it or last saved it: a second window's save,
// a remake of the series from its tilt file (its former file kept as
// newseries keeps it), an editor's write. The save is refused with its own
// code, the file stays as the other program left it, and the window keeps
// its moves to save again; allowed to go over it, the save keeps the other
// program's file as the next numbered copy, and the save after compares
// with what this one wrote.
TEST_F(SeriesregTest, SaveRefusesToGoOverAnotherProgramsSeriesFile) {
  struct Case {
    const char *what;
    std::function<void(TomoGUISeries &mine)> other;
    const char *first_copy;  // the numbered copy the other program made itself ("" none)
  } cases[] = {
      {"a second window saved a move",
       [&](TomoGUISeries &) {
         TomoGUISeries second{};
         ASSERT_EQ(TomoGUIopen(path("p.param").c_str(), nullptr, &second), 0u);
         AddShift(second, 0, 0, 5);
         ASSERT_EQ(TomoGUIgeomSave(&second), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
         ASSERT_EQ(TomoGUIfinal(&second), 0u);
       },
       ""},
      {"the series was made anew",
       [&](TomoGUISeries &mine) {
         std::string tlt = y7::test::ReadFile(dir_ / "s.tlt");
         tlt.replace(tlt.find("TILT ANGLE 0.000000"), 19, "TILT ANGLE 0.5");
         y7::test::WriteFile(dir_ / "s.tlt", tlt);
         Tomoseries *remade = TomoseriesNew(nullptr, 0, &mine.seriesparam);
         ASSERT_NE(remade, nullptr) << ::testing::PrintToString(y7::test::TakeErrors());
         TomoseriesClose(remade);
         TomoseriesDestroy(remade);
       },
       "p.tlt.~1~"},
      {"an editor wrote it", [&](TomoGUISeries &) { y7::test::WriteFile(dir_ / "p.tlt", "TILT SERIES t\nEND\n"); },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write({{}, {}, {}});
    for (const char *copy : {"p.tlt.~1~", "p.tlt.~2~"}) std::filesystem::remove(dir_ / copy);
    TomoGUISeries made{};
    ASSERT_EQ(TomoGUIopen(path("p.param").c_str(), nullptr, &made), 0u);
    ASSERT_EQ(TomoGUIfinal(&made), 0u);  // the series file exists from here
    Open();
    AddShift(series_, 1, 3, -2);
    ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    AddShift(series_, 2, -4, 1);
    c.other(series_);
    const std::string theirs = y7::test::ReadFile(dir_ / "p.tlt");
    const AnglefileGeom before = series_.tomoseries->tilt->geom[2];

    EXPECT_EQ(TomoGUIgeomSave(&series_), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
    EXPECT_EQ(y7::test::TakeErrors(),
              y7::test::Entries{y7::test::Entry(
                  E_TOMOMETA_CHANGED, "tilt file changed by another program since it was read, p.tlt; it is left as it was")});
    EXPECT_EQ(y7::test::ReadFile(dir_ / "p.tlt"), theirs);
    EXPECT_TRUE(series_.shiftmodified && series_.align[2].shiftchanged);
    EXPECT_EQ(std::memcmp(&series_.tomoseries->tilt->geom[2], &before, sizeof before), 0);
    const std::string copy = *c.first_copy ? "p.tlt.~2~" : "p.tlt.~1~";
    EXPECT_FALSE(std::filesystem::exists(dir_ / copy));

    auto *meta = static_cast<Tomometa *>(series_.tomoseries->meta);
    ASSERT_EQ(TomometaOverwrite(meta, 1), 0u);
    ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    EXPECT_FALSE(series_.shiftmodified);
    EXPECT_EQ(TomometaKept(meta), copy);
    EXPECT_EQ(y7::test::ReadFile(dir_ / copy), theirs);
    TiltPtr saved = Saved();
    ASSERT_TRUE(saved);
    EXPECT_NEAR(saved->geom[1].origin[0], 51, 1e-3);  // the first save's move, and this one's
    EXPECT_NEAR(saved->geom[2].origin[0], 44, 1e-3);

    // From now on the file is compared with what this save wrote.
    AddShift(series_, 0, 1, 1);
    ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    y7::test::WriteFile(dir_ / "p.tlt", "TILT SERIES t\nEND\n");
    AddShift(series_, 0, 1, 1);
    EXPECT_EQ(TomoGUIgeomSave(&series_), static_cast<uint32_t>(E_TOMOMETA_CHANGED));
    y7::test::TakeErrors();
    ASSERT_EQ(TomoGUIfinal(&series_), 0u);
  }
}

// A save leaves the series file as a change in place would: a symbolic
// link (a shared copy) stays a link and the file it names takes the
// alignment, with its owner, group and mode; a save waits while another
// update holds the file's lock.
TEST_F(SeriesregTest, SaveKeepsTheSeriesFileALinkWithItsOwnerAndWaitsForItsLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made by root";
  Write({{}, {}, {}});
  std::filesystem::create_directory(dir_ / "shared");
  std::filesystem::copy_file(dir_ / "s.tlt", dir_ / "shared" / "p.tlt");
  std::filesystem::create_symlink("shared/p.tlt", dir_ / "p.tlt");
  ASSERT_EQ(::chown((dir_ / "shared" / "p.tlt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir_ / "shared" / "p.tlt").c_str(), 0640), 0);
  Open();
  AddShift(series_, 0, 3, -2);
  std::unique_ptr<y7::test::FileLock> lock(new y7::test::FileLock(dir_ / "p.tlt"));
  auto save = std::async(std::launch::async, [&] { return TomoGUIgeomSave(&series_); });
  EXPECT_TRUE(lock->AwaitWaiters(1, 20)) << "the save does not wait for the series file's lock";
  lock.reset();
  ASSERT_EQ(save.get(), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "p.tlt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "shared" / "p.tlt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  TiltPtr saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[0].origin[0], 51, 1e-3);
}

// The user's raw tilt file is only ever read: newseries makes the series
// file "<outbase>.tlt", the alignment reads and saves that file, and the
// map is made from it.
TEST_F(SeriesregTest, AlignmentLivesInTheSeriesFileAndTheMapUsesIt) {
  Write({{0, 0, 0, -20, ""}, {}, {0, 0, 0, 20, ""}});
  std::filesystem::rename(dir_ / "s.tlt", dir_ / "raw.tlt");
  const std::string raw = y7::test::ReadFile(dir_ / "raw.tlt");
  const std::string map = "map {\n  size: {40, 40, 8}\n  mode: 2\n  type: \"real32\"\n}\n";
  y7::test::WriteFile(dir_ / "tomo1.param", "tiltseries {\n  tiltfile: \"raw.tlt\"\n  outbase: \"tomo1\"\n"
                                            "  window { size: {64, 64} }\n}\n" + map);
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  auto run = [&](const char *program, std::vector<std::string> args) {
    const auto r = y7::test::Run(program, args, opt);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  };
  run("newseries", {"tomo1.param"});
  run("backproject", {"tomo1.param", "before.img"});

  ASSERT_EQ(TomoGUIopen(path("tomo1.param").c_str(), nullptr, &series_), 0u)
      << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_STREQ(TomometaPath(static_cast<Tomometa *>(series_.tomoseries->meta)), "tomo1.tlt");
  AddShift(series_, 0, 3, -2);
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  ASSERT_EQ(TomoGUIfinal(&series_), 0u);
  EXPECT_EQ(y7::test::ReadFile(dir_ / "raw.tlt"), raw);
  TiltPtr saved(AnglefileRead("tomo1.tlt"));
  ASSERT_TRUE(saved);
  EXPECT_NEAR(saved->geom[0].origin[0], 51, 1e-3);

  // Opening again finds the alignment.
  ASSERT_EQ(TomoGUIopen(path("tomo1.param").c_str(), nullptr, &series_), 0u);
  EXPECT_NEAR(series_.tomoseries->geom[0].shift[0], 51, 1e-9);
  ASSERT_EQ(TomoGUIfinal(&series_), 0u);

  // The map follows the aligned series: it is the map of a series made
  // from the saved file.
  run("backproject", {"tomo1.param", "after.img"});
  y7::test::WriteFile(dir_ / "ctl.param", "tiltseries {\n  tiltfile: \"tomo1.tlt\"\n  outbase: \"ctl\"\n}\n" + map);
  run("backproject", {"ctl.param", "ctl.img"});
  const std::string before = y7::test::ReadFile(dir_ / "before.img"), after = y7::test::ReadFile(dir_ / "after.img");
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after != before) << "the map did not change";
  EXPECT_TRUE(after == y7::test::ReadFile(dir_ / "ctl.img")) << "the map is not that of the saved series";
  EXPECT_EQ(y7::test::ReadFile(dir_ / "raw.tlt"), raw);
}

TEST_F(SeriesregTest, ClearMarksOnlyCorrectedImagesOfTheAxis) {
  Write({{}, {0, 0, 0, 0, " CORRECTION 1.1 1 0"}, {}});
  Open();
  ASSERT_EQ(TomoGUIgeomClear(&series_), 0u);
  EXPECT_EQ(series_.align[0].rotchanged, 0);
  EXPECT_EQ(series_.align[2].shiftchanged, 0);
  EXPECT_EQ(series_.align[1].rotchanged, 1);
  EXPECT_EQ(series_.align[1].R[0], 1);
  EXPECT_EQ(series_.rotmodified, 1);
}

TEST_F(SeriesregTest, AxisIndexPastTheAxesMeansNoReference) {
  Write({{}, {}});
  Open();
  series_.axis = 3;  // kept from a series with more axes
  EXPECT_EQ(TomoGUIaxisRef(&series_), TomoGUINone);
  EXPECT_EQ(TomoGUIaxisCheck(&series_), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(), std::vector<std::string>{y7::test::Entry(0x117, "invalid axis")});
  series_.axis = 0;
  series_.tomoseries->tilt->axes[0].refimage = 0xffffffffu;
  EXPECT_EQ(TomoGUIaxisRef(&series_), TomoGUINone);
  uint64_t i = TomoGUINone;
  EXPECT_FALSE(TomoGUInext(&st_, &i));
  EXPECT_FALSE(TomoGUIprev(&st_, &i));
}

}  // namespace
}  // namespace y7::seriesreg::test
