// seriesreg: interactive alignment of the images of a tilt series.
//
//   seriesreg [-log] [-zoom n] [-r min max] [-a axis] [-params] [-tlt file] paramfile
//
// Opens the series of the parameter file, shows the axis reference image and
// its nearest neighbour, and runs until the window is closed. With -tlt the
// series is made anew, and its series file written once the options, the
// axis, the display and the window have passed: a start that fails writes
// no file.
#include <cstdint>
#include <iterator>

#include "seriesreg_ui.h"
#include "y7/anglefile.h"
#include "y7/core.h"
#include "y7/fourierop.h"
#include "y7/graph.h"
#include "y7/guigtk.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/options.h"
#include "y7/nmmin.h"
#include "y7/recipe.h"
#include "y7/reciperead.h"
#include "y7/tomogeom.h"
#include "y7/tomotransfer.h"
#include "y7/reconalign.h"
#include "y7/reconio.h"
#include "y7/reconseries.h"

namespace {

constexpr char kProgram[] = "seriesreg";
constexpr char kVersion[] = "2.3.247";
constexpr char kBuildTag[] = "sreg23";

struct Options {
  uint64_t log = 0;
  uint64_t zoom_count = 0;
  int64_t zoom = 1;
  uint64_t r_count = 0;
  double r[2] = {0, 0};
  uint64_t a_count = 0;
  uint64_t a = 0;
  uint64_t params = 0;
  uint64_t tlt_count = 0;
  char *tlt = nullptr;
  char *file = nullptr;
} g_options;

OptionsEntry g_table[] = {
    {&g_options.log, nullptr, nullptr, nullptr, "[ log ]"},
    {&g_options.zoom_count, &g_options.zoom, nullptr, nullptr, "[ zoom Index[1..] ]"},
    {&g_options.r_count, g_options.r, nullptr, nullptr, "[ r [2] Coord<     "},
    {&g_options.a_count, &g_options.a, nullptr, nullptr, "[ a Size ]"},
    {&g_options.params, nullptr, nullptr, nullptr, "[ params ]"},
    {&g_options.tlt_count, &g_options.tlt, nullptr, nullptr, "[ tlt String ]"},
    {nullptr, &g_options.file, nullptr, nullptr, "  ARG String  "},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This program's copy of the options module carries its own version.
const ModuleDescriptor kOptionsModule = {"options", "2.4.1384", CoreNotice, OptionsModule.builddate,
                                         OptionsModuleInit, nullptr, nullptr};

const ModuleDescriptor *const kModules[] = {
    &GuigtkModule,     &GraphModule,        &PolarModule,        &kOptionsModule,     &DudarizedModule,
    &NMminModule,      &TomorefModule,      &TomotransferModule, &ThreadModule,       &TomoimageModule,
    &TomodiagnModule,  &TomowindowModule,   &WindowFourierModule, &FourierModule,     &ImageMaskModule,
    &ImageArrayModule, &TomoseriesModule,   &RecipeReadModule,   &WindowModule,       &LinearModule,
    &TransformModule,  &CcfModule,          &RecipeModule,       &StringTableModule,  &TomodataModule,
    &TransfModule,     &SampleModule,       &PreprocModule,      &SpatialModule,      &MaskModule,
    &ConvolModule,     &TransferModule,     &TomocacheModule,    &TomometaModule,     &Y7ioModule,
    &HeapProcModule,   &HeapModule,         &TomofileModule,     &StringsModule,      &ImageioModule,
    &QZWioModule,      &StringFormatModule, &FileioModule,       &IOModule,           &ChecksumModule,
    &ImageioExtraModule, &Y7dataModule,     &StatisticsModule,   &ImageModule,        &ArrayModule,
    &TomogeomModule,   &AnglefileModule,    &StringParseModule,  &MatModule,          &ParseModule,
    &BaseModule,
};
static_assert(std::size(kModules) == 56);

int OptionsCallback(void **record) {
  if (OptionsParse(g_table) != 0) return OptionsUsage(g_table);
  *record = &g_options;
  return 0;
}

// The axis the options choose for the series; 0x117 pushed when it has none.
uint32_t ChooseAxis(const TomoGUISeries &series, uint64_t *axis) {
  const uint64_t naxes = series.tomoseries->tilt->naxes;
  if (naxes <= 1) {
    if (g_options.a_count && g_options.a != 0) return ExceptionPushMsg(0x117, "invalid axis", nullptr);
    *axis = 0;
    return 0;
  }
  if (!g_options.a_count) {
    *axis = UINT64_MAX;
    return ExceptionPushMsg(0x117, "multiple axes not yet implemented", nullptr);
  }
  *axis = g_options.a;
  if (g_options.a >= naxes) return ExceptionPushMsg(0x117, "invalid axis", nullptr);
  return 0;
}

TomoGUISeries g_series;
TomoGUIState g_state;

// A start that fails changes no file: the series is closed without writing
// what is pending (a series made anew from -tlt, references chosen at open).
int FailedStart() {
  if (g_series.tomoseries != nullptr) TomoseriesDiscard(g_series.tomoseries);
  TomoGUIfinal(&g_series);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  void *record = nullptr;
  if (CoreInit(kProgram, y7::ModuleChain<kModules>(), OptionsCallback, 0, &record) != 0) return 1;

  g_series = TomoGUISeries{};
  g_series.paramlog = static_cast<uint8_t>(g_options.params);
  if (TomoGUIopen(g_options.file, g_options.tlt_count ? g_options.tlt : nullptr, &g_series) != 0) return 1;

  g_state = TomoGUIState{};
  g_state.zoom = g_options.zoom_count ? g_options.zoom : 1;
  g_state.series = &g_series;
  g_state.ref = &g_series.refview;
  g_state.img = &g_series.imgview;
  if (g_options.r_count) {
    g_state.flags |= TomoGUIRange;
    g_state.rangemin = g_options.r[0];
    g_state.rangemax = g_options.r[1];
  }
  if (ChooseAxis(g_series, &g_series.axis) != 0) return FailedStart();
  g_state.log = static_cast<uint8_t>(g_options.log);

  if (GuigtkInit() != 0) return FailedStart();
  if (TomoGUIsetup(&g_state) != 0) return FailedStart();
  // Every check has passed: a series made anew from -tlt is written now.
  if (g_options.tlt_count && TomoGUIwriteNew(&g_series) != 0) return FailedStart();
  TomoGUIopenNotesShow();
  gtk_main();
  return 0;
}
