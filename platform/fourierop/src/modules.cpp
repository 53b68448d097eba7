// Module descriptors of liby7fourierop.
#include "y7/fourierop.h"
#include "y7/moduletable.h"

namespace {

const ExceptionRow kWindowFourierRows[] = {{"E_WINDOWFOURIER", "internal error (windowfourier)"}};
const ExceptionRow kPolarRows[] = {{"E_POLAR", "internal error (polar)"}};
// The bounds lie one apart, matching the single row of each table, so a further row needs the
// upper bound moved with it.
constexpr y7::ErrorTable kWindowFourier{kWindowFourierRows, E_WINDOWFOURIER, E_WINDOWFOURIER + 1};
constexpr y7::ErrorTable kPolar{kPolarRows, E_POLAR, E_POLAR + 1};

}  // namespace

extern "C" {
// The table is a template argument, so it must remain a constant expression.
const ModuleDescriptor WindowFourierModule = y7::TableModule<kWindowFourier>("windowfourier", "2.4.1400", "201511121142");
const ModuleDescriptor PolarModule = y7::TableModule<kPolar>("polar", "2.4.1400", "201511121142");
}
