// y7divisors: the prime factors of a number, or the nearest size at or below
// (-le) or at or above (-ge) it whose prime factors are all within a limit,
// with -ev an even one.
#include <cinttypes>
#include <cstdio>

#include "y7/core.h"
#include "y7/options.h"
#include "y7/tool.h"
#include "y7/types.h"

namespace {

struct DivisorOptions {
  uint64_t n;
  uint64_t limit;  // shared by le and ge
  uint64_t ev, le, ge;
} gOpt;

int32_t gBound = OptionsRelConflict;

const OptionsEntry kTable[] = {
    {&gOpt.ev, nullptr, nullptr, nullptr, "[ ev ]"},
    {&gOpt.le, &gOpt.limit, nullptr, &gBound, "[ le Size+ ]"},
    {&gOpt.ge, &gOpt.limit, nullptr, &gBound, "[ ge Size+ ]"},
    {nullptr, &gOpt.n, nullptr, nullptr, " ARG Size+ "},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ModuleDescriptor *const kChain[] = {&OptionsModule, &StringParseModule, &BaseModule};

const y7::tool::Program kProgram{"y7divisors", "1.0.1711", y7::tool::kToolTag, y7::tool::WindowGroup::none,
                                 nullptr, {}, kChain, kTable, nullptr};

int Run() {
  if (gOpt.le || gOpt.ge) {
    const bool ev = gOpt.ev != 0;
    const uint64_t size = gOpt.le ? (ev ? FactorLE2 : FactorLE)(gOpt.n, gOpt.limit)
                                  : (ev ? FactorGE2 : FactorGE)(gOpt.n, gOpt.limit);
    // 0: no size of the kind exists (below 2 for an even size at most n, or
    // beyond 64 bits).
    if (size == 0) return ExceptionPushMsg(E_CORE_TEXT, "no suitable size", nullptr), 1;
    std::printf("%" PRIu64 "\n", size);
  } else {
    uint64_t n = gOpt.n;
    for (uint64_t d; (d = Factor(n)) > 1; n /= d) std::printf(" %" PRIu64, d);
    std::putchar('\n');
  }
  return y7::tool::FinishStdout() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Run();
}
