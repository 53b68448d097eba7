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
#include <string.h>

/* Enters a string value in the set's pool (through the running parse's
 * index): 0, or 0x602 with the offset of the text already there. */
int RecipeStringInsert(Recipe *r, const char *text, uint64_t *offset);

static void yyerror(Recipe *r, const char *message);

static int recipe_lex_value(RECIPE_YYSTYPE *value, Recipe *r) { return recipe_yylex(&value->tok, r); }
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

static RecipeConst recipe_uint_const(Recipe *r, const TomoToken *t) {
  int64_t element = 0;
  if (StringParseInt64(t->text, NULL, &element, NULL) != 0) {
    ParseError(r->parse, recipe_loc(t->line, t->column), E_RECIPE_UINT);
    element = 0;
  }
  return recipe_const(RecipeTypeUint, (uint64_t)element, t);
}

static RecipeConst recipe_real_const(Recipe *r, const TomoToken *t) {
  double element = 0.0;
  if (StringParseReal64(t->text, NULL, &element, NULL) != 0) {
    ParseError(r->parse, recipe_loc(t->line, t->column), E_RECIPE_REAL);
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
  : %empty { RecipePushStk(r, &$<tok>0); }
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
  : %empty { RecipePushStk(r, &$<tok>0); }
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
  : %empty { RecipePushStk(r, &$<tok>0); }
  ;

arrayconstant
  : '{' m5 elementlist '}' { $$ = RecipeGetArray(r, &$1); RecipePopStk(r, &$4); }
  ;

elementlist
  : expression { RecipeElement(r, &$1); }
  | elementlist ',' expression { RecipeElement(r, &$3); }
  ;

%%

/* Syntax errors and stack exhaustion. */
static void yyerror(Recipe *r, const char *message) {
  (void)message;
  ParseContext *c = r->parse;
  if (c->line != 0) {
    ParseError(c, recipe_loc(c->line, c->column), E_CORE_SCAN_SYNTAX);
  } else if (r->nopen > 0) {
    /* Show the line of the innermost unclosed "{". */
    const RecipeOpenSection *open = &r->open[r->nopen - 1];
    char *text = c->text;
    uint64_t length = c->length, line = c->line, column = c->column;
    c->text = open->text;
    c->length = open->length;
    c->line = open->line;
    c->column = open->column;
    ParseError(c, recipe_loc(open->line, open->column), E_RECIPE_OPSEC);
    c->text = text;
    c->length = length;
    c->line = line;
    c->column = column;
  }
}
