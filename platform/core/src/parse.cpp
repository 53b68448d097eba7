// Parse contexts of the generated scanners and parsers: the input, the line
// records the scanners keep, and the first error of a parse.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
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
// starts there.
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

// Bytes of a line that a message shows at most: a longer line is cut to a
// stretch around the column, marked "..." where it was cut.
constexpr size_t kShownBytes = 160;

// The line text as a message shows it: the stretch around column (counted
// from 1 in bytes), with every byte that is neither printable text nor part
// of a UTF-8 character written as \xNN, so that a binary input puts neither
// megabytes nor control sequences on the terminal.
std::string ShownLine(std::string_view line, uint64_t column) {
  size_t start = 0, end = line.size();
  if (line.size() > kShownBytes) {
    const size_t at = column > 0 ? static_cast<size_t>(std::min<uint64_t>(column - 1, line.size())) : 0;
    start = at > kShownBytes / 2 ? at - kShownBytes / 2 : 0;
    start = std::min(start, line.size() - kShownBytes);
    end = start + kShownBytes;
  }
  std::string shown = start > 0 ? "..." : "";
  const std::string_view part = line.substr(start, end - start);
  for (size_t i = 0; i < part.size();) {
    const unsigned char byte = static_cast<unsigned char>(part[i]);
    if ((byte >= 0x20 && byte < 0x7f) || byte == '\t') {
      shown += part[i++];
    } else if (const size_t n = byte >= 0x80 ? Utf8Length(part, i) : 0; n > 0) {
      shown.append(part.substr(i, n));
      i += n;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
      ++i;
    }
  }
  if (end < line.size()) shown += "...";
  return shown;
}

}  // namespace

extern "C" {

// Only the first error of a parse counts; its message is built now, while the
// line it points at is still held by the context.
void ParseError(ParseContext *c, ParseLoc loc, uint32_t code) { ParseErrorNote(c, loc, code, nullptr); }

void ParseErrorNote(ParseContext *c, ParseLoc loc, uint32_t code, const char *note) {
  if (c == nullptr || c->status != 0 || code == 0) return;
  c->status = code;
  const char *line = nullptr;
  if (c->text != nullptr && c->line == loc.line) line = c->text;
  else if (c->prev_text != nullptr && c->prev_line == loc.line) line = c->prev_text;
  std::string where = ", " + std::string(c->path ? c->path : "stdin") + " line " + std::to_string(loc.line) +
                      " column " + std::to_string(loc.column);
  if (note != nullptr && *note != '\0') where += std::string(", ") + note;
  if (line != nullptr) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    where += ": " + ShownLine(text, loc.column);
  }
  ExceptionPushMsg(code, where.c_str(), nullptr);
}

// Past this many invalid characters a scan gives up on an input.
constexpr uint32_t kMaxInvalid = 1000;

int ParseInvalid(ParseContext *c, ParseLoc loc, uint32_t code, const char *note) {
  if (c == nullptr) return 1;
  ParseErrorNote(c, loc, code, note);
  if (c->invalid < kMaxInvalid) ++c->invalid;
  return ParseGaveUp(c);
}

int ParseInvalidInComment(ParseContext *c, ParseLoc loc, uint32_t code) {
  if (c == nullptr) return 1;
  if (c->invalid < kMaxInvalid) ++c->invalid;
  if (!ParseGaveUp(c)) return 0;
  const std::string note = "in the comment opened at line " + std::to_string(c->comment_line) + " column " +
                           std::to_string(c->comment_column) + "; the input is not text";
  ParseErrorNote(c, loc, code, note.c_str());
  return 1;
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
  c->text = c->prev_text = c->path = nullptr;
  return static_cast<int>(c->status);
}

}  // extern "C"
