/* Building typed objects: position lists (Box), transformation lists (Coo)
 * from a transformation-list file, from a subset of another list or from one
 * position list, and class lists (Cls); deleting a transformation list.
 *
 * Builders return their codes (nothing is pushed); the public functions take
 * the open container first (E_Y7OLD for one that is not open) and return the
 * builders' codes unchanged. A new object is never left half-built: a failure
 * after its creation removes it again; names added to the string table stay.
 *
 * Positions are matched as signed 64-bit values, a Box keeps them as 32-bit
 * coordinates: a coordinate outside the 32-bit range is refused (266), never
 * wrapped. A line of a list names the first Box position equal to its own;
 * two lines that name the same position of the same Box give
 * E_Y7OLD_POSDUP, a line with no such position E_Y7OLD_POSNOT. */
#ifndef Y7OLD_BUILD_H
#define Y7OLD_BUILD_H

#include <stdbool.h>
#include <stdint.h>

#include "y7old/object.h"
#include "y7old/state.h"
#include "y7old/trflist.h"

#ifdef __cplusplus
extern "C" {
#endif

int Y7OldCooImport(Y7State *s, const char *coo, const char *path, uint64_t dim);
int Y7OldCooSubset(Y7State *s, const char *coo, const char *name, uint64_t count, const uint64_t *indices);
/* box NULL: a copy of every record; a Box that no record names creates
 * nothing and answers 0. */
int Y7OldCooSelectBox(Y7State *s, const char *coo, const char *box, const char *name);
int Y7OldCooDelete(Y7State *s, const char *coo);
/* Class numbers up to classes; flags NULL: 1 for a class below classes, 0
 * for classes itself. */
int Y7OldClsCreate(Y7State *s, const char *coo, const char *cls, uint64_t classes, uint64_t count,
                   const uint64_t *numbers, const uint64_t *flags);
int Y7OldClsImport(Y7State *s, const char *coo, const char *cls, const char *path, uint64_t classes);

/* count positions of dim signed coordinates each. */
int Y7BoxCreate(Y7Object *dir, Y7Object *strtab, uint32_t nameid, uint32_t ref, uint32_t dim,
                const int64_t *coords, uint64_t count);
int Y7CooFromTrflist(Y7Object *dir, Y7Object *strtab, uint32_t nameid, const Trflist *list);
int Y7CooSubsetBuild(Y7Object *dir, Y7Object *strtab, uint32_t source, uint32_t nameid, uint64_t count,
                     const uint64_t *indices);
int Y7CooSelectBuild(Y7Object *dir, Y7Object *strtab, Y7DataObject *box, uint32_t source, uint32_t nameid);
int Y7CooAppendBox(Y7Object *dir, Y7Object *strtab, uint32_t coo, Y7DataObject *box, const Trflist *list);
int Y7CooCreateForBox(Y7Object *dir, Y7Object *strtab, uint32_t nameid, Y7DataObject *box, const Trflist *list);
int Y7ClsBuild(Y7Object *dir, Y7Object *strtab, uint32_t coo, uint32_t cls, uint64_t classes, uint64_t count,
               const uint64_t *numbers, const uint64_t *flags);
/* The index of the Box position of every line of list (list->count entries,
 * the caller frees them with free), or NULL with *status set. */
uint64_t *Y7BoxFindPositions(uint32_t dim, uint32_t count, Y7DataObject *box, const Trflist *list,
                             uint32_t *status);
/* count records {box, position i, A the identity, b 0, score undefined} of
 * the dimension in meta, stored form, into out. */
int Y7CooDefaultRecords(const Y7CooMeta *meta, uint32_t box, uint64_t count, uint8_t *out);

#ifdef __cplusplus
}
#endif
#endif
