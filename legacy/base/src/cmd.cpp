// Legacy command start-up: program name and version, the module list with its
// init and exit walks, init hooks, the core's own options and the signals.
#include "y7legacy/cmd.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "y7legacy/opt.h"

namespace {

constexpr const char kVersion[] = "1.9.209";
constexpr const char kDate[] = "201103061747";
// Where the second line of a fatal-signal message sends the user.
constexpr const char kBugAddress[] = "y7-bugs@example.org";
// Fixed number shown in the version banner.
constexpr unsigned kBannerTag = 0x0f600100;

// Shared empty text. CmdInit takes an empty name in programDesc to mean that no program has been
// entered yet.
char empty[] = "";

// The program's own node starts the init-hook list; CmdInit fills its
// descriptor.
OldModuleDescriptor programDesc = {empty, empty, empty, empty, nullptr, nullptr};
OldModuleNode programNode = {nullptr, nullptr, &programDesc, nullptr, 0};
OldModuleNode *hookHead = &programNode;

// ModuleExitAll starts here and follows next, which leads back through the nodes initialised
// earlier.
OldModuleNode *lastInitialised = nullptr;
bool exitRegistered = false;
bool baseDone = false;
bool cmdDone = false;
bool signalsInstalled = false;

struct SignalRecord {
  // Volatile because signal handlers change it behind the back of the normal code.
  volatile uint64_t count;
  struct sigaction action;
};
// Indexed by signal number, 1 to 31; slot 0 stays unused.
SignalRecord signals[32];

// A hook node with its own descriptor and a private copy of the name, kept
// for the life of the process.
OldModuleNode *NewHook(const char *name, OldModuleInitFn init, OldModuleExitFn exit) {
  // CmdName is set by CmdInitBase, so hooks are accepted only before start-up.
  if (CmdName || !name || !*name) return nullptr;
  struct Hook {
    OldModuleNode node;
    OldModuleDescriptor desc;
  };
  auto *h = static_cast<Hook *>(std::calloc(1, sizeof(Hook)));
  char *copy = static_cast<char *>(std::malloc(std::strlen(name) + 1));
  if (!h || !copy) {
    std::free(h);
    std::free(copy);
    return nullptr;
  }
  std::strcpy(copy, name);
  // Version, date and notice stay null on purpose: ModuleInitAll fills them from the program's
  // descriptor.
  h->desc = OldModuleDescriptor{copy, nullptr, nullptr, nullptr, init, exit};
  h->node.desc = &h->desc;
  return &h->node;
}

// Async-signal-safe pieces of the termination message.
struct SignalLine {
  char buf[512];
  size_t len = 0;
  void Put(const char *s) {
    while (s && *s && len < sizeof buf) buf[len++] = *s++;
  }
  void PutNumber(int n) {
    char digits[12];
    int k = 0;
    // Negating in unsigned arithmetic also works for the smallest int, whose positive value does
    // not fit an int.
    unsigned v = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < 11);
    if (n < 0) Put("-");
    while (k > 0 && len < sizeof buf) buf[len++] = digits[--k];
  }
  void Write() {
    // write may take only part of the line, so the loop carries on from where it stopped. An error
    // or a zero result ends it, as a handler has nowhere to report to.
    size_t done = 0;
    while (done < len) {
      ssize_t w = ::write(STDERR_FILENO, buf + done, len - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    len = 0;
  }
};

const char *SignalDescription(int sig) {
  switch (sig) {
    case SIGINT: return "(keyboard interrupt)";
    case SIGILL: return "(illegal instruction)";
    case SIGABRT: return "(abort)";
    case SIGBUS: return "(bus error)";
    case SIGFPE: return "(floating point exception)";
    case SIGSEGV: return "(segmentation fault)";
    case SIGPIPE: return "(broken pipe)";
    case SIGXCPU: return "(CPU time limit exceeded)";
    case SIGXFSZ: return "(file size limit exceeded)";
    default: return "";
  }
}

void Count(int sig) {
  if (sig >= 1 && sig <= 31) signals[sig].count = signals[sig].count + 1;
}

void Terminated(int sig) {
  SignalLine line;
  line.Put(CmdName);
  line.Put(": terminated by signal ");
  line.PutNumber(sig);
  line.Put(" ");
  line.Put(SignalDescription(sig));
  line.Put("\n");
  line.Write();
}

// The core's options: none takes a value; err and coredump may also come
// from the environment.
uint64_t versionCount, errCount, coredumpCount;
// The null row ends the table. Y7dimInit clears the three counters, lets OptParseModule run over
// the table and then acts on them.
const OptEntry coreOptions[] = {
    {&versionCount, nullptr, nullptr, nullptr, "[version]"},
    {&errCount, nullptr, nullptr, nullptr, "[err <>]"},
    {&coredumpCount, nullptr, nullptr, nullptr, "[coredump <>]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

[[noreturn]] void Banner() {
  char buffer[128];
  uint64_t room = sizeof buffer;
  CmdVersionString(&room, buffer);
  buffer[sizeof buffer - 1] = '\0';
  std::fprintf(stderr, "%s: Version %s [%08x", CmdName ? CmdName : "", buffer, kBannerTag);
  if (CmdVersionDate && *CmdVersionDate) std::fprintf(stderr, ":%s", CmdVersionDate);
  std::fprintf(stderr, ":%s]\n", CommonVersionStr);
  // A normal exit, so the functions registered with atexit still run.
  std::exit(0);
}

// Leaving through exit lets ErrorReport print the pending errors. It begins with the oldest, so
// the cause comes out rather than the E_INIT added last. Before ErrorInit has run, nothing is
// recorded.
[[noreturn]] void StartFailure() {
  ErrorPush(E_INIT, nullptr, nullptr);
  std::exit(1);
}

}  // namespace

extern "C" {

const char OldNotice[] = "y7 image processing suite for electron tomography";

OldModuleDescriptor Y7dimModuleOld = {"y7dim", kVersion, kDate, OldNotice, Y7dimInit, nullptr};
OldModuleDescriptor ArrayModuleOld = {"array", kVersion, kDate, OldNotice, nullptr, nullptr};
OldModuleDescriptor CoordModuleOld = {"coord", kVersion, kDate, OldNotice, nullptr, nullptr};
OldModuleDescriptor OptModuleOld = {"opt", kVersion, kDate, OldNotice, nullptr, nullptr};
OldModuleDescriptor OptmiscModuleOld = {"optmisc", kVersion, kDate, OldNotice, nullptr, nullptr};
OldModuleDescriptor StringModuleOld = {"string", kVersion, kDate, OldNotice, nullptr, nullptr};

// The last field is the code base by which the error lookup picks a table. This node is on the
// module list from the start, so the general messages are found before any module is initialised.
OldModuleNode Y7dimNode = {nullptr, nullptr, &Y7dimModuleOld, Y7dimErrorTable, 0};
OldModuleNode ArrayOldNode = {nullptr, nullptr, &ArrayModuleOld, ArrayOldErrorTable, E_ARRAY};
OldModuleNode CoordOldNode = {nullptr, nullptr, &CoordModuleOld, CoordOldErrorTable, E_COORD};
OldModuleNode OptOldNode = {nullptr, nullptr, &OptModuleOld, OptOldErrorTable, E_OPT};
OldModuleNode OptmiscOldNode = {nullptr, nullptr, &OptmiscModuleOld, OptmiscOldErrorTable, E_OPTMISC};
OldModuleNode StringOldNode = {nullptr, nullptr, &StringModuleOld, StringOldErrorTable, E_STR};

OldModuleNode *ModuleListHeadIPS = &Y7dimNode;
// The next node to initialise. It moves towards the head and becomes null when no node is waiting.
OldModuleNode *ModuleListTailIPS = &Y7dimNode;

const char *CmdName = nullptr;
const char *CmdVersionName = empty;
const char *CmdVersionStr = empty;
const char *CmdVersionDate = empty;
const char *CmdVersionCopy = empty;
const char *const CommonVersionStr = kVersion;

// Runs the base modules first, then the hooks and the program's own init. A call after success
// returns E_INIT, while any failure on the way ends the process. CmdInitBase must not have been
// called before, because its E_INIT would count as such a failure.
int CmdInit(int *argc, char ***argv, OldModuleNode *modules, const char *name, const char *version,
            const char *date, const char *notice, OldModuleInitFn init, OldModuleExitFn exit) {
  if (cmdDone) return E_INIT;
  if (!name || !*name || *programDesc.name) StartFailure();
  programDesc.name = name;
  if (version) programDesc.version = version;
  if (date) programDesc.date = date;
  if (notice) programDesc.notice = notice;
  programDesc.init = init;
  programDesc.exit = exit;
  CmdVersionName = name;
  if (version) CmdVersionStr = version;
  if (date) CmdVersionDate = date;
  if (notice) CmdVersionCopy = notice;
  if (CmdInitBase(argc, argv, modules) != 0) StartFailure();
  if (ModuleInitAll(argc, argv, hookHead, &programDesc) != 0) StartFailure();
  cmdDone = true;
  return 0;
}

int CmdInitBase(int *argc, char ***argv, OldModuleNode *modules) {
  if (baseDone) return E_INIT;
  const char *arg0 = argv && *argv && (*argv)[0] ? (*argv)[0] : empty;
  const char *slash = std::strrchr(arg0, '/');
  // Points into argv[0] without a copy, so that string must stay in place. "/usr/bin/tool" gives
  // "tool".
  CmdName = slash ? slash + 1 : arg0;
  // The order matters: the error stack must exist before signals and modules can record their
  // failures. It also registers ErrorReport with atexit ahead of ModuleExitAll, and since exit
  // functions run in reverse order, errors from module exits are still reported.
  if (ErrorInit() != 0 || SignalInstall(false) != 0 || ModuleInitAll(argc, argv, modules, nullptr) != 0)
    StartFailure();
  baseDone = true;
  return 0;
}

int CmdInitHookAdd(const char *name, OldModuleInitFn init, OldModuleExitFn exit) {
  OldModuleNode *n = NewHook(name, init, exit);
  if (!n) return E_INITREG;
  // Nodes in front of the program's node are initialised after it, because ModuleInitAll walks
  // from the tail. Hooks added this way run in the order they were added.
  n->next = hookHead;
  hookHead = n;
  return 0;
}

int CmdInitHookAddFirst(const char *name, OldModuleInitFn init, OldModuleExitFn exit) {
  OldModuleNode *n = NewHook(name, init, exit);
  if (!n) return E_INITREG;
  // Placed right behind the program's node, the hook runs before the program's init. Several such
  // hooks still run in the order of their registration.
  n->next = programNode.next;
  programNode.next = n;
  return 0;
}

// Expects nodes linked by next only and sets the prev links that the init walk needs. None of them
// may be on the list already, or the links would form a loop.
void ModuleListPrepend(OldModuleNode *list) {
  if (!list) return;
  OldModuleNode *prev = nullptr;
  OldModuleNode *last = list;
  for (OldModuleNode *n = list; n; n = n->next) {
    n->prev = prev;
    prev = n;
    last = n;
  }
  last->next = ModuleListHeadIPS;
  if (ModuleListHeadIPS) ModuleListHeadIPS->prev = last;
  ModuleListHeadIPS = list;
  // A tail that is still set marks older nodes waiting for their init; they go first, and the walk
  // then reaches the new nodes through prev.
  if (!ModuleListTailIPS) ModuleListTailIPS = last;
}

// Initialises the waiting nodes from tail to head. When an init fails, the tail stays on that node
// and lastInitialised does not include it, so its exit function is not called.
int ModuleInitAll(int *argc, char ***argv, OldModuleNode *list, const OldModuleDescriptor *defaults) {
  if (!exitRegistered) {
    exitRegistered = true;
    std::atexit(ModuleExitAll);
  }
  ModuleListPrepend(list);
  while (OldModuleNode *n = ModuleListTailIPS) {
    OldModuleDescriptor *d = n->desc;
    if (!d) {
      ModuleListTailIPS = n->prev;
      return ErrorPush(E_INTERNAL, nullptr, nullptr);
    }
    if (defaults) {
      if (!d->version) d->version = defaults->version;
      if (!d->date) d->date = defaults->date;
      if (!d->notice) d->notice = defaults->notice;
    }
    if (d->init) {
      const int status = d->init(argc, argv, d);
      if (status != 0) return status;
    }
    lastInitialised = n;
    ModuleListTailIPS = n->prev;
  }
  return 0;
}

// The mark pushed first separates older errors from those of the exit functions. With
// ERROR_MARKNEXT set, the final push removes the mark if nothing followed it. Otherwise it
// replaces the mark by E_ERROR, which then stands as a headline above the exit errors.
void ModuleExitAll(void) {
  ErrorPush(E_MARK, nullptr, nullptr);
  for (OldModuleNode *n = lastInitialised; n; n = n->next)
    if (n->desc && n->desc->exit) n->desc->exit();
  ErrorSetFlags(ERROR_MARKNEXT, ERROR_MARKNEXT);
  ErrorPush(E_ERROR, "errors while exiting...", nullptr);
}

int Y7dimInit(int *argc, char ***argv, OldModuleDescriptor *self) {
  (void)self;
  versionCount = errCount = coredumpCount = 0;
  const int status = OptParseModule(coreOptions, argc, argv ? *argv : nullptr);
  if (status != 0) return status;
  if (coredumpCount) {
    // Puts the fatal signals back to their default action, which can leave a core file where the
    // handlers would just exit.
    const int s = SignalInstall(true);
    if (s != 0) return s;
  }
  if (errCount) ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  // Comes last because Banner does not return; the other options have taken effect by then.
  if (versionCount) Banner();
  return 0;
}

// On return *room counts the bytes from the terminating zero on. Name "abc" and version "1.2" with
// room 128 give "abc-1.2" and 121. With room 7 the zero no longer fits, so the version is dropped,
// leaving "abc" and room 4.
char *CmdVersionString(uint64_t *room, char *buffer) {
  const uint64_t total = room ? *room : 0;
  if (total == 0) return buffer;
  uint64_t left = total;
  size_t len = 0;
  for (const char *p = CmdVersionName; *p && left > 0; ++p, --left) buffer[len++] = *p;
  const bool nameWhole = CmdVersionName[len] == '\0';
  const size_t nameLen = len;
  bool versionCut = false;
  if (nameWhole && left > 0 && *CmdVersionStr) {
    buffer[len++] = '-';
    --left;
    for (const char *p = CmdVersionStr; *p; ++p) {
      if (left == 0) {
        versionCut = true;
        break;
      }
      buffer[len++] = *p;
      --left;
    }
    // The version fits exactly but its zero does not, which counts as cut too.
    if (left == 0) versionCut = true;
  }
  if (versionCut) {
    // No room for the whole version and its zero: keep the name only.
    len = nameLen;
  } else if (left == 0) {
    // The name itself did not fit with its zero: its last character gives way.
    --len;
  }
  buffer[len] = '\0';
  *room = total - len;
  return buffer + len;
}

// Keeps whatever fits instead of dropping a cut version: "abc" and "1.2" with room 6 give "abc-1."
// and room 0. The zero is written only when the whole text fitted and a byte is left, and *room
// does not count it.
char *CmdVersionStringRaw(uint64_t *room, char *buffer) {
  uint64_t left = room ? *room : 0;
  size_t len = 0;
  for (const char *p = CmdVersionName; *p && left > 0; ++p, --left) buffer[len++] = *p;
  bool whole = CmdVersionName[len] == '\0';
  if (whole && left > 0) {
    buffer[len++] = '-';
    --left;
    const char *p = CmdVersionStr;
    for (; *p && left > 0; ++p, --left) buffer[len++] = *p;
    whole = *p == '\0';
  } else {
    whole = false;
  }
  if (whole && left > 0) buffer[len] = '\0';
  if (room) *room = left;
  return buffer + len;
}

int SignalSet(int sig, SignalHandlerFn handler) {
  if (sig < 1 || sig > 31) return ErrorPush(E_SIGNALOLD, nullptr, nullptr);
  SignalRecord &r = signals[sig];
  r.count = 0;
  std::memset(&r.action, 0, sizeof r.action);
  r.action.sa_handler = handler;
  sigemptyset(&r.action.sa_mask);
  // Without SA_RESTART, a blocking system call interrupted by a handler can fail with EINTR.
  r.action.sa_flags = 0;
  if (sigaction(sig, &r.action, nullptr) != 0) return ErrorPush(ErrorFromErrno(), nullptr, nullptr);
  return 0;
}

// The first call sets up everything. Later calls do nothing unless coredump is given, and then
// change the fatal signals alone.
int SignalInstall(bool coredump) {
  if (coredump || !signalsInstalled) {
    static const int kFatal[] = {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS};
    for (int sig : kFatal) {
      SignalHandlerFn h = coredump ? SIG_DFL : sig == SIGABRT ? SignalOldHandlerTerm : SignalOldHandlerBug;
      // E_LAST adds no entry; it returns the code that SignalSet has just pushed.
      if (SignalSet(sig, h) != 0) return ErrorPush(E_LAST, nullptr, nullptr);
    }
  }
  if (!signalsInstalled) {
    static const struct {
      int sig;
      SignalHandlerFn handler;
    } kOthers[] = {{SIGHUP, SIG_IGN},  {SIGPIPE, SIG_IGN}, {SIGALRM, SIG_IGN},
                   {SIGINT, SignalOldHandlerTerm}, {SIGUSR1, SIG_IGN}, {SIGUSR2, SIG_IGN}};
    for (const auto &o : kOthers)
      if (SignalSet(o.sig, o.handler) != 0) return ErrorPush(E_LAST, nullptr, nullptr);
    signalsInstalled = true;
  }
  return 0;
}

// The handlers write with write(2) only: stdio is not safe inside a handler.
void SignalOldHandlerBug(int sig) {
  Count(sig);
  Terminated(sig);
  SignalLine line;
  line.Put(CmdName);
  line.Put(": please send a bug report to ");
  line.Put(kBugAddress);
  line.Put("\n");
  line.Write();
  // _exit skips the atexit functions and the flushing of stdio, neither of which may run inside a
  // handler.
  _exit(1);
}

void SignalOldHandlerTerm(int sig) {
  Count(sig);
  Terminated(sig);
  _exit(1);
}

int SignalInterrupted(void) {
  if (signals[SIGINT].count || signals[SIGQUIT].count) {
    signals[SIGINT].count = 0;
    signals[SIGQUIT].count = 0;
    return 1;
  }
  return 0;
}

int SignalTerminated(void) { return signals[SIGTERM].count ? 1 : 0; }

}  // extern "C"
