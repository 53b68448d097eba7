// seriesreg model on 2048^2 images: loading and resampling a view, one
// translation step (resample, transform, correlation, peak) and one rotation
// step (both views transformed, filtered, polar resampled, angular
// correlation). Run by hand:
//   cmake --build <dir> --target seriesreg_bench && <dir>/bench/seriesreg_bench
// and compare with bench/seriesreg_bench.py (numpy/scipy/skimage).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seriesreg.h"
#include "y7/exception.h"
#include "y7/fourierop.h"
#include "y7/imageio.h"
#include "y7/recipe.h"
#include "y7/reciperead.h"
#include "y7/reconio.h"
#include "y7/tomo.h"
#include "y7/tomogeom.h"
#include "y7/tomotransfer.h"

namespace {

// Edge of both images. The window size and the ORIGIN values (2048 / 2 = 1024) are written out as
// literals in the text files below and must change together with it.
constexpr uint64_t kN = 2048;

// Holds the series and the view state that all three benchmarks share. st points into series, so
// the object has to stay where it was built.
struct Fixture {
  TomoGUISeries series{};
  TomoGUIState st{};
  std::filesystem::path dir;

  Fixture() {
    for (const ModuleDescriptor *m :
         {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule, &TomoModule, &RecipeReadModule,
          &TomogeomModule, &TomotransferModule, &AnglefileModule, &TomoseriesModule, &TomometaModule,
          &TomowindowModule, &DudarizedModule, &WindowFourierModule, &PolarModule, &ImageioModule})
      m->init(nullptr);
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/seriesreg_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    // two images of a smooth random field, the second moved by (7.3, -4.6)
    std::vector<float> stack(kN * kN * 2);
    for (uint64_t k = 0; k < 2; ++k)
      for (uint64_t y = 0; y < kN; ++y)
        for (uint64_t x = 0; x < kN; ++x) {
          // Samples the same field at shifted coordinates: what lies at (100, 100) in image 0
          // appears at (107.3, 95.4) in image 1, since 107.3 - 7.3 = 100 and 95.4 + 4.6 = 100.
          const double u = static_cast<double>(x) - (k ? 7.3 : 0), v = static_cast<double>(y) + (k ? 4.6 : 0);
          stack[(k * kN + y) * kN + x] =
              static_cast<float>(std::sin(u * 0.013) * std::cos(v * 0.021) + std::sin((u + v) * 0.047) * 0.5 +
                                 std::cos((u - 2 * v) * 0.031) * 0.3);
        }
    uint64_t size[3] = {kN, kN, 2};
    ImageMeta m{3, size, nullptr, TypeReal32, 0};
    if (ImageioOut((dir / "stack.img").c_str(), &m, stack.data(), nullptr)) std::abort();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before TomoGUIopen needs it. The same holds for p.param.
    std::ofstream(dir / "s.tlt") << "TILT SERIES b\nAXIS TILT AZIMUTH 0\n"
                                    "IMAGE 1 FILE stack.img[0] TILT ANGLE 0 ORIGIN [1024 1024]\n"
                                    "IMAGE 2 FILE stack.img[1] TILT ANGLE 0 ORIGIN [1024 1024]\nEND\n";
    std::ofstream(dir / "p.param") << "tiltseries {\n  tiltfile: \"s.tlt\"\n  window { size: {2048, 2048} }\n}\n";
    // p.param is opened by a relative name below, so the working directory must change first.
    std::filesystem::current_path(dir);
    if (TomoGUIopen("p.param", nullptr, &series)) {
      ExceptionReport(nullptr);
      std::abort();
    }
    st.series = &series;
    st.ref = &series.refview;
    st.img = &series.imgview;
    st.zoom = 1;
    // Image 0 becomes the reference and image 1 the moving view; the alignment steps need both in
    // place.
    if (TomoGUIloadRef(&st, 0) || TomoGUIloadImage(&st, 1)) std::abort();
  }
  ~Fixture() {
    TomoGUIfinal(&series);
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call by whichever benchmark runs first, and destroyed at program exit. The
// benchmarks call it ahead of their timing loops, so writing and opening the series is not
// measured.
Fixture &F() {
  static Fixture f;
  return f;
}

void BM_ViewLoadResample(benchmark::State &state) {
  Fixture &f = F();
  for (auto _ : state) {
    if (TomoGUIloadImage(&f.st, 1)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(f.series.imgview.image[0]);
  }
}
BENCHMARK(BM_ViewLoadResample)->Unit(benchmark::kMillisecond);

void BM_TranslationStep(benchmark::State &state) {
  Fixture &f = F();
  for (auto _ : state) {
    f.series.imgview.transformed = 0;  // every step transforms the image again
    if (TomoGUIalignShift(&f.st)) state.SkipWithError("alignment failed");
  }
}
BENCHMARK(BM_TranslationStep)->Unit(benchmark::kMillisecond);

void BM_RotationStep(benchmark::State &state) {
  Fixture &f = F();
  // The state outlives this benchmark, so the mode is set before the loop and put back to
  // translation after it.
  f.st.alignmode = TomoGUIAlignRotate;
  for (auto _ : state) {
    if (TomoGUIalignRotate(&f.st)) state.SkipWithError("alignment failed");
  }
  f.st.alignmode = TomoGUIAlignTranslate;
}
BENCHMARK(BM_RotationStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
