// seriesreg model: align-all (translation, then rotation) and save movie
// over a whole series, time per image and peak memory. Run by hand:
//   cmake --build <dir> --target seriesreg_run_bench
//   <dir>/bench/seriesreg_run_bench [images [side]]     (default 121 2048)
// The series (a smooth field, each image moved and turned a little against
// its neighbour) is written to a temporary directory first: images x side^2
// x 4 bytes of disk.
#include <sys/resource.h>

#include <chrono>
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

// The steady clock cannot be set back during a run, so the difference is never negative.
double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is the highest resident size the process has reached, in KiB on Linux. It never falls,
// so each printed figure also covers everything that ran before it.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 121;
  const uint64_t side = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  // strtoull gives 0 for text that is not a number, so such arguments end here too. At least two
  // images are needed because the alignment times are divided by n - 1.
  if (n < 2 || side < 16) {
    std::fprintf(stderr, "usage: seriesreg_run_bench [images >= 2 [side >= 16]]\n");
    return 1;
  }
  for (const ModuleDescriptor *m :
       {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule, &TomoModule, &RecipeReadModule,
        &TomogeomModule, &TomotransferModule, &AnglefileModule, &TomoseriesModule, &TomometaModule,
        &TomowindowModule, &DudarizedModule, &WindowFourierModule, &PolarModule, &ImageioModule})
    m->init(nullptr);
  char tmpl[] = "/tmp/seriesreg_run_bench.XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Every file name from here on is relative to the new directory.
  std::filesystem::current_path(dir);
  {
    const double c = static_cast<double>(side) / 2;
    // One image is held at a time and reused for the whole stack. It is freed at the end of this
    // block, but its side * side * 4 bytes (16 MiB for 2048) still count in the peak reported
    // later.
    std::vector<float> image(side * side);
    uint64_t size[3] = {side, side, n};
    ImageMeta m{3, size, nullptr, TypeReal32, 0};
    ImageioParam param = ImageioParamDefault;
    Imageio *f = ImageioCreate("stack.img", &m, &param);
    if (f == nullptr) return ExceptionReport(nullptr), 1;
    std::string tlt = "TILT SERIES b\nAXIS TILT AZIMUTH 0\n";
    for (uint64_t k = 0; k < n; ++k) {
      const double t = static_cast<double>(k);
      // Shifts stay within 6 pixels and turns within 0.02 radians. Image 0 gets dx = 0, dy = 6, a
      // = 0; image 1 gets about dx = 5.95, dy = -4.00, a = 0.016.
      const double dx = 6 * std::sin(t * 1.7), dy = 6 * std::cos(t * 2.3), a = 0.02 * std::sin(t * 0.9);
      const double cs = std::cos(a), sn = std::sin(a);
      for (uint64_t y = 0; y < side; ++y)
        for (uint64_t x = 0; x < side; ++x) {
          const double u0 = static_cast<double>(x) - c - dx, v0 = static_cast<double>(y) - c - dy;
          // Maps the pixel back into the field, first undoing the shift and then the turn about
          // the centre, so the field's origin lands at (c + dx, c + dy).
          const double u = cs * u0 + sn * v0, v = -sn * u0 + cs * v0;
          image[y * side + x] = static_cast<float>(std::sin(u * 0.013) * std::cos(v * 0.021) +
                                                   std::sin((u + v) * 0.047) * 0.5 + std::cos((u - 2 * v) * 0.031) * 0.3);
        }
      // The offset counts elements, not bytes: with side 2048, image 1 starts at 4194304.
      if (ImageioWrite(f, k * side * side, side * side, image.data())) return ExceptionReport(nullptr), 1;
      char line[160];
      // Image numbers start at 1 but stack sections at 0, so k = 0 gives IMAGE 1 with
      // stack.img[0]. Tilt angles step by 0.01 around the middle image: 121 images run from -0.60
      // to 0.60.
      std::snprintf(line, sizeof line, "IMAGE %lu FILE stack.img[%lu] TILT ANGLE %.2f ORIGIN [%lu %lu]\n",
                    static_cast<unsigned long>(k + 1), static_cast<unsigned long>(k),
                    0.01 * (t - static_cast<double>(n / 2)), static_cast<unsigned long>(side / 2),
                    static_cast<unsigned long>(side / 2));
      tlt += line;
    }
    // The stack has to be closed before the series that refers to it is opened, and a failure here
    // ends the run like a failed write.
    if (ImageioClose(f)) return ExceptionReport(nullptr), 1;
    std::ofstream("s.tlt") << tlt << "END\n";
    std::ofstream("p.param") << "tiltseries {\n  tiltfile: \"s.tlt\"\n  window { size: {" << side << ", " << side
                             << "} }\n}\n";
  }
  TomoGUISeries series{};
  TomoGUIState st{};
  if (TomoGUIopen("p.param", nullptr, &series)) return ExceptionReport(nullptr), 1;
  st.series = &series;
  st.ref = &series.refview;
  st.img = &series.imgview;
  st.zoom = 1;
  if (TomoGUIresetViews(&st)) return ExceptionReport(nullptr), 1;
  std::printf("%lu images of %lu^2, window %lu^2; peak memory after open %ld KiB\n", static_cast<unsigned long>(n),
              static_cast<unsigned long>(side), static_cast<unsigned long>(side), PeakKiB());
  // One timed pass: its label, the alignment mode to set beforehand, and the operation, which
  // returns non-zero on failure.
  struct Run {
    const char *what;
    uint32_t mode;
    uint32_t (*op)(TomoGUIState *);
  };
  // The passes share one state and run in this order, so the rotation pass starts from what the
  // translation pass left, and the movie from the result of both.
  for (Run r : {Run{"align all, translation", TomoGUIAlignTranslate, TomoGUIalignShiftAll},
                Run{"align all, rotation", TomoGUIAlignRotate, TomoGUIalignRotateAll},
                Run{"save movie", TomoGUIAlignTranslate, TomoGUImovieSave}}) {
    st.alignmode = r.mode;
    const auto t0 = std::chrono::steady_clock::now();
    if (r.op(&st)) return ExceptionReport(nullptr), 1;
    const double s = Seconds(t0);
    // A series of n images has n - 1 neighbouring pairs, so the alignment passes are divided by
    // that and the movie by n: 120 and 121 for the default series.
    std::printf("%-24s %9.1f ms per image  (%.1f s)  peak memory %ld KiB\n", r.what,
                1000 * s / static_cast<double>(r.op == TomoGUImovieSave ? n : n - 1), s, PeakKiB());
  }
  TomoGUIfinal(&series);
  // Leaves the directory before it is removed, so the process is not left with a deleted working
  // directory.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
