/* Transform options: a square matrix A of dimension n (1 to 3) and its
 * inverse from the options of a legacy program.
 *
 * The program's option table fills the block: A (n x n values, option "A"),
 * b (option "b", not used here), d (a diagonal, option "d"), e (Euler angles
 * in degrees, option "e"; option "r" stores its single 2-D angle in e[0]),
 * the value counts and the count of the switch "Ainv" (the given
 * transformation is the inverse of the wanted one). The options A, d, e and r
 * are exclusive in the table; OptMiscTrf takes r before e, then d, then A,
 * and the identity when none is given. */
#ifndef Y7LEGACY_OPTMISC_H
#define Y7LEGACY_OPTMISC_H

#include <stdint.h>

#include "y7legacy/error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OptMiscTrfOptions {
  double A[9];    /* in: option A; out: the transformation, n x n row by row */
  double b[3];
  double d[3];
  double e[3];    /* degrees in, radians after OptMiscTrf */
  double inv[9];  /* out: the inverse of A, n x n */
  uint64_t nA, nb, nd, ne, nr;
  uint64_t Ainv;
} OptMiscTrfOptions;

/* Fills o->A and o->inv; 0 or a pushed code:
 *   r: A = [[c, s], [-s, c]] (with Ainv [[c, -s], [s, c]]), inv = A^T;
 *   e: A = (Rz(e0) Rx(e1) Rz(e2))^T (with Ainv the rotation itself), inv = A^T;
 *   d: A = diag(d) (with Ainv diag(1/d), zero entries stay 0 and give E_VAL "-d"),
 *      inv = the reciprocal of every non-zero entry;
 *   A: inv = A^-1 (with Ainv A and inv swap roles); E_MATSING for a singular
 *      2x2 or 3x3 matrix, E_VAL "-A" for a zero 1x1 matrix; n above 3 leaves
 *      both unchanged;
 *   none: both the identity.
 * n = 0 gives E_ARGVAL; so does n above 3 for the diagonal and the identity,
 * which would not fit the block. */
int OptMiscTrf(uint64_t n, OptMiscTrfOptions *o);

#ifdef __cplusplus
}
static_assert(sizeof(OptMiscTrfOptions) == 27 * 8 + 6 * 8, "the option block: 27 doubles and 6 counts");
#endif

#endif
