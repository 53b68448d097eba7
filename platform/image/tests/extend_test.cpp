/*
 * Checks that ImageExtend rebuilds a full image from one stored as half along x. The first test
 * makes full arrays with a known symmetry, cuts out the half, extends it and compares each sample
 * with the original. The second uses short fixed rows to pin the sign of the mirrored values for
 * real, imaginary and integer types. The last one starts from an accepted call and varies the
 * descriptors to reach the error codes.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include "y7/image.h"

namespace {

using cd = std::complex<double>;

// Maps any index, negative ones included, to 0..n-1; the inner remainder alone would give -1 for a
// = -1.
int64_t Mod(int64_t a, int64_t n) { return ((a % n) + n) % n; }

// A full nx x ny array f with f(-r) = kind(f(r)), built from random values.
std::vector<cd> Symmetric(uint64_t nx, uint64_t ny, uint32_t kind, bool complex, std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cd> g(nx * ny);
  for (cd &v : g) v = complex ? cd(u(rng), u(rng)) : cd(u(rng), 0);
  std::vector<cd> f(nx * ny);
  for (uint64_t y = 0; y < ny; ++y)
    for (uint64_t x = 0; x < nx; ++x) {
      const cd a = g[y * nx + x];
      // b is the random value at the mirrored point -r. Swapping r and -r swaps a and b, which is
      // what gives each sum or difference below its symmetry.
      const cd b = g[Mod(-int64_t(y), ny) * nx + Mod(-int64_t(x), nx)];
      // 0x2 is even, 0x6 odd, 0xA hermitian and the default, used for 0xE, antihermitian. Points
      // that are their own mirror, such as r = 0, follow suit: odd gives 0 there and hermitian a
      // real value.
      switch (kind) {
        case 0x2: f[y * nx + x] = a + b; break;
        case 0x6: f[y * nx + x] = a - b; break;
        case 0xA: f[y * nx + x] = a + std::conj(b); break;
        default: f[y * nx + x] = a - std::conj(b); break;
      }
    }
  return f;
}

// One full size with its symmetry kind and the flags that place the result. The expected first
// index is 0 with 0x100, minus half the size with 0x200, and lowx, lowy with flags 0.
struct ExtendCase {
  uint64_t nx, ny;
  uint32_t kind;
  uint32_t flags;
  int64_t lowx, lowy;  // dst first indices (flags 0)
};

TEST(ImageExtend, ComplexKindsAndPlacements) {
  std::mt19937 rng(7);
  // Even and odd lengths are mixed on both axes, and lengths 1 and 2 leave no column that has to
  // be mirrored.
  const ExtendCase cases[] = {
      {8, 6, 0xA, 0x100, 0, 0}, {9, 5, 0xA, 0x100, 0, 0}, {8, 6, 0xE, 0x200, 0, 0}, {7, 4, 0x6, 0, -3, 5},
      {6, 3, 0x2, 0, 11, -7},  {1, 3, 0xA, 0x100, 0, 0}, {2, 1, 0xE, 0x200, 0, 0},
  };
  for (const ExtendCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " kind " << c.kind << " flags " << c.flags);
    const std::vector<cd> f = Symmetric(c.nx, c.ny, c.kind, true, rng);
    // Lengths 8 and 9 both store 5 columns.
    const uint64_t half = c.nx / 2 + 1;
    // Stored half with y first index -ny/2: row j holds frequency j - ny/2.
    std::vector<float> s(half * c.ny * 2);
    // For ny = 6 the first stored row is frequency -3, which f keeps in row 3.
    const int64_t sylow = -int64_t(c.ny / 2);
    for (uint64_t j = 0; j < c.ny; ++j)
      for (uint64_t x = 0; x < half; ++x) {
        const cd v = f[Mod(int64_t(j) + sylow, c.ny) * c.nx + x];
        s[2 * (j * half + x)] = float(v.real());
        s[2 * (j * half + x) + 1] = float(v.imag());
      }
    uint64_t ssize[2] = {half, c.ny}, dsize[2] = {c.nx, c.ny};
    int64_t slow[2] = {0, sylow}, dlow[2] = {c.lowx, c.lowy};
    // The lowest attribute bit carries the parity of nx, as the stored width alone cannot tell 8
    // from 9.
    ImageMeta src{2, ssize, slow, TypeCmplx32, 0x12 | c.kind | uint32_t(c.nx & 1)};
    ImageMeta dst{2, dsize, dlow, TypeCmplx32, 0x10};
    // Sums of two values between -1 and 1 never reach -99, so a sample that was not written fails
    // the comparison.
    std::vector<float> d(c.nx * c.ny * 2, -99);
    ASSERT_EQ(ImageExtend(&src, s.data(), &dst, d.data(), c.flags), 0u);
    for (uint64_t y = 0; y < c.ny; ++y)
      for (uint64_t x = 0; x < c.nx; ++x) {
        int64_t rx = int64_t(x), ry = int64_t(y);
        // Turns the array position into a frequency. With nx = 8 the first column is -4, which Mod
        // maps to column 4 of f; with 0x100 the position already is the frequency.
        if (c.flags & 0x200) rx -= int64_t(c.nx / 2), ry -= int64_t(c.ny / 2);
        if (c.flags == 0) rx += c.lowx, ry += c.lowy;
        const cd want = f[Mod(ry, c.ny) * c.nx + Mod(rx, c.nx)];
        EXPECT_FLOAT_EQ(d[2 * (y * c.nx + x)], float(want.real())) << x << "," << y;
        EXPECT_FLOAT_EQ(d[2 * (y * c.nx + x) + 1], float(want.imag())) << x << "," << y;
      }
  }
}

TEST(ImageExtend, RealAndImaginaryValues) {
  // Real data: hermitian mirrors like even, antihermitian like odd;
  // imaginary coefficients: hermitian negates, antihermitian copies.
  struct Case {
    uint32_t type, kind;
    // Factor expected between a stored value and its mirror.
    double sign;
  } cases[] = {{TypeReal32, 0x2, 1}, {TypeReal32, 0xA, 1}, {TypeReal32, 0x6, -1}, {TypeReal32, 0xE, -1},
               {TypeImag32, 0xA, -1}, {TypeImag32, 0xE, 1},  {TypeInt16, 0x6, -1},  {TypeReal64, 0xA, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << c.kind);
    uint64_t ssize[1] = {4}, dsize[1] = {7};
    int64_t low[1] = {0};
    ImageMeta src{1, ssize, low, c.type, 0x03 | c.kind};
    ImageMeta dst{1, dsize, low, c.type, 0};
    const double sv[4] = {5, 1, 2, 3};
    // Four stored samples and the odd bit give 2 * 3 + 1 = 7. Positions 4 to 6 are frequencies -3
    // to -1, so the mirrors run backwards. The sample at 0 stays 5 for every kind, as it is copied
    // and not mirrored.
    const double want[7] = {5, 1, 2, 3, 3 * c.sign, 2 * c.sign, 1 * c.sign};
    // Eight bytes per sample suit the widest type here; the narrower ones use only the front of
    // the buffer.
    std::vector<unsigned char> s(4 * 8), d(7 * 8);
    for (int i = 0; i < 4; ++i) {
      if (c.type == TypeReal64) reinterpret_cast<double *>(s.data())[i] = sv[i];
      else if (c.type == TypeInt16) reinterpret_cast<int16_t *>(s.data())[i] = int16_t(sv[i]);
      else reinterpret_cast<float *>(s.data())[i] = float(sv[i]);
    }
    ASSERT_EQ(ImageExtend(&src, s.data(), &dst, d.data(), 0), 0u);
    for (int i = 0; i < 7; ++i) {
      double got = c.type == TypeReal64  ? reinterpret_cast<double *>(d.data())[i]
                   : c.type == TypeInt16 ? reinterpret_cast<int16_t *>(d.data())[i]
                                         : reinterpret_cast<float *>(d.data())[i];
      EXPECT_EQ(got, want[i]) << i;
    }
  }
}

TEST(ImageExtend, Refusals) {
  uint64_t ssize[1] = {4}, dsize[1] = {6}, bad[1] = {7};
  int64_t low[1] = {0}, low1[1] = {1};
  uint16_t s[4] = {}, d[7] = {};
  ImageMeta dst{1, dsize, low, TypeUint16, 0};
  // Both kinds need negated mirrors, which an unsigned type cannot hold.
  for (uint32_t kind : {0x6u, 0xEu}) {
    ImageMeta src{1, ssize, low, TypeUint16, 0x02 | kind};
    EXPECT_EQ(ImageExtend(&src, s, &dst, d, 0), static_cast<uint32_t>(E_IMAGE_ATTR)) << "unsigned odd data";
  }
  // The even kind only copies, so unsigned data pass. This accepted call is the base for the
  // refusals below.
  ImageMeta even{1, ssize, low, TypeUint16, 0x02};
  EXPECT_EQ(ImageExtend(&even, s, &dst, d, 0), 0u);
  ImageMeta full{1, ssize, low, TypeUint16, 0};
  EXPECT_EQ(ImageExtend(&full, s, &dst, d, 0), static_cast<uint32_t>(E_IMAGE_ATTR)) << "not half-stored";
  ImageMeta shifted{1, ssize, low1, TypeUint16, 0x02};
  EXPECT_EQ(ImageExtend(&shifted, s, &dst, d, 0), static_cast<uint32_t>(E_IMAGE_ATTR)) << "x first index 1";
  // Seven would need the odd bit in the source; without it four stored samples mean 2 * 3 = 6.
  ImageMeta wrong{1, bad, low, TypeUint16, 0};
  EXPECT_EQ(ImageExtend(&even, s, &wrong, d, 0), 0x108u) << "size not 2(N-1)";
  ImageMeta other{1, dsize, low, TypeInt16, 0};
  EXPECT_EQ(ImageExtend(&even, s, &other, d, 0), static_cast<uint32_t>(E_IMAGE_TYPE));
}

}  // namespace
