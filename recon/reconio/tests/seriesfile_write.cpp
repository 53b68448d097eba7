// A small program for the tests of the series file's write (not
// installed): reads the tilt file SOURCE and writes its series to the
// series file TARGET as the GUI's Save does, or, with "keep", as a series
// made anew (former contents that differ kept under a numbered name).
#include <cstdio>
#include <cstring>

#include "y7/anglefile.h"
#include "y7/core.h"
#include "y7/reconio.h"

namespace {

const CoreModuleNode kBaseNode{nullptr, nullptr, &BaseModule, 0};
const CoreModuleNode kParseNode{nullptr, &kBaseNode, &ParseModule, 0};
const CoreModuleNode kMatNode{nullptr, &kParseNode, &MatModule, 0};
const CoreModuleNode kStringParseNode{nullptr, &kMatNode, &StringParseModule, 0};
const CoreModuleNode kAnglefileNode{nullptr, &kStringParseNode, &AnglefileModule, 0};
const CoreModuleNode kModules{nullptr, &kAnglefileNode, &TomometaModule, 0};

}  // namespace

int main(int argc, char **argv) {
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit("seriesfile_write", "1", CoreNotice, "y7tomo");
  if (CoreInit("seriesfile_write", &kModules, nullptr, 0, nullptr) != 0) return 1;
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "keep") != 0)) {
    std::fputs("usage: seriesfile_write SOURCE TARGET [keep]\n", stderr);
    return 1;
  }
  Anglefile *series = AnglefileRead(argv[1]);
  if (!series) return 1;
  Tomometa *meta = TomometaCreate(argv[2], nullptr);
  uint32_t status = meta ? 0 : 1;
  if (meta && argc == 4) status = TomometaKeepFormer(meta);
  if (status == 0) status = TomometaWrite(meta, series, 0, series->nimages);
  TomometaDestroy(meta);
  AnglefileDestroy(series);
  return status != 0 ? 1 : 0;
}
