// The window-options group: size, origin, number of dimensions and two
// switches of an image window, taken on the program's behalf inside CoreInit.
#include "y7/windowoptions.h"

#include <cstdlib>
#include <cstring>

#include "y7/exception.h"

namespace {

const ExceptionRow kErrors[] = {{"E_WINDOWOPTIONS", "internal error (windowoptions)"}};

constexpr const char *kVersion = "2.4.1373";

// The record the rows fill; copied into the program's own record at the end.
WindowOptions gRecord;

// -c, -z and -o exclude each other; -s gets its word from the init callback
// (0 or 0x10000, which makes it required).
int32_t gExclusive = OptionsRelConflict;
int32_t gSizeWord = 0;

const OptionsEntry kTable[] = {
    {&gRecord.countc, nullptr, nullptr, &gExclusive, "[ c ]"},
    {&gRecord.countz, nullptr, nullptr, &gExclusive, "[ z ]"},
    {&gRecord.countdim, &OptionsDim, nullptr, nullptr, "[ dim Size[..4] ]"},
    {&gRecord.counts, gRecord.size, &OptionsDim, &gSizeWord, "[ s [..4] Size  ]"},
    {&gRecord.counto, gRecord.origin, &OptionsDim, &gExclusive, "[ o [..4] Index ]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void Init(void *data, uint64_t size, int32_t sizeWord) {
  std::memset(data, 0, size);
  gSizeWord = sizeWord;
}

}  // namespace

extern "C" int WindowOptionsModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_WINDOWOPTIONS, E_WINDOWOPTIONS + 1));
}

extern "C" const ModuleDescriptor WindowOptionsModule = {"windowoptions", kVersion, CoreNotice, "202412161200",
                                                         WindowOptionsModuleInit, nullptr, nullptr};

extern "C" void WindowOptionsInitDfl(void *data, uint64_t size, void **) { Init(data, size, 0); }
extern "C" void WindowOptionsInitReq(void *data, uint64_t size, void **) { Init(data, size, OptionsRelOneOf); }

extern "C" void *WindowOptionsCopy(void *, void *data, uint64_t size, void *) {
  auto *copy = static_cast<WindowOptions *>(std::malloc(sizeof(WindowOptions)));
  if (!copy) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  std::memcpy(copy, data, size < sizeof(WindowOptions) ? size : sizeof(WindowOptions));
  copy->dim = OptionsDim;
  return copy;
}

extern "C" OptionsGroup *WindowOptionsNewDfl(const OptionsGroupParam *param) {
  return OptionsGroupNew(kTable, WindowOptionsInitDfl, WindowOptionsCopy, &gRecord, sizeof gRecord, param);
}

extern "C" OptionsGroup *WindowOptionsNewReq(const OptionsGroupParam *param) {
  return OptionsGroupNew(kTable, WindowOptionsInitReq, WindowOptionsCopy, &gRecord, sizeof gRecord, param);
}

extern "C" void WindowOptionsRegisterDfl(const OptionsGroupParam *param, WindowOptions **slot) {
  OptionsGroup *g = WindowOptionsNewDfl(param);
  if (!g) return;
  OptionsGroupLink(g, nullptr, reinterpret_cast<void **>(slot));
  OptionsGroupRegister("windowoptions_dfl", kVersion, CoreNotice, g);
}

extern "C" int WindowOptionsRegisterReq(const OptionsGroupParam *param, WindowOptions **slot) {
  OptionsGroup *g = WindowOptionsNewReq(param);
  if (!g) return 0;
  OptionsGroupLink(g, nullptr, reinterpret_cast<void **>(slot));
  return OptionsGroupRegister("windowoptions_req", kVersion, CoreNotice, g);
}
