/* Legacy option parser: option tables described by pattern strings,
 * parsed from argv and the environment, with value checks, relations between
 * options and a usage text.
 *
 * A table is an array of OptEntry rows ending with a row whose pattern is NULL:
 *
 *   static uint64_t dim, ndim, nb; static double b[3]; static char *name;
 *   static const OptEntry table[] = {
 *     { &ndim, &dim, NULL, NULL, "[ dim [1]  Size[1..3] ]" },
 *     { &nb, b, &dim, NULL, "[ b [..3]  Coord ]" },
 *     { NULL, &name, NULL, NULL, "  ARG String  " },
 *     { NULL, NULL, NULL, NULL, NULL },
 *   };
 *
 * Pattern: [ optional, then "ARG" (positional) or a name; for named
 * rows an environment clause ("<>", "<_name>", "<name>", "*" for the option's
 * own name) and a name separator ("=" or ":"); a count range ([n], [lo..hi],
 * [lo..], [..hi]); "*" square count; "=N" fixed shared dimension; a kind
 * (Switch String Keyword Bool Index Size Offset Coord Float) with "+"
 * positive, "<" or "<=" order and a value range; then "]". */
#ifndef Y7LEGACY_OPT_H
#define Y7LEGACY_OPT_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/error.h"
#include "y7legacy/str.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings, read at every parse. */
extern char OptPrfx;                 /* '-' */
extern const char *OptExtra;         /* characters of names besides letters */
extern const char *OptSepIdentTab;   /* name separators within one argument */
extern const char *OptSepValueTab;   /* value separators, by name separator */
extern char OptSepIdent;             /* forced name separator, 0 = none */
extern char OptSepValue;             /* forced value separator, 0 = none */
extern const char *OptEnvPrfx;       /* "opt" */

/* A relation word; bits below. The first word of a row's list holds in its
 * low byte how many further words follow. */
typedef uint32_t OptRelation;
enum {
  OPT_REL_MORE = 0xff,          /* first word: number of further words */
  OPT_REL_LINK = 0xff00,        /* signed offset in words to the linked word */
  OPT_REL_ONEOF = 0x10000,
  OPT_REL_ALLOF = 0x20000,
  OPT_REL_EXCL = 0x40000,
  OPT_REL_REPORTED = 0x100000,  /* run-time bits, set during a parse */
  OPT_REL_CONFLICT = 0x400000,
  OPT_REL_GIVEN = 0x800000
};

/* One table row. */
typedef struct OptEntry {
  uint64_t *count;        /* values taken (1 for a switch); NULL: private counter */
  void *value;            /* the values; Keyword: the NULL-terminated word list */
  uint64_t *shared;       /* shared dimension; Keyword: the matched index */
  OptRelation *relations; /* the row's relation list, or NULL */
  const char *pattern;
} OptEntry;

/* Value kinds. */
enum {
  OPT_SWITCH = 0,
  OPT_STRING = 1,
  OPT_KEYWORD = 2,
  OPT_BOOL = 3,
  OPT_INDEX = 4,
  OPT_SIZE = 5,
  OPT_OFFSET = 6,
  OPT_COORD = 7,
  OPT_FLOAT = 8
};

/* Pattern flags. */
enum {
  OPT_OPTIONAL = 0x2,
  OPT_ENVPRFX = 0x4,   /* also look up the OptEnvPrfx name */
  OPT_SQUARE = 0x8,
  OPT_POSITIVE = 0x10,
  OPT_RANGE = 0x20,
  OPT_INCREASING = 0x200,
  OPT_EQUAL = 0x400
};

/* One bound of a value range, of the kind's element type. */
typedef union OptBound {
  int64_t i;
  uint64_t u;
  double d;
  float f;
} OptBound;

/* A parsed pattern; name and envname point into the pattern string. */
typedef struct OptSpec {
  uint64_t *count;
  const char *name;
  uint64_t namelen;       /* 0 for a positional row */
  const char *envname;
  uint64_t envlen;
  const char *envcmd;     /* CmdName for the "<>" and "<_...>" clauses, else NULL */
  uint64_t min;
  uint64_t max;           /* all ones (or 0) = unlimited */
  uint64_t dim;           /* fixed dimension, 0 = none */
  uint32_t kind;
  StrValueParser parser;
  OptBound low;
  OptBound high;
  char sepident;
  char sepvalue;
  uint32_t flags;
} OptSpec;

int OptParse(const OptEntry *table, int *argc, char **argv);
int OptParseModule(const OptEntry *table, int *argc, char **argv);
int OptParseOne(const OptEntry *row, uint64_t *count, int *argc, char **arguments);
int OptParseModuleRow(const OptEntry *row, uint64_t *count, int *argc, char **arguments);
int OptSpecParse(const char *pattern, OptSpec *out);
bool OptMatch(int *status, OptSpec *pattern, const OptEntry *row, int *argc, char **at);
int OptValuesArgv(OptSpec *pattern, const OptEntry *row, char **arguments);
int OptValuesString(OptSpec *pattern, const OptEntry *row, const char *text);
bool OptValuesEnv(int *status, OptSpec *pattern, const OptEntry *row);
int OptCheckCount(const OptSpec *pattern, uint64_t *count, uint64_t *shared, bool complete);
int OptCheckValues(const OptSpec *pattern, uint64_t count, const void *values);
uint64_t OptTableReset(const OptEntry *table);
int OptGroupMark(OptRelation *list);
int OptReportConflicts(const OptEntry *table, const uint64_t *counts, const OptEntry *current);
int OptCheckGroups(const OptEntry *table, const uint64_t *counts);
char *OptNameAppend(char *text, const char *separator, const char *pattern);
int OptPushName(int code, const char *name, uint64_t length);
/* Prints the pending errors and the usage text, then exits with status 1;
 * a NULL table answers E_ARGVAL instead. */
int OptUsage(const OptEntry *table);

#ifdef __cplusplus
}
#endif

#endif
