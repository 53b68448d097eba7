// A format plug-in for the loader test: exports EMioModule, whose hook
// registers an error table and one format named "EM" that accepts nothing.
#include "y7/core.h"
#include "y7/imageio.h"

namespace {

int Refuse(Imageio *) { return static_cast<int>(ExceptionPush(E_IMAGEIO_HDR)); }

const ImageioFormat kFormat = {"EM",   nullptr, Refuse,         Refuse,  Refuse,  ImageioFls, Refuse, ImageioFin,
                               nullptr, ImageioMmapAdr, nullptr, nullptr, nullptr, 46,         40};

const ExceptionRow kRows[] = {{"E_EMIO", "internal error (emio)"}, {"E_EMIO_HDR", "invalid EM file header"}};

int Init(void *) {
  if (uint32_t st = ExceptionRegister(kRows, 0x211600, 0x211602)) return static_cast<int>(st);
  return ImageioFormatRegister(&kFormat);
}

}  // namespace

extern "C" const ModuleDescriptor EMioModule = {"emio", "2.4.1365", CoreNotice, "201511121142", Init, nullptr,
                                                nullptr};
