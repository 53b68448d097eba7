// The module of liby7reconpy: nothing to register.
#include "y7/reconpy.h"

namespace {
int ReconpyInit(void *) { return 0; }
}  // namespace

extern "C" const ModuleDescriptor ReconpyModule = {"reconpy", "2.4.1400", CoreNotice, "201511121143",
                                                   ReconpyInit, nullptr, nullptr};
