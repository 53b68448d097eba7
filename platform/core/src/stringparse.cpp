// Text parsers. Each reads one item at the start of the text without
// skipping white space: 0 when read, 0x402 when no item of the kind starts
// there (*end = text), 0x401 or 0x403 when an item was read but refused
// (*end just past it). With end NULL the whole text must be the item.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal.h"
#include "y7/exception.h"
#include "y7/strings.h"

namespace y7::core {
namespace {

// Turns text into booleans, integers, reals, complex numbers, ranges, keywords, lists and number
// selections. A parser measures its item first and then passes the stop position and status
// through Finish, which settles *end and the final result. Single-value parsers store their value
// and its byte size only after Finish gives 0, so refused text leaves the caller's memory alone,
// while the list and selection parsers store as they go. The range and list parsers call an
// element parser of the same signature and learn the width of a value from the size it reports
// through its param. A missing required argument returns E_CORE_ARG before *end is touched.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Hands the end pointer back, or with end NULL turns trailing text into
// "no item of the kind" (the text as a whole is not one).
int Finish(const char *text, const char *stop, const char **end, int status) {
  // A caller that passes end handles trailing text itself, so "12x" read as an integer gives 0
  // here with *end at the "x".
  if (end != nullptr) {
    *end = status == E_CORE_PARSE_NONE ? text : stop;
    return status;
  }
  // Only a successful read is turned into "none" by trailing text. With end NULL, "12x" as uint8
  // gives E_CORE_PARSE_NONE, but "300x" keeps its range error because that status is already set.
  if (status == 0 && *stop != '\0') return E_CORE_PARSE_NONE;
  return status;
}

// Lets a caller that does not know the element type learn how many bytes were stored; a NULL param
// means the size is not wanted.
void SetSize(void *param, uint64_t size) {
  if (param != nullptr) *static_cast<uint64_t *>(param) = size;
}

// Gives -1 for a character that is no hexadecimal digit, the terminating NUL included, so loops
// over digits end at the end of the text.
int HexDigit(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Magnitude of a decimal or 0x-hexadecimal number; false when no digit
// stands at p. overflow is set when the value exceeds 64 bits.
bool ReadMagnitude(const char *p, const char **stop, uint64_t *value, bool *overflow) {
  uint64_t v = 0;
  *overflow = false;
  // The prefix counts only when a hexadecimal digit follows. "0x" or "0xg" takes the decimal
  // branch, reads "0" and stops at the "x".
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) {
    p += 2;
    for (int d; (d = HexDigit(*p)) >= 0; ++p) {
      // Tested before the shift: a value above 2^60 - 1 would lose its top four bits. The loop
      // still goes on, so that stop lands after the last digit and a refused number is skipped as
      // a whole.
      if (v > (std::numeric_limits<uint64_t>::max() >> 4)) *overflow = true;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
  } else {
    if (!IsAsciiDigit(*p)) return false;
    for (; IsAsciiDigit(*p); ++p) {
      uint64_t d = static_cast<uint64_t>(*p - '0');
      // After an overflow v holds a wrapped value, so callers must look at overflow before they
      // use it.
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) *overflow = true;
    }
  }
  *stop = p;
  *value = v;
  return true;
}

// Reads the magnitude in 64 bits first, then applies the sign and the limits of T. For int8_t,
// "-128" passes, while "-129" fits in 64 bits, falls below the minimum and gives
// E_CORE_PARSE_RANGE with *end past the digits.
template <class T>
int ParseInteger(const char *text, const char **end, void *out, void *param) {
  if (text == nullptr) return E_CORE_ARG;
  const char *p = text;
  bool negative = false;
  // Unsigned types take no sign at all, so "-1" or "+1" is "no item" for them, not a range error.
  if constexpr (std::numeric_limits<T>::is_signed) {
    if (*p == '+' || *p == '-') negative = *p++ == '-';
  }
  uint64_t mag;
  bool overflow;
  const char *stop;
  if (!ReadMagnitude(p, &stop, &mag, &overflow)) return Finish(text, text, end, E_CORE_PARSE_NONE);
  using Wide = std::conditional_t<std::numeric_limits<T>::is_signed, int64_t, uint64_t>;
  Wide value = 0;
  if constexpr (std::numeric_limits<T>::is_signed) {
    // The negative side reaches one further, to 2^63. The subtraction below is done on unsigned
    // values, where 0 - 2^63 is well defined and converts to the int64_t minimum.
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (mag > limit) overflow = true;
    else value = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  } else {
    value = mag;
  }
  // overflow is tested first because value is still 0 when the magnitude did not fit in 64 bits
  // and would pass the limits of a signed T.
  if (overflow || value < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      value > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return Finish(text, stop, end, E_CORE_PARSE_RANGE);
  }
  int st = Finish(text, stop, end, 0);
  if (st == 0) {
    T v = static_cast<T>(value);
    // A byte copy, so out need not be aligned for T; out may be NULL when only the check or the
    // size is wanted.
    if (out != nullptr) memcpy(out, &v, sizeof v);
    SetSize(param, sizeof(T));
  }
  return st;
}

// strtod syntax in the C locale; a number too large for T is refused, one
// too small for it becomes zero or subnormal as strtod gives it.
template <class T>
int ReadReal(const char *text, const char **stop, T *value) {
  // strtod would skip leading white space by itself; this test keeps to the rule that an item
  // starts at the first character.
  if (*text == '\0' || IsBlank(*text)) {
    *stop = text;
    return E_CORE_PARSE_NONE;
  }
  char *e = nullptr;
  // The C library sets errno on a range error but does not reset it on success, so an old ERANGE
  // would otherwise be taken for this call's result.
  errno = 0;
  T v;
  if constexpr (sizeof(T) == sizeof(float)) v = strtof_l(text, &e, CLocale());
  else v = strtod_l(text, &e, CLocale());
  *stop = e;
  if (e == text) return E_CORE_PARSE_NONE;
  // ERANGE is also set for values that are too small, so the infinite result is what marks a
  // number as too large. A literal "inf" sets no ERANGE and is accepted. *value is not written
  // when the number is refused.
  if (errno == ERANGE && std::isinf(v)) return E_CORE_PARSE_RANGE;
  *value = v;
  return 0;
}

// Shares the status rules of ReadReal and adds storing: out and the size are written only if
// Finish lets the text pass.
template <class T>
int ParseReal(const char *text, const char **end, void *out, void *param) {
  if (text == nullptr) return E_CORE_ARG;
  const char *stop;
  T v{};
  int st = ReadReal(text, &stop, &v);
  st = Finish(text, stop, end, st);
  if (st == 0) {
    if (out != nullptr) memcpy(out, &v, sizeof v);
    SetSize(param, sizeof(T));
  }
  return st;
}

// Matches without regard to case and only up to a word boundary: "on" matches "ON," but not
// "once", and "1" does not match "10". Reading the character after the word is within the text,
// since a full match means the text has at least that many characters.
bool MatchWord(const char *text, std::string_view word, const char **stop) {
  if (strncasecmp(text, word.data(), word.size()) != 0) return false;
  if (IsWordChar(text[word.size()])) return false;
  *stop = text + word.size();
  return true;
}

// The characters of a word: letters and extra; NULL extra: letters, digits, '_'.
bool InWord(char c, const char *extra) {
  if (IsAsciiLetter(c)) return true;
  if (extra == nullptr) return IsAsciiDigit(c) || c == '_';
  // strchr also finds the terminating NUL of extra, so without the first test a word would run
  // past the end of the text.
  return c != '\0' && strchr(extra, c) != nullptr;
}

// Returns a view into the same characters; a part made of blanks only becomes empty, which
// StringParseRange treats as a bound left out.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One bound of a range: the element must be the whole of its part.
int ReadBound(std::string_view part, const StringParseRangeParam *p, unsigned char *dst, uint64_t *size) {
  // The part ends in the middle of the text, while the element parser expects a NUL-terminated
  // string.
  std::string copy(part);
  alignas(16) unsigned char buf[64] = {};
  uint64_t local = 0;
  // The size is read back from here after the call, so an elem_param supplied by the caller must
  // hold the stored size in its first eight bytes.
  void *ep = p->elem_param != nullptr ? p->elem_param : &local;
  const char *e = nullptr;
  int st = p->elem(copy.c_str(), &e, buf, ep);
  // The bracket has already shown that a range is meant, so an unreadable bound is a malformed
  // range and not "no item".
  if (st == E_CORE_PARSE_NONE) return E_CORE_PARSE_FORMAT;
  if (st != 0) return st;
  if (*e != '\0') return E_CORE_PARSE_FORMAT;
  uint64_t n = *static_cast<uint64_t *>(ep);
  // Refuses a parser that reported no size, and keeps the copy within the 64 bytes that the caller
  // reserves for each bound.
  if (n == 0 || n > sizeof buf) return E_CORE_PARSE_FORMAT;
  *size = n;
  memcpy(dst, buf, n);
  return 0;
}

}  // namespace
}  // namespace y7::core

using namespace y7::core;

extern "C" {

// Words are tried in table order, and MatchWord's boundary rule makes that order harmless: "no"
// cannot take the start of "nothing". The result is one byte, 0 or 1.
int StringParseBool(const char *text, const char **end, void *out, void *param) {
  if (text == nullptr) return E_CORE_ARG;
  static constexpr struct {
    std::string_view word;
    uint8_t value;
  } kWords[] = {{"true", 1}, {"false", 0}, {"yes", 1}, {"no", 0}, {"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}};
  for (const auto &w : kWords) {
    const char *stop;
    if (!MatchWord(text, w.word, &stop)) continue;
    int st = Finish(text, stop, end, 0);
    if (st == 0) {
      if (out != nullptr) *static_cast<uint8_t *>(out) = w.value;
      SetSize(param, 1);
    }
    return st;
  }
  return Finish(text, text, end, E_CORE_PARSE_NONE);
}

int StringParseInt8(const char *t, const char **e, void *o, void *p) { return ParseInteger<int8_t>(t, e, o, p); }
int StringParseInt16(const char *t, const char **e, void *o, void *p) { return ParseInteger<int16_t>(t, e, o, p); }
int StringParseInt32(const char *t, const char **e, void *o, void *p) { return ParseInteger<int32_t>(t, e, o, p); }
int StringParseInt64(const char *t, const char **e, void *o, void *p) { return ParseInteger<int64_t>(t, e, o, p); }
int StringParseUint8(const char *t, const char **e, void *o, void *p) { return ParseInteger<uint8_t>(t, e, o, p); }
int StringParseUint16(const char *t, const char **e, void *o, void *p) { return ParseInteger<uint16_t>(t, e, o, p); }
int StringParseUint32(const char *t, const char **e, void *o, void *p) { return ParseInteger<uint32_t>(t, e, o, p); }
int StringParseUint64(const char *t, const char **e, void *o, void *p) { return ParseInteger<uint64_t>(t, e, o, p); }
int StringParseReal32(const char *t, const char **e, void *o, void *p) { return ParseReal<float>(t, e, o, p); }
int StringParseReal64(const char *t, const char **e, void *o, void *p) { return ParseReal<double>(t, e, o, p); }

// A real number with an optional trailing "i": the coefficient.
int StringParseImag32(const char *text, const char **end, void *out, void *param) {
  if (text == nullptr) return E_CORE_ARG;
  const char *stop;
  float v = 0;
  int st = ReadReal(text, &stop, &v);
  // A refused coefficient still ends after its "i".
  if (st != E_CORE_PARSE_NONE && *stop == 'i') ++stop;
  st = Finish(text, stop, end, st);
  if (st == 0) {
    if (out != nullptr) memcpy(out, &v, sizeof v);
    SetSize(param, sizeof v);
  }
  return st;
}

// "x", "yi", "x+yi" or "x-yi": real part first, then imaginary part.
int StringParseCmplx32(const char *text, const char **end, void *out, void *param) {
  if (text == nullptr) return E_CORE_ARG;
  const char *stop;
  float z[2] = {0, 0};
  int st = ReadReal(text, &stop, &z[0]);
  // The item's extent does not depend on whether a part is refused: a part
  // out of range still ends after the whole "x+yi".
  if (st != E_CORE_PARSE_NONE && *stop == 'i') {
    z[1] = z[0];
    z[0] = 0;
    ++stop;
  } else if (st != E_CORE_PARSE_NONE && (*stop == '+' || *stop == '-')) {
    const char *im_stop;
    float im = 0;
    // Reading starts at the sign itself, so "3-4i" gives -4 for the imaginary part without
    // separate sign handling.
    int im_st = ReadReal(stop, &im_stop, &im);
    // Without the "i" the second number is not part of the item: "3-4" gives {3, 0} and *end at
    // "-4".
    if (im_st != E_CORE_PARSE_NONE && *im_stop == 'i') {
      z[1] = im;
      stop = im_stop + 1;
      // The first refusal wins; an imaginary part out of range turns an otherwise good number into
      // E_CORE_PARSE_RANGE.
      if (st == 0) st = im_st;
    }
  }
  st = Finish(text, stop, end, st);
  if (st == 0) {
    if (out != nullptr) memcpy(out, z, sizeof z);
    SetSize(param, sizeof z);
  }
  return st;
}

// Reads "[lo..hi]" with either bound optional, or "[lo]". p->read tells what was there: bit 0x1
// the low bound, 0x2 the dots, 0x4 the high bound. "[1..5]" gives 7, "[..5]" 6, "[3]" 1 and "[]"
// 0. A bound left out keeps its old value in pair.
int StringParseRange(const char *text, const char **end, void *pair, StringParseRangeParam *p) {
  if (text == nullptr || p == nullptr || p->elem == nullptr) return E_CORE_ARG;
  // Cleared before parsing, so a refused range never shows the bits of an earlier call.
  p->read = 0;
  if (*text != '[') return Finish(text, text, end, E_CORE_PARSE_NONE);
  const char *close = strchr(text + 1, ']');
  // The opening bracket decides the kind, so a missing "]" is a format error that takes up the
  // rest of the text.
  if (close == nullptr) return Finish(text, text + strlen(text), end, E_CORE_PARSE_FORMAT);
  // The bounds are read from their own parts, so "[1..]" never reads "1.".
  std::string_view inside(text + 1, static_cast<size_t>(close - text - 1));
  // The first ".." splits the range: "[1...5]" has the bounds "1" and ".5". With no dots the whole
  // inside becomes the low bound.
  size_t dots = inside.find("..");
  std::string_view lo = Trim(inside.substr(0, dots));
  std::string_view hi = dots == std::string_view::npos ? std::string_view() : Trim(inside.substr(dots + 2));
  const char *stop = close + 1;
  // Both bounds are kept here until the whole range is accepted, so an error in the high bound
  // leaves pair unchanged.
  alignas(16) unsigned char lo_value[64], hi_value[64];
  uint64_t lo_size = 0, hi_size = 0;
  uint32_t read = 0;
  if (!lo.empty()) {
    if (int st = ReadBound(lo, p, lo_value, &lo_size)) return Finish(text, stop, end, st);
    read |= 0x1;
  }
  if (dots != std::string_view::npos) read |= 0x2;
  if (!hi.empty()) {
    if (int st = ReadBound(hi, p, hi_value, &hi_size)) return Finish(text, stop, end, st);
    read |= 0x4;
  }
  int st = Finish(text, stop, end, 0);
  if (st != 0) return st;
  auto *dst = static_cast<unsigned char *>(pair);
  if (dst != nullptr) {
    if (read & 0x1) memcpy(dst, lo_value, lo_size);
    // pair is an array of two elements, and the width of the high bound is also its offset: 4 for
    // int32, even when no low bound was read.
    if (read & 0x4) memcpy(dst + hi_size, hi_value, hi_size);
  }
  p->read = read;
  return 0;
}

// Measures the whole word first and then compares it, so "one" does not match the keyword "ones"
// or the other way round. p->words ends with NULL, case is ignored, and the first of two equal
// keywords gives the index.
int StringParseKeywordCase(const char *text, const char **end, uint64_t *index, const StringParseKeywordParam *p) {
  if (text == nullptr || p == nullptr || p->words == nullptr) return E_CORE_ARG;
  if (!IsAsciiLetter(*text)) return Finish(text, text, end, E_CORE_PARSE_NONE);
  const char *stop = text;
  while (InWord(*stop, p->extra)) ++stop;
  size_t n = static_cast<size_t>(stop - text);
  for (uint64_t i = 0; p->words[i] != nullptr; ++i) {
    if (strlen(p->words[i]) == n && strncasecmp(text, p->words[i], n) == 0) {
      int st = Finish(text, stop, end, 0);
      if (st == 0 && index != nullptr) *index = i;
      return st;
    }
  }
  return Finish(text, text, end, E_CORE_PARSE_NONE);
}

// A letter followed by letters or characters from extra. With extra NULL only letters continue the
// name, unlike InWord, which then also takes digits and "_". *length is 0 whenever the call fails
// after the argument check.
int StringParseIdent(const char *text, const char **end, uint64_t *length, const char *extra) {
  if (text == nullptr) return E_CORE_ARG;
  if (length != nullptr) *length = 0;
  if (!IsAsciiLetter(*text)) return Finish(text, text, end, E_CORE_PARSE_NONE);
  const char *stop = text + 1;
  while (IsAsciiLetter(*stop) || (extra != nullptr && *stop != '\0' && strchr(extra, *stop) != nullptr)) ++stop;
  int st = Finish(text, stop, end, 0);
  if (st == 0 && length != nullptr) *length = static_cast<uint64_t>(stop - text);
  return st;
}

// Compares one fixed word with case respected. An empty word matches nothing, and a match must end
// at a word boundary, so "max" is not found in "maximum".
int StringParseString(const char *text, const char **end, void *unused, const char *word) {
  (void)unused;
  if (text == nullptr || word == nullptr) return E_CORE_ARG;
  size_t n = strlen(word);
  if (n == 0 || strncmp(text, word, n) != 0 || IsWordChar(text[n])) {
    return Finish(text, text, end, E_CORE_PARSE_NONE);
  }
  return Finish(text, text + n, end, 0);
}

// Values separated by p->sep (0x20: any white space, which may also lead),
// stored one after another; fewer than p->count is not an error.
int StringParseList(const char *text, const char **end, void *out, StringParseListParam *p) {
  if (text == nullptr || p == nullptr || p->elem == nullptr) return E_CORE_ARG;
  // Counts bytes, not values, and doubles as the write offset into out. It is not reset on an
  // error, so it then tells how much of out was already filled.
  p->stored = 0;
  const bool blank = p->sep == ' ';
  auto *dst = static_cast<unsigned char *>(out);
  const char *pos = text;
  const char *stop = text;  // just past the last value read
  for (uint64_t i = 0; i < p->count; ++i) {
    // Works on a copy of the position, so a separator with no value after it stays unread: "1,2,"
    // stops after the "2" and *end points at the last comma.
    const char *q = stop;
    if (i > 0) {
      if (blank) {
        if (!IsBlank(*q)) break;
      } else {
        // Only the separator itself is skipped here. In "1, 2" the blank after the comma makes a
        // parser that skips no white space report "no item", and the list ends after "1".
        if (*q != static_cast<char>(p->sep)) break;
        ++q;
      }
    }
    if (blank) {
      while (IsBlank(*q)) ++q;
    }
    alignas(16) unsigned char buf[64];
    uint64_t size = 0;
    const char *e = nullptr;
    int st = p->elem(q, &e, buf, &size);
    if (st == E_CORE_PARSE_NONE) break;
    if (st != 0) return Finish(text, e, end, st);
    // A size of 0 would store nothing and leave the next value at the same place, and a size above
    // 64 bytes cannot have come from buf.
    if (size == 0 || size > sizeof buf) return Finish(text, e, end, E_CORE_PARSE_FORMAT);
    if (dst != nullptr) memcpy(dst + p->stored, buf, size);
    p->stored += size;
    stop = e;
    pos = q;
  }
  (void)pos;
  if (p->stored == 0) return Finish(text, text, end, E_CORE_PARSE_NONE);
  return Finish(text, stop, end, 0);
}

// Items "n" or "a-b" separated by "," or white space.
int StringParseSelection(const char *text, const char **end, uint64_t *ranges, StringParseSelectionParam *p) {
  if (text == nullptr || p == nullptr) return E_CORE_ARG;
  const uint64_t capacity = p->count;
  uint64_t found = 0;
  bool broken = false;
  uint64_t last_hi = 0;
  const char *stop = text;
  const char *q = text;
  for (;;) {
    if (found > 0) {
      const char *s = q;
      while (IsBlank(*s)) ++s;
      if (*s == ',') ++s;
      while (IsBlank(*s)) ++s;
      // Goes on only if something separated the items and a digit follows; otherwise the separator
      // is left for the caller, so "1, x" ends right after the "1".
      if (s == q || !IsAsciiDigit(*s)) break;
      q = s;
    }
    uint64_t lo, hi;
    const char *e;
    int st = StringParseUint64(q, &e, &lo, nullptr);
    if (st == E_CORE_PARSE_NONE) break;
    if (st != 0) return Finish(text, e, end, st);
    hi = lo;
    // The dash belongs to the item only with a digit behind it: "5-" reads 5 and stops at the
    // dash.
    if (*e == '-' && IsAsciiDigit(e[1])) {
      st = StringParseUint64(e + 1, &e, &hi, nullptr);
      if (st != 0) return Finish(text, e, end, st);
      if (hi < lo) return Finish(text, e, end, E_CORE_PARSE_FORMAT);
    }
    // Tested after the item has been read, so *end lies past the first one that found no room.
    if (found >= capacity) return Finish(text, e, end, E_CORE_PARSE_RANGE);
    // Notes items that do not rise strictly: "5,3" and "1-3,3" set it, "1-3,4" does not. The
    // selection is still accepted.
    if (found > 0 && lo <= last_hi) broken = true;
    if (ranges != nullptr) {
      ranges[2 * found] = lo;
      ranges[2 * found + 1] = hi;
    }
    last_hi = hi;
    ++found;
    stop = q = e;
  }
  if (found == 0) return Finish(text, text, end, E_CORE_PARSE_NONE);
  int st = Finish(text, stop, end, 0);
  if (st == 0) {
    // count and flag[1] change only on success, whereas ranges may already hold pairs when a later
    // item is refused. The caller asks for the order check with bit 0 of flag[0].
    p->count = found;
    if (p->flag[0] & 1) p->flag[1] = broken ? 1 : 0;
  }
  return st;
}

}  // extern "C"
