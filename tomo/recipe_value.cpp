// Module "recipe": checked sizes and growable arrays, the numeric model and
// the word storage of values.
#include "recipe_internal.h"

// ---------------------------------------------------------------------------
// Checked sizes and growable C arrays (the set's arrays are plain malloc'd
// blocks, freed by RecipeDestroy).

namespace y7_recipe_internal {

bool CheckedAdd(uint64_t a, uint64_t b, uint64_t *sum) { return !__builtin_add_overflow(a, b, sum); }

bool CheckedMul(uint64_t a, uint64_t b, uint64_t *product) { return !__builtin_mul_overflow(a, b, product); }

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

}  // namespace y7_recipe_internal

// ---------------------------------------------------------------------------
// The numeric model: an operation between integers of one type is exact in
// 64 bits and wraps round like the machine's integers (3 - 5 is
// 18446744073709551614 unsigned); an operation with a real works in double,
// and its conversions back to the integer types truncate toward zero and are
// defined for every double (NaN gives 0, values beyond the range give its
// nearest end).

namespace {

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

}  // namespace

namespace y7_recipe_internal {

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

bool IsInteger(uint32_t type) { return type == RecipeTypeUint || type == RecipeTypeInt; }

// Both operands are of the integer type `type`; a zero divisor is refused by
// the callers. Sums, differences and products are the same bits for signed
// and unsigned words; only the quotient tells them apart.
uint64_t IntegerApply(char op, uint64_t a, uint64_t b, uint32_t type) {
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    default: break;
  }
  if (b == 0) return 0;
  if (type == RecipeTypeUint) return a / b;
  // The one signed quotient beyond the range, INT64_MIN / -1, wraps as its
  // negation does.
  if (b == kAllOnes) return uint64_t{0} - a;
  return static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b));
}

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

}  // namespace y7_recipe_internal
