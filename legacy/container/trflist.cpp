// Transformation lists (a name, dim coordinates and dim x (dim + 1) values per
// line) and index lists (one unsigned number per item) read from text files.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "y7/strings.h"
#include "y7/types.h"
#include "y7old/trflist.h"

namespace {

// Rows stand in the order of their codes, starting at E_TRFLIST, because registration passes only
// the first code and the limit.
constexpr ExceptionRow kErrors[] = {
    {"E_TRFLIST", "internal error (trflist)"},
    {"E_TRFLIST_DATA", "insufficient number of data items"},
    {"E_TRFLIST_COMPAT", "incompatible data sets"},
};
// Adding a code without its row, or a row without its code, stops the build here.
static_assert(std::size(kErrors) == E_TRFLIST_MAXCODE - E_TRFLIST);

// A fixed set of characters, so the split does not depend on the locale and a negative char is no
// special case.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads want values of elem (size bytes each) from text into out. No value at
// all is a short line like any other: the count check reports it.
int ParseValues(const char *text, const char **end, void *out, StringParser elem, uint64_t want, uint64_t size,
                uint64_t lineno) {
  StringParseListParam p{elem, want, 0x20, 0};
  // Moves *end past what was read, which lets the caller parse the values from where the
  // coordinates stopped.
  int st = StringParseList(text, end, out, &p);
  if (st == E_CORE_PARSE_NONE) {
    st = 0;
    p.stored = 0;
  }
  if (st != 0) {
    ExceptionPush(static_cast<uint32_t>(st));
    TrflistLineAppend(lineno);
    return st;
  }
  // Stored counts bytes, not items: six doubles need 48, so a line with only three gives 24 and is
  // short.
  if (p.stored < want * size) {
    ExceptionPush(E_TRFLIST_DATA);
    TrflistLineAppend(lineno);
    return E_TRFLIST_DATA;
  }
  return 0;
}

}  // namespace

extern "C" {

// On failure the old block comes back, still valid, so callers may assign the result to the
// pointer they passed in without losing it. Status is written only on failure and must be 0
// beforehand.
void *TrflistRealloc(uint32_t *status, void *block, uint64_t elemsize, uint64_t n) {
  uint64_t bytes = 0;
  if (int st = MulSize(elemsize, n, &bytes)) {
    *status = ExceptionPush(static_cast<uint32_t>(st));
    return block;
  }
  // At least one byte is requested, since realloc with size 0 may free the block and return null,
  // which would look like lack of memory.
  void *p = std::realloc(block, bytes != 0 ? bytes : 1);
  if (p == nullptr) {
    *status = ExceptionPush(E_CORE_MEM);
    return block;
  }
  return p;
}

void TrflistLineAppend(uint64_t line) {
  char text[64];
  std::snprintf(text, sizeof text, " at line %" PRIu64, line);
  ExceptionAppend(text);
}

int TrflistReadline(Textio *reader, char **line, uint64_t *lineno) {
  int st = TextioReadline(reader, line, lineno);
  // After a successful read the counter is the number of the line returned; a failed read concerns
  // the line after it, hence + 1.
  if (st != 0 && ExceptionPush(static_cast<uint32_t>(st)) != 0) TrflistLineAppend(*lineno + 1);
  return st;
}

void TrflistFree(Trflist *l) {
  if (l->names != nullptr) {
    // Only names below count are owned by the list.
    for (uint64_t i = l->count; i-- > 0;) std::free(l->names[i]);
  }
  std::free(l->names);
  std::free(l->positions);
  std::free(l->values);
  *l = Trflist{};
}

void TrflistRead(Trflist *out, const char *path, uint64_t dim) {
  *out = Trflist{};
  // Must precede the division by dim in the loop.
  if (dim == 0) {
    ExceptionPush(E_CORE_ARG);
    return;
  }
  uint64_t nvalues = 0;
  if (MulSize(dim, dim + 1, &nvalues) != 0) {
    ExceptionPush(E_CORE_OVERFLOW);
    return;
  }
  Textio *t = TextioOpen(path);
  if (t == nullptr) return;
  // Lines are gathered in a local list and copied to the caller only at the end, so a failure
  // leaves the caller's list empty.
  Trflist l{nullptr, nullptr, nullptr, 0, dim};
  uint32_t status = 0;
  uint64_t lineno = 0;
  for (;;) {
    char *line = nullptr;
    // Status 0 with a null line is the end of the file.
    if ((status = static_cast<uint32_t>(TrflistReadline(t, &line, &lineno))) != 0 || line == nullptr) break;
    const uint64_t n = l.count + 1;
    if (n > UINT64_MAX / dim) {
      status = ExceptionPush(E_CORE_OVERFLOW);
      break;
    }
    l.names = static_cast<char **>(TrflistRealloc(&status, l.names, sizeof *l.names, n));
    // Each array grows only if the one before it did. After a partial growth the count is
    // unchanged, so cleanup still fits.
    if (status == 0) l.positions = static_cast<int64_t *>(TrflistRealloc(&status, l.positions, sizeof(int64_t), n * dim));
    if (status == 0) l.values = static_cast<double *>(TrflistRealloc(&status, l.values, sizeof(double), n * nvalues));
    if (status != 0) break;
    size_t namelen = 0;
    while (line[namelen] != '\0' && !IsSpace(line[namelen])) ++namelen;
    char *name = static_cast<char *>(std::malloc(namelen + 1));
    if (name == nullptr) {
      status = ExceptionPush(E_CORE_MEM);
      break;
    }
    std::memcpy(name, line, namelen);
    name[namelen] = '\0';
    // The name is stored beyond the current count, so TrflistFree would not reach it; that is why
    // the failure path below frees it itself.
    l.names[l.count] = name;
    const char *rest = line + namelen;
    while (IsSpace(*rest)) ++rest;
    const char *end = rest;
    // For dim 2 the second record writes its coordinates from index 2 and its values from index 6.
    if ((status = static_cast<uint32_t>(ParseValues(rest, &end, l.positions + l.count * dim, StringParseInt64, dim,
                                                    sizeof(int64_t), lineno))) != 0 ||
        (status = static_cast<uint32_t>(ParseValues(end, &end, l.values + l.count * nvalues, StringParseReal64,
                                                    nvalues, sizeof(double), lineno))) != 0) {
      std::free(name);
      break;
    }
    // From here on the list owns the name and the record counts.
    ++l.count;
  }
  TextioClose(t);
  if (status != 0) {
    TrflistFree(&l);
    return;
  }
  *out = l;
}

int TrflistReadIndex(const char *path, uint64_t expected, uint64_t *count, uint64_t **list) {
  void *values = nullptr;
  uint64_t n = 0;
  *list = nullptr;
  *count = 0;
  // A failed import leaves the caller with the null list and count 0 set above.
  if (int st = TextioImportList(path, StringParseUint64, 1, &values, &n)) return st;
  // The list is of use only if it has one number per expected item, so a longer one is refused as
  // well as a shorter one.
  if (n != expected) {
    std::free(values);
    return static_cast<int>(ExceptionPush(E_TRFLIST_COMPAT));
  }
  *list = static_cast<uint64_t *>(values);
  *count = n;
  return 0;
}

int TrflistModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_TRFLIST, E_TRFLIST_MAXCODE));
}

const ModuleDescriptor TrflistModule = {"trflist", "1.0.274", CoreNotice, "201406222048", TrflistModuleInit, nullptr, nullptr};

}  // extern "C"
