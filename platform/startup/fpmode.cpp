// Sets the SSE flush-to-zero and denormals-are-zero bits before main runs, so
// that subnormal inputs count as zero of their sign and subnormal results
// become zero. The results of the arithmetic kernels depend on this mode.
// Libraries never set it: they run in the mode of the program that loads them.
#include <xmmintrin.h>

namespace {
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;

[[gnu::constructor(101)]] void y7SetFloatingPointMode() {
  _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
}
}  // namespace
