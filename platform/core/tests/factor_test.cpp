// The searches for the nearest sizes whose prime factors are all small, for
// large numbers and limits: each of the two searches on its own, and the
// exported functions that run them side by side.
#include <gtest/gtest.h>

#include <cstdint>

#include "factor.h"
#include "y7/types.h"

namespace {

using y7::core::SieveNearest;
using y7::core::SplitNearest;

// Whether m has no prime factor above limit, by dividing by every number up
// to limit.
bool SmoothByDivision(uint64_t m, uint64_t limit) {
  for (uint64_t d = 2; d <= limit && m > 1; ++d)
    while (m % d == 0) m /= d;
  return m == 1;
}

struct Nearest {
  uint64_t ge, le;
};

// The nearest sizes by walking from n and dividing every candidate.
Nearest PlainSearch(uint64_t n, uint64_t limit) {
  Nearest r{n, n};
  while (!SmoothByDivision(r.ge, limit)) ++r.ge;
  while (!SmoothByDivision(r.le, limit)) --r.le;
  return r;
}

// Sizes up to 10^6 apart, with limits where either search can end first.
// Each search must find them on its own: run together, one search would
// hide the other's misses. Besides round numbers, starts whose nearest
// 37-smooth size is a multiple of a prime power larger than the sieve's
// block, reached after passing one multiple (3^10 · 16936556, from either
// side), or a multiple of the block's length 2^14 inside a block
// (2^14 · 61039251, from 5 away on either side).
TEST(FactorSearch, EachSearchAgreesWithAPlainSearch) {
  const uint64_t starts[] = {1000000007ull,   1000000000039ull, (1ull << 40) - 1, 1000086577147ull,
                             1000086813341ull, 1000067088379ull, 1000067088389ull};
  for (uint64_t limit : {37, 61, 97, 211, 1009, 40009}) {
    for (uint64_t n : starts) {
      SCOPED_TRACE(testing::Message() << "n " << n << " limit " << limit);
      const Nearest expected = PlainSearch(n, limit);
      EXPECT_EQ(FactorGE(n, limit), expected.ge);
      EXPECT_EQ(FactorLE(n, limit), expected.le);
      EXPECT_EQ(SieveNearest(n, limit, true), expected.ge);
      EXPECT_EQ(SieveNearest(n, limit, false), expected.le);
      if (limit > 100) continue;  // the pairing's products grow too many
      EXPECT_EQ(SplitNearest(n, limit, true), expected.ge);
      EXPECT_EQ(SplitNearest(n, limit, false), expected.le);
    }
  }
}

// Both ends of 64 bits: the sieve's last block is cut at 2^64 - 1 and its
// walk down stops at 1; the pairing finds nothing above the largest size.
TEST(FactorSearch, EdgesOf64Bits) {
  const uint64_t top = UINT64_MAX;
  for (uint64_t limit : {37, 1009}) {
    SCOPED_TRACE(limit);
    uint64_t ge = top - 5;
    while (ge != 0 && !SmoothByDivision(ge, limit)) ++ge;  // 0 after the top
    EXPECT_EQ(SieveNearest(top - 5, limit, true), ge);
    EXPECT_EQ(FactorGE(top - 5, limit), ge);
    EXPECT_EQ(SieveNearest(top, limit, true), SmoothByDivision(top, limit) ? top : 0);
  }
  EXPECT_EQ(SplitNearest(top - 5, 37, true), 0u);
  for (uint64_t n : {33, 47, 100003}) {
    SCOPED_TRACE(n);
    const Nearest expected = PlainSearch(n, 37);
    EXPECT_EQ(SieveNearest(n, 37, false), expected.le);
    EXPECT_EQ(SplitNearest(n, 37, false), expected.le);
    EXPECT_EQ(SieveNearest(n, 37, true), expected.ge);
    EXPECT_EQ(SplitNearest(n, 37, true), expected.ge);
  }
}

// Sizes of 64-bit numbers with limits just above the exponent walk's: the
// nearest ones are up to 10^10 away, where only the pairing answers in
// time (values checked by an exhaustive walk over the exponents).
TEST(FactorSearch, SparseSizesOfLargeNumbers) {
  struct Case {
    uint64_t n, limit, ge, le;
  };
  const Case cases[] = {
      {1000000000000000003ull, 40, 1000000008950040000ull, 1000000000000000000ull},
      {1000000000000000003ull, 64, 1000000000285029975ull, 1000000000000000000ull},
      {18446744073709551000ull, 37, 0, 18446742390359162880ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " limit " << c.limit);
    EXPECT_EQ(FactorGE(c.n, c.limit), c.ge);
    EXPECT_EQ(FactorLE(c.n, c.limit), c.le);
    EXPECT_EQ(SplitNearest(c.n, c.limit, true), c.ge);
    EXPECT_EQ(SplitNearest(c.n, c.limit, false), c.le);
    for (uint64_t m : {c.ge, c.le}) {
      if (m == 0) continue;
      EXPECT_TRUE(SmoothByDivision(m, c.limit)) << m;
    }
  }
}

}  // namespace
