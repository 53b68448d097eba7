// The I/O library's module descriptors and their error tables.
#include "y7/exception.h"
#include "y7/io.h"

namespace y7::io {
namespace {

// Describes the modules io, fileio and textio, which share one version and build date. Each
// descriptor carries an init function that registers that module's one-row error table.
constexpr const char kVersion[] = "2.4.1400";
constexpr const char kBuildDate[] = "201511121142";

const ExceptionRow kIO[] = {{"E_IO", "internal error (io)"}};
const ExceptionRow kFileio[] = {{"E_FILEIO", "internal error (fileio)"}};
const ExceptionRow kTextio[] = {{"E_TEXTIO", "internal error (textio)"}};

// Hands back the registration's own result as the init result. The number pairs step by 0x100 from
// module to module, which keeps them distinct.
int IOInit(void *) { return static_cast<int>(ExceptionRegister(kIO, 0x10000, 0x10001)); }
int FileioInit(void *) { return static_cast<int>(ExceptionRegister(kFileio, 0x10100, 0x10101)); }
int TextioInit(void *) { return static_cast<int>(ExceptionRegister(kTextio, 0x10200, 0x10201)); }

}  // namespace
}  // namespace y7::io

extern "C" {
// A const object has internal linkage even inside these braces, unless an extern declaration of it
// comes first.
const ModuleDescriptor IOModule = {"io", y7::io::kVersion, CoreNotice, y7::io::kBuildDate, y7::io::IOInit, nullptr, nullptr};
const ModuleDescriptor FileioModule = {"fileio", y7::io::kVersion, CoreNotice, y7::io::kBuildDate, y7::io::FileioInit,
                                       nullptr, nullptr};
const ModuleDescriptor TextioModule = {"textio", y7::io::kVersion, CoreNotice, y7::io::kBuildDate, y7::io::TextioInit,
                                       nullptr, nullptr};
}
