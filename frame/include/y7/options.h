/* The options module: option tables described by pattern strings,
 * their parsing from the command line and the environment, value checks,
 * relations between options, the usage text and option groups.
 *
 * A program declares its options as a table of OptionsEntry rows ended by a
 * row whose description string (field desc) is NULL, e.g.
 *
 *   static uint64_t size_count; static uint64_t size[4];
 *   static char *names[2];
 *   static OptionsEntry table[] = {
 *     { &size_count, size, &OptionsDim, NULL, "[ s [..4] Size  ]" },
 *     { NULL, names, NULL, NULL, "  ARG String  " },
 *     { NULL, names + 1, NULL, NULL, "  ARG String  " },
 *     { NULL, NULL, NULL, NULL, NULL },
 *   };
 *
 * and calls OptionsParse (table) from its option callback inside CoreInit
 * (OptionsUsage (table) on failure). Parses read and compact the argument
 * vector through CoreArgv / CoreArgc of the core.
 *
 * Settings. OptionsPrfx, OptionsSepIdent, OptionsSepValue, OptionsEnvPrfx,
 * OptionsExtra, OptionsSepIdentTab, OptionsSepValueTab and OptionsDim are data
 * of the program. The library supplies them as WEAK definitions holding the
 * default values listed below, so a program that is content with the defaults
 * defines nothing, and a program that wants another setting defines the
 * variable itself at namespace scope (a strong definition, which the linker
 * prefers), e.g. `char OptionsPrfx = '+';` or
 * `char OptionsEnvPrfx[] = "my";`. The arrays are declared without a bound so
 * a program's definition may have any length; the module only reads them up
 * to their NUL. They may also be changed at run time before a parse. */
#ifndef Y7_OPTIONS_H
#define Y7_OPTIONS_H

#include <stdint.h>
#include "y7/exception.h"
#include "y7/strings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the module "options" (table registered by OptionsModuleInit). */
enum {
  E_OPTIONS = 0x20000,         /* "internal error (options)" */
  E_OPTIONS_PARSE = 0x20001,   /* "option parse error" */
  E_OPTIONS_NONE = 0x20002,    /* "unknown command line option" */
  E_OPTIONS_ERR = 0x20003,     /* "invalid command line option" */
  E_OPTIONS_VAL = 0x20004,     /* "illegal option value" */
  E_OPTIONS_NUM = 0x20005,     /* "invalid number of option values" */
  E_OPTIONS_DUP = 0x20006,     /* "duplicate command line option" */
  E_OPTIONS_REQ = 0x20007,     /* "required command line option" */
  E_OPTIONS_CONFL = 0x20008,   /* "conflicting command line options" */
  E_OPTIONS_ARG = 0x20009,     /* "invalid command line argument" */
  E_OPTIONS_ARGNUM = 0x2000a   /* "insufficient number of command line arguments" */
};

/* Relation word (see OptionsRelationBits). A row's relation points at its
 * first word; the low byte of the first word counts the further words. */
typedef int32_t OptionsRelation;
enum OptionsRelationBits {
  OptionsRelCount = 0xff,          /* further words (first word only) */
  OptionsRelOffset = 0xff00,       /* signed offset in words to the linked word */
  OptionsRelOneOf = 0x10000,
  OptionsRelAllOf = 0x20000,
  OptionsRelConflict = 0x40000,
  OptionsRelReported = 0x100000,   /* run-time marks */
  OptionsRelConflSeen = 0x400000,
  OptionsRelGiven = 0x800000
};

/* One row of an option table. */
typedef struct OptionsEntry {
  uint64_t *count;      /* number of values given (1 for a given switch); unchanged when absent; may be NULL */
  void *value;          /* String: char *[]; Bool..Complex: value array; Keyword: NULL-ended char *[]; Switch: NULL */
  void *aux;            /* String/numeric: uint64_t * shared dimension or NULL; Keyword: uint64_t * index */
  int32_t *relation;    /* relation words or NULL; in the terminator: the usage insertion mark */
  const char *desc;     /* the row's description string; NULL ends the table */
} OptionsEntry;

/* Value kinds, by kind number. */
typedef enum OptionsKind {
  OptionsKindSwitch = 0,
  OptionsKindString = 1,
  OptionsKindKeyword = 2,
  OptionsKindBool = 3,
  OptionsKindIndex = 4,
  OptionsKindSize = 5,
  OptionsKindOffset = 6,
  OptionsKindCoord = 7,
  OptionsKindReal = 8,
  OptionsKindComplex = 9
} OptionsKind;

/* Flags of a parsed pattern string. */
enum OptionsSpecFlags {
  OptionsFlagGiven = 0x1,
  OptionsFlagOptional = 0x2,
  OptionsFlagEnvPrfx = 0x4,        /* the OptionsEnvPrfx environment form is allowed */
  OptionsFlagSquare = 0x8,
  OptionsFlagPositive = 0x10,
  OptionsFlagRange = 0x20,
  OptionsFlagOrder = 0x700,
  OptionsFlagDecr = 0x100,         /* strictly decreasing */
  OptionsFlagIncr = 0x200,         /* strictly increasing ("<") */
  OptionsFlagNonIncr = 0x500,
  OptionsFlagNonDecr = 0x600       /* non-decreasing ("<=") */
};

/* Value range of a pattern string: a pair of the kind's type. */
typedef union OptionsRange {
  int64_t i[2];      /* Index, Offset */
  uint64_t u[2];     /* Size */
  double d[2];       /* Coord */
  float f[2];        /* Real */
} OptionsRange;

/* A parsed pattern string. OptionsSpecParse zeroes it first. */
typedef struct OptionsSpec {
  uint64_t *count;        /* set by the parse, not by the grammar */
  uint64_t namelen;       /* 0: positional row */
  const char *name;       /* span of the pattern string, not terminated */
  const char *prefix;     /* group prefix or ""; NULL for positional rows */
  uint64_t envlen;        /* 0: no environment clause */
  const char *env;        /* span of the pattern string */
  const char *envprog;    /* Main when parsed, or NULL */
  uint64_t min;           /* preset 1 */
  uint64_t max;           /* preset all ones; 0 also means unbounded */
  uint64_t dim;           /* fixed dimension ("="), 0 when none */
  uint64_t kind;          /* OptionsKind */
  StringParser parser;    /* element parser; NULL for Switch, String, Keyword */
  OptionsRange range;     /* value range low, high */
  char sepident;          /* identifier separator, 0 when none */
  char sepvalue;          /* value separator, 0 when none */
  uint32_t flags;         /* OptionsSpecFlags */
} OptionsSpec;

/* Parameter of an option group: prefix written between OptionsPrfx and each
 * option name; a count that rows take when their count range contains it. */
typedef struct OptionsGroupParam {
  const char *prefix;
  uint64_t dim;
} OptionsGroupParam;

/* One entry of the module's group table (16 entries). */
typedef struct OptionsGroup {
  const OptionsGroupParam *param;
  const OptionsEntry *table;          /* set to NULL once the usage text wrote it */
  void (*init)(void *data, uint64_t size, void **slot);
  void *(*copy)(void *chained, void *data, uint64_t size, void *old);
  void *data;
  uint64_t size;
  struct OptionsGroup *chained;
  void **slot;
  struct OptionsGroup *self;
} OptionsGroup;

enum { OptionsGroupMax = 16 };

/* Settings (weak defaults in the library; see the top of this header). */
extern char OptionsPrfx;          /* '-' */
extern char OptionsSepIdent;      /* 0 */
extern char OptionsSepValue;      /* 0 */
extern char OptionsEnvPrfx[];     /* "y7" */
extern char OptionsExtra[];       /* "_-0123456789" */
extern char OptionsSepIdentTab[]; /* "=:" */
extern char OptionsSepValueTab[]; /* ",,:;" */
extern uint64_t OptionsDim;       /* 0 */

/* Module descriptor "options" (version "2.4.1373"); list it in the chain. */
extern const ModuleDescriptor OptionsModule;
int OptionsModuleInit(void *arg);

/* Specification strings: 0 or E_OPTIONS_PARSE (pushed). */
int32_t OptionsSpecParse(const char *text, OptionsSpec *out, const OptionsGroupParam *param);

/* Parsing: 0 or the first error code; every code is on the error stack. */
int32_t OptionsParse(const OptionsEntry *table);
int32_t OptionsParseGroup(const OptionsEntry *table, const OptionsGroupParam *param);

/* Relations, error naming and usage text. */
uint64_t OptionsTableReset(const OptionsEntry *table);
int32_t OptionsGroupMark(int32_t *words);
int32_t OptionsReportConflicts(const OptionsEntry *table, const uint64_t *counts, const OptionsEntry *row,
                               const OptionsGroupParam *param);
int32_t OptionsCheckGroups(const OptionsEntry *table, const uint64_t *counts, const OptionsGroupParam *param);
uint32_t OptionsSpecError(uint32_t code, const char *text);
uint32_t OptionsErrorPush(uint32_t code, const OptionsSpec *s);
int32_t OptionsErrorAppend(uint32_t code, const char *joiner, const OptionsEntry *row, const OptionsGroupParam *param);
void OptionsUsageEntry(const OptionsEntry *row, const OptionsGroupParam *param);
/* Writes the pending errors and the usage text to stderr and exits with
 * status 1; a NULL table only pushes 0x108 and returns it. */
int32_t OptionsUsage(const OptionsEntry *table);

/* Option groups. */
OptionsGroup *OptionsGroupNew(const OptionsEntry *table, void (*init)(void *data, uint64_t size, void **slot),
                              void *(*copy)(void *chained, void *data, uint64_t size, void *old), void *data,
                              uint64_t size, const OptionsGroupParam *param);
void OptionsGroupLink(OptionsGroup *g, OptionsGroup *chained, void **slot);
int OptionsGroupRegister(const char *name, const char *version, const char *notice, OptionsGroup *g);
int OptionsGroupInit(void **self);

#ifdef __cplusplus
}
#endif
#endif
