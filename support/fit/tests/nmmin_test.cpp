#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "y7/nmmin.h"

namespace {

int Quadratic(size_t n, const double *x, size_t, double *f, void *, size_t *nfev) {
  // Minimum 0 at (1, -2, 3, ...): centre i is (i % 2 ? -1 : 1) * (i + 1).
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const double c = (i % 2 ? -1.0 : 1.0) * static_cast<double>(i + 1);
    s += (static_cast<double>(i) + 1) * (x[i] - c) * (x[i] - c);
  }
  f[0] = s;
  ++*nfev;
  return 0;
}

// Rosenbrock's valley; f[1] carries the distance to the minimum along.
int Rosenbrock(size_t, const double *x, size_t m, double *f, void *, size_t *nfev) {
  const double a = 1 - x[0], b = x[1] - x[0] * x[0];
  f[0] = a * a + 100 * b * b;
  if (m > 1) f[1] = std::hypot(x[0] - 1, x[1] - 1);
  ++*nfev;
  return 0;
}

NMminParam Param(const double *step, double tol = 0) {
  NMminParam p{};
  p.step = step;
  p.tol = tol;
  return p;
}

TEST(NMmin, QuadraticConvergesInEveryDimension) {
  for (size_t n : {1u, 2u, 4u}) {
    SCOPED_TRACE(n);
    std::vector<double> x0(n, 0.0), step(n, 0.5), x(n, 99.0);
    NMminParam p = Param(step.data(), 1e-10);
    double f = -1;
    ASSERT_EQ(NMmin(n, x0.data(), Quadratic, nullptr, &p, x.data(), 1, &f), 0);
    EXPECT_LT(f, 1e-6);
    for (size_t i = 0; i < n; ++i) {
      const double c = (i % 2 ? -1.0 : 1.0) * static_cast<double>(i + 1);
      EXPECT_NEAR(x[i], c, 1e-3) << "parameter " << i;
    }
    EXPECT_GT(p.iter, 0u);
    EXPECT_GT(p.nfev, p.iter);
  }
}

TEST(NMmin, SixteenParametersImprove) {
  // The simplex method stalls in many dimensions, but the full width is
  // accepted and the result improves on the start.
  std::vector<double> x0(16, 0.0), step(16, 0.5), x(16);
  double f0 = 0, f = 0;
  size_t calls = 0;
  Quadratic(16, x0.data(), 1, &f0, nullptr, &calls);
  NMminParam p = Param(step.data());
  ASSERT_EQ(NMmin(16, x0.data(), Quadratic, nullptr, &p, x.data(), 1, &f), 0);
  EXPECT_LT(f, f0 / 2);
  double check = 0;
  Quadratic(16, x.data(), 1, &check, nullptr, &calls);
  EXPECT_EQ(check, f);
}

TEST(NMmin, RosenbrockFromTheClassicStart) {
  const double x0[2] = {-1.2, 1.0}, step[2] = {0.1, 0.1};
  double x[2] = {}, f[2] = {};
  NMminParam p = Param(step, 1e-9);
  ASSERT_EQ(NMmin(2, x0, Rosenbrock, nullptr, &p, x, 2, f), 0);
  EXPECT_NEAR(x[0], 1.0, 1e-3);
  EXPECT_NEAR(x[1], 1.0, 2e-3);
  EXPECT_LT(f[0], 1e-6);
  // The carried value belongs to the returned point.
  EXPECT_DOUBLE_EQ(f[1], std::hypot(x[0] - 1, x[1] - 1));
  // The counters: the objective counted every call, including the final one.
  EXPECT_GT(p.iter, 20u);
  EXPECT_GT(p.nfev, p.iter);
  // Settings that are NaN or not above 0 take their defaults.
  NMminParam q = Param(step, 1e-9);
  q.alpha = std::nan("");
  q.beta = -1;
  q.gamma = 0;
  double y[2] = {}, g[2] = {};
  ASSERT_EQ(NMmin(2, x0, Rosenbrock, nullptr, &q, y, 2, g), 0);
  EXPECT_EQ(q.iter, p.iter);
  EXPECT_EQ(q.nfev, p.nfev);
  EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
}

TEST(NMmin, TraceLinesOfARun) {
  const double x0[2] = {-1.2, 1.0}, step[2] = {0.1, 0.1};
  double x[2] = {}, f[2] = {};
  NMminParam p = Param(step);
  p.label = "rb";
  testing::internal::CaptureStderr();
  ASSERT_EQ(NMmin(2, x0, Rosenbrock, nullptr, &p, x, 2, f), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // f(-1.2, 1) = 24.2 and the distance to (1, 1) is 2.2; the sign of f[0] is inverted.
  const std::string first = "rb  it  0  init   #f   1  -1.200000  1.000000  2.200000   -24.200000\n";
  ASSERT_GE(err.size(), first.size());
  EXPECT_EQ(err.substr(0, first.size()), first);
  // The first loop line shows the best vertex with the size of the simplex
  // (ten times each step).
  // After the two new vertices are evaluated, (-1.1, 1) is the best: f = 8.82 at distance 2.1.
  const std::string second = "rb  it  1  bld    #f   3  -1.100000  1.000000  2.100000   -8.820000;  2        \n";
  EXPECT_EQ(err.substr(first.size(), second.size()), second);
  // One line per iteration, between the init and end lines.
  size_t lines = 0;
  for (char c : err) lines += c == '\n';
  EXPECT_EQ(lines, p.iter + 2);
  const size_t last = err.rfind("rb  it ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(err.find("  end    #f ", last), std::string::npos) << err.substr(last);

  // Without a label nothing is written.
  NMminParam q = Param(step);
  testing::internal::CaptureStderr();
  ASSERT_EQ(NMmin(2, x0, Rosenbrock, nullptr, &q, x, 2, f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An objective that ignores x and answers scripted values, recording the
// points it was asked for.
struct Script {
  explicit Script(std::vector<double> v) : values(std::move(v)) {}
  std::vector<double> values;
  std::vector<std::vector<double>> points;
  size_t fail_at = 0;   // 1-based call that answers a status; 0: none
  int status = 0;
};

int Scripted(size_t n, const double *x, size_t m, double *f, void *data, size_t *nfev) {
  auto *s = static_cast<Script *>(data);
  s->points.emplace_back(x, x + n);
  const size_t call = s->points.size();
  ++*nfev;
  if (call == s->fail_at) return s->status;
  f[0] = call <= s->values.size() ? s->values[call - 1] : 1e9;
  for (size_t i = 1; i < m; ++i) f[i] = 10.0 * static_cast<double>(call);
  return 0;
}

TEST(NMmin, FailedShrinkEndsTheRun) {
  // One parameter with a zero step: both vertices sit at x0, so the first
  // shrink cannot reduce the simplex. Values: start 1, second vertex 2,
  // reflection 3, contraction 4, re-evaluation after the shrink 5.
  Script s{{1, 2, 3, 4, 5}};
  const double x0[1] = {0.25}, step[1] = {0};
  double x[1] = {}, f[1] = {};
  NMminParam p = Param(step);
  p.label = "t";
  testing::internal::CaptureStderr();
  EXPECT_EQ(NMmin(1, x0, Scripted, &s, &p, x, 1, f), static_cast<int>(E_NMMIN_FAIL));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "t  it  0  init   #f   1   0.250000   -1.000000\n"
            "t  it  1  bld    #f   2   0.250000   -1.000000;  0        \n"
            "t  it  2  shr-f  #f   5   0.250000   -1.000000;  0        \n"
            "t  it  2  end    #f   6   0.250000   -1.000000\n");
  EXPECT_EQ(p.iter, 2u);
  EXPECT_EQ(p.nfev, 6u);
  EXPECT_EQ(x[0], 0.25);
  EXPECT_EQ(f[0], 1.0);
}

TEST(NMmin, ArgumentErrorsTouchNothing) {
  const double x0[17] = {}, step[17] = {};
  double x[17], f[5];
  struct Case {
    const char *what;
    size_t n, m;
    bool x0, fn, x, f, step;
  };
  const Case cases[] = {
      {"17 parameters", 17, 1, true, true, true, true, true},
      {"5 values", 2, 5, true, true, true, true, true},
      {"no value", 2, 0, true, true, true, true, true},
      {"no x0", 2, 1, false, true, true, true, true},
      {"no objective", 2, 1, true, false, true, true, true},
      {"no x", 2, 1, true, true, false, true, true},
      {"no f", 2, 1, true, true, true, false, true},
      {"no steps", 2, 1, true, true, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(std::begin(x), std::end(x), 7.0);
    std::fill(std::begin(f), std::end(f), 7.0);
    NMminParam p = Param(c.step ? step : nullptr);
    p.nfev = 5;
    p.iter = 5;
    EXPECT_EQ(NMmin(c.n, c.x0 ? x0 : nullptr, c.fn ? Quadratic : nullptr, nullptr, &p, c.x ? x : nullptr, c.m,
                    c.f ? f : nullptr),
              0x108);
    EXPECT_EQ(p.nfev, 0u);
    EXPECT_EQ(p.iter, 0u);
    for (double v : x) EXPECT_EQ(v, 7.0);
    for (double v : f) EXPECT_EQ(v, 7.0);
  }
  EXPECT_EQ(NMmin(1, x0, Quadratic, nullptr, nullptr, x, 1, f), 0x108);
}

TEST(NMmin, StartWithoutValue) {
  for (double bad : {DBL_MAX, std::nan("")}) {
    Script s{{bad}};
    const double x0[2] = {3, 4}, step[2] = {1, 1};
    double x[2] = {}, f[2] = {};
    NMminParam p = Param(step);
    EXPECT_EQ(NMmin(2, x0, Scripted, &s, &p, x, 2, f), static_cast<int>(E_NMMIN_FAIL));
    EXPECT_EQ(x[0], 3);
    EXPECT_EQ(x[1], 4);
    EXPECT_TRUE(f[0] == bad || (std::isnan(bad) && std::isnan(f[0])));
    EXPECT_EQ(f[1], 10.0);
    EXPECT_EQ(p.nfev, 1u);
    EXPECT_EQ(p.iter, 0u);
  }
}

TEST(NMmin, NoImprovementIsAFailure) {
  // No parameters: one iteration, nothing to improve.
  Script s0{{2, 2}};
  double f[1] = {}, x[1] = {5};
  NMminParam p = Param(nullptr);
  EXPECT_EQ(NMmin(0, nullptr, Scripted, &s0, &p, x, 1, f), static_cast<int>(E_NMMIN_FAIL));
  EXPECT_EQ(p.iter, 1u);
  EXPECT_EQ(f[0], 2);
  EXPECT_EQ(s0.points.size(), 2u);  // the start and the final evaluation
  EXPECT_EQ(x[0], 5);               // no parameter to write

  // A flat function: the best vertex is the start.
  Script s1{{4, 4, 4}};
  const double x0[2] = {1, 2}, step[2] = {1, 1};
  double y[2] = {};
  double g[1] = {};
  NMminParam q = Param(step);
  EXPECT_EQ(NMmin(2, x0, Scripted, &s1, &q, y, 1, g), static_cast<int>(E_NMMIN_FAIL));
  EXPECT_EQ(q.iter, 1u);
  EXPECT_EQ(y[0], 1);
  EXPECT_EQ(y[1], 2);
  EXPECT_EQ(g[0], 4);
}

TEST(NMmin, StepsLostInRounding) {
  // A step far below the spacing of doubles at x0 grows tenfold until it
  // moves the parameter; one that can never move it counts as no step.
  struct Case {
    double x0, step;
    bool moves;
  };
  const Case cases[] = {
      {1e6, 1e-20, true},
      {1.0, 1e-30, true},
      {DBL_MAX, 1.0, false},
      {INFINITY, 1.0, false},
      {1.0, INFINITY, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.x0);
    Script s{{1, 2, 0.5, 0.25}};
    s.fail_at = 3;  // stop right after the simplex was built and evaluated
    s.status = 77;
    const double x0[1] = {c.x0}, step[1] = {c.step};
    double x[1] = {}, f[1] = {};
    NMminParam p = Param(step);
    EXPECT_EQ(NMmin(1, x0, Scripted, &s, &p, x, 1, f), 77);
    ASSERT_GE(s.points.size(), 2u);
    const double v = s.points[1][0];
    if (!c.moves) {
      EXPECT_EQ(v, c.x0);
      continue;
    }
    ASSERT_NE(v, c.x0);
    // The applied step is the smallest power-of-ten multiple that moves x0:
    // a tenth of it would not.
    const double applied = v - c.x0;
    EXPECT_EQ(c.x0 + applied / 10 * 0.5, c.x0);
    EXPECT_LE(applied, 20 * std::nextafter(c.x0, INFINITY) - 20 * c.x0);
  }
}

TEST(NMmin, ObjectiveStatusEndsTheRun) {
  // The vertices answer 5, 4 and 3, the reflection 2 and the expansion (the
  // fifth call) fails: the status comes back, and x and f hold the best
  // vertex, since the reflection had not yet replaced one.
  Script s{{5, 4, 3, 2}};
  s.fail_at = 5;
  s.status = 0x123;
  const double x0[2] = {0, 0}, step[2] = {1, 1};
  double x[2] = {9, 9}, f[1] = {9};
  NMminParam p = Param(step);
  EXPECT_EQ(NMmin(2, x0, Scripted, &s, &p, x, 1, f), 0x123);
  EXPECT_EQ(f[0], 3);
  EXPECT_EQ(x[0], s.points[2][0]);
  EXPECT_EQ(x[1], s.points[2][1]);
  EXPECT_EQ(p.nfev, 5u);

  // A failing first evaluation leaves f alone.
  Script t{{}};
  t.fail_at = 1;
  t.status = 9;
  double g[1] = {-3};
  NMminParam q = Param(step);
  EXPECT_EQ(NMmin(2, x0, Scripted, &t, &q, x, 1, g), 9);
  EXPECT_EQ(g[0], -3);
}

// An objective that runs a minimisation of its own: min over y of
// (y - a)^2 + (a - 3)^2 is (a - 3)^2.
int Nested(size_t, const double *a, size_t, double *f, void *, size_t *nfev) {
  const double y0[1] = {0}, step[1] = {1};
  double y[1], g[1];
  NMminParam p{};
  p.step = step;
  p.tol = 1e-12;
  struct Inner {
    static int Fn(size_t, const double *y, size_t, double *g, void *data, size_t *n) {
      const double a = *static_cast<const double *>(data);
      g[0] = (y[0] - a) * (y[0] - a) + (a - 3) * (a - 3);
      ++*n;
      return 0;
    }
  };
  double centre = a[0];
  const int status = NMmin(1, y0, Inner::Fn, &centre, &p, y, 1, g);
  if (status != 0 && status != static_cast<int>(E_NMMIN_FAIL)) return status;
  f[0] = g[0];
  ++*nfev;
  return 0;
}

TEST(NMmin, ObjectiveMayMinimiseItself) {
  const double a0[1] = {0}, step[1] = {1};
  double a[1], f[1];
  NMminParam p = Param(step, 1e-10);
  ASSERT_EQ(NMmin(1, a0, Nested, nullptr, &p, a, 1, f), 0);
  EXPECT_NEAR(a[0], 3, 1e-3);
  EXPECT_LT(f[0], 1e-6);
}

}  // namespace
