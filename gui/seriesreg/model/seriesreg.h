/* seriesreg model: the records of the alignment GUI, the open series with
 * its per-image geometry, the view corrections and display transform, view
 * management and the single alignment steps, frame names and the TIFF
 * frame writer.
 *
 * The model includes no GTK or OpenGL header. Every call it makes into the
 * display (texture upload, sensitivity, status text, entries, toggle
 * buttons, redraw requests and the event pump) goes through the display
 * port TomoGUIDisplay, which the program installs with TomoGUIdisplaySet
 * and the tests replace. Without a port those calls do nothing (the texture
 * upload succeeds, the event pump finds no events). */
#ifndef Y7_SERIESREG_MODEL_H
#define Y7_SERIESREG_MODEL_H

#include <stdbool.h>
#include <stdint.h>

#include "y7/array.h"
#include "y7/reconalign.h"
#include "y7/reconseries.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The widget types the records point to, opaque here. */
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkEntry GtkEntry;
typedef struct _GtkToggleButton GtkToggleButton;
typedef struct GuigtkArea GuigtkArea;

/* Bits of TomoGUIState.flags. */
enum {
  TomoGUIBusy = 0x1,
  TomoGUIOwnFrame = 0x2,
  TomoGUIRotRun = 0x4,
  TomoGUIShiftRun = 0x8,
  TomoGUIHeldStatus = 0x10, /* the status holds a text pointer reports leave ("NOT saved", a wait's) */
  TomoGUILockWait = 0x20,   /* a save waits for the series file's lock (with TomoGUIBusy): the picture
                               and the series take no change, not even by the keys and drags of the area */
  TomoGUISaveAfterRun = 0x40, /* a save was asked for while an alignment or a movie ran: made once it ends */
  TomoGUIRange = 0x80,
  TomoGUIStop = 0x100,
  TomoGUIQuit = 0x200,
  TomoGUIError = 0x400,
  TomoGUIStopMask = 0xf00
};

enum { TomoGUIViewOverlay = 0, TomoGUIViewImage = 1, TomoGUIViewTransform = 2, TomoGUIViewCorrelation = 3 };
enum { TomoGUIAlignTranslate = 0, TomoGUIAlignRotate = 1, TomoGUIAlignMatch = 2 };

#define TomoGUINone UINT64_MAX

typedef struct TomoGUIImageAlign {
  double M[9];
  double P[9];
  double Q[4];
  double D[4];
  double R[4];
  double s[2];
  uint8_t rotchanged;
  uint8_t shiftchanged;
} TomoGUIImageAlign;

typedef struct TomoGUIView {
  struct TomoGUIView *ref;
  struct TomoGUIView *img;
  TomowindowImage *windesc;
  WindowFourierTrf *trfdesc;
  uint64_t resample;
  float *image;
  void *spectrum; /* complex32 */
  void *work1;    /* complex32 */
  float *work2;
  float *work3;
  uint64_t index;
  double display[4];
  double matrix[4];
  double origin[2];
  void *texdata;
  double rot[4];
  double shift[2];
  double prot[4];
  double pshift[2];
  double rsorigin[2];
  MinmaxmeanStat stats;
  uint32_t texture;
  GtkEntry *entry;
  GtkToggleButton *toggle;
  uint8_t loaded;
  uint8_t resampled;
  uint8_t transformed;
  uint8_t textured;
  uint8_t visible;
  uint8_t protset;
  uint8_t pshiftset;
  uint8_t rotset;
  uint8_t shiftset;
} TomoGUIView;

typedef struct TomoGUISeries {
  TomoseriesParam seriesparam;
  TomowindowParam windowparam;
  DudarizedParam alignparam;
  Tomoseries *tomoseries;
  Tomowindow *window;
  TomoGUIView refview;
  TomoGUIView imgview;
  TomoGUIImageAlign *align;
  uint64_t axis;
  uint8_t loaded;
  uint8_t rotmodified;
  uint8_t shiftmodified;
  uint8_t paramlog;
} TomoGUISeries;

typedef struct TomoGUIState {
  TomoGUISeries *series;
  TomoGUIView *ref;
  TomoGUIView *img;
  GtkWidget *top;
  GtkWidget *statusbar;
  GuigtkArea *area;
  uint32_t viewmode;
  double rangemin, rangemax;
  int64_t zoom;
  uint8_t stretch;
  uint8_t log;
  uint32_t alignmode;
  uint32_t flags;
} TomoGUIState;

/* The display port. Every member may be NULL (the call is then skipped).
 *   status      replaces the status-bar text (never NULL text)
 *   sensitive   updates the sensitivity of the series widgets
 *   texload     uploads view->texdata with the display scaling and sets
 *               view->textured; with no texdata it does nothing and
 *               answers 0; a failure is pushed by the port and returned
 *               (without a port the model only sets textured)
 *   queuedraw   queues a redraw of the drawing area
 *   events      runs the pending events without blocking; answers how
 *               many times the main loop was asked to end meanwhile
 *   entry       sets the text of view->entry
 *   toggleget   the state of view->toggle
 *   toggleset   sets the state of view->toggle; the button's "toggled"
 *               handler then flips view->visible (the port's
 *               implementation must do the same)
 * data is handed back as the first argument of every call. */
typedef struct TomoGUIDisplay {
  void *data;
  void (*status)(void *data, TomoGUIState *st, const char *text);
  void (*sensitive)(void *data, TomoGUIState *st);
  uint32_t (*texload)(void *data, TomoGUIState *st, TomoGUIView *view);
  void (*queuedraw)(void *data, TomoGUIState *st);
  uint32_t (*events)(void *data, TomoGUIState *st);
  void (*entry)(void *data, TomoGUIView *view, const char *text);
  bool (*toggleget)(void *data, TomoGUIView *view);
  void (*toggleset)(void *data, TomoGUIView *view, bool active);
} TomoGUIDisplay;

/* Installs the port (NULL: none); the record must outlive its use. */
void TomoGUIdisplaySet(const TomoGUIDisplay *port);
const TomoGUIDisplay *TomoGUIdisplayGet(void);

/* Port wrappers used by the model and the handlers. */
void TomoGUIstatus(TomoGUIState *st, const char *text);
/* A text that stays in the status bar until another status replaces it;
 * the pointer-position reports (TomoGUIstatusPointer) do not. */
void TomoGUIstatusHeld(TomoGUIState *st, const char *text);
/* "NOT saved", held. */
void TomoGUIstatusNotSaved(TomoGUIState *st);
/* The same, saying why: "NOT saved: <why>" (why NULL or "": "NOT saved"). */
void TomoGUIstatusNotSavedFor(TomoGUIState *st, const char *why);
void TomoGUIstatusPointer(TomoGUIState *st, const char *text);
void TomoGUIsensitive(TomoGUIState *st);
uint32_t TomoGUItexLoad(TomoGUIState *st, TomoGUIView *view);
void TomoGUIqueueDraw(TomoGUIState *st);
/* Runs pending events; sets TomoGUIQuit when the main loop was asked to end. */
void TomoGUIevents(TomoGUIState *st);

/* Series open, close and per-image geometry. */
uint32_t TomoGUIopen(const char *paramfile, const char *tiltfile, TomoGUISeries *series);
uint32_t TomoGUIfinal(TomoGUISeries *series);
/* What reading the parameter file and making or opening the series object
 * wrote to standard error during the last TomoGUIopen (parameters no reader
 * takes, a tilt file newer than the series file), and writing a series made
 * anew with TomoGUIwriteNew (where the former series file is kept), whole
 * lines; "" when nothing. Valid until the next open. */
const char *TomoGUIopenNotes(void);
/* Writes the series file of a series that TomoGUIopen made anew from a tilt
 * file; the start-up calls it once every check has passed. */
uint32_t TomoGUIwriteNew(TomoGUISeries *series);
uint32_t TomoGUIgeomLoad(TomoGUISeries *series, uint64_t index, double M[9], double P[9], double Q[4], double D[4],
                         double *R, double *s);
uint32_t TomoGUIgeomLoadAll(TomoGUISeries *series);
uint32_t TomoGUIgeomClear(TomoGUISeries *series);
/* Writes the corrections into the series file. A failure puts the images'
 * records back and leaves the changed flags set, so that a retry writes
 * them again; but a write whose text is whole in the file and only its
 * flush failed is made: the series goes on from it, and the failure is
 * answered (pushed) all the same (TomometaLeft says which). */
uint32_t TomoGUIgeomSave(TomoGUISeries *series);
/* 0 when the series' axis index and that axis' reference image are usable;
 * else 0x117 pushed ("invalid axis"). */
uint32_t TomoGUIaxisCheck(const TomoGUISeries *series);
/* The reference image of the current axis, TomoGUINone when there is none
 * (no series, an axis index past the axes, an axis without reference). */
uint64_t TomoGUIaxisRef(const TomoGUISeries *series);

/* View corrections and display transform. */
int TomoGUIviewShift(TomoGUIView *view, const double d[2]);
int TomoGUIviewRotate(TomoGUIView *view, double angle);
void TomoGUIviewFold(TomoGUIView *view);
int TomoGUIviewCommit(TomoGUISeries *series, TomoGUIView *view);
uint32_t TomoGUIviewTransform(TomoGUIState *st, TomoGUIView *view, TomoGUIView *other);
void TomoGUIviewCoord(TomoGUIState *st, const double p[2]);

/* View management. */
bool TomoGUInext(TomoGUIState *st, uint64_t *index);
bool TomoGUIprev(TomoGUIState *st, uint64_t *index);
void TomoGUIviewToggle(TomoGUIView *view);
void TomoGUIviewEntry(TomoGUIState *st, TomoGUIView *view, uint64_t index);
void TomoGUIviewUnload(TomoGUIState *st, TomoGUIView *view);
uint32_t TomoGUIviewResample(Tomoseries *series, TomoGUIView *view, uint64_t filter);
uint32_t TomoGUIupdateImage(TomoGUIState *st, uint32_t force);
uint32_t TomoGUIupdateRef(TomoGUIState *st, uint32_t force);
uint32_t TomoGUIloadImage(TomoGUIState *st, uint64_t index);
uint32_t TomoGUIloadRef(TomoGUIState *st, uint64_t index);
uint32_t TomoGUIviewOut(TomoGUIState *st, uint32_t force, const char *path);

/* The model's part of bringing the GUI to the start state of the open
 * series (or of none): flags keep only TomoGUIOwnFrame and TomoGUIRange,
 * both views unloaded with their entries cleared; with a series open and
 * an axis reference, the modified flags cleared, alignmode translate, the
 * reference loaded in the overlay and correlation view modes and the
 * nearest image of the axis below it (else above it) into the image view;
 * both views visible; the toggle buttons synced last. Returns the first
 * load failure (pushed) or 0; the toolkit side (mode buttons, title,
 * sensitivity, status, redraw) stays with the caller. */
uint32_t TomoGUIresetViews(TomoGUIState *st);

/* Alignment: the event pump, single steps and the polar search. */
uint32_t TomoGUIpump(TomoGUIState *st);
uint32_t TomoGUIalignShift(TomoGUIState *st);
uint32_t TomoGUImatch(TomoGUIState *st);
uint32_t TomoGUImatchAll(TomoGUIState *st);
/* Polar sizes of a window: A = 6 min(nx, ny) angles, Rn = min/2 - 1
 * radii; 0x117 pushed when the window is too small (min < 4). */
uint32_t TomoGUIrotSizes(const uint64_t size[2], uint64_t psize[2], uint64_t ssize[2]);
uint32_t TomoGUIrotPrepare(TomoGUIState *st, TomoGUIView *view, uint64_t index, uint64_t psize[2], float **polar,
                           uint64_t ssize[2], void **spectrum);
uint32_t TomoGUIrotCorrelate(const uint64_t psize[2], const uint64_t ssize[2], const void *refspectrum,
                             void *imgspectrum, float *profile, uint32_t mode, double *angle);
void TomoGUIrotReport(TomoGUIState *st, double angle);
uint32_t TomoGUIalignRotate(TomoGUIState *st);

/* Long operations. Each sets the busy bit (then updates the sensitivity)
 * and runs pending events between its steps; any bit of the stop mask
 * ends it at the next such point. Align-all aligns the images of the
 * current axis outwards from the axis reference, each against its
 * neighbour as corrected one step earlier, and commits both views at the
 * end. Save movie writes one 8-bit TIFF frame per image of the series,
 * named after the series' frame base name, and restores the view mode and
 * the loaded pair; show movie steps back and forth along the axis until
 * stopped. A stop, quit or error bit raised during a run stays set. */
uint32_t TomoGUIalignShiftAll(TomoGUIState *st);
uint32_t TomoGUIalignRotateAll(TomoGUIState *st);
uint32_t TomoGUImovieSave(TomoGUIState *st);
uint32_t TomoGUImovieShow(TomoGUIState *st);

/* The modelview matrix (column-major 4x4) that previews the view's pending
 * corrections on its quad; the identity outside the overlay and image view
 * modes. A singular transform gives the identity and 0x201 (not pushed):
 * the quad is then drawn without a preview. */
uint32_t TomoGUIareaMatrix(const TomoGUIState *st, const TomoGUIView *view, double M[16]);

/* Frame names and the TIFF frame writer. */
char *TomoGUIframeName(const char *base, const char *extension);
/* Sets the process-wide frame counter (the next number handed out). */
void TomoGUIframeCounterSet(uint64_t n);
/* One movie frame of view (the image view's displayed data) into the file
 * path: 8 bits, the display range (the fixed range with TomoGUIRange, else
 * the view's minimum and maximum) mapped to 0..256, top-down; the frame's
 * data is scaled in place (view->resampled := 0). A view with nothing to
 * show (flat image) gives an all-zero frame. */
uint32_t TomoGUIframeWrite(TomoGUIState *st, TomoGUIView *view, const char *path);
uint32_t TomoGUItiffWrite(const char *path, const void *data, uint32_t type, int64_t pitch, int64_t direction,
                          uint64_t width, uint64_t height);

#ifdef __cplusplus
}
#endif
#endif
