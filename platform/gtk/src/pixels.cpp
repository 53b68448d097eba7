/*
 * Turns image elements into what the display window needs: a value range, 8-bit levels, texture
 * tiles, a parsed position and the text of a value. Dispatch picks the C++ type for a type code
 * once per call, and the templates RangeOf and GreyOf then run over the whole section. For complex
 * elements both work on the magnitude, so range and levels agree. Buffer owns the memory for the
 * results, and its user must test it, as a failed allocation leaves it empty.
 */
#include "pixels.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "y7/strings.h"
#include "y7/typevisit.h"

namespace y7::gtk {
namespace {

// Calls f with a value of the element type's C++ type; complex types use
// std::complex, rgb8 is handled by the callers.
template <class F>
bool Dispatch(TypeCode type, F &&f) {
  // The value passed to f only carries the type. False means that f was not called.
  if (VisitRealType(type, f)) return true;
  switch (type) {
    case TypeImag32: f(float{}); return true;
    case TypeImag64: f(double{}); return true;
    case TypeCmplx32: f(std::complex<float>{}); return true;
    case TypeCmplx64: f(std::complex<double>{}); return true;
    default: return false;
  }
}

template <class T>
struct Shown {
  using type = T;
  static T Get(T v) { return v; }
};
// Complex elements are shown by their magnitude: 3 + 4i counts as 5.
template <class T>
struct Shown<std::complex<T>> {
  using type = T;
  static T Get(std::complex<T> v) { return std::hypot(v.real(), v.imag()); }
};

// Working precision of the grey-level pass: float for the small types, so
// that the loop vectorises, double where float would lose the value.
template <class T>
using Work = std::conditional_t<(sizeof(typename Shown<T>::type) <= 2 ||
                                 std::is_same_v<typename Shown<T>::type, float>),
                                float, double>;

// Smallest and largest shown value. Not-a-number is skipped, since a comparison with it is false
// and it would stick as the first value; with nothing left the default Range is returned.
template <class T>
Range RangeOf(const T *p, uint64_t n) {
  using S = typename Shown<T>::type;
  bool any = false;
  S lo{}, hi{};
  for (uint64_t i = 0; i < n; ++i) {
    const S v = Shown<T>::Get(p[i]);
    if constexpr (std::is_floating_point_v<S>) {
      if (std::isnan(v)) continue;
    }
    if (!any) {
      lo = hi = v;
      any = true;
      continue;
    }
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  if (!any) return {};
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

template <class T>
void GreyOf(const T *p, uint64_t n, double lo, double hi, uint8_t *out) {
  using W = Work<T>;
  // An empty range would mean dividing by zero below. Values above lo become white, the rest
  // black, so a constant section measured by RangeOf is black.
  if (!(hi > lo)) {
    for (uint64_t i = 0; i < n; ++i) {
      out[i] = static_cast<W>(Shown<T>::Get(p[i])) > static_cast<W>(lo) ? 255 : 0;
    }
    return;
  }
  const W offset = static_cast<W>(lo);
  // Maps lo to 0 and hi to 255. With a range of 0 to 510 the factor is 0.5, and 101 gives 50.5,
  // rounded to 51.
  const W factor = static_cast<W>(255.0 / (hi - lo));
  for (uint64_t i = 0; i < n; ++i) {
    W t = (static_cast<W>(Shown<T>::Get(p[i])) - offset) * factor;
    // Clamping comes before the conversion to an integer, which is undefined for values out of
    // range.
    t = t > 0 ? t : 0;   // also not-a-number
    t = t < 255 ? t : 255;
    out[i] = static_cast<uint8_t>(static_cast<int32_t>(t + W(0.5)));
  }
}

// 2 MiB, both the size from which Buffer maps memory itself and the alignment it gives.
constexpr uint64_t kHuge = 2u << 20;

}  // namespace

// On failure or for size 0 it returns before size_ is set.
Buffer::Buffer(uint64_t size) {
  if (size == 0) return;
  if (size >= kHuge) {
    // Rounds up to whole 2 MiB steps, 5 MiB to 6. One step more is mapped so that an aligned start
    // always lies within it.
    const uint64_t length = (size + kHuge - 1) / kHuge * kHuge;
    void *p = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // Trim the mapping to a 2 MB aligned start.
    auto *base = static_cast<uint8_t *>(p);
    // Bytes up to the next aligned address: a base 0.5 MiB past one gives 1.5 MiB, leaving 0.5 MiB
    // to unmap at the end.
    const uint64_t lead = (kHuge - reinterpret_cast<uintptr_t>(base) % kHuge) % kHuge;
    if (lead) munmap(base, lead);
    if (kHuge - lead) munmap(base + lead + length, kHuge - lead);
    data_ = base + lead;
    // Only a hint, so its result is not needed.
    madvise(data_, length, MADV_HUGEPAGE);
    mapped_ = length;
  } else {
    data_ = static_cast<uint8_t *>(std::malloc(size));
    if (!data_) return;
  }
  size_ = size;
}

Buffer::~Buffer() { Release(); }

// The source is left empty, so its destructor frees nothing.
Buffer::Buffer(Buffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Buffer &Buffer::operator=(Buffer &&other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

// mapped_ tells which allocator the memory came from; zero means malloc, or no memory, which free
// accepts.
void Buffer::Release() {
  if (mapped_) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = mapped_ = 0;
}

bool Displayable(TypeCode type) {
  return type == TypeRGB8 || Dispatch(type, [](auto) {});
}

Range ValueRange(TypeCode type, const void *data, uint64_t count) {
  Range r;
  Dispatch(type, [&](auto v) { r = RangeOf(static_cast<const decltype(v) *>(data), count); });
  return r;
}

// rgb8 is copied unchanged, so lo and hi have no effect on it.
void ToGrey(TypeCode type, const void *data, uint64_t count, double lo, double hi, uint8_t *out) {
  if (type == TypeRGB8) {
    std::memcpy(out, data, count * 3);
    return;
  }
  Dispatch(type, [&](auto v) { GreyOf(static_cast<const decltype(v) *>(data), count, lo, hi, out); });
}

// Covers the picture row by row without overlap; the last tile on each axis takes the rest. A
// width of 5000 with max 2048 gives 2048, 2048 and 904.
std::vector<Tile> Tiles(uint64_t width, uint64_t height, uint64_t max) {
  std::vector<Tile> tiles;
  if (max == 0) return tiles;
  for (uint64_t y = 0; y < height; y += max) {
    for (uint64_t x = 0; x < width; x += max) {
      tiles.push_back({x, y, std::min(max, width - x), std::min(max, height - y)});
    }
  }
  return tiles;
}

// Accepts "z" or "x,y,z" in the image's own coordinates. out is written only when the whole text
// is valid.
bool ParsePosition(const char *text, uint64_t dim, const uint64_t *size, const int64_t *low, Position &out) {
  if (!text) return false;
  int64_t v[3];
  int count = 0;
  const char *p = text;
  for (;;) {
    // Refuses a fourth number before it could be written past v.
    if (count == 3) return false;
    const char *end = p;
    if (StringParseInt64(p, &end, &v[count], nullptr) != 0) return false;
    ++count;
    p = end;
    if (*p == '\0') break;
    if (*p != ',') return false;
    ++p;
  }
  if (count == 2) return false;
  // Index along axis a, 0-based, when it lies inside the image.
  auto index = [&](uint64_t a, int64_t value, uint64_t &at) {
    // An axis the image lacks has the single index 0.
    const int64_t first = a < dim && low ? low[a] : 0;
    const uint64_t n = a < dim ? size[a] : 1;
    if (value < first) return false;
    // Unsigned subtraction cannot overflow, even for limits far apart. With low = -10, the value 5
    // gives index 15.
    const uint64_t i = static_cast<uint64_t>(value) - static_cast<uint64_t>(first);
    if (i >= n) return false;
    at = i;
    return true;
  };
  Position pos;
  // The last number is the section in both forms.
  if (!index(2, v[count - 1], pos.section)) return false;
  if (count == 3) {
    if (!index(0, v[0], pos.x) || !index(1, v[1], pos.y)) return false;
    pos.has_centre = true;
  }
  out = pos;
  return true;
}

namespace {

// A real number with six significant digits, in the C locale's form.
std::string Number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string ValueText(TypeCode type, const void *element) {
  char buf[96] = "";
  if (type == TypeRGB8) {
    const auto *c = static_cast<const uint8_t *>(element);
    std::snprintf(buf, sizeof buf, "%u %u %u", c[0], c[1], c[2]);
    return buf;
  }
  std::string text;
  Dispatch(type, [&](auto v) {
    using T = decltype(v);
    // Copied bytewise, so element needs no particular alignment.
    std::memcpy(&v, element, sizeof v);
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
      text = Number(static_cast<double>(v.real())) + " " + Number(static_cast<double>(v.imag()));
    } else if constexpr (std::is_floating_point_v<T>) {
      text = Number(static_cast<double>(v));
    } else if constexpr (std::is_signed_v<T>) {
      std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
    } else {
      std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(v));
    }
  });
  // Integers were written to buf and leave text empty.
  return text.empty() ? buf : text;
}

}  // namespace y7::gtk
