// Module descriptors of liby7reconalign and their error tables.
#include "y7/moduletable.h"
#include "y7/reconalign.h"

namespace y7::reconalign {
namespace {

// Builds the five exported module descriptors of the library. Each joins a module name to an error
// table through LibraryModules, which also takes the version and build date shared by all five. An
// error table holds its rows and the half-open range of codes they describe.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121143";

// Rows follow the order of the codes in the header: 0x2040000 comes first, then 0x2040001. The end
// code 0x2040002 has no row.
const ExceptionRow kTomowindowRows[] = {
    {"E_TOMOWINDOW", "internal error (tomowindow)"},
    {"E_TOMOWINDOW_SIZE", "window size not supported"},
};
const ExceptionRow kDudarizedRows[] = {{"E_DUDARIZED", "internal error (dudarized)"}};
const ExceptionRow kTomorefRows[] = {{"E_TOMOREF", "internal error (tomoref)"}};
const ExceptionRow kTomoimageRows[] = {{"E_TOMOIMAGE", "internal error (tomoimage)"}};
const ExceptionRow kTomodiagnRows[] = {{"E_TOMODIAGN", "internal error (tomodiagn)"}};

constexpr ErrorTable kTomowindow{kTomowindowRows, E_TOMOWINDOW, E_TOMOWINDOW_MAXCODE};
constexpr ErrorTable kDudarized{kDudarizedRows, 0x2040100, 0x2040101};
constexpr ErrorTable kTomoref{kTomorefRows, 0x2040200, 0x2040201};
constexpr ErrorTable kTomoimage{kTomoimageRows, 0x2040300, 0x2040301};
constexpr ErrorTable kTomodiagn{kTomodiagnRows, 0x2040400, 0x2040401};

using Modules = LibraryModules<kVersion, kBuildDate>;

}  // namespace
}  // namespace y7::reconalign

extern "C" {
using Modules = y7::reconalign::Modules;
// A const object at namespace scope is local to its file by default, even inside these braces. The
// extern declaration in the header is what exports the descriptors.
const ModuleDescriptor TomowindowModule = Modules::Table<y7::reconalign::kTomowindow>("tomowindow");
const ModuleDescriptor DudarizedModule = Modules::Table<y7::reconalign::kDudarized>("dudarized");
const ModuleDescriptor TomorefModule = Modules::Table<y7::reconalign::kTomoref>("tomoref");
const ModuleDescriptor TomoimageModule = Modules::Table<y7::reconalign::kTomoimage>("tomoimage");
const ModuleDescriptor TomodiagnModule = Modules::Table<y7::reconalign::kTomodiagn>("tomodiagn");
}
