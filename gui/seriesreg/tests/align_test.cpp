// Single alignment steps on pairs with a known shift or rotation: the
// applied correction, the reported values and a second run that finds
// nothing left; the polar sizes and the reading of the angular peak.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.h"
#include "internal.h"
#include "y7/fourier.h"
#include "y7/imageio.h"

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

// Images 27 and 28 of a synthetic 41-image series of 512 x 512 (a textured
// specimen with dark particles, tilted -60..60 degrees about x, each image
// turned by up to 2 degrees and moved by up to 15 pixels), made as the whole
// series would make them: the same random stream, images 1 to 26 drawn but
// not made. Writes the two images as raw real32 values and prints the two
// turns (degrees) and the four shifts.
constexpr char kTwoOfASeries[] = R"(
import sys, numpy as np
from scipy import ndimage as ndi
N, nimg, first = 512, 41, 26
rng = np.random.default_rng(11)
M = 3 * N
k = np.fft.fftfreq(M)
f = np.zeros((M, M))
for sig, w in ((3.0, 1.0), (12.0, 1.5)):
    g = np.exp(-2 * np.pi**2 * sig**2 * (k[:, None]**2 + k[None, :]**2))
    f += w * np.fft.ifft2(np.fft.fft2(rng.standard_normal((M, M))) * g).real
f = (f - f.mean()) / f.std()
for _ in range(300):
    cx, cy, r = rng.uniform(0, M), rng.uniform(0, M), rng.uniform(4, 10)
    x0, x1 = max(int(cx - 8 * r), 0), min(int(cx + 8 * r) + 1, M)
    y0, y1 = max(int(cy - 8 * r), 0), min(int(cy + 8 * r) + 1, M)
    yy, xx = np.mgrid[y0:y1, x0:x1]
    f[y0:y1, x0:x1] -= 2.5 * np.exp(-((xx - cx)**2 + (yy - cy)**2) / (2 * r * r))
tilts = np.linspace(-60, 60, nimg)
ref = int(np.argmin(np.abs(tilts)))
shifts = rng.uniform(-15, 15, (nimg, 2)); shifts[ref] = 0
phis = rng.uniform(-2, 2, nimg); phis[ref] = 0
c, cs = (N - 1) / 2.0, (M - 1) / 2.0
py, px = np.mgrid[0:N, 0:N].astype('f8')
coef = ndi.spline_filter(f, order=3, mode='mirror')
stack = np.empty((2, N, N), 'f4')
for i in range(first + 2):
    noise = rng.standard_normal((N, N))
    if i < first:
        continue
    qx, qy = px - c - shifts[i, 0], py - c - shifts[i, 1]
    a = np.deg2rad(phis[i])
    rx, ry = np.cos(a) * qx + np.sin(a) * qy, -np.sin(a) * qx + np.cos(a) * qy
    img = ndi.map_coordinates(coef, [ry / np.cos(np.deg2rad(tilts[i])) + cs, rx + cs], order=3, mode='mirror',
                              prefilter=False)
    stack[i - first] = ((img + 0.3 * noise) * 20 + 100).astype('f4')
stack.tofile(sys.argv[1])
print(phis[first], phis[first + 1], *shifts[first], *shifts[first + 1])
)";

// The rotation search computed with numpy alone: the filtered windows (Fourier
// mask: a disc of 0.8 of each axis' frequency range about frequency 0) on
// the polar grid (bilinear, cyclic, centre (n/2, n/2), radii 0..n/2-2, 6n
// angles), the mcf product of their angular spectra without the lowest 5%
// of angular frequencies, summed over the radii weighted by the radius.
// Prints the peak (degrees, parabola through its neighbours) and the
// correlation of its profile with ours.
constexpr char kRotationSearch[] = R"(
import numpy as np
n = 512; A = 6 * n; Rn = n // 2 - 1
win = [np.fromfile(f, dtype=np.float32).reshape(n, n).astype(float) for f in ('ref.raw', 'img.raw')]
ours = np.fromfile('profile.raw', dtype=np.float32).astype(float)
ky = np.fft.fftfreq(n)[:, None]; kx = np.fft.rfftfreq(n)[None, :]
disc = ((kx / 0.4) ** 2 + (ky / 0.4) ** 2 <= 1).astype(float)
th = 2 * np.pi * np.arange(A) / A; r = np.arange(Rn)[:, None]
x = n // 2 + r * np.cos(th)[None, :]; y = n // 2 + r * np.sin(th)[None, :]
x0, y0 = np.floor(x), np.floor(y); fx, fy = x - x0, y - y0
x0, y0 = x0.astype(int) % n, y0.astype(int) % n; x1, y1 = (x0 + 1) % n, (y0 + 1) % n
spectra = []
for w in win:
    f = np.fft.irfft2(np.fft.rfft2(w) * disc, s=(n, n))
    p = f[y0, x0] * (1 - fx) * (1 - fy) + f[y0, x1] * fx * (1 - fy) + f[y1, x0] * (1 - fx) * fy + f[y1, x1] * fx * fy
    spectra.append(np.fft.rfft(p, axis=1))
c = np.conj(spectra[0]) * spectra[1]
d = np.sqrt(np.abs(spectra[0]) * np.abs(spectra[1]))
c = np.where(d > 0, c / np.where(d > 0, d, 1), 0)
k = np.arange(A // 2 + 1) / (A // 2 + 1)
c *= 0.5 - 0.5 * np.cos(np.pi * np.clip((k - 0.05) / 0.01, 0, 1))
row = (np.fft.irfft(c, n=A, axis=1)[1:] * np.arange(1, Rn)[:, None]).sum(0) / (A * Rn)
m = int(np.argmax(row)); a, b, e = row[m - 1], row[m], row[(m + 1) % A]
p = m + 0.5 * (a - e) / (a - 2 * b + e)
if p > A / 2: p -= A
print(p * 360 / A, np.corrcoef(row, ours)[0, 1])
)";

class SeriesPairTest : public SeriesregTest {
 protected:
  // Images 27 and 28 as a series of two (27 the reference), centred, or
  // with their true shifts in the tilt file; the window of the series above.
  // The images are made once for every test of the suite.
  void WritePair(bool shifted) {
    static std::string made, raw;
    if (made.empty()) {
      y7::test::RunOptions opt;
      opt.cwd = dir_.path();
      const auto r = y7::test::RunPython(kTwoOfASeries, {"ts.raw"}, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      made = r.out;
      raw = y7::test::ReadFile(dir_ / "ts.raw");
    }
    ASSERT_EQ(std::sscanf(made.c_str(), "%lf %lf %lf %lf %lf %lf", &phi_[0], &phi_[1], &shift_[0], &shift_[1],
                          &shift_[2], &shift_[3]),
              6)
        << made;
    uint64_t size[3] = {512, 512, 2};
    ASSERT_EQ(raw.size(), size[0] * size[1] * size[2] * sizeof(float));
    ImageMeta m{3, size, nullptr, TypeReal32, 0};
    ASSERT_EQ(ImageioOut(path("ts.img").c_str(), &m, raw.data(), nullptr), 0);
    const double k = shifted ? 1 : 0;
    char tlt[512];
    std::snprintf(tlt, sizeof tlt,
                  "TILT SERIES ts\nAXIS TILT AZIMUTH 0\n"
                  "IMAGE 27 FILE ts.img[0] TILT ANGLE 18 ORIGIN [ %.4f %.4f ]\n"
                  "IMAGE 28 FILE ts.img[1] TILT ANGLE 21 ORIGIN [ %.4f %.4f ]\n"
                  "REFERENCE IMAGE 27\nEND\n",
                  255.5 + k * shift_[0], 255.5 + k * shift_[1], 255.5 + k * shift_[2], 255.5 + k * shift_[3]);
    y7::test::WriteFile(dir_ / "ts.tlt", tlt);
    y7::test::WriteFile(dir_ / "p.param",
                        "tiltseries {\n  tiltfile: \"ts.tlt\"\n"
                        "  window { size: {512, 512}  mask { diameter: {0.8, 0.8} unit: \"fract\" } }\n"
                        "  align { mode: \"mcf\" }\n}\n");
    Open();
    ASSERT_EQ(TomoGUIloadRef(&st_, 0), 0u);
    ASSERT_EQ(TomoGUIloadImage(&st_, 1), 0u);
  }
  double phi_[2] = {}, shift_[4] = {};
};

// Image 28 against image 27 of that series, with the shifts known: align
// current finds their relative turn (a peak half a turn away once came from
// a mask read on the half-stored layout of the transform).
TEST_F(SeriesPairTest, RotationOfTwoImagesOfATiltSeries) {
  WritePair(true);
  st_.alignmode = TomoGUIAlignRotate;
  ASSERT_EQ(TomoGUIalignRotate(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  const TomoGUIView &v = series_.imgview;
  ASSERT_EQ(v.protset, 1);
  const double found = std::atan2(v.prot[1], v.prot[0]) * 180 / M_PI;
  EXPECT_NEAR(found, phi_[1] - phi_[0], 0.1);
  const std::vector<double> reported = Numbers(log_.status.back(), "image 28 rotation");
  ASSERT_EQ(reported.size(), 1u) << log_.status.back();
  EXPECT_NEAR(reported[0], found, 0.005);
}

// The same pair as a user meets it, shifted by the translation search: our
// profile and peak are those of an independent computation of the search's
// steps on the same two windows.
TEST_F(SeriesPairTest, RotationSearchMatchesAnIndependentComputation) {
  WritePair(false);
  for (int k = 0; k < 2; ++k) ASSERT_EQ(TomoGUIalignShift(&st_), 0u) << ::testing::PrintToString(y7::test::TakeErrors());
  st_.alignmode = TomoGUIAlignRotate;
  st_.flags |= TomoGUIRotRun;
  series_.refview.transformed = series_.imgview.transformed = 0;
  Polar img, ref;
  ASSERT_EQ(TomoGUIrotPrepare(&st_, st_.img, 1, img.psize, &img.polar, img.ssize, &img.spectrum), 0u);
  ASSERT_EQ(TomoGUIrotPrepare(&st_, st_.ref, 0, ref.psize, &ref.polar, ref.ssize, &ref.spectrum), 0u);
  const size_t bytes = 512 * 512 * sizeof(float);
  y7::test::WriteFile(dir_ / "img.raw", std::string_view(reinterpret_cast<const char *>(st_.img->image), bytes));
  y7::test::WriteFile(dir_ / "ref.raw", std::string_view(reinterpret_cast<const char *>(st_.ref->image), bytes));
  double angle = 0;
  ASSERT_EQ(TomoGUIrotCorrelate(img.psize, img.ssize, ref.spectrum, img.spectrum, img.polar, CcfModeMcf, &angle), 0u);
  y7::test::WriteFile(dir_ / "profile.raw",
                      std::string_view(reinterpret_cast<const char *>(img.polar), img.psize[0] * sizeof(float)));
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  const auto r = y7::test::RunPython(kRotationSearch, {}, opt);
  ASSERT_EQ(r.status, 0) << r.err;
  double peak = 0, corr = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf", &peak, &corr), 2) << r.out;
  // Every angular frequency but the lowest takes part: dropping the highest
  // ones as well changes the profile by a few parts in a million and moves
  // the peak by about 0.0005 degrees.
  EXPECT_GT(corr, 1 - 3e-7);
  EXPECT_NEAR(angle * 180 / M_PI, peak, 2e-4);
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
