// The options module: pattern strings, parsing from the arguments and
// the environment, value collection and checks, relations, error naming, the
// usage text and option groups.
#include "y7/options.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "options_internal.h"
#include "y7/exception.h"
#include "y7/strings.h"

// Settings: weak definitions with the defaults, so that a program may supply
// its own by defining the same names.
extern "C" {
// First character of an option. OptionLike, EndMark, NameText and the usage text all read it, so a
// program that redefines it changes matching and messages together.
__attribute__((weak)) char OptionsPrfx = '-';
// When nonzero, replaces the identifier separator of each named row, including rows whose pattern
// has none; such rows then need their values joined to the name.
__attribute__((weak)) char OptionsSepIdent = 0;
// When nonzero, replaces the value separator in every parsed specification, positional rows
// included.
__attribute__((weak)) char OptionsSepValue = 0;
__attribute__((weak)) char OptionsEnvPrfx[] = "y7";
// Characters accepted in names besides the parser's own set. With the default, digits, '-' and '_'
// belong to a name, so a count cannot directly follow one.
__attribute__((weak)) char OptionsExtra[] = "_-0123456789";
// Runs parallel to OptionsSepValueTab: the position of the identifier separator here selects the
// value separator there. With the defaults both '=' (0) and ':' (1) select ','.
__attribute__((weak)) char OptionsSepIdentTab[] = "=:";
__attribute__((weak)) char OptionsSepValueTab[] = ",,:;";
__attribute__((weak)) uint64_t OptionsDim = 0;
}

namespace y7::options {
namespace {

// Result of the string parsers when the text holds no such item. Pattern parsing takes it as "part
// left out" and goes on, while other nonzero results are errors.
constexpr uint32_t kNoItem = E_CORE_PARSE_NONE;
// Upper count of a row before a range is read. A maximum of 0 also means no limit, so bounds have
// to be tested with Unbounded.
constexpr uint64_t kUnbounded = ~uint64_t{0};
// The bits of a relation word that change during a parse. The remaining bits describe the relation
// and are left alone by OptionsTableReset.
constexpr int32_t kMarks = OptionsRelReported | OptionsRelConflSeen | OptionsRelGiven;

// Rows stand in the order of their codes, starting at E_OPTIONS. The assertion below checks the
// number of rows but not their order.
const ExceptionRow kErrors[] = {
    {"E_OPTIONS", "internal error (options)"},
    {"E_OPTIONS_PARSE", "option parse error"},
    {"E_OPTIONS_NONE", "unknown command line option"},
    {"E_OPTIONS_ERR", "invalid command line option"},
    {"E_OPTIONS_VAL", "illegal option value"},
    {"E_OPTIONS_NUM", "invalid number of option values"},
    {"E_OPTIONS_DUP", "duplicate command line option"},
    {"E_OPTIONS_REQ", "required command line option"},
    {"E_OPTIONS_CONFL", "conflicting command line options"},
    {"E_OPTIONS_ARG", "invalid command line argument"},
    {"E_OPTIONS_ARGNUM", "insufficient number of command line arguments"},
};
static_assert(std::size(kErrors) == E_OPTIONS_ARGNUM - E_OPTIONS + 1);

// The kind table, indexed by kind number.
struct Kind {
  StringParser parser;
  bool ranged;
  OptionsRange range;
};
// The keyword index found in kKindWords becomes the kind number and indexes this table, so both
// lists must keep the same order. A ranged row also names the union member that its parser fills.
const Kind kKinds[] = {
    {nullptr, false, {}},                                                 // Switch
    {nullptr, false, {}},                                                 // String
    {nullptr, false, {}},                                                 // Keyword
    {StringParseBool, false, {}},                                         // Bool
    {StringParseInt64, true, {.i = {INT64_MIN, INT64_MAX}}},              // Index
    {StringParseUint64, true, {.u = {0, UINT64_MAX}}},                    // Size
    {StringParseInt64, true, {.i = {INT64_MIN, INT64_MAX}}},              // Offset
    {StringParseReal64, true, {.d = {-DBL_MAX, DBL_MAX}}},                // Coord
    {StringParseReal32, true, {.f = {-FLT_MAX, FLT_MAX}}},                // Real
    {StringParseCmplx32, false, {}},                                      // Complex
};
// The closing NULL ends the list for the keyword parser and accounts for the + 1 in the assertion.
const char *const kKindWords[] = {"Switch", "String", "Keyword", "Bool", "Index",   "Size",
                                  "Offset", "Coord",  "Real",    "Complex", nullptr};
static_assert(std::size(kKinds) + 1 == std::size(kKindWords));

// The text a consumed argument is replaced with.
char kEmpty[1] = "";

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
const char *SkipSpace(const char *p) {
  while (Space(*p)) ++p;
  return p;
}
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Unbounded(uint64_t max) { return max == 0 || max == kUnbounded; }

// " " + prefix character + row prefix + name, prefix and name together at
// most 125 characters (the prefix first, the name cut at the limit).
std::string NameText(const char *prefix, std::string_view name) {
  constexpr size_t kLimit = 125;
  std::string_view pre = prefix ? std::string_view(prefix) : std::string_view();
  if (pre.size() > kLimit) pre = pre.substr(0, kLimit);
  // The prefix takes its share first: with a prefix of 100 characters, a name of 40 is cut to 25.
  if (name.size() > kLimit - pre.size()) name = name.substr(0, kLimit - pre.size());
  std::string text;
  text.reserve(2 + pre.size() + name.size());
  text += ' ';
  text += OptionsPrfx;
  text.append(pre);
  text.append(name);
  return text;
}

std::string_view SpecName(const OptionsSpec &s) { return {s.name, static_cast<size_t>(s.namelen)}; }

// Relation words: the run of a row and the word a word links to.
uint64_t WordCount(const int32_t *words) { return 1 + (static_cast<uint32_t>(words[0]) & OptionsRelCount); }
// Bits 8 to 15 hold a signed distance counted in words from the word itself: 0 links a word to
// itself, 0xff is -1 and links to the word before.
int32_t *Linked(int32_t *word) { return word + static_cast<int8_t>((static_cast<uint32_t>(*word) >> 8) & 0xff); }

// Count of a row: the program's storage or the parse's own slot.
uint64_t RowCount(const uint64_t *counts, uint64_t i) { return counts ? counts[i] : 0; }

// A row with a NULL pattern string ends the table and is not counted.
uint64_t TableRows(const OptionsEntry *table) {
  uint64_t n = 0;
  while (table[n].desc) ++n;
  return n;
}

}  // namespace

bool EndMark(const char *e) { return e[0] == OptionsPrfx && e[1] == OptionsPrfx && e[2] == 0; }
// With '-' as the prefix character, "-x" and "--x" are options, while "-5" is a value and "-" an
// ordinary argument. Only a digit right after the prefix marks a number, so "-.5" counts as an
// option.
bool OptionLike(const char *e) {
  return e[0] == OptionsPrfx && e[1] != 0 && !Digit(e[1]) && !EndMark(e);
}

}  // namespace y7::options

using namespace y7::options;

// ---------------------------------------------------------------------------
// Module descriptor

extern "C" int OptionsModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_OPTIONS, E_OPTIONS_ARGNUM + 1));
}

extern "C" const ModuleDescriptor OptionsModule = {"options", "2.4.1373", CoreNotice, "202412161200",
                                                   OptionsModuleInit, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Specification strings

extern "C" uint32_t OptionsSpecError(uint32_t code, const char *rowtext) {
  // Code 0 pushes nothing and is handed back, so callers can report and return in one expression.
  if (code) ExceptionPushMsg(code, " ", SkipSpace(rowtext ? rowtext : ""), nullptr);
  return code;
}

// Reads one pattern from left to right; the parts have a fixed order and most may be left out.
// "[n=Size+]" gives an optional option n with '=' before its value, ',' between values, one value
// of kind Size, and the positive check. The name and environment pointers in out point into
// rowtext, which must outlive the specification.
extern "C" int32_t OptionsSpecParse(const char *rowtext, OptionsSpec *out, const OptionsGroupParam *param) {
  if (!out) return static_cast<int32_t>(ExceptionPush(E_CORE_ARG));
  *out = OptionsSpec{};
  if (!rowtext) return static_cast<int32_t>(OptionsSpecError(E_OPTIONS_PARSE, ""));
  OptionsSpec &s = *out;
  auto fail = [&] { return static_cast<int32_t>(OptionsSpecError(E_OPTIONS_PARSE, rowtext)); };
  const char *p = SkipSpace(rowtext);
  const char *end = nullptr;

  if (*p == '[') {
    s.flags |= OptionsFlagOptional;
    p = SkipSpace(p + 1);
  }
  // ARG is tried before the name, because the identifier parser would accept the same letters as
  // an option called ARG.
  int r = StringParseString(p, &end, nullptr, "ARG");
  if (r == 0) {
    p = SkipSpace(end);  // positional: no name, no prefix
  } else if (r != static_cast<int>(kNoItem)) {
    return fail();
  } else {
    uint64_t len = 0;
    r = StringParseIdent(p, &end, &len, OptionsExtra);
    if (r != 0 || len == 0) return fail();  // neither ARG nor a name
    s.name = p;
    s.namelen = len;
    // A named row gets a non-NULL prefix, which the usage text prints with %s without a test.
    s.prefix = param && param->prefix ? param->prefix : "";
    p = SkipSpace(end);

    // Environment clause.
    if (*p == '<') {
      // Starts from the meaning of "<>": the variable is named like the option and is looked up
      // under the program name first, then under OptionsEnvPrfx. The branches below take away one
      // of the two lookups.
      s.env = s.name;
      s.envlen = s.namelen;
      s.envprog = Main;
      s.flags |= OptionsFlagEnvPrfx;
      p = SkipSpace(p + 1);
      if (*p == '>') {
        p = SkipSpace(p + 1);
      } else {
        if (*p == '_') {
          // A leading '_' leaves only the program's own variable: "<_foo>" is looked up as the
          // program name plus "_foo".
          s.flags &= ~static_cast<uint32_t>(OptionsFlagEnvPrfx);
          ++p;
        } else {
          // Without the '_' only the common prefix is left: "<foo>" is looked up as "y7_foo" with
          // the default setting.
          s.envprog = nullptr;
        }
        // '*' keeps the option's name as the variable name, so "<*>" and "<_*>" choose the lookup
        // without repeating the name.
        if (*p == '*') {
          ++p;
        } else {
          r = StringParseIdent(p, &end, &len, OptionsExtra);
          if (r != 0) return fail();
          s.env = p;
          s.envlen = len;
          p = end;
        }
        p = SkipSpace(p);
        if (*p != '>') return fail();
        p = SkipSpace(p + 1);
      }
    }

    // Identifier separator and its value separator.
    if (*p && std::strchr(OptionsSepIdentTab, *p)) {
      s.sepident = *p;
      p = SkipSpace(p + 1);
    }
    if (OptionsSepIdent) s.sepident = OptionsSepIdent;
    if (s.sepident) {
      const char *at = std::strchr(OptionsSepIdentTab, s.sepident);
      size_t pos = at ? static_cast<size_t>(at - OptionsSepIdentTab) : 0;
      // A separator missing from the table, or one beyond the end of the value table, falls back
      // to the first value separator.
      if (pos >= std::strlen(OptionsSepValueTab)) pos = 0;
      s.sepvalue = OptionsSepValueTab[pos];
    }
  }
  // Stands outside the named branch so that positional rows get the setting too.
  if (OptionsSepValue) s.sepvalue = OptionsSepValue;

  // Count range.
  uint64_t counts[2] = {1, kUnbounded};
  bool countGiven = false;
  StringParseRangeParam rp{StringParseUint64, nullptr, 0};
  r = StringParseRange(p, &end, counts, &rp);
  if (r == 0) {
    countGiven = (rp.read & 0x5) != 0;
    // A lone number sets both limits, so a count of 3 means exactly three values; bit 1 of the
    // read mask keeps an open range from being closed here.
    if ((rp.read & 0x1) && !(rp.read & 0x2)) counts[1] = counts[0];
    p = end;
  } else if (r != static_cast<int>(kNoItem)) {
    return fail();
  }
  s.min = counts[0];
  s.max = counts[1];
  p = SkipSpace(p);
  // The caller's dimension replaces the range only if it lies inside: 3 turns a range of 1 to 4
  // into exactly 3 and leaves 5 to 8 alone.
  if (param && param->dim && s.min <= param->dim && (Unbounded(s.max) || param->dim <= s.max))
    s.min = s.max = param->dim;

  if (*p == '*') {
    s.flags |= OptionsFlagSquare;
    p = SkipSpace(p + 1);
  }
  // Dimension that OptionsCheckCount compares with the shared one in place of the number of
  // values. On a named row, an '=' straight after the name has already been taken as the
  // identifier separator.
  if (*p == '=') {
    p = SkipSpace(p + 1);
    if (StringParseUint64(p, &end, &s.dim, nullptr) != 0) return fail();
    p = SkipSpace(end);
  }

  // Kind.
  uint64_t kind = 0;
  StringParseKeywordParam kp{kKindWords, OptionsExtra};
  r = StringParseKeywordCase(p, &end, &kind, &kp);
  if (r == static_cast<int>(kNoItem)) {
    // No kind word means a switch. It takes no values, so a written count is an error, and the
    // count of 1 merely records that it was given.
    s.kind = OptionsKindSwitch;
    if (countGiven) return fail();
    s.min = s.max = 1;
  } else if (r == 0) {
    s.kind = kind;
    p = SkipSpace(end);
    if (*p == '+') {
      s.flags |= OptionsFlagPositive;
      p = SkipSpace(p + 1);
    }
    if (*p == '<') {
      if (p[1] == '=') {
        s.flags |= OptionsFlagNonDecr;
        p += 2;
      } else {
        s.flags |= OptionsFlagIncr;
        p += 1;
      }
      p = SkipSpace(p);
    }
    const Kind &k = kKinds[kind];
    s.parser = k.parser;
    if (k.ranged) {
      // Seeding with the type's limits gives CheckRun usable bounds when the pattern has no range.
      // The parser and these limits must be of the same type, as the range is a union.
      s.range = k.range;
      StringParseRangeParam vp{k.parser, nullptr, 0};
      r = StringParseRange(p, &end, &s.range, &vp);
      if (r == 0) {
        s.flags |= OptionsFlagRange;
        p = SkipSpace(end);
      } else if (r != static_cast<int>(kNoItem)) {
        return fail();
      }
    }
    if (kind == OptionsKindSwitch) {
      if (countGiven) return fail();
      s.min = s.max = 1;
    } else if (!countGiven) {
      // Without a written count one value is expected. This replaces the open default, which
      // StorageOk would refuse, and also a count taken from param->dim above.
      s.min = s.max = 1;
    }
  } else {
    return fail();
  }

  // A ']' without an opening '[' is left in place and then refused as trailing text.
  if ((s.flags & OptionsFlagOptional) && *p == ']') ++p;
  p = SkipSpace(p);
  if (*p) return fail();
  return 0;
}

// ---------------------------------------------------------------------------
// Values: collection and checks

namespace y7::options {

// Checks a number of values against the row's limits, then against the dimension shared between
// rows. Zero is refused whatever the minimum says. The final argument is tested only for NULL:
// non-NULL means the count can no longer shrink.
uint32_t OptionsCheckCount(const OptionsSpec *s, const uint64_t *count, uint64_t *shared, const char *final) {
  const uint64_t a = *count;
  if (a == 0 || a < s->min || (s->max != 0 && s->max < a)) return E_OPTIONS_NUM;
  uint64_t c = 0;
  if (s->flags & OptionsFlagSquare) {
    // Rounds to the nearest side: 9 gives 3 and passes; 7 gives 3 and fails since 9 is more than
    // 7; 5 gives 2 and fails only in a final check, since one value may yet turn out not to
    // belong.
    c = static_cast<uint64_t>(std::sqrt(static_cast<double>(a)) + 0.5);
    if (a < c * c) return E_OPTIONS_NUM;
    if (a > c * c && final) return E_OPTIONS_NUM;
  }
  // A keyword row uses its aux storage for the index of the word, so it must not be read as a
  // shared dimension.
  if (!shared || s->kind == OptionsKindKeyword) return 0;
  // What is compared is the dimension in the pattern, else the side of the square, else the count.
  // If a square row with 9 values comes first it stores 3, and a plain row sharing that storage
  // must then have 3 values.
  const uint64_t d = s->dim ? s->dim : (s->flags & OptionsFlagSquare) ? c : a;
  if (*shared == 0) {
    *shared = d;
    return 0;
  }
  // The code tells the cases apart: a dimension fixed by the pattern makes the option itself
  // wrong, otherwise the number of values is.
  if (d != *shared) return s->dim ? E_OPTIONS_ERR : E_OPTIONS_NUM;
  return 0;
}

namespace {

// Copies the bytes instead of casting the pointer, so the read depends on neither the alignment
// nor the declared type of the storage.
template <class T>
T Load(const unsigned char *base, uint64_t i) {
  T v;
  std::memcpy(&v, base + i * sizeof(T), sizeof(T));
  return v;
}

// Checks packed values of one type against inclusive bounds, then the sign, then each value
// against its predecessor. The first violation ends the check.
template <class T, class Pos>
uint32_t CheckRun(const OptionsSpec &s, uint64_t count, const void *values, T lo, T hi, Pos positive) {
  const auto *base = static_cast<const unsigned char *>(values);
  const uint32_t order = s.flags & OptionsFlagOrder;
  for (uint64_t i = 0; i < count; ++i) {
    const T v = Load<T>(base, i);
    if (!(v >= lo && v <= hi)) return E_OPTIONS_VAL;  // also refuses NaN
    if ((s.flags & OptionsFlagPositive) && !positive(v)) return E_OPTIONS_VAL;
    if (i == 0) continue;
    const T prev = Load<T>(base, i - 1);
    // Compares the masked flags as a whole, so an order is enforced only when exactly one order
    // flag is set.
    switch (order) {
      case OptionsFlagIncr: if (!(v > prev)) return E_OPTIONS_VAL; break;
      case OptionsFlagNonDecr: if (!(v >= prev)) return E_OPTIONS_VAL; break;
      case OptionsFlagDecr: if (!(v < prev)) return E_OPTIONS_VAL; break;
      case OptionsFlagNonIncr: if (!(v <= prev)) return E_OPTIONS_VAL; break;
      default: break;
    }
  }
  return 0;
}

}  // namespace

// The kind selects both the element type and the member of the range union, so the values must
// have been stored by the parser of that same kind.
uint32_t OptionsCheckValues(const OptionsSpec *s, uint64_t count, const void *values) {
  if (count == 0) return 0;
  const OptionsRange &r = s->range;
  switch (s->kind) {
    case OptionsKindIndex:
    case OptionsKindOffset:
      return CheckRun<int64_t>(*s, count, values, r.i[0], r.i[1], [](int64_t v) { return v >= 1; });
    case OptionsKindSize:
      return CheckRun<uint64_t>(*s, count, values, r.u[0], r.u[1], [](uint64_t v) { return v >= 1; });
    case OptionsKindCoord:
      return CheckRun<double>(*s, count, values, r.d[0], r.d[1], [](double v) { return v > 0; });
    case OptionsKindReal:
      return CheckRun<float>(*s, count, values, r.f[0], r.f[1], [](float v) { return v > 0; });
    case OptionsKindBool:
    case OptionsKindComplex:
      // These kinds have no sign or order check here, so a row asking for one is refused even
      // though its values parsed.
      return (s->flags & (OptionsFlagPositive | OptionsFlagOrder)) ? E_OPTIONS_VAL : 0;
    default:
      return 0;
  }
}

namespace {

// A table fault of the row: pushed with the row's pattern string.
uint32_t TableFault(const OptionsEntry *row) { return OptionsSpecError(E_OPTIONS_PARSE, row->desc); }

// Storage for several values must have a known bound: the program sizes the
// value array by the row's maximum count.
bool StorageOk(const OptionsSpec &s, const OptionsEntry *row) { return row->value && !Unbounded(s.max); }

// For a keyword, value is the list of words and aux receives the index. Only one word can be
// stored, hence a limit of one and no open maximum.
bool KeywordOk(const OptionsSpec &s, const OptionsEntry *row) {
  return row->value && row->aux && s.min <= 1 && s.max != 0 && s.max <= 1;
}

// Depends on the kinds from Bool to Complex being numbered without a gap.
bool Numeric(uint64_t kind) { return kind >= OptionsKindBool && kind <= OptionsKindComplex; }

}  // namespace

// Takes values from the elements at first on and sets *s->count to the number accepted. It leaves
// the elements in place; the callers consume them. A nonzero result other than E_OPTIONS_PARSE is
// still to be reported by the caller.
uint32_t OptionsValuesArgv(OptionsSpec *s, const OptionsEntry *row, char **first) {
  // Consumed elements are empty texts, so the run also ends where another row has already taken
  // something.
  uint64_t n = 0;
  while (first[n] && first[n][0] && !OptionLike(first[n]) && !EndMark(first[n])) ++n;
  const char *stop = first[n];
  // At the end of the arguments the surplus is left for other rows: with a maximum of 2, "1 2 3"
  // gives up 3. If an option or another stop follows, the run is not cut and three values are an
  // error.
  if (!stop && s->max != 0 && s->max < n) n = s->max;

  uint64_t *shared = static_cast<uint64_t *>(row->aux);
  // The count of strings is already final, so they get the full check with the shared dimension.
  // Numeric runs may still end early, so this is a first test and the shared storage stays
  // untouched until the values are read.
  uint32_t r = s->kind == OptionsKindString ? OptionsCheckCount(s, &n, shared, row->desc)
                                            : OptionsCheckCount(s, &n, nullptr, stop);
  if (r) return r;

  if (s->kind == OptionsKindKeyword) {
    if (!KeywordOk(*s, row)) return TableFault(row);
    if (n != 1) return E_OPTIONS_NUM;
    uint64_t index = 0;
    StringParseKeywordParam kp{static_cast<const char *const *>(row->value), nullptr};
    // Element 0 exists, because the count check above refuses zero values.
    if (StringParseKeywordCase(first[0], nullptr, &index, &kp) != 0) return E_OPTIONS_ERR;
    *static_cast<uint64_t *>(row->aux) = index;
    *s->count = 1;
    return 0;
  }
  if (Numeric(s->kind)) {
    // The slot below advances without a test of its own; n is at most the maximum by now, which a
    // known bound makes the size of the array.
    if (!StorageOk(*s, row) || !s->parser) return TableFault(row);
    *s->count = 0;
    auto *slot = static_cast<unsigned char *>(row->value);
    for (uint64_t i = 0; i < n; ++i) {
      const char *e = first[i];
      if (!e[0]) break;
      const char *end = e;
      uint64_t size = 0;
      const int pr = s->parser(e, &end, slot, &size);
      if (pr == 0) {
        // A value has to fill its element: "12x" is an illegal value, not the number 12 followed
        // by text.
        if (*end) return E_OPTIONS_VAL;
        ++*s->count;
        slot += size;
      } else if (pr == static_cast<int>(kNoItem)) {
        // An element that is no value at all ends the list without an error and stays for another
        // row.
        break;
      } else {
        // The parser used up the whole element and still failed, so the element was meant as a
        // value and its error is passed on. Otherwise the list just ends here.
        if (end && *end == 0) return static_cast<uint32_t>(pr);
        break;
      }
    }
    // Repeats the check with the values really read: for a row of exactly two, "3 file" passes the
    // first test with 2 elements but stores 1 value and is refused here.
    r = OptionsCheckCount(s, s->count, shared, row->desc);
    if (r) return r;
    return OptionsCheckValues(s, *s->count, row->value);
  }
  if (s->kind == OptionsKindString) {
    if (!StorageOk(*s, row)) return TableFault(row);
    auto **values = static_cast<char **>(row->value);
    // Stores the pointers, not copies. They stay usable after Consume, which exchanges the argv
    // entries and does not write into the texts.
    for (uint64_t i = 0; i < n; ++i) values[i] = first[i];
    *s->count = n;
    return 0;
  }
  return TableFault(row);
}

// Reads values joined in one text, from "-name=..." or from the environment. Unlike the argument
// form it has no partial success: each separated piece must be a value.
uint32_t OptionsValuesString(OptionsSpec *s, const OptionsEntry *row, const char *text) {
  // The text is never written to: values are read with end pointers.
  const char sep = s->sepvalue ? s->sepvalue : OptionsSepValueTab[0];
  // One more value than separators: "1,2,3" has 3. The count is checked before anything is stored,
  // which keeps the loop below inside the array.
  uint64_t n = 1;
  if (sep)
    for (const char *p = text; *p; ++p) n += (*p == sep);
  uint32_t r = OptionsCheckCount(s, &n, static_cast<uint64_t *>(row->aux), text);
  if (r) return r;

  if (s->kind == OptionsKindString) {
    if (!row->value) return TableFault(row);
    if (n != 1) return E_OPTIONS_NUM;
    // Keeps a pointer into the argument or the environment text, so the string lives only as long
    // as that text does.
    static_cast<const char **>(row->value)[0] = text;
    *s->count = 1;
    return 0;
  }
  if (s->kind == OptionsKindKeyword) {
    if (!KeywordOk(*s, row)) return TableFault(row);
    if (n != 1) return E_OPTIONS_NUM;
    uint64_t index = 0;
    const char *end = text;
    StringParseKeywordParam kp{static_cast<const char *const *>(row->value), nullptr};
    if (StringParseKeywordCase(text, &end, &index, &kp) != 0) return E_OPTIONS_ERR;
    *static_cast<uint64_t *>(row->aux) = index;
    *s->count = 1;
    return 0;
  }
  if (Numeric(s->kind)) {
    if (!StorageOk(*s, row) || !s->parser) return TableFault(row);
    *s->count = 0;
    auto *slot = static_cast<unsigned char *>(row->value);
    const char *p = text;
    // Goes on only over complete values: "1,2x,3" announces 3, stops at the 'x' with 1 stored, and
    // ends in the parse error below.
    while (*s->count < n) {
      const char *end = p;
      uint64_t size = 0;
      if (s->parser(p, &end, slot, &size) != 0) break;
      if (*end != 0 && (!sep || *end != sep)) break;
      ++*s->count;
      slot += size;
      // Has to come before the step over the separator, or p would move past the terminating zero.
      if (*end == 0) break;
      p = end + 1;
    }
    if (*s->count == n) return OptionsCheckValues(s, *s->count, row->value);
    return ExceptionPushMsg(E_OPTIONS_PARSE, " ", text, nullptr);
  }
  return TableFault(row);
}

}  // namespace y7::options

// ---------------------------------------------------------------------------
// Relations and error naming

extern "C" uint32_t OptionsErrorPush(uint32_t code, const OptionsSpec *s) {
  // Names the option as an entry of its own, with the prefix character and the group prefix as the
  // user types it.
  if (code) ExceptionPushMsg(code, NameText(s->prefix, SpecName(*s)).c_str(), nullptr);
  return code;
}

// Names a row by parsing its pattern again. With a joiner the name extends the latest entry;
// without one a new entry is opened for a nonzero code. The result is nonzero only if the pattern
// cannot be parsed, and does not repeat code.
extern "C" int32_t OptionsErrorAppend(uint32_t code, const char *joiner, const OptionsEntry *row,
                                      const OptionsGroupParam *param) {
  OptionsSpec s;
  const int32_t r = OptionsSpecParse(row->desc, &s, param);
  if (r) return r;
  if (joiner)
    ExceptionAppend(joiner);
  else if (code)
    ExceptionPush(code);
  ExceptionAppend(NameText(s.prefix, SpecName(s)).c_str());
  return 0;
}

// The marks live in the program's own relation words and would carry over from an earlier parse.
// Linked words are cleared too, since they may lie outside the run of the row. Returns the number
// of rows.
extern "C" uint64_t OptionsTableReset(const OptionsEntry *table) {
  uint64_t n = 0;
  for (; table[n].desc; ++n) {
    int32_t *w = table[n].relation;
    if (!w) continue;
    const uint64_t words = WordCount(w);
    for (uint64_t k = 0; k < words; ++k) {
      w[k] &= ~kMarks;
      *Linked(w + k) &= ~kMarks;
    }
  }
  return n;
}

// Records that a row was given and looks for conflicts with what was given before. Rows may share
// a run: with a conflict word linked to itself, the first row sets the given bit and the second
// one finds it.
extern "C" int32_t OptionsGroupMark(int32_t *words) {
  if (!words) return 0;
  int32_t result = 0;
  const uint64_t n = WordCount(words);
  for (uint64_t k = 0; k < n; ++k) {
    if (!(words[k] & OptionsRelConflict)) continue;
    int32_t *linked = Linked(words + k);
    if (*linked & OptionsRelGiven) {
      *linked |= OptionsRelConflSeen;
      result = E_OPTIONS_CONFL;
    }
  }
  // Must follow the conflict pass. Marking first would make a row with a self-linked conflict word
  // conflict with itself on its first use.
  for (uint64_t k = 0; k < n; ++k) words[k] |= OptionsRelGiven;
  return result;
}

// Names the row that met the conflict first and then the earlier given rows whose words
// OptionsGroupMark flagged, joined with " and". Returns 0 when no earlier row qualifies.
extern "C" int32_t OptionsReportConflicts(const OptionsEntry *table, const uint64_t *counts, const OptionsEntry *row,
                                          const OptionsGroupParam *param) {
  bool reported = false;
  for (uint64_t i = 0; table + i < row && table[i].desc; ++i) {
    int32_t *w = table[i].relation;
    if (!w || RowCount(counts, i) == 0) continue;
    const uint64_t n = WordCount(w);
    for (uint64_t k = 0; k < n; ++k) {
      if (!(w[k] & OptionsRelConflSeen)) continue;
      int32_t r = 0;
      if (!reported) {
        r = OptionsErrorAppend(E_OPTIONS_CONFL, nullptr, row, param);
        if (r) return r;
        reported = true;
      }
      r = OptionsErrorAppend(E_OPTIONS_CONFL, " and", table + i, param);
      if (r) return r;
    }
  }
  return reported ? E_OPTIONS_CONFL : 0;
}

// Checks the one-of and all-of relations once the rows are through, using the given bits for whole
// runs and the counts for single rows. If -a and -b share a one-of word with offset 0 and neither
// is given, row -a opens an entry, " or" and -b are appended, and the reported mark keeps -b from
// repeating it.
extern "C" int32_t OptionsCheckGroups(const OptionsEntry *table, const uint64_t *counts,
                                      const OptionsGroupParam *param) {
  int32_t result = 0;
  for (uint64_t r = 0; table[r].desc; ++r) {
    int32_t *w = table[r].relation;
    if (!w || (w[0] & OptionsRelReported)) continue;
    const uint64_t g = RowCount(counts, r);
    const int32_t o = static_cast<int8_t>((static_cast<uint32_t>(w[0]) >> 8) & 0xff);
    const bool both = (w[0] & OptionsRelOneOf) && (w[0] & OptionsRelAllOf);
    // With both bits and a link elsewhere, a given linked run is an alternative that satisfies the
    // row.
    if (o != 0 && both && (w[o] & OptionsRelGiven)) continue;
    uint64_t given = g;
    int32_t *firstLink = w + o;
    // The requirement does not depend on this row: treating it as given and pointing the link at
    // its own run demands that some row of the run is present.
    if ((w[0] & OptionsRelOneOf) && (o == 0 || (w[0] & OptionsRelAllOf))) {
      given = 1;
      firstLink = w;
    }
    bool pushed = false;
    const uint64_t n = WordCount(w);
    for (uint64_t k = 0; k < n; ++k) {
      const int32_t c = w[k];
      int32_t *link = k == 0 ? firstLink : Linked(w + k);
      if (*link & OptionsRelReported) continue;
      const bool linkGiven = (*link & OptionsRelGiven) != 0;
      bool unmet = false;
      const char *joiner = nullptr;
      const bool allOf = (c & OptionsRelAllOf) && !(c & OptionsRelOneOf);
      if (c & OptionsRelOneOf) {
        // One-of is a one-way demand: a given row needs its linked run, but a given link asks
        // nothing of this row.
        unmet = given && !linkGiven;
        joiner = " or";
      } else if (allOf) {
        // All-of works both ways: either side given without the other is a violation.
        unmet = (given && !linkGiven) || (!given && linkGiven);
        joiner = " and";
      } else {
        continue;
      }
      if (!unmet) continue;
      // The row itself is named first when it is missing; the loop below skips it and adds its
      // partners.
      if (k == 0 && g == 0) {
        const int32_t e = OptionsErrorAppend(E_OPTIONS_REQ, nullptr, table + r, param);
        if (e) return e;
        pushed = true;
      }
      for (uint64_t i = 0; table[i].desc; ++i) {
        // Rows belong to a link when their relation pointer is that very word, so the start
        // address identifies a group.
        if (i == r || table[i].relation != link) continue;
        const uint64_t gs = RowCount(counts, i);
        if (!((given && gs == 0) || (!given && allOf && gs != 0))) continue;
        // A requirement of a given row: its own entry names the missing rows.
        const int32_t e = OptionsErrorAppend(E_OPTIONS_REQ, pushed ? joiner : nullptr, table + i, param);
        if (e) return e;
        pushed = true;
      }
      result = E_OPTIONS_REQ;
      // Marks the run as reported, so other rows with the same run, or links to its first word, do
      // not report it again.
      w[0] |= OptionsRelReported;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Parsing from the arguments and the environment

namespace y7::options {
namespace {

// Replaces count consumed elements from first on with the empty text and
// lowers the program's argc at once.
void Consume(char **first, uint64_t count, int32_t *argc) {
  // Stops at the closing NULL, so a count that is too large cannot run past the arguments.
  // Elements are emptied instead of removed, which keeps the positions valid while a search is
  // walking them.
  for (uint64_t k = 0; k < count && first[k]; ++k) {
    first[k] = kEmpty;
    if (argc) --*argc;
  }
}

int32_t *ArgcPointer() { return reinterpret_cast<int32_t *>(CoreArgc); }

// The first non-empty element after the program name, or NULL.
char **FirstElement() {
  char **argv = CoreArgv;
  if (!argv || !argv[0]) return nullptr;
  size_t i = 1;
  while (argv[i] && !argv[i][0]) ++i;
  return argv[i] ? &argv[i] : nullptr;
}

// Moves the non-empty elements down, NULL behind the last, and sets argc.
void Compact() {
  char **argv = CoreArgv;
  if (!argv || !argv[0]) return;
  size_t j = 1;
  // The write position never overtakes the read position, so moving in place keeps the order. The
  // resulting argc includes the program name.
  for (size_t k = 1; argv[k]; ++k)
    if (argv[k][0]) argv[j++] = argv[k];
  argv[j] = nullptr;
  if (CoreArgc) *CoreArgc = static_cast<int>(j);
}

// The search for a named option: only when the arguments begin with an
// option; values and other arguments between options are passed over, and the
// end mark ends the search.
bool Search(uint32_t *status, OptionsSpec *s, const OptionsEntry *row) {
  *status = 0;
  char **e = FirstElement();
  if (!e || !OptionLike(*e)) return false;
  for (;;) {
    if (OptionsMatch(status, s, row, ArgcPointer(), e)) return true;
    // No match but an error: the element has this option's name in a wrong form, so looking
    // further would hide the fault.
    if (*status) return false;
    ++e;
    while (*e && !OptionLike(*e) && !EndMark(*e)) ++e;
    if (!*e || EndMark(*e)) return false;
  }
}

// A named row: the arguments, then the environment, then the required check.
uint32_t NamedRow(OptionsSpec *s, const OptionsEntry *row, bool search) {
  uint32_t status = 0;
  // An option found among the arguments settles the row even when its value was bad; the
  // environment is then not consulted.
  if (search && Search(&status, s, row)) return status;
  if (status) return status;
  if (OptionsValuesEnv(&status, s, row)) return status;
  if (status) return status;
  if (!(s->flags & OptionsFlagOptional)) return OptionsErrorPush(E_OPTIONS_REQ, s);
  return 0;
}

// A positional row of the program's table at the first remaining element.
uint32_t PositionalRow(OptionsSpec *s, const OptionsEntry *row, char **e) {
  // The end mark is stepped over but stays in argv, so each later positional row passes it again
  // in the same way.
  if (e && EndMark(*e)) {
    ++e;
    while (*e && !**e) ++e;
    if (!*e) e = nullptr;
  }
  if (!e) return (s->flags & OptionsFlagOptional) ? 0 : ExceptionPush(E_OPTIONS_ARGNUM);
  const uint32_t status = OptionsValuesArgv(s, row, e);
  if (status) {
    // The other failures are not reported yet, so the offending argument is named here.
    if (status != E_OPTIONS_PARSE) ExceptionPushMsg(status, " ", *e, nullptr);
    return status;
  }
  Consume(e, *s->count, ArgcPointer());
  return 0;
}

// The leftover walk of the program's parse.
int32_t Leftovers(int32_t result) {
  char **argv = CoreArgv;
  if (!argv || !argv[0]) return result;
  for (size_t i = 1; argv[i]; ++i) {
    const char *e = argv[i];
    if (!e[0] || EndMark(e)) continue;
    if (OptionLike(e)) {
      ExceptionPushMsg(E_OPTIONS_NONE, " ", e, nullptr);
      // Every unknown option gets an entry, but an error found earlier remains the result.
      if (!result) result = E_OPTIONS_NONE;
      continue;
    }
    // A stray argument is reported only when nothing else went wrong, since after an error it may
    // be the value of an option that was refused. The walk ends at the first one.
    if (!result) result = static_cast<int32_t>(ExceptionPushMsg(E_OPTIONS_ARG, " ", e, nullptr));
    break;
  }
  return result;
}

// Works through the rows in table order, each taking its elements from the arguments, and then
// checks relations across them. The result is the first error met, except where a table fault
// replaces it.
int32_t ParseTable(const OptionsEntry *table, const OptionsGroupParam *param, bool program) {
  if (!table) return static_cast<int32_t>(ExceptionPush(E_CORE_ARG));
  const uint64_t n = OptionsTableReset(table);
  std::unique_ptr<uint64_t[]> counts(new (std::nothrow) uint64_t[n + 1]());
  if (!counts) return static_cast<int32_t>(ExceptionPush(E_CORE_MEM));

  int32_t result = 0;
  bool reported = false;
  bool stopped = false;
  for (uint64_t i = 0; i < n && !stopped; ++i) {
    const OptionsEntry *row = table + i;
    OptionsSpec s;
    if (OptionsSpecParse(row->desc, &s, param)) {
      if (!result) result = E_OPTIONS_PARSE;
      stopped = true;
      break;
    }
    if (!program && s.namelen == 0) {
      // Group tables take no positional arguments: a fault of the table,
      // which outranks what the rows before it reported.
      result = static_cast<int32_t>(OptionsSpecError(E_OPTIONS_PARSE, row->desc));
      stopped = true;
      break;
    }
    // A row that is not given leaves this count as it was. The program's own storage must
    // therefore start at zero, or the relation checks take the row as given.
    s.count = row->count ? row->count : &counts[i];

    uint32_t error = 0;
    if (program) {
      char **e = FirstElement();
      const bool optionFirst = e && OptionLike(*e);
      if (s.namelen == 0)
        error = optionFirst ? ExceptionPushMsg(E_OPTIONS_NONE, " ", *e, nullptr) : PositionalRow(&s, row, e);
      else
        error = NamedRow(&s, row, optionFirst);
    } else {
      error = NamedRow(&s, row, true);
    }

    if (error) {
      if (!result) result = static_cast<int32_t>(error);
      // Conflicts and missing options let the loop go on, so several can be reported in one run;
      // other errors stop it.
      if (error == E_OPTIONS_CONFL) {
        if (OptionsReportConflicts(table, counts.get(), row, param)) reported = true;
      } else if (error != E_OPTIONS_REQ) {
        stopped = true;
      }
    }
    counts[i] = *s.count;
  }

  // After a conflict or a stop the marks and arguments are incomplete, and further checks would
  // report consequences of the first error.
  if (!reported && !stopped) {
    const int32_t r = OptionsCheckGroups(table, counts.get(), param);
    if (r && !result) result = r;
    // Left to the program's parse: during a group's parse the remaining options may belong to
    // another table.
    if (program) result = Leftovers(result);
  }
  Compact();
  return result;
}

}  // namespace

// Tests one element against one row and, on a match, takes its values, records its relations and
// consumes it. True means matched, even with an error in *status; false with a status means the
// name was right but the form wrong.
bool OptionsMatch(uint32_t *status, OptionsSpec *s, const OptionsEntry *row, int32_t *argc, char **element) {
  *status = 0;
  const char *e = *element;
  if (e[0] != OptionsPrfx) return false;
  const std::string_view rest(e + 1);
  const std::string_view prefix(s->prefix ? s->prefix : "");
  const std::string_view name = SpecName(*s);
  if (rest.substr(0, prefix.size()) != prefix) return false;
  if (rest.substr(prefix.size(), name.size()) != name) return false;
  const char *p = e + 1 + prefix.size() + name.size();
  const char *q = SkipSpace(p);
  const char *text = nullptr;
  bool match = false;
  // A row with an identifier separator takes values only from the joined text; without one they
  // come from the following elements. A switch accepts nothing after its name.
  if (s->kind == OptionsKindSwitch || !s->sepident) {
    match = *q == 0;
  } else {
    match = *q == s->sepident;
    text = q + 1;
  }
  if (!match) {
    // For an option foo, "-foobar" is just another name, but "-foo bar" in one element has a blank
    // after the name and is an error of this option.
    if (q != p) *status = ExceptionPushMsg(E_OPTIONS_ERR, " ", e, nullptr);
    return false;
  }

  uint64_t consumed = 1;
  if (s->kind == OptionsKindSwitch) {
    *s->count = 1;
  } else {
    *s->count = 0;
    if (text) {
      *status = OptionsValuesString(s, row, text);
    } else {
      *status = OptionsValuesArgv(s, row, element + 1);
      consumed += *s->count;
    }
  }
  if (*status && *status != E_OPTIONS_PARSE) OptionsErrorPush(*status, s);
  // The mark call comes first in the condition so that the row counts as given even after a value
  // error; a conflict is pushed only if there is no earlier error.
  if (OptionsGroupMark(row->relation) && !*status) *status = ExceptionPush(E_OPTIONS_CONFL);
  // Follows the value collection, which still needs the elements. They are consumed on errors too,
  // so that they do not turn up again as leftovers.
  Consume(element, consumed, argc);
  s->flags |= OptionsFlagGiven;
  return true;
}

// Looks up the row's variable and returns true if it settles the row. For a variable "level" in a
// program "app", app_level is tried first and then y7_level with the default prefix. A bad value
// returns false with *status set.
bool OptionsValuesEnv(uint32_t *status, OptionsSpec *s, const OptionsEntry *row) {
  *status = 0;
  if (!s->envlen) return false;
  std::string name;
  const char *value = nullptr;
  try {
    const std::string_view env(s->env, s->envlen);
    if (s->envprog) {
      name.assign(s->envprog).append("_").append(env);
      value = std::getenv(name.c_str());
    }
    if (!value && (s->flags & OptionsFlagEnvPrfx)) {
      // Overwrites name, so after the lookups it holds the variable that supplied the value, as
      // the messages below need.
      name.assign(OptionsEnvPrfx).append("_").append(env);
      value = std::getenv(name.c_str());
    }
  } catch (const std::bad_alloc &) {
    *status = ExceptionPush(E_CORE_MEM);
    return false;
  }
  if (!value) return false;
  value = SkipSpace(value);

  bool taken = false;
  bool given = false;
  if (s->kind != OptionsKindSwitch) {
    *status = OptionsValuesString(s, row, value);
    taken = given = *status == 0;
  } else if (*value) {
    uint8_t truth = 0;
    const int r = StringParseBool(value, nullptr, &truth, nullptr);
    if (r == 0) {
      // A false value settles the row without making it given: a required switch is satisfied, but
      // no relation is marked and the count stays as it was.
      taken = true;
      if (truth) {
        *s->count = 1;
        given = true;
      }
    } else {
      *status = r == static_cast<int>(kNoItem) ? uint32_t{E_OPTIONS_VAL} : static_cast<uint32_t>(r);
    }
  } else {
    // A switch whose variable is set but blank is taken as false.
    taken = true;
  }
  if (*status && *status != E_OPTIONS_PARSE) ExceptionPushMsg(*status, NameText(s->prefix, name).c_str(), nullptr);
  // Relations are marked only for values that were accepted, unlike on the argument path.
  if (given) {
    s->flags |= OptionsFlagGiven;
    if (OptionsGroupMark(row->relation) && !*status)
      *status = ExceptionPushMsg(E_OPTIONS_CONFL, NameText(s->prefix, name).c_str(), nullptr);
  }
  return taken;
}

}  // namespace y7::options

extern "C" int32_t OptionsParseGroup(const OptionsEntry *table, const OptionsGroupParam *param) {
  return ParseTable(table, param, false);
}

// Reports whatever is left in the arguments, so option groups must have taken their options before
// this runs.
extern "C" int32_t OptionsParse(const OptionsEntry *table) { return ParseTable(table, nullptr, true); }

// ---------------------------------------------------------------------------
// Option groups

namespace {
// A fixed array, so the pointers handed out by OptionsGroupNew remain valid as more groups are
// added.
OptionsGroup gGroups[OptionsGroupMax];
uint64_t gGroupCount = 0;
}  // namespace

// Keeps the pointers it is given, so table, data and param must outlive the group. A missing init
// is allowed and means zeroed data. Failures return NULL and leave the reason in the register
// status.
extern "C" OptionsGroup *OptionsGroupNew(const OptionsEntry *table, void (*init)(void *, uint64_t, void **),
                                         void *(*copy)(void *, void *, uint64_t, void *), void *data, uint64_t size,
                                         const OptionsGroupParam *param) {
  if (!table || !copy || !data) {
    CoreRegisterSetStatus(E_CORE_ARG);
    return nullptr;
  }
  if (gGroupCount >= OptionsGroupMax) {
    CoreRegisterSetStatus(E_CORE_NOTPOSSIBLE);
    return nullptr;
  }
  OptionsGroup *g = &gGroups[gGroupCount++];
  *g = OptionsGroup{param, table, init, copy, data, size, nullptr, nullptr, nullptr};
  // Registration needs the address of a pointer to the group, and this member supplies one that
  // lasts as long as the group.
  g->self = g;
  return g;
}

extern "C" void OptionsGroupLink(OptionsGroup *g, OptionsGroup *chained, void **slot) {
  if (!g) return;
  g->chained = chained;
  g->slot = slot;
  // Cleared so that the first initialization hands NULL to copy as the earlier result.
  if (slot) *slot = nullptr;
}

extern "C" int OptionsGroupRegister(const char *name, const char *version, const char *notice, OptionsGroup *g) {
  if (!g) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  // Parsing is deferred: the core receives OptionsGroupInit together with the address of self,
  // from which that function finds the group.
  return CoreRegister(name, version, notice, OptionsGroupInit, 0, reinterpret_cast<void **>(&g->self));
}

extern "C" int OptionsGroupInit(void **self) {
  if (!self || !*self) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  OptionsGroup *g = static_cast<OptionsGroup *>(*self);
  void *chainedResult = nullptr;
  if (g->chained) {
    g->chained->slot = &chainedResult;
    const int r = OptionsGroupInit(reinterpret_cast<void **>(&g->chained->self));
    if (r) return r;
  }
  // Defaults are set before the parse, so that rows not given keep them and counts stored in the
  // data start afresh.
  if (g->init)
    g->init(g->data, g->size, g->slot);
  else
    std::memset(g->data, 0, g->size);
  const int32_t r = OptionsParseGroup(g->table, g->param);
  if (r) return r;
  // copy gets the chained group's result, or NULL without a chain, and the earlier content of the
  // slot. A NULL return counts as failure and leaves the slot unchanged.
  void *result = g->copy(chainedResult, g->data, g->size, g->slot ? *g->slot : nullptr);
  if (!result) return E_OPTIONS_PARSE;
  if (g->slot) *g->slot = result;
  return 0;
}

// ---------------------------------------------------------------------------
// Usage text

extern "C" void OptionsUsageEntry(const OptionsEntry *row, const OptionsGroupParam *param) {
  // Prints one row in usage form and nothing if its pattern is faulty. An optional Real row x with
  // '=' and 2 to 3 values appears as " [-x=<r>,<r>,[r]]".
  OptionsSpec s;
  if (OptionsSpecParse(row->desc, &s, param)) return;
  const char a = s.sepident;
  const char b = s.sepvalue ? s.sepvalue : ' ';
  // One letter for each kind, in the order of the kind table; a new kind needs a letter here as
  // well.
  char letter = " skbninrrc"[s.kind];
  // Positional values are shown in upper case to set them apart from option values.
  if (s.namelen == 0 && letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  const bool optional = s.flags & OptionsFlagOptional;
  // Holds the character due before the next item: '[' or a blank at first, then the identifier
  // separator, then the value separator.
  char ch = ' ';
  if (optional) {
    std::fputc(' ', stderr);
    ch = '[';
  }
  if (s.namelen) {
    std::fprintf(stderr, "%c%c%s%.*s", ch, OptionsPrfx, s.prefix, static_cast<int>(s.namelen), s.name);
    ch = a ? a : ' ';
  }
  if (s.kind != OptionsKindSwitch) {
    // More than three values are shortened to a number and a letter, such as "<5*r>".
    if (s.min > 3) {
      std::fprintf(stderr, "%c<%lu%c%c>", ch, static_cast<unsigned long>(s.min), '*', letter);
      ch = b;
    } else {
      for (uint64_t i = 0; i < s.min; ++i) {
        std::fprintf(stderr, "%c<%c>", ch, letter);
        ch = b;
      }
    }
    // An all-ones maximum is left out, since the difference would print as a huge number.
    if (s.min < s.max && s.max != kUnbounded) {
      const uint64_t rest = s.max - s.min;
      if (rest > 3) {
        std::fprintf(stderr, "%c[%lu%c%c]", ch, static_cast<unsigned long>(rest), '*', letter);
        ch = b;
      } else {
        for (uint64_t i = 0; i < rest; ++i) {
          std::fprintf(stderr, "%c[%c]", ch, letter);
          ch = b;
        }
      }
    }
    if (s.max == 0) std::fprintf(stderr, "%c...", ch);
  }
  if (optional) std::fputc(']', stderr);
}

// Does not return for a valid table: it prints pending errors, then the usage line, and ends the
// process with status 1.
extern "C" int32_t OptionsUsage(const OptionsEntry *table) {
  if (!table) return static_cast<int32_t>(ExceptionPush(E_CORE_ARG));
  ExceptionReport(nullptr);
  std::fprintf(stderr, "usage: %s", Main ? Main : "");
  const uint64_t n = TableRows(table);
  if (n > 0) {
    // The closing row's relation serves as a marker: the group options go in before the first row
    // with the same pointer. With NULL there, that is the first row without relations.
    const int32_t *mark = table[n].relation;
    bool inserted = false;
    for (uint64_t i = 0; i < n; ++i) {
      if (!inserted && table[i].relation == mark) {
        for (uint64_t k = 0; k < gGroupCount; ++k)
          for (OptionsGroup *g = &gGroups[k]; g; g = g->chained) {
            if (!g->table) continue;
            for (const OptionsEntry *row = g->table; row->desc; ++row) OptionsUsageEntry(row, g->param);
            // A group can be reached both from the array and through a chain; dropping its table
            // prints it once. The loss does not matter, as the process ends below.
            g->table = nullptr;
          }
        inserted = true;
      }
      OptionsUsageEntry(table + i, nullptr);
    }
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(1);
}
