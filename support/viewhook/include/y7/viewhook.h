/* viewhook: a loadable module through which a host program shows an image
 * held in memory in a display window of liby7gtk.
 *
 * The module exports one symbol, its descriptor ViewhookModule. A host loads
 * the module with dlopen, looks the descriptor up with dlsym and calls its
 * init hook with the address of a pointer, which receives the table of
 * operations:
 *
 *   const ModuleDescriptor *d = dlsym (handle, "ViewhookModule");
 *   const ViewhookOps *ops = NULL;
 *   if (d->init ((void *) &ops) == 0)
 *     status = ops->display ("title", &meta, NULL, data, NULL, 0);
 *
 * The descriptor is never put in a program's start-up chain: its hook takes
 * the address of the table pointer, which a chain never supplies. The hook
 * initialises the modules the display needs itself. */
#ifndef Y7_VIEWHOOK_H
#define Y7_VIEWHOOK_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The display operation: shows the image that meta describes and data holds
 * (the whole image, x fastest; 1 to 3 dimensions, one section of a volume)
 * with title as the window title. unused is not looked at; pos is NULL, "z"
 * or "x,y,z"; reserved must be 0. The data are copied: inside a running GTK
 * main loop the call returns as soon as the window is up, otherwise when it
 * is closed. A description without sizes or data, or with a dimension count,
 * element type or size that cannot be shown, gives 0x108 (pushed). */
typedef int (*ViewhookDisplayFn)(const char *title, const ImageMeta *meta, void *unused, const void *data,
                                 const char *pos, uint64_t reserved);

typedef struct ViewhookOps {
  ViewhookDisplayFn display;
} ViewhookOps;

/* Descriptor "viewhook"; its hook is int init (const ViewhookOps **ops):
 * the first failing init of the graph and display modules, 0x116 (pushed)
 * for a NULL ops, else 0 with *ops set. */
extern const ModuleDescriptor ViewhookModule;

#ifdef __cplusplus
}
#endif
#endif
