// Window copies, walkers, statistics and scaling of the array library.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <vector>

#include "y7/array.h"
#include "y7/core.h"

namespace {

// Checks the array library against small inputs whose results can be worked out by hand. The
// window tests fill the source with 0, 1, 2 and so on, so each copied value is also the linear
// index it came from. A plain loop supplies the expected windows for the direct copies, while the
// walker tests pass a recording context through read, convert and write callbacks and compare both
// the calls and the data. The statistics, scaling and sum tests compare with literal values, some
// of them in place with source and destination sharing memory.
std::vector<int32_t> Iota(size_t n) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Reference window of a 3-D array of sizes s, element (x, y, z) = x + s0 (y + s1 z).
std::vector<int32_t> Window3(const uint64_t s[3], const uint64_t st[3], const uint64_t w[3], bool cyc) {
  std::vector<int32_t> out;
  for (uint64_t z = 0; z < w[2]; ++z)
    for (uint64_t y = 0; y < w[1]; ++y)
      for (uint64_t x = 0; x < w[0]; ++x) {
        // x runs innermost, so values come out in the window's own storage order. For sizes {7, 5,
        // 4}, element (2, 1, 1) gives 2 + 7 * (1 + 5 * 1) = 44.
        uint64_t i[3] = {st[0] + x, st[1] + y, st[2] + z};
        if (cyc)
          for (int k = 0; k < 3; ++k) i[k] %= s[k];
        out.push_back(static_cast<int32_t>(i[0] + s[0] * (i[1] + s[1] * i[2])));
      }
  return out;
}

TEST(ArraySize, CountsAndOverflow) {
  // A non-zero start value shows that the count is really stored, also when the result is 0.
  uint64_t n = 99;
  const uint64_t s3[] = {4, 5, 6};
  EXPECT_EQ(ArraySize(3, s3, 8, &n), 0);
  EXPECT_EQ(n, 120u);
  // Zero dimensions give a count of 0, not the empty product 1, and the NULL sizes are accepted
  // here. With one dimension NULL is an argument error, as the last check shows.
  EXPECT_EQ(ArrayOffset(0, nullptr, 4, &n), 0);
  EXPECT_EQ(n, 0u);
  const uint64_t big[] = {1ull << 31, 1ull << 31};
  EXPECT_EQ(ArrayOffset(2, big, 1, &n), 0);  // 2^62 elements of one byte still fit
  EXPECT_NE(ArrayOffset(2, big, 2, &n), 0);  // 2^63 bytes do not
  // The product 2^80 is 0 modulo 2^64, so a limit check made only on the finished product would
  // miss this overflow.
  const uint64_t huge[] = {1ull << 40, 1ull << 40};
  EXPECT_NE(ArraySize(2, huge, 1, &n), 0);
  EXPECT_EQ(ArraySize(1, nullptr, 1, &n), E_CORE_ARG);
}

TEST(ArrayCut, WindowsMatchReference) {
  const uint64_t s[3] = {7, 5, 4};
  const auto src = Iota(7 * 5 * 4);
  struct Case { uint64_t start[3]; uint64_t w[3]; };
  // Whole array, inner block, the single last element (index 139 of 140), and full x lines with
  // one y over all z.
  const Case cases[] = {{{0, 0, 0}, {7, 5, 4}}, {{2, 1, 1}, {3, 3, 2}}, {{6, 4, 3}, {1, 1, 1}}, {{0, 2, 0}, {7, 1, 4}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start[0] * 100 + c.start[1] * 10 + c.start[2]);
    const auto want = Window3(s, c.start, c.w, false);
    // No source value is -1, so an element the copy skipped stays visible.
    std::vector<int32_t> got(want.size(), -1);
    ASSERT_EQ(ArrayCut(3, s, src.data(), c.start, c.w, got.data(), 4), 0);
    EXPECT_EQ(got, want);
  }
  // 5 + 3 = 8 exceeds the x size 7; the non-cyclic copy must refuse instead of wrapping.
  const uint64_t out[3] = {5, 0, 0}, w[3] = {3, 1, 1};
  std::vector<int32_t> got(3);
  EXPECT_NE(ArrayCut(3, s, src.data(), out, w, got.data(), 4), 0);  // runs past the end of x
}

TEST(ArrayCutCyc, WrapsEveryAxis) {
  const uint64_t s[3] = {5, 4, 3};
  const auto src = Iota(5 * 4 * 3);
  // x visits 3, 4, 0, 1, 2, 3, 4, 0, 1; y starts at 7 % 4 = 3 and goes on with 0, 1, 2; z takes 2,
  // then 0.
  const uint64_t st[3] = {3, 7, 2}, w[3] = {9, 4, 2};  // start beyond the size, window longer than x
  const auto want = Window3(s, st, w, true);
  std::vector<int32_t> got(want.size(), -1);
  ASSERT_EQ(ArrayCutCyc(3, s, src.data(), st, w, got.data(), 4), 0);
  EXPECT_EQ(got, want);
}

TEST(ArrayCutCyc, CentringMovesOriginToHalf) {
  // Correlation centring: origin {n/2}, the zero shift lands at index n - n/2.
  for (uint64_t n : {6u, 7u}) {
    std::vector<float> src(n, 0.0f), dst(n, -1.0f);
    src[0] = 1.0f;
    // Element i of the result is src[(i + n / 2) % n], so index 0 lands at 3 for n = 6 and at 4
    // for n = 7.
    const uint64_t size[1] = {n}, st[1] = {n / 2};
    ASSERT_EQ(ArrayCutCyc(1, size, src.data(), st, size, dst.data(), 4), 0);
    EXPECT_EQ(dst[n - n / 2], 1.0f) << n;
  }
}

// Passed as ctx to the callbacks below; src and dst must be sized before the walk, since the
// callbacks copy without bounds checks.
struct Calls {
  std::vector<std::pair<uint64_t, uint64_t>> reads, writes;  // byte offset, count
  std::vector<int32_t> src, dst;
};

int RecRead(uint64_t off, uint64_t count, uint64_t elsize, void *buf, void *ctx) {
  auto *c = static_cast<Calls *>(ctx);
  c->reads.emplace_back(off, count);
  // The offset is already in bytes and only the count is scaled by the element size.
  std::memcpy(buf, reinterpret_cast<const char *>(c->src.data()) + off, count * elsize);
  return 0;
}
int RecWrite(uint64_t off, uint64_t count, uint64_t elsize, const void *buf, void *ctx) {
  auto *c = static_cast<Calls *>(ctx);
  c->writes.emplace_back(off, count);
  std::memcpy(reinterpret_cast<char *>(c->dst.data()) + off, buf, count * elsize);
  return 0;
}
// int32 -> int16 with the value doubled.
int Narrow(uint64_t count, uint64_t, const void *src, uint64_t, void *dst, void *) {
  for (uint64_t i = 0; i < count; ++i) {
    int32_t v;
    // Copying through memcpy puts no alignment demand on the walker's buffers.
    std::memcpy(&v, static_cast<const char *>(src) + 4 * i, 4);
    const int16_t w = static_cast<int16_t>(2 * v);
    std::memcpy(static_cast<char *>(dst) + 2 * i, &w, 2);
  }
  return 0;
}

TEST(ArrayFnCut, OffsetsAndConversion) {
  Calls c;
  c.src = Iota(6 * 4);
  c.dst.assign(3, 0);  // 3 x 2 int16 values = 12 bytes
  const uint64_t s[2] = {6, 4}, st[2] = {2, 1}, w[2] = {3, 2};
  ASSERT_EQ(ArrayFnCut(2, s, st, w, 4, 2, RecRead, Narrow, RecWrite, &c), 0);
  using P = std::pair<uint64_t, uint64_t>;
  // The lines start at elements 8 and 14, bytes 32 and 56. Reads step by the 4-byte source size,
  // writes by the 2-byte destination size, so the second write is at 3 * 2 = 6.
  EXPECT_EQ(c.reads, (std::vector<P>{{4 * (2 + 6), 3}, {4 * (2 + 12), 3}}));
  EXPECT_EQ(c.writes, (std::vector<P>{{0, 3}, {6, 3}}));  // offsets within the window
  int16_t out[6];
  std::memcpy(out, c.dst.data(), 12);
  // Source elements 8, 9, 10 and 14, 15, 16, doubled by the converter.
  const int16_t want[6] = {16, 18, 20, 28, 30, 32};
  EXPECT_EQ(std::memcmp(out, want, 12), 0);
  EXPECT_EQ(ArrayFnCut(2, s, st, w, 4, 2, RecRead, nullptr, RecWrite, &c), E_CORE_ARG);  // sizes differ, no converter
}

TEST(ArrayFnCutCyc, WrappingLineReadInTwoParts) {
  Calls c;
  c.src = Iota(5 * 2);
  c.dst.assign(4 * 1, -1);
  const uint64_t s[2] = {5, 2}, st[2] = {3, 1}, w[2] = {4, 1};
  ASSERT_EQ(ArrayFnCutCyc(2, s, st, w, 4, 4, RecRead, nullptr, RecWrite, &c), 0);
  using P = std::pair<uint64_t, uint64_t>;
  // Line y = 1 begins at element 5. x = 3, 4 reads elements 8, 9, then the wrap to x = 0, 1 reads
  // 5, 6; both parts are joined before a single write of four.
  EXPECT_EQ(c.reads, (std::vector<P>{{4 * 8, 2}, {4 * 5, 2}}));
  EXPECT_EQ(c.writes, (std::vector<P>{{0, 4}}));
  EXPECT_EQ(c.dst, (std::vector<int32_t>{8, 9, 5, 6}));
}

TEST(ArrayFnCutPaste, PlacesWindowInDestination) {
  Calls c;
  c.src = Iota(3 * 3);
  c.dst.assign(5 * 4, -1);
  // The window holds source elements 1, 2, 4, 5 and ends exactly at the destination's x edge, 3 +
  // 2 = 5.
  const uint64_t ss[2] = {3, 3}, st[2] = {1, 0}, w[2] = {2, 2}, pos[2] = {3, 1}, ds[2] = {5, 4};
  ASSERT_EQ(ArrayFnCutPaste(2, ss, st, w, pos, ds, 4, 4, RecRead, nullptr, RecWrite, &c), 0);
  std::vector<int32_t> want(20, -1);
  want[3 + 5 * 1] = 1, want[4 + 5 * 1] = 2, want[3 + 5 * 2] = 4, want[4 + 5 * 2] = 5;
  EXPECT_EQ(c.dst, want);
  // 4 + 2 = 6 passes the destination's x size 5, so the position is rejected.
  const uint64_t far[2] = {4, 0};
  EXPECT_EQ(ArrayFnCutPaste(2, ss, st, w, far, ds, 4, 4, RecRead, nullptr, RecWrite, &c), E_CORE_ARG);
  // Whole source at the origin when start and size are NULL.
  c.dst.assign(9, 0);
  ASSERT_EQ(ArrayFnCutPaste(2, ss, nullptr, nullptr, nullptr, ss, 4, 4, RecRead, nullptr, RecWrite, &c), 0);
  EXPECT_EQ(c.dst, c.src);
}

int Fail(uint64_t, uint64_t, uint64_t, void *, void *) { return 0x117; }

TEST(ArrayFnCut, StopsAtFirstFailure) {
  Calls c;
  const uint64_t s[1] = {4}, st[1] = {0};
  // The callback's own code must come back unchanged, and the failed read must not be followed by
  // a write.
  EXPECT_EQ(ArrayFnCut(1, s, st, s, 4, 4, Fail, nullptr, RecWrite, &c), 0x117);
  EXPECT_TRUE(c.writes.empty());
}

TEST(Minmaxmean, TypesAndSelection) {
  MinmaxmeanStat st{};
  const int16_t i16[] = {-3, 7, 2, 2};
  ASSERT_EQ(Minmaxmean(TypeInt16, 4, i16, &st, nullptr), 0);
  EXPECT_EQ(st.count, 4u);
  EXPECT_EQ(st.min, -3);
  EXPECT_EQ(st.max, 7);
  EXPECT_DOUBLE_EQ(st.mean, 2.0);
  // The squared deviations are divided by n, not n - 1: sqrt(50 / 4).
  EXPECT_DOUBLE_EQ(st.sd, std::sqrt((25 + 25 + 0 + 0) / 4.0));

  const std::complex<float> c[] = {{3, 4}, {0, 1}};
  ASSERT_EQ(Minmaxmean(TypeCmplx32, 2, c, &st, nullptr), 0);
  // Complex values enter by modulus: |i| = 1 and |3 + 4i| = 5.
  EXPECT_DOUBLE_EQ(st.min, 1.0);
  EXPECT_DOUBLE_EQ(st.max, 5.0);

  const uint8_t rgb[] = {0, 3, 6, 255, 255, 255};
  ASSERT_EQ(Minmaxmean(TypeRGB8, 2, rgb, &st, nullptr), 0);
  // Each pixel counts as one value, {0, 3, 6} as 3.
  EXPECT_DOUBLE_EQ(st.min, 3.0);
  EXPECT_DOUBLE_EQ(st.max, 255.0);

  const float im[] = {-2.0f, 4.0f};
  ASSERT_EQ(Minmaxmean(TypeImag32, 2, im, &st, nullptr), 0);
  // Imaginary data keeps its sign, unlike the modulus taken for complex data.
  EXPECT_DOUBLE_EQ(st.min, -2.0);

  // Only selected fields are written.
  MinmaxmeanStat sel{0, 100, 100, 100, 100};
  const uint32_t minmax = 3;
  ASSERT_EQ(Minmaxmean(TypeInt16, 4, i16, &sel, &minmax), 0);
  EXPECT_EQ(sel.min, -3);
  EXPECT_EQ(sel.max, 7);
  EXPECT_EQ(sel.mean, 100);
  EXPECT_EQ(sel.sd, 100);
  EXPECT_NE(Minmaxmean(0x123, 4, i16, &st, nullptr), 0);
}

TEST(Minmaxmean, AccumulatesInDouble) {
  // 2^24 + 1 cannot be held by a float sum; the mean of 1e6 values of 0.1f
  // must come out as the double value of 0.1f.
  std::vector<float> v(1000000, 0.1f);
  MinmaxmeanStat st{};
  ASSERT_EQ(MinmaxmeanReal(v.size(), v.data(), &st, 0xF), 0);
  // The reference is 0.1f widened to double; it differs from the double 0.1 by about 1.5e-9, far
  // more than this tolerance.
  EXPECT_NEAR(st.mean, static_cast<double>(0.1f), 1e-12);
  // The looser bound allows for the square root, which turns a leftover variance of 1e-18 into
  // 1e-9.
  EXPECT_NEAR(st.sd, 0.0, 1e-9);
}

TEST(Scale, SaturationAndRounding) {
  const float src[] = {-1.6f, -0.5f, 0.4f, 2.5f, 254.6f, 300.0f, NAN};
  uint8_t u8[7];
  ASSERT_EQ(ScaleType(TypeUint8, 7, src, u8, nullptr), 0);
  // Halves round away from zero: 2.5 gives 3, and -0.5 gives -1 in the int8 case, where rounding
  // to even would give 2 and 0. Out-of-range values saturate and NaN becomes 0.
  const uint8_t want8[] = {0, 0, 0, 3, 255, 255, 0};
  EXPECT_EQ(std::memcmp(u8, want8, 7), 0);
  int8_t i8[7];
  ASSERT_EQ(ScaleType(TypeInt8, 7, src, i8, nullptr), 0);
  const int8_t wanti8[] = {-2, -1, 0, 3, 127, 127, 0};
  EXPECT_EQ(std::memcmp(i8, wanti8, 7), 0);
  // Both values lie outside the 64-bit integer ranges, where a bare cast would be undefined, so
  // the limits must be applied before converting.
  const float ext[] = {1e30f, -1e30f};
  int64_t i64[2];
  ASSERT_EQ(ScaleType(TypeInt64, 2, ext, i64, nullptr), 0);
  EXPECT_EQ(i64[0], INT64_MAX);
  EXPECT_EQ(i64[1], INT64_MIN);
  uint64_t u64[2];
  ASSERT_EQ(ScaleType(TypeUint64, 2, ext, u64, nullptr), 0);
  EXPECT_EQ(u64[0], UINT64_MAX);
  EXPECT_EQ(u64[1], 0u);

  // Offset and factor come before the bounds: 0 gives -2 and then 0, 3 gives 4, 9 gives 16 and
  // then 10.
  const ScaleParam p{0, 10, 1, 2, 0xF};  // (x - 1) * 2 bounded to [0, 10]
  const float in[] = {0, 3, 9};
  float cx[6];
  ASSERT_EQ(ScaleType(TypeCmplx32, 3, in, cx, &p), 0);
  const float wantc[] = {0, 0, 4, 0, 10, 0};
  // A bytewise comparison also tells -0.0 from 0.0, so the imaginary parts must be positive zeros.
  EXPECT_EQ(std::memcmp(cx, wantc, sizeof cx), 0);
  uint8_t rgb[9];
  ASSERT_EQ(ScaleType(TypeRGB8, 3, in, rgb, &p), 0);
  const uint8_t wantrgb[] = {0, 0, 0, 4, 4, 4, 10, 10, 10};
  EXPECT_EQ(std::memcmp(rgb, wantrgb, 9), 0);

  const uint16_t u16[] = {5, 65535};
  float out[2];
  ASSERT_EQ(ScaleReal(TypeUint16, 2, u16, out, &p), 0);
  EXPECT_EQ(out[0], 8.0f);
  EXPECT_EQ(out[1], 10.0f);
}

TEST(Scale, RealToUint8InPlace) {
  std::vector<float> v = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 100.0f};
  // Flags 12 is 0x4 | 0x8, so lo and hi are ignored although both are 0; 100 becomes 6336 and
  // saturates to 255.
  const ScaleParam p{0, 0, 1.0, 64.0, 12};  // offset 1, factor 64, no bounds: saturation only
  auto *bytes = reinterpret_cast<uint8_t *>(v.data());
  // Output byte i lies at or before input float i, so an ascending pass does not overwrite unread
  // input; going downwards, byte 5 would damage float 1 first.
  ASSERT_EQ(ScaleRealUint8(v.size(), v.data(), bytes, &p), 0);
  const uint8_t want[] = {0, 0, 64, 128, 192, 255};
  EXPECT_EQ(std::memcmp(bytes, want, 6), 0);
}

TEST(Sums, SquaresAndZeroMean) {
  const float r[] = {1, 2, 3};
  float s = 0;
  ASSERT_EQ(Sumabs2Real(3, r, &s), 0);
  EXPECT_EQ(s, 14.0f);
  const float c[] = {3, 4, 1, 1};
  // The count is in complex elements, two for these four floats: 25 + 2 = 27.
  ASSERT_EQ(Sumabs2Cmplx(2, c, &s), 0);
  EXPECT_EQ(s, 27.0f);
  float z[] = {1, 2, 6};
  ASSERT_EQ(ZeromeanReal(3, z, z), 0);
  EXPECT_EQ(z[0], -2.0f);
  EXPECT_EQ(z[2], 3.0f);
  float zc[] = {1, 10, 3, 20};
  // Real and imaginary parts are averaged separately, here 2 and 15.
  ASSERT_EQ(ZeromeanCmplx(2, zc, zc), 0);
  const float wantc[] = {-1, -5, 1, 5};
  EXPECT_EQ(std::memcmp(zc, wantc, sizeof zc), 0);
}

}  // namespace
