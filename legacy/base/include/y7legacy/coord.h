/* Legacy coordinate module: small dense matrices of doubles in row order
 * (element (i, j) of an r x c matrix at i * c + j), angles in radians.
 *
 * Rotations turn counter-clockwise for positive angles:
 *   Coord2Rot(a)  = [[cos a, -sin a], [sin a, cos a]]
 *   Coord2RotT(a) = its transpose
 *   Coord3RotEuler(phi, theta, psi) = Rz(phi) Rx(theta) Rz(psi) with
 *   Rz(x) = [[c, -s, 0], [s, c, 0], [0, 0, 1]], Rx(x) = [[1, 0, 0], [0, c, -s], [0, s, c]].
 * This is the opposite sense of the suite's current matrix functions.
 *
 * Every source is read completely before its target is written, so source
 * and target may be the same array. The inverses push E_MATSING and leave the
 * target unchanged when the determinant is 0 or not a number; det (when
 * given) receives the determinant in every case. */
#ifndef Y7LEGACY_COORD_H
#define Y7LEGACY_COORD_H

#include <stdint.h>

#include "y7legacy/error.h"

#ifdef __cplusplus
extern "C" {
#endif

int CoordUnit(uint64_t rows, uint64_t cols, double *M);
int CoordDiag(uint64_t rows, uint64_t cols, const double *v, double *M);
int Coord2Transp(const double *S, double *T);
int Coord3Transp(const double *S, double *T);
int Coord2Inv(const double *S, double *T, double *det);
int Coord3Inv(const double *S, double *T, double *det);
int Coord2Rot(const double *angle, double *M);
int Coord2RotT(const double *angle, double *M);
int Coord3RotEuler(const double angles[3], double *M);
int Coord3RotEulerT(const double angles[3], double *M);

#ifdef __cplusplus
}
#endif

#endif
