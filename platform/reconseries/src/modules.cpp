// Module descriptors of liby7reconseries and their error tables.
#include "y7/reconseries.h"

namespace y7::reconseries {
namespace {

// Builds the three exported module descriptors of the library, each pairing a name with the
// callback that registers its error texts. A table of rows and a code range is passed as a
// template argument to Descriptor, which stores the matching instance of Register in the
// descriptor. Calling that instance hands the rows and the range to ExceptionRegister.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121143";

// The code range is half open: tomodata runs from 0x2020100 to 0x2020101 and so holds one code for
// its one row. A new row needs a matching change of end.
struct Table {
  const ExceptionRow *rows;
  uint32_t first;
  uint32_t end;
};

// The callback's argument is ignored and cannot say which table is meant, so each table gets its
// own instance of the function.
template <const Table &T>
int Register(void *) {
  return static_cast<int>(ExceptionRegister(T.rows, T.first, T.end));
}

const ExceptionRow kTomoseriesRows[] = {
    {"E_TOMOSERIES", "internal error (tomoseries)"},
    {"E_TOMOSERIES_NOFILE", "image without file"},
    {"E_TOMOSERIES_SECTION", "image section not in its file"},
    {"E_TOMOSERIES_TYPE", "image type not supported"},
    {"E_TOMOSERIES_INDEX", "image index out of range"},
    {"E_TOMOSERIES_SIZE", "image smaller than one sampled pixel"},
};
const ExceptionRow kTomodataRows[] = {{"E_TOMODATA", "internal error (tomodata)"}};
const ExceptionRow kTomocacheRows[] = {{"E_TOMOCACHE", "internal error (tomocache)"}};

constexpr Table kTomoseries{kTomoseriesRows, E_TOMOSERIES, E_TOMOSERIES_MAXCODE};
constexpr Table kTomodata{kTomodataRows, 0x2020100, 0x2020101};
constexpr Table kTomocache{kTomocacheRows, 0x2020200, 0x2020201};

template <const Table &T>
constexpr ModuleDescriptor Descriptor(const char *name) {
  return ModuleDescriptor{name, kVersion, CoreNotice, kBuildDate, Register<T>, nullptr, nullptr};
}

}  // namespace
}  // namespace y7::reconseries

extern "C" {
using y7::reconseries::Descriptor;
const ModuleDescriptor TomoseriesModule = Descriptor<y7::reconseries::kTomoseries>("tomoseries");
const ModuleDescriptor TomodataModule = Descriptor<y7::reconseries::kTomodata>("tomodata");
const ModuleDescriptor TomocacheModule = Descriptor<y7::reconseries::kTomocache>("tomocache");
}
