// The two searches behind FactorGE and FactorLE for limits from 32 to 65535,
// each on its own (the exported functions run them side by side and take
// whichever ends first). n >= 2, 32 <= limit < n; the nearest number from n
// on, upwards or downwards, whose prime factors are all <= limit, 0 when
// there is none in 64 bits.
#pragma once

#include <cstdint>

namespace y7::core {

// Pairs the products of the primes up to 13 with those of the larger primes.
uint64_t SplitNearest(uint64_t n, uint64_t limit, bool up);

// Sieves the candidates block by block from n on.
uint64_t SieveNearest(uint64_t n, uint64_t limit, bool up);

}  // namespace y7::core
