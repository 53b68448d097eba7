// Coordinate module: rotation senses, inverses (singular, NaN, in place),
// diagonal and identity shapes; transform options from their blocks.
#include <cmath>
#include <vector>

#include "legacy_test.h"
#include "y7legacy/coord.h"
#include "y7legacy/optmisc.h"

using y7legacy_test::Legacy;
using y7legacy_test::Popped;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The length of want decides how much is compared, so an empty list checks nothing, and a tol of 0
// asks for equality.
void ExpectNear(const std::vector<double> &want, const double *got, double tol = 1e-15) {
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << "element " << k;
}

class Coord : public Legacy {};

TEST_F(Coord, RotationsTurnCounterClockwise) {
  struct Case {
    const char *what;
    double angle[3];
    int (*fn)(const double *, double *);
    std::vector<double> want;
  };
  // Lambdas without captures convert to the plain function pointer in Case.
  auto rot2 = [](const double *a, double *m) { return Coord2Rot(a, m); };
  auto rot2t = [](const double *a, double *m) { return Coord2RotT(a, m); };
  auto euler = [](const double *a, double *m) { return Coord3RotEuler(a, m); };
  auto eulert = [](const double *a, double *m) { return Coord3RotEulerT(a, m); };
  // Matrices are stored by rows: {0, -1, 1, 0} takes the point (1, 0) to (0, 1). Angles not given
  // are 0.
  const Case cases[] = {
      {"2-D +90", {kPi / 2}, rot2, {0, -1, 1, 0}},
      {"2-D transposed +90", {kPi / 2}, rot2t, {0, 1, -1, 0}},
      {"2-D 30", {kPi / 6}, rot2, {std::sqrt(3) / 2, -0.5, 0.5, std::sqrt(3) / 2}},
      {"phi 90", {kPi / 2, 0, 0}, euler, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      {"phi 90 transposed", {kPi / 2, 0, 0}, eulert, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
      {"theta 90", {0, kPi / 2, 0}, euler, {1, 0, 0, 0, 0, -1, 0, 1, 0}},
      {"psi 90", {0, 0, kPi / 2}, euler, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      // Rz(90) Rx(90) Rz(90): z-x-z order, not x-z or a sum of angles.
      {"all 90", {kPi / 2, kPi / 2, kPi / 2}, euler, {0, 0, 1, 0, -1, 0, 1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    double m[9];
    // No expected matrix holds a 7, so an element left unwritten, or one written beyond a 2x2
    // result, is seen.
    for (double &x : m) x = 7;
    EXPECT_EQ(c.fn(c.angle, m), 0);
    ExpectNear(c.want, m);
    if (c.want.size() == 4) {
      EXPECT_EQ(m[4], 7) << "a 2x2 rotation writes four values";
    }
  }
}

TEST_F(Coord, InversesAndDeterminants) {
  struct Case {
    const char *what;
    std::vector<double> S;
    int code;
    double det;
    std::vector<double> want;  // empty: the target stays as it was
  };
  const double nan = std::nan("");
  // For {1, 2, 3, 4} the determinant is 1 * 4 - 2 * 3 = -2 and the inverse {4, -2, -3, 1} / -2.
  // The NaN rows would slip through a plain test for a zero determinant, as NaN compares unequal
  // to 0.
  const Case cases[] = {
      {"diagonal 2x2", {2, 0, 0, 4}, 0, 8, {0.5, 0, 0, 0.25}},
      {"general 2x2", {1, 2, 3, 4}, 0, -2, {-2, 1, 1.5, -0.5}},
      {"singular 2x2", {1, 2, 2, 4}, E_MATSING, 0, {}},
      {"NaN 2x2", {nan, 0, 0, 1}, E_MATSING, nan, {}},
      {"general 3x3", {2, 0, 0, 0, 0, 1, 0, 4, 0}, 0, -8, {0.5, 0, 0, 0, 0, 0.25, 0, 1, 0}},
      {"full 3x3", {1, 2, 3, 0, 1, 4, 5, 6, 0}, 0, 1, {-24, 18, 5, 20, -15, -4, -5, 4, 1}},
      {"singular 3x3", {1, 2, 3, 2, 4, 6, 0, 1, 1}, E_MATSING, 0, {}},
      {"NaN 3x3", {1, 0, 0, 0, nan, 0, 0, 0, 1}, E_MATSING, nan, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> T(c.S.size(), 9.5);
    // Must be overwritten even for a singular matrix: those rows expect 0 or NaN, not 123.
    double det = 123;
    const int st = c.S.size() == 4 ? Coord2Inv(c.S.data(), T.data(), &det) : Coord3Inv(c.S.data(), T.data(), &det);
    EXPECT_EQ(st, c.code);
    if (std::isnan(c.det))
      EXPECT_TRUE(std::isnan(det));
    else
      EXPECT_DOUBLE_EQ(det, c.det);
    if (c.want.empty()) {
      for (double t : T) EXPECT_EQ(t, 9.5);
      EXPECT_EQ(Popped(), E_MATSING);
    } else {
      ExpectNear(c.want, T.data(), 1e-14);
    }
    // For the singular rows this second look shows that one error was pushed, not two.
    EXPECT_EQ(Popped(), 0) << "nothing else was pushed";
  }
}

TEST_F(Coord, InPlaceInverseAndTransposeOfARotation) {
  const double angles[3] = {0.3, 1.1, -0.7};
  double R[9], T[9], I[9];
  Coord3RotEuler(angles, R);
  Coord3Transp(R, T);
  double det = 0;
  for (int k = 0; k < 9; ++k) I[k] = R[k];
  // Source and target are the same array, so no element may be overwritten while it is still
  // needed. The result must equal the transpose, as for every rotation.
  ASSERT_EQ(Coord3Inv(I, I, &det), 0);
  EXPECT_NEAR(det, 1, 1e-15);
  ExpectNear(std::vector<double>(T, T + 9), I, 1e-15);
  double E[9];
  Coord3RotEulerT(angles, E);
  // Tolerance 0: the transposed form has to give the very same values, not merely close ones.
  ExpectNear(std::vector<double>(T, T + 9), E, 0);

  double M[4] = {1, 2, 3, 4};
  Coord2Transp(M, M);
  ExpectNear({1, 3, 2, 4}, M, 0);
  // M is now {1, 3, 2, 4} with determinant -2, so the inverse is {4, -3, -2, 1} / -2.
  ASSERT_EQ(Coord2Inv(M, M, nullptr), 0);
  ExpectNear({-2, 1.5, 1, -0.5}, M, 1e-15);
}

TEST_F(Coord, IdentityAndDiagonalShapes) {
  // Two more than the 6 elements of a 2 x 3 matrix, so that M[6] can show an overrun.
  double M[8];
  for (double &x : M) x = 5;
  EXPECT_EQ(CoordUnit(0, 3, M), 0);
  for (double x : M) EXPECT_EQ(x, 5) << "no rows: nothing written";
  CoordUnit(2, 3, M);
  ExpectNear({1, 0, 0, 0, 1, 0}, M, 0);
  EXPECT_EQ(M[6], 5);

  const double v[3] = {7, 8, 9};
  for (double &x : M) x = 5;
  CoordDiag(2, 3, v, M);
  ExpectNear({7, 0, 0, 0, 8, 0}, M, 0);
  EXPECT_EQ(M[6], 5);
  // With three rows and two columns the last row has no diagonal element and is all zeros; the 9
  // is unused in both shapes.
  CoordDiag(3, 2, v, M);
  ExpectNear({7, 0, 0, 8, 0, 0}, M, 0);

  // The values may sit at the start of the target itself.
  double W[9] = {1, 2, 3, 5, 5, 5, 5, 5, 5};
  // The 2 moves from index 1 to 4 and the 3 from 2 to 8; clearing the target first would lose
  // both.
  CoordDiag(3, 3, W, W);
  ExpectNear({1, 0, 0, 0, 2, 0, 0, 0, 3}, W, 0);
}

// ---------------------------------------------------------------------------
// Transform options.

class Trf : public Legacy {};

struct TrfCase {
  const char *what;
  uint64_t n;
  OptMiscTrfOptions in;
  int code;
  std::vector<double> A, inv;  // n x n
};

OptMiscTrfOptions Block() {
  OptMiscTrfOptions o{};
  for (double &x : o.A) x = 0;
  return o;
}

// A block with one option given: its values and its count (r: one angle).
OptMiscTrfOptions With(char option, std::vector<double> v, bool inverse = false) {
  OptMiscTrfOptions o = Block();
  // r and e share the angle array; which count is set tells the two rotations apart.
  double *values = option == 'A' ? o.A : option == 'd' ? o.d : o.e;
  uint64_t *count = option == 'A' ? &o.nA : option == 'd' ? &o.nd : option == 'e' ? &o.ne : &o.nr;
  for (size_t k = 0; k < v.size(); ++k) values[k] = v[k];
  *count = v.size();
  o.Ainv = inverse;
  return o;
}

TEST_F(Trf, MatricesAndInverses) {
  // Without the inverse flag, r 90 puts the transposed rotation into A and the plain one into inv;
  // with it the two swap. For d 2 0 the zero stays 0 on both sides, next to 0.5 and 2, and E_VAL
  // is returned.
  const TrfCase cases[] = {
      {"r 90", 2, With('r', {90}), 0, {0, 1, -1, 0}, {0, -1, 1, 0}},
      {"r 90 inverse", 2, With('r', {90}, true), 0, {0, -1, 1, 0}, {0, 1, -1, 0}},
      {"e 90 0 0", 3, With('e', {90, 0, 0}), 0, {0, 1, 0, -1, 0, 0, 0, 0, 1}, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      {"e 0 90 0 inverse", 3, With('e', {0, 90, 0}, true), 0, {1, 0, 0, 0, 0, -1, 0, 1, 0}, {1, 0, 0, 0, 0, 1, 0, -1, 0}},
      {"d 2 4", 2, With('d', {2, 4}), 0, {2, 0, 0, 4}, {0.5, 0, 0, 0.25}},
      {"d 2 4 inverse", 2, With('d', {2, 4}, true), 0, {0.5, 0, 0, 0.25}, {2, 0, 0, 4}},
      {"d 2 0 inverse", 2, With('d', {2, 0}, true), E_VAL, {0.5, 0, 0, 0}, {2, 0, 0, 0}},
      {"d 0 3", 2, With('d', {0, 3}), 0, {0, 0, 0, 3}, {0, 0, 0, 1.0 / 3}},
      {"A 4", 1, With('A', {4}), 0, {4}, {0.25}},
      {"A 4 inverse", 1, With('A', {4}, true), 0, {0.25}, {4}},
      {"A 0", 1, With('A', {0}), E_VAL, {0}, {}},
      {"A 2x2", 2, With('A', {1, 2, 3, 4}), 0, {1, 2, 3, 4}, {-2, 1, 1.5, -0.5}},
      {"A 2x2 inverse", 2, With('A', {1, 2, 3, 4}, true), 0, {-2, 1, 1.5, -0.5}, {1, 2, 3, 4}},
      {"A 3x3", 3, With('A', {2, 0, 0, 0, 0, 1, 0, 4, 0}), 0, {2, 0, 0, 0, 0, 1, 0, 4, 0},
       {0.5, 0, 0, 0, 0, 0.25, 0, 1, 0}},
      {"A 1 2 2 4", 2, With('A', {1, 2, 2, 4}), E_MATSING, {1, 2, 2, 4}, {}},
      {"none 3", 3, Block(), 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"none 1", 1, Block(), 0, {1}, {1}},
      {"n 0", 0, Block(), E_ARGVAL, {}, {}},
      {"d with n 4", 4, With('d', {1, 2, 3}), E_ARGVAL, {}, {}},
      {"none with n 4", 4, Block(), E_ARGVAL, {}, {}},
  };
  for (const TrfCase &c : cases) {
    SCOPED_TRACE(c.what);
    // OptMiscTrf changes its block in place, so it works on a copy; clearing inv gives untouched
    // elements a known value.
    OptMiscTrfOptions o = c.in;
    for (double &x : o.inv) x = 0;
    EXPECT_EQ(OptMiscTrf(c.n, &o), c.code);
    ExpectNear(c.A, o.A, 1e-15);
    ExpectNear(c.inv, o.inv, 1e-15);
    if (c.code != 0) {
      char *text = nullptr;
      // ErrorGet takes the error off the stack and hands over a text that is freed here, so the
      // later Popped() must find nothing.
      EXPECT_EQ(ErrorGet(&text), c.code) << "the code is on the stack";
      if (c.code == E_VAL) {
        EXPECT_STREQ(text, c.in.nd ? "illegal value for -d" : "illegal value for -A");
      }
      MemFree(text);
    }
    EXPECT_EQ(Popped(), 0);
  }
}

TEST_F(Trf, AnglesAreLeftInRadians) {
  OptMiscTrfOptions o = With('e', {180, 90, -45});
  ASSERT_EQ(OptMiscTrf(3, &o), 0);
  // Code that reads e after the call gets radians: 180 has become pi and -45 has become -pi / 4.
  EXPECT_DOUBLE_EQ(o.e[0], kPi);
  EXPECT_DOUBLE_EQ(o.e[1], kPi / 2);
  EXPECT_DOUBLE_EQ(o.e[2], -kPi / 4);
}

}  // namespace
