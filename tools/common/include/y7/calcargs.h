// Number arguments of the geometry calculators: every argument must be a
// number as a whole, and results print without a negative zero.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "y7/core.h"

namespace y7::tool {

// Reads args into out, one number each (the programs never leave the C
// locale, so the decimal sign is "."). Text that is not one whole finite
// number is pushed as "invalid number" with the text; the answer is then
// false.
inline bool ReadNumbers(std::span<char *const> args, double *out) {
  for (char *a : args) {
    char *end = nullptr;
    const double v = std::strtod(a, &end);
    if (end == a || *end != '\0' || !std::isfinite(v)) {
      ExceptionPushMsg(E_CORE_TEXT, "invalid number \"", a, "\"", nullptr);
      return false;
    }
    *out++ = v;
  }
  return true;
}

// One value as " %.16g"; a negative zero prints as "0".
inline void PrintNumber(double v) { std::printf(" %.16g", v == 0 ? 0.0 : v); }

}  // namespace y7::tool
