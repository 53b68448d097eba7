/* The error stack, module descriptors and program start-up. */
#ifndef Y7_EXCEPTION_H
#define Y7_EXCEPTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core codes. */
enum {
  E_CORE_BASE = 0x100,
  E_CORE_ARG = 0x108,        /* missing or invalid argument */
  E_CORE_MEM = 0x109,        /* out of memory */
  E_CORE_OVERFLOW = 0x10a,   /* size or offset overflow */
  E_CORE_OPEN = 0x10b,       /* file cannot be opened */
  E_CORE_NOTFOUND = 0x10c,   /* file not found */
  E_CORE_WRITE = 0x10d,      /* write failure */
  E_CORE_FILE = 0x10e,       /* other file operation failure (size, truncate, allocate, close) */
  E_CORE_READ = 0x10f,       /* read failure */
  E_CORE_EOF = 0x110,        /* end of file */
  E_CORE_MAP = 0x111,        /* mapping failure */
  E_CORE_NOTPOSSIBLE = 0x116,
  E_CORE_TEXT = 0x117,       /* the pushed pieces are the whole message */
  E_CORE_VALUE = 0x119,      /* value text not readable */
  E_CORE_MAT_SINGULAR = 0x201,
  E_CORE_MAT_NOTROT = 0x202,
  E_CORE_TRANSF_SINGULAR = 0x301,
  E_CORE_PARSE_RANGE = 0x401,
  E_CORE_PARSE_NONE = 0x402,
  E_CORE_PARSE_FORMAT = 0x403,
  E_CORE_STRTAB_NOTFOUND = 0x601,
  E_CORE_STRTAB_EXISTS = 0x602,
  E_CORE_SCAN_QUOTE = 0xb04,
  E_CORE_SCAN_CHAR = 0xb05,
  E_CORE_SCAN_CTRL = 0xb06,
  E_CORE_SCAN_SYNTAX = 0xb07,
  E_CORE_SCAN_COMMENT = 0xb08 /* comment still open at the end of the input */
};

/* One row of a module's error table: row i of a table registered with first
 * names code first + i. */
typedef struct ExceptionRow {
  const char *name;
  const char *message;
} ExceptionRow;

/* Registers rows for the codes [first, end). The same table again gives 0,
 * an overlap with another table 0x116, no rows or end <= first 0x108;
 * nothing is pushed. */
uint32_t ExceptionRegister(const ExceptionRow *rows, uint32_t first, uint32_t end);

/* Pushes code with its table message and returns code; 0 pushes nothing. */
uint32_t ExceptionPush(uint32_t code);
/* Pushes code with the pieces (ending with NULL) appended to its message. */
uint32_t ExceptionPushMsg(uint32_t code, ...) __attribute__((sentinel));
/* Appends text to the top entry; with no entry pushes 0x117 with the text. */
uint32_t ExceptionAppend(const char *text);
/* The number of pending entries; with ExceptionAppendFrom, the entries pushed
 * after a point (a reader's, one for each bad parameter) get a common text. */
uint64_t ExceptionCount(void);
/* Appends text to every entry from index on (0: the oldest); returns the
 * number of entries it was appended to. */
uint64_t ExceptionAppendFrom(uint64_t index, const char *text);
/* Removes the top entry and returns its code (0 when empty). */
uint32_t ExceptionPop(void);
/* which = 1: the most recent entry's code; 0: the oldest; 0 when empty. */
uint32_t ExceptionGet(int which);
/* Drops every entry unprinted. */
void ExceptionClear(void);
/* Delivers every pending entry, oldest first, to the hook or to stderr as
 * "<Main>: <message>\n", then clears them. */
uint32_t ExceptionReport(void *data);
typedef void (*ExceptionReportHook)(uint32_t code, uint64_t index, const char *message, void *data);
void ExceptionReportRegister(ExceptionReportHook hook);

/* Module descriptor: seven words. */
typedef struct ModuleDescriptor {
  const char *name;
  const char *version;    /* "2.4.nnnn" */
  const char *notice;
  const char *builddate;  /* twelve digits, year to minute */
  int (*init)(void *arg);
  void *reserved1;
  void *reserved2;
} ModuleDescriptor;

/* One node of a program's module chain (dependents first, BaseModule last). */
typedef struct CoreModuleNode {
  void *reserved;
  const struct CoreModuleNode *next;
  const ModuleDescriptor *desc;
  uint64_t reserved2;
} CoreModuleNode;

/* The suite's notice text, shared by every module descriptor. */
extern const char CoreNotice[];

/* Program data: argv and the address of argc (set by every program before
 * CorePreinit), and the program's name (set by CorePreinit and CoreInit). */
extern char **CoreArgv;
extern int *CoreArgc;
extern char *Main;

int CorePreinit(const char *program, const char *version, const char *notice, const char *buildtag);
int CoreInit(const char *program, const CoreModuleNode *chain, int (*callback)(void **record),
             uint64_t reserved, void **record);
int CoreRegister(const char *name, const char *version, const char *notice,
                 int (*init)(void **slot), uint64_t reserved, void **slot);
int CoreRegisterAfter(const char *name, const char *version, const char *notice,
                      int (*make)(void **obj), int (*release)(void *obj), void **slot);
void CoreRegisterSetStatus(uint32_t code);
int ModuleRegister(const ModuleDescriptor *desc);
/* NUL-terminated "<program> <version>" within room bytes; returns dst. */
char *CoreCopyVersion(uint64_t room, char *dst);

/* Core module descriptors. */
extern const ModuleDescriptor BaseModule, StringParseModule, StringFormatModule, StringTableModule,
    StringsModule, MatModule, TransfModule, ParseModule, ThreadModule;

#ifdef __cplusplus
}
#endif
#endif
