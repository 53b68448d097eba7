// The image adapters: legacy element types, descriptors and errors on one
// side, image handles of the image I/O library on the other.
#include "y7impose/adapters.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "y7/exception.h"
#include "y7/imageio.h"
#include "y7/types.h"
#include "y7legacy/error.h"
#include "y7old/format.h"
#include "y7old/hooks.h"

namespace {

// Joins the legacy container library's image hooks to the image I/O library. The ImposeIo
// functions work on Imageio handles and translate element types through one table. The functions
// that open, create, resize, map and unmap an image fill or update a legacy array descriptor and
// call the lower ones through the Y7OldIo pointers, so ImposeHooksInstall has to run first.
// Failures come back as nonzero codes, and a failed open gives the caller neither a handle nor a
// descriptor.
struct TypePair {
  uint32_t legacy;
  uint32_t code;
};
// Read in both directions, so a pair added here is accepted by open and create alike; the array
// length has to grow with it.
constexpr std::array<TypePair, 8> kTypes{{
    {DataTypeUint8, TypeUint8},
    {DataTypeInt8, TypeInt8},
    {DataTypeUint16, TypeUint16},
    {DataTypeInt16, TypeInt16},
    {DataTypeUint32, TypeUint32},
    {DataTypeInt32, TypeInt32},
    {DataTypeReal32, TypeReal32},
    {DataTypeComplex32, TypeCmplx32},
}};

// The attribute bits both worlds share (symmetry, odd length, Fourier).
constexpr uint32_t kAttrBits = 0x1f;
// Descriptor bits that describe how the data is held; a mapped image's data
// is neither allocated nor mapped by the array module.
constexpr uint16_t kHoldBits = ArrayFlagAlloc | ArrayFlagMap;

uint32_t LegacyType(uint32_t code) {
  for (const TypePair &t : kTypes)
    if (t.code == code) return t.legacy;
  return DataTypeUndef;
}

// Returns 0 for a type that is not in the table, which ImposeIoCreate takes as a refusal.
uint32_t TypeCodeOf(uint32_t legacy) {
  for (const TypePair &t : kTypes)
    if (t.legacy == legacy) return t.code;
  return 0;
}

Imageio *Handle(void *h) { return static_cast<Imageio *>(h); }

// The pending code of a failed call, or a generic one when nothing was
// pushed (a failure is never reported as success).
int Pending(uint32_t fallback) {
  const uint32_t code = ExceptionGet(1);
  return static_cast<int>(code != 0 ? code : ExceptionPush(fallback));
}

// Y7FILEPATH wins even if it is set to an empty value; opt_filepath is read only when the first is
// not set at all. The result is null if neither is.
const char *SearchPath() {
  const char *p = std::getenv("Y7FILEPATH");
  return p ? p : std::getenv("opt_filepath");
}

// A section of count elements from offset, begun, copied and ended.
template <class End, class Copy>
int Transfer(Imageio *h, uint64_t offset, uint64_t count, void *(*begin)(Imageio *, uint64_t, uint64_t), End end,
             Copy copy) {
  uint64_t bytes = 0;
  // The low byte of a type code is the element size in bytes: 6 complex32 elements of 8 bytes make
  // 48. A product that does not fit is refused before a section is begun.
  if (int st = MulSize(count, ImageioGetType(h) & 0xff, &bytes)) return static_cast<int>(ExceptionPush(st));
  void *section = begin(h, offset, count);
  if (!section) return Pending(E_IMAGEIO_SECT);
  copy(section, bytes);
  // Every section that was begun is ended, and the status of that call is the result of the
  // transfer.
  return end(h, offset, count, section);
}

int ImageOpen(const char *path, void **handle, ArrayDescr **d, bool readonly) {
  *handle = nullptr;
  *d = nullptr;
  // Kept local until the descriptor exists, so *handle is set only when the whole open has
  // succeeded.
  void *h = nullptr;
  void *data = nullptr;
  uint64_t ndim = 0;
  uint64_t length[ImposeMaxDim] = {};
  int64_t low[ImposeMaxDim] = {};
  uint32_t type = 0, attr = 0;
  if (!Y7OldIoOpen) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (int st = Y7OldIoOpen(path, &h, &data, &ndim, length, low, &type, &attr, readonly)) return st;
  ArrayDim dims[ImposeMaxDim];
  // ImposeIoOpen refuses images of more than ImposeMaxDim dimensions, so ndim stays within these
  // arrays.
  for (uint64_t i = 0; i < ndim; ++i) dims[i] = {length[i], low[i]};
  const ArrayDescr shape{nullptr, ndim, dims, 0, type, 0};
  // The caller will get no handle to close, so the image just opened is closed here.
  if (int st = ArrayNew(&shape, d, 0)) {
    *d = nullptr;
    if (Y7OldImageClose) Y7OldImageClose(h);
    return st;
  }
  // The new descriptor owns its dims (ArrayFlagDims): only the attributes
  // are added.
  (*d)->flags = static_cast<uint16_t>(((*d)->flags & ~kHoldBits) | attr);
  *handle = h;
  return 0;
}

}  // namespace

extern "C" {

int ImposeIoOpen(const char *path, void **handle, void **data, uint64_t *ndim, uint64_t length[], int64_t low[],
                 uint32_t *type, uint32_t *attr, bool readonly) {
  ImageioParam param = ImageioParamDefault;
  // The search path travels as an integer in param.word; the string itself still belongs to the
  // environment.
  param.word = reinterpret_cast<uint64_t>(SearchPath());
  // Any I/O mode: an image that cannot be mapped (another byte order, say)
  // still opens; only mapping its data fails.
  param.capability = 0;
  ImageMeta meta{};
  Imageio *h = readonly ? ImageioOpenReadOnly(path, &meta, &param) : ImageioOpenReadWrite(path, &meta, &param);
  if (!h) return Pending(E_IMAGEIO_OPEN);
  void *addr = nullptr;
  // An image that is not mapped gives a null address without an error here. Only a failed call
  // ends the open.
  if (int st = ImageioAddr(h, 0, 0, &addr)) {
    ImageioClose(h);
    return st;
  }
  const uint32_t legacy = LegacyType(meta.type);
  uint32_t refused = 0;
  if (legacy == DataTypeUndef)
    refused = E_IMAGEIO_TYPE;
  else if (meta.dim > ImposeMaxDim)
    refused = E_IMAGEIO_DIM;
  if (refused) {
    // The path is added through the open handle, so the image is closed only afterwards.
    const uint32_t code = ImageioErrPath(h, ExceptionPush(refused));
    ImageioClose(h);
    return static_cast<int>(code);
  }
  *data = addr;
  *type = legacy;
  *attr = meta.attr & kAttrBits;
  *ndim = meta.dim;
  for (uint64_t i = 0; i < meta.dim; ++i) {
    length[i] = meta.size[i];
    // An image without first indices counts from 0 on every axis.
    low[i] = meta.low ? meta.low[i] : 0;
  }
  *handle = h;
  return 0;
}

int ImposeIoCreate(const char *path, void **handle, void **data, uint64_t ndim, const uint64_t length[],
                   const int64_t low[], uint32_t type, uint32_t attr, const char *format) {
  // Checked before anything is created, so a refused type leaves no file behind.
  const uint32_t code = TypeCodeOf(type);
  if (code == 0) return static_cast<int>(ExceptionPush(E_IMAGEIO_TYPE));
  ImageMeta meta{ndim, const_cast<uint64_t *>(length), const_cast<int64_t *>(low), code, attr & kAttrBits};
  ImageioParam param = ImageioParamDefault;
  param.format = format;
  Imageio *h = ImageioCreate(path, &meta, &param);
  if (!h) return Pending(E_IMAGEIO_OPEN);
  void *addr = nullptr;
  if (int st = ImageioAddr(h, 0, 0, &addr)) {
    // The new file is marked for deletion before the close, so a failed create does not leave it
    // on disk.
    ImageioDel(h);
    ImageioClose(h);
    return st;
  }
  *data = addr;
  *handle = h;
  return 0;
}

int ImposeIoAddr(void *handle, ArrayDescr *d) {
  // A null descriptor is the unmap request from ImposeImageUnmap; there is nothing to release.
  if (!d) return 0;
  if (int st = ImageioAddr(Handle(handle), 0, 0, &d->data)) return st;
  // A null address means the image is not mapped. An open accepts that, but a map has to fail
  // because the caller is about to read the data.
  if (!d->data) return static_cast<int>(ExceptionPush(E_Y7OLD));
  return 0;
}

int ImposeIoResize(void *handle, uint64_t length) { return ImageioResize(Handle(handle), length); }

int ImposeIoRead(void *handle, uint64_t offset, void *buffer, uint64_t count) {
  // offset and count are in elements, not bytes, so buffer needs room for count times the element
  // size.
  return Transfer(Handle(handle), offset, count, ImageioBeginRead, ImageioEndRead,
                  [&](void *section, uint64_t bytes) { std::memcpy(buffer, section, bytes); });
}

int ImposeIoWrite(void *handle, uint64_t offset, const void *buffer, uint64_t count) {
  return Transfer(Handle(handle), offset, count, ImageioBeginWrite, ImageioEndWrite,
                  [&](void *section, uint64_t bytes) { std::memcpy(section, buffer, bytes); });
}

int ImposeIoDelete(void *handle) {
  // Deletion has to be requested while the handle is still open; the close then ends the handle,
  // and its status is returned.
  ImageioDel(Handle(handle));
  return ImageioClose(Handle(handle));
}

int ImposeImageClose(void *handle) { return ImageioClose(Handle(handle)); }

int ImposeImageInfo(void *handle, uint64_t *ctime, uint64_t *mtime, uint8_t checksum[64], void **extra) {
  ImageioInfo info;
  if (int st = ImageioGetMeta(Handle(handle), &info)) return st;
  // A checksum failure ends the call only if ExceptionPush returns a nonzero code; otherwise the
  // times are still filled in.
  if (int st = ImageioChecksum(Handle(handle), 1, 64, checksum))
    if (uint32_t code = ExceptionPush(static_cast<uint32_t>(st))) return static_cast<int>(code);
  *ctime = info.ctime;
  *mtime = info.mtime;
  // Nothing extra is ever supplied. The argument is optional, and a caller that passes it gets
  // null.
  if (extra) *extra = nullptr;
  return 0;
}

int ImposeImageOpenRO(const char *path, void **handle, ArrayDescr **d) { return ImageOpen(path, handle, d, true); }
int ImposeImageOpenRW(const char *path, void **handle, ArrayDescr **d) { return ImageOpen(path, handle, d, false); }

int ImposeImageCreate(const char *path, void **handle, ArrayDescr *d, const char *format) {
  *handle = nullptr;
  d->data = nullptr;
  if (!Y7OldIoCreate) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  // Must come before the copy loop, since length and low hold only ImposeMaxDim entries.
  if (d->ndim > ImposeMaxDim) {
    const uint32_t code = ExceptionPush(E_IMAGEIO_DIM);
    if (code) {
      ExceptionAppend(", ");
      ExceptionAppend(path);
    }
    return static_cast<int>(code);
  }
  uint64_t length[ImposeMaxDim] = {};
  int64_t low[ImposeMaxDim] = {};
  for (uint64_t i = 0; i < d->ndim; ++i) {
    length[i] = d->dims[i].len;
    low[i] = d->dims[i].low;
  }
  void *data = nullptr;
  // All descriptor flags are passed down; ImposeIoCreate keeps just the attribute bits.
  if (int st = Y7OldIoCreate(path, handle, &data, d->ndim, length, low, d->type, d->flags, format)) return st;
  d->data = data;
  return 0;
}

int ImposeImageResize(void *handle, uint64_t length, ArrayDescr *d) {
  if (!Y7OldIoResize) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  if (int st = Y7OldIoResize(handle, length)) return st;
  // Only the last axis can change, and only after the file was resized: lengths {3, 2} resized to
  // 5 become {3, 5}.
  if (d->ndim > 0) d->dims[d->ndim - 1].len = length;
  return 0;
}

int ImposeImageMap(void *handle, ArrayDescr *d) {
  // Cleared before the address is fetched, so even after a failed map the descriptor does not
  // claim data that the array module would have to release.
  d->flags = static_cast<uint16_t>(d->flags & ~kHoldBits);
  if (!Y7OldIoAddr) return static_cast<int>(ExceptionPush(E_CORE_ARG));
  return Y7OldIoAddr(handle, d);
}

int ImposeImageUnmap(void *handle) {
  // The descriptor is not passed on, so its data pointer keeps its old value after an unmap.
  if (Y7OldIoAddr) Y7OldIoAddr(handle, nullptr);
  return 0;
}

uint64_t ImposeArrayNdim(const ArrayDescr *d) { return d->ndim; }
int ImposeArrayDestroy(ArrayDescr *d) { return ArrayDel(d); }
void ImposeExceptionClear(void) { ExceptionClear(); }

// The hooks are pointers shared by the whole process; a second call stores the same values again.
void ImposeHooksInstall(void) {
  Y7OldIoOpen = ImposeIoOpen;
  Y7OldIoCreate = ImposeIoCreate;
  Y7OldIoAddr = ImposeIoAddr;
  Y7OldIoResize = ImposeIoResize;
  Y7OldIoRead = ImposeIoRead;
  Y7OldIoWrite = ImposeIoWrite;
  Y7OldIoDelete = ImposeIoDelete;
  Y7OldImageOpenRO = ImposeImageOpenRO;
  Y7OldImageOpenRW = ImposeImageOpenRW;
  Y7OldImageCreate = ImposeImageCreate;
  Y7OldImageResize = ImposeImageResize;
  Y7OldImageMap = ImposeImageMap;
  Y7OldImageUnmap = ImposeImageUnmap;
  Y7OldImageInfo = ImposeImageInfo;
  Y7OldImageClose = ImposeImageClose;
  Y7OldArrayNdim = ImposeArrayNdim;
  Y7OldArrayDestroy = ImposeArrayDestroy;
  Y7OldErrorReport = ErrorReport;
}

}  // extern "C"
