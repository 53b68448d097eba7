// Prime factors and the nearest sizes whose prime factors are all small
// (transform-friendly lengths).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "factor.h"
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
// primes; above it, by the searches below.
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

// The products of the primes up to 13 in increasing order, up to the first
// one >= reach (about 1.4 million for all of 64 bits), indexed by their
// leading 11 bits so that a search reads a few cache lines.
class LowTable {
 public:
  static constexpr uint64_t kLargestPrime = 13;

  // The products in order, each the smallest p · (an earlier product) not
  // yet taken, one cursor per prime.
  explicit LowTable(uint64_t reach) {
    const std::vector<uint64_t> primes = PrimesUpTo(kLargestPrime);
    std::vector<size_t> cursor(primes.size(), 0);
    std::vector<uint64_t> next(primes);
    // Room for the count of such products below reach, (log reach + sum of
    // log p / 2)^k / (k! prod log p), which is within a few percent.
    double estimate = 1;
    double shift = 0;
    for (uint64_t p : primes) shift += std::log(static_cast<double>(p)) / 2;
    for (size_t j = 0; j < primes.size(); ++j)
      estimate *= (std::log(static_cast<double>(reach)) + shift) / (static_cast<double>(j + 1) * std::log(static_cast<double>(primes[j])));
    values_.reserve(static_cast<size_t>(estimate * 1.05) + 64);
    values_.push_back(1);
    while (values_.back() < reach) {
      const uint64_t v = *std::min_element(next.begin(), next.end());
      if (v == UINT64_MAX) break;  // every next product overflows (UINT64_MAX itself is 3·5·17·...)
      values_.push_back(v);
      for (size_t j = 0; j < primes.size(); ++j) {
        if (next[j] != v) continue;
        const uint64_t base = values_[++cursor[j]];
        next[j] = base <= UINT64_MAX / primes[j] ? base * primes[j] : UINT64_MAX;
      }
    }
    start_.assign((Key(values_.back()) + 2), 0);
    for (uint64_t v : values_) ++start_[Key(v) + 1];
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
  }

  size_t Size() const { return values_.size(); }
  uint64_t operator[](size_t i) const { return values_[i]; }

  // Index of the first value >= x (Size() when there is none), x >= 1.
  size_t FirstAtLeast(uint64_t x) const {
    const size_t k = Key(x);
    if (k + 1 >= start_.size()) return values_.size();  // beyond the last value
    const auto first = values_.begin() + start_[k], last = values_.begin() + start_[k + 1];
    return static_cast<size_t>(std::lower_bound(first, last, x) - values_.begin());
  }

  // The largest value <= x, x >= 1 (the table starts with 1).
  uint64_t LastAtMost(uint64_t x) const {
    const size_t k = Key(x);
    if (k + 1 >= start_.size()) return values_.back();  // beyond the last value
    const auto first = values_.begin() + start_[k], last = values_.begin() + start_[k + 1];
    return *(std::upper_bound(first, last, x) - 1);
  }

 private:
  static constexpr int kKeyBits = 10;  // below the leading one

  // Increases with x: the position of the leading one, then the bits below.
  static size_t Key(uint64_t x) {
    const int top = std::bit_width(x) - 1;
    const uint64_t below = top >= kKeyBits ? x >> (top - kKeyBits) : x << (kKeyBits - top);
    return (static_cast<size_t>(top) << kKeyBits) | (below & ((1u << kKeyBits) - 1));
  }

  std::vector<uint64_t> values_;
  std::vector<uint32_t> start_;  // values of key k: [start_[k], start_[k + 1])
};

// The nearest smooth number as a product low · high: low from the table,
// high of the primes from 17 up to limit, enumerated depth first (the
// smallest prime of a node's extensions is its own largest). The search can
// be run a number of steps at a time.
class SplitSearch {
 public:
  // primes: those up to the limit, in increasing order.
  SplitSearch(uint64_t n, std::span<const uint64_t> primes, bool up) : n_(n), up_(up), low_(n) {
    for (uint64_t p : primes)
      if (p > LowTable::kLargestPrime) high_.push_back(p);
    Visit(1);
    stack_.push_back({1, 0});
  }

  // Visits up to steps more products; true when the search is complete.
  bool Step(uint64_t steps) {
    for (; steps > 0 && !stack_.empty(); --steps) {
      Node &node = stack_.back();
      const uint64_t cap = up_ ? (best_ == 0 ? UINT64_MAX : best_ - 1) : n_;
      if (node.next == high_.size() || static_cast<u128>(node.high) * high_[node.next] > cap) {
        stack_.pop_back();
        continue;
      }
      const size_t j = node.next++;
      const uint64_t high = node.high * high_[j];
      Visit(high);
      stack_.push_back({high, j});
    }
    return stack_.empty();
  }

  // The result once complete (0: none in 64 bits).
  uint64_t Best() const { return best_; }

 private:
  struct Node {
    uint64_t high;
    size_t next;  // the next prime to extend it by
  };

  void Visit(uint64_t high) {
    if (up_) {
      const size_t i = low_.FirstAtLeast(n_ / high + (n_ % high != 0));
      if (i < low_.Size() && low_[i] <= UINT64_MAX / high && (best_ == 0 || low_[i] * high < best_))
        best_ = low_[i] * high;
    } else {
      best_ = std::max(best_, low_.LastAtMost(n_ / high) * high);  // high <= n
    }
  }

  const uint64_t n_;
  const bool up_;
  const LowTable low_;
  std::vector<uint64_t> high_;
  std::vector<Node> stack_;
  uint64_t best_ = 0;
};

// Walks from n (upwards, or downwards to 1) block by block to the first m
// whose prime factors are all <= limit. Every candidate of a block gathers
// the logarithms of the prime powers up to limit that divide it, in 1/256
// bit: the powers of 2 exactly from the trailing zeros, the others rounded
// down (a sum never exceeds 64 · 256, so 16 signed bits hold it). A smooth
// number loses less than a quarter bit to the rounding (it has at most 64
// prime factors); one with a prime factor above limit falls short by more
// than 5 bits. So only the candidates within half a bit of the block's
// smallest logarithm are tested exactly.
class Sieve {
 public:
  // primes: those up to limit, in increasing order.
  Sieve(uint64_t n, uint64_t limit, std::span<const uint64_t> primes, bool up)
      : limit_(limit), up_(up), edge_(n), twos_(kBlock), sum_(kBlock) {
    for (uint64_t r = 1; r < kBlock; ++r) twos_[r] = static_cast<int16_t>(std::countr_zero(r) * kUnit);
    // Where each power's multiples start, seen from n in the walk's order:
    // upwards, the distance to the first multiple >= n; downwards, to the
    // last multiple <= n.
    for (uint64_t p : primes) {
      if (p == 2) continue;
      const auto log = static_cast<int16_t>(std::floor(std::log2(static_cast<double>(p)) * kUnit));
      for (uint64_t q = p;; q *= p) {
        const uint64_t distance = up ? (q - n % q) % q : n % q;
        if (q < kBlock) {
          small_.push_back({q, distance, log});
        } else if (up ? distance <= UINT64_MAX - n : distance < n) {
          large_.push_back({q, up ? n + distance : n - distance, log});
        }
        if (q > (up ? UINT64_MAX : n) / p) break;
      }
    }
  }

  // The next block: the smooth number when found, 0 when the walk left 64
  // bits or reached 0, nothing when it goes on.
  std::optional<uint64_t> Block() {
    const uint64_t count = up_ ? std::min(kBlock - 1, UINT64_MAX - edge_) + 1 : std::min(kBlock, edge_);
    const uint64_t base = up_ ? edge_ : edge_ - count + 1, top = base + (count - 1);
    // The powers of 2 repeat with the block's length but for its one
    // multiple of kBlock.
    const uint64_t offset = base % kBlock, head = std::min(count, kBlock - offset);
    std::copy_n(twos_.begin() + offset, head, sum_.begin());
    std::copy_n(twos_.begin(), count - head, sum_.begin() + head);
    if (head < count) sum_[head] = static_cast<int16_t>(std::countr_zero(base + head) * kUnit);
    for (Power &w : small_) {
      if (up_) {
        uint64_t i = w.at;
        for (; i < count; i += w.q) sum_[i] = static_cast<int16_t>(sum_[i] + w.log);
        w.at = i - count;
      } else {
        auto i = static_cast<int64_t>(count - 1 - w.at);
        for (; i >= 0; i -= static_cast<int64_t>(w.q)) sum_[i] = static_cast<int16_t>(sum_[i] + w.log);
        w.at = static_cast<uint64_t>(-1 - i);
      }
    }
    // A large power has at most one multiple in a block; w.at is the
    // multiple itself, 0 once the walk has none left.
    for (Power &w : large_) {
      if (w.at == 0 || (up_ ? w.at > top : w.at < base)) continue;
      sum_[w.at - base] = static_cast<int16_t>(sum_[w.at - base] + w.log);
      w.at = up_ ? (w.at <= UINT64_MAX - w.q ? w.at + w.q : 0) : w.at - w.q;
    }
    const double floor = std::log2(static_cast<double>(base)) * kUnit - kUnit / 2.0;
    const auto threshold = static_cast<int16_t>(std::max(0.0, floor));
    // Whole chunks are passed over at once: almost no candidate reaches the
    // threshold.
    const auto reaches = [&](uint64_t first, uint64_t last) {
      int16_t most = 0;
      if (last - first == kChunk) {
        for (uint64_t i = 0; i < kChunk; ++i) most = std::max(most, sum_[first + i]);
      } else {
        for (uint64_t i = first; i < last; ++i) most = std::max(most, sum_[i]);
      }
      return most >= threshold;
    };
    for (uint64_t c = 0; c < count; c += kChunk) {
      const uint64_t first = up_ ? c : count - std::min(count, c + kChunk), last = up_ ? std::min(count, c + kChunk) : count - c;
      if (!reaches(first, last)) continue;
      for (uint64_t k = 0; k < last - first; ++k) {
        const uint64_t i = up_ ? first + k : last - 1 - k;
        if (sum_[i] >= threshold && Smooth(base + i, limit_)) return base + i;
      }
    }
    if (up_ ? top == UINT64_MAX : base == 1) return 0;
    edge_ = up_ ? top + 1 : base - 1;
    return std::nullopt;
  }

 private:
  static constexpr uint64_t kBlock = 1 << 14;  // the sums stay in the first-level cache
  static constexpr uint32_t kUnit = 256;
  static constexpr uint64_t kChunk = 64;

  // A power q of an odd prime, adding log to the sums of its multiples.
  struct Power {
    uint64_t q;
    uint64_t at;  // small: distance of the next multiple from the block's edge
    int16_t log;
  };

  const uint64_t limit_;
  const bool up_;
  uint64_t edge_;  // the block's first candidate in the walk's order
  std::vector<Power> small_, large_;
  std::vector<int16_t> twos_;  // the logarithms of the powers of 2 in r, for r mod kBlock
  std::vector<int16_t> sum_;
};

// Up to this limit smooth numbers can be very sparse: the split search and
// the sieve run side by side, a block of each in turn, and whichever ends
// first gives the answer (the split search wins where sizes are far apart,
// the sieve where they are close); each gets the same share of the time.
// Above it candidates are tested one after another.
constexpr uint64_t kSieveLimit = 1 << 16;
constexpr uint64_t kSplitSteps = 1024;

uint64_t Search(uint64_t n, uint64_t limit, bool up) {
  if (limit < kSieveLimit) {
    using Clock = std::chrono::steady_clock;
    const std::vector<uint64_t> primes = PrimesUpTo(limit);
    SplitSearch split(n, primes, up);
    Sieve sieve(n, limit, primes, up);
    Clock::duration splitTime{}, sieveTime{};
    for (;;) {
      const Clock::time_point start = Clock::now();
      if (splitTime <= sieveTime) {
        if (split.Step(kSplitSteps)) return split.Best();
        splitTime += Clock::now() - start;
      } else {
        if (std::optional<uint64_t> m = sieve.Block()) return *m;
        sieveTime += Clock::now() - start;
      }
    }
  }
  for (uint64_t m = n; m != 0; up ? ++m : --m)
    if (Smooth(m, limit)) return m;
  return 0;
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
  return Search(n, limit, true);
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
  return Search(n, limit, false);
}

}  // namespace

uint64_t SplitNearest(uint64_t n, uint64_t limit, bool up) {
  SplitSearch split(n, PrimesUpTo(limit), up);
  while (!split.Step(UINT64_MAX)) {
  }
  return split.Best();
}

uint64_t SieveNearest(uint64_t n, uint64_t limit, bool up) {
  Sieve sieve(n, limit, PrimesUpTo(limit), up);
  for (;;)
    if (std::optional<uint64_t> m = sieve.Block()) return *m;
}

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
