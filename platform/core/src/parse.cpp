// Parse contexts of the generated scanners and parsers: the input, the line
// records the scanners keep, and the first error of a parse.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "internal.h"
#include "y7/exception.h"
#include "y7/parse.h"

// The scanners address these fields directly.
static_assert(offsetof(ParseContext, comment_depth) == 104 && offsetof(ParseContext, status) == 108);
static_assert(offsetof(ParseContext, path) == 112);

extern "C" {

int ParseInit(ParseContext *c, const char *path) {
  if (c == nullptr) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  memset(c, 0, sizeof *c);
  if (path == nullptr) return 0;
  c->path = strdup(path);
  if (c->path == nullptr) return static_cast<int>(ExceptionPush(E_CORE_MEM));
  c->input = fopen(path, "r");
  if (c->input == nullptr) {
    // The reason, as a missing image names it: the user mends a wrong name
    // differently from a file that may not be read.
    const int err = errno;
    free(c->path);
    c->path = nullptr;
    std::string reason = err == ENOENT ? "file not found" : strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return static_cast<int>(ExceptionPushMsg(E_CORE_READ, " (", reason.c_str(), "), ", path, nullptr));
  }
  // A directory opens for reading but every read fails, which the generated
  // scanners treat as fatal and end the process: refuse it here instead.
  struct stat info;
  if (fstat(fileno(c->input), &info) == 0 && S_ISDIR(info.st_mode)) {
    fclose(c->input);
    c->input = nullptr;
    free(c->path);
    c->path = nullptr;
    return static_cast<int>(ExceptionPushMsg(E_CORE_READ, " (is a directory), ", path, nullptr));
  }
  return 0;
}

}  // extern "C"

namespace {

// Length of the UTF-8 sequence of two to four bytes at text[i], 0 when none
// starts there: overlong forms, surrogates and code points beyond U+10FFFF
// are no sequence.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) n = 2;
  else if (lead >= 0xe0 && lead <= 0xef) n = 3, low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
  else if (lead >= 0xf0 && lead <= 0xf4) n = 4, low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
  if (n == 0 || i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return n;
}

// The code point of the n-byte UTF-8 sequence at text[i].
uint32_t CodePoint(std::string_view text, size_t i, size_t n) {
  static const unsigned char kLeadMask[] = {0, 0, 0x1f, 0x0f, 0x07};
  uint32_t cp = static_cast<unsigned char>(text[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return cp;
}

// Bytes of the text character at text[i], 0 when the byte there is not text:
// a control character other than tab, CR and LF (the C1 controls of UTF-8
// too), or a byte that is not part of a UTF-8 character.
size_t TextLength(std::string_view text, size_t i) {
  const unsigned char byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return (byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\r' || byte == '\n' ? 1 : 0;
  const size_t n = Utf8Length(text, i);
  if (n == 0) return 0;
  const uint32_t cp = CodePoint(text, i, n);
  return cp >= 0x80 && cp <= 0x9f ? 0 : n;
}

// Characters that print as nothing, or as a blank that is no blank of the
// language, so that a line holding one looks right and is not: a message
// shows them escaped. Printable characters (letters with accents, a micro
// sign in a string) stay as they are.
bool Invisible(uint32_t cp) {
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x00a0, 0x00a0},   // no-break space
      {0x00ad, 0x00ad},   // soft hyphen
      {0x034f, 0x034f},   // combining grapheme joiner
      {0x061c, 0x061c},   // Arabic letter mark
      {0x115f, 0x1160},   // Hangul fillers
      {0x1680, 0x1680},   // Ogham space mark
      {0x180e, 0x180e},   // Mongolian vowel separator
      {0x2000, 0x200f},   // spaces of other widths, zero-width characters, direction marks
      {0x2028, 0x202f},   // line and paragraph separators, direction embeddings, narrow no-break space
      {0x205f, 0x206f},   // medium space, word joiner, invisible operators, direction isolates
      {0x3000, 0x3000},   // ideographic space
      {0x3164, 0x3164},   // Hangul filler
      {0xfe00, 0xfe0f},   // variation selectors
      {0xfeff, 0xfeff},   // byte-order mark, zero-width no-break space
      {0xffa0, 0xffa0},   // halfwidth Hangul filler
      {0xfff0, 0xfffb},   // interlinear annotation, unassigned specials
      {0xfffe, 0xffff},   // noncharacters
      {0xe0000, 0xe0fff}, // tags, variation selectors supplement
  };
  for (auto [low, high] : kRanges)
    if (cp >= low && cp <= high) return true;
  return false;
}

// What a character beyond ASCII is, for a message about it: one that does
// not show, one that looks like a character of the languages (a Greek or
// Cyrillic letter like a Latin one, a fullwidth colon, a typographic quote
// or dash), and which one it looks like; else that it is none of ASCII.
std::string CharacterKind(uint32_t cp) {
  if (cp == 0xfeff) return "a byte-order mark";
  if (cp == 0x00a0 || cp == 0x2007 || cp == 0x202f) return "a no-break space";
  if (Invisible(cp)) return "a character that does not show";
  const auto like = [](const char *what, char ascii) { return std::string(what) + " that looks like '" + ascii + "'"; };
  // Fullwidth forms of the printable ASCII characters.
  if (cp >= 0xff01 && cp <= 0xff5e) return like("a fullwidth character", static_cast<char>(cp - 0xfee0));
  static constexpr std::pair<uint32_t, char> kPunctuation[] = {
      {0x2010, '-'}, {0x2011, '-'}, {0x2012, '-'}, {0x2013, '-'}, {0x2014, '-'}, {0x2015, '-'}, {0x2212, '-'},
      {0xfe63, '-'}, {0x2018, '\''}, {0x2019, '\''}, {0x201a, ','}, {0x201b, '\''}, {0x2032, '\''},
      {0x201c, '"'}, {0x201d, '"'}, {0x201e, '"'}, {0x201f, '"'}, {0x2033, '"'}, {0x00d7, '*'}, {0x2217, '*'},
      {0x2215, '/'}, {0x2044, '/'}, {0x2236, ':'}, {0xfe55, ':'}, {0x02d0, ':'}, {0x2024, '.'}, {0x00b8, ','},
      {0x2039, '<'}, {0x203a, '>'}, {0x2264, '<'}, {0x2265, '>'},
  };
  for (auto [code, ascii] : kPunctuation)
    if (cp == code) return like("a typographic character", ascii);
  // Letters of other scripts written as the Latin ones are.
  static constexpr std::pair<uint32_t, char> kLetters[] = {
      {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039a, 'K'},
      {0x039c, 'M'}, {0x039d, 'N'}, {0x039f, 'O'}, {0x03a1, 'P'}, {0x03a4, 'T'}, {0x03a5, 'Y'}, {0x03a7, 'X'},
      {0x03b1, 'a'}, {0x03b9, 'i'}, {0x03ba, 'k'}, {0x03bd, 'v'}, {0x03bf, 'o'}, {0x03c1, 'p'}, {0x03c5, 'u'},
      {0x03c7, 'x'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041a, 'K'}, {0x041c, 'M'}, {0x041d, 'H'},
      {0x041e, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'},
      {0x043e, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'},
      {0x0458, 'j'},
  };
  const char *script = cp >= 0x0370 && cp <= 0x03ff   ? "a Greek letter"
                       : cp >= 0x0400 && cp <= 0x04ff ? "a Cyrillic letter"
                                                      : nullptr;
  for (auto [code, ascii] : kLetters)
    if (cp == code) return like(script, ascii);
  if (script != nullptr) return script;
  return "a character beyond ASCII";
}

}  // namespace

namespace y7::core {

std::string ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const size_t n = byte == '\r' || byte == '\n' ? 0 : TextLength(text, i);
    if (n == 1 || (n > 1 && !Invisible(CodePoint(text, i, n)))) {
      shown.append(text.substr(i, n));
      i += n;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
      ++i;
    }
  }
  return shown;
}

}  // namespace y7::core

namespace {

// Bytes of a line that a message shows at most: a longer line is cut to a
// stretch around the column, marked "..." where it was cut.
constexpr size_t kShownBytes = 160;

// The line text as a message shows it: the stretch around column (counted
// from 1 in bytes), with every byte that is not printable text, or that
// belongs to a character that prints as nothing or as a false blank, written
// as \xNN, so that a binary input puts neither megabytes nor control
// sequences on the terminal and a byte-order mark or a no-break space can be
// seen. cut: the line goes on beyond the text. Empty when the column lies
// beyond the text of a cut line: the message then shows no line.
std::string ShownLine(std::string_view line, uint64_t column, bool cut) {
  if (cut && column > line.size() + 1) return std::string();
  size_t start = 0, end = line.size();
  if (line.size() > kShownBytes) {
    const size_t at = column > 0 ? static_cast<size_t>(std::min<uint64_t>(column - 1, line.size())) : 0;
    start = at > kShownBytes / 2 ? at - kShownBytes / 2 : 0;
    start = std::min(start, line.size() - kShownBytes);
    end = start + kShownBytes;
  }
  std::string shown = start > 0 ? "..." : "";
  shown += y7::core::ShownText(line.substr(start, end - start));
  if (end < line.size() || cut) shown += "...";
  return shown;
}

bool Blank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// A line text kept by ParseRead (size: the bytes the line had, 0 for a text
// that a caller set, which ends at its NUL), as the bytes kept and whether
// the line went on beyond them.
struct Kept {
  std::string_view bytes;
  bool cut = false;
};

Kept KeptOf(const char *text, uint64_t size) {
  if (size == 0) return {std::string_view(text), false};
  return {std::string_view(text, std::min<uint64_t>(size, PARSE_KEPT_BYTES)), size > PARSE_KEPT_BYTES};
}

// The kept line of that number, with no bytes when there is none.
Kept LineOf(const ParseContext *c, uint64_t line) {
  if (c->text != nullptr && (c->text_line != 0 ? c->text_line : c->line) == line) return KeptOf(c->text, c->text_size);
  if (c->prev_text != nullptr && c->prev_line == line) return KeptOf(c->prev_text, c->prev_size);
  if (c->comment_text != nullptr && c->comment_line == line) return KeptOf(c->comment_text, 0);
  return {};
}

void RecordError(ParseContext *c, ParseLoc loc, uint32_t code, const char *note, const Kept *line) {
  if (c == nullptr || c->status != 0 || code == 0) return;
  c->status = code;
  std::string where = ", " + std::string(c->path ? c->path : "stdin") + " line " + std::to_string(loc.line) +
                      " column " + std::to_string(loc.column);
  if (note != nullptr && *note != '\0') where += std::string(", ") + note;
  if (line != nullptr && line->bytes.data() != nullptr) {
    std::string_view text = line->bytes;
    while (!line->cut && !text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::string shown = ShownLine(text, loc.column, line->cut);
    if (!shown.empty() || text.empty()) where += ": " + shown;
  }
  ExceptionPushMsg(code, where.c_str(), nullptr);
}

// Past this many invalid characters a scan gives up on an input.
constexpr uint32_t kMaxInvalid = 1000;

// Counts one character that is not text; at the bound the error is recorded
// at loc with the note "<where>; the input is not text". Whether the scan has
// given up.
int CountNotText(ParseContext *c, ParseLoc loc, uint32_t code, const std::string &where) {
  if (c->invalid < kMaxInvalid) ++c->invalid;
  if (!ParseGaveUp(c)) return 0;
  const std::string note = where + "; the input is not text";
  ParseErrorNote(c, loc, code, note.c_str());
  return 1;
}

// Begins the text of a new line: the line before stays as the previous one
// when it held more than white space.
void StartLine(ParseContext *c) {
  if (c->text != nullptr && !c->text_blank) {
    free(c->prev_text);
    c->prev_text = c->text;
    c->prev_line = c->text_line;
    c->prev_size = c->text_size;
    c->prev_length = std::min<uint64_t>(c->text_size, PARSE_KEPT_BYTES);
    c->prev_column = 0;
  } else {
    free(c->text);
  }
  c->text = nullptr;
  c->text_size = 0;
  c->text_blank = 1;
  c->text_line = c->read_line;
}

// Keeps bytes of the current line (no newline among them); false when memory
// ran out, the text then stays as it was.
bool KeepBytes(ParseContext *c, const char *bytes, uint64_t n) {
  const uint64_t kept = std::min<uint64_t>(c->text_size, PARSE_KEPT_BYTES);
  const uint64_t take = std::min<uint64_t>(n, PARSE_KEPT_BYTES - kept);
  if (take > 0 || c->text == nullptr) {
    // Room grows by doubling up to the bound, and the text stays
    // NUL-terminated for the callers that read it as a string.
    uint64_t room = 64;
    while (room < kept + take + 1) room *= 2;
    char *grown = static_cast<char *>(realloc(c->text, room));
    if (grown == nullptr) return false;
    memcpy(grown + kept, bytes, take);
    grown[kept + take] = '\0';
    c->text = grown;
  }
  for (uint64_t i = 0; i < n && c->text_blank; ++i) c->text_blank = Blank(bytes[i]);
  c->text_size += n;
  return true;
}

}  // namespace

extern "C" {

int64_t ParseRead(ParseContext *c, char *buffer, uint64_t max, const char *what) {
  if (c == nullptr || buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (c->read_line == 0) {
    c->read_line = 1;
    c->read_ahead = 1;
  }
  if (ParseGaveUp(c) || max == 0) return 0;
  // The scanner asks for more while a match is open: within the line it
  // began on, the bytes after the last one it consumed all belong to it.
  if (!c->read_ahead && c->line == c->read_line && c->text_line == c->read_line) {
    const uint64_t consumed = c->column + c->length - 1;
    if (c->text_size > consumed && c->text_size - consumed >= PARSE_LONGEST_TOKEN) {
      const std::string note = std::string(what != nullptr && *what ? what : "a token") + " of more than " +
                               std::to_string(PARSE_LONGEST_TOKEN) + " bytes";
      ParseErrorNote(c, ParseLoc{c->line, consumed + 1}, E_CORE_SCAN_SYNTAX, note.c_str());
      c->invalid = kMaxInvalid;
      return 0;
    }
  }
  FILE *in = c->input != nullptr ? c->input : stdin;
  uint64_t n = 0;
  int failure = 0;
  flockfile(in);
  while (n < max) {
    const int ch = getc_unlocked(in);
    if (ch == EOF) {
      if (ferror(in) && errno == EINTR) {
        clearerr(in);
        continue;
      }
      if (ferror(in)) failure = errno != 0 ? errno : EIO;
      break;
    }
    // A CR alone ends a line as LF does (the line ends of old Mac files), so
    // that lines are counted and shown one by one; CR LF stays as it is.
    if (ch == '\r') {
      int next = getc_unlocked(in);
      while (next == EOF && ferror(in) && errno == EINTR) {
        clearerr(in);
        next = getc_unlocked(in);
      }
      if (next != EOF) ungetc(next, in);
      if (next != '\n') {
        buffer[n++] = '\n';
        break;
      }
    }
    buffer[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  funlockfile(in);
  if (n == 0) {
    if (failure == 0) return 0;
    errno = failure;
    return -1;
  }
  if (c->read_ahead) StartLine(c);
  const bool newline = buffer[n - 1] == '\n';
  if (!KeepBytes(c, buffer, newline ? n - 1 : n)) {
    // The text of the line is incomplete: better none than a wrong one.
    free(c->text);
    c->text = nullptr;
    c->text_blank = 1;
  }
  c->read_ahead = newline ? 1 : 0;
  if (newline) ++c->read_line;
  return static_cast<int64_t>(n);
}

const char *ParseLineText(const ParseContext *c, uint64_t line) {
  if (c == nullptr || line == 0) return nullptr;
  const Kept kept = LineOf(c, line);
  return kept.bytes.data();
}

void ParseOpenComment(ParseContext *c) {
  if (c == nullptr) return;
  c->comment_line = c->line;
  c->comment_column = c->column;
  free(c->comment_text);
  c->comment_text = nullptr;
  const Kept kept = LineOf(c, c->line);
  if (kept.bytes.data() != nullptr) c->comment_text = strndup(kept.bytes.data(), kept.bytes.size());
}

// Only the first error of a parse counts; its message is built now, while the
// line it points at is still held by the context.
void ParseError(ParseContext *c, ParseLoc loc, uint32_t code) { ParseErrorNote(c, loc, code, nullptr); }

void ParseErrorNote(ParseContext *c, ParseLoc loc, uint32_t code, const char *note) {
  if (c == nullptr) return;
  const Kept line = LineOf(c, loc.line);
  RecordError(c, loc, code, note, &line);
}

void ParseErrorText(ParseContext *c, ParseLoc loc, uint32_t code, const char *note, const char *text) {
  const Kept line = text != nullptr ? Kept{std::string_view(text), false} : Kept{};
  RecordError(c, loc, code, note, &line);
}

int ParseInvalid(ParseContext *c, ParseLoc loc, uint32_t code, const char *note) {
  if (c == nullptr) return 1;
  ParseErrorNote(c, loc, code, note);
  if (c->invalid < kMaxInvalid) ++c->invalid;
  return ParseGaveUp(c);
}

int ParseInvalidInComment(ParseContext *c, ParseLoc loc, uint32_t code) {
  if (c == nullptr) return 1;
  return CountNotText(c, loc, code,
                      "in the comment opened at line " + std::to_string(c->comment_line) + " column " +
                          std::to_string(c->comment_column));
}

int ParseNotText(ParseContext *c, ParseLoc loc, const char *text, uint64_t len, const char *where) {
  if (c == nullptr) return 1;
  if (text == nullptr) return 0;
  const std::string_view bytes(text, len);
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = TextLength(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // A C1 control is two bytes of UTF-8, both counted.
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    const uint32_t code = byte < 0x80 || (byte == 0xc2 && Utf8Length(bytes, i) == 2) ? E_CORE_SCAN_CTRL
                                                                                     : E_CORE_SCAN_CHAR;
    if (CountNotText(c, ParseLoc{loc.line, loc.column + i}, code, where != nullptr ? where : "")) return 1;
    ++i;
  }
  return 0;
}

char *ParseShownText(const char *text, uint64_t len) {
  if (text == nullptr) return nullptr;
  try {
    const std::string shown = y7::core::ShownText(std::string_view(text, len));
    return strdup(shown.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

const char *ParseCharNote(const char *text, uint64_t len, char *note, uint64_t size) {
  if (text == nullptr || note == nullptr || size == 0) return nullptr;
  const std::string_view bytes(text, len);
  const size_t n = len >= 2 ? Utf8Length(bytes, 0) : 0;
  if (n == 0 || n != len) return nullptr;
  const uint32_t cp = CodePoint(bytes, 0, n);
  try {
    const std::string what = CharacterKind(cp);
    snprintf(note, size, "U+%04X, %s", static_cast<unsigned>(cp), what.c_str());
  } catch (const std::bad_alloc &) {
    snprintf(note, size, "U+%04X", static_cast<unsigned>(cp));
  }
  return note;
}

int ParseGaveUp(const ParseContext *c) { return c == nullptr || c->invalid >= kMaxInvalid; }

int ParseStatus(ParseContext *c, int result) {
  if (c == nullptr) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (c->status != 0) return static_cast<int>(c->status);
  if (result != 0) {
    c->status = E_CORE_SCAN_SYNTAX;
    return static_cast<int>(ExceptionPushMsg(E_CORE_SCAN_SYNTAX, ", unexpected end of input", nullptr));
  }
  return 0;
}

int ParseFinal(ParseContext *c) {
  if (c == nullptr) return E_CORE_ARG;
  if (c->input != nullptr) fclose(c->input);
  c->input = nullptr;
  free(c->text);
  free(c->prev_text);
  free(c->path);
  free(c->comment_text);
  c->text = c->prev_text = c->path = c->comment_text = nullptr;
  return static_cast<int>(c->status);
}

}  // extern "C"
