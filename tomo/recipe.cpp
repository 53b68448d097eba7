// Module "recipe": parameter sets with dotted section names, their listing,
// text values and programmatic writes, typed readers and the section cursor.
#include "recipe_internal.h"

namespace {

// Code for text that is malformed as a value: an unreadable word, a missing closing brace or
// characters left over at the end. A well-formed word of an unsuitable type gives E_RECIPE_TYPE
// instead.
constexpr uint32_t kValue = E_CORE_VALUE;

// The rows carry no number of their own and are registered against the range from E_RECIPE, so
// their order has to follow the order of the codes.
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
    {"E_RECIPE_DIVZERO", "division by zero"},
    {"E_RECIPE_NEG", "value must not be negative"},
};

// Catches a row missing or left over when a code is added. Two swapped rows pass unnoticed, so
// check the order by hand.
static_assert(std::size(kErrors) == E_RECIPE_MAXCODE - E_RECIPE);

}  // namespace

// ===========================================================================
// Module.

extern "C" {

int RecipeModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_RECIPE, E_RECIPE_MAXCODE)); }

const ModuleDescriptor RecipeModule = {"recipe", "2.4.740", CoreNotice, "201511121142", RecipeModuleInit, nullptr,
                                       nullptr};

// String values are stored in records as offsets into this pool, and StringOf turns an offset back
// into text. The status can be kPresent for a text the pool already holds; ParseString takes that
// as success and uses the offset.
int RecipeStringInsert(Recipe *r, const char *text, uint64_t *offset) {
  if (r == nullptr) return kArg;
  return TableInsert(r, &ParseIndex::strings, &r->strings, text, offset);
}

// The copy belongs to LexTexts, which RecipeParse empties before and after the parser runs. The
// pointer must therefore not be freed by its user or kept past the parse. The text needs no
// terminator, since len bounds it, while the copy has one.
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
  // The context lives on this stack frame and the set points at it only while the parser runs.
  // Every exit after a successful ParseInput has to pass through ParseFinal.
  ParseContext context;
  if (y7::recon::ParseInput(&context, path) != 0) return nullptr;
  Recipe *r = static_cast<Recipe *>(std::calloc(1, sizeof(Recipe)));
  if (r == nullptr) {
    ExceptionPush(kMem);
    ParseFinal(&context);
    return nullptr;
  }
  r->parse = &context;
  // Input without a file of its own leaves the set unnamed, and RecipeGetPrfx then returns null.
  // Otherwise the name is cut at its first dot, not its last: "scan.v2.par" becomes "scan".
  if (context.input != nullptr) {
    r->name = IOPathName(path);
    if (r->name != nullptr) {
      if (char *dot = std::strchr(r->name, '.')) *dot = '\0';
    }
  }
  LexTexts().clear();
  // The lookup index serves one set at a time. It is bound to r just for the parse and released
  // before r can be destroyed below, so that it doesn't keep hold of a freed set.
  TheParseIndex().Reset(r);
  int result = recipe_yyparse(r);
  TheParseIndex().Reset(nullptr);
  // Has to run before ParseFinal, because it still reads the status in the context.
  if (y7::recon::ParseStatusOf(&context, result, path) != 0) {
    RecipeDestroy(r);
    r = nullptr;
  } else {
    // On success only what later lookups need stays: records, value words, the string tables and
    // the name. The parser's stacks and temporary words go, and the null path puts the section
    // cursor at the top level.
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
    // The context dies with this function, so the returned set must not keep its address.
    r->parse = nullptr;
  }
  LexTexts().clear();
  LexTexts().shrink_to_fit();
  ParseFinal(&context);
  return r;
}

void RecipeDestroy(Recipe *r) {
  // Accepts null and half-built sets: the struct comes from calloc, so a block not yet allocated
  // is null and free ignores it. The parse context is not touched here, as RecipeParse owns it.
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
  // Zeroed memory is what lets fail call RecipeDestroy at any point of the copying. Fields not
  // copied below stay zero, so logging is off in the copy even when it is on in the source.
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
  // Records refer to names and strings by key and offset, so the duplicated tables have to keep
  // both unchanged for the plain memory copy of the records to stay valid.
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
  // The caller releases the copy with free. Null stands both for a set without a name and for a
  // failed allocation, and no exception is pushed here.
  if (r == nullptr || r->name == nullptr) return nullptr;
  return CopyText(r->name);
}

void RecipeSetLog(Recipe *r) {
  // While the flag is set, the typed readers print each parameter they read successfully, through
  // Echo.
  if (r != nullptr) r->log = 1;
}

void RecipeClearLog(Recipe *r) {
  if (r != nullptr) r->log = 0;
}

RecipeVar *RecipeLookupVar(const Recipe *r, uint64_t key) {
  // The result points into the vars array, so it doesn't outlive an insertion that makes the array
  // grow. Keep the key, not the pointer, across insertions.
  if (r == nullptr || r->vars == nullptr) return nullptr;
  if (ParseIndex *index = IndexOf(r)) {
    try {
      auto at = index->Record(r, key);
      return at ? &r->vars[*at] : nullptr;
    } catch (const std::bad_alloc &) {
      // The index merely speeds the search up. When it can't grow it is emptied, with its counter
      // set back to match, and the linear scan below answers instead, so running out of memory
      // here doesn't fail the lookup.
      index->records.clear();
      index->records_indexed = 0;
    }
  }
  for (uint64_t i = 0; i < r->nvars; ++i)
    if (r->vars[i].key == key) return &r->vars[i];
  return nullptr;
}

int RecipeLookupIdent(const Recipe *r, const char *name, uint64_t len, bool exact, uint64_t *key) {
  // The name is bounded by len and needs no terminator. With exact set, just the name inside the
  // current section is tried; otherwise the enclosing sections follow.
  if (r == nullptr || name == nullptr || key == nullptr || len == 0) return kArg;
  std::string_view path = PathOf(r);
  try {
    std::string_view bare(name, len);
    std::string candidate = path.empty() ? std::string(bare) : std::string(path) + "." + std::string(bare);
    int status = TableLookup(r, &ParseIndex::idents, r->idents, candidate.c_str(), key);
    // A hit or a real error ends the search at once. An empty path does too, because the first
    // candidate was then already the bare name.
    if (status == 0 || status != static_cast<int>(kAbsent) || exact || path.empty()) return status;
    // The enclosing sections from the innermost outward, then the bare name.
    std::string_view scope = path;
    // With path "scan.detector" and name "pixel", "scan.detector.pixel" has failed by now. The
    // first round finds a dot, shortens the scope to "scan" and tries "scan.pixel"; the second
    // finds none and tries "pixel". The innermost definition thus hides the outer ones.
    while (true) {
      size_t dot = scope.rfind('.');
      if (dot == std::string_view::npos) {
        candidate.assign(bare);
      } else {
        scope = scope.substr(0, dot);
        candidate.assign(scope).append(".").append(bare);
      }
      status = TableLookup(r, &ParseIndex::idents, r->idents, candidate.c_str(), key);
      // A missing dot means that the bare name was just tried, so its status is final, kAbsent
      // included.
      if (status != static_cast<int>(kAbsent) || dot == std::string_view::npos) return status;
    }
  } catch (const std::bad_alloc &) {
    return kMem;
  }
}

int RecipeLookup(const Recipe *r, const char *name, RecipeVar **var) {
  // Looks in the current section alone, without going outward. A null set is caught by
  // RecipeLookupIdent, which returns kArg.
  if (name == nullptr || var == nullptr) return kArg;
  uint64_t key = 0;
  int status = RecipeLookupIdent(r, name, std::strlen(name), true, &key);
  if (status == static_cast<int>(kAbsent)) return E_RECIPE_UNDEF;
  if (status != 0) return status;
  RecipeVar *record = RecipeLookupVar(r, key);
  // The name is known but no record carries its key, which counts as an internal error rather than
  // as an undefined parameter.
  if (record == nullptr) return E_RECIPE;
  *var = record;
  // A record that is not a parameter is reported as undefined, so the readers and RecipeList by
  // name can't reach variables. The pointer has been stored all the same.
  return record->is_param != 0 ? 0 : E_RECIPE_UNDEF;
}

int RecipeInsertIdent(Recipe *r, const char *name, uint64_t len, uint64_t *key) {
  // The name is qualified with the current section before it goes into the table, so the same
  // short name in two sections gets two keys.
  if (r == nullptr || name == nullptr || key == nullptr || len == 0) return kArg;
  char *full = RecipeAppend(r->path, name, len);
  if (full == nullptr) return kMem;
  int status = TableInsert(r, &ParseIndex::idents, &r->idents, full, key);
  std::free(full);
  // A name that is already there is no error: the caller wants its key, new or old.
  return status == static_cast<int>(kPresent) ? 0 : status;
}

int RecipeInsertString(Recipe *r, const char *name, const char *text) {
  if (r == nullptr || name == nullptr || text == nullptr || name[0] == '\0') return kArg;
  // The zeroed record describes a scalar (ndim 0, count 1) that is not a parameter, so RecipeList
  // passes over it while RecipeDumpVar shows it. Its value is the pool offset of the text.
  RecipeVar record{};
  record.count = 1;
  record.type = RecipeTypeString;
  record.key = kNoKey;
  int status = RecipeStringInsert(r, text, &record.value);
  if (status != 0) return status;
  return static_cast<int>(AppendRecord(r, record, name, std::strlen(name)));
}

char *RecipeAppend(const char *path, const char *name, uint64_t len) {
  // Returns a new block that the caller frees, and null for a null name as well as for exhausted
  // memory. An empty or null path gives the bare name without a leading dot.
  if (name == nullptr) return nullptr;
  std::string_view bare(name, len);
  if (path == nullptr || path[0] == '\0') return CopyText(bare);
  size_t plen = std::strlen(path);
  // Room for both parts, the dot and the terminator: "scan" and "pixel" need 4 + 1 + 5 + 1 = 11
  // bytes.
  char *out = static_cast<char *>(std::malloc(plen + 1 + len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, path, plen);
  out[plen] = '.';
  std::memcpy(out + plen + 1, name, len);
  out[plen + 1 + len] = '\0';
  return out;
}

int RecipeExtend(Recipe *r, const char *name, uint64_t len) {
  // The longer path is built completely before the old one is freed, so a failure leaves the
  // cursor where it was. On success, pointers to the old path held by callers are dead.
  if (r == nullptr || name == nullptr) return kArg;
  char *path = RecipeAppend(r->path, name, len);
  if (path == nullptr) return kMem;
  std::free(r->path);
  r->path = path;
  return 0;
}

void RecipeRemove(char *path) {
  // Shortens the text in place by one section: "scan.detector" becomes "scan", then "". The empty
  // path stays empty.
  if (path == nullptr) return;
  size_t len = std::strlen(path);
  if (len == 0) return;
  // With a trailing dot just the dot goes, so "scan." becomes "scan" and not "".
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
  // A record without a key is printed under its name as it stands; the others are shortened
  // relative to prefix.
  if (v->key != kNoKey) name = ShortName(name, prefix);
  // Parameters are listed as "name:" and other records as "name =", which tells the two apart in a
  // dump.
  const char *separator = v->is_param != 0 ? ":" : " =";
  std::string value;
  try {
    // The value text is complete before any output, so a record that can't be formatted leaves no
    // partial line behind.
    if (!AppendValue(r, *v, ValueStyle::Listing, value)) return E_RECIPE;
  } catch (const std::bad_alloc &) {
    return kMem;
  }
  // A null stream sends the line to the message output, which is how Echo and RecipeDumpVar print.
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
  // One named parameter is looked up in the current section; without a name all parameters of the
  // set are printed, whatever their section. The first failure ends the listing, and lines already
  // written remain.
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
  // Unlike RecipeList this includes records that are not parameters. Names are shortened relative
  // to the current section.
  if (r == nullptr) return kArg;
  if (r->vars == nullptr && r->nvars != 0) return E_RECIPE;
  for (uint64_t i = 0; i < r->nvars; ++i)
    if (int status = RecipePrintVar(r, &r->vars[i], r->path, nullptr); status != 0) return status;
  return 0;
}

char *RecipeGetValue(const Recipe *r, const char *name) {
  // Every failure comes back as null, without telling an undefined name from a lack of memory. The
  // caller frees the text, which is written in the Text style rather than that of listings.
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

}  // extern "C"

// ===========================================================================
// Text values.

namespace {

// One parsed word as raw 64 bits, to be read by type: the bits of a double for a real, two's
// complement for a signed integer, 0 or 1 for a bool, a pool offset for a string.
struct Parsed {
  uint32_t type;
  uint64_t word;
};

// The C locale, so that number texts never depend on the process's locale.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// A word has to end at white space, at the end of the text or at the terminator, which keeps
// "12abc" and "trueish" from being read as 12 and true. A '\0' terminator means none, so "12}"
// passes just inside braces.
bool Followed(const char *p, char terminator) { return *p == '\0' || IsSpace(*p) || (terminator != '\0' && *p == terminator); }

const char *SkipSpace(const char *p) {
  while (IsSpace(*p)) ++p;
  return p;
}

uint32_t ParseWord(const char *text, const char **end, char terminator, Parsed *out) {
  // The readings are tried from the narrowest to the widest: bool, integer, real. On failure
  // neither *end nor *out is changed.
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
      // Integers stop below 2^63, so that each one can also be held and negated as a signed value.
      // 9223372036854775807 is still an integer; 9223372036854775808, with or without a minus
      // sign, falls through and is read as a real.
      if (!CheckedMul(value, 10, &value) || !CheckedAdd(value, static_cast<uint64_t>(*p - '0'), &value) ||
          value >= (uint64_t{1} << 63))
        integer = false;
    }
    // The sign decides the type: "12" is unsigned, "+12" and "-12" are signed. For "12.5" the
    // digits stop at the dot, which ends no word, so the whole text is read again below as a real.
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
  // Starts again from text, sign included. Whatever else strtod understands is a real too, so
  // "0x10" gives the real 16, not an integer.
  double d = strtod_l(text, &stop, CLocale());
  if (stop == text || !Followed(stop, terminator)) return kValue;
  *out = {RecipeTypeReal, std::bit_cast<uint64_t>(d)};
  *end = stop;
  return 0;
}

uint32_t ParseString(Recipe *r, const char *text, const char **end, char terminator, Parsed *out) {
  // A string takes all the text up to its end, so it can't be one word among several. Inside
  // braces it is refused.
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
  // Strings don't come here, and an empty list without a wanted type arrives with type 0 and is
  // refused, as nothing tells what its elements would be.
  if (type < RecipeTypeUint || type > RecipeTypeBool) return E_RECIPE_DAT;
  size_t words = std::max<size_t>(list.size(), 2);
  auto *out = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
  if (out == nullptr) return kMem;
  for (size_t i = 0; i < list.size(); ++i) {
    const Parsed &p = list[i];
    switch (type) {
      case RecipeTypeUint:
      case RecipeTypeInt: out[i] = p.word; break;
      // Integers in a list of reals are converted by value: {1 2.5} becomes the doubles 1.0 and
      // 2.5. Copying their bits would yield a meaningless double.
      case RecipeTypeReal: out[i] = p.type == RecipeTypeReal ? p.word : std::bit_cast<uint64_t>(WordToDouble(p.word, p.type)); break;
      // Bools are packed bytewise, the layout that RecipeWrite reads with a width of 1.
      default: reinterpret_cast<uint8_t *>(out)[i] = static_cast<uint8_t>(p.word & 0xff); break;
    }
  }
  *block = out;
  return 0;
}

// An unsigned word also suits a signed or real parameter, since it lies below 2^63 and has the
// same bits as a signed value. The reverse is refused even for positive numbers: "+5" is signed
// and doesn't suit an unsigned parameter. Bools match bools alone.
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
  // A single word gives *count -1 and a braced list its length, so "5" is a scalar and "{5}" an
  // array of one. The caller frees the block. The outputs are written at the very end and stay
  // untouched on failure.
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
      // A wanted type wins over the word's own, so "3" for a real parameter is stored as 3.0.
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
      // White space separates the elements, as Followed accepts no comma. A missing brace ends the
      // loop at the end of the text and is caught after it.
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
      // An empty list of a known type is valid and has no block: *values is null and *count 0.
      // RecipeWriteParam allows for that null.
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
  // One value is all the text may hold; only white space may follow. The block is not yet the
  // caller's and has to be freed here.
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
  // The null set passed on is enough, because strings are parsed just when they are asked for by
  // type. The block in *values is the caller's to free.
  if (text == nullptr || type == nullptr || values == nullptr || count == nullptr) return kArg;
  return static_cast<int>(ParseValueText(nullptr, text, 0, type, values, count));
}

int RecipeParseType(Recipe *r, const char *text, int32_t type, uint64_t **values, int32_t *count) {
  // Needs a set, unlike RecipeParseNumeric, as a string value goes into its pool and is returned
  // as an offset.
  if (r == nullptr || text == nullptr || values == nullptr || count == nullptr) return kArg;
  if (type < RecipeTypeUint || type > RecipeTypeString) return E_RECIPE_DAT;
  return static_cast<int>(ParseValueText(r, text, static_cast<uint32_t>(type), nullptr, values, count));
}

int RecipeWrite(Recipe *r, const char *name, int32_t type, uint64_t ndim, const uint64_t *dims, const void *values) {
  // Overwrites a parameter of the same shape and type, or creates it in the current section. For
  // strings, values holds offsets from RecipeStringInsert, not pointers; bools are one byte each
  // and the other types eight.
  if (r == nullptr || name == nullptr || name[0] == '\0' || (dims == nullptr && ndim != 0) || values == nullptr)
    return kArg;
  uint64_t n = 1;
  if (ndim != 0)
    if (int s = ArraySize(ndim, dims, 8, &n); s != 0) return s;
  // Arrays of two or more dimensions keep their sizes in front of their elements: a 3 by 4 array
  // takes 2 + 12 = 14 words. The single size of a vector fits into the record itself.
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
  // Widens one source element to a stored word with the unused bytes zero. Copying bytes also
  // spares the source any alignment need.
  auto element = [&](uint64_t i) {
    uint64_t word = 0;
    std::memcpy(&word, source + i * width, width);
    return word;
  };
  RecipeVar *record = nullptr;
  int status = RecipeLookup(r, name, &record);
  if (status == 0) {
    if (record->dims_in_tmp || record->values_in_tmp) return E_RECIPE;
    // The comparisons come before the first write, so a refused call leaves the old value whole.
    if (record->ndim != ndim || record->count != n) return E_RECIPE_LEN;
    if (ndim >= 2) {
      const uint64_t *sizes = Words(r, false, record->dims, ndim);
      if (sizes == nullptr) return E_RECIPE;
      // Equal counts are not enough: 2 by 6 and 3 by 4 both hold 12 elements.
      if (!std::equal(sizes, sizes + ndim, dims)) return E_RECIPE_LEN;
    }
    if (static_cast<int32_t>(record->type) != type) return E_RECIPE_TYPE;
    // A bool replaces just the low byte of its word and leaves the other bits as they were; for
    // the wider types the inverted mask is zero and the whole word is replaced.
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
  // Remembered so that the words taken below can be given back if the record can't be added.
  const uint64_t saved = r->nvalues;
  if (ndim == 0) {
    fresh.value = element(0);
  } else {
    uint64_t index = 0;
    // Taking words can move the values array, so positions are kept as an index and r->values is
    // read again afterwards.
    if (uint32_t s = TakeValues(r, words, &index); s != 0) return static_cast<int>(s);
    uint64_t first = index;
    if (ndim == 1) {
      fresh.dims = n;
    } else {
      // With index 20, a 3 by 4 array has its sizes in words 20 and 21 and its elements in 22 to
      // 33, so dims is 20 and value 22. For a vector, dims is the size itself, which is how
      // ReadArray uses it.
      std::copy(dims, dims + ndim, r->values + index);
      fresh.dims = index;
      first = index + ndim;
    }
    for (uint64_t i = 0; i < n; ++i) r->values[first + i] = element(i);
    // An empty array has no first element, and kAllOnes marks that instead of an index that could
    // belong to the next array.
    fresh.value = n == 0 ? kAllOnes : first;
  }
  if (uint32_t s = AppendRecord(r, fresh, name, std::strlen(name)); s != 0) {
    r->nvalues = saved;
    return static_cast<int>(s);
  }
  return 0;
}

int RecipeWriteParam(Recipe *r, const char *name, const char *text) {
  // The parameter has to exist already, and its type decides how the text is read. The shape is
  // checked by RecipeWrite: a text gives a scalar or a vector, so arrays of more dimensions are
  // refused with E_RECIPE_LEN.
  if (r == nullptr || name == nullptr || name[0] == '\0' || text == nullptr) return kArg;
  RecipeVar *record = nullptr;
  if (int s = RecipeLookup(r, name, &record); s != 0) return s;
  const int32_t type = static_cast<int32_t>(record->type);
  uint64_t *values = nullptr;
  int32_t count = 0;
  if (int s = RecipeParseType(r, text, type, &values, &count); s != 0) return s;
  // The single size is a full 64-bit count.
  const uint64_t size = count < 0 ? 0 : static_cast<uint64_t>(count);
  // Stands in for the null block of an empty list, since RecipeWrite refuses null values. With a
  // size of 0 the word is not read.
  static const uint64_t none = 0;
  int status = RecipeWrite(r, name, type, count == -1 ? 0 : 1, &size, values != nullptr ? values : &none);
  std::free(values);
  return status;
}

}  // extern "C"

// ===========================================================================
// Typed readers.

namespace y7_recipe_internal {

// Steps common to every reader: arguments, the parameter of the current
// section, then the checks of the reader.
int Find(const Recipe *r, const char *name, const RecipeVar **out) {
  if (r == nullptr || name == nullptr || name[0] == '\0') return kArg;
  RecipeVar *record = nullptr;
  if (int s = RecipeLookup(r, name, &record); s != 0) return s;
  // A record whose sizes or elements still lie in the parser's temporary words can't be read from
  // the lasting values array.
  if (record->dims_in_tmp || record->values_in_tmp) return E_RECIPE;
  *out = record;
  return 0;
}

}  // namespace y7_recipe_internal

namespace {

void Echo(const Recipe *r, const RecipeVar *v) {
  // Called after a reader's checks, so a refused parameter isn't logged. The result of the
  // printing is ignored, and a failed log line doesn't fail the read.
  if (r->log != 0) RecipePrintVar(r, v, r->path, nullptr);
}

// Element converters: accepted types, the elements refused as values, and
// the caller's representation.
struct AsCoord {
  using T = double;
  static bool accepts(uint32_t t) { return IsNumeric(t); }
  static bool refused(uint64_t, uint32_t) { return false; }
  static T get(uint64_t w, uint32_t t) { return WordToDouble(w, t); }
};

struct AsIndex {
  using T = int64_t;
  // Unsigned parameters are refused with E_RECIPE_DAT even when the value would fit.
  static bool accepts(uint32_t t) { return t == RecipeTypeInt; }
  static bool refused(uint64_t, uint32_t) { return false; }
  static T get(uint64_t w, uint32_t) { return static_cast<int64_t>(w); }
};

// A signed value is an unsigned one too when it is not negative: a minus
// sign that cancels (-(-2)), or a signed variable, reads where an unsigned
// value is wanted.
struct AsSize {
  using T = uint64_t;
  static bool accepts(uint32_t t) { return t == RecipeTypeUint || t == RecipeTypeInt; }
  // The type is needed to judge the top bit: the same word is -1 as a signed value and 2^64 - 1 as
  // an unsigned one, and only the former is refused.
  static bool refused(uint64_t w, uint32_t t) { return t == RecipeTypeInt && static_cast<int64_t>(w) < 0; }
  static T get(uint64_t w, uint32_t) { return w; }
};

// E_RECIPE_NEG when an element is one that As refuses, else 0.
template <class As>
int Refused(std::span<const uint64_t> elements, uint32_t type) {
  for (uint64_t w : elements)
    if (As::refused(w, type)) return E_RECIPE_NEG;
  return 0;
}

template <class As>
int ReadScalar(const Recipe *r, const char *name, typename As::T *out) {
  // The checks run from shape to type to value, which settles the code when several would apply. A
  // null out still runs them and echoes, so it can test a parameter.
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (v->ndim != 0) return E_RECIPE_DIM;
  if (!As::accepts(v->type)) return E_RECIPE_DAT;
  if (int s = Refused<As>(std::span(&v->value, 1), v->type); s != 0) return s;
  Echo(r, v);
  if (out != nullptr) *out = As::get(v->value, v->type);
  return 0;
}

// The in/out size rule of the vector and square-matrix readers.
bool SizeFits(uint64_t size, uint64_t max, const uint64_t *n) {
  // With max 4, a null n accepts exactly 4 elements, *n = 0 accepts up to 4, and *n = 3 accepts
  // exactly 3. As the readers store the size found in *n, reset it to 0 before reading another
  // parameter of free size.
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
  // Guards dst, which must have room for max elements. Nothing is written to dst or *n until all
  // checks have passed.
  if (!SizeFits(v->dims, max, n)) return E_RECIPE_LEN;
  auto elements = ElementsOf(r, *v);
  if (!elements || elements->size() != v->dims) return E_RECIPE;
  if (int s = Refused<As>(*elements, v->type); s != 0) return s;
  Echo(r, v);
  if (dst != nullptr)
    for (size_t i = 0; i < elements->size(); ++i) dst[i] = As::get((*elements)[i], v->type);
  if (n != nullptr) *n = v->dims;
  return 0;
}

template <class As>
int ReadAny(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, typename As::T **values,
            uint64_t *count) {
  // Reads a parameter of any rank into new blocks that the caller frees. Each output may be null
  // if it isn't wanted.
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  if (!As::accepts(v->type)) return E_RECIPE_DAT;
  if (v->count == kAllOnes) return E_RECIPE;
  auto sizes = SizesOf(r, *v);
  auto elements = ElementsOf(r, *v);
  if (!sizes || !elements) return E_RECIPE;
  if (int s = Refused<As>(*elements, v->type); s != 0) return s;
  uint64_t *dims_copy = nullptr;
  typename As::T *values_copy = nullptr;
  // Without sizes to copy, *dims becomes null, unlike in RecipeReadMeta.
  if (dims != nullptr && !sizes->empty()) {
    dims_copy = static_cast<uint64_t *>(std::malloc(sizes->size() * sizeof(uint64_t)));
    if (dims_copy == nullptr) return kMem;
    std::copy(sizes->begin(), sizes->end(), dims_copy);
  }
  if (values != nullptr) {
    // At least one element is allocated, so an empty array still gives a block and null can mean
    // just failure.
    values_copy = static_cast<typename As::T *>(std::calloc(std::max<size_t>(elements->size(), 1), sizeof(typename As::T)));
    if (values_copy == nullptr) {
      std::free(dims_copy);
      return kMem;
    }
    for (size_t i = 0; i < elements->size(); ++i) values_copy[i] = As::get((*elements)[i], v->type);
  }
  // Both allocations have succeeded by now; the outputs are set together from here on, so an error
  // leaves the caller's variables unchanged.
  Echo(r, v);
  if (ndim != nullptr) *ndim = v->ndim;
  if (dims != nullptr) *dims = dims_copy;
  if (values != nullptr) *values = values_copy;
  if (count != nullptr) *count = v->count;
  return 0;
}

// The text of a string parameter in the pool.
int StringOf(const Recipe *r, const char *name, const RecipeVar **v, const char **text) {
  // The text stays the pool's property, so the readers below hand out copies.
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
  // Just the low byte counts, matching RecipeWrite, which leaves the upper bits of the word alone
  // for bools.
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
  // Copied before the echo, so that a read failing for lack of memory isn't logged. The text is
  // returned as stored, blanks included, whereas RecipeReadString alters it.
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
  // A text of nothing but white space is treated as if the parameter weren't defined.
  if (end == begin) return E_RECIPE_UNDEF;
  char *out = CopyText(std::string_view(begin, static_cast<size_t>(end - begin)));
  if (out == nullptr) return kMem;
  // Inner white space turns into underscores, one for each character: " run 7 a " is returned as
  // "run_7_a".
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
  // The result is one block: the number of ranges, then two words for each, so 3 ranges take 7
  // words. The parser runs twice, first to count and then to fill. A blank text succeeds with a
  // null list.
  char *text = nullptr;
  if (int s = RecipeReadScalarString(r, name, &text); s != 0) return s;
  // Owns both the text copy and the block: every exit from here on goes through it, or the text
  // would leak. The block passes to the caller on success and is freed otherwise.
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
  // Every text that the selection parser refuses is a selection written
  // wrongly: one code, whose message can say what one looks like.
  int status = StringParseSelection(begin, &end, nullptr, &param);
  // Finding no selection is not an error by itself when the whole text was consumed; the count
  // test below then decides.
  if (status == static_cast<int>(E_CORE_PARSE_NONE)) {
    if (*end != '\0') return finish(E_RECIPE_SEL, nullptr);
  } else if (status == static_cast<int>(E_CORE_PARSE_RANGE) || status == static_cast<int>(E_CORE_PARSE_FORMAT)) {
    return finish(E_RECIPE_SEL, nullptr);
  } else if (status != 0) {
    return finish(status, nullptr);
  } else if (*end != '\0') {
    return finish(E_RECIPE_SEL, nullptr);
  }
  const uint64_t count = param.count;
  // Nothing to store, which is success with a null list rather than a block holding a count of 0.
  if (count == 0 || count == kAllOnes) return finish(0, nullptr);
  uint64_t words = 0;
  // Checks 2 * count + 1 for wraparound and keeps the size in bytes within PTRDIFF_MAX before
  // anything is allocated.
  if (!CheckedMul(count, 2, &words) || !CheckedAdd(words, 1, &words) || words > PTRDIFF_MAX / 8)
    return finish(kOverflow, nullptr);
  auto *ranges = static_cast<uint64_t *>(std::calloc(words, sizeof(uint64_t)));
  if (ranges == nullptr) return finish(kMem, nullptr);
  StringParseSelectionParam fill{};
  fill.count = count;
  fill.flag[0] = 1;
  // The same text again, now writing behind the leading count word. Since the first pass found
  // ranges, finding none is an error this time.
  status = StringParseSelection(begin, &end, ranges + 1, &fill);
  if (status == static_cast<int>(E_CORE_PARSE_RANGE) || status == static_cast<int>(E_CORE_PARSE_FORMAT) ||
      status == static_cast<int>(E_CORE_PARSE_NONE))
    return finish(E_RECIPE_SEL, ranges);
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
  // The first stored size is the columns and the second the rows. maxn and *n concern one side,
  // not the number of elements.
  const uint64_t columns = (*sizes)[0], rows = (*sizes)[1];
  if (columns != rows || !SizeFits(columns, maxn, n)) return E_RECIPE_LEN;
  Echo(r, v);
  // Elements are written without gaps: a 3 by 3 matrix read with maxn 4 fills dst[0] to dst[8],
  // not rows of four.
  if (dst != nullptr)
    for (size_t i = 0; i < elements->size(); ++i) dst[i] = WordToDouble((*elements)[i], v->type);
  if (n != nullptr) *n = columns;
  return 0;
}

int RecipeReadMat(const Recipe *r, const char *name, double *dst, const uint64_t max[2], uint64_t dims[2]) {
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  // Tested after the lookup, so an undefined parameter is reported first even when max is null.
  if (max == nullptr) return kArg;
  if (v->ndim != 2) return E_RECIPE_DIM;
  if (!IsNumeric(v->type)) return E_RECIPE_DAT;
  auto sizes = SizesOf(r, *v);
  auto elements = ElementsOf(r, *v);
  if (!sizes || !elements) return E_RECIPE;
  const uint64_t columns = (*sizes)[0], rows = (*sizes)[1];
  if (columns > max[0] || rows > max[1]) return E_RECIPE_LEN;
  // The size rule of SizeFits for two sides: null dims demands exactly max, and {0, 0} takes
  // whatever fits. A single zero is no wildcard, so {3, 0} demands 3 columns and 0 rows.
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
  // Gives shape and type without a type check, so it can be asked before choosing a reader. It
  // does not echo.
  const RecipeVar *v = nullptr;
  if (int s = Find(r, name, &v); s != 0) return s;
  auto sizes = SizesOf(r, *v);
  if (!sizes) return E_RECIPE;
  uint64_t *copy = nullptr;
  if (dims != nullptr) {
    // At least one word, so *dims is a block to free even for a scalar.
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
  // Moves the cursor into a subsection of the current one. An unknown section isn't an error: the
  // call returns 0, the cursor stays and *path is null, so the caller has to test *path.
  if (r == nullptr || name == nullptr) return kArg;
  // Kept for going back, since RecipeExtend frees the old path. A null path is saved as the empty
  // one, and both mean the top level.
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
    // This is the set's own cursor text, not a copy. It must not be freed, and later moves change
    // or free it.
    if (path != nullptr) *path = r->path;
    return 0;
  }
  // Undoes the extension for an unknown section and for a failed lookup alike, before the two are
  // told apart.
  std::free(r->path);
  r->path = saved;
  if (status != static_cast<int>(kAbsent)) return status;
  if (path != nullptr) *path = nullptr;
  return 0;
}

int RecipePop(Recipe *r, char **path) {
  // Fails when no path was ever set, but at an empty path it succeeds and changes nothing, so
  // surplus pops go unnoticed.
  if (r == nullptr || r->path == nullptr) return E_RECIPE;
  RecipeRemove(r->path);
  if (path != nullptr) *path = r->path;
  return 0;
}

int RecipeSet(Recipe *r, const char *path, char **out) {
  if (r == nullptr) return kArg;
  // The path is taken from the top level, not from the current section. Null and "" both mean the
  // top level, which needs no lookup.
  const char *target = path != nullptr ? path : "";
  if (target[0] != '\0') {
    uint64_t offset = 0;
    int status = StringTableLookup(r->sections, target, &offset);
    if (status == static_cast<int>(kAbsent)) {
      // With out given, an unknown section is reported as a null *out and status 0; without it the
      // code is the one way to tell. The cursor doesn't move in either case.
      if (out == nullptr) return E_RECIPE_UNSEC;
      *out = nullptr;
      return 0;
    }
    if (status != 0) return status;
  }
  // Copied before the old path is freed, because the caller may pass that very text, for example
  // from RecipeSname.
  char *copy = CopyText(target);
  if (copy == nullptr) return kMem;
  std::free(r->path);
  r->path = copy;
  if (out != nullptr) *out = r->path;
  return 0;
}

}  // extern "C"
