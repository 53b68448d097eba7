// Legacy option parser. Argument vectors end with a NULL pointer; taken
// arguments are replaced by empty strings (the strict parse leaves them in
// place, the lenient parse compacts argv at the end).
#include "y7legacy/opt.h"

#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "y7legacy/cmd.h"

extern "C" {
// Starts an option on the command line and is put in front of option names in error and usage
// texts.
char OptPrfx = '-';
const char *OptExtra = "_-0123456789";
// This table and the next are paired by index: an option whose name is followed by '=' or ':'
// separates its values with ','.
const char *OptSepIdentTab = "=:";
const char *OptSepValueTab = ",,:;";
// When nonzero, these two override the separators derived from a pattern. OptSepIdent affects
// named rows, even ones whose pattern has no separator, while OptSepValue affects nameless rows
// too.
char OptSepIdent = 0;
char OptSepValue = 0;
const char *OptEnvPrfx = "opt";
}

namespace {

// Shared target of taken argument slots. IsEmpty looks at the text and not at this address, so an
// argument passed in as an empty string also counts as taken.
char blank[] = "";

// The index of a match is stored as the kind, so the order must follow the OPT_ kind values. The
// letter table below is indexed the same way.
const char *const kKindNames[] = {"Switch", "String", "Keyword", "Bool", "Index",
                                  "Size",   "Offset", "Coord",   "Float", nullptr};
// Usage letters by kind; Float has none of its own in the table and is shown
// as 'f'.
const char kLetters[] = {0, 's', 'k', 'b', 'n', 'i', 'r', 'r', 'f'};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
const char *Skip(const char *p) {
  while (IsBlank(*p)) ++p;
  return p;
}

bool IsEmpty(const char *a) { return a[0] == '\0'; }
bool IsEndMarker(const char *a) { return std::strcmp(a, "--") == 0; }
// A prefix followed by a digit is a value, so "-5" can be passed as a number, and so is a lone
// "-".
bool OptionLike(const char *a) { return a[0] == OptPrfx && a[1] && !IsDigit(a[1]) && !IsEndMarker(a); }

bool Unlimited(uint64_t max) { return max == 0 || max == UINT64_MAX; }

uint64_t ElementSize(uint32_t kind) {
  switch (kind) {
    case OPT_STRING: return sizeof(char *);
    case OPT_BOOL: return 1;
    case OPT_FLOAT: return 4;
    case OPT_INDEX:
    case OPT_SIZE:
    case OPT_OFFSET:
    case OPT_COORD: return 8;
    default: return 0;
  }
}

// Relies on the kinds from OPT_INDEX to OPT_FLOAT being consecutive.
bool HasRange(uint32_t kind) { return kind >= OPT_INDEX && kind <= OPT_FLOAT; }

// String and Keyword get no parser; both value readers handle these kinds before they would call
// one.
StrValueParser KindParser(uint32_t kind) {
  switch (kind) {
    case OPT_BOOL: return StrParseBool;
    case OPT_INDEX: return StrParseInt64;
    case OPT_SIZE: return StrParseSize;
    case OPT_OFFSET: return StrParseOffset;
    case OPT_COORD: return StrParseReal64;
    case OPT_FLOAT: return StrParseReal32;
    default: return nullptr;
  }
}

// The floating bounds are the largest finite values, so an infinity fails the range test in
// CheckAll.
void DefaultRange(uint32_t kind, OptBound &low, OptBound &high) {
  switch (kind) {
    case OPT_INDEX: low.i = INT64_MIN, high.i = INT64_MAX; break;
    case OPT_SIZE:
    case OPT_OFFSET: low.u = 0, high.u = UINT64_MAX; break;
    case OPT_COORD: low.d = -DBL_MAX, high.d = DBL_MAX; break;
    case OPT_FLOAT: low.f = -FLT_MAX, high.f = FLT_MAX; break;
    default: break;
  }
}

// Pushes the error itself. Callers compare a status with E_OPTPARSE to avoid pushing a second
// entry for the same failure.
int SyntaxError() { return ErrorPush(E_OPTPARSE, nullptr, nullptr); }

// The word a relation word is linked to (offset in bits 8-15, signed).
OptRelation *Linked(OptRelation *w) { return w + static_cast<int8_t>((*w >> 8) & 0xff); }
int LinkOffset(const OptRelation *w) { return static_cast<int8_t>((*w >> 8) & 0xff); }
// The OPT_REL_MORE bits of the first word count the words that follow it, so a list has at least
// one word.
uint32_t ListLength(const OptRelation *list) { return (*list & OPT_REL_MORE) + 1; }

// Slots are blanked and not closed up, so the positions of the other arguments hold while later
// rows are parsed.
void Take(int *argc, char **args, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) args[i] = blank;
  *argc -= static_cast<int>(n);
}

// The arguments behind argv[0]; an empty list when there are none.
char **Arguments(char **argv) {
  static char *none[] = {nullptr};
  return argv && argv[0] ? argv + 1 : none;
}

// Keyword match of a whole text.
int KeywordValue(OptSpec *s, const OptEntry *row, const char *text) {
  // The keyword list comes in through row->value, so the index of the match goes out through
  // row->shared. A keyword row can hold just one value.
  if (s->min > 1 || s->max > 1) return SyntaxError();
  uint64_t index = 0;
  const char *end = text;
  if (!StrMatchKeyword(text, &end, static_cast<const char *const *>(row->value), OptExtra, &index) || *end)
    return E_OPTERR;
  if (row->shared) *row->shared = index;
  *s->count = 1;
  return 0;
}

// Values from the arguments; with first the first argument is a value
// whatever it looks like (it followed "--").
int ValuesArgv(OptSpec *s, const OptEntry *row, char **args, bool first) {
  // Works in two passes: first it counts the arguments that can be values, then it converts them.
  // Counting stops at a taken slot, an option, "--" or the end of the vector.
  if (!row || !row->value || s->kind == OPT_SWITCH) return SyntaxError();
  *s->count = 0;
  uint64_t n = 0;
  while (args[n] && ((first && n == 0) || (!IsEmpty(args[n]) && !OptionLike(args[n]) && !IsEndMarker(args[n])))) ++n;
  // Values that run to the end of the vector may be followed by those of later rows, so a surplus
  // is left alone: with a maximum of 2, "1 2 3" yields two values here. Values cut off by
  // something else must fit the count exactly.
  const bool atEnd = args[n] == nullptr;
  const bool complete = !atEnd;
  if (atEnd && !Unlimited(s->max) && s->max < n) n = s->max;
  // Without the shared pointer this tests just the limits. The number of converted values may
  // still turn out smaller, so the shared dimension must not be set yet.
  if (int st = OptCheckCount(s, &n, nullptr, complete)) return st;
  if (s->kind == OPT_STRING) {
    if (int st = OptCheckCount(s, &n, row->shared, complete)) return st;
    char **out = static_cast<char **>(row->value);
    // Stores the argument pointers and not copies, so the strings must outlive the results. Take
    // later replaces the slot in the vector but leaves the string itself alone.
    for (uint64_t i = 0; i < n; ++i) out[i] = args[i];
    *s->count = n;
    return 0;
  }
  if (s->kind == OPT_KEYWORD) {
    if (s->min > 1 || s->max > 1) return SyntaxError();
    if (n != 1) return E_VALNUM;
    return KeywordValue(s, row, args[0]);
  }
  const uint64_t size = ElementSize(s->kind);
  unsigned char *out = static_cast<unsigned char *>(row->value);
  uint64_t taken = 0;
  for (; taken < n; ++taken) {
    alignas(8) unsigned char v[8];
    const char *end = args[taken];
    int st = 0;
    // Text that is no value ends the row without an error: for "1 2 abc" two numbers are kept and
    // the check after the loop decides whether two are enough. The conversion goes through v, so
    // the caller's array receives complete values only.
    if (!s->parser(args[taken], &end, v, nullptr, &st) || *end) break;
    if (st) {
      *s->count = taken;
      return st;
    }
    std::memcpy(out + taken * size, v, size);
  }
  *s->count = taken;
  if (int st = OptCheckCount(s, &taken, row->shared, complete)) return st;
  return OptCheckValues(s, taken, row->value);
}

// An environment variable name "<prefix>_<name>", released with the object.
struct EnvName {
  char *text = nullptr;
  // The name points into a pattern and has no terminator, hence the length. The prefix must not be
  // null. If the allocation fails, Get returns null as for an unset variable.
  EnvName(const char *prefix, const char *name, uint64_t len) {
    const size_t pl = std::strlen(prefix);
    text = static_cast<char *>(std::malloc(pl + 1 + len + 1));
    if (!text) return;
    std::memcpy(text, prefix, pl);
    text[pl] = '_';
    std::memcpy(text + pl + 1, name, len);
    text[pl + 1 + len] = '\0';
  }
  ~EnvName() { std::free(text); }
  EnvName(const EnvName &) = delete;
  EnvName &operator=(const EnvName &) = delete;
  // The result belongs to the environment and not to this object, so it stays usable after text is
  // released.
  const char *Get() const { return text ? std::getenv(text) : nullptr; }
};

// Handles one row: the arguments are tried first, then the environment, and only then is a missing
// row accepted as optional or reported. args starts behind the program name.
int ParseRow(const OptEntry *row, uint64_t *count, int *argc, char **args, bool module) {
  if (!row || !count) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  OptSpec s;
  if (int st = OptSpecParse(row->pattern, &s)) return st;
  s.count = count;
  // A nameless row would take whatever plain argument comes first, including those the lenient
  // parse has to leave for others.
  if (module && s.namelen == 0) return ErrorPush(E_OPTPARSE, row->pattern, nullptr);
  uint64_t i = 0;
  while (args[i] && IsEmpty(args[i])) ++i;
  if (args[i]) {
    if (s.namelen) {
      // A named row is searched for only when the first argument left is an option; with a plain
      // value or "--" in front it goes straight to the environment.
      if (OptionLike(args[i])) {
        // Moves from option to option, passing over values and taken slots, until OptMatch claims
        // one or "--" or the end is reached. A claim ends the search even if its values were bad.
        for (;;) {
          int st = 0;
          if (OptMatch(&st, &s, row, argc, &args[i])) return st;
          ++i;
          while (args[i] && !OptionLike(args[i]) && !IsEndMarker(args[i])) ++i;
          if (!args[i] || IsEndMarker(args[i])) break;
        }
      }
    } else {
      // An option still in front here was claimed by no earlier row, so named rows have to stand
      // before nameless ones in the table.
      if (OptionLike(args[i])) return ErrorPush(E_OPTNONE, args[i], nullptr);
      bool first = false;
      bool found = true;
      // The marker is left in place, so later nameless rows meet it again and also accept a next
      // value that looks like an option.
      if (IsEndMarker(args[i])) {
        ++i;
        while (args[i] && IsEmpty(args[i])) ++i;
        found = args[i] != nullptr;
        first = true;
      }
      if (found) {
        int st = ValuesArgv(&s, row, &args[i], first);
        if (st) return st == E_OPTPARSE ? st : ErrorPush(st, args[i], nullptr);
        Take(argc, &args[i], *count);
        return 0;
      }
    }
  }
  int st = 0;
  if (OptValuesEnv(&st, &s, row)) return st;
  // An absent optional row leaves *count untouched, so a caller who reads it afterwards must have
  // set it to zero beforehand.
  if (s.flags & OPT_OPTIONAL) return 0;
  if (s.namelen) return OptPushName(E_OPTREQ, s.name, s.namelen);
  return ErrorPush(E_OPTARGNUM, nullptr, nullptr);
}

// Runs the rows in table order, then checks the relations between them, then deals with what is
// left in argv. The first error becomes the result, though later ones may still be pushed.
int RunTable(const OptEntry *table, int *argc, char **argv, bool module) {
  if (!table) return 0;
  const uint64_t rows = OptTableReset(table);
  int status = 0;
  uint64_t *counts = static_cast<uint64_t *>(MemAlloc(&status, rows, sizeof(uint64_t)));
  char **args = Arguments(argv);
  bool conflict = false;
  bool stopped = rows > 0 && !counts;
  if (counts) std::memset(counts, 0, rows * sizeof(uint64_t));
  for (uint64_t i = 0; i < rows && !stopped; ++i) {
    const OptEntry *row = &table[i];
    // Rows without a counter of their own use a slot in counts. Below, the result is copied there
    // in either case, so that the group checks can index counts by row.
    uint64_t *cnt = row->count ? row->count : &counts[i];
    const int r = ParseRow(row, cnt, argc, args, module);
    if (r && !status) status = r;
    // Conflicts and missing options do not stop the loop, so one run can report several of them.
    // Other errors end it, because the remaining arguments can no longer be assigned reliably.
    if (r == E_OPTCONFL) {
      if (OptReportConflicts(table, counts, row)) conflict = true;
    } else if (r && r != E_OPTREQ) {
      stopped = true;
    }
    counts[i] = *cnt;
  }
  if (!stopped && !conflict) {
    const int g = OptCheckGroups(table, counts);
    if (g && !status) status = g;
    if (!module) {
      // Reports the first leftover only. An unknown option is pushed in any case, but a plain
      // argument is not if there was an error before, since it may be left over just because of
      // that error.
      for (char **p = args; *p; ++p) {
        if (IsEmpty(*p) || IsEndMarker(*p)) continue;
        if (OptionLike(*p)) {
          const int r = ErrorPush(E_OPTNONE, *p, nullptr);
          if (!status) status = r;
        } else if (!status) {
          status = ErrorPush(E_OPTARG, *p, nullptr);
        }
        break;
      }
    }
  }
  MemFree(counts);
  if (status) {
    ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
    return status;
  }
  if (module && argv) {
    int kept = 0;
    int i = 0;
    // Closes the gaps and clears the slots behind: "prog", "", "", "file" becomes "prog", "file",
    // NULL, NULL with *argc at 2. After an error this point is not reached and argv keeps its
    // blanks.
    for (; argv[i]; ++i)
      if (!IsEmpty(argv[i])) argv[kept++] = argv[i];
    for (int k = kept; k < i; ++k) argv[k] = nullptr;
    if (argc) *argc = kept;
  }
  return 0;
}

}  // namespace

extern "C" {

// Reads the pattern from left to right: optional '[', name or ARG, environment part, separator,
// count range, '*', '=' with a dimension, kind word, '+', '<' or '<=', value range, ']'. The names
// in out point into the pattern, which must outlive it. The count pointer is left for the caller
// to set.
int OptSpecParse(const char *pattern, OptSpec *out) {
  if (!pattern || !out) return SyntaxError();
  *out = OptSpec{};
  out->min = 1;
  out->max = UINT64_MAX;
  const char *p = Skip(pattern);
  const char *e = p;
  if (*p == '[') {
    out->flags |= OPT_OPTIONAL;
    p = Skip(p + 1);
  }
  if (StrMatch(p, &e, "ARG")) {
    p = e;
  } else if (StrParseIdent(p, &e, OptExtra)) {
    out->name = p;
    out->namelen = static_cast<uint64_t>(e - p);
    p = e;
  } else {
    return SyntaxError();
  }
  if (out->namelen) {
    p = Skip(p);
    // For an option n, "<>" looks up the command name and then OptEnvPrfx as prefix to "_n"; "<*>"
    // uses OptEnvPrfx alone and "<_*>" the command name alone. An identifier in place of '*'
    // replaces n.
    if (*p == '<') {
      const char *q = Skip(p + 1);
      if (*q == '>') {
        out->envname = out->name;
        out->envlen = out->namelen;
        out->envcmd = CmdName;
        out->flags |= OPT_ENVPRFX;
        p = q + 1;
      } else {
        const bool cmdform = *q == '_';
        if (cmdform) q = Skip(q + 1);
        if (*q == '*') {
          out->envname = out->name;
          out->envlen = out->namelen;
          ++q;
        } else if (StrParseIdent(q, &e, OptExtra)) {
          out->envname = q;
          out->envlen = static_cast<uint64_t>(e - q);
          q = e;
        } else {
          return SyntaxError();
        }
        q = Skip(q);
        if (*q != '>') return SyntaxError();
        p = q + 1;
        if (cmdform) {
          out->envcmd = CmdName;
        } else {
          out->flags |= OPT_ENVPRFX;
        }
      }
    }
    p = Skip(p);
    // The test of *p is needed because strchr also finds the terminator, which would step past the
    // end of the pattern.
    if (*p && std::strchr(OptSepIdentTab, *p)) out->sepident = *p++;
    if (OptSepIdent) out->sepident = OptSepIdent;
    if (out->sepident) {
      const char *at = std::strchr(OptSepIdentTab, out->sepident);
      // An overriding separator that is not in the table, or one beyond the end of the value
      // table, falls back to the first value separator.
      size_t index = at ? static_cast<size_t>(at - OptSepIdentTab) : 0;
      if (index >= std::strlen(OptSepValueTab)) index = 0;
      out->sepvalue = OptSepValueTab[index];
    }
  }
  if (OptSepValue) out->sepvalue = OptSepValue;

  p = Skip(p);
  uint64_t counts[2] = {1, UINT64_MAX};
  int st = 0;
  const uint32_t range = StrParseRange(p, &e, StrParseSize, counts, &st);
  if (st) return SyntaxError();
  if (range) {
    out->min = counts[0];
    out->max = counts[1];
  } else {
    out->min = out->max = 1;
  }
  p = Skip(e);
  if (*p == '*') {
    out->flags |= OPT_SQUARE;
    p = Skip(p + 1);
  }
  if (*p == '=') {
    p = Skip(p + 1);
    uint64_t dim = 0;
    st = 0;
    if (!StrParseSize(p, &e, &dim, nullptr, &st) || st) return SyntaxError();
    out->dim = dim;
    p = Skip(e);
  }
  // Stays a switch when no kind word follows. A switch takes no values, so a count range in front
  // of it is an error.
  uint64_t kind = OPT_SWITCH;
  if (StrMatchKeyword(p, &e, kKindNames, OptExtra, &kind)) p = Skip(e);
  out->kind = static_cast<uint32_t>(kind);
  if (kind == OPT_SWITCH) {
    if (range) return SyntaxError();
    out->min = out->max = 1;
  } else {
    out->parser = KindParser(out->kind);
    if (*p == '+') {
      out->flags |= OPT_POSITIVE;
      p = Skip(p + 1);
    }
    if (*p == '<') {
      out->flags |= OPT_INCREASING;
      if (p[1] == '=') {
        out->flags |= OPT_EQUAL;
        ++p;
      }
      p = Skip(p + 1);
    }
    if (HasRange(out->kind)) {
      DefaultRange(out->kind, out->low, out->high);
      const uint64_t width = ElementSize(out->kind);
      // Holds both bounds side by side at the width of the kind, as the parser writes them: a
      // Float range fills bytes 0 to 7, the 8-byte kinds fill all 16.
      alignas(8) unsigned char pair[16];
      std::memcpy(pair, &out->low, width);
      std::memcpy(pair + width, &out->high, width);
      st = 0;
      const uint32_t values = StrParseRange(p, &e, out->parser, pair, &st);
      if (st) return SyntaxError();
      if (values) {
        out->flags |= OPT_RANGE;
        std::memcpy(&out->low, pair, width);
        std::memcpy(&out->high, pair + width, width);
      }
      p = Skip(e);
    }
  }
  // The closing bracket may be missing, but one without an opening bracket is an error like any
  // other remaining text.
  if ((out->flags & OPT_OPTIONAL) && *p == ']') p = Skip(p + 1);
  if (*p) return SyntaxError();
  return 0;
}

// Returns true when the argument at *at is this option, with the outcome in *status, and false
// when the search should go on.
bool OptMatch(int *status, OptSpec *s, const OptEntry *row, int *argc, char **at) {
  const char *a = *at;
  if (std::strncmp(a + 1, s->name, s->namelen) != 0) return false;
  const char *behind = a + 1 + s->namelen;
  const char *r = Skip(behind);
  const bool takesValues = s->kind != OPT_SWITCH;
  const char expected = takesValues && s->sepident ? s->sepident : '\0';
  // Text directly behind the name means another option: for a row n, "-number" is passed over.
  // After a blank the name is known to be complete, so a wrong character there is an error.
  if (*r != expected) {
    if (r == behind) return false;
    *status = ErrorPush(E_OPTERR, a, nullptr);
    return true;
  }
  uint64_t taken = 1;
  int st = 0;
  if (!takesValues) {
    *s->count = 1;
  } else if (s->sepident) {
    st = OptValuesString(s, row, r + 1);
  } else {
    st = ValuesArgv(s, row, at + 1, false);
    // The option word and its values are separate arguments here, while in the other two forms
    // everything sits in one.
    taken = *s->count + 1;
  }
  if (st && st != E_OPTPARSE) st = OptPushName(st, s->name, s->namelen);
  // The group is marked even when the values were bad. A conflict replaces their status, since
  // RunTable gathers the names for the message on E_OPTCONFL.
  if (row->relations && OptGroupMark(row->relations) == E_OPTCONFL) st = E_OPTCONFL;
  Take(argc, at, taken);
  *status = st;
  return true;
}

int OptValuesArgv(OptSpec *pattern, const OptEntry *row, char **arguments) {
  return ValuesArgv(pattern, row, arguments, false);
}

// Reads values from a single text, either the part behind a name separator or an environment
// variable. Unlike values from separate arguments, the whole text has to be used up.
int OptValuesString(OptSpec *s, const OptEntry *row, const char *text) {
  if (!row || !row->value || s->kind == OPT_SWITCH) return SyntaxError();
  const char sep = s->sepvalue ? s->sepvalue : OptSepValueTab[0];
  uint64_t n = 1;
  // One more than the number of separators, so "1,2,3" counts as 3 and an empty text as 1.
  for (const char *p = text; *p; ++p)
    if (*p == sep) ++n;
  if (int st = OptCheckCount(s, &n, row->shared, true)) return st;
  if (s->kind == OPT_STRING) {
    if (n != 1) return E_VALNUM;
    // Keeps a pointer into the argument or the environment, not a copy.
    static_cast<const char **>(row->value)[0] = text;
    *s->count = 1;
    return 0;
  }
  if (s->kind == OPT_KEYWORD) return KeywordValue(s, row, text);
  const uint64_t size = ElementSize(s->kind);
  unsigned char *out = static_cast<unsigned char *>(row->value);
  uint64_t taken = 0;
  const char *p = text;
  while (taken < n) {
    alignas(8) unsigned char v[8];
    const char *end = p;
    int st = 0;
    // A value must end at a separator or at the end of the text. After a break, taken is below n
    // and the text is refused as a whole.
    if (!s->parser(p, &end, v, nullptr, &st) || (*end && *end != sep)) break;
    if (st) {
      // A clamped value is no value: report the overflow as from argv.
      *s->count = taken;
      return st;
    }
    std::memcpy(out + taken * size, v, size);
    ++taken;
    if (!*end) break;
    p = end + 1;
  }
  *s->count = taken;
  if (taken != n) return SyntaxError();
  return OptCheckValues(s, taken, row->value);
}

// Returns false when no variable is set, which makes the row count as absent. Otherwise *status
// holds the outcome.
bool OptValuesEnv(int *status, OptSpec *s, const OptEntry *row) {
  if (!s->envname) return false;
  const char *value = nullptr;
  const char *name = nullptr;
  // Both name objects live to the end of the function because name points into one of them and is
  // used in the error messages.
  EnvName first(s->envcmd ? s->envcmd : "", s->envname, s->envlen);
  if (s->envcmd) {
    value = first.Get();
    name = first.text;
  }
  EnvName second(OptEnvPrfx ? OptEnvPrfx : "", s->envname, s->envlen);
  if (!value && (s->flags & OPT_ENVPRFX)) {
    value = second.Get();
    name = second.text;
  }
  if (!value) return false;
  int st = 0;
  if (s->kind == OPT_SWITCH) {
    bool on = false;
    int pst = 0;
    if (StrParseBool(value, nullptr, &on, nullptr, &pst)) {
      // A variable that turns the switch off is treated as if it were not set, so a required
      // switch is still reported as missing.
      if (!on) return false;
      *s->count = 1;
    } else {
      st = ErrorPush(E_VAL, name, nullptr);
    }
  } else {
    st = OptValuesString(s, row, value);
    if (st && st != E_OPTPARSE) st = ErrorPush(st, name, nullptr);
  }
  if (*s->count && row->relations && OptGroupMark(row->relations) == E_OPTCONFL) st = E_OPTCONFL;
  *status = st;
  return true;
}

// Checks a number of values against the pattern and the dimension shared with other rows. Zero
// values always fail, and a maximum of 0 means no limit. It returns a bare code; pushing it is up
// to the caller.
int OptCheckCount(const OptSpec *s, uint64_t *count, uint64_t *shared, bool complete) {
  const uint64_t c = *count;
  if (c == 0 || c < s->min || (s->max && c > s->max)) return E_VALNUM;
  uint64_t r = 0;
  if (s->flags & OPT_SQUARE) {
    // The nearest integer to the square root.
    while ((r + 1) <= c / (r + 1)) ++r;
    // The loop stops at the floor of the root, dividing so that the square cannot overflow. For 7
    // it gives 2 with remainder 3, which rounds up to 3 and fails as too few. For 5 it stays 2,
    // which is refused only when complete.
    if (c - r * r > r) ++r;
    if (c < r * r) return E_VALNUM;
    if (c > r * r && complete) return E_VALNUM;
  }
  if (!shared || s->kind == OPT_KEYWORD) return 0;
  // The first row to get here sets the shared dimension and later ones must agree, so it has to be
  // zero before a parse. Nine values of a square row set 3; a plain row sharing it then needs
  // three.
  const uint64_t d = s->dim ? s->dim : (s->flags & OPT_SQUARE) ? r : c;
  const int mismatch = s->dim ? int{E_OPTERR} : int{E_VALNUM};
  if (*shared == 0) {
    *shared = d;
    return 0;
  }
  return d == *shared ? 0 : mismatch;
}

}  // extern "C"

namespace {
template <class T>
int CheckAll(const OptSpec *s, uint64_t count, const void *values, T low, T high, bool integer) {
  T prev{};
  for (uint64_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(values) + i * sizeof(T), sizeof(T));
    // The negated comparisons here and below make NaN fail, since each comparison with it is
    // false.
    if (!(v >= low && v <= high)) return E_VAL;
    if (s->flags & OPT_POSITIVE) {
      if (integer ? !(v >= T(1)) : !(v > T(0))) return E_VAL;
    }
    if ((s->flags & OPT_INCREASING) && i > 0) {
      // The values 1, 1, 2 pass with '<=' in the pattern and fail with '<'.
      if ((s->flags & OPT_EQUAL) ? !(v >= prev) : !(v > prev)) return E_VAL;
    }
    prev = v;
  }
  return 0;
}
}  // namespace

extern "C" {

int OptCheckValues(const OptSpec *s, uint64_t count, const void *values) {
  switch (s->kind) {
    case OPT_INDEX: return CheckAll<int64_t>(s, count, values, s->low.i, s->high.i, true);
    case OPT_SIZE:
    case OPT_OFFSET: return CheckAll<uint64_t>(s, count, values, s->low.u, s->high.u, true);
    case OPT_COORD: return CheckAll<double>(s, count, values, s->low.d, s->high.d, false);
    case OPT_FLOAT: return CheckAll<float>(s, count, values, s->low.f, s->high.f, false);
    default: return 0;
  }
}

// Clears the marks of an earlier run, which would otherwise look like options given in this one,
// and returns the number of rows before the null pattern.
uint64_t OptTableReset(const OptEntry *table) {
  constexpr uint32_t kRunBits = OPT_REL_REPORTED | OPT_REL_CONFLICT | OPT_REL_GIVEN;
  uint64_t rows = 0;
  for (; table && table[rows].pattern; ++rows) {
    OptRelation *list = table[rows].relations;
    if (!list) continue;
    const uint32_t n = ListLength(list);
    for (uint32_t k = 0; k < n; ++k) {
      list[k] &= ~kRunBits;
      *Linked(&list[k]) &= ~kRunBits;
    }
  }
  return rows;
}

// Records that a row was given and detects exclusions. Rows belong to one group by pointing at the
// same list: if its word excludes itself, the first row finds GIVEN clear and sets it, and the
// second finds it set and conflicts.
int OptGroupMark(OptRelation *list) {
  if (!list) return 0;
  int status = 0;
  const uint32_t n = ListLength(list);
  for (uint32_t k = 0; k < n; ++k) {
    if (!(list[k] & OPT_REL_EXCL)) continue;
    OptRelation *linked = Linked(&list[k]);
    if (*linked & OPT_REL_GIVEN) {
      *linked |= OPT_REL_CONFLICT;
      status = E_OPTCONFL;
    }
  }
  // Must follow the loop above; set earlier, a word linked to its own list would conflict with
  // itself.
  for (uint32_t k = 0; k < n; ++k) list[k] |= OPT_REL_GIVEN;
  return status;
}

// Builds a text such as "-b and -a" from the current row and the earlier given rows marked by
// OptGroupMark. Later rows have not been parsed yet.
int OptReportConflicts(const OptEntry *table, const uint64_t *counts, const OptEntry *current) {
  if (!table || !counts || !current) return 0;
  char *text = OptNameAppend(nullptr, nullptr, current->pattern);
  for (const OptEntry *row = table; text && row < current; ++row) {
    if (!counts[row - table] || !row->relations) continue;
    const uint32_t n = ListLength(row->relations);
    for (uint32_t k = 0; text && k < n; ++k)
      if (row->relations[k] & OPT_REL_CONFLICT) text = OptNameAppend(text, " and ", row->pattern);
  }
  // OptNameAppend has already released the old text when it fails, so nothing is left to free.
  if (!text) return 0;
  const int status = ErrorPush(E_OPTCONFL, text, nullptr);
  MemFree(text);
  return status;
}

// Needs the GIVEN marks and counts of the whole table, so it runs after the last row. ONEOF asks
// for a member of the linked group, ALLOF wants both sides given or both absent.
int OptCheckGroups(const OptEntry *table, const uint64_t *counts) {
  if (!table || !counts) return 0;
  int result = 0;
  for (const OptEntry *x = table; x->pattern; ++x) {
    OptRelation *first = x->relations;
    if (!first || (*first & OPT_REL_REPORTED)) continue;
    // With both bits and a link to another list, the linked group is an alternative to this one;
    // once it is given, this row needs nothing.
    if ((*first & OPT_REL_ONEOF) && (*first & OPT_REL_ALLOF) && LinkOffset(first) != 0 &&
        (*Linked(first) & OPT_REL_GIVEN))
      continue;
    const bool given = counts[x - table] != 0;
    bool need = given;
    bool selfLinked = false;
    // Here the row's own group is required even though nothing was given. If a and b share such a
    // list and both are missing, the message reads "-a or -b".
    if ((*first & OPT_REL_ONEOF) && ((*first & OPT_REL_ALLOF) || LinkOffset(first) == 0)) {
      need = true;
      selfLinked = true;
    }
    const uint32_t n = ListLength(first);
    for (uint32_t k = 0; k < n; ++k) {
      OptRelation *w = &first[k];
      OptRelation *linked = (k == 0 && selfLinked) ? first : Linked(w);
      if (*linked & OPT_REL_REPORTED) continue;
      const bool oneOf = *w & OPT_REL_ONEOF;
      if (!oneOf && !(*w & OPT_REL_ALLOF)) continue;
      const bool linkedGiven = *linked & OPT_REL_GIVEN;
      // The second half of the ALLOF case catches a linked group given without this row: if a and
      // b share a self-linked list and only a was given, b reports "-b and -a".
      const bool act = oneOf ? need && !linkedGiven : (need && !linkedGiven) || (!need && linkedGiven);
      if (!act) continue;
      const char *joiner = oneOf ? " or " : " and ";
      char *text = nullptr;
      bool failed = false;
      if (k == 0 && !given) failed = !(text = OptNameAppend(nullptr, nullptr, x->pattern));
      for (const OptEntry *y = table; !failed && y->pattern; ++y) {
        // A row is a member of the linked group when its list starts at exactly that word.
        if (y == x || y->relations != linked) continue;
        const bool yGiven = counts[y - table] != 0;
        const bool name = oneOf ? need && !yGiven : (need && !yGiven) || (!need && yGiven);
        if (name) failed = !(text = OptNameAppend(text, joiner, y->pattern));
      }
      *first |= OPT_REL_REPORTED;
      if (text && *text) {
        const int st = ErrorPush(E_OPTREQ, text, nullptr);
        if (!result) result = st;
      }
      MemFree(text);
    }
  }
  return result;
}

// Takes over text and releases it whether it succeeds or not; callers must go on with the result,
// which they free with MemFree. Null means a bad pattern or no memory. A nameless row adds just
// the prefix.
char *OptNameAppend(char *text, const char *separator, const char *pattern) {
  OptSpec s;
  if (OptSpecParse(pattern, &s) != 0) {
    MemFree(text);
    return nullptr;
  }
  const bool joined = text && separator;
  const size_t tl = text ? std::strlen(text) : 0;
  const size_t sl = joined ? std::strlen(separator) : 0;
  int status = 0;
  char *out = static_cast<char *>(MemAlloc(&status, tl + sl + 1 + s.namelen + 1, 1));
  if (out) {
    char *p = out;
    if (text) std::memcpy(p, text, tl), p += tl;
    if (joined) std::memcpy(p, separator, sl), p += sl;
    *p++ = OptPrfx;
    if (s.namelen) std::memcpy(p, s.name, s.namelen), p += s.namelen;
    *p = '\0';
  }
  MemFree(text);
  return out;
}

int OptPushName(int code, const char *name, uint64_t length) {
  char text[128];
  text[0] = OptPrfx;
  uint64_t n = 0;
  // The limit of 126 leaves room for the prefix and the terminator in the 128 bytes; longer names
  // are cut.
  for (; name && n < length && n < 126 && name[n]; ++n) text[1 + n] = name[n];
  text[1 + n] = '\0';
  return ErrorPush(code, text, nullptr);
}

// Expects the arguments behind the program name and leaves taken ones blank. Group marks are set
// but not cleared or checked here.
int OptParseOne(const OptEntry *row, uint64_t *count, int *argc, char **arguments) {
  return ParseRow(row, count, argc, arguments, false);
}

int OptParseModuleRow(const OptEntry *row, uint64_t *count, int *argc, char **arguments) {
  return ParseRow(row, count, argc, arguments, true);
}

int OptParse(const OptEntry *table, int *argc, char **argv) { return RunTable(table, argc, argv, false); }

int OptParseModule(const OptEntry *table, int *argc, char **argv) { return RunTable(table, argc, argv, true); }

// Does not return for a table that is not null: it reports the pending errors, prints the line and
// exits with status 1.
int OptUsage(const OptEntry *table) {
  if (!table) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  ErrorReport();
  std::fprintf(stderr, "usage: %s", CmdName ? CmdName : "");
  for (const OptEntry *row = table; row->pattern; ++row) {
    OptSpec s;
    if (OptSpecParse(row->pattern, &s) != 0) break;
    // Holds the character due before the next piece, so separators fall only between pieces. An
    // optional n with '=' and two Index values prints as "[-n=<n>,<n>]".
    char lead = ' ';
    const bool optional = s.flags & OPT_OPTIONAL;
    if (optional) {
      std::fputc(' ', stderr);
      lead = '[';
    }
    if (s.namelen) {
      std::fprintf(stderr, "%c%c%.*s", lead, OptPrfx, static_cast<int>(s.namelen), s.name);
      lead = s.sepident ? s.sepident : ' ';
    }
    if (s.kind != OPT_SWITCH) {
      char letter = kLetters[s.kind];
      // Nameless arguments are shown with a capital letter.
      if (!s.namelen && letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
      const char sep = s.sepvalue ? s.sepvalue : ' ';
      // More than three required values are shortened, five Index values to "<5*n>". The optional
      // rest is treated alike in square brackets.
      if (s.min > 3) {
        std::fprintf(stderr, "%c<%" PRIu64 "%c%c>", lead, s.min, '*', letter);
        lead = sep;
      } else {
        for (uint64_t k = 0; k < s.min; ++k) {
          std::fprintf(stderr, "%c<%c>", lead, letter);
          lead = sep;
        }
      }
      if (s.max > s.min && !Unlimited(s.max)) {
        const uint64_t more = s.max - s.min;
        if (more > 3) {
          std::fprintf(stderr, "%c[%" PRIu64 "%c%c]", lead, more, '*', letter);
          lead = sep;
        } else {
          for (uint64_t k = 0; k < more; ++k) {
            std::fprintf(stderr, "%c[%c]", lead, letter);
            lead = sep;
          }
        }
      } else if (s.max == 0) {
        std::fprintf(stderr, "%c...", lead);
      }
    }
    if (optional) std::fputc(']', stderr);
  }
  std::fputc('\n', stderr);
  std::exit(1);
}

}  // extern "C"
