// GTK and GL-extension start-up, and the OpenGL drawing areas.
#include <gtk/gtk.h>
#include <gtk/gtkgl.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdlib>

#include "internal.h"
#include "y7/guigtk.h"

namespace y7::gtk {
namespace {

GdkGLConfig *g_config = nullptr;

}  // namespace

GdkGLConfig *GlConfig() { return g_config; }

bool LoopRunning() { return gtk_main_level() > 0; }

void ScreenLimit(int32_t &w, int32_t &h) {
  GdkScreen *screen = gdk_screen_get_default();
  // Room for the window frame and a panel.
  const int32_t sw = screen ? std::max(64, gdk_screen_get_width(screen) - 64) : 1024;
  const int32_t sh = screen ? std::max(64, gdk_screen_get_height(screen) - 96) : 768;
  w = std::clamp(w, 1, sw);
  h = std::clamp(h, 1, sh);
}

}  // namespace y7::gtk

using namespace y7::gtk;

namespace {

const ExceptionRow kErrors[] = {
    {"E_GUIGTK", "internal error (guigtk)"},
    {"E_GUIGTK_DISPLAY", "cannot open display"},
    {"E_GUIGTK_GL", "OpenGL not available"},
    {"E_GUIGTK_NOTREADY", "drawing area not realized"},
};

void FreeArea(GtkWidget *, gpointer a) { delete static_cast<GuigtkArea *>(a); }

// The display that could not be opened, named with where its name came
// from (the --display argument or DISPLAY), or that DISPLAY names none.
uint32_t NoDisplay() {
  if (const char *arg = gdk_get_display_arg_name(); arg && *arg)
    return ExceptionPushMsg(E_GUIGTK_DISPLAY, ", ", arg, " (--display)", nullptr);
  const char *env = std::getenv("DISPLAY");
  if (!env) return ExceptionPushMsg(E_GUIGTK_DISPLAY, ", DISPLAY is not set", nullptr);
  if (!*env) return ExceptionPushMsg(E_GUIGTK_DISPLAY, ", DISPLAY is empty", nullptr);
  return ExceptionPushMsg(E_GUIGTK_DISPLAY, ", ", env, " (DISPLAY)", nullptr);
}

// The drawable size for an image of size (clamped to the screen), asked of
// the widget.
void SetSize(GuigtkArea *a, const uint64_t size[2]) {
  a->dw = static_cast<int32_t>(std::min<uint64_t>(size[0], INT32_MAX));
  a->dh = static_cast<int32_t>(std::min<uint64_t>(size[1], INT32_MAX));
  ScreenLimit(a->dw, a->dh);
  gtk_widget_set_size_request(a->widget, a->dw, a->dh);
}

}  // namespace

extern "C" {

int GuigtkInit(void) {
  static bool done = false;
  if (done) return 0;
  int argc_local = 0;
  char **argv_local = nullptr;
  int *argc = CoreArgc ? CoreArgc : &argc_local;
  char ***argv = CoreArgv ? &CoreArgv : &argv_local;
  // Numbers are read and written in the C locale whatever the environment
  // says; a host that started GTK itself has made its own choice.
  if (!gdk_display_get_default()) gtk_disable_setlocale();
  if (!gtk_init_check(argc, argv)) return static_cast<int>(NoDisplay());
  if (!gtk_gl_init_check(argc, argv)) return static_cast<int>(ExceptionPush(E_GUIGTK_GL));
  g_config = gdk_gl_config_new_by_mode(static_cast<GdkGLConfigMode>(GDK_GL_MODE_RGB | GDK_GL_MODE_DOUBLE));
  if (!g_config) {
    g_config = gdk_gl_config_new_by_mode(GDK_GL_MODE_RGB);
    if (!g_config) return static_cast<int>(ExceptionPush(E_GUIGTK_GL));
  }
  done = true;
  return 0;
}

GuigtkArea *GuigtkAreaCreate(const uint64_t size[2]) {
  if (!size) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  if (!GlConfig()) {
    ExceptionPush(E_GUIGTK_GL);
    return nullptr;
  }
  GtkWidget *w = gtk_drawing_area_new();
  if (!gtk_widget_set_gl_capability(w, GlConfig(), nullptr, TRUE, GDK_GL_RGBA_TYPE)) {
    gtk_widget_destroy(w);
    ExceptionPush(E_GUIGTK_GL);
    return nullptr;
  }
  auto *a = new GuigtkArea{};
  a->widget = w;
  SetSize(a, size);
  g_signal_connect(w, "destroy", G_CALLBACK(FreeArea), a);
  return a;
}

int GuigtkAreaResize(GuigtkArea *a, const uint64_t size[2]) {
  if (!a || !a->widget || !size) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  SetSize(a, size);
  return 0;
}

int GuigtkAreaBegin(GuigtkArea *a) {
  if (!a || !a->widget || !GTK_WIDGET_REALIZED(a->widget)) return E_GUIGTK_NOTREADY;
  GdkGLContext *context = gtk_widget_get_gl_context(a->widget);
  GdkGLDrawable *drawable = gtk_widget_get_gl_drawable(a->widget);
  if (!context || !drawable || !gdk_gl_drawable_gl_begin(drawable, context)) return E_GUIGTK_NOTREADY;
  return 0;
}

int GuigtkAreaEnd(GuigtkArea *a) {
  if (!a || !a->widget) return E_CORE_ARG;
  if (GdkGLDrawable *drawable = gtk_widget_get_gl_drawable(a->widget)) gdk_gl_drawable_gl_end(drawable);
  return 0;
}

void GuigtkAreaDraw(GuigtkArea *a) {
  if (!a || !a->widget) return;
  GdkGLDrawable *drawable = gtk_widget_get_gl_drawable(a->widget);
  if (drawable && gdk_gl_drawable_is_double_buffered(drawable)) {
    gdk_gl_drawable_swap_buffers(drawable);
  } else {
    glFlush();
  }
}

int GuigtkModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_GUIGTK, E_GUIGTK + 4)); }

const ModuleDescriptor GuigtkModule = {"guigtk", "2.4.1140", CoreNotice, "201511121143", GuigtkModuleInit, nullptr,
                                       nullptr};

}  // extern "C"
