// newseries: makes a new tilt series from a parameter file, optionally from a
// given tilt file, and writes its normalised tilt file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "y7/cleanup.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/array.h"
#include "y7/anglefile.h"
#include "y7/recipe.h"
#include "y7/recipemsg.h"
#include "y7/reciperead.h"
#include "y7/reconio.h"
#include "y7/reconseries.h"
#include "y7/tomogeom.h"

namespace {

constexpr char kProgram[] = "newseries";
constexpr char kVersion[] = "1.2.765";
constexpr char kBuildTag[] = "y7tomo";  // shared by the tomography programs

// The module chain, dependents first and the base module last.
constexpr const ModuleDescriptor *kChain[] = {
    &TomoseriesModule, &RecipeReadModule, &WindowModule, &LinearModule, &TransformModule, &CcfModule,
    &RecipeModule, &StringTableModule, &TomodataModule, &TransfModule, &SampleModule, &PreprocModule,
    &SpatialModule, &MaskModule, &ConvolModule, &TransferModule, &TomocacheModule, &TomometaModule,
    &Y7ioModule, &HeapProcModule, &HeapModule, &TomofileModule, &StringsModule, &ImageioModule,
    &QZWioModule, &StringFormatModule, &FileioModule, &IOModule, &ChecksumModule, &ImageioExtraModule,
    &Y7dataModule, &StatisticsModule, &ImageModule, &ArrayModule, &TomogeomModule, &AnglefileModule,
    &StringParseModule, &MatModule, &ParseModule, &BaseModule};

int Usage() {
  std::fputs("usage: newseries [-tlt <tiltfile>] <paramfile>\n", stderr);
  return 1;
}

// With -tlt the parameter file need not name a tilt file: the series is made
// from the given one, and a "tiltfile" parameter that is missing is set to
// it so that the series parameters read. 0, or the code pushed.
uint32_t NameTiltFile(Recipe *set, const char *tiltfile) {
  char *named = nullptr;
  const int st = RecipeReadScalarString(set, "tiltfile", &named);
  std::free(named);
  if (st != static_cast<int>(E_RECIPE_UNDEF)) return 0;  // given, or its error reported by the reader
  uint64_t *value = nullptr;
  int32_t count = 0;
  int ws = RecipeParseType(set, tiltfile, RecipeTypeString, &value, &count);
  if (ws == 0) ws = RecipeWrite(set, "tiltfile", RecipeTypeString, 0, nullptr, value);
  std::free(value);
  if (ws != 0) return y7::recon::PushForFile(static_cast<uint32_t>(ws), "tiltfile", tiltfile);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  if (CoreInit(kProgram, y7::ModuleChain<kChain>(), nullptr, 0, nullptr) != 0) return 1;

  const char *tiltfile = nullptr;
  const char *paramfile = nullptr;
  if (argc == 2) {
    paramfile = argv[1];
  } else if (argc == 4 && std::strcmp(argv[1], "-tlt") == 0) {
    tiltfile = argv[2];
    paramfile = argv[3];
  } else {
    return Usage();
  }
  // An option that is not -tlt (--help, -h) asks for the usage, not for a
  // file of that name.
  if (paramfile[0] == '-' && paramfile[1] != '\0') return Usage();

  Recipe *set = RecipeParse(paramfile);
  if (!set && ExceptionGet(1) != 0) return 1;
  RecipeWarnUnknown(set, paramfile);
  if (const int status = RecipeSet(set, "tiltseries", nullptr); status != 0) {
    y7::recon::PushSectionForFile(set, status, "tiltseries", paramfile);
    RecipeDestroy(set);
    return 1;
  }
  if (tiltfile && NameTiltFile(set, tiltfile) != 0) {
    RecipeDestroy(set);
    return 1;
  }
  TomoseriesParam param{};
  const y7::recon::ErrorMark mark;
  const uint32_t status = TomoseriesGetParam(set, nullptr, &param);
  RecipeDestroy(set);  // the parameter set is not needed for the series itself
  if (status != 0) {
    y7::recon::NameFile(paramfile, mark);
    TomoseriesParamFinal(&param);
    return 1;
  }
  // The series file is the run's result: once written, a signal no longer
  // makes the run a failure.
  y7::io::LastChangeAhead();
  Tomoseries *series = TomoseriesNew(tiltfile, 0, &param);
  if (!series && !tiltfile) y7::recon::NameTiltFile(param.tiltfile, paramfile);
  TomoseriesParamFinal(&param);
  if (!series) {
    // A failure always leaves its code; never close a series that was not made.
    if (ExceptionGet(1) == 0) ExceptionPush(E_CORE_NOTPOSSIBLE);
    return 1;
  }
  const uint32_t closed = TomoseriesClose(series);
  TomoseriesDestroy(series);
  return closed != 0 ? 1 : 0;
}
