// Transform options into a matrix and its inverse.
#include "y7legacy/optmisc.h"

#include "y7legacy/coord.h"

namespace {

constexpr double kRadian = 0.017453292519943295;

int Rotation(uint64_t, OptMiscTrfOptions *o) {
  // The degrees in e become radians in place, so a second call on the same block would scale them
  // again.
  for (double &a : o->e) a *= kRadian;
  if (o->nr) {
    if (o->Ainv)
      Coord2Rot(&o->e[0], o->A);
    else
      Coord2RotT(&o->e[0], o->A);
    // A rotation's inverse is its transpose, so no division or singularity check is needed.
    return Coord2Transp(o->A, o->inv);
  }
  if (o->Ainv)
    Coord3RotEuler(o->e, o->A);
  else
    Coord3RotEulerT(o->e, o->A);
  return Coord3Transp(o->A, o->inv);
}

int Diagonal(uint64_t n, OptMiscTrfOptions *o) {
  int status = 0;
  if (o->Ainv) {
    bool zero = false;
    for (uint64_t i = n; i-- > 0;) {
      // A zero element stays 0 and is reported once after the loop: d = {2, 0} gives {0.5, 0} and
      // E_VAL, and both matrices are still filled.
      if (o->d[i] != 0)
        o->d[i] = 1 / o->d[i];
      else
        zero = true;
    }
    if (zero) status = ErrorPush(E_VAL, "-d", nullptr);
  }
  CoordDiag(n, n, o->d, o->A);
  // Reciprocals taken element by element invert a diagonal matrix, provided the zeros off the
  // diagonal stay 0.
  for (uint64_t k = 0; k < n * n; ++k) o->inv[k] = o->A[k] != 0 ? 1 / o->A[k] : 0.0;
  return status;
}

int Matrix(uint64_t n, OptMiscTrfOptions *o) {
  double *source = o->A, *target = o->inv;
  // With Ainv the given matrix is the inverse: it moves to inv first and the inversion then writes
  // A. Above 3 both arrays stay as they are.
  if (o->Ainv && n <= 3) {
    for (uint64_t k = 0; k < n * n; ++k) o->inv[k] = o->A[k];
    source = o->inv;
    target = o->A;
  }
  switch (n) {
    case 1:
      if (source[0] == 0) return ErrorPush(E_VAL, "-A", nullptr);
      target[0] = 1 / source[0];
      return 0;
    case 2:
      return Coord2Inv(source, target, nullptr);
    case 3:
      return Coord3Inv(source, target, nullptr);
    default:
      return 0;
  }
}

}  // namespace

extern "C" int OptMiscTrf(uint64_t n, OptMiscTrfOptions *o) {
  if (n == 0) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  if (o->ne || o->nr) return Rotation(n, o);
  // The diagonal and the identity are n x n: beyond 3 they would not fit.
  const bool fits = n <= 3;
  if (o->nd) return fits ? Diagonal(n, o) : ErrorPush(E_ARGVAL, nullptr, nullptr);
  if (o->nA) return Matrix(n, o);
  if (!fits) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  CoordUnit(n, n, o->A);
  return CoordUnit(n, n, o->inv);
}
