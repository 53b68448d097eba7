// Legacy string module. Numbers are read without regard to the locale.
#include "y7legacy/str.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "y7legacy/error.h"

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// strchr also finds the terminating zero of the set, so c is tested first; otherwise loops using
// InSet would run past the end of the text.
bool InSet(char c, const char *set) { return set && c && std::strchr(set, c); }

const char *SkipBlanks(const char *p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// Decimal digits into an unsigned magnitude; on overflow the remaining digits
// are skipped. Returns false when there is no digit.
bool Digits(const char *&p, uint64_t &magnitude, bool &overflow) {
  if (!IsDigit(*p)) return false;
  magnitude = 0;
  overflow = false;
  for (; IsDigit(*p); ++p) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (overflow) continue;
    // Tested before multiplying, so nothing wraps. With magnitude 1844674407370955161 the digit 5
    // still passes and gives 18446744073709551615, while 6 lowers the limit to 1844674407370955160
    // and sets overflow.
    if (magnitude > (UINT64_MAX - d) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  return true;
}

void Set(const char **end, const char *p) {
  if (end) *end = p;
}

// Common success exit of the parsers. True means that text was consumed; st may still be a range
// error, with v holding a substitute. Thanks to memcpy, value needs room but no alignment.
template <class T>
bool Done(const char **end, const char *p, void *value, uint64_t *size, int *status, T v, int st) {
  std::memcpy(value, &v, sizeof v);
  if (size) *size = sizeof v;
  if (status) *status = st;
  Set(end, p);
  return true;
}

locale_t CLocale() {
  static locale_t c = nullptr;  // constant-initialised: no guard needed
  if (!c) c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// strtod in the C locale; errno as strtod left it.
double ToDouble(const char *text, char **end) {
  errno = 0;
  locale_t c = CLocale();
  return c ? strtod_l(text, end, c) : std::strtod(text, end);
}

// A minus sign is not accepted: "-5" does not start with a digit, so the result is false and end
// returns to text.
bool ParseUnsigned(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  const char *p = text;
  if (*p == '+') ++p;
  uint64_t m = 0;
  bool overflow = false;
  if (!Digits(p, m, overflow)) {
    Set(end, text);
    return false;
  }
  if (overflow) return Done<uint64_t>(end, p, value, size, status, UINT64_MAX, E_INTOVFL);
  return Done<uint64_t>(end, p, value, size, status, m, 0);
}

}  // namespace

extern "C" {

bool StrParseInt64(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  const char *p = text;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  uint64_t m = 0;
  bool overflow = false;
  if (!Digits(p, m, overflow)) {
    Set(end, text);
    return false;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (negative) {
    if (overflow || m > kMinMagnitude) return Done<int64_t>(end, p, value, size, status, INT64_MIN, E_INTOVFL);
    // 2^63 has no positive int64_t counterpart, so negating after the cast would overflow; that
    // one magnitude is mapped directly.
    const int64_t v = m == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(m);
    return Done<int64_t>(end, p, value, size, status, v, 0);
  }
  if (overflow || m > static_cast<uint64_t>(INT64_MAX))
    return Done<int64_t>(end, p, value, size, status, INT64_MAX, E_INTOVFL);
  return Done<int64_t>(end, p, value, size, status, static_cast<int64_t>(m), 0);
}

bool StrParseSize(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  return ParseUnsigned(text, end, value, size, status);
}

bool StrParseOffset(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  return ParseUnsigned(text, end, value, size, status);
}

bool StrParseReal64(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  char *e = nullptr;
  const double v = ToDouble(text, &e);
  if (e == text) {
    Set(end, text);
    return false;
  }
  const int st = errno ? (v == 0 ? E_FLTUNFL : E_FLTOVFL) : 0;
  return Done<double>(end, e, value, size, status, v, st);
}

bool StrParseReal32(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  char *e = nullptr;
  const double v = ToDouble(text, &e);
  if (e == text) {
    Set(end, text);
    return false;
  }
  if (errno) {
    if (v != 0) return Done<float>(end, e, value, size, status, v < 0 ? -FLT_MAX : FLT_MAX, E_FLTOVFL);
    return Done<float>(end, e, value, size, status, 0.0f, E_FLTUNFL);
  }
  // Written as a negation so that a NaN lands here as well and becomes -FLT_MAX with E_FLTOVFL.
  // Both limits are checked before the cast, since converting an out-of-range double to float is
  // undefined.
  if (!(v >= -static_cast<double>(FLT_MAX))) return Done<float>(end, e, value, size, status, -FLT_MAX, E_FLTOVFL);
  if (v > static_cast<double>(FLT_MAX)) return Done<float>(end, e, value, size, status, FLT_MAX, E_FLTOVFL);
  const float f = static_cast<float>(v);
  // 1e-60 is nonzero as a double but rounds to 0 as a float, which counts as underflow; a text of
  // 0 does not.
  return Done<float>(end, e, value, size, status, f, v != 0 && f == 0 ? E_FLTUNFL : 0);
}

bool StrParseBool(const char *text, const char **end, void *value, uint64_t *size, int *status) {
  static const char *const kFalse[] = {"0", "off", "false", "no", "n", nullptr};
  static const char *const kTrue[] = {"1", "on", "true", "yes", "y", nullptr};
  // These characters continue a word, so "10" is not taken for "1" nor "no_x" for "no".
  static const char kExtra[] = "_0123456789";
  uint64_t index = 0;
  const char *e = text;
  if (StrMatchKeyword(text, &e, kFalse, kExtra, &index)) return Done<bool>(end, e, value, size, status, false, 0);
  if (StrMatchKeyword(text, &e, kTrue, kExtra, &index)) return Done<bool>(end, e, value, size, status, true, 0);
  if (status) *status = E_VAL;
  Set(end, text);
  return false;
}

bool StrParseIdent(const char *text, const char **end, const char *extra) {
  if (!IsLetter(*text)) {
    Set(end, text);
    return false;
  }
  const char *p = text + 1;
  while (IsLetter(*p) || InSet(*p, extra)) ++p;
  Set(end, p);
  return true;
}

bool StrMatch(const char *text, const char **end, const char *literal) {
  const size_t n = std::strlen(literal);
  if (std::strncmp(text, literal, n) != 0) {
    Set(end, text);
    return false;
  }
  Set(end, text + n);
  return true;
}

bool StrMatchKeyword(const char *text, const char **end, const char *const *words, const char *extra,
                     uint64_t *index) {
  for (uint64_t i = 0; words && words[i]; ++i) {
    const char *w = words[i];
    const char *p = text;
    while (*w && Lower(*w) == Lower(*p)) ++w, ++p;
    if (*w) continue;
    // The word matched but the text goes on, as with "n" in "no". Another entry may still fit, so
    // the list may hold such prefixes in either order.
    if (IsLetter(*p) || InSet(*p, extra)) continue;
    if (index) *index = i;
    Set(end, p);
    return true;
  }
  Set(end, text);
  return false;
}

// Accepts [low..high], [low..], [..high], [value] and []. With StrParseInt64, "[7]" stores 7 twice
// and sets the low and high flags but not the dots flag. A return of 0 is a refusal, except that
// "[..]" also returns 0 while end moves past the bracket.
uint32_t StrParseRange(const char *text, const char **end, StrValueParser parser, void *pair, int *status) {
  Set(end, text);
  if (*text != '[') return 0;
  const char *p = SkipBlanks(text + 1);
  // The values wait here until the closing bracket is seen, so a refused text leaves pair
  // untouched. A parser may write at most 16 bytes.
  alignas(8) unsigned char low[16] = {}, high[16] = {};
  uint64_t lowsize = 0, highsize = 0;
  int lowst = 0, highst = 0;
  uint32_t flags = STR_RANGE_BRACKETS;
  const char *e = p;
  if (parser(p, &e, low, &lowsize, &lowst)) {
    flags |= STR_RANGE_LOW;
    p = e;
  }
  p = SkipBlanks(p);
  bool zero = false;
  if (p[0] == '.' && p[1] == '.') {
    flags |= STR_RANGE_DOTS;
    p = SkipBlanks(p + 2);
    if (parser(p, &e, high, &highsize, &highst)) {
      flags |= STR_RANGE_HIGH;
      p = SkipBlanks(e);
    } else if (!(flags & STR_RANGE_LOW)) {
      zero = true;
    }
  } else if (p[0] == '.') {
    return 0;
  } else if (flags & STR_RANGE_LOW) {
    flags |= STR_RANGE_HIGH;
    std::memcpy(high, low, sizeof high);
    highsize = lowsize;
    highst = lowst;
  }
  if (*p != ']') return 0;
  unsigned char *out = static_cast<unsigned char *>(pair);
  // The high value sits one value width after the low. For "[..5]" with int64_t the low size is
  // unknown, so the high size serves and 5 goes to offset 8.
  const uint64_t width = lowsize ? lowsize : highsize;
  if (flags & STR_RANGE_LOW) std::memcpy(out, low, lowsize);
  if (flags & STR_RANGE_HIGH) std::memcpy(out + width, high, highsize);
  if (status) *status = highst ? highst : lowst;
  Set(end, p + 1);
  return zero ? 0 : flags;
}

// room counts the terminator's place, but writing the terminator does not reduce it. Copying "abc"
// with room 5 leaves 2 and returns the address of the terminator, so a next call can append there.
// With room 3 the text goes unterminated, and with a null room nothing is written.
char *StrCopyN(uint64_t n, const char *source, uint64_t *room, char *target) {
  uint64_t left = room ? *room : 0;
  uint64_t copied = 0;
  while (copied < n && source[copied] && left > 0) {
    target[copied] = source[copied];
    ++copied;
    --left;
  }
  if (left > 0) target[copied] = '\0';
  if (room) *room = left;
  return target + copied;
}

}  // extern "C"
