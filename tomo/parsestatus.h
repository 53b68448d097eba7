// The start and the outcome of a parse of a parameter or tilt file. Private
// to the library.
#pragma once

#include <stdio.h>

#include "y7/exception.h"
#include "y7/parse.h"
#include "y7/samefile.h"

namespace y7::recon {

// ParseInit, the file noted as an input of the run (a file that the run is
// writing anew is refused). 0, or the code pushed; c needs no ParseFinal
// then.
inline int ParseInput(ParseContext *c, const char *path) {
  if (const int st = ParseInit(c, path)) return st;
  const int st = static_cast<int>(y7::io::NoteInput(fileno(c->input ? c->input : stdin)));
  if (st != 0) ParseFinal(c);
  return st;
}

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
