// Module "tomotransfer": the slab transfer function that weighted
// back-projection divides by, the per-projection matrix pairs it is summed
// over, and its parameters.
#include "y7/tomotransfer.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "reciperead_frame.h"

using y7::recon::Got;
using y7::recon::ReaderFrame;

namespace {

constexpr double kPi = 3.141592653589793;

const ExceptionRow kErrors[] = {
    {"E_TOMOTRANSFER", "internal error (tomotransfer)"},
};
// Breaks the build when the error codes and the rows of the message table no longer match in
// number.
static_assert(std::size(kErrors) == E_TOMOTRANSFER_MAXCODE - E_TOMOTRANSFER);

}  // namespace

extern "C" {

int TomotransferModuleInit(void *) {
  return static_cast<int>(ExceptionRegister(kErrors, E_TOMOTRANSFER, E_TOMOTRANSFER_MAXCODE));
}

const ModuleDescriptor TomotransferModule = {"tomotransfer",         "2.4.740", CoreNotice, "201511121142",
                                             TomotransferModuleInit, nullptr,   nullptr};

// Each matrix entry starts as DBL_MAX, the mark by which TomotransferCalc skips an element whose
// Ainv was never filled in. The caller releases the array with TomotransferDestroy.
TomotransferElem *TomotransferCreate(uint64_t n) {
  uint64_t bytes = 0;
  // A count whose byte size overflows 64 bits or exceeds PTRDIFF_MAX gives NULL before anything is
  // allocated.
  if (__builtin_mul_overflow(n, sizeof(TomotransferElem), &bytes) || bytes > PTRDIFF_MAX) return nullptr;
  // At least one byte, so that NULL always means failure.
  auto *e = static_cast<TomotransferElem *>(std::malloc(bytes != 0 ? bytes : 1));
  if (e == nullptr) return nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    std::fill(std::begin(e[i].A), std::end(e[i].A), DBL_MAX);
    std::fill(std::begin(e[i].Ainv), std::end(e[i].Ainv), DBL_MAX);
  }
  return e;
}

uint32_t TomotransferDestroy(uint64_t, TomotransferElem *e) {
  std::free(e);
  return 0;
}

// Adds one projection's term to buf, which must already hold valid sums. With a = p[0] * p[1], a
// grid point at distance d gains p[1] * sin(pi a d) / (pi a d), damped by a Gaussian when a * p[2]
// is above 0. For a = 100 the term is p[1] at d = 0, about 0.637 * p[1] at d = 0.005 and first
// reaches zero at d = 0.01.
void TomotransferAdd(const uint64_t size[2], const int64_t origin[2], const double R[9], const double M[9], float *buf,
                     const double p[3]) {
  double P[9];
  Mat3Mul(M, R, P);
  const double a = p[0] * p[1];
  const double k = kPi * a;
  const double w = p[1];
  const double g = a * p[2];
  const uint64_t nx = size[0], ny = size[1];
  for (uint64_t i = 0; i < ny; ++i) {
    // The origin is added to the indices, so size 8 with origin -4 covers -4 to 3. The y part is
    // constant along a row.
    const double y = (static_cast<double>(i) + static_cast<double>(origin[1])) * P[7];
    float *row = buf + i * nx;
    for (uint64_t j = 0; j < nx; ++j) {
      // Distance of the grid point (x, y, 0) from the projection's central plane.
      const double d = (static_cast<double>(j) + static_cast<double>(origin[0])) * P[6] + y;
      const double s = k * d;
      // At s = 0 the quotient would be 0/0; its limit 1 leaves w.
      double v = s == 0 ? w : w * std::sin(s) / s;
      if (g > 0) {
        const double t = d * g;
        v *= std::exp(-kPi * (t * t));
      }
      row[j] = static_cast<float>(static_cast<double>(row[j]) + v);
    }
  }
}

void TomotransferCalc(const uint64_t size[2], const int64_t origin[2], const TomotransferElem *e, uint64_t n,
                      const double R[9], float *buf, const double p[3]) {
  // TomotransferAdd only accumulates, so the sums must start at zero; with no usable element buf
  // stays zero.
  std::fill(buf, buf + size[0] * size[1], 0.0f);
  for (uint64_t i = 0; i < n; ++i)
    if (e[i].Ainv[0] != DBL_MAX) TomotransferAdd(size, origin, R, e[i].Ainv, buf, p);
}

// Length of column 2 over its z component: a column (0, 0.866, 0.5), a tilt of 60 degrees, gives
// about 2. The sign follows M[8].
double TomotransferFsh(const double M[9]) {
  // A projection whose column 2 has no z component is parallel to the slab:
  // the ratio has no value.
  const double ratio = M[8] != 0 ? std::sqrt(M[2] * M[2] + M[5] * M[5] + M[8] * M[8]) / M[8] : 0;
  // The finite test also catches NaN or infinite entries and squares that overflow.
  if (M[8] == 0 || !std::isfinite(ratio)) {
    ExceptionPushMsg(E_TOMOTRANSFER, ", projection matrix without z component", nullptr);
    return 0;
  }
  return ratio;
}

// Divides column c by size[c] * x, which must not be 0: size 100 and x = 2 give a factor of 0.005.
// Elements are handled one at a time, so dst may be src.
void TomotransferScale(const double src[9], const uint64_t size[3], double dst[9], double x) {
  for (int c = 0; c < 3; ++c) {
    const double f = 1 / (static_cast<double>(size[c]) * x);
    for (int r = 0; r < 3; ++r) dst[r * 3 + c] = src[r * 3 + c] * f;
  }
}

uint32_t TomotransferGetParam(Recipe *r, const char *section, TomotransferParam *out) {
  if (out == nullptr) return ExceptionPush(E_CORE_ARG);
  *out = TomotransferParam{};
  // Values are gathered in v and reach *out only after Finish returns 0; an earlier return leaves
  // the defaults there.
  ReaderFrame f(r, section, false);
  if (f.status() != 0) return f.status();
  if (f.missing()) return E_RECIPE_UNDEF;
  TomotransferParam v{0, 0, 0, 1.0};
  // The other parameters only make sense with a body; until a valid one is
  // read it counts as missing, and that is reported once.
  bool body_given = false, body_reported = false;
  auto need_body = [&] {
    if (body_given || body_reported) return;
    f.Error("body", E_RECIPE_UNDEF);
    body_reported = true;
  };
  double x = 0;
  // body is read first because need_body, called for the later parameters, relies on body_given.
  switch (f.Real("body", x)) {
    case Got::ok:
      if (x > 0) {
        v.body = x;
        body_given = true;
      } else {
        f.Error("body", E_RECIPEREAD_VAL, "the specimen's thickness in voxels, above 0");
      }
      break;
    case Got::bad:
    case Got::absent: break;
  }
  if (f.Real("bwid", x) == Got::ok) {
    if (x >= 0) {
      v.bwid = x;
      need_body();
    } else {
      f.Error("bwid", E_RECIPEREAD_VAL, "0 or more");
    }
  }
  if (f.Real("bthr", x) == Got::ok) {
    if (x > 0) {
      v.bthr = x;
      need_body();
    } else {
      f.Error("bthr", E_RECIPEREAD_VAL, "above 0");
    }
  }
  bool b = false;
  // Even a slab of false requires a body.
  if (f.Bool("slab", b) == Got::ok) {
    if (!body_given) {
      need_body();
    } else if (b) {
      v.slab = 1.0;
    }
  }
  if (uint32_t s = f.Finish(); s != 0) return s;
  *out = v;
  // A section that gives no parameters yields the defaults together with E_RECIPE_UNDEF.
  return body_given ? 0 : E_RECIPE_UNDEF;
}

}  // extern "C"
