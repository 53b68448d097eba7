// Shared helpers of the seriesreg model.
#pragma once

#include <cstdint>

#include "seriesreg.h"
#include "y7/exception.h"

namespace y7::seriesreg {

// Mat2Inv with its failure (singular matrix) pushed.
uint32_t Inv2(const double a[4], double out[4]);

// Pushes a status a callee returned without pushing; answers the push's result.
inline uint32_t PushUnpushed(uint32_t st) { return st ? ExceptionPush(st) : 0; }

// The status text "fmt" goes to the status bar and, with the log option, to
// standard error prefixed by the program name.
void Report(TomoGUIState *st, const char *text);

}  // namespace y7::seriesreg
