// Helpers of the tilt-file tests: reading a text through a temporary file and
// taking the error stack apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "y7/anglefile.h"
#include "y7/testsupport.h"

namespace y7::anglefile_test {

struct SeriesDeleter {
  void operator()(Anglefile *t) const { AnglefileDestroy(t); }
};
using Series = std::unique_ptr<Anglefile, SeriesDeleter>;

// One entry of the error stack.
struct Error {
  uint32_t code;
  std::string message;
};

// Takes every pending entry off the error stack, oldest first.
inline std::vector<Error> TakeErrors() {
  std::vector<Error> errors;
  ExceptionReportRegister([](uint32_t code, uint64_t, const char *message, void *data) {
    static_cast<std::vector<Error> *>(data)->push_back({code, message ? message : ""});
  });
  ExceptionReport(&errors);
  ExceptionReportRegister(nullptr);
  return errors;
}

// Reads text as a tilt file named "t.tlt" in a fresh directory.
inline Series ReadText(const std::string &text) {
  y7::test::TempDir dir;
  y7::test::WriteFile(dir / "t.tlt", text);
  return Series(AnglefileRead((dir / "t.tlt").string().c_str()));
}

// What AnglefileWrite produces for t.
inline std::string WriteText(const Anglefile *t, uint32_t *status = nullptr) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  const uint32_t st = AnglefileWrite(t, f);
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  if (status) *status = st;
  return text;
}

// Module tables registered once (the core's, so that the scanner's codes
// read as in a program), and the program name that the writer's comment line
// carries.
inline void SetUpModule() {
  static const bool done = [] {
    BaseModule.init(nullptr);
    ParseModule.init(nullptr);
    AnglefileModuleInit(nullptr);
    static char name[] = "p";
    Main = name;
    return true;
  }();
  (void)done;
}

}  // namespace y7::anglefile_test
