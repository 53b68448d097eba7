/* The open container: file, header copy and the storage objects. */
#ifndef Y7OLD_STATE_H
#define Y7OLD_STATE_H

#include <stdbool.h>
#include <stdint.h>

#include "y7/io.h"
#include "y7old/format.h"
#include "y7old/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Y7OpenRef Y7OpenRef;

typedef struct Y7State {
  struct Y7State *self;  /* the record itself once the open has succeeded */
  Fileio *file;
  Y7Header header;       /* rewritten whole on directory changes */
  Y7Object top, dir, strtab, ref;
  Y7OpenRef *refs;
  uint64_t nrefs;
  bool open;
  bool writable;
  /* Bookkeeping of the storage layer. */
  uint64_t maplength;    /* length of the file mapping, 0 when none */
  bool heapchecked;      /* the whole chunk chain was validated */
} Y7State;

#ifdef __cplusplus
}
#endif
#endif
