// Opening and closing the series, and the per-image alignment records kept in
// step with the geometry of the tilt series.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "y7/exception.h"
#include "y7/mat.h"
#include "y7/message.h"
#include "y7/recipemsg.h"
#include "y7/reciperead.h"
#include "y7/reconio.h"

namespace y7::seriesreg {
namespace {

constexpr double kDeg = 0.017453292519943295;

// A recipe-set handle that is destroyed unless released.
struct RecipeHold {
  Recipe *r;
  ~RecipeHold() { RecipeDestroy(r); }
};

void FinalParams(TomoGUISeries *s, bool window) {
  if (window) TomowindowParamFinal(&s->windowparam);
  DudarizedParamFinal(&s->alignparam);
  TomoseriesParamFinal(&s->seriesparam);
}

void FreeBuffers(TomoGUISeries *s) {
  std::free(s->align);
  s->align = nullptr;
  TomoGUIView &r = s->refview, &i = s->imgview;
  for (void **p : {reinterpret_cast<void **>(&i.work3), reinterpret_cast<void **>(&i.work2), &i.work1, &i.spectrum,
                   reinterpret_cast<void **>(&i.image), &r.spectrum, reinterpret_cast<void **>(&r.image)}) {
    std::free(*p);
    *p = nullptr;
  }
  r.work1 = nullptr;
  r.work2 = r.work3 = nullptr;
}

// Undoes a partial open: buffers, window, series and parameter records; the
// record ends zeroed (its parameter-log flag included).
uint32_t Undo(TomoGUISeries *s, uint32_t code) {
  FreeBuffers(s);
  TomowindowDestroy(s->window);
  TomoseriesDestroy(s->tomoseries);
  FinalParams(s, true);
  std::memset(s, 0, sizeof *s);
  return code;
}

// calloc of n elements of size bytes, NULL on overflow as on exhaustion.
void *Zalloc(uint64_t n, uint64_t size) {
  if (n == 0) n = 1;
  return std::calloc(n, size);
}

// The messages that reading the parameter file, making or opening the
// series object, and writing a series made anew wrote to standard error
// (parameters no reader takes, a tilt file newer than the series file, a
// series file made anew and where its former contents are kept), for the
// window to show as well.
std::string g_notes;

// Runs f, adding what it writes to standard error to g_notes.
template <class F>
auto Noting(F f) {
  struct Observe {
    Observe() { MessageObserve([](const char *text, void *) { g_notes += text; }, nullptr); }
    ~Observe() { MessageObserve(nullptr, nullptr); }
  } observe;
  return f();
}

// A series made anew is written by its first save or close, or by the
// caller once its start-up has passed (TomoGUIwriteNew): a failed start
// writes nothing.
Tomoseries *MakeSeries(const char *tiltfile, const TomoseriesParam *param) {
  return Noting([&] {
    if (tiltfile != nullptr) return TomoseriesNew(tiltfile, TomoseriesNewLater, param);
    // A series file that is the raw tilt file is refused by the open: saves
    // would write the alignment over the user's own tilt file.
    return TomoseriesOpen(0, param);
  });
}

bool BothRows(const double a[4]) { return (a[0] != 0 || a[1] != 0) && (a[2] != 0 || a[3] != 0); }

void Block2(const double a[9], double out[4]) {
  out[0] = a[0];
  out[1] = a[1];
  out[2] = a[3];
  out[3] = a[4];
}

// The alignment window is cut from each image sampled (its size divided
// by the sampling, rounded down): a window larger than a sampled image is
// the parameter file's error, refused before any window is made, with the
// line of the window's size (0: none). Pushed status.
uint32_t CheckWindowSize(const TomoGUISeries *s, const char *paramfile, uint64_t line) {
  const Tomoseries *t = s->tomoseries;
  const uint64_t *win = s->windowparam.size;
  for (uint64_t i = 0; i < t->tilt->nimages; ++i) {
    if (t->tilt->images[i].file == UINT32_MAX) continue;
    uint64_t size[2] = {0, 0};
    if (uint32_t code = TomoseriesImageSize(t, i, size)) return code;
    const auto sampled = [&](int a) { return static_cast<uint64_t>(static_cast<double>(size[a]) / t->sampling); };
    if (win[0] <= sampled(0) && win[1] <= sampled(1)) continue;
    const std::string what = "tiltseries.window.size {" + std::to_string(win[0]) + ", " + std::to_string(win[1]) +
                             "} is larger than the sampled image of " + std::to_string(sampled(0)) + " x " +
                             std::to_string(sampled(1)) + " (image " + std::to_string(t->tilt->images[i].number) +
                             " of " + std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                             " pixels at sampling " + y7::recon::ValueText(t->sampling) + ")" +
                             (line ? ", line " + std::to_string(line) : std::string());
    return y7::recon::PushForFile(E_RECIPEREAD_VAL, what.c_str(), paramfile);
  }
  return 0;
}

}  // namespace

uint32_t Inv2(const double a[4], double out[4]) {
  if (int st = Mat2Inv(a, out, nullptr)) return ExceptionPush(static_cast<uint32_t>(st));
  return 0;
}

}  // namespace y7::seriesreg

using namespace y7::seriesreg;

extern "C" {

uint64_t TomoGUIaxisRef(const TomoGUISeries *s) {
  if (s == nullptr || !s->loaded || s->tomoseries == nullptr) return TomoGUINone;
  const Anglefile *t = s->tomoseries->tilt;
  if (s->axis >= t->naxes) return TomoGUINone;
  const uint64_t ref = t->axes[s->axis].refimage;  // all ones when unset
  return ref < t->nimages ? ref : TomoGUINone;
}

uint32_t TomoGUIaxisCheck(const TomoGUISeries *s) {
  if (s == nullptr || !s->loaded || s->tomoseries == nullptr) return 0;
  const Anglefile *t = s->tomoseries->tilt;
  if (s->axis >= t->naxes || t->axes[s->axis].refimage >= t->nimages)
    return ExceptionPushMsg(0x117, "invalid axis", nullptr);
  return 0;
}

const char *TomoGUIopenNotes(void) { return g_notes.c_str(); }

uint32_t TomoGUIwriteNew(TomoGUISeries *s) {
  if (s == nullptr || !s->loaded || s->tomoseries == nullptr) return ExceptionPush(0x108);
  const Tomoseries *t = s->tomoseries;
  return Noting([&] { return TomometaWrite(t->meta, t->tilt, t->metavalue, t->tilt->nimages); });
}

uint32_t TomoGUIopen(const char *paramfile, const char *tiltfile, TomoGUISeries *s) {
  g_notes.clear();
  if (s == nullptr) return ExceptionPush(0x108);
  Recipe *r = RecipeParse(paramfile);
  if (r == nullptr) {
    if (uint32_t code = ExceptionGet(1)) return code;
    return ExceptionPush(0x116);  // never silent
  }
  RecipeHold hold{r};
  // Misspelled parameters are warned about on standard error and in the
  // window, as the series' own notes are.
  Noting([&] { return RecipeWarnUnknown(r, paramfile); });
  if (s->paramlog) RecipeSetLog(r);
  if (int st = RecipeSet(r, "tiltseries", nullptr)) {
    if (uint32_t code = y7::recon::PushSectionForFile(r, st, "tiltseries", paramfile)) {
      std::memset(s, 0, sizeof *s);
      return code;
    }
  }
  // The readers name the section and the parameter; the file is ours to name.
  const y7::recon::ErrorMark mark;
  if (uint32_t code = TomoseriesGetParam(r, nullptr, &s->seriesparam)) {
    y7::recon::NameFile(paramfile, mark);
    TomoseriesParamFinal(&s->seriesparam);
    std::memset(s, 0, sizeof *s);
    return code;
  }
  if (uint32_t code = DudarizedGetParam(r, "align", &s->alignparam)) {
    y7::recon::NameFile(paramfile, mark);
    FinalParams(s, false);
    std::memset(s, 0, sizeof *s);
    return code;
  }
  if (uint32_t code = TomowindowGetParam(r, "window", &s->windowparam)) {
    y7::recon::NameFile(paramfile, mark);
    TomowindowParamFinal(&s->windowparam);
    FinalParams(s, false);
    std::memset(s, 0, sizeof *s);
    return code;
  }
  const uint64_t size_line = y7::recon::ParameterLine(r, "window.size");
  RecipeDestroy(r);
  hold.r = nullptr;

  s->tomoseries = MakeSeries(tiltfile, &s->seriesparam);
  if (s->tomoseries == nullptr) {
    // Without a series file the open reads the tiltfile that the parameter
    // file names, which is looked for from the working directory: a failed
    // read says so.
    if (tiltfile == nullptr)
      y7::recon::NameTiltFileOfOpen(s->seriesparam.tiltfile, s->seriesparam.outbase, paramfile);
    uint32_t code = ExceptionGet(1);
    if (code == 0) code = ExceptionPush(0x116);
    return Undo(s, code);
  }
  // Every image-pixel distance the GUI shows or applies is scaled by it.
  if (!(s->tomoseries->sampling > 0)) return Undo(s, ExceptionPushMsg(0x117, "invalid sampling", nullptr));
  if (uint32_t code = CheckWindowSize(s, paramfile, size_line)) return Undo(s, code);
  s->tomoseries->flags &= ~3u;
  AnglefileSetCooref(s->tomoseries->tilt);

  // The correlation takes the alignment section's mode and peak record; the
  // peak search is whole-array, sub-sample and cyclic.
  if (s->alignparam.peak != nullptr) s->alignparam.peak->mode |= 7u;
  s->windowparam.flags = 0;
  s->window = TomowindowCreate(&s->windowparam);
  if (s->window == nullptr) {
    uint32_t code = ExceptionGet(1);
    if (code == 0) code = ExceptionPush(0x116);
    return Undo(s, code);
  }
  if (uint32_t st = TomowindowCorrInit(s->window, &s->alignparam.ccfmode)) {
    if (uint32_t code = ExceptionPush(st)) return Undo(s, code);
  }

  TomoGUIView &rv = s->refview, &iv = s->imgview;
  std::memset(&rv, 0, sizeof rv);
  std::memset(&iv, 0, sizeof iv);
  for (TomoGUIView *v : {&rv, &iv}) {
    v->ref = &rv;
    v->img = &iv;
    v->index = TomoGUINone;
    v->texdata = nullptr;
    v->trfdesc = s->window->trf;
  }
  rv.windesc = s->window->refdesc;
  rv.resample = s->window->refresample;
  iv.windesc = s->window->imgdesc;
  iv.resample = s->window->imgresample;

  const uint64_t ccount = s->window->trf->ccount;
  const uint64_t nimages = s->tomoseries->tilt->nimages;
  bool ok = (rv.image = static_cast<float *>(Zalloc(rv.windesc->count, sizeof(float)))) != nullptr &&
            (rv.spectrum = Zalloc(ccount, 8)) != nullptr &&
            (iv.image = static_cast<float *>(Zalloc(iv.windesc->count, sizeof(float)))) != nullptr &&
            (iv.spectrum = Zalloc(ccount, 8)) != nullptr && (iv.work1 = Zalloc(ccount, 8)) != nullptr &&
            (iv.work2 = static_cast<float *>(Zalloc(iv.windesc->count, sizeof(float)))) != nullptr &&
            (iv.work3 = static_cast<float *>(Zalloc(iv.windesc->count, sizeof(float)))) != nullptr &&
            (s->align = static_cast<TomoGUIImageAlign *>(Zalloc(nimages, sizeof(TomoGUIImageAlign)))) != nullptr;
  if (!ok) return Undo(s, ExceptionPush(0x109));
  rv.work1 = iv.work1;
  rv.work2 = iv.work2;
  rv.work3 = iv.work3;

  if (uint32_t st = TomoGUIgeomLoadAll(s)) {
    if (uint32_t code = ExceptionGet(1) == st ? st : ExceptionPush(st)) return Undo(s, code);
  }
  s->loaded = 1;
  return 0;
}

uint32_t TomoGUIfinal(TomoGUISeries *s) {
  if (s == nullptr) return 0;
  FreeBuffers(s);
  const uint32_t wcode = TomowindowDestroy(s->window);
  s->window = nullptr;
  uint32_t ccode = 0, dcode = 0;
  if (s->tomoseries != nullptr) {
    ccode = TomoseriesClose(s->tomoseries);
    dcode = TomoseriesDestroy(s->tomoseries);
  }
  s->tomoseries = nullptr;
  FinalParams(s, true);
  s->loaded = s->rotmodified = s->shiftmodified = 0;
  s->refview.index = s->imgview.index = TomoGUINone;
  s->refview.loaded = s->imgview.loaded = 0;
  s->refview.texdata = s->imgview.texdata = nullptr;
  return dcode ? dcode : ccode ? ccode : wcode;
}

uint32_t TomoGUIgeomLoad(TomoGUISeries *s, uint64_t i, double M[9], double P[9], double Q[4], double D[4], double *R,
                         double *sh) {
  if (s == nullptr || s->tomoseries == nullptr) return ExceptionPush(0x108);
  Anglefile *t = s->tomoseries->tilt;
  if (i >= t->nimages) return ExceptionPush(0x108);
  AnglefileGeom &g = t->geom[i];
  const TomogeomImage &b = s->tomoseries->geom[i];

  double Z[9], Z2[4], Dl[4], B2[4], Bt[4], Ql[4], Rl[4];
  Mat3RotZ(Z, g.rotation * kDeg);
  Block2(Z, Z2);
  Mat2Transp(Z2, Dl);
  Mat3Mul(b.B, Z, M);
  Block2(b.B, B2);
  Mat2Transp(B2, Bt);
  if (uint32_t code = Inv2(Bt, Ql)) return code;
  if (R != nullptr) {
    if (BothRows(b.Acorr)) {
      double M2[4], Mi[4];
      Block2(M, M2);
      if (uint32_t code = Inv2(M2, Mi)) return code;
      Mat2Mul(Mi, b.Acorr, Rl);
    } else if (g.corrfactor[0] > 0) {
      const double a = g.corrangle * kDeg;
      double K[4], FK[4], Kt[4];
      Mat2Rot(&a, K);
      FK[0] = K[0] * g.corrfactor[0];
      FK[1] = K[1] * g.corrfactor[0];
      FK[2] = K[2] * g.corrfactor[1];
      FK[3] = K[3] * g.corrfactor[1];
      Mat2Transp(K, Kt);
      Mat2Mul(Kt, FK, Rl);
    } else {
      Mat2Unit(Rl);
    }
    if (BothRows(b.Acorr) || g.corrfactor[0] > 0) {
      double Rt[4];
      Mat2Transp(Rl, Rt);
      Mat2Mul(Dl, Rt, Dl);
    }
  }

  // The untilted projection: theta and the tilt angle held at 0 for the call.
  TomogeomImage scratch;
  const double theta = t->theta, tilt = g.tilt;
  t->theta = 0;
  g.tilt = 0;
  const uint32_t st = TomogeomLoad(t, i, s->seriesparam.extra, s->seriesparam.shift, &scratch);
  t->theta = theta;
  g.tilt = tilt;
  if (st) return st;
  std::memcpy(P, scratch.A, sizeof scratch.A);
  std::memcpy(Q, Ql, sizeof Ql);
  std::memcpy(D, Dl, sizeof Dl);
  if (R != nullptr) std::memcpy(R, Rl, sizeof Rl);
  if (sh != nullptr) {
    if (BothRows(b.Acorr)) {
      sh[0] = b.shiftcorr[0] - b.shift[0];
      sh[1] = b.shiftcorr[1] - b.shift[1];
    } else {
      sh[0] = sh[1] = 0;
    }
  }
  return 0;
}

uint32_t TomoGUIgeomLoadAll(TomoGUISeries *s) {
  s->rotmodified = s->shiftmodified = 0;
  const uint64_t n = s->tomoseries->tilt->nimages;
  for (uint64_t i = 0; i < n; ++i) {
    TomoGUIImageAlign &a = s->align[i];
    a.rotchanged = a.shiftchanged = 0;
    if (uint32_t code = TomoGUIgeomLoad(s, i, a.M, a.P, a.Q, a.D, a.R, a.s)) return code;
  }
  return 0;
}

uint32_t TomoGUIgeomClear(TomoGUISeries *s) {
  const Anglefile *t = s->tomoseries->tilt;
  for (uint64_t i = 0; i < t->nimages; ++i) {
    if (t->geom[i].axis != s->axis) continue;
    TomoGUIImageAlign &a = s->align[i];
    if (!a.rotchanged && !a.shiftchanged && !BothRows(s->tomoseries->geom[i].Acorr)) continue;
    s->rotmodified = s->shiftmodified = 1;
    a.rotchanged = a.shiftchanged = 1;
    Mat2Unit(a.R);
    a.s[0] = a.s[1] = 0;
    if (uint32_t code = TomoGUIgeomLoad(s, i, a.M, a.P, a.Q, a.D, nullptr, nullptr)) return code;
  }
  return 0;
}

uint32_t TomoGUIgeomSave(TomoGUISeries *s) {
  Anglefile *t = s->tomoseries->tilt;
  // The tilt series in memory takes the corrections first; until the tilt
  // file holds them they are not saved: a failure puts the images' records
  // back and leaves every changed flag set, so a retry writes them again
  // and a revert or a close without saving finds the geometry as last saved.
  std::vector<std::pair<uint64_t, AnglefileGeom>> before;
  try {
    before.reserve(t->nimages);
  } catch (const std::bad_alloc &) {
    return ExceptionPush(0x109);
  }
  auto restore = [&](uint32_t code) {
    for (const auto &[i, g] : before) t->geom[i] = g;
    return code;
  };
  for (uint64_t i = 0; i < t->nimages; ++i) {
    if (t->geom[i].axis != s->axis) continue;
    const TomoGUIImageAlign &a = s->align[i];
    if (!a.rotchanged && !a.shiftchanged) continue;
    // The stored correction goes with either change: a shift-only change
    // must not drop the rotation loaded from the series, nor the reverse.
    const TomogeomImage &b = s->tomoseries->geom[i];
    double v[6], M2[4];
    Block2(a.M, M2);
    Mat2Mul(M2, a.R, v);
    v[4] = b.shift[0] + a.s[0];
    v[5] = b.shift[1] + a.s[1];
    before.emplace_back(i, t->geom[i]);
    if (uint32_t code = TomogeomSave(b.A, b.B, v, b.origin, false, i, t)) return restore(code);
  }
  uint32_t unflushed = 0;
  if (!before.empty()) {
    // A write whose text is whole in the file, only its flush failed, is
    // made (what it says of the failure stays pending): the corrections
    // are those of the file from now on.
    if (uint32_t code = TomometaWrite(s->tomoseries->meta, t, s->tomoseries->metavalue, t->nimages)) {
      if (TomometaLeft(static_cast<const Tomometa *>(s->tomoseries->meta)) != TomometaLeftNew) return restore(code);
      unflushed = code;
    }
    // The series' projection geometry and the images' records start again
    // from what was written, so that a later save or a revert builds on it.
    for (const auto &[i, g] : before) {
      TomoGUIImageAlign &a = s->align[i];
      a.rotchanged = a.shiftchanged = 0;
      if (uint32_t code =
              TomogeomLoad(t, i, s->seriesparam.extra, s->seriesparam.shift, &s->tomoseries->geom[i]))
        return code;
      if (uint32_t code = TomoGUIgeomLoad(s, i, a.M, a.P, a.Q, a.D, a.R, a.s)) return code;
    }
  }
  s->rotmodified = s->shiftmodified = 0;
  return unflushed;
}

}  // extern "C"
