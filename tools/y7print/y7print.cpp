// y7print: writes the values of an image window to standard output, one line
// per element: its coordinates, then its value by element type and mode.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

WindowOptions *gWindow;
ImageFile *gSrc;

struct PrintOptions {
  char *name;
  uint64_t cyc, clp, re, im, cmplx, mod;
} gOpt;

// Options that point to the same variable exclude each other: cyc against clp here, and the four
// value modes through gPart. Print relies on this and does not check for combinations itself.
int32_t gWindowKind = OptionsRelConflict;
int32_t gPart = OptionsRelConflict;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.cyc, nullptr, nullptr, &gWindowKind, "[ cyc ]"},
    {&gOpt.clp, nullptr, nullptr, &gWindowKind, "[ clp ]"},
    {&gOpt.re, nullptr, nullptr, &gPart, "[ re ]"},
    {&gOpt.im, nullptr, nullptr, &gPart, "[ im ]"},
    {&gOpt.cmplx, nullptr, nullptr, &gPart, "[ cmplx ]"},
    {&gOpt.mod, nullptr, nullptr, &gPart, "[ mod ]"},
    {nullptr, &gOpt.name, nullptr, &gMark, " ARG String "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &WindowOptionsModule, &ImageFileModule,  &OptionsModule,    &ImageioModule,      &QZWioModule,
    &StringFormatModule,  &StringParseModule, &FileioModule,     &IOModule,           &ChecksumModule,
    &ImageioExtraModule,  &Y7dataModule,     &StatisticsModule, &ImageModule,        &ArrayModule,
    &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}};

const y7::tool::Program kProgram{
    "y7print", "0.2.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional, &gWindow, kRoles, kChain, kTable,
    nullptr};

enum Mode { kNone = 0, kRe = 1, kIm = 2, kMod = 3, kCmplx = 4 };

// Print fills this by position, so the order of the fields must match its initialiser. size and
// origin describe the window, not the image, and point into Print's local window, which outlives
// the walk.
struct PrintContext {
  y7::tool::Elements elements;  // first: the read callback's context
  uint64_t dim;
  const uint64_t *size;
  const int64_t *origin;
  uint32_t type;
  uint32_t attr;
  int32_t mode;
};

// A real value in the mode's form; prec digits.
void Real(double v, int prec, int mode) {
  switch (mode) {
    case kIm: std::printf(" %.*g", prec, 0.0); break;
    case kMod: std::printf(" %.*g", prec, std::fabs(v)); break;
    case kCmplx: std::printf(" %.*g 0", prec, v); break;
    default: std::printf(" %.*g", prec, v); break;
  }
}

// Mirrors Real with the parts exchanged: re prints 0, and cmplx puts the 0 first. Only the form
// without a mode carries the suffix i, so -2 prints as -2i there and as 0 -2 with cmplx.
void Imag(double v, int prec, int mode) {
  switch (mode) {
    case kRe: std::printf(" %.*g", prec, 0.0); break;
    case kIm: std::printf(" %.*g", prec, v); break;
    case kMod: std::printf(" %.*g", prec, std::fabs(v)); break;
    case kCmplx: std::printf(" 0 %.*g", prec, v); break;
    default: std::printf(" %.*gi", prec, v); break;
  }
}

void Complex(double re, double im, int prec, int mode) {
  switch (mode) {
    case kRe: std::printf(" %.*g", prec, re); break;
    case kIm: std::printf(" %.*g", prec, im); break;
    case kMod: std::printf(" %.*g", prec, std::hypot(re, im)); break;
    case kCmplx: std::printf(" %.*g %.*g", prec, re, prec, im); break;
    // The plus flag forces a sign on the imaginary part, which joins the two numbers without a
    // separator: 1 and -2 give 1-2i, 0.5 and 0.25 give 0.5+0.25i.
    default: std::printf(" %.*g%+.*gi", prec, re, prec, im); break;
  }
}

// Copies the bytes instead of casting the pointer, so p needs no particular alignment and no
// aliasing rule is broken.
template <class T>
T At(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int PrintElement(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx) {
  const PrintContext &c = *static_cast<const PrintContext *>(ctx);
  const auto *bytes = static_cast<const unsigned char *>(buf);
  for (uint64_t j = 0; j < count; ++j) {
    // byteoff counts bytes within the window, so dividing by elsize gives the running element
    // number, from which the coordinates are peeled off with the first axis fastest. In a 2 x 2
    // window with origin (6, -1), element 3 gives 3 % 2 + 6 = 7, then 1 % 2 - 1 = 0.
    uint64_t index = byteoff / elsize + j;
    for (uint64_t i = 0; i < c.dim; ++i) {
      std::printf(" %" PRId64, static_cast<int64_t>(index % c.size[i]) + c.origin[i]);
      index /= c.size[i];
    }
    const unsigned char *p = bytes + j * elsize;
    // Integer and RGB types ignore the mode. Small integers are widened to match the printf
    // format, and real types print 6 digits in single and 16 in double precision.
    switch (c.type) {
      case TypeUint8: std::printf(" %u", unsigned{At<uint8_t>(p)}); break;
      case TypeUint16: std::printf(" %u", unsigned{At<uint16_t>(p)}); break;
      case TypeUint32: std::printf(" %u", At<uint32_t>(p)); break;
      case TypeUint64: std::printf(" %" PRIu64, At<uint64_t>(p)); break;
      case TypeInt8: std::printf(" %d", int{At<int8_t>(p)}); break;
      case TypeInt16: std::printf(" %d", int{At<int16_t>(p)}); break;
      case TypeInt32: std::printf(" %d", At<int32_t>(p)); break;
      case TypeInt64: std::printf(" %" PRId64, At<int64_t>(p)); break;
      case TypeRGB8: std::printf(" %u %u %u", unsigned{p[0]}, unsigned{p[1]}, unsigned{p[2]}); break;
      case TypeReal32: Real(At<float>(p), 6, c.mode); break;
      case TypeReal64: Real(At<double>(p), 16, c.mode); break;
      case TypeImag32: Imag(At<float>(p), 6, c.mode); break;
      case TypeImag64: Imag(At<double>(p), 16, c.mode); break;
      case TypeCmplx32: Complex(At<float>(p), At<float>(p + 4), 6, c.mode); break;
      case TypeCmplx64: Complex(At<double>(p), At<double>(p + 8), 16, c.mode); break;
      // A nonzero return reports the failure to Print as the walk's status; the coordinates of
      // this element are already written by then.
      default: return static_cast<int>(ExceptionPushMsg(E_CORE_TEXT, "invalid data type", nullptr));
    }
    std::putchar('\n');
  }
  return 0;
}

int Print() {
  ImageFileParamIn.capability = 0x83;
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name, &in)) return 1;
  if (in.dim < 1 || in.dim > 4) return y7::tool::PushPath(gSrc, 0x210005), 1;
  const bool cyc = gOpt.cyc != 0;
  y7::tool::Window win;
  // Without a dimension from the options the image's own is used.
  if (y7::tool::SelectWindow(gSrc, in, *gWindow, OptionsDim ? OptionsDim : in.dim, cyc, gOpt.clp != 0, win)) return 1;
  // At most one of these flags is set, so the order of the tests does not matter.
  int32_t mode = kNone;
  if (gOpt.re) mode = kRe;
  if (gOpt.im) mode = kIm;
  if (gOpt.mod) mode = kMod;
  if (gOpt.cmplx) mode = kCmplx;
  PrintContext ctx{{gSrc, nullptr, 0}, in.dim, win.size, win.origin, in.type, win.attr, mode};
  const uint64_t elsize = TypeSize(in.type);
  // Both walks take the same arguments, so only the function differs: the cyclic one wraps past
  // the ends of the image, the other needs a window inside it. No conversion step is passed, so
  // PrintElement gets the elements in the file's type.
  const int st = (cyc ? ArrayFnCutCyc : ArrayFnCut)(in.dim, in.size, win.start, win.size, elsize, elsize,
                                                    y7::tool::ReadElements, nullptr, PrintElement, &ctx);
  // Lines already printed stay printed, also when the walk failed.
  const uint32_t out = y7::tool::FinishStdout();
  if (st) {
    // The failing step may have recorded this code already; comparing first avoids entering it
    // twice.
    if (static_cast<uint32_t>(st) != ExceptionGet(1)) ExceptionPush(static_cast<uint32_t>(st));
    return 1;
  }
  return out ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Print();
}
