/* Transformation-list and index-list text files. */
#ifndef Y7OLD_TRFLIST_H
#define Y7OLD_TRFLIST_H

#include <stdint.h>

#include "y7/exception.h"
#include "y7/io.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TRFLIST = 0x7f000200,
  E_TRFLIST_DATA = 0x7f000201,
  E_TRFLIST_COMPAT = 0x7f000202,
  E_TRFLIST_MAXCODE = 0x7f000203
};

/* One line per transformation: the name of its position list, dim
 * coordinates, then dim x (dim + 1) values (b, then A row by row). */
typedef struct Trflist {
  char **names;
  int64_t *positions;
  double *values;
  uint64_t count;
  uint64_t dim;
} Trflist;

/* On failure the pending error says why and out holds no arrays and dim 0. */
void TrflistRead(Trflist *out, const char *path, uint64_t dim);
int TrflistReadIndex(const char *path, uint64_t expected, uint64_t *count, uint64_t **list);
void TrflistFree(Trflist *l);
int TrflistReadline(Textio *reader, char **line, uint64_t *lineno);
void TrflistLineAppend(uint64_t line);
void *TrflistRealloc(uint32_t *status, void *block, uint64_t elemsize, uint64_t n);

int TrflistModuleInit(void *arg);
extern const ModuleDescriptor TrflistModule;

#ifdef __cplusplus
}
#endif
#endif
