// y7crop: copies a window of an image, clipped or cyclic, into a new image
// whose first indices are the window's origin.
#include <algorithm>
#include <cstdint>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

WindowOptions *gWindow;
ImageFile *gSrc;
ImageFile *gDst;

struct CropOptions {
  char *name[2];
  uint64_t cyc;
  uint64_t clp;
} gOpt;

int32_t gExclusive = OptionsRelConflict;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.cyc, nullptr, nullptr, &gExclusive, "[ cyc ]"},
    {&gOpt.clp, nullptr, nullptr, &gExclusive, "[ clp ]"},
    {nullptr, &gOpt.name[0], nullptr, &gMark, " ARG String "},
    {nullptr, &gOpt.name[1], nullptr, nullptr, " ARG String "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &WindowOptionsModule, &ImageFileModule, &OptionsModule,      &ImageioModule, &QZWioModule,
    &StringFormatModule,  &StringParseModule, &FileioModule,     &IOModule,      &ChecksumModule,
    &ImageioExtraModule,  &Y7dataModule,    &StatisticsModule,   &ImageModule,   &ArrayModule,
    &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}, {"_dst", &gDst}};

const y7::tool::Program kProgram{
    "y7crop", "0.5.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional, &gWindow, kRoles, kChain, kTable,
    nullptr};

int Crop() {
  const bool cyc = gOpt.cyc != 0;
  // A plain window is read by call, a window plane's span at a time (see
  // below): cheaper than faulting in the mapped source page by page. A
  // cyclic window goes back and forth within its lines and reads a mapped
  // source. An input mode asked for on the command line is kept.
  if (!cyc && ImageFileParamIn.capability == 0)
    ImageFileParamIn.capability = ImageioModeCall | ImageioModeBuf | ImageioModeStd;
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name[0], &in)) return 1;
  if (in.dim < 1 || in.dim > 4) return y7::tool::PushPath(gSrc, 0x210005), 1;
  // A source with an empty axis has no element that any window could take
  // (nor wrap round): refused as such before the window is placed, and
  // before any output.
  if (std::find(in.size, in.size + in.dim, uint64_t{0}) != in.size + in.dim)
    return y7::tool::PushPath(gSrc, E_IMAGE_EMPTY), 1;
  y7::tool::Window win;
  if (y7::tool::SelectWindow(gSrc, in, *gWindow, OptionsDim ? OptionsDim : in.dim, cyc, gOpt.clp != 0, win)) return 1;

  // Trailing axes of one element go unless the dimension count was asked for.
  uint64_t dim = in.dim;
  if (!gWindow->countdim)
    while (dim > 1 && win.size[dim - 1] == 1) --dim;
  ImageMeta out{dim, win.size, win.origin, in.type, win.attr};
  if (ImageFileCreate(gDst, gOpt.name[1], &out)) return 1;

  const uint64_t elsize = TypeSize(in.type);
  int st;
  if (gSrc->addr && gDst->addr) {
    st = (cyc ? ArrayCutCyc : ArrayCut)(in.dim, in.size, gSrc->addr, win.start, win.size, gDst->addr, elsize);
  } else if (gDst->addr) {
    y7::tool::Elements ctx{gSrc, gDst, 0};
    st = (cyc ? ArrayFnCutCyc : ArrayFnCut)(in.dim, in.size, win.start, win.size, elsize, elsize,
                                            y7::tool::ReadElements, nullptr, y7::tool::WriteElements, &ctx);
  } else {
    // The window's lines go to the file in large pieces; those of a plain
    // window come from the source a window plane at a time.
    y7::tool::BufferedElements ctx{};
    ctx.elements = {gSrc, gDst, 0};
    ctx.span = elsize * (in.dim >= 2 ? (win.size[1] - 1) * in.size[0] + win.size[0] : win.size[0]);
    st = (cyc ? ArrayFnCutCyc : ArrayFnCut)(in.dim, in.size, win.start, win.size, elsize, elsize,
                                            cyc ? y7::tool::ReadElements : y7::tool::ReadBuffered, nullptr,
                                            y7::tool::WriteBuffered, &ctx);
    if (!st) st = y7::tool::FlushBuffered(ctx, elsize);
  }
  if (st) return ExceptionPush(static_cast<uint32_t>(st)), 1;
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Crop();
}
