// Time to the first frame of the display for a 4096 x 4096 real32 image:
// from the call that opens the file until the window is mapped and its first
// expose has been drawn. Run under an X server (bench/view_bench.sh starts a
// virtual one):
//
//   view_first_frame [size [runs]]
//
// Each run opens the file anew, from the page cache after the first. The
// display is called from inside a running main loop, so the call returns once
// the window is up and the loop then handles the map and the first expose.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "y7/core.h"
#include "y7/guigtk.h"
#include "y7/imageio.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The first drawing area inside a widget tree.
GtkWidget *FindArea(GtkWidget *w) {
  if (GTK_IS_DRAWING_AREA(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList *children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget *found = nullptr;
  for (GList *l = children; l && !found; l = l->next) found = FindArea(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

struct Run {
  std::string file;
  double call = 0, frame = 0;
  bool drawn = false;
};

gboolean OneRun(gpointer data) {
  auto *run = static_cast<Run *>(data);
  const DisplayParam p{1.0, 1.7976931348623157e308, 0, DisplayParamVersion, 0, nullptr};
  const auto t0 = Clock::now();
  if (GuigtkDisplayCreateFile(run->file.c_str(), nullptr, nullptr, &p) != 0) {
    ExceptionReport(nullptr);
    gtk_main_quit();
    return FALSE;
  }
  const auto t1 = Clock::now();
  GList *tops = gtk_window_list_toplevels();
  GtkWidget *window = nullptr;
  for (GList *l = tops; l; l = l->next) {
    if (GTK_WIDGET_VISIBLE(GTK_WIDGET(l->data))) window = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  GtkWidget *area = window ? FindArea(window) : nullptr;
  while (area && !GTK_WIDGET_MAPPED(area)) gtk_main_iteration();
  while (gtk_events_pending()) gtk_main_iteration();
  gdk_window_process_all_updates();
  gdk_flush();
  const auto t2 = Clock::now();
  run->call = Seconds(t0, t1);
  run->frame = Seconds(t0, t2);
  // The frame is on the screen: the centre of the window is not black.
  if (area) {
    const int w = area->allocation.width, h = area->allocation.height;
    if (GdkImage *img = gdk_drawable_get_image(area->window, w / 2, h / 2, 1, 1)) {
      run->drawn = gdk_image_get_pixel(img, 0, 0) != 0;
      g_object_unref(img);
    }
  }
  if (window) gtk_widget_destroy(window);
  gtk_main_quit();
  return FALSE;
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  CoreArgv = argv;
  CoreArgc = &argc;
  BaseModule.init(nullptr);
  ImageioModule.init(nullptr);
  GuigtkModule.init(nullptr);
  GuigtkDisplayModule.init(nullptr);
  if (GuigtkInit() != 0) {
    ExceptionReport(nullptr);
    return 1;
  }

  // A smooth pattern with a bright spot in the middle.
  char dir[] = "/tmp/view_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/big.img";
  {
    std::vector<float> v(n * n);
    for (uint64_t y = 0; y < n; ++y)
      for (uint64_t x = 0; x < n; ++x) v[y * n + x] = static_cast<float>((x ^ y) & 1023) + (x == n / 2 ? 5000.0f : 0.0f);
    uint64_t size[2] = {n, n};
    ImageMeta m{2, size, nullptr, TypeReal32, 0};
    if (ImageioOut(file.c_str(), &m, v.data(), &ImageioParamDefault) != 0) {
      ExceptionReport(nullptr);
      return 1;
    }
  }

  std::vector<double> calls, frames;
  bool all_drawn = true;
  for (int i = 0; i < runs; ++i) {
    Run run{file};
    g_idle_add(OneRun, &run);
    gtk_main();
    calls.push_back(run.call);
    frames.push_back(run.frame);
    all_drawn = all_drawn && run.drawn;
    std::printf("run %d: open, scale and window %.3f s, first frame %.3f s%s\n", i + 1, run.call, run.frame,
                run.drawn ? "" : " (nothing drawn)");
  }
  std::sort(frames.begin(), frames.end());
  std::sort(calls.begin(), calls.end());
  std::printf("%llu x %llu real32: median first frame %.3f s (open, scale and window %.3f s)\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(n), frames[frames.size() / 2],
              calls[calls.size() / 2]);
  unlink(file.c_str());
  rmdir(dir);
  return all_drawn ? 0 : 1;
}
