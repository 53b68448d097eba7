// Shared pieces of the CCP4/MRC tests: start-up of the image I/O library (it
// loads the plug-in from its default directory), an independent header
// writer, and typed test data.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/io.h"

namespace y7::ccp4test {

// Runs the core's start-up once with the image I/O modules, so that the
// plug-in's formats are registered.
class CoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// The plug-in's exported function of that name (the plug-in is already
// loaded by the image I/O library).
void *PluginSymbol(const char *name);

// A header built byte by byte in the given byte order, without the plug-in.
class HeaderBytes {
 public:
  explicit HeaderBytes(bool big) : big_(big) {}
  void Int(int word, int64_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes_[word * 4 + (big_ ? 3 - i : i)] = static_cast<unsigned char>(u >> (8 * i));
  }
  void Real(int word, float v) { Int(word, std::bit_cast<uint32_t>(v)); }
  void Raw(size_t offset, std::string_view text) { std::memcpy(bytes_.data() + offset, text.data(), text.size()); }
  const std::array<unsigned char, 1024> &bytes() const { return bytes_; }
  std::string str() const { return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()}; }

  // A plausible complete file header: sizes, MODE, cell from the sizes, axes 1 2 3.
  static HeaderBytes Map(bool big, bool ccp4, int mode, int32_t nc, int32_t nr, int32_t ns, int32_t nx);

 private:
  bool big_;
  std::array<unsigned char, 1024> bytes_{};
};

// Reads a 32-bit word of a header image in the given byte order.
uint32_t Word(std::string_view file, int word, bool big);

// Element values of a type: element i of an image (complex: two parts).
std::vector<unsigned char> Pattern(uint32_t type, uint64_t count);

// Top error code, cleared from the stack.
uint32_t PopAll();

inline constexpr bool kHostBig = std::endian::native == std::endian::big;

// Creates a file of the named format; big asks for a big-endian file.
Imageio *Create(const std::filesystem::path &p, const ImageMeta &meta, const char *format, bool big,
                uint32_t capability = 0);

// Open read-only with a capability word; NULL on failure.
Imageio *Open(const std::filesystem::path &p, ImageMeta *meta, uint32_t capability = 0, const char *format = nullptr);

}  // namespace y7::ccp4test
