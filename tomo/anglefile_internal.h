// Private to module "anglefile": what its source files share (the records
// with their defaults and the helpers of the model).
#ifndef Y7_ANGLEFILE_INTERNAL_H
#define Y7_ANGLEFILE_INTERNAL_H

#include "y7/anglefile.h"
#include "parsestatus.h"
#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace y7_anglefile_internal __attribute__((visibility("hidden"))) {

constexpr uint32_t kNone32 = 0xffffffffu;
constexpr uint64_t kNone = 0xffffffffu;

// Values of this size and above (and NaN) count as unset wherever a real is
// tested for being given.
constexpr double kSetLimit = 9e19;

constexpr double kDeg = 0.017453292519943295;

// The core's code for a failed write.
constexpr uint32_t kWriteFailure = 0x10d;

bool IsSet(double v);

// Records with their defaults (anglefile.cpp)
const char *PoolText(const Anglefile *t, uint64_t offset);

// Keeps, for a series that was read from path (NULL: standard input), the
// line of each image's FILE entry by image number (anglefile.cpp).
void KeepFileLines(const Anglefile *t, const char *path, std::unordered_map<uint32_t, uint64_t> lines);

}  // namespace y7_anglefile_internal

using namespace y7_anglefile_internal;

#endif  // Y7_ANGLEFILE_INTERNAL_H
