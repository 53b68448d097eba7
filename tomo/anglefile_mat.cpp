// Module "anglefile": the projection matrices.
#include "anglefile_internal.h"

// ---------------------------------------------------------------------------
// Matrices.

namespace {

// An unset angle counts as 0 here, so a triple with none given yields the identity instead of an
// error.
void RotOfAngles(const double deg[3], double R[9]) {
  double rad[3];
  for (int i = 0; i < 3; ++i) rad[i] = IsSet(deg[i]) ? deg[i] * kDeg : 0.0;
  Mat3Rot(rad, R);
}

void OrientAngles(const AnglefileOrient *o, double out[3]) {
  out[0] = o->psi;
  out[1] = o->theta;
  out[2] = o->phi;
}

// F = Ry(-elevation) Rz(azimuth): the turn that takes the tilt axis to x.
void AxisTurn(const AnglefileAxis *ax, double F[9]) {
  double T[9];
  Mat3RotZ(F, ax->azimuth * kDeg);
  Mat3RotY(T, -ax->elevation * kDeg);
  Mat3Mul(T, F, F);
}

// M = extra G O M: the specimen's orientation O, then the global rotation G
// and the extra matrix, where given.
void Orient(const AnglefileOrient *o, const double global[3], const double extra[9], double M[9]) {
  double R[9], angles[3];
  OrientAngles(o, angles);
  RotOfAngles(angles, R);
  Mat3Mul(R, M, M);
  RotOfAngles(global, R);
  Mat3Mul(R, M, M);
  if (extra) Mat3Mul(extra, M, M);
}

}  // namespace

extern "C" uint32_t AnglefileMatOrient(const double euler[3], double R[9]) {
  if (!euler || !R) return E_CORE_ARG;
  RotOfAngles(euler, R);
  return 0;
}

extern "C" uint32_t AnglefileMatAxis(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                                     const double extra[9], double R[9]) {
  if (!global || !ax || !o || !R) return E_CORE_ARG;
  // An unset axis direction has no meaning as an angle.
  if (!IsSet(ax->azimuth) || !IsSet(ax->elevation)) return E_CORE_ARG;
  double Z[9], W[9];
  AxisTurn(ax, Z);
  // The transpose of a rotation is its inverse, so W starts as the turn that takes x back to the
  // tilt axis.
  Mat3Transp(Z, W);
  Orient(o, global, extra, W);
  std::memcpy(R, W, sizeof W);
  return 0;
}

extern "C" uint32_t AnglefileMatAxis2(const AnglefileAxis *ax, const AnglefileGeom *g, double R[4]) {
  if (!ax || !g || !R) return E_CORE_ARG;
  if (!IsSet(g->rotation) || !IsSet(ax->azimuth)) return E_CORE_ARG;
  // Both turns lie in one plane, so their angles simply add: rotation 10 and azimuth 80 give 90
  // degrees. The elevation plays no part.
  const double angle = (g->rotation + ax->azimuth) * kDeg;
  Mat2Rot(&angle, R);
  // A scale of 0 or below means none was given and leaves the pure rotation.
  if (g->scale > 0) {
    for (int i = 0; i < 4; ++i) R[i] *= g->scale;
  }
  return 0;
}

extern "C" uint32_t AnglefileMat(const double global[3], const AnglefileAxis *ax, const AnglefileOrient *o,
                                 const AnglefileGeom *g, const double extra[9], double A[9], double B[9],
                                 double Binv[4], bool with_correction) {
  if (!global || !ax || !o || !g || !A) return E_CORE_ARG;
  const bool correct = with_correction && g->corrfactor[0] > 0;
  // All checks come before the first write, so a refused call leaves A, B and Binv untouched. The
  // correction angle matters only when the correction is applied.
  if (!IsSet(ax->azimuth) || !IsSet(ax->elevation) || !IsSet(ax->offset) || !IsSet(g->tilt) ||
      !IsSet(g->rotation) || (correct && !IsSet(g->corrangle))) {
    return E_CORE_ARG;
  }
  double F[9], M[9];
  AxisTurn(ax, F);
  Mat3RotX(M, (ax->offset + g->tilt) * kDeg);
  Mat3Mul(M, F, M);
  Mat3Transp(F, F);
  // A = F^T Rx(offset + tilt) F: turn the tilt axis to x, tilt about x, turn back. A is written
  // before Orient reads global and extra, so it must not overlap them.
  Mat3Mul(F, M, A);
  Orient(o, global, extra, A);
  if (g->scale > 0) {
    for (int i = 0; i < 9; ++i) A[i] *= g->scale;
  }
  // B and Binv are taken here, with the scale but before the image rotation and the correction.
  if (B) std::memcpy(B, A, 9 * sizeof(double));
  uint32_t status = 0;
  if (Binv) {
    Binv[0] = A[0];
    Binv[1] = A[3];
    Binv[2] = A[1];
    Binv[3] = A[4];
    // A failed inversion does not stop the work: A is still completed and the status is returned
    // at the end. With a tilt of 60 and no other angles or scale, the block diag(1, 0.5) inverts
    // to diag(1, 2).
    status = static_cast<uint32_t>(Mat2Inv(Binv, Binv, nullptr));
  }
  Mat3RotZ(M, g->rotation * kDeg);
  Mat3Mul(A, M, A);
  if (correct) {
    const double ca = g->corrangle * kDeg;
    // K = Q^T diag(corrfactor) Q stretches x and y along directions turned by corrangle and keeps
    // z. Equal factors f give f times the identity in the plane, whatever the angle.
    double Q[4], S[4];
    Mat2Rot(&ca, Q);
    S[0] = Q[0] * g->corrfactor[0];
    S[1] = Q[1] * g->corrfactor[0];
    S[2] = Q[2] * g->corrfactor[1];
    S[3] = Q[3] * g->corrfactor[1];
    Mat2TranspMul(Q, S, S);
    const double K[9] = {S[0], S[1], 0.0, S[2], S[3], 0.0, 0.0, 0.0, 1.0};
    Mat3Mul(A, K, A);
  }
  return status;
}
