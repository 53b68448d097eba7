// anglefile: reads a tilt file, checks it and writes it back, normalised, to
// standard output.
#include <cstdio>

#include "y7/anglefile.h"
#include "y7/core.h"

namespace {

constexpr char kProgram[] = "anglefile";
constexpr char kVersion[] = "1.1.765";
constexpr char kBuildTag[] = "y7tomo";  // shared by the tomography programs

const CoreModuleNode kBaseNode{nullptr, nullptr, &BaseModule, 0};
const CoreModuleNode kParseNode{nullptr, &kBaseNode, &ParseModule, 0};
const CoreModuleNode kMatNode{nullptr, &kParseNode, &MatModule, 0};
const CoreModuleNode kStringParseNode{nullptr, &kMatNode, &StringParseModule, 0};
const CoreModuleNode kModules{nullptr, &kStringParseNode, &AnglefileModule, 0};

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  if (CoreInit(kProgram, &kModules, nullptr, 0, nullptr) != 0) return 1;
  // An option (--help, -h) asks for the usage, not for a file of that name.
  if (argc != 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
    std::fputs("usage: anglefile <tiltfile>\n", stderr);
    return 1;
  }
  Anglefile *series = AnglefileRead(argv[1]);
  if (!series) return 1;  // the reader's errors are on the stack
  const uint32_t status = AnglefileWrite(series, stdout);
  AnglefileDestroy(series);
  if (status != 0) {
    ExceptionPush(status);
    return 1;
  }
  return 0;
}
