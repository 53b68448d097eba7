// View corrections: thresholds, composition of pending rotations, folding and
// committing, and the resampling transform with its display matrix.
#include <cmath>
#include <cstring>

#include "fixture.h"
#include "y7/imageio.h"
#include "y7/mat.h"

namespace y7::seriesreg::test {
namespace {

// The matrix is set to unity because a zeroed one would map every shift to (0, 0), and the
// threshold would then swallow it.
TomoGUIView UnitView() {
  TomoGUIView v{};
  Mat2Unit(v.matrix);
  return v;
}

TEST(ViewCorrection, ShiftsAtOrBelowTheThresholdAreIgnored) {
  struct Case {
    double m[4], d[2];
    int applied;
  };
  // The threshold applies to the mapped shift, not to d itself: the third case drags by a whole
  // unit and is still ignored, while the last swaps (0, 0.5) into (0.5, 0) and counts. A shift of
  // exactly 1e-6 is ignored, so the comparison is strict.
  const Case cases[] = {
      {{1, 0, 0, 1}, {1e-7, -1e-7}, 0},
      {{1, 0, 0, 1}, {1e-6, 0}, 0},
      {{1e-7, 0, 0, 1e-7}, {1, 0}, 0},  // mapped into (1e-7, 0)
      {{1, 0, 0, 1}, {2e-6, 0}, 1},
      {{0, 1, 1, 0}, {0, 0.5}, 1},
  };
  for (const Case &c : cases) {
    // A fresh view per case starts with pshiftset at 0, so a refused shift shows that it left the
    // flag alone.
    TomoGUIView v{};
    std::memcpy(v.matrix, c.m, sizeof c.m);
    EXPECT_EQ(TomoGUIviewShift(&v, c.d), c.applied) << c.d[0] << " " << c.d[1];
    EXPECT_EQ(v.pshiftset, c.applied);
  }
  // e = transpose(matrix) d
  TomoGUIView v{};
  // An asymmetric matrix tells the transpose from the plain product: transpose(m) d = (0*1 + 1*3,
  // 2*1 + 0*3) = (3, 2), whereas m d would give (6, 1).
  const double m[4] = {0, 2, 1, 0}, d[2] = {1, 3};
  std::memcpy(v.matrix, m, sizeof m);
  ASSERT_EQ(TomoGUIviewShift(&v, d), 1);
  EXPECT_DOUBLE_EQ(v.pshift[0], 3);
  EXPECT_DOUBLE_EQ(v.pshift[1], 2);
  // A second shift adds to the pending one, 3 + 3 = 6, and does not replace it.
  ASSERT_EQ(TomoGUIviewShift(&v, d), 1);
  EXPECT_DOUBLE_EQ(v.pshift[0], 6);
}

TEST(ViewCorrection, RotationsComposeAndFoldIntoTheView) {
  TomoGUIView v = UnitView();
  v.transformed = v.resampled = 1;
  // A rotation at the threshold must leave transformed set, so that a negligible drag does not
  // discard a spectrum that still fits the view.
  EXPECT_EQ(TomoGUIviewRotate(&v, 1e-6), 0);
  EXPECT_EQ(v.transformed, 1);
  ASSERT_EQ(TomoGUIviewRotate(&v, 0.1), 1);
  ASSERT_EQ(TomoGUIviewRotate(&v, 0.2), 1);
  const double a = 0.1, b = 0.2;
  double ra[4], rb[4], want[4];
  Mat2Rot(&a, ra);
  Mat2Rot(&b, rb);
  // Pending rotations accumulate as a matrix product. Plane rotations commute, so this expectation
  // does not pin the order in which they are multiplied.
  Mat2Mul(ra, rb, want);
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(v.prot[k], want[k]);
  EXPECT_EQ(v.transformed, 0);
  // Folding moves the pending rotation into rot and clears protset, so it cannot be applied twice.
  // It also drops resampled, because the window was sampled without this rotation.
  TomoGUIviewFold(&v);
  EXPECT_EQ(v.rotset, 1);
  EXPECT_EQ(v.protset, 0);
  EXPECT_EQ(v.resampled, 0);
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(v.rot[k], want[k]);
}

// Three images with tilts 0, 30 and -20. The tests rely on the indices: 0 serves as the reference,
// 1 has both a tilt and a stored rotation so that its matrices are not trivial, and 2 is the last
// one.
class ViewSeriesTest : public SeriesregTest {
 protected:
  void SetUp() override {
    // googletest calls just the most derived SetUp, so the base version has to be called here,
    // before the series is written and opened.
    SeriesregTest::SetUp();
    Write({{0, 0, 0, 0, ""}, {0, 0, 0, 30, " ROTATION 10"}, {0, 0, 0, -20, ""}});
    Open();
  }
};

TEST_F(ViewSeriesTest, CommitMovesOnlyWhatTheViewHolds) {
  TomoGUIView &v = series_.imgview;
  EXPECT_EQ(TomoGUIviewCommit(&series_, &v), 0);  // nothing loaded
  v.loaded = 1;
  v.index = 2;
  // Without a unit matrix the shift below would map to zero and be refused.
  Mat2Unit(v.matrix);
  const double d[2] = {1.5, -0.5};
  ASSERT_EQ(TomoGUIviewShift(&v, d), 1);
  // The shift is still pending here, with no fold called by the test: the commit has to take in
  // pending corrections itself.
  EXPECT_EQ(TomoGUIviewCommit(&series_, &v), 1);
  EXPECT_EQ(series_.align[2].shiftchanged, 1);
  // Shift and rotation are tracked apart, both per image and for the series, so a commit of a
  // shift alone must not mark any rotation as changed.
  EXPECT_EQ(series_.align[2].rotchanged, 0);
  EXPECT_EQ(series_.shiftmodified, 1);
  EXPECT_EQ(series_.rotmodified, 0);
  EXPECT_DOUBLE_EQ(series_.align[2].s[0], 1.5);
  // The view gives its shift up once it is in align[2]. If shiftset stayed, the next commit would
  // add the same 1.5 again.
  EXPECT_EQ(v.shiftset, 0);
  EXPECT_EQ(TomoGUIviewCommit(&series_, &v), 0);  // already moved
}

TEST_F(ViewSeriesTest, ImageMatrixMapsIntoTheReferenceFrameAndZoomScales) {
  TomoGUIView &r = series_.refview, &i = series_.imgview;
  i.loaded = 1;
  i.index = 1;
  // no reference: the relative mapping is impossible unless each view shows its own frame
  EXPECT_EQ(TomoGUIviewTransform(&st_, &i, &r), 0x116u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
  // With own frames the view's matrix is its image's own P, so no reference needs to be loaded.
  st_.flags = TomoGUIOwnFrame;
  ASSERT_EQ(TomoGUIviewTransform(&st_, &i, &r), 0u);
  const TomoGUIImageAlign &a = series_.align[1], &c = series_.align[0];
  EXPECT_DOUBLE_EQ(i.matrix[0], a.P[0]);
  st_.flags = 0;
  r.loaded = 1;
  r.index = 0;
  ASSERT_EQ(TomoGUIviewTransform(&st_, &i, &r), 0u);
  // P and M are 3x3 matrices stored in rows; elements 0, 1, 3 and 4 are their upper left 2x2
  // blocks, the part that acts within the image plane.
  double P2c[4] = {c.P[0], c.P[1], c.P[3], c.P[4]}, M2c[4] = {c.M[0], c.M[1], c.M[3], c.M[4]};
  double M2a[4] = {a.M[0], a.M[1], a.M[3], a.M[4]}, Mi[4], want[4];
  Mat2Inv(M2c, Mi, nullptr);
  // The expected mapping is Pc Mc^-1 Ma, with c the reference and a the image: the image's M
  // first, then back through the reference's M and into its P.
  Mat2Mul(P2c, Mi, want);
  // Here want is both operand and result, so Mat2Mul must read its operands before it overwrites
  // them.
  Mat2Mul(want, M2a, want);
  double m1[4], d1[4];
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(i.matrix[k], want[k], 1e-12);
  // The next transform overwrites the view's matrices, so the values at zoom 1 are copied first.
  std::memcpy(m1, i.matrix, sizeof m1);
  std::memcpy(d1, i.display, sizeof d1);
  // Zoom 3 makes each window pixel span three times the distance, so matrix grows by 3 while
  // display, which goes the other way, shrinks by 3. The origin stays unscaled.
  st_.zoom = 3;
  ASSERT_EQ(TomoGUIviewTransform(&st_, &i, &r), 0u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(i.matrix[k], 3 * m1[k], 1e-12);
    EXPECT_NEAR(i.display[k], d1[k] / 3, 1e-12);
  }
  EXPECT_NEAR(i.origin[0], series_.tomoseries->geom[1].shift[0], 1e-12);
}

TEST_F(ViewSeriesTest, SingularDisplayMatrixIsRefused) {
  TomoGUIView &i = series_.imgview;
  i.loaded = 1;
  i.index = 1;
  st_.flags = TomoGUIOwnFrame;
  // A zero R makes the display matrix impossible to invert. Own frames are on, so the missing
  // reference cannot be what fails.
  std::fill(std::begin(series_.align[1].R), std::end(series_.align[1].R), 0.0);
  EXPECT_EQ(TomoGUIviewTransform(&st_, &i, &series_.refview), 0x201u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
}

TEST_F(ViewSeriesTest, StepsStayOnTheAxisAndStopAtItsEnds) {
  uint64_t i = 0;
  EXPECT_TRUE(TomoGUInext(&st_, &i));
  EXPECT_EQ(i, 1u);
  i = 2;
  // A refused step leaves the index as it was, so callers may go on using it after FALSE.
  EXPECT_FALSE(TomoGUInext(&st_, &i));
  EXPECT_EQ(i, 2u);
  EXPECT_TRUE(TomoGUIprev(&st_, &i));
  EXPECT_EQ(i, 1u);
  // An index outside the series is not pulled back to the last image; it is refused unchanged.
  i = 7;  // past the image count
  EXPECT_FALSE(TomoGUIprev(&st_, &i));
  EXPECT_EQ(i, 7u);
}

TEST_F(ViewSeriesTest, LoadingTheReferenceIndexIntoTheImageViewIsRefused) {
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  EXPECT_EQ(TomoGUIloadImage(&st_, 0), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(),
            std::vector<std::string>{y7::test::Entry(0x117, "cannot load reference image again")});
  ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
  // Messages show the image's number, which in this series is the index plus one.
  EXPECT_EQ(log_.status.back(), "image 2 loaded");
  ASSERT_EQ(TomoGUIloadRef(&st_, 1), 0u);  // takes the image view's index: the image view is emptied
  EXPECT_EQ(series_.imgview.loaded, 0);
  EXPECT_EQ(log_.status.back(), "reference 2 loaded");
}

TEST_F(ViewSeriesTest, CorrelationAndTransformViewsShowTheirData) {
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  st_.viewmode = TomoGUIViewCorrelation;
  // the reference was loaded for the overlay: it has no spectrum yet
  EXPECT_EQ(TomoGUIloadImage(&st_, 2), 0x117u);
  EXPECT_EQ(y7::test::TakeErrors(), std::vector<std::string>{y7::test::Entry(0x117, "reference has not been loaded")});
  EXPECT_EQ(series_.imgview.loaded, 0);
  EXPECT_EQ(log_.entries.back(), "3");  // the entry still shows the number asked for
  // Loading the reference again, now in correlation mode, gives it the spectrum that the image's
  // correlation needs.
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  ASSERT_EQ(TomoGUIloadImage(&st_, 2), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const TomoGUIView &i = series_.imgview;
  ASSERT_EQ(i.texdata, i.work2);
  st_.viewmode = TomoGUIViewTransform;
  // Changing the mode does not touch the texture by itself; clearing textured makes the update
  // choose the data anew, here work1 in place of work2.
  series_.imgview.textured = 0;
  ASSERT_EQ(TomoGUIupdateImage(&st_, 0), 0u);
  ASSERT_EQ(i.texdata, i.work1);
  const auto *amp = static_cast<const float *>(i.work1);
  float mx = amp[0];
  for (uint64_t k = 0; k < i.windesc->count; ++k) mx = std::max(mx, amp[k]);
  // For a spectrum the upper display limit is 0.35 of the largest amplitude, not the maximum
  // itself. The tolerance is relative because the amplitudes scale with the image.
  EXPECT_NEAR(i.stats.max, 0.35 * mx, 1e-6 * mx);
}


// The transform view shows the amplitude spectrum of the window, frequency 0
// at the centre, masked by the window's mask (a disc about frequency 0):
// numpy's centred |FFT| of the same window, times the same disc.
TEST_F(SeriesregTest, TransformViewShowsTheWholeAmplitudeSpectrum) {
  struct Case {
    const char *mask;  // window parameters
    double radius;     // of the disc in cycles per pixel, 0: none
  } cases[] = {{"", 0}, {"    mask { diameter: {0.8, 0.8} unit: \"fract\" }\n", 0.4}};
  for (const Case &c : cases) {
    Write({{}, {2, -1, 0.3, 0, ""}}, 64, c.mask);
    Open();
    st_.viewmode = TomoGUIViewTransform;
    // Own frames let the image be loaded without a reference.
    st_.flags |= TomoGUIOwnFrame;
    ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    const TomoGUIView &v = series_.imgview;
    ASSERT_EQ(v.texdata, v.work1);
    // Both buffers go out as raw 32-bit floats in host order, which is how numpy reads them back;
    // the script's n must match the window size of 64 given to Write.
    const size_t bytes = v.windesc->count * sizeof(float);
    y7::test::WriteFile(dir_ / "window.raw", std::string_view(reinterpret_cast<const char *>(v.image), bytes));
    y7::test::WriteFile(dir_ / "shown.raw", std::string_view(static_cast<const char *>(v.work1), bytes));
    y7::test::RunOptions opt;
    // The script opens its two files by relative name, so it has to run in the test's directory.
    opt.cwd = dir_.path();
    const auto r = y7::test::RunPython(
        "import sys, numpy as np\n"
        "n, radius = 64, float(sys.argv[1])\n"
        "w = np.fromfile('window.raw', dtype=np.float32).reshape(n, n).astype(float)\n"
        "shown = np.fromfile('shown.raw', dtype=np.float32).reshape(n, n)\n"
        "a = np.abs(np.fft.fft2(w))\n"
        "if radius > 0:\n"
        "    k = np.fft.fftfreq(n)\n"
        "    a *= (k[None, :] ** 2 + k[:, None] ** 2 <= radius ** 2)\n"
        "a = np.fft.fftshift(a)\n"
        "q = [s.sum() for s in (shown[:32, :32], shown[:32, 32:], shown[32:, :32], shown[32:, 32:])]\n"
        "print(np.abs(shown - a).max() / a.max(), min(q) / max(q))\n",
        {std::to_string(c.radius)}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    double diff = 1, quadrants = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf", &diff, &quadrants), 2) << r.out;
    // The largest deviation is measured against the largest amplitude, which leaves room for
    // single precision rounding.
    EXPECT_LT(diff, 1e-5) << c.radius;
    EXPECT_GT(quadrants, 0.3) << c.radius;  // no quadrant left empty
    // The series is closed before the next pass writes and opens another one.
    TomoGUIfinal(&series_);
  }
}

TEST_F(ViewSeriesTest, PreviewMatrixShowsPendingCorrections) {
  TomoGUIView &v = series_.imgview;
  // Unequal scales make a mix-up between T and its inverse visible.
  const double m[4] = {2, 0, 0, 1};
  std::memcpy(v.matrix, m, sizeof m);
  double M[16];
  ASSERT_EQ(TomoGUIareaMatrix(&st_, &v, M), 0u);
  // Elements 0, 5, 10 and 15 are the diagonal: with nothing pending the preview is the identity.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(M[k], k % 5 == 0 ? 1 : 0);
  const double d[2] = {8, 0};
  ASSERT_EQ(TomoGUIviewShift(&v, d), 1);  // pshift = transpose(T) d = (16, 0)
  ASSERT_EQ(TomoGUIareaMatrix(&st_, &v, M), 0u);
  // K = inverse(T): (8, 0) window pixels over 2 units across 64 pixels
  EXPECT_DOUBLE_EQ(M[12], -2.0 * 8 / 64);
  EXPECT_DOUBLE_EQ(M[13], 0);
  ASSERT_EQ(TomoGUIviewRotate(&v, 0.3), 1);
  ASSERT_EQ(TomoGUIareaMatrix(&st_, &v, M), 0u);
  // P = T Rp^-1 T^-1 keeps the determinant 1
  EXPECT_NEAR(M[0] * M[5] - M[1] * M[4], 1, 1e-12);
  // The shift and rotation are still pending, but the correlation is drawn without preview, so the
  // translation is gone.
  st_.viewmode = TomoGUIViewCorrelation;
  ASSERT_EQ(TomoGUIareaMatrix(&st_, &v, M), 0u);
  EXPECT_EQ(M[12], 0);
  st_.viewmode = TomoGUIViewOverlay;
  std::memset(v.matrix, 0, sizeof v.matrix);  // singular: drawn without preview
  EXPECT_EQ(TomoGUIareaMatrix(&st_, &v, M), 0x201u);
  // Even when it fails, the call fills M with the identity, so the caller can draw with it.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(M[k], k % 5 == 0 ? 1 : 0);
}

TEST_F(ViewSeriesTest, FlatWindowGetsNoTextureData) {
  // an image that is constant over the window
  series_.align[2].s[0] = 1e6;  // far outside the image: every sample takes the mean
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  ASSERT_EQ(TomoGUIloadImage(&st_, 2), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  // The load succeeds and yet texdata is null: drawing code must test the pointer, not the return
  // code. The window still counts as resampled.
  EXPECT_EQ(series_.imgview.texdata, nullptr);
  EXPECT_EQ(series_.imgview.textured, 0);
  EXPECT_EQ(series_.imgview.resampled, 1);
  ASSERT_NE(series_.refview.texdata, nullptr);
}


TEST_F(ViewSeriesTest, PointerTextFollowsTheViewMode) {
  TomoGUIView &v = series_.imgview;
  const double p[2] = {16, -8};
  TomoGUIviewCoord(&st_, p);
  EXPECT_EQ(log_.status.back(), "");  // nothing loaded
  // The view's state is set by hand, so the expected texts depend on these numbers alone.
  v.loaded = v.textured = v.visible = 1;
  v.index = 1;
  const double m[4] = {2, 0, 0, 4};
  std::memcpy(v.matrix, m, sizeof m);
  v.origin[0] = 100;
  v.origin[1] = 50;
  struct Case {
    uint32_t mode;
    const char *text;
  };
  // The pointer is divided by the matrix: (16/2, -8/4) = (8, -2). Overlay and image modes add the
  // origin, giving (108, 48); the correlation shows the bare shift with length sqrt(68) = 8.2.
  // Frequencies go the other way, multiplied by the matrix over the 64 pixel window: 16*2/64 = 0.5
  // and -8*4/64 = -0.5.
  for (Case c : {Case{TomoGUIViewOverlay, "image 2 x=108.0 y=48.0"}, Case{TomoGUIViewImage, "image 2 x=108.0 y=48.0"},
                 Case{TomoGUIViewCorrelation, "image 2 x=8.0 y=-2.0 r=8.2"},
                 Case{TomoGUIViewTransform, "image 2 spatial frequency x=0.5000 y=-0.5000 r=0.7071"}}) {
    st_.viewmode = c.mode;
    TomoGUIviewCoord(&st_, p);
    EXPECT_EQ(log_.status.back(), c.text) << c.mode;
  }
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

class ResetTest : public SeriesregTest {
 protected:
  // Images 1..n on one axis with the tilt angles given; the smallest is the axis reference.
  void Series(const std::vector<double> &tilts) {
    std::vector<Placement> p;
    for (double t : tilts) p.push_back({0, 0, 0, t, ""});
    Write(p, 32);
    Open();
  }
};

TEST_F(ResetTest, LoadsTheReferenceAndItsNearestNeighbour) {
  struct Case {
    std::vector<double> tilts;
    uint32_t viewmode;
    uint64_t ref, img;  // TomoGUINone: not loaded
  };
  // In the first case the neighbours at -10 and 10 are equally near, and the lower index wins. The
  // third shows that the image is still chosen next to the axis reference when that reference is
  // not loaded.
  const Case cases[] = {
      {{-20, -10, 0, 10}, TomoGUIViewOverlay, 2, 1},       // below first
      {{0, 10, 20}, TomoGUIViewOverlay, 0, 1},             // lowest index: the next above
      {{-20, -10, 0, 10}, TomoGUIViewImage, TomoGUINone, 1},  // image views load no reference
      {{5}, TomoGUIViewOverlay, 0, TomoGUINone},           // the reference alone
  };
  for (const Case &c : cases) {
    Series(c.tilts);
    st_.viewmode = c.viewmode;
    st_.flags = TomoGUIStop | TomoGUIQuit | TomoGUIRange | TomoGUIOwnFrame | TomoGUIBusy;
    ASSERT_EQ(TomoGUIresetViews(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    // A reset drops the flags of a running or ending operation but keeps the user's settings,
    // range and own frame.
    EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIRange | TomoGUIOwnFrame));
    // An unloaded view may hold any index, so it is compared as TomoGUINone.
    EXPECT_EQ(series_.refview.loaded ? series_.refview.index : TomoGUINone, c.ref);
    EXPECT_EQ(series_.imgview.loaded ? series_.imgview.index : TomoGUINone, c.img);
    // both shown, and the buttons say so
    EXPECT_EQ(series_.refview.visible, 1);
    EXPECT_EQ(series_.imgview.visible, 1);
    EXPECT_TRUE(log_.toggles[0]);
    EXPECT_TRUE(log_.toggles[1]);
    TomoGUIfinal(&series_);
    // Toggles logged by this case would otherwise satisfy the checks of the next.
    log_ = PortLog{};
  }
}

TEST_F(ResetTest, WithoutASeriesOnlyTheFlagsAndViewsAreReset) {
  // No series is opened in this test, so the state's pointers are wired up by hand.
  st_.series = &series_;
  st_.ref = &series_.refview;
  st_.img = &series_.imgview;
  series_.refview.loaded = 1;
  st_.flags = TomoGUIError | TomoGUIRange;
  EXPECT_EQ(TomoGUIresetViews(&st_), 0u);
  EXPECT_EQ(st_.flags, static_cast<uint32_t>(TomoGUIRange));
  EXPECT_EQ(series_.refview.loaded, 0);
  EXPECT_FALSE(log_.toggles[0]);
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

// Two equal images: the correlation's maximum sits at the zero-shift index
// n - n/2 of each axis, for even and odd windows.
TEST_F(SeriesregTest, CorrelationViewCentresZeroShift) {
  // The two sizes give different centres: 32 - 16 = 16 and 33 - 16 = 17.
  for (uint64_t win : {32, 33}) {
    Write({{}, {}}, win);
    Open();
    // The mode is set before the reference is loaded, so that the reference gets its spectrum.
    st_.viewmode = TomoGUIViewCorrelation;
    ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
    ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
    const TomoGUIView &v = series_.imgview;
    ASSERT_EQ(v.texdata, v.work2);
    uint64_t best = 0;
    for (uint64_t k = 0; k < v.windesc->count; ++k)
      if (v.work2[k] > v.work2[best]) best = k;
    EXPECT_EQ(best % win, win - win / 2) << win;
    EXPECT_EQ(best / win, win - win / 2) << win;
    // Unlike the transform view, the correlation keeps its true peak as the display maximum.
    EXPECT_EQ(v.stats.max, v.work2[best]);
    TomoGUIfinal(&series_);
  }
}

// Clearing a stored correction and saving writes the uncorrected geometry.
TEST_F(SeriesregTest, ClearThenSaveWritesTheUncorrectedGeometry) {
  Write({{}, {0, 0, 0, 0, " ROTATION 4 CORRECTION 1.5 1 20"}});
  Open();
  ASSERT_EQ(TomoGUIgeomClear(&series_), 0u);
  ASSERT_EQ(TomoGUIgeomSave(&series_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const AnglefileGeom &g = series_.tomoseries->tilt->geom[1];
  // Clearing removes the correction but not the rotation of 4 that the tilt file gives separately.
  EXPECT_NEAR(g.rotation, 4, 1e-9);
  EXPECT_EQ(g.corrfactor[0], 0);
  EXPECT_EQ(series_.align[1].rotchanged, 0);
  EXPECT_EQ(series_.rotmodified, 0);
  // the series file on disk carries it too
  EXPECT_EQ(TomoGUIfinal(&series_), 0u);
  const std::string saved = y7::test::ReadFile(dir_ / "p.tlt");
  // Finding IMAGE proves that the file has content; an empty one would pass the next check as
  // well.
  EXPECT_NE(saved.find("IMAGE"), std::string::npos);
  EXPECT_EQ(saved.find("CORRECTION"), std::string::npos);
}

}  // namespace
}  // namespace y7::seriesreg::test

namespace y7::seriesreg::test {
namespace {

TEST_F(SeriesregTest, ViewOutWritesWhatTheViewShows) {
  Write({{}, {2, 1, 0, 0, ""}}, 16);
  Open();
  EXPECT_EQ(TomoGUIviewOut(&st_, 0, path("none.img").c_str()), 0x116u);  // nothing loaded
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
  ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
  ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
  ASSERT_EQ(TomoGUIviewOut(&st_, 0, path("v.img").c_str()), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  ImageMeta m{};
  Imageio *f = ImageioOpenReadOnly(path("v.img").c_str(), &m, nullptr);
  ASSERT_NE(f, nullptr);
  std::vector<float> back(16 * 16);
  EXPECT_EQ(ImageioRead(f, 0, back.size(), back.data()), 0);
  ImageioClose(f);
  // The comparison is bytewise: the file must hold the window's floats as they are, without
  // scaling to the display range.
  EXPECT_EQ(std::memcmp(back.data(), series_.imgview.image, back.size() * 4), 0);
  // the correlation needs a transformed view
  EXPECT_EQ(TomoGUIviewOut(&st_, TomoGUIShiftRun, path("c.img").c_str()), 0x116u);
  EXPECT_EQ(y7::test::TakeErrors().size(), 1u);
  // The refusal has to come before the output is created, so that no empty file stays behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "c.img"));
}

}  // namespace
}  // namespace y7::seriesreg::test
