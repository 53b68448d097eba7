// Test host of the seriesreg display area: one window holding the area over
// the series of a parameter file, with the display port wired to the area.
//
//   seriesreg_gl_host PARAMFILE [rotate] [range LO HI]
//   seriesreg_gl_host -            (no series: an empty 64 x 64 area)
//
// Keys of the window (the area passes them on): "a" aligns the image view
// (translation, or rotation with "rotate"), "c" shows the correlation view, "q"
// quits (with Control while the pointer is in the area, which keeps plain
// keys). Every upload also writes the view's floats and display range to
// <view>.raw and <view>.range in the working directory, so that a test can
// compute what must be on the screen; status texts go to standard output.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "seriesreg_gl.h"
#include "y7/exception.h"
#include "y7/fourierop.h"
#include "y7/graph.h"
#include "y7/guigtk.h"
#include "y7/reconalign.h"
#include "y7/reconio.h"
#include "y7/recipe.h"
#include "y7/reciperead.h"
#include "y7/tomo.h"
#include "y7/tomogeom.h"
#include "y7/tomotransfer.h"

namespace {

TomoGUISeries g_series{};
TomoGUIState g_state{};

void Dump(TomoGUIState *st, TomoGUIView *v) {
  if (v->texdata == nullptr) return;
  const std::string name = v == st->ref ? "ref" : "img";
  const uint64_t n = v->windesc->size[0] * v->windesc->size[1];
  if (FILE *f = std::fopen((name + ".raw").c_str(), "wb")) {
    std::fwrite(v->texdata, sizeof(float), n, f);
    std::fclose(f);
  }
  if (FILE *f = std::fopen((name + ".range").c_str(), "w")) {
    const bool fixed = st->flags & TomoGUIRange;
    std::fprintf(f, "%.9g %.9g %llu %llu\n", fixed ? st->rangemin : v->stats.min, fixed ? st->rangemax : v->stats.max,
                 static_cast<unsigned long long>(v->windesc->size[0]),
                 static_cast<unsigned long long>(v->windesc->size[1]));
    std::fclose(f);
  }
}

uint32_t TexLoad(void *data, TomoGUIState *st, TomoGUIView *v) {
  Dump(st, v);
  return TomoGUIareaPortTexLoad(data, st, v);
}

void Status(void *, TomoGUIState *, const char *text) {
  std::printf("status: %s\n", text);
  std::fflush(stdout);
}

uint32_t Events(void *, TomoGUIState *) {
  uint32_t n = 0;
  while (gtk_events_pending())
    if (gtk_main_iteration_do(FALSE)) ++n;
  return n;
}

bool ToggleGet(void *, TomoGUIView *v) { return v->visible; }
void ToggleSet(void *, TomoGUIView *v, bool) { v->visible = !v->visible; }

gboolean WindowKey(GtkWidget *, GdkEventKey *event, gpointer) {
  TomoGUIState *st = &g_state;
  switch (event->keyval) {
    case GDK_a:
      if (st->alignmode == TomoGUIAlignRotate)
        TomoGUIalignRotate(st);
      else
        TomoGUIalignShift(st);
      break;
    case GDK_c:
      // The correlation view as the program's menu item makes it.
      st->viewmode = TomoGUIViewCorrelation;
      st->ref->visible = 0;
      st->img->resampled = 0;
      st->img->textured = 0;
      st->img->visible = 1;
      TomoGUIloadRef(st, st->ref->index);
      TomoGUIupdateImage(st, 0);
      std::printf("correlation view\n");
      break;
    case GDK_q:
      gtk_main_quit();
      break;
    default:
      return FALSE;
  }
  ExceptionReport(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  gtk_widget_queue_draw(st->area->widget);
  return TRUE;
}

}  // namespace

extern "C" void TomoGUIsaveSensitive(TomoGUIState *, gboolean on) {
  std::printf("save %s\n", on ? "on" : "off");
  std::fflush(stdout);
}

int main(int argc, char **argv) {
  static char name[] = "seriesreg";
  Main = name;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PARAMFILE [rotate] [range LO HI]\n", argv[0]);
    return 1;
  }
  for (const ModuleDescriptor *m :
       {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule, &TomoModule, &RecipeReadModule,
        &TomogeomModule, &TomotransferModule, &AnglefileModule, &TomoseriesModule, &TomometaModule,
        &TomowindowModule, &DudarizedModule, &WindowFourierModule, &PolarModule, &GuigtkModule, &GraphModule})
    m->init(nullptr);
  GraphLog = 1;
  const bool none = std::strcmp(argv[1], "-") == 0;
  if (none) g_series.windowparam.size[0] = g_series.windowparam.size[1] = 64;
  if (GuigtkInit() != 0 ||
      (!none && (TomoGUIopen(argv[1], nullptr, &g_series) != 0 || TomoGUIaxisCheck(&g_series) != 0))) {
    ExceptionReport(nullptr);
    return 1;
  }
  TomoGUIState *st = &g_state;
  st->series = &g_series;
  st->ref = &g_series.refview;
  st->img = &g_series.imgview;
  st->zoom = 1;
  st->log = 1;
  for (int k = 2; k < argc; ++k) {
    if (std::strcmp(argv[k], "rotate") == 0) st->alignmode = TomoGUIAlignRotate;
    if (std::strcmp(argv[k], "range") == 0 && k + 2 < argc) {
      st->flags |= TomoGUIRange;
      st->rangemin = std::strtod(argv[k + 1], nullptr);
      st->rangemax = std::strtod(argv[k + 2], nullptr);
      k += 2;
    }
  }
  TomoGUIDisplay port{};
  port.status = Status;
  port.texload = TexLoad;
  port.queuedraw = TomoGUIareaPortQueueDraw;
  port.events = Events;
  port.toggleget = ToggleGet;
  port.toggleset = ToggleSet;
  TomoGUIdisplaySet(&port);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "seriesreg-gl-host");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "key_press_event", G_CALLBACK(WindowKey), nullptr);
  if (TomoGUIareaCreate(st, window) != 0) {
    ExceptionReport(nullptr);
    return 1;
  }
  gtk_widget_show_all(window);
  gtk_widget_realize(st->area->widget);
  // The views are loaded once the area can take textures.
  const uint32_t reset = TomoGUIresetViews(st);
  // The reset starts in translation mode.
  for (int k = 2; k < argc; ++k)
    if (std::strcmp(argv[k], "rotate") == 0) st->alignmode = TomoGUIAlignRotate;
  ExceptionReport(nullptr);
  if (reset != 0 || (st->flags & TomoGUIError)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  TomoGUIdisplaySet(nullptr);
  if (!none) TomoGUIfinal(&g_series);
  std::printf("closed\n");
  return 0;
}
