// Module descriptors of liby7fourierop.
#include "y7/fourierop.h"

namespace {

int WindowFourierInit(void *) {
  static const ExceptionRow kRows[] = {{"E_WINDOWFOURIER", "internal error (windowfourier)"}};
  return static_cast<int>(ExceptionRegister(kRows, E_WINDOWFOURIER, E_WINDOWFOURIER + 1));
}

int PolarInit(void *) {
  static const ExceptionRow kRows[] = {{"E_POLAR", "internal error (polar)"}};
  return static_cast<int>(ExceptionRegister(kRows, E_POLAR, E_POLAR + 1));
}

}  // namespace

extern "C" {
const ModuleDescriptor WindowFourierModule = {"windowfourier", "2.4.1400", CoreNotice, "201511121142",
                                              WindowFourierInit, nullptr, nullptr};
const ModuleDescriptor PolarModule = {"polar", "2.4.1400", CoreNotice, "201511121142", PolarInit, nullptr, nullptr};
}
