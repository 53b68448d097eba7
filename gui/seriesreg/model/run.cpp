// The long operations: align-all in both modes and the two movies. Each sets
// the busy bit before it lets the display update the widget sensitivity, and
// tests the stop mask right after every run of pending events, before it
// touches the series again: a handler that ran meanwhile may have closed it.
#include <cstdlib>
#include <memory>

#include "internal.h"
#include "y7/image.h"

using y7::seriesreg::Polar;
using y7::seriesreg::ShiftToPeak;

namespace {

uint64_t Count(const TomoGUIState *st) {
  const TomoGUISeries *s = st->series;
  return s != nullptr && s->loaded && s->tomoseries != nullptr ? s->tomoseries->tilt->nimages : 0;
}

bool Holds(const TomoGUIState *st, const TomoGUIView *v) { return v->loaded && v->index < Count(st); }

// Sets and clears bits, then lets the display follow the busy state.
void Begin(TomoGUIState *st, uint32_t set, uint32_t clear) {
  st->flags = (st->flags | TomoGUIBusy | set) & ~clear;
  TomoGUIsensitive(st);
}

// Gives the own-frame bit its saved value and clears the run bits; other
// bits raised meanwhile (stop, quit, error) stay for the caller to see.
void End(TomoGUIState *st, uint32_t saved, uint32_t clear) {
  st->flags = (st->flags & ~(TomoGUIBusy | TomoGUIOwnFrame | clear)) | (saved & TomoGUIOwnFrame);
  TomoGUIsensitive(st);
}

void CommitBoth(TomoGUIState *st) {
  TomoGUIviewCommit(st->series, st->ref);
  TomoGUIviewCommit(st->series, st->img);
}

using StepFn = bool (*)(TomoGUIState *, uint64_t *);

// Outcome of one pair step of an align-all pass.
enum class Step { Next, Failed, Stopped };

// Translation: the image j against the reference cur, as corrected one
// step earlier (loading cur as reference commits the image view holding it).
Step ShiftStep(TomoGUIState *st, uint64_t cur, uint64_t j, uint32_t &result) {
  uint32_t code = TomoGUIloadRef(st, cur);
  if (code == 0) code = TomoGUIloadImage(st, j);
  if (code == 0 && (!Holds(st, st->ref) || !Holds(st, st->img))) code = ExceptionPush(0x116);
  if (code) {
    result = code;
    return Step::Failed;
  }
  if (st->viewmode == TomoGUIViewOverlay && TomoGUIpump(st)) return Step::Stopped;
  if ((code = ShiftToPeak(st))) {
    result = code;
    return Step::Failed;
  }
  if ((code = TomoGUIupdateImage(st, 0))) result = code;
  return TomoGUIpump(st) ? Step::Stopped : Step::Next;
}

// Rotation: the image view is the anchor of the display transform in this
// mode, so it is loaded first and the reference resampled into its frame.
// Loading j commits cur's corrections when the image view holds cur.
Step RotateStep(TomoGUIState *st, uint64_t cur, uint64_t j, uint32_t &result) {
  // A reference still showing j (left by the user) would refuse j as image.
  if (Holds(st, st->ref) && st->ref->index == j) TomoGUIviewUnload(st, st->ref);
  Polar pi, pr;
  uint32_t code = TomoGUIrotPrepare(st, st->img, j, pi.psize, &pi.polar, pi.ssize, &pi.spectrum);
  if (code == 0) code = TomoGUIrotPrepare(st, st->ref, cur, pr.psize, &pr.polar, pr.ssize, &pr.spectrum);
  if (code) {
    result = code;
    return Step::Failed;
  }
  if (TomoGUIpump(st)) return Step::Stopped;
  double angle = 0;
  if ((code = TomoGUIrotCorrelate(pi.psize, pi.ssize, pr.spectrum, pi.spectrum, pi.polar,
                                  st->img->trfdesc->ccfmode, &angle))) {
    result = code;
    return Step::Failed;
  }
  TomoGUIrotReport(st, angle);
  TomoGUIviewRotate(st->img, angle);
  return TomoGUIpump(st) ? Step::Stopped : Step::Next;
}

using PairStep = Step (*)(TomoGUIState *, uint64_t, uint64_t, uint32_t &);

// The two passes outwards from the axis reference. A failure ends the
// backward pass only; a stop or a forward failure ends the run.
void Passes(TomoGUIState *st, PairStep step, uint32_t &back, uint32_t &fwd) {
  const uint64_t axisref = TomoGUIaxisRef(st->series);
  if (axisref == TomoGUINone) return;
  for (StepFn move : {StepFn{TomoGUIprev}, StepFn{TomoGUInext}}) {
    uint32_t &result = move == StepFn{TomoGUIprev} ? back : fwd;
    uint64_t cur = axisref, j = axisref;
    while (move(st, &j)) {
      const Step s = step(st, cur, j, result);
      if (s == Step::Stopped) return;
      if (s == Step::Failed) {
        if (move == StepFn{TomoGUInext}) return;
        break;
      }
      cur = j;
    }
  }
}

// Both align-all runs: the run bit makes every load compute what the step
// needs; both views are committed before and after; a failed forward step
// is the result, else a failed backward one.
uint32_t AlignAll(TomoGUIState *st, uint32_t run, PairStep step) {
  const uint32_t saved = st->flags;
  Begin(st, run, TomoGUIOwnFrame | TomoGUIStop);
  st->ref->transformed = st->img->transformed = 0;
  CommitBoth(st);
  uint32_t back = 0, fwd = 0;
  if (TomoGUIpump(st) == 0) Passes(st, step, back, fwd);
  CommitBoth(st);
  End(st, saved, run);
  return fwd ? fwd : back;
}

struct NameFree {
  void operator()(char *p) const { std::free(p); }
};

// One step of a movie along the axis: forward to the next image, turning
// at the ends. False when i has no neighbour on the axis at all.
bool Advance(TomoGUIState *st, uint64_t &i, bool &forward) {
  uint64_t k = i;
  if (forward ? TomoGUInext(st, &k) : TomoGUIprev(st, &k)) return i = k, true;
  k = i;
  if (forward ? TomoGUIprev(st, &k) : TomoGUInext(st, &k)) {
    forward = !forward;
    return i = k, true;
  }
  return false;
}

}  // namespace

extern "C" {

uint32_t TomoGUIalignShiftAll(TomoGUIState *st) { return AlignAll(st, TomoGUIShiftRun, ShiftStep); }

uint32_t TomoGUIalignRotateAll(TomoGUIState *st) {
  if (st->viewmode == TomoGUIViewCorrelation)
    return ExceptionPushMsg(0x117, "this function is not implemented", nullptr);
  return AlignAll(st, TomoGUIRotRun, RotateStep);
}

uint32_t TomoGUImovieSave(TomoGUIState *st) {
  const uint32_t viewmode = st->viewmode, alignmode = st->alignmode, saved = st->flags;
  const uint64_t refindex = Holds(st, st->ref) ? st->ref->index : TomoGUINone;
  const uint64_t imgindex = Holds(st, st->img) ? st->img->index : TomoGUINone;
  st->alignmode = TomoGUIAlignTranslate;
  st->viewmode = TomoGUIViewImage;
  Begin(st, TomoGUIOwnFrame, TomoGUIStop);
  st->img->resampled = st->img->textured = 0;
  if (st->ref->loaded) TomoGUIviewUnload(st, st->ref);
  uint32_t result = 0;
  const uint64_t n = Count(st);
  for (uint64_t i = 0; i < n && result == 0; ++i) {
    if ((result = TomoGUIloadImage(st, i))) break;
    if (TomoGUIpump(st)) break;
    // a handler run by the pump may have closed the series
    if (!Holds(st, st->img)) break;
    std::unique_ptr<char, NameFree> name(TomoGUIframeName(st->series->tomoseries->outbase, nullptr));
    if (!name) {
      result = ExceptionPush(0x109);
      break;
    }
    result = TomoGUIframeWrite(st, st->img, name.get());
  }
  st->viewmode = viewmode;
  st->alignmode = alignmode;
  // Only the bits this run set go back: a quit or an error raised during
  // the movie must still reach the caller.
  st->flags = (st->flags & ~(TomoGUIBusy | TomoGUIOwnFrame)) | (saved & (TomoGUIBusy | TomoGUIOwnFrame));
  const uint32_t rcode = refindex != TomoGUINone ? TomoGUIloadRef(st, refindex) : 0;
  const uint32_t icode = imgindex != TomoGUINone ? TomoGUIloadImage(st, imgindex) : 0;
  TomoGUIsensitive(st);
  return result ? result : rcode ? rcode : icode;
}

uint32_t TomoGUImovieShow(TomoGUIState *st) {
  const uint32_t alignmode = st->alignmode;
  st->alignmode = TomoGUIAlignTranslate;
  Begin(st, 0, TomoGUIStop);
  uint64_t i = Holds(st, st->ref) ? st->ref->index : Holds(st, st->img) ? st->img->index : TomoGUINone;
  bool forward = true;
  const bool pairs = st->viewmode == TomoGUIViewOverlay || st->viewmode == TomoGUIViewCorrelation;
  uint32_t result = 0;
  while (i < Count(st)) {
    if (TomoGUIpump(st)) {
      result = 0;
      break;
    }
    // the pump may have closed the series
    if (i >= Count(st)) break;
    if (pairs) {
      result = 0;
      const uint64_t axisref = TomoGUIaxisRef(st->series);
      if (i != axisref && axisref != TomoGUINone) {
        uint64_t k = i;
        if (axisref < i ? TomoGUIprev(st, &k) : TomoGUInext(st, &k)) {
          result = TomoGUIloadRef(st, k);
          if (result == 0) result = TomoGUIloadImage(st, i);
        }
      }
    } else {
      result = TomoGUIloadImage(st, i);
    }
    if (!Advance(st, i, forward) || result) break;
  }
  st->flags &= ~TomoGUIBusy;
  st->alignmode = alignmode;
  TomoGUIsensitive(st);
  return result;
}

}  // extern "C"
