// y7unfold: expands an image stored half because of a symmetry (even, odd,
// hermitian, antihermitian) into the full array, in a new image file.
#include <cstdint>
#include <cstdlib>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

// kProgram and kRoles hand the addresses of these pointers to Start. Unfold dereferences them
// without a check, so it may run only after Start has succeeded.
WindowOptions *gWindow;
ImageFile *gSrc;
ImageFile *gDst;

struct UnfoldOptions {
  char *input;
  char *output;
  uint64_t as, ev, od, he, ah;
} gOpt;

// The five symmetry rows of kTable share this variable, which ties them into one group under the
// conflict relation.
int32_t gSymmetry = OptionsRelConflict;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.as, nullptr, nullptr, &gSymmetry, "[ as ]"},
    {&gOpt.ev, nullptr, nullptr, &gSymmetry, "[ ev ]"},
    {&gOpt.od, nullptr, nullptr, &gSymmetry, "[ od ]"},
    {&gOpt.he, nullptr, nullptr, &gSymmetry, "[ he ]"},
    {&gOpt.ah, nullptr, nullptr, &gSymmetry, "[ ah ]"},
    {nullptr, &gOpt.input, nullptr, &gMark, " ARG String "},
    {nullptr, &gOpt.output, nullptr, nullptr, " ARG String "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &WindowOptionsModule, &ImageArrayModule, &ImageFileModule, &OptionsModule,    &ImageioModule,
    &QZWioModule,         &StringFormatModule, &StringParseModule, &FileioModule, &IOModule,
    &ChecksumModule,      &ImageioExtraModule, &Y7dataModule,  &StatisticsModule, &ImageModule,
    &ArrayModule,         &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}, {"_dst", &gDst}};

const y7::tool::Program kProgram{
    "y7unfold", "0.2.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional, &gWindow, kRoles, kChain, kTable,
    nullptr};

// The message is pushed first and its result passed on with gSrc->io, so the source must already
// be open.
uint32_t Unimplemented() {
  return ImageioErrPath(gSrc->io, ExceptionPushMsg(E_CORE_TEXT, "unimplemented conversion", nullptr));
}

// The bits from 20 up must equal 2 exactly: 0x200008 passes, 0x300008 does not. TypeRGB8 is
// accepted by name.
bool Unsigned(uint32_t type) { return (type >> 20) == 0x2 || type == TypeRGB8; }

// Frees the two arrays ImageMetaCopyAlloc attaches to meta, on whichever return Unfold takes. meta
// starts zeroed, so an early return frees null, which does nothing. A copy of this struct would
// free the same arrays twice.
struct Arrays {
  ImageMeta meta{};
  ~Arrays() {
    std::free(meta.size);
    std::free(meta.low);
  }
};

int Unfold() {
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.input, &in)) return 1;
  // An OptionsDim of 0 accepts any nonzero dimension; with 3, a 2-D source is refused.
  if (in.dim == 0 || (OptionsDim && OptionsDim != in.dim)) return y7::tool::PushPath(gSrc, 0x210005), 1;
  if (y7::tool::CheckArrays(in)) return 1;
  if (gWindow->counts) return ExceptionPushMsg(E_CORE_TEXT, "invalid size option", nullptr), 1;
  // Only data stored half, from x index 0, can be expanded; odd kinds negate,
  // which unsigned data cannot hold. All refused before an output exists.
  if (!(in.attr & ImageAttrSym) || in.low[0] != 0) return Unimplemented(), 1;
  if ((in.attr & ImageAttrSymOdd) && Unsigned(in.type)) return y7::tool::PushPath(gSrc, 0x210009), 1;

  // The two flags combine freely: with both counts set the value is 0x1300, with neither 0x1000.
  const uint32_t layout = 0x1000 | (gWindow->countz ? 0x100 : 0) | (gWindow->countc ? 0x200 : 0);
  Arrays out;
  if (ImageMetaCopyAlloc(&in, &out.meta, layout)) return 1;
  if (out.meta.attr & (ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm)) return Unimplemented(), 1;
  // The origin must be replaced before ImageFileCreate, which is given this record.
  if (gWindow->counto)
    for (uint64_t i = 0; i < out.meta.dim; ++i) out.meta.low[i] = gWindow->origin[i];

  if (ImageFileCreate(gDst, gOpt.output, &out.meta)) return 1;
  void *src = ImageioBeginRead(gSrc->io, 0, 0);
  if (!src) return 1;
  void *dst = ImageioBeginWrite(gDst->io, 0, 0);
  if (!dst) return 1;
  // ImageExtend hands back a status, so it is pushed here before the run fails.
  if (uint32_t st = ImageExtend(&in, src, &out.meta, dst, 0)) return ExceptionPush(st), 1;
  if (ImageioEndWrite(gDst->io, 0, 0, dst) || ImageioEndRead(gSrc->io, 0, 0, src)) return 1;
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Unfold();
}
