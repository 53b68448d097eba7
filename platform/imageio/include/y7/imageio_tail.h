// The steps every format's create and open end with, shared by the built-in
// formats and the plug-ins: the generic routines, the I/O mode, then the
// element routines of that mode.
#pragma once

#include "y7/imageio.h"

namespace y7::imageio {

inline int FinishHandle(Imageio *h) {
  h->rd = ImageioRdAmap;
  h->wr = ImageioWrAmap;
  if (int st = ImageioModeInit(h)) return st;
  switch (h->mode) {
    case ImageioModeCall:
      h->rd = ImageioRd;
      h->wr = ImageioWr;
      break;
    case ImageioModeStd:
      h->rd = ImageioRdStd;
      h->wr = ImageioWrStd;
      break;
    default:
      h->rd = nullptr;
      h->wr = nullptr;
  }
  return 0;
}

}  // namespace y7::imageio
