/* liby7reconio: the meta data of a tilt series, which is its tilt file, and
 * the module descriptors of the series file layer.
 *
 * A meta handle names the tilt file that holds a series' geometry and keeps
 * the text last read from or written to it. Every write goes to a temporary
 * file beside the target, which replaces the target only once it is complete
 * and flushed to disk: a failed write leaves the old tilt file as it was. The
 * new file keeps the old one's mode, owner and group; a symbolic link stays a
 * link, its target being written; a file that another file cannot replace
 * (other hard links, an owner this user cannot give) is rewritten in place,
 * its former contents kept named until the new text is whole (y7/update.h). A
 * write holds the file's exclusive lock (flock): a second write of the same
 * file, from another process, waits for it. A file that another program
 * changed after this one read it (TomometaLook) or last wrote it is not
 * written over, unless asked, and then its contents are kept first. */
#ifndef Y7_RECONIO_H
#define Y7_RECONIO_H

#include <stdint.h>

#include "y7/anglefile.h"
#include "y7/exception.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_TOMOMETA = 0x2010000,       /* internal error (tomometa) */
  E_TOMOMETA_WRITE = 0x2010001  /* tilt file not written */
};

typedef struct Tomometa Tomometa;

/* A handle for the tilt file at path; t, when given, is the series as read
 * from it (so that an unchanged series counts as written). NULL pushed. */
Tomometa *TomometaCreate(const char *path, const Anglefile *t);
/* Frees the handle; nothing is written. NULL is allowed. */
uint32_t TomometaDestroy(Tomometa *meta);
/* Marks meta as the tilt file of a series made anew: its next write first
 * keeps a former file of other contents under the next numbered name
 * "<path>.~N~" (N one above the highest number present; never in place of a
 * kept copy, never a second name of the file) and names that copy on
 * standard error; a write of the same contents keeps none. When the copy
 * cannot be made (also when the numbers are used up) the write fails and
 * the file stays as it was. 0x108 pushed for NULL. */
uint32_t TomometaKeepFormer(Tomometa *meta);
/* The tilt file's path. */
const char *TomometaPath(const Tomometa *meta);
/* Non-zero when t differs from what the tilt file holds. */
int TomometaPending(const Tomometa *meta, const Anglefile *t);
/* Writes series t into the tilt file of meta (a Tomometa *). value is the
 * word the series keeps for its meta data (unused by tilt files); nimages
 * must be t's image count, else 0x108. Pushed. */
uint32_t TomometaWrite(void *meta, const Anglefile *t, uint64_t value, uint64_t nimages);

extern const ModuleDescriptor TomometaModule, Y7ioModule, HeapProcModule, HeapModule, TomofileModule;

/* Another program's change is never written over silently. */
enum {
  E_TOMOMETA_CHANGED = 0x2010002 /* tilt file changed by another program since it was read */
};
/* Looks at the tilt file of meta now: what it holds, byte for byte (or that
 * no file has the name), is taken as what its series comes from. From then
 * on every write first compares, under the file's lock, what the file holds
 * with that and, when another program changed it meanwhile (made it, where
 * there was none), changes nothing and fails with E_TOMOMETA_CHANGED, pushed
 * with the file's name; each write takes what it wrote as the contents to
 * compare with next. Look before the series is read from the file, so that
 * a change made while it is read counts. A file that cannot be read (or is
 * no regular file) is not compared. A write also compares after any earlier
 * write of meta, looked or not, except the first write of a series made
 * anew (TomometaKeepFormer). 0x108 pushed for NULL. */
uint32_t TomometaLook(Tomometa *meta);
/* t is the series as read from the tilt file (what TomometaCreate's t says),
 * for a handle made before the series was read. 0x108 pushed for NULL. */
uint32_t TomometaHolds(Tomometa *meta, const Anglefile *t);
/* With on, the next write (only) of meta goes over a tilt file that another
 * program changed: what the file holds is first kept under the next numbered
 * name "<path>.~N~", as TomometaKeepFormer keeps it (TomometaKept names the
 * copy; standard error names it only where the file is rewritten in place
 * beyond one write, before the rewrite begins). When the copy cannot be made
 * the write fails and the file stays as it was. 0x108 pushed for NULL. */
uint32_t TomometaOverwrite(Tomometa *meta, int on);
/* The numbered copy the last successful write of meta kept, "" when none. */
const char *TomometaKept(const Tomometa *meta);

/* What a failed write left of the tilt file. */
enum {
  TomometaLeftAsItWas = 0, /* as it was */
  TomometaLeftNew = 1,     /* the new text, whole, but perhaps not on the disk (its flush failed) */
  TomometaLeftPart = 2     /* neither: the copy its pushed failure names holds the former text */
};
/* Why the last write of meta failed, in a few words for a status line: the
 * file that failed (the tilt file, or the copy that could not be made) and
 * the reason, "tomo1.tlt: no space left on device"; "" after a write that
 * succeeded or was refused by E_TOMOMETA_CHANGED or E_TOMOMETA_RAW. A write
 * that failed once it had changed the file takes what the file holds then
 * as its own: the next write compares with that. One that left the new
 * text whole (TomometaLeftNew) is a write made, though its failure is
 * pushed: t is what the file holds. NULL for NULL. */
const char *TomometaFailure(const Tomometa *meta);
/* What the last failed write of meta left (TomometaLeft...). */
int TomometaLeft(const Tomometa *meta);

/* The raw tilt file is only ever read, whatever becomes of the names. */
enum {
  E_TOMOMETA_RAW = 0x2010003 /* series file is the raw tilt file */
};
/* path (NULL or "": none) is the raw tilt file the series of meta was made
 * or read from. Every write of meta then first looks, under the tilt file's
 * lock, whether the file it would change is the file path names now (the
 * same file: the tilt file made a symbolic or hard link to it after the
 * series was read) and, when it is, changes nothing and fails with
 * E_TOMOMETA_RAW, pushed with both names; also a write asked to go over
 * another program's change or to keep former contents, and one of a file of
 * the same bytes. 0x108 pushed for NULL meta. */
uint32_t TomometaSetRaw(Tomometa *meta, const char *path);
/* The raw tilt file of TomometaSetRaw, "" when none. */
const char *TomometaRaw(const Tomometa *meta);

#ifdef __cplusplus
}
#endif
#endif
