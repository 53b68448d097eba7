// Legacy array module: descriptors, layout conversions and data.
#include "y7legacy/array.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr uint16_t kLayout = ArrayFlagOdd | ArrayFlagSym | ArrayFlagSymOdd | ArrayFlagHerm;
// At most one of these two bits may be set on a descriptor. Together they say that it owns its
// data, and singly which release call fits.
constexpr uint16_t kOwned = ArrayFlagAlloc | ArrayFlagMap;

bool Complex(uint32_t t) { return t == DataTypeComplex32 || t == DataTypeComplex64; }
bool Imaginary(uint32_t t) { return t == DataTypeImag32 || t == DataTypeImag64; }
bool Wide(uint32_t t) { return t == DataTypeReal64 || t == DataTypeImag64 || t == DataTypeComplex64; }
uint32_t RealOf(uint32_t t) { return Wide(t) ? DataTypeReal64 : DataTypeReal32; }
uint32_t ImagOf(uint32_t t) { return Wide(t) ? DataTypeImag64 : DataTypeImag32; }
uint32_t ComplexOf(uint32_t t) { return Wide(t) ? DataTypeComplex64 : DataTypeComplex32; }

// The bound is tested before the table is read, and the zero size of entry 0 rejects the undefined
// type as well.
bool ValidType(uint32_t t) { return t <= DataTypeRgb8 && DataTypeSize[t] != 0; }

// Index 0 sits in the middle: length 5 gives -2 (-2 to 2), length 4 also gives -2 (-2 to 1).
int64_t Centred(uint64_t len) { return -static_cast<int64_t>(len / 2); }

}  // namespace

extern "C" {

const uint64_t DataTypeSize[17] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8, 8, 16, 3, 0};
const char *const DataTypeName[17] = {"undefined", "uint8",  "int8",   "uint16",    "int16",     "uint32",
                                      "int32",     "uint64", "int64",  "real32",    "real64",    "imag32",
                                      "imag64",    "complex32", "complex64", "rgb8", nullptr};

uint64_t DataTypeSizeOf(uint32_t type) { return type <= DataTypeRgb8 ? DataTypeSize[type] : 0; }

const char *DataTypeNameOf(uint32_t type) { return type <= DataTypeRgb8 ? DataTypeName[type] : "unknown"; }

// Both results are written even when the flags contradict each other and E_ARRFLAGS comes back.
// They are then built from the masked flags v, in which the bits that do not fit the type or
// layout are dropped.
int ArrayTypeFlags(uint16_t flags, uint32_t type, uint16_t *outflags, uint32_t *outtype, uint16_t request) {
  uint16_t v = flags & 0x701f;
  bool invalid = false;
  if (!(flags & ArrayFlagSym)) {
    invalid = flags & (ArrayFlagOdd | ArrayFlagSymOdd | ArrayFlagHerm);
    v = flags & 0x7012;
  } else if (!Complex(type)) {
    invalid = flags & ArrayFlagHerm;
    v = flags & 0x7017;
  }
  uint16_t out = v;
  uint32_t t = type;
  if (!(request & ArrayFlagFou)) {
    if (request & ArrayFlagSym) {
      if (v & ArrayFlagSym)
        out = v & 0xfff0;
      else
        out = v | (request & (Complex(type) ? 0x0e : 0x06));
    }
  } else {
    // The exclusive or makes the Fourier flag a toggle, so a second transform request turns it off
    // again.
    out = (v & 0xfff0) ^ ArrayFlagFou;
    if (Complex(type)) {
      if (!(v & ArrayFlagHerm))
        out |= v & 0x0e;
      else
        t = (v & ArrayFlagSymOdd) ? ImagOf(type) : RealOf(type);
    } else if (!(v & ArrayFlagSym)) {
      // Full data that is not complex gets a half-stored complex transform. Wide types give
      // complex64, all others complex32, so uint16 input becomes complex32.
      t = ComplexOf(type);
      out |= Imaginary(type) ? 0x0e : 0x0a;
    } else {
      out |= v & 0x0e;
      // Odd symmetry swaps real and imaginary: real odd data transforms to imaginary, imaginary
      // odd data to real, while even data keeps its kind.
      const bool imag = Imaginary(type) != static_cast<bool>(v & ArrayFlagSymOdd);
      t = imag ? ImagOf(type) : RealOf(type);
    }
  }
  *outflags = out;
  *outtype = t;
  return invalid ? ErrorPush(E_ARRFLAGS, nullptr, nullptr) : 0;
}

// The old data pointer and flags of the target are overwritten without a release, so it must own
// nothing on entry. Without ArrayFlagDims in the request, target->dims must already have room for
// ndim entries.
int ArrayDescrInit(uint64_t ndim, const ArrayDim *dims, uint32_t type, uint16_t flags, ArrayDescr *target,
                   uint16_t request) {
  if (!target || (ndim > 0 && !dims) || (ndim > 0 && !(request & ArrayFlagDims) && !target->dims))
    return ErrorPush(E_ARGVAL, nullptr, nullptr);
  uint16_t nf = 0;
  uint32_t nt = 0;
  if (int st = ArrayTypeFlags(flags, type, &nf, &nt, request)) return st;

  const bool from_half = flags & ArrayFlagSym;
  const bool to_half = nf & ArrayFlagSym;
  // Half-stored data must start at 0 in dimension 0 and be centred in the others, for example low
  // -2 for length 4. The new bounds are computed on that assumption.
  if (from_half && ndim > 0) {
    bool centred = dims[0].low == 0;
    for (uint64_t i = 1; i < ndim; ++i) centred = centred && dims[i].low == Centred(dims[i].len);
    if (!centred) return ErrorPush(E_ARRDSCR, nullptr, nullptr);
    // Back to full data, dimension 0 gets 2 L0 - 2 (or 2 L0 - 1) elements:
    // nothing is left of a half with no element, or with one and an even length.
    const bool odd = flags & ArrayFlagOdd;
    if (!to_half && (dims[0].len == 0 || (dims[0].len == 1 && !odd)))
      return ErrorPush(E_ARRDSCR, nullptr, nullptr);
  }

  ArrayDim *out = target->dims;
  if (request & ArrayFlagDims) {
    int st = 0;
    out = static_cast<ArrayDim *>(MemAlloc(&st, ndim, sizeof(ArrayDim)));
    if (st) return st;
    nf |= ArrayFlagDims;
  }
  const bool centre = request & ArrayFlagCentre;
  // Dimension 0 last: out may be the source's own array.
  for (uint64_t i = ndim; i-- > 0;) {
    const uint64_t len = dims[i].len;
    ArrayDim d = dims[i];
    if (from_half == to_half && !to_half) {
      // unchanged
    } else if (!from_half) {  // full to half-stored
      if (i == 0) {
        // Lengths 4 and 5 both shrink to 3, so only the odd flag lets the way back choose between
        // 2 * 3 - 2 = 4 and 2 * 3 - 1 = 5.
        d = ArrayDim{len / 2 + 1, 0};
        if (len % 2) nf |= ArrayFlagOdd;
      } else {
        d.low = Centred(len);
      }
    } else if (!to_half) {  // half-stored to full
      if (i == 0) d.len = (flags & ArrayFlagOdd) ? 2 * len - 1 : 2 * len - 2;
      d.low = centre ? Centred(d.len) : 0;
    } else {  // half-stored to half-stored
      d.low = i == 0 ? 0 : Centred(len);
      // The odd mark has to survive here, since the half length alone cannot tell the full one.
      if (i == 0 && (flags & ArrayFlagOdd)) nf |= ArrayFlagOdd;
    }
    out[i] = d;
  }
  target->data = nullptr;
  target->ndim = ndim;
  target->dims = out;
  target->flags = nf;
  target->type = nt;
  target->maplength = 0;
  return 0;
}

// Returns a plain code and pushes nothing; the caller pushes its own. The product starts at the
// element size, so the overflow test covers the byte size too: rgb8 with 4 x 5 elements runs 3,
// 15, 60 and yields 60 / 3 = 20.
int ArrayElementCount(const ArrayDescr *d, uint64_t *count) {
  if (!ValidType(d->type)) return E_DATATYPE;
  const uint64_t size = DataTypeSize[d->type];
  uint64_t product = size;
  for (uint64_t i = d->ndim; i-- > 0;) {
    if (MulOverflow(d->dims[i].len, product)) return E_INTOVFL;
    product *= d->dims[i].len;
  }
  *count = d->ndim == 0 ? 0 : product / size;
  return 0;
}

// When both kinds of memory are requested, heap memory wins. It is left uninitialised, whereas
// mapped memory reads as zeros. A count of 0 gives a null pointer with the ownership flag still
// set, which ArrayFreeData copes with.
int ArrayAllocData(ArrayDescr *d, uint16_t request) {
  if (!ValidType(d->type)) return ErrorPush(E_DATATYPE, nullptr, nullptr);
  if (d->flags & kOwned) return ErrorPush(E_ARRFLAGS, nullptr, nullptr);
  if (!(request & kOwned)) {
    d->data = nullptr;
    return 0;
  }
  uint64_t count = 0;
  if (ArrayElementCount(d, &count)) return ErrorPush(E_ARRDSCR, nullptr, nullptr);
  const uint64_t size = DataTypeSize[d->type];
  int st = 0;
  if (request & ArrayFlagAlloc) {
    void *p = MemAlloc(&st, count, size);
    if (st) return st;
    d->data = p;
    d->flags |= ArrayFlagAlloc;
    return 0;
  }
  void *p = MapZero(&st, size * count);
  if (st) return st;
  d->data = p;
  d->maplength = size * count;
  d->flags |= ArrayFlagMap;
  return 0;
}

// Data the descriptor does not own is left alone. If unmapping fails, address, length and flag all
// stay, so the descriptor still describes the mapping.
int ArrayFreeData(ArrayDescr *d) {
  if (!d || !(d->flags & kOwned)) return 0;
  if ((d->flags & kOwned) == kOwned) return ErrorPush(E_ARRFLAGS, nullptr, nullptr);
  if (d->flags & ArrayFlagAlloc) {
    d->data = MemFree(d->data);
    d->flags &= static_cast<uint16_t>(~ArrayFlagAlloc);
    return 0;
  }
  int st = 0;
  MapRelease(&st, d->data, d->maplength);
  if (st) return st;
  d->data = nullptr;
  d->maplength = 0;
  d->flags &= static_cast<uint16_t>(~ArrayFlagMap);
  return 0;
}

// The flags are cleared whatever ArrayFreeData returned, so a second call finds nothing to
// release.
int ArrayDescrFinal(ArrayDescr *d) {
  if (!d) return 0;
  const int st = ArrayFreeData(d);
  if (d->flags & ArrayFlagDims) d->dims = static_cast<ArrayDim *>(MemFree(d->dims));
  d->ndim = 0;
  d->flags = 0;
  d->type = 0;
  return st;
}

int ArrayDescrSetup(const ArrayDescr *source, ArrayDescr *target, uint16_t request) {
  if (!source) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  if (int st = ArrayDescrInit(source->ndim, source->dims, source->type, source->flags, target, request)) return st;
  // ArrayDescrInit may have allocated the dimensions just before, so a failed data allocation must
  // give them back here.
  if (int st = ArrayAllocData(target, request)) {
    if (target->flags & ArrayFlagDims) {
      target->dims = static_cast<ArrayDim *>(MemFree(target->dims));
      target->flags &= static_cast<uint16_t>(~ArrayFlagDims);
    }
    return st;
  }
  return 0;
}

int ArrayNew(const ArrayDescr *source, ArrayDescr **out, uint16_t request) {
  if (!out) return ErrorPush(E_ARGVAL, nullptr, nullptr);
  *out = nullptr;
  int st = 0;
  auto *d = static_cast<ArrayDescr *>(MemAlloc(&st, 1, sizeof(ArrayDescr)));
  if (!d) return st;
  *d = ArrayDescr{};
  // The fresh descriptor has no dimension array, hence the forced ArrayFlagDims. On failure
  // ArrayDescrSetup has already released the dimensions and only the block itself is left to free.
  if ((st = ArrayDescrSetup(source, d, static_cast<uint16_t>(request | ArrayFlagDims)))) {
    MemFree(d);
    return st;
  }
  *out = d;
  return 0;
}

// For descriptors from ArrayNew, because the block itself is freed. It is kept when the release
// failed.
int ArrayDel(ArrayDescr *d) {
  if (!d) return 0;
  const int st = ArrayDescrFinal(d);
  if (st == 0) MemFree(d);
  return st;
}

// A private mapping of /dev/zero supplies zeroed pages. Length 0 is answered with null and status
// 0, as mmap rejects it.
void *MapZero(int *status, uint64_t length) {
  *status = 0;
  if (length == 0) return nullptr;
  const int fd = open("/dev/zero", O_RDWR);
  if (fd < 0) {
    *status = ErrorPush(ErrorFromErrno(), "(/dev/zero)", nullptr);
    return nullptr;
  }
  void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    *status = ErrorPush(ErrorFromErrno(), "(/dev/zero)", nullptr);
    p = nullptr;
  } else if (p == nullptr) {
    *status = ErrorPush(E_INTERNAL, nullptr, nullptr);
  }
  // The mapping stays valid after its file descriptor is closed.
  close(fd);
  return p;
}

void *MapRelease(int *status, void *address, uint64_t length) {
  *status = 0;
  if (length == 0) return nullptr;
  if (munmap(address, length) != 0) *status = ErrorPush(ErrorFromErrno(), nullptr, nullptr);
  return nullptr;
}

}  // extern "C"
