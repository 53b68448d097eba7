// Module "recipe": parameter sets with dotted section names, their listing,
// the evaluation that the parser drives, text values and programmatic
// writes, typed readers and the section cursor.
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

namespace {

constexpr uint64_t kNoKey = RECIPE_NOKEY;
constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint32_t kArg = E_CORE_ARG;
constexpr uint32_t kMem = E_CORE_MEM;
constexpr uint32_t kOverflow = E_CORE_OVERFLOW;
constexpr uint32_t kValue = E_CORE_VALUE;
constexpr uint32_t kAbsent = E_CORE_STRTAB_NOTFOUND;
constexpr uint32_t kPresent = E_CORE_STRTAB_EXISTS;

const ExceptionRow kErrors[] = {
    {"E_RECIPE", "internal error (recipe)"},
    {"E_RECIPE_OPSEC", "section has no closing brace"},
    {"E_RECIPE_UNSEC", "undefined section"},
    {"E_RECIPE_UNDEF", "undefined parameter"},
    {"E_RECIPE_UINT", "integer conversion error"},
    {"E_RECIPE_REAL", "floating point conversion error"},
    {"E_RECIPE_IDENT", "undefined identifier"},
    {"E_RECIPE_EXISTS", "identifier already defined"},
    {"E_RECIPE_OPERAT", "invalid operator"},
    {"E_RECIPE_OPER", "invalid operand"},
    {"E_RECIPE_TYPE", "incompatible data types"},
    {"E_RECIPE_DAT", "invalid data type"},
    {"E_RECIPE_DIM", "invalid dimension"},
    {"E_RECIPE_LEN", "incompatible array size"},
    {"E_RECIPE_MAT", "invalid matrix size"},
    {"E_RECIPE_SEL", "invalid selection"},
};
static_assert(std::size(kErrors) == E_RECIPE_MAXCODE - E_RECIPE);

// ---------------------------------------------------------------------------
// Checked sizes and growable C arrays (the set's arrays are plain malloc'd
// blocks, freed by RecipeDestroy).

bool CheckedAdd(uint64_t a, uint64_t b, uint64_t *sum) { return !__builtin_add_overflow(a, b, sum); }
bool CheckedMul(uint64_t a, uint64_t b, uint64_t *product) { return !__builtin_mul_overflow(a, b, product); }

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

char *CopyText(std::string_view text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string_view PathOf(const Recipe *r) { return r->path != nullptr ? std::string_view(r->path) : std::string_view(); }

// Text at an offset of a string table, or nullptr when the offset lies outside.
const char *TableText(const StringTable *t, uint64_t offset) {
  if (t == nullptr || t->pool == nullptr || offset >= StringTableSize(t)) return nullptr;
  return t->pool + offset;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// ---------------------------------------------------------------------------
// The numeric model: every element operation works in double; conversions
// back to the integer types truncate toward zero and are defined for every
// double (NaN gives 0, values beyond the range give its nearest end).

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

int64_t ToSigned(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return INT64_MAX;
  if (d < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

uint64_t ToUnsigned(double d) {
  if (std::isnan(d)) return 0;
  if (d >= kTwo64) return UINT64_MAX;
  if (d >= kTwo63) return static_cast<uint64_t>(d - kTwo63) | (uint64_t{1} << 63);
  return static_cast<uint64_t>(ToSigned(d));
}

double WordToDouble(uint64_t word, uint32_t type) {
  switch (type) {
    case RecipeTypeUint: return static_cast<double>(word);
    case RecipeTypeInt: return static_cast<double>(static_cast<int64_t>(word));
    case RecipeTypeReal: return std::bit_cast<double>(word);
    case RecipeTypeBool: return (word & 0xff) != 0 ? 1.0 : 0.0;
    default: return 0.0;
  }
}

uint64_t DoubleToWord(double d, uint32_t type) {
  switch (type) {
    case RecipeTypeUint: return ToUnsigned(d);
    case RecipeTypeInt: return static_cast<uint64_t>(ToSigned(d));
    case RecipeTypeReal: return std::bit_cast<uint64_t>(d);
    case RecipeTypeBool: return (d != 0.0 && !std::isnan(d)) ? 1 : 0;
    default: return 0;
  }
}

bool IsNumeric(uint32_t type) { return type >= RecipeTypeUint && type <= RecipeTypeReal; }

// Element conversion of an array constant: an element of the constant's own
// type unchanged (an integer constant keeps every bit, also above 2^53),
// other numeric types through double, bool and string words unchanged.
uint64_t ConvertWord(uint64_t word, uint32_t from, uint32_t to) {
  if (from == to) return word;
  if (IsNumeric(to) && IsNumeric(from)) return DoubleToWord(WordToDouble(word, from), to);
  return word;
}

// ---------------------------------------------------------------------------
// Word storage of values.

uint64_t *WordBase(Recipe *r, bool in_tmp) { return in_tmp ? r->tmp : r->values; }
const uint64_t *WordBase(const Recipe *r, bool in_tmp) { return in_tmp ? r->tmp : r->values; }
uint64_t WordCount(const Recipe *r, bool in_tmp) { return in_tmp ? r->ntmp : r->nvalues; }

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

// The sizes of a value, innermost first.
std::optional<std::vector<uint64_t>> SizesOf(const Recipe *r, const RecipeVar &v) {
  std::vector<uint64_t> sizes;
  if (v.ndim == 1) {
    sizes.push_back(v.dims);
  } else if (v.ndim >= 2) {
    const uint64_t *words = Words(r, v.dims_in_tmp != 0, v.dims, v.ndim);
    if (words == nullptr) return std::nullopt;
    sizes.assign(words, words + v.ndim);
  }
  return sizes;
}

// The element words of a value (one word for a scalar, held in the record).
std::optional<std::span<const uint64_t>> ElementsOf(const Recipe *r, const RecipeVar &v) {
  if (v.ndim == 0) return std::span<const uint64_t>(&v.value, 1);
  const uint64_t *words = Words(r, v.values_in_tmp != 0, v.value, v.count);
  if (words == nullptr) return std::nullopt;
  return std::span<const uint64_t>(words, v.count);
}

RecipeVar Undefined() {
  RecipeVar v{};
  v.ndim = kAllOnes;
  v.count = kAllOnes;
  v.key = kNoKey;
  return v;
}

// ---------------------------------------------------------------------------
// Printing.

void AppendUnsigned(std::string &out, uint64_t value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void AppendSigned(std::string &out, int64_t value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// %.<digits>g in the C locale.
void AppendReal(std::string &out, double value, int digits) {
  char buffer[128];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits).ptr;
  out.append(buffer, end);
}

enum class ValueStyle { Listing, Text };

// Appends the blank-separated value text of v: elements by type, arrays
// within braces, outermost size last. false when the words are inconsistent.
bool AppendValue(const Recipe *r, const RecipeVar &v, ValueStyle style, std::string &out) {
  auto element = [&](uint64_t word) {
    switch (v.type) {
      case RecipeTypeUint: out += ' '; AppendUnsigned(out, word); break;
      case RecipeTypeInt: out += ' '; AppendSigned(out, static_cast<int64_t>(word)); break;
      case RecipeTypeReal: out += ' '; AppendReal(out, std::bit_cast<double>(word), style == ValueStyle::Listing ? 16 : 12); break;
      case RecipeTypeBool: out += (word & 0xff) != 0 ? " true" : " false"; break;
      case RecipeTypeString: {
        const char *text = TableText(r->strings, word);
        out += " \"";
        out += text != nullptr ? text : (style == ValueStyle::Listing ? "?" : "");
        out += '"';
        break;
      }
      default: out += " undef"; break;
    }
  };
  if (v.type == RecipeTypeUndef || v.ndim == kAllOnes) {
    out += " undef";
    return true;
  }
  auto sizes = SizesOf(r, v);
  auto elements = ElementsOf(r, v);
  if (!sizes || !elements) return false;
  if (v.ndim == 0) {
    element((*elements)[0]);
    return true;
  }
  uint64_t next = 0;
  bool consistent = true;
  auto level = [&](auto &&self, uint64_t depth) -> void {
    out += " {";
    uint64_t n = (*sizes)[depth];
    for (uint64_t i = 0; i < n && consistent; ++i) {
      if (depth == 0) {
        if (next >= elements->size()) {
          consistent = false;
          return;
        }
        element((*elements)[next++]);
      } else {
        self(self, depth - 1);
      }
    }
    out += " }";
  };
  level(level, v.ndim - 1);
  return consistent;
}

// The full name of a record, "<tmp>" for an unnamed value; nullptr when the
// key lies outside the identifier table.
const char *NameOf(const Recipe *r, const RecipeVar &v) {
  if (v.key == kNoKey) return "<tmp>";
  return TableText(r->idents, v.key);
}

// The name without its top-level component when prefix names it.
const char *ShortName(const char *name, const char *prefix) {
  if (prefix == nullptr) return name;
  size_t i = 0;
  while (name[i] != '\0' && prefix[i] != '\0' && name[i] == prefix[i] && name[i] != '.') ++i;
  if (name[i] == '.' && (prefix[i] == '.' || prefix[i] == '\0') && name[i + 1] != '\0') return name + i + 1;
  return name;
}

// ---------------------------------------------------------------------------
// Parse-time helpers.

// Names and literals of the running parse, kept until it ends.
std::deque<std::string> &LexTexts() {
  static std::deque<std::string> texts;
  return texts;
}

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

  void Reset(const Recipe *r) {
    owner.store(r);
    idents.Reset();
    strings.Reset();
    sections.Reset();
    records.clear();
    records_indexed = 0;
    kept_line = 0;
    kept_text = nullptr;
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

bool NoArgs(Recipe *r, std::initializer_list<const void *> args) {
  if (r == nullptr) {
    ExceptionPush(E_RECIPE);
    return true;
  }
  bool missing = r->parse == nullptr;
  for (const void *a : args) missing = missing || a == nullptr;
  if (missing) {
    ExceptionPush(E_RECIPE);
    if (r->parse != nullptr && r->parse->status == 0) r->parse->status = E_RECIPE;
    return true;
  }
  return false;
}

// Operations do nothing once an error has been recorded.
bool Stopped(Recipe *r) { return r->parse->status != 0; }

void Fail(Recipe *r, uint64_t line, uint64_t column, uint32_t code) {
  ParseError(r->parse, ParseLoc{line, column}, code);
}
void Fail(Recipe *r, const RecipeVar &at, uint32_t code) { Fail(r, at.line, at.column, code); }
void Fail(Recipe *r, const TomoToken &at, uint32_t code) { Fail(r, at.line, at.column, code); }

// Working storage of an operation that could not be had: the error is
// recorded like any other, so that nothing is thrown through the parser.
template <class At>
void OutOfMemory(Recipe *r, const At *at) {
  if (r != nullptr && r->parse != nullptr && at != nullptr) Fail(r, *at, kMem);
}

// Reserves n temporary words; their index, or nullopt with the error
// recorded at the given location.
std::optional<uint64_t> TakeTmp(Recipe *r, uint64_t n, uint64_t line, uint64_t column) {
  if (n == 0) return kAllOnes;
  uint64_t index = 0;
  if (RecipeTmpGrow(r, n, &index) == nullptr) {
    uint64_t total = 0, bytes = 0;
    bool fits = CheckedAdd(r->ntmp, n, &total) && CheckedMul(total, 8, &bytes) && bytes <= PTRDIFF_MAX;
    Fail(r, line, column, fits ? kMem : kOverflow);
    return std::nullopt;
  }
  return index;
}

// Writes words as the elements of result: at temporary word index, or into
// new temporary words (an error there placed at `taker`) when there is none.
// A range outside the store is an internal error placed at `at`. False once
// an error is recorded.
bool StoreElements(Recipe *r, std::optional<uint64_t> index, const std::vector<uint64_t> &words,
                   const RecipeVar &taker, const RecipeVar &at, RecipeVar &result) {
  if (!index) {
    index = TakeTmp(r, words.size(), taker.line, taker.column);
    if (!index) return false;
  }
  uint64_t *out = Words(r, true, *index, words.size());
  if (out == nullptr) {
    Fail(r, at, E_RECIPE);
    return false;
  }
  std::copy(words.begin(), words.end(), out);
  result.value = words.empty() ? kAllOnes : *index;
  result.values_in_tmp = 1;
  return true;
}

constexpr uint32_t kNoCombine = 6;
constexpr uint32_t kCombine[6][6] = {
    {0, 1, 2, 3, 4, 5}, {1, 1, 6, 3, 6, 6}, {2, 6, 2, 3, 6, 6},
    {3, 3, 3, 3, 6, 6}, {4, 6, 6, 6, 4, 6}, {5, 6, 6, 6, 6, 5},
};

// Result type of "+", "-", "/" and "*" for numeric and bool operands, or
// kNoCombine.
uint32_t ArithmeticType(uint32_t left, uint32_t right) {
  if (left == RecipeTypeReal && IsNumeric(right)) return RecipeTypeReal;
  if (right == RecipeTypeReal && IsNumeric(left)) return RecipeTypeReal;
  if (left == right && (left == RecipeTypeUint || left == RecipeTypeInt || left == RecipeTypeBool)) return left;
  return kNoCombine;
}

double Apply(char op, double a, double b) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    default: return a / b;
  }
}

// Sum over k of left(i, k) * right(k, j) for every element of the rows x
// columns result, accumulated in double; an integer result type takes the
// running sum through its conversion after every addition.
std::vector<uint64_t> MatProduct(std::span<const uint64_t> left, uint32_t ltype, std::span<const uint64_t> right,
                                 uint32_t rtype, uint64_t rows, uint64_t inner, uint64_t columns, uint32_t type) {
  std::vector<uint64_t> out(rows * columns);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < columns; ++j) {
      double sum = 0.0;
      for (uint64_t k = 0; k < inner; ++k) {
        sum += WordToDouble(left[i * inner + k], ltype) * WordToDouble(right[k * columns + j], rtype);
        if (type != RecipeTypeReal) sum = WordToDouble(DoubleToWord(sum, type), type);
      }
      out[i * columns + j] = DoubleToWord(sum, type);
    }
  }
  return out;
}

// The columns x rows transpose of a rows x columns block, through a scratch
// copy so that source and destination may be the same words.
void Transpose(uint64_t rows, uint64_t columns, const uint64_t *source, uint64_t *destination) {
  std::vector<uint64_t> scratch(source, source + rows * columns);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < columns; ++j) destination[j * rows + i] = scratch[i * columns + j];
}

// Appends a record to vars and its full name to idents; the record is not
// kept when the name cannot be entered.
uint32_t AppendRecord(Recipe *r, RecipeVar record, const char *name, uint64_t len) {
  if (uint32_t status = Grow(r->vars, r->nvars, 1); status != 0) return status;
  uint64_t key = 0;
  if (int status = RecipeInsertIdent(r, name, len, &key); status != 0) return static_cast<uint32_t>(status);
  record.key = key;
  r->vars[r->nvars++] = record;
  return 0;
}

// Appends n permanent words; their index.
uint32_t TakeValues(Recipe *r, uint64_t n, uint64_t *index) {
  *index = kAllOnes;
  if (n == 0) return 0;
  if (uint32_t status = Grow(r->values, r->nvalues, n); status != 0) return status;
  *index = r->nvalues;
  r->nvalues += n;
  return 0;
}

}  // namespace

// ===========================================================================
// Module.

extern "C" {

int RecipeModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_RECIPE, E_RECIPE_MAXCODE)); }

const ModuleDescriptor RecipeModule = {"recipe", "2.4.740", CoreNotice, "201511121142", RecipeModuleInit, nullptr,
                                       nullptr};

int RecipeStringInsert(Recipe *r, const char *text, uint64_t *offset) {
  if (r == nullptr) return kArg;
  return TableInsert(r, &ParseIndex::strings, &r->strings, text, offset);
}

char *RecipeLexKeep(const char *text, uint64_t len) {
  try {
    return LexTexts().emplace_back(text, len).data();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// ===========================================================================
// Parameter sets.

Recipe *RecipeParse(const char *path) {
  ParseContext context;
  if (ParseInit(&context, path) != 0) return nullptr;
  Recipe *r = static_cast<Recipe *>(std::calloc(1, sizeof(Recipe)));
  if (r == nullptr) {
    ExceptionPush(kMem);
    ParseFinal(&context);
    return nullptr;
  }
  r->parse = &context;
  if (context.input != nullptr) {
    r->name = IOPathName(path);
    if (r->name != nullptr) {
      if (char *dot = std::strchr(r->name, '.')) *dot = '\0';
    }
  }
  LexTexts().clear();
  TheParseIndex().Reset(r);
  int result = recipe_yyparse(r);
  TheParseIndex().Reset(nullptr);
  if (y7::recon::ParseStatusOf(&context, result, path) != 0) {
    RecipeDestroy(r);
    r = nullptr;
  } else {
    std::free(r->path);
    r->path = nullptr;
    std::free(r->tmp);
    std::free(r->elems);
    std::free(r->marks);
    std::free(r->open);
    r->tmp = nullptr;
    r->elems = nullptr;
    r->marks = nullptr;
    r->open = nullptr;
    r->ntmp = r->nelems = r->nmarks = r->nopen = 0;
    r->parse = nullptr;
  }
  LexTexts().clear();
  LexTexts().shrink_to_fit();
  ParseFinal(&context);
  return r;
}

void RecipeDestroy(Recipe *r) {
  if (r == nullptr) return;
  std::free(r->open);
  std::free(r->marks);
  std::free(r->elems);
  std::free(r->tmp);
  std::free(r->values);
  std::free(r->vars);
  std::free(r->path);
  StringTableFree(&r->strings);
  StringTableFree(&r->idents);
  StringTableFree(&r->sections);
  std::free(r->name);
  std::free(r);
}

Recipe *RecipeDup(const Recipe *r) {
  if (r == nullptr) {
    ExceptionPush(kArg);
    return nullptr;
  }
  Recipe *copy = static_cast<Recipe *>(std::calloc(1, sizeof(Recipe)));
  if (copy == nullptr) {
    ExceptionPush(kMem);
    return nullptr;
  }
  auto fail = [&](uint32_t code) -> Recipe * {
    RecipeDestroy(copy);
    ExceptionPush(code);
    return nullptr;
  };
  if (r->name != nullptr && (copy->name = CopyText(r->name)) == nullptr) return fail(kMem);
  if (r->path != nullptr && (copy->path = CopyText(r->path)) == nullptr) return fail(kMem);
  if (int s = StringTableDup(r->sections, &copy->sections); s != 0) return fail(static_cast<uint32_t>(s));
  if (int s = StringTableDup(r->idents, &copy->idents); s != 0) return fail(static_cast<uint32_t>(s));
  if (int s = StringTableDup(r->strings, &copy->strings); s != 0) return fail(static_cast<uint32_t>(s));
  if (r->nvars != 0) {
    if (uint32_t s = Grow(copy->vars, 0, r->nvars); s != 0) return fail(s);
    std::memcpy(copy->vars, r->vars, r->nvars * sizeof(RecipeVar));
    copy->nvars = r->nvars;
  }
  if (r->nvalues != 0) {
    if (uint32_t s = Grow(copy->values, 0, r->nvalues); s != 0) return fail(s);
    std::memcpy(copy->values, r->values, r->nvalues * sizeof(uint64_t));
    copy->nvalues = r->nvalues;
  }
  return copy;
}

char *RecipeGetPrfx(const Recipe *r) {
  if (r == nullptr || r->name == nullptr) return nullptr;
  return CopyText(r->name);
}

void RecipeSetLog(Recipe *r) {
  if (r != nullptr) r->log = 1;
}

void RecipeClearLog(Recipe *r) {
  if (r != nullptr) r->log = 0;
}

RecipeVar *RecipeLookupVar(const Recipe *r, uint64_t key) {
  if (r == nullptr || r->vars == nullptr) return nullptr;
  if (ParseIndex *index = IndexOf(r)) {
    try {
      auto at = index->Record(r, key);
      return at ? &r->vars[*at] : nullptr;
    } catch (const std::bad_alloc &) {
      index->records.clear();
      index->records_indexed = 0;
    }
  }
  for (uint64_t i = 0; i < r->nvars; ++i)
    if (r->vars[i].key == key) return &r->vars[i];
  return nullptr;
}

int RecipeLookupIdent(const Recipe *r, const char *name, uint64_t len, bool exact, uint64_t *key) {
  if (r == nullptr || name == nullptr || key == nullptr || len == 0) return kArg;
  std::string_view path = PathOf(r);
  try {
    std::string_view bare(name, len);
    std::string candidate = path.empty() ? std::string(bare) : std::string(path) + "." + std::string(bare);
    int status = TableLookup(r, &ParseIndex::idents, r->idents, candidate.c_str(), key);
    if (status == 0 || status != static_cast<int>(kAbsent) || exact || path.empty()) return status;
    // The enclosing sections from the innermost outward, then the bare name.
    std::string_view scope = path;
    while (true) {
      size_t dot = scope.rfind('.');
      if (dot == std::string_view::npos) {
        candidate.assign(bare);
      } else {
        scope = scope.substr(0, dot);
        candidate.assign(scope).append(".").append(bare);
      }
      status = TableLookup(r, &ParseIndex::idents, r->idents, candidate.c_str(), key);
      if (status != static_cast<int>(kAbsent) || dot == std::string_view::npos) return status;
    }
  } catch (const std::bad_alloc &) {
    return kMem;
  }
}

int RecipeLookup(const Recipe *r, const char *name, RecipeVar **var) {
  if (name == nullptr || var == nullptr) return kArg;
  uint64_t key = 0;
  int status = RecipeLookupIdent(r, name, std::strlen(name), true, &key);
  if (status == static_cast<int>(kAbsent)) return E_RECIPE_UNDEF;
  if (status != 0) return status;
  RecipeVar *record = RecipeLookupVar(r, key);
  if (record == nullptr) return E_RECIPE;
  *var = record;
  return record->is_param != 0 ? 0 : E_RECIPE_UNDEF;
}

int RecipeInsertIdent(Recipe *r, const char *name, uint64_t len, uint64_t *key) {
  if (r == nullptr || name == nullptr || key == nullptr || len == 0) return kArg;
  char *full = RecipeAppend(r->path, name, len);
  if (full == nullptr) return kMem;
  int status = TableInsert(r, &ParseIndex::idents, &r->idents, full, key);
  std::free(full);
  return status == static_cast<int>(kPresent) ? 0 : status;
}

int RecipeInsertString(Recipe *r, const char *name, const char *text) {
  if (r == nullptr || name == nullptr || text == nullptr || name[0] == '\0') return kArg;
  RecipeVar record{};
  record.count = 1;
  record.type = RecipeTypeString;
  record.key = kNoKey;
  int status = RecipeStringInsert(r, text, &record.value);
  if (status != 0) return status;
  return static_cast<int>(AppendRecord(r, record, name, std::strlen(name)));
}

char *RecipeAppend(const char *path, const char *name, uint64_t len) {
  if (name == nullptr) return nullptr;
  std::string_view bare(name, len);
  if (path == nullptr || path[0] == '\0') return CopyText(bare);
  size_t plen = std::strlen(path);
  char *out = static_cast<char *>(std::malloc(plen + 1 + len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, path, plen);
  out[plen] = '.';
  std::memcpy(out + plen + 1, name, len);
  out[plen + 1 + len] = '\0';
  return out;
}

int RecipeExtend(Recipe *r, const char *name, uint64_t len) {
  if (r == nullptr || name == nullptr) return kArg;
  char *path = RecipeAppend(r->path, name, len);
  if (path == nullptr) return kMem;
  std::free(r->path);
  r->path = path;
  return 0;
}

void RecipeRemove(char *path) {
  if (path == nullptr) return;
  size_t len = std::strlen(path);
  if (len == 0) return;
  if (path[len - 1] == '.') {
    path[len - 1] = '\0';
    return;
  }
  char *dot = std::strrchr(path, '.');
  if (dot != nullptr) {
    *dot = '\0';
  } else {
    path[0] = '\0';
  }
}

int RecipePrintVar(const Recipe *r, const RecipeVar *v, const char *prefix, FILE *f) {
  if (r == nullptr || v == nullptr) return kArg;
  const char *name = NameOf(r, *v);
  if (name == nullptr) return E_RECIPE;
  if (v->key != kNoKey) name = ShortName(name, prefix);
  const char *separator = v->is_param != 0 ? ":" : " =";
  std::string value;
  try {
    if (!AppendValue(r, *v, ValueStyle::Listing, value)) return E_RECIPE;
  } catch (const std::bad_alloc &) {
    return kMem;
  }
  if (f != nullptr) {
    std::fputs(name, f);
    std::fputs(separator, f);
    std::fputs(value.c_str(), f);
    std::fputc('\n', f);
  } else {
    MessageStringBegin(name, separator, nullptr);
    MessageStringPrint(value.c_str(), nullptr);
    MessageStringEnd("\n", nullptr);
  }
  return 0;
}

int RecipeList(const Recipe *r, const char *name, const char *prefix, FILE *f) {
  if (r == nullptr) return kArg;
  if (name != nullptr) {
    RecipeVar *record = nullptr;
    if (int status = RecipeLookup(r, name, &record); status != 0) return status;
    return RecipePrintVar(r, record, prefix, f);
  }
  if (r->vars == nullptr && r->nvars != 0) return E_RECIPE;
  for (uint64_t i = 0; i < r->nvars; ++i) {
    if (r->vars[i].is_param == 0) continue;
    if (int status = RecipePrintVar(r, &r->vars[i], prefix, f); status != 0) return status;
  }
  return 0;
}

int RecipeDumpVar(const Recipe *r) {
  if (r == nullptr) return kArg;
  if (r->vars == nullptr && r->nvars != 0) return E_RECIPE;
  for (uint64_t i = 0; i < r->nvars; ++i)
    if (int status = RecipePrintVar(r, &r->vars[i], r->path, nullptr); status != 0) return status;
  return 0;
}

char *RecipeGetValue(const Recipe *r, const char *name) {
  if (r == nullptr || name == nullptr) return nullptr;
  RecipeVar *record = nullptr;
  if (RecipeLookup(r, name, &record) != 0) return nullptr;
  try {
    std::string text;
    if (!AppendValue(r, *record, ValueStyle::Text, text)) return nullptr;
    return CopyText(text);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// ===========================================================================
// Evaluation.

void RecipePushStk(Recipe *r, const TomoToken *token) {
  if (NoArgs(r, {token}) || Stopped(r)) return;
  if (uint32_t status = Grow(r->marks, r->nmarks, 1); status != 0) return Fail(r, *token, status);
  r->marks[r->nmarks++] = RecipeMark{kAllOnes, 0, r->ntmp, r->nelems};
}

void RecipePopStk(Recipe *r, const TomoToken *token) {
  if (NoArgs(r, {token}) || Stopped(r)) return;
  if (r->nmarks == 0) return Fail(r, *token, E_RECIPE);
  const RecipeMark &mark = r->marks[--r->nmarks];
  r->ntmp = mark.ntmp;
  r->nelems = mark.nelems;
}

uint64_t *RecipeTmpGrow(Recipe *r, uint64_t n, uint64_t *index) {
  if (r == nullptr) return nullptr;
  if (n == 0) {
    if (index != nullptr) *index = kAllOnes;
    return r->tmp;
  }
  if (Grow(r->tmp, r->ntmp, n) != 0) return nullptr;
  uint64_t start = r->ntmp;
  r->ntmp += n;
  if (index != nullptr) *index = start;
  return r->tmp + start;
}

void RecipeElement(Recipe *r, const RecipeVar *element) {
  if (NoArgs(r, {element}) || Stopped(r)) return;
  if (r->nmarks == 0 || element->type > RecipeTypeString) return Fail(r, *element, E_RECIPE);
  RecipeMark &mark = r->marks[r->nmarks - 1];
  uint32_t type = kCombine[mark.type][element->type];
  if (type == kNoCombine) return Fail(r, *element, E_RECIPE_TYPE);
  mark.type = type;
  if (mark.ndim == kAllOnes) {
    mark.ndim = element->ndim;
  } else if (mark.ndim != element->ndim) {
    return Fail(r, *element, E_RECIPE_DIM);
  }
  if (uint32_t status = Grow(r->elems, r->nelems, 1); status != 0) return Fail(r, *element, status);
  r->elems[r->nelems++] = *element;
}

RecipeVar RecipeGetArray(Recipe *r, const TomoToken *token) try {
  if (NoArgs(r, {token}) || Stopped(r)) return Undefined();
  if (r->nmarks == 0) {
    Fail(r, *token, E_RECIPE);
    return Undefined();
  }
  RecipeMark &mark = r->marks[r->nmarks - 1];
  const uint64_t n = r->nelems - mark.nelems;
  const uint64_t element_ndim = mark.ndim == kAllOnes ? 0 : mark.ndim;
  RecipeVar result{};
  result.ndim = element_ndim + 1;
  result.type = mark.type;
  result.line = token->line;
  result.column = token->column;
  result.key = kNoKey;
  result.dims_in_tmp = 1;
  result.values_in_tmp = 1;
  if (result.type == RecipeTypeUndef) {
    result.count = 0;
    result.value = kAllOnes;
    return result;
  }
  auto fail = [&](const RecipeVar &at, uint32_t code) {
    Fail(r, at, code);
    result.type = RecipeTypeUndef;
    return result;
  };
  const RecipeVar *elements = r->elems + mark.nelems;
  // Sizes of the constant: the first element's sizes followed by n.
  std::vector<uint64_t> sizes;
  uint64_t count = n;
  if (element_ndim > 0) {
    auto first = SizesOf(r, elements[0]);
    if (!first) return fail(elements[0], E_RECIPE);
    for (uint64_t i = 1; i < n; ++i) {
      auto other = SizesOf(r, elements[i]);
      if (!other) return fail(elements[i], E_RECIPE);
      if (*other != *first) return fail(elements[i], E_RECIPE_LEN);
    }
    if (!CheckedMul(elements[0].count, n, &count)) return fail(result, kOverflow);
    sizes = std::move(*first);
    sizes.push_back(n);
  }
  const uint64_t nsizes = element_ndim >= 1 ? sizes.size() : 0;
  uint64_t words = 0;
  if (!CheckedAdd(nsizes, count, &words)) return fail(result, kOverflow);
  // Built above every word in use, then moved down to the mark's start so
  // that the words stay reserved past the closing RecipePopStk.
  if (words == 0) {
    result.count = 0;
    result.dims = 0;
    result.value = kAllOnes;
    return result;
  }
  auto start = TakeTmp(r, words, token->line, token->column);
  if (!start) {
    result.type = RecipeTypeUndef;
    return result;
  }
  uint64_t *out = r->tmp + *start;
  if (nsizes > 0) std::copy(sizes.begin(), sizes.end(), out);
  uint64_t next = nsizes;
  for (uint64_t i = 0; i < n; ++i) {
    auto source = ElementsOf(r, elements[i]);
    if (!source) return fail(elements[i], E_RECIPE);
    for (uint64_t word : *source) out[next++] = ConvertWord(word, elements[i].type, result.type);
  }
  std::memmove(r->tmp + mark.ntmp, out, words * sizeof(uint64_t));
  const uint64_t base = mark.ntmp;
  r->ntmp = base + words;
  mark.ntmp = base + words;
  result.count = count;
  if (element_ndim == 0) {
    result.dims = n;
    result.value = count == 0 ? kAllOnes : base;
  } else {
    result.dims = base;
    result.value = count == 0 ? kAllOnes : base + nsizes;
  }
  return result;
} catch (const std::bad_alloc &) {
  OutOfMemory(r, token);
  return Undefined();
}

RecipeVar RecipeBinOp(Recipe *r, const RecipeVar *left, const TomoToken *op, const RecipeVar *right) try {
  if (NoArgs(r, {left, op, right}) || Stopped(r)) return Undefined();
  if (left->type == RecipeTypeUndef || right->type == RecipeTypeUndef) return Undefined();
  RecipeVar result = Undefined();
  auto fail = [&](const RecipeVar &at, uint32_t code) {
    Fail(r, at, code);
    return result;
  };
  if (left->type > RecipeTypeString) return fail(*left, E_RECIPE_OPER);
  const char symbol = op->text != nullptr ? op->text[0] : '\0';
  uint32_t type = ArithmeticType(left->type, right->type);
  if (left->type == RecipeTypeString && right->type == RecipeTypeString) {
    if (left->ndim != 0) return fail(*left, E_RECIPE_DIM);
    if (right->ndim != 0) return fail(*right, E_RECIPE_DIM);
    Fail(r, *op, E_RECIPE_OPERAT);
    return result;
  }
  if (type == kNoCombine) return fail(*right, E_RECIPE_OPER);
  // Shapes.
  const RecipeVar *shape = left;
  if (left->ndim == right->ndim) {
    if (left->ndim == 1 && left->dims != right->dims) return fail(*right, E_RECIPE_LEN);
    if (left->ndim >= 2) {
      auto ls = SizesOf(r, *left), rs = SizesOf(r, *right);
      if (!ls || !rs) return fail(*right, E_RECIPE);
      if (*ls != *rs) return fail(*right, E_RECIPE_LEN);
    }
  } else if (left->ndim == 0) {
    shape = right;
  } else if (right->ndim != 0) {
    return fail(*right, E_RECIPE_DIM);
  }
  result = *shape;
  result.type = type;
  result.line = left->line;
  result.column = left->column;
  result.key = kNoKey;
  result.is_param = 0;
  auto lhs = ElementsOf(r, *left), rhs = ElementsOf(r, *right);
  if (!lhs || !rhs) return fail(*right, E_RECIPE);
  auto element = [&](uint64_t i) {
    double a = WordToDouble((*lhs)[left->ndim == 0 ? 0 : i], left->type);
    double b = WordToDouble((*rhs)[right->ndim == 0 ? 0 : i], right->type);
    return DoubleToWord(Apply(symbol, a, b), type);
  };
  if (shape->ndim == 0) {
    result.value = element(0);
    return result;
  }
  // Destination: the left operand's temporary words, else the right's, else new.
  uint64_t index = 0;
  if (left->ndim == shape->ndim && left->values_in_tmp) {
    index = left->value;
  } else if (right->ndim == shape->ndim && right->values_in_tmp) {
    index = right->value;
  } else {
    auto fresh = TakeTmp(r, shape->count, left->line, left->column);
    if (!fresh) return Undefined();
    index = *fresh;
    lhs = ElementsOf(r, *left);  // the store may have moved
    rhs = ElementsOf(r, *right);
  }
  uint64_t *out = Words(r, true, index, shape->count);
  if (out == nullptr) return fail(*right, E_RECIPE);
  for (uint64_t i = 0; i < shape->count; ++i) out[i] = element(i);
  result.value = shape->count == 0 ? kAllOnes : index;
  result.values_in_tmp = 1;
  return result;
} catch (const std::bad_alloc &) {
  OutOfMemory(r, right);
  return Undefined();
}

RecipeVar RecipeMulOp(Recipe *r, const RecipeVar *left, const RecipeVar *right) try {
  if (NoArgs(r, {left, right}) || Stopped(r)) return Undefined();
  if (left->type == RecipeTypeUndef || right->type == RecipeTypeUndef) return Undefined();
  RecipeVar result = Undefined();
  auto fail = [&](const RecipeVar &at, uint32_t code) {
    Fail(r, at, code);
    return result;
  };
  if (left->type > RecipeTypeReal) return fail(*left, E_RECIPE_OPER);
  const uint32_t type = ArithmeticType(left->type, right->type);
  if (right->type > RecipeTypeReal || type == kNoCombine) return fail(*right, E_RECIPE_OPER);
  const uint64_t ln = left->ndim, rn = right->ndim;
  auto lhs = ElementsOf(r, *left), rhs = ElementsOf(r, *right);
  if (!lhs || !rhs) return fail(*right, E_RECIPE);
  auto product = [&](uint64_t a, uint64_t b) {
    return DoubleToWord(WordToDouble(a, left->type) * WordToDouble(b, right->type), type);
  };
  result = *left;
  result.type = type;
  result.key = kNoKey;
  result.is_param = 0;

  // Stores words as the elements of result: into the operand's temporary
  // words when they hold enough, else into new temporary words.
  auto store = [&](const std::vector<uint64_t> &words) -> bool {
    std::optional<uint64_t> index;
    if (left->ndim != 0 && left->values_in_tmp && left->count >= words.size()) {
      index = left->value;
    } else if (right->ndim != 0 && right->values_in_tmp && right->count >= words.size()) {
      index = right->value;
    }
    return StoreElements(r, index, words, *left, *right, result);
  };

  if (ln == 0 && rn == 0) {
    result.value = product(left->value, right->value);
    return result;
  }
  if (ln == 0 || rn == 0) {
    const RecipeVar &array = ln == 0 ? *right : *left;
    if (array.ndim >= 3) return fail(array, E_RECIPE_DIM);
    const bool scalar_left = ln == 0;
    std::vector<uint64_t> words(array.count);
    for (uint64_t i = 0; i < array.count; ++i)
      words[i] = scalar_left ? product((*lhs)[0], (*rhs)[i]) : product((*lhs)[i], (*rhs)[0]);
    result = array;
    result.type = type;
    result.line = left->line;
    result.column = left->column;
    result.key = kNoKey;
    result.is_param = 0;
    if (!store(words)) return Undefined();
    return result;
  }
  if (ln == rn && ln >= 3) return fail(*left, E_RECIPE_DIM);
  if (ln == 1 && rn == 1) {
    if (left->count != right->count) return fail(*right, E_RECIPE_LEN);
    auto words = MatProduct(*lhs, left->type, *rhs, right->type, 1, left->count, 1, type);
    result.ndim = 0;
    result.count = 1;
    result.dims = 1;
    result.value = words[0];
    result.dims_in_tmp = result.values_in_tmp = 0;
    return result;
  }
  if (ln == 2 && (rn == 1 || rn == 2)) {
    auto ls = SizesOf(r, *left), rs = SizesOf(r, *right);
    if (!ls || !rs) return fail(*right, E_RECIPE);
    const uint64_t rows = (*ls)[1], inner = (*ls)[0];
    const uint64_t right_rows = rn == 1 ? right->dims : (*rs)[1];
    const uint64_t columns = rn == 1 ? 1 : (*rs)[0];
    if (inner != right_rows) return fail(*right, E_RECIPE_LEN);
    uint64_t count = 0, bytes = 0;
    if (!CheckedMul(rows, columns, &count) || !CheckedMul(count, 8, &bytes) || bytes > PTRDIFF_MAX)
      return fail(*right, kOverflow);
    std::vector<uint64_t> words;
    try {
      words = MatProduct(*lhs, left->type, *rhs, right->type, rows, inner, columns, type);
    } catch (const std::bad_alloc &) {
      return fail(*right, kMem);
    }
    result.count = count;
    if (rn == 1) {
      result.ndim = 1;
      result.dims = rows;
      result.dims_in_tmp = 0;
    } else {
      auto sizes = TakeTmp(r, 2, left->line, left->column);
      if (!sizes) return Undefined();
      r->tmp[*sizes] = columns;
      r->tmp[*sizes + 1] = rows;
      result.ndim = 2;
      result.dims = *sizes;
      result.dims_in_tmp = 1;
    }
    if (!store(words)) return Undefined();
    return result;
  }
  if ((ln == 2 && rn >= 3) || (rn == 2 && ln >= 3)) return fail(*right, E_RECIPE_DIM);
  return fail(*left, E_RECIPE_DIM);
} catch (const std::bad_alloc &) {
  OutOfMemory(r, right);
  return Undefined();
}

RecipeVar RecipeUnOp(Recipe *r, const TomoToken *op, const RecipeVar *operand) try {
  if (NoArgs(r, {op, operand}) || Stopped(r)) return Undefined();
  if (operand->type == RecipeTypeUndef) return *operand;
  RecipeVar result = *operand;
  auto fail = [&](uint32_t code) {
    Fail(r, *operand, code);
    result.type = RecipeTypeUndef;
    return result;
  };
  if (!IsNumeric(operand->type)) return fail(E_RECIPE_OPER);
  const char symbol = op->text != nullptr ? op->text[0] : '\0';
  result.key = kNoKey;
  result.is_param = 0;
  auto elements = ElementsOf(r, *operand);
  if (!elements) return fail(E_RECIPE);

  // Writes words as the result's elements: the operand's temporary words, else new ones.
  auto store = [&](const std::vector<uint64_t> &words) -> bool {
    std::optional<uint64_t> index;
    if (operand->values_in_tmp) index = operand->value;
    return StoreElements(r, index, words, *operand, *operand, result);
  };

  switch (symbol) {
    case '+':
      return result;
    case '-': {
      result.type = operand->type == RecipeTypeUint ? uint32_t{RecipeTypeInt} : operand->type;
      std::vector<uint64_t> words(elements->size());
      for (size_t i = 0; i < words.size(); ++i)
        words[i] = DoubleToWord(-WordToDouble((*elements)[i], operand->type), result.type);
      if (operand->ndim == 0) {
        result.value = words[0];
        return result;
      }
      if (!store(words)) return Undefined();
      return result;
    }
    case 't': {
      if (operand->ndim != 2) return fail(E_RECIPE_DIM);
      auto sizes = SizesOf(r, *operand);
      if (!sizes) return fail(E_RECIPE);
      const uint64_t columns = (*sizes)[0], rows = (*sizes)[1];
      std::vector<uint64_t> words(elements->size());
      Transpose(rows, columns, elements->data(), words.data());
      auto swapped = TakeTmp(r, 2, operand->line, operand->column);
      if (!swapped) return Undefined();
      r->tmp[*swapped] = rows;
      r->tmp[*swapped + 1] = columns;
      result.dims = *swapped;
      result.dims_in_tmp = 1;
      if (!StoreElements(r, std::nullopt, words, *operand, *operand, result)) return Undefined();
      return result;
    }
    case 'i': {
      if (operand->ndim != 2) return fail(E_RECIPE_DIM);
      auto sizes = SizesOf(r, *operand);
      if (!sizes) return fail(E_RECIPE);
      if ((*sizes)[0] != (*sizes)[1]) return fail(E_RECIPE_MAT);
      std::vector<double> matrix;
      try {
        matrix.resize(elements->size());
      } catch (const std::bad_alloc &) {
        return fail(kMem);
      }
      for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = WordToDouble((*elements)[i], operand->type);
      if (int status = MatnInv((*sizes)[0], matrix.data(), matrix.data(), nullptr); status != 0)
        return fail(static_cast<uint32_t>(status));
      std::vector<uint64_t> words(matrix.size());
      for (size_t i = 0; i < words.size(); ++i) words[i] = std::bit_cast<uint64_t>(matrix[i]);
      result.type = RecipeTypeReal;
      if (!store(words)) return Undefined();
      return result;
    }
    case 'd':
      result.ndim = 0;
      result.count = 1;
      result.dims = 1;
      result.value = operand->ndim;
      result.type = RecipeTypeUint;
      result.dims_in_tmp = result.values_in_tmp = 0;
      return result;
    case 'l': {
      auto sizes = SizesOf(r, *operand);
      if (!sizes) return fail(E_RECIPE);
      result.ndim = 1;
      result.count = sizes->size();
      result.dims = sizes->size();
      result.type = RecipeTypeUint;
      result.dims_in_tmp = 0;
      result.value = kAllOnes;
      result.values_in_tmp = 1;
      if (sizes->empty()) return result;
      auto fresh = TakeTmp(r, sizes->size(), operand->line, operand->column);
      if (!fresh) return Undefined();
      std::copy(sizes->begin(), sizes->end(), r->tmp + *fresh);
      result.value = *fresh;
      return result;
    }
    default:
      return fail(E_RECIPE_OPERAT);
  }
} catch (const std::bad_alloc &) {
  OutOfMemory(r, operand);
  return Undefined();
}

RecipeVar RecipeGetVar(Recipe *r, const TomoToken *ident) {
  if (NoArgs(r, {ident}) || Stopped(r)) return Undefined();
  uint64_t key = 0;
  int status = RecipeLookupIdent(r, ident->text, ident->len, false, &key);
  if (status != 0) {
    Fail(r, *ident, status == static_cast<int>(kAbsent) ? uint32_t{E_RECIPE_IDENT} : static_cast<uint32_t>(status));
    return Undefined();
  }
  RecipeVar *record = RecipeLookupVar(r, key);
  if (record == nullptr || record->dims_in_tmp || record->values_in_tmp) {
    Fail(r, *ident, E_RECIPE);
    return Undefined();
  }
  record->line = ident->line;
  record->column = ident->column;
  return *record;
}

void RecipeSetVar(Recipe *r, const TomoToken *ident, const TomoToken *op, const RecipeVar *value) try {
  if (NoArgs(r, {ident, op, value}) || Stopped(r)) return;
  const bool param = op->text != nullptr && op->text[0] == ':';
  uint64_t key = 0;
  int status = RecipeLookupIdent(r, ident->text, ident->len, param, &key);
  if (status != 0 && status != static_cast<int>(kAbsent)) return Fail(r, *ident, static_cast<uint32_t>(status));
  auto sizes = SizesOf(r, *value);
  auto elements = ElementsOf(r, *value);
  if (!sizes || !elements) return Fail(r, *ident, E_RECIPE);

  if (status != 0) {
    // A new name: its sizes and elements get words of their own, so that a
    // later write through another name never shows through this one.
    RecipeVar record{};
    record.ndim = value->ndim;
    record.count = value->count;
    record.dims = value->dims;
    record.value = value->value;
    record.type = value->type;
    record.line = ident->line;
    record.column = ident->column;
    record.is_param = param ? 1 : 0;
    const uint64_t saved = r->nvalues;
    if (value->ndim >= 1) {
      const uint64_t nsizes = value->ndim >= 2 ? value->ndim : 0;
      uint64_t words = 0, index = 0;
      if (!CheckedAdd(nsizes, elements->size(), &words)) return Fail(r, *ident, kOverflow);
      if (uint32_t s = TakeValues(r, words, &index); s != 0) return Fail(r, *ident, s);
      // The value's words may lie in the store that just moved.
      elements = ElementsOf(r, *value);
      if (!elements) return Fail(r, *ident, E_RECIPE);
      if (nsizes > 0) {
        std::copy(sizes->begin(), sizes->end(), r->values + index);
        record.dims = index;
      }
      if (!elements->empty()) std::copy(elements->begin(), elements->end(), r->values + index + nsizes);
      record.value = elements->empty() ? kAllOnes : index + nsizes;
    }
    if (uint32_t s = AppendRecord(r, record, ident->text, ident->len); s != 0) {
      r->nvalues = saved;
      return Fail(r, *ident, s);
    }
    return;
  }

  RecipeVar *record = RecipeLookupVar(r, key);
  if (record == nullptr || record->dims_in_tmp || record->values_in_tmp) return Fail(r, *ident, E_RECIPE);
  if (record->is_param) return Fail(r, *ident, E_RECIPE_EXISTS);
  if (record->ndim != value->ndim || value->count > record->count) return Fail(r, *ident, E_RECIPE_LEN);
  if (record->ndim == 0) {
    record->value = value->value;
  } else {
    uint64_t *sizes_out = record->ndim >= 2 ? Words(r, false, record->dims, record->ndim) : nullptr;
    uint64_t *elements_out = Words(r, false, record->value, value->count);
    if ((record->ndim >= 2 && sizes_out == nullptr) || elements_out == nullptr) return Fail(r, *ident, E_RECIPE);
    if (record->ndim == 1) record->dims = value->dims;
    if (sizes_out != nullptr) std::memmove(sizes_out, sizes->data(), sizes->size() * sizeof(uint64_t));
    if (!elements->empty()) std::memmove(elements_out, elements->data(), elements->size() * sizeof(uint64_t));
  }
  record->type = value->type;
  record->count = value->count;
  record->line = ident->line;
  record->column = ident->column;
} catch (const std::bad_alloc &) {
  OutOfMemory(r, ident);
}

void RecipePushSection(Recipe *r, const TomoToken *ident, const TomoToken *brace) {
  if (NoArgs(r, {ident, brace}) || Stopped(r)) return;
  if (ident->text == nullptr || ident->len == 0) return Fail(r, *ident, E_RECIPE);
  if (int s = RecipeExtend(r, ident->text, ident->len); s != 0) return Fail(r, *ident, static_cast<uint32_t>(s));
  uint64_t offset = 0;
  int s = TableInsert(r, &ParseIndex::sections, &r->sections, r->path, &offset);
  if (s == static_cast<int>(kPresent)) return Fail(r, *ident, E_RECIPE_EXISTS);
  if (s != 0) return Fail(r, *ident, static_cast<uint32_t>(s));
  if (uint32_t g = Grow(r->open, r->nopen, 1); g != 0) return Fail(r, *ident, g);
  const ParseContext *c = r->parse;
  RecipeOpenSection section{nullptr, 0, brace->line, brace->column};
  const char *line_text = nullptr;
  if (c->text != nullptr && c->line == brace->line) {
    line_text = c->text;
    section.length = c->length;
  } else if (c->prev_text != nullptr && c->prev_line == brace->line) {
    line_text = c->prev_text;
    section.length = c->prev_length;
  }
  if (line_text != nullptr) {
    // One copy of a line serves every section opened on it: nested sections
    // on one long line do not each keep the line.
    ParseIndex *index = IndexOf(r);
    if (index != nullptr && index->kept_text != nullptr && index->kept_line == brace->line) {
      section.text = const_cast<char *>(index->kept_text);
    } else {
      section.text = RecipeLexKeep(line_text, std::strlen(line_text));
      if (section.text == nullptr) return Fail(r, *ident, kMem);
      if (index != nullptr) {
        index->kept_line = brace->line;
        index->kept_text = section.text;
      }
    }
  }
  r->open[r->nopen++] = section;
}

void RecipePopSection(Recipe *r, const TomoToken *brace) {
  if (NoArgs(r, {brace}) || Stopped(r)) return;
  if (r->path == nullptr || r->path[0] == '\0' || r->path[0] == '.' || r->nopen == 0)
    return Fail(r, *brace, E_RECIPE);
  RecipeRemove(r->path);
  --r->nopen;
}

}  // extern "C"

// ===========================================================================
// Text values.

namespace {

struct Parsed {
  uint32_t type;
  uint64_t word;
};

// The C locale, so that number texts never depend on the process's locale.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

bool Followed(const char *p, char terminator) { return *p == '\0' || IsSpace(*p) || (terminator != '\0' && *p == terminator); }

const char *SkipSpace(const char *p) {
  while (IsSpace(*p)) ++p;
  return p;
}

uint32_t ParseWord(const char *text, const char **end, char terminator, Parsed *out) {
  for (auto [word, value] : {std::pair{"false", 0}, std::pair{"true", 1}}) {
    size_t n = std::strlen(word);
    if (std::strncmp(text, word, n) == 0 && Followed(text + n, terminator)) {
      *out = {RecipeTypeBool, static_cast<uint64_t>(value)};
      *end = text + n;
      return 0;
    }
  }
  if (*text == 't' || *text == 'f') return kValue;
  const char *p = text;
  const char sign = (*p == '+' || *p == '-') ? *p++ : '\0';
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    uint64_t value = 0;
    bool integer = true;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      if (!integer) continue;
      if (!CheckedMul(value, 10, &value) || !CheckedAdd(value, static_cast<uint64_t>(*p - '0'), &value) ||
          value >= (uint64_t{1} << 63))
        integer = false;
    }
    if (integer && Followed(p, terminator)) {
      if (sign == '\0') {
        *out = {RecipeTypeUint, value};
      } else {
        int64_t signed_value = static_cast<int64_t>(value);
        *out = {RecipeTypeInt, static_cast<uint64_t>(sign == '-' ? -signed_value : signed_value)};
      }
      *end = p;
      return 0;
    }
  }
  char *stop = nullptr;
  double d = strtod_l(text, &stop, CLocale());
  if (stop == text || !Followed(stop, terminator)) return kValue;
  *out = {RecipeTypeReal, std::bit_cast<uint64_t>(d)};
  *end = stop;
  return 0;
}

uint32_t ParseString(Recipe *r, const char *text, const char **end, char terminator, Parsed *out) {
  if (terminator != '\0') return E_RECIPE;
  const char *p = SkipSpace(text);
  if (*p == '\0') return kValue;
  const char *last = p + std::strlen(p);
  while (last > p && IsSpace(last[-1])) --last;
  std::string trimmed;
  try {
    trimmed.assign(p, last);
  } catch (const std::bad_alloc &) {
    return kMem;
  }
  uint64_t offset = 0;
  int status = RecipeStringInsert(r, trimmed.c_str(), &offset);
  if (status != 0 && status != static_cast<int>(kPresent)) return static_cast<uint32_t>(status);
  *out = {RecipeTypeString, offset};
  *end = p + std::strlen(p);
  return 0;
}

// Packs parsed words of one type into element words (one byte per element
// for bool) in a new block of at least two words.
uint32_t ConvertElements(uint32_t type, const std::vector<Parsed> &list, uint64_t **block) {
  if (type < RecipeTypeUint || type > RecipeTypeBool) return E_RECIPE_DAT;
  size_t words = std::max<size_t>(list.size(), 2);
  auto *out = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
  if (out == nullptr) return kMem;
  for (size_t i = 0; i < list.size(); ++i) {
    const Parsed &p = list[i];
    switch (type) {
      case RecipeTypeUint:
      case RecipeTypeInt: out[i] = p.word; break;
      case RecipeTypeReal: out[i] = p.type == RecipeTypeReal ? p.word : std::bit_cast<uint64_t>(WordToDouble(p.word, p.type)); break;
      default: reinterpret_cast<uint8_t *>(out)[i] = static_cast<uint8_t>(p.word & 0xff); break;
    }
  }
  *block = out;
  return 0;
}

bool Accepts(uint32_t wanted, uint32_t word) {
  switch (wanted) {
    case RecipeTypeUint: return word == RecipeTypeUint;
    case RecipeTypeInt: return word == RecipeTypeUint || word == RecipeTypeInt;
    case RecipeTypeReal: return IsNumeric(word);
    case RecipeTypeBool: return word == RecipeTypeBool;
    default: return false;
  }
}

// A value text: one word, or words within one pair of braces. wanted 0
// combines the words' types; otherwise every word must suit wanted.
uint32_t ParseValueText(Recipe *r, const char *text, uint32_t wanted, int32_t *type, uint64_t **values, int32_t *count) {
  const char *p = SkipSpace(text);
  uint64_t *block = nullptr;
  int32_t n = -1;
  uint32_t list_type = 0;
  try {
    if (*p != '{') {
      Parsed word{};
      uint32_t status = wanted == RecipeTypeString ? ParseString(r, p, &p, '\0', &word) : ParseWord(p, &p, '\0', &word);
      if (status != 0) return status;
      if (wanted == 0 && (word.type < RecipeTypeUint || word.type > RecipeTypeBool)) return E_RECIPE_DAT;
      if (wanted != 0 && wanted != RecipeTypeString && !Accepts(wanted, word.type)) return E_RECIPE_TYPE;
      list_type = wanted != 0 ? wanted : word.type;
      if (list_type == RecipeTypeString) {
        block = static_cast<uint64_t *>(std::calloc(2, sizeof(uint64_t)));
        if (block == nullptr) return kMem;
        block[0] = word.word;
      } else if (uint32_t s = ConvertElements(list_type, {word}, &block); s != 0) {
        return s;
      }
    } else {
      std::vector<Parsed> list;
      p = SkipSpace(p + 1);
      while (*p != '\0' && *p != '}') {
        Parsed word{};
        uint32_t status = wanted == RecipeTypeString ? ParseString(r, p, &p, '}', &word) : ParseWord(p, &p, '}', &word);
        if (status != 0) return status;
        if (wanted != 0) {
          if (!Accepts(wanted, word.type)) return E_RECIPE_TYPE;
        } else if (list.empty()) {
          list_type = word.type;
        } else if ((list_type == RecipeTypeBool) != (word.type == RecipeTypeBool)) {
          return E_RECIPE_TYPE;
        } else if (word.type == RecipeTypeReal || (word.type == RecipeTypeInt && list_type == RecipeTypeUint)) {
          list_type = word.type;
        }
        list.push_back(word);
        p = SkipSpace(p);
      }
      if (*p != '}') return kValue;
      ++p;
      if (wanted != 0) list_type = wanted;
      if (wanted != 0 && list.empty()) {
        block = nullptr;
      } else if (uint32_t s = ConvertElements(list_type, list, &block); s != 0) {
        return s;
      }
      n = static_cast<int32_t>(list.size());
    }
  } catch (const std::bad_alloc &) {
    return kMem;
  }
  if (*SkipSpace(p) != '\0') {
    std::free(block);
    return kValue;
  }
  if (type != nullptr) *type = static_cast<int32_t>(list_type);
  *values = block;
  *count = n;
  return 0;
}

}  // namespace

extern "C" {

int RecipeParseNumeric(const char *text, int32_t *type, uint64_t **values, int32_t *count) {
  if (text == nullptr || type == nullptr || values == nullptr || count == nullptr) return kArg;
  return static_cast<int>(ParseValueText(nullptr, text, 0, type, values, count));
}

int RecipeParseType(Recipe *r, const char *text, int32_t type, uint64_t **values, int32_t *count) {
  if (r == nullptr || text == nullptr || values == nullptr || count == nullptr) return kArg;
  if (type < RecipeTypeUint || type > RecipeTypeString) return E_RECIPE_DAT;
  return static_cast<int>(ParseValueText(r, text, static_cast<uint32_t>(type), nullptr, values, count));
}

int RecipeWrite(Recipe *r, const char *name, int32_t type, uint64_t ndim, const uint64_t *dims, const void *values) {
  if (r == nullptr || name == nullptr || name[0] == '\0' || (dims == nullptr && ndim != 0) || values == nullptr)
    return kArg;
  uint64_t n = 1;
  if (ndim != 0)
    if (int s = ArraySize(ndim, dims, 8, &n); s != 0) return s;
  uint64_t words = n;
  if (ndim >= 2 && !CheckedAdd(n, ndim, &words)) return kOverflow;
  uint64_t key = 0;
  if (int s = RecipeLookupIdent(r, name, std::strlen(name), true, &key); s != 0 && s != static_cast<int>(kAbsent))
    return s;
  size_t width = 0;
  switch (type) {
    case RecipeTypeBool: width = 1; break;
    case RecipeTypeUint:
    case RecipeTypeInt:
    case RecipeTypeReal:
    case RecipeTypeString: width = 8; break;
    default: return E_RECIPE_DAT;
  }
  const auto *source = static_cast<const uint8_t *>(values);
  auto element = [&](uint64_t i) {
    uint64_t word = 0;
    std::memcpy(&word, source + i * width, width);
    return word;
  };
  RecipeVar *record = nullptr;
  int status = RecipeLookup(r, name, &record);
  if (status == 0) {
    if (record->dims_in_tmp || record->values_in_tmp) return E_RECIPE;
    if (record->ndim != ndim || record->count != n) return E_RECIPE_LEN;
    if (ndim >= 2) {
      const uint64_t *sizes = Words(r, false, record->dims, ndim);
      if (sizes == nullptr) return E_RECIPE;
      if (!std::equal(sizes, sizes + ndim, dims)) return E_RECIPE_LEN;
    }
    if (static_cast<int32_t>(record->type) != type) return E_RECIPE_TYPE;
    const uint64_t mask = width == 8 ? ~uint64_t{0} : 0xff;
    if (ndim == 0) {
      record->value = (record->value & ~mask) | element(0);
      return 0;
    }
    uint64_t *out = Words(r, false, record->value, n);
    if (out == nullptr) return E_RECIPE;
    for (uint64_t i = 0; i < n; ++i) out[i] = (out[i] & ~mask) | element(i);
    return 0;
  }
  if (status != E_RECIPE_UNDEF) return status;
  RecipeVar fresh{};
  fresh.ndim = ndim;
  fresh.count = n;
  fresh.type = static_cast<uint32_t>(type);
  fresh.is_param = 1;
  const uint64_t saved = r->nvalues;
  if (ndim == 0) {
    fresh.value = element(0);
  } else {
    uint64_t index = 0;
    if (uint32_t s = TakeValues(r, words, &index); s != 0) return static_cast<int>(s);
    uint64_t first = index;
    if (ndim == 1) {
      fresh.dims = n;
    } else {
      std::copy(dims, dims + ndim, r->values + index);
      fresh.dims = index;
      first = index + ndim;
    }
    for (uint64_t i = 0; i < n; ++i) r->values[first + i] = element(i);
    fresh.value = n == 0 ? kAllOnes : first;
  }
  if (uint32_t s = AppendRecord(r, fresh, name, std::strlen(name)); s != 0) {
    r->nvalues = saved;
    return static_cast<int>(s);
  }
  return 0;
}

int RecipeWriteParam(Recipe *r, const char *name, const char *text) {
  if (r == nullptr || name == nullptr || name[0] == '\0' || text == nullptr) return kArg;
  RecipeVar *record = nullptr;
  if (int s = RecipeLookup(r, name, &record); s != 0) return s;
  const int32_t type = static_cast<int32_t>(record->type);
  uint64_t *values = nullptr;
  int32_t count = 0;
  if (int s = RecipeParseType(r, text, type, &values, &count); s != 0) return s;
  // The single size is a full 64-bit count.
  const uint64_t size = count < 0 ? 0 : static_cast<uint64_t>(count);
  static const uint64_t none = 0;
  int status = RecipeWrite(r, name, type, count == -1 ? 0 : 1, &size, values != nullptr ? values : &none);
  std::free(values);
  return status;
}

}  // extern "C"

// ===========================================================================
// Typed readers.

namespace {

// Steps common to every reader: arguments, the parameter of the current
// section, then the checks of the reader.
int Find(const Recipe *r, const char *name, const RecipeVar **out) {
  if (r == nullptr || name == nullptr || name[0] == '\0') return kArg;
  RecipeVar *record = nullptr;
  if (int s = RecipeLookup(r, name, &record); s != 0) return s;
  if (record->dims_in_tmp || record->values_in_tmp) return E_RECIPE;
  *out = record;
  return 0;
}

void Echo(const Recipe *r, const RecipeVar *v) {
  if (r->log != 0) RecipePrintVar(r, v, r->path, nullptr);
}

// Element converters: accepted types and the caller's representation.
struct AsCoord {
  using T = double;
  static bool accepts(uint32_t t) { return IsNumeric(t); }
  static T get(uint64_t w, uint32_t t) { return WordToDouble(w, t); }
};
struct AsIndex {
  using T = int64_t;
  static bool accepts(uint32_t t) { return t == RecipeTypeInt; }
  static T get(uint64_t w, uint32_t) { return static_cast<int64_t>(w); }
};
struct AsSize {
  using T = uint64_t;
  static bool accepts(uint32_t t) { return t == RecipeTypeUint; }
  static T get(uint64_t w, uint32_t) { return w; }
};

template <class As>
int ReadScalar(const Recipe *r, const char *name, typename As::T *out) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (v->ndim != 0) return E_RECIPE_DIM;
  if (!As::accepts(v->type)) return E_RECIPE_DAT;
  Echo(r, v);
  if (out != nullptr) *out = As::get(v->value, v->type);
  return 0;
}

// The in/out size rule of the vector and square-matrix readers.
bool SizeFits(uint64_t size, uint64_t max, const uint64_t *n) {
  if (size > max) return false;
  if (n == nullptr) return size == max;
  return *n == 0 || *n == size;
}

template <class As>
int ReadArray(const Recipe *r, const char *name, typename As::T *dst, uint64_t max, uint64_t *n) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (v->ndim != 1) return E_RECIPE_DIM;
  if (!As::accepts(v->type)) return E_RECIPE_DAT;
  if (!SizeFits(v->dims, max, n)) return E_RECIPE_LEN;
  auto elements = ElementsOf(r, *v);
  if (!elements || elements->size() != v->dims) return E_RECIPE;
  Echo(r, v);
  if (dst != nullptr)
    for (size_t i = 0; i < elements->size(); ++i) dst[i] = As::get((*elements)[i], v->type);
  if (n != nullptr) *n = v->dims;
  return 0;
}

template <class As>
int ReadAny(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, typename As::T **values,
            uint64_t *count) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (!As::accepts(v->type)) return E_RECIPE_DAT;
  if (v->count == kAllOnes) return E_RECIPE;
  auto sizes = SizesOf(r, *v);
  auto elements = ElementsOf(r, *v);
  if (!sizes || !elements) return E_RECIPE;
  uint64_t *dims_copy = nullptr;
  typename As::T *values_copy = nullptr;
  if (dims != nullptr && !sizes->empty()) {
    dims_copy = static_cast<uint64_t *>(std::malloc(sizes->size() * sizeof(uint64_t)));
    if (dims_copy == nullptr) return kMem;
    std::copy(sizes->begin(), sizes->end(), dims_copy);
  }
  if (values != nullptr) {
    values_copy = static_cast<typename As::T *>(std::calloc(std::max<size_t>(elements->size(), 1), sizeof(typename As::T)));
    if (values_copy == nullptr) {
      std::free(dims_copy);
      return kMem;
    }
    for (size_t i = 0; i < elements->size(); ++i) values_copy[i] = As::get((*elements)[i], v->type);
  }
  Echo(r, v);
  if (ndim != nullptr) *ndim = v->ndim;
  if (dims != nullptr) *dims = dims_copy;
  if (values != nullptr) *values = values_copy;
  if (count != nullptr) *count = v->count;
  return 0;
}

// The text of a string parameter in the pool.
int StringOf(const Recipe *r, const char *name, const RecipeVar **v, const char **text) {
  if (int s = Find(r, name, v); s != 0) return s;
  if ((*v)->ndim != 0) return E_RECIPE_DIM;
  if ((*v)->type != RecipeTypeString) return E_RECIPE_DAT;
  *text = TableText(r->strings, (*v)->value);
  return *text == nullptr ? E_RECIPE : 0;
}

}  // namespace

extern "C" {

int RecipeReadScalarBool(const Recipe *r, const char *name, bool *out) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (v->ndim != 0) return E_RECIPE_DIM;
  if (v->type != RecipeTypeBool) return E_RECIPE_DAT;
  Echo(r, v);
  if (out != nullptr) *out = (v->value & 0xff) != 0;
  return 0;
}

int RecipeReadScalarCoord(const Recipe *r, const char *name, double *out) { return ReadScalar<AsCoord>(r, name, out); }
int RecipeReadScalarIndex(const Recipe *r, const char *name, int64_t *out) { return ReadScalar<AsIndex>(r, name, out); }
int RecipeReadScalarSize(const Recipe *r, const char *name, uint64_t *out) { return ReadScalar<AsSize>(r, name, out); }

int RecipeReadScalarString(const Recipe *r, const char *name, char **copy) {
  const RecipeVar *v = nullptr;
  const char *text = nullptr;
  if (int s = StringOf(r, name, &v, &text); s != 0) return s;
  char *out = nullptr;
  if (copy != nullptr && (out = CopyText(text)) == nullptr) return kMem;
  Echo(r, v);
  if (copy != nullptr) *copy = out;
  return 0;
}

int RecipeReadString(const Recipe *r, const char *name, char **copy) {
  const RecipeVar *v = nullptr;
  const char *text = nullptr;
  if (int s = StringOf(r, name, &v, &text); s != 0) return s;
  const char *begin = SkipSpace(text);
  const char *end = begin + std::strlen(begin);
  while (end > begin && IsSpace(end[-1])) --end;
  if (end == begin) return E_RECIPE_UNDEF;
  char *out = CopyText(std::string_view(begin, static_cast<size_t>(end - begin)));
  if (out == nullptr) return kMem;
  for (char *p = out; *p != '\0'; ++p)
    if (IsSpace(*p)) *p = '_';
  Echo(r, v);
  if (copy != nullptr) {
    *copy = out;
  } else {
    std::free(out);
  }
  return 0;
}

int RecipeReadSelection(const Recipe *r, const char *name, uint64_t **list) {
  char *text = nullptr;
  if (int s = RecipeReadScalarString(r, name, &text); s != 0) return s;
  auto finish = [&](int status, uint64_t *result) {
    std::free(text);
    if (status == 0 && list != nullptr) {
      *list = result;
    } else {
      std::free(result);
    }
    return status;
  };
  size_t len = std::strlen(text);
  while (len > 0 && IsSpace(text[len - 1])) text[--len] = '\0';
  const char *begin = SkipSpace(text);
  if (*begin == '\0') return finish(0, nullptr);
  StringParseSelectionParam param{};
  param.count = kAllOnes;
  param.flag[0] = 1;
  const char *end = begin;
  int status = StringParseSelection(begin, &end, nullptr, &param);
  if (status == static_cast<int>(E_CORE_PARSE_NONE)) {
    if (*end != '\0') return finish(status, nullptr);
  } else if (status != 0) {
    return finish(status, nullptr);
  } else if (*end != '\0') {
    return finish(E_RECIPE_SEL, nullptr);
  }
  const uint64_t count = param.count;
  if (count == 0 || count == kAllOnes) return finish(0, nullptr);
  uint64_t words = 0;
  if (!CheckedMul(count, 2, &words) || !CheckedAdd(words, 1, &words) || words > PTRDIFF_MAX / 8)
    return finish(kOverflow, nullptr);
  auto *ranges = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
  if (ranges == nullptr) return finish(kMem, nullptr);
  StringParseSelectionParam fill{};
  fill.count = count;
  fill.flag[0] = 1;
  status = StringParseSelection(begin, &end, ranges + 1, &fill);
  if (status != 0) return finish(status, ranges);
  if (fill.flag[1] != 0) return finish(E_RECIPE_SEL, ranges);
  ranges[0] = count;
  return finish(0, ranges);
}

int RecipeReadArrayCoord(const Recipe *r, const char *name, double *dst, uint64_t max, uint64_t *n) {
  return ReadArray<AsCoord>(r, name, dst, max, n);
}
int RecipeReadArrayIndex(const Recipe *r, const char *name, int64_t *dst, uint64_t max, uint64_t *n) {
  return ReadArray<AsIndex>(r, name, dst, max, n);
}
int RecipeReadArraySize(const Recipe *r, const char *name, uint64_t *dst, uint64_t max, uint64_t *n) {
  return ReadArray<AsSize>(r, name, dst, max, n);
}

int RecipeReadMatn(const Recipe *r, const char *name, double *dst, uint64_t maxn, uint64_t *n) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (v->ndim != 2) return E_RECIPE_DIM;
  if (!IsNumeric(v->type)) return E_RECIPE_DAT;
  auto sizes = SizesOf(r, *v);
  auto elements = ElementsOf(r, *v);
  if (!sizes || !elements) return E_RECIPE;
  const uint64_t columns = (*sizes)[0], rows = (*sizes)[1];
  if (columns != rows || !SizeFits(columns, maxn, n)) return E_RECIPE_LEN;
  Echo(r, v);
  if (dst != nullptr)
    for (size_t i = 0; i < elements->size(); ++i) dst[i] = WordToDouble((*elements)[i], v->type);
  if (n != nullptr) *n = columns;
  return 0;
}

int RecipeReadMat(const Recipe *r, const char *name, double *dst, const uint64_t max[2], uint64_t dims[2]) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (max == nullptr) return kArg;
  if (v->ndim != 2) return E_RECIPE_DIM;
  if (!IsNumeric(v->type)) return E_RECIPE_DAT;
  auto sizes = SizesOf(r, *v);
  auto elements = ElementsOf(r, *v);
  if (!sizes || !elements) return E_RECIPE;
  const uint64_t columns = (*sizes)[0], rows = (*sizes)[1];
  if (columns > max[0] || rows > max[1]) return E_RECIPE_LEN;
  if (dims == nullptr) {
    if (columns != max[0] || rows != max[1]) return E_RECIPE_LEN;
  } else if (dims[0] != 0 || dims[1] != 0) {
    if (columns != dims[0] || rows != dims[1]) return E_RECIPE_LEN;
  }
  Echo(r, v);
  if (dst != nullptr)
    for (size_t i = 0; i < elements->size(); ++i) dst[i] = WordToDouble((*elements)[i], v->type);
  if (dims != nullptr) {
    dims[0] = columns;
    dims[1] = rows;
  }
  return 0;
}

int RecipeReadCoord(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, double **values,
                    uint64_t *count) {
  return ReadAny<AsCoord>(r, name, ndim, dims, values, count);
}
int RecipeReadIndex(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, int64_t **values,
                    uint64_t *count) {
  return ReadAny<AsIndex>(r, name, ndim, dims, values, count);
}
int RecipeReadSize(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, uint64_t **values,
                   uint64_t *count) {
  return ReadAny<AsSize>(r, name, ndim, dims, values, count);
}

int RecipeReadMeta(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, int32_t *type) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  auto sizes = SizesOf(r, *v);
  if (!sizes) return E_RECIPE;
  uint64_t *copy = nullptr;
  if (dims != nullptr) {
    copy = static_cast<uint64_t *>(std::calloc(std::max<size_t>(sizes->size(), 1), sizeof(uint64_t)));
    if (copy == nullptr) return kMem;
    std::copy(sizes->begin(), sizes->end(), copy);
    *dims = copy;
  }
  if (ndim != nullptr) *ndim = v->ndim;
  if (type != nullptr) *type = static_cast<int32_t>(v->type);
  return 0;
}

// ===========================================================================
// Section cursor.

const char *RecipeSname(const Recipe *r) { return r != nullptr ? r->path : ""; }

int RecipePush(Recipe *r, const char *name, char **path) {
  if (r == nullptr || name == nullptr) return kArg;
  char *saved = r->path != nullptr ? CopyText(r->path) : CopyText("");
  if (saved == nullptr) return kMem;
  if (int s = RecipeExtend(r, name, std::strlen(name)); s != 0) {
    std::free(saved);
    return s;
  }
  uint64_t offset = 0;
  int status = StringTableLookup(r->sections, r->path, &offset);
  if (status == 0) {
    std::free(saved);
    if (path != nullptr) *path = r->path;
    return 0;
  }
  std::free(r->path);
  r->path = saved;
  if (status != static_cast<int>(kAbsent)) return status;
  if (path != nullptr) *path = nullptr;
  return 0;
}

int RecipePop(Recipe *r, char **path) {
  if (r == nullptr || r->path == nullptr) return E_RECIPE;
  RecipeRemove(r->path);
  if (path != nullptr) *path = r->path;
  return 0;
}

int RecipeSet(Recipe *r, const char *path, char **out) {
  if (r == nullptr) return kArg;
  const char *target = path != nullptr ? path : "";
  if (target[0] != '\0') {
    uint64_t offset = 0;
    int status = StringTableLookup(r->sections, target, &offset);
    if (status == static_cast<int>(kAbsent)) {
      if (out == nullptr) return E_RECIPE_UNSEC;
      *out = nullptr;
      return 0;
    }
    if (status != 0) return status;
  }
  char *copy = CopyText(target);
  if (copy == nullptr) return kMem;
  std::free(r->path);
  r->path = copy;
  if (out != nullptr) *out = r->path;
  return 0;
}

}  // extern "C"
