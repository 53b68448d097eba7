// y7join: joins image files along their last axis, or stacks them along a
// new one (-dim), into one new image file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

ImageFile *gSrc;
ImageFile *gDst;

// Two required names and up to 4096 further ones, and the null entry that
// ends the list: the list has room for every name the option rows store;
// more than kMaxNames of them are refused as an option error.
constexpr size_t kNames = 2 + 4096 + 1;

struct JoinOptions {
  uint64_t dim;
  char *name[kNames];
  uint64_t countdim;
} gOpt;

int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.countdim, &gOpt.dim, nullptr, nullptr, "[ dim Size+ ] "},
    {nullptr, &gOpt.name[0], nullptr, &gMark, "  ARG String  "},
    {nullptr, &gOpt.name[1], nullptr, nullptr, "  ARG String  "},
    {nullptr, &gOpt.name[2], nullptr, nullptr, "[ ARG [..4096] String ]"},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &ImageFileModule, &OptionsModule,      &ImageioModule, &QZWioModule,      &StringFormatModule,
    &StringParseModule, &FileioModule,     &IOModule,      &ChecksumModule,   &ImageioExtraModule,
    &Y7dataModule,    &StatisticsModule,   &ImageModule,   &ArrayModule,      &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}, {"_dst", &gDst}};

const y7::tool::Program kProgram{
    "y7join", "1.2.1349", y7::tool::kToolTag, y7::tool::WindowGroup::none, nullptr, kRoles, kChain, kTable, nullptr,
    gOpt.name, y7::tool::kMaxNames};

// Copies the whole open input to the output from element position pos on;
// answers 0 and advances pos, or 1 with the error on the stack.
int JoinCopy(const ImageMeta &in, uint64_t &pos, std::span<unsigned char> buf) {
  const uint64_t elsize = TypeSize(in.type);
  uint64_t count;
  if (ArrayOffset(in.dim, in.size, elsize, &count)) return y7::tool::PushPath(gSrc, 0x210006), 1;
  const uint64_t chunk = buf.size() / elsize;
  for (uint64_t done = 0; done < count;) {
    const uint64_t e = std::min(chunk, count - done);
    if (ImageioRead(gSrc->io, done, e, buf.data()) || ImageioWrite(gDst->io, pos, e, buf.data())) return 1;
    done += e;
    pos += e;
  }
  return 0;
}

int Join() {
  uint64_t k = 0;
  while (gOpt.name[k]) ++k;
  const char *output = gOpt.name[k - 1];
  const uint64_t inputs = k - 1;

  ImageFileParamIn.capability = 0x83;
  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name[0], &in)) return 1;
  if (in.dim == 0 || (gOpt.countdim && gOpt.dim < in.dim)) return y7::tool::PushPath(gSrc, 0x210005), 1;
  if (y7::tool::CheckArrays(in)) return 1;
  const uint64_t indim = in.dim;
  const uint32_t type = in.type;
  const uint64_t elsize = TypeSize(type);
  const uint64_t D = gOpt.countdim ? gOpt.dim : indim;

  ImageMeta out{};
  if (ImageMetaAlloc(D, &out)) return 1;
  // Freed on every way out, the refusals too; the output keeps its own copy.
  struct Owned {
    ImageMeta &m;
    ~Owned() {
      free(m.size);
      free(m.low);
    }
  } owned{out};
  for (uint64_t i = 0; i < D; ++i) {
    out.size[i] = i < indim ? in.size[i] : 1;
    out.low[i] = i < indim ? in.low[i] : 0;
  }
  out.type = type;
  out.attr = in.attr;

  // The inputs are copied as they are stored, element runs that need not
  // follow the x-y planes: pieces that stay in the processor's cache.
  if (indim >= 2) {
    uint64_t t;
    if (__builtin_mul_overflow(elsize, in.size[0], &t) || __builtin_mul_overflow(t, in.size[1], &t))
      return y7::tool::PushPath(gSrc, 0x210006), 1;
  }
  const uint64_t bytes = std::max(y7::tool::kPieceBytes / elsize, uint64_t{1}) * elsize;
  // Not zeroed: every byte is read before it is written.
  std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[bytes]);
  if (!storage) return ExceptionPush(0x109), 1;
  const std::span<unsigned char> buf(storage.get(), bytes);

  ImageFileParamOut.capability = 0x83;
  if (ImageFileCreate(gDst, output, &out)) return 1;
  uint64_t N = out.size[D - 1];
  uint64_t pos = 0;
  if (JoinCopy(in, pos, buf)) return 1;

  for (uint64_t n = 1; n < inputs; ++n) {
    if (ImageFileClose(gSrc)) return 1;
    if (ImageFileOpenReadOnly(gSrc, gOpt.name[n], &in)) return 1;
    if (in.dim == 0 || in.dim != indim) return y7::tool::PushPath(gSrc, 0x210005), 1;
    if (y7::tool::CheckArrays(in)) return 1;
    // Element data are copied as they are stored: another type cannot join.
    if (in.type != type)
      return ImageioErrPath(gSrc->io, ExceptionPushMsg(E_CORE_TEXT, "image type does not match", nullptr)), 1;
    const uint64_t same = D == indim ? indim - 1 : indim;
    bool match = true;
    for (uint64_t i = 0; i < same; ++i) match = match && in.size[i] == out.size[i];
    if (!match)
      return ImageioErrPath(gSrc->io, ExceptionPushMsg(E_CORE_TEXT, "image size does not match", nullptr)), 1;
    if (__builtin_add_overflow(N, D == indim ? in.size[indim - 1] : 1, &N)) return y7::tool::PushPath(gSrc, 0x210006), 1;
    if (ImageioResize(gDst->io, N)) return 1;
    if (JoinCopy(in, pos, buf)) return 1;
  }
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Join();
}
