/* What the parameter and tilt-file readers say of a token written as another
 * language writes it: a number (0x10, 1e, 1.), a comment (#), a letter that
 * only looks like one of the language's. Their parsers follow the tokens they
 * are handed, so that a syntax error at a name written right after a number,
 * or just after one, can say what a number is, and where it stands. Private
 * to the library; C, for the generated parsers. */
#ifndef Y7_NUMBERNOTE_H
#define Y7_NUMBERNOTE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "y7/recipe.h"

static const char kNumberForm[] =
    "a number is written in decimal digits, a real one with digits after its point or with an exponent: 16, 1.5, "
    ".5, 2e3";
/* A point that follows a number: "1." is no number. */
static const char kNumberPointNote[] = "a number has digits after its point: 1.0 or 1, not 1.";
/* A real literal beyond the range of a double. */
static const char kRealRangeNote[] = "value out of range: a real number is at most 1.7976931348623157e+308 in magnitude";
/* A '#', which starts a comment in many other languages. */
static const char kCommentNote[] = "a comment is written (* ... *)";

/* Whether the character before column of the current line (a point's) is a
 * digit: "1." wants the note on a point. */
static inline int NumberBefore(const ParseContext *p, uint64_t column) {
  const char *text = ParseLineText(p, p->line);
  if (text == NULL || column < 2 || strlen(text) < column - 1) return 0;
  return text[column - 2] >= '0' && text[column - 2] <= '9';
}

typedef struct NumberGlue {
  uint64_t count;     /* tokens handed to the parser */
  uint64_t line, end; /* just after the last token when it was a number; line 0 otherwise */
  uint64_t column;    /* where that last number begins */
  uint64_t glued_at;  /* the count of the latest name written right after a number, 0 for none */
  ParseLoc at;        /* where the number before that name begins */
  char *line_text;    /* a copy of that number's line (NULL: none kept), for a message said later */
  char text[64];      /* that number and name as written (cut when long) */
} NumberGlue;

static inline void NumberGlueStart(NumberGlue *g) {
  free(g->line_text);
  memset(g, 0, sizeof *g);
}

/* Follows one token handed to the parser (p: the running parse): a number, a
 * name or another. */
static inline void NumberGlueSee(NumberGlue *g, const ParseContext *p, const TomoToken *t, int number, int name) {
  g->count += 1;
  if (t == NULL || t->text == NULL) {
    g->line = 0;
    return;
  }
  if (name && g->line != 0 && t->line == g->line && t->column == g->end) {
    const size_t used = strlen(g->text);
    snprintf(g->text + used, sizeof g->text - used, "%.*s", (int)(t->len < 32 ? t->len : 32), t->text);
    g->glued_at = g->count;
    g->at.line = g->line;
    g->at.column = g->column;
    /* The parser may stop lines later, when that line is no longer kept. */
    free(g->line_text);
    const char *kept = ParseLineText(p, t->line);
    g->line_text = kept != NULL ? strdup(kept) : NULL;
  }
  if (number) {
    g->line = t->line;
    g->end = t->column + t->len;
    g->column = t->column;
    snprintf(g->text, sizeof g->text, "%.*s", (int)(t->len < 30 ? t->len : 30), t->text);
  } else {
    g->line = 0;
  }
}

/* The hint for a syntax error at the last token handed out, when it or the
 * one before it is a name written right after a number; NULL otherwise. */
static inline const char *NumberGlueHint(const NumberGlue *g, char *hint, size_t size) {
  if (g->glued_at == 0 || g->count - g->glued_at > 1) return NULL;
  snprintf(hint, size, "%s is no number: %s", g->text, kNumberForm);
  return hint;
}

/* Whether the parser stopped at the token after such a name, which the
 * grammar took as the start of a statement: the mistake is then the number,
 * perhaps lines before, and the error is said there. */
static inline int NumberGlueBehind(const NumberGlue *g) { return g->glued_at != 0 && g->count - g->glued_at == 1; }

/* A syntax error at a name (of len bytes at column of the line text) that a
 * character beyond ASCII follows directly: the name is only the part before
 * a letter that looks like one of the language's ("T" of "TILT" written with
 * a Greek iota). That character is the fault: its column is stored in *at and
 * its note (code point and what it looks like) written to note. NULL when no
 * such character follows. */
static inline const char *GluedCharNote(const char *line_text, uint64_t column, uint64_t len, uint64_t *at,
                                        char *note, uint64_t size) {
  if (line_text == NULL || column == 0 || strlen(line_text) <= column - 1 + len) return NULL;
  const unsigned char *c = (const unsigned char *)line_text + column - 1 + len;
  const uint64_t n = c[0] >= 0xf0 ? 4 : c[0] >= 0xe0 ? 3 : c[0] >= 0xc0 ? 2 : 0;
  if (n == 0 || strnlen((const char *)c, n) < n) return NULL;
  const char *named = ParseCharNote((const char *)c, n, note, size);
  if (named != NULL) *at = column + len;
  return named;
}

/* Says a syntax error at the name p stopped at as the letter that cuts it
 * short (GluedCharNote) where one does: its note, then expected (what the
 * parser takes there; NULL or "": none). 1 when said, 0 otherwise. */
static inline int GluedCharSaid(ParseContext *p, const char *expected) {
  uint64_t at = 0;
  char named[64], what[1500];
  if (p == NULL || p->line == 0 ||
      GluedCharNote(ParseLineText(p, p->line), p->column, p->length, &at, named, sizeof named) == NULL)
    return 0;
  const int more = expected != NULL && expected[0] != '\0';
  snprintf(what, sizeof what, "%s%s%s", named, more ? "; " : "", more ? expected : "");
  ParseErrorNote(p, (ParseLoc){p->line, at}, E_CORE_SCAN_CHAR, what);
  return 1;
}

/* Whether the digit d stands for the letter l, which it looks like: 0 for O,
 * 1 for I or l, 5 for S, 8 for B, 2 for Z (either case where both look
 * alike). */
static inline int DigitForLetter(char d, char l) {
  switch (d) {
    case '0': return l == 'O' || l == 'o';
    case '1': return l == 'I' || l == 'l';
    case '5': return l == 'S' || l == 's';
    case '8': return l == 'B';
    case '2': return l == 'Z' || l == 'z';
    default: return 0;
  }
}

/* The letters and digits of the line text from column (from 1) on, into word
 * (size bytes, cut when longer); their count, 0 for none. */
static inline size_t LineWord(const char *line_text, uint64_t column, char *word, size_t size) {
  size_t n = 0;
  if (line_text != NULL && column > 0 && strlen(line_text) >= column) {
    const char *c = line_text + column - 1;
    while ((c[n] >= 'A' && c[n] <= 'Z') || (c[n] >= 'a' && c[n] <= 'z') || (c[n] >= '0' && c[n] <= '9')) ++n;
  }
  if (size > 0) snprintf(word, size, "%.*s", (int)n, n ? line_text + column - 1 : "");
  return n;
}

/* Whether word is keyword with a digit written for one or more of its letters
 * (DigitForLetter); the index of the first such digit goes to *at. */
static inline int DigitsForLetters(const char *word, const char *keyword, size_t *at) {
  const size_t n = strlen(word);
  int digits = 0;
  if (n != strlen(keyword)) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (word[i] == keyword[i]) continue;
    if (!DigitForLetter(word[i], keyword[i])) return 0;
    if (!digits) *at = i;
    digits = 1;
  }
  return digits;
}

/* A syntax error at a name or at a number written right before letters (the
 * word at p's token, of letters and digits): where the word is one of the
 * keywords (NULL-terminated) with a digit for a letter it looks like (0RIGIN
 * with a digit zero, P1XEL), that digit is the fault, named as a look-alike
 * letter is, with the keyword meant; where the word is no keyword but begins
 * with a digit, the word is said to begin with one, as a kind (a "keyword" or
 * a "name") does not. Then expected (NULL or "": none). 1 when said, 0
 * otherwise. */
static inline int DigitWordSaid(ParseContext *p, int number, const char *const *keywords, const char *kind,
                                const char *expected) {
  char word[64], what[1600];
  if (p == NULL || p->line == 0) return 0;
  const size_t n = LineWord(ParseLineText(p, p->line), p->column, word, sizeof word);
  /* A number with letters right after it, or a name that holds a digit. */
  if (n == 0 || n >= sizeof word || (number ? n <= p->length : strpbrk(word, "0123456789") == NULL)) return 0;
  const int more = expected != NULL && expected[0] != '\0';
  for (const char *const *k = keywords; k != NULL && *k != NULL; ++k) {
    size_t at = 0;
    if (!DigitsForLetters(word, *k, &at)) continue;
    snprintf(what, sizeof what, "a %s %s a digit: %c, a digit that looks like '%c' (%s)%s%s", kind,
             at == 0 ? "begins with" : "written with", word[at], (*k)[at], *k, more ? "; " : "", more ? expected : "");
    ParseErrorNote(p, (ParseLoc){p->line, p->column + at}, E_CORE_SCAN_SYNTAX, what);
    return 1;
  }
  if (!number) return 0;
  snprintf(what, sizeof what, "a %s begins with a letter, not a digit (%s)%s%s", kind, word, more ? "; " : "",
           more ? expected : "");
  ParseErrorNote(p, (ParseLoc){p->line, p->column}, E_CORE_SCAN_SYNTAX, what);
  return 1;
}

#endif
