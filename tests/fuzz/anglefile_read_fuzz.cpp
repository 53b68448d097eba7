// Tilt files: read, write back, and read and write what was written. Besides
// crashes, sanitizer reports and leaks, a written file that does not read
// back, or that does not write back to the same text, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "y7/anglefile.h"

namespace {

bool Init() {
  y7::fuzz::InitModules({&BaseModule, &ParseModule, &MatModule, &StringParseModule, &AnglefileModule});
  static char name[] = "anglefile";
  Main = name;  // the writer names the program in its first comment
  return true;
}

std::string Written(const Anglefile *t) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (f == nullptr) std::abort();
  const uint32_t status = AnglefileWrite(t, f);
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  if (status != 0) std::abort();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Init();
  (void)ready;
  Anglefile *series = AnglefileRead(y7::fuzz::WriteInput(data, size));
  if (series != nullptr) {
    const std::string once = Written(series);
    AnglefileDestroy(series);
    const std::string copy = once;
    Anglefile *back = AnglefileRead(y7::fuzz::WriteInput(reinterpret_cast<const uint8_t *>(copy.data()), copy.size()));
    if (back == nullptr) {
      std::fprintf(stderr, "written text does not read back:\n%s", once.c_str());
      std::abort();
    }
    const std::string twice = Written(back);
    AnglefileDestroy(back);
    if (twice != once) {
      std::fprintf(stderr, "second write differs:\n%s\n----\n%s", once.c_str(), twice.c_str());
      std::abort();
    }
  }
  y7::fuzz::EndInput();
  return 0;
}
