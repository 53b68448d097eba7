/* seriesreg display area: the two views drawn by OpenGL into one drawing
 * area of liby7gtk, the preview of pending corrections, the keys and mouse
 * of the area, the texture upload and the frame grab.
 *
 * The program supplies TomoGUIsaveSensitive (the sensitivity of the save
 * actions after a correction), which the key and motion handlers call. */
#ifndef Y7_SERIESREG_GL_H
#define Y7_SERIESREG_GL_H

#include <gtk/gtk.h>

#include "seriesreg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the area for the series window size (the open series' window, else
 * the window parameters), connects the handlers below with st as their data
 * and, when viewport is not NULL, adds the drawing widget to it and shows
 * it. 0, or the pending code of a failed area creation. */
uint32_t TomoGUIareaCreate(TomoGUIState *st, GtkWidget *viewport);

/* Sizes the area anew for the series window size (as TomoGUIareaCreate
 * does), e.g. after another series was opened, and centres the viewport of
 * the new size. 0, or the pushed code. */
uint32_t TomoGUIareaFit(TomoGUIState *st);

gboolean TomoGUIareaRealize(GtkWidget *widget, gpointer st);
gboolean TomoGUIareaConfigure(GtkWidget *widget, GdkEventConfigure *event, gpointer st);
gboolean TomoGUIareaEnter(GtkWidget *widget, GdkEventCrossing *event, gpointer st);
gboolean TomoGUIareaLeave(GtkWidget *widget, GdkEventCrossing *event, gpointer st);
gboolean TomoGUIareaExpose(GtkWidget *widget, GdkEventExpose *event, gpointer st);
gboolean TomoGUIareaButton(GtkWidget *widget, GdkEventButton *event, gpointer st);
gboolean TomoGUIareaMotion(GtkWidget *widget, GdkEventMotion *event, gpointer st);
gboolean TomoGUIareaKey(GtkWidget *widget, GdkEventKey *event, gpointer st);

/* Creates the view's texture (once); name ("ref", "img") goes into the
 * diagnostic line written when GraphLog is set. */
uint32_t TomoGUIareaTexInit(TomoGUIState *st, TomoGUIView *view, const char *name);

/* Uploads view->texdata mapped from the display range onto 0..255 (the
 * fixed range with TomoGUIRange, else the view's minimum and maximum; a flat
 * range shows black) and sets view->textured. Nothing to show: 0, textured
 * unchanged. Failures are pushed and returned. */
uint32_t TomoGUIareaTexLoad(TomoGUIState *st, TomoGUIView *view);

/* Writes the drawn frame (the viewport, lowest screen row first) as an rgb8
 * TIFF file. */
uint32_t TomoGUIareaGrab(TomoGUIState *st, const char *name);

/* Display-port members for TomoGUIDisplay.texload and .queuedraw. */
uint32_t TomoGUIareaPortTexLoad(void *data, TomoGUIState *st, TomoGUIView *view);
void TomoGUIareaPortQueueDraw(void *data, TomoGUIState *st);

/* Supplied by the program. */
void TomoGUIsaveSensitive(TomoGUIState *st, gboolean on);

#ifdef __cplusplus
}
#endif
#endif
