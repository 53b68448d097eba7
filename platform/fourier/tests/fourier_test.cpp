// Fourier transforms against numpy's FFT, round trips, the sign and layout
// conventions, placement, threads, argument errors and an address-space
// limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "y7/fourier.h"
#include "y7/testsupport.h"
#include "y7/types.h"

namespace {

using cfloat = std::complex<float>;
using y7::test::TempDir;

struct Shape {
  std::vector<uint64_t> size;  // x first
  uint64_t count;
};

uint64_t Real(const Shape &s) {
  uint64_t n = s.count;
  for (uint64_t v : s.size) n *= v;
  return n;
}

uint64_t Cmplx(const Shape &s) { return Real(s) / s.size[0] * (s.size[0] / 2 + 1); }

std::vector<float> Noise(uint64_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (float &x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return v;
}

std::string Join(const Shape &s) {
  // numpy shape: batch first, then the axes slowest first.
  std::string t = std::to_string(s.count);
  for (auto it = s.size.rbegin(); it != s.size.rend(); ++it) t += "," + std::to_string(*it);
  return t;
}

template <class T>
void Save(const std::filesystem::path &p, const std::vector<T> &v) {
  y7::test::WriteFile(p, std::string_view(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T)));
}

template <class T>
std::vector<T> Load(const std::filesystem::path &p) {
  const std::string bytes = y7::test::ReadFile(p);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// numpy's transform in double precision: rfftn over every axis but the batch
// axis, and irfftn (unnormalised) of the same spectrum.
constexpr char kNumpy[] = R"(
import sys, numpy as np
shape = tuple(int(v) for v in sys.argv[1].split(','))
axes = tuple(range(1, len(shape)))
a = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64).reshape(shape)
f = np.fft.rfftn(a, axes=axes)
f.astype(np.complex128).tofile(sys.argv[3])
n = int(np.prod(shape[1:]))
b = np.fft.irfftn(f, s=shape[1:], axes=axes) * n
b.astype(np.float64).tofile(sys.argv[4])
)";

class AgainstNumpy : public ::testing::TestWithParam<Shape> {};

TEST_P(AgainstNumpy, ForwardAndInverseMatch) {
  const Shape s = GetParam();
  TempDir dir;
  std::vector<float> x = Noise(Real(s), 7);
  x[1] += 3.0f;  // a delta at x = 1 on top of the noise
  Save(dir / "x.raw", x);
  const auto r = y7::test::RunPython(
      kNumpy, {Join(s), (dir / "x.raw").string(), (dir / "f.raw").string(), (dir / "b.raw").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ref = Load<std::complex<double>>(dir / "f.raw");
  const auto back = Load<double>(dir / "b.raw");
  ASSERT_EQ(ref.size(), Cmplx(s));
  ASSERT_EQ(back.size(), Real(s));

  std::vector<cfloat> f(Cmplx(s));
  ASSERT_EQ(FourierReal(s.size.size(), s.size.data(), x.data(), f.data(), s.count, 0), 0u);
  const double n = static_cast<double>(Real(s) / s.count);
  const double tol = 1e-5 * n;
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_NEAR(f[i].real(), ref[i].real(), tol) << "element " << i;
    ASSERT_NEAR(f[i].imag(), ref[i].imag(), tol) << "element " << i;
  }

  std::vector<float> y(Real(s));
  ASSERT_EQ(FourierInvReal(s.size.size(), s.size.data(), f.data(), y.data(), s.count, 0), 0u);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], back[i], tol) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgainstNumpy,
                         ::testing::Values(Shape{{8}, 1}, Shape{{7}, 1}, Shape{{16}, 3}, Shape{{6, 5}, 1},
                                           Shape{{5, 4}, 2}, Shape{{9, 3}, 1}, Shape{{4, 6, 5}, 1},
                                           Shape{{5, 3, 4}, 2}));

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, NormalisingEitherDirectionGivesTheDataBack) {
  const Shape s = GetParam();
  const std::vector<float> x = Noise(Real(s), 11);
  const uint32_t norm = FourierNorm;
  for (const auto &[fwd, inv] : {std::pair{norm, 0u}, std::pair{0u, norm}}) {
    std::vector<cfloat> f(Cmplx(s));
    std::vector<float> y(Real(s));
    ASSERT_EQ(FourierReal(s.size.size(), s.size.data(), x.data(), f.data(), s.count, fwd), 0u);
    ASSERT_EQ(FourierInvReal(s.size.size(), s.size.data(), f.data(), y.data(), s.count, inv), 0u);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip,
                         ::testing::Values(Shape{{1}, 1}, Shape{{2}, 1}, Shape{{31}, 2}, Shape{{64}, 1},
                                           Shape{{15, 7}, 1}, Shape{{32, 16}, 3}, Shape{{3, 5, 7}, 1},
                                           Shape{{8, 8, 8}, 2}, Shape{{2, 3, 2, 3}, 1}));

// A delta at x = 1 transforms to exp(-2 pi i k / nx) on every row, and the
// transform is the same along y: the sign, the fastest axis and the
// half-complex row length in one check.
TEST(Conventions, DeltaAtXOneHasTheForwardPhase) {
  const uint64_t size[2] = {6, 5};
  std::vector<float> x(30, 0.0f);
  x[1] = 1.0f;
  std::vector<cfloat> f(4 * 5);
  ASSERT_EQ(FourierReal(2, size, x.data(), f.data(), 1, 0), 0u);
  for (uint64_t j = 0; j < 5; ++j)
    for (uint64_t k = 0; k < 4; ++k) {
      const double phase = -2.0 * std::numbers::pi * static_cast<double>(k) / 6.0;
      EXPECT_NEAR(f[j * 4 + k].real(), std::cos(phase), 1e-6) << k << "," << j;
      EXPECT_NEAR(f[j * 4 + k].imag(), std::sin(phase), 1e-6) << k << "," << j;
    }
}

// A delta at y = 1 varies along axis 1 only, with frequency j at row j for
// j < n - n/2 and j - n above.
TEST(Conventions, DeltaAtYOneVariesAlongTheSecondAxis) {
  const uint64_t size[2] = {4, 5};
  std::vector<float> x(20, 0.0f);
  x[4] = 1.0f;
  std::vector<cfloat> f(3 * 5);
  ASSERT_EQ(FourierReal(2, size, x.data(), f.data(), 1, 0), 0u);
  for (uint64_t j = 0; j < 5; ++j) {
    const double freq = j < 5 - 5 / 2 ? static_cast<double>(j) : static_cast<double>(j) - 5.0;
    const double phase = -2.0 * std::numbers::pi * freq / 5.0;
    for (uint64_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(f[j * 3 + k].real(), std::cos(phase), 1e-6);
      EXPECT_NEAR(f[j * 3 + k].imag(), std::sin(phase), 1e-6);
    }
  }
}

TEST(Conventions, InverseUsesThePositiveExponent) {
  const uint64_t size[1] = {8};
  std::vector<cfloat> f(5, cfloat(0.0f, 0.0f));
  f[1] = cfloat(1.0f, 0.0f);
  std::vector<float> y(8);
  ASSERT_EQ(FourierInvReal(1, size, f.data(), y.data(), 1, 0), 0u);
  // The real signal of a lone k = 1 coefficient is its hermitian pair:
  // 2 cos(2 pi x / 8); a negative exponent would give the same, so add a
  // sine part to tell them apart.
  f.assign(5, cfloat(0.0f, 0.0f));
  f[1] = cfloat(0.0f, 1.0f);
  ASSERT_EQ(FourierInvReal(1, size, f.data(), y.data(), 1, 0), 0u);
  for (int x = 0; x < 8; ++x)
    EXPECT_NEAR(y[x], -2.0 * std::sin(2.0 * std::numbers::pi * x / 8.0), 1e-6) << x;
}

TEST(Placement, ForwardKeepsItsSourceAndInPlaceMatchesOutOfPlace) {
  const uint64_t size[2] = {10, 6};
  const std::vector<float> x = Noise(60, 3);
  std::vector<float> copy = x;
  std::vector<cfloat> f(6 * 6);
  ASSERT_EQ(FourierReal(2, size, copy.data(), f.data(), 1, 0), 0u);
  EXPECT_EQ(copy, x);

  // In place: the buffer holds the real data first and receives the spectrum.
  std::vector<cfloat> buf(6 * 6);
  std::memcpy(static_cast<void *>(buf.data()), x.data(), x.size() * sizeof(float));
  ASSERT_EQ(FourierReal(2, size, buf.data(), buf.data(), 1, 0), 0u);
  EXPECT_EQ(buf, f);
  ASSERT_EQ(FourierInvReal(2, size, buf.data(), buf.data(), 1, FourierNorm), 0u);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(reinterpret_cast<float *>(buf.data())[i], x[i], 1e-5);
}

TEST(Placement, UnalignedArraysUseTheirOwnPlans) {
  const uint64_t size[1] = {32};
  const std::vector<float> x = Noise(33, 5);
  std::vector<cfloat> aligned(17);
  ASSERT_EQ(FourierReal(1, size, x.data(), aligned.data(), 1, 0), 0u);
  std::vector<float> shifted(36);
  std::memcpy(shifted.data() + 1, x.data(), 32 * sizeof(float));
  std::vector<float> out(2 * 17 + 1);
  ASSERT_EQ(FourierReal(1, size, shifted.data() + 1, out.data() + 1, 1, 0), 0u);
  for (int k = 0; k < 17; ++k) {
    // A plan for other alignments may round differently.
    EXPECT_NEAR(out[1 + 2 * k], aligned[k].real(), 1e-5);
    EXPECT_NEAR(out[2 + 2 * k], aligned[k].imag(), 1e-5);
  }
}

TEST(Plans, APlanGivesTheSameAsTheOneShotCallsAndReportsItsShape) {
  const uint64_t size[2] = {12, 9};
  FourierPlan *plan = nullptr;
  ASSERT_EQ(FourierPlanReal(2, size, 2, &plan), 0u);
  uint64_t dim = 0, count = 0, rcount = 0, ccount = 0;
  const uint64_t *sz = nullptr;
  ASSERT_EQ(FourierPlanShape(plan, &dim, &sz, &count, &rcount, &ccount), 0u);
  EXPECT_EQ(dim, 2u);
  EXPECT_EQ(sz[0], 12u);
  EXPECT_EQ(sz[1], 9u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(rcount, 216u);
  EXPECT_EQ(ccount, 2u * 7u * 9u);
  const std::vector<float> x = Noise(216, 9);
  std::vector<cfloat> a(ccount), b(ccount);
  ASSERT_EQ(FourierRealTransf(plan, x.data(), a.data(), 0), 0u);
  ASSERT_EQ(FourierReal(2, size, x.data(), b.data(), 2, 0), 0u);
  EXPECT_EQ(a, b);
  std::vector<float> y(216);
  ASSERT_EQ(FourierInvRealTransf(plan, a.data(), y.data(), FourierNorm), 0u);
  for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5);
  EXPECT_EQ(FourierPlanDestroy(plan), 0u);
}

TEST(Plans, ThreadsShareTheCache) {
  const std::vector<Shape> shapes = {{{64, 32}, 1}, {{30}, 4}, {{9, 9, 9}, 1}, {{64, 32}, 1}};
  std::vector<std::vector<cfloat>> serial(shapes.size()), parallel(shapes.size());
  const std::vector<float> x = Noise(2048 * 4, 13);
  for (size_t i = 0; i < shapes.size(); ++i) {
    serial[i].resize(Cmplx(shapes[i]));
    parallel[i].resize(Cmplx(shapes[i]));
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < shapes.size(); ++i)
    threads.emplace_back([&, i] {
      for (int rep = 0; rep < 20; ++rep)
        FourierReal(shapes[i].size.size(), shapes[i].size.data(), x.data(), parallel[i].data(), shapes[i].count, 0);
    });
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < shapes.size(); ++i) {
    ASSERT_EQ(FourierReal(shapes[i].size.size(), shapes[i].size.data(), x.data(), serial[i].data(), shapes[i].count,
                          0),
              0u);
    EXPECT_EQ(serial[i], parallel[i]) << "shape " << i;
  }
}

struct BadCase {
  const char *what;
  uint64_t dim;
  std::vector<uint64_t> size;
  uint64_t count;
  uint32_t flags;
  bool null_src;
  uint32_t code;
};

class Errors : public ::testing::TestWithParam<BadCase> {};

TEST_P(Errors, AreReturned) {
  const BadCase &c = GetParam();
  float a[8] = {}, b[8] = {};
  const float *src = c.null_src ? nullptr : a;
  EXPECT_EQ(FourierReal(c.dim, c.size.data(), src, b, c.count, c.flags), c.code) << c.what;
  EXPECT_EQ(FourierInvReal(c.dim, c.size.data(), src, b, c.count, c.flags), c.code) << c.what;
  FourierPlan *plan = reinterpret_cast<FourierPlan *>(&a);
  const uint32_t made = FourierPlanReal(c.dim, c.size.data(), c.count, &plan);
  if (made == 0) {
    EXPECT_EQ(FourierRealTransf(plan, src, b, c.flags), c.code) << c.what;
    FourierPlanDestroy(plan);
  } else {
    EXPECT_EQ(made, c.code) << c.what;
    EXPECT_EQ(plan, nullptr) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    ::testing::Values(BadCase{"rank 0", 0, {4}, 1, 0, false, 0x108}, BadCase{"size 0", 2, {4, 0}, 1, 0, false, 0x108},
                      BadCase{"batch 0", 1, {4}, 0, 0, false, 0x108},
                      BadCase{"no source", 1, {4}, 1, 0, true, 0x108},
                      BadCase{"unknown flag", 1, {4}, 1, 0x2, false, 0x108},
                      BadCase{"length beyond int", 1, {uint64_t{1} << 31}, 1, 0, false, 0x10a},
                      BadCase{"batch beyond int", 1, {4}, uint64_t{1} << 31, 0, false, 0x10a},
                      BadCase{"elements beyond int", 2, {65536, 65536}, 1, 0, false, 0x10a}));

#if !defined(__SANITIZE_ADDRESS__)  // address-space limits do not work under the address sanitizer
// Transforms a noise array of that shape with `left` bytes left under an
// address-space limit, and ends the process: 0 where it was made (made) or
// refused with 0x109 (not made), else another status.
[[noreturn]] void TransformUnder(const std::vector<uint64_t> &size, uint64_t left, bool made) {
  const Shape s{size, 1};
  const std::vector<float> src = Noise(Real(s), 7);
  std::vector<cfloat> dst(Cmplx(s));
  double sum = 0;
  for (float v : src) sum += v;
  // The limit: what the process maps now (told under a limit far beyond
  // it) and what is to be left, in whole pages.
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct rlimit l {};
  getrlimit(RLIMIT_AS, &l);
  l.rlim_cur = uint64_t{1} << 46;
  if (setrlimit(RLIMIT_AS, &l) != 0) _exit(2);
  l.rlim_cur -= MemoryLeft(nullptr) - (left + page - 1) / page * page;
  if (setrlimit(RLIMIT_AS, &l) != 0) _exit(2);
  const uint32_t st = FourierReal(size.size(), size.data(), src.data(), dst.data(), 1, 0);
  if (!made) _exit(st == 0x109 ? 0 : 3);
  _exit(st == 0 && std::abs(dst[0].real() - sum) < 1e-3 * static_cast<double>(src.size()) ? 0 : 4);
}

// FFTW ends the process where an allocation of its own fails. Under an
// address-space limit a transform whose own needs (FourierRealNeeds) are
// not left is refused with 0x109 instead, and one that has them is made:
// shapes whose plans take megabytes, each planned in a process started
// afresh (one that has run other transforms holds free blocks that lend
// FFTW room the limit does not count), with the limit set just beyond its
// arrays, at the needs and a page short of them. A long axis of a prime
// length takes FFTW the most for its length (tens of bytes per point).
TEST(Memory, TransformsUnderAnAddressSpaceLimitAreMadeOrRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum Left { kMegabyte, kNeeds, kPageShort };
  const struct {
    std::vector<uint64_t> size;
    Left left;
  } cases[] = {
      {{1870, 2240}, kMegabyte}, {{1870, 2240}, kNeeds},  {{887808}, kMegabyte},      {{887808}, kNeeds},
      {{2310, 1638}, kNeeds},    {{1000003}, kNeeds},     {{1000003}, kPageShort},
  };
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.size[0]) + (c.size.size() > 1 ? " x " + std::to_string(c.size[1]) : "") +
                 (c.left == kMegabyte ? ", a megabyte left" : c.left == kNeeds ? ", the needs left"
                                                                               : ", a page less than the needs"));
    uint64_t work = 0, kept = 0;
    ASSERT_EQ(FourierRealNeeds(c.size.size(), c.size.data(), 1, &work, &kept), 0u);
    EXPECT_GT(work, kept);
    const uint64_t left = c.left == kMegabyte ? uint64_t{1} << 20 : c.left == kNeeds ? work : work - page;
    EXPECT_EXIT(TransformUnder(c.size, left, c.left == kNeeds), ::testing::ExitedWithCode(0), "");
  }
}
#endif

}  // namespace
