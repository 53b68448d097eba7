// The trace walk on traces held in memory: the limits of the detection and of
// a trace kept in the private record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "suprimtrace.h"

namespace {

using y7::suprim::kDetectLimits;
using y7::suprim::kKeepLimits;
using y7::suprim::TraceLimits;
using y7::suprim::WalkTrace;

constexpr uint32_t kShort = 0x110;  // what the reader answers past the end
constexpr uint32_t kTrc = E_SUPRIMIO_TRC;

// A file image whose trace starts at offset 549.
class Trace {
 public:
  Trace() : bytes_(549, 0) {}
  Trace &Int(int32_t v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    std::memcpy(bytes_.data() + at, &v, 4);
    return *this;
  }
  Trace &Entry(size_t length) {
    Int(static_cast<int32_t>(length));
    bytes_.resize(bytes_.size() + length, 'x');
    return *this;
  }
  // A group of count + 2 entries of the given length each.
  Trace &Group(int32_t count, size_t length) {
    Int(count);
    for (int32_t i = 0; i < count + 2; ++i) Entry(length);
    return *this;
  }
  size_t size() const { return bytes_.size(); }

  y7::suprim::TraceWalk Walk(const TraceLimits &lim) const {
    auto read = [this](uint64_t off, int32_t &v) -> uint32_t {
      if (off + 4 > bytes_.size()) return kShort;
      std::memcpy(&v, bytes_.data() + off, 4);
      return 0;
    };
    return WalkTrace(read, lim);
  }

 private:
  std::vector<unsigned char> bytes_;
};

TEST(SuprimTraceWalk, EndsAtTheEndMarker) {
  Trace t;
  t.Group(1, 10).Group(2, 0).Int(0);
  const auto w = t.Walk(TraceLimits{});
  EXPECT_EQ(w.status, 0u);
  EXPECT_EQ(w.end, t.size());
}

TEST(SuprimTraceWalk, NegativeCountOrLengthIsRefused) {
  Trace negCount;
  negCount.Int(-1).Int(0);
  EXPECT_EQ(negCount.Walk(TraceLimits{}).status, E_SUPRIMIO_TRC);
  Trace negLength;
  negLength.Int(1).Entry(3).Int(-4).Entry(0).Int(0);
  EXPECT_EQ(negLength.Walk(TraceLimits{}).status, E_SUPRIMIO_TRC);
}

TEST(SuprimTraceWalk, ReadFailureIsHandedOn) {
  Trace t;
  t.Int(1).Entry(4);  // two entries and the end marker missing
  EXPECT_EQ(t.Walk(TraceLimits{}).status, kShort);
}

TEST(SuprimTraceWalk, DetectionCountLimit) {
  // 300 groups' worth is admitted and the walk goes on to the entries (which
  // here are missing); 301 is refused at the count itself.
  Trace at300;
  at300.Int(300);
  EXPECT_EQ(at300.Walk(kDetectLimits).status, kShort);
  Trace at301;
  at301.Int(301);
  EXPECT_EQ(at301.Walk(kDetectLimits).status, E_SUPRIMIO_TRC);
  // Without limits the count alone is no fault.
  EXPECT_EQ(at301.Walk(TraceLimits{}).status, kShort);
}

TEST(SuprimTraceWalk, DetectionEntryEnd) {
  // count 1 at 549, three entries: the last one ends at 1572 or 1573.
  for (size_t end : {size_t{1572}, size_t{1573}}) {
    SCOPED_TRACE(end);
    Trace t;
    t.Int(1).Entry(0).Entry(0);
    t.Entry(end - t.size() - 4).Int(0);
    ASSERT_EQ(t.size(), end + 4);
    const auto w = t.Walk(kDetectLimits);
    EXPECT_EQ(w.status, end == 1572 ? 0u : kTrc);
  }
}

TEST(SuprimTraceWalk, KeptTraceMustFitTheRecord) {
  // The record holds 1024 bytes: the end marker may end at 549 + 1024.
  for (size_t end : {size_t{1573}, size_t{1574}}) {
    SCOPED_TRACE(end);
    Trace t;
    t.Int(1).Entry(0).Entry(0);
    t.Entry(end - 4 - t.size() - 4).Int(0);
    ASSERT_EQ(t.size(), end);
    const auto w = t.Walk(kKeepLimits);
    EXPECT_EQ(w.status, end <= 549 + 1024 ? 0u : kTrc);
  }
  // A long trace stops the walk early instead of reading on.
  Trace huge;
  huge.Group(2000, 0).Int(0);
  EXPECT_EQ(huge.Walk(kKeepLimits).status, E_SUPRIMIO_TRC);
  EXPECT_EQ(huge.Walk(TraceLimits{}).status, 0u);
}

}  // namespace
