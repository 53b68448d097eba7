// Alignment single steps: translation by the cross-correlation peak and
// rotation by the angular correlation of polar spectra, and the event pump
// that long operations run between their steps.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "y7/image.h"

using y7::seriesreg::PushUnpushed;
using y7::seriesreg::Report;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// True when the series is loaded and the view shows an image whose index lies inside the tilt
// geometry's image table. The aligners test this before they touch the flags.
bool Holds(const TomoGUIState *st, const TomoGUIView *v) {
  const TomoGUISeries *s = st->series;
  return s != nullptr && s->loaded && v->loaded && v->index < s->tomoseries->tilt->nimages;
}

// Indexes the image table without a check, so Holds must be true for the view first.
unsigned Number(const TomoGUIState *st, const TomoGUIView *v) {
  return st->series->tomoseries->tilt->images[v->index].number;
}

// Drops the bits in clear and puts TomoGUIOwnFrame back to its state in saved. Other bits keep
// their present value, so a flag raised by an event handler during the run is not lost by going
// back to saved as a whole.
void Restore(TomoGUIState *st, uint32_t saved, uint32_t clear) {
  st->flags = (st->flags & ~(clear | TomoGUIOwnFrame)) | (saved & TomoGUIOwnFrame);
}

}  // namespace

namespace y7::seriesreg {

// Takes the peak from img->work2, so the TomoGUIShiftRun updates in TomoGUIalignShift must have
// run just before. It moves the view but recomputes nothing; the caller updates the image
// afterwards.
uint32_t ShiftToPeak(TomoGUIState *st) {
  TomoGUIView *img = st->img;
  double peak[2] = {0, 0};
  if (uint32_t code = PushUnpushed(WindowPeak(img->trfdesc, img->work2, peak, nullptr))) return code;
  const double sampling = st->series->tomoseries->sampling;
  // The peak is scaled by the series sampling, and the status text shows the opposite sign: with
  // sampling 2, a peak at (3, -1) moves the view by (6, -2) and reports "shift -6.0 2.0".
  const double d[2] = {peak[0] * sampling, peak[1] * sampling};
  char text[128];
  std::snprintf(text, sizeof text, "image %u shift %.1f %.1f", Number(st, img), -d[0], -d[1]);
  Report(st, text);
  TomoGUIviewShift(img, d);
  return 0;
}

}  // namespace y7::seriesreg

using y7::seriesreg::Polar;

extern "C" {

// The flags are read after the events have run, because a handler may set a stop bit there.
// Nonzero tells a long operation to stop.
uint32_t TomoGUIpump(TomoGUIState *st) {
  TomoGUIqueueDraw(st);
  TomoGUIevents(st);
  return st->flags & TomoGUIStopMask;
}

uint32_t TomoGUImatch(TomoGUIState *) { return ExceptionPushMsg(0x117, "area matching not yet implemented", nullptr); }
uint32_t TomoGUImatchAll(TomoGUIState *) {
  return ExceptionPushMsg(0x117, "area matching not yet implemented", nullptr);
}

uint32_t TomoGUIalignShift(TomoGUIState *st) {
  TomoGUIView *img = st->img;
  if (!Holds(st, img)) return ExceptionPush(0x116);
  const uint32_t saved = st->flags;
  // From here on there is no early return: each failure falls through to Restore, or the busy flag
  // would stay set.
  st->flags = (st->flags | TomoGUIBusy) & ~TomoGUIOwnFrame;
  uint32_t code = TomoGUIupdateRef(st, TomoGUIShiftRun);
  if (code == 0) code = TomoGUIupdateImage(st, TomoGUIShiftRun);
  if (code == 0) code = y7::seriesreg::ShiftToPeak(st);
  if (code == 0) {
    // A plain update now that the view has moved, since the correlation run was made at the old
    // position.
    code = TomoGUIupdateImage(st, 0);
    TomoGUIqueueDraw(st);
    TomoGUIevents(st);
  }
  Restore(st, saved, TomoGUIBusy);
  return code;
}

// Polar grid of 6n angles by n/2 - 1 radii, and its half-stored spectrum along the angle. A 64 x
// 48 window has n = 48, which gives psize {288, 23} and ssize {145, 23}.
uint32_t TomoGUIrotSizes(const uint64_t size[2], uint64_t psize[2], uint64_t ssize[2]) {
  const uint64_t n = size[0] < size[1] ? size[0] : size[1];
  // Fewer than one radius (or a wrapped count) leaves nothing to correlate.
  if (n < 4) return ExceptionPushMsg(0x117, "window too small for rotation alignment", nullptr);
  // Keeps 6n * (n/2) * 8 within 64 bits, which bounds the byte counts TomoGUIrotPrepare allocates
  // from these sizes. The test above has already ruled out n/2 = 0 as a divisor.
  if (n > UINT64_MAX / 6 / (n / 2) / 8) return ExceptionPush(0x10a);
  psize[0] = 6 * n;
  psize[1] = n / 2 - 1;
  ssize[0] = psize[0] / 2 + 1;
  ssize[1] = psize[1];
  return 0;
}

// Masks the view's spectrum, transforms it back to an image, resamples that to polar form and
// transforms each radius along the angle. On success the caller owns both buffers; on failure both
// pointers are null.
uint32_t TomoGUIrotPrepare(TomoGUIState *st, TomoGUIView *v, uint64_t index, uint64_t psize[2], float **polar,
                           uint64_t ssize[2], void **spectrum) {
  *spectrum = nullptr;
  *polar = nullptr;
  const bool isref = v == v->ref;
  if (uint32_t code = isref ? TomoGUIloadRef(st, index) : TomoGUIloadImage(st, index)) return code;
  // A view left empty (no image at index) would correlate stale data.
  if (!Holds(st, v) || v->index != index || !v->transformed) return ExceptionPush(0x116);
  if (uint32_t code = TomoGUIrotSizes(v->windesc->size, psize, ssize)) return code;
  const WindowFourierTrf *t = v->trfdesc;
  // The mask is applied in place, so it works on a copy and v->spectrum stays intact.
  std::memcpy(v->work1, v->spectrum, t->ccount * 8);
  // The mask's centre is frequency 0 with the negative frequencies about it,
  // as in the correlation; read on the half-stored layout it would keep
  // only one quadrant pair and turn the search to a false peak.
  if (uint32_t code = PushUnpushed(WindowMask(t, v->work1, t->mask))) return code;
  if (uint32_t code = PushUnpushed(FourierInvRealTransf(t->plan, v->work1, v->work2, 1))) return code;
  *polar = static_cast<float *>(std::malloc(psize[0] * psize[1] * sizeof(float)));
  if (*polar == nullptr) return ExceptionPush(0x109);
  if (uint32_t code = PushUnpushed(Polar2dRealReal(v->windesc->size, v->work2, nullptr, 0, psize, *polar, nullptr, 0))) {
    std::free(*polar);
    *polar = nullptr;
    return code;
  }
  *spectrum = std::malloc(ssize[0] * ssize[1] * 8);
  if (*spectrum == nullptr) {
    std::free(*polar);
    *polar = nullptr;
    return ExceptionPush(0x109);
  }
  if (uint32_t code = PushUnpushed(FourierReal(1, psize, *polar, *spectrum, psize[1], 1))) {
    std::free(*spectrum);
    std::free(*polar);
    *spectrum = nullptr;
    *polar = nullptr;
    return code;
  }
  return 0;
}

// Overwrites imgspectrum with the correlation product. The profile buffer needs room for the full
// psize grid, not just one row. The angle comes back in radians.
uint32_t TomoGUIrotCorrelate(const uint64_t psize[2], const uint64_t ssize[2], const void *refspectrum,
                             void *imgspectrum, float *profile, uint32_t mode, double *angle) {
  const uint64_t A = psize[0], Rn = psize[1];
  if (uint32_t code = PushUnpushed(CCFmodcalcCmplx(ssize[0] * ssize[1], refspectrum, imgspectrum, imgspectrum, mode)))
    return code;
  const double lo[2] = {0, 0}, hi[2] = {0.05, 0}, apod[2] = {0.01, 0};
  if (uint32_t code = PushUnpushed(MaskRectApod2dCmplx(ssize, imgspectrum, 0, lo, hi, apod, 0.0, 0x9000))) return code;
  if (uint32_t code = PushUnpushed(FourierInvReal(1, psize, imgspectrum, profile, Rn, 0))) return code;
  // Radial sum into row 0, weighted by the radius; radius 0 takes no part.
  const float w = static_cast<float>(1.0 / (static_cast<double>(A) * static_cast<double>(Rn)));
  // Row 0 holds the correlation of radius 0 until this clears it to take the sum.
  for (uint64_t a = 0; a < A; ++a) profile[a] = 0.0f;
  for (uint64_t r = 1; r < Rn; ++r) {
    const float rw = static_cast<float>(r) * w;
    const float *row = profile + r * A;
    for (uint64_t a = 0; a < A; ++a) profile[a] += row[a] * rw;
  }
  RecipePeakParam peak{nullptr, nullptr, nullptr, 6};
  double p = 0;
  if (uint32_t code = PushUnpushed(Peak1dReal(psize, profile, nullptr, &p, nullptr, &peak))) return code;
  // Angles past half a turn become negative: with A = 288, a peak at 280 becomes -8, or -10
  // degrees, while 144 stays at 180 degrees.
  if (p > static_cast<double>(A / 2)) p -= static_cast<double>(A);
  *angle = kTwoPi / static_cast<double>(A) * p;
  return 0;
}

void TomoGUIrotReport(TomoGUIState *st, double angle) {
  char text[128];
  // Prints image number 0 if the view holds no image, and the angle in degrees.
  std::snprintf(text, sizeof text, "image %u rotation %.2lf", Holds(st, st->img) ? Number(st, st->img) : 0u,
                angle * 57.29577951308232);
  Report(st, text);
}

uint32_t TomoGUIalignRotate(TomoGUIState *st) {
  if (st->viewmode == TomoGUIViewCorrelation)
    return ExceptionPushMsg(0x117, "this function is not implemented", nullptr);
  TomoGUIView *img = st->img, *ref = st->ref;
  if (!Holds(st, img) || !Holds(st, ref)) return ExceptionPush(0x116);
  const uint32_t saved = st->flags;
  st->flags = (st->flags | TomoGUIBusy | TomoGUIRotRun) & ~(TomoGUIOwnFrame | TomoGUIStop);
  // Clearing these makes the test in TomoGUIrotPrepare meaningful: it passes only if the load has
  // set transformed again.
  img->transformed = ref->transformed = 0;
  Polar pi, pr;
  uint32_t code = TomoGUIrotPrepare(st, img, img->index, pi.psize, &pi.polar, pi.ssize, &pi.spectrum);
  if (code == 0) code = TomoGUIrotPrepare(st, ref, ref->index, pr.psize, &pr.polar, pr.ssize, &pr.spectrum);
  // The image's polar buffer is no longer needed once its spectrum exists, so it serves as the
  // profile.
  double angle = 0;
  if (code == 0)
    code = TomoGUIrotCorrelate(pi.psize, pi.ssize, pr.spectrum, pi.spectrum, pi.polar, img->trfdesc->ccfmode, &angle);
  if (code == 0) {
    TomoGUIviewRotate(img, angle);
    TomoGUIrotReport(st, angle);
    TomoGUIpump(st);
  }
  // Only TomoGUIOwnFrame comes back from saved, so a stop raised during the run remains set, while
  // one from before it stays cleared.
  Restore(st, saved, TomoGUIBusy | TomoGUIRotRun);
  return code;
}

}  // extern "C"
