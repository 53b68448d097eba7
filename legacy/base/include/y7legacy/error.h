/* Legacy error stack and messages, and the allocation functions of the legacy
 * base library.
 *
 * A failing function pushes a code (optionally with a text and a file name)
 * and returns what the push answered. Up to eight errors wait on the stack;
 * at process exit ErrorReport turns them into message lines through the
 * error tables of the legacy modules and prints them through ErrorPrintFn.
 *
 * Message templates know the directives %s (the text), %p (the file name),
 * %f (", file " and the file name) and %[ ... %] (a section shown only while
 * the text is still unused). */
#ifndef Y7LEGACY_ERROR_H
#define Y7LEGACY_ERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the legacy core (module "y7dim", code base 0). */
enum {
  E_NONE = 0,
  E_INTERNAL = 1,
  E_GENERIC = 2,
  E_ERROR = 3,
  E_INIT = 4,
  E_INITREG = 5,
  E_ARG = 6,
  E_ARGVAL = 7,
  E_VAL = 8,
  E_VALDEF = 9,
  E_VALNUM = 10,
  E_INTOVFL = 11,
  E_FLTOVFL = 12,
  E_FLTUNFL = 13,
  E_DATATYPE = 14,
  E_DATACVT = 15,
  E_LAST = 16,
  E_MARK = 17,
  E_ERR = 18,
  E_SYS = 19,
  E_Y7 = 20,         /* already held by the current core's stack: never recorded */
  E_INTERRUPT = 21,
  E_EOF = 22,
  E_NOTFOUND = 23,
  E_EXISTS = 24,
  E_ISDIR = 25,
  E_NODIR = 26,
  E_ACCESS = 27,
  E_MEMALLOC = 28,
  E_MODULE = 29,
  E_SIGNALOLD = 30
};

/* Codes of the other legacy modules. */
enum {
  E_ARRAY = 0x80000,
  E_ARRDIM = 0x80001,
  E_ARRDSCR = 0x80002,
  E_ARRTYPE = 0x80003,
  E_ARRFLAGS = 0x80004,
  E_ARRZERO = 0x80005,
  E_ARRBOUNDS = 0x80006,
  E_ARRSUPPORT = 0x80007,
  E_COORD = 0x20000,
  E_MATSING = 0x20001,
  E_OPT = 0x70000,
  E_OPTPARSE = 0x70001,
  E_OPTNONE = 0x70002,
  E_OPTERR = 0x70003,
  E_OPTDUP = 0x70004,
  E_OPTREQ = 0x70005,
  E_OPTCONFL = 0x70006,
  E_OPTARG = 0x70007,
  E_OPTARGNUM = 0x70008,
  E_OPTMISC = 0xf0000,
  E_OPTBOX = 0xf0001,
  E_OPTBOXSIZE = 0xf0002,
  E_STR = 0x40000,
  E_CVT = 0x40001
};

/* The module part of a code. */
#define ERROR_MODULE_MASK 0x7fff0000

/* Flags word bits. */
enum {
  ERROR_RECORD = 0x1,     /* entries are stored only while set */
  ERROR_MARKNEXT = 0x2,   /* mark handling for the next push */
  ERROR_REPORTALL = 0x10  /* the report prints every pending entry */
};

/* One row of a module's error table; only the low 32 bits of code count. A
 * table is in code order, starts with the module's code base and ends with a
 * row whose name is NULL. */
typedef struct ErrorRow {
  int64_t code;
  const char *name;
  const char *message;
} ErrorRow;

/* One pending error; text and file are private copies or NULL. */
typedef struct ErrorEntry {
  int32_t code;
  char *text;
  char *file;
} ErrorEntry;

typedef void (*ErrorPrintFunc)(const char *line);

/* The line printer; the default writes "<CmdName>: <line>\n" to stderr. */
extern ErrorPrintFunc ErrorPrintFn;

/* The error tables of the legacy modules. */
extern const ErrorRow Y7dimErrorTable[];
extern const ErrorRow ArrayOldErrorTable[];
extern const ErrorRow CoordOldErrorTable[];
extern const ErrorRow OptOldErrorTable[];
extern const ErrorRow OptmiscOldErrorTable[];
extern const ErrorRow StringOldErrorTable[];

int ErrorInit(void);
int ErrorPush(int code, const char *text, const char *file);
int ErrorFromErrno(void);
int ErrorFormat(int code, const char *text, const char *file, const char **name, const char **message,
                char **result);
void ErrorPrint(int code, const char *text, const char *file);
void ErrorReport(void);
int ErrorGet(char **text);
uint32_t ErrorGetFlags(void);
uint32_t ErrorSetFlags(uint32_t mask, uint32_t value);
ErrorPrintFunc ErrorSetPrintFn(ErrorPrintFunc fn);
void ErrorDiscard(void);
void ErrorReset(void);

/* n x size bytes, not zeroed; n = 0 gives NULL with status 0. */
void *MemAlloc(int *status, uint64_t n, uint64_t size);
void *MemDup(int *status, const void *src, uint64_t n, uint64_t size);
/* Frees p (NULL is fine) and returns NULL for the caller to store. */
void *MemFree(void *p);
/* E_INTOVFL when a x b does not fit in 64 bits, else 0; pushes nothing. */
int MulOverflow(uint64_t a, uint64_t b);

#ifdef __cplusplus
}
#endif

#endif
