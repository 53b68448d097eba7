// Element type names, byte swapping, checked products, the core's time,
// selection lists, factorisation, and what threads take of the address
// space.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <unistd.h>

#include "y7/core.h"

namespace {

TEST(Types, NamesAndCodesAtTheSameIndex) {
  size_t n = 0;
  while (TypeIdentTab[n] != nullptr) {
    EXPECT_STREQ(TypeIdent(TypeCodeTab[n]), TypeIdentTab[n]);
    ++n;
  }
  EXPECT_EQ(n, 15u);
  EXPECT_STREQ(TypeIdent(TypeCmplx32), "complex32");
  EXPECT_STREQ(TypeIdent(TypeRGB8), "rgb8");
  EXPECT_STREQ(TypeIdent(0x12345), "undefined");
  EXPECT_EQ(TypeSize(TypeCmplx64), 16u);
  EXPECT_EQ(TypeComponents(TypeCmplx64), 2u);
}

TEST(Swap, InPlaceAndIntoAnotherBufferUnaligned) {
  unsigned char b[1 + 24];
  for (int i = 0; i < 25; ++i) b[i] = static_cast<unsigned char>(i);
  unsigned char *p = b + 1;  // not aligned for any unit
  Swap64(3, p, p);
  const unsigned char want64[24] = {8, 7, 6, 5, 4, 3, 2, 1, 16, 15, 14, 13, 12, 11, 10, 9,
                                    24, 23, 22, 21, 20, 19, 18, 17};
  EXPECT_EQ(std::memcmp(p, want64, 24), 0);
  Swap64(3, p, p);
  unsigned char out[12];
  Swap32(3, p, out);
  const unsigned char want32[12] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9};
  EXPECT_EQ(std::memcmp(out, want32, 12), 0);
  Swap16(6, out, out);
  const unsigned char want16[12] = {3, 4, 1, 2, 7, 8, 5, 6, 11, 12, 9, 10};
  EXPECT_EQ(std::memcmp(out, want16, 12), 0);
  EXPECT_EQ(b[0], 0) << "nothing before the units touched";
}

TEST(CheckedProducts, OverflowIsReportedAndTheProductKept) {
  int64_t p = 5;
  EXPECT_EQ(MulInt64(3037000499, 3037000499, &p), 0);
  EXPECT_EQ(p, 9223372030926249001);
  p = 5;
  EXPECT_NE(MulInt64(3037000500, 3037000500, &p), 0);
  EXPECT_EQ(p, 5);
  EXPECT_EQ(MulInt64(INT64_MIN, -1, &p), 1);
  uint64_t q = 5;
  EXPECT_EQ(MulSize(1ull << 32, 1ull << 31, &q), 0);
  EXPECT_EQ(q, 1ull << 63);
  EXPECT_EQ(MulSize(1ull << 32, 1ull << 32, &q), E_CORE_OVERFLOW);
}

TEST(Time, BothHalvesNonZero) {
  uint64_t t = TimeGet();
  EXPECT_GT(t >> 32, 1400000000u);
  uint32_t low = static_cast<uint32_t>(t);
  EXPECT_GE(low, 1u);
  EXPECT_LE(low, 1000000u);
}

TEST(SelectExclude, SelectionAndExclusion) {
  const uint64_t select[] = {2, 1, 3, 7, 9};
  const uint64_t exclude[] = {1, 2, 2};
  EXPECT_TRUE(SelectExclude(select, exclude, 1));
  EXPECT_FALSE(SelectExclude(select, exclude, 2));
  EXPECT_TRUE(SelectExclude(select, exclude, 9));
  EXPECT_FALSE(SelectExclude(select, exclude, 5));
  EXPECT_TRUE(SelectExclude(nullptr, exclude, 5));
  EXPECT_FALSE(SelectExclude(nullptr, exclude, 2));
  EXPECT_TRUE(SelectExclude(nullptr, nullptr, 123));
}

// Largest prime factor by trial division, for checking small results.
uint64_t LargestFactor(uint64_t m) {
  uint64_t largest = 1;
  for (uint64_t p = 2; p * p <= m; ++p)
    while (m % p == 0) m /= p, largest = p;
  return m > 1 ? std::max(largest, m) : largest;
}

TEST(Factor, SmallestPrimeFactorAndSuccessiveDivision) {
  EXPECT_EQ(Factor(0), 1u);
  EXPECT_EQ(Factor(1), 1u);
  EXPECT_EQ(Factor(97), 97u);
  EXPECT_EQ(Factor(1001), 7u);
  EXPECT_EQ(Factor(18446744073709551557ull), 18446744073709551557ull);  // largest 64-bit prime
  EXPECT_EQ(Factor(4294967291ull * 4294967279ull), 4294967279ull);
  std::vector<uint64_t> primes;
  for (uint64_t n = 720720; n > 1; n /= primes.back()) primes.push_back(Factor(n));
  EXPECT_EQ(primes, (std::vector<uint64_t>{2, 2, 2, 2, 3, 3, 5, 7, 11, 13}));
}

TEST(Factor, NearestSmoothSizesAgreeWithAPlainSearch) {
  for (uint64_t limit : {1, 2, 3, 5, 7, 19, 31, 37, 101}) {
    for (uint64_t n = 0; n < 600; ++n) {
      SCOPED_TRACE(testing::Message() << "n " << n << " limit " << limit);
      uint64_t lim = std::max<uint64_t>(limit, 2);
      auto smooth = [&](uint64_t m) { return m >= 1 && LargestFactor(m) <= lim; };
      uint64_t ge = std::max<uint64_t>(n, 1);
      while (!smooth(ge)) ++ge;
      uint64_t ge2 = std::max<uint64_t>(n, 2);
      while (!(smooth(ge2) && ge2 % 2 == 0)) ++ge2;
      uint64_t le = n;
      while (le > 0 && !smooth(le)) --le;
      uint64_t le2 = n;
      while (le2 > 0 && !(smooth(le2) && le2 % 2 == 0)) --le2;
      EXPECT_EQ(FactorGE(n, limit), ge);
      EXPECT_EQ(FactorGE2(n, limit), ge2);
      EXPECT_EQ(FactorLE(n, limit), le);
      EXPECT_EQ(FactorLE2(n, limit), le2);
    }
  }
  EXPECT_EQ(FactorGE((1ull << 62) + 1, 2), 1ull << 63);
  EXPECT_EQ(FactorGE((1ull << 63) + 1, 2), 0u) << "no such size in 64 bits";
  EXPECT_EQ(FactorLE((1ull << 62) - 1, 2), 1ull << 61);
}

// The bytes this process maps (as an address-space limit counts them).
uint64_t Mapped() {
  unsigned long long pages = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Threads that have ended leave mapped what they made: the arenas of the
// allocator (each holding a block it allocated while the others held
// theirs) and their stacks, which the C library keeps for threads to come.
// A caller that counts on the room after its threads (a map summed in
// memory once they have weighted it) is told no less than that.
TEST(Memory, WhatEndedThreadsLeaveMappedIsTold) {
  constexpr uint64_t kThreads = 3;
  const uint64_t told = MemoryArenaBytes(kThreads), before = Mapped();
  ASSERT_GT(before, 0u);
  {
    std::barrier all(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<std::jthread> threads;
    for (uint64_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&all] {
        void *block = std::malloc(64 << 10);
        EXPECT_NE(block, nullptr);
        if (block) std::memset(block, 1, 64 << 10);
        all.arrive_and_wait();
        std::free(block);
      });
  }
  // (Threads that find the arenas and stacks of earlier ones left free take
  // those, and leave nothing more mapped.)
  const uint64_t after = Mapped();
  EXPECT_LE(after - std::min(after, before), told) << "before " << before << ", after " << after;
}

}  // namespace
