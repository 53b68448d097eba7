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
  /* Kept by ParseRead as it hands the input to a scanner: */
  uint64_t text_line;   /* line of text (0: line) */
  uint64_t text_size;   /* bytes of that line read so far, more than kept when it was cut */
  uint64_t prev_size;   /* the same for prev_text */
  uint64_t read_line;   /* line of the next byte read */
  uint8_t read_ahead;   /* the next byte read begins a line */
  uint8_t text_blank;   /* text holds white space only */
  char *comment_text;   /* the line where the open comment began (ParseOpenComment) */
} ParseContext;

typedef struct ParseLoc {
  uint64_t line;
  uint64_t column;
} ParseLoc;

int ParseInit(ParseContext *c, const char *path);
/* The scanners' input: reads at most max bytes of the input into buffer, and
   never past the end of a line, keeping the text of the line read (its first
   PARSE_KEPT_BYTES bytes) as text, and the one before it that was not blank
   as prev_text. A scanner's match that has run on for PARSE_LONGEST_TOKEN
   bytes (a name, a number, a string or blanks without an end) is cut there:
   the error is recorded with the note "<what> of more than ... bytes", the
   read answers the end of the input and the scan gives up. Returns the bytes
   read, 0 at the end of the input, -1 when the read failed. A CR that no LF
   follows ends its line as LF does, and is handed on as LF. */
enum { PARSE_KEPT_BYTES = 65536, PARSE_LONGEST_TOKEN = 65536 };
int64_t ParseRead(ParseContext *c, char *buffer, uint64_t max, const char *what);
/* The kept text of a line, NULL when it is no longer kept. */
const char *ParseLineText(const ParseContext *c, uint64_t line);
/* Notes that a comment begins at the current line and column (comment_line,
   comment_column) and keeps that line's text for a later message. */
void ParseOpenComment(ParseContext *c);
/* Keeps only the first error: pushes code with ", <path> line <l> column <c>: <line text>";
   a long line is cut to a stretch around the column and bytes that are not
   text are shown as \xNN. */
void ParseError(ParseContext *c, ParseLoc loc, uint32_t code);
/* The same with ", <note>" after the location, before the line text. */
void ParseErrorNote(ParseContext *c, ParseLoc loc, uint32_t code, const char *note);
/* The same with the given line text (NULL: none) in place of the kept one. */
void ParseErrorText(ParseContext *c, ParseLoc loc, uint32_t code, const char *note, const char *text);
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
/* The bytes of a token that may hold any character (a string) whose first
   byte is at loc: every byte that is not text (a control character other
   than tab, CR and LF, a byte that is not part of a UTF-8 character) counts
   as ParseInvalidInComment counts it; at the bound the error (a control or
   an invalid character) is recorded at that byte with the note "<where>;
   the input is not text". Non-zero then. */
int ParseNotText(ParseContext *c, ParseLoc loc, const char *text, uint64_t len, const char *where);
/* A copy of the len bytes at text as a message shows them: every byte that
   is not printable text (a control character, a byte that is no part of a
   UTF-8 character) or that belongs to a character that does not show, as
   \xNN; malloc'd, NULL when memory runs out. */
char *ParseShownText(const char *text, uint64_t len);
/* A note naming the UTF-8 character of len bytes at text (two to four
   bytes), by its code point and what it is: one that does not show in a
   message's line ("U+FEFF, a byte-order mark"), one that looks like an ASCII
   character ("U+03BF, a Greek letter that looks like 'o'", "U+FF1A, a
   fullwidth character that looks like ':'"), or another ("U+00F6, a
   character beyond ASCII"). Written into note (size bytes, NUL-terminated);
   returns note, or NULL when text is no such character. */
const char *ParseCharNote(const char *text, uint64_t len, char *note, uint64_t size);
/* Whether the scan has ended on invalid characters. */
int ParseGaveUp(const ParseContext *c);
int ParseStatus(ParseContext *c, int result);
int ParseFinal(ParseContext *c);

#ifdef __cplusplus
}
#endif
#endif
