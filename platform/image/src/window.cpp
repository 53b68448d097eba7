// Image windows: clipped and cyclic placement of a window in index space.
#include <algorithm>
#include <vector>

#include "y7/image.h"

namespace y7::image {
namespace {

using i128 = __int128;

// Result for one axis: the size and first index of the window, and start, its offset from the
// first stored index of the image.
struct AxisResult {
  uint64_t size;
  int64_t origin;
  uint64_t start;
};

int64_t LowOf(const ImageMeta &m, uint64_t axis) { return m.low ? m.low[axis] : 0; }

bool HalfStored(const ImageMeta &m) { return (m.attr & ImageAttrSym) != 0; }

// Origin of a window of size w on an axis the caller left to us.
i128 PlacedOrigin(const ImageMeta &m, uint64_t axis, uint64_t w) {
  const i128 low = LowOf(m, axis);
  // A half-stored image keeps its low end on axis 0, and the other axes are centred on index 0: a
  // window of 4 starts at -2.
  if (HalfStored(m)) {
    if (axis == 0) return low;
    return -static_cast<i128>(w / 2);
  }
  // Puts the middle of the window on the middle of the axis. With first index 100, length 10 and w
  // = 4 this gives 100 + 5 - 2 = 103.
  return low + static_cast<i128>(m.size[axis] / 2) - static_cast<i128>(w / 2);
}

template <bool Cyclic>
uint32_t Window(const ImageMeta *meta, uint64_t naxes, const uint64_t *size, const int64_t *origin,
                uint64_t size_out[], int64_t origin_out[], uint32_t *attr_out, uint64_t start_out[],
                uint64_t *count_out) {
  if (!meta || !meta->size || naxes > meta->dim || (naxes && (!size_out || !origin_out))) return 0x108;
  // Results are gathered here and copied out only after every axis has passed. A refused call
  // therefore leaves the outputs untouched, and the output arrays may be the input arrays.
  std::vector<AxisResult> axes(naxes);
  uint32_t status = 0;
  bool whole = true;
  uint64_t count = 1;
  for (uint64_t i = 0; i < naxes; ++i) {
    const uint64_t n = meta->size[i];
    const uint64_t w = size ? size[i] : n;
    if (w == 0 || n == 0) return E_IMAGE_OUTSIDE;
    const i128 low = LowOf(*meta, i);
    // The 128-bit type keeps the sums and differences of 64-bit origins and sizes below from
    // overflowing.
    const i128 org = origin ? static_cast<i128>(origin[i]) : PlacedOrigin(*meta, i, w);
    if (org < INT64_MIN || org > INT64_MAX) return E_IMAGE_OUTSIDE;
    AxisResult &a = axes[i];
    if constexpr (Cyclic) {
      // Any origin repeats the image, but every index of the window is an
      // int64: its first index plus its size stays in range.
      if (org + static_cast<i128>(w) > INT64_MAX) return E_IMAGE_OUTSIDE;
      // The remainder takes the sign of its left operand, so a negative one is moved up by n:
      // origin -3 on an axis of 10 starting at 0 gives -3, then start 7.
      i128 s = (org - low) % static_cast<i128>(n);
      if (s < 0) s += n;
      a = {w, static_cast<int64_t>(org), static_cast<uint64_t>(s)};
      if (w != n || s != 0) whole = false;
    } else {
      // Intersects the half-open ranges of window and image. Origin -7 and size 4 on indices -5 to
      // 4 leave -5 to -4: size 2, start 0 and the status E_IMAGE_CLIP.
      const i128 lo = std::max<i128>(org, low);
      const i128 hi = std::min<i128>(org + w, low + static_cast<i128>(n));
      if (hi <= lo) return E_IMAGE_OUTSIDE;
      if (lo != org || hi != org + static_cast<i128>(w)) status = E_IMAGE_CLIP;
      a = {static_cast<uint64_t>(hi - lo), static_cast<int64_t>(lo), static_cast<uint64_t>(lo - low)};
      // Compares the clipped size, so a request larger than the axis still counts as whole.
      if (a.size != n) whole = false;
    }
    if (__builtin_mul_overflow(count, a.size, &count)) return 0x10a;
  }
  for (uint64_t i = 0; i < naxes; ++i) {
    size_out[i] = axes[i].size;
    origin_out[i] = axes[i].origin;
    if (start_out) start_out[i] = axes[i].start;
  }
  // A window that leaves out or rotates samples keeps no attribute but the Fourier bit.
  if (attr_out) *attr_out = whole ? meta->attr : (meta->attr & ImageAttrFourier);
  if (count_out) *count_out = count;
  return status;
}

}  // namespace
}  // namespace y7::image

extern "C" {

uint32_t ImageWindow(const ImageMeta *meta, uint64_t naxes, const uint64_t *size, const int64_t *origin,
                     uint64_t size_out[], int64_t origin_out[], uint32_t *attr_out, uint64_t start_out[],
                     uint64_t *count_out) {
  return y7::image::Window<false>(meta, naxes, size, origin, size_out, origin_out, attr_out, start_out, count_out);
}

uint32_t ImageWindowCyc(const ImageMeta *meta, uint64_t naxes, const uint64_t *size, const int64_t *origin,
                        uint64_t size_out[], int64_t origin_out[], uint32_t *attr_out, uint64_t start_out[],
                        uint64_t *count_out) {
  return y7::image::Window<true>(meta, naxes, size, origin, size_out, origin_out, attr_out, start_out, count_out);
}
}
