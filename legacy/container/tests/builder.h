// Test-side writer of small legacy containers, and an opened container over a
// temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "y7old/format.h"
#include "y7old/state.h"

namespace y7::oldtest {

// Little-endian field writers on a byte vector.
void PutU32(std::vector<uint8_t> &b, uint64_t at, uint32_t v);
void PutU64(std::vector<uint8_t> &b, uint64_t at, uint64_t v);
uint32_t GetU32(const std::vector<uint8_t> &b, uint64_t at);
uint64_t GetU64(const std::vector<uint8_t> &b, uint64_t at);

struct Object {
  std::string name;
  int32_t type = 0;
  uint32_t elemsize = 1;
  uint32_t metasize = 0;
  std::vector<uint8_t> data;
};

// A Box object of dim-coordinate positions for reference ref.
Object Box(const std::string &name, uint32_t ref, uint32_t dim, const std::vector<int32_t> &coords);

// Builds a container: header, then the heap with word 1 = 3 and one used
// chunk per object in this order: the string table, the directory (slot 0
// for the string table, then one per object), the objects; then an optional
// free chunk. Every object's chunk has exactly the words its data needs.
class Builder {
 public:
  Builder(uint8_t offsize = 8, uint8_t hdrsize = 64) : offsize_(offsize), hdrsize_(hdrsize) {}
  Builder &Add(Object o) {
    objects_.push_back(std::move(o));
    return *this;
  }
  Builder &FreeTail(uint32_t words) {
    free_words_ = words;
    return *this;
  }
  // A string-table entry that names no object (the name of an image).
  Builder &Name(std::string name) {
    names_.push_back(std::move(name));
    return *this;
  }
  Builder &DirSpare(uint32_t slots) {
    spare_slots_ = slots;
    return *this;
  }
  std::vector<uint8_t> Build();

  // Positions in the last built file.
  uint64_t heap() const { return hdrsize_; }                // file offset of word 0
  uint64_t slot(uint32_t i) const { return dir_file_ + i * Y7DirSlotSize(offsize_); }  // file offset of slot i
  uint64_t dir_offset() const { return dir_offset_; }       // heap-relative
  uint64_t strtab_file() const { return strtab_file_; }     // file offset of the string table
  uint32_t name_id(const std::string &name) const;
  uint32_t words() const { return words_; }
  uint32_t free_head() const { return free_head_; }
  uint64_t slot_size() const { return Y7DirSlotSize(offsize_); }
  uint8_t offsize() const { return offsize_; }

 private:
  uint8_t offsize_, hdrsize_;
  std::vector<Object> objects_;
  std::vector<std::string> names_;
  uint32_t free_words_ = 0, spare_slots_ = 0;
  uint64_t dir_file_ = 0, dir_offset_ = 0, strtab_file_ = 0;
  std::vector<std::pair<std::string, uint32_t>> ids_;
  uint32_t words_ = 0, free_head_ = 0;
};

// The container in a temporary file, opened read-write with its structure
// read; status and detail hold the outcome of the read.
class Opened {
 public:
  explicit Opened(const std::vector<uint8_t> &bytes);
  ~Opened();
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  Y7State *state() { return &s_; }
  int status() const { return status_; }
  const char *detail() const { return detail_; }
  std::vector<uint8_t> Bytes() const;  // the file as it is now
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
  Y7State s_{};
  int status_ = 0;
  const char *detail_ = nullptr;
};

// The registered message of code, as the error stack reports it.
std::string Message(uint32_t code);
// Registers the container's error tables once per process.
void RegisterTables();

}  // namespace y7::oldtest
