// Whole-image statistics: minimum, maximum, mean and population standard
// deviation of the values, of the imaginary parts or of the moduli.
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "y7/image.h"

namespace y7::image {
namespace {

// Chooses the value taken from a complex sample. Types with one value per sample never see it, as
// Scalar only needs to know whether the modulus is wanted.
enum class Part { real, imag, modulus };

struct Accumulator {
  uint64_t count = 0;
  // Starting from the infinities lets the first ordinary value replace both bounds. A NaN fails
  // both comparisons and leaves them alone, but still turns the sum, and so the mean and
  // deviation, into NaN.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0;
};

// Two passes: the mean first, then the squared deviations from it, so that
// large offsets do not eat the variance.
template <typename Value>
void Statistics(uint64_t count, Value value, double res[5]) {
  // The count must not be zero, since it divides twice below; ImageStat returns before getting
  // here with an empty image. Each index is read twice, so value has to give the same result both
  // times.
  Accumulator a;
  for (uint64_t i = 0; i < count; ++i) {
    const double v = value(i);
    if (v < a.min) a.min = v;
    if (v > a.max) a.max = v;
    a.sum += v;
  }
  const double mean = a.sum / static_cast<double>(count);
  double ss = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const double d = value(i) - mean;
    ss += d * d;
  }
  res[0] = static_cast<double>(count);
  res[1] = a.min;
  res[2] = a.max;
  res[3] = mean;
  // Divides by the count, not the count less one. For 1, 2, 3, -4 the mean is 0.5, the squared
  // deviations add up to 29 and the result is sqrt(7.25).
  res[4] = std::sqrt(ss / static_cast<double>(count));
}

template <typename T>
void Scalar(uint64_t count, const void *data, bool modulus, double res[5]) {
  const T *p = static_cast<const T *>(data);
  // The conversion to double comes before fabs, so the lowest signed integer has a modulus too:
  // int8_t -128 gives 128.
  if (modulus)
    Statistics(count, [p](uint64_t i) { return std::fabs(static_cast<double>(p[i])); }, res);
  else
    Statistics(count, [p](uint64_t i) { return static_cast<double>(p[i]); }, res);
}

template <typename T>
void Complex(uint64_t count, const void *data, Part part, double res[5]) {
  // Samples are interleaved pairs, so sample i has its real part at 2 * i and its imaginary part
  // at 2 * i + 1; count is in samples, not in elements of T.
  const T *p = static_cast<const T *>(data);
  switch (part) {
    case Part::real:
      Statistics(count, [p](uint64_t i) { return static_cast<double>(p[2 * i]); }, res);
      break;
    case Part::imag:
      Statistics(count, [p](uint64_t i) { return static_cast<double>(p[2 * i + 1]); }, res);
      break;
    case Part::modulus:
      Statistics(
          count, [p](uint64_t i) { return std::hypot(static_cast<double>(p[2 * i]), static_cast<double>(p[2 * i + 1])); },
          res);
      break;
  }
}

}  // namespace
}  // namespace y7::image

extern "C" uint32_t ImageStat(const ImageMeta *meta, const void *data, double res[5], int32_t select[2]) {
  using namespace y7::image;
  if (!meta || !res || !select || (meta->dim && !meta->size)) return 0x108;
  // An image without axes counts as empty rather than as a single value.
  uint64_t count = meta->dim ? 1 : 0;
  for (uint64_t i = 0; i < meta->dim; ++i)
    if (__builtin_mul_overflow(count, meta->size[i], &count)) return 0x10a;
  if (count == 0) return E_IMAGE_EMPTY;
  // Tested after the count, so an empty image with a null data pointer reports E_IMAGE_EMPTY.
  if (!data) return 0x108;
  const bool want_imag = (select[0] & 0x10) != 0;
  const bool want_mod = (select[0] & 0x20) != 0;
  // The modulus wins when both bits are set.
  const Part part = want_mod ? Part::modulus : want_imag ? Part::imag : Part::real;
  bool imag_used = false;
  switch (meta->type) {
    case TypeUint8: Scalar<uint8_t>(count, data, want_mod, res); break;
    case TypeUint16: Scalar<uint16_t>(count, data, want_mod, res); break;
    case TypeUint32: Scalar<uint32_t>(count, data, want_mod, res); break;
    case TypeUint64: Scalar<uint64_t>(count, data, want_mod, res); break;
    case TypeInt8: Scalar<int8_t>(count, data, want_mod, res); break;
    case TypeInt16: Scalar<int16_t>(count, data, want_mod, res); break;
    case TypeInt32: Scalar<int32_t>(count, data, want_mod, res); break;
    case TypeInt64: Scalar<int64_t>(count, data, want_mod, res); break;
    case TypeReal32: Scalar<float>(count, data, want_mod, res); break;
    case TypeReal64: Scalar<double>(count, data, want_mod, res); break;
    case TypeImag32:
      Scalar<float>(count, data, want_mod, res);
      // The one stored value is the imaginary coefficient, so the bit is reported even if the
      // caller did not ask for it; a modulus is no longer an imaginary part.
      imag_used = !want_mod;
      break;
    case TypeImag64:
      Scalar<double>(count, data, want_mod, res);
      imag_used = !want_mod;
      break;
    case TypeCmplx32:
      Complex<float>(count, data, part, res);
      imag_used = part == Part::imag;
      break;
    case TypeCmplx64:
      Complex<double>(count, data, part, res);
      imag_used = part == Part::imag;
      break;
    // The three bytes are added as int, so they cannot wrap at 255, and their mean is one value
    // per pixel. The modulus and imaginary requests make no difference here.
    case TypeRGB8: {
      const uint8_t *p = static_cast<const uint8_t *>(data);
      Statistics(
          count, [p](uint64_t i) { return (p[3 * i] + p[3 * i + 1] + p[3 * i + 2]) / 3.0; }, res);
      break;
    }
    default:
      return E_IMAGE_TYPE;
  }
  // Tells the caller which part was really used. Only bit 0x10 changes, and the error returns
  // above leave select as it was.
  select[0] = imag_used ? (select[0] | 0x10) : (select[0] & ~0x10);
  return 0;
}
