// The outcome of a parse of a parameter or tilt file. Private to the library.
#pragma once

#include "y7/exception.h"
#include "y7/parse.h"

namespace y7::recon {

// ParseStatus, naming the file where the parser's own message cannot: a file
// that ends before its text is complete (an empty one too) gets no location.
inline int ParseStatusOf(ParseContext *c, int result, const char *path) {
  const bool located = c->status != 0;
  const int st = ParseStatus(c, result);
  if (st != 0 && !located && path != nullptr) {
    ExceptionAppend(", ");
    ExceptionAppend(path);
  }
  return st;
}

}  // namespace y7::recon
