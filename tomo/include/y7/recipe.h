/* Parameter sets: the parameter language (scanner, parser, evaluation),
 * dotted section names, listing, text values, programmatic writes, typed
 * readers and the section cursor of liby7recon's module "recipe". */
#ifndef Y7_RECIPE_H
#define Y7_RECIPE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "y7/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of module "recipe". */
enum {
  E_RECIPE = 0x2000200,        /* internal error (recipe) */
  E_RECIPE_OPSEC = 0x2000201,  /* section has no closing brace */
  E_RECIPE_UNSEC = 0x2000202,  /* undefined section */
  E_RECIPE_UNDEF = 0x2000203,  /* undefined parameter */
  E_RECIPE_UINT = 0x2000204,   /* integer conversion error */
  E_RECIPE_REAL = 0x2000205,   /* floating point conversion error */
  E_RECIPE_IDENT = 0x2000206,  /* undefined identifier */
  E_RECIPE_EXISTS = 0x2000207, /* identifier already defined */
  E_RECIPE_OPERAT = 0x2000208, /* invalid operator */
  E_RECIPE_OPER = 0x2000209,   /* invalid operand */
  E_RECIPE_TYPE = 0x200020a,   /* incompatible data types */
  E_RECIPE_DAT = 0x200020b,    /* invalid data type */
  E_RECIPE_DIM = 0x200020c,    /* invalid dimension */
  E_RECIPE_LEN = 0x200020d,    /* incompatible array size */
  E_RECIPE_MAT = 0x200020e,    /* invalid matrix size */
  E_RECIPE_SEL = 0x200020f,    /* invalid selection */
  E_RECIPE_DIVZERO = 0x2000210, /* integer division by zero */
  E_RECIPE_NEG = 0x2000211,     /* a negative value where an unsigned one is read */
  E_RECIPE_MAXCODE = 0x2000212
};

/* Value type codes. */
typedef uint32_t RecipeType;
enum {
  RecipeTypeUndef = 0,
  RecipeTypeUint = 1,   /* uint64 */
  RecipeTypeInt = 2,    /* int64 */
  RecipeTypeReal = 3,   /* IEEE double, stored by its bits */
  RecipeTypeBool = 4,   /* low byte 0 or 1 */
  RecipeTypeString = 5  /* byte offset of the text in the string pool */
};

/* A token of the two scanners of liby7recon. text is NUL-terminated; the
 * parameter scanner keeps variable texts (names, literals) alive for the whole
 * parse and points operators and keywords at constant texts. */
typedef struct TomoToken {
  char *text;
  uint64_t len;
  uint64_t line;
  uint64_t column;   /* from 1 */
} TomoToken;

/* A value: the semantic value of the parser, the result of every expression
 * operation and a named record of a parameter set. */
typedef struct RecipeVar {
  uint64_t ndim;       /* 0 scalar, 1 vector, 2 matrix, ... */
  uint64_t count;      /* number of elements */
  uint64_t dims;       /* ndim 1: the length; ndim >= 2: word index of the ndim sizes (x first) */
  uint64_t value;      /* ndim 0: the element word; else word index of the first element */
  uint32_t type;       /* RecipeType */
  uint64_t line;
  uint64_t column;
  uint64_t key;        /* offset of the full name in idents; all ones: unnamed */
  uint8_t dims_in_tmp;
  uint8_t values_in_tmp;
  uint8_t is_param;
} RecipeVar;

/* Value-stack mark of a statement or an array constant (parse time). */
typedef struct RecipeMark {
  uint64_t ndim;     /* element ndim, all ones until the first element */
  uint32_t type;     /* combined element type */
  uint64_t ntmp;
  uint64_t nelems;
} RecipeMark;

/* A section whose "{" has been read and whose "}" has not (parse time). */
typedef struct RecipeOpenSection {
  char *text;        /* the source line holding the "{", or NULL: one copy per line, shared by the
                        sections opened on it and kept by the parse until it ends (not owned) */
  uint64_t length;
  uint64_t line;
  uint64_t column;
} RecipeOpenSection;

/* A parameter set. */
typedef struct Recipe {
  char *name;                /* base name of the file up to its first "."; NULL for stdin */
  StringTable *sections;     /* full dotted path of every section */
  StringTable *idents;       /* full dotted name of every variable and parameter */
  StringTable *strings;      /* pool of string values */
  char *path;                /* current section path */
  RecipeVar *vars;
  uint64_t nvars;
  uint64_t *values;
  uint64_t nvalues;
  uint64_t *tmp;
  uint64_t ntmp;
  RecipeVar *elems;
  uint64_t nelems;
  RecipeMark *marks;
  uint64_t nmarks;
  RecipeOpenSection *open;
  uint64_t nopen;
  ParseContext *parse;       /* the running parse, NULL at all other times */
  uint8_t log;               /* echo successful typed reads to the message log */
} Recipe;

#define RECIPE_NOKEY UINT64_MAX

/* Module descriptor and its hook. */
extern const ModuleDescriptor RecipeModule;
int RecipeModuleInit(void *arg);

/* Parameter sets, names and listing. */
Recipe *RecipeParse(const char *path);
void RecipeDestroy(Recipe *r);
Recipe *RecipeDup(const Recipe *r);
char *RecipeGetPrfx(const Recipe *r);
void RecipeSetLog(Recipe *r);
void RecipeClearLog(Recipe *r);
RecipeVar *RecipeLookupVar(const Recipe *r, uint64_t key);
int RecipeLookupIdent(const Recipe *r, const char *name, uint64_t len, bool exact, uint64_t *key);
int RecipeLookup(const Recipe *r, const char *name, RecipeVar **var);
int RecipeInsertIdent(Recipe *r, const char *name, uint64_t len, uint64_t *key);
int RecipeInsertString(Recipe *r, const char *name, const char *text);
char *RecipeAppend(const char *path, const char *name, uint64_t len);
int RecipeExtend(Recipe *r, const char *name, uint64_t len);
void RecipeRemove(char *path);
int RecipePrintVar(const Recipe *r, const RecipeVar *v, const char *prefix, FILE *f);
int RecipeList(const Recipe *r, const char *name, const char *prefix, FILE *f);
int RecipeDumpVar(const Recipe *r);
char *RecipeGetValue(const Recipe *r, const char *name);

/* Scanner and parser. */
void RecipeLexInit(Recipe *r);
int recipe_yylex(TomoToken *value, Recipe *r);
int recipe_yywrap(void);
int recipe_yyparse(Recipe *r);
void recipe_yy_fatal_error(const char *message) __attribute__((noreturn));
extern int recipe_yydebug;

/* Expression evaluation, driven by the parser. */
void RecipePushStk(Recipe *r, const TomoToken *token);
void RecipePopStk(Recipe *r, const TomoToken *token);
uint64_t *RecipeTmpGrow(Recipe *r, uint64_t n, uint64_t *index);
void RecipeElement(Recipe *r, const RecipeVar *element);
RecipeVar RecipeGetArray(Recipe *r, const TomoToken *token);
RecipeVar RecipeBinOp(Recipe *r, const RecipeVar *left, const TomoToken *op, const RecipeVar *right);
RecipeVar RecipeMulOp(Recipe *r, const RecipeVar *left, const RecipeVar *right);
RecipeVar RecipeUnOp(Recipe *r, const TomoToken *op, const RecipeVar *operand);
RecipeVar RecipeGetVar(Recipe *r, const TomoToken *ident);
void RecipeSetVar(Recipe *r, const TomoToken *ident, const TomoToken *op, const RecipeVar *value);
void RecipePushSection(Recipe *r, const TomoToken *ident, const TomoToken *brace);
void RecipePopSection(Recipe *r, const TomoToken *brace);

/* Text values and programmatic writes; nothing is pushed. */
int RecipeParseNumeric(const char *text, int32_t *type, uint64_t **values, int32_t *count);
int RecipeParseType(Recipe *r, const char *text, int32_t type, uint64_t **values, int32_t *count);
int RecipeWrite(Recipe *r, const char *name, int32_t type, uint64_t ndim, const uint64_t *dims,
                const void *values);
int RecipeWriteParam(Recipe *r, const char *name, const char *text);

/* Typed readers of the current section; nothing is pushed. */
int RecipeReadScalarBool(const Recipe *r, const char *name, bool *out);
int RecipeReadScalarCoord(const Recipe *r, const char *name, double *out);
int RecipeReadScalarIndex(const Recipe *r, const char *name, int64_t *out);
int RecipeReadScalarSize(const Recipe *r, const char *name, uint64_t *out);
int RecipeReadScalarString(const Recipe *r, const char *name, char **copy);
int RecipeReadString(const Recipe *r, const char *name, char **copy);
int RecipeReadSelection(const Recipe *r, const char *name, uint64_t **list);
int RecipeReadArrayCoord(const Recipe *r, const char *name, double *dst, uint64_t max, uint64_t *n);
int RecipeReadArrayIndex(const Recipe *r, const char *name, int64_t *dst, uint64_t max, uint64_t *n);
int RecipeReadArraySize(const Recipe *r, const char *name, uint64_t *dst, uint64_t max, uint64_t *n);
int RecipeReadMatn(const Recipe *r, const char *name, double *dst, uint64_t maxn, uint64_t *n);
int RecipeReadMat(const Recipe *r, const char *name, double *dst, const uint64_t max[2], uint64_t dims[2]);
int RecipeReadCoord(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, double **values,
                    uint64_t *count);
int RecipeReadIndex(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, int64_t **values,
                    uint64_t *count);
int RecipeReadSize(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, uint64_t **values,
                   uint64_t *count);
int RecipeReadMeta(const Recipe *r, const char *name, uint64_t *ndim, uint64_t **dims, int32_t *type);

/* Section cursor. */
const char *RecipeSname(const Recipe *r);
int RecipePush(Recipe *r, const char *name, char **path);
int RecipePop(Recipe *r, char **path);
int RecipeSet(Recipe *r, const char *path, char **out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TomoToken) == 32, "TomoToken is four words");
static_assert(sizeof(RecipeVar) == 72, "RecipeVar layout");
static_assert(sizeof(RecipeMark) == 32, "RecipeMark layout");
static_assert(sizeof(RecipeOpenSection) == 32, "RecipeOpenSection layout");
#endif

#endif
