// Private to module "recipe": what its source files share (the checked
// arrays, the numeric model and word storage of values, printing, the
// parse-time indexes and the helpers of the evaluation).
#ifndef Y7_RECIPE_INTERNAL_H
#define Y7_RECIPE_INTERNAL_H

#include "y7/recipe.h"
#include "parsestatus.h"
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <locale.h>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "y7/array.h"
#include "y7/io.h"

namespace y7_recipe_internal __attribute__((visibility("hidden"))) {

constexpr uint64_t kNoKey = RECIPE_NOKEY;
constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint32_t kArg = E_CORE_ARG;
constexpr uint32_t kMem = E_CORE_MEM;
constexpr uint32_t kOverflow = E_CORE_OVERFLOW;
constexpr uint32_t kAbsent = E_CORE_STRTAB_NOTFOUND;
constexpr uint32_t kPresent = E_CORE_STRTAB_EXISTS;

// Checked sizes and growable C arrays (recipe_value.cpp)
bool CheckedAdd(uint64_t a, uint64_t b, uint64_t *sum);
bool CheckedMul(uint64_t a, uint64_t b, uint64_t *product);

// Grows *block from n to n + add records; 0, kOverflow when the count or the
// byte size cannot be represented, kMem when the allocation fails.
template <class T>
uint32_t Grow(T *&block, uint64_t n, uint64_t add) {
  uint64_t total = 0, bytes = 0;
  if (!CheckedAdd(n, add, &total) || !CheckedMul(total, sizeof(T), &bytes) || bytes > PTRDIFF_MAX)
    return kOverflow;
  if (add == 0) return 0;
  // Blocks hold a power of two of records (at least four), so that appending
  // one record at a time does not copy the block each time; the capacity
  // follows from the count alone.
  auto capacity = [](uint64_t count) { return count <= 4 ? uint64_t{4} : std::bit_ceil(count); };
  if (block != nullptr && n > 0 && total <= capacity(n)) return 0;
  const uint64_t room = total > (uint64_t{1} << 62) ? total : capacity(total);
  if (!CheckedMul(room, sizeof(T), &bytes) || bytes > PTRDIFF_MAX) return kOverflow;
  void *grown = std::realloc(block, bytes);
  if (grown == nullptr) return kMem;
  block = static_cast<T *>(grown);
  return 0;
}

char *CopyText(std::string_view text);
std::string_view PathOf(const Recipe *r);
const char *TableText(const StringTable *t, uint64_t offset);
bool IsSpace(char c);

// The numeric model (recipe_value.cpp)
double WordToDouble(uint64_t word, uint32_t type);
uint64_t DoubleToWord(double d, uint32_t type);
bool IsNumeric(uint32_t type);
bool IsInteger(uint32_t type);
uint64_t IntegerApply(char op, uint64_t a, uint64_t b, uint32_t type);
uint64_t ConvertWord(uint64_t word, uint32_t from, uint32_t to);

// Word storage of values (recipe_value.cpp)
uint64_t *WordBase(Recipe *r, bool in_tmp);
const uint64_t *WordBase(const Recipe *r, bool in_tmp);
uint64_t WordCount(const Recipe *r, bool in_tmp);

// Words [index, index + n) of the permanent or temporary store, or nullptr
// when they do not lie inside it (n = 0 gives a valid empty range).
template <class R>
auto Words(R *r, bool in_tmp, uint64_t index, uint64_t n) -> decltype(WordBase(r, in_tmp)) {
  static uint64_t none = 0;
  if (n == 0) return &none;
  uint64_t end = 0;
  if (!CheckedAdd(index, n, &end) || end > WordCount(r, in_tmp) || WordBase(r, in_tmp) == nullptr) return nullptr;
  return WordBase(r, in_tmp) + index;
}

std::optional<std::vector<uint64_t>> SizesOf(const Recipe *r, const RecipeVar &v);
std::optional<std::span<const uint64_t>> ElementsOf(const Recipe *r, const RecipeVar &v);
RecipeVar Undefined();

// Printing (recipe_print.cpp)
enum class ValueStyle { Listing, Text };
bool AppendValue(const Recipe *r, const RecipeVar &v, ValueStyle style, std::string &out);
const char *NameOf(const Recipe *r, const RecipeVar &v);
const char *ShortName(const char *name, const char *prefix);

// Parse-time helpers (recipe_index.cpp)
std::deque<std::string> &LexTexts();

// A hash index of the texts of one string table. The table alone is searched
// from its first text on, which made a parse quadratic in its number of
// names; the index follows the table's texts as they are appended (through
// it or not) and starts over when it is shown another table. It holds
// offsets only: the texts stay in the table's pool, once.
class TableIndex {
 public:
  TableIndex() = default;
  TableIndex(const TableIndex &) = delete;
  TableIndex &operator=(const TableIndex &) = delete;

  void Reset() {
    table_ = nullptr;
    indexed_ = 0;
    offsets_.clear();
  }

  // The offset of text in t.
  std::optional<uint64_t> Find(const StringTable *t, std::string_view text) {
    Sync(t);
    auto it = offsets_.find(text);
    if (it == offsets_.end()) return std::nullopt;
    return *it;
  }

  // StringTableInsert without its search from the front: 0 with the new
  // offset, kPresent with the offset of the text already there, kMem.
  int Insert(StringTable **t, const char *text, uint64_t *offset) {
    if (t == nullptr || text == nullptr) return kArg;
    const std::string_view key(text);
    if (auto at = Find(*t, key)) {
      if (offset != nullptr) *offset = *at;
      return kPresent;
    }
    if (*t == nullptr) {
      *t = static_cast<StringTable *>(std::calloc(1, sizeof(StringTable)));
      if (*t == nullptr) return kMem;
      Sync(*t);
    }
    StringTable *table = *t;
    uint64_t need = 0;
    if (!CheckedAdd(table->size, key.size() + 1, &need) || need > PTRDIFF_MAX) return kMem;
    if (need > table->capacity) {
      uint64_t capacity = table->capacity < 256 ? 256 : table->capacity;
      while (capacity < need) capacity = capacity > PTRDIFF_MAX / 2 ? need : capacity * 2;
      char *pool = static_cast<char *>(std::realloc(table->pool, capacity));
      if (pool == nullptr) return kMem;
      table->pool = pool;
      table->capacity = capacity;
    }
    std::memcpy(table->pool + table->size, text, key.size() + 1);
    const uint64_t at = table->size;
    table->size = need;
    Sync(table);
    if (offset != nullptr) *offset = at;
    return 0;
  }

 private:
  std::string_view TextAt(uint64_t offset) const { return std::string_view(table_->pool + offset); }

  // Brings the index up to the texts of t; an allocation failure leaves it
  // empty, to be rebuilt on the next use.
  void Sync(const StringTable *t) {
    const uint64_t size = StringTableSize(t);
    if (t != table_ || size < indexed_) {
      offsets_.clear();
      indexed_ = 0;
      table_ = t;
    }
    try {
      while (indexed_ < size) {
        const uint64_t at = indexed_;
        indexed_ += strnlen(t->pool + at, size - at) + 1;
        offsets_.insert(at);
      }
    } catch (const std::bad_alloc &) {
      Reset();
      throw;
    }
  }

  // Offsets hash and compare by the texts they point at.
  struct Hash {
    using is_transparent = void;
    const TableIndex *index;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    size_t operator()(uint64_t offset) const { return (*this)(index->TextAt(offset)); }
  };
  struct Equal {
    using is_transparent = void;
    const TableIndex *index;
    bool operator()(uint64_t a, uint64_t b) const { return a == b || index->TextAt(a) == index->TextAt(b); }
    bool operator()(std::string_view a, uint64_t b) const { return a == index->TextAt(b); }
    bool operator()(uint64_t a, std::string_view b) const { return index->TextAt(a) == b; }
  };

  const StringTable *table_ = nullptr;
  uint64_t indexed_ = 0;  // bytes of the table's pool in the index
  std::unordered_set<uint64_t, Hash, Equal> offsets_{16, Hash{this}, Equal{this}};
};

// The indexes of the running parse: the three string tables of its set and
// the record of every name key. The parser's state is global, so one parse
// runs at a time; other sets, and this one once its parse is over, are
// searched through their tables.
struct ParseIndex {
  // Read by lookups on any set, possibly in other threads; everything else
  // is touched by the parsing thread only.
  std::atomic<const Recipe *> owner{nullptr};
  TableIndex idents;
  TableIndex strings;
  TableIndex sections;
  std::unordered_map<uint64_t, uint64_t> records;  // key -> index in vars
  uint64_t records_indexed = 0;
  // The line text kept for the sections opened on line kept_line.
  uint64_t kept_line = 0;
  const char *kept_text = nullptr;
  // The line where each section (by its offset in the table) was opened.
  std::unordered_map<uint64_t, uint64_t> section_lines;
  // The name that the statement being read defines, for its messages.
  std::string statement;

  void Reset(const Recipe *r) {
    owner.store(r);
    idents.Reset();
    strings.Reset();
    sections.Reset();
    records.clear();
    records_indexed = 0;
    kept_line = 0;
    kept_text = nullptr;
    section_lines.clear();
    statement.clear();
  }

  // The record index of key, nullopt when there is none.
  std::optional<uint64_t> Record(const Recipe *r, uint64_t key) {
    if (r->nvars < records_indexed) {
      records.clear();
      records_indexed = 0;
    }
    for (; records_indexed < r->nvars; ++records_indexed) records.try_emplace(r->vars[records_indexed].key, records_indexed);
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
};

ParseIndex &TheParseIndex();
ParseIndex *IndexOf(const Recipe *r);

int TableLookup(const Recipe *r, TableIndex ParseIndex::*which, const StringTable *t, const char *text,
                uint64_t *offset);

int TableInsert(Recipe *r, TableIndex ParseIndex::*which, StringTable **t, const char *text, uint64_t *offset);
uint32_t AppendRecord(Recipe *r, RecipeVar record, const char *name, uint64_t len);
uint32_t TakeValues(Recipe *r, uint64_t n, uint64_t *index);

// Typed readers (recipe.cpp)
int Find(const Recipe *r, const char *name, const RecipeVar **out);

}  // namespace y7_recipe_internal

using namespace y7_recipe_internal;

extern "C" {
char *RecipeLexKeep(const char *text, uint64_t len);
/* The parser names the statement whose value it reads next. */
void RecipeStatement(Recipe *r, const TomoToken *name);
}  // extern "C"

#endif  // Y7_RECIPE_INTERNAL_H
