// Reading the images of a series and sampling them: extraction for the
// back-projection and resampling into alignment windows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <span>
#include <string>

#include "internal.h"
#include "y7/array.h"
#include "y7/image.h"
#include "y7/reciperead.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace y7::reconseries {
namespace {

// Elements of an image read and converted at a time.
constexpr uint64_t kReadBlock = uint64_t{1} << 16;

const char *FileName(const Anglefile *t, uint32_t file) { return t->pool + t->files[file].name; }

// Pushes code for the image of index, naming its number (and file).
uint32_t PushImage(const Tomoseries *s, uint32_t code, uint64_t index) {
  const AnglefileImage &im = s->tilt->images[index];
  const std::string number = std::to_string(im.number);
  if (im.file == UINT32_MAX) return ExceptionPushMsg(code, ", image ", number.c_str(), nullptr);
  return ExceptionPushMsg(code, ", image ", number.c_str(), ", ", FileName(s->tilt, im.file), nullptr);
}

// Where the tilt file names the file of the image of index: ", <tilt file>
// line <n>", or nothing where it is not known.
std::string FileLine(const Tomoseries *s, uint64_t index) {
  const char *path = nullptr;
  uint64_t line = 0;
  if (AnglefileFileLine(s->tilt, s->tilt->images[index].number, &path, &line) != 0) return {};
  return std::string(", ") + (path ? path : "stdin") + " line " + std::to_string(line);
}

// A file of the image of index that did not open: the message, which names
// the file, gains the image and where the tilt file names that file.
uint32_t NameImageFile(const Tomoseries *s, uint64_t index) {
  const uint32_t number = s->tilt->images[index].number;
  if (ExceptionGet(1) == 0) return PushImage(s, E_TOMOSERIES, index);
  ExceptionAppend((", image " + std::to_string(number) + FileLine(s, index)).c_str());
  return ExceptionGet(1);
}

// The section of the image of index that its file of sections sections does
// not hold: the image, the section asked for, how many the file has, and
// where the tilt file asks for it.
uint32_t NameSection(const Tomoseries *s, uint64_t index, uint64_t sections) {
  const AnglefileImage &im = s->tilt->images[index];
  const std::string text = ", image " + std::to_string(im.number) + ", " + FileName(s->tilt, im.file) + "[" +
                           std::to_string(im.offset == INT64_MAX ? 0 : im.offset) + "], a file of " +
                           std::to_string(sections) + (sections == 1 ? " section, 0" : " sections, 0 to " +
                           std::to_string(sections - 1)) + FileLine(s, index);
  return ExceptionPushMsg(E_TOMOSERIES_SECTION, text.c_str(), nullptr);
}

// The pending code after a pushing call failed without saying which.
uint32_t Pending() {
  const uint32_t code = ExceptionGet(1);
  return code != 0 ? code : ExceptionPush(E_TOMOSERIES);
}

uint64_t Section(const AnglefileImage &im) { return im.offset == INT64_MAX ? 0 : static_cast<uint64_t>(im.offset); }

// Sets the quiet bit of every not-a-number, as a conversion to double and
// back does.
void QuietNaN(std::span<float> values) {
  for (float &v : values) {
    const auto u = std::bit_cast<uint32_t>(v);
    const uint32_t nan = (u & 0x7fffffffu) > 0x7f800000u;
    v = std::bit_cast<float>(u | nan << 22);
  }
}

// Bilinear interpolation at (x, y) inside [0, nx-1] x [0, ny-1]. There the
// conversion to an integer truncates to the floor, and the floor's distance
// is taken in double exactly as from std::floor.
inline float Bilinear(const TomoseriesState::Image &im, double x, double y) {
  const auto ix = static_cast<int64_t>(x), iy = static_cast<int64_t>(y);
  const double fx = x - static_cast<double>(ix), fy = y - static_cast<double>(iy);
  const auto x0 = static_cast<uint64_t>(ix), y0 = static_cast<uint64_t>(iy);
  const uint64_t x1 = std::min(x0 + 1, im.nx - 1), y1 = std::min(y0 + 1, im.ny - 1);
  const float *r0 = im.data.data() + y0 * im.nx, *r1 = im.data.data() + y1 * im.nx;
  const double lo = (1 - fx) * r0[x0] + fx * r0[x1];
  const double hi = (1 - fx) * r1[x0] + fx * r1[x1];
  return static_cast<float>((1 - fy) * lo + fy * hi);
}

// The image's mean, taken once per image read and only when needed.
double Mean(TomoseriesState::Image &im) {
  if (!im.meanset) {
    double sum = 0;
    for (float v : im.data) sum += v;
    im.mean = im.data.empty() ? 0.0 : sum / static_cast<double>(im.data.size());
    im.meanset = true;
  }
  return im.mean;
}

// Samples an image for the resampling: the sample with column terms c and
// row terms r lies at smp (c + r) + o, the same operations in the same order
// as smp (t[0] u + t[2] v) + t[4] and smp (t[1] u + t[3] v) + t[5] with
// c = (t[0] u, t[1] u), r = (t[2] v, t[3] v), o = (t[4], t[5]). Inside the
// image its value is the bilinear interpolation, outside the image's mean.
class Sampler {
 public:
  Sampler(TomoseriesState::Image &im, double smp, const double t[6])
      : im_(im), smp_(smp), o_{t[4], t[5]}, max_{Last(im.nx), Last(im.ny)} {}

  double At(const double c[2], const double r[2]) const {
    const double x = smp_ * (c[0] + r[0]) + o_[0], y = smp_ * (c[1] + r[1]) + o_[1];
    const bool inside = x >= 0 && x <= max_[0] && y >= 0 && y <= max_[1];
    return inside ? static_cast<double>(Bilinear(im_, x, y)) : Mean(im_);
  }

#if defined(__SSE2__)
  // Whether Pairs may stand for At: its truncation goes through 32 bits.
  bool Paired() const { return im_.nx <= kPairedMax && im_.ny <= kPairedMax; }

  // At with x and y, and the weights of the interpolation, taken as pairs:
  // each product and sum is the one At takes, so the values are the same.
  double Pairs(const double c[2], __m128d r) const {
    const __m128d p = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(smp_), _mm_add_pd(_mm_loadu_pd(c), r)), _mm_loadu_pd(o_));
    const __m128d in = _mm_and_pd(_mm_cmpge_pd(p, _mm_setzero_pd()), _mm_cmple_pd(p, _mm_loadu_pd(max_)));
    if (_mm_movemask_pd(in) != 3) return Mean(im_);
    const __m128i ip = _mm_cvttpd_epi32(p);
    const auto x0 = static_cast<uint64_t>(_mm_cvtsi128_si32(ip));
    const auto y0 = static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(ip, 1)));
    // On the last column the pair of neighbours would leave the row.
    if (x0 + 1 >= im_.nx) return Bilinear(im_, _mm_cvtsd_f64(p), _mm_cvtsd_f64(_mm_unpackhi_pd(p, p)));
    const __m128d f = _mm_sub_pd(p, _mm_cvtepi32_pd(ip));  // fx, fy
    const __m128d g = _mm_sub_pd(_mm_set1_pd(1.0), f);      // 1 - fx, 1 - fy
    const float *d = im_.data.data();
    const uint64_t y1 = std::min(y0 + 1, im_.ny - 1);
    const __m128d p0 = Neighbours(d + y0 * im_.nx + x0), p1 = Neighbours(d + y1 * im_.nx + x0);
    // lo and hi, then (1 - fy) lo and fy hi.
    const __m128d lohi = _mm_add_pd(_mm_mul_pd(_mm_unpacklo_pd(g, g), _mm_unpacklo_pd(p0, p1)),
                                    _mm_mul_pd(_mm_unpacklo_pd(f, f), _mm_unpackhi_pd(p0, p1)));
    const __m128d w = _mm_mul_pd(_mm_unpackhi_pd(g, f), lohi);
    return static_cast<float>(_mm_cvtsd_f64(_mm_add_sd(w, _mm_unpackhi_pd(w, w))));
  }
#endif

 private:
  // The last position along an axis of n; below 0 when the axis is empty,
  // so that no point counts as inside.
  static double Last(uint64_t n) { return n ? static_cast<double>(n - 1) : -1.0; }

#if defined(__SSE2__)
  static constexpr uint64_t kPairedMax = uint64_t{1} << 31;
  // Two neighbouring floats of a row, in double.
  static __m128d Neighbours(const float *q) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(q))));
  }
#endif

  TomoseriesState::Image &im_;
  double smp_;
  double o_[2];
  double max_[2];
};

// Value of the sampled image at integer position (x, y) with x < nx / s.
float Sampled(const TomoseriesState::Image &im, double s, bool binning, uint64_t x, uint64_t y) {
  if (s == 1.0) return im.data[y * im.nx + x];
  if (binning) {
    const auto k = static_cast<uint64_t>(s);
    double sum = 0;
    for (uint64_t j = y * k; j < y * k + k; ++j)
      for (uint64_t i = x * k; i < x * k + k; ++i) sum += im.data[j * im.nx + i];
    return static_cast<float>(sum / static_cast<double>(k * k));
  }
  // Pixel centres line up: sampled pixel x covers image pixels [s x, s x + s).
  const double px = std::clamp(s * (static_cast<double>(x) + 0.5) - 0.5, 0.0, static_cast<double>(im.nx - 1));
  const double py = std::clamp(s * (static_cast<double>(y) + 0.5) - 0.5, 0.0, static_cast<double>(im.ny - 1));
  return Bilinear(im, px, py);
}

// Weight of position x for a kept range [k0, k0 + k) with a cosine edge of
// e positions on either side.
double EdgeWeight(uint64_t x, uint64_t k0, uint64_t k, uint64_t e) {
  if (x >= k0 && x < k0 + k) return 1.0;
  const uint64_t d = x < k0 ? k0 - x : x - (k0 + k - 1);
  if (d >= e) return 0.0;
  return 0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(d) / static_cast<double>(e)));
}

// Count, minimum, maximum, mean and standard deviation of the values
// resampled, as MinmaxmeanReal takes them (every sum in double, in storage
// order; not-a-number values count in the sums only), the first three and
// the sum gathered while the values are stored.
class Tally {
 public:
  void Add(float f) {
    const double v = f;
    sum_ += v;
    if (std::isnan(v)) return;
    any_ = true;
    lo_ = std::min(lo_, v);
    hi_ = std::max(hi_, v);
  }
  void Finish(std::span<const float> values, MinmaxmeanStat *out) const {
    const auto n = static_cast<double>(values.size());
    *out = MinmaxmeanStat{values.size(), 0, 0, 0, 0};
    if (values.empty()) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out->min = any_ ? lo_ : nan;
    out->max = any_ ? hi_ : nan;
    out->mean = sum_ / n;
    double ss = 0;
    for (float f : values) {
      const double d = static_cast<double>(f) - out->mean;
      ss += d * d;
    }
    out->sd = std::sqrt(ss / n);
  }

 private:
  double lo_ = std::numeric_limits<double>::infinity(), hi_ = -lo_, sum_ = 0;
  bool any_ = false;
};

bool Finite(std::span<const double> v) {
  return std::ranges::all_of(v, [](double x) { return std::isfinite(x); });
}

}  // namespace

uint32_t CheckImage(const Tomoseries *s, uint64_t index) {
  const AnglefileImage &im = s->tilt->images[index];
  if (im.file == UINT32_MAX || im.file >= s->tilt->nfiles) return PushImage(s, E_TOMOSERIES_NOFILE, index);
  TomoseriesState::File &f = s->state->files[im.file];
  if (!f.handle) {
    ImageMeta meta{};
    // Each image is read once into the series' own buffer: by call, not
    // through a mapping of the file, whose pages would stay resident in the
    // process as long as the series is open (a whole stack beside the
    // projections made from it).
    ImageioParam prm = ImageioParamDefault;
    prm.capability = ImageioModeCall | ImageioModeBuf;
    Imageio *h = ImageioOpenReadOnly(FileName(s->tilt, im.file), &meta, &prm);
    if (!h) return NameImageFile(s, index);
    const bool usable = (meta.dim == 2 || meta.dim == 3) && meta.size && TypeComponents(meta.type) == 1 &&
                        (meta.attr & (ImageAttrSym | ImageAttrFourier)) == 0;
    if (!usable) {
      ImageioClose(h);
      return PushImage(s, E_TOMOSERIES_TYPE, index);
    }
    // A file with an empty axis holds no image to read or sample.
    if (std::find(meta.size, meta.size + meta.dim, uint64_t{0}) != meta.size + meta.dim) {
      ImageioClose(h);
      return PushImage(s, E_IMAGE_EMPTY, index);
    }
    f.size.assign(meta.size, meta.size + meta.dim);
    f.type = meta.type;
    f.handle = h;
  }
  const uint64_t nz = f.size.size() == 3 ? f.size[2] : 1;
  if (im.offset < 0 || Section(im) >= nz) return NameSection(s, index, nz);
  return 0;
}

const TomoseriesState::Image *LoadImage(const Tomoseries *s, uint64_t index) {
  TomoseriesState::Image &img = s->state->image;
  if (img.index == index) return &img;
  img.index = UINT64_MAX;
  if (CheckImage(s, index) != 0) return nullptr;
  const AnglefileImage &im = s->tilt->images[index];
  const TomoseriesState::File &f = s->state->files[im.file];
  // The image's elements, its first element in the file, and its size both
  // as read and as floats.
  uint64_t count = 0, first = 0, bytes = 0;
  if (MulSize(f.size[0], f.size[1], &count) != 0 || MulSize(count, Section(im), &first) != 0 ||
      MulSize(count, TypeSize(f.type), &bytes) != 0 || MulSize(count, sizeof(float), &bytes) != 0) {
    PushImage(s, E_CORE_OVERFLOW, index);
    return nullptr;
  }
  img.data.resize(count);
  if (f.type == TypeReal32) {
    // Read in place: the conversion through double would change nothing but
    // make signalling not-a-numbers quiet.
    if (ImageioRead(f.handle, first, count, img.data.data()) != 0) return nullptr;
    QuietNaN(img.data);
  }
  // Other types are read and converted a block at a time, so that the file's
  // elements are still in the cache when they are converted.
  const uint64_t block = f.type == TypeReal32 ? 0 : std::min(count, kReadBlock);
  img.raw.resize(block * TypeSize(f.type));
  for (uint64_t done = 0, n = 0; block != 0 && done < count; done += n) {
    n = std::min(block, count - done);
    if (ImageioRead(f.handle, first + done, n, img.raw.data()) != 0) return nullptr;
    if (ScaleReal(f.type, n, img.raw.data(), img.data.data() + done, nullptr) != 0) {
      PushImage(s, E_TOMOSERIES_TYPE, index);
      return nullptr;
    }
  }
  img.nx = f.size[0];
  img.ny = f.size[1];
  img.meanset = false;
  img.index = index;
  return &img;
}

void CloseFiles(TomoseriesState &state) {
  std::lock_guard lock(state.mutex);
  for (auto &f : state.files) {
    if (f.handle) ImageioClose(f.handle);
    f = TomoseriesState::File{};
  }
  state.image = TomoseriesState::Image{};
}

}  // namespace y7::reconseries

using y7::reconseries::LoadImage;

extern "C" {

uint32_t TomoseriesImageSize(const Tomoseries *s, uint64_t index, uint64_t size[2]) {
  if (!s || !s->state || !s->tilt || !size || index >= s->tilt->nimages) return ExceptionPush(E_CORE_ARG);
  if (const uint32_t st = y7::reconseries::CheckImage(s, index)) return st;
  const TomoseriesState::File &f = s->state->files[s->tilt->images[index].file];
  size[0] = f.size[0];
  size[1] = f.size[1];
  return 0;
}

uint32_t TomoseriesExtract(const Tomoseries *s, const void *ctx, uint64_t index, void *fields, double *origin,
                           void * /*proj*/, uint64_t shift[2], uint64_t extra[2], void *further) try {
  if (!s || !s->state || !s->tilt || !ctx || !fields || !origin || !shift || !extra || !further)
    return ExceptionPush(E_CORE_ARG);
  if (index >= s->tilt->nimages) return ExceptionPush(E_TOMOSERIES_INDEX);
  const auto *c = static_cast<const TomoseriesExtractCtx *>(ctx);
  const double area = c->area;
  const double smp = s->sampling;
  // The caller may ask for box averages although the series interpolates.
  const bool binning = s->state->binning || (c->reserved[0] & TomoseriesBinning);
  if (binning && smp != std::floor(smp))
    return ExceptionPushMsg(E_CORE_ARG, ", binning needs a whole-number sampling", nullptr);
  std::lock_guard lock(s->state->mutex);
  const TomoseriesState::Image *im = LoadImage(s, index);
  if (!im) return y7::reconseries::Pending();
  // A sampling so fine that the sampled image has no size an integer holds
  // cannot give a result.
  const double sx = std::floor(static_cast<double>(im->nx) / smp), sy = std::floor(static_cast<double>(im->ny) / smp);
  constexpr double kSizes = 0x1p63;
  if (!(sx < kSizes && sy < kSizes)) return ExceptionPushMsg(E_RECIPEREAD_VAL, ", sampling", nullptr);
  const auto mx = static_cast<uint64_t>(sx), my = static_cast<uint64_t>(sy);
  if (mx == 0 || my == 0) return y7::reconseries::PushImage(s, E_TOMOSERIES_SIZE, index);

  // The kept window, centred, and its edge.
  const bool whole = !(area > 0 && area < 1);
  const uint64_t kx = whole ? mx : std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(area * mx)));
  const uint64_t ky = whole ? my : std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(area * my)));
  const uint64_t kx0 = (mx - kx) / 2, ky0 = (my - ky) / 2;
  const uint64_t e =
      whole ? 0 : std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(0.1 * static_cast<double>(std::min(kx, ky)))));
  const uint64_t x0 = kx0 > e ? kx0 - e : 0, y0 = ky0 > e ? ky0 - e : 0;
  const uint64_t ex = std::min(mx, kx0 + kx + e) - x0, ey = std::min(my, ky0 + ky + e) - y0;
  const uint64_t px = FactorGE2(ex, 19), py = FactorGE2(ey, 19);
  uint64_t count = 0, bytes = 0;
  if (MulSize(px, py, &count) != 0 || MulSize(count, sizeof(float), &bytes) != 0)
    return y7::reconseries::PushImage(s, E_CORE_OVERFLOW, index);

  // The sampled region, row j of it at region_row(j): the image's own rows
  // when it is not resampled.
  std::vector<float> region;
  if (smp != 1.0) {
    region.resize(ex * ey);
    for (uint64_t j = 0; j < ey; ++j)
      for (uint64_t i = 0; i < ex; ++i)
        region[j * ex + i] = y7::reconseries::Sampled(*im, smp, binning, x0 + i, y0 + j);
  }
  auto region_row = [&](uint64_t j) {
    return smp == 1.0 ? im->data.data() + (y0 + j) * im->nx + x0 : region.data() + j * ex;
  };
  double sum = 0;
  for (uint64_t j = ky0; j < ky0 + ky; ++j) {
    const float *r = region_row(j - y0);
    for (uint64_t i = kx0; i < kx0 + kx; ++i) sum += r[i - x0];
  }
  const double mean = sum / static_cast<double>(kx * ky);

  auto *data = static_cast<float *>(std::malloc(bytes));
  if (!data) return ExceptionPush(E_CORE_MEM);
  // The edge weights along x are the same on every row.
  std::vector<double> wx(ex);
  for (uint64_t i = 0; i < ex; ++i) wx[i] = y7::reconseries::EdgeWeight(x0 + i, kx0, kx, e);
  const auto fill = static_cast<float>(mean);
  for (uint64_t j = 0; j < py; ++j) {
    float *row = data + j * px;
    if (j >= ey) {
      std::fill_n(row, px, fill);
      continue;
    }
    const double wy = y7::reconseries::EdgeWeight(y0 + j, ky0, ky, e);
    const float *r = region_row(j);
    auto blend = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i < to; ++i) {
        const double w = wy * wx[i];
        row[i] = w == 1.0 ? r[i] : static_cast<float>(mean + w * (r[i] - mean));
      }
    };
    // Weight 1 (the pixel itself) exactly on the kept columns of a kept row.
    const uint64_t ka = kx0 - x0, kb = ka + kx;
    blend(0, ka);
    if (wy == 1.0)
      std::copy(r + ka, r + kb, row + ka);
    else
      blend(ka, kb);
    blend(kb, ex);
    std::fill_n(row + ex, px - ex, fill);
  }
  *static_cast<float **>(fields) = data;
  const TomogeomImage &g = s->geom[index];
  origin[0] = (g.shift[0] + 0.5) / smp - 0.5;
  origin[1] = (g.shift[1] + 0.5) / smp - 0.5;
  shift[0] = x0;
  shift[1] = y0;
  extra[0] = px;
  extra[1] = py;
  *static_cast<uint64_t *>(further) = count;
  return 0;
} catch (const std::bad_alloc &) {
  return ExceptionPush(E_CORE_MEM);
}

uint32_t TomoseriesResample(const Tomoseries *s, const void *windesc, uint64_t index, const double t[6],
                            float *out, MinmaxmeanStat *stats, uint64_t resample) try {
  if (!s || !s->state || !s->tilt || !windesc || !t || !out || !y7::reconseries::Finite({t, 6}))
    return ExceptionPush(E_CORE_ARG);
  if (index >= s->tilt->nimages) return ExceptionPush(E_TOMOSERIES_INDEX);
  const auto *win = static_cast<const TomowindowImage *>(windesc);
  const uint64_t wx = win->size[0], wy = win->size[1];
  const uint64_t k = std::max<uint64_t>(resample, 1);
  std::lock_guard lock(s->state->mutex);
  if (!LoadImage(s, index)) return y7::reconseries::Pending();
  const y7::reconseries::Sampler sampler(s->state->image, s->sampling, t);
  const double kk = static_cast<double>(k);
  // Position of sample a of a box of k along a window row or column w.
  auto sub = [&](double w, uint64_t a) { return k == 1 ? w : w + (static_cast<double>(a) + 0.5) / kk - 0.5; };
  // The column terms of every sample along a row, taken once.
  std::vector<double> c(2 * wx * k), r(2 * k);
  for (uint64_t i = 0; i < wx; ++i)
    for (uint64_t a = 0; a < k; ++a) {
      const double u = sub(static_cast<double>(i) - static_cast<double>(wx / 2), a);
      c[2 * (i * k + a)] = t[0] * u;
      c[2 * (i * k + a) + 1] = t[1] * u;
    }
  y7::reconseries::Tally tally;
  for (uint64_t j = 0; j < wy; ++j) {
    const double w1 = static_cast<double>(j) - static_cast<double>(wy / 2);
    for (uint64_t b = 0; b < k; ++b) {
      const double v = sub(w1, b);
      r[2 * b] = t[2] * v;
      r[2 * b + 1] = t[3] * v;
    }
    float *row = out + j * wx;
    if (k == 1) {
      // Dividing by one changes nothing: the sum of one sample is stored.
#if defined(__SSE2__)
      if (sampler.Paired()) {
        const __m128d rv = _mm_loadu_pd(r.data());
        for (uint64_t i = 0; i < wx; ++i) {
          double sum = 0;
          sum += sampler.Pairs(&c[2 * i], rv);
          row[i] = static_cast<float>(sum);
          tally.Add(row[i]);
        }
        continue;
      }
#endif
      for (uint64_t i = 0; i < wx; ++i) {
        double sum = 0;
        sum += sampler.At(&c[2 * i], r.data());
        row[i] = static_cast<float>(sum);
        tally.Add(row[i]);
      }
      continue;
    }
    for (uint64_t i = 0; i < wx; ++i) {
      double sum = 0;
      for (uint64_t b = 0; b < k; ++b)
        for (uint64_t a = 0; a < k; ++a) sum += sampler.At(&c[2 * (i * k + a)], &r[2 * b]);
      row[i] = static_cast<float>(sum / (kk * kk));
      tally.Add(row[i]);
    }
  }
  if (stats) tally.Finish({out, wx * wy}, stats);
  return 0;
} catch (const std::bad_alloc &) {
  return ExceptionPush(E_CORE_MEM);
}

uint32_t TomoseriesResampleTransform(const Tomoseries *s, uint64_t index, const double t[6], double out[6]) {
  if (!s || !s->tilt || !t || !out) return ExceptionPush(E_CORE_ARG);
  if (index >= s->tilt->nimages) return ExceptionPush(E_TOMOSERIES_INDEX);
  double r[6];
  for (int i = 0; i < 4; ++i) r[i] = s->sampling * t[i];
  r[4] = t[4];
  r[5] = t[5];
  std::memcpy(out, r, sizeof r);
  return 0;
}

}  // extern "C"
