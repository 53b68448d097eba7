// Alignment windows and the filters of their cross-correlation.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "y7/reconalign.h"

namespace {

// Signed cyclic difference of index x from position c on an axis of n,
// in [-n/2, n/2).
double CyclicDelta(double x, double c, uint64_t n) {
  const double nn = static_cast<double>(n);
  // fmod keeps the sign of x - c and gives a value strictly between -n and n, so one correction by
  // n is enough. For x = 15, c = 1, n = 16 it gives 14, which becomes -2.
  double d = std::fmod(x - c, nn);
  if (d < -nn / 2) d += nn;
  if (d >= nn / 2) d -= nn;
  return d;
}

// The order of the tests matters: size is read only once it is known not to be null.
bool Plane(uint64_t dim, const uint64_t *size) { return dim == 2 && size && size[0] > 0 && size[1] > 0; }

}  // namespace

extern "C" {

Tomowindow *TomowindowCreate(const TomowindowParam *p) {
  if (!p || p->size[0] == 0 || p->size[1] == 0 || p->size[2] > 1) {
    ExceptionPush(p ? uint32_t{E_TOMOWINDOW_SIZE} : uint32_t{E_CORE_ARG});
    return nullptr;
  }
  auto *w = new (std::nothrow) Tomowindow{};
  if (!w) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  // The transform's status comes back unpushed and is pushed here. No transform exists yet, so
  // deleting the window is the whole clean-up.
  if (const uint32_t status = WindowFourierCreate(2, p->size, &w->trf); status != 0) {
    delete w;
    ExceptionPush(status);
    return nullptr;
  }
  w->trf->mask = p->mask;
  w->size[0] = w->sizes[0] = p->size[0];
  w->size[1] = w->sizes[1] = p->size[1];
  w->size[2] = 1;
  for (TomowindowImage &im : w->images) {
    im.size[0] = p->size[0];
    im.size[1] = p->size[1];
    im.count = p->size[0] * p->size[1];
    // Both descriptions point at arrays inside the window itself, so a Tomowindow must not be
    // copied by value: the copy would still refer to the first one's storage.
    im.meta = ImageMeta{2, w->sizes, w->lows, TypeReal32, 0};
  }
  w->refdesc = &w->images[0];
  w->imgdesc = &w->images[1];
  w->refresample = w->imgresample = 1;
  w->median = p->median;
  w->filter = p->filter;
  return w;
}

uint32_t TomowindowDestroy(Tomowindow *w) {
  if (!w) return 0;
  WindowFourierDestroy(w->trf);
  delete w;
  return 0;
}

uint32_t TomowindowCorrInit(Tomowindow *w, const uint64_t *ccfmode) {
  if (!w || !ccfmode) return E_CORE_ARG;
  // The peak pointer is read from behind the mode word, so the caller must pass the start of a
  // whole DudarizedParam, not a lone integer.
  const auto *align = reinterpret_cast<const DudarizedParam *>(ccfmode);
  if (align->ccfmode > CcfModeDbl) return E_CORE_ARG;
  if (align->ccfmode != 0) w->trf->ccfmode = static_cast<uint32_t>(align->ccfmode);
  // The record is borrowed and must stay alive while the transform uses it.
  w->trf->peak = align->peak;
  return 0;
}

// The handler turns a failed allocation of the box into a status, as no exception may leave a C
// function. The data are still unchanged then.
uint32_t TomowindowCorrMedian(uint64_t dim, const uint64_t size[2], float *data, float *scratch, uint64_t msize) try {
  if (!Plane(dim, size) || !data || !scratch) return E_CORE_ARG;
  if (msize <= 1) return 0;
  const uint64_t nx = size[0], ny = size[1];
  // A size of 3 covers x - 1 to x + 1, a size of 4 covers x - 2 to x + 1.
  const int64_t half = static_cast<int64_t>(msize / 2);
  std::vector<float> box(msize * msize);
  auto wrap = [](int64_t i, uint64_t n) {
    const auto m = static_cast<int64_t>(n);
    // The remainder of a negative index is negative or zero, hence the added m: on an axis of 11,
    // index -1 becomes 10.
    return static_cast<uint64_t>(((i % m) + m) % m);
  };
  for (uint64_t y = 0; y < ny; ++y)
    for (uint64_t x = 0; x < nx; ++x) {
      size_t k = 0;
      for (uint64_t j = 0; j < msize; ++j) {
        const uint64_t yy = wrap(static_cast<int64_t>(y + j) - half, ny);
        for (uint64_t i = 0; i < msize; ++i) box[k++] = data[yy * nx + wrap(static_cast<int64_t>(x + i) - half, nx)];
      }
      // Of 9 values this is the fifth smallest, of 4 the third, the upper of the two middle ones.
      auto mid = box.begin() + static_cast<std::ptrdiff_t>(box.size() / 2);
      std::nth_element(box.begin(), mid, box.end());
      scratch[y * nx + x] = *mid;
    }
  // Results wait in scratch until the end because later windows still read the unfiltered
  // neighbours.
  std::copy(scratch, scratch + nx * ny, data);
  return 0;
} catch (const std::bad_alloc &) {
  return E_CORE_MEM;
}

uint32_t TomowindowCorrFlt(uint64_t dim, const uint64_t size[2], const double offset[2], float *data,
                           uint64_t filter) {
  if (!Plane(dim, size) || !offset || !data || !std::isfinite(offset[0]) || !std::isfinite(offset[1]))
    return E_CORE_ARG;
  if (filter == 0) return 0;
  // The conversion to double comes before the product, which could overflow as an integer. The
  // early return for 0 keeps this divisor from being zero.
  const double s2 = 2.0 * static_cast<double>(filter) * static_cast<double>(filter);
  for (uint64_t y = 0; y < size[1]; ++y) {
    const double dy = CyclicDelta(static_cast<double>(y), offset[1], size[1]);
    for (uint64_t x = 0; x < size[0]; ++x) {
      const double dx = CyclicDelta(static_cast<double>(x), offset[0], size[0]);
      data[y * size[0] + x] = static_cast<float>(data[y * size[0] + x] * std::exp(-(dx * dx + dy * dy) / s2));
    }
  }
  return 0;
}

}  // extern "C"
