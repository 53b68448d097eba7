// Module descriptors of liby7reconio and their error tables.
#include "y7/moduletable.h"
#include "y7/reconio.h"

namespace y7::reconio {
namespace {

// A named array, since a string literal cannot itself be a template argument of LibraryModules
// below.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121143";

// The rows carry no code, so their order ties them to the enum in reconio.h: the third row is
// E_TOMOMETA_CHANGED, 0x2010002. A new code goes last in both, and the table's end moves with it.
const ExceptionRow kTomometaRows[] = {
    {"E_TOMOMETA", "internal error (tomometa)"},
    {"E_TOMOMETA_WRITE", "tilt file not written"},
    {"E_TOMOMETA_CHANGED", "tilt file changed by another program since it was read"},
    {"E_TOMOMETA_RAW", "series file is the raw tilt file"},
};
const ExceptionRow kY7ioRows[] = {{"E_Y7IO", "internal error (y7io)"}};
const ExceptionRow kHeapProcRows[] = {{"E_HEAPPROC", "internal error (heapproc)"}};
const ExceptionRow kHeapRows[] = {{"E_HEAP", "internal error (heap)"}};
const ExceptionRow kTomofileRows[] = {{"E_TOMOFILE", "internal error (tomofile)"}};

// Module n of the library owns the codes from 0x2010000 + n·0x100.
constexpr ErrorTable kTomometa{kTomometaRows, E_TOMOMETA, E_TOMOMETA_RAW + 1};
// The end is one past the last code: 0x2010100 to 0x2010101 spans one code, for the one row.
constexpr ErrorTable kY7io{kY7ioRows, 0x2010100, 0x2010101};
constexpr ErrorTable kHeapProc{kHeapProcRows, 0x2010200, 0x2010201};
constexpr ErrorTable kHeap{kHeapRows, 0x2010300, 0x2010301};
constexpr ErrorTable kTomofile{kTomofileRows, 0x2010400, 0x2010401};

using Modules = LibraryModules<kVersion, kBuildDate>;

}  // namespace
}  // namespace y7::reconio

extern "C" {
using Modules = y7::reconio::Modules;
// The extern declaration in reconio.h gives these const objects external linkage; without it they
// would be local to this file, even inside extern "C" braces.
const ModuleDescriptor TomometaModule = Modules::Table<y7::reconio::kTomometa>("tomometa");
const ModuleDescriptor Y7ioModule = Modules::Table<y7::reconio::kY7io>("y7io");
const ModuleDescriptor HeapProcModule = Modules::Table<y7::reconio::kHeapProc>("heapproc");
const ModuleDescriptor HeapModule = Modules::Table<y7::reconio::kHeap>("heap");
const ModuleDescriptor TomofileModule = Modules::Table<y7::reconio::kTomofile>("tomofile");
}
