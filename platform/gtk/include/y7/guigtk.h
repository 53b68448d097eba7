/* liby7gtk: GTK and OpenGL start-up, OpenGL drawing areas, and the image
 * display window used by y7view and by the display plug-in module.
 *
 * The display shows a 1-, 2- or 3-dimensional image (one section of a 3-D
 * one) scaled to grey levels: values at or below the low end of the display
 * range are black, values at or above the high end white, linear in between;
 * complex values are shown by their modulus, rgb8 as colour. Row 0 is at the
 * bottom of the window. Keys: q or Escape close the window, the space bar
 * shows the other image when a second one was given. */
#ifndef Y7_GUIGTK_H
#define Y7_GUIGTK_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/imageio.h"
#include "y7/types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  E_GUIGTK = 0x8010000,            /* "internal error (guigtk)" */
  E_GUIGTK_DISPLAY = 0x8010001,    /* "cannot open display" */
  E_GUIGTK_GL = 0x8010002,         /* "OpenGL not available" */
  E_GUIGTK_NOTREADY = 0x8010003,   /* "drawing area not realized" (returned, never pushed) */
  E_GUIGTKDISPLAY = 0x8010100,     /* "internal error (guigtkdisplay)" */
  E_GUIGTKDISPLAY_POS = 0x8010101, /* "invalid position" */
  E_GUIGTKDISPLAY_SIZE = 0x8010102,/* "images differ in size" */
  E_GUIGTKDISPLAY_TYPE = 0x8010103,/* "element type cannot be displayed" */
  E_GUIGTKDISPLAY_DIM = 0x8010104  /* "dimension count cannot be displayed" */
};

/* Flags of the display. */
enum {
  DisplayFlagLog = 0x1,      /* write file, size, type and display range to standard error */
  DisplayFlagDetail = 0x2    /* status line with the position and value under the pointer */
};

/* Display parameters, in this order. */
typedef struct DisplayParam {
  double zoom;                 /* zoom factor; not above 0 or not finite: 1 */
  double low, high;            /* display range; low >= high (DBL_MAX, 0): the section's min..max */
  int32_t word;                /* record version: 4 */
  int32_t flags;               /* DisplayFlagLog, DisplayFlagDetail */
  const ImageioParam *param;   /* parameters for opening image files; NULL: the defaults */
} DisplayParam;

enum { DisplayParamVersion = 4 };

/* A GL-capable drawing area (double-buffered RGB). dw and dh are the size of
 * the drawable the area was made for; the rest is private. */
typedef struct _GtkWidget GtkWidget;
typedef struct GuigtkArea {
  GtkWidget *widget;
  int32_t dw;
  int32_t dh;
} GuigtkArea;

/* Window title prefix; y7view sets it before creating its display. */
extern const char *GuigtkDisplayVersion;

/* GTK and GL-extension start-up from CoreArgc / CoreArgv; repeated calls
 * return 0. Without a display 0x8010001 is pushed; nothing aborts. */
int GuigtkInit(void);

/* A drawing area for an image of size[0] x size[1] pixels (the requested
 * drawable size is clamped to the screen); NULL with the code pushed. The
 * area is freed with its widget. */
GuigtkArea *GuigtkAreaCreate(const uint64_t size[2]);
/* Makes the area's drawable size (dw, dh) and the widget's size request
 * those for an image of size[0] x size[1] pixels, clamped as on creation;
 * E_CORE_ARG pushed for a missing area or size. */
int GuigtkAreaResize(GuigtkArea *a, const uint64_t size[2]);
/* 0 when the area's GL context is current; E_GUIGTK_NOTREADY, unpushed,
 * while the widget is not realized. Every 0 is followed by GuigtkAreaEnd. */
int GuigtkAreaBegin(GuigtkArea *a);
int GuigtkAreaEnd(GuigtkArea *a);
/* Shows what was drawn (swaps the buffers). */
void GuigtkAreaDraw(GuigtkArea *a);

/* Shows an image held in memory: meta describes data (the whole image, x
 * fastest); pos is NULL, "z" or "x,y,z" (section, and the point at the
 * centre of the view); reserved must be 0. The data are copied. Inside a
 * running GTK main loop the window is created and the call returns at once;
 * otherwise it runs until the window is closed. Failures are pushed. */
int GuigtkDisplayCreate(const char *title, const ImageMeta *meta, const DisplayParam *p, const void *data,
                        const char *pos, uint64_t reserved);
/* Opens file (and file2, whose section must have the same size) with
 * p->param and shows it as GuigtkDisplayCreate does; 0 when the window ran
 * and was closed normally. */
int GuigtkDisplayCreateFile(const char *file, const char *pos, const char *file2, const DisplayParam *p);

extern const ModuleDescriptor GuigtkModule, GuigtkDisplayModule;
int GuigtkModuleInit(void *arg);
int GuigtkDisplayModuleInit(void *arg);

#ifdef __cplusplus
}
#endif
#endif
