// What the program and the tests use of the kernels beyond the C interface:
// the source of random numbers and the whole-image normalisation.
#pragma once

#include <cstdint>

#include "y7/calc.h"

namespace y7::calc {

// The generator that the noise kernels draw from: the standard library's
// rand, seeded by the program with srand. Tests replace it with a fixed
// sequence.
using RandFn = int (*)();
extern RandFn RandSource;

// Statistics of a real32, imag32 or complex32 image gathered chunk by chunk,
// so that "-mean" and "/rms" can normalise an image larger than one chunk by
// the mean and root mean square of the whole image.
struct NormSums {
  double re = 0;   // sum of the numbers, or of the real parts
  double im = 0;   // sum of the imaginary parts (complex32)
  double sq = 0;   // sum of the squared moduli
  uint64_t n = 0;  // elements seen
};
void NormAccumulate(NormSums &sums, const void *data, uint64_t count, TypeCode type);
// Subtracts the whole-image mean from count elements.
void NormZeromeanApply(const NormSums &sums, void *data, uint64_t count, TypeCode type);
// Divides count elements by the whole-image root mean square when it is
// positive.
void NormRmsApply(const NormSums &sums, void *data, uint64_t count, TypeCode type);

}  // namespace y7::calc
