// Module "tomogeom": the projection record of one image of a tilt series, the
// write-back of a fitted in-plane alignment, and the area onto which a volume
// projects.
#include "y7/tomogeom.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kRad = 57.29577951308232;
// Integers up to 2^53 are exact doubles; a projected box beyond that is no
// image area.
constexpr double kAreaLimit = 9007199254740992.0;
constexpr uint64_t kFactorLimit = 19;
constexpr uint64_t kMargin = 4;

const ExceptionRow kErrors[] = {
    {"E_TOMOGEOM", "internal error (tomogeom)"},
    {"E_TOMOGEOM_AREA", "area out of bounds"},
};
static_assert(std::size(kErrors) == E_TOMOGEOM_MAXCODE - E_TOMOGEOM);

bool Present(const double *v) { return v != nullptr && v[0] != DBL_MAX; }

// N = (upper-left block of A)^-1 M: the in-plane transform that follows A's block.
uint32_t InPlane(const double A[9], const double M[4], double N[4]) {
  if (A == nullptr || M == nullptr) return ExceptionPush(E_CORE_ARG);
  N[0] = A[0];
  N[1] = A[1];
  N[2] = A[3];
  N[3] = A[4];
  if (int s = Mat2Inv(N, N, nullptr); s != 0) return ExceptionPush(static_cast<uint32_t>(s));
  Mat2Mul(N, M, N);
  return 0;
}

// The upper-left block of the rotation by degrees that a load applies after B.
void InPlaneRotation(double degrees, double N[4]) {
  const double rot = degrees * kDeg;
  Mat2Rot(&rot, N);
}

// Transform-friendly even size at least kMargin beyond width; 0 when none.
uint64_t PaddedSize(uint64_t width) {
  uint64_t size = FactorGE2(width, kFactorLimit);
  while (size >= width && size - width < kMargin) {
    if (size > UINT64_MAX - 2) return 0;
    size = FactorGE2(size + 2, kFactorLimit);
  }
  return size >= width ? size : 0;
}

}  // namespace

extern "C" {

int TomogeomModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_TOMOGEOM, E_TOMOGEOM_MAXCODE)); }

const ModuleDescriptor TomogeomModule = {"tomogeom",         "2.4.740", CoreNotice, "201511121142",
                                         TomogeomModuleInit, nullptr,   nullptr};

uint32_t TomogeomLoad(const Anglefile *series, uint64_t index, const double *extra, const double *shift,
                      TomogeomImage *out) {
  if (series == nullptr || out == nullptr) return ExceptionPush(E_CORE_ARG);
  if (index >= series->nimages || series->geom == nullptr) return ExceptionPush(E_TOMOGEOM);
  const AnglefileGeom &g = series->geom[index];
  // A series built outside the tilt-file reader may carry stray indices.
  if (g.axis >= series->naxes || g.orient >= series->norients) return ExceptionPush(E_TOMOGEOM);
  const AnglefileAxis &axis = series->axes[g.axis];
  const AnglefileOrient &orient = series->orients[g.orient];
  const double global[3] = {series->psi, series->theta, series->phi};
  const double *x = Present(extra) ? extra : nullptr;

  TomogeomImage img{};
  std::copy(series->origin, series->origin + 3, img.origin);
  if (Present(shift))
    for (int i = 0; i < 3; ++i) img.origin[i] += shift[i];
  if (uint32_t s = AnglefileMat(global, &axis, &orient, &g, x, img.A, img.B, img.Binv, false); s != 0)
    return ExceptionPush(s);
  double u[3];
  Mat3TranspMulVec(img.A, img.origin, u);
  img.A2[0] = img.A[0];
  img.A2[1] = img.A[1];
  img.A2[2] = img.A[3];
  img.A2[3] = img.A[4];
  img.shift[0] = u[0] + g.origin[0];
  img.shift[1] = u[1] + g.origin[1];
  if (g.corrfactor[0] > 0) {
    double K[9];
    if (uint32_t s = AnglefileMat(global, &axis, &orient, &g, x, K, nullptr, nullptr, true); s != 0)
      return ExceptionPush(s);
    Mat3TranspMulVec(K, img.origin, u);
    img.Acorr[0] = K[0];
    img.Acorr[1] = K[1];
    img.Acorr[2] = K[3];
    img.Acorr[3] = K[4];
    img.shiftcorr[0] = u[0] + g.origin[0];
    img.shiftcorr[1] = u[1] + g.origin[1];
  }
  *out = img;
  return 0;
}

uint32_t TomogeomInit(const Anglefile *series, const double *extra, const double *shift, TomogeomImage *out) {
  if (series == nullptr || out == nullptr) return ExceptionPush(E_CORE_ARG);
  for (uint64_t i = 0; i < series->nimages; ++i)
    if (uint32_t s = TomogeomLoad(series, i, extra, shift, &out[i]); s != 0) return s;
  return 0;
}

uint32_t TomogeomRot(const double A[9], const double M[4], double *rot) {
  double N[4];
  if (uint32_t s = InPlane(A, M, N); s != 0) return s;
  if (rot != nullptr) *rot = std::atan2(N[1], N[0]) * kRad;
  return 0;
}

uint32_t TomogeomCorr(const double A[9], const double M[4], double *rot, double corr[2], double *corr_angle) {
  double N[4], X[4], s[2], Y[4];
  if (uint32_t status = InPlane(A, M, N); status != 0) return status;
  if (int status = Mat2Svd(N, X, s, Y); status != 0) return ExceptionPush(static_cast<uint32_t>(status));
  // N = X diag(s) Y^T = Rot(a) diag(s) Rot(b): the rotation is a + b, the
  // correction acts about b.
  const double a = std::atan2(X[1], X[0]);
  const double b = std::atan2(Y[2], Y[0]) * kRad;
  if (rot != nullptr) *rot = a * kRad + b;
  if (corr != nullptr) {
    corr[0] = s[0];
    corr[1] = s[1];
  }
  if (corr_angle != nullptr) *corr_angle = b;
  return 0;
}

uint32_t TomogeomSave(const double P[9], const double Q[9], const double fit[6], const double v[3],
                      bool with_correction, uint64_t index, Anglefile *series) {
  if (P == nullptr || Q == nullptr || fit == nullptr || v == nullptr || series == nullptr)
    return ExceptionPush(E_CORE_ARG);
  if (index >= series->nimages || series->geom == nullptr) return ExceptionPush(E_TOMOGEOM);
  AnglefileGeom &g = series->geom[index];
  if ((fit[0] == 0 && fit[1] == 0) || (fit[2] == 0 && fit[3] == 0)) {
    g.corrfactor[0] = g.corrfactor[1] = 0;
    return 0;
  }
  double rotation = 0, corr[2] = {0, 0}, corrangle = g.corrangle;
  if (uint32_t s = with_correction ? TomogeomCorr(Q, fit, &rotation, corr, &corrangle) : TomogeomRot(Q, fit, &rotation);
      s != 0)
    return s;
  // The origin makes a load give the fitted shift as the image's uncorrected
  // shift. A load builds A' = B Rot(rotation) from the new rotation, so
  // (A'^T v)[0..1] = N^T (B^T v)[0..1] with N the rotation's block. The old
  // matrix P agrees with A' only while the rotation is unchanged; with P the
  // image would move whenever a fit turns it.
  double N[4], q[3];
  InPlaneRotation(rotation, N);
  Mat3TranspMulVec(Q, v, q);
  const double u0 = N[0] * q[0] + N[2] * q[1];
  const double u1 = N[1] * q[0] + N[3] * q[1];
  g.rotation = rotation;
  g.corrfactor[0] = corr[0];
  g.corrfactor[1] = corr[1];
  g.corrangle = corrangle;
  g.origin[0] = fit[4] - u0;
  g.origin[1] = fit[5] - u1;
  return 0;
}

uint32_t TomogeomAreaMax(uint64_t nx, uint64_t ny, uint64_t nz, const double A[9], const double shift[2],
                         uint64_t size[2], uint64_t origin[2], uint64_t *count) {
  if (A == nullptr || shift == nullptr || size == nullptr || origin == nullptr || count == nullptr) return E_CORE_ARG;
  auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(A, A + 9, finite) || !std::all_of(shift, shift + 2, finite)) return E_CORE_ARG;
  struct Range {
    double lo, hi;
  };
  auto range = [](uint64_t n) {
    const double lo = -static_cast<double>(n >> 1);
    return Range{lo, n == 0 ? lo : static_cast<double>(n - 1 - (n >> 1))};
  };
  const Range rx = range(nx), ry = range(ny), rz = range(nz);
  double min[2] = {INFINITY, INFINITY}, max[2] = {-INFINITY, -INFINITY};
  const int layers = rz.hi > rz.lo ? 2 : 1;
  for (int l = 0; l < layers; ++l) {
    const double z = l == 0 ? rz.lo : rz.hi;
    for (double y : {ry.lo, ry.hi}) {
      for (double x : {rx.lo, rx.hi}) {
        double p[3] = {x, y, z};
        Mat3TranspMulVec(A, p, p);
        for (int k = 0; k < 2; ++k) {
          const double at = p[k] + shift[k];
          min[k] = std::min(min[k], at);
          max[k] = std::max(max[k], at);
        }
      }
    }
  }
  int64_t lo[2], hi[2];
  for (int k = 0; k < 2; ++k) {
    const double a = std::floor(min[k]), b = std::ceil(max[k]);
    if (!(a >= -kAreaLimit && b <= kAreaLimit)) return E_TOMOGEOM_AREA;
    lo[k] = static_cast<int64_t>(a);
    hi[k] = static_cast<int64_t>(b);
  }
  uint64_t pixels = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(1 + hi[0] - lo[0]), static_cast<uint64_t>(1 + hi[1] - lo[1]),
                             &pixels))
    return E_TOMOGEOM_AREA;
  uint64_t padded[2], start[2];
  for (int k = 0; k < 2; ++k) {
    const int64_t o = std::max<int64_t>(lo[k], 0);
    if (hi[k] < o) return E_TOMOGEOM_AREA;
    padded[k] = PaddedSize(static_cast<uint64_t>(1 + hi[k] - o));
    if (padded[k] == 0) return E_TOMOGEOM_AREA;
    start[k] = static_cast<uint64_t>(o);
  }
  std::copy(padded, padded + 2, size);
  std::copy(start, start + 2, origin);
  *count = pixels;
  return 0;
}

}  // extern "C"
