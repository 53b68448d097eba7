// Fuzz target: a legacy container file as input. The file is opened, every
// directory slot is read with its name and, for typed objects, its meta header
// and elements; then a name, an object and a file-reference object are added
// and the object grown and removed, so that the allocator works on the heap
// as it was read. Every transformation and class list is walked with records
// written back, against four references that are not open. Nothing may read
// or write outside the file or loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "y7/exception.h"
#include "y7/io.h"
#include "y7old/format.h"
#include "y7old/memman.h"
#include "y7old/object.h"
#include "y7old/state.h"
#include "y7old/walk.h"

namespace {

std::string &Path() {
  static std::string path = "/tmp/y7fuzz-container-" + std::to_string(getpid()) + ".y7";
  // Registered once the name is built, so that it runs before the name is
  // destroyed at exit (one registered while it was built ran after).
  static const bool removed_at_exit = std::atexit([] { unlink(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

bool WriteInput(const uint8_t *data, size_t size) {
  int fd = open(Path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

volatile uint64_t sink;

void Touch(const uint8_t *p, uint64_t n) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += p[i];
  sink = sum;
}

void WalkObject(Y7State *s, uint32_t index, int32_t type) {
  Y7MetaPack pack = type == Y7TypeBox ? Y7BoxMetaPack : type == Y7TypeCoo ? Y7CooMetaPack : Y7ClsMetaPack;
  Y7MetaUnpack unpack = type == Y7TypeBox ? Y7BoxMetaUnpack : type == Y7TypeCoo ? Y7CooMetaUnpack : Y7ClsMetaUnpack;
  uint32_t count = 0, st = 0;
  Y7DataObject *o = Y7ObjOpenIndex(index, type, &s->dir, &s->strtab, pack, unpack, &count, &st);
  if (o == nullptr) return;
  uint32_t meta[3] = {};
  Y7ObjMetaRead(o, meta);
  if (auto *e = static_cast<const uint8_t *>(Y7ObjMapElems(o, 0, count, &st))) {
    Touch(e, uint64_t{count} * o->entry.elemsize);
    // Records are decoded only where the element size is the record size.
    if (type == Y7TypeCoo && meta[0] >= 1 && meta[0] <= 3 && o->entry.elemsize == Y7CooRecordSize(meta[0])) {
      for (uint32_t i = 0; i < std::min<uint32_t>(count, 64); ++i) {
        Y7CooRecord r;
        Y7CooRecordDecode(&meta[0], e + uint64_t{i} * o->entry.elemsize, &r);
        sink = r.box + r.pos;
        uint32_t bst = 0, bcount = 0;
        if (Y7DataObject *box = Y7ObjOpenIndex(r.box, Y7TypeBox, &s->dir, &s->strtab, Y7BoxMetaPack,
                                               Y7BoxMetaUnpack, &bcount, &bst)) {
          if (r.pos < bcount) {
            if (auto *p = static_cast<const uint8_t *>(Y7ObjMapElems(box, r.pos, 1, &bst))) {
              Touch(p, box->entry.elemsize);
            }
          }
          Y7ObjClose(box);
        }
      }
    }
  }
  Y7ObjClose(o);
}

int Select(void *, const char *box, const char *image, uint64_t ref) {
  sink = static_cast<uint64_t>(box[0]) + static_cast<uint64_t>(image[0]) + ref;
  return 0;
}

int Apply(void *, ArrayDescr *, uint32_t dim, const int64_t pos[3], double *A, double *b, Y7WalkOut *out) {
  for (uint32_t k = 0; k < dim; ++k) b[k] += static_cast<double>(pos[k]);
  A[0] = -A[0];
  out->changed = true;
  return 0;
}

void WalkRecords(Y7State *s, const Y7DirEntry &e) {
  const Y7OpenRef refs[4] = {};
  if (e.type == Y7TypeCoo)
    Y7CooWalkAll(&s->dir, &s->strtab, e.nameid, refs, 4, nullptr, Select, Apply, nullptr, Y7WalkWrite);
  if (e.type == Y7TypeCls)
    Y7ClsWalkAll(&s->dir, &s->strtab, e.nameid, refs, 4, nullptr, Select, Apply, nullptr, 0);
}

void Walk(Y7State *s) {
  const uint64_t slots = s->dir.size / Y7DirSlotSize(s->header.offsize);
  for (uint32_t i = 0; i < std::min<uint64_t>(slots, 256); ++i) {
    Y7DirEntry e;
    if (Y7DirGetIndex(&s->dir, i, &e) != 0) break;
    const char *name = nullptr;
    if (Y7StrAt(&s->strtab, e.nameid, &name) == 0) Touch(reinterpret_cast<const uint8_t *>(name), 1);
    if (e.type == Y7TypeBox || e.type == Y7TypeCoo || e.type == Y7TypeCls) {
      WalkObject(s, i, e.type);
      WalkRecords(s, e);
    }
  }
  uint32_t st = 0;
  const uint64_t refs = s->ref.size / Y7RefEntrySize;
  for (uint64_t i = 0; i < std::min<uint64_t>(refs, 64); ++i) {
    if (auto *p = static_cast<const uint8_t *>(Y7ViewMap(&s->ref, i * Y7RefEntrySize, Y7RefEntrySize, &st))) {
      Y7RefEntry r;
      Y7RefEntryDecode(p, &r);
      sink = r.nameid;
    }
  }
}

void Change(Y7State *s) {
  uint32_t id = 0, st = 0;
  if (Y7StrIntern(&s->strtab, "fuzz-object", &id) != 0) return;
  const Y7DirEntry prepared{id, Y7TypeCls, 8, 8, 0, 0, 0};
  Y7DataObject *o = Y7ObjCreate(&prepared, &s->dir, &s->strtab, Y7ClsMetaPack, Y7ClsMetaUnpack, 3, &st);
  if (o != nullptr) {
    const uint32_t meta[2] = {1, 2};
    Y7ObjMetaWrite(o, meta);
    Y7ObjResizeCount(o, 40);
    if (auto *p = static_cast<uint8_t *>(Y7ObjMapElems(o, 0, 40, &st))) std::fill(p, p + 320, uint8_t{0x5a});
    Y7ObjDestroyClose(o);
  }
  if (s->ref.size == 0) {
    Y7ObjectInit(&s->ref, Y7RefEntrySize, &Y7RefFn, &s->top);
  } else {
    s->ref.methods->resize(&s->ref, s->ref.size + Y7RefEntrySize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20) || !WriteInput(data, size)) return 0;
  FileioParam p{FileioModeRead | FileioModeWrite, nullptr};
  Y7State s{};
  s.file = FileioOpen(Path().c_str(), &p);
  if (s.file == nullptr) {
    ExceptionClear();
    return 0;
  }
  const char *detail = nullptr;
  if (Y7FileReadStructure(&s, &detail) == 0) {
    Walk(&s);
    Change(&s);
    Walk(&s);
  }
  FileioClose(s.file);
  ExceptionClear();
  return 0;
}
