// Prime factors and the nearest sizes whose prime factors are all small
// (transform-friendly lengths).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "y7/types.h"

namespace y7::core {
namespace {

using u128 = unsigned __int128;

uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>(static_cast<u128>(a) * b % m); }

uint64_t PowMod(uint64_t b, uint64_t e, uint64_t m) {
  uint64_t r = 1 % m;
  for (b %= m; e > 0; e >>= 1, b = MulMod(b, b, m))
    if (e & 1) r = MulMod(r, b, m);
  return r;
}

// Deterministic Miller-Rabin for 64-bit numbers.
bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, ++s;
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = MulMod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// A non-trivial divisor of an odd composite n (Pollard's rho, Brent's form).
uint64_t Rho(uint64_t n) {
  for (uint64_t c = 1;; ++c) {
    uint64_t x = 2, y = 2, d = 1;
    auto f = [&](uint64_t v) { return (MulMod(v, v, n) + c) % n; };
    while (d == 1) {
      x = f(x);
      y = f(f(y));
      d = std::gcd(x > y ? x - y : y - x, n);
    }
    if (d != n) return d;
  }
}

uint64_t SmallestPrimeFactor(uint64_t n) {
  if (n <= 1) return 1;
  for (uint64_t p = 2; p < 1000 && p * p <= n; ++p)
    if (n % p == 0) return p;
  if (IsPrime(n)) return n;
  // No factor below 1000: split and take the smallest prime of both parts.
  uint64_t d = Rho(n);
  return std::min(SmallestPrimeFactor(d), SmallestPrimeFactor(n / d));
}

// Whether every prime factor of m (which has none below 1000) is at most
// limit.
bool LargestPrimeAtMost(uint64_t m, uint64_t limit) {
  if (m <= limit) return true;
  if (IsPrime(m)) return false;
  const uint64_t d = Rho(m);
  return LargestPrimeAtMost(d, limit) && LargestPrimeAtMost(m / d, limit);
}

std::vector<uint64_t> PrimesUpTo(uint64_t limit) {
  std::vector<uint64_t> primes;
  for (uint64_t p = 2; p <= limit; ++p) {
    bool prime = true;
    for (uint64_t q : primes) {
      if (q * q > p) break;
      if (p % q == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes.push_back(p);
  }
  return primes;
}

// Whether every prime factor of m is at most limit. The small primes are
// divided out; what is left has no factor below 1000 and is split with the
// factoriser, so a test costs microseconds also for 64-bit numbers and large
// limits.
bool Smooth(uint64_t m, uint64_t limit) {
  static const std::vector<uint64_t> small = PrimesUpTo(999);
  for (uint64_t p : small) {
    if (p > limit || p * p > m) break;
    while (m % p == 0) m /= p;
  }
  if (m <= limit) return true;
  if (limit < 1000) return false;  // a prime factor above limit is left
  return LargestPrimeAtMost(m, limit);
}

// Below this limit the sizes are found by walking the exponents of the few
// primes; above it, by testing candidates one after another (smooth numbers
// are then dense).
constexpr uint64_t kWalkLimit = 32;

// Smallest product of primes[0..i] that is >= need (need >= 1).
u128 SmallestAtLeast(const std::vector<uint64_t> &primes, size_t i, u128 need) {
  if (i == 0) {
    u128 v = 1;
    while (v < need) v *= primes[0];
    return v;
  }
  u128 best = 0;
  u128 power = 1;
  for (;;) {
    u128 rest = (need + power - 1) / power;
    u128 v = power * SmallestAtLeast(primes, i - 1, rest);
    if (best == 0 || v < best) best = v;
    if (power >= need) break;
    power *= primes[i];
  }
  return best;
}

// Largest product of primes[0..i] that is <= cap (cap >= 1).
uint64_t LargestAtMost(const std::vector<uint64_t> &primes, size_t i, uint64_t cap) {
  if (i == 0) {
    uint64_t v = 1;
    while (v <= cap / primes[0]) v *= primes[0];
    return v;
  }
  uint64_t best = 0;
  for (uint64_t power = 1;; power *= primes[i]) {
    best = std::max(best, power * LargestAtMost(primes, i - 1, cap / power));
    if (power > cap / primes[i]) break;
  }
  return best;
}

// Up to this limit the candidates are sieved in blocks (smooth numbers can
// be thousands apart); above it they are tested one after another.
constexpr uint64_t kSieveLimit = 1 << 16;

// The first m from n on (upwards, or downwards to 1) whose prime factors are
// all <= limit; 0 when there is none below 2^64. Every candidate of a block
// gathers the logarithms of the prime powers up to limit that divide it; a
// number with a prime factor above limit falls short of its own logarithm by
// more than 5 bits, so only those within half a bit are tested exactly.
uint64_t Sieved(uint64_t n, uint64_t limit, bool up) {
  constexpr uint64_t kBlock = 1 << 15;
  const std::vector<uint64_t> primes = PrimesUpTo(limit);
  std::vector<double> logs(primes.size());
  for (size_t j = 0; j < primes.size(); ++j) logs[j] = std::log2(static_cast<double>(primes[j]));
  std::vector<double> sum(kBlock);
  uint64_t edge = n;  // the block's first candidate in the search order
  for (;;) {
    const uint64_t count = up ? std::min(kBlock - 1, UINT64_MAX - edge) + 1 : std::min(kBlock, edge);
    const uint64_t base = up ? edge : edge - count + 1, top = base + (count - 1);
    std::fill_n(sum.begin(), count, 0.0);
    for (size_t j = 0; j < primes.size(); ++j) {
      const uint64_t p = primes[j];
      for (uint64_t q = p; q <= top; q *= p) {
        for (uint64_t i = (q - base % q) % q; i < count; i += q) sum[i] += logs[j];
        if (q > UINT64_MAX / p) break;
      }
    }
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t i = up ? k : count - 1 - k;
      const uint64_t m = base + i;
      if (sum[i] + 0.5 >= std::log2(static_cast<double>(m)) && Smooth(m, limit)) return m;
    }
    if (up ? top == UINT64_MAX : base == 1) return 0;
    edge = up ? top + 1 : base - 1;
  }
}

// Smallest m >= n whose prime factors are all <= limit; 0 beyond 64 bits.
uint64_t AtLeast(uint64_t n, uint64_t limit) {
  limit = std::max<uint64_t>(limit, 2);
  if (n <= 1) return 1;
  if (limit >= n) return n;
  if (limit < kWalkLimit) {
    std::vector<uint64_t> primes = PrimesUpTo(limit);
    u128 v = SmallestAtLeast(primes, primes.size() - 1, n);
    return v > UINT64_MAX ? 0 : static_cast<uint64_t>(v);
  }
  if (limit < kSieveLimit) return Sieved(n, limit, true);
  for (uint64_t m = n; m != 0; ++m)
    if (Smooth(m, limit)) return m;
  return 0;
}

// Largest m <= n whose prime factors are all <= limit; 0 for n = 0.
uint64_t AtMost(uint64_t n, uint64_t limit) {
  limit = std::max<uint64_t>(limit, 2);
  if (n <= 1) return n;
  if (limit >= n) return n;
  if (limit < kWalkLimit) {
    std::vector<uint64_t> primes = PrimesUpTo(limit);
    return LargestAtMost(primes, primes.size() - 1, n);
  }
  if (limit < kSieveLimit) return Sieved(n, limit, false);
  for (uint64_t m = n; m > 0; --m)
    if (Smooth(m, limit)) return m;
  return 0;
}

}  // namespace
}  // namespace y7::core

extern "C" {

uint64_t Factor(uint64_t n) { return y7::core::SmallestPrimeFactor(n); }

uint64_t FactorGE(uint64_t n, uint64_t limit) { return y7::core::AtLeast(n, limit); }

uint64_t FactorGE2(uint64_t n, uint64_t limit) {
  uint64_t half = y7::core::AtLeast(n / 2 + n % 2, limit);
  return half == 0 || half > UINT64_MAX / 2 ? 0 : 2 * half;
}

uint64_t FactorLE(uint64_t n, uint64_t limit) { return y7::core::AtMost(n, limit); }

uint64_t FactorLE2(uint64_t n, uint64_t limit) { return 2 * y7::core::AtMost(n / 2, limit); }

}  // extern "C"
