// A small legacy program for the start-up tests: the transform option table
// of the legacy tools, two init hooks and an exit callback. Environment
// variables steer what it does beyond parsing:
//   LEGACYPROBE_FAIL=code      the program's init pushes code (file a.img) and fails
//   LEGACYPROBE_EXITPUSH=code  the exit callback pushes code with the text "exit"
//   LEGACYPROBE_RAISE=signal   after the start the program sends itself signal
//                              (with an error pending that must not be reported)
//   LEGACYPROBE_AGAIN=1        a second CmdInit and a late hook after the start
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "y7legacy/cmd.h"
#include "y7legacy/opt.h"

namespace {

uint64_t dim, ndim, nAinv, nA, nb, nd, ne, nr;
double A[9], b[3], d[3], e[3];
char *names[3];
uint64_t nnames[3];
OptRelation exclusive = OPT_REL_EXCL;

const OptEntry table[] = {
    {&ndim, &dim, nullptr, nullptr, "[ dim [1]  Size[1..3] ]"},
    {&nAinv, nullptr, nullptr, nullptr, "[ Ainv ]"},
    {&nA, A, &dim, &exclusive, "[ A [..9]* Coord ]"},
    {&nb, b, &dim, nullptr, "[ b [..3]  Coord ]"},
    {&nd, d, &dim, &exclusive, "[ d [..3]  Coord ]"},
    {&ne, e, &dim, &exclusive, "[ e [3]=3 Coord ]"},
    {&nr, e, &dim, &exclusive, "[ r [1]=2 Coord ]"},
    {&nnames[0], &names[0], nullptr, nullptr, "  ARG String  "},
    {&nnames[1], &names[1], nullptr, nullptr, "  ARG String  "},
    {&nnames[2], &names[2], nullptr, nullptr, "[ ARG String ]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

int ProgramInit(int *argc, char ***argv, OldModuleDescriptor *) {
  std::printf("init\n");
  if (OptParse(table, argc, *argv) != 0) OptUsage(table);
  if (int code = Env("LEGACYPROBE_FAIL")) return ErrorPush(code, nullptr, "a.img");
  return 0;
}

void ProgramExit() {
  if (int code = Env("LEGACYPROBE_EXITPUSH")) ErrorPush(code, "exit", nullptr);
}

int HookFirst(int *, char ***, OldModuleDescriptor *self) {
  std::printf("first %s %s\n", self->name, self->version);
  return 0;
}

int HookLast(int *, char ***, OldModuleDescriptor *self) {
  std::printf("hook %s %s %s\n", self->name, self->version, self->date);
  return 0;
}

int Late(int *, char ***, OldModuleDescriptor *) {
  std::printf("late hook ran\n");
  return 0;
}

void PrintValues(const char *label, uint64_t n, const double *v) {
  std::printf("%s %llu:", label, static_cast<unsigned long long>(n));
  for (uint64_t i = 0; i < n; ++i) std::printf(" %g", v[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  CmdInitHookAdd("probe_hook", HookLast, nullptr);
  CmdInitHookAddFirst("probe_first", HookFirst, nullptr);
  ArrayOldNode.next = &OptOldNode;
  OptOldNode.next = &StringOldNode;
  OptmiscOldNode.next = &CoordOldNode;
  CoordOldNode.next = &ArrayOldNode;
  if (CmdInit(&argc, &argv, &OptmiscOldNode, "y7legacyprobe", "0.2.2", "201406222048", OldNotice, ProgramInit,
              ProgramExit) != 0)
    return 1;
  std::printf("dim %llu Ainv %llu\n", static_cast<unsigned long long>(dim), static_cast<unsigned long long>(nAinv));
  PrintValues("A", nA, A);
  PrintValues("b", nb, b);
  PrintValues("d", nd, d);
  PrintValues("e", ne, e);
  PrintValues("r", nr, e);
  std::printf("names %s %s %s argc %d\n", names[0] ? names[0] : "-", names[1] ? names[1] : "-",
              names[2] ? names[2] : "-", argc);
  if (Env("LEGACYPROBE_AGAIN")) {
    std::printf("again %d\n", CmdInit(&argc, &argv, nullptr, "other", nullptr, nullptr, nullptr, nullptr, nullptr));
    std::printf("late %d\n", CmdInitHookAdd("late", Late, nullptr));
  }
  if (int sig = Env("LEGACYPROBE_RAISE")) {
    std::fflush(stdout);
    // No core file from the default action.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Fully buffered stderr: a handler that wrote through stdio and then left
    // with _exit would show nothing.
    std::setvbuf(stderr, nullptr, _IOFBF, 4096);
    ErrorPush(E_VAL, "pending", nullptr);
    kill(getpid(), sig);
    std::printf("after signal %d\n", sig);
    ErrorDiscard();
  }
  return 0;
}
