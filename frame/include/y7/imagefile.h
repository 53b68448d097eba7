/* The image-file module (module "imagefile"): one handle per image role,
 * built and freed by the core, the format and capability options of input
 * and output files, and open, create, mark and close through the image I/O
 * library.
 *
 * Options (command line first, then the environment under "<program>_<name>"
 * and then "y7_<name>"; not listed in the usage text):
 *   -fmtin name   format of inputs        -capin text   capabilities of inputs
 *   -fmt name     format of outputs and   -cap text     capabilities of outputs
 *                 of files opened for update              and of files opened for update
 *
 * A program registers one handle per role before CoreInit, through two small
 * functions with exactly the core's types (calling ImageFileAlloc or
 * ImageFileFree through a cast function pointer is undefined):
 *   static ImageFile *src;
 *   static int make (void **slot) { return ImageFileAlloc ((ImageFile **) slot); }
 *   static int release (void *h) { return ImageFileFree ((ImageFile *) h); }
 *   CoreRegisterAfter ("y7crop_src", version, CoreNotice, make, release, (void **) &src);
 * lists ImageFileModule in its module chain (it registers
 * ImageFileParamModule, whose hook takes the options), opens inputs with
 * ImageFileOpenReadOnly, creates outputs with ImageFileCreate (marked for
 * deletion), clears the mark with ImageFileDel (h, false) once the whole
 * result is written, and leaves closing to the core.
 *
 * ImageFileParamIn and ImageFileParamOut are data of the program; the library
 * supplies weak definitions (zero until ImageFileParamInit runs) that a
 * program may replace with its own definitions. */
#ifndef Y7_IMAGEFILE_H
#define Y7_IMAGEFILE_H

#include <stdbool.h>
#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageio.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_IMAGEFILE = 0x10300   /* "internal error (imagefile)" */
};

typedef struct ImageFile {
  const char *path;   /* the caller's text, not copied */
  Imageio *io;        /* NULL when closed */
  int32_t state;      /* ImageioInfo state word (0x2: marked for deletion) */
  int32_t info;       /* the ImageioInfo word before the state word */
  void *addr;         /* mapped data of the whole image, or NULL */
} ImageFile;

extern ImageioParam ImageFileParamIn;    /* inputs (-fmtin, -capin) */
extern ImageioParam ImageFileParamOut;   /* outputs and updates (-fmt, -cap) */

/* Descriptors "imagefile" (version "2.4.1202"): programs list the first. */
extern const ModuleDescriptor ImageFileModule;
extern const ModuleDescriptor ImageFileParamModule;
int ImageFileModuleInit(void *arg);
int ImageFileParamInit(void *arg);

/* Every status is 0 or a code already on the error stack. */
int ImageFileAlloc(ImageFile **slot);
int ImageFileFree(ImageFile *h);
int ImageFileOpenReadOnly(ImageFile *h, const char *path, ImageMeta *meta);
/* Opens an existing file for update with the output parameters. A format
 * named by -fmt that differs from the file's own format is refused. */
int ImageFileOpenReadWrite(ImageFile *h, const char *path, ImageMeta *meta);
int ImageFileCreate(ImageFile *h, const char *path, const ImageMeta *meta);
int ImageFileDel(ImageFile *h, bool mark);
int ImageFileClose(ImageFile *h);

#ifdef __cplusplus
}
#endif
#endif
