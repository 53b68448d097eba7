// View management: loading images into the two views, what each view mode
// shows (window image, amplitude spectrum, cross-correlation), the entries and
// toggle buttons, and stepping along the current tilt axis.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/mat.h"

using y7::seriesreg::PushUnpushed;

namespace {

const TomoGUIDisplay *Port() { return TomoGUIdisplayGet(); }

// Answers 0 without a loaded series, so a test of an index against it also rejects a closed
// series.
uint64_t Count(const TomoGUIState *st) {
  const TomoGUISeries *s = st->series;
  return s != nullptr && s->loaded ? s->tomoseries->tilt->nimages : 0;
}

bool Ready(const TomoGUIState *st, const TomoGUIView *v) { return v->loaded && v->index < Count(st); }

void SetEntry(TomoGUIView *v, const char *text) {
  if (const TomoGUIDisplay *p = Port(); p != nullptr && p->entry != nullptr) p->entry(p->data, v, text);
}

// Makes the view's window image afresh and invalidates its texture. The resampled flag is set only
// after both calls succeed, so a failure leaves the work to be tried again. texdata stays null for
// a flat image, and for the reference outside overlay mode.
uint32_t ResampleStep(TomoGUIState *st, TomoGUIView *v, TomoGUIView *other) {
  if (uint32_t code = TomoGUIviewTransform(st, v, other)) return code;
  if (uint32_t code = TomoGUIviewResample(st->series->tomoseries, v, st->series->window->filter)) return code;
  v->resampled = 1;
  v->textured = 0;
  v->texdata = nullptr;
  const bool shown = v == v->img || st->viewmode == TomoGUIViewOverlay;
  if (shown && v->stats.max > v->stats.min) v->texdata = v->image;
  return 0;
}

// Fills the spectrum from the window image, resampling first if that image is stale. The
// transformed flag is raised last, so it vouches for a finished spectrum.
uint32_t Transform(TomoGUIState *st, TomoGUIView *v, TomoGUIView *other) {
  if (!v->resampled) {
    if (uint32_t code = ResampleStep(st, v, other)) return code;
  }
  if (uint32_t code = PushUnpushed(WindowTransform(v->trfdesc, v->image, v->spectrum, 0, 0))) return code;
  v->transformed = 1;
  return 0;
}

// Correlates the view with its reference and leaves the centred result in work2. The reference's
// spectrum must already be there, which is why callers load the reference before the image.
uint32_t Correlate(TomoGUIState *st, TomoGUIView *v) {
  const TomoGUIView *r = v->ref;
  if (!r->loaded || !r->transformed) return ExceptionPushMsg(0x117, "reference has not been loaded", nullptr);
  const Tomowindow *w = st->series->window;
  const WindowFourierTrf *t = v->trfdesc;
  if (uint32_t code = PushUnpushed(WindowCcf(t, r->spectrum, v->spectrum, v->work1, t->mask, v->work2))) return code;
  const uint64_t size[2] = {w->size[0], w->size[1]};
  if (w->median > 1) {
    if (uint32_t code = PushUnpushed(TomowindowCorrMedian(2, size, v->work2, v->work3, w->median))) return code;
  }
  // The origins compared here are refreshed by TomoGUIviewResample only when the window's filter
  // is nonzero, the same condition as this one.
  if (w->filter != 0) {
    const double off[2] = {v->rsorigin[0] - r->rsorigin[0], v->rsorigin[1] - r->rsorigin[1]};
    if (uint32_t code = PushUnpushed(TomowindowCorrFlt(2, size, off, v->work2, w->filter))) return code;
  }
  // The cyclic cut by half the size brings zero shift to the middle: with 64 columns, column 0
  // moves to column 32.
  const uint64_t origin[2] = {size[0] / 2, size[1] / 2};
  if (uint32_t code = PushUnpushed(static_cast<uint32_t>(ArrayCutCyc(2, size, v->work2, origin, size, v->work3, 4))))
    return code;
  // The cut wrote to work3; swapping the pointers makes work2 the result again without copying.
  // Pointers to either buffer taken before this call may now name the other one.
  std::swap(v->work2, v->work3);
  // An alignment run may correlate while another mode is displayed; the statistics and texdata
  // then keep describing that display.
  if (st->viewmode == TomoGUIViewCorrelation && !v->textured) {
    if (uint32_t code =
            PushUnpushed(static_cast<uint32_t>(MinmaxmeanReal(v->windesc->count, v->work2, &v->stats, 3))))
      return code;
    v->stats.mean = v->stats.sd = 0;
    v->texdata = v->work2;
  }
  return 0;
}

uint32_t Amplitude(TomoGUIView *v) {
  const WindowFourierTrf *t = v->trfdesc;
  // The spectrum is about to be overwritten by amplitudes, so it no longer counts as a transform,
  // even if a later step fails.
  v->transformed = 0;
  if (uint32_t code = PushUnpushed(WindowMask(t, v->spectrum, t->mask))) return code;
  // Amplitudes packed at the front of the same buffer: element k is read
  // before float k is written, and float k lies within element k/2.
  auto *c = static_cast<const float *>(v->spectrum);
  auto *a = static_cast<float *>(v->spectrum);
  for (uint64_t k = 0; k < t->ccount; ++k) {
    const float re = c[2 * k], im = c[2 * k + 1];
    a[k] = std::sqrt(re * re + im * im);
  }
  // Works on a copy, because the transform's own descriptor must keep its element type.
  ImageMeta half = t->half;
  half.type = TypeReal32;
  if (uint32_t code = PushUnpushed(ImageExtend(&half, v->spectrum, &t->full, v->work1, 512))) return code;
  auto *full = static_cast<float *>(v->work1);
  if (uint32_t code = PushUnpushed(static_cast<uint32_t>(MinmaxmeanReal(v->windesc->count, full, &v->stats, 3))))
    return code;
  v->stats.mean = v->stats.sd = 0;
  v->texdata = full;
  // Lowers the top of the display range so that weaker amplitudes show: a peak of 200 sets the top
  // at 70.
  v->stats.max *= 0.35;
  return 0;
}

// Shared by both views. An index outside the series is ignored with status 0. The image may not
// take the index the reference holds, and that refusal comes before any flag is touched, so the
// view keeps its state. The other way round, the reference wins and the image is unloaded.
uint32_t Load(TomoGUIState *st, TomoGUIView *v, uint64_t index) {
  TomoGUISeries *s = st->series;
  if (Count(st) == 0 || index >= Count(st)) return 0;
  const bool isref = v == v->ref;
  TomoGUIView *other = isref ? v->img : v->ref;
  if (!isref && other->loaded && other->index == index)
    return ExceptionPushMsg(0x117, "cannot load reference image again", nullptr);
  v->resampled = v->transformed = v->textured = 0;
  // Passing st->flags as the force argument lets the bits of an alignment run demand a spectrum or
  // correlation that the view mode alone would not.
  auto update = [&] { return isref ? TomoGUIupdateRef(st, st->flags) : TomoGUIupdateImage(st, st->flags); };
  // The same index again only recomputes the view; pending corrections are neither committed nor
  // reset.
  if (v->loaded && v->index == index) {
    const uint32_t code = update();
    TomoGUIviewToggle(v);
    TomoGUIsensitive(st);
    return code;
  }
  if (isref && other->loaded && other->index == index) TomoGUIviewUnload(st, other);
  // Must come before the index changes and the rotset and shiftset flags are cleared below, while
  // the view still describes the old image.
  if (v->loaded) TomoGUIviewCommit(s, v);
  SetEntry(v, " ");
  // Set before the update, since the update functions return at once for a view that is not loaded
  // or has no valid index. A failure takes both back.
  v->loaded = 1;
  v->rotset = v->shiftset = 0;
  v->texdata = nullptr;
  v->index = index;
  const uint32_t code = update();
  if (code) {
    v->loaded = 0;
    v->index = TomoGUINone;
  } else {
    char text[128];
    std::snprintf(text, sizeof text, "%s %lu loaded", isref ? "reference" : "image",
                  static_cast<unsigned long>(s->tomoseries->tilt->images[index].number));
    TomoGUIstatus(st, text);
  }
  TomoGUIviewEntry(st, v, index);
  TomoGUIviewToggle(v);
  TomoGUIsensitive(st);
  return code;
}

// Finds the nearest image on the current axis in one direction. If the images lie on axes 0, 1, 0
// and the current axis is 0, stepping up from 0 gives 2. When there is none, the index stays as it
// was and the answer is false, so a caller can try the other direction from the same place.
bool Step(TomoGUIState *st, uint64_t *index, bool up) {
  const uint64_t n = Count(st);
  if (*index >= n) return false;
  const Anglefile *t = st->series->tomoseries->tilt;
  const uint64_t axis = st->series->axis;
  if (up) {
    for (uint64_t i = *index + 1; i < n; ++i)
      if (t->geom[i].axis == axis) return *index = i, true;
  } else {
    // The test comes before the decrement, so the search starts at the image below and ends after
    // 0 without wrapping the unsigned index.
    for (uint64_t i = *index; i-- > 0;)
      if (t->geom[i].axis == axis) return *index = i, true;
  }
  return false;
}

}  // namespace

extern "C" {

bool TomoGUInext(TomoGUIState *st, uint64_t *index) { return Step(st, index, true); }
bool TomoGUIprev(TomoGUIState *st, uint64_t *index) { return Step(st, index, false); }

void TomoGUIviewToggle(TomoGUIView *v) {
  const TomoGUIDisplay *p = Port();
  if (p == nullptr || p->toggleget == nullptr || p->toggleset == nullptr) return;
  const bool shown = v->visible != 0;
  if (p->toggleget(p->data, v) == shown) return;
  // The button's handler flips the flag back, so both agree afterwards.
  v->visible = !shown;
  p->toggleset(p->data, v, shown);
}

// Shows the image's own number from the tilt file, which need not equal its index. An index
// outside the series blanks the entry; without a series the entry is left alone.
void TomoGUIviewEntry(TomoGUIState *st, TomoGUIView *v, uint64_t index) {
  if (Count(st) == 0) return;
  char text[32] = " ";
  if (index < Count(st))
    std::snprintf(text, sizeof text, "%lu",
                  static_cast<unsigned long>(st->series->tomoseries->tilt->images[index].number));
  SetEntry(v, text);
}

// Corrections are committed while the view still counts as loaded. The index keeps its old value,
// so test the loaded flag before using it.
void TomoGUIviewUnload(TomoGUIState *st, TomoGUIView *v) {
  if (!v->loaded) return;
  TomoGUIviewCommit(st->series, v);
  SetEntry(v, " ");
  v->loaded = 0;
  v->texdata = nullptr;
}

uint32_t TomoGUIviewResample(Tomoseries *series, TomoGUIView *v, uint64_t filter) {
  // The resampler's transform: {matrix by rows, origin}, copied field by field.
  const double t[6] = {v->matrix[0], v->matrix[1], v->matrix[2], v->matrix[3], v->origin[0], v->origin[1]};
  uint32_t code = TomoseriesResample(series, v->windesc, v->index, t, v->image, &v->stats, v->resample);
  // The origin is needed just for filtering the correlation; without a filter rsorigin keeps its
  // former value.
  if (code || filter == 0) return code;
  double used[6], inv[6];
  if ((code = TomoseriesResampleTransform(series, v->index, t, used))) return code;
  if (int st = Transf2Inv(used, inv, nullptr)) {
    if (uint32_t pushed = ExceptionPush(static_cast<uint32_t>(st))) return pushed;
  }
  // Elements 4 and 5 are the translation of the inverse: a pure shift by (3, -2) gives (-3, 2).
  v->rsorigin[0] = inv[4];
  v->rsorigin[1] = inv[5];
  return 0;
}

// Brings the image view up to date for the view mode, redoing only stages whose flag is down. The
// order follows the data: window image, spectrum, then correlation or amplitudes, then texture.
// Bits in force can ask for the spectrum or correlation in a mode that does not show them.
uint32_t TomoGUIupdateImage(TomoGUIState *st, uint32_t force) {
  TomoGUIView *v = st->img;
  if (!Ready(st, v)) return 0;
  TomoGUIviewFold(v);
  const uint32_t mode = st->viewmode;
  if ((mode == TomoGUIViewTransform || mode == TomoGUIViewCorrelation || (force & 0xc)) && !v->transformed) {
    if (uint32_t code = Transform(st, v, st->ref)) return code;
  }
  if ((mode == TomoGUIViewCorrelation && !v->textured) || (force & TomoGUIShiftRun)) {
    if (uint32_t code = Correlate(st, v)) return code;
  }
  if (mode == TomoGUIViewOverlay || mode == TomoGUIViewImage) {
    if (!v->resampled) {
      if (uint32_t code = ResampleStep(st, v, st->ref)) return code;
    }
  } else if (mode == TomoGUIViewTransform && !v->textured) {
    if (uint32_t code = Amplitude(v)) return code;
  }
  // Last, because the stages above choose texdata and resampling clears the textured flag.
  if (!v->textured) return TomoGUItexLoad(st, v);
  return 0;
}

// The reference needs less than the image: a spectrum for correlating and a window image for the
// overlay. In the other modes, without force bits, nothing is resampled.
uint32_t TomoGUIupdateRef(TomoGUIState *st, uint32_t force) {
  TomoGUIView *v = st->ref;
  if (!Ready(st, v)) return 0;
  TomoGUIviewFold(v);
  if ((st->viewmode == TomoGUIViewCorrelation || (force & 0xc)) && !v->transformed) {
    if (uint32_t code = Transform(st, v, st->img)) return code;
  }
  if (st->viewmode == TomoGUIViewOverlay && !v->resampled) {
    if (uint32_t code = ResampleStep(st, v, st->img)) return code;
  }
  if (!v->textured) return TomoGUItexLoad(st, v);
  return 0;
}

uint32_t TomoGUIloadImage(TomoGUIState *st, uint64_t index) { return Load(st, st->img, index); }
uint32_t TomoGUIloadRef(TomoGUIState *st, uint64_t index) { return Load(st, st->ref, index); }

uint32_t TomoGUIviewOut(TomoGUIState *st, uint32_t force, const char *path) {
  TomoGUIView *v = st->img;
  if (!Ready(st, v) || v->texdata == nullptr) return ExceptionPush(0x116);
  const void *data = v->texdata;
  bool ok;
  // A shift run writes the correlation in work2, whatever the display shows.
  if (force & TomoGUIShiftRun) {
    data = v->work2;
    ok = v->transformed && v->textured;
  } else if (st->viewmode == TomoGUIViewOverlay || st->viewmode == TomoGUIViewImage) {
    ok = v->resampled && v->textured;
  } else {
    ok = v->transformed && v->textured;
  }
  if (!ok) return ExceptionPush(0x116);
  return static_cast<uint32_t>(ImageioOut(path, &v->trfdesc->full, data, nullptr));
}

// Drops both views without committing them, so corrections still pending in a view are discarded.
// Of the flags, only the own-frame and range bits survive.
uint32_t TomoGUIresetViews(TomoGUIState *st) {
  st->flags &= TomoGUIOwnFrame | TomoGUIRange;
  for (TomoGUIView *v : {st->ref, st->img}) {
    v->loaded = 0;
    v->texdata = nullptr;
    SetEntry(v, " ");
  }
  uint32_t code = 0;
  TomoGUISeries *s = st->series;
  if (s != nullptr && s->loaded) {
    s->rotmodified = s->shiftmodified = 0;
    st->alignmode = TomoGUIAlignTranslate;
    const uint64_t ref = TomoGUIaxisRef(s);
    if (ref != TomoGUINone) {
      // The reference goes first: in correlation mode loading the image fails without the
      // reference's spectrum.
      if (st->viewmode == TomoGUIViewOverlay || st->viewmode == TomoGUIViewCorrelation) code = TomoGUIloadRef(st, ref);
      uint64_t i = ref;
      // Prefers the neighbour before the reference and falls back to the one after it. An axis
      // with a single image leaves the image view empty.
      if (code == 0 && (TomoGUIprev(st, &i) || TomoGUInext(st, &i))) code = TomoGUIloadImage(st, i);
    }
    st->ref->visible = st->img->visible = 1;
  }
  // The buttons follow the flags only now that both are final.
  TomoGUIviewToggle(st->ref);
  TomoGUIviewToggle(st->img);
  return code;
}

}  // extern "C"
