// Legacy coordinate module: identity, diagonal, transposes, 2x2 and 3x3
// inverses and rotations.
#include "y7legacy/coord.h"

#include <cmath>

namespace {

// A determinant of 0 or NaN makes a matrix singular.
bool Singular(double det) { return !(det < 0 || det > 0); }

// Works through a local copy, so S and T may be the same matrix; Coord3RotEulerT relies on this.
template <int N>
void Transpose(const double *S, double *T) {
  double t[N * N];
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) t[j * N + i] = S[i * N + j];
  for (int k = 0; k < N * N; ++k) T[k] = t[k];
}

// The angle is in radians. Without transposed, a quarter turn gives [[0, -1], [1, 0]], which takes
// (1, 0) to (0, 1).
void Rot2(double a, bool transposed, double *M) {
  const double c = std::cos(a), s = std::sin(a);
  M[0] = c;
  M[1] = transposed ? s : -s;
  M[2] = transposed ? -s : s;
  M[3] = c;
}

// Multiplies out Rz(a0) Rx(a1) Rz(a2), angles in radians. With a1 = 0 it reduces to a single
// rotation about z by a0 + a2.
void Euler(const double angles[3], double *M) {
  const double cf = std::cos(angles[0]), sf = std::sin(angles[0]);
  const double ct = std::cos(angles[1]), st = std::sin(angles[1]);
  const double cp = std::cos(angles[2]), sp = std::sin(angles[2]);
  M[0] = cf * cp - ct * sf * sp;
  M[1] = -cf * sp - ct * sf * cp;
  M[2] = st * sf;
  M[3] = sf * cp + ct * cf * sp;
  M[4] = -sf * sp + ct * cf * cp;
  M[5] = -st * cf;
  M[6] = st * sp;
  M[7] = st * cp;
  M[8] = ct;
}

}  // namespace

extern "C" {

int CoordUnit(uint64_t rows, uint64_t cols, double *M) {
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) M[i * cols + j] = i == j ? 1.0 : 0.0;
  return 0;
}

int CoordDiag(uint64_t rows, uint64_t cols, const double *v, double *M) {
  // The diagonal is written from its end, so v may be the start of M itself;
  // the zeros follow once every value has been read.
  const uint64_t n = rows < cols ? rows : cols;
  // For 3 x 3 in place, the writes go to elements 8, 4 and 0 while v[2], v[1] and v[0] are read.
  // Zeroing first would wipe v[1] and v[2].
  for (uint64_t i = n; i-- > 0;) M[i * cols + i] = v[i];
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j)
      if (i != j) M[i * cols + j] = 0.0;
  return 0;
}

int Coord2Transp(const double *S, double *T) {
  Transpose<2>(S, T);
  return 0;
}

int Coord3Transp(const double *S, double *T) {
  Transpose<3>(S, T);
  return 0;
}

// The elements are read into locals first, so T may be S. For [[2, 1], [1, 1]] the determinant is
// 1 and the result [[1, -1], [-1, 2]]. A singular matrix leaves T untouched, but *det is set.
int Coord2Inv(const double *S, double *T, double *det) {
  const double a = S[0], b = S[1], c = S[2], d = S[3];
  const double D = a * d - b * c;
  if (det) *det = D;
  if (Singular(D)) return ErrorPush(E_MATSING, nullptr, nullptr);
  T[0] = d / D;
  T[1] = -b / D;
  T[2] = -c / D;
  T[3] = a / D;
  return 0;
}

// All cofactors are computed before T is written, so inverting in place works here too.
int Coord3Inv(const double *S, double *T, double *det) {
  double c[9];  // cofactors, c[i * 3 + j] of element (i, j)
  c[0] = S[4] * S[8] - S[5] * S[7];
  c[1] = S[5] * S[6] - S[3] * S[8];
  c[2] = S[3] * S[7] - S[4] * S[6];
  c[3] = S[2] * S[7] - S[1] * S[8];
  c[4] = S[0] * S[8] - S[2] * S[6];
  c[5] = S[1] * S[6] - S[0] * S[7];
  c[6] = S[1] * S[5] - S[2] * S[4];
  c[7] = S[2] * S[3] - S[0] * S[5];
  c[8] = S[0] * S[4] - S[1] * S[3];
  // Expansion along the first row, reusing its three cofactors.
  const double D = S[0] * c[0] + S[1] * c[1] + S[2] * c[2];
  if (det) *det = D;
  if (Singular(D)) return ErrorPush(E_MATSING, nullptr, nullptr);
  // The inverse is the transposed cofactor matrix over D, hence the swapped indices on c.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) T[i * 3 + j] = c[j * 3 + i] / D;
  return 0;
}

int Coord2Rot(const double *angle, double *M) {
  Rot2(*angle, false, M);
  return 0;
}

int Coord2RotT(const double *angle, double *M) {
  Rot2(*angle, true, M);
  return 0;
}

int Coord3RotEuler(const double angles[3], double *M) {
  Euler(angles, M);
  return 0;
}

// For a rotation the transpose is also the inverse, so this undoes Coord3RotEuler for the same
// angles.
int Coord3RotEulerT(const double angles[3], double *M) {
  Euler(angles, M);
  Transpose<3>(M, M);
  return 0;
}

}  // extern "C"
