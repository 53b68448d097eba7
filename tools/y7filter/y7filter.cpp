// y7filter: filters a window of an image section by section (minimum,
// maximum, mean, median or Gaussian, gradient, clipping, threshold, binary
// result; optionally within a mask) and writes the result as a new image.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/message.h"
#include "y7/preproc.h"
#include "y7/tool.h"

namespace {

// Null until y7::tool::Start fills it through kProgram; Filter dereferences it, so Start must have
// succeeded first.
WindowOptions *gWindow;
// Handles for the mask, the input and the output, reached by the start-up code through kRoles.
// gMsk is opened only with -msk, so each use of it in Filter is guarded by mskcount.
ImageFile *gMsk, *gSrc, *gDst;

// Filled from the command line through kTable. The *count members and the plain switches are zero
// when their option is absent. Test those and not the values: a bord of 0 that was given still
// selects a statistics window, which an absent one does not.
struct FilterOptions {
  uint64_t bord;
  // Kernel sizes, first axis first: "-m 5 3" is 5 along axis 0 and 3 along axis 1.
  uint64_t m[3];
  double clip[2];
  double thr[2];
  uint64_t grow;
  double r[3];
  char *msk;
  // The input name, then the optional output name, which is valid only when outcount is set.
  char *name[2];
  uint64_t log, clp, flt, grad, iter, bin, gauss, min, max, mean, med, mcount, bordcount, clipcount, thrcount,
      growcount, rcount, mskcount, outcount;
} gOpt;

// The filters exclude each other; bin needs clip or thr, msk needs m.
int32_t gFilter = OptionsRelConflict;
// Tied to kTable by address: bin points at element 0, while clip and thr both point at element 2,
// so that either one meets the need. A change of this layout has to be made in those entries too.
int32_t gBinNeeds[3] = {1, OptionsRelOneOf | 0x100, 0};
int32_t gMskNeeds[3] = {1, OptionsRelOneOf | 0x100, 0};
int32_t gMark = 0;

// The m and r entries both store their number of values in OptionsDim, which Filter then takes as
// the number of window axes. So "-m 3" on a plane filters each row alone, and "-m 3 3" filters the
// plane.
const OptionsEntry kTable[] = {
    {&gOpt.log, nullptr, nullptr, nullptr, "[ log <> ]"},
    {&gOpt.clp, nullptr, nullptr, nullptr, "[ clp ]"},
    {&gOpt.flt, nullptr, nullptr, nullptr, "[ flt ]"},
    {&gOpt.grad, nullptr, nullptr, nullptr, "[ grad ]"},
    {&gOpt.iter, nullptr, nullptr, nullptr, "[ iter ]"},
    {&gOpt.bin, nullptr, nullptr, gBinNeeds, "[ bin ]"},
    {&gOpt.gauss, nullptr, nullptr, &gFilter, "[ gauss ]"},
    {&gOpt.min, nullptr, nullptr, &gFilter, "[ min ]"},
    {&gOpt.max, nullptr, nullptr, &gFilter, "[ max ]"},
    {&gOpt.mean, nullptr, nullptr, &gFilter, "[ mean ]"},
    {&gOpt.med, nullptr, nullptr, &gFilter, "[ med ]"},
    {&gOpt.mcount, gOpt.m, &OptionsDim, &gMskNeeds[2], "[ m [..3] Size+ ]"},
    {&gOpt.clipcount, gOpt.clip, nullptr, &gBinNeeds[2], "[ clip [2] Coord+ ]"},
    {&gOpt.thrcount, gOpt.thr, nullptr, &gBinNeeds[2], "[ thr  [2] Coord < ]"},
    {&gOpt.growcount, &gOpt.grow, nullptr, nullptr, "[ grow [1] Size ]"},
    {&gOpt.bordcount, &gOpt.bord, nullptr, nullptr, "[ bord [1] Size ]"},
    {&gOpt.rcount, gOpt.r, &OptionsDim, nullptr, "[ r [..3] Coord+ ]"},
    {&gOpt.mskcount, &gOpt.msk, nullptr, gMskNeeds, "[ msk String ]"},
    {nullptr, &gOpt.name[0], nullptr, &gMark, "  ARG String  "},
    {&gOpt.outcount, &gOpt.name[1], nullptr, nullptr, "[ ARG String ]"},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &PreprocModule,     &SpatialModule,     &MaskModule,        &ConvolModule,  &TransferModule,
    &WindowOptionsModule, &ImageFileModule, &OptionsModule,     &ImageioModule, &QZWioModule,
    &StringFormatModule, &StringParseModule, &FileioModule,     &IOModule,      &ChecksumModule,
    &ImageioExtraModule, &Y7dataModule,     &StatisticsModule,  &ImageModule,   &ArrayModule,
    &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_msk", &gMsk}, {"_src", &gSrc}, {"_dst", &gDst}};

const y7::tool::Program kProgram{
    "y7filter", "1.2.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional, &gWindow, kRoles, kChain, kTable,
    nullptr};

// Without an output name: the input's name with "_flt" before its extension;
// like any new file it takes its format from that name unless -fmt names one.
std::string DefaultOutput(const std::string &in) {
  const size_t slash = in.find_last_of('/');
  const size_t dot = in.find_last_of('.');
  // The last dot counts as the start of an extension only if it lies in the file name and not in a
  // directory: "d/w.y7" gives "d/w_flt.y7", but "a.b/w" gives "a.b/w_flt". A name that begins with
  // its only dot, as in "d/.w", has no extension either.
  const size_t at = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? dot : in.size();
  return in.substr(0, at) + "_flt" + in.substr(at);
}

// The order of the tests matters: a binary result is uint8 even when a mean or gradient comes
// before it. Minimum, maximum, median and Gaussian keep the input type unless -flt asks for
// real32.
uint32_t OutputType(uint32_t in) {
  if (gOpt.bin) return TypeUint8;
  if (gOpt.flt || gOpt.mean || gOpt.grad) return TypeReal32;
  return in;
}

// Returns 0 on success and 1 on failure, which main passes on as the exit status. The window,
// border and mask are checked before the output is created, so refusing them leaves no new file
// behind.
int Filter() {
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name[0], &in)) return 1;
  if (in.dim < 1 || in.dim > 4) return y7::tool::PushPath(gSrc, E_IMAGEIO_DIM), 1;
  if (y7::tool::CheckArrays(in)) return 1;
  // Without a dimension from the options a section has all the axes of the image, but at most
  // three; a four-dimensional image is then filtered as a series of volumes.
  const uint64_t p = OptionsDim ? OptionsDim : std::min<uint64_t>(in.dim, 3);
  // The filters work on at most three window axes.
  if (p > 3) return y7::tool::PushPath(gSrc, E_IMAGEIO_DIM), 1;
  const uint64_t elsize = TypeSize(in.type);
  uint64_t n = 0;
  if (ArraySize(p, in.size, elsize, &n)) return y7::tool::PushPath(gSrc, E_IMAGEIO_SIZE), 1;
  y7::tool::Window win;
  if (y7::tool::SelectWindow(gSrc, in, *gWindow, p, false, gOpt.clp != 0, win)) return 1;

  uint64_t statorigin[3], statsize[3];
  // With b = 2 an axis of 5 elements passes (5 - 2 = 3 > 2) and keeps 1 element for the
  // statistics; an axis of 4 fails, since nothing would be left.
  if (gOpt.bordcount) {
    const uint64_t b = gOpt.bord;
    for (uint64_t i = 0; i < p; ++i) {
      // b < size and size - b > b: no 2·b that could wrap.
      if (!(b < win.size[i] && win.size[i] - b > b))
        return ExceptionPushMsg(E_CORE_TEXT, "invalid statistics window", nullptr), 1;
      // Counted from the start of the input section, like win.start, because Preproc is handed the
      // whole section and not a cut-out window.
      statorigin[i] = win.start[i] + b;
      statsize[i] = win.size[i] - 2 * b;
    }
  }

  if (gOpt.mskcount) {
    ImageMeta mm{};
    if (ImageFileOpenReadOnly(gMsk, gOpt.msk, &mm)) return 1;
    // The mask has to match the whole image and not the window, since the loop below reads it with
    // the same offset and length as the input.
    bool same = mm.dim == in.dim && mm.size;
    for (uint64_t i = 0; same && i < in.dim; ++i) same = mm.size[i] == in.size[i];
    if (!same) {
      ExceptionPushMsg(E_CORE_TEXT, "size does not match", nullptr);
      ImageioErrPath(gMsk->io, E_CORE_TEXT);
      return 1;
    }
  }
  const uint32_t masktype = gOpt.mskcount ? ImageioGetType(gMsk->io) : 0;

  const uint32_t outtype = OutputType(in.type);
  ImageMeta out{in.dim, win.size, win.origin, outtype, win.attr};
  std::string outname = gOpt.outcount ? gOpt.name[1] : DefaultOutput(gOpt.name[0]);
  if (ImageFileCreate(gDst, outname.c_str(), &out)) return 1;
  uint64_t total = 0;
  // The end of the loop below, in the same unit as pos; it covers the output window over all axes,
  // including those beyond p.
  if (ArrayOffset(in.dim, win.size, TypeSize(outtype), &total)) return y7::tool::PushPath(gDst, E_IMAGEIO_SIZE), 1;

  if (gOpt.log) {
    MessageStringBegin("file ", gOpt.name[0], nullptr);
    if (gOpt.mskcount) MessageStringPrint("; mask ", gOpt.msk, nullptr);
    MessageStringEnd("\n", nullptr);
  }

  RecipePreprocParam param{};
  // These five assign the flags and the later ones add to them, so the filter has to be chosen
  // first; moved down, it would wipe out the other flags. The gFilter relation lets at most one of
  // the five be set.
  if (gOpt.min) param.flags = RecipePreprocMin;
  if (gOpt.max) param.flags = RecipePreprocMax;
  if (gOpt.mean) param.flags = RecipePreprocMean;
  if (gOpt.med) param.flags = RecipePreprocMedian;
  if (gOpt.gauss) param.flags = RecipePreprocGauss;
  if (gOpt.log) param.flags |= RecipePreprocLogging;
  if (gOpt.bin) param.flags |= RecipePreprocBinary;
  if (gOpt.grad) param.flags |= RecipePreprocGradient;
  if (gOpt.iter) param.flags |= RecipePreprocIter;
  if (gOpt.mskcount) param.flags |= RecipePreprocMaskImage;
  // Stays null without -m, which leaves the kernel size to the library. The pointer refers to
  // gOpt, which outlives the calls.
  if (gOpt.mcount) param.kernel = gOpt.m;
  if (gOpt.rcount) param.radius = gOpt.r;
  if (gOpt.thrcount) {
    param.flags |= RecipePreprocThr;
    param.thr[0] = gOpt.thr[0];
    param.thr[1] = gOpt.thr[1];
  }
  if (gOpt.clipcount) {
    param.flags |= RecipePreprocClip;
    param.clip[0] = gOpt.clip[0];
    param.clip[1] = gOpt.clip[1];
  }
  if (gOpt.growcount) param.grow = gOpt.grow;

  // Only numbers the log lines: a fourth axis that starts at 5 and has 3 elements logs images 5, 6
  // and 7.
  int64_t section = in.dim >= 4 ? in.low[3] : 0;
  uint64_t inoff = 0;
  // The two offsets advance differently: pos by the window's share of a section, inoff by a full
  // input section. They agree only if the window covers the section, so neither can be derived
  // from the other by a plain copy.
  for (uint64_t pos = 0; pos < total; pos += win.count, inoff += n, ++section) {
    void *src = ImageioBeginRead(gSrc->io, inoff, n);
    if (!src) return 1;
    void *msk = nullptr;
    if (gOpt.mskcount && !(msk = ImageioBeginRead(gMsk->io, inoff, n))) return 1;
    void *dst = ImageioBeginWrite(gDst->io, pos, win.count);
    if (!dst) return 1;
    if (gOpt.log && in.dim == 4) {
      MessageFormatBegin("image %" PRId64 "\n", section);
      MessageStringEnd("", nullptr);
    }
    // PreprocBinary takes no output type; the file was already created as uint8 by OutputType. A
    // null statistics origin and size mean that no border was given, and the arrays are then unset
    // and must not be passed.
    const uint32_t st =
        gOpt.bin ? PreprocBinary(p, in.type, in.size, src, gOpt.bordcount ? statorigin : nullptr,
                                 gOpt.bordcount ? statsize : nullptr, win.start, win.size, dst, &param)
                 : Preproc(p, in.type, in.size, src, masktype, msk, gOpt.bordcount ? statorigin : nullptr,
                           gOpt.bordcount ? statsize : nullptr, outtype, win.start, win.size, dst, &param);
    // The filter functions return a status that has to be pushed here, whereas the I/O calls
    // around them are only tested for failure.
    if (st) return ExceptionPush(st), 1;
    if (ImageioEndWrite(gDst->io, pos, win.count, dst)) return 1;
    if (msk && ImageioEndRead(gMsk->io, inoff, n, msk)) return 1;
    if (ImageioEndRead(gSrc->io, inoff, n, src)) return 1;
  }
  // Reached only after the last section has been written; every error above returns without
  // keeping the output.
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Filter();
}
