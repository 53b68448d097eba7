/* Tilt-file grammar. The actions build the series in the reader context; the
 * validation runs when the end of the input is reached. */
%define api.prefix {anglefile_yy}
%define api.pure full
%define parse.trace
%define parse.error custom
%define parse.lac full
%parse-param {AnglefileParseCtx *c}
%lex-param {AnglefileParseCtx *c}

%code requires {
#include "y7/anglefile.h"
}

%code provides {
/* What the parser would take where the scanner now stands ("expected a
 * name"), for the scanner's message about a character that is no token; NULL
 * outside a parse. The text stays valid until the next call. */
const char *AnglefileExpectedNote(void) __attribute__((visibility("hidden")));
}

%code {
#include <stdio.h>
#include <string.h>

#include "numbernote.h"

/* The tokens handed out, for what a syntax error at a name written right
 * after a number (0x10) says. */
static NumberGlue anglefile_glue;

/* The parser's stacks while the scanner reads a token, so that a message of
 * the scanner can name what the parser takes there (AnglefileExpectedNote). */
static struct {
  void *states, *lac_base, *lac_stack, *lac_capacity;
} anglefile_waiting;

/* The scanner fills the token part of the semantic value. */
static int anglefile_lex_value(ANGLEFILE_YYSTYPE *value, AnglefileParseCtx *c, void *states, void *lac_base,
                               void *lac_stack, void *lac_capacity) {
  anglefile_waiting.states = states;
  anglefile_waiting.lac_base = lac_base;
  anglefile_waiting.lac_stack = lac_stack;
  anglefile_waiting.lac_capacity = lac_capacity;
  const int token = anglefile_yylex(&value->token, c);
  anglefile_waiting.states = NULL;
  NumberGlueSee(&anglefile_glue, c ? c->parse : NULL, &value->token, token == INTCONST || token == REALCONST,
                token == IDENT);
  return token;
}
#undef yylex
#define yylex(value, c) anglefile_lex_value(value, c, yyssp, yyesa, &yyes, &yyes_capacity)

/* A syntax error, or an exhausted stack, is recorded where the scanner stands;
 * at the end of the input (line 0), just after the last token, so that a file
 * without its END names the line where it stops. */
static void anglefile_record(AnglefileParseCtx *c, const char *note) {
  if (!c || !c->parse) return;
  ParseContext *p = c->parse;
  if (p->line != 0) {
    ParseErrorNote(p, (ParseLoc){p->line, p->column}, E_CORE_SCAN_SYNTAX, note);
  } else if (p->token_line != 0) {
    char text[1100];
    snprintf(text, sizeof text, "unexpected end of input%s%s", note ? ", " : "", note ? note : "");
    ParseErrorNote(p, (ParseLoc){p->token_line, p->token_end}, E_CORE_SCAN_SYNTAX, text);
  }
}

static void anglefile_yyerror(AnglefileParseCtx *c, const char *message) {
  (void)message;
  anglefile_record(c, NULL);
}

}

%union {
  TomoToken token;
  double real;
  uint64_t uintval;
  int64_t intval;
  double vec[3];
}

%token <token> ABERRATION 258 AMPLITUDE 259 ANGLE 260 ASTIGMATISM 261 AXIS 262 AZIMUTH 263
%token <token> CONTRAST 264 CORRECTION 265 DEFOCUS 266 DIVERGENCE 267 ELEVATION 268
%token <token> ENDTOKEN 269 EOFTOKEN 270 FILENAME 271 FOCUS 272 HIGH 273 IDENT 274
%token <token> ILLUMINATION 275 IMAGE 276 INTCONST 277 KILOVOLT 278 MILLIMETER 279
%token <token> MILLIRAD 280 NANOMETER 281 OFFSET 282 ORIENTATION 283 ORIGIN 284
%token <token> PARAMETER 285 PHI 286 PIXEL 287 PSI 288 REALCONST 289 REFERENCE 290
%token <token> ROTATION 291 SCALE 292 SERIES 293 SIZE 294 SPHERICAL 295 SPREAD 296
%token <token> TENSION 297 THETA 298 TILT 299 VOLT 300 WAVELENGTH 301
%token <token> '[' ']'

%type <real> realconst arc length tension
%type <uintval> uintconst
%type <intval> intconst fileoffs
%type <vec> real2 real3

%initial-action {
  memset(&$$, 0, sizeof $$);
  NumberGlueStart(&anglefile_glue);
  AnglefileLexInit(c);
  anglefile_yydebug = 0;
}

%%

start
  : TILT SERIES IDENT
      { if (AnglefileParseInit(c, $3.text) != 0) YYABORT; }
    paramlist sectionlist ENDTOKEN
      { AnglefileParseEnd(c, &$7); }
    EOFTOKEN
      { if (AnglefileParseCommit(c) != 0) YYABORT; YYACCEPT; }
  ;

paramlist
  : %empty
  | paramlist PARAMETER paramdef
  ;

paramdef
  : param
  | paramdef param
  ;

param
  : PSI realconst                   { AnglefileParseStoreParam(c, 31, &$1, &$2); }
  | THETA realconst                 { AnglefileParseStoreParam(c, 32, &$1, &$2); }
  | PHI realconst                   { AnglefileParseStoreParam(c, 33, &$1, &$2); }
  | ORIGIN '[' real3 ']'            { AnglefileParseStoreParam(c, 34, &$1, $3); }
  | SPHERICAL ABERRATION length     { AnglefileParseStoreParam(c, 41, &$1, &$3); }
  | HIGH TENSION tension            { AnglefileParseStoreParam(c, 42, &$1, &$3); }
  | WAVELENGTH length               { AnglefileParseStoreParam(c, 43, &$1, &$2); }
  | ILLUMINATION DIVERGENCE arc     { AnglefileParseStoreParam(c, 44, &$1, &$3); }
  | FOCUS SPREAD length             { AnglefileParseStoreParam(c, 45, &$1, &$3); }
  | PIXEL SIZE length               { AnglefileParseStoreParam(c, 51, &$1, &$3); }
  ;

sectionlist
  : section
  | sectionlist section
  ;

section
  : axislist orientsectionlist
  | axislist imagesectionlist
  ;

axislist
  : AXIS axisdef
  | axislist AXIS axisdef
  ;

axisdef
  : axis
  | axisdef axis
  ;

axis
  : TILT AZIMUTH realconst          { AnglefileParseStoreAxis(c, 11, &$1, $3); }
  | TILT ELEVATION realconst        { AnglefileParseStoreAxis(c, 12, &$1, $3); }
  | TILT OFFSET realconst           { AnglefileParseStoreAxis(c, 13, &$1, $3); }
  ;

orientsectionlist
  : orientsection
  | orientsectionlist orientsection
  ;

orientsection
  : orientlist imagelist
  ;

orientlist
  : ORIENTATION orientdef
  | orientlist ORIENTATION orientdef
  ;

orientdef
  : orient
  | orientdef orient
  ;

orient
  : PSI realconst                   { AnglefileParseStoreOrient(c, 21, &$1, $2); }
  | THETA realconst                 { AnglefileParseStoreOrient(c, 22, &$1, $2); }
  | PHI realconst                   { AnglefileParseStoreOrient(c, 23, &$1, $2); }
  ;

imagesectionlist
  : imagelist
  | imagelist orientsectionlist
  ;

imagelist
  : image
  | imagelist image
  ;

image
  : IMAGE uintconst                 { AnglefileParseImage(c, &$1, $2); }
    imageparamdef
  ;

imageparamdef
  : %empty
  | imageparamdef imageparam
  ;

imageparam
  : FILENAME IDENT                  { AnglefileParseStoreFile(c, &$1, &$2); }
    fileoffs                        { AnglefileParseStoreFileOffs(c, &$1, $4); }
  | TILT ANGLE realconst            { AnglefileParseStoreImage(c, 1, &$1, &$3, NULL); }
  | ROTATION realconst              { AnglefileParseStoreImage(c, 2, &$1, &$2, NULL); }
  | CORRECTION real3                { AnglefileParseStoreImage(c, 3, &$1, $2, NULL); }
  | SCALE realconst                 { AnglefileParseStoreImage(c, 4, &$1, &$2, NULL); }
  | ORIGIN '[' real2 ']'            { AnglefileParseStoreImage(c, 5, &$1, $3, NULL); }
  | PIXEL SIZE length               { AnglefileParseStoreImage(c, 6, &$1, &$3, NULL); }
  | DEFOCUS length '[' real2 ']'    { AnglefileParseStoreImage(c, 7, &$1, &$2, $4); }
  | ASTIGMATISM real2               { AnglefileParseStoreImage(c, 8, &$1, $2, NULL); }
  | AMPLITUDE CONTRAST realconst    { AnglefileParseStoreImage(c, 9, &$1, &$3, NULL); }
  | REFERENCE IMAGE uintconst
      {
        AnglefileParseImage(c, &$1, $3);
        AnglefileParseStoreImage(c, 10, &$1, NULL, NULL);
      }
  ;

fileoffs
  : %empty                          { $$ = INT64_MAX; }
  | '[' intconst ']'                { $$ = $2; }
  ;

arc
  : realconst MILLIRAD              { $$ = $1 * 0.001; }
  ;

length
  : realconst MILLIMETER            { $$ = $1 * 0.001; }
  | realconst NANOMETER             { $$ = $1 * 1e-9; }
  ;

tension
  : realconst VOLT                  { $$ = $1 * 1; }
  | realconst KILOVOLT              { $$ = $1 * 1000; }
  ;

real2
  : realconst realconst             { $$[0] = $1; $$[1] = $2; $$[2] = 0; }
  ;

real3
  : realconst realconst realconst   { $$[0] = $1; $$[1] = $2; $$[2] = $3; }
  ;

realconst
  : INTCONST                        { $$ = AnglefileParseToReal(c, &$1); }
  | REALCONST                       { $$ = AnglefileParseToReal(c, &$1); }
  ;

uintconst
  : INTCONST                        { $$ = AnglefileParseToUint(c, &$1); }
  ;

intconst
  : INTCONST                        { $$ = AnglefileParseToInt(c, &$1); }
  ;

%%

/* How a token the parser would have taken is named to the user: keywords and
 * units as they are written, the other tokens by what they stand for. */
static const char *anglefile_token_word(yysymbol_kind_t k) {
  switch (k) {
    case YYSYMBOL_ENDTOKEN: return "END";
    case YYSYMBOL_EOFTOKEN: return "the end of the file";
    case YYSYMBOL_FILENAME: return "FILE";
    case YYSYMBOL_IDENT: return "a name";
    case YYSYMBOL_INTCONST: return "a whole number";
    case YYSYMBOL_REALCONST: return "a number";
    case YYSYMBOL_KILOVOLT: return "kV";
    case YYSYMBOL_VOLT: return "V";
    case YYSYMBOL_MILLIMETER: return "mm";
    case YYSYMBOL_NANOMETER: return "nm";
    case YYSYMBOL_MILLIRAD: return "mrad";
    default: break;
  }
  /* Character tokens are named in quotes: '[' and ']'. */
  const char *name = yysymbol_name(k);
  if (strcmp(name, "'['") == 0) return "[";
  if (strcmp(name, "']'") == 0) return "]";
  return name;
}

/* "expected A, B or C": the tokens that the parser takes in ctx, a whole
 * number left out where any number is taken. Empty when there are none. */
static void anglefile_expected(const yypcontext_t *ctx, char *note, size_t size) {
  enum { kMax = 64 };
  yysymbol_kind_t expected[kMax];
  const int n = yypcontext_expected_tokens(ctx, expected, kMax);
  const char *words[kMax];
  int m = 0;
  int with_real = 0;
  for (int i = 0; i < n; ++i) with_real |= expected[i] == YYSYMBOL_REALCONST;
  for (int i = 0; i < n; ++i) {
    /* Where any number is taken, a whole number is one of them. */
    if (!(with_real && expected[i] == YYSYMBOL_INTCONST)) words[m++] = anglefile_token_word(expected[i]);
  }
  note[0] = '\0';
  if (m == 0) return;
  size_t used = (size_t)snprintf(note, size, "expected");
  for (int i = 0; i < m && used < size; ++i) {
    const char *sep = i == 0 ? " " : (i == m - 1 ? " or " : ", ");
    const int w = snprintf(note + used, size - used, "%s%s", sep, words[i]);
    if (w < 0 || (size_t)w >= size - used) break;
    used += (size_t)w;
  }
}

/* The keywords that the parser takes in ctx, as they are written, into words
 * (room for YYNTOKENS + 1), NULL after the last. */
static void anglefile_keywords(const yypcontext_t *ctx, const char **words) {
  yysymbol_kind_t expected[YYNTOKENS];
  const int n = yypcontext_expected_tokens(ctx, expected, YYNTOKENS);
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const char *w = anglefile_token_word(expected[i]);
    int upper = w[0] != '\0';
    for (const char *l = w; *l && upper; ++l) upper = *l >= 'A' && *l <= 'Z';
    if (upper) words[m++] = w;
  }
  words[m] = NULL;
}

/* A syntax error names what the grammar would have taken at that place, so a
 * missing keyword ("AXIS" before the first image) is reported as such. */
static int yyreport_syntax_error(const yypcontext_t *ctx, AnglefileParseCtx *c) {
  char note[1400], glued[256];
  anglefile_expected(ctx, note, sizeof note);
  /* A file that stops where its END would do is most likely without it. */
  if (c && c->parse && c->parse->line == 0) {
    yysymbol_kind_t expected[YYNTOKENS];
    const int n = yypcontext_expected_tokens(ctx, expected, YYNTOKENS);
    for (int i = 0; i < n; ++i)
      if (expected[i] == YYSYMBOL_ENDTOKEN) snprintf(note, sizeof note, "END is missing");
  }
  /* A name written right after a number (0x10): the number was meant. */
  if (NumberGlueHint(&anglefile_glue, glued, sizeof glued) != NULL) {
    if (NumberGlueBehind(&anglefile_glue) && c && c->parse) {
      ParseErrorText(c->parse, anglefile_glue.at, E_CORE_SCAN_SYNTAX, glued, anglefile_glue.line_text);
      return 0;
    }
    const size_t used = strlen(note);
    snprintf(note + used, sizeof note - used, "%s(%s)", used ? " " : "", glued);
  }
  /* A keyword cut short by a letter that only looks like one of the
   * language's (TILT with a Greek iota): that letter is the fault, said as
   * it is at the start of a keyword, with what the parser takes there. */
  if (yypcontext_token(ctx) == YYSYMBOL_IDENT && c && GluedCharSaid(c->parse, note)) return 0;
  /* A keyword written with a digit for a letter (0RIGIN with a digit zero),
   * or a word that begins with a digit where a keyword belongs. */
  if ((yypcontext_token(ctx) == YYSYMBOL_INTCONST || yypcontext_token(ctx) == YYSYMBOL_IDENT) && c) {
    const char *keywords[YYNTOKENS + 1];
    anglefile_keywords(ctx, keywords);
    if (keywords[0] != NULL &&
        DigitWordSaid(c->parse, yypcontext_token(ctx) == YYSYMBOL_INTCONST, keywords, "keyword", note))
      return 0;
  }
  anglefile_record(c, note[0] ? note : NULL);
  return 0;
}

/* A character that is no token is the scanner's to report, while the parser
 * waits for the token: the note is worked out from the parser's stacks as
 * they stand then. */
const char *AnglefileExpectedNote(void) {
  static char note[1024];
  if (!anglefile_waiting.states) return NULL;
  const yypcontext_t ctx = {(yy_state_t *)anglefile_waiting.states, (yy_state_t *)anglefile_waiting.lac_base,
                            (yy_state_t **)anglefile_waiting.lac_stack,
                            (YYPTRDIFF_T *)anglefile_waiting.lac_capacity, YYSYMBOL_YYEMPTY};
  anglefile_expected(&ctx, note, sizeof note);
  return note[0] ? note : NULL;
}
