// Text files line by line, value lists and path names.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "y7/exception.h"
#include "y7/io.h"
#include "y7/samefile.h"
#include "y7/update.h"

// Reads text files line by line through one reusable buffer, and builds on that a loader that
// turns a file of separated values into one flat array, using a parser the caller supplies.
// Opening also notes the file among the run's inputs, so a file now being written as an output is
// refused. Open failures are pushed as exceptions, while the line reader only returns a code and
// leaves the reporting to its caller.
struct Textio {
  FILE *file = nullptr;
  char *buffer = nullptr;
  size_t capacity = 0;
  uint64_t lineno = 0;
};

namespace y7::io {
namespace {

// Runs of separators count as one, so "1,,2" holds two values and no empty one.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == ','; }

// Pushes code naming the file and line of a list.
int ListError(uint32_t code, const char *path, uint64_t lineno) {
  std::string where = ", " + std::string(path) + " line " + std::to_string(lineno);
  return static_cast<int>(ExceptionPushMsg(code, where.c_str(), nullptr));
}

}  // namespace
}  // namespace y7::io

using y7::io::IsSeparator;
using y7::io::ListError;

extern "C" {

Textio *TextioOpen(const char *path) {
  if (path == nullptr) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    y7::io::PushOpenFailure(errno, path, false);
    return nullptr;
  }
  // NoteInput has pushed the error by now, so only the stream is left to close.
  if (y7::io::NoteInput(fileno(file)) != 0) {
    fclose(file);
    return nullptr;
  }
  auto *t = new (std::nothrow) Textio;
  if (t == nullptr) {
    fclose(file);
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  t->file = file;
  return t;
}

// The next line without its line end ("\n" or "\r\n"); at the end of the
// file *line is NULL and the status 0.
int TextioReadline(Textio *t, char **line, uint64_t *lineno) {
  // The returned line lies in the reader's own buffer: the next read overwrites it and TextioClose
  // frees it.
  if (t == nullptr || line == nullptr) return E_CORE_ARG;
  *line = nullptr;
  // Cleared so that an ENOMEM seen below cannot be left over from an earlier call.
  errno = 0;
  ssize_t n = getline(&t->buffer, &t->capacity, t->file);
  if (n < 0) {
    if (ferror(t->file)) return errno == ENOMEM ? E_CORE_MEM : E_CORE_READ;
    return 0;
  }
  if (n > 0 && t->buffer[n - 1] == '\n') t->buffer[--n] = '\0';
  if (n > 0 && t->buffer[n - 1] == '\r') t->buffer[--n] = '\0';
  ++t->lineno;
  *line = t->buffer;
  if (lineno != nullptr) *lineno = t->lineno;
  return 0;
}

int TextioClose(Textio *t) {
  if (t == nullptr) return E_CORE_ARG;
  // fclose gives up the stream even when it fails, so the rest is freed either way.
  int status = fclose(t->file) == 0 ? 0 : E_CORE_FILE;
  free(t->buffer);
  delete t;
  return status;
}

int TextioImportList(const char *path, StringParser elem, uint64_t per_item, void **list, uint64_t *count) {
  if (list == nullptr || count == nullptr || elem == nullptr || per_item == 0) {
    return static_cast<int>(ExceptionPush(E_CORE_ARG));
  }
  *list = nullptr;
  *count = 0;
  // No path means an empty list, not an error.
  if (path == nullptr) return 0;
  Textio *t = TextioOpen(path);
  if (t == nullptr) return static_cast<int>(ExceptionGet(1));
  std::vector<unsigned char> data;
  uint64_t values = 0, elsize = 0, lineno = 0;
  int status = 0;
  for (;;) {
    char *line = nullptr;
    if ((status = TextioReadline(t, &line, &lineno)) != 0) {
      // lineno still holds the last line read, so the failure lies on the next one.
      ListError(static_cast<uint32_t>(status), path, lineno + 1);
      break;
    }
    if (line == nullptr) break;
    if (char *hash = strchr(line, '#')) *hash = '\0';
    for (const char *p = line;;) {
      while (IsSeparator(*p)) ++p;
      if (*p == '\0') break;
      alignas(16) unsigned char buf[64];
      uint64_t size = 0;
      const char *end = p;
      int st = elem(p, &end, buf, &size);
      // A value must end at a separator or the line's end: "12x" parsed as 12 is refused. A parser
      // that consumes nothing is caught here too, so the loop always advances.
      if (st == 0 && *end != '\0' && !IsSeparator(*end)) st = E_CORE_PARSE_FORMAT;
      // The first value fixes the element size for the whole list.
      if (st == 0 && (size == 0 || size > sizeof buf || (elsize != 0 && size != elsize))) st = E_CORE_PARSE_FORMAT;
      if (st != 0) {
        status = ListError(st == E_CORE_PARSE_NONE ? uint32_t{E_CORE_PARSE_FORMAT} : static_cast<uint32_t>(st), path, lineno);
        break;
      }
      elsize = size;
      data.insert(data.end(), buf, buf + size);
      ++values;
      p = end;
    }
    if (status != 0) break;
  }
  TextioClose(t);
  // With per_item 3, seven values leave one over and fail; six give a count of 2.
  if (status == 0 && values % per_item != 0) {
    std::string where = ", " + std::string(path) + ": incomplete item at the end";
    status = static_cast<int>(ExceptionPushMsg(E_CORE_PARSE_FORMAT, where.c_str(), nullptr));
  }
  // A file without values succeeds, with *list null and *count 0.
  if (status != 0 || values == 0) return status;
  void *out = malloc(data.size());
  if (out == nullptr) return static_cast<int>(ExceptionPush(E_CORE_MEM));
  memcpy(out, data.data(), data.size());
  *list = out;
  *count = values / per_item;
  return 0;
}

// The last component of a path; trailing slashes do not count ("a/b/" is
// "b"), and a path of slashes only is "/".
char *IOPathName(const char *path) {
  if (path == nullptr) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // Without the test for "/", the root would yield an empty name.
  std::string name = slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
  char *out = strdup(name.c_str());
  if (out == nullptr) ExceptionPush(E_CORE_MEM);
  return out;
}

}  // extern "C"
