/* Grammar of the parameter language. Every action evaluates at once through
 * the operations of the recipe module; after the first recorded error the
 * rest of the input is parsed for its syntax only. */
%code requires {
#include "y7/recipe.h"

/* Semantic value of the nonterminal constant. */
typedef struct RecipeConst {
  uint32_t type;
  uint64_t element;
  uint64_t line;
  uint64_t column;
} RecipeConst;
}

%code {
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "numbernote.h"

/* Enters a string value in the set's pool (through the running parse's
 * index): 0, or 0x602 with the offset of the text already there. */
int RecipeStringInsert(Recipe *r, const char *text, uint64_t *offset);
/* Names the statement whose value is read next, for its messages. */
void RecipeStatement(Recipe *r, const TomoToken *name);

static void yyerror(Recipe *r, const char *message);

/* The tokens handed out, for what a syntax error at a name written right
 * after a number (0x10) says. */
static NumberGlue recipe_glue;

static int recipe_lex_value(RECIPE_YYSTYPE *value, Recipe *r) {
  const int token = recipe_yylex(&value->tok, r);
  NumberGlueSee(&recipe_glue, r->parse, &value->tok, token == UINTCONST || token == REALCONST, token == IDENT);
  return token;
}
#undef yylex
#define yylex recipe_lex_value

static ParseLoc recipe_loc(uint64_t line, uint64_t column) {
  ParseLoc loc = {line, column};
  return loc;
}

static RecipeConst recipe_const(uint32_t type, uint64_t element, const TomoToken *t) {
  RecipeConst k = {type, element, t->line, t->column};
  return k;
}

static RecipeVar recipe_scalar(const RecipeConst *k) {
  RecipeVar v;
  memset(&v, 0, sizeof v);
  v.ndim = 0;
  v.count = 1;
  v.dims = 1;
  v.value = k->element;
  v.type = k->type;
  v.line = k->line;
  v.column = k->column;
  v.key = RECIPE_NOKEY;
  return v;
}

/* An unsigned literal takes every value that an unsigned result can have,
 * so that a listed value reads back. */
static RecipeConst recipe_uint_const(Recipe *r, const TomoToken *t) {
  uint64_t element = 0;
  if (StringParseUint64(t->text, NULL, &element, NULL) != 0) {
    ParseErrorNote(r->parse, recipe_loc(t->line, t->column), E_RECIPE_UINT,
                   "value out of range: an integer is 0 to 18446744073709551615, a negative one -9223372036854775808 to -1");
    element = 0;
  }
  return recipe_const(RecipeTypeUint, element, t);
}

/* Where the array constants that are still open began ('{'), innermost
 * last: the end of the input inside one blames that one. */
static struct {
  ParseLoc *at;
  size_t n, room;
} recipe_arrays;

static void recipe_array_open(const TomoToken *brace) {
  if (recipe_arrays.n == recipe_arrays.room) {
    const size_t room = recipe_arrays.room ? 2 * recipe_arrays.room : 16;
    ParseLoc *grown = (ParseLoc *)realloc(recipe_arrays.at, room * sizeof *grown);
    if (grown == NULL) return; /* only a message loses its place */
    recipe_arrays.at = grown;
    recipe_arrays.room = room;
  }
  recipe_arrays.at[recipe_arrays.n++] = recipe_loc(brace->line, brace->column);
}

static void recipe_array_close(void) {
  if (recipe_arrays.n > 0) --recipe_arrays.n;
}

static RecipeConst recipe_real_const(Recipe *r, const TomoToken *t) {
  double element = 0.0;
  if (StringParseReal64(t->text, NULL, &element, NULL) != 0) {
    ParseErrorNote(r->parse, recipe_loc(t->line, t->column), E_RECIPE_REAL, kRealRangeNote);
    element = 0.0;
  }
  uint64_t word;
  memcpy(&word, &element, sizeof word);
  return recipe_const(RecipeTypeReal, word, t);
}

static RecipeConst recipe_string_const(Recipe *r, TomoToken *t) {
  const char *text = t->text;
  if (t->len >= 2 && t->text[t->len - 1] == '"') {
    t->text[t->len - 1] = '\0';
  } else {
    ParseError(r->parse, recipe_loc(t->line, t->column), E_CORE_SCAN_QUOTE);
  }
  if (t->len >= 2) text = t->text + 1;
  uint64_t offset = 0;
  int status = RecipeStringInsert(r, text, &offset);
  if (status != 0 && status != E_CORE_STRTAB_EXISTS) {
    ParseError(r->parse, recipe_loc(t->line, t->column), E_RECIPE);
  }
  return recipe_const(RecipeTypeString, offset, t);
}
}

%define api.pure full
%define api.prefix {recipe_yy}
%define parse.trace
%define parse.error custom
%define parse.lac full
%parse-param {Recipe *r}
%lex-param {Recipe *r}

%union {
  TomoToken tok;
  RecipeConst k;
  RecipeVar var;
}

%token <tok> DIM LEN INV TRN NOT AND OR NEQ LEQ GEQ PRINT TRUE FALSE IDENT REALCONST UINTCONST STRLITERAL
%token <tok> EOFTOKEN
%token <tok> '{' '}' '(' ')' '+' '-' '*' '/' '<' '>' '?' ',' '=' ':'

%type <var> expression mulexpression unaryexpression primaryexpression arrayconstant elementlist
%type <k> constant
%type <tok> start unitlist unit section parameter assignment statement name

%initial-action {
  recipe_yydebug = 0;
  recipe_arrays.n = 0;
  NumberGlueStart(&recipe_glue);
  RecipeLexInit(r);
  if (r->name != NULL && r->name[0] != '\0') {
    uint32_t status = (uint32_t)RecipeInsertString(r, "PREFIX", r->name);
    r->parse->status = status;
    if (status != 0) ExceptionPush(status);
  }
}

%%

start
  : EOFTOKEN { if (r->parse->status != 0) YYABORT; YYACCEPT; }
  | unitlist EOFTOKEN { if (r->parse->status != 0) YYABORT; YYACCEPT; }
  ;

unitlist
  : unit
  | unitlist unit
  ;

unit
  : section
  | parameter
  | assignment
  | statement
  ;

/* The two forms of a section are written apart so that the rules keep
 * their numbers (m1, empty section, m2, section with units). */
m1
  : %empty { RecipePushSection(r, &$<tok>-1, &$<tok>0); }
  ;

section
  : IDENT '{' m1 '}' { RecipePopSection(r, &$2); }
  ;

m2
  : %empty { RecipePushSection(r, &$<tok>-1, &$<tok>0); }
  ;

section
  : IDENT '{' m2 unitlist '}' { RecipePopSection(r, &$2); }
  ;

m3
  : %empty { RecipeStatement(r, &$<tok>-1); RecipePushStk(r, &$<tok>0); }
  ;

parameter
  : name ':' m3 expression { RecipeSetVar(r, &$1, &$2, &$4); RecipePopStk(r, &$2); }
  ;

/* The name that a parameter or variable defines. A word that is a keyword
 * elsewhere is a plain name here (the mask's parameter "inv" is set as
 * "inv: true"); in expressions it stays the keyword. */
name
  : IDENT
  | DIM
  | LEN
  | INV
  | TRN
  | NOT
  | AND
  | OR
  | PRINT
  | TRUE
  | FALSE
  ;

m4
  : %empty { RecipeStatement(r, &$<tok>-1); RecipePushStk(r, &$<tok>0); }
  ;

assignment
  : name '=' m4 expression { RecipeSetVar(r, &$1, &$2, &$4); RecipePopStk(r, &$2); }
  ;

statement
  : PRINT IDENT {
      RecipeVar v = RecipeGetVar(r, &$2);
      int status = RecipePrintVar(r, &v, NULL, NULL);
      if (status != 0) ParseError(r->parse, recipe_loc($1.line, $1.column), (uint32_t)status);
    }
  ;

expression
  : mulexpression
  | expression '+' mulexpression { $$ = RecipeBinOp(r, &$1, &$2, &$3); }
  | expression '-' mulexpression { $$ = RecipeBinOp(r, &$1, &$2, &$3); }
  ;

mulexpression
  : unaryexpression
  | mulexpression '*' unaryexpression { $$ = RecipeMulOp(r, &$1, &$3); }
  | mulexpression '/' unaryexpression {
      if ($1.ndim != 0 && $3.ndim != 0) {
        ParseError(r->parse, recipe_loc($3.line, $3.column), E_RECIPE_DIM);
        $$ = $1;
        $$.type = RecipeTypeUndef;
      } else {
        $$ = RecipeBinOp(r, &$1, &$2, &$3);
      }
    }
  ;

unaryexpression
  : primaryexpression
  | '+' unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  | '-' unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  | TRN unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  | INV unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  | DIM unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  | LEN unaryexpression { $$ = RecipeUnOp(r, &$1, &$2); }
  ;

primaryexpression
  : IDENT { $$ = RecipeGetVar(r, &$1); }
  | constant { $$ = recipe_scalar(&$1); }
  | arrayconstant
  | '(' expression ')' { $$ = $2; $$.line = $1.line; $$.column = $1.column; }
  ;

constant
  : FALSE { $$ = recipe_const(RecipeTypeBool, 0, &$1); }
  | TRUE { $$ = recipe_const(RecipeTypeBool, 1, &$1); }
  | UINTCONST { $$ = recipe_uint_const(r, &$1); }
  | REALCONST { $$ = recipe_real_const(r, &$1); }
  | STRLITERAL { $$ = recipe_string_const(r, &$1); }
  ;

m5
  : %empty { RecipePushStk(r, &$<tok>0); recipe_array_open(&$<tok>0); }
  ;

arrayconstant
  : '{' m5 elementlist '}' { $$ = RecipeGetArray(r, &$1); RecipePopStk(r, &$4); recipe_array_close(); }
  ;

elementlist
  : expression { RecipeElement(r, &$1); }
  | elementlist ',' expression { RecipeElement(r, &$3); }
  ;

%%

/* How a token that the parser would have taken is named to the user. */
static const char *recipe_token_word(yysymbol_kind_t k) {
  switch (k) {
    case YYSYMBOL_IDENT: return "a name";
    case YYSYMBOL_UINTCONST:
    case YYSYMBOL_REALCONST: return "a number";
    case YYSYMBOL_STRLITERAL: return "a string";
    case YYSYMBOL_EOFTOKEN: return "the end of the file";
    default: return yysymbol_name(k);
  }
}

/* Whether k is the character token written c. */
static int recipe_char(yysymbol_kind_t k, char c) {
  const char *name = yysymbol_name(k);
  return name[0] == '\'' && name[1] == c && name[2] == '\'' && name[3] == '\0';
}

/* Tokens that a larger word of the list stands for: every start of a value
 * where a value is taken, the keywords where a name is. */
static int recipe_value_start(yysymbol_kind_t k) {
  switch (k) {
    case YYSYMBOL_IDENT: case YYSYMBOL_UINTCONST: case YYSYMBOL_REALCONST: case YYSYMBOL_STRLITERAL:
    case YYSYMBOL_TRUE: case YYSYMBOL_FALSE: case YYSYMBOL_DIM: case YYSYMBOL_LEN: case YYSYMBOL_INV:
    case YYSYMBOL_TRN:
      return 1;
    default:
      return recipe_char(k, '{') || recipe_char(k, '(') || recipe_char(k, '+') || recipe_char(k, '-');
  }
}

static int recipe_keyword(yysymbol_kind_t k) {
  return k >= YYSYMBOL_DIM && k <= YYSYMBOL_FALSE && k != YYSYMBOL_NEQ && k != YYSYMBOL_LEQ && k != YYSYMBOL_GEQ;
}

/* "expected A, B or C": what the parser takes in ctx, a value standing for
 * everything a value may begin with, and a name for the keywords that may be
 * names. Empty when there is nothing. */
static void recipe_expected(const yypcontext_t *ctx, char *note, size_t size) {
  enum { kMax = 64 };
  yysymbol_kind_t expected[kMax];
  const int n = yypcontext_expected_tokens(ctx, expected, kMax);
  int value = 0, name = 0, number = 0;
  for (int i = 0; i < n; ++i) {
    value |= expected[i] == YYSYMBOL_UINTCONST;
    name |= expected[i] == YYSYMBOL_IDENT;
  }
  /* A value first, then the operators and other characters, then the
   * words. */
  const char *words[kMax + 1];
  int m = 0;
  if (value) words[m++] = "a value";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      const yysymbol_kind_t k = expected[i];
      if ((yysymbol_name(k)[0] == '\'') != (pass == 0)) continue;
      if (value && recipe_value_start(k)) continue;
      if (name && recipe_keyword(k)) continue;
      if (k == YYSYMBOL_UINTCONST || k == YYSYMBOL_REALCONST) {
        if (number++) continue;
      }
      words[m++] = recipe_token_word(k);
    }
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

/* The end of the input inside an array or a section blames the innermost
 * one, where its '{' stands; inside a statement, the place after the last
 * token. */
static void recipe_end_error(Recipe *r, const char *expected) {
  ParseContext *c = r->parse;
  if (recipe_arrays.n > 0) {
    const ParseLoc at = recipe_arrays.at[recipe_arrays.n - 1];
    ParseErrorNote(c, at, E_CORE_SCAN_SYNTAX, "unexpected end of input: the array opened here has no closing '}'");
  } else if (r->nopen > 0) {
    /* Show the line of the innermost unclosed "{". */
    const RecipeOpenSection *open = &r->open[r->nopen - 1];
    ParseErrorText(c, recipe_loc(open->line, open->column), E_RECIPE_OPSEC, NULL, open->text);
  } else {
    char note[1400], glued[256];
    const char *hint = NumberGlueHint(&recipe_glue, glued, sizeof glued);
    snprintf(note, sizeof note, "unexpected end of input%s%s%s%s%s", expected[0] ? ", " : "", expected,
             hint ? " (" : "", hint ? hint : "", hint ? ")" : "");
    ParseErrorNote(c, recipe_loc(c->token_line, c->token_end), E_CORE_SCAN_SYNTAX, note);
  }
}

/* Whether the parser takes a name in ctx. */
static int recipe_takes_name(const yypcontext_t *ctx) {
  yysymbol_kind_t expected[YYNTOKENS];
  const int n = yypcontext_expected_tokens(ctx, expected, YYNTOKENS);
  for (int i = 0; i < n; ++i)
    if (expected[i] == YYSYMBOL_IDENT) return 1;
  return 0;
}

/* A syntax error names what the grammar would have taken at that place. */
static int yyreport_syntax_error(const yypcontext_t *ctx, Recipe *r) {
  char expected[1024], note[1400], glued[256];
  recipe_expected(ctx, expected, sizeof expected);
  ParseContext *c = r->parse;
  if (c->line == 0) {
    recipe_end_error(r, expected);
    return 0;
  }
  const char *hint = "";
  const yysymbol_kind_t token = yypcontext_token(ctx);
  /* Values separated by commas outside braces: the array's braces are missing. */
  if (recipe_char(token, ',') && strstr(expected, "','") == NULL)
    hint = " (an array is written in braces: {1, 2, 3})";
  /* Words that the language keeps but gives no meaning. */
  if (token == YYSYMBOL_NOT || token == YYSYMBOL_AND || token == YYSYMBOL_OR || token == YYSYMBOL_NEQ ||
      token == YYSYMBOL_LEQ || token == YYSYMBOL_GEQ)
    hint = " (not, and, or, <>, <= and >= are reserved: the language has no such operators)";
  /* A name written right after a number (0x10): the number was meant. When
   * the grammar took that name as the start of a statement, the parse stops
   * only at the token after it, maybe lines later: the number is the fault. */
  char number[300];
  if (NumberGlueHint(&recipe_glue, glued, sizeof glued) != NULL) {
    if (NumberGlueBehind(&recipe_glue)) {
      ParseErrorText(c, recipe_glue.at, E_CORE_SCAN_SYNTAX, glued, recipe_glue.line_text);
      return 0;
    }
    snprintf(number, sizeof number, " (%s)", glued);
    hint = number;
  }
  /* A name cut short by a letter that only looks like one of the language's
   * (a Greek omicron in "mode"): that letter is the fault. */
  if (token == YYSYMBOL_IDENT && GluedCharSaid(c, NULL)) return 0;
  snprintf(note, sizeof note, "%s%s", expected, hint);
  /* A name written with a digit first (0utbase) where a name belongs. */
  if (token == YYSYMBOL_UINTCONST && recipe_takes_name(ctx) && DigitWordSaid(c, 1, NULL, "name", note)) return 0;
  ParseErrorNote(c, recipe_loc(c->line, c->column), E_CORE_SCAN_SYNTAX, note[0] ? note : NULL);
  return 0;
}

/* Stack exhaustion: the parse ends where the scanner stands. */
static void yyerror(Recipe *r, const char *message) {
  (void)message;
  ParseContext *c = r->parse;
  if (c->line != 0) {
    ParseError(c, recipe_loc(c->line, c->column), E_CORE_SCAN_SYNTAX);
  } else {
    recipe_end_error(r, "");
  }
}
