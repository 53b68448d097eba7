// Preprocessing filters of image sections. The window is copied into a work
// array (float for element types that float holds exactly, else double) and
// every step runs on it. Minimum, maximum, mean and Gaussian are separable:
// each axis is filtered in turn, a block of lines at a time with the lines
// side by side in lanes, so the inner loops run over the lanes. Minimum and
// maximum use the block prefix/suffix method (three comparisons per element
// whatever the kernel size), the mean a running sum; the median runs a
// pruned sorting network over lanes of neighbouring elements. A lone
// separable filter over a whole real section with short kernels takes a
// faster road: rows along the first axis, whole contiguous rows combined
// along the others, no transposition and no intermediate plane.
#include "y7/preproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <type_traits>
#include <utility>
#include <vector>

#include "y7/image.h"
#include "y7/typevisit.h"

namespace y7::image {
namespace {

// Lines filtered side by side.
constexpr uint64_t kLanes = 16;
// Largest neighbourhood sorted by the network; larger ones select per element.
constexpr uint64_t kNetworkMax = 256;
constexpr int kClipRounds = 100;

struct Shape {
  uint64_t n = 0;
  uint64_t size[4] = {1, 1, 1, 1};
  uint64_t stride[4] = {1, 1, 1, 1};
  uint64_t total = 1;
};

Shape MakeShape(uint64_t n, const uint64_t *size) {
  Shape s;
  s.n = n;
  for (uint64_t i = 0; i < n; ++i) {
    s.size[i] = size[i];
    s.stride[i] = s.total;
    s.total *= size[i];
  }
  return s;
}

// The filters take the integer and real element types.
bool Supported(uint32_t code) {
  return VisitRealType(code, [](auto) {});
}

// Types whose every value float holds exactly.
bool FloatExact(uint32_t code) {
  return code == TypeUint8 || code == TypeInt8 || code == TypeUint16 || code == TypeInt16 || code == TypeReal32;
}

// Calls f(row, index of the row's first element in the source) for every
// row (axis 0) of the window of shape win at start in an array of size src.
template <class F>
void ForEachRow(const Shape &win, const uint64_t *start, const Shape &src, F &&f) {
  const uint64_t rows = win.total / win.size[0];
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t rest = r, at = start[0];
    for (uint64_t i = 1; i < win.n; ++i) {
      at += (start[i] + rest % win.size[i]) * src.stride[i];
      rest /= win.size[i];
    }
    f(r, at);
  }
}

// The window of an input section, converted to W.
template <class W>
void Extract(uint32_t type, const void *data, const Shape &src, const uint64_t *start, const Shape &win, W *out) {
  VisitRealType(type, [&](auto tag) {
    using T = decltype(tag);
    const auto *in = static_cast<const T *>(data);
    ForEachRow(win, start, src, [&](uint64_t r, uint64_t at) {
      W *o = out + r * win.size[0];
      for (uint64_t i = 0; i < win.size[0]; ++i) o[i] = static_cast<W>(in[at + i]);
    });
  });
}

// The window of a mask section: 1 where the mask is non-zero.
std::vector<uint8_t> ExtractMask(uint32_t type, const void *data, const Shape &src, const uint64_t *start,
                                 const Shape &win) {
  std::vector<uint8_t> m(win.total);
  VisitRealType(type, [&](auto tag) {
    using T = decltype(tag);
    const auto *in = static_cast<const T *>(data);
    ForEachRow(win, start, src, [&](uint64_t r, uint64_t at) {
      for (uint64_t i = 0; i < win.size[0]; ++i) m[r * win.size[0] + i] = in[at + i] != T{0};
    });
  });
  return m;
}

template <class T, class W>
T Store(W v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v)) return T{0};
    const double r = std::nearbyint(static_cast<double>(v));
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
  }
}

template <class W>
void Write(uint32_t type, const W *v, uint64_t count, void *out) {
  VisitRealType(type, [&](auto tag) {
    using T = decltype(tag);
    auto *o = static_cast<T *>(out);
    for (uint64_t i = 0; i < count; ++i) o[i] = Store<T>(v[i]);
  });
}

// Runs op(p, out) over the lines of x along axis a, kLanes lines at a time,
// and stores the results in y. p holds rows × kLanes values: row j of lane l
// is element j - lead of the line, the line's ends repeated beyond it; out
// receives the line's length × kLanes values.
template <class W, class Op>
void Lines(const W *x, W *y, const Shape &s, uint64_t a, uint64_t lead, uint64_t rows, Op &&op) {
  const uint64_t len = s.size[a], st = s.stride[a];
  const uint64_t lines = s.total / len;
  std::vector<W> p(rows * kLanes), out(len * kLanes);
  uint64_t base[kLanes];
  for (uint64_t first = 0; first < lines; first += kLanes) {
    const uint64_t lanes = std::min(kLanes, lines - first);
    for (uint64_t l = 0; l < kLanes; ++l) {
      const uint64_t line = first + std::min(l, lanes - 1);
      base[l] = line / st * len * st + line % st;
    }
    // Along axis 0 each lane is a row of its own: walk it lane by lane, so
    // that memory is read and written in order.
    if (st == 1) {
      for (uint64_t l = 0; l < kLanes; ++l) {
        const W *line = x + base[l];
        for (uint64_t j = 0; j < rows; ++j) p[j * kLanes + l] = line[j < lead ? 0 : std::min(j - lead, len - 1)];
      }
    } else {
      for (uint64_t j = 0; j < rows; ++j) {
        const uint64_t at = (j < lead ? 0 : std::min(j - lead, len - 1)) * st;
        W *row = p.data() + j * kLanes;
        for (uint64_t l = 0; l < kLanes; ++l) row[l] = x[base[l] + at];
      }
    }
    op(p.data(), out.data());
    if (st == 1) {
      for (uint64_t l = 0; l < lanes; ++l)
        for (uint64_t i = 0; i < len; ++i) y[base[l] + i] = out[i * kLanes + l];
    } else {
      for (uint64_t i = 0; i < len; ++i)
        for (uint64_t l = 0; l < lanes; ++l) y[base[l] + i * st] = out[i * kLanes + l];
    }
  }
}

// out = the minimum (or maximum) of u and v on every lane, a vector
// register at a time.
template <class W, bool kMin>
inline void LaneOp(W *out, const W *u, const W *v) {
  typedef W Vec __attribute__((vector_size(16)));
  constexpr uint64_t kPer = 16 / sizeof(W);
  static_assert(kLanes % kPer == 0);
  for (uint64_t l = 0; l < kLanes; l += kPer) {
    Vec a, b;
    std::memcpy(&a, u + l, sizeof a);
    std::memcpy(&b, v + l, sizeof b);
    Vec r;
    if constexpr (kMin)
      r = b < a ? b : a;
    else
      r = b > a ? b : a;
    std::memcpy(out + l, &r, sizeof r);
  }
}

// Minimum (or maximum) over k consecutive rows: prefix values g within
// blocks of k rows and suffix values h; the box from i is h[i] op g[i+k-1].
template <class W, bool kMin>
void MinMaxAxis(const W *x, W *y, const Shape &s, uint64_t a, uint64_t k) {
  const uint64_t len = s.size[a];
  const uint64_t rows = (len + k - 1 + k - 1) / k * k;
  std::vector<W> g(rows * kLanes), h(rows * kLanes);
  Lines(x, y, s, a, k / 2, rows, [&](const W *p, W *out) {
    for (uint64_t b = 0; b < rows; b += k) {
      std::copy_n(p + b * kLanes, kLanes, g.data() + b * kLanes);
      for (uint64_t j = b + 1; j < b + k; ++j)
        LaneOp<W, kMin>(g.data() + j * kLanes, g.data() + (j - 1) * kLanes, p + j * kLanes);
      std::copy_n(p + (b + k - 1) * kLanes, kLanes, h.data() + (b + k - 1) * kLanes);
      for (uint64_t j = b + k - 1; j-- > b;)
        LaneOp<W, kMin>(h.data() + j * kLanes, h.data() + (j + 1) * kLanes, p + j * kLanes);
    }
    for (uint64_t i = 0; i < len; ++i)
      LaneOp<W, kMin>(out + i * kLanes, h.data() + i * kLanes, g.data() + (i + k - 1) * kLanes);
  });
}

// Kernels up to this size are summed (or compared) afresh for every element
// (in W, on vector registers); longer means take a running sum in double,
// longer minima and maxima the block prefix and suffix values.
constexpr uint64_t kDirectMean = 16;

// Mean over k consecutive rows.
template <class W>
void MeanAxis(const W *x, W *y, const Shape &s, uint64_t a, uint64_t k) {
  const uint64_t len = s.size[a];
  const double scale = 1.0 / static_cast<double>(k);
  if (k <= kDirectMean) {
    typedef W Vec __attribute__((vector_size(16)));
    constexpr uint64_t kPer = 16 / sizeof(W), kVecs = kLanes / kPer;
    const W w = static_cast<W>(scale);
    Lines(x, y, s, a, k / 2, len + k - 1, [&](const W *p, W *out) {
      for (uint64_t i = 0; i < len; ++i) {
        Vec acc[kVecs];
        std::memcpy(acc, p + i * kLanes, sizeof acc);
        for (uint64_t j = 1; j < k; ++j) {
          Vec row[kVecs];
          std::memcpy(row, p + (i + j) * kLanes, sizeof row);
          for (uint64_t v = 0; v < kVecs; ++v) acc[v] += row[v];
        }
        for (uint64_t v = 0; v < kVecs; ++v) acc[v] *= w;
        std::memcpy(out + i * kLanes, acc, sizeof acc);
      }
    });
    return;
  }
  Lines(x, y, s, a, k / 2, len + k - 1, [&](const W *p, W *out) {
    double acc[kLanes] = {};
    for (uint64_t j = 0; j < k; ++j)
      for (uint64_t l = 0; l < kLanes; ++l) acc[l] += p[j * kLanes + l];
    for (uint64_t l = 0; l < kLanes; ++l) out[l] = static_cast<W>(acc[l] * scale);
    for (uint64_t i = 1; i < len; ++i) {
      for (uint64_t l = 0; l < kLanes; ++l) {
        acc[l] += static_cast<double>(p[(i + k - 1) * kLanes + l]) - static_cast<double>(p[(i - 1) * kLanes + l]);
        out[i * kLanes + l] = static_cast<W>(acc[l] * scale);
      }
    }
  });
}

// Normalised Gaussian weights w[0..radius] for sigma, cut at 4 sigma, for
// a line of len elements whose ends repeat outwards. Every tap at len or
// more from the centre reaches beyond both ends, so such taps are folded
// into one weight at len: the same sum, at a cost bound by the line instead
// of sigma. A long tail is summed as the integral with the end corrections,
// in units of sigma so that no sum overflows; the limit of a wide sigma is
// then the mean of the two ends. A sigma too small for any weight but the
// centre's is the identity.
std::vector<double> GaussWeights(double sigma, uint64_t len) {
  const double cut = std::floor(4.0 * sigma + 0.5);  // inf for a huge sigma
  const auto weight = [&](double t) {
    const double d = t / sigma;
    return std::exp(-0.5 * d * d);
  };
  const uint64_t n = std::max<uint64_t>(len, 1);
  const bool fold = cut > static_cast<double>(n);
  std::vector<double> w(fold ? n + 1 : static_cast<uint64_t>(cut) + 1);
  const uint64_t inner = fold ? n : w.size();
  for (uint64_t t = 0; t < inner; ++t) w[t] = weight(static_cast<double>(t));
  if (fold) {
    constexpr double kSummed = 65536;
    if (cut - static_cast<double>(n) < kSummed) {
      for (auto t = static_cast<double>(n); t <= cut; ++t) w[n] += weight(t);
    } else {
      const double a = static_cast<double>(n) / sigma, b = std::isfinite(cut) ? cut / sigma : 4.0;
      const double scale = 1 / sigma;
      for (uint64_t t = 0; t < n; ++t) w[t] *= scale;
      w[n] = std::sqrt(std::numbers::pi / 2) * (std::erf(b / std::numbers::sqrt2) - std::erf(a / std::numbers::sqrt2)) +
             scale * (std::exp(-0.5 * a * a) + std::exp(-0.5 * b * b)) / 2;
    }
  }
  double sum = 0;
  for (uint64_t t = 0; t < w.size(); ++t) sum += t ? 2 * w[t] : w[t];
  for (double &v : w) v /= sum;
  return w;
}

template <class W>
void GaussAxis(const W *x, W *y, const Shape &s, uint64_t a, double sigma) {
  const uint64_t len = s.size[a];
  const std::vector<double> wd = GaussWeights(sigma, len);
  const std::vector<W> w(wd.begin(), wd.end());
  const uint64_t r = w.size() - 1;
  typedef W Vec __attribute__((vector_size(16)));
  constexpr uint64_t kPer = 16 / sizeof(W), kVecs = kLanes / kPer;
  auto load = [](const W *p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  Lines(x, y, s, a, r, len + 2 * r, [&](const W *p, W *out) {
    for (uint64_t i = 0; i < len; ++i) {
      Vec acc[kVecs];
      const W *c = p + (i + r) * kLanes;
      for (uint64_t v = 0; v < kVecs; ++v) acc[v] = w[0] * load(c + v * kPer);
      for (uint64_t t = 1; t <= r; ++t) {
        const W *lo = c - t * kLanes, *hi = c + t * kLanes;
        for (uint64_t v = 0; v < kVecs; ++v) acc[v] += w[t] * (load(lo + v * kPer) + load(hi + v * kPer));
      }
      std::memcpy(out + i * kLanes, acc, sizeof acc);
    }
  });
}

// Comparators (i < j: the smaller value to i) of an odd-even merge sort of
// n values, keeping only those the value of rank m depends on.
std::vector<std::pair<uint32_t, uint32_t>> SelectionNetwork(uint64_t n, uint64_t m) {
  uint64_t size = 1;
  while (size < n) size <<= 1;
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (uint64_t p = 1; p < size; p <<= 1)
    for (uint64_t k = p; k >= 1; k >>= 1)
      for (uint64_t j = k % p; j + k < size; j += 2 * k)
        for (uint64_t i = 0; i < std::min(k, size - j - k); ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
            all.emplace_back(static_cast<uint32_t>(i + j), static_cast<uint32_t>(i + j + k));
  std::vector<bool> needed(n, false);
  needed[m] = true;
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  for (auto c = all.rbegin(); c != all.rend(); ++c) {
    if (!needed[c->first] && !needed[c->second]) continue;
    needed[c->first] = needed[c->second] = true;
    kept.push_back(*c);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// The window with the kernel's reach added on every axis, edges repeated.
template <class T>
std::vector<T> Padded(const T *x, const Shape &s, const uint64_t *k, Shape &ps) {
  uint64_t psize[4];
  for (uint64_t i = 0; i < s.n; ++i) psize[i] = s.size[i] + k[i] - 1;
  ps = MakeShape(s.n, psize);
  std::vector<T> p(ps.total);
  const uint64_t rows = ps.total / ps.size[0];
  for (uint64_t r = 0; r < rows; ++r) {
    uint64_t rest = r, at = 0;
    for (uint64_t i = 1; i < s.n; ++i) {
      const uint64_t j = rest % ps.size[i], lead = k[i] / 2;
      at += (j < lead ? 0 : std::min(j - lead, s.size[i] - 1)) * s.stride[i];
      rest /= ps.size[i];
    }
    T *o = p.data() + r * ps.size[0];
    const uint64_t lead = k[0] / 2;
    for (uint64_t j = 0; j < ps.size[0]; ++j) o[j] = x[at + (j < lead ? 0 : std::min(j - lead, s.size[0] - 1))];
  }
  return p;
}

// One comparator on every lane: the smaller values to va, the larger to vb.
template <class W>
inline void Exchange(W *va, W *vb) {
  W lo[kLanes];
  LaneOp<W, true>(lo, va, vb);
  LaneOp<W, false>(vb, va, vb);
  std::copy_n(lo, kLanes, va);
}

// Median over the box of sizes k: the lower middle value of the box's
// elements (of those inside the mask, with a mask).
template <class W>
void Median(const W *x, W *y, const Shape &s, const uint64_t *k, const uint8_t *mask) {
  Shape ps;
  const std::vector<W> p = Padded(x, s, k, ps);
  std::vector<uint8_t> pm;
  if (mask) pm = Padded(mask, s, k, ps);
  uint64_t count = 1;
  for (uint64_t i = 0; i < s.n; ++i) count *= k[i];
  std::vector<uint64_t> offsets(count);
  for (uint64_t j = 0; j < count; ++j) {
    uint64_t rest = j, off = 0;
    for (uint64_t i = 0; i < s.n; ++i) {
      off += rest % k[i] * ps.stride[i];
      rest /= k[i];
    }
    offsets[j] = off;
  }
  const uint64_t rows = s.total / s.size[0], len = s.size[0];
  auto rowBase = [&](uint64_t r) {
    uint64_t rest = r, at = 0;
    for (uint64_t i = 1; i < s.n; ++i) {
      at += rest % s.size[i] * ps.stride[i];
      rest /= s.size[i];
    }
    return at;
  };
  if (mask || count > kNetworkMax) {
    std::vector<W> v(count);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t at = rowBase(r);
      for (uint64_t i = 0; i < len; ++i) {
        uint64_t c = 0;
        for (uint64_t off : offsets)
          if (!mask || pm[at + i + off]) v[c++] = p[at + i + off];
        if (c == 0) continue;  // outside the mask: the input is copied back
        const auto mid = v.begin() + static_cast<std::ptrdiff_t>((c - 1) / 2);
        std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(c));
        y[r * len + i] = *mid;
      }
    }
    return;
  }
  const auto net = SelectionNetwork(count, (count - 1) / 2);
  std::vector<W> v(count * kLanes);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = rowBase(r);
    for (uint64_t i0 = 0; i0 < len; i0 += kLanes) {
      const uint64_t lanes = std::min(kLanes, len - i0);
      for (uint64_t j = 0; j < count; ++j) {
        const W *src = p.data() + at + offsets[j] + i0;
        W *dst = v.data() + j * kLanes;
        if (lanes == kLanes)
          std::copy_n(src, kLanes, dst);
        else
          for (uint64_t l = 0; l < kLanes; ++l) dst[l] = src[std::min(l, lanes - 1)];
      }
      for (const auto &[a, b] : net) Exchange(v.data() + a * kLanes, v.data() + b * kLanes);
      std::copy_n(v.data() + (count - 1) / 2 * kLanes, lanes, y + r * len + i0);
    }
  }
}

// Gradient magnitude by central differences, one-sided at the edges; the
// squares summed in y.
template <class W>
void Gradient(const W *x, W *y, const Shape &s) {
  std::fill_n(y, s.total, W{0});
  for (uint64_t a = 0; a < s.n; ++a) {
    const uint64_t len = s.size[a], st = s.stride[a];
    if (len < 2) continue;
    for (uint64_t e = 0; e < s.total; ++e) {
      const uint64_t i = e / st % len;
      W d;
      if (i == 0)
        d = x[e + st] - x[e];
      else if (i == len - 1)
        d = x[e] - x[e - st];
      else
        d = (x[e + st] - x[e - st]) / 2;
      y[e] += d * d;
    }
  }
  for (uint64_t e = 0; e < s.total; ++e) y[e] = std::sqrt(y[e]);
}

// The separable filters with a mask: minimum and maximum see the elements
// outside it as +inf and -inf, mean and Gaussian are the filtered masked
// values divided by the filtered mask.
template <class W>
void Separable(int filter, W *&cur, W *&spare, const Shape &s, const uint64_t *k, const double *sigma,
               const uint8_t *mask) {
  std::vector<W> weight, wspare;
  if (mask) {
    const W off = filter == RecipePreprocMin ? std::numeric_limits<W>::infinity()
                  : filter == RecipePreprocMax ? -std::numeric_limits<W>::infinity()
                                               : W{0};
    for (uint64_t e = 0; e < s.total; ++e)
      if (!mask[e]) cur[e] = off;
    if (filter == RecipePreprocMean || filter == RecipePreprocGauss) {
      weight.assign(mask, mask + s.total);
      wspare.resize(s.total);
    }
  }
  auto pass = [&](const W *in, W *out, uint64_t a) {
    switch (filter) {
      case RecipePreprocMin: MinMaxAxis<W, true>(in, out, s, a, k[a]); break;
      case RecipePreprocMax: MinMaxAxis<W, false>(in, out, s, a, k[a]); break;
      case RecipePreprocMean: MeanAxis(in, out, s, a, k[a]); break;
      default: GaussAxis(in, out, s, a, sigma[a]); break;
    }
  };
  for (uint64_t a = 0; a < s.n; ++a) {
    if (filter == RecipePreprocGauss ? !(sigma[a] > 0) : k[a] < 2) continue;
    pass(cur, spare, a);
    std::swap(cur, spare);
    if (!weight.empty()) {
      pass(weight.data(), wspare.data(), a);
      weight.swap(wspare);
    }
  }
  if (!weight.empty())
    for (uint64_t e = 0; e < s.total; ++e) cur[e] /= weight[e];
}

struct Limits {
  double lo, hi;
};

// Clipping limits from the mean and sd of the statistics window (within the
// mask); values limited to them until nothing changes (with iterate).
template <class W>
Limits Clip(W *y, const Shape &s, const uint64_t *so, const uint64_t *ss, const uint8_t *mask, const double k[2],
            bool iterate) {
  Shape st = MakeShape(s.n, ss);
  std::vector<uint64_t> rowStart(st.total / st.size[0]);
  ForEachRow(st, so, s, [&](uint64_t r, uint64_t at) { rowStart[r] = at; });
  Limits lim{0, 0};
  for (int round = 0; round < kClipRounds; ++round) {
    double sum = 0, ss2 = 0;
    uint64_t count = 0;
    for (uint64_t at : rowStart)
      for (uint64_t i = at; i < at + st.size[0]; ++i)
        if (!mask || mask[i]) sum += y[i], ++count;
    const double mean = count ? sum / static_cast<double>(count) : 0;
    for (uint64_t at : rowStart)
      for (uint64_t i = at; i < at + st.size[0]; ++i)
        if (!mask || mask[i]) ss2 += (y[i] - mean) * (y[i] - mean);
    const double sd = count ? std::sqrt(ss2 / static_cast<double>(count)) : 0;
    lim = {mean - k[0] * sd, mean + k[1] * sd};
    bool changed = false;
    const W lo = static_cast<W>(lim.lo), hi = static_cast<W>(lim.hi);
    for (uint64_t e = 0; e < s.total; ++e) {
      if (mask && !mask[e]) continue;
      if (y[e] < lo) y[e] = lo, changed = true;
      if (y[e] > hi) y[e] = hi, changed = true;
    }
    if (!iterate || !changed) break;
  }
  return lim;
}

struct Job {
  uint64_t n;
  uint32_t type;
  const uint64_t *insize;
  const void *in;
  uint32_t masktype;
  const void *mask;
  const uint64_t *statorigin, *statsize;
  uint32_t outtype;
  const uint64_t *start, *size;
  void *out;
  const RecipePreprocParam *param;
  bool binary;
};

uint32_t Check(const Job &j) {
  if (!j.param || !j.insize || !j.in || !j.start || !j.size || !j.out) return E_IMAGE;
  if (j.n < 1 || j.n > 4) return E_IMAGE_DIM;
  if (!Supported(j.type) || !Supported(j.outtype) || (j.mask && !Supported(j.masktype))) return E_IMAGE_TYPE;
  for (uint64_t i = 0; i < j.n; ++i) {
    if (j.size[i] == 0) return E_IMAGE_EMPTY;
    if (j.start[i] > j.insize[i] || j.size[i] > j.insize[i] - j.start[i]) return E_IMAGE_OUTSIDE;
    if (j.statorigin && j.statsize &&
        (j.statsize[i] == 0 || j.statorigin[i] < j.start[i] ||
         j.statorigin[i] - j.start[i] > j.size[i] || j.statsize[i] > j.size[i] - (j.statorigin[i] - j.start[i])))
      return E_IMAGE_OUTSIDE;
  }
  const uint32_t filter = j.param->flags & RecipePreprocFilter;
  if (filter > RecipePreprocGauss) return E_IMAGE;
  return 0;
}

template <class W>
std::unique_ptr<W[]> Buffer(uint64_t n) {
  return std::make_unique_for_overwrite<W[]>(n);
}

// Taps of a short separable filter along one axis: element i of the result
// combines the source rows i - lead + t, t < count, clamped to the line.
template <class W>
struct Taps {
  int filter = RecipePreprocMean;
  uint64_t count = 1, lead = 0;
  std::vector<W> w;  // Gaussian: w[0..radius]; mean: w[0] = 1/k

  static Taps Box(int filter, uint64_t k) {
    return {filter, k, k / 2, {static_cast<W>(1.0 / static_cast<double>(k))}};
  }
  static Taps Gauss(double sigma, uint64_t len) {
    const std::vector<double> wd = GaussWeights(sigma, len);
    const uint64_t r = wd.size() - 1;
    return {RecipePreprocGauss, 2 * r + 1, r, std::vector<W>(wd.begin(), wd.end())};
  }
};

// dst[i] = the taps' combination of src[0][i] .. src[count-1][i] for
// i < n, worked through in blocks that stay in the first-level cache.
template <class W>
void Combine(const Taps<W> &tp, const W *const *src, W *__restrict dst, uint64_t n) {
  constexpr uint64_t kBlock = 512;
  alignas(64) W acc[kBlock];
  for (uint64_t b = 0; b < n; b += kBlock) {
    const uint64_t m = std::min(kBlock, n - b);
    if (tp.filter == RecipePreprocGauss) {
      const uint64_t r = tp.lead;
      const W w0 = tp.w[0];
      const W *__restrict c = src[r] + b;
      for (uint64_t i = 0; i < m; ++i) acc[i] = w0 * c[i];
      for (uint64_t t = 1; t <= r; ++t) {
        const W wt = tp.w[t];
        const W *__restrict lo = src[r - t] + b, *__restrict hi = src[r + t] + b;
        for (uint64_t i = 0; i < m; ++i) acc[i] += wt * (lo[i] + hi[i]);
      }
      std::copy_n(acc, m, dst + b);
    } else if (tp.filter != RecipePreprocMean) {
      const bool least = tp.filter == RecipePreprocMin;
      std::copy_n(src[0] + b, m, acc);
      for (uint64_t t = 1; t < tp.count; ++t) {
        const W *__restrict st = src[t] + b;
        if (least)
          for (uint64_t i = 0; i < m; ++i) acc[i] = st[i] < acc[i] ? st[i] : acc[i];
        else
          for (uint64_t i = 0; i < m; ++i) acc[i] = st[i] > acc[i] ? st[i] : acc[i];
      }
      std::copy_n(acc, m, dst + b);
    } else {
      const W *__restrict s0 = src[0] + b;
      for (uint64_t i = 0; i < m; ++i) acc[i] = s0[i];
      for (uint64_t t = 1; t < tp.count; ++t) {
        const W *__restrict st = src[t] + b;
        for (uint64_t i = 0; i < m; ++i) acc[i] += st[i];
      }
      const W w = tp.w[0];
      for (uint64_t i = 0; i < m; ++i) dst[b + i] = acc[i] * w;
    }
  }
}

// The taps along axis a (a > 0) on whole rows of the lower axes at once:
// each result row of stride[a] elements combines contiguous source rows, so
// nothing is transposed.
template <class W>
void ColumnPass(const Taps<W> &tp, const W *x, W *y, const Shape &s, uint64_t a) {
  const uint64_t len = s.size[a], st = s.stride[a], block = len * st;
  std::vector<const W *> src(tp.count);
  for (uint64_t o = 0; o < s.total; o += block) {
    for (uint64_t i = 0; i < len; ++i) {
      for (uint64_t t = 0; t < tp.count; ++t) {
        const uint64_t at = i + t < tp.lead ? 0 : std::min(i + t - tp.lead, len - 1);
        src[t] = x + o + at * st;
      }
      Combine(tp, src.data(), y + o + i * st, st);
    }
  }
}

// Filters every plane of axes 0 and 1 of x into y: rows are filtered along
// axis 0 into a ring of as many rows as the axis-1 taps, and each result row
// combines the ring's rows, so the intermediate plane never exists. Either
// set of taps may be absent (one-element taps leave that axis alone).
template <class W>
void PlanePass(const Taps<W> *tx, const Taps<W> *ty, const W *x, W *y, const Shape &s) {
  const uint64_t nx = s.size[0], ny = s.size[1], plane = nx * ny;
  const uint64_t ring = ty ? ty->count : 1;
  std::vector<W> rows(ring * nx), pad(tx ? nx + tx->count - 1 : 0);
  std::vector<const W *> src(std::max(tx ? tx->count : 1, ring));
  for (uint64_t o = 0; o < s.total; o += plane) {
    const W *xp = x + o;
    W *yp = y + o;
    // Filtered row j of the plane, computed once while the ring holds it.
    uint64_t next = 0;
    auto row = [&](uint64_t j) -> const W * {
      if (!tx) return xp + j * nx;
      W *slot = rows.data() + j % ring * nx;
      for (; next <= j; ++next) {
        const W *in = xp + next * nx;
        W *out = rows.data() + next % ring * nx;
        const uint64_t lead = tx->lead, tail = tx->count - 1 - lead;
        std::fill_n(pad.data(), lead, in[0]);
        std::copy_n(in, nx, pad.data() + lead);
        std::fill_n(pad.data() + lead + nx, tail, in[nx - 1]);
        for (uint64_t t = 0; t < tx->count; ++t) src[t] = pad.data() + t;
        Combine(*tx, src.data(), out, nx);
      }
      return slot;
    };
    for (uint64_t i = 0; i < ny; ++i) {
      if (!ty) {
        const W *r = row(i);
        if (r != yp + i * nx) std::copy_n(r, nx, yp + i * nx);
        continue;
      }
      // Rows are needed in increasing order: fetch the newest first so the
      // ring has advanced before older slots are read.
      row(std::min(i + ty->count - 1 - ty->lead, ny - 1));
      std::vector<const W *> &ys = src;
      for (uint64_t t = 0; t < ty->count; ++t) {
        const uint64_t at = i + t < ty->lead ? 0 : std::min(i + t - ty->lead, ny - 1);
        ys[t] = row(at);
      }
      Combine(*ty, ys.data(), yp + i * nx, nx);
    }
  }
}

// Minimum, maximum, mean (kernels up to kDirectMean) or Gaussian over a
// whole real section:
// the passes along axes 2 and 3 first, whole rows at a time, then the
// planes of axes 0 and 1 in one go into the output.
template <class W>
void SmoothDirect(int filter, const W *in, W *out, const Shape &s, const uint64_t *k, const double *sigma) {
  std::vector<Taps<W>> taps;
  std::vector<bool> on(s.n);
  for (uint64_t a = 0; a < s.n; ++a) {
    const bool gauss = filter == RecipePreprocGauss;
    on[a] = gauss ? sigma[a] > 0 : k[a] >= 2;
    taps.push_back(!on[a] ? Taps<W>{} : gauss ? Taps<W>::Gauss(sigma[a], s.size[a]) : Taps<W>::Box(filter, k[a]));
  }
  std::vector<uint64_t> outer;
  for (uint64_t a = 2; a < s.n; ++a)
    if (on[a]) outer.push_back(a);
  std::unique_ptr<W[]> work, work2;
  const W *cur = in;
  for (size_t i = 0; i < outer.size(); ++i) {
    std::unique_ptr<W[]> &dst = i % 2 == 0 ? work : work2;
    if (!dst) dst = std::make_unique_for_overwrite<W[]>(s.total);
    ColumnPass(taps[outer[i]], cur, dst.get(), s, outer[i]);
    cur = dst.get();
  }
  const Taps<W> *tx = s.n > 0 && on[0] ? &taps[0] : nullptr;
  const Taps<W> *ty = s.n > 1 && on[1] ? &taps[1] : nullptr;
  if (!tx && !ty) {
    if (cur != out) std::copy_n(cur, s.total, out);
    return;
  }
  PlanePass(tx, ty, cur, out, s);
}

// A separable filter alone over a whole section whose input and output
// elements are W: the passes go from the input to the output directly, with
// one work array between them, and the last pass lands in the output.
template <class W>
bool Direct(const Job &j, const Shape &win, const uint64_t *k, const double *sigma) {
  constexpr uint32_t kType = std::is_same_v<W, float> ? TypeReal32 : TypeReal64;
  const uint32_t flags = j.param->flags;
  const int filter = static_cast<int>(flags & RecipePreprocFilter);
  if (j.binary || j.type != kType || j.outtype != kType || filter == 0 || filter == RecipePreprocMedian ||
      (flags & (RecipePreprocGradient | RecipePreprocClip | RecipePreprocThr | RecipePreprocMaskImage)))
    return false;
  for (uint64_t i = 0; i < j.n; ++i)
    if (j.start[i] != 0 || j.size[i] != j.insize[i]) return false;
  std::vector<uint64_t> axes;
  for (uint64_t a = 0; a < win.n; ++a)
    if (filter == RecipePreprocGauss ? sigma[a] > 0 : k[a] >= 2) axes.push_back(a);
  const W *in = static_cast<const W *>(j.in);
  W *out = static_cast<W *>(j.out);
  if (axes.empty()) {
    std::copy_n(in, win.total, out);
    return true;
  }
  const bool apart = in + win.total <= out || out + win.total <= in;
  if (apart && (filter == RecipePreprocGauss ||
                std::all_of(axes.begin(), axes.end(), [&](uint64_t a) { return k[a] <= kDirectMean; }))) {
    SmoothDirect(filter, in, out, win, k, sigma);
    return true;
  }
  std::unique_ptr<W[]> work = std::make_unique_for_overwrite<W[]>(axes.size() > 1 ? win.total : 0);
  const W *cur = in;
  for (size_t i = 0; i < axes.size(); ++i) {
    W *dst = (axes.size() - 1 - i) % 2 == 0 ? out : work.get();
    const uint64_t a = axes[i];
    switch (filter) {
      case RecipePreprocMin: MinMaxAxis<W, true>(cur, dst, win, a, k[a]); break;
      case RecipePreprocMax: MinMaxAxis<W, false>(cur, dst, win, a, k[a]); break;
      case RecipePreprocMean: MeanAxis(cur, dst, win, a, k[a]); break;
      default: GaussAxis(cur, dst, win, a, sigma[a]); break;
    }
    cur = dst;
  }
  return true;
}

template <class W>
uint32_t Run(const Job &j) {
  const RecipePreprocParam &p = *j.param;
  const Shape src = MakeShape(j.n, j.insize), win = MakeShape(j.n, j.size);
  const uint64_t total = win.total;
  uint64_t k[4];
  double sigma[4];
  for (uint64_t i = 0; i < j.n; ++i) {
    k[i] = p.kernel ? std::max<uint64_t>(p.kernel[i], 1) : 3;
    sigma[i] = p.radius ? p.radius[i] : 1.0;
  }
  if (Direct<W>(j, win, k, sigma)) return 0;
  std::unique_ptr<W[]> xb = Buffer<W>(total), ab = Buffer<W>(total), bb;
  W *const x = xb.get();
  Extract(j.type, j.in, src, j.start, win, x);
  std::vector<uint8_t> mask;
  if (j.mask && (p.flags & RecipePreprocMaskImage)) mask = ExtractMask(j.masktype, j.mask, src, j.start, win);
  const uint8_t *m = mask.empty() ? nullptr : mask.data();
  // cur holds the values of the step done last, spare is free; with a mask
  // the input stays as it was read, for the elements outside the mask.
  W *cur = x, *spare = ab.get();
  if (m) {
    bb = Buffer<W>(total);
    cur = bb.get();
    std::copy_n(x, total, cur);
  }

  const int filter = static_cast<int>(p.flags & RecipePreprocFilter);
  if (filter == RecipePreprocMedian) {
    Median(cur, spare, win, k, m);
    std::swap(cur, spare);
  } else if (filter) {
    Separable(filter, cur, spare, win, k, sigma, m);
  }
  if (p.flags & RecipePreprocGradient) {
    Gradient(cur, spare, win);
    std::swap(cur, spare);
  }
  if (m)
    for (uint64_t e = 0; e < total; ++e)
      if (!m[e]) cur[e] = x[e];

  Limits lim{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  const bool thr = p.flags & RecipePreprocThr;
  // A binary result from clipping alone marks the values that the final
  // limits keep as they were.
  const bool keep = j.binary && !thr;
  if (keep) std::copy_n(cur, total, spare);
  if (p.flags & RecipePreprocClip) {
    uint64_t so[4], ss[4];
    for (uint64_t i = 0; i < j.n; ++i) {
      const bool given = j.statorigin && j.statsize;
      so[i] = given ? j.statorigin[i] - j.start[i] : 0;
      ss[i] = given ? j.statsize[i] : j.size[i];
    }
    lim = Clip(cur, win, so, ss, m, p.clip, (p.flags & RecipePreprocIter) != 0);
  }
  if (!j.binary) {
    if (thr)
      for (uint64_t e = 0; e < total; ++e)
        if (!m || m[e]) cur[e] = std::clamp(cur[e], static_cast<W>(p.thr[0]), static_cast<W>(p.thr[1]));
    Write(j.outtype, cur, total, j.out);
    return 0;
  }
  const double lo = thr ? p.thr[0] : lim.lo, hi = thr ? p.thr[1] : lim.hi;
  if (keep) std::swap(cur, spare);
  for (uint64_t e = 0; e < total; ++e) {
    const double v = static_cast<double>(cur[e]);
    cur[e] = (!m || m[e]) && v >= lo && v <= hi ? W{1} : W{0};
  }
  if (p.grow) {
    uint64_t box[4];
    for (uint64_t i = 0; i < j.n; ++i) box[i] = 2 * p.grow + 1;
    Separable(RecipePreprocMax, cur, spare, win, box, sigma, nullptr);
  }
  Write(TypeUint8, cur, total, j.out);
  return 0;
}

uint32_t Dispatch(const Job &j) {
  if (uint32_t st = Check(j)) return st;
  try {
    return FloatExact(j.type) ? Run<float>(j) : Run<double>(j);
  } catch (const std::bad_alloc &) {
    return E_CORE_MEM;
  }
}

}  // namespace
}  // namespace y7::image

extern "C" uint32_t Preproc(uint64_t n, uint32_t type, const uint64_t *insize, const void *in, uint32_t masktype,
                            const void *mask, const uint64_t *statorigin, const uint64_t *statsize, uint32_t outtype,
                            const uint64_t *start, const uint64_t *size, void *out, const RecipePreprocParam *param) {
  return y7::image::Dispatch(
      {n, type, insize, in, masktype, mask, statorigin, statsize, outtype, start, size, out, param, false});
}

extern "C" uint32_t PreprocBinary(uint64_t n, uint32_t type, const uint64_t *insize, const void *in,
                                  const uint64_t *statorigin, const uint64_t *statsize, const uint64_t *start,
                                  const uint64_t *size, void *out, const RecipePreprocParam *param) {
  return y7::image::Dispatch(
      {n, type, insize, in, 0, nullptr, statorigin, statsize, TypeUint8, start, size, out, param, true});
}
