// Shared pieces of the legacy base library tests: the legacy module nodes in
// the module list (so messages are found), a line printer that keeps what it
// is given, and a fixture that starts every test with an empty, recording
// stack.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y7legacy/cmd.h"
#include "y7legacy/error.h"

namespace y7legacy_test {

// Never destroyed: a report run by the exit handlers may still print here.
inline std::vector<std::string> &Lines() {
  static auto *lines = new std::vector<std::string>;
  return *lines;
}

inline void Keep(const char *line) { Lines().push_back(line); }

// Links the nodes of the legacy modules in front of the module list, once.
inline void LinkLegacyModules() {
  static bool linked = false;
  if (linked) return;
  linked = true;
  OptmiscOldNode.next = &CoordOldNode;
  CoordOldNode.next = &ArrayOldNode;
  ArrayOldNode.next = &OptOldNode;
  OptOldNode.next = &StringOldNode;
  StringOldNode.next = nullptr;
  ModuleListPrepend(&OptmiscOldNode);
}

// The lines a report prints now.
inline std::vector<std::string> Report() {
  Lines().clear();
  ErrorReport();
  return Lines();
}

// The code of the oldest pending error, taken off the stack (0 when none).
inline int Popped() {
  char *text = nullptr;
  const int code = ErrorGet(&text);
  MemFree(text);
  return code;
}

class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkLegacyModules();
    ASSERT_EQ(ErrorInit(), 0);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    ErrorSetPrintFn(Keep);
    Lines().clear();
  }
  void TearDown() override {
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
  }
};

}  // namespace y7legacy_test
