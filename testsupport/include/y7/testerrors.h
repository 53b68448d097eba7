// Taking the pending entries off the core's error stack in a test, oldest
// first; the stack is empty afterwards. For tests that link liby7core.
#pragma once

#include <string>
#include <vector>

#include "y7/exception.h"

namespace y7::test {

// Every pending message.
inline std::vector<std::string> TakeMessages() {
  std::vector<std::string> out;
  ExceptionReportRegister([](uint32_t, uint64_t, const char *m, void *d) {
    static_cast<std::vector<std::string> *>(d)->push_back(m);
  });
  ExceptionReport(&out);
  ExceptionReportRegister(nullptr);
  return out;
}

// Every pending message, each followed by a newline.
inline std::string TakeMessageText() {
  std::string out;
  for (const std::string &m : TakeMessages()) out += m + "\n";
  return out;
}

}  // namespace y7::test
