// Single alignment steps on pairs with a known shift or rotation: the
// applied correction, the reported values and a second run that finds
// nothing left; the polar sizes and the reading of the angular peak.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "y7/fourier.h"

namespace y7::seriesreg::test {
namespace {

// The two numbers after "<what> " in the last status text.
std::vector<double> Numbers(const std::string &text, const char *what) {
  std::vector<double> out;
  const size_t at = text.find(what);
  if (at == std::string::npos) return out;
  const char *p = text.c_str() + at + std::strlen(what);
  char *end = nullptr;
  for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
    out.push_back(v);
    p = end;
  }
  return out;
}

TEST_F(SeriesregTest, TranslationStepFindsTheShiftAndASecondRunFindsNone) {
  struct Case {
    double dx, dy;
  };
  for (Case c : {Case{3.4, -2.2}, Case{-3.5, 1.6}}) {
    Write({{}, {c.dx, c.dy, 0, 0, ""}});
    Open();
    ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
    ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
    ASSERT_EQ(TomoGUIalignShift(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    const TomoGUIView &v = series_.imgview;
    ASSERT_EQ(v.shiftset, 1);
    // one step: the sub-pixel parabola is off by up to ~0.12 px near half
    // pixels; the second step below must find the rest
    EXPECT_NEAR(v.shift[0], c.dx, 0.15);
    EXPECT_NEAR(v.shift[1], c.dy, 0.15);
    std::vector<double> first = Numbers(log_.status.back(), "shift ");
    ASSERT_EQ(first.size(), 2u) << log_.status.back();
    EXPECT_NEAR(first[0], -c.dx, 0.16);
    EXPECT_EQ(st_.flags & TomoGUIBusy, 0u);
    ASSERT_EQ(TomoGUIalignShift(&st_), 0u);
    std::vector<double> second = Numbers(log_.status.back(), "shift ");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NEAR(second[0], 0, 0.1);
    EXPECT_NEAR(second[1], 0, 0.1);
    TomoGUIfinal(&series_);
  }
}

TEST_F(SeriesregTest, TranslationStepScalesBySampling) {
  Write({{}, {4.0, 2.0, 0, 0, ""}}, 32, "", "  sampling: 2\n");
  Open();
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
  ASSERT_EQ(TomoGUIalignShift(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_NEAR(series_.imgview.shift[0], 4.0, 0.25);
  EXPECT_NEAR(series_.imgview.shift[1], 2.0, 0.25);
}

TEST_F(SeriesregTest, RotationStepFindsTheAngleAndASecondRunFindsNone) {
  for (double deg : {5.0, -3.0}) {
    Write({{}, {0, 0, deg * M_PI / 180, 0, ""}});
    Open();
    st_.alignmode = TomoGUIAlignRotate;
    ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    ASSERT_EQ(TomoGUIalignRotate(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    std::vector<double> first = Numbers(log_.status.back(), "rotation ");
    ASSERT_EQ(first.size(), 1u) << log_.status.back();
    EXPECT_NEAR(std::fabs(first[0]), std::fabs(deg), 0.05) << log_.status.back();
    ASSERT_EQ(TomoGUIalignRotate(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    std::vector<double> second = Numbers(log_.status.back(), "rotation ");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NEAR(second[0], 0, 0.05) << "first " << first[0];
    TomoGUIfinal(&series_);
  }
}

TEST_F(SeriesregTest, RotationInTheCorrelationViewIsNotImplemented) {
  Write({{}, {}});
  Open();
  st_.viewmode = TomoGUIViewCorrelation;
  EXPECT_EQ(TomoGUIalignRotate(&st_), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(), std::vector<std::string>{y7::test::Entry(0x117, "this function is not implemented")});
}

TEST(RotationSearch, PolarSizesFollowTheShorterSide) {
  struct Case {
    uint64_t nx, ny, A, Rn;
  };
  for (Case c : {Case{8, 8, 48, 3}, Case{64, 48, 288, 23}, Case{4, 9, 24, 1}}) {
    const uint64_t size[2] = {c.nx, c.ny};
    uint64_t p[2], s[2];
    ASSERT_EQ(TomoGUIrotSizes(size, p, s), 0u);
    EXPECT_EQ(p[0], c.A);
    EXPECT_EQ(p[1], c.Rn);
    EXPECT_EQ(s[0], c.A / 2 + 1);
  }
  for (uint64_t n : {0, 1, 2, 3}) {
    const uint64_t size[2] = {64, n};
    uint64_t p[2], s[2];
    EXPECT_EQ(TomoGUIrotSizes(size, p, s), 0x117u) << n;
  }
  EXPECT_EQ(y7::test::TakeErrors().size(), 4u);
}

// Polar rows of the image equal to the reference's turned by k samples give
// the angle 2 pi k / A; half a turn stays +pi.
TEST(RotationSearch, PeakPositionIsReadInTheOpenHalfTurn) {
  const uint64_t A = 48, Rn = 3, psize[2] = {A, Rn}, ssize[2] = {A / 2 + 1, Rn};
  for (int64_t k : {3, -5, 24}) {
    std::vector<float> ref(A * Rn), img(A * Rn), profile(A * Rn);
    for (uint64_t r = 0; r < Rn; ++r)
      for (uint64_t a = 0; a < A; ++a) {
        auto f = [&](int64_t t) {
          const double x = 2 * M_PI * static_cast<double>(((t % 48) + 48) % 48) / 48.0;
          return static_cast<float>(std::cos(3 * x) + 0.5 * std::sin(5 * x + r) + 0.3 * std::cos(7 * x));
        };
        ref[r * A + a] = f(static_cast<int64_t>(a));
        img[r * A + a] = f(static_cast<int64_t>(a) - k);
      }
    std::vector<float> rs(2 * ssize[0] * Rn), is(2 * ssize[0] * Rn);
    ASSERT_EQ(FourierReal(1, psize, ref.data(), rs.data(), Rn, 1), 0u);
    ASSERT_EQ(FourierReal(1, psize, img.data(), is.data(), Rn, 1), 0u);
    double angle = 99;
    ASSERT_EQ(TomoGUIrotCorrelate(psize, ssize, rs.data(), is.data(), profile.data(), 1, &angle), 0u);
    const double want = 2 * M_PI * static_cast<double>(k) / 48.0;
    EXPECT_NEAR(std::fabs(angle), std::fabs(want), 1e-3) << k;
    if (k == 24) {
      EXPECT_GT(angle, 0);
    }
  }
}

TEST_F(SeriesregTest, MatchModeOnlyReports) {
  EXPECT_EQ(TomoGUImatch(&st_), 0x117u);
  EXPECT_EQ(TomoGUImatchAll(&st_), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(), std::vector<std::string>(2, y7::test::Entry(0x117, "area matching not yet implemented")));
}

TEST_F(SeriesregTest, PumpReportsAMainLoopEndAsQuit) {
  log_.quit_after = 2;
  EXPECT_EQ(TomoGUIpump(&st_), 0u);
  EXPECT_EQ(TomoGUIpump(&st_), static_cast<uint32_t>(TomoGUIQuit));
  EXPECT_EQ(log_.draws, 2);
}


// Statuses the search's library calls return unpushed reach the error stack.
TEST(RotationSearch, LibraryFailuresArePushed) {
  const uint64_t psize[2] = {48, 3}, ssize[2] = {25, 3};
  std::vector<float> rs(2 * 25 * 3, 1.0f), is(2 * 25 * 3, 1.0f), profile(48 * 3);
  double angle = 0;
  EXPECT_EQ(TomoGUIrotCorrelate(psize, ssize, rs.data(), is.data(), profile.data(), 99, &angle), 0x108u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
}

TEST_F(SeriesregTest, PeakRecordIsFilledWithoutAnAlignSection) {
  Write({{}, {}});
  Open();
  ASSERT_NE(series_.alignparam.peak, nullptr);
  EXPECT_EQ(series_.alignparam.peak->mode & 7u, 7u);
  EXPECT_EQ(series_.window->trf->peak, series_.alignparam.peak);
}

TEST_F(SeriesregTest, AlignmentsNeedLoadedViews) {
  Write({{}, {}});
  Open();
  EXPECT_EQ(TomoGUIalignShift(&st_), 0x116u);
  st_.alignmode = TomoGUIAlignRotate;
  EXPECT_EQ(TomoGUIalignRotate(&st_), 0x116u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 2u);
  EXPECT_EQ(st_.flags, 0u);
}

TEST_F(SeriesregTest, TinyWindowIsRefusedForRotation) {
  Write({{}, {0, 0, 0.05, 0, ""}}, 3);
  Open();
  st_.alignmode = TomoGUIAlignRotate;
  ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  EXPECT_EQ(TomoGUIalignRotate(&st_), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(),
            std::vector<std::string>{y7::test::Entry(0x117, "window too small for rotation alignment")});
  EXPECT_EQ(st_.flags & (TomoGUIBusy | TomoGUIRotRun), 0u);
}

}  // namespace
}  // namespace y7::seriesreg::test
