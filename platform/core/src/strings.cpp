// Concatenation, string tables and date formatting.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal.h"
#include "y7/exception.h"
#include "y7/strings.h"

namespace y7::core {
namespace {

// Joins strings, keeps tables of distinct strings and formats time values. A string table is one
// growing pool of NUL-terminated texts laid end to end, and a text is known by its byte offset.
// Inserting searches the pool, grows it if needed and appends, so offsets stay valid while
// pointers into the pool may not. The table and its pool are separate heap blocks, released
// together by StringTableFree.
constexpr uint64_t kMinPool = 256;

// Doubles from at least 256 bytes: a need of 600 gives 1024. If realloc fails, the old pool and
// capacity stay in force and the table remains usable.
bool Grow(StringTable *t, uint64_t need) {
  if (need <= t->capacity) return true;
  uint64_t cap = std::max<uint64_t>(kMinPool, t->capacity);
  while (cap < need) cap *= 2;
  char *pool = static_cast<char *>(realloc(t->pool, cap));
  if (pool == nullptr) return false;
  t->pool = pool;
  t->capacity = cap;
  return true;
}

// Walks the pool text by text, so only whole entries match: with "ab" and "c" stored at 0 and 3,
// "b" is not found.
bool Find(const StringTable *t, const char *text, uint64_t *offset) {
  if (t == nullptr || t->pool == nullptr) return false;
  size_t n = strlen(text);
  for (uint64_t at = 0; at < t->size;) {
    const char *s = t->pool + at;
    size_t len = strlen(s);
    if (len == n && memcmp(s, text, n) == 0) {
      if (offset != nullptr) *offset = at;
      return true;
    }
    at += len + 1;
  }
  return false;
}

}  // namespace
}  // namespace y7::core

extern "C" {

// The argument list must end with a null pointer, which is what stops the loop; a null first gives
// an empty string. The result comes from malloc and belongs to the caller.
char *StringConcat(const char *first, ...) {
  std::string text;
  va_list ap;
  va_start(ap, first);
  for (const char *piece = first; piece != nullptr; piece = va_arg(ap, const char *)) text.append(piece);
  va_end(ap);
  char *out = static_cast<char *>(malloc(text.size() + 1));
  if (out == nullptr) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Creates the table on first use when *t is null. For a text already present it returns
// E_CORE_STRTAB_EXISTS but still sets *offset to the existing entry.
int StringTableInsert(StringTable **t, const char *text, uint64_t *offset) {
  if (t == nullptr || text == nullptr) return E_CORE_ARG;
  if (y7::core::Find(*t, text, offset)) return E_CORE_STRTAB_EXISTS;
  if (*t == nullptr) {
    *t = static_cast<StringTable *>(calloc(1, sizeof(StringTable)));
    if (*t == nullptr) return E_CORE_MEM;
  }
  StringTable *tab = *t;
  uint64_t n = strlen(text) + 1;
  if (!y7::core::Grow(tab, tab->size + n)) return E_CORE_MEM;
  memcpy(tab->pool + tab->size, text, n);
  if (offset != nullptr) *offset = tab->size;
  tab->size += n;
  return 0;
}

// A null table counts as an empty one and gives "not found".
int StringTableLookup(const StringTable *t, const char *text, uint64_t *offset) {
  if (text == nullptr) return E_CORE_ARG;
  return y7::core::Find(t, text, offset) ? 0 : E_CORE_STRTAB_NOTFOUND;
}

uint64_t StringTableSize(const StringTable *t) { return t == nullptr ? 0 : t->size; }

// Copies the pool byte for byte, so offsets from the original hold in the copy; its capacity may
// be smaller.
int StringTableDup(const StringTable *t, StringTable **copy) {
  if (copy == nullptr) return E_CORE_ARG;
  *copy = nullptr;
  if (t == nullptr) return 0;
  auto *c = static_cast<StringTable *>(calloc(1, sizeof(StringTable)));
  if (c == nullptr) return E_CORE_MEM;
  if (t->size > 0) {
    if (!y7::core::Grow(c, t->size)) {
      free(c);
      return E_CORE_MEM;
    }
    memcpy(c->pool, t->pool, t->size);
    c->size = t->size;
  }
  *copy = c;
  return 0;
}

void StringTableFree(StringTable **t) {
  if (t == nullptr || *t == nullptr) return;
  free((*t)->pool);
  free(*t);
  *t = nullptr;
}

// fmt holds the date separator, the character between date and time, the time separator, the
// fraction mark and the number of fraction digits: "- :.3" gives "2024-01-02 03:04:05.678". *room
// is the space on entry and the length written on return, 0 when nothing was written.
char *StringFormatDateTime(const uint64_t *time, const char *fmt, uint64_t *room, char *dst) {
  if (room == nullptr) return dst;
  uint64_t avail = *room;
  *room = 0;
  if (time == nullptr || *time == 0 || fmt == nullptr || strlen(fmt) < 5) return dst;
  time_t seconds = static_cast<time_t>(*time >> 32);
  uint32_t low = static_cast<uint32_t>(*time & 0xffffffffu);
  // The low half is microseconds plus one, as TimeGet builds it; 0 there is taken as no fraction.
  uint32_t micro = low > 0 ? std::min<uint32_t>(low - 1, 999999) : 0;
  struct tm tm;
  if (localtime_r(&seconds, &tm) == nullptr) return dst;
  char text[96];
  int n = snprintf(text, sizeof text, "%04d%c%02d%c%02d%c%02d%c%02d%c%02d", tm.tm_year + 1900, fmt[0],
                   tm.tm_mon + 1, fmt[0], tm.tm_mday, fmt[1], tm.tm_hour, fmt[2], tm.tm_min, fmt[2], tm.tm_sec);
  if (n < 0) return dst;
  int digits = fmt[4] >= '0' && fmt[4] <= '9' ? std::min(fmt[4] - '0', 6) : 0;
  if (fmt[3] != ' ' && digits > 0) {
    uint32_t scaled = micro;
    // Cuts off digits without rounding: 678900 microseconds with three digits become 678.
    for (int i = digits; i < 6; ++i) scaled /= 10;
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%c%0*u", fmt[3], digits, scaled);
  }
  uint64_t len = static_cast<uint64_t>(n);
  if (dst == nullptr || len > avail) return dst;
  memcpy(dst, text, len);
  // A text that fills the space exactly has no terminating NUL, so the caller must go by *room.
  if (len < avail) dst[len] = '\0';
  *room = len;
  return dst;
}

}  // extern "C"
