// y7view: shows an image file, or one section of a volume, in a display
// window.
//
//   y7view [-log] [-det] [-zoom f] [-r low high] [-pos z|x,y,z] file [second-file]
//
// The window closes with q or Escape; the space bar switches to the second
// file. The display itself (GTK, OpenGL, scaling) belongs to liby7gtk.
#include <array>
#include <cstdlib>

#include "viewoptions.h"
#include "y7/array.h"
#include "y7/core.h"
#include "y7/graph.h"
#include "y7/guigtk.h"
#include "y7/image.h"
#include "y7/imagefile.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/options.h"

namespace {

constexpr char kProgram[] = "y7view";
constexpr char kVersion[] = "2.0.247";
constexpr char kBuildTag[] = "y7view";

y7::view::ViewOptions g_options;
std::array<OptionsEntry, 8> g_table = y7::view::OptionTable(g_options);

const ModuleDescriptor *const kModules[] = {
    &ImageFileModule,   &OptionsModule,   &GuigtkDisplayModule, &TextioModule,       &StringsModule,
    &ImageioModule,     &QZWioModule,     &StringFormatModule,  &FileioModule,       &IOModule,
    &ChecksumModule,    &ImageioExtraModule, &Y7dataModule,     &StatisticsModule,   &ImageArrayModule,
    &ImageModule,       &ArrayModule,     &GuigtkModule,        &GraphModule,        &StringParseModule,
    &BaseModule,
};

int OptionsCallback(void **) {
  const int32_t status = OptionsParse(g_table.data());
  if (status != 0) OptionsUsage(g_table.data());
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  void *record = &g_options;
  if (CoreInit(kProgram, y7::ModuleChain<kModules>(), OptionsCallback, 0, &record) != 0) return 1;

  const DisplayParam param = y7::view::ViewDisplayParam(g_options, &ImageFileParamIn);
  GuigtkDisplayVersion = "y7view-2.0.247";
  const char *pos = g_options.pos_count ? g_options.pos : nullptr;
  const char *second = g_options.second_count ? g_options.second : nullptr;
  return GuigtkDisplayCreateFile(g_options.file, pos, second, &param) == 0 ? 0 : 1;
}
