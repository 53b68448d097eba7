// Normalisation by the mean and by the root mean square: of one call, and of
// a whole image gathered chunk by chunk.
#include "internal.hpp"
#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

constexpr TypeCode R = TypeReal32, I = TypeImag32, C = TypeCmplx32;

// Normalisation takes no operand, so the operand slots get type 0 and an empty buffer. The refused
// type stays 0 in rows that expect a result.
Case N(const char *what, CalcKernel k, TypeCode st, Buf s, TypeCode dt, Buf want, TypeCode refused = 0) {
  return Case{what, k, 0, st, std::move(s), 0, {}, dt, std::move(want), refused};
}

TEST(CalcNorm, Table) {
  // Real 3 and 4 have the mean square (9 + 16) / 2 = 12.5. The same two floats as complex32 are
  // one element, 3 + 4i, whose root mean square is 5, hence the other divisor in that row.
  const float r = std::sqrt(12.5f);
  const Case cases[] = {
      N("/rms real32", CalcRms, R, B<float>({3, 4}), R, B<float>({3 / r, 4 / r})),
      N("/rms complex32", CalcRms, C, B<float>({3, 4}), C, B<float>({3 * (1 / 5.0f), 4 * (1 / 5.0f)})),
      N("/rms zeros", CalcRms, R, B<float>({0, 0}), R, B<float>({0, 0})),
      N("/rms int16 into real32", CalcRms, TypeInt16, B<int16_t>({3, 4}), R, B<float>({3 / r, 4 / r})),
      N("/rms imag32", CalcRms, I, B<float>({3, 4}), I, B<float>({3 / r, 4 / r})),
      N("-mean real32", CalcZeromean, R, B<float>({1, 2, 3}), R, B<float>({-1, 0, 1})),
      N("-mean complex32", CalcZeromean, C, B<float>({1, 1, 3, 3}), C, B<float>({-1, -1, 1, 1})),
      N("-mean constant", CalcZeromean, R, B<float>({5, 5}), R, B<float>({0, 0})),
      N("-mean imag32", CalcZeromean, I, B<float>({1, 2, 3}), I, B<float>({-1, 0, 1})),
      N("complex64 destination", CalcZeromean, C, B<float>({1, 1}), TypeCmplx64, {}, TypeCmplx64),
      N("rgb8 source", CalcRms, TypeRGB8, Buf(3, 0), R, {}, TypeRGB8),
  };
  for (const Case &c : cases) RunCase(c);
}

// The whole-image helpers on an image seen in two pieces give the values of
// one call on the whole.
TEST(CalcNorm, WholeImageStatisticsAcrossChunks) {
  const std::vector<float> image = {1, 2, 3, 4, 10, -6};
  for (const TypeCode t : {R, C}) {
    SCOPED_TRACE(TypeIdent(t));
    const uint64_t n = t == C ? 3 : 6;
    // The pieces are unequal on purpose: 4 and 2 reals, or 2 and 1 complex elements. Averaging the
    // two real means, 2.5 and 2, would give 2.25 instead of 14 / 6.
    const uint64_t half = n / 2 + 1;
    // Offset in floats, not elements; it is 4 for both types.
    const uint64_t split = t == C ? 2 * half : half;
    NormSums sums;
    // Both pieces must be in the sums before either is normalised.
    NormAccumulate(sums, image.data(), half, t);
    NormAccumulate(sums, image.data() + split, n - half, t);
    EXPECT_EQ(sums.n, n);

    std::vector<float> whole = image;
    ASSERT_EQ(CalcZeromean(0, whole.data(), t, nullptr, 0, n, whole.data(), t), 0);
    std::vector<float> pieces = image;
    NormZeromeanApply(sums, pieces.data(), half, t);
    NormZeromeanApply(sums, pieces.data() + split, n - half, t);
    for (std::size_t i = 0; i < image.size(); ++i) EXPECT_FLOAT_EQ(pieces[i], whole[i]) << i;

    // Start again from the source image: the sums describe it, not the centred values left by the
    // step before.
    whole = image;
    ASSERT_EQ(CalcRms(0, whole.data(), t, nullptr, 0, n, whole.data(), t), 0);
    pieces = image;
    NormRmsApply(sums, pieces.data(), half, t);
    NormRmsApply(sums, pieces.data() + split, n - half, t);
    for (std::size_t i = 0; i < image.size(); ++i) EXPECT_FLOAT_EQ(pieces[i], whole[i]) << i;
  }
}

}  // namespace
}  // namespace y7::calc::test
