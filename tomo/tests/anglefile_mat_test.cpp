// Projection matrices of tilt series against hand-computed cases. Rotations
// follow the core's convention: RotZ(t) = [[c, s, 0], [-s, c, 0], [0, 0, 1]],
// RotX(t) = [[1, 0, 0], [0, c, s], [0, -s, c]], RotY(t) = [[c, 0, -s], [0, 1, 0],
// [s, 0, c]], and Euler angles z-x-z.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>

#include "y7/anglefile.h"

namespace {

using M3 = std::array<double, 9>;
using M2 = std::array<double, 4>;

constexpr double kPi = 3.14159265358979323846;
double Rad(double deg) { return deg * kPi / 180; }

// Matrices are stored row by row, element (i, j) at i * 3 + j, the layout in which AnglefileMat is
// expected to fill its outputs.
M3 RotZ(double deg) {
  const double c = std::cos(Rad(deg)), s = std::sin(Rad(deg));
  return {c, s, 0, -s, c, 0, 0, 0, 1};
}
M3 RotX(double deg) {
  const double c = std::cos(Rad(deg)), s = std::sin(Rad(deg));
  return {1, 0, 0, 0, c, s, 0, -s, c};
}
M3 RotY(double deg) {
  const double c = std::cos(Rad(deg)), s = std::sin(Rad(deg));
  return {c, 0, -s, 0, 1, 0, s, 0, c};
}
// The row-by-row product a * b. r starts zeroed because the inner loop adds to it. The order of
// the arguments matters throughout these tests, since rotations about different axes do not
// commute.
M3 Mul(const M3 &a, const M3 &b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}
M3 Scaled(M3 a, double s) {
  for (double &v : a) v *= s;
  return a;
}
constexpr M3 kUnit = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The tolerance is absolute, because elements that should be 0 rarely come out exact:
// std::cos(Rad(90)) gives about 6e-17. N is deduced, so the same check serves M3 and M2.
template <size_t N>
void ExpectNear(const std::array<double, N> &got, const std::array<double, N> &want) {
  for (size_t i = 0; i < N; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "element " << i;
}

// A neutral starting point: with all angles 0 the matrices come out as unit matrices, and a scale
// or correction factor of 0 counts as not given. Each test then changes just the fields it is
// about.
struct Geometry {
  double global[3] = {0, 0, 0};
  AnglefileAxis axis{0, 0xffffffffu, 0, 0, 0};
  AnglefileOrient orient{0, 0xffffffffu, 0, 0, 0};
  AnglefileGeom geom{0, 0, {0, 0}, 0, 0, 0, {0, 0}, 0};

  // Passes NULL for each output or extra matrix that is left out, so the tests also cover calls
  // that ask for A alone. The result is the status, 0 on success.
  uint32_t Mat(M3 &A, M3 *B = nullptr, M2 *Binv = nullptr, const M3 *extra = nullptr, bool correct = false) const {
    return AnglefileMat(global, &axis, &orient, &geom, extra ? extra->data() : nullptr, A.data(),
                        B ? B->data() : nullptr, Binv ? Binv->data() : nullptr, correct);
  }
};

TEST(AnglefileMatOrient, AnglesGiveTheEulerRotation) {
  M3 R{};
  // DBL_MAX marks an unset angle. Here it counts as 0, so three unset angles give the unit matrix;
  // AnglefileMat refuses unset axis and tilt angles instead.
  const double unset[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
  EXPECT_EQ(AnglefileMatOrient(unset, R.data()), 0u);
  ExpectNear(R, kUnit);
  const double psi[3] = {90, 0, 0};
  EXPECT_EQ(AnglefileMatOrient(psi, R.data()), 0u);
  ExpectNear(R, RotZ(90));
  const double all[3] = {30, 40, DBL_MAX};  // unset phi counts as 0
  EXPECT_EQ(AnglefileMatOrient(all, R.data()), 0u);
  ExpectNear(R, Mul(RotZ(30), RotX(40)));
}

TEST(AnglefileMatOrient, MissingArguments) {
  M3 R;
  // The 7s show whether a refused call wrote to its output: they must all still be there
  // afterwards.
  R.fill(7);
  const double e[3] = {1, 2, 3};
  EXPECT_EQ(AnglefileMatOrient(nullptr, R.data()), 0x108u);
  EXPECT_EQ(AnglefileMatOrient(e, nullptr), 0x108u);
  for (double v : R) EXPECT_EQ(v, 7);
}

TEST(AnglefileMat, ZeroAnglesGiveUnitMatrices) {
  Geometry g;
  M3 A, B;
  M2 Binv;
  EXPECT_EQ(g.Mat(A, &B, &Binv), 0u);
  ExpectNear(A, kUnit);
  ExpectNear(B, kUnit);
  ExpectNear(Binv, M2{1, 0, 0, 1});
  // The scale multiplies all three rows, z included, in both A and B. Binv is an inverse, so it
  // gets 1 / 2 = 0.5.
  g.geom.scale = 2;
  EXPECT_EQ(g.Mat(A, &B, &Binv), 0u);
  ExpectNear(A, Scaled(kUnit, 2));
  ExpectNear(B, Scaled(kUnit, 2));
  ExpectNear(Binv, M2{0.5, 0, 0, 0.5});
}

TEST(AnglefileMat, TiltAboutTheAxis) {
  Geometry g;
  M3 A, B;
  M2 Binv;
  g.geom.tilt = 30;  // azimuth 0: about x
  EXPECT_EQ(g.Mat(A, &B, &Binv), 0u);
  ExpectNear(A, RotX(30));
  ExpectNear(B, RotX(30));
  // Binv inverts the upper left 2 x 2 block of B. For RotX(30) that block is diag(1, cos 30), so
  // the second element becomes 1 / cos 30, about 1.155.
  ExpectNear(Binv, M2{1, 0, 0, 1 / std::cos(Rad(30))});
  g.axis.azimuth = 90;  // the axis turned onto y
  EXPECT_EQ(g.Mat(A), 0u);
  ExpectNear(A, RotY(30));
  g.axis.azimuth = 0;
  g.axis.elevation = 90;  // the axis raised onto z
  EXPECT_EQ(g.Mat(A), 0u);
  ExpectNear(A, RotZ(30));
  g.axis.elevation = 0;
  g.axis.offset = 10;  // the offset adds to the tilt
  g.geom.tilt = 20;
  // 20 of tilt and 10 of offset make 30 about x again, since azimuth and elevation are back at 0.
  EXPECT_EQ(g.Mat(A), 0u);
  ExpectNear(A, RotX(30));
}

TEST(AnglefileMat, RotationComesLast) {
  Geometry g;
  M3 A, B;
  M2 Binv;
  g.geom.rotation = 30;
  g.geom.tilt = 20;
  EXPECT_EQ(g.Mat(A, &B, &Binv), 0u);
  // The in-plane rotation is the rightmost factor of A. B is the same product without it, so B,
  // and Binv with it, do not depend on the rotation.
  ExpectNear(A, Mul(RotX(20), RotZ(30)));
  ExpectNear(B, RotX(20));
}

TEST(AnglefileMat, OrientationGlobalAndExtraPremultiply) {
  Geometry g;
  M3 A;
  g.geom.tilt = 20;
  g.orient.psi = 90;
  EXPECT_EQ(g.Mat(A), 0u);
  ExpectNear(A, Mul(RotZ(90), RotX(20)));
  g.orient.psi = DBL_MAX;  // unset orientation angles count as 0
  // The middle Euler angle alone gives a rotation about x, here RotX(40), to the left of the tilt.
  g.global[1] = 40;
  EXPECT_EQ(g.Mat(A), 0u);
  ExpectNear(A, Mul(RotX(40), RotX(20)));
  const M3 extra = RotY(15);
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, &extra), 0u);
  // The extra matrix goes outermost, to the left of the global rotation: extra * global * tilt.
  ExpectNear(A, Mul(extra, Mul(RotX(40), RotX(20))));
}

TEST(AnglefileMat, CorrectionFactors) {
  Geometry g;
  M3 A;
  g.geom.corrfactor[0] = 2;
  g.geom.corrfactor[1] = 1;
  g.geom.corrangle = 0;
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0u);
  ExpectNear(A, M3{2, 0, 0, 0, 1, 0, 0, 0, 1});
  g.geom.corrangle = 90;  // the factors change places
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0u);
  ExpectNear(A, M3{1, 0, 0, 0, 2, 0, 0, 0, 1});
  // With c = s = sqrt(1/2) the diagonal is (2 + 1) / 2 = 1.5 and the off-diagonal (2 - 1) / 2 =
  // 0.5.
  g.geom.corrangle = 45;  // Q^T diag(2, 1) Q with Q = RotZ(45) block
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0u);
  ExpectNear(A, M3{1.5, 0.5, 0, 0.5, 1.5, 0, 0, 0, 1});
  g.geom.rotation = 30;  // A = RotZ(rotation) K
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0u);
  ExpectNear(A, Mul(RotZ(30), M3{1.5, 0.5, 0, 0.5, 1.5, 0, 0, 0, 1}));
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, false), 0u);  // not asked for
  ExpectNear(A, RotZ(30));
  // A first factor of 0 switches the correction off even when it is asked for, although the second
  // factor is still 1 and the angle 45.
  g.geom.corrfactor[0] = 0;  // not present
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0u);
  ExpectNear(A, RotZ(30));
}

TEST(AnglefileMat, SingularBlockStillFillsTheMatrices) {
  Geometry g;
  M3 A, B;
  M2 Binv;
  g.geom.tilt = 30;
  g.geom.rotation = 90;
  // The zero row leaves the block of B as diag(1, 0), which has no inverse. The call reports
  // 0x201, yet A and B must still be complete; what Binv then holds is not checked.
  const M3 flatten = {1, 0, 0, 0, 0, 0, 0, 0, 1};  // no y component left
  EXPECT_EQ(g.Mat(A, &B, &Binv, &flatten), 0x201u);
  ExpectNear(B, Mul(flatten, RotX(30)));
  ExpectNear(A, Mul(Mul(flatten, RotX(30)), RotZ(90)));
}

// Unset angles are refused instead of being turned into matrices.
TEST(AnglefileMat, UnsetAnglesAreRefused) {
  M3 A;
  // A fresh Geometry in each round keeps the field under test the only unset one, so a refusal can
  // come from no other field.
  for (int which = 0; which < 5; ++which) {
    Geometry g;
    double *field[5] = {&g.axis.azimuth, &g.axis.elevation, &g.axis.offset, &g.geom.tilt, &g.geom.rotation};
    *field[which] = DBL_MAX;
    A.fill(7);
    EXPECT_EQ(g.Mat(A), 0x108u) << "field " << which;
    for (double v : A) EXPECT_EQ(v, 7);
  }
  Geometry g;
  // The factors must be non-zero here, since they make the correction present and its angle
  // needed.
  g.geom.corrfactor[0] = g.geom.corrfactor[1] = 1;
  g.geom.corrangle = DBL_MAX;
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, true), 0x108u);
  EXPECT_EQ(g.Mat(A, nullptr, nullptr, nullptr, false), 0u);  // the angle is not used
}

TEST(AnglefileMatAxis, AxisFrameTransposed) {
  const double global[3] = {0, 0, 0};
  AnglefileAxis ax{0, 0xffffffffu, 90, 0, 0};
  AnglefileOrient o{0, 0xffffffffu, 0, 0, 0};
  M3 R;
  EXPECT_EQ(AnglefileMatAxis(global, &ax, &o, nullptr, R.data()), 0u);
  ExpectNear(R, M3{0, -1, 0, 1, 0, 0, 0, 0, 1});  // RotZ(90) transposed
  ax.azimuth = 30;
  ax.elevation = 20;
  o.phi = 50;
  // Unset phi counts as 0 here too, so the global rotation is just RotX(10).
  const double global2[3] = {0, 10, DBL_MAX};
  const M3 extra = RotY(5);
  EXPECT_EQ(AnglefileMatAxis(global2, &ax, &o, extra.data(), R.data()), 0u);
  // F turns into the axis frame, azimuth first and then the negated elevation. The result holds
  // its transpose, with the orientation, the global rotation and the extra matrix multiplied on
  // from the left in that order.
  const M3 F = Mul(RotY(-20), RotZ(30));
  const M3 Ft = {F[0], F[3], F[6], F[1], F[4], F[7], F[2], F[5], F[8]};
  ExpectNear(R, Mul(extra, Mul(RotX(10), Mul(RotZ(50), Ft))));
}

TEST(AnglefileMatAxis, RefusesMissingAndUnset) {
  const double global[3] = {0, 0, 0};
  AnglefileAxis ax{0, 0xffffffffu, 0, 0, 0};
  AnglefileOrient o{0, 0xffffffffu, 0, 0, 0};
  M3 R;
  // Each of the four pointers is left out in turn. The extra matrix is the one that may be NULL,
  // as in the test above.
  EXPECT_EQ(AnglefileMatAxis(nullptr, &ax, &o, nullptr, R.data()), 0x108u);
  EXPECT_EQ(AnglefileMatAxis(global, nullptr, &o, nullptr, R.data()), 0x108u);
  EXPECT_EQ(AnglefileMatAxis(global, &ax, nullptr, nullptr, R.data()), 0x108u);
  EXPECT_EQ(AnglefileMatAxis(global, &ax, &o, nullptr, nullptr), 0x108u);
  ax.elevation = DBL_MAX;
  EXPECT_EQ(AnglefileMatAxis(global, &ax, &o, nullptr, R.data()), 0x108u);
  ax.elevation = 0;
  ax.azimuth = DBL_MAX;
  EXPECT_EQ(AnglefileMatAxis(global, &ax, &o, nullptr, R.data()), 0x108u);
}

TEST(AnglefileMatAxis2, InPlaneRotation) {
  AnglefileAxis ax{0, 0xffffffffu, 20, 0, 0};
  AnglefileGeom g{0, 0, {0, 0}, 0, 10, 0, {0, 0}, 0};
  M2 R;
  // The angle is the azimuth plus the rotation, 20 + 10 = 30. The scale of 0 in g leaves the
  // matrix unscaled.
  const double c = std::cos(Rad(30)), s = std::sin(Rad(30));
  EXPECT_EQ(AnglefileMatAxis2(&ax, &g, R.data()), 0u);
  ExpectNear(R, M2{c, s, -s, c});
  g.scale = 0.5;
  EXPECT_EQ(AnglefileMatAxis2(&ax, &g, R.data()), 0u);
  ExpectNear(R, M2{c / 2, s / 2, -s / 2, c / 2});
  g.rotation = DBL_MAX;
  EXPECT_EQ(AnglefileMatAxis2(&ax, &g, R.data()), 0x108u);
}

}  // namespace
