/* File references of a legacy container: the image files its positions
 * belong to, checked against the times and checksum stored for them when the
 * container is opened. Codes are returned; only a failed check
 * (E_Y7OLD_REFCHK) and the reasons behind E_Y7OLD_IMGIO are pushed.
 *
 * A reference is accepted
 *   read-only:  when the image's status-change and modification times equal
 *               the stored ones and either the 64 checksum bytes are equal or
 *               the stored checksum is the legacy form (0x01, '0', then the
 *               first 46 bytes of the 48-byte XOR fold of the file's first
 *               4320 bytes, whole 48-byte blocks only);
 *   writable:   always: opening an image for writing changes its file (its
 *               status-change time at least), and the close stores the new
 *               times and checksum.
 * The times are those the image I/O library reports, so a chmod or a copy of
 * an image also breaks a read-only check. */
#ifndef Y7OLD_REF_H
#define Y7OLD_REF_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/array.h"
#include "y7old/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One counted reference of an open container. */
typedef struct Y7OpenRef {
  uint32_t nameid;         /* name id of the image's base name */
  void *handle;            /* NULL: not open */
  ArrayDescr *descriptor;  /* NULL: not open */
} Y7OpenRef;

/* The tilt geometry of a tilt series: one entry per orientation group, three
 * Euler angles in degrees and the smallest and largest tilt angle. */
typedef struct Y7TiltGeomEntry {
  double euler[3];
  double min, max;
} Y7TiltGeomEntry;
typedef struct Y7TiltGeom {
  Y7TiltGeomEntry entry[8];  /* unused: {0, 0, 0, 180, -180} */
} Y7TiltGeom;

/* Opens and checks every counted reference (the entries up to the last one
 * with a name); with a failure none stays open and *refs is NULL. Names with
 * a "/" are refused (E_Y7OLD_IMGIO): references are looked up by base name. */
int Y7RefOpenAll(Y7Object *ref, Y7Object *dir, Y7Object *strtab, Y7OpenRef **refs, uint64_t *count,
                 bool writable);
/* Destroys the descriptor and closes the image; E_Y7OLD_IMGIO when either
 * fails. A reference that is not open gives 0. */
int Y7RefClose(Y7OpenRef *r);
/* Stores the current times and checksum of the first count references'
 * images in their entries (each image opened read-only for it and closed
 * again); returns the first failure. */
int Y7RefUpdateAll(Y7Object *ref, Y7Object *strtab, Y7OpenRef *refs, uint64_t count);
/* The index of the first entry named name; E_Y7OLD_REF when there is none. */
int Y7RefFind(Y7Object *ref, Y7Object *strtab, const char *name, uint64_t *index);
/* Adds a reference to the image at path under its base name, opened
 * read-only, and appends it to *refs; geom receives eight empty entries. */
int Y7RefAdd(Y7Object *ref, Y7Object *strtab, Y7OpenRef **refs, uint64_t *count, Y7TiltGeom *geom,
             const char *path);
/* The tilt geometry of the tilt file at path into the entries of the
 * orientation groups that have images; the others are left alone. */
int Y7TiltGeometry(const char *path, Y7TiltGeom *out);

/* The legacy checksum of the file at path: 0x01, '0' and 46 fold bytes;
 * 0 or a pushed code (271 read failure). */
int Y7RefLegacyChecksum(const char *path, uint8_t out[48]);

#ifdef __cplusplus
}
#endif
#endif
