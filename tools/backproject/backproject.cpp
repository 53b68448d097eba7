// backproject: drives the series-map library for tests and benchmarks. Opens
// the series of the parameter file's "tiltseries" section and writes the map
// of its "map" section, to <output> when given (format from the name), else
// to the series' "<outbase>_bck". With -t the times of the projections'
// extraction and weighting, of the summing and of the closing go to
// standard error, each as wall and processor seconds, and the summing again
// with the processor seconds of the calling thread alone ("sum thread").
// With -m as well, the map is summed in memory and not written: the
// summing's time without the file's.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "y7/anglefile.h"
#include "y7/array.h"
#include "y7/backproject.h"
#include "y7/cleanup.h"
#include "y7/core.h"
#include "y7/fourier.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/recipe.h"
#include "y7/recipemsg.h"
#include "y7/reciperead.h"
#include "y7/reconio.h"
#include "y7/reconmap.h"
#include "y7/reconseries.h"
#include "y7/samefile.h"
#include "y7/tomogeom.h"
#include "y7/tomotransfer.h"

namespace {

constexpr char kProgram[] = "backproject";
constexpr char kVersion[] = "1.0.0";
constexpr char kBuildTag[] = "y7tomo";

// The module chain, dependents first and the base module last.
constexpr const ModuleDescriptor *kChain[] = {
    &TomoseriesmapModule, &TomomapModule, &FourierModule, &TomotransferModule, &TomoseriesModule,
    &RecipeReadModule, &RecipeModule, &StringTableModule, &TomodataModule, &TomocacheModule, &TomometaModule,
    &Y7ioModule, &HeapProcModule, &HeapModule, &TomofileModule, &StringsModule, &ImageioModule, &QZWioModule,
    &StringFormatModule, &FileioModule, &IOModule, &ChecksumModule, &ImageioExtraModule, &Y7dataModule,
    &StatisticsModule, &ImageModule, &ArrayModule, &TomogeomModule, &AnglefileModule, &StringParseModule,
    &MatModule, &ParseModule, &BaseModule};

int Usage() {
  std::fputs("usage: backproject [-t] [-m] <parameter file> [<output>]\n", stderr);
  return 1;
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall and processor time since a start, the latter summed over threads,
// and the processor time of this thread alone.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double thread = ThreadSeconds();
};

void Print(const char *what, const Clock &since, bool thread = false) {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - since.wall).count();
  const double cpu = static_cast<double>(std::clock() - since.cpu) / CLOCKS_PER_SEC;
  std::fprintf(stderr, "%s %.3f %.3f s\n", what, wall, cpu);
  if (thread) std::fprintf(stderr, "%s thread %.3f %.3f s\n", what, wall, ThreadSeconds() - since.thread);
}

// The threads that weighted the map; under an address-space limit, the
// limits that hold its work on one thread, on those and on one more.
void PrintThreads(const Tomomap *map) {
  TomomapThreads t{};
  if (TomomapGetThreads(map, &t) != 0) return;
  std::fprintf(stderr, "threads %llu", static_cast<unsigned long long>(t.threads));
  if (t.limit_one != 0) {
    std::fprintf(stderr, " (address space: 1 thread %llu bytes", static_cast<unsigned long long>(t.limit_one));
    if (t.threads > 1) std::fprintf(stderr, ", %llu threads %llu bytes", static_cast<unsigned long long>(t.threads),
                                    static_cast<unsigned long long>(t.limit_used));
    if (t.limit_more != 0)
      std::fprintf(stderr, ", %llu threads %llu bytes", static_cast<unsigned long long>(t.threads + 1),
                   static_cast<unsigned long long>(t.limit_more));
    std::fputc(')', stderr);
  }
  std::fputc('\n', stderr);
}

// The map through the library's steps, each timed: to a file, or in
// memory and then dropped.
uint32_t Timed(const char *output, Tomoseries *series, const TomoseriesmapParam *p, bool memory) {
  Clock t0;
  uint32_t checked = 0;
  if (memory) {
    checked = TomocompCheckMem(p);
  } else {
    char *name = output && *output ? nullptr : TomoseriesOutName(series, "_bck");
    checked = TomocompCheckFile(output, nullptr, name, p);
    std::free(name);
  }
  if (checked != 0) return checked;
  // The weighting counts the block of a map in memory beside the weighted
  // projections.
  TomoseriesmapParam weighted = *p;
  if (memory) weighted.flags |= TomoseriesmapInMemory;
  Tomomap *map = TomoseriesmapCreate(series, &weighted);
  if (!map) return ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_TOMOSERIESMAP);
  Print("extract+weight", t0);
  PrintThreads(map);
  Tomocomp *comp = memory ? TomocompBeginMem(map, p) : TomocompBeginFile(output, nullptr, map, p);
  if (!comp) {
    TomomapDestroy(map);
    return ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_TOMOSERIESMAP);
  }
  Clock t1;
  const uint32_t status = TomobackprojSum(comp);
  // With one summing thread the summing runs on this one, and a file's
  // pieces are written by a thread of their own: this thread's time is
  // that of the summing alone.
  Print("sum", t1, true);
  Clock t2;
  uint32_t result = 0;
  if (memory) {
    TomomapImage *image = TomocompEndMem(comp, status);
    result = image ? 0 : (ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_TOMOSERIESMAP));
    TomomapImageFree(image);
  } else {
    result = TomocompEndFile(comp, status);
  }
  Print("close", t2);
  TomomapDestroy(map);
  // Peak resident memory of this program (not of the process it came from),
  // and its peak address space, which an address-space limit bounds.
  if (std::FILE *f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    std::string peak, space;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) peak = line + 6;
      if (std::strncmp(line, "VmPeak:", 7) == 0) space = line + 7;
    }
    std::fclose(f);
    std::fprintf(stderr, "peak %speak address space %s", peak.c_str(), space.c_str());
  }
  return result;
}

// A refusal that the map's size causes names the parameter and the file.
void NameMapSize(const char *paramfile) {
  ExceptionAppend(", map.size");
  y7::recon::NameFile(paramfile);
}

// A map type that the output's format does not store is the parameter
// file's error: said with the parameter and its line (0: not given).
void NameMapType(uint64_t line, const char *paramfile) {
  ExceptionAppend(line ? (", map.type, line " + std::to_string(line)).c_str() : ", map.type (\"real32\" unless given)");
  y7::recon::NameFile(paramfile);
}

// A map sampling other than the series' is the parameter file's error: said
// with both values and the file. True when pushed.
bool SamplingDiffers(const Tomoseries *series, const TomoseriesmapParam &p, const char *paramfile) {
  if (!(p.sampling > 0) || p.sampling == series->sampling) return false;
  const std::string what = "map sampling " + y7::recon::ValueText(p.sampling) + " differs from the series' " +
                           y7::recon::ValueText(series->sampling) + " (the sampling of tiltseries)";
  y7::recon::PushForFile(E_RECIPEREAD_VAL, what.c_str(), paramfile);
  return true;
}

// A selection that leaves no image of the series is the parameter file's
// error: said with the parameters and the file before any work. True when
// pushed.
bool NoImageSelected(const Tomoseries *series, const TomoseriesmapParam &p, const char *paramfile) {
  for (uint64_t k = 0; k < series->tilt->nimages; ++k) {
    const uint64_t number = series->tilt->images[k].number;
    if (SelectExclude(series->select, series->exclude, number) && SelectExclude(p.select, p.exclude, number))
      return false;
  }
  const std::string what = "select and exclude of tiltseries and map leave none of the " +
                           std::to_string(series->tilt->nimages) + " images";
  y7::recon::PushForFile(E_RECIPEREAD_VAL, what.c_str(), paramfile);
  return true;
}

// An output that is a file the run reads would be written over it: the
// parameter file, the series file, the raw tilt file, or, once the series
// is open, an image file of the series. Compared by identity, so that a
// link or another hard link's name is caught too; said with both roles
// before any work. True when pushed.
bool OutputIsAnInput(const std::string &output, const char *paramfile, const TomoseriesParam &sparam,
                     const Tomoseries *series) {
  const std::optional<y7::io::FileIdentity> out = y7::io::IdentityOf(output.c_str());
  if (!out) return false;
  struct Input {
    const char *role;
    std::string name;
    const char *tail = "";
  };
  const char *outbase = series ? series->outbase : sparam.outbase;
  std::vector<Input> inputs{{"the parameter file ", paramfile},
                            {"the series file ", outbase ? std::string(outbase) + ".tlt" : ""},
                            {"the raw tilt file ", sparam.tiltfile ? sparam.tiltfile : ""}};
  const Anglefile *t = series ? series->tilt : nullptr;
  for (uint64_t f = 0; t && f < t->nfiles; ++f)
    inputs.push_back({"the image file ", t->pool + t->files[f].name, " of the series"});
  for (const Input &in : inputs) {
    if (y7::io::IdentityOf(in.name.c_str()) != out) continue;
    ExceptionPushMsg(E_CORE_TEXT, "output file is an input file: the map ", output.c_str(), " is ", in.role,
                     in.name.c_str(), in.tail, nullptr);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  if (CoreInit(kProgram, y7::ModuleChain<kChain>(), nullptr, 0, nullptr) != 0) return 1;

  int first = 1;
  bool timed = false, memory = false;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != 0; ++first) {
    if (std::strcmp(argv[first], "-t") == 0)
      timed = true;
    else if (std::strcmp(argv[first], "-m") == 0)
      memory = true;
    else
      return Usage();
  }
  // A map kept in memory is only timed, and not written anywhere.
  if (argc - first < 1 || argc - first > (memory ? 1 : 2) || (memory && !timed)) return Usage();
  const char *paramfile = argv[first];
  const char *output = argc - first == 2 ? argv[first + 1] : nullptr;
  // The map is the run's result: once it has its name, a signal no longer
  // makes the run a failure.
  if (!memory) y7::io::LastChangeAhead();

  Recipe *set = RecipeParse(paramfile);
  if (!set) {
    if (ExceptionGet(1) == 0) ExceptionPush(E_CORE_NOTPOSSIBLE);
    return 1;
  }
  RecipeWarnUnknown(set, paramfile);
  // The readers of the sections name the parameter and section; the file is
  // the program's to name.
  TomoseriesParam sparam{};
  const y7::recon::ErrorMark mark;
  if (TomoseriesGetParam(set, "tiltseries", &sparam) != 0) {
    y7::recon::NameFile(paramfile, mark);
    RecipeDestroy(set);
    return 1;
  }
  TomoseriesmapParam mparam{};
  const TomoseriesmapDefaults defaults{sparam.sampling, sparam.flags & TomoseriesBinning};
  if (TomoseriesmapGetParam(set, "map", &defaults, &mparam) != 0) {
    y7::recon::NameFile(paramfile, mark);
    TomoseriesParamFinal(&sparam);
    RecipeDestroy(set);
    return 1;
  }
  // The lines of the selections, for a warning once the series' images are known.
  using y7::recon::ParameterLine;
  const uint64_t select_lines[2] = {ParameterLine(set, "tiltseries.select"), ParameterLine(set, "map.select")};
  const uint64_t exclude_lines[2] = {ParameterLine(set, "tiltseries.exclude"), ParameterLine(set, "map.exclude")};
  const uint64_t type_line = ParameterLine(set, "map.type");
  RecipeDestroy(set);
  // What the map's size and the output refuse is refused before the series
  // is opened; a size that the numbers or the address space cannot hold is
  // said as the parameter of the file.
  const std::string defname = std::string(sparam.outbase ? sparam.outbase : "") + "_bck";
  const std::string mapname = output && *output ? output : defname;
  if (!memory && OutputIsAnInput(mapname, paramfile, sparam, nullptr)) {
    TomoseriesParamFinal(&sparam);
    TomoseriesmapParamFinal(&mparam);
    return 1;
  }
  if (const uint32_t checked =
          memory ? TomocompCheckMem(&mparam) : TomocompCheckFile(output, nullptr, defname.c_str(), &mparam)) {
    if (checked == E_CORE_OVERFLOW || checked == E_CORE_MEM || checked == E_IMAGEIO_SIZE) NameMapSize(paramfile);
    if (checked == E_IMAGEIO_TYPE) NameMapType(type_line, paramfile);
    TomoseriesParamFinal(&sparam);
    TomoseriesmapParamFinal(&mparam);
    return 1;
  }
  Tomoseries *series = TomoseriesOpen(0, &sparam);
  // Without a series file the open reads the tiltfile, which is looked for
  // from the working directory: a failed read says so.
  if (!series) y7::recon::NameTiltFileOfOpen(sparam.tiltfile, sparam.outbase, paramfile);
  // Every file the run reads is known once the series is open.
  const bool over_input = series && !memory && OutputIsAnInput(mapname, paramfile, sparam, series);
  TomoseriesParamFinal(&sparam);
  if (!series) {
    TomoseriesmapParamFinal(&mparam);
    if (ExceptionGet(1) == 0) ExceptionPush(E_CORE_NOTPOSSIBLE);
    return 1;
  }
  if (over_input || SamplingDiffers(series, mparam, paramfile) || NoImageSelected(series, mparam, paramfile)) {
    TomoseriesmapParamFinal(&mparam);
    TomoseriesDestroy(series);
    return 1;
  }
  // A selected or excluded number that is no image of the series is most
  // likely a typing error: said, and the map made as the lists say.
  RecipeWarnNoImage(series->tilt, series->select, "select", "tiltseries", select_lines[0], paramfile);
  RecipeWarnNoImage(series->tilt, series->exclude, "exclude", "tiltseries", exclude_lines[0], paramfile);
  RecipeWarnNoImage(series->tilt, mparam.select, "select", "map", select_lines[1], paramfile);
  RecipeWarnNoImage(series->tilt, mparam.exclude, "exclude", "map", exclude_lines[1], paramfile);
  const uint32_t status =
      timed ? Timed(output, series, &mparam, memory) : TomoseriesmapFile(output, nullptr, series, &mparam);
  // Weighted projections that no memory here holds: once the series' images
  // are known, still before any is weighted.
  if (status != 0 && ExceptionGet(1) == E_TOMOMAP_MEMORY) NameMapSize(paramfile);
  TomoseriesmapParamFinal(&mparam);
  TomoseriesDestroy(series);
  return status != 0 ? 1 : 0;
}
