// Program start-up: the module chain, registered inits and makers, the
// option callback, and the work done once at process end.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "y7/exception.h"

extern "C" {
char **CoreArgv = nullptr;
int *CoreArgc = nullptr;
char *Main = nullptr;
const char CoreNotice[] = "y7 image processing suite for electron tomography";
}

namespace y7::core {
namespace {

struct Init {
  int (*init)(void **slot);
  void **slot;
  bool done;
};

struct After {
  int (*make)(void **obj);
  int (*release)(void *obj);
  void **slot;
  bool made;
};

struct StartState {
  std::recursive_mutex mutex;
  std::string version;  // "<program> <version>"
  uint32_t status = 0;  // recorded by CoreRegisterSetStatus
  std::set<const ModuleDescriptor *> ran;
  std::vector<const ModuleDescriptor *> queued;  // ModuleRegister, in order
  std::vector<Init> inits;
  std::vector<After> afters;
  bool initialised = false;  // CoreInit has passed the module hooks
  bool exit_handler = false;
};

StartState &State() {
  static StartState *s = new StartState;
  return *s;
}

// Main is read by other modules, which may keep the pointer: the same name
// keeps the same text, and a replaced text is kept alive, not freed.
void SetMain(const char *program) {
  if (program == nullptr || (Main != nullptr && strcmp(Main, program) == 0)) return;
  char *copy = strdup(program);
  if (copy == nullptr) return;
  static std::vector<char *> *retired = new std::vector<char *>;
  if (Main != nullptr) retired->push_back(Main);
  Main = copy;
}

// A step's failure must not end the start-up silently; a step that pushed its
// own code is not reported twice.
uint32_t Fail(int status) {
  uint32_t code = static_cast<uint32_t>(status);
  if (ExceptionGet(1) != code) ExceptionPush(code);
  return code;
}

// Runs d's hook once per process.
int RunHook(const ModuleDescriptor *d) {
  StartState &s = State();
  if (d == nullptr || !s.ran.insert(d).second || d->init == nullptr) return 0;
  return d->init(nullptr);
}

void AtExit() {
  StartState &s = State();
  std::vector<After> afters;
  {
    std::lock_guard lock(s.mutex);
    afters.swap(s.afters);
  }
  for (auto it = afters.rbegin(); it != afters.rend(); ++it) {
    if (!it->made || it->slot == nullptr || *it->slot == nullptr) continue;
    void *obj = *it->slot;
    *it->slot = nullptr;
    if (it->release != nullptr) it->release(obj);
  }
  ReportToStderr();
}

}  // namespace

void InstallExitHandler() {
  StartState &s = State();
  std::lock_guard lock(s.mutex);
  if (s.exit_handler) return;
  s.exit_handler = atexit(AtExit) == 0;
}

}  // namespace y7::core

using y7::core::State;

extern "C" {

int CorePreinit(const char *program, const char *version, const char *notice, const char *buildtag) {
  (void)notice;
  (void)buildtag;
  y7::core::SetMain(program);
  {
    auto &s = State();
    std::lock_guard lock(s.mutex);
    s.version = std::string(program ? program : "") + " " + (version ? version : "");
  }
  y7::core::InstallExitHandler();
  y7::core::RegisterCoreTables();
  return 0;
}

int CoreInit(const char *program, const CoreModuleNode *chain, int (*callback)(void **record),
             uint64_t reserved, void **record) {
  (void)reserved;
  auto &s = State();
  std::lock_guard lock(s.mutex);
  y7::core::SetMain(program);
  y7::core::InstallExitHandler();
  // The core's own codes have their texts whatever the chain holds.
  y7::core::RegisterCoreTables();

  // (1) A registration that failed before start-up.
  if (s.status != 0) {
    uint32_t code = s.status;
    s.status = 0;
    return static_cast<int>(ExceptionPush(code));
  }
  // (2) The chain lists dependents first and the base module last: run the
  // hooks from the last node to the first.
  std::vector<const ModuleDescriptor *> nodes;
  for (const CoreModuleNode *n = chain; n != nullptr; n = n->next) nodes.push_back(n->desc);
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (int st = y7::core::RunHook(*it)) return static_cast<int>(y7::core::Fail(st));
  }
  // (3) Descriptors that hooks added, in registration order; a hook run here
  // may add further ones.
  for (size_t i = 0; i < s.queued.size(); ++i) {
    if (int st = y7::core::RunHook(s.queued[i])) return static_cast<int>(y7::core::Fail(st));
  }
  s.queued.clear();
  s.initialised = true;
  // (4) Registered inits (option groups), in registration order.
  for (size_t i = 0; i < s.inits.size(); ++i) {
    if (s.inits[i].done) continue;
    s.inits[i].done = true;
    y7::core::Init r = s.inits[i];  // the init may register more
    if (int st = r.init(r.slot)) return static_cast<int>(y7::core::Fail(st));
  }
  // (5) Registered makers; their objects are released at process end.
  for (size_t i = 0; i < s.afters.size(); ++i) {
    if (s.afters[i].made) continue;
    s.afters[i].made = true;
    y7::core::After r = s.afters[i];
    if (int st = r.make(r.slot)) return static_cast<int>(y7::core::Fail(st));
  }
  // (6) The program's option callback.
  if (callback != nullptr) {
    if (int st = callback(record)) return static_cast<int>(y7::core::Fail(st));
  }
  return 0;
}

int CoreRegister(const char *name, const char *version, const char *notice, int (*init)(void **slot),
                 uint64_t reserved, void **slot) {
  (void)name;
  (void)version;
  (void)notice;
  (void)reserved;
  if (init == nullptr) return E_CORE_ARG;
  auto &s = State();
  std::lock_guard lock(s.mutex);
  s.inits.push_back({init, slot, false});
  return 0;
}

int CoreRegisterAfter(const char *name, const char *version, const char *notice, int (*make)(void **obj),
                      int (*release)(void *obj), void **slot) {
  (void)name;
  (void)version;
  (void)notice;
  if (make == nullptr || slot == nullptr) return E_CORE_ARG;
  auto &s = State();
  std::lock_guard lock(s.mutex);
  s.afters.push_back({make, release, slot, false});
  return 0;
}

void CoreRegisterSetStatus(uint32_t code) {
  auto &s = State();
  std::lock_guard lock(s.mutex);
  if (s.status == 0) s.status = code;
}

int ModuleRegister(const ModuleDescriptor *desc) {
  if (desc == nullptr) return E_CORE_ARG;
  auto &s = State();
  std::lock_guard lock(s.mutex);
  // After start-up (a plug-in loaded later) the hook runs at once.
  if (s.initialised) return y7::core::RunHook(desc);
  s.queued.push_back(desc);
  return 0;
}

char *CoreCopyVersion(uint64_t room, char *dst) {
  if (dst == nullptr || room == 0) return dst;
  auto &s = State();
  std::lock_guard lock(s.mutex);
  std::string text = s.version.empty() ? std::string(Main ? Main : "") : s.version;
  size_t n = std::min<uint64_t>(text.size(), room - 1);
  memcpy(dst, text.data(), n);
  dst[n] = '\0';
  return dst;
}

}  // extern "C"
