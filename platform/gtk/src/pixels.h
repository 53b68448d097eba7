// The display's pixel work, apart from GTK and OpenGL: display range,
// conversion to grey levels, texture tiles, position texts and value texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "y7/types.h"

namespace y7::gtk {

// A byte buffer for whole sections. Large ones are mapped on 2 MB
// boundaries and offered to the kernel for huge pages, since touching a
// fresh 4 kB page at a time costs more than converting the section.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(uint64_t size);
  ~Buffer();
  Buffer(Buffer &&other) noexcept;
  Buffer &operator=(Buffer &&other) noexcept;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }
  // False when the memory could not be had (size() is then 0).
  explicit operator bool() const { return data_ != nullptr || size_ == 0; }

 private:
  void Release();
  uint8_t *data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mapped_ = 0;   // length of the mapping; 0 for heap memory
};

// Whether an element type can be displayed.
bool Displayable(TypeCode type);

// Smallest and largest value of count elements (complex: modulus); values
// that are not numbers are left out; (0, 0) when none is left. Unused for
// rgb8.
struct Range {
  double lo = 0, hi = 0;
};
Range ValueRange(TypeCode type, const void *data, uint64_t count);

// Grey levels of count elements: at or below lo 0, at or above hi 255,
// rounded linearly in between; not-a-number 0; with hi <= lo every value
// above lo is 255. rgb8 elements are copied (3 bytes each).
void ToGrey(TypeCode type, const void *data, uint64_t count, double lo, double hi, uint8_t *out);

// Pieces of a width x height picture of at most max x max pixels each, row
// by row from the first.
struct Tile {
  uint64_t x, y, w, h;
};
std::vector<Tile> Tiles(uint64_t width, uint64_t height, uint64_t max);

// A position text: "z" or "x,y,z" in the image's own indices (first index
// low[i]). For an image of fewer than 3 dimensions z must be the first (and
// only) section. Fills section (0-based) and, for "x,y,z", the 0-based centre.
struct Position {
  uint64_t section = 0;
  bool has_centre = false;
  uint64_t x = 0, y = 0;
};
bool ParsePosition(const char *text, uint64_t dim, const uint64_t *size, const int64_t *low, Position &out);

// The value of one element as the status line shows it.
std::string ValueText(TypeCode type, const void *element);

}  // namespace y7::gtk
