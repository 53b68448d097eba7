// The walk over a SUPRIM trace: groups of a count n followed by n + 2
// length-prefixed entries, ended by a count of 0. The walk only sees 32-bit
// values through a reader, so the same rules serve the header reader, the
// detection and the tests.
#pragma once

#include <cstdint>
#include <limits>

#include "y7/suprimio.h"

namespace y7::suprim {

inline constexpr uint64_t kTraceStart = SuprimHeaderBytes;

struct TraceLimits {
  uint32_t maxCount = std::numeric_limits<uint32_t>::max();  // counts compared unsigned
  uint64_t entryEnd = std::numeric_limits<uint64_t>::max();  // last byte offset + 1 of any entry
  uint64_t traceEnd = std::numeric_limits<uint64_t>::max();  // last byte offset + 1 of the trace
};

// The detection admits at most 300 groups' worth per count and entries that
// end at offset 1572.
inline constexpr TraceLimits kDetectLimits{300, 1572, std::numeric_limits<uint64_t>::max()};
// A kept trace, end marker included, must fit the record.
inline constexpr TraceLimits kKeepLimits{std::numeric_limits<uint32_t>::max(),
                                         std::numeric_limits<uint64_t>::max(),
                                         kTraceStart + SuprimTraceBytes};

struct TraceWalk {
  uint32_t status = 0;  // 0, E_SUPRIMIO_TRC or the reader's failure
  uint64_t end = 0;     // with status 0: the offset after the end marker (the data offset)
};

// read(offset, int32_t &value) -> 0 or a failure code; values in host order.
template <class Read>
TraceWalk WalkTrace(Read &&read, const TraceLimits &lim) {
  uint64_t off = kTraceStart;
  auto value = [&](int32_t &v) -> uint32_t {
    if (off + 4 > lim.traceEnd) return E_SUPRIMIO_TRC;
    return read(off, v);
  };
  for (;;) {
    int32_t count = 0;
    if (uint32_t st = value(count)) return {st, off};
    off += 4;
    if (count == 0) return {0, off};
    if (count < 0 || static_cast<uint32_t>(count) > lim.maxCount) return {E_SUPRIMIO_TRC, off};
    const uint64_t entries = static_cast<uint64_t>(count) + 2;
    for (uint64_t i = 0; i < entries; ++i) {
      int32_t length = 0;
      if (uint32_t st = value(length)) return {st, off};
      if (length < 0) return {E_SUPRIMIO_TRC, off};
      const uint64_t end = off + 4 + static_cast<uint64_t>(length);
      if (end > lim.entryEnd || end > lim.traceEnd) return {E_SUPRIMIO_TRC, off};
      off = end;
    }
  }
}

}  // namespace y7::suprim
