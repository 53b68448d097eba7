// Opening and closing a series and the per-image alignment records.
#include <cmath>
#include <cstring>
#include <algorithm>

#include "fixture.h"
#include "y7/mat.h"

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
  y7::test::WriteFile(dir_ / "p.param", "other {\n  tiltfile: \"s.tlt\"\n}\n");
  EXPECT_EQ(TomoGUIopen(path("p.param").c_str(), nullptr, &series_), uint32_t{E_RECIPE_UNSEC});
  EXPECT_EQ(y7::test::TakeErrors(),
            y7::test::Entries{y7::test::Entry(E_RECIPE_UNSEC, "undefined section, tiltseries, file " + path("p.param"))});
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
