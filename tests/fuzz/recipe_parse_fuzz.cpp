// Parameter files: parse, list every parameter, copy the set and read every
// value back as text. A crash, a sanitizer report or a leak is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "y7/recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    y7::fuzz::InitModules({&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule});
    return true;
  }();
  (void)ready;
  static FILE *sink = std::fopen("/dev/null", "w");
  Recipe *set = RecipeParse(y7::fuzz::WriteInput(data, size));
  if (set != nullptr) {
    RecipeList(set, nullptr, nullptr, sink);
    Recipe *copy = RecipeDup(set);
    for (uint64_t i = 0; copy != nullptr && i < copy->nvars; ++i) {
      if (copy->vars[i].is_param == 0) continue;
      const char *name = copy->idents->pool + copy->vars[i].key;
      char *text = RecipeGetValue(copy, name);
      std::free(text);
    }
    RecipeDestroy(copy);
    RecipeDestroy(set);
  }
  y7::fuzz::EndInput();
  return 0;
}
