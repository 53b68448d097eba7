// Window transforms, cross-correlation and the correlation peak.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "y7/fourierop.h"

namespace y7::fourierop {
namespace {

using cfloat = std::complex<float>;

constexpr uint32_t kPeakBits = PeakWhole | PeakSub | PeakCyclic | PeakCm | PeakHeight | PeakGiven;

// Wraps index i (any integer) into [0, n).
uint64_t Wrap(int64_t i, uint64_t n) {
  const auto m = static_cast<int64_t>(n);
  return static_cast<uint64_t>(((i % m) + m) % m);
}

struct Grid {
  uint64_t dim;
  std::array<uint64_t, 3> n{1, 1, 1};
  uint64_t Index(const std::array<uint64_t, 3> &p) const { return (p[2] * n[1] + p[1]) * n[0] + p[0]; }
};

// Offset of the maximum within the search region.
bool FindMax(const Grid &g, const float *data, const RecipePeakParam &p, std::array<uint64_t, 3> &best) {
  const bool whole = (p.mode & PeakWhole) || !p.radius;
  float top = 0;
  bool found = false;
  std::array<uint64_t, 3> q{};
  for (q[2] = 0; q[2] < g.n[2]; ++q[2])
    for (q[1] = 0; q[1] < g.n[1]; ++q[1])
      for (q[0] = 0; q[0] < g.n[0]; ++q[0]) {
        if (!whole) {
          double r2 = 0;
          for (uint64_t i = 0; i < g.dim; ++i) {
            const double d = static_cast<double>(q[i]) - static_cast<double>(g.n[i] - g.n[i] / 2);
            const double r = p.radius[i];
            if (!(r > 0)) continue;  // no limit on this axis
            r2 += d * d / (r * r);
          }
          if (r2 > 1.0) continue;
        }
        const float v = data[g.Index(q)];
        if (!found || v > top) {
          top = v;
          best = q;
          found = true;
        }
      }
  return found;
}

// Parabola through the maximum and its two neighbours along axis; 0 when a
// neighbour is missing (border without PeakCyclic) or the curve is flat.
double Parabola(const Grid &g, const float *data, const std::array<uint64_t, 3> &at, uint64_t axis, bool cyclic) {
  const uint64_t n = g.n[axis];
  if (n < 3 || (!cyclic && (at[axis] == 0 || at[axis] + 1 == n))) return 0;
  auto lo = at, hi = at;
  lo[axis] = Wrap(static_cast<int64_t>(at[axis]) - 1, n);
  hi[axis] = Wrap(static_cast<int64_t>(at[axis]) + 1, n);
  const double a = data[g.Index(lo)], b = data[g.Index(at)], c = data[g.Index(hi)];
  const double den = a - 2 * b + c;
  if (!(den < 0)) return 0;
  return std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
}

// Centre of mass of the positive values in the box of diameter cm around
// the maximum, relative to it.
std::array<double, 3> CentreOfMass(const Grid &g, const float *data, const std::array<uint64_t, 3> &at,
                                   const double *cm, bool cyclic) {
  std::array<int64_t, 3> half{0, 0, 0};
  for (uint64_t i = 0; i < g.dim; ++i) half[i] = cm && cm[i] > 0 ? static_cast<int64_t>(cm[i] / 2) : 1;
  std::array<double, 3> sum{0, 0, 0};
  double mass = 0;
  std::array<int64_t, 3> d{};
  for (d[2] = -half[2]; d[2] <= half[2]; ++d[2])
    for (d[1] = -half[1]; d[1] <= half[1]; ++d[1])
      for (d[0] = -half[0]; d[0] <= half[0]; ++d[0]) {
        std::array<uint64_t, 3> q{};
        bool inside = true;
        for (uint64_t i = 0; i < 3; ++i) {
          const int64_t j = static_cast<int64_t>(at[i]) + d[i];
          if (cyclic) {
            q[i] = Wrap(j, g.n[i]);
          } else if (j < 0 || j >= static_cast<int64_t>(g.n[i])) {
            inside = false;
          } else {
            q[i] = static_cast<uint64_t>(j);
          }
        }
        if (!inside) continue;
        const double v = data[g.Index(q)];
        if (!(v > 0)) continue;
        mass += v;
        for (uint64_t i = 0; i < 3; ++i) sum[i] += v * static_cast<double>(d[i]);
      }
  if (mass > 0)
    for (double &s : sum) s /= mass;
  return sum;
}

// Rolls axes 1 and 2 of a half-stored spectrum by s_i = n_i/2 (forward) or
// back: forward puts frequency f of those axes at index f + n_i/2, so that
// natural storage reads as centred storage.
void Roll(const WindowFourierTrf &t, const cfloat *src, cfloat *dst, bool forward) {
  const uint64_t n0 = t.half.size[0];
  const uint64_t n1 = t.half.dim > 1 ? t.half.size[1] : 1, n2 = t.half.dim > 2 ? t.half.size[2] : 1;
  const uint64_t s1 = forward ? n1 / 2 : n1 - n1 / 2, s2 = forward ? n2 / 2 : n2 - n2 / 2;
  for (uint64_t k = 0; k < n2; ++k)
    for (uint64_t j = 0; j < n1; ++j)
      std::copy_n(src + (k * n1 + j) * n0, n0, dst + (((k + s2) % n2) * n1 + (j + s1) % n1) * n0);
}

// The mask records with every fraction of the first axis taken of its
// logical size: ImageMask takes fractions of the stored size, which on the
// half-stored first axis is n/2 + 1 of the n its frequencies belong to, so
// that a disc given in fractions would come out half as wide along x.
struct LogicalMask {
  std::vector<RecipeMaskParam> records;
  std::vector<std::vector<double>> arrays;

  LogicalMask(const WindowFourierTrf &t, const RecipeMaskParam *mask) {
    const uint64_t dim = t.half.dim;
    const double scale = static_cast<double>(t.full.size[0]) / static_cast<double>(t.half.size[0]);
    for (const RecipeMaskParam *r = mask;; ++r) {
      records.push_back(*r);
      if ((r->flags & RecipeMaskShape) == 0) break;
      if ((r->flags & RecipeMaskUnit) != RecipeMaskUnitFract) continue;
      for (double *RecipeMaskParam::*field : {&RecipeMaskParam::b, &RecipeMaskParam::size, &RecipeMaskParam::apodization}) {
        if (r->*field == nullptr) continue;
        std::vector<double> &a = arrays.emplace_back(r->*field, r->*field + dim);
        a[0] *= scale;
        records.back().*field = a.data();
      }
    }
  }
};

// Applies a Fourier-domain mask to a spectrum in natural storage with its
// indices read modulo the size: the mask sees frequency f of every axis at
// position f, negative frequencies included.
uint32_t MaskSpectrum(const WindowFourierTrf &t, cfloat *work, const RecipeMaskParam *mask) {
  const LogicalMask logical(t, mask);
  std::vector<cfloat> centred(t.ccount);
  Roll(t, work, centred.data(), true);
  int64_t origin[3] = {0, 0, 0};
  for (uint64_t i = 1; i < t.half.dim; ++i) origin[i] = static_cast<int64_t>(t.half.size[i] / 2);
  if (const uint32_t status = ImageMask(&t.half, centred.data(), origin, nullptr, logical.records.data());
      status != 0)
    return status;
  Roll(t, centred.data(), work, false);
  return 0;
}

}  // namespace
}  // namespace y7::fourierop

extern "C" {

uint32_t WindowFourierCreate(uint64_t dim, const uint64_t *size, WindowFourierTrf **out) {
  if (!out) return E_CORE_ARG;
  *out = nullptr;
  if (dim == 0 || dim > 3 || !size) return E_CORE_ARG;
  auto *t = new (std::nothrow) WindowFourierTrf{};
  if (!t) return E_CORE_MEM;
  if (const uint32_t status = FourierPlanReal(dim, size, 1, &t->plan); status != 0) {
    delete t;
    return status;
  }
  const uint64_t *plansize = nullptr;
  FourierPlanShape(t->plan, nullptr, &plansize, nullptr, nullptr, &t->ccount);
  t->full.size = t->sizes;
  t->half.size = t->sizes + 3;
  t->full.low = t->lows;
  t->half.low = t->lows + 3;
  for (uint64_t i = 0; i < dim; ++i) {
    t->full.size[i] = plansize[i];
    t->half.size[i] = i == 0 ? plansize[0] / 2 + 1 : plansize[i];
    t->full.low[i] = 0;
    t->half.low[i] = 0;
  }
  t->full.dim = t->half.dim = dim;
  t->full.type = TypeReal32;
  t->half.type = TypeCmplx32;
  t->full.attr = 0;
  t->half.attr = ImageAttrFourier | ImageAttrSym | ImageAttrSymHerm | (plansize[0] % 2 ? ImageAttrOddX : 0);
  t->ccfmode = CcfModeXcf;
  *out = t;
  return 0;
}

uint32_t WindowFourierDestroy(WindowFourierTrf *t) {
  if (!t) return 0;
  FourierPlanDestroy(t->plan);
  delete t;
  return 0;
}

uint32_t CCFmodcalcCmplx(uint64_t count, const void *ref, const void *img, void *out, uint32_t mode) {
  using y7::fourierop::cfloat;
  if ((count && (!ref || !img || !out)) || mode < CcfModeXcf || mode > CcfModeDbl) return E_CORE_ARG;
  const auto *r = static_cast<const float *>(ref);
  const auto *m = static_cast<const float *>(img);
  auto *o = static_cast<float *>(out);
  for (uint64_t k = 0; k < count; ++k) {
    const cfloat a(r[2 * k], r[2 * k + 1]), b(m[2 * k], m[2 * k + 1]);
    cfloat c = std::conj(a) * b;
    if (mode != CcfModeXcf) {
      const double prod = static_cast<double>(std::abs(a)) * static_cast<double>(std::abs(b));
      const double den = mode == CcfModeMcf ? std::sqrt(prod) : prod;
      c = den > 0 ? c / static_cast<float>(den) : cfloat(0, 0);
    }
    o[2 * k] = c.real();
    o[2 * k + 1] = c.imag();
  }
  return 0;
}

uint32_t WindowTransform(const WindowFourierTrf *t, const float *image, void *spectrum, uint64_t, uint64_t) {
  if (!t || !image || !spectrum) return E_CORE_ARG;
  return FourierRealTransf(t->plan, image, spectrum, 0);
}

uint32_t WindowCcf(const WindowFourierTrf *t, const void *refspectrum, const void *imgspectrum, void *work,
                   const RecipeMaskParam *mask, float *out) try {
  using y7::fourierop::cfloat;
  using y7::fourierop::MaskSpectrum;
  if (!t || !refspectrum || !imgspectrum || !work || !out) return E_CORE_ARG;
  if (const uint32_t status = CCFmodcalcCmplx(t->ccount, refspectrum, imgspectrum, work, t->ccfmode); status != 0)
    return status;
  if (mask)
    if (const uint32_t status = MaskSpectrum(*t, static_cast<cfloat *>(work), mask); status != 0) return status;
  return FourierInvRealTransf(t->plan, work, out, FourierNorm);
} catch (const std::bad_alloc &) {
  return E_CORE_MEM;
}

uint32_t WindowMask(const WindowFourierTrf *t, void *spectrum, const RecipeMaskParam *mask) try {
  if (!t || !spectrum) return E_CORE_ARG;
  if (!mask) return 0;
  return y7::fourierop::MaskSpectrum(*t, static_cast<y7::fourierop::cfloat *>(spectrum), mask);
} catch (const std::bad_alloc &) {
  return E_CORE_MEM;
}

uint32_t WindowPeak(const WindowFourierTrf *t, const float *centred, double *peak, const RecipePeakParam *p) {
  using namespace y7::fourierop;
  if (!t || !centred || !peak) return E_CORE_ARG;
  static const RecipePeakParam kDefault{nullptr, nullptr, nullptr, PeakWhole | PeakSub | PeakCyclic};
  const RecipePeakParam &pp = p ? *p : t->peak ? *t->peak : kDefault;
  if (pp.mode & ~kPeakBits) return E_CORE_ARG;
  Grid g{t->full.dim};
  for (uint64_t i = 0; i < g.dim; ++i) g.n[i] = t->full.size[i];
  std::array<uint64_t, 3> at{};
  if (!FindMax(g, centred, pp, at)) return E_CORE_ARG;  // empty search region
  const bool cyclic = (pp.mode & PeakCyclic) != 0;
  std::array<double, 3> delta{0, 0, 0};
  if (pp.mode & PeakCm) {
    delta = CentreOfMass(g, centred, at, pp.cm, cyclic);
  } else if (pp.mode & PeakSub) {
    for (uint64_t i = 0; i < g.dim; ++i) delta[i] = Parabola(g, centred, at, i, cyclic);
  }
  for (uint64_t i = 0; i < g.dim; ++i)
    peak[i] = static_cast<double>(at[i]) + delta[i] - static_cast<double>(g.n[i] - g.n[i] / 2);
  return 0;
}

}  // extern "C"
