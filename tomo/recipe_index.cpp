// Module "recipe": the indexes of the running parse (string tables and
// name keys).
#include "recipe_internal.h"

// ---------------------------------------------------------------------------
// Parse-time helpers.

namespace y7_recipe_internal {

// Names and literals of the running parse, kept until it ends.
std::deque<std::string> &LexTexts() {
  static std::deque<std::string> texts;
  return texts;
}

ParseIndex &TheParseIndex() {
  static ParseIndex index;
  return index;
}

// The index of r's running parse, or nullptr.
ParseIndex *IndexOf(const Recipe *r) {
  ParseIndex &index = TheParseIndex();
  return r != nullptr && r->parse != nullptr && index.owner.load() == r ? &index : nullptr;
}

// Lookup and insert on a table of r, through the parse's index when r is
// being parsed.
int TableLookup(const Recipe *r, TableIndex ParseIndex::*which, const StringTable *t, const char *text,
                uint64_t *offset) {
  if (ParseIndex *index = IndexOf(r)) {
    try {
      auto at = (index->*which).Find(t, text);
      if (!at) return static_cast<int>(kAbsent);
      *offset = *at;
      return 0;
    } catch (const std::bad_alloc &) {
      (index->*which).Reset();
    }
  }
  return StringTableLookup(t, text, offset);
}

int TableInsert(Recipe *r, TableIndex ParseIndex::*which, StringTable **t, const char *text, uint64_t *offset) {
  if (ParseIndex *index = IndexOf(r)) {
    try {
      return (index->*which).Insert(t, text, offset);
    } catch (const std::bad_alloc &) {
      (index->*which).Reset();
    }
  }
  return StringTableInsert(t, text, offset);
}

}  // namespace y7_recipe_internal
