// Parse contexts of the generated scanners and parsers: the input, the line
// records the scanners keep, and the first error of a parse.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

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
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    where += ": " + text;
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
