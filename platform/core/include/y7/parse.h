/* Parse contexts shared by the generated scanners and parsers. */
#ifndef Y7_PARSE_H
#define Y7_PARSE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Caller-allocated; the scanners read and write these fields directly. */
typedef struct ParseContext {
  FILE *input;          /* NULL: standard input */
  char *text;           /* owned copy of the current line, or NULL */
  uint64_t length;
  uint64_t line;        /* 0 at end of input */
  uint64_t column;
  char *prev_text;
  uint64_t prev_length;
  uint64_t prev_line;
  uint64_t prev_column;
  uint64_t token_line;
  uint64_t token_end;
  uint64_t comment_line;
  uint64_t comment_column;
  int32_t comment_depth;
  uint32_t status;      /* first recorded error, 0 none */
  /* private */
  char *path;
  uint32_t invalid;     /* invalid characters met so far */
} ParseContext;

typedef struct ParseLoc {
  uint64_t line;
  uint64_t column;
} ParseLoc;

int ParseInit(ParseContext *c, const char *path);
/* Keeps only the first error: pushes code with ", <path> line <l> column <c>: <line text>";
   a long line is cut to a stretch around the column and bytes that are not
   text are shown as \xNN. */
void ParseError(ParseContext *c, ParseLoc loc, uint32_t code);
/* The same with ", <note>" after the location, before the line text. */
void ParseErrorNote(ParseContext *c, ParseLoc loc, uint32_t code, const char *note);
/* An invalid character: recorded as ParseErrorNote records it, and counted.
   Non-zero once the input has held so many that it is no text (a file of NUL
   bytes, a device that never ends), and from then on: the scan ends there as
   at the end of the input, having reported the first error. */
int ParseInvalid(ParseContext *c, ParseLoc loc, uint32_t code, const char *note);
/* A character that is not text inside a comment: no error by itself, but
   counted with the invalid characters, so that a comment left open on an
   input that is not text ends as well. Non-zero once the bound is reached;
   the error is then recorded at loc with a note naming where the comment
   was opened (comment_line, comment_column). */
int ParseInvalidInComment(ParseContext *c, ParseLoc loc, uint32_t code);
/* Whether the scan has ended on invalid characters. */
int ParseGaveUp(const ParseContext *c);
int ParseStatus(ParseContext *c, int result);
int ParseFinal(ParseContext *c);

#ifdef __cplusplus
}
#endif
#endif
