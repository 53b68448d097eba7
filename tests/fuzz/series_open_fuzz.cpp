// Series parameters: a parameter file naming a tilt file and a stack, opened
// as the alignment and the reconstruction open a series, then every image
// resampled into a small window and extracted. The input holds the three
// files one after the other, separated by lines "----": the parameter set
// (its "tiltseries" section), the tilt file "s.tlt" and the image file
// "stack.img". A crash, a sanitizer report or a leak is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "y7/anglefile.h"
#include "y7/imageio.h"
#include "y7/recipe.h"
#include "y7/reconio.h"
#include "y7/reconseries.h"

namespace {

// The three files are written into a directory of this process's own, which
// becomes the working directory: the names in the files are relative.
bool Init() {
  y7::fuzz::InitModules({&BaseModule, &ParseModule, &MatModule, &StringParseModule, &StringTableModule,
                         &RecipeModule, &AnglefileModule, &ImageioModule, &TomometaModule, &TomoseriesModule});
  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/y7fuzz-series-XXXXXX";
  if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) std::abort();
  y7::fuzz::RemoveAtExit(dir);
  return true;
}

void Put(const char *name, std::string_view bytes) {
  FILE *f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// Cuts the next part off input at a line "----".
std::string_view Next(std::string_view &input) {
  constexpr std::string_view kSeparator = "\n----\n";
  const size_t at = input.find(kSeparator);
  const std::string_view part = input.substr(0, at);
  input = at == std::string_view::npos ? std::string_view() : input.substr(at + kSeparator.size());
  return part;
}

void Exercise(const Tomoseries *s) {
  constexpr uint64_t kW = 6, kH = 5;
  TomowindowImage win{{kW, kH}, kW * kH, {}};
  std::vector<float> out(kW * kH);
  const double t[6] = {1, 0.25, -0.25, 1, 2.5, 1.5};
  const uint64_t n = s->tilt->nimages;
  for (uint64_t i = 0; i < n && i < 8; ++i) {
    MinmaxmeanStat stats{};
    TomoseriesResample(s, &win, i, t, out.data(), &stats, 1 + i % 2);
    const TomoseriesExtractCtx ctx{{0, 0, 0}, 0.5};
    float *fields = nullptr;
    double origin[2];
    uint64_t shift[2], extra[2], count = 0;
    if (TomoseriesExtract(s, &ctx, i, &fields, origin, nullptr, shift, extra, &count) == 0) std::free(fields);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Init();
  (void)ready;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  Put("series.param", Next(input));
  Put("s.tlt", Next(input));
  Put("stack.img", input);
  if (Recipe *set = RecipeParse("series.param")) {
    TomoseriesParam param{};
    if (RecipeSet(set, "tiltseries", nullptr) == 0 && TomoseriesGetParam(set, nullptr, &param) == 0) {
      if (Tomoseries *s = TomoseriesOpen(0, &param)) {
        Exercise(s);
        TomoseriesDestroy(s);
      }
    }
    TomoseriesParamFinal(&param);
    RecipeDestroy(set);
  }
  y7::fuzz::EndInput();
  return 0;
}
