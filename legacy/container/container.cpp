// Opening and closing containers, the state record, the library's memory
// functions, the image hooks and the three modules that only register their
// error tables.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "y7/types.h"
#include "y7old/container.h"

namespace {

constexpr ExceptionRow kListio[] = {
    {"E_LISTIO", "internal error (listio)"},
    {"E_LISTIO_LIST", "data type is not a list"},
    {"E_LISTIO_TYPE", "unsupported list data type"},
    {"E_LISTIO_DATA", "insufficient number of data items"},
};
constexpr ExceptionRow kList[] = {
    {"E_LIST", "internal error (list)"},
    {"E_LIST_OP", "invalid list operation"},
    {"E_LIST_ADDR", "list element out of bounds"},
};
constexpr ExceptionRow kObject[] = {
    {"E_OBJECT", "internal error (object)"},
    {"E_OBJECT_OP", "invalid operation"},
};

// N is deduced from the table, so adding a row also widens the range of codes passed on; the rows
// must stay in the order of their codes.
template <size_t N>
int Register(const ExceptionRow (&rows)[N], uint32_t first) {
  return static_cast<int>(ExceptionRegister(rows, first, first + static_cast<uint32_t>(N)));
}

// The search path for containers and their images.
const char *SearchPath() {
  // Y7FILEPATH wins whenever it is set, even if empty; the result is null when neither variable
  // exists.
  const char *p = std::getenv("Y7FILEPATH");
  return p ? p : std::getenv("opt_filepath");
}

bool Valid(const Y7State *s) { return s && s->self == s && s->open; }

}  // namespace

extern "C" {

// The hooks start as null, and calling one before it has been assigned would go through a null
// pointer.
int (*Y7OldImageOpenRO)(const char *, void **, ArrayDescr **) = nullptr;
int (*Y7OldImageOpenRW)(const char *, void **, ArrayDescr **) = nullptr;
int (*Y7OldImageInfo)(void *, uint64_t *, uint64_t *, uint8_t[64], void **) = nullptr;
int (*Y7OldImageClose)(void *) = nullptr;
int (*Y7OldArrayDestroy)(ArrayDescr *) = nullptr;
int (*Y7OldImageMap)(void *, ArrayDescr *) = nullptr;
int (*Y7OldImageUnmap)(void *) = nullptr;
void (*Y7OldErrorReport)(void) = nullptr;
int (*Y7OldIoOpen)(const char *, void **, void **, uint64_t *, uint64_t[], int64_t[], uint32_t *, uint32_t *,
                   bool) = nullptr;
int (*Y7OldIoCreate)(const char *, void **, void **, uint64_t, const uint64_t[], const int64_t[], uint32_t, uint32_t,
                     const char *) = nullptr;
int (*Y7OldIoAddr)(void *, ArrayDescr *) = nullptr;
int (*Y7OldIoResize)(void *, uint64_t) = nullptr;
int (*Y7OldIoRead)(void *, uint64_t, void *, uint64_t) = nullptr;
int (*Y7OldIoWrite)(void *, uint64_t, const void *, uint64_t) = nullptr;
int (*Y7OldIoDelete)(void *) = nullptr;
int (*Y7OldImageCreate)(const char *, void **, ArrayDescr *, const char *) = nullptr;
int (*Y7OldImageResize)(void *, uint64_t, ArrayDescr *) = nullptr;
uint64_t (*Y7OldArrayNdim)(const ArrayDescr *) = nullptr;

// Null alone does not mean failure: a request for 0 items returns null with status 0, so callers
// must look at the status.
void *Y7Alloc(uint32_t *status, uint64_t n, uint64_t size) {
  *status = 0;
  if (n == 0) return nullptr;
  uint64_t bytes = 0;
  // A product too large for 64 bits is reported instead of wrapping to a small block.
  if (int st = MulSize(n, size, &bytes)) {
    *status = static_cast<uint32_t>(st);
    return nullptr;
  }
  void *p = std::malloc(bytes);
  if (!p) *status = E_CORE_MEM;
  return p;
}

// Returns null so that a caller can free and clear a pointer in one assignment, as Y7StateFree
// does with refs.
void *Y7Free(void *block) {
  std::free(block);
  return nullptr;
}

// Only grows: from 4 to 3 items the block comes back unchanged. On failure the old block is
// returned, still valid and still the caller's, with the status set. Added items are not
// initialized.
void *Y7Grow(uint32_t *status, void *block, uint64_t oldn, uint64_t size, uint64_t newn) {
  *status = 0;
  if (oldn != 0 && !block) {
    *status = E_CORE_ARG;
    return block;
  }
  if (newn <= oldn) return block;
  void *grown = Y7Alloc(status, newn, size);
  if (!grown) return block;
  // oldn * size cannot overflow, since the larger newn * size has just been checked. With oldn 0
  // the block may be null, so nothing is copied.
  if (oldn != 0) std::memcpy(grown, block, oldn * size);
  std::free(block);
  return grown;
}

// The zeroed record has a null self and open false, so Valid refuses it until Y7OldOpen completes
// it.
Y7State *Y7StateNew(void) { return static_cast<Y7State *>(std::calloc(1, sizeof(Y7State))); }

int Y7StateFree(Y7State *s) {
  if (!s) return E_Y7OLD;
  s->self = nullptr;
  s->refs = static_cast<Y7OpenRef *>(Y7Free(s->refs));
  s->nrefs = 0;
  // The file is only forgotten here, not closed; Y7OldOpen closes it before it frees the state on
  // failure.
  s->file = nullptr;
  std::free(s);
  return 0;
}

Y7State *Y7OldOpen(const char *path, uint32_t flags) {
  Y7State *s = Y7StateNew();
  if (!s) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  // A container is read at offsets and mapped: a FIFO or a terminal would
  // block or fail part-way, so only files that hold data are opened.
  const FileioParam param{FileioModeRead | FileioModeWrite | FileioModeData, SearchPath()};
  s->file = FileioOpen(path, &param);
  if (!s->file) {
    // A more precise code already pending from the file open is kept.
    if (ExceptionGet(1) == 0) ExceptionPush(E_CORE_OPEN);
    Y7StateFree(s);
    return nullptr;
  }
  const char *detail = nullptr;
  bool failed = false;
  // A status fails the open only if ExceptionPush returns non-zero for it; otherwise opening goes
  // on.
  if (int st = Y7FileReadStructure(s, &detail); st != 0 && ExceptionPush(static_cast<uint32_t>(st)) != 0)
    failed = true;
  if (!failed) {
    s->open = true;
    s->writable = (flags & Y7OpenRefsWritable) != 0;
    if (int st = Y7RefOpenAll(&s->ref, &s->dir, &s->strtab, &s->refs, &s->nrefs, s->writable);
        st != 0 && ExceptionPush(static_cast<uint32_t>(st)) != 0)
      failed = true;
  }
  if (failed) {
    // The message gains the detail, if the structure reader gave one, and then the path, such as "
    // detail, path".
    if (detail) {
      ExceptionAppend(" ");
      ExceptionAppend(detail);
    }
    ExceptionAppend(", ");
    ExceptionAppend(path);
    FileioClose(s->file);
    Y7StateFree(s);
    return nullptr;
  }
  // Set last, so the state passes Valid only once the structure and the references have been read.
  s->self = s;
  return s;
}

Y7State *Y7OldOpenRO(const char *path) { return Y7OldOpen(path, Y7OpenRefsReadOnly); }
Y7State *Y7OldOpenRW(const char *path) { return Y7OldOpen(path, Y7OpenRefsReadOnly | Y7OpenRefsWritable); }

int Y7OldClose(Y7State *s) {
  if (!Valid(s)) return E_Y7OLD;
  int refs = 0;
  // Goes from the last reference to the first; with nrefs 3 it visits 2, 1, 0. A failure does not
  // stop the loop, and the last one found is remembered.
  for (uint64_t i = s->nrefs; i-- > 0;)
    if (int st = Y7RefClose(&s->refs[i])) refs = st;
  // Needs the reference array and the open file, so it runs before both are released.
  if (s->writable) Y7RefUpdateAll(&s->ref, &s->strtab, s->refs, s->nrefs);
  // Nothing of the file may be reached any more: the record stays, closed.
  s->refs = static_cast<Y7OpenRef *>(Y7Free(s->refs));
  s->nrefs = 0;
  s->open = false;
  const int st = FileioClose(s->file);
  s->file = nullptr;
  s->maplength = 0;
  // An error from closing the file takes precedence over one from the references.
  return st != 0 ? st : refs;
}

int ListioModuleInit(void *) { return Register(kListio, E_LISTIO); }
int ListModuleInit(void *) { return Register(kList, E_LIST); }
int ObjectModuleInit(void *) { return Register(kObject, E_OBJECT); }

const ModuleDescriptor ListioModule = {"listio", "1.0.319", CoreNotice, "201406222048", ListioModuleInit, nullptr, nullptr};
const ModuleDescriptor ListModule = {"list", "1.0.351", CoreNotice, "201406222048", ListModuleInit, nullptr, nullptr};
const ModuleDescriptor ObjectModule = {"object", "1.0.351", CoreNotice, "201406222048", ObjectModuleInit, nullptr,
                                       nullptr};

}  // extern "C"
