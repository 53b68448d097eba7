// Byte layout of the legacy container file, its encoding primitives and the
// open sequence that checks the header and locates the directory, the string
// table and the file-reference object.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "y7/types.h"
#include "y7old/bytes.h"
#include "y7old/format.h"
#include "y7old/memman.h"
#include "y7old/object.h"
#include "y7old/state.h"
#include "view.h"

using namespace y7::old;

namespace {

// A row carries no number of its own: registration passes only the table and the code range, so a
// row's place gives its code. E_Y7OLD_STRUCT, 0x7f000303, is row 3 counted from 0. A new code has
// to go in at the same place here and in the enum.
constexpr ExceptionRow kErrors[] = {
    {"E_Y7OLD", "internal error (y7old)"},
    {"E_Y7OLD_HDR", "inconsistent file header data"},
    {"E_Y7OLD_HDRIO", "file header i/o error"},
    {"E_Y7OLD_STRUCT", "corrupted file structure"},
    {"E_Y7OLD_SUPPORT", "unsupported feature"},
    {"E_Y7OLD_DIRENT", "directory entry not found"},
    {"E_Y7OLD_DIREXIST", "directory entry already exists"},
    {"E_Y7OLD_REF", "file reference not found"},
    {"E_Y7OLD_REFEXIST", "file reference already exists"},
    {"E_Y7OLD_REFCHK", "data has been modified by another program"},
    {"E_Y7OLD_OBJ", "object not found"},
    {"E_Y7OLD_OBJTYPE", "object type does not match"},
    {"E_Y7OLD_POSDUP", "duplicate position"},
    {"E_Y7OLD_POSNOT", "position not in list"},
    {"E_Y7OLD_POSDIM", "dimension mismatch in position list"},
    {"E_Y7OLD_CLSNUM", "invalid class number"},
    {"E_Y7OLD_IMGIO", "image i/o error"},
    {"E_STRTAB_NOTFOUND", "string not found"},
    {"E_STRTAB_FOUND", "string already exists"},
};
// Compares the count alone, 0x313 - 0x300 = 19 rows; two swapped rows would still compile.
static_assert(std::size(kErrors) == E_Y7OLD_MAXCODE - E_Y7OLD);

constexpr char kMagic[6] = {'y', '7', 'd', 'i', 'm', 0};
// Offset and size of a free directory entry. A slot with 4-byte offsets keeps only the low half,
// so there it reads back as 0xffffffff.
constexpr uint64_t kFreeExtent = 0x7fffffffffffffffu;

// Slot codecs accept only the two widths the header check lets through.
[[noreturn]] void BadOffsetSize() {
  // The slot codecs return void and have no status to hand back, so a wrong width ends the
  // process.
  ExceptionPush(E_Y7OLD);
  std::exit(1);
}


// n little-endian values of the width of T.
template <class T>
const uint8_t *Unpack(uint64_t n, const uint8_t *in, T *out) {
  for (uint64_t i = 0; i < n; ++i, in += sizeof(T)) {
    T v = 0;
    // Assembling byte by byte makes the result independent of host byte order and alignment: 34 12
    // becomes 0x1234. Each byte is widened to T before the shift, which a u64 needs for its shifts
    // up to 56.
    for (size_t b = 0; b < sizeof(T); ++b) v = static_cast<T>(v | T{in[b]} << (8 * b));
    out[i] = v;
  }
  return in;
}

template <class T>
uint8_t *Pack(uint64_t n, const T *in, uint8_t *out) {
  for (uint64_t i = 0; i < n; ++i, out += sizeof(T)) {
    for (size_t b = 0; b < sizeof(T); ++b) out[b] = static_cast<uint8_t>(in[i] >> (8 * b));
  }
  return out;
}

}  // namespace

extern "C" {

const uint8_t *Y7UnpackU16(uint64_t n, const uint8_t *in, uint16_t *out) { return Unpack(n, in, out); }
uint8_t *Y7PackU16(uint64_t n, const uint16_t *in, uint8_t *out) { return Pack(n, in, out); }
const uint8_t *Y7UnpackU32(uint64_t n, const uint8_t *in, uint32_t *out) { return Unpack(n, in, out); }
uint8_t *Y7PackU32(uint64_t n, const uint32_t *in, uint8_t *out) { return Pack(n, in, out); }
const uint8_t *Y7UnpackU64(uint64_t n, const uint8_t *in, uint64_t *out) { return Unpack(n, in, out); }
uint8_t *Y7PackU64(uint64_t n, const uint64_t *in, uint8_t *out) { return Pack(n, in, out); }

// A time value is two words, the high one first: a swap of the halves of a u64.
const uint8_t *Y7UnpackTime(uint64_t n, const uint8_t *in, uint64_t *out) {
  const uint8_t *end = Y7UnpackU64(n, in, out);
  // Stored words 1, 2 arrive from the little-endian read as 0x0000000200000001; the swap gives
  // 0x0000000100000002, with the first word on top.
  for (uint64_t i = 0; i < n; ++i) out[i] = out[i] << 32 | out[i] >> 32;
  return end;
}

uint8_t *Y7PackTime(uint64_t n, const uint64_t *in, uint8_t *out) {
  for (uint64_t i = 0; i < n; ++i) StoreU64(out + 8 * i, in[i] << 32 | in[i] >> 32);
  return out + 8 * n;
}

const uint8_t *Y7UnpackBytes(uint64_t n, const uint8_t *in, uint8_t *out) {
  // With n = 0 the pointers may be null, which memcpy does not permit even for a zero length.
  if (n > 0) std::memcpy(out, in, n);
  return in + n;
}

uint8_t *Y7PackBytes(uint64_t n, const uint8_t *in, uint8_t *out) {
  if (n > 0) std::memcpy(out, in, n);
  return out + n;
}

void Y7HdrInit(Y7Header *h) {
  // Clears the reserved bytes and also the directory extent, which stays 0, 0 until Y7HdrDirSet
  // fills it.
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  std::memcpy(h->version, "000101", 6);
  h->byteorder = 'L';
  h->offsize = 8;
  h->hdrsize = 64;
  uint64_t now = TimeGet();
  Y7PackTime(1, &now, h->time);
}

// The six digits as a number, "000101" giving 101. Any other character gives 0, the same as
// "000000", so Y7HdrCheck can treat 0 as no valid version.
uint32_t Y7HdrVersion(const Y7Header *h) {
  uint32_t v = 0;
  for (char c : h->version) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

int Y7HdrCheck(const Y7Header *h, const char **detail) {
  if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 || Y7HdrVersion(h) == 0) return E_Y7OLD_HDR;
  if (h->offsize != 4 && h->offsize != 8) return E_Y7OLD_HDR;
  // A smaller value would put the heap inside the 64-byte header. The field is one byte, so the
  // heap starts at 255 at the latest.
  if (h->hdrsize < 64) return E_Y7OLD_HDR;
  if (h->byteorder != 'L') {
    if (detail != nullptr) *detail = "(byte order)";
    return E_Y7OLD_SUPPORT;
  }
  // Both halves of the creation time must be nonzero, the high word at time and the low word at
  // time + 4.
  if (LoadU32(h->time) == 0 || LoadU32(h->time + 4) == 0) {
    if (detail != nullptr) *detail = "(time format)";
    return E_Y7OLD_HDR;
  }
  return 0;
}

void Y7HdrDirGet(const Y7Header *h, uint64_t *offset, uint64_t *size) {
  if (offset != nullptr) *offset = LoadU64(h->diroffset);
  if (size != nullptr) *size = LoadU64(h->dirsize);
}

void Y7HdrDirSet(uint64_t offset, uint64_t size, Y7Header *h) {
  StoreU64(h->diroffset, offset);
  StoreU64(h->dirsize, size);
}

void Y7DirEntryDecode(uint64_t s, const uint8_t *in, Y7DirEntry *out) {
  if (s != 4 && s != 8) BadOffsetSize();
  out->nameid = LoadU32(in);
  out->type = static_cast<int32_t>(LoadU32(in + 4));
  out->elemsize = LoadU32(in + 8);
  out->metasize = LoadU32(in + 12);
  out->reserved = LoadU32(in + 16);
  // The size follows the offset, so its position depends on the width: byte 24 of a 28-byte slot
  // for s = 4, byte 28 of a 36-byte slot for s = 8. Narrow values are zero-extended.
  out->offset = s == 4 ? LoadU32(in + 20) : LoadU64(in + 20);
  out->size = s == 4 ? LoadU32(in + 24) : LoadU64(in + 28);
}

void Y7DirEntryEncode(uint64_t s, const Y7DirEntry *e, uint8_t *out) {
  if (s != 4 && s != 8) BadOffsetSize();
  StoreU32(out, e->nameid);
  StoreU32(out + 4, static_cast<uint32_t>(e->type));
  StoreU32(out + 8, e->elemsize);
  StoreU32(out + 12, e->metasize);
  StoreU32(out + 16, e->reserved);
  if (s == 4) {
    StoreU32(out + 20, static_cast<uint32_t>(e->offset));
    StoreU32(out + 24, static_cast<uint32_t>(e->size));
  } else {
    StoreU64(out + 20, e->offset);
    StoreU64(out + 28, e->size);
  }
}

// Changes only the decoded entry; the caller still has to encode it into its slot.
void Y7DirEntryFree(Y7DirEntry *e) {
  *e = Y7DirEntry{0xffffffffu, Y7TypeFree, 0, 0, 0, kFreeExtent, kFreeExtent};
}

// Each unpack returns the start of the next field, so the order of the calls is the stored layout:
// 4 + 8 + 8 + 64 = 84 bytes, Y7RefEntrySize.
void Y7RefEntryDecode(const uint8_t *in, Y7RefEntry *out) {
  in = Y7UnpackU32(1, in, &out->nameid);
  in = Y7UnpackTime(1, in, &out->ctime);
  in = Y7UnpackTime(1, in, &out->mtime);
  Y7UnpackBytes(sizeof out->checksum, in, out->checksum);
}

void Y7RefEntryEncode(const Y7RefEntry *e, uint8_t *out) {
  out = Y7PackU32(1, &e->nameid, out);
  out = Y7PackTime(1, &e->ctime, out);
  out = Y7PackTime(1, &e->mtime, out);
  Y7PackBytes(sizeof e->checksum, e->checksum, out);
}

// The counts in these six functions must match the u32 fields of the meta structs: three for Box,
// two each for Coo and Cls.
uint8_t *Y7BoxMetaPack(const uint32_t *meta, uint8_t *out) { return Y7PackU32(3, meta, out); }
const uint8_t *Y7BoxMetaUnpack(const uint8_t *in, uint32_t *meta) { return Y7UnpackU32(3, in, meta); }
uint8_t *Y7CooMetaPack(const uint32_t *meta, uint8_t *out) { return Y7PackU32(2, meta, out); }
const uint8_t *Y7CooMetaUnpack(const uint8_t *in, uint32_t *meta) { return Y7UnpackU32(2, in, meta); }
uint8_t *Y7ClsMetaPack(const uint32_t *meta, uint8_t *out) { return Y7PackU32(2, meta, out); }
const uint8_t *Y7ClsMetaUnpack(const uint8_t *in, uint32_t *meta) { return Y7UnpackU32(2, in, meta); }

// The caller must have limited *dim to 1 to 3, since A has room for 9 values and b for 3. Elements
// beyond the dimension come out as 0.
const uint8_t *Y7CooRecordDecode(const uint32_t *dim, const uint8_t *in, Y7CooRecord *out) {
  const uint32_t d = *dim;
  *out = Y7CooRecord{};
  out->box = LoadU32(in);
  out->pos = LoadU32(in + 4);
  in += 8;
  // A is packed without gaps: dimension 2 fills A[0] to A[3], and the record takes 8 + 32 + 16 + 8
  // = 64 bytes, as Y7CooRecordSize(2) says.
  for (uint32_t i = 0; i < d * d; ++i, in += 8) out->A[i] = LoadF64(in);
  for (uint32_t i = 0; i < d; ++i, in += 8) out->b[i] = LoadF64(in);
  out->score = LoadF64(in);
  return in + 8;
}

uint8_t *Y7CooRecordEncode(const uint32_t *dim, const Y7CooRecord *r, uint8_t *out) {
  const uint32_t d = *dim;
  StoreU32(out, r->box);
  StoreU32(out + 4, r->pos);
  out += 8;
  for (uint32_t i = 0; i < d * d; ++i, out += 8) StoreF64(out, r->A[i]);
  for (uint32_t i = 0; i < d; ++i, out += 8) StoreF64(out, r->b[i]);
  StoreF64(out, r->score);
  return out + 8;
}

int Y7FileReadStructure(Y7State *s, const char **detail) {
  *detail = nullptr;
  if (FileioRead(s->file, 0, sizeof s->header, &s->header) != 0) return E_Y7OLD_HDRIO;
  if (int st = Y7HdrCheck(&s->header, detail)) return st;

  uint64_t length = 0;
  if (int st = FileioAccess(s->file, &length)) return st;
  const uint64_t hdrsize = s->header.hdrsize;
  // Guarantees the 16 bytes read next and keeps length - hdrsize below from wrapping. With a
  // 64-byte header the file needs at least 80 bytes.
  if (length < hdrsize + 16) return E_Y7OLD_HDR;

  uint8_t first[16];
  if (int st = FileioRead(s->file, hdrsize, sizeof first, first)) return st;
  const uint64_t heap = MemmanHeapSize(first);
  if (heap == 0) {
    *detail = "(top level)";
    return E_Y7OLD_STRUCT;
  }
  // The heap may end before the file does, but not after it: 1000 bytes with a 64-byte header
  // allow a heap of up to 936.
  if (heap > length - hdrsize) {
    *detail = "(file size)";
    return E_Y7OLD_STRUCT;
  }
  s->maplength = 0;
  // Only the heap size has been looked at so far; the chunk chain is left for MemmanCheck, which
  // runs before the first change to the heap.
  s->heapchecked = false;
  // The top object sits at a file offset; the objects below it have heap-relative offsets and name
  // it as their parent.
  s->top = Y7Object{hdrsize, heap, &Y7TopFn, s};

  uint64_t diroffset = 0, dirsize = 0;
  Y7HdrDirGet(&s->header, &diroffset, &dirsize);
  // The string table is found through the directory: a directory outside
  // the heap leaves it unfound.
  if (!ExtentInHeap(diroffset, dirsize, heap)) {
    *detail = "(strings)";
    return E_Y7OLD_STRUCT;
  }
  s->dir = Y7Object{diroffset, dirsize, &Y7DirFn, &s->top};

  uint32_t index = 0;
  Y7DirEntry e;
  // Index 0xffffffff means no such entry, which is an error for the string table. It is tested
  // before the extent, so e is used only for an entry that was found.
  if (Y7DirFindType(&s->dir, Y7TypeStrings, &index, &e) != 0 || index == 0xffffffffu ||
      !ExtentInHeap(e.offset, e.size, heap)) {
    *detail = "(strings)";
    return E_Y7OLD_STRUCT;
  }
  s->strtab = Y7Object{e.offset, e.size, &Y7StrtabFn, &s->top};

  // Unlike the string table, the file-reference object may be absent; its extent is checked only
  // when there is one.
  if (Y7DirFindType(&s->dir, Y7TypeFileref, &index, &e) != 0 ||
      (index != 0xffffffffu && !ExtentInHeap(e.offset, e.size, heap))) {
    *detail = "(file ref)";
    return E_Y7OLD_STRUCT;
  }
  // Without an entry the object gets an empty extent instead of whatever e still holds.
  if (index == 0xffffffffu) e.offset = e.size = 0;
  s->ref = Y7Object{e.offset, e.size, &Y7RefFn, &s->top};
  // The references are only located here; their list starts out empty.
  s->refs = nullptr;
  s->nrefs = 0;
  return 0;
}

int Y7oldModuleInit(void *) { return static_cast<int>(ExceptionRegister(kErrors, E_Y7OLD, E_Y7OLD_MAXCODE)); }

const ModuleDescriptor Y7oldModule = {"y7old", "1.0.274", CoreNotice, "201406222048", Y7oldModuleInit, nullptr, nullptr};

}  // extern "C"
