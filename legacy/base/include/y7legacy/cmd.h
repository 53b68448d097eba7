/* Legacy command start-up: the program name and version, the legacy module
 * list with its init and exit walks, the init hooks of a program, the core's
 * own options (-version, -err, -coredump) and the signal handlers. */
#ifndef Y7LEGACY_CMD_H
#define Y7LEGACY_CMD_H

#include <stdbool.h>
#include <stdint.h>

#include "y7legacy/error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OldModuleDescriptor OldModuleDescriptor;
typedef int (*OldModuleInitFn)(int *argc, char ***argv, OldModuleDescriptor *self);
typedef void (*OldModuleExitFn)(void);

/* One per module and one for the program; version, date and notice may be
 * NULL. */
struct OldModuleDescriptor {
  const char *name;
  const char *version;
  const char *date;
  const char *notice;
  OldModuleInitFn init;
  OldModuleExitFn exit;
};

/* A node of the module list. A program links the nodes of the modules it uses
 * through next and hands the first one to CmdInit; prev is set by the core. */
typedef struct OldModuleNode {
  struct OldModuleNode *prev;
  struct OldModuleNode *next;
  OldModuleDescriptor *desc;
  const ErrorRow *table;
  uint32_t codebase;
} OldModuleNode;

/* The module list: its head, and the next node to initialise (NULL when all
 * are done). Initially the list holds only the core's node. */
extern OldModuleNode *ModuleListHeadIPS;
extern OldModuleNode *ModuleListTailIPS;

/* The legacy modules. The core's node (Y7dimNode) is always in the list. */
extern OldModuleDescriptor Y7dimModuleOld;
extern OldModuleDescriptor ArrayModuleOld;
extern OldModuleDescriptor CoordModuleOld;
extern OldModuleDescriptor OptModuleOld;
extern OldModuleDescriptor OptmiscModuleOld;
extern OldModuleDescriptor StringModuleOld;
extern OldModuleNode Y7dimNode;
extern OldModuleNode ArrayOldNode;
extern OldModuleNode CoordOldNode;
extern OldModuleNode OptOldNode;
extern OldModuleNode OptmiscOldNode;
extern OldModuleNode StringOldNode;

/* The suite's notice text carried by the legacy descriptors. */
extern const char OldNotice[];

/* The program name (argv[0] behind its last "/"; NULL before the start) and
 * the program's version texts ("" until CmdInit sets them). */
extern const char *CmdName;
extern const char *CmdVersionName;
extern const char *CmdVersionStr;
extern const char *CmdVersionDate;
extern const char *CmdVersionCopy;
/* The legacy library's own version. */
extern const char *const CommonVersionStr;

int CmdInit(int *argc, char ***argv, OldModuleNode *modules, const char *name, const char *version,
            const char *date, const char *notice, OldModuleInitFn init, OldModuleExitFn exit);
int CmdInitBase(int *argc, char ***argv, OldModuleNode *modules);
int CmdInitHookAdd(const char *name, OldModuleInitFn init, OldModuleExitFn exit);
int CmdInitHookAddFirst(const char *name, OldModuleInitFn init, OldModuleExitFn exit);

void ModuleListPrepend(OldModuleNode *list);
int ModuleInitAll(int *argc, char ***argv, OldModuleNode *list, const OldModuleDescriptor *defaults);
void ModuleExitAll(void);
int Y7dimInit(int *argc, char ***argv, OldModuleDescriptor *self);

/* "<name>-<version>" into buffer, at most *room characters; *room is reduced
 * by the characters kept. Returns the position of the terminating zero (the
 * buffer itself, untouched, when *room is 0). */
char *CmdVersionString(uint64_t *room, char *buffer);
/* The same text written while room lasts, terminated only when it fits. */
char *CmdVersionStringRaw(uint64_t *room, char *buffer);

typedef void (*SignalHandlerFn)(int signal);
int SignalInstall(bool coredump);
int SignalSet(int signal, SignalHandlerFn handler);
void SignalOldHandlerBug(int signal);
void SignalOldHandlerTerm(int signal);
int SignalInterrupted(void);
int SignalTerminated(void);

#ifdef __cplusplus
}
#endif

#endif
