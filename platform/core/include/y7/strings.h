/* Text parsers, string tables, concatenation and date formatting. */
#ifndef Y7_STRINGS_H
#define Y7_STRINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The common parser form. Returns 0; 0x402 when no item of the kind starts at
 * text (then *end = text); 0x401 (out of range) or 0x403 (malformed) when an
 * item was read but refused. With end non-NULL, *end is set just past the
 * item; with end NULL the whole text must be the item. No leading blanks are
 * skipped. Numeric parsers take param NULL or a uint64_t * that receives the
 * stored item's size in bytes. */
typedef int (*StringParser)(const char *text, const char **end, void *out, void *param);

int StringParseBool(const char *text, const char **end, void *out, void *param);    /* uint8_t 0/1 */
int StringParseInt8(const char *text, const char **end, void *out, void *param);
int StringParseInt16(const char *text, const char **end, void *out, void *param);
int StringParseInt32(const char *text, const char **end, void *out, void *param);
int StringParseInt64(const char *text, const char **end, void *out, void *param);
int StringParseUint8(const char *text, const char **end, void *out, void *param);
int StringParseUint16(const char *text, const char **end, void *out, void *param);
int StringParseUint32(const char *text, const char **end, void *out, void *param);
int StringParseUint64(const char *text, const char **end, void *out, void *param);
int StringParseReal32(const char *text, const char **end, void *out, void *param);
int StringParseReal64(const char *text, const char **end, void *out, void *param);
int StringParseCmplx32(const char *text, const char **end, void *out, void *param); /* float[2] */
int StringParseImag32(const char *text, const char **end, void *out, void *param);  /* float coefficient */

/* "[" [lo] [".." [hi]] "]"; writes only the bounds read (lo at pair, hi at
 * pair + item size). */
typedef struct StringParseRangeParam {
  StringParser elem;
  void *elem_param;
  uint32_t read;   /* out: 0x1 low bound read, 0x2 ".." present, 0x4 high bound read */
} StringParseRangeParam;
int StringParseRange(const char *text, const char **end, void *pair, StringParseRangeParam *p);

typedef struct StringParseKeywordParam {
  const char *const *words;  /* NULL-ended */
  const char *extra;         /* word characters besides letters; NULL: letters, digits, '_' */
} StringParseKeywordParam;
int StringParseKeywordCase(const char *text, const char **end, uint64_t *index, const StringParseKeywordParam *p);

typedef struct StringParseListParam {
  StringParser elem;
  uint64_t count;   /* values wanted */
  uint8_t sep;      /* 0x20: white-space separated */
  uint64_t stored;  /* out: bytes stored */
} StringParseListParam;
int StringParseList(const char *text, const char **end, void *out, StringParseListParam *p);

typedef struct StringParseSelectionParam {
  uint64_t count;   /* in: capacity in ranges (all ones: unlimited); out: ranges found */
  uint8_t flag[2];  /* flag[0] in: 1 = ascending and disjoint; flag[1] out: that rule broken */
} StringParseSelectionParam;
int StringParseSelection(const char *text, const char **end, uint64_t *ranges, StringParseSelectionParam *p);

/* A letter followed by letters or characters of extra. */
int StringParseIdent(const char *text, const char **end, uint64_t *length, const char *extra);
/* Exactly word, not followed by a letter, digit or '_'. */
int StringParseString(const char *text, const char **end, void *unused, const char *word);

/* malloc'd concatenation of the pieces (ending with NULL); NULL with 0x109 pushed. */
char *StringConcat(const char *first, ...) __attribute__((sentinel));

/* Date and time of a core time value in local time. fmt: [0] date separator,
 * [1] date/time separator, [2] time separator, [3] fraction separator (blank:
 * none), [4] fraction digits. Writes only when the text fits in *room, adds a
 * NUL when a byte is left, sets *room to the characters written. */
char *StringFormatDateTime(const uint64_t *time, const char *fmt, uint64_t *room, char *dst);

/* A pool of NUL-terminated texts addressed by byte offset. */
typedef struct StringTable {
  char *pool;
  uint64_t size;   /* bytes in use */
  uint64_t capacity;
} StringTable;
int StringTableDup(const StringTable *t, StringTable **copy);
void StringTableFree(StringTable **t);
int StringTableInsert(StringTable **t, const char *text, uint64_t *offset);   /* 0, 0x602 or 0x109 */
int StringTableLookup(const StringTable *t, const char *text, uint64_t *offset); /* 0 or 0x601 */
uint64_t StringTableSize(const StringTable *t);

#ifdef __cplusplus
}
#endif
#endif
