// Module "tomo": the base module of liby7recon. It holds only the library's
// general error code.
#include "y7/tomo.h"

#include <iterator>

namespace {

const ExceptionRow kErrors[] = {
    {"E_TOMO", "internal error (tomo)"},
};
static_assert(std::size(kErrors) == E_TOMO_MAXCODE - E_TOMO);

}  // namespace

extern "C" {

int TomoModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_TOMO, E_TOMO_MAXCODE)); }

const ModuleDescriptor TomoModule = {"tomo", "2.4.740", CoreNotice, "201511121142", TomoModuleInit, nullptr, nullptr};

}  // extern "C"
