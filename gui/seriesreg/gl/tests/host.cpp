// Test host of the seriesreg display area: one window holding the area over
// the series of a parameter file, with the display port wired to the area.
//
//   seriesreg_gl_host PARAMFILE [rotate] [range LO HI]
//   seriesreg_gl_host -            (no series: an empty 64 x 64 area)
//   seriesreg_gl_host make DIR SIZE COUNT   (writes a series to time)
//   seriesreg_gl_host PARAMFILE bench       (times stepping and preview; no dumps)
//
// Keys of the window (the area passes them on): "a" aligns the image view
// (translation, or rotation with "rotate"), "c" and "t" show the correlation and transform views, "q"
// quits (with Control while the pointer is in the area, which keeps plain
// keys). Every upload also writes the view's floats and display range to
// <view>.raw and <view>.range in the working directory, so that a test can
// compute what must be on the screen; status texts go to standard output,
// and so does "pointer in" once the area has taken the pointer (and the keys).
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <GL/gl.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "seriesreg_gl.h"
#include "y7/exception.h"
#include "y7/fourierop.h"
#include "y7/graph.h"
#include "y7/imageio.h"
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

// Off in bench mode: the program itself writes nothing on an upload.
bool g_dump = true;

uint32_t TexLoad(void *data, TomoGUIState *st, TomoGUIView *v) {
  if (g_dump) Dump(st, v);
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

// After the area's own handlers, whatever they answered.
void AfterEvent(GtkWidget *, GdkEvent *event, gpointer) {
  if (event->type != GDK_ENTER_NOTIFY) return;
  std::printf("pointer in\n");
  std::fflush(stdout);
}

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
    case GDK_t:
      // The transform view as the program's menu item makes it.
      st->viewmode = TomoGUIViewTransform;
      st->flags |= TomoGUIOwnFrame;
      st->ref->visible = 0;
      TomoGUIviewUnload(st, st->ref);
      st->img->resampled = 0;
      st->img->textured = 0;
      st->img->visible = 1;
      TomoGUIupdateImage(st, 0);
      std::printf("transform view\n");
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

// A series of count images of size x size pixels, each a smooth pattern
// moved a little against the one before, with a window of the whole image.
int Make(const std::string &dir, uint64_t size, uint64_t count) {
  std::vector<float> stack(size * size * count);
  std::string tlt = "TILT SERIES t\nAXIS TILT AZIMUTH 0\n";
  const double c = static_cast<double>(size) / 2, w = 2 * 3.14159265358979 / static_cast<double>(size);
  for (uint64_t k = 0; k < count; ++k) {
    const double dx = 0.7 * static_cast<double>(k), dy = -0.4 * static_cast<double>(k);
    for (uint64_t y = 0; y < size; ++y)
      for (uint64_t x = 0; x < size; ++x) {
        const double u = static_cast<double>(x) - c - dx, v = static_cast<double>(y) - c - dy;
        const double r2 = (u * u + v * v) / (c * c);
        stack[(k * size + y) * size + x] =
            static_cast<float>(std::exp(-4 * r2) * (std::sin(7 * w * u) * std::cos(5 * w * v) + std::sin(13 * w * (u + v))));
      }
    tlt += "IMAGE " + std::to_string(k + 1) + " FILE stack.img[" + std::to_string(k) + "] TILT ANGLE " +
           std::to_string(static_cast<double>(k) - static_cast<double>(count / 2)) + " ORIGIN [" +
           std::to_string(size / 2) + " " + std::to_string(size / 2) + "]\n";
  }
  tlt += "END\n";
  uint64_t dims[3] = {size, size, count};
  ImageMeta m{3, dims, nullptr, TypeReal32, 0};
  if (ImageioOut((dir + "/stack.img").c_str(), &m, stack.data(), nullptr) != 0) return 1;
  FILE *t = std::fopen((dir + "/s.tlt").c_str(), "w");
  FILE *p = std::fopen((dir + "/p.param").c_str(), "w");
  if (t == nullptr || p == nullptr) return 1;
  std::fputs(tlt.c_str(), t);
  std::fprintf(p, "tiltseries {\n  tiltfile: \"s.tlt\"\n  window {\n    size: {%llu, %llu}\n  }\n}\n",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(size));
  std::fclose(t);
  std::fclose(p);
  return 0;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Draws now and waits for the picture to be finished.
void Show(TomoGUIState *st) {
  gtk_widget_queue_draw(st->area->widget);
  gdk_window_process_updates(st->area->widget->window, FALSE);
  if (GuigtkAreaBegin(st->area) == 0) {
    glFinish();
    GuigtkAreaEnd(st->area);
  }
}

// Steps through the series and times one step (load, resample, upload and
// drawing), an upload with its drawing alone, then the preview of an
// arrow-key move (one redraw).
void Bench(TomoGUIState *st) {
  Show(st);
  std::vector<double> steps, previews;
  uint64_t index = st->img->index;
  for (int k = 0; k < 40; ++k) {
    if (!TomoGUInext(st, &index) && !TomoGUIprev(st, &index)) break;
    if (index == st->ref->index) continue;
    const double t0 = Now();
    if (TomoGUIloadImage(st, index) != 0) break;
    Show(st);
    steps.push_back(Now() - t0);
  }
  std::vector<double> uploads;
  for (int k = 0; k < 10; ++k) {
    const double t0 = Now();
    if (TomoGUIareaTexLoad(st, st->img) != 0) break;
    Show(st);
    uploads.push_back(Now() - t0);
  }
  for (int k = 0; k < 20; ++k) {
    const double d[2] = {k % 2 ? 1.0 : -1.0, 0};
    const double t0 = Now();
    TomoGUIviewShift(st->img, d);
    Show(st);
    previews.push_back(Now() - t0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("next image: median %.1f ms over %zu steps (%.1f images/s)\n", 1e3 * median(steps), steps.size(),
              steps.empty() ? 0.0 : 1 / median(steps));
  std::printf("upload and draw: median %.1f ms over %zu uploads\n", 1e3 * median(uploads), uploads.size());
  std::printf("preview redraw: median %.1f ms over %zu moves\n", 1e3 * median(previews), previews.size());
  ExceptionReport(nullptr);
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
  if (std::strcmp(argv[1], "make") == 0) {
    if (argc != 5) return 1;
    const int code = Make(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    ExceptionReport(nullptr);
    return code;
  }
  const bool none = std::strcmp(argv[1], "-") == 0;
  bool bench = false;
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
    if (std::strcmp(argv[k], "bench") == 0) bench = true, g_dump = false;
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
  g_signal_connect(st->area->widget, "event-after", G_CALLBACK(AfterEvent), nullptr);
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
  if (bench)
    Bench(st);
  else
    gtk_main();
  TomoGUIdisplaySet(nullptr);
  if (!none) TomoGUIfinal(&g_series);
  std::printf("closed\n");
  return 0;
}
