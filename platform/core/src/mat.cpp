// Matrices in row order and affine transforms. Every result is computed into
// a local first, so any output may alias any input.
#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "internal.h"
#include "y7/exception.h"
#include "y7/mat.h"

namespace y7::core {
namespace {

// Square matrix held by value, element (r, c) at index r * N + c. Helpers take and return such
// values, so a result is complete before Store writes it to the caller's memory.
template <size_t N>
using Mat = std::array<double, N * N>;

// Copies N·N doubles out of the caller's array; from then on the arithmetic no longer depends on
// that memory, which may also be the output.
template <size_t N>
Mat<N> Load(const double *a) {
  Mat<N> m;
  memcpy(m.data(), a, sizeof m);
  return m;
}

// Counterpart of Load: out must have room for N·N doubles. Calls nest it outermost, so the inputs
// have been read in full by the time it writes.
template <size_t N>
void Store(const Mat<N> &m, double *out) {
  memcpy(out, m.data(), sizeof m);
}

// Plain product a·b. The sum builds up in c, which therefore has to start zeroed; with k in the
// middle loop, both b and c are walked along their rows.
template <size_t N>
Mat<N> Mul(const Mat<N> &a, const Mat<N> &b) {
  Mat<N> c{};
  for (size_t r = 0; r < N; ++r)
    for (size_t k = 0; k < N; ++k)
      for (size_t col = 0; col < N; ++col) c[r * N + col] += a[r * N + k] * b[k * N + col];
  return c;
}

template <size_t N>
Mat<N> Transp(const Mat<N> &a) {
  Mat<N> t;
  for (size_t r = 0; r < N; ++r)
    for (size_t c = 0; c < N; ++c) t[c * N + r] = a[r * N + c];
  return t;
}

// The braces zero the array, so only the diagonal, N + 1 elements apart, has to be set.
template <size_t N>
Mat<N> Unit() {
  Mat<N> u{};
  for (size_t i = 0; i < N; ++i) u[i * N + i] = 1;
  return u;
}

// Expansion along the first row. Its sign is used too: Svd3 and Mat3Euler tell a rotation from a
// reflection by it.
double Det3(const Mat<3> &a) {
  return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
         a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// Rotations rotate row vectors x·R counter-clockwise: +sin in row 0, column 1.
Mat<2> Rot2(double t) {
  double c = std::cos(t), s = std::sin(t);
  return {c, s, -s, c};
}
// Turns the y axis towards z: the row vector (0, 1, 0) becomes (0, c, s).
Mat<3> RotX(double t) {
  double c = std::cos(t), s = std::sin(t);
  return {1, 0, 0, 0, c, s, 0, -s, c};
}
// Turns z towards x, so the positive sine stands in row 2, column 0, mirrored from where RotX and
// RotZ have theirs.
Mat<3> RotY(double t) {
  double c = std::cos(t), s = std::sin(t);
  return {c, 0, -s, 0, 1, 0, s, 0, c};
}
// Turns x towards y: Rot2 in the upper left corner, with z left alone.
Mat<3> RotZ(double t) {
  double c = std::cos(t), s = std::sin(t);
  return {c, s, 0, -s, c, 0, 0, 0, 1};
}

// Gauss-Jordan with partial pivoting on n x n; false when a pivot is zero or
// the result is not finite.
bool InvertN(uint64_t n, const double *a, std::vector<double> &inv, double *det_out) {
  // The elimination destroys its matrix, so it works on a copy while inv, starting as the unit
  // matrix, takes the same row operations and ends as the inverse. For n = 0 no loop runs and the
  // result is an empty inverse with determinant 1.
  std::vector<double> m(a, a + n * n);
  inv.assign(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  double det = 1;
  for (uint64_t col = 0; col < n; ++col) {
    // The largest remaining entry of the column becomes the pivot, which keeps the factors f at
    // most 1 in size for the rows below and limits the growth of rounding errors.
    uint64_t piv = col;
    for (uint64_t r = col + 1; r < n; ++r)
      if (std::fabs(m[r * n + col]) > std::fabs(m[piv * n + col])) piv = r;
    double p = m[piv * n + col];
    if (p == 0 || !std::isfinite(p)) return false;
    if (piv != col) {
      for (uint64_t c = 0; c < n; ++c) {
        std::swap(m[piv * n + c], m[col * n + c]);
        std::swap(inv[piv * n + c], inv[col * n + c]);
      }
      // A row exchange changes the determinant's sign: {0, 1, 1, 0} needs one exchange, has pivots
      // 1 and 1, and so gives -1.
      det = -det;
    }
    det *= p;
    for (uint64_t c = 0; c < n; ++c) {
      m[col * n + c] /= p;
      inv[col * n + c] /= p;
    }
    for (uint64_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // f must be read before the inner loop, whose own step clears m[r * n + col]. Rows above the
      // pivot are cleared as well, so no back substitution follows.
      double f = m[r * n + col];
      if (f == 0) continue;
      for (uint64_t c = 0; c < n; ++c) {
        m[r * n + c] -= f * m[col * n + c];
        inv[r * n + c] -= f * inv[col * n + c];
      }
    }
  }
  // Usable pivots can still multiply to something that is not: two pivots of 1e-200 underflow to
  // 0, and the matrix then counts as singular.
  if (!std::isfinite(det) || det == 0) return false;
  for (double v : inv)
    if (!std::isfinite(v)) return false;
  // Written only on success, so a caller's determinant keeps its old value when the inversion
  // fails.
  if (det_out != nullptr) *det_out = det;
  return true;
}

// One-sided Jacobi: a = U·diag(s)·Vᵀ with V a product of plane rotations.
// Afterwards the values are sorted descending, U is completed where a value
// is zero, and U and V are made proper rotations, the last value carrying the
// sign of det(a).
void Svd3(const Mat<3> &a, Mat<3> &U, std::array<double, 3> &S, Mat<3> &V) {
  Mat<3> w = a;  // columns converge to U·diag(s)
  V = Unit<3>();
  // Each sweep rotates the column pairs (0,1), (0,2) and (1,2) towards being orthogonal. One
  // rotation can disturb a pair treated earlier, hence the repetition; 60 bounds the loop if the
  // threshold is not reached.
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        // alpha and beta are the squared lengths of columns p and q, gamma is their dot product.
        // The pair is orthogonal when gamma is 0, and skipping it then also avoids dividing by
        // zero below.
        double alpha = 0, beta = 0, gamma = 0;
        for (int r = 0; r < 3; ++r) {
          alpha += w[r * 3 + p] * w[r * 3 + p];
          beta += w[r * 3 + q] * w[r * 3 + q];
          gamma += w[r * 3 + p] * w[r * 3 + q];
        }
        if (gamma == 0) continue;
        // Measures the cosine of the angle between the two columns, so the stopping test does not
        // depend on the scale of the matrix.
        off = std::max(off, std::fabs(gamma) / std::sqrt(alpha * beta));
        double zeta = (beta - alpha) / (2 * gamma);
        // The smaller root of t² + 2·zeta·t - 1 = 0, the tangent that makes the new dot product
        // zero. It keeps the angle within 45 degrees; columns of equal length give zeta = 0 and t
        // = ±1.
        double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        double c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (int r = 0; r < 3; ++r) {
          double x = w[r * 3 + p], y = w[r * 3 + q];
          w[r * 3 + p] = c * x - s * y;
          w[r * 3 + q] = s * x + c * y;
          // V takes the same rotation as w, which keeps w = a·V true after each step.
          x = V[r * 3 + p];
          y = V[r * 3 + q];
          V[r * 3 + p] = c * x - s * y;
          V[r * 3 + q] = s * x + c * y;
        }
      }
    }
    if (!(off > 1e-15)) break;
  }
  // Only indices are sorted, so the columns of w and V can be moved together afterwards.
  std::array<int, 3> order{0, 1, 2};
  std::array<double, 3> norm;
  for (int c = 0; c < 3; ++c)
    norm[c] = std::sqrt(w[c] * w[c] + w[3 + c] * w[3 + c] + w[6 + c] * w[6 + c]);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return norm[x] > norm[y]; });
  Mat<3> Vs;
  std::array<std::array<double, 3>, 3> col;  // columns of a·V, sorted
  for (int k = 0; k < 3; ++k) {
    int c = order[k];
    for (int r = 0; r < 3; ++r) {
      Vs[r * 3 + k] = V[r * 3 + c];
      col[k][r] = w[r * 3 + c];
    }
  }
  // Sorting can swap two columns and turn V into a reflection. Negating the last column of V along
  // with that of a·V restores the rotation without changing the product U·diag(s)·Vᵀ.
  if (Det3(Vs) < 0) {
    for (int r = 0; r < 3; ++r) Vs[r * 3 + 2] = -Vs[r * 3 + 2];
    for (double &x : col[2]) x = -x;
  }
  auto dot = [](const std::array<double, 3> &x, const std::array<double, 3> &y) {
    return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
  };
  auto cross = [](const std::array<double, 3> &x, const std::array<double, 3> &y) {
    return std::array<double, 3>{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
  };
  auto unit = [&](std::array<double, 3> v) {
    double n = std::sqrt(dot(v, v));
    for (double &x : v) x /= n;
    return v;
  };
  // U from the columns by Gram-Schmidt, its last column u0 × u1: columns at
  // the level of rounding noise (rank < 3) get a direction that keeps U a
  // rotation, and the last value takes the sign of det(a).
  std::array<double, 3> u0 = norm[order[0]] > 0 ? unit(col[0]) : std::array<double, 3>{1, 0, 0};
  std::array<double, 3> u1 = col[1];
  double along = dot(u0, u1);
  for (int r = 0; r < 3; ++r) u1[r] -= along * u0[r];
  // What is left of the second column is noise relative to the largest value, so its direction
  // means nothing. A coordinate axis well away from u0 supplies a perpendicular instead: if the
  // first two components are both at least 0.6, the third is at most about 0.53. The zero matrix
  // also ends up here, with u0 = (1, 0, 0).
  if (!(std::sqrt(dot(u1, u1)) > 1e-300 + 1e-15 * norm[order[0]])) {
    int k = std::fabs(u0[0]) < 0.6 ? 0 : (std::fabs(u0[1]) < 0.6 ? 1 : 2);
    std::array<double, 3> e{0, 0, 0};
    e[k] = 1;
    u1 = cross(u0, e);
  }
  u1 = unit(u1);
  std::array<double, 3> u2 = cross(u0, u1);
  S[0] = norm[order[0]];
  S[1] = dot(u1, col[1]);
  // Flipping u1 alone would make U a reflection, so u2 is formed again from the new u1.
  if (S[1] < 0) {
    for (double &x : u1) x = -x;
    u2 = cross(u0, u1);
    S[1] = -S[1];
  }
  // A projection rather than a length, so that it can be negative: diag(3, 2, -1) gives the values
  // 3, 2, -1 with U and V both the unit matrix.
  S[2] = dot(u2, col[2]);
  Mat<3> Us;
  for (int r = 0; r < 3; ++r) {
    Us[r * 3 + 0] = u0[r];
    Us[r * 3 + 1] = u1[r];
    Us[r * 3 + 2] = u2[r];
  }
  U = Us;
  V = Vs;
}

}  // namespace
}  // namespace y7::core

using namespace y7::core;

extern "C" {

// Adjugate over determinant: {1, 2, 3, 4} has d = -2 and the inverse {-2, 1, 1.5, -0.5}. The
// quotients are tested too, since a tiny d can make them overflow; out and det are written only
// after that.
int Mat2Inv(const double a[4], double out[4], double *det) {
  if (a == nullptr || out == nullptr) return E_CORE_ARG;
  double d = a[0] * a[3] - a[1] * a[2];
  if (d == 0 || !std::isfinite(d)) return E_CORE_MAT_SINGULAR;
  Mat<2> inv = {a[3] / d, -a[1] / d, -a[2] / d, a[0] / d};
  for (double v : inv)
    if (!std::isfinite(v)) return E_CORE_MAT_SINGULAR;
  Store<2>(inv, out);
  if (det != nullptr) *det = d;
  return 0;
}

// For row vectors the product means "a, then b".
int Mat2Mul(const double a[4], const double b[4], double out[4]) {
  if (a == nullptr || b == nullptr || out == nullptr) return E_CORE_ARG;
  Store<2>(Mul<2>(Load<2>(a), Load<2>(b)), out);
  return 0;
}

// The angle is in radians and comes by pointer, unlike in Mat3RotX and its siblings.
int Mat2Rot(const double *angle, double out[4]) {
  if (angle == nullptr || out == nullptr) return E_CORE_ARG;
  Store<2>(Rot2(*angle), out);
  return 0;
}

// a = X·diag(s)·Yᵀ in closed form: a = Rot2(x)·diag(s0, s1)·Rot2(y)ᵀ.
int Mat2Svd(const double a[4], double X[4], double s[2], double Y[4]) {
  // Only a is required; each output may be null and is then left out.
  if (a == nullptr) return E_CORE_ARG;
  // Splits a into a scaled rotation (e, h) and a scaled reflection (f, g). Their magnitudes q and
  // r give the values, their angles the two rotations.
  double e = (a[0] + a[3]) / 2, f = (a[0] - a[3]) / 2;
  double g = (a[2] + a[1]) / 2, h = (a[2] - a[1]) / 2;
  double q = std::hypot(e, h), r = std::hypot(f, g);
  double a1 = std::atan2(g, f), a2 = std::atan2(h, e);
  double theta = (a2 - a1) / 2, phi = (a2 + a1) / 2;
  // With the usual point rotation P(t) = [[c, -s], [s, c]]: a = P(phi)·diag·P(theta).
  // Here Rot2(t) = P(-t), so X = Rot2(-phi) and Yᵀ = P(theta) = Rot2(theta)ᵀ.
  Mat<2> x = Rot2(-phi), y = Rot2(theta);
  if (X != nullptr) Store<2>(x, X);
  if (Y != nullptr) Store<2>(y, Y);
  if (s != nullptr) {
    s[0] = q + r;
    // Not made positive: q² - r² is the determinant, so s[1] carries its sign. For {0, 1, 1, 0}, q
    // = 0 and r = 1 give the values 1 and -1 while X and Y stay rotations.
    s[1] = q - r;
  }
  return 0;
}

int Mat2Transp(const double a[4], double out[4]) {
  if (a == nullptr || out == nullptr) return E_CORE_ARG;
  Store<2>(Transp<2>(Load<2>(a)), out);
  return 0;
}

// Computes aᵀ·b; when a is a rotation this undoes a before applying b.
int Mat2TranspMul(const double a[4], const double b[4], double out[4]) {
  if (a == nullptr || b == nullptr || out == nullptr) return E_CORE_ARG;
  Store<2>(Mul<2>(Transp<2>(Load<2>(a)), Load<2>(b)), out);
  return 0;
}

int Mat2Unit(double out[4]) {
  if (out == nullptr) return E_CORE_ARG;
  Store<2>(Unit<2>(), out);
  return 0;
}

// Inverse of Mat3Rot: R = RotZ(a0)·RotX(a1)·RotZ(a2), so R[2][2] = cos a1,
// R[0][2] = sin a0 sin a1, R[1][2] = cos a0 sin a1, R[2][0] = sin a1 sin a2,
// R[2][1] = -sin a1 cos a2.
int Mat3Euler(const double a[9], double angles[3]) {
  if (a == nullptr || angles == nullptr) return E_CORE_ARG;
  Mat<3> r = Load<3>(a);
  // For a rotation RᵀR is the unit matrix; dev sums the squared deviations, with i % 4 == 0
  // picking the diagonal indices 0, 4 and 8.
  Mat<3> rtr = Mul<3>(Transp<3>(r), r);
  double dev = 0;
  for (size_t i = 0; i < 9; ++i) dev += std::pow(rtr[i] - (i % 4 == 0 ? 1.0 : 0.0), 2);
  // The negated comparisons also reject NaN, and the determinant test rejects reflections, which
  // pass the first one.
  if (!(std::sqrt(dev) <= 1e-6) || !(Det3(r) > 0)) return E_CORE_MAT_NOTROT;
  double sb = std::hypot(r[6], r[7]);
  // sb is never negative, so a1 comes out in 0 to π. Angles built with a negative a1 return in
  // their equivalent form: (0.3, -0.5, 0.2) comes back as about (-2.84, 0.5, -2.94).
  double b = std::atan2(sb, r[8]);
  double za, zc;
  if (sb > 1e-12) {
    za = std::atan2(r[2], r[5]);
    zc = std::atan2(r[6], -r[7]);
  } else {
    // At the poles only a0 ± a2 is defined: a2 = 0, R = RotZ(a0)·RotX(0 or π).
    zc = 0;
    // At a1 = π, RotX negates the second column, so r[1] is -sin a0 and needs its sign turned
    // back.
    za = std::atan2(r[1] * (r[8] >= 0 ? 1 : -1), r[0]);
  }
  angles[0] = za;
  angles[1] = b;
  angles[2] = zc;
  return 0;
}

// Cofactors, already transposed, over the determinant. The reserved argument has no effect.
int Mat3Inv(const double a[9], double out[9], double *det, uint64_t reserved) {
  (void)reserved;
  if (a == nullptr || out == nullptr) return E_CORE_ARG;
  Mat<3> m = Load<3>(a);
  double d = Det3(m);
  if (d == 0 || !std::isfinite(d)) return E_CORE_MAT_SINGULAR;
  Mat<3> inv = {(m[4] * m[8] - m[5] * m[7]) / d, (m[2] * m[7] - m[1] * m[8]) / d, (m[1] * m[5] - m[2] * m[4]) / d,
                (m[5] * m[6] - m[3] * m[8]) / d, (m[0] * m[8] - m[2] * m[6]) / d, (m[2] * m[3] - m[0] * m[5]) / d,
                (m[3] * m[7] - m[4] * m[6]) / d, (m[1] * m[6] - m[0] * m[7]) / d, (m[0] * m[4] - m[1] * m[3]) / d};
  for (double v : inv)
    if (!std::isfinite(v)) return E_CORE_MAT_SINGULAR;
  Store<3>(inv, out);
  if (det != nullptr) *det = d;
  return 0;
}

int Mat3Mul(const double a[9], const double b[9], double out[9]) {
  if (a == nullptr || b == nullptr || out == nullptr) return E_CORE_ARG;
  Store<3>(Mul<3>(Load<3>(a), Load<3>(b)), out);
  return 0;
}

// Row vectors meet the factors from left to right: first angles[0] about z, then angles[1] about
// x, then angles[2] about z.
int Mat3Rot(const double angles[3], double out[9]) {
  if (angles == nullptr || out == nullptr) return E_CORE_ARG;
  Store<3>(Mul<3>(Mul<3>(RotZ(angles[0]), RotX(angles[1])), RotZ(angles[2])), out);
  return 0;
}

int Mat3RotX(double out[9], double angle) {
  if (out == nullptr) return E_CORE_ARG;
  Store<3>(RotX(angle), out);
  return 0;
}

int Mat3RotY(double out[9], double angle) {
  if (out == nullptr) return E_CORE_ARG;
  Store<3>(RotY(angle), out);
  return 0;
}

int Mat3RotZ(double out[9], double angle) {
  if (out == nullptr) return E_CORE_ARG;
  Store<3>(RotZ(angle), out);
  return 0;
}

int Mat3Svd(const double a[9], double U[9], double S[3], double V[9]) {
  if (a == nullptr) return E_CORE_ARG;
  Mat<3> u, v;
  std::array<double, 3> s;
  Svd3(Load<3>(a), u, s, v);
  // Tested ahead of the stores, so a refused matrix leaves U, S and V untouched.
  for (double x : u)
    if (!std::isfinite(x)) return E_CORE_MAT_SINGULAR;
  if (U != nullptr) Store<3>(u, U);
  if (V != nullptr) Store<3>(v, V);
  if (S != nullptr) memcpy(S, s.data(), sizeof s);
  return 0;
}

int Mat3Transp(const double a[9], double out[9]) {
  if (a == nullptr || out == nullptr) return E_CORE_ARG;
  Store<3>(Transp<3>(Load<3>(a)), out);
  return 0;
}

// Element c is column c of a times v, the same as the row vector v·a; with a matrix from Mat3Rot
// this rotates v. The local r lets out be v itself.
int Mat3TranspMulVec(const double a[9], const double v[3], double out[3]) {
  if (a == nullptr || v == nullptr || out == nullptr) return E_CORE_ARG;
  double r[3];
  for (int c = 0; c < 3; ++c) r[c] = a[c] * v[0] + a[3 + c] * v[1] + a[6 + c] * v[2];
  memcpy(out, r, sizeof r);
  return 0;
}

int Mat3Unit(double out[9]) {
  if (out == nullptr) return E_CORE_ARG;
  Store<3>(Unit<3>(), out);
  return 0;
}

int MatnDiag(uint64_t n, const double d[], double out[]) {
  if ((d == nullptr || out == nullptr) && n > 0) return E_CORE_ARG;
  // Copied first because d may lie inside out, which the fill clears. A size of 0 is accepted,
  // even with null pointers.
  std::vector<double> diag(d, d + n);
  std::fill(out, out + n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) out[i * n + i] = diag[i];
  return 0;
}

int MatnUnit(uint64_t n, double out[]) {
  if (out == nullptr && n > 0) return E_CORE_ARG;
  std::fill(out, out + n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) out[i * n + i] = 1;
  return 0;
}

int MatnInv(uint64_t n, const double a[], double out[], double *det) {
  if ((a == nullptr || out == nullptr) && n > 0) return E_CORE_ARG;
  std::vector<double> inv;
  double d = 1;
  // On failure out keeps its contents, as the inverse is built in a separate vector.
  if (!InvertN(n, a, inv, &d)) return E_CORE_MAT_SINGULAR;
  std::copy(inv.begin(), inv.end(), out);
  if (det != nullptr) *det = d;
  return 0;
}

// out = op(a)·op(b) for the four transposition cases of the n x n products.
static int MatnProduct(uint64_t n, const double *a, const double *b, double *out, bool ta, bool tb) {
  if ((a == nullptr || b == nullptr || out == nullptr) && n > 0) return E_CORE_ARG;
  std::vector<double> c(n * n, 0.0);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t k = 0; k < n; ++k) {
      // Element (r, k) of op(a), fixed for the inner loop, which adds its share to the whole of
      // result row r. A transposed operand is read with its indices exchanged, not copied.
      double x = ta ? a[k * n + r] : a[r * n + k];
      for (uint64_t col = 0; col < n; ++col) c[r * n + col] += x * (tb ? b[col * n + k] : b[k * n + col]);
    }
  std::copy(c.begin(), c.end(), out);
  return 0;
}

int MatnMul(uint64_t n, const double a[], const double b[], double out[]) {
  return MatnProduct(n, a, b, out, false, false);
}
int MatnMulTransp(uint64_t n, const double a[], const double b[], double out[]) {
  return MatnProduct(n, a, b, out, false, true);
}
int MatnTranspMul(uint64_t n, const double a[], const double b[], double out[]) {
  return MatnProduct(n, a, b, out, true, false);
}

int MatnTransp(uint64_t n, const double a[], double out[]) {
  if ((a == nullptr || out == nullptr) && n > 0) return E_CORE_ARG;
  // A separate buffer, since exchanging in place would overwrite elements still to be read when
  // out is a.
  std::vector<double> t(n * n);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t c = 0; c < n; ++c) t[c * n + r] = a[r * n + c];
  std::copy(t.begin(), t.end(), out);
  return 0;
}

// Affine transforms: d·d matrix values then d translation values,
// T(x) = Aᵀ·x + b.
int TransfInv(uint64_t d, const double *t, double *out, double *det) {
  if (t == nullptr || out == nullptr || d == 0) return E_CORE_ARG;
  std::vector<double> inv;
  double dt = 1;
  if (!InvertN(d, t, inv, &dt)) return E_CORE_TRANSF_SINGULAR;
  // b' = -A⁻ᵀ·b: element i = -Σ_k A⁻¹[k][i]·b[k].
  std::vector<double> shift(d, 0.0);
  for (uint64_t i = 0; i < d; ++i)
    for (uint64_t k = 0; k < d; ++k) shift[i] -= inv[k * d + i] * t[d * d + k];
  // Only now may out be written: the shift above still read the translation from t, which can be
  // the same array.
  std::copy(inv.begin(), inv.end(), out);
  std::copy(shift.begin(), shift.end(), out + d * d);
  if (det != nullptr) *det = dt;
  return 0;
}

int Transf2Inv(const double t[6], double out[6], double *det) { return TransfInv(2, t, out, det); }

// "t then u": A = A_t·A_u, b = A_uᵀ·b_t + b_u.
int TransfMul(uint64_t d, const double *t, const double *u, double *out) {
  if (t == nullptr || u == nullptr || out == nullptr || d == 0) return E_CORE_ARG;
  std::vector<double> r(d * d + d, 0.0);
  for (uint64_t i = 0; i < d; ++i)
    for (uint64_t k = 0; k < d; ++k)
      for (uint64_t j = 0; j < d; ++j) r[i * d + j] += t[i * d + k] * u[k * d + j];
  for (uint64_t j = 0; j < d; ++j) {
    double v = u[d * d + j];
    for (uint64_t k = 0; k < d; ++k) v += u[k * d + j] * t[d * d + k];
    r[d * d + j] = v;
  }
  std::copy(r.begin(), r.end(), out);
  return 0;
}

// Applies T to x in place. The result gathers in y because each component needs the whole of the
// old x.
int TransfTranspMulVec(uint64_t d, const double *t, double *x) {
  if (t == nullptr || x == nullptr || d == 0) return E_CORE_ARG;
  std::vector<double> y(d);
  for (uint64_t j = 0; j < d; ++j) {
    double v = t[d * d + j];
    for (uint64_t k = 0; k < d; ++k) v += t[k * d + j] * x[k];
    y[j] = v;
  }
  std::copy(y.begin(), y.end(), x);
  return 0;
}

}  // extern "C"
