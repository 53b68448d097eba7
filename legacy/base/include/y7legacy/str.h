/* Legacy string module: reads decimal integers, reals, booleans, identifiers,
 * keywords, literals and bracketed ranges out of text, and copies bounded
 * text. Nothing here pushes an error: overflow and bad input come back as a
 * status for the caller to push with its own context. */
#ifndef Y7LEGACY_STR_H
#define Y7LEGACY_STR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A value parser. true: *value written, *size (when given) its byte size,
 * *status 0 or an overflow code, *end (when given) behind what was read.
 * false: nothing read, *end := text, the rest untouched. Parsing stops at the
 * first character that does not belong to the value. */
typedef bool (*StrValueParser)(const char *text, const char **end, void *value, uint64_t *size, int *status);

bool StrParseInt64(const char *text, const char **end, void *value, uint64_t *size, int *status);
bool StrParseSize(const char *text, const char **end, void *value, uint64_t *size, int *status);
bool StrParseOffset(const char *text, const char **end, void *value, uint64_t *size, int *status);
bool StrParseReal64(const char *text, const char **end, void *value, uint64_t *size, int *status);
bool StrParseReal32(const char *text, const char **end, void *value, uint64_t *size, int *status);
/* One of 0 off false no n / 1 on true yes y, any case; none: *status := E_VAL. */
bool StrParseBool(const char *text, const char **end, void *value, uint64_t *size, int *status);

/* A letter followed by letters and characters of extra (may be NULL). */
bool StrParseIdent(const char *text, const char **end, const char *extra);
/* text starts with literal (case matters). */
bool StrMatch(const char *text, const char **end, const char *literal);
/* The first word of the NULL-terminated list that text starts with, any case,
 * not followed by a letter or a character of extra. */
bool StrMatchKeyword(const char *text, const char **end, const char *const *words, const char *extra,
                     uint64_t *index);

/* Range result bits. */
enum {
  STR_RANGE_LOW = 0x1,      /* low value read */
  STR_RANGE_HIGH = 0x2,     /* high value set */
  STR_RANGE_DOTS = 0x4,     /* ".." present */
  STR_RANGE_BRACKETS = 0x8  /* brackets present */
};
/* "[n]", "[lo..hi]", "[lo..]", "[..hi]" or "[]" into pair (two values of the
 * parser's size); values left out keep what the caller put there. */
uint32_t StrParseRange(const char *text, const char **end, StrValueParser parser, void *pair, int *status);

/* Copies up to n characters while *room lasts (one unit each), then a zero
 * when room is left (the zero takes no room). Returns the position behind the
 * last character copied. */
char *StrCopyN(uint64_t n, const char *source, uint64_t *room, char *target);

#ifdef __cplusplus
}
#endif

#endif
