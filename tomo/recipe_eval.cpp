// Module "recipe": the evaluation of operations that the parser drives.
#include "recipe_internal.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// Parse-time helpers.

namespace {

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

// Whether a signed value holds a negative element.
bool Negative(const Recipe *r, const RecipeVar &v) {
  if (v.type != RecipeTypeInt) return false;
  const auto words = ElementsOf(r, v);
  return words && std::any_of(words->begin(), words->end(), [](uint64_t w) { return static_cast<int64_t>(w) < 0; });
}

// A signed and an unsigned integer met (a minus sign makes an integer
// signed, a literal is unsigned): said with the ways to write the unsigned
// value u, as written where it is a number or a short list of them (an
// array's first element where it is longer). negative: the signed side holds
// a value below 0.
std::string MixedNote(const Recipe *r, const RecipeVar &u, bool negative) {
  const auto words = ElementsOf(r, u);
  std::string note = "signed (negative) and unsigned integers mixed: write the unsigned ";
  if (u.ndim == 0) {
    const std::string n = std::to_string(u.value);
    note += n + " as -(-" + n + ") to make it signed, or as the real " + n + ".0";
  } else if (u.ndim == 1 && words && !words->empty() && words->size() <= 8) {
    std::string list = "{", reals = "{";
    for (size_t i = 0; i < words->size(); ++i) {
      list += (i ? ", " : "") + std::to_string((*words)[i]);
      reals += (i ? ", " : "") + std::to_string((*words)[i]) + ".0";
    }
    list += "}", reals += "}";
    note += list + " as -(-" + list + ") to make it signed, or as the reals " + reals;
  } else {
    const std::string first = words && !words->empty() ? std::to_string(words->front()) : "0";
    note += "array as -(-{...}) to make it signed, or its elements as reals, such as " + first + ".0";
  }
  // A size has no negative element: the minus is the mistake there. Signed
  // elements that are not negative (-(-64)) are written rightly.
  if (const ParseIndex *index = IndexOf(r); negative && index != nullptr && index->statement == "size")
    note += "; a size is above 0 in every element, written without a minus";
  return note;
}

bool Mixed(uint32_t a, uint32_t b) {
  return (a == RecipeTypeUint && b == RecipeTypeInt) || (a == RecipeTypeInt && b == RecipeTypeUint);
}

// E_RECIPE_OPER at the right operand, with the note when the operands are
// integers of both kinds.
void FailOperand(Recipe *r, const RecipeVar &left, const RecipeVar &right) {
  if (!Mixed(left.type, right.type)) return Fail(r, right, E_RECIPE_OPER);
  const RecipeVar &u = left.type == RecipeTypeUint ? left : right;
  const RecipeVar &signed_side = left.type == RecipeTypeUint ? right : left;
  const std::string note = MixedNote(r, u, Negative(r, signed_side));
  ParseErrorNote(r->parse, ParseLoc{right.line, right.column}, E_RECIPE_OPER, note.c_str());
}

// A name in a value that is defined nowhere before it: most likely a text
// written without its quotes.
void UndefinedInValue(Recipe *r, const TomoToken &ident) try {
  const std::string name(ident.text, ident.len);
  const std::string note = name + " is not defined before it (in its section or an enclosing one); a text is "
                           "written in double quotes: \"" + name + "\"";
  ParseErrorNote(r->parse, ParseLoc{ident.line, ident.column}, E_RECIPE_IDENT, note.c_str());
} catch (const std::bad_alloc &) {
  Fail(r, ident, E_RECIPE_IDENT);
}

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
// columns result: exact in 64 bits for integer operands of one type,
// accumulated in double when a real takes part.
std::vector<uint64_t> MatProduct(std::span<const uint64_t> left, uint32_t ltype, std::span<const uint64_t> right,
                                 uint32_t rtype, uint64_t rows, uint64_t inner, uint64_t columns, uint32_t type) {
  std::vector<uint64_t> out(rows * columns);
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < columns; ++j) {
      if (IsInteger(type)) {
        uint64_t sum = 0;
        for (uint64_t k = 0; k < inner; ++k)
          sum = IntegerApply('+', sum, IntegerApply('*', left[i * inner + k], right[k * columns + j], type), type);
        out[i * columns + j] = sum;
        continue;
      }
      double sum = 0.0;
      for (uint64_t k = 0; k < inner; ++k)
        sum += WordToDouble(left[i * inner + k], ltype) * WordToDouble(right[k * columns + j], rtype);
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

}  // namespace

namespace y7_recipe_internal {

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

}  // namespace y7_recipe_internal

// ===========================================================================
// Evaluation.

extern "C" {

void RecipeStatement(Recipe *r, const TomoToken *name) {
  ParseIndex *index = IndexOf(r);
  if (index == nullptr || name == nullptr || name->text == nullptr) return;
  try {
    index->statement.assign(name->text, name->len);
  } catch (const std::bad_alloc &) {
    index->statement.clear();  // only a message loses a note
  }
}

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
  if (type == kNoCombine && Mixed(mark.type, element->type)) {
    // The signed side: this element, or those collected before it; the
    // unsigned one is this element, or else the first of those.
    bool negative = Negative(r, *element);
    for (uint64_t i = mark.nelems; i < r->nelems && !negative; ++i) negative = Negative(r, r->elems[i]);
    const RecipeVar *u = element;
    for (uint64_t i = mark.nelems; i < r->nelems && u->type != RecipeTypeUint; ++i) u = &r->elems[i];
    const std::string note = MixedNote(r, *u, negative);
    return ParseErrorNote(r->parse, ParseLoc{element->line, element->column}, E_RECIPE_TYPE, note.c_str());
  }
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
  if (type == kNoCombine) {
    FailOperand(r, *left, *right);
    return result;
  }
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
  // An integer quotient has no value for a zero divisor (the conversion of
  // the double quotient would give all ones or zero without a word).
  if (symbol == '/' && (type == RecipeTypeUint || type == RecipeTypeInt)) {
    const uint64_t divisors = right->ndim == 0 ? 1 : right->count;
    for (uint64_t i = 0; i < divisors; ++i)
      if ((*rhs)[i] == 0) return Fail(r, *op, E_RECIPE_DIVZERO), result;
  }
  auto element = [&](uint64_t i) {
    const uint64_t a = (*lhs)[left->ndim == 0 ? 0 : i], b = (*rhs)[right->ndim == 0 ? 0 : i];
    if (IsInteger(type)) return IntegerApply(symbol, a, b, type);
    return DoubleToWord(Apply(symbol, WordToDouble(a, left->type), WordToDouble(b, right->type)), type);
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
  if (right->type > RecipeTypeReal || type == kNoCombine) {
    FailOperand(r, *left, *right);
    return result;
  }
  const uint64_t ln = left->ndim, rn = right->ndim;
  auto lhs = ElementsOf(r, *left), rhs = ElementsOf(r, *right);
  if (!lhs || !rhs) return fail(*right, E_RECIPE);
  auto product = [&](uint64_t a, uint64_t b) {
    if (IsInteger(type)) return IntegerApply('*', a, b, type);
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
      // Integers are negated in 64 bits, wrapping round as the binary
      // operators do (-(0 - 7) is 7); reals through double.
      for (size_t i = 0; i < words.size(); ++i)
        words[i] = IsInteger(operand->type) ? IntegerApply('-', 0, (*elements)[i], result.type)
                                            : DoubleToWord(-WordToDouble((*elements)[i], operand->type), result.type);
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
  if (status == static_cast<int>(kAbsent) && r->nmarks > 0) {
    // In a value, a word meant as a text (type: int16) reads as a name.
    UndefinedInValue(r, *ident);
    return Undefined();
  }
  if (status != 0) {
    Fail(r, *ident, status == static_cast<int>(kAbsent) ? uint32_t{E_RECIPE_IDENT} : static_cast<uint32_t>(status));
    return Undefined();
  }
  const RecipeVar *record = RecipeLookupVar(r, key);
  if (record == nullptr || record->dims_in_tmp || record->values_in_tmp) {
    Fail(r, *ident, E_RECIPE);
    return Undefined();
  }
  // The value takes the place of its use; the name keeps the place of its
  // definition, which messages about it name.
  RecipeVar value = *record;
  value.line = ident->line;
  value.column = ident->column;
  return value;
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
  const std::string name(ident->text, ident->len);
  if (record->is_param) {
    const std::string note = name + " was defined on line " + std::to_string(record->line);
    return ParseErrorNote(r->parse, ParseLoc{ident->line, ident->column}, E_RECIPE_EXISTS, note.c_str());
  }
  // A parameter written over a variable of its section would stay a variable,
  // which no program reads: the value given with ':' would vanish.
  if (param) {
    const std::string note = name + " was defined with \"=\" on line " + std::to_string(record->line) +
                             ", as a variable; a name is a variable or a parameter, not both";
    return ParseErrorNote(r->parse, ParseLoc{ident->line, ident->column}, E_RECIPE_EXISTS, note.c_str());
  }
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

void RecipePushSection(Recipe *r, const TomoToken *ident, const TomoToken *brace) try {
  if (NoArgs(r, {ident, brace}) || Stopped(r)) return;
  if (ident->text == nullptr || ident->len == 0) return Fail(r, *ident, E_RECIPE);
  if (int s = RecipeExtend(r, ident->text, ident->len); s != 0) return Fail(r, *ident, static_cast<uint32_t>(s));
  uint64_t offset = 0;
  int s = TableInsert(r, &ParseIndex::sections, &r->sections, r->path, &offset);
  ParseIndex *index = IndexOf(r);
  if (s == static_cast<int>(kPresent)) {
    std::string note = "the section " + std::string(ident->text, ident->len) + " was opened";
    if (index != nullptr) {
      if (auto at = index->section_lines.find(offset); at != index->section_lines.end())
        note += " on line " + std::to_string(at->second);
    }
    note += "; a section is opened once";
    return ParseErrorNote(r->parse, ParseLoc{ident->line, ident->column}, E_RECIPE_EXISTS, note.c_str());
  }
  if (s != 0) return Fail(r, *ident, static_cast<uint32_t>(s));
  if (index != nullptr) index->section_lines.try_emplace(offset, ident->line);
  if (uint32_t g = Grow(r->open, r->nopen, 1); g != 0) return Fail(r, *ident, g);
  const ParseContext *c = r->parse;
  RecipeOpenSection section{nullptr, c->line == brace->line ? c->length : 0, brace->line, brace->column};
  const char *line_text = ParseLineText(c, brace->line);
  if (line_text != nullptr) {
    // One copy of a line serves every section opened on it: nested sections
    // on one long line do not each keep the line.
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
} catch (const std::bad_alloc &) {
  OutOfMemory(r, ident);
}

void RecipePopSection(Recipe *r, const TomoToken *brace) {
  if (NoArgs(r, {brace}) || Stopped(r)) return;
  if (r->path == nullptr || r->path[0] == '\0' || r->path[0] == '.' || r->nopen == 0)
    return Fail(r, *brace, E_RECIPE);
  RecipeRemove(r->path);
  --r->nopen;
}

}  // extern "C"
