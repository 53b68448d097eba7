/* The transformation record walk: the records of a transformation list (Coo
 * object) visited in file order together with the position (Box object) and
 * image (file reference) each one belongs to, and optionally its class (Cls
 * object). The apply callback may change a record's matrix, shift and score;
 * with Y7WalkWrite the changed records are written back in place.
 *
 * Every record must name a Box object (directory index below the slot count,
 * type Box, else E_Y7OLD_OBJTYPE) of the list's dimension whose reference
 * index is below the number of references, whose count fits its elements and
 * exceeds the record's position index; otherwise the walk ends with
 * E_Y7OLD_STRUCT. A walk that writes checks every record first and writes
 * nothing when one fails. Object sizes must match their type and dimension
 * (Coo (dim^2 + dim) x 8 + 16 and 8, Box 4 x dim and 12, Cls 8 and 8; dim 1 to
 * 3): E_Y7OLD_STRUCT, or E_Y7OLD for a dimension out of range. Codes are
 * returned, not pushed; a callback's non-zero result ends the walk and is
 * returned unchanged. Records written back before a failure stay written.
 * The records are changed in place in the file's mapping: the callbacks must
 * not add or grow objects of the container (a heap growth moves the mapping). */
#ifndef Y7OLD_WALK_H
#define Y7OLD_WALK_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/array.h"
#include "y7old/object.h"
#include "y7old/ref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a walk. */
enum {
  Y7WalkWrite = 0x1,     /* write changed records back */
  Y7WalkMapImages = 0x2  /* map each image's data into its descriptor while its records are applied */
};

/* Per record, to and from apply. */
typedef struct Y7WalkOut {
  double score;    /* in: the record's; out: the one to store */
  uint64_t cls;    /* the record's class, all ones without a Cls object */
  uint64_t flag;   /* the class flag, 0 without a Cls object */
  bool changed;    /* in: whether the walk writes; out: write this record back */
} Y7WalkOut;

/* Once, before the first record; classes is 0 without a Cls object. */
typedef int (*Y7WalkBegin)(void *ctx, uint32_t dim, uint32_t count, uint32_t classes);
/* Whenever a record's Box object differs from the previous record's. */
typedef int (*Y7WalkSelect)(void *ctx, const char *box, const char *image, uint64_t ref);
/* Once per record: A (dim x dim, row by row) and b may be changed in place;
 * image is the descriptor of the record's image (its data set only with
 * Y7WalkMapImages). */
typedef int (*Y7WalkApply)(void *ctx, ArrayDescr *image, uint32_t dim, const int64_t pos[3], double *A, double *b,
                           Y7WalkOut *out);

int Y7CooWalkAll(Y7Object *dir, Y7Object *strtab, uint32_t coo, const Y7OpenRef *refs, uint64_t nrefs,
                 Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags);
int Y7ClsWalkAll(Y7Object *dir, Y7Object *strtab, uint32_t cls, const Y7OpenRef *refs, uint64_t nrefs,
                 Y7WalkBegin begin, Y7WalkSelect select, Y7WalkApply apply, void *ctx, uint32_t flags);
/* records: meta->count mapped records, changed in place; cls: as many Cls
 * elements or NULL. */
int Y7CooWalk(Y7Object *dir, Y7Object *strtab, const Y7OpenRef *refs, uint64_t nrefs, const Y7CooMeta *meta,
              uint8_t *records, const uint8_t *cls, Y7WalkSelect select, Y7WalkApply apply, void *ctx,
              uint32_t flags);

/* E_Y7OLD_STRUCT unless the entry's element and meta sizes are those of its
 * type for dim, E_Y7OLD for a dim outside 1 to 3. */
int Y7ObjCheckSizes(const Y7DirEntry *entry, uint32_t dim);

/* Print callbacks; ctx is a const char * that receives the Box name. */
int Y7PrintSelect(void *ctx, const char *box, const char *image, uint64_t ref);
/* "<box> <pos>... <b %.10g>... <A %.16g>..." then the score (and with a Cls
 * object the class and flag), to standard output. */
int Y7PrintRecord(void *ctx, ArrayDescr *image, uint32_t dim, const int64_t pos[3], double *A, double *b,
                  Y7WalkOut *out);
/* As Y7PrintRecord with A given by its singular value decomposition:
 * dim 2 the angles of both rotations and the two singular values, dim 3 the
 * Euler angles of both rotations and the three singular values (degrees). */
int Y7PrintRecordSvd(void *ctx, ArrayDescr *image, uint32_t dim, const int64_t pos[3], double *A, double *b,
                     Y7WalkOut *out);

#ifdef __cplusplus
}
#endif
#endif
