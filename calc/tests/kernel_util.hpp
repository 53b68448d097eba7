// Helpers of the kernel tests: element buffers, the messages on the error
// stack, and one runner for a table of kernel calls.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "y7/calc.h"
#include "y7/core.h"

namespace y7::calc::test {

using Buf = std::vector<unsigned char>;

// The bytes of some elements; real32 and imag32 elements are floats, complex
// elements two floats (or doubles) each.
template <class T>
Buf B(std::initializer_list<T> values) {
  Buf b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

inline constexpr float kInf = INFINITY;
inline constexpr float kNaN = NAN;
inline constexpr double kInfD = INFINITY;
inline constexpr double kNaND = NAN;

// Messages of the pending errors, oldest first; the stack is emptied.
inline std::vector<std::string> TakeMessages() {
  static std::vector<std::string> *sink = nullptr;
  std::vector<std::string> out;
  sink = &out;
  ExceptionReportRegister([](uint32_t, uint64_t, const char *m, void *) { sink->push_back(m); });
  ExceptionReport(nullptr);
  ExceptionReportRegister(nullptr);
  return out;
}

inline std::string Refusal(TypeCode type) {
  return std::string("invalid data type for operation (") + TypeIdent(type) + ")";
}

// The refusal of a type: status 0x117 and exactly that one message.
inline void ExpectRefused(int32_t status, TypeCode type) {
  EXPECT_EQ(status, static_cast<int32_t>(E_CORE_TEXT));
  const std::vector<std::string> m = TakeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], Refusal(type));
}

inline bool IsFloating(TypeCode t) { return (t >> 20) == 0x5 || (t >> 20) == 0x9 || (t >> 20) == 0xd; }

// Element by element: floating components bit for bit (so -0 differs from
// +0), except that any NaN matches any NaN.
inline void ExpectSame(TypeCode type, const Buf &got, const Buf &want) {
  ASSERT_EQ(got.size(), want.size());
  if (!IsFloating(type)) {
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(+got[i], +want[i]) << "byte " << i;
    return;
  }
  const bool wide = (type & 0xff) == 8 && type != TypeCmplx32;
  const std::size_t w = wide ? 8 : 4;
  for (std::size_t i = 0; i < got.size(); i += w) {
    double g = 0;
    double e = 0;
    if (wide) {
      std::memcpy(&g, &got[i], 8);
      std::memcpy(&e, &want[i], 8);
    } else {
      float gf = 0;
      float ef = 0;
      std::memcpy(&gf, &got[i], 4);
      std::memcpy(&ef, &want[i], 4);
      g = gf;
      e = ef;
    }
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(g)) << "component " << i / w << ": " << g;
    } else {
      EXPECT_TRUE(std::memcmp(&got[i], &want[i], w) == 0) << "component " << i / w << ": " << g << " != " << e;
    }
  }
}

// One kernel call: the destination receives count = want.size() / element
// size elements (or src.size() / element size when the call is refused).
struct Case {
  const char *what;
  CalcKernel kernel;
  int32_t operand_is_array;
  TypeCode src_type;
  Buf src;
  TypeCode operand_type;
  Buf operand;
  TypeCode dst_type;
  Buf want;             // destination after the call (also after a refusal, when not empty)
  TypeCode refused = 0; // non-zero: the call must refuse this type
};

inline uint64_t Count(const Case &c) {
  if (!c.want.empty()) return c.want.size() / (c.dst_type & 0xff);
  return c.src.size() / (c.src_type & 0xff);
}

// Runs the case into a separate destination and, when source and destination
// types are equal, once more in place.
inline void RunCase(const Case &c, bool in_place_too = true) {
  SCOPED_TRACE(c.what);
  const uint64_t n = Count(c);
  const Buf untouched(n * (c.dst_type & 0xff), 0xA5);
  Buf dst = untouched;
  const void *opd = c.operand.empty() ? nullptr : c.operand.data();
  const int32_t status = c.kernel(c.operand_is_array, c.src.data(), c.src_type, opd, c.operand_type, n, dst.data(),
                                  c.dst_type);
  if (c.refused) {
    ExpectRefused(status, c.refused);
    ExpectSame(c.dst_type, dst, c.want.empty() ? untouched : c.want);
    return;
  }
  EXPECT_EQ(status, 0);
  ExpectSame(c.dst_type, dst, c.want);
  if (in_place_too && c.src_type == c.dst_type) {
    SCOPED_TRACE("in place");
    Buf io = c.src;
    const void *op = opd;
    EXPECT_EQ(c.kernel(c.operand_is_array, io.data(), c.src_type, op, c.operand_type, n, io.data(), c.dst_type), 0);
    ExpectSame(c.dst_type, io, c.want);
  }
}

// The core's table of its own codes, so that messages read as in a program.
class CoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { BaseModule.init(nullptr); }
};

}  // namespace y7::calc::test
