// Frame file names and the 8-bit / RGB TIFF frame writer shared by the movie
// and the frame grab.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "y7/array.h"
#include "y7/imageio.h"

namespace {
// One number sequence for the whole process: frames from different callers continue it until
// TomoGUIframeCounterSet moves it.
uint64_t g_counter = 0;

}  // namespace

extern "C" {

void TomoGUIframeCounterSet(uint64_t n) { g_counter = n; }

// The caller frees the returned name. The counter moves only once the allocation has succeeded, so
// a null return uses up no number. With base "scan" and the counter at 7 the name is
// "scan-000007.tiff" and the counter becomes 8.
char *TomoGUIframeName(const char *base, const char *extension) {
  if (base == nullptr) base = "noname";
  if (extension == nullptr) extension = ".tiff";
  const size_t size = std::strlen(base) + std::strlen(extension) + 16;
  char *name = static_cast<char *>(std::malloc(size));
  if (name == nullptr) return nullptr;
  uint64_t n = g_counter;
  // Keeps the number at six digits: after 999999 the next name gets 000000 again.
  if (n > 999999) {
    n = 0;
    g_counter = 1;
  } else {
    g_counter = n + 1;
  }
  std::snprintf(name, size, "%s-%06lu%s", base, static_cast<unsigned long>(n), extension);
  return name;
}

uint32_t TomoGUItiffWrite(const char *path, const void *data, uint32_t type, int64_t pitch, int64_t direction,
                          uint64_t width, uint64_t height) {
  // Both sides are rounded down to a multiple of 4, so 1023 x 770 is written as 1020 x 768. The
  // pitch still spans the uncropped row, which skips the cut columns.
  uint64_t size[2] = {width & ~uint64_t{3}, height & ~uint64_t{3}};
  const uint64_t w = size[0], h = size[1];
  if (path == nullptr || (data == nullptr && w != 0 && h != 0)) return ExceptionPush(0x108);
  ImageMeta meta{2, size, nullptr, type, 0};
  ImageioParam param = ImageioParamDefault;
  param.format = "tiff";
  param.flags = ImageioParamDel;
  param.capability = 3;
  Imageio *f = ImageioCreate(path, &meta, &param);
  if (f == nullptr) {
    const uint32_t code = ExceptionGet(1);
    return code ? code : ExceptionPush(0x116);
  }
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (uint64_t r = 0; r < h; ++r) {
    // A negative direction writes the last kept row first, turning the picture upside down.
    const uint64_t src = direction >= 0 ? r : h - 1 - r;
    if (int st = ImageioWrite(f, r * w, w, bytes + static_cast<int64_t>(src) * pitch)) {
      const int cst = ImageioClose(f);
      return static_cast<uint32_t>(cst ? cst : st);
    }
  }
  // Reached only after the last row is written; a failed row leaves through ImageioClose without
  // it.
  ImageioUndel(f);
  return static_cast<uint32_t>(ImageioClose(f));
}

uint32_t TomoGUIframeWrite(TomoGUIState *st, TomoGUIView *v, const char *path) {
  const uint64_t nx = v->windesc->size[0], ny = v->windesc->size[1], count = v->windesc->count;
  v->resampled = 0;  // the frame is made in the view's own buffers
  uint8_t *frame = nullptr;
  if (v->texdata == nullptr) {
    // A flat image has no display data: its frame is black.
    frame = reinterpret_cast<uint8_t *>(v->image);
    std::memset(frame, 0, count);
  } else {
    double lo = v->stats.min, hi = v->stats.max;
    if (st->flags & TomoGUIRange) {
      lo = st->rangemin;
      hi = st->rangemax;
    }
    ScaleParam scale{};
    // A range of -1 to 3 gives the factor 64. An empty range would divide by zero, so the scale
    // stays zeroed.
    if (hi - lo > 0) scale = ScaleParam{0, 0, lo, 256 / (hi - lo), 12};
    // The bytes overwrite the floats they are made from, byte k falling inside float k/4. The
    // float image is gone afterwards.
    frame = static_cast<uint8_t *>(v->texdata);
    if (int code = ScaleRealUint8(count, static_cast<const float *>(v->texdata), frame, &scale)) {
      if (uint32_t pushed = ExceptionPush(static_cast<uint32_t>(code))) return pushed;
    }
  }
  return TomoGUItiffWrite(path, frame, TypeUint8, static_cast<int64_t>(nx), 1, nx, ny);
}

}  // extern "C"
