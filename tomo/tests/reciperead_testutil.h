// Helpers for the topic-reader tests: parameter sets parsed from text the test
// writes, and the entries that a call left on the error stack.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "y7/recipe.h"
#include "y7/reciperead.h"
#include "y7/testsupport.h"
#include "y7/tomo.h"
#include "y7/tomogeom.h"
#include "y7/tomotransfer.h"

namespace y7::test {

struct RecipeFree {
  void operator()(Recipe *r) const { RecipeDestroy(r); }
};
using RecipePtr = std::unique_ptr<Recipe, RecipeFree>;

inline void InitModules() {
  static const bool done = [] {
    for (const ModuleDescriptor *m : {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule,
                                      &TomoModule, &RecipeReadModule, &TomogeomModule, &TomotransferModule})
      m->init(nullptr);
    return true;
  }();
  (void)done;
}

// Error-stack entries as TakeErrors gives them, and values read back.
using Entries = std::vector<std::string>;
using Values = std::vector<double>;

// One degree in radians.
constexpr double kDeg = 0.017453292519943295;

// The n values at p; none for a null p.
inline Values Of(const double *p, uint64_t n) { return p == nullptr ? Values{} : Values(p, p + n); }

// The entry text for code with its message.
inline std::string Entry(uint32_t code, const std::string &message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", code);
  return std::string(hex) + ": " + message;
}

// Every pending entry as "<code in hex>: <message>", oldest first; the stack
// is empty afterwards.
inline Entries TakeErrors() {
  static Entries *sink = nullptr;
  Entries out;
  sink = &out;
  ExceptionReportRegister([](uint32_t code, uint64_t, const char *message, void *) {
    sink->push_back(Entry(code, message));
  });
  ExceptionReport(nullptr);
  ExceptionReportRegister(nullptr);
  sink = nullptr;
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitModules();
    TakeErrors();
  }
  void TearDown() override { EXPECT_EQ(TakeErrors(), std::vector<std::string>{}) << "entries left over"; }

  // Parses text as a parameter file; the set starts at the top level.
  Recipe *Parse(const std::string &text) {
    WriteFile(dir_ / "p.param", text);
    set_.reset(RecipeParse((dir_ / "p.param").c_str()));
    if (set_ == nullptr) ADD_FAILURE() << "parse failed: " << ::testing::PrintToString(TakeErrors());
    return set_.get();
  }
  std::string Cursor() const {
    const char *p = RecipeSname(set_.get());
    return p != nullptr ? p : "";
  }

  TempDir dir_;
  RecipePtr set_;
};

}  // namespace y7::test
