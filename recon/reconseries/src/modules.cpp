// Module descriptors of liby7reconseries and their error tables.
#include "y7/moduletable.h"
#include "y7/reconseries.h"

namespace y7::reconseries {
namespace {

// Named arrays, not literals, because a string literal cannot be a template argument and
// LibraryModules takes both strings as such.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121143";

// Rows follow the order of the header's codes, one per code: E_TOMOSERIES_INDEX, 0x2020004, is row
// 4 counting from 0. A new code needs its row here and a higher E_TOMOSERIES_MAXCODE, which is one
// past the last.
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

constexpr ErrorTable kTomoseries{kTomoseriesRows, E_TOMOSERIES, E_TOMOSERIES_MAXCODE};
// One row, one code: the end 0x2020101 is exclusive.
constexpr ErrorTable kTomodata{kTomodataRows, 0x2020100, 0x2020101};
constexpr ErrorTable kTomocache{kTomocacheRows, 0x2020200, 0x2020201};

using Modules = LibraryModules<kVersion, kBuildDate>;

}  // namespace
}  // namespace y7::reconseries

extern "C" {
using Modules = y7::reconseries::Modules;
// The header's extern declaration gives this const object external linkage; without it, C++ would
// keep it local to this source.
const ModuleDescriptor TomoseriesModule = Modules::Table<y7::reconseries::kTomoseries>("tomoseries");
const ModuleDescriptor TomodataModule = Modules::Table<y7::reconseries::kTomodata>("tomodata");
const ModuleDescriptor TomocacheModule = Modules::Table<y7::reconseries::kTomocache>("tomocache");
}
