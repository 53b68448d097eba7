// Image descriptions with arrays of their own, and their layout changes:
// half-stored and full, Fourier domain, first indices.
#include <cstdlib>
#include <cstring>

#include "y7/image.h"

namespace y7::image {
namespace {

constexpr uint32_t kLayoutSym = 0x1000;
constexpr uint32_t kLayoutFourier = 0x2000;
constexpr uint32_t kLayoutZero = 0x100;
constexpr uint32_t kLayoutCentre = 0x200;
constexpr uint32_t kKindBits = ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm;

// Arrays of dim entries, zeroed; at least one entry so that a
// zero-dimensional description still has arrays to free.
uint32_t AllocArrays(uint64_t dim, ImageMeta *m) {
  const size_t n = dim ? dim : 1;
  auto *size = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
  auto *low = static_cast<int64_t *>(calloc(n, sizeof(int64_t)));
  if (!size || !low) {
    free(size);
    free(low);
    return ExceptionPush(0x109);
  }
  m->dim = dim;
  m->size = size;
  m->low = low;
  return 0;
}

}  // namespace
}  // namespace y7::image

extern "C" {

uint32_t ImageMetaAlloc(uint64_t dim, ImageMeta *m) {
  if (!m) return ExceptionPush(0x108);
  m->type = 0;
  m->attr = 0;
  return y7::image::AllocArrays(dim, m);
}

uint32_t ImageMetaCopyAlloc(const ImageMeta *src, ImageMeta *dst, uint32_t flags) {
  using namespace y7::image;
  if (!src || !dst || (src->dim && !src->size)) return ExceptionPush(0x108);
  const uint64_t dim = src->dim;
  uint64_t size0 = dim ? src->size[0] : 0;
  uint32_t attr = src->attr;
  if (flags & kLayoutSym) {
    const uint32_t kind = flags & kKindBits;
    if (kind) {
      if (!(kind & ImageAttrSym) || dim == 0) return ExceptionPush(0x108);
      if (!(attr & ImageAttrSym)) {
        // The stored half of a logical size n, with the parity kept in bit 0x01.
        attr = (attr & ~ImageAttrOddX) | (size0 & 1 ? ImageAttrOddX : 0);
        size0 = size0 / 2 + 1;
      }
      attr = (attr & ~kKindBits) | kind;
    } else if (attr & ImageAttrSym) {
      if (dim == 0 || size0 == 0) return ExceptionPush(0x108);
      uint64_t full;
      if (__builtin_mul_overflow(size0 - 1, uint64_t{2}, &full) ||
          __builtin_add_overflow(full, uint64_t{attr & ImageAttrOddX}, &full))
        return ExceptionPush(0x10a);
      size0 = full;
      attr &= ~(kKindBits | ImageAttrOddX);
    }
  }
  if (flags & kLayoutFourier) attr |= ImageAttrFourier;
  ImageMeta out{};
  if (uint32_t st = AllocArrays(dim, &out)) return st;
  for (uint64_t i = 0; i < dim; ++i) {
    out.size[i] = i == 0 ? size0 : src->size[i];
    const bool half_x = i == 0 && (attr & ImageAttrSym);
    if (flags & kLayoutZero)
      out.low[i] = 0;
    else if (flags & kLayoutCentre)
      out.low[i] = half_x ? 0 : -static_cast<int64_t>(out.size[i] / 2);
    else
      out.low[i] = src->low ? src->low[i] : 0;
  }
  out.type = src->type;
  out.attr = attr;
  // A hermitian or antihermitian transform of real data holds complex values.
  if ((attr & ImageAttrFourier) && (attr & ImageAttrSymHerm) && out.type == TypeReal32) out.type = TypeCmplx32;
  *dst = out;
  return 0;
}
}
