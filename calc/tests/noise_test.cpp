// Noise kernels and the Gaussian generator, on scripted values of rand and on
// the standard library's own sequence.
#include <cstdlib>
#include <deque>

#include "internal.hpp"
#include "kernel_util.hpp"

namespace y7::calc::test {
namespace {

constexpr TypeCode R = TypeReal32, I = TypeImag32, C = TypeCmplx32;

// Replaces rand with the listed values for the life of the object and checks
// that exactly these were drawn.
class ScriptedRand {
 public:
  explicit ScriptedRand(std::initializer_list<int> values) {
    values_ = values;
    RandSource = [] {
      EXPECT_FALSE(values_.empty()) << "more draws than scripted";
      if (values_.empty()) return 0;
      const int v = values_.front();
      values_.pop_front();
      return v;
    };
  }
  ~ScriptedRand() {
    EXPECT_TRUE(values_.empty()) << values_.size() << " values not drawn";
    RandSource = &std::rand;
  }

 private:
  static inline std::deque<int> values_;
};

constexpr int kHalf = 1 << 30;

struct NoiseCase {
  Case call;
  std::initializer_list<int> draws;
};

TEST(CalcNoise, Uniform) {
  const NoiseCase cases[] = {
      {{"+uran, u = 0.5", CalcAddUran, 0, R, B<float>({3}), R, B<float>({5}), R, B<float>({5.5f})}, {kHalf}},
      {{"*uran, u = 0.5", CalcMulUran, 0, R, B<float>({3}), R, B<float>({5}), R, B<float>({7.5f})}, {kHalf}},
      {{"*uran, u = 1", CalcMulUran, 0, R, B<float>({3}), R, B<float>({5}), R, B<float>({15})}, {2147483647}},
      {{"*uran, rand 0", CalcMulUran, 1, R, B<float>({3, -3}), R, B<float>({5, 5}), R, B<float>({0.0f, -0.0f})},
       {0, 0}},
      {{"*uran, int16 source and uint8 array", CalcMulUran, 1, TypeInt16, B<int16_t>({3, -4}), TypeUint8,
        B<uint8_t>({5, 6}), R, B<float>({7.5f, -12})},
       {kHalf, kHalf}},
      {{"*uran of coefficients", CalcMulUran, 0, I, B<float>({3}), I, B<float>({5}), R, B<float>({7.5f})}, {kHalf}},
      {{"+uran array, u = 0.5", CalcAddUran, 1, R, B<float>({3}), TypeReal64, B<double>({5}), R, B<float>({5.5f})},
       {kHalf}},
      {{"complex32 operand", CalcAddUran, 0, TypeInt16, B<int16_t>({2}), C, B<float>({1, 1}), R, B<float>({2}), C},
       {}},
      {{"complex32 destination", CalcAddUran, 0, R, B<float>({2}), R, B<float>({1}), C, {}, C}, {}},
  };
  for (const NoiseCase &c : cases) {
    ScriptedRand rand(c.draws);
    RunCase(c.call, false);
  }
}

TEST(CalcNoise, GaussianDrawsThePolarMethod) {
  {
    ScriptedRand rand({2147483647, 2147483647, kHalf, kHalf, kHalf});
    EXPECT_NEAR(CalcGauss(2), 1.6651, 1e-4);
  }
  {
    ScriptedRand rand({2147483647, 2147483647, kHalf, kHalf, kHalf - 1});
    EXPECT_NEAR(CalcGauss(2), -1.6651, 1e-4);
  }
  {
    // Both uniform numbers 0: drawn again rather than giving NaN.
    ScriptedRand rand({0, 0, kHalf, kHalf, kHalf});
    const double g = CalcGauss(1);
    EXPECT_FALSE(std::isnan(g));
    EXPECT_NEAR(g, 0.83255, 1e-4);
  }
  {
    // Unequal draws: the first of each pair scales the value, the second only
    // takes part in the test; the first pair lies outside the circle.
    ScriptedRand rand({2147483647, 1 << 29, 1 << 29, 3 << 29, kHalf - 1});
    EXPECT_DOUBLE_EQ(CalcGauss(2), -0.6131907555170172);
  }
}

TEST(CalcNoise, Gaussian) {
  {
    // a = 0: +nran keeps x, *nran gives a zero; rand is still drawn.
    ScriptedRand rand({kHalf, kHalf, kHalf, kHalf, kHalf, kHalf});
    RunCase({"+nran a = 0", CalcAddNran, 0, R, B<float>({3, -2}), R, B<float>({0}), R, B<float>({3, -2})}, false);
  }
  {
    ScriptedRand rand({kHalf, kHalf, kHalf});
    float d = 3;
    const float a = 0;
    EXPECT_EQ(CalcMulNran(0, &d, R, &a, R, 1, &d, R), 0);
    EXPECT_EQ(d, 0.0f);
  }
  {
    // The amplitude enters in single precision; the sum in double precision.
    ScriptedRand rand({kHalf, kHalf, kHalf});
    float d = 1;
    const double a = 0.1;
    EXPECT_EQ(CalcAddNran(1, &d, R, &a, TypeReal64, 1, &d, R), 0);
    const double u = kHalf * (1.0 / 2147483647.0);
    const double q = 2 * u * u;
    const double g = std::sqrt(-2.0 * std::log(q) / q) * u * static_cast<double>(0.1f);
    EXPECT_EQ(d, static_cast<float>(1.0 + g));
  }
}

TEST(CalcNoise, GaussianWithUnequalDraws) {
  // u = 0.25, v = 0.75, then the sign draw: the value is 0.30659537775850862
  // times the amplitude 2.5, rounded to real32 after the sum or product.
  const NoiseCase cases[] = {
      {{"+nran", CalcAddNran, 0, R, B<float>({1}), R, B<float>({2.5f}), R, B<float>({1.76648843f})},
       {1 << 29, 3 << 29, kHalf}},
      {{"*nran, negative", CalcMulNran, 0, R, B<float>({3}), R, B<float>({2.5f}), R, B<float>({-2.29946542f})},
       {1 << 29, 3 << 29, kHalf - 1}},
  };
  for (const NoiseCase &c : cases) {
    ScriptedRand rand(c.draws);
    RunCase(c.call, false);
  }
}

TEST(CalcNoise, FollowsTheSeededSequence) {
  std::srand(7);
  const int r0 = std::rand();
  const int r1 = std::rand();
  std::srand(7);
  const float src[2] = {1, 2};
  float dst[2] = {};
  const float a = 4;
  ASSERT_EQ(CalcAddUran(0, src, R, &a, R, 2, dst, R), 0);
  const float k = 4 * 4.656612873077393e-10f;
  EXPECT_EQ(dst[0], 1 + k * static_cast<float>(r0));
  EXPECT_EQ(dst[1], 2 + k * static_cast<float>(r1));
}

}  // namespace
}  // namespace y7::calc::test
