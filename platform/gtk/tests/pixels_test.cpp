/*
 * Runs the display's pixel functions over tables of small inputs with hand-computed results, then
 * checks how the window calls refuse bad arguments. Typed values are packed into raw bytes by one
 * helper, because the functions under test take a type code and an untyped pointer; dividing the
 * byte count by TypeSize gives the element count back. The first group of tests needs no setup.
 * The second shares a fixture that removes DISPLAY and initialises the modules, and it clears the
 * exception record between steps so that a code read back belongs to the call just made.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "pixels.h"
#include "y7/core.h"
#include "y7/guigtk.h"

namespace {

using namespace y7::gtk;

// Copies the values' memory as it stands, so the bytes are in host order. A complex element is
// written as two neighbouring values: six floats make 24 bytes, which is three complex32 elements.
template <class T>
std::vector<uint8_t> Bytes(std::initializer_list<T> v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GuigtkPixels, DisplayableTypes) {
  for (TypeCode t : {TypeUint8, TypeUint16, TypeUint32, TypeUint64, TypeInt8, TypeInt16, TypeInt32, TypeInt64,
                     TypeReal32, TypeReal64, TypeImag32, TypeImag64, TypeCmplx32, TypeCmplx64, TypeRGB8}) {
    EXPECT_TRUE(Displayable(t)) << std::hex << t;
  }
  // 0x501002 serves again below as the unknown type that the display call must refuse.
  for (TypeCode t : {0u, 0x501002u, 0xd02004u, 0xffffffffu}) EXPECT_FALSE(Displayable(t)) << std::hex << t;
}

TEST(GuigtkPixels, ValueRange) {
  struct Case {
    const char *what;
    TypeCode type;
    std::vector<uint8_t> data;
    double lo, hi;
  };
  // The expected limits are exact in a double, so plain equality works; INT64_MIN is -2^63. The
  // moduli are whole numbers too: (3, 4) gives 5, (0, 0) gives 0 and (-6, 8) gives 10, hence the
  // range 0 to 10. "NaN first" catches a scan that starts from the first element, since
  // comparisons with NaN are false and it would stay as the limit.
  const Case cases[] = {
      {"real32 with NaN", TypeReal32, Bytes<float>({3, kNaN, -2, 7}), -2, 7},
      {"NaN first", TypeReal32, Bytes<float>({kNaN, 4, 1}), 1, 4},
      {"only NaN", TypeReal32, Bytes<float>({kNaN, kNaN}), 0, 0},
      {"uint16", TypeUint16, Bytes<uint16_t>({5, 1, 65535}), 1, 65535},
      {"int8", TypeInt8, Bytes<int8_t>({0, -128, 127}), -128, 127},
      {"int64", TypeInt64, Bytes<int64_t>({-5, INT64_MIN, 3}), -9223372036854775808.0, 3},
      {"imag64", TypeImag64, Bytes<double>({-1.5, 2.25}), -1.5, 2.25},
      {"complex32 modulus", TypeCmplx32, Bytes<float>({3, 4, 0, 0, -6, 8}), 0, 10},
      {"complex64 modulus", TypeCmplx64, Bytes<double>({0, -2, 1, 0}), 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t n = c.data.size() / TypeSize(c.type);
    const Range r = ValueRange(c.type, c.data.data(), n);
    EXPECT_EQ(r.lo, c.lo);
    EXPECT_EQ(r.hi, c.hi);
  }
}

TEST(GuigtkPixels, GreyLevels) {
  struct Case {
    const char *what;
    TypeCode type;
    std::vector<uint8_t> data;
    double lo, hi;
    std::vector<uint8_t> grey;
  };
  // A level is (v - lo) * 255 / (hi - lo), rounded. For 64 to 192, 65 gives 1.99 and so 2, 100
  // gives 71.7 and so 72, and 191 gives 253.01 and so 253. Halves go up: 2 in 0 to 4 is 127.5 and
  // becomes 128. In the empty range 2 to 2 the value 2 is 0, so the test against lo has to win
  // over the one against hi.
  const Case cases[] = {
      {"identity", TypeReal32, Bytes<float>({0, 1, 128, 254, 255}), 0, 255, {0, 1, 128, 254, 255}},
      {"clamped", TypeReal32, Bytes<float>({-1e30f, 63, 64, 192, 193, 1e30f}), 64, 192, {0, 0, 0, 255, 255, 255}},
      {"scaled", TypeReal32, Bytes<float>({65, 100, 191}), 64, 192, {2, 72, 253}},
      {"not a number", TypeReal32, Bytes<float>({kNaN, 10}), 0, 10, {0, 255}},
      {"rounding", TypeUint8, Bytes<uint8_t>({0, 1, 2, 3, 4}), 0, 4, {0, 64, 128, 191, 255}},
      {"empty range", TypeReal64, Bytes<double>({1, 2, 3}), 2, 2, {0, 0, 255}},
      {"int16", TypeInt16, Bytes<int16_t>({-32768, -100, 0, 50, 32767}), -100, 100, {0, 0, 128, 191, 255}},
      {"uint64", TypeUint64, Bytes<uint64_t>({0, UINT64_MAX}), 0, 18446744073709551615.0, {0, 255}},
      {"complex64", TypeCmplx64, Bytes<double>({0.6, 0.8, 3, 4, 0, 0}), 0, 5, {51, 255, 0}},
      {"imag32", TypeImag32, Bytes<float>({-2, 0, 2}), -2, 2, {0, 128, 255}},
      {"rgb8 copied", TypeRGB8, Bytes<uint8_t>({1, 2, 3, 250, 251, 252}), 0, 1, {1, 2, 3, 250, 251, 252}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t n = c.data.size() / TypeSize(c.type);
    // 77 is in none of the expected lists, so an output byte left unwritten shows up as a
    // difference. The size comes from the expected list because rgb8 writes three bytes per
    // element.
    std::vector<uint8_t> out(c.grey.size(), 77);
    ToGrey(c.type, c.data.data(), n, c.lo, c.hi, out.data());
    EXPECT_EQ(out, c.grey);
  }
}

TEST(GuigtkPixels, Tiles) {
  struct Case {
    uint64_t w, h, max;
    size_t count;
  };
  // The count is the rounded-up quotient per axis, multiplied: 5 x 3 with max 2 gives 3 columns
  // and 2 rows, so 6. A max of 0 must give an empty list.
  const Case cases[] = {
      {5, 3, 2, 6}, {4096, 4096, 16384, 1}, {16385, 1, 16384, 2}, {8192, 8192, 4096, 4}, {1, 1, 64, 1}, {10, 10, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.max);
    const auto tiles = Tiles(c.w, c.h, c.max);
    ASSERT_EQ(tiles.size(), c.count);
    if (c.count == 0) continue;
    // Every pixel lies in exactly one tile, and no tile is too large.
    const bool small = c.w * c.h <= 100000;
    // A counter per pixel is kept for pictures up to 100000 pixels; for larger ones the tile areas
    // are summed instead, which avoids millions of counters.
    std::vector<int> cover(small ? c.w * c.h : 0, 0);
    for (const Tile &t : tiles) {
      EXPECT_LE(t.w, c.max);
      EXPECT_LE(t.h, c.max);
      // These two bounds must stop the test on failure, because the loop below uses the tile's
      // coordinates as indices into cover.
      ASSERT_LE(t.x + t.w, c.w);
      ASSERT_LE(t.y + t.h, c.h);
      if (!small) continue;
      for (uint64_t y = t.y; y < t.y + t.h; ++y)
        for (uint64_t x = t.x; x < t.x + t.w; ++x) ++cover[y * c.w + x];
    }
    if (small) {
      for (int k : cover) ASSERT_EQ(k, 1);
    } else {
      uint64_t area = 0;
      for (const Tile &t : tiles) area += t.w * t.h;
      EXPECT_EQ(area, c.w * c.h);
    }
  }
}

TEST(GuigtkPixels, Positions) {
  const uint64_t size3[3] = {4, 5, 6}, size2[2] = {4, 5};
  // First indices per axis, subtracted from the text's numbers: "11,22,2" means x = 11 - 10 = 1, y
  // = 22 - 20 = 2 and section 2 + 3 = 5. "9,20,0" fails because 9 lies below the first x index.
  // Cases with a null low count from 0.
  const int64_t shifted[3] = {10, 20, -3};
  struct Case {
    const char *text;
    uint64_t dim;
    const uint64_t *size;
    const int64_t *low;
    bool ok;
    uint64_t section, x, y;
    bool centre;
  };
  const Case cases[] = {
      {"2", 3, size3, nullptr, true, 2, 0, 0, false},
      {"5", 3, size3, nullptr, true, 5, 0, 0, false},
      {"6", 3, size3, nullptr, false, 0, 0, 0, false},
      {"-1", 3, size3, nullptr, false, 0, 0, 0, false},
      {"1,2,3", 3, size3, nullptr, true, 3, 1, 2, true},
      {"3,4,5", 3, size3, nullptr, true, 5, 3, 4, true},
      {"4,0,0", 3, size3, nullptr, false, 0, 0, 0, false},
      {"0,5,0", 3, size3, nullptr, false, 0, 0, 0, false},
      {"1,2", 3, size3, nullptr, false, 0, 0, 0, false},
      {"1,2,3,4", 3, size3, nullptr, false, 0, 0, 0, false},
      {"3,", 3, size3, nullptr, false, 0, 0, 0, false},
      {"a", 3, size3, nullptr, false, 0, 0, 0, false},
      {"", 3, size3, nullptr, false, 0, 0, 0, false},
      {" 2", 3, size3, nullptr, false, 0, 0, 0, false},
      {"-3", 3, size3, shifted, true, 0, 0, 0, false},
      {"11,22,2", 3, size3, shifted, true, 5, 1, 2, true},
      {"0", 3, size3, shifted, true, 3, 0, 0, false},
      {"9,20,0", 3, size3, shifted, false, 0, 0, 0, false},
      {"0", 2, size2, nullptr, true, 0, 0, 0, false},
      {"1", 2, size2, nullptr, false, 0, 0, 0, false},
      {"1,2,0", 2, size2, nullptr, true, 0, 1, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Position p;
    // 99 is beyond every section used here, so it reveals a refused text that still wrote to the
    // result.
    p.section = 99;
    ASSERT_EQ(ParsePosition(c.text, c.dim, c.size, c.low, p), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.section, 99u);   // untouched
      continue;
    }
    EXPECT_EQ(p.section, c.section);
    EXPECT_EQ(p.has_centre, c.centre);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

TEST(GuigtkPixels, ValueTexts) {
  struct Case {
    TypeCode type;
    std::vector<uint8_t> element;
    const char *text;
  };
  // Reals show six significant digits, so -0.1234567 ends in 57 after rounding. The 64-bit
  // extremes must appear in full, which a detour through double would not allow. Complex values
  // show both parts, not the modulus.
  const Case cases[] = {
      {TypeReal32, Bytes<float>({1.5f}), "1.5"},
      {TypeReal64, Bytes<double>({1e300}), "1e+300"},
      {TypeReal64, Bytes<double>({-0.1234567}), "-0.123457"},
      {TypeInt16, Bytes<int16_t>({-7}), "-7"},
      {TypeUint64, Bytes<uint64_t>({UINT64_MAX}), "18446744073709551615"},
      {TypeInt64, Bytes<int64_t>({INT64_MIN}), "-9223372036854775808"},
      {TypeCmplx32, Bytes<float>({1, -2}), "1 -2"},
      {TypeImag32, Bytes<float>({2.5f}), "2.5"},
      {TypeRGB8, Bytes<uint8_t>({1, 2, 3}), "1 2 3"},
  };
  for (const Case &c : cases) EXPECT_EQ(ValueText(c.type, c.element.data()), c.text);
  // A host's decimal-comma locale does not change the texts.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    for (const Case &c : cases) EXPECT_EQ(ValueText(c.type, c.element.data()), c.text);
    // The locale belongs to the whole process, so it is put back for the tests that follow. Where
    // de_DE.UTF-8 is not installed, setlocale returns null and this block is skipped.
    std::setlocale(LC_ALL, "C");
  }
}

TEST(GuigtkPixels, Buffers) {
  // The sizes cover empty, tiny, just under 4 kB, exactly 2 MB, and a length that is no multiple
  // of a page.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{2} << 20, (uint64_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    Buffer b(size);
    ASSERT_TRUE(b);
    ASSERT_EQ(b.size(), size);
    // An empty buffer counts as valid although it may hold no memory, so there is no byte to test.
    if (size == 0) continue;
    // Large buffers start on a 2 MB boundary; every byte is usable.
    if (size >= (uint64_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (2u << 20), 0u);
    }
    std::memset(b.data(), 0xa5, size);
    EXPECT_EQ(b.data()[size - 1], 0xa5);
    Buffer moved(std::move(b));
    EXPECT_EQ(moved.size(), size);
    EXPECT_EQ(moved.data()[0], 0xa5);
    // The source must give up its memory on a move; otherwise two destructors would release the
    // same block.
    EXPECT_EQ(b.size(), 0u);
    Buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data()[size / 2], 0xa5);
  }
}

// Everything below runs without a display.
class GuigtkNoDisplay : public testing::Test {
 protected:
  // DISPLAY goes before the modules are initialised, and it is not restored afterwards. The final
  // clear drops any code left from before the test body.
  void SetUp() override {
    unsetenv("DISPLAY");
    BaseModule.init(nullptr);
    GuigtkModule.init(nullptr);
    GuigtkDisplayModule.init(nullptr);
    ExceptionClear();
  }
  void TearDown() override { ExceptionClear(); }
};

TEST_F(GuigtkNoDisplay, InitReportsTheMissingDisplay) {
  EXPECT_EQ(GuigtkInit(), static_cast<int>(E_GUIGTK_DISPLAY));
  EXPECT_EQ(ExceptionGet(1), static_cast<uint32_t>(E_GUIGTK_DISPLAY));
  // A drawing area that does not exist is not ready, and that is not an error.
  ExceptionClear();
  EXPECT_EQ(GuigtkAreaBegin(nullptr), static_cast<int>(E_GUIGTK_NOTREADY));
  EXPECT_EQ(ExceptionGet(1), 0u);
}

TEST_F(GuigtkNoDisplay, DisplayArgumentsAreCheckedFirst) {
  uint64_t size3[3] = {4, 3, 2}, zero[2] = {4, 0};
  // (2^63 - 1) * 4 is about 2^65, so the element count does not fit in 64 bits.
  uint64_t huge[2] = {UINT64_MAX / 2, 4};
  // 24 values are exactly the 4 x 3 x 2 elements of the valid description.
  const std::vector<float> data(24, 1.0f);
  const DisplayParam good{1.0, DBL_MAX, 0, 4, 0, nullptr};
  DisplayParam old = good;
  old.word = 3;
  ImageMeta m3{3, size3, nullptr, TypeReal32, 0};
  // size3 has three entries, so a dimension of 4 must be refused before a fourth size is read.
  ImageMeta m4{4, size3, nullptr, TypeReal32, 0};
  ImageMeta m0{0, size3, nullptr, TypeReal32, 0};
  ImageMeta mz{2, zero, nullptr, TypeReal32, 0};
  ImageMeta mh{2, huge, nullptr, TypeReal32, 0};
  ImageMeta mt{3, size3, nullptr, 0x501002, 0};
  struct Case {
    const char *what;
    const ImageMeta *meta;
    const DisplayParam *p;
    const void *data;
    const char *pos;
    uint64_t reserved;
    uint32_t code;
  };
  // Each case but the last breaks one thing. With no display present, a check made too late would
  // answer E_GUIGTK_DISPLAY instead of its own code. Section "2" is outside because two sections
  // are numbered 0 and 1, while "1" is the last valid one.
  const Case cases[] = {
      {"no parameters", &m3, nullptr, data.data(), nullptr, 0, E_CORE_ARG},
      {"other record version", &m3, &old, data.data(), nullptr, 0, E_CORE_ARG},
      {"no description", nullptr, &good, data.data(), nullptr, 0, E_CORE_ARG},
      {"no data", &m3, &good, nullptr, nullptr, 0, E_CORE_ARG},
      {"reserved word", &m3, &good, data.data(), nullptr, 1, E_CORE_ARG},
      {"4 dimensions", &m4, &good, data.data(), nullptr, 0, E_GUIGTKDISPLAY_DIM},
      {"no dimension", &m0, &good, data.data(), nullptr, 0, E_GUIGTKDISPLAY_DIM},
      {"empty", &mz, &good, data.data(), nullptr, 0, E_GUIGTKDISPLAY_DIM},
      {"overflow", &mh, &good, data.data(), nullptr, 0, E_CORE_OVERFLOW},
      {"unknown type", &mt, &good, data.data(), nullptr, 0, E_GUIGTKDISPLAY_TYPE},
      {"section outside", &m3, &good, data.data(), "2", 0, E_GUIGTKDISPLAY_POS},
      {"position text", &m3, &good, data.data(), "1;1;1", 0, E_GUIGTKDISPLAY_POS},
      // Everything is right: only the display is missing.
      {"no display", &m3, &good, data.data(), "1", 0, E_GUIGTK_DISPLAY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a code left by the previous case could satisfy the check of ExceptionGet, as
    // several neighbouring cases expect the same one.
    ExceptionClear();
    EXPECT_EQ(GuigtkDisplayCreate("t", c.meta, c.p, c.data, c.pos, c.reserved), static_cast<int>(c.code));
    EXPECT_EQ(ExceptionGet(1), c.code);
  }
  ExceptionClear();
  // The parameter record is valid and the other arguments are null, so the argument error must
  // again come ahead of the missing display.
  EXPECT_EQ(GuigtkDisplayCreateFile(nullptr, nullptr, nullptr, &good), static_cast<int>(E_CORE_ARG));
}

}  // namespace
