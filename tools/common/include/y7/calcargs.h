// Number arguments of the geometry calculators: every argument must be a
// number as a whole, and results print without a negative zero.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "y7/core.h"
#include "y7/tool.h"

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

// A command line that fits none of the program's forms: the message, then
// the usage line (the program's name and its forms), as the programs with
// options say a wrong option. Answers 1, the exit status.
inline int WrongForm(const char *message, const char *usage) {
  ExceptionPushMsg(E_CORE_TEXT, message, nullptr);
  ExceptionReport(nullptr);
  std::fprintf(stderr, "usage: %s\n", usage);
  return 1;
}

// Start-up of a calculator: the core with the module chain {module,
// BaseModule}, no options. Answers 0, or 1 when the core failed.
inline int StartCalculator(int &argc, char **argv, const char *name, const char *version,
                           const ModuleDescriptor &module) {
  static const CoreModuleNode base{nullptr, nullptr, &BaseModule, 0};
  static const CoreModuleNode top{nullptr, &base, &module, 0};
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(name, version, CoreNotice, kToolTag);
  return CoreInit(name, &top, nullptr, 0, nullptr) != 0 ? 1 : 0;
}

// One value as " %.16g"; a negative zero prints as "0".
inline void PrintNumber(double v) { std::printf(" %.16g", v == 0 ? 0.0 : v); }

}  // namespace y7::tool
