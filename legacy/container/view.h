// A mapped byte range of a storage object, handed back when it goes out of
// scope, and the extent check of objects read from the file. Private to the
// library.
#pragma once

#include <cstdint>

#include "y7old/format.h"
#include "y7old/object.h"

namespace y7::old {

// A heap-relative extent of an object read from the file: it must lie inside
// the heap, behind word 0.
inline bool ExtentInHeap(uint64_t offset, uint64_t size, uint64_t heap) {
  return offset >= 4 && offset <= heap && size <= heap - offset;
}

// The name of one of the file's own entries: an id outside the string table
// is damage to the file, not a caller's wrong argument.
inline int OwnName(Y7Object *table, uint32_t id, const char **text) {
  if (id >= table->size) return E_Y7OLD_STRUCT;
  return Y7StrAt(table, id, text);
}

class View {
 public:
  View(Y7Object *obj, uint64_t off, uint64_t len) : obj_(obj) {
    uint32_t st = 0;
    p_ = static_cast<uint8_t *>(obj->methods->map(obj, off, len, &st));
    status_ = p_ != nullptr ? 0 : (st != 0 ? static_cast<int>(st) : E_Y7OLD);
  }
  ~View() { Release(); }
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  int status() const { return status_; }
  uint8_t *data() const { return p_; }
  int Release() {
    if (p_ == nullptr) return 0;
    uint8_t *p = p_;
    p_ = nullptr;
    return obj_->methods->unmap(obj_, p);
  }

 private:
  Y7Object *obj_;
  uint8_t *p_ = nullptr;
  int status_ = 0;
};

}  // namespace y7::old
