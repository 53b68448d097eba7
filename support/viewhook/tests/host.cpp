// A host program outside the suite: loads the module named on its command
// line with dlopen and uses its display operation.
//
//   host MODULE noops   init hook without a table pointer
//   host MODULE bad     display calls with descriptions it must refuse
//   host MODULE show    a 32 x 24 real64 gradient, until the window closes
//   host MODULE loop    the same from inside a running GTK main loop; the
//                       host wipes and frees its data as soon as the call returns
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cfloat>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "y7/viewhook.h"

namespace {

constexpr uint64_t kW = 32, kH = 24;

std::vector<double> Gradient() {
  std::vector<double> v(kW * kH);
  for (uint64_t y = 0; y < kH; ++y)
    for (uint64_t x = 0; x < kW; ++x) v[y * kW + x] = static_cast<double>(5 * x + 3 * y);
  v.back() = 255;
  return v;
}

uint64_t g_size[2] = {kW, kH};
const ViewhookOps *g_ops = nullptr;
std::vector<double> *g_data = nullptr;

gboolean WatchWindows(gpointer) {
  GList *all = gtk_window_list_toplevels();
  bool shown = false;
  for (GList *l = all; l; l = l->next) shown = shown || GTK_WIDGET_VISIBLE(GTK_WIDGET(l->data));
  g_list_free(all);
  if (!shown) gtk_main_quit();
  return shown;
}

gboolean ShowFromLoop(gpointer) {
  ImageMeta meta{2, g_size, nullptr, TypeReal64, 0};
  const int status = g_ops->display("hook", &meta, nullptr, g_data->data(), nullptr, 0);
  std::fill(g_data->begin(), g_data->end(), 0.0);
  delete g_data;
  g_data = nullptr;
  std::printf("returned %x\n", status);
  std::fflush(stdout);
  if (status != 0) {
    gtk_main_quit();
  } else {
    g_timeout_add(50, WatchWindows, nullptr);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const auto *d = static_cast<const ModuleDescriptor *>(dlsym(module, "ViewhookModule"));
  if (!d || !d->init) return 2;
  const std::string mode = argv[2];
  if (mode == "noops") {
    std::printf("%x\n", d->init(nullptr));
    return 0;
  }
  if (d->init(static_cast<void *>(&g_ops)) != 0 || !g_ops || !g_ops->display) return 2;

  if (mode == "bad") {
    uint64_t zero[2] = {kW, 0};
    const std::vector<double> v = Gradient();
    const ImageMeta good{2, g_size, nullptr, TypeReal64, 0};
    const ImageMeta cases[] = {
        {0, g_size, nullptr, TypeReal64, 0}, {4, g_size, nullptr, TypeReal64, 0},
        {2, nullptr, nullptr, TypeReal64, 0}, {2, zero, nullptr, TypeReal64, 0},
        {2, g_size, nullptr, 0x501002, 0},
    };
    for (const ImageMeta &m : cases) std::printf("%x\n", g_ops->display("t", &m, nullptr, v.data(), nullptr, 0));
    std::printf("%x\n", g_ops->display("t", nullptr, nullptr, v.data(), nullptr, 0));
    std::printf("%x\n", g_ops->display("t", &good, nullptr, nullptr, nullptr, 0));
    // Right in every way: what remains is the display.
    std::printf("%x\n", g_ops->display("t", &good, nullptr, v.data(), nullptr, 0));
    return 0;
  }
  if (mode == "show") {
    const std::vector<double> v = Gradient();
    ImageMeta meta{2, g_size, nullptr, TypeReal64, 0};
    const int status = g_ops->display("hook", &meta, nullptr, v.data(), nullptr, 0);
    std::printf("status %x\n", status);
    return status == 0 ? 0 : 1;
  }
  if (mode == "loop") {
    if (!gtk_init_check(&argc, &argv)) return 2;
    g_data = new std::vector<double>(Gradient());
    g_idle_add(ShowFromLoop, nullptr);
    gtk_main();
    return 0;
  }
  return 2;
}
