// Shared helpers of the seriesreg model.
#pragma once

#include <cstdint>
#include <cstdlib>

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

// The cross-correlation peak of the image view against the reference (its
// work2) becomes a pending shift of the image view, reported in image
// pixels; a failed peak search is pushed and returned.
uint32_t ShiftToPeak(TomoGUIState *st);

// The polar image and spectrum of one view prepared for the rotation search.
struct Polar {
  float *polar = nullptr;
  void *spectrum = nullptr;
  uint64_t psize[2] = {0, 0}, ssize[2] = {0, 0};
  Polar() = default;
  Polar(const Polar &) = delete;
  Polar &operator=(const Polar &) = delete;
  ~Polar() {
    std::free(polar);
    std::free(spectrum);
  }
};

}  // namespace y7::seriesreg
