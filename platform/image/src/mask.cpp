// Masks: shapes with soft edges applied to images, and the soft-edged
// rectangle used on correlation spectra.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "y7/image.h"
#include "y7/mat.h"

namespace y7::image {
namespace {

// Blends image elements toward a fill value according to a shape weight between 0 and 1. ImageMask
// walks the record list and hands each record to Apply, which lets Resolve turn it into pixel
// units and then visits the elements, once for the mean if that is the fill, and once for the
// blend. Shape::Weight gives the weight of a position and Edge the cosine fall of soft borders.
// MaskRectApod2dCmplx works apart from the records, on float complex spectra with weights prepared
// per axis. MaskParamStd builds a list that ImageMask can read.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Raised-cosine fall from 1 at t = 0 to 0 at t = a.
double Edge(double t, double a) {
  // This test comes first so that a border of zero width still counts its own position as inside;
  // the next line then makes a hard cut before a can divide. At t = a / 2 the result is 0.5.
  if (t <= 0) return 1;
  if (!(a > 0) || t >= a) return 0;
  return 0.5 * (1 + std::cos(std::numbers::pi * t / a));
}

// One mask record resolved against an image: centre, half extents and edge
// widths in pixels, the optional matrix and its inverse.
struct Shape {
  uint32_t kind;
  uint64_t dim;
  // h is half the size for widths and diameters but the whole sigma for the sigma shape; a is the
  // edge width added outside h.
  std::vector<double> b, h, a, A;

  // u is scratch space of dim values from the caller, which saves an allocation per element.
  double Weight(const double *x, double *u) const {
    for (uint64_t i = 0; i < dim; ++i) u[i] = x[i] - b[i];
    if (!A.empty()) {
      // Sixteen entries suffice because Resolve refuses more dimensions. The product is collected
      // in t since each row needs the unchanged u.
      double t[16];
      for (uint64_t i = 0; i < dim; ++i) {
        double s = 0;
        for (uint64_t j = 0; j < dim; ++j) s += A[i * dim + j] * u[j];
        t[i] = s;
      }
      for (uint64_t i = 0; i < dim; ++i) u[i] = t[i];
    }
    switch (kind) {
      case RecipeMaskWidth: {
        double w = 1;
        for (uint64_t i = 0; i < dim && w > 0; ++i) w *= Edge(std::fabs(u[i]) - h[i], a[i]);
        return w;
      }
      case RecipeMaskDiameter: {
        double in = 0, out = 0;
        for (uint64_t i = 0; i < dim; ++i) {
          const double ui = std::fabs(u[i]);
          in += ui == 0 ? 0 : (h[i] > 0 ? (ui / h[i]) * (ui / h[i]) : kInf);
          const double ho = h[i] + a[i];
          out += ui == 0 ? 0 : (ho > 0 ? (ui / ho) * (ui / ho) : kInf);
        }
        // With zero edge width in equals out, so whatever passes this test leaves at the next one,
        // and the division below never meets ri == ro.
        if (in <= 1) return 1;
        if (out >= 1) return 0;
        // Along the ray from the centre the edge runs from radius 1 (inner
        // ellipsoid) to radius 1 (outer one); f is the fraction covered.
        const double ri = std::sqrt(in), ro = std::sqrt(out);
        // On one axis with h = 4, a = 2 and u = 5: ri = 1.25, ro = 0.833, and f = 0.25 * 0.833 /
        // 0.417 = 0.5. A zero inner extent makes ri infinite, where the formula tends to ro.
        const double f = std::isinf(ri) ? ro : (ri - 1) * ro / (ri - ro);
        return Edge(f, 1);
      }
      default: {  // sigma
        double e = 0;
        for (uint64_t i = 0; i < dim; ++i) {
          if (u[i] == 0) continue;
          e += h[i] > 0 ? (u[i] / h[i]) * (u[i] / h[i]) : kInf;
        }
        return std::exp(-0.5 * e);
      }
    }
  }
};

uint32_t Resolve(const ImageMeta &m, const RecipeMaskParam &r, Shape &s, std::vector<double> &reach) {
  const uint64_t dim = m.dim;
  s.kind = r.flags & RecipeMaskShape;
  s.dim = dim;
  // A wedge record ends here with E_IMAGE.
  if (s.kind != RecipeMaskWidth && s.kind != RecipeMaskDiameter && s.kind != RecipeMaskSigma) return E_IMAGE;
  if (dim > 16) return E_IMAGE_DIM;
  const bool fract = (r.flags & RecipeMaskUnit) == RecipeMaskUnitFract;
  s.b.assign(dim, 0);
  s.h.assign(dim, 0);
  s.a.assign(dim, 0);
  for (uint64_t i = 0; i < dim; ++i) {
    const double scale = fract ? static_cast<double>(m.size[i]) : 1.0;
    if (r.b) s.b[i] = r.b[i] * scale;
    if (s.kind == RecipeMaskSigma)
      s.h[i] = r.size ? r.size[i] * scale : 1.0;
    else
      s.h[i] = r.size ? r.size[i] * scale / 2 : 0.5;
    if ((r.flags & RecipeMaskApod) && r.apodization) s.a[i] = r.apodization[i] * scale;
    // The negated comparisons make NaN sizes and edge widths fail as well.
    if (!(s.h[i] >= 0) || !(s.a[i] >= 0) || !std::isfinite(s.b[i])) return 0x108;
  }
  // A Gaussian has no border beyond which its weight is 0, so the sigma shape keeps an infinite
  // reach.
  reach.assign(dim, kInf);
  if (s.kind == RecipeMaskSigma) return 0;
  if (r.A) {
    s.A.assign(r.A, r.A + dim * dim);
    std::vector<double> inv(dim * dim);
    if (MatnInv(dim, s.A.data(), inv.data(), nullptr)) return 0x201;
    // The matrix maps image offsets to shape axes, so the box comes back through the inverse:
    // absolute values of row i times the outer half extents bound the offset on image axis i.
    for (uint64_t i = 0; i < dim; ++i) {
      double e = 0;
      for (uint64_t j = 0; j < dim; ++j) e += std::fabs(inv[i * dim + j]) * (s.h[j] + s.a[j]);
      reach[i] = e;
    }
  } else {
    for (uint64_t i = 0; i < dim; ++i) reach[i] = s.h[i] + s.a[i];
  }
  return 0;
}

template <typename T, int C>
uint32_t Apply(const ImageMeta &m, T *data, const int64_t *origin, const RecipeMaskParam &r) {
  Shape s;
  std::vector<double> reach;
  if (uint32_t st = Resolve(m, r, s, reach)) return st;
  const uint64_t dim = m.dim;
  const bool inv = r.flags & RecipeMaskInv;
  // Index range touched per axis: the bounding box, or everything when the
  // weight outside it (0, not inverted) still changes the data.
  std::vector<uint64_t> lo(dim), hi(dim);
  std::vector<double> off(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    const uint64_t n = m.size[i];
    off[i] = static_cast<double>(m.low ? m.low[i] : 0) - static_cast<double>(origin ? origin[i] : 0);
    // off turns an array index into a coordinate relative to origin. With low = -8, no origin,
    // centre 0 and reach 3.5 the range is index 5 to 11, which is coordinate -3 to 3.
    double first = std::ceil(s.b[i] - reach[i] - off[i]);
    double last = std::floor(s.b[i] + reach[i] - off[i]);
    if (!inv || std::isinf(reach[i])) first = 0, last = static_cast<double>(n) - 1;
    first = std::max(first, 0.0);
    last = std::min(last, static_cast<double>(n) - 1);
    if (!(first <= last)) {
      if (inv) return 0;  // nothing of the shape lies in the image
      first = 1, last = 0;
    }
    lo[i] = first <= last ? static_cast<uint64_t>(first) : 0;
    hi[i] = first <= last ? static_cast<uint64_t>(last) + 1 : 0;
  }
  std::vector<uint64_t> stride(dim, 1);
  for (uint64_t i = 1; i < dim; ++i) stride[i] = stride[i - 1] * m.size[i - 1];
  std::vector<double> x(dim), u(dim);

  // Walk the box row by row (axis 0 innermost), handing each element and its
  // shape weight to f.
  auto walk = [&](auto f) {
    for (uint64_t i = 0; i < dim; ++i)
      if (lo[i] >= hi[i]) return;
    std::vector<uint64_t> k(lo);
    for (;;) {
      uint64_t base = 0;
      for (uint64_t i = 1; i < dim; ++i) {
        base += k[i] * stride[i];
        x[i] = static_cast<double>(k[i]) + off[i];
      }
      for (uint64_t k0 = lo[0]; k0 < hi[0]; ++k0) {
        x[0] = static_cast<double>(k0) + off[0];
        f(data + (base + k0) * C, s.Weight(x.data(), u.data()));
      }
      // Advance the outer axes like an odometer. A one-dimensional image leaves after its single
      // row, since i = 1 already equals dim.
      uint64_t i = 1;
      for (; i < dim; ++i) {
        if (++k[i] < hi[i]) break;
        k[i] = lo[i];
      }
      if (i >= dim) return;
    }
  };

  double fill[2] = {0, 0};
  if (r.flags & RecipeMaskValue) {
    // A given value takes precedence over the mean. For complex data it fills the real part, and
    // the imaginary part tends to 0.
    fill[0] = r.value;
  } else if (r.flags & RecipeMaskMean) {
    double sum[2] = {0, 0}, wsum = 0;
    // The weights are taken before any inversion, so the fill is the mean inside the shape even
    // when the inside is what gets replaced.
    walk([&](const T *p, double w) {
      for (int c = 0; c < C; ++c) sum[c] += w * static_cast<double>(p[c]);
      wsum += w;
    });
    if (wsum > 0)
      for (int c = 0; c < C; ++c) fill[c] = sum[c] / wsum;
  }
  walk([&](T *p, double w) {
    if (inv) w = 1 - w;
    if (w == 1) return;
    for (int c = 0; c < C; ++c)
      p[c] = static_cast<T>(static_cast<double>(p[c]) * w + fill[c] * (1 - w));
  });
  return 0;
}

// Distance of index k from index 0 on a cyclic axis of n elements.
double CyclicDistance(uint64_t k, uint64_t n) { return static_cast<double>(k <= n - k ? k : n - k); }

}  // namespace
}  // namespace y7::image

extern "C" {

RecipeMaskParam *MaskParamStd(const double *A, const double *pos, const double *size, const double *apod,
                              uint64_t nwidth, uint64_t ndiam, uint64_t napod, uint32_t flags, uint64_t,
                              double value) {
  // The second record stays zeroed, and its empty shape bits end the list. The first one borrows
  // the caller's arrays, which must outlive it.
  auto *m = static_cast<RecipeMaskParam *>(calloc(2, sizeof(RecipeMaskParam)));
  if (!m) {
    ExceptionPush(0x109);
    return nullptr;
  }
  // Widths win when both counts are non-zero. With neither, size stays NULL and Resolve falls back
  // to a half extent of 0.5.
  uint32_t shape = RecipeMaskWidth;
  if (nwidth == 0 && ndiam > 0) shape = RecipeMaskDiameter;
  m[0].A = const_cast<double *>(A);
  m[0].b = const_cast<double *>(pos);
  m[0].size = nwidth || ndiam ? const_cast<double *>(size) : nullptr;
  m[0].apodization = napod ? const_cast<double *>(apod) : nullptr;
  m[0].value = value;
  m[0].flags = (flags & ~(RecipeMaskShape | RecipeMaskApod)) | shape | (napod && apod ? RecipeMaskApod : 0);
  return m;
}

uint32_t ImageMask(const ImageMeta *meta, void *data, const int64_t *origin, const void *, const RecipeMaskParam *mask) {
  using namespace y7::image;
  if (!meta || !data || !mask || !meta->size || meta->dim == 0) return 0x108;
  for (uint64_t i = 0; i < meta->dim; ++i)
    if (meta->size[i] == 0) return 0;
  // Records act in turn on the same data: a later mean sees the earlier results, and an error
  // leaves the earlier records applied.
  for (const RecipeMaskParam *r = mask; r->flags & RecipeMaskShape; ++r) {
    uint32_t st;
    switch (meta->type) {
      case TypeReal32: st = Apply<float, 1>(*meta, static_cast<float *>(data), origin, *r); break;
      case TypeReal64: st = Apply<double, 1>(*meta, static_cast<double *>(data), origin, *r); break;
      case TypeCmplx32: st = Apply<float, 2>(*meta, static_cast<float *>(data), origin, *r); break;
      case TypeCmplx64: st = Apply<double, 2>(*meta, static_cast<double *>(data), origin, *r); break;
      default: return E_IMAGE_TYPE;
    }
    if (st) return st;
  }
  return 0;
}

uint32_t MaskRectApod2dCmplx(const uint64_t size[2], void *data, uint64_t, const double lo[2], const double hi[2],
                             const double apod[2], double value, uint32_t flags) {
  using namespace y7::image;
  if (!size || !data || !lo || !hi) return 0x108;
  const bool fract = flags & 0x1000;
  const bool inside_takes_value = flags & 0x8000;
  // Weight per axis: 1 inside [lo, hi], cosine fall over apod outside.
  std::vector<double> w[2];
  for (int ax = 0; ax < 2; ++ax) {
    const uint64_t n = size[ax];
    w[ax].assign(n, 1.0);
    // Two zero limits mean no restriction on this axis, so its weights stay 1.
    if (lo[ax] == 0 && hi[ax] == 0) continue;
    const double scale = fract ? static_cast<double>(n) : 1.0;
    const double l = lo[ax] * scale, h = hi[ax] * scale, a = apod ? apod[ax] * scale : 0;
    for (uint64_t k = 0; k < n; ++k) {
      // x is the half-stored axis of the spectrum: index k is frequency k,
      // its highest frequencies are not near frequency 0.
      const double c = ax == 0 ? static_cast<double>(k) : CyclicDistance(k, n);
      // With h = 10 and a = 4, index 12 gets Edge(2, 4) = 0.5; between the limits the distance is
      // not positive and gives 1.
      w[ax][k] = c < l ? Edge(l - c, a) : Edge(c - h, a);
    }
  }
  float *p = static_cast<float *>(data);
  for (uint64_t y = 0; y < size[1]; ++y)
    for (uint64_t x = 0; x < size[0]; ++x) {
      double in = w[0][x] * w[1][y];
      const double keep = inside_takes_value ? 1 - in : in;
      float *e = p + 2 * (y * size[0] + x);
      e[0] = static_cast<float>(e[0] * keep + value * (1 - keep));
      e[1] = static_cast<float>(e[1] * keep);
    }
  return 0;
}
}
