// Test side of the image hooks: small image files in the native format,
// hooks over the image I/O library that count their calls, and writers of
// reference, transformation and class objects.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder.h"
#include "y7/testsupport.h"
#include "y7old/container.h"

namespace y7::oldtest {

struct HookCalls {
  int opens = 0, closes = 0, destroys = 0, maps = 0, unmaps = 0, reports = 0;
  std::vector<std::string> opened;  // names as the library asked for them
};
HookCalls &Calls();
// Fills the eight hooks the library calls.
void InstallHooks();

// A real32 w x h image in the native format with values from seed.
void WriteImage(const std::filesystem::path &path, uint64_t w, uint64_t h, unsigned seed);
// Times and checksum that the image I/O library reports for the image now.
Y7RefEntry Current(const std::filesystem::path &path, uint32_t nameid);
// The legacy checksum form of a file: 0x01, '0', then the XOR of its first
// min(length / 48, 90) blocks of 48 bytes (46 bytes of it).
std::array<uint8_t, 48> LegacyForm(const std::filesystem::path &path);

Object RefObject(const std::vector<Y7RefEntry> &entries);
struct Record {
  uint32_t box, pos;
  std::vector<double> A, b;
  double score = Y7_SCORE_UNDEFINED;
};
Object CooObject(const std::string &name, uint32_t dim, const std::vector<Record> &records);
Object ClsObject(const std::string &name, uint32_t coo, uint32_t classes,
                 const std::vector<std::pair<uint32_t, uint32_t>> &elems);

struct Error {
  uint32_t code;
  std::string message;
};
// Every pending entry of the core's stack, oldest first.
std::vector<Error> TakeErrors();

// A temporary directory that is the search path, the hooks installed and
// empty stacks.
class WithImages : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path Path(const std::string &name) const { return dir_ / name; }
  // Writes the container and returns its path.
  std::string Container(const std::vector<uint8_t> &bytes, const std::string &name = "c.y7") const;

  y7::test::TempDir dir_;
};

}  // namespace y7::oldtest
