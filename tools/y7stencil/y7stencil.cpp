// y7stencil: makes a new mask image: a shape stamped at every position of a
// position file into an image of ones, complemented unless -inv is given;
// optionally half-stored with a symmetry and in the Fourier layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

// Builds the mask in memory in one pass and writes it as a single section. The start-up in main
// takes the option table and the addresses of gWindow and gDst through kProgram, and Stencil
// relies on all of them being set. Stencil first prepares the shape, the positions and the output
// layout, and only then creates the file, so a failure in that preparation comes before there is
// any output. It then fills the image, applies the mask for each position, complements if needed,
// and keeps the file as its last step.
WindowOptions *gWindow;
ImageFile *gDst;

struct StencilOptions {
  // Holds the widths of either -mw or -md; the two can share it because gShape makes them exclude
  // each other.
  double m[3];
  double ms[3];
  int64_t mu;
  char *pos;
  char *output;
  uint64_t cyc, inv, f, as, ev, od, he, ah, mw, md, nms, nmu, npos;
} gOpt;

int32_t gSymmetry = OptionsRelConflict;
int32_t gShape = OptionsRelConflict;
int32_t gMark = 0;
// The order matters: Stencil takes index 0 as pixel and any other index as fract.
const char *const kUnits[] = {"pixel", "fract", nullptr};

const OptionsEntry kTable[] = {
    {&gOpt.cyc, nullptr, nullptr, nullptr, "[ cyc ]"},
    {&gOpt.inv, nullptr, nullptr, nullptr, "[ inv ]"},
    {&gOpt.f, nullptr, nullptr, nullptr, "[ f  ]"},
    {&gOpt.as, nullptr, nullptr, &gSymmetry, "[ as ]"},
    {&gOpt.ev, nullptr, nullptr, &gSymmetry, "[ ev ]"},
    {&gOpt.od, nullptr, nullptr, &gSymmetry, "[ od ]"},
    {&gOpt.he, nullptr, nullptr, &gSymmetry, "[ he ]"},
    {&gOpt.ah, nullptr, nullptr, &gSymmetry, "[ ah ]"},
    {&gOpt.mw, gOpt.m, &OptionsDim, &gShape, "[ mw [..3] Coord[0.0..] ]"},
    {&gOpt.md, gOpt.m, &OptionsDim, &gShape, "[ md [..3] Coord[0.0..] ]"},
    {&gOpt.nms, gOpt.ms, &OptionsDim, nullptr, "[ ms [..3] Coord[0.0..] ]"},
    {&gOpt.nmu, const_cast<char **>(kUnits), &gOpt.mu, nullptr, "[ mu Keyword ]"},
    {&gOpt.npos, &gOpt.pos, nullptr, &gMark, "[ pos String ]"},
    {nullptr, &gOpt.output, nullptr, nullptr, "  ARG String  "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &TextioModule,      &WindowOptionsModule, &ImageMaskModule, &MaskModule,        &ImageFileModule,
    &OptionsModule,     &ImageioModule,       &QZWioModule,     &StringFormatModule, &StringParseModule,
    &FileioModule,      &IOModule,            &ChecksumModule,  &ImageioExtraModule, &Y7dataModule,
    &StatisticsModule,  &ImageModule,         &ArrayModule,     &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_dst", &gDst}};

// The mask tool carries a build tag of its own.
const y7::tool::Program kProgram{
    "y7stencil", "1.3.1349", "y7mask", y7::tool::WindowGroup::required, &gWindow, kRoles, kChain, kTable, nullptr};

// Owns what the run allocates.
struct Held {
  RecipeMaskParam *mask = nullptr;
  double *list = nullptr;
  // The first entry is the layout of the output; the second is an intermediate step used only with
  // -f. An unused entry stays zero, and freeing its null pointers does nothing.
  ImageMeta laid[2] = {};
  ~Held() {
    std::free(mask);
    std::free(list);
    for (ImageMeta &m : laid) {
      std::free(m.size);
      std::free(m.low);
    }
  }
};

int Stencil() {
  const uint64_t D = OptionsDim;
  // The bound of 3 protects position and the option arrays, which have three elements each.
  if (D < 1 || D > 3) return ExceptionPush(0x210005), 1;
  Held held;
  // The mask is given this array once, and the loop below moves the shape only by rewriting it, so
  // it must stay in place as long as the mask is used.
  double position[3] = {0, 0, 0};
  uint32_t flags = 0x100;
  // The count is tested first because mu is 0 both for pixel and when -mu is absent.
  if (gOpt.nmu) flags = gOpt.mu == 0 ? 0x2100 : 0x3100;
  held.mask = MaskParamStd(nullptr, position, gOpt.mw || gOpt.md ? gOpt.m : nullptr, gOpt.nms ? gOpt.ms : nullptr,
                           gOpt.mw, gOpt.md, gOpt.nms, flags, 0, 0.0);
  if (!held.mask) return 1;

  // Without a position file one mask sits at index 0 on every axis.
  uint64_t count = 1;
  if (gOpt.npos) {
    void *list = nullptr;
    if (TextioImportList(gOpt.pos, StringParseReal64, D, &list, &count)) return 1;
    // Handed to held at once, so every later return frees it. An empty position file gives count
    // 0: nothing is stamped, and the result is all 0, or all 1 with -inv.
    held.list = static_cast<double *>(list);
  }

  uint32_t sym = 0;
  if (gOpt.ev) sym = 0x1002;
  if (gOpt.od) sym = 0x1006;
  if (gOpt.he) sym = 0x100A;
  if (gOpt.ah) sym = 0x100E;
  const uint32_t place = gWindow->countz ? 0x100 : gWindow->countc ? 0x200 : 0;
  // Borrows the arrays of the window options, so src is not freed; the copies made from it belong
  // to held.
  ImageMeta src{D, gWindow->size, gWindow->counto ? gWindow->origin : nullptr, TypeReal32, 0};
  if (!gOpt.f) {
    if (ImageMetaCopyAlloc(&src, &held.laid[0], sym | place)) return 1;
  } else {
    if (ImageMetaCopyAlloc(&src, &held.laid[1], sym)) return 1;
    // The Fourier layout is applied to the already halved image, which is why two copies are
    // needed. A 20 by 20 window with -he becomes 11 by 20 first and then starts at 0, -10, or at
    // 0, 0 with -z.
    if (ImageMetaCopyAlloc(&held.laid[1], &held.laid[0], gWindow->countz ? 0x2100 : 0x2200)) return 1;
  }
  const ImageMeta &out = held.laid[0];
  uint64_t n;
  // n counts elements, not bytes: a complex image has 2 * n floats.
  if (ArraySize(out.dim, out.size, TypeSize(out.type), &n)) return ExceptionPush(0x210006), 1;
  if (ImageFileCreate(gDst, gOpt.output, &out)) return 1;
  void *data = ImageioBeginWrite(gDst->io, 0, n);
  if (!data) return 1;

  const bool complex = out.type == TypeCmplx32;
  float *v = static_cast<float *>(data);
  const uint64_t values = complex ? 2 * n : n;
  // A complex element starts as 1 + 0i, so only the even floats are set to 1.
  for (uint64_t i = 0; i < values; ++i) v[i] = complex && (i & 1) ? 0.0f : 1.0f;
  for (uint64_t k = 0; k < count; ++k) {
    // Each position takes D consecutive doubles; in two dimensions the second starts at list[2].
    // Without a list the position stays at zero.
    if (held.list) std::memcpy(position, held.list + k * D, D * sizeof(double));
    if (uint32_t st = ImageMask(&out, data, nullptr, nullptr, held.mask)) return ExceptionPush(st), 1;
  }
  if (!gOpt.inv) {
    if (complex) {
      // Only the real part is complemented; 1 - 0 would turn the imaginary part into 1.
      for (uint64_t i = 0; i < n; ++i) v[2 * i] = 1 - v[2 * i], v[2 * i + 1] = 0;
    } else {
      for (uint64_t i = 0; i < n; ++i) v[i] = 1 - v[i];
    }
  }
  // The buffer goes back with the same offset and length it was requested with, and a failure here
  // returns before the file is kept.
  if (ImageioEndWrite(gDst->io, 0, n, data)) return 1;
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Stencil();
}
