/* Matrices (doubles in row order) and affine transforms. Every output may
 * alias any input. Rotations: Mat3RotZ(t) = [[c, s, 0], [-s, c, 0], [0, 0, 1]],
 * Mat3RotX(t) = [[1,0,0],[0,c,s],[0,-s,c]], Mat3RotY(t) = [[c,0,-s],[0,1,0],[s,0,c]],
 * Mat2Rot(t) = [[c, s], [-s, c]]; angles in radians. Singular matrices give
 * 0x201, singular transforms 0x301, unpushed. */
#ifndef Y7_MAT_H
#define Y7_MAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int Mat2Inv(const double a[4], double out[4], double *det);
int Mat2Mul(const double a[4], const double b[4], double out[4]);
int Mat2Rot(const double *angle, double out[4]);
/* a = X diag(s) Y^T with X, Y proper rotations, s[0] >= |s[1]|, s[1] < 0 when det(a) < 0. */
int Mat2Svd(const double a[4], double X[4], double s[2], double Y[4]);
int Mat2Transp(const double a[4], double out[4]);
int Mat2TranspMul(const double a[4], const double b[4], double out[4]);
int Mat2Unit(double out[4]);

/* Euler angles z-x-z: Mat3Rot(a) = RotZ(a[0]) RotX(a[1]) RotZ(a[2]). */
int Mat3Euler(const double a[9], double angles[3]);
int Mat3Inv(const double a[9], double out[9], double *det, uint64_t reserved);
int Mat3Mul(const double a[9], const double b[9], double out[9]);
int Mat3Rot(const double angles[3], double out[9]);
int Mat3RotX(double out[9], double angle);
int Mat3RotY(double out[9], double angle);
int Mat3RotZ(double out[9], double angle);
int Mat3Svd(const double a[9], double U[9], double S[3], double V[9]);
int Mat3Transp(const double a[9], double out[9]);
int Mat3TranspMulVec(const double a[9], const double v[3], double out[3]);
int Mat3Unit(double out[9]);

int MatnDiag(uint64_t n, const double d[], double out[]);
int MatnUnit(uint64_t n, double out[]);
int MatnInv(uint64_t n, const double a[], double out[], double *det);
int MatnMul(uint64_t n, const double a[], const double b[], double out[]);
int MatnMulTransp(uint64_t n, const double a[], const double b[], double out[]);
int MatnTranspMul(uint64_t n, const double a[], const double b[], double out[]);
int MatnTransp(uint64_t n, const double a[], double out[]);

/* Affine transform of dimension d: d*d matrix values then d translation
 * values; T(x) = A^T x + b. TransfMul(T, U) = "T then U". */
int Transf2Inv(const double t[6], double out[6], double *det);
int TransfInv(uint64_t d, const double *t, double *out, double *det);
int TransfMul(uint64_t d, const double *t, const double *u, double *out);
int TransfTranspMulVec(uint64_t d, const double *t, double *x);

#ifdef __cplusplus
}
#endif
#endif
