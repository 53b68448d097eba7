// Tilt series: parameters, making, opening, closing and freeing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "internal.h"
#include "reciperead_frame.h"
#include "y7/message.h"
#include "y7/recipemsg.h"
#include "y7/reciperead.h"
#include "y7/samefile.h"
#include "y7/sysreason.h"

namespace y7::reconseries {
namespace {

using y7::recon::Got;
using y7::recon::ReaderFrame;
using y7::recon::Text;

struct SeriesDeleter {
  void operator()(Tomoseries *s) const { TomoseriesDestroy(s); }
};
using SeriesPtr = std::unique_ptr<Tomoseries, SeriesDeleter>;

std::vector<uint64_t> CopyList(const uint64_t *list) {
  if (!list) return {};
  return std::vector<uint64_t>(list, list + 1 + 2 * list[0]);
}

// The series record around tilt series t (taken over), with its geometry.
SeriesPtr Make(Anglefile *t, const TomoseriesParam &p) {
  struct TiltDeleter {
    void operator()(Anglefile *a) const { AnglefileDestroy(a); }
  };
  std::unique_ptr<Anglefile, TiltDeleter> tilt(t);
  SeriesPtr s(new Tomoseries{});
  s->state = new TomoseriesState;
  s->tilt = tilt.release();
  TomoseriesState &st = *s->state;
  st.geom.resize(t->nimages);
  st.files.resize(t->nfiles);
  st.name = t->pool;
  st.outbase = p.outbase ? p.outbase : "";
  st.select = CopyList(p.select);
  st.exclude = CopyList(p.exclude);
  st.binning = (p.flags & TomoseriesBinning) != 0;
  s->geom = st.geom.data();
  s->sampling = p.sampling > 0 ? p.sampling : 1.0;
  s->flags = st.binning ? TomoseriesBinning : 0;
  s->name = st.name.data();
  s->outbase = st.outbase.data();
  s->select = st.select.empty() ? nullptr : st.select.data();
  s->exclude = st.exclude.empty() ? nullptr : st.exclude.data();
  if (t->nimages > 0 && TomogeomInit(t, p.extra, p.shift, s->geom) != 0) return nullptr;
  return s;
}

bool ParamOk(const TomoseriesParam *p) {
  return p && p->sampling > 0 && std::isfinite(p->sampling) &&
         (!(p->flags & TomoseriesBinning) || p->sampling == std::floor(p->sampling));
}

// Every image the tilt file places in a file: its file opened and checked
// (kind, size, section), so that an unusable series is refused at once.
uint32_t CheckImages(Tomoseries *s) {
  std::lock_guard lock(s->state->mutex);
  for (uint64_t i = 0; i < s->tilt->nimages; ++i)
    if (s->tilt->images[i].file != UINT32_MAX)
      if (const uint32_t st = CheckImage(s, i)) return st;
  return 0;
}

// The program's name as its messages begin.
const char *Program() { return Main ? Main : program_invocation_short_name; }

// The series file is what the programs use; a tilt file changed after it
// was made is not in the series until the series is made anew, which is
// said once, so that an edit is not silently left out.
void NoteNewerTiltFile(const std::string &own, const char *tiltfile) {
  struct stat a {}, b {};
  if (::stat(own.c_str(), &a) != 0 || ::stat(tiltfile, &b) != 0) return;
  const bool newer = b.st_mtim.tv_sec > a.st_mtim.tv_sec ||
                     (b.st_mtim.tv_sec == a.st_mtim.tv_sec && b.st_mtim.tv_nsec > a.st_mtim.tv_nsec);
  if (newer)
    MessageString(Program(), ": ", tiltfile, " is newer than the series file ", own.c_str(),
                  ", which is used; make the series anew to take the changes", "\n", nullptr);
}

}  // namespace
}  // namespace y7::reconseries

using y7::reconseries::SeriesPtr;

extern "C" {

uint32_t TomoseriesGetParam(const Recipe *r, const char *section, TomoseriesParam *out) {
  using namespace y7::recon;
  if (!out) return ExceptionPush(E_CORE_ARG);
  ReaderFrame f(const_cast<Recipe *>(r), section, true);
  if (f.status() != 0) return f.status();
  Text tiltfile, outbase;
  if (f.String("tiltfile", tiltfile) == Got::absent) f.Error("tiltfile", E_RECIPE_UNDEF);
  if (f.String("outbase", outbase) == Got::ok && (!outbase || !*outbase.get())) f.Error("outbase", E_RECIPEREAD_VAL);
  if (!outbase && !f.failed()) {
    if (r->name && *r->name) {
      outbase.reset(strdup(r->name));
      if (!outbase) return ExceptionPush(E_CORE_MEM);
    } else {
      f.Error("outbase", E_RECIPE_UNDEF);  // a set read from standard input has no name
    }
  }
  double sampling = 1.0;
  if (f.Real("sampling", sampling) == Got::ok && !(sampling > 0 && std::isfinite(sampling)))
    f.Error("sampling", E_RECIPEREAD_VAL, "image pixels per sampled pixel, above 0");
  bool binning = false;
  if (f.Bool("binning", binning) == Got::ok && binning && sampling != std::floor(sampling)) {
    const std::string why = "binning averages boxes of sampling x sampling pixels: it needs a whole sampling, not " +
                            ValueText(sampling);
    f.Conflict("binning", "sampling", why.c_str());
  }
  uint64_t *select = nullptr, *exclude = nullptr;
  f.Selection("select", select);
  f.Selection("exclude", exclude);
  if (const uint32_t status = f.Finish(); status != 0) {
    std::free(select);
    std::free(exclude);
    return status;
  }
  *out = TomoseriesParam{};
  out->tiltfile = tiltfile.release();
  out->outbase = outbase.release();
  out->sampling = sampling;
  out->select = select;
  out->exclude = exclude;
  out->flags = binning ? TomoseriesBinning : 0;
  return 0;
}

uint32_t TomoseriesParamFinal(TomoseriesParam *p) {
  if (!p) return 0;
  std::free(p->tiltfile);
  std::free(p->outbase);
  std::free(p->extra);
  std::free(p->shift);
  std::free(p->select);
  std::free(p->exclude);
  *p = TomoseriesParam{};
  return 0;
}

uint32_t TomoseriesRawTiltFile(const char *tiltfile, const TomoseriesParam *p) {
  if (!p || !p->outbase || !*p->outbase || !tiltfile) return 0;
  // The series file is written; the tilt file it is made from is only
  // read. One file under both names (the same name, or through a link)
  // would have the series written over the user's own tilt file.
  const std::string out = std::string(p->outbase) + ".tlt";
  if (!y7::io::SameFile(out.c_str(), tiltfile)) return 0;
  return ExceptionPushMsg(E_CORE_TEXT, "series file ", out.c_str(), " is the raw tilt file ", tiltfile,
                          ", which is only ever read: set another outbase in section tiltseries, or give the raw "
                          "tilt file another name",
                          nullptr);
}

Tomoseries *TomoseriesNew(const char *tiltfile, uint64_t flags, const TomoseriesParam *p) try {
  if (!y7::reconseries::ParamOk(p) || (flags & ~uint64_t{TomoseriesNewLater}) != 0 || !p->outbase || !*p->outbase) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  const char *path = tiltfile ? tiltfile : p->tiltfile;
  if (!path) {
    ExceptionPushMsg(E_CORE_ARG, ": no tilt file", nullptr);
    return nullptr;
  }
  if (TomoseriesRawTiltFile(path, p) != 0) return nullptr;
  const std::string out = std::string(p->outbase) + ".tlt";
  Anglefile *t = AnglefileRead(path);
  if (!t) return nullptr;
  SeriesPtr s = y7::reconseries::Make(t, *p);
  if (!s) return nullptr;
  if (y7::reconseries::CheckImages(s.get()) != 0) return nullptr;
  // Made anew, the series file keeps what it held before (a saved
  // alignment) under a numbered name when that differs.
  auto *meta = TomometaCreate(out.c_str(), nullptr);
  if (!meta) return nullptr;
  s->meta = meta;
  TomometaKeepFormer(meta);
  if (TomometaSetRaw(meta, path) != 0) return nullptr;
  if (!(flags & TomoseriesNewLater) && TomometaWrite(meta, s->tilt, s->metavalue, s->tilt->nimages) != 0)
    return nullptr;
  return s.release();
} catch (const std::bad_alloc &) {
  ExceptionPush(E_CORE_MEM);
  return nullptr;
}

Tomoseries *TomoseriesOpen(uint64_t flags, const TomoseriesParam *p) try {
  if (!y7::reconseries::ParamOk(p) || flags != 0 || !p->tiltfile) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  // Once made, the series lives in "<outbase>.tlt" and every save goes
  // there; the tilt file of the parameters is only read, while the series
  // file does not exist yet. Without a base name the tilt file is the
  // series file.
  const std::string own = p->outbase && *p->outbase ? std::string(p->outbase) + ".tlt" : p->tiltfile;
  // A series file that is the raw tilt file would be read as the series and
  // saved over the user's own tilt file: refused, as newseries refuses to
  // make it.
  if (TomoseriesRawTiltFile(p->tiltfile, p) != 0) return nullptr;
  // What the series file holds is seen before the series is read, so that
  // a save never goes silently over what another program writes from then
  // on (a series made meanwhile where there was none included).
  struct MetaDeleter {
    void operator()(Tomometa *m) const { TomometaDestroy(m); }
  };
  std::unique_ptr<Tomometa, MetaDeleter> meta(TomometaCreate(own.c_str(), nullptr));
  if (!meta || TomometaLook(meta.get()) != 0) return nullptr;
  // With a series file of its own, the tilt file of the parameters is only
  // read: no save goes there, also when the series file is made a link to
  // it while the series is open.
  if (p->outbase && *p->outbase && TomometaSetRaw(meta.get(), p->tiltfile) != 0) return nullptr;
  struct stat info;
  const bool made = stat(own.c_str(), &info) == 0 || errno != ENOENT;
  Anglefile *t = AnglefileRead(made ? own.c_str() : p->tiltfile);
  if (!t) return nullptr;
  if (made && own != p->tiltfile) y7::reconseries::NoteNewerTiltFile(own, p->tiltfile);
  SeriesPtr s = y7::reconseries::Make(t, *p);
  if (!s) return nullptr;
  if (y7::reconseries::CheckImages(s.get()) != 0) return nullptr;
  if (TomometaHolds(meta.get(), s->tilt) != 0) return nullptr;
  s->meta = meta.release();
  return s.release();
} catch (const std::bad_alloc &) {
  ExceptionPush(E_CORE_MEM);
  return nullptr;
}

uint32_t TomoseriesClose(Tomoseries *s) {
  if (!s || !s->state) return ExceptionPush(E_CORE_ARG);
  TomoseriesState &st = *s->state;
  if (st.closed) return 0;
  uint32_t status = 0;
  auto *meta = static_cast<Tomometa *>(s->meta);
  if (meta && TomometaPending(meta, s->tilt)) status = TomometaWrite(meta, s->tilt, s->metavalue, s->tilt->nimages);
  y7::reconseries::CloseFiles(st);
  st.closed = true;
  return status;
}

uint32_t TomoseriesDiscard(Tomoseries *s) {
  if (!s || !s->state) return ExceptionPush(E_CORE_ARG);
  y7::reconseries::CloseFiles(*s->state);
  s->state->closed = true;
  return 0;
}

uint32_t TomoseriesDestroy(Tomoseries *s) {
  if (!s) return 0;
  if (s->state) {
    y7::reconseries::CloseFiles(*s->state);
    delete s->state;
  }
  TomometaDestroy(static_cast<Tomometa *>(s->meta));
  AnglefileDestroy(s->tilt);
  delete s;
  return 0;
}

char *TomoseriesOutName(const Tomoseries *s, const char *suffix) {
  if (!s || !s->outbase || !suffix) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  return StringConcat(s->outbase, suffix, nullptr);
}

}  // extern "C"
