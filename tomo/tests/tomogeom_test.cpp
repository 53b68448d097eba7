// Projection geometry: the record of one image, the write-back of a fitted
// alignment and its round trip through a new load, and the projected area.
#include "y7/tomogeom.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reciperead_testutil.h"
#include "y7/anglefile.h"

namespace {

using y7::test::Entry;
using y7::test::TakeErrors;
using y7::test::Entries;
using y7::test::kDeg;

// A failed ASSERT returns from the test at once, so the series has to be released by its owner's
// destructor.
struct SeriesFree {
  void operator()(Anglefile *t) const { AnglefileDestroy(t); }
};
using Series = std::unique_ptr<Anglefile, SeriesFree>;

// A series of n images about one tilted axis, all geometry fields set.
Series MakeSeries(uint64_t n) {
  Series t(AnglefileCreate("geom", n, 1, 1, 0, nullptr));
  if (!t) return t;
  t->psi = 3;
  t->theta = -4;
  t->phi = 5;
  t->origin[0] = 12.5;
  t->origin[1] = -7;
  t->origin[2] = 30;
  t->axes[0].azimuth = 80;
  t->axes[0].elevation = 2;
  t->axes[0].offset = 1.5;
  t->orients[0].axis = 0;
  t->orients[0].psi = 0.5;
  t->orients[0].theta = 1;
  t->orients[0].phi = -0.5;
  // Origin and tilt differ from image to image (tilts -60, -40, -20 for three images), so a result
  // computed from the wrong image shows up. Zero correction factors mean that the image has no
  // correction.
  for (uint64_t i = 0; i < n; ++i) {
    AnglefileGeom &g = t->geom[i];
    g.axis = 0;
    g.orient = 0;
    g.origin[0] = 256 + static_cast<double>(i);
    g.origin[1] = 240 - static_cast<double>(i);
    g.tilt = -60 + 20 * static_cast<double>(i);
    g.rotation = 7;
    g.corrangle = 0;
    g.corrfactor[0] = g.corrfactor[1] = 0;
    g.scale = 1.02;
  }
  return t;
}

// A tolerance of 0 asks for equal values.
void ExpectNear(const double *got, const double *want, int n, double tol, const char *what) {
  for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << "[" << i << "]";
}

// The error stack outlives a single test. SetUp therefore empties it, and TearDown fails a test
// that leaves entries behind, so each test has to take the errors it provokes.
class GeomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::test::InitModules();
    TakeErrors();
  }
  void TearDown() override { EXPECT_EQ(TakeErrors(), Entries{}) << "entries left over"; }
};

// Load must give the same matrices as AnglefileMat called with the same angles, and must build the
// two shifts from them. Only image 1 is corrected, so both the filled and the zeroed form of the
// corrected fields are covered.
TEST_F(GeomTest, LoadMatchesTheTiltMatrices) {
  Series t = MakeSeries(3);
  ASSERT_TRUE(t);
  t->geom[1].corrfactor[0] = 1.1;  // factor 2 unset: still corrected
  t->geom[1].corrangle = 25;
  // Scaling y by 0.5 and z by 2 makes this matrix no rotation, so leaving it out or applying it in
  // the wrong place changes the result.
  const double extra[9] = {1, 0, 0, 0, 0.5, 0, 0, 0, 2};
  const double shift[3] = {1, 2, 3};
  const double global[3] = {t->psi, t->theta, t->phi};
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TomogeomImage img;
    ASSERT_EQ(TomogeomLoad(t.get(), i, extra, shift, &img), 0u);
    const AnglefileGeom &g = t->geom[i];
    double A[9], B[9], Binv[4], K[9];
    ASSERT_EQ(AnglefileMat(global, &t->axes[0], &t->orients[0], &g, extra, A, B, Binv, false), 0u);
    // The comparison is bit for bit: a load that reached the same matrices by another order of
    // operations could fail here through rounding alone.
    EXPECT_EQ(std::memcmp(img.A, A, sizeof A), 0);
    EXPECT_EQ(std::memcmp(img.B, B, sizeof B), 0);
    EXPECT_EQ(std::memcmp(img.Binv, Binv, sizeof Binv), 0);
    // The matrices are stored by rows, so elements 0, 1, 3 and 4 are the upper left 2 by 2 block.
    const double A2[4] = {A[0], A[1], A[3], A[4]};
    EXPECT_EQ(std::memcmp(img.A2, A2, sizeof A2), 0);
    // The record's origin is the series origin plus the caller's shift, here (13.5, -5, 33).
    const double o[3] = {12.5 + 1, -7 + 2, 30 + 3};
    ExpectNear(img.origin, o, 3, 0, "origin");
    // shift: A^T o plus the image origin.
    for (int k = 0; k < 2; ++k)
      EXPECT_NEAR(img.shift[k], A[k] * o[0] + A[3 + k] * o[1] + A[6 + k] * o[2] + g.origin[k], 1e-12);
    if (i == 1) {
      // The last argument selects the corrected matrix; the outputs that are not needed are passed
      // as null.
      ASSERT_EQ(AnglefileMat(global, &t->axes[0], &t->orients[0], &g, extra, K, nullptr, nullptr, true), 0u);
      const double Kc[4] = {K[0], K[1], K[3], K[4]};
      EXPECT_EQ(std::memcmp(img.Acorr, Kc, sizeof Kc), 0);
      // Guards the test itself: if the correction changed nothing, the comparison above would
      // prove little.
      EXPECT_NE(img.Acorr[0], img.A2[0]);
      for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(img.shiftcorr[k], K[k] * o[0] + K[3 + k] * o[1] + K[6 + k] * o[2] + g.origin[k], 1e-12);
    } else {
      const double zero[4] = {0, 0, 0, 0};
      ExpectNear(img.Acorr, zero, 4, 0, "Acorr");
      ExpectNear(img.shiftcorr, zero, 2, 0, "shiftcorr");
    }
  }
}

TEST_F(GeomTest, AbsentExtraAndShift) {
  Series t = MakeSeries(1);
  ASSERT_TRUE(t);
  // DBL_MAX in the first element marks the whole matrix or vector as absent. The 5s behind it must
  // then be ignored.
  const double unset[9] = {DBL_MAX, 5, 5, 5, 5, 5, 5, 5, 5};
  TomogeomImage plain, marked;
  ASSERT_EQ(TomogeomLoad(t.get(), 0, nullptr, nullptr, &plain), 0u);
  ASSERT_EQ(TomogeomLoad(t.get(), 0, unset, unset, &marked), 0u);
  // Both records start uninitialised and are compared as raw bytes, so load has to set every
  // field, also when extra and shift are absent.
  EXPECT_EQ(std::memcmp(&plain, &marked, sizeof plain), 0);
  ExpectNear(plain.origin, t->origin, 3, 0, "origin");
}

TEST_F(GeomTest, LoadFailures) {
  Series t = MakeSeries(3);
  ASSERT_TRUE(t);
  TomogeomImage img, before;
  // The byte pattern makes a partial write visible: after all four failures the record must still
  // equal its copy.
  std::memset(&img, 0x5a, sizeof img);
  before = img;
  EXPECT_EQ(TomogeomLoad(t.get(), 3, nullptr, nullptr, &img), static_cast<uint32_t>(E_TOMOGEOM));
  EXPECT_EQ(TomogeomLoad(nullptr, 0, nullptr, nullptr, &img), 0x108u);
  EXPECT_EQ(TomogeomLoad(t.get(), 0, nullptr, nullptr, nullptr), 0x108u);
  // The series has a single axis, so index 5 must be caught before it is used to look one up.
  t->geom[2].axis = 5;  // a stray index
  EXPECT_EQ(TomogeomLoad(t.get(), 2, nullptr, nullptr, &img), static_cast<uint32_t>(E_TOMOGEOM));
  EXPECT_EQ(std::memcmp(&img, &before, sizeof img), 0);
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_TOMOGEOM, "internal error (tomogeom)"),
                                   Entry(0x108, "missing or invalid argument"),
                                   Entry(0x108, "missing or invalid argument"),
                                   Entry(E_TOMOGEOM, "internal error (tomogeom)")}));
}

// Init must give the same records as loading image by image. On a failure it returns that image's
// status, keeps the records before it and does not go on to those behind it.
TEST_F(GeomTest, InitStopsAtTheFirstFailure) {
  Series t = MakeSeries(3);
  ASSERT_TRUE(t);
  TomogeomImage out[3];
  ASSERT_EQ(TomogeomInit(t.get(), nullptr, nullptr, out), 0u);
  for (uint64_t i = 0; i < 3; ++i) {
    TomogeomImage one;
    ASSERT_EQ(TomogeomLoad(t.get(), i, nullptr, nullptr, &one), 0u);
    EXPECT_EQ(std::memcmp(&one, &out[i], sizeof one), 0);
  }
  t->geom[1].tilt = DBL_MAX;  // unset: no matrix
  // Clears the records of the successful run above; otherwise out[2] would still hold a matrix and
  // the check that it was not reached would fail.
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(TomogeomInit(t.get(), nullptr, nullptr, out), 0x108u);
  EXPECT_NE(out[0].A[0], 0.0);
  EXPECT_EQ(out[2].A[0], 0.0);
  EXPECT_EQ(TakeErrors(), Entries{Entry(0x108, "missing or invalid argument")});
  // With no images there is nothing to fail, and the call succeeds.
  Series empty = MakeSeries(0);
  EXPECT_EQ(TomogeomInit(empty.get(), nullptr, nullptr, out), 0u);
}

// Builds a 2 by 2 matrix from a known rotation of 40 degrees and a stretch by 1.2 and 0.9 along
// axes turned by 25 degrees, then expects the functions to recover these numbers. The upper block
// of A is twice the identity, so A2 is just a factor of 2.
TEST_F(GeomTest, RotationAndCorrection) {
  const double A[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
  const double rot = 40 * kDeg, ca = 25 * kDeg;
  double R[4], Q[4], S[4], N[4], M[4];
  Mat2Rot(&rot, R);
  Mat2Rot(&ca, Q);
  // M = A2 R Q^T diag(1.2, 0.9) Q
  S[0] = Q[0] * 1.2;
  S[1] = Q[1] * 1.2;
  S[2] = Q[2] * 0.9;
  S[3] = Q[3] * 0.9;
  // S is both input and output here; it goes from diag(1.2, 0.9) Q to the symmetric stretch Q^T
  // diag(1.2, 0.9) Q.
  Mat2TranspMul(Q, S, S);
  Mat2Mul(R, S, N);
  for (double &x : N) x *= 2;
  std::copy(N, N + 4, M);
  double got = 0, corr[2], angle = 0;
  // The rotation without any stretch, for which the angle alone is a complete answer.
  const double Mrot[4] = {2 * R[0], 2 * R[1], 2 * R[2], 2 * R[3]};
  ASSERT_EQ(TomogeomRot(A, Mrot, &got), 0u);
  EXPECT_NEAR(got, 40, 1e-12);
  ASSERT_EQ(TomogeomCorr(A, M, &got, corr, &angle), 0u);
  // The factorisation fixes the angles up to half turns that cancel.
  EXPECT_NEAR(std::remainder(got - 40, 360), 0, 1e-10);
  EXPECT_NEAR(corr[0], 1.2, 1e-12);
  EXPECT_NEAR(corr[1], 0.9, 1e-12);
  // Turning Q by 180 degrees only flips its sign, which cancels in Q^T diag Q. So 25 and 205
  // describe the same stretch, and the angle is compared modulo 180.
  EXPECT_NEAR(std::remainder(angle - 25, 180), 0, 1e-10);
  // Every output may be left out.
  EXPECT_EQ(TomogeomRot(A, Mrot, nullptr), 0u);
  EXPECT_EQ(TomogeomCorr(A, M, nullptr, nullptr, nullptr), 0u);
  // The upper block has determinant 1 * 4 - 2 * 2 = 0, so it cannot be divided out of the fitted
  // matrix.
  const double singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  EXPECT_EQ(TomogeomRot(singular, Mrot, &got), 0x201u);
  EXPECT_EQ(TomogeomCorr(nullptr, M, &got, corr, &angle), 0x108u);
  EXPECT_EQ(TakeErrors().size(), 2u);
}

// Save the image's block turned by a new rotation (and correction) with a new
// shift, load again: the new record shows exactly the fitted block and shift.
TEST_F(GeomTest, SaveLoadRoundTrip) {
  struct Case {
    double rotation;
    bool corrected;
    double corrangle, f0, f1;
  };
  const Case cases[] = {
      {7, false, 0, 0, 0},
      {37.5, false, 0, 0, 0},
      {-80, false, 0, 0, 0},
      {170, false, 0, 0, 0},
      {20, true, 30, 1.05, 0.97},
      {-45, true, -10, 1.2, 0.8},
      {120, true, 60, 1.01, 1.0},
  };
  const double shift[3] = {4, -2, 50};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + (c.corrected ? " corrected" : ""));
    Series t = MakeSeries(2);
    ASSERT_TRUE(t);
    TomogeomImage img;
    ASSERT_EQ(TomogeomLoad(t.get(), 1, nullptr, shift, &img), 0u);
    // The fitted block: B's block times the new in-plane transform.
    const double rot = c.rotation * kDeg, ca = c.corrangle * kDeg;
    // The block of B does not contain the image's own rotation of 7: multiplied by a rotation of
    // 37.5 it must be saved as 37.5, not 44.5.
    double N[4], B2[4] = {img.B[0], img.B[1], img.B[3], img.B[4]}, fit[6];
    Mat2Rot(&rot, N);
    if (c.corrected) {
      double Q[4], S[4];
      Mat2Rot(&ca, Q);
      S[0] = Q[0] * c.f0;
      S[1] = Q[1] * c.f0;
      S[2] = Q[2] * c.f1;
      S[3] = Q[3] * c.f1;
      Mat2TranspMul(Q, S, S);
      Mat2Mul(N, S, N);
    }
    Mat2Mul(B2, N, fit);
    fit[4] = 300.25;
    fit[5] = 190.75;
    // The A, B and origin of the first load go back in with the fit, since the image origin is
    // worked out from the new shift and A^T times that origin.
    ASSERT_EQ(TomogeomSave(img.A, img.B, fit, img.origin, c.corrected, 1, t.get()), 0u);
    EXPECT_NEAR(std::remainder(t->geom[1].rotation - c.rotation, 360), 0, 1e-9);
    TomogeomImage again;
    ASSERT_EQ(TomogeomLoad(t.get(), 1, nullptr, shift, &again), 0u);
    // The fitted block is the corrected one when a correction was fitted; the
    // shift is always the uncorrected one, whose origin a load adds to A^T v.
    const double *block = c.corrected ? again.Acorr : again.A2;
    ExpectNear(block, fit, 4, 1e-12, "block");
    ExpectNear(again.shift, fit + 4, 2, 1e-9, "shift");
    // The other image is untouched.
    EXPECT_EQ(t->geom[0].rotation, 7.0);
  }
}

// Saving the block and shift that a load gave, corrected or not, writes back
// the geometry the image had: the origin is the shift minus A^T v.
TEST_F(GeomTest, SavingTheLoadedFitKeepsTheGeometry) {
  struct Case {
    const char *what;
    double f0, f1, corrangle;
  };
  const Case cases[] = {
      {"uncorrected", 0, 0, 0},
      {"corrected", 1.1, 0.9, 25},
      {"one factor", 1.2, 1.0, -40},
  };
  const double shift[3] = {4, -2, 50};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Series t = MakeSeries(1);
    ASSERT_TRUE(t);
    AnglefileGeom &g = t->geom[0];
    g.corrfactor[0] = c.f0;
    g.corrfactor[1] = c.f1;
    g.corrangle = c.corrangle;
    // A copy, because g refers into the series and the save overwrites it.
    const AnglefileGeom before = g;
    TomogeomImage img;
    ASSERT_EQ(TomogeomLoad(t.get(), 0, nullptr, shift, &img), 0u);
    const bool corrected = c.f0 > 0;
    const double *block = corrected ? img.Acorr : img.A2;
    // The shift is the uncorrected one even when the block is corrected; putting shiftcorr here
    // would move the saved origin.
    const double fit[6] = {block[0], block[1], block[2], block[3], img.shift[0], img.shift[1]};
    ASSERT_EQ(TomogeomSave(img.A, img.B, fit, img.origin, corrected, 0, t.get()), 0u);
    EXPECT_NEAR(std::remainder(g.rotation - before.rotation, 360), 0, 1e-9);
    EXPECT_NEAR(g.corrfactor[0], before.corrfactor[0], 1e-12);
    EXPECT_NEAR(g.corrfactor[1], before.corrfactor[1], 1e-12);
    EXPECT_NEAR(g.origin[0], before.origin[0], 1e-9);
    EXPECT_NEAR(g.origin[1], before.origin[1], 1e-9);
    // The same origin as the shift minus the first two components of A^T v.
    double u[3];
    Mat3TranspMulVec(img.A, img.origin, u);
    EXPECT_NEAR(g.origin[0], fit[4] - u[0], 1e-9);
    EXPECT_NEAR(g.origin[1], fit[5] - u[1], 1e-9);
  }
}

TEST_F(GeomTest, SaveCorrectionCases) {
  Series t = MakeSeries(1);
  ASSERT_TRUE(t);
  AnglefileGeom &g = t->geom[0];
  // Restores values that a save would visibly change. It runs before each group of checks, because
  // the save before may have overwritten them.
  auto reset = [&] {
    g.rotation = 7;
    g.corrangle = 33;
    g.corrfactor[0] = 1.1;
    g.corrfactor[1] = 0.9;
    g.origin[0] = 256;
    g.origin[1] = 240;
  };
  TomogeomImage img;
  // Loaded once, before the first reset, and used for all the saves below; the correction set by
  // reset is therefore not part of this record.
  ASSERT_EQ(TomogeomLoad(t.get(), 0, nullptr, nullptr, &img), 0u);
  const double B2[4] = {img.B[0], img.B[1], img.B[3], img.B[4]};

  // A block with a zero row only clears the correction factors.
  const double zero_rows[2][6] = {{0, 0, 1, 2, 9, 9}, {1, 2, 0, 0, 9, 9}};
  for (const double *zero_row : zero_rows) {
    reset();
    ASSERT_EQ(TomogeomSave(img.A, img.B, zero_row, img.origin, true, 0, t.get()), 0u);
    EXPECT_EQ(g.corrfactor[0], 0.0);
    EXPECT_EQ(g.corrfactor[1], 0.0);
    EXPECT_EQ(g.rotation, 7.0);
    EXPECT_EQ(g.corrangle, 33.0);
    EXPECT_EQ(g.origin[0], 256.0);
  }

  // Without correction: rotation written, factors cleared, angle kept.
  const double r20 = 20 * kDeg;
  double R[4], fit[6];
  Mat2Rot(&r20, R);
  Mat2Mul(B2, R, fit);
  fit[4] = 100;
  fit[5] = 50;
  reset();
  ASSERT_EQ(TomogeomSave(img.A, img.B, fit, img.origin, false, 0, t.get()), 0u);
  EXPECT_NEAR(g.rotation, 20, 1e-12);
  EXPECT_EQ(g.corrfactor[0], 0.0);
  EXPECT_EQ(g.corrfactor[1], 0.0);
  EXPECT_EQ(g.corrangle, 33.0);
  EXPECT_NE(g.origin[0], 256.0);

  // With correction of a pure rotation: factors 1, and rotation 20 split
  // between the two angles.
  reset();
  // With both factors 1 the stretch is the identity for any correction angle, so that angle is not
  // determined and is not checked.
  ASSERT_EQ(TomogeomSave(img.A, img.B, fit, img.origin, true, 0, t.get()), 0u);
  EXPECT_NEAR(g.corrfactor[0], 1, 1e-12);
  EXPECT_NEAR(g.corrfactor[1], 1, 1e-12);
  EXPECT_NEAR(std::remainder(g.rotation - 20, 360), 0, 1e-9);

  // Missing inputs and a bad index change nothing.
  reset();
  EXPECT_EQ(TomogeomSave(img.A, img.B, fit, nullptr, false, 0, t.get()), 0x108u);
  EXPECT_EQ(TomogeomSave(nullptr, img.B, fit, img.origin, false, 0, t.get()), 0x108u);
  // The series has one image, so index 1 is the first one out of range.
  EXPECT_EQ(TomogeomSave(img.A, img.B, fit, img.origin, false, 1, t.get()), static_cast<uint32_t>(E_TOMOGEOM));
  EXPECT_EQ(g.rotation, 7.0);
  EXPECT_EQ(g.corrfactor[0], 1.1);
  EXPECT_EQ(TakeErrors().size(), 3u);
}

// One volume, matrix and shift with the expected result. For a status other than 0 the size,
// origin and count are not used.
struct AreaCase {
  const char *what;
  uint64_t nx, ny, nz;
  double A[9];
  double shift[2];
  uint32_t status;
  uint64_t size[2], origin[2], count;
};

TEST_F(GeomTest, AreaMax) {
  // The count is the area of the box before it is cut off at 0: "straddles 0" spans -22..41, 64
  // pixels each way, hence 4096, although only 42 of them remain for the size. "fractions" spans
  // -1..1 and gives 3 * 3 = 9. A value that is not finite is a bad argument, while a finite one
  // too large for an integer is an area error.
  const AreaCase cases[] = {
      // Corners -32..31 at +100: 68..131; widths 64 -> 64, 66, 68.
      {"inside", 64, 64, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {100, 100}, 0, {68, 68}, {68, 68}, 4096},
      // -22..41: origin 0, width 42 -> 42, 44, 46 is not 19-smooth -> 48.
      {"straddles 0", 64, 64, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 10}, 0, {48, 48}, {0, 0}, 4096},
      // y comes from z: with nz = 8 the layers -4 and 3 count.
      {"depth", 64, 1, 8, {1, 0, 0, 0, 0, 0, 0, 1, 0}, {10, 10}, 0, {48, 12}, {0, 6}, 512},
      {"one layer", 64, 1, 1, {1, 0, 0, 0, 0, 0, 0, 1, 0}, {10, 10}, 0, {48, 6}, {0, 10}, 64},
      // -2..1 halved: -1..0.5, shifted by 0.25: floor -1, ceil 1.
      {"fractions", 4, 4, 0, {0.5, 0, 0, 0, 0.5, 0, 0, 0, 1}, {0.25, 0.25}, 0, {6, 6}, {0, 0}, 9},
      // 0..90: width 91 -> 96 already leaves 5 pixels, no second search.
      {"no retry", 91, 1, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {45, 45}, 0, {96, 6}, {0, 45}, 91},
      {"empty volume", 0, 0, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {3, 5}, 0, {6, 6}, {3, 5}, 1},
      {"below 0 in x", 64, 64, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {-100, 100}, E_TOMOGEOM_AREA, {}, {}, 0},
      {"below 0 in y", 64, 64, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {100, -40}, E_TOMOGEOM_AREA, {}, {}, 0},
      {"not finite", 4, 4, 1, {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0}, 0x108, {}, {}, 0},
      {"infinite shift", 4, 4, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {INFINITY, 0}, 0x108, {}, {}, 0},
      {"beyond integers", 4, 4, 1, {1e300, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0}, E_TOMOGEOM_AREA, {}, {}, 0},
  };
  for (const AreaCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The 7s reveal any write by a failing call. That such a call pushes no error is checked by
    // TearDown, which finds the stack empty only if nothing was added.
    uint64_t size[2] = {7, 7}, origin[2] = {7, 7}, count = 7;
    EXPECT_EQ(TomogeomAreaMax(c.nx, c.ny, c.nz, c.A, c.shift, size, origin, &count), c.status);
    if (c.status != 0) {
      // Nothing written, nothing pushed.
      EXPECT_EQ(size[0], 7u);
      EXPECT_EQ(origin[0], 7u);
      EXPECT_EQ(count, 7u);
      continue;
    }
    EXPECT_EQ(size[0], c.size[0]);
    EXPECT_EQ(size[1], c.size[1]);
    EXPECT_EQ(origin[0], c.origin[0]);
    EXPECT_EQ(origin[1], c.origin[1]);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
