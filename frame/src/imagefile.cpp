// The image-file module: handles built and freed by the core, the format and
// capability options of inputs and outputs, and open, create, mark and close
// through the image I/O library.
#include "y7/imagefile.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "y7/exception.h"
#include "y7/options.h"

static_assert(sizeof(ImageFile) == 32);

// Program data with weak defaults (zero until ImageFileParamInit runs).
extern "C" {
__attribute__((weak)) ImageioParam ImageFileParamIn = {0, nullptr, 0, 0};
__attribute__((weak)) ImageioParam ImageFileParamOut = {0, nullptr, 0, 0};
}

namespace {

const ExceptionRow kErrors[] = {{"E_IMAGEFILE", "internal error (imagefile)"}};

constexpr const char *kVersion = "2.4.1202";
constexpr const char *kBuildDate = "202412161200";
constexpr uint32_t kStateDel = 0x2;
// A code no module registers: marks the error stack while an attempt whose
// failure is not reported runs.
constexpr uint32_t kStackMark = E_IMAGEFILE + 0xff;

// The four format and capability options: not an option group, so the usage
// text does not list them.
uint64_t gCountFmtIn, gCountCapIn, gCountFmt, gCountCap;
const char *gFmtIn[1], *gCapIn[1], *gFmt[1], *gCap[1];

const OptionsEntry kTable[] = {
    {&gCountFmtIn, gFmtIn, nullptr, nullptr, "[ fmtin <> String ]"},
    {&gCountCapIn, gCapIn, nullptr, nullptr, "[ capin <> String ]"},
    {&gCountFmt, gFmt, nullptr, nullptr, "[ fmt   <> String ]"},
    {&gCountCap, gCap, nullptr, nullptr, "[ cap   <> String ]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills one parameter record from a format and a capability option.
int FillParam(ImageioParam &param, uint64_t fmtCount, const char *fmt, uint64_t capCount, const char *cap) {
  param = ImageioParamDefault;
  if (fmtCount) {
    const int r = ImageioFormatCheck(fmt);
    if (r) return static_cast<int>(ExceptionPush(static_cast<uint32_t>(r)));
    param.format = fmt;
  }
  if (capCount) {
    param.capability = ImageioCapCheck(cap);
    if (!param.capability) return static_cast<int>(ExceptionPush(E_IMAGEIO_CAP));
  }
  return 0;
}

// The common tail of open and create: the handle takes io, its path, state
// words and mapped address; any failure closes io again.
int Finish(ImageFile *h, const char *path, Imageio *io) {
  h->io = io;
  if (!io) {
    const uint32_t code = ExceptionGet(1);
    if (code) return static_cast<int>(code);
    // The library handed out nothing and said nothing: still a failure.
    if (path) return static_cast<int>(ExceptionPushMsg(E_IMAGEFILE, ", ", path, nullptr));
    return static_cast<int>(ExceptionPush(E_IMAGEFILE));
  }
  ImageioInfo info{};
  int r = ImageioGetMeta(io, &info);
  if (r) {
    ImageioClose(io);
    h->io = nullptr;
    return r;
  }
  h->path = path;
  h->state = static_cast<int32_t>(info.state);
  h->info = static_cast<int32_t>(info.word);
  r = ImageioAddr(io, 0, 0, &h->addr);
  if (r) {
    ImageioClose(io);
    h->io = nullptr;
    h->addr = nullptr;
    return r;
  }
  return 0;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An update must never rewrite an existing file in another format than its
// own. A file that the named format opens read-only is of that format (its
// check is laxer than the detection's, and a file that only passes the laxer
// check may look like another format to the detection). Otherwise detect
// the file's format read-only and refuse a mismatch; a file that no format
// recognises by itself has no format of its own to protect, and the named
// format's own open reports why it refuses it.
int CheckUpdateFormat(const char *path, const ImageioParam &param) {
  ImageioParam probe = ImageioParamDefault;
  probe.word = param.word;
  probe.format = param.format;
  ImageMeta meta{};
  ExceptionPush(kStackMark);
  if (Imageio *named = ImageioOpenReadOnly(path, &meta, &probe)) {
    ExceptionPop();
    return ImageioClose(named);
  }
  while (ExceptionGet(1) != 0 && ExceptionPop() != kStackMark) {
  }
  probe.format = nullptr;
  Imageio *io = ImageioOpenReadOnly(path, &meta, &probe);
  if (!io) {
    const uint32_t code = ExceptionGet(1);
    if (code == E_IMAGEIO_NOFMT) {
      ExceptionPop();
      return 0;
    }
    return static_cast<int>(code ? code : ExceptionPushMsg(E_IMAGEFILE, ", ", path ? path : "", nullptr));
  }
  ImageioInfo info{};
  const int r = ImageioGetMeta(io, &info);
  const int c = ImageioClose(io);
  if (r) return r;
  if (c) return c;
  const std::string detected(info.format, strnlen(info.format, sizeof info.format));
  if (SameName(detected, param.format)) return 0;
  return static_cast<int>(ExceptionPushMsg(E_CORE_TEXT, "cannot open ", path, " for update in format ", param.format,
                                           ": the file is in format ", detected.c_str(), nullptr));
}

}  // namespace

extern "C" int ImageFileModuleInit(void *) {
  const int r = static_cast<int>(ExceptionRegister(kErrors, E_IMAGEFILE, E_IMAGEFILE + 1));
  if (r) return r;
  return ModuleRegister(&ImageFileParamModule);
}

extern "C" int ImageFileParamInit(void *) {
  const int r = OptionsParseGroup(kTable, nullptr);
  if (r) return r;
  const int in = FillParam(ImageFileParamIn, gCountFmtIn, gFmtIn[0], gCountCapIn, gCapIn[0]);
  if (in) return in;
  return FillParam(ImageFileParamOut, gCountFmt, gFmt[0], gCountCap, gCap[0]);
}

extern "C" const ModuleDescriptor ImageFileModule = {"imagefile", kVersion, CoreNotice, kBuildDate,
                                                     ImageFileModuleInit, nullptr, nullptr};
extern "C" const ModuleDescriptor ImageFileParamModule = {"imagefile", kVersion, CoreNotice, kBuildDate,
                                                          ImageFileParamInit, nullptr, nullptr};

extern "C" int ImageFileAlloc(ImageFile **slot) {
  if (!slot) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  auto *h = static_cast<ImageFile *>(std::calloc(1, sizeof(ImageFile)));
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_MEM));
  *slot = h;
  return 0;
}

extern "C" int ImageFileFree(ImageFile *h) {
  if (!h) return 0;
  const int r = h->io ? ImageioClose(h->io) : 0;
  std::free(h);
  return r;
}

extern "C" int ImageFileOpenReadOnly(ImageFile *h, const char *path, ImageMeta *meta) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  const ImageioParam param = ImageFileParamIn;
  return Finish(h, path, ImageioOpenReadOnly(path, meta, &param));
}

extern "C" int ImageFileOpenReadWrite(ImageFile *h, const char *path, ImageMeta *meta) {
  if (!h) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  const ImageioParam param = ImageFileParamOut;
  if (param.format) {
    const int r = CheckUpdateFormat(path, param);
    if (r) {
      h->io = nullptr;
      return r;
    }
  }
  return Finish(h, path, ImageioOpenReadWrite(path, meta, &param));
}

extern "C" int ImageFileCreate(ImageFile *h, const char *path, const ImageMeta *meta) {
  if (!h || !meta) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  ImageioParam param = ImageFileParamOut;
  param.flags |= ImageioParamDel;
  return Finish(h, path, ImageioCreate(path, meta, &param));
}

extern "C" int ImageFileDel(ImageFile *h, bool mark) {
  if (!h) return 0;
  if (!h->io) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  const int r = mark ? ImageioDel(h->io) : ImageioUndel(h->io);
  // The handle follows the file only when the library changed the mark.
  if (r == 0) {
    if (mark)
      h->state |= static_cast<int32_t>(kStateDel);
    else
      h->state &= ~static_cast<int32_t>(kStateDel);
  }
  return r;
}

extern "C" int ImageFileClose(ImageFile *h) {
  if (!h || !h->io) return 0;
  const int r = ImageioClose(h->io);
  *h = ImageFile{};
  return r;
}
