// Module descriptors of liby7reconalign and their error tables.
#include "y7/reconalign.h"

namespace y7::reconalign {
namespace {

constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121143";

// The table carries no row count: ExceptionRegister gets just the rows and the two codes, so a row
// added to an array needs its end code moved along with it.
struct Table {
  const ExceptionRow *rows;
  uint32_t first;
  uint32_t end;
};

// The table is a template argument because the callback is a plain function pointer and its void *
// argument is ignored; each table thus gets a function of its own.
template <const Table &T>
int Register(void *) {
  return static_cast<int>(ExceptionRegister(T.rows, T.first, T.end));
}

const ExceptionRow kTomowindowRows[] = {
    {"E_TOMOWINDOW", "internal error (tomowindow)"},
    {"E_TOMOWINDOW_SIZE", "window size not supported"},
};
const ExceptionRow kDudarizedRows[] = {{"E_DUDARIZED", "internal error (dudarized)"}};
const ExceptionRow kTomorefRows[] = {{"E_TOMOREF", "internal error (tomoref)"}};
const ExceptionRow kTomoimageRows[] = {{"E_TOMOIMAGE", "internal error (tomoimage)"}};
const ExceptionRow kTomodiagnRows[] = {{"E_TOMODIAGN", "internal error (tomodiagn)"}};

constexpr Table kTomowindow{kTomowindowRows, E_TOMOWINDOW, E_TOMOWINDOW_MAXCODE};
// The end code is one past the last: 0x2040101 - 0x2040100 = 1, for the single row.
constexpr Table kDudarized{kDudarizedRows, 0x2040100, 0x2040101};
constexpr Table kTomoref{kTomorefRows, 0x2040200, 0x2040201};
constexpr Table kTomoimage{kTomoimageRows, 0x2040300, 0x2040301};
constexpr Table kTomodiagn{kTomodiagnRows, 0x2040400, 0x2040401};

template <const Table &T>
constexpr ModuleDescriptor Descriptor(const char *name) {
  return ModuleDescriptor{name, kVersion, CoreNotice, kBuildDate, Register<T>, nullptr, nullptr};
}

}  // namespace
}  // namespace y7::reconalign

extern "C" {
using y7::reconalign::Descriptor;
// A const object at namespace scope has internal linkage, even inside extern "C", unless an
// earlier declaration made it extern.
const ModuleDescriptor TomowindowModule = Descriptor<y7::reconalign::kTomowindow>("tomowindow");
const ModuleDescriptor DudarizedModule = Descriptor<y7::reconalign::kDudarized>("dudarized");
const ModuleDescriptor TomorefModule = Descriptor<y7::reconalign::kTomoref>("tomoref");
const ModuleDescriptor TomoimageModule = Descriptor<y7::reconalign::kTomoimage>("tomoimage");
const ModuleDescriptor TomodiagnModule = Descriptor<y7::reconalign::kTomodiagn>("tomodiagn");
}
