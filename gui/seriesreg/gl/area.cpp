// The OpenGL display area of seriesreg: realize, configure and expose, the
// texture upload, the preview matrix on the quads, keys, pointer and the
// frame grab.
#include <gdk/gdkkeysyms.h>
#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "scale.h"
#include "seriesreg_gl.h"
#include "y7/exception.h"
#include "y7/graph.h"
#include "y7/guigtk.h"

namespace {

// Last pointer position in widget coordinates, kept for the whole program.
double g_last[2] = {0, 0};

// The 8-bit picture of the last upload, kept to spare an allocation per image.
std::vector<uint8_t> g_pixels;

TomoGUIState *State(gpointer p) { return static_cast<TomoGUIState *>(p); }

const char *Program() { return Main != nullptr ? Main : "seriesreg"; }

bool SeriesOpen(const TomoGUIState *st) { return st->series != nullptr && st->series->loaded; }

bool Shown(const TomoGUIView *v) { return v != nullptr && v->loaded && v->textured && v->visible; }

// The image takes moves by hand: while a save waits for the series file it
// does not, so that the save's "saved" never hides a move it did not write.
bool Movable(const TomoGUIState *st) {
  return st->viewmode == TomoGUIViewOverlay && Shown(st->img) && !(st->flags & TomoGUILockWait);
}

// The window image size {nx, ny} of the series.
void WindowSize(const TomoGUIState *st, uint64_t size[2]) {
  size[0] = size[1] = 1;
  const TomoGUISeries *s = st->series;
  if (s == nullptr) return;
  if (s->loaded && s->window != nullptr) {
    size[0] = s->window->size[0];
    size[1] = s->window->size[1];
  } else {
    size[0] = s->windowparam.size[0];
    size[1] = s->windowparam.size[1];
  }
}

double Sampling(const TomoGUIState *st) { return st->series->tomoseries->sampling; }

// Widget size and the lower left corner of the centred viewport.
struct Geometry {
  int w, h, vx, vy;
};

Geometry Layout(const TomoGUIState *st) {
  GtkWidget *widget = st->area->widget;
  const int w = widget->allocation.width, h = widget->allocation.height;
  return {w, h, (w - st->area->dw) / 2, (h - st->area->dh) / 2};
}

// The drawable's viewport centred in the widget, with a plain projection;
// false while the area is not realized.
bool SetViewport(TomoGUIState *st) {
  if (GuigtkAreaBegin(st->area) != 0) return false;
  const Geometry g = Layout(st);
  glViewport(g.vx, g.vy, st->area->dw, st->area->dh);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  GuigtkAreaEnd(st->area);
  return true;
}

// Pointer position relative to the centre, y upwards.
void Centred(const TomoGUIState *st, double x, double y, double c[2]) {
  const Geometry g = Layout(st);
  c[0] = x - g.w / 2;
  c[1] = (g.h - 1) - y - g.h / 2;
}

void Quad(GLuint texture, const double M[16]) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glEnable(GL_TEXTURE_2D);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(M);
  glBegin(GL_QUADS);
  glTexCoord2d(0, 0);
  glVertex2d(-1, -1);
  glTexCoord2d(1, 0);
  glVertex2d(1, -1);
  glTexCoord2d(1, 1);
  glVertex2d(1, 1);
  glTexCoord2d(0, 1);
  glVertex2d(-1, 1);
  glEnd();
}

// Draws both views into the back buffer (the context is current).
void Scene(const TomoGUIState *st) {
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_BLEND);
  if (!SeriesOpen(st)) return;
  const bool overlay = st->viewmode == TomoGUIViewOverlay;
  double M[16];
  if (Shown(st->ref)) {
    if (st->img->textured && overlay)
      glColor4d(1, 0, 0.5, 0);
    else
      glColor4d(1, 1, 1, 0);
    TomoGUIareaMatrix(st, st->ref, M);
    Quad(st->ref->texture, M);
  }
  if (Shown(st->img)) {
    if (st->ref->textured && overlay)
      glColor4d(0, 1, 0.5, 0);
    else
      glColor4d(1, 1, 1, 0);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    TomoGUIareaMatrix(st, st->img, M);
    Quad(st->img->texture, M);
  }
}

void Moved(TomoGUIState *st) {
  TomoGUIsaveSensitive(st, TRUE);
  gtk_widget_queue_draw(st->area->widget);
}

bool IsAccelerator(guint key) {
  switch (key) {
    case GDK_plus: case GDK_minus: case GDK_a: case GDK_A: case GDK_i: case GDK_I:
    case GDK_r: case GDK_R: case GDK_s: case GDK_S:
      return true;
    default:
      return false;
  }
}

constexpr guint kOtherModifiers = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_MOD2_MASK | GDK_MOD3_MASK |
                                  GDK_MOD4_MASK | GDK_MOD5_MASK;

}  // namespace

extern "C" {

uint32_t TomoGUIareaCreate(TomoGUIState *st, GtkWidget *viewport) {
  uint64_t size[2];
  WindowSize(st, size);
  st->area = GuigtkAreaCreate(size);
  if (st->area == nullptr) return ExceptionGet(1);
  GtkWidget *w = st->area->widget;
  gtk_widget_add_events(w, GDK_BUTTON1_MOTION_MASK | GDK_BUTTON2_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                               GDK_KEY_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect_after(w, "realize", G_CALLBACK(TomoGUIareaRealize), st);
  g_signal_connect(w, "configure_event", G_CALLBACK(TomoGUIareaConfigure), st);
  g_signal_connect(w, "enter_notify_event", G_CALLBACK(TomoGUIareaEnter), st);
  g_signal_connect(w, "leave_notify_event", G_CALLBACK(TomoGUIareaLeave), st);
  g_signal_connect(w, "expose_event", G_CALLBACK(TomoGUIareaExpose), st);
  g_signal_connect(w, "button_press_event", G_CALLBACK(TomoGUIareaButton), st);
  g_signal_connect(w, "motion_notify_event", G_CALLBACK(TomoGUIareaMotion), st);
  g_signal_connect(w, "key_press_event", G_CALLBACK(TomoGUIareaKey), st);
  if (viewport != nullptr) gtk_container_add(GTK_CONTAINER(viewport), w);
  gtk_widget_show(w);
  return 0;
}

gboolean TomoGUIareaRealize(GtkWidget *, gpointer data) {
  TomoGUIState *st = State(data);
  if (GuigtkAreaBegin(st->area) != 0) return FALSE;
  glClearColor(0, 0, 0, 0);
  glShadeModel(GL_FLAT);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  if (GraphLog) {
    GLint max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
    std::fprintf(stderr, "%s: max image size %d\n", Program(), static_cast<int>(max));
  }
  if (st->ref != nullptr && TomoGUIareaTexInit(st, st->ref, "ref") != 0) st->flags |= TomoGUIError;
  if (st->img != nullptr && TomoGUIareaTexInit(st, st->img, "img") != 0) st->flags |= TomoGUIError;
  GuigtkAreaEnd(st->area);
  return FALSE;
}

uint32_t TomoGUIareaTexInit(TomoGUIState *st, TomoGUIView *view, const char *name) {
  if (view->texture != 0) return ExceptionPushMsg(0x117, "texinit already called", nullptr);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (const int e = GraphError(); e != 0) return ExceptionPushMsg(static_cast<uint32_t>(e), " in texinit", nullptr);
  view->texture = tex;
  uint64_t size[2];
  WindowSize(st, size);
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_LUMINANCE, static_cast<GLsizei>(size[0]), static_cast<GLsizei>(size[1]),
               0, GL_LUMINANCE, GL_FLOAT, nullptr);
  GLint v[8] = {};
  const GLenum what[8] = {GL_TEXTURE_WIDTH,      GL_TEXTURE_HEIGHT,    GL_TEXTURE_RED_SIZE,
                          GL_TEXTURE_GREEN_SIZE, GL_TEXTURE_BLUE_SIZE, GL_TEXTURE_ALPHA_SIZE,
                          GL_TEXTURE_LUMINANCE_SIZE, GL_TEXTURE_INTENSITY_SIZE};
  for (int k = 0; k < 8; ++k) glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, what[k], &v[k]);
  if (GraphLog)
    std::fprintf(stderr, "%s: %s: %dx%d rgba %d,%d,%d,%d  l %d  i %d\n", Program(), name, v[0], v[1], v[2], v[3],
                 v[4], v[5], v[6], v[7]);
  return 0;
}

gboolean TomoGUIareaConfigure(GtkWidget *, GdkEventConfigure *, gpointer data) {
  return SetViewport(State(data)) ? TRUE : FALSE;
}

uint32_t TomoGUIareaFit(TomoGUIState *st) {
  if (st->area == nullptr) return 0;
  uint64_t size[2];
  WindowSize(st, size);
  if (const int code = GuigtkAreaResize(st->area, size)) return static_cast<uint32_t>(code);
  // The viewport depends on the drawable size: it follows at once, whether
  // or not a configure event comes later.
  SetViewport(st);
  return 0;
}

uint32_t TomoGUIareaTexLoad(TomoGUIState *st, TomoGUIView *view) {
  if (view->texdata == nullptr) return 0;
  if (const int b = GuigtkAreaBegin(st->area); b != 0) return ExceptionPush(static_cast<uint32_t>(b));
  float lo, hi;
  if (st->flags & TomoGUIRange) {
    lo = static_cast<float>(st->rangemin);
    hi = static_cast<float>(st->rangemax);
  } else {
    lo = static_cast<float>(view->stats.min);
    hi = static_cast<float>(view->stats.max);
  }
  const y7::seriesreg::GreyMap map = y7::seriesreg::GreyMapOf(lo, hi);
  const uint64_t nx = view->windesc->size[0], ny = view->windesc->size[1];
  g_pixels.resize(nx * ny);
  y7::seriesreg::GreyScale(static_cast<const float *>(view->texdata), nx * ny, map, g_pixels.data());
  glBindTexture(GL_TEXTURE_2D, view->texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The grey levels are final: no scaling on the way in.
  for (GLenum p : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE}) glPixelTransferf(p, 1);
  for (GLenum p : {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS}) glPixelTransferf(p, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (const int e = GraphError(); e != 0) {
    GuigtkAreaEnd(st->area);
    return ExceptionPushMsg(static_cast<uint32_t>(e), " (while setting parameters)", nullptr);
  }
  // A texture that already has this size and format takes the new levels in
  // place; otherwise its storage is made anew.
  const auto w = static_cast<GLsizei>(nx), h = static_cast<GLsizei>(ny);
  GLint tw = 0, th = 0, tf = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &tf);
  if (tw == w && th == h && tf == GL_LUMINANCE)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_LUMINANCE, GL_UNSIGNED_BYTE, g_pixels.data());
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, g_pixels.data());
  if (const int e = GraphError(); e != 0) {
    GuigtkAreaEnd(st->area);
    return ExceptionPushMsg(static_cast<uint32_t>(e), " (while loading image)", nullptr);
  }
  view->textured = 1;
  glEnable(GL_TEXTURE_2D);
  GuigtkAreaEnd(st->area);
  return 0;
}

gboolean TomoGUIareaExpose(GtkWidget *, GdkEventExpose *, gpointer data) {
  TomoGUIState *st = State(data);
  if (GuigtkAreaBegin(st->area) != 0) return FALSE;
  Scene(st);
  GuigtkAreaDraw(st->area);
  GuigtkAreaEnd(st->area);
  return TRUE;
}

gboolean TomoGUIareaKey(GtkWidget *, GdkEventKey *event, gpointer data) {
  TomoGUIState *st = State(data);
  if (event->type != GDK_KEY_PRESS) return FALSE;
  if (SeriesOpen(st) && Movable(st)) {
    // One window pixel (ten with Shift) in the picture: the view's matrix,
    // which takes the shift into the image, already holds the zoom, so that
    // one step is the zoom in window pixels; a window pixel is the sampling
    // in image pixels, as for a drag.
    const double step = ((event->state & GDK_SHIFT_MASK) ? 10.0 : 1.0) * Sampling(st);
    double d[2] = {0, 0};
    bool arrow = true;
    switch (event->keyval) {
      case GDK_Left: d[0] = step; break;
      case GDK_Right: d[0] = -step; break;
      case GDK_Up: d[1] = -step; break;
      case GDK_Down: d[1] = step; break;
      default: arrow = false;
    }
    if (arrow) {
      TomoGUIviewShift(st->img, d);
      Moved(st);
      // What the status said (a "saved", a position) is no longer true;
      // "NOT saved" still is. A drag starts with a press, which shows the
      // position instead.
      TomoGUIstatusPointer(st, "");
    }
  }
  if (event->state & kOtherModifiers) return FALSE;
  return IsAccelerator(event->keyval) ? FALSE : TRUE;
}

gboolean TomoGUIareaMotion(GtkWidget *, GdkEventMotion *event, gpointer data) {
  TomoGUIState *st = State(data);
  if (!SeriesOpen(st)) return TRUE;
  double c[2];
  Centred(st, event->x, event->y, c);
  const double sampling = Sampling(st);
  if (st->viewmode == TomoGUIViewOverlay && (event->state & GDK_BUTTON1_MASK)) {
    if (Movable(st)) {
      int applied = 0;
      if (st->alignmode == TomoGUIAlignTranslate) {
        const double d[2] = {-(event->x - g_last[0]) * sampling, (event->y - g_last[1]) * sampling};
        applied = TomoGUIviewShift(st->img, d);
      } else if (st->alignmode == TomoGUIAlignRotate) {
        double p0[2];
        Centred(st, g_last[0], g_last[1], p0);
        const double angle = -std::atan2(p0[0] * c[1] - p0[1] * c[0], p0[0] * c[0] + p0[1] * c[1]);
        applied = TomoGUIviewRotate(st->img, angle);
      }
      if (applied) Moved(st);
    }
  } else {
    const double p[2] = {c[0] * sampling, c[1] * sampling};
    TomoGUIviewCoord(st, p);
  }
  g_last[0] = event->x;
  g_last[1] = event->y;
  return TRUE;
}

gboolean TomoGUIareaButton(GtkWidget *, GdkEventButton *event, gpointer data) {
  TomoGUIState *st = State(data);
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS && event->type != GDK_3BUTTON_PRESS)
    return FALSE;
  if (event->button == 1 && (event->state & GDK_CONTROL_MASK)) {
    // Without an open series the frame still gets the default base name.
    const char *base = SeriesOpen(st) ? st->series->tomoseries->outbase : nullptr;
    if (char *name = TomoGUIframeName(base, ".tiff"); name == nullptr) {
      ExceptionPush(0x109);
    } else {
      TomoGUIareaGrab(st, name);
      std::free(name);
    }
    ExceptionReport(nullptr);
  } else if (event->button == 1) {
    g_last[0] = event->x;
    g_last[1] = event->y;
  }
  if (SeriesOpen(st)) {
    double c[2];
    Centred(st, event->x, event->y, c);
    // In the same units as the position shown while dragging.
    const double sampling = Sampling(st);
    const double p[2] = {c[0] * sampling, c[1] * sampling};
    TomoGUIviewCoord(st, p);
  }
  return FALSE;
}

gboolean TomoGUIareaEnter(GtkWidget *widget, GdkEventCrossing *, gpointer) {
  gtk_grab_add(widget);
  return TRUE;
}

gboolean TomoGUIareaLeave(GtkWidget *widget, GdkEventCrossing *, gpointer data) {
  TomoGUIstatusPointer(State(data), "");
  gtk_grab_remove(widget);
  return TRUE;
}

uint32_t TomoGUIareaGrab(TomoGUIState *st, const char *name) {
  if (const int b = GuigtkAreaBegin(st->area); b != 0) return static_cast<uint32_t>(b);
  const int dw = st->area->dw, dh = st->area->dh;
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[static_cast<size_t>(dw) * dh * 3]);
  if (!pixels) {
    GuigtkAreaEnd(st->area);
    return ExceptionPush(0x109);
  }
  for (GLenum p : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE}) glPixelTransferf(p, 1);
  for (GLenum p : {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS}) glPixelTransferf(p, 0);
  // The back buffer holds nothing defined after a swap: draw the frame again.
  Scene(st);
  glFinish();
  const Geometry g = Layout(st);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(g.vx, g.vy, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, pixels.get());
  TomoGUItiffWrite(name, pixels.get(), 0x3803, static_cast<int64_t>(dw) * 3, 1, static_cast<uint64_t>(dw),
                   static_cast<uint64_t>(dh));
  GuigtkAreaEnd(st->area);
  return 0;
}

uint32_t TomoGUIareaPortTexLoad(void *, TomoGUIState *st, TomoGUIView *view) { return TomoGUIareaTexLoad(st, view); }

void TomoGUIareaPortQueueDraw(void *, TomoGUIState *st) {
  if (st->area != nullptr) gtk_widget_queue_draw(st->area->widget);
}

}  // extern "C"
