// A small program for the start-up and exit-report tests: each mode sets up
// a situation and ends the process in a particular way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "y7/core.h"

namespace {

// The first argument selects a mode; main then sets up modules and exceptions and ends by return
// or exit, so the run can be judged by its output and exit code. The init hooks and object
// functions print a line when called, which makes their order readable from stdout. Four modes
// share a branch that registers objects before CorePreinit and gives CoreInit a chain of modules;
// the modes after it start from the base module alone.
const ExceptionRow kRows[] = {{"E_PROBE", "internal error (probe)"}, {"E_PROBE_LATE", "registered late"}};

int ProbeInit(void *) {
  printf("hook probe\n");
  // Two rows cover 0x7000 and 0x7001, with 0x7002 as the end, so 0x7001 as used elsewhere here
  // belongs to the second row.
  return static_cast<int>(ExceptionRegister(kRows, 0x7000, 0x7002));
}
int OtherInit(void *) {
  printf("hook other\n");
  return 0;
}
int QueuedInit(void *) {
  printf("hook queued\n");
  return 0;
}
int QueuingInit(void *) {
  printf("hook queuing\n");
  // Static, so that the address given to ModuleRegister stays valid after this hook returns.
  static const ModuleDescriptor queued = {"queued", "2.4.1", CoreNotice, "201511121142", QueuedInit, nullptr, nullptr};
  return ModuleRegister(&queued);
}
int FailingInit(void *) {
  printf("hook failing\n");
  return static_cast<int>(ExceptionPushMsg(E_CORE_TEXT, "module refused", nullptr));
}

const ModuleDescriptor kProbe = {"probe", "2.4.1", CoreNotice, "201511121142", ProbeInit, nullptr, nullptr};
const ModuleDescriptor kOther = {"other", "2.4.1", CoreNotice, "201511121142", OtherInit, nullptr, nullptr};
const ModuleDescriptor kQueuing = {"queuing", "2.4.1", CoreNotice, "201511121142", QueuingInit, nullptr, nullptr};
const ModuleDescriptor kFailing = {"failing", "2.4.1", CoreNotice, "201511121142", FailingInit, nullptr, nullptr};

void *group_slot = nullptr;
void *first_slot = nullptr;
void *second_slot = nullptr;

int GroupInit(void **slot) {
  printf("init group %s\n", slot == &group_slot ? "slot" : "other");
  return 0;
}
int SilentFailInit(void **) {
  printf("init silent failure\n");
  return 0x7001;  // not pushed by the init itself
}
int MakeFirst(void **obj) {
  printf("make first\n");
  *obj = strdup("first");
  return 0;
}
int MakeSecond(void **obj) {
  printf("make second\n");
  *obj = strdup("second");
  return 0;
}
int Release(void *obj) {
  printf("release %s\n", static_cast<char *>(obj));
  fflush(stdout);
  // Pushed at exit: still reported, after the destructors ran.
  ExceptionPushMsg(E_CORE_TEXT, "released ", static_cast<char *>(obj), nullptr);
  // The text is still read by the push above, so the strdup memory from MakeFirst or MakeSecond is
  // freed last.
  free(obj);
  return 0;
}
int Callback(void **record) {
  printf("callback %s\n", record != nullptr ? "record" : "none");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Unbuffered, and set before the first output, so that stdout lines keep their place among those
  // written to stderr.
  setvbuf(stdout, nullptr, _IONBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  CoreArgv = argv;
  CoreArgc = &argc;
  void *record = nullptr;

  if (mode == "main-kept") {
    // The name CorePreinit set stays valid through CoreInit with the same name.
    CorePreinit("keep", "1.0.0", CoreNotice, "abcdef");
    // Keeps the pointer, not a copy, so the printf reads through the old address after CoreInit.
    char *before = Main;
    CoreModuleNode node = {nullptr, nullptr, &BaseModule, 0};
    CoreInit("keep", &node, nullptr, 0, nullptr);
    printf("[%s] [%s]\n", before, Main);
    return 0;
  }
  if (mode == "order" || mode == "fail-init" || mode == "fail-hook" || mode == "set-status") {
    CoreRegisterAfter("probe_src", "1.0.0", CoreNotice, MakeFirst, Release, &first_slot);
    CoreRegister("group", "1.0.0", CoreNotice, GroupInit, 0, &group_slot);
    if (mode == "fail-init") CoreRegister("bad", "1.0.0", CoreNotice, SilentFailInit, 0, nullptr);
    CoreRegisterAfter("probe_dst", "1.0.0", CoreNotice, MakeSecond, Release, &second_slot);
    if (mode == "set-status") CoreRegisterSetStatus(E_CORE_NOTPOSSIBLE);
    CorePreinit("probe", "1.2.3", CoreNotice, "abcdef");
    // Dependents first, the base module last; "other" stands twice.
    CoreModuleNode n4 = {nullptr, nullptr, &BaseModule, 0};
    // Built from the tail up because each node holds the address of the next. Read from n1, the
    // chain is other, probe, queuing (or failing), other, base.
    CoreModuleNode n3 = {nullptr, &n4, &kOther, 0};
    CoreModuleNode n2 = {nullptr, &n3, mode == "fail-hook" ? &kFailing : &kQueuing, 0};
    CoreModuleNode n1b = {nullptr, &n2, &kProbe, 0};
    CoreModuleNode n1 = {nullptr, &n1b, &kOther, 0};
    int st = CoreInit("probe", &n1, Callback, 0, &record);
    // The full status is printed because the exit code keeps only its low byte: 0x7000 returned
    // directly would look like 0, a success.
    printf("status 0x%x\n", st);
    return st == 0 ? 0 : 1;
  }

  CorePreinit("probe", "1.2.3", CoreNotice, "abcdef");
  CoreModuleNode base = {nullptr, nullptr, &BaseModule, 0};
  if (CoreInit("probe", &base, nullptr, 0, nullptr) != 0) return 3;
  if (mode == "pending") {
    // Pushed before its table exists: the text is found at exit.
    ExceptionPushMsg(0x7001, ", pushed early", nullptr);
    ProbeInit(nullptr);
    ExceptionPush(E_CORE_MEM);
    ExceptionPush(0x12345678);
    return 0;
  }
  if (mode == "exit1") {
    ExceptionPushMsg(E_CORE_TEXT, "incorrect arguments", nullptr);
    exit(1);
  }
  if (mode == "exit2") {
    ExceptionPush(E_CORE_READ);
    ExceptionAppend(", input.txt");
    fputs("input in flex scanner failed\n", stderr);
    // Message and exit code 2 are those of a flex scanner's default fatal error, which does not
    // return to its caller.
    exit(2);
  }
  if (mode == "reported") {
    ExceptionPush(E_CORE_EOF);
    ExceptionReport(nullptr);
    // Separates what ExceptionReport wrote from anything written while the process ends.
    fputs("-- after report\n", stderr);
    return 0;
  }
  if (mode == "version") {
    char text[64];
    char small[6];
    printf("[%s] [%s] [%s]\n", CoreCopyVersion(sizeof text, text), CoreCopyVersion(sizeof small, small), Main);
    return 0;
  }
  return 4;
}
