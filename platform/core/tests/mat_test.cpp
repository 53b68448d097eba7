// Matrices and transforms: the rotation convention, SVD and Euler round
// trips, inverses, and outputs that alias inputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "y7/exception.h"
#include "y7/mat.h"

namespace {

// Exercises the matrix functions on small row-major arrays, mostly by undoing or rebuilding:
// factors are multiplied back to the input, inverses are multiplied with a saved copy, and angles
// are turned into a rotation again. Fixed expected values appear where a swapped order or a missed
// transpose would give other numbers. Comparisons go through ExpectNear with an absolute
// tolerance, and each test keeps its own data, so the tests can run in any order.
constexpr double kTol = 1e-12;

template <size_t N>
void ExpectNear(const std::array<double, N> &a, const std::array<double, N> &b, double tol = kTol) {
  for (size_t i = 0; i < N; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

TEST(Rotation, SignConventionAndComposition) {
  const double t = 0.3, c = std::cos(t), s = std::sin(t);
  std::array<double, 4> r2;
  Mat2Rot(&t, r2.data());
  // Row by row: the first row is the image of (1, 0). The transposed matrix would turn the other
  // way.
  ExpectNear<4>(r2, {c, s, -s, c});
  std::array<double, 9> z, x, y;
  Mat3RotZ(z.data(), t);
  Mat3RotX(x.data(), t);
  Mat3RotY(y.data(), t);
  ExpectNear<9>(z, {c, s, 0, -s, c, 0, 0, 0, 1});
  ExpectNear<9>(x, {1, 0, 0, 0, c, s, 0, -s, c});
  ExpectNear<9>(y, {c, 0, -s, 0, 1, 0, s, 0, c});
  // A row vector x·R turns counter-clockwise: (1, 0) goes to (cos, sin).
  EXPECT_NEAR(std::atan2(r2[1], r2[0]), t, kTol);
  // Rotations add: Rot(a)·Rot(b) = Rot(a + b).
  const double a = 0.7, b = -1.9, ab = a + b;
  std::array<double, 4> ra, rb, rab;
  Mat2Rot(&a, ra.data());
  Mat2Rot(&b, rb.data());
  Mat2Rot(&ab, rab.data());
  Mat2Mul(ra.data(), rb.data(), ra.data());  // output over the first input
  ExpectNear<4>(ra, rab);
}

TEST(Rotation, EulerZXZInvertsMat3Rot) {
  // In the nonzero cases the middle angle lies strictly between 0 and pi and the outer ones
  // between -pi and pi, so the same triple must come back and not an equivalent one.
  const std::array<double, 3> cases[] = {{0.1, 0.2, 0.3}, {-2.5, 1.0, 3.0}, {1.2, 3.0, -0.4}, {0, 0, 0}};
  for (const auto &ang : cases) {
    std::array<double, 9> r, z0, x1, z2, prod;
    Mat3Rot(ang.data(), r.data());
    Mat3RotZ(z0.data(), ang[0]);
    Mat3RotX(x1.data(), ang[1]);
    Mat3RotZ(z2.data(), ang[2]);
    // With row vectors the leftmost factor acts first, so the product is
    // RotZ(a0)·RotX(a1)·RotZ(a2).
    Mat3Mul(z0.data(), x1.data(), prod.data());
    Mat3Mul(prod.data(), z2.data(), prod.data());
    ExpectNear<9>(r, prod);
    std::array<double, 3> back;
    ASSERT_EQ(Mat3Euler(r.data(), back.data()), 0);
    if (ang == std::array<double, 3>{0, 0, 0}) ExpectNear<3>(back, {0, 0, 0});
    else ExpectNear<3>(back, ang, 1e-9);
  }
}

TEST(Rotation, EulerAtThePolesAndRefusals) {
  // b = 0: only a0 + a2 is defined; a2 comes back 0.
  const std::array<double, 3> pole = {0.4, 0, 0.5};
  std::array<double, 9> r, again;
  Mat3Rot(pole.data(), r.data());
  std::array<double, 3> back;
  ASSERT_EQ(Mat3Euler(r.data(), back.data()), 0);
  EXPECT_NEAR(back[1], 0, 1e-9);
  EXPECT_EQ(back[2], 0);
  // The split between the outer angles is lost, so the rebuilt matrix is compared instead: {0.4,
  // 0, 0.5} comes back as about {0.9, 0, 0}.
  Mat3Rot(back.data(), again.data());
  ExpectNear<9>(again, r, 1e-9);
  // At b = pi only a0 - a2 is defined, here -0.1. The sine of this double is tiny but not 0, so
  // the pole has to be recognised within a tolerance.
  const std::array<double, 3> flip = {0.4, std::numbers::pi, 0.5};
  Mat3Rot(flip.data(), r.data());
  ASSERT_EQ(Mat3Euler(r.data(), back.data()), 0);
  Mat3Rot(back.data(), again.data());
  ExpectNear<9>(again, r, 1e-9);
  const double scaled[9] = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(Mat3Euler(scaled, back.data()), E_CORE_MAT_NOTROT);
  // Its rows are orthonormal and only the determinant, -1, shows that it is no rotation; the
  // scaled matrix above fails on row length.
  const double mirror[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(Mat3Euler(mirror, back.data()), E_CORE_MAT_NOTROT);
}

TEST(Svd, TwoByTwoRoundTripWithProperRotations) {
  // Covers equal singular values, negative determinants, rank one ({1, 2, 2, 4}) and rank zero.
  const std::array<double, 4> cases[] = {
      {1, 0, 0, 1}, {2, 0.5, -0.3, 1.2}, {0, 1, 1, 0}, {-1, 2, 3, 0.5}, {1, 2, 2, 4}, {0, 0, 0, 0}, {-3, 0, 0, 1}};
  for (const auto &a : cases) {
    std::array<double, 4> X, Y, sm, out;
    std::array<double, 2> s;
    ASSERT_EQ(Mat2Svd(a.data(), X.data(), s.data(), Y.data()), 0);
    // X and Y are rotations of the convention: X[1] = sin, X[2] = -sin.
    double ax = std::atan2(X[1], X[0]), ay = std::atan2(Y[1], Y[0]);
    std::array<double, 4> rx, ry;
    Mat2Rot(&ax, rx.data());
    Mat2Rot(&ay, ry.data());
    ExpectNear<4>(X, rx);
    ExpectNear<4>(Y, ry);
    EXPECT_GE(s[0], std::fabs(s[1]));
    // X and Y have determinant 1, so s[0]·s[1] equals det and a negative sign must fall on s[1]:
    // {-3, 0, 0, 1} has det -3 and gives s = (3, -1).
    double det = a[0] * a[3] - a[1] * a[2];
    if (det < 0) EXPECT_LT(s[1], 0);
    else EXPECT_GE(s[1], -kTol);
    // Scales column j of X by s[j], which is X·diag(s); times the transpose of Y it must give back
    // a.
    sm = {X[0] * s[0], X[1] * s[1], X[2] * s[0], X[3] * s[1]};
    Mat2Transp(Y.data(), Y.data());
    Mat2Mul(sm.data(), Y.data(), out.data());
    ExpectNear<4>(out, a, 1e-12);
  }
}

TEST(Svd, ThreeByThreeRoundTrip) {
  // The matrices of rank below 3 leave some columns of U and V undetermined by a, yet these must
  // still complete a rotation.
  const std::array<double, 9> cases[] = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1},        {2, 1, 0, -1, 3, 0.5, 0.2, 0, 1}, {1, 2, 3, 2, 4, 6, 1, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},        {-1, 0, 0, 0, 2, 0, 0, 0, 3},     {1, 2, 3, 4, 5, 6, 7, 8, 10},
      {1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const auto &a : cases) {
    SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2] << " " << a[3]);
    std::array<double, 9> U, V, us, out, ut;
    std::array<double, 3> s;
    ASSERT_EQ(Mat3Svd(a.data(), U.data(), s.data(), V.data()), 0);
    EXPECT_GE(s[0], s[1]);
    // Only s[2] may be negative, as it carries the sign of the determinant: diag(-1, 2, 3) gives
    // (3, 2, -1).
    EXPECT_GE(s[1], std::fabs(s[2]));
    // U and V orthonormal with determinant +1.
    for (const auto *m : {&U, &V}) {
      Mat3Transp(m->data(), ut.data());
      Mat3Mul(ut.data(), m->data(), ut.data());
      ExpectNear<9>(ut, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
      // A reflection also passes the product test above, so the determinant is needed as well;
      // Mat3Inv is called for it and the inverse is not used.
      std::array<double, 9> inv;
      double det = 0;
      ASSERT_EQ(Mat3Inv(m->data(), inv.data(), &det, 0), 0);
      EXPECT_NEAR(det, 1, 1e-12);
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) us[r * 3 + c] = U[r * 3 + c] * s[c];
    // Overwrites V, so it has to follow the checks on V above.
    Mat3Transp(V.data(), V.data());
    Mat3Mul(us.data(), V.data(), out.data());
    ExpectNear<9>(out, a, 1e-11);
  }
}

TEST(Inverse, SingularAndAliasedOutputs) {
  // The determinant is 1·4 - 2·2 = 0, and the sevens would reveal a write to the output before the
  // refusal.
  double a2[4] = {1, 2, 2, 4}, out2[4] = {7, 7, 7, 7};
  EXPECT_EQ(Mat2Inv(a2, out2, nullptr), E_CORE_MAT_SINGULAR);
  EXPECT_EQ(out2[0], 7) << "output unchanged";
  double a3[9] = {2, 1, 0, -1, 3, 0.5, 0.2, 0, 1}, keep[9], prod[9];
  std::copy(a3, a3 + 9, keep);
  double det = 0;
  ASSERT_EQ(Mat3Inv(a3, a3, &det, 0), 0);  // in place
  Mat3Mul(keep, a3, prod);
  ExpectNear<9>(std::to_array(prod), {1, 0, 0, 0, 1, 0, 0, 0, 1});
  double n4[16] = {4, 1, 0, 0, 1, 3, 1, 0, 0, 1, 2, 1, 0, 0, 1, 5}, k4[16], p4[16];
  std::copy(n4, n4 + 16, k4);
  ASSERT_EQ(MatnInv(4, n4, n4, &det), 0);
  MatnMul(4, k4, n4, p4);
  // In a 4×4 array the diagonal sits at indices 0, 5, 10 and 15, the multiples of 5.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(p4[i], i % 5 == 0 ? 1 : 0, kTol);
  double sing[9] = {1, 2, 3, 2, 4, 6, 1, 1, 1};
  // The second row is twice the first. The next check reads sing again, so it relies on this
  // refused in-place call leaving it singular.
  EXPECT_EQ(MatnInv(3, sing, sing, nullptr), E_CORE_MAT_SINGULAR);
  EXPECT_EQ(Mat3Inv(sing, keep, nullptr, 0), E_CORE_MAT_SINGULAR);
}

TEST(Matn, ProductsAndTransposeInPlace) {
  const double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  double o[4];
  // First element 1·5 + 2·6 = 17; the plain product a·b would start with 19.
  MatnMulTransp(2, a, b, o);  // a·bᵀ
  ExpectNear<4>(std::to_array(o), {17, 23, 39, 53});
  MatnTranspMul(2, a, b, o);  // aᵀ·b
  ExpectNear<4>(std::to_array(o), {26, 30, 38, 44});
  double t[4] = {1, 2, 3, 4};
  // Copying element by element would lose the 2 and give {1, 3, 3, 4}.
  MatnTransp(2, t, t);
  ExpectNear<4>(std::to_array(t), {1, 3, 2, 4});
  double m[4] = {1, 2, 3, 4};
  // Both inputs are also the output: storing 7 in m[0] too early would turn the next element from
  // 1·2 + 2·4 = 10 into 7·2 + 2·4 = 22.
  MatnMul(2, m, m, m);
  ExpectNear<4>(std::to_array(m), {7, 10, 15, 22});
  double v[3] = {1, 2, 3};
  const double r[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Mat3TranspMulVec(r, v, v);  // rᵀ·v over v
  ExpectNear<3>(std::to_array(v), {30, 36, 42});
}

// Six numbers hold a plane transform: the 2×2 matrix A row by row, then the shift b.
TEST(Transf, ApplyComposeInvert) {
  // T(x) = Aᵀx + b
  const double t[6] = {0, 1, -1, 0, 5, 7};
  double x[2] = {1, 2};
  TransfTranspMulVec(2, t, x);
  ExpectNear<2>(std::to_array(x), {0 * 1 + -1 * 2 + 5, 1 * 1 + 0 * 2 + 7});
  // TransfMul(T, U) applies T first.
  const double u[6] = {2, 0, 0, 3, -1, 1};
  double tu[6];
  // T takes (1, 2) to (3, 8) and U takes that to (5, 25); U first would end at (-2, 8).
  TransfMul(2, t, u, tu);
  double p[2] = {1, 2}, q[2] = {1, 2};
  TransfTranspMulVec(2, t, p);
  TransfTranspMulVec(2, u, p);
  TransfTranspMulVec(2, tu, q);
  ExpectNear<2>(std::to_array(q), std::to_array(p));
  // The inverse undoes it, computed over its input.
  double inv[6];
  std::copy(tu, tu + 6, inv);
  ASSERT_EQ(TransfInv(2, inv, inv, nullptr), 0);
  // q already holds the image under tu, (5, 25), so the inverse must lead back to the starting
  // point (1, 2).
  TransfTranspMulVec(2, inv, q);
  ExpectNear<2>(std::to_array(q), {1, 2});
  double t2[6];
  ASSERT_EQ(Transf2Inv(t, t2, nullptr), 0);
  double r[2] = {3, 4};
  TransfTranspMulVec(2, t, r);
  TransfTranspMulVec(2, t2, r);
  ExpectNear<2>(std::to_array(r), {3, 4});
  const double sing[6] = {1, 1, 1, 1, 0, 0};
  EXPECT_EQ(Transf2Inv(sing, t2, nullptr), E_CORE_TRANSF_SINGULAR);
  // Composition over the first input.
  double tt[6];
  std::copy(t, t + 6, tt);
  TransfMul(2, tt, u, tt);
  // tu is still the product written to a separate output, because the inversion worked on a copy.
  ExpectNear<6>(std::to_array(tt), std::to_array(tu));
}

}  // namespace
