// y7calc: one element-wise operation on image files and numbers.
//
//   y7calc f op              unary, in place on f
//   y7calc f op x            binary, in place on f, operand x (number or file)
//   y7calc d = op s          unary, source s, result into the new file d
//   y7calc d = s op x        binary, source s, operand x, result into d
//
// The image is processed in chunks of at most CalcChunk elements; an input
// smaller than the destination (one that repeats along the fourth axis) is
// read once and kept. A new destination, and the copy that an in-place run
// changes, stay marked for deletion until the whole result is written, so a
// failed run leaves none behind and keeps the file it would have changed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "y7/array.h"
#include "y7/calc.h"
#include "y7/cleanup.h"
#include "y7/core.h"
#include "y7/imagefile.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/modulechain.h"
#include "y7/options.h"
#include "y7/samefile.h"
#ifdef Y7CALC_HAVE_IMAGE
#include "y7/image.h"
#endif

namespace {

constexpr char kProgram[] = "y7calc";
constexpr char kVersion[] = "0.1.1349";
constexpr char kBuildTag[] = "y7calc";
// Elements per kernel call within a section.
constexpr uint64_t kBlock = 1u << 18;
// Elements per section of the element-wise operations.
constexpr uint64_t kSection = 1u << 16;

// Element first of a whole-read input, or NULL when there is none.
const void *Repeated(const void *whole, uint64_t first, TypeCode type) {
  return whole ? static_cast<const unsigned char *>(whole) + first * (type & 0xff) : nullptr;
}

// Handles built and freed by the core.
ImageFile *g_src = nullptr;
ImageFile *g_opd = nullptr;
ImageFile *g_dst = nullptr;

// Options: the switch h and the seed of the noise operations.
uint64_t g_hermitian = 0;
uint64_t g_seed_count = 0;
uint64_t g_seed = 123;

OptionsEntry CalcOptions[] = {
    {&g_hermitian, nullptr, nullptr, nullptr, "[ h ]"},
    {&g_seed_count, &g_seed, nullptr, nullptr, "[ seed <> Size ]"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The module chain, dependents first and the base module last.
const ModuleDescriptor *const kModules[] = {
    &ImageFileModule, &OptionsModule,    &ImageioModule,      &QZWioModule,      &StringFormatModule,
    &StringParseModule, &FileioModule,   &IOModule,           &ChecksumModule,   &ImageioExtraModule,
    &Y7dataModule,    &StatisticsModule,
#ifdef Y7CALC_HAVE_IMAGE
    &ImageModule,
#endif
    &ArrayModule,     &BaseModule,
};

int CalcInit(void **) {
  const int32_t status = OptionsParseGroup(CalcOptions, nullptr);
  if (status == 0) {
    std::srand(static_cast<unsigned>(g_seed & 0xffffffffu));
    return 0;
  }
  OptionsUsage(CalcOptions);
  return status;
}

void Usage() {
  std::fprintf(stderr, "usage: %s: <file> <op>\n", Main);
  std::fprintf(stderr, "usage: %s: <file> <op> (<file>|<number>)\n", Main);
  std::fprintf(stderr, "usage: %s: <file> = <op> <file>\n", Main);
  std::fprintf(stderr, "usage: %s: <file> = <file> <op> (<file>|<number>)\n", Main);
}

bool IsImag(TypeCode t) { return t == TypeImag32 || t == TypeImag64; }
bool IsCmplx(TypeCode t) { return t == TypeCmplx32 || t == TypeCmplx64; }
bool IsFloatingFileType(TypeCode t) { return t == TypeReal32 || t == TypeImag32 || t == TypeCmplx32; }

uint32_t PushText(const char *text, const char *more = nullptr) {
  return ExceptionPushMsg(E_CORE_TEXT, text, more, nullptr);
}

// A kernel that refuses its work has already put its message on the stack;
// only a refusal without one gets the bare code, so that one message shows.
int KernelFailed(int32_t status) {
  if (ExceptionGet(1) == 0) ExceptionPush(static_cast<uint32_t>(status));
  return 1;
}

// Pushes code naming the file of h; the run ends with status 1.
int FailPath(ImageFile *h, uint32_t code) {
  ImageioErrPath(h->io, ExceptionPush(code));
  return 1;
}

// An image with an empty axis gives a result without elements, which no
// reader takes: refused naming the file it came from.
int FailEmpty(ImageFile *h) {
  PushText("image is empty");
  ImageioErrPath(h->io, E_CORE_TEXT);
  return 1;
}

// A description whose arrays belong to the run.
struct Meta {
  uint64_t dim = 0;
  std::array<uint64_t, 4> size{};
  std::array<int64_t, 4> low{};
  TypeCode type = 0;
  uint32_t attr = 0;

  void From(const ImageMeta &m) {
    dim = m.dim;
    for (uint64_t a = 0; a < dim && a < 4; ++a) {
      size[a] = m.size[a];
      low[a] = m.low ? m.low[a] : 0;
    }
    type = m.type;
    attr = m.attr;
  }
  ImageMeta View() { return ImageMeta{dim, size.data(), low.data(), type, attr}; }
  bool DimOk() const { return dim >= 1 && dim <= 4; }
  bool Empty() const {
    return std::any_of(size.begin(), size.begin() + static_cast<std::ptrdiff_t>(dim), [](uint64_t n) { return n == 0; });
  }
  // Element count; false on overflow.
  bool Count(TypeCode elem_type, uint64_t &count) const {
    return ArrayOffset(dim, size.data(), elem_type & 0xff, &count) == 0;
  }
};

// The parser that reads a number operand of the given type.
using NumberParser = int (*)(const char *, const char **, void *, void *);
NumberParser IntegerParser(TypeCode type) {
  switch (type) {
    case TypeUint8: return StringParseUint8;
    case TypeUint16: return StringParseUint16;
    case TypeUint32: return StringParseUint32;
    case TypeUint64: return StringParseUint64;
    case TypeInt8: return StringParseInt8;
    case TypeInt16: return StringParseInt16;
    case TypeInt32: return StringParseInt32;
    case TypeInt64: return StringParseInt64;
    default: return nullptr;
  }
}

// A section of one file. A read section is released on every path; a write
// section is stored with Commit(), and one left behind on a failure is
// released when the core closes the file.
class Section {
 public:
  Section() = default;
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
  ~Section() { Release(); }
  // False when the section cannot be had; the failure is then on the stack.
  bool Read(ImageFile *h, uint64_t first, uint64_t count) {
    return Begin(h, first, count, ImageioBeginRead(h->io, first, count), false);
  }
  bool Write(ImageFile *h, uint64_t first, uint64_t count) {
    return Begin(h, first, count, ImageioBeginWrite(h->io, first, count), true);
  }
  void *data() const { return data_; }
  // EndRead of a read section; the status is on the stack when not 0.
  int Release() {
    if (!data_ || write_) return 0;
    return ImageioEndRead(io_, first_, count_, std::exchange(data_, nullptr));
  }
  // EndWrite: stores the section (also one that was read, in place).
  int Commit() { return ImageioEndWrite(io_, first_, count_, std::exchange(data_, nullptr)); }

 private:
  bool Begin(ImageFile *h, uint64_t first, uint64_t count, void *data, bool write) {
    io_ = h->io;
    first_ = first;
    count_ = count;
    data_ = data;
    write_ = write;
    if (data_) return true;
    // A section refused without a pending error must not reach a kernel.
    if (ExceptionGet(1) == 0) ImageioErrPath(io_, ExceptionPush(E_IMAGEIO));
    return false;
  }
  Imageio *io_ = nullptr;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  void *data_ = nullptr;
  bool write_ = false;
};

class CalcRun {
 public:
  int Main(int argc, char **argv);

 private:
  int DecodeForm(int argc, char **argv);
  int FindOperation();
  int OpenFirst();
  int TakeOperand();
  int OpenOperand();
  int DeriveTypes();
  int CreateDestination();
  int Process();
  int32_t RunKernel(const void *src, const void *operand, uint64_t n, void *dst) const;
  int ProcessWholeImageNorm(bool zeromean);

  bool binary_ = false;
  bool inplace_ = false;
  const char *first_name_ = nullptr;  // destination, or the file changed in place
  const char *src_name_ = nullptr;
  const char *op_word_ = nullptr;
  const char *operand_text_ = nullptr;

  const CalcOp *row_ = nullptr;
  CalcKernel kernel_ = nullptr;

  Meta src_;
  Meta opd_;
  Meta dst_;
  TypeCode file_type_ = 0;  // in place: the file's own type
  uint64_t src_count_ = 0;
  uint64_t opd_count_ = 0;
  uint64_t dst_count_ = 0;

  alignas(8) unsigned char value_[8] = {};
  TypeCode operand_type_ = 0;
  bool operand_is_file_ = false;
  bool operand_is_self_ = false;  // in place, the operand is the file itself

  uint64_t chunk_ = CalcChunk;
  void *src_whole_ = nullptr;
  void *opd_whole_ = nullptr;
};

int CalcRun::DecodeForm(int argc, char **argv) {
  first_name_ = argv[1];
  switch (argc) {
    case 3:
      inplace_ = true;
      op_word_ = argv[2];
      return 0;
    case 4:
      inplace_ = binary_ = true;
      op_word_ = argv[2];
      operand_text_ = argv[3];
      return 0;
    case 5:
      if (std::strcmp(argv[2], "=") != 0) break;
      op_word_ = argv[3];
      src_name_ = argv[4];
      return 0;
    case 6:
      if (std::strcmp(argv[2], "=") != 0) break;
      binary_ = true;
      src_name_ = argv[3];
      op_word_ = argv[4];
      operand_text_ = argv[5];
      return 0;
    default: break;
  }
  Usage();
  return 1;
}

int CalcRun::FindOperation() {
  // Element-type names come first and select the conversion row.
  for (std::size_t i = 0; TypeIdentTab[i]; ++i) {
    if (std::strcmp(op_word_, TypeIdentTab[i]) == 0) {
      CalcCastOp.result_type = TypeCodeTab[i];
      row_ = &CalcCastOp;
      break;
    }
  }
  for (const CalcOp *r = CalcOpTab; !row_ && r->name; ++r) {
    if (std::strcmp(op_word_, r->name) == 0) row_ = r;
  }
  if (!row_) {
    PushText("unknown operation");
    return 1;
  }
  kernel_ = inplace_ ? (binary_ ? row_->binary_inplace : row_->unary_inplace)
                     : (binary_ ? row_->binary_dst : row_->unary_dst);
  if (!kernel_) {
    PushText("invalid call");
    return 1;
  }
  return 0;
}

int CalcRun::OpenFirst() {
  const bool floating = row_->domain != 0;
  ImageMeta meta{};
  if (!inplace_) {
    if (ImageFileOpenReadOnly(g_src, src_name_, &meta)) return 1;
    src_.From(meta);
    if (!src_.DimOk()) return FailPath(g_src, E_IMAGEIO_DIM);
    if (src_.Empty()) return FailEmpty(g_src);
    dst_ = src_;
    if (!floating) {
      dst_.type = src_.type;
    } else if (row_->result_type) {
      dst_.type = row_->result_type;
    } else {
      dst_.type = IsImag(src_.type) ? TypeImag32 : IsCmplx(src_.type) ? TypeCmplx32 : TypeReal32;
    }
    if (!src_.Count(src_.type, src_count_)) return FailPath(g_src, E_IMAGEIO_SIZE);
    dst_count_ = src_count_;
    return 0;
  }
  // The file is changed in a copy beside it, which replaces it only once the
  // whole result is in it: a failed or interrupted run keeps the old file.
  // Where the copy cannot replace the file or finds no room, the file itself
  // is changed.
  ImageFileParamOut.flags |= ImageioParamCopy;
  if (ImageFileOpenReadWrite(g_dst, first_name_, &meta)) return 1;
  dst_.From(meta);
  file_type_ = dst_.type;
  if (!dst_.DimOk()) return FailPath(g_dst, E_IMAGEIO_DIM);
  if (dst_.Empty()) return FailEmpty(g_dst);
  if (floating && (!IsFloatingFileType(file_type_) || (row_->result_type && row_->result_type != file_type_))) {
    PushText("invalid data type");
    ImageioErrPath(g_dst->io, E_CORE_TEXT);
    return 1;
  }
  if (!dst_.Count(dst_.type, dst_count_)) return FailPath(g_dst, E_IMAGEIO_SIZE);
  src_ = dst_;
  src_count_ = 0;
  return 0;
}

int CalcRun::TakeOperand() {
  const TypeCode stype = src_.type;
  NumberParser parse = nullptr;
  TypeCode otype = 0;
  if (row_->domain != 0) {
    if (stype == TypeCmplx32) {
      parse = StringParseCmplx32;
      otype = TypeCmplx32;
    } else if (stype == TypeImag32) {
      parse = StringParseImag32;
      otype = TypeImag32;
    } else {
      parse = StringParseReal32;
      otype = TypeReal32;
    }
  } else {
    parse = IntegerParser(stype);
    otype = stype;
  }
  if (parse) {
    const char *end = nullptr;
    const int st = parse(operand_text_, &end, value_, nullptr);
    if (st == 0 && end && *end == '\0') {
      operand_type_ = otype;
      opd_count_ = 0;
      return 0;
    }
    // A whole number the operand type cannot hold, and no file of that
    // name: the number was meant, and "file not found" would mislead.
    struct stat info;
    if (st == E_CORE_PARSE_RANGE && end && *end == '\0' && stat(operand_text_, &info) != 0 && errno == ENOENT) {
      ExceptionPushMsg(E_CORE_PARSE_RANGE, " of ", TypeIdent(otype), ", ", operand_text_, nullptr);
      return 1;
    }
  }
  operand_is_file_ = true;
  // The file changed in place is already open for update (and marked
  // incomplete until the run ends): as its own operand it is read through
  // that handle, element for element with the section being changed.
  if (inplace_ && y7::io::SameFile(first_name_, operand_text_)) {
    operand_is_self_ = true;
    opd_ = dst_;
    operand_type_ = dst_.type;
    opd_count_ = dst_count_;
    return 0;
  }
  return OpenOperand();
}

int CalcRun::OpenOperand() {
  ImageMeta meta{};
  if (ImageFileOpenReadOnly(g_opd, operand_text_, &meta)) return 1;
  opd_.From(meta);
  operand_type_ = opd_.type;
  const Meta &first = src_;
  if ((opd_.attr & 0x0F) != (first.attr & 0x0F) || (opd_.dim != first.dim && opd_.dim < 4 && first.dim < 4)) {
    PushText("incompatible image");
    ImageioErrPath(g_opd->io, E_CORE_TEXT);
    return 1;
  }
  if (!opd_.DimOk()) return FailPath(g_opd, E_IMAGEIO_DIM);
  if (opd_.Empty()) return FailEmpty(g_opd);
  if (inplace_ && first.dim < 4 && opd_.dim == 4) return FailPath(g_opd, E_IMAGEIO_DIM);
  const char *first_name = inplace_ ? first_name_ : src_name_;
  for (uint64_t a = 0; a < 4; ++a) {
    const bool in_first = a < first.dim;
    const bool in_opd = a < opd_.dim;
    const char *bad = nullptr;
    if (in_first && in_opd) {
      if (first.size[a] != opd_.size[a]) bad = operand_text_;
    } else if (in_opd && (a == 1 || a == 2)) {
      if (opd_.size[a] != 1) bad = operand_text_;
    } else if (in_first && (a == 1 || a == 2)) {
      if (first.size[a] != 1) bad = first_name;
    }
    if (bad) {
      PushText("array size mismatch, file ", bad);
      return 1;
    }
  }
  if (!opd_.Count(opd_.type, opd_count_)) return FailPath(g_opd, E_IMAGEIO_SIZE);
  if (dst_.dim < opd_.dim) {
    dst_.dim = opd_.dim;
    dst_.size = opd_.size;
    dst_.low = opd_.low;
    dst_count_ = opd_count_;
  }
  return 0;
}

int CalcRun::DeriveTypes() {
  if (row_->domain != 0) {
    if (row_->result_type) {
      if (row_->result_type != dst_.type) {
        PushText("invalid operation");
        return 1;
      }
    } else if (binary_) {
      dst_.type = row_->type_rule(src_.type, operand_type_);
    }
  } else if (binary_ && operand_type_ != src_.type) {
    PushText("invalid data type, file ", operand_text_);
    return 1;
  }
  if (inplace_ && dst_.type != file_type_) {
    PushText("invalid inplace operation");
    return 1;
  }
  return 0;
}

int CalcRun::CreateDestination() {
  // The smaller input is read whole and repeats along the other's fourth axis.
  if (src_count_ && src_count_ < dst_count_) {
    src_whole_ = ImageioBeginRead(g_src->io, 0, src_count_);
    if (!src_whole_) {
      if (ExceptionGet(1) == 0) FailPath(g_src, E_IMAGEIO);
      return 1;
    }
    chunk_ = src_count_;
  }
  if (opd_count_ && opd_count_ < dst_count_) {
    opd_whole_ = ImageioBeginRead(g_opd->io, 0, opd_count_);
    if (!opd_whole_) {
      if (ExceptionGet(1) == 0) FailPath(g_opd, E_IMAGEIO);
      return 1;
    }
    chunk_ = opd_count_;
  }
  if (inplace_) return 0;
  if (g_hermitian && (dst_.attr & ImageAttrSym)) dst_.attr |= ImageAttrSymHerm;
  if (dst_.type != TypeCmplx32) dst_.attr &= ~static_cast<uint32_t>(ImageAttrSymHerm);
  ImageMeta meta = dst_.View();
  return ImageFileCreate(g_dst, first_name_, &meta) ? 1 : 0;
}

int32_t CalcRun::RunKernel(const void *src, const void *operand, uint64_t n, void *dst) const {
  const TypeCode otype = binary_ ? operand_type_ : 0;
  const int32_t is_array = opd_count_ != 0;
  // "-mean" and "/rms" work on the whole section at once.
  if (kernel_ == CalcZeromean || kernel_ == CalcRms) {
    return kernel_(is_array, src, src_.type, operand, otype, n, dst, dst_.type);
  }
  // Element i depends only on element i: the section goes to the kernel in
  // blocks that stay in the processor's cache between the conversion of the
  // source and the arithmetic on the destination. The results, and the order
  // of the draws of the noise operations, are those of one call.
  const auto *s = static_cast<const unsigned char *>(src);
  const auto *o = static_cast<const unsigned char *>(operand);
  auto *d = static_cast<unsigned char *>(dst);
  const uint64_t ssize = src_.type & 0xff;
  const uint64_t osize = is_array ? (operand_type_ & 0xff) : 0;
  const uint64_t dsize = dst_.type & 0xff;
  for (uint64_t b = 0; b < n; b += kBlock) {
    const uint64_t m = std::min(kBlock, n - b);
    if (const int32_t status =
            kernel_(is_array, s + b * ssize, src_.type, o ? o + b * osize : nullptr, otype, m, d + b * dsize, dst_.type)) {
      return status;
    }
  }
  return 0;
}

int CalcRun::Process() {
  // "-mean" and "/rms" of an image larger than one chunk take the statistics
  // of the whole image, not of each chunk.
  if (dst_count_ > chunk_ && (kernel_ == CalcZeromean || kernel_ == CalcRms)) {
    return ProcessWholeImageNorm(kernel_ == CalcZeromean);
  }
  // A chunk goes through in sections of at most kSection elements, so that
  // each is read, computed, summarised and stored while it is in the
  // processor's cache. Element i of the result depends only on element i of
  // the inputs (the normalisations, which do not, take whole chunks), so the
  // results are those of whole chunks. A whole input repeats every chunk.
  const bool whole_chunks = kernel_ == CalcZeromean || kernel_ == CalcRms;
  const uint64_t section = whole_chunks ? chunk_ : std::min(chunk_, kSection);
  for (uint64_t off = 0; off < dst_count_;) {
    const uint64_t in_chunk = off % chunk_;
    const uint64_t n = std::min({section, chunk_ - in_chunk, dst_count_ - off});
    Section dsec;
    Section ssec;
    Section osec;
    if (!(inplace_ ? dsec.Read(g_dst, off, n) : dsec.Write(g_dst, off, n))) return 1;
    const void *src = inplace_ ? dsec.data() : Repeated(src_whole_, in_chunk, src_.type);
    if (src_count_ == dst_count_) {
      if (!ssec.Read(g_src, off, n)) return 1;
      src = ssec.data();
    }
    const void *operand = nullptr;
    if (binary_) {
      operand = operand_is_file_ ? Repeated(opd_whole_, in_chunk, operand_type_) : value_;
      if (operand_is_self_) {
        operand = dsec.data();
      } else if (opd_count_ == dst_count_) {
        if (!osec.Read(g_opd, off, n)) return 1;
        operand = osec.data();
      }
    }
    const int32_t status = RunKernel(src, operand, n, dsec.data());
    // A failed kernel ends the run; the new destination stays marked and is
    // not kept.
    if (status) return KernelFailed(status);
    if (osec.Release() || ssec.Release() || dsec.Commit()) return 1;
    off += n;
  }
  return 0;
}

int CalcRun::ProcessWholeImageNorm(bool zeromean) {
  using y7::calc::NormSums;
  const TypeCode dtype = dst_.type;
  if (dtype != TypeReal32 && dtype != TypeImag32 && dtype != TypeCmplx32) {
    return KernelFailed(CalcErrType(dtype));
  }
  const uint64_t src_size = src_.type & 0xff;
  // Pass 1: the sums of the whole image. A new destination is not written
  // yet: the source is converted block by block into a small buffer.
  std::vector<float> block;
  NormSums sums;
  for (uint64_t off = 0; off < dst_count_;) {
    const uint64_t n = std::min(chunk_, dst_count_ - off);
    Section sec;
    if (!sec.Read(inplace_ ? g_dst : g_src, off, n)) return 1;
    if (inplace_) {
      y7::calc::NormAccumulate(sums, sec.data(), n, dtype);
    } else {
      block.resize(2 * kBlock);
      const auto *src = static_cast<const unsigned char *>(sec.data());
      for (uint64_t b = 0; b < n; b += kBlock) {
        const uint64_t m = std::min(kBlock, n - b);
        if (const int32_t status = CalcConvert(0, src + b * src_size, src_.type, nullptr, 0, m, block.data(), dtype)) {
          return KernelFailed(status);
        }
        y7::calc::NormAccumulate(sums, block.data(), m, dtype);
      }
    }
    if (sec.Release()) return 1;
    off += n;
  }
  // Pass 2: convert again and normalise with the whole image's statistics.
  for (uint64_t off = 0; off < dst_count_;) {
    const uint64_t n = std::min(chunk_, dst_count_ - off);
    Section dsec;
    Section ssec;
    if (inplace_) {
      if (!dsec.Read(g_dst, off, n)) return 1;
    } else {
      if (!dsec.Write(g_dst, off, n) || !ssec.Read(g_src, off, n)) return 1;
      if (const int32_t status = CalcConvert(0, ssec.data(), src_.type, nullptr, 0, n, dsec.data(), dtype)) {
        return KernelFailed(status);
      }
    }
    if (zeromean) {
      y7::calc::NormZeromeanApply(sums, dsec.data(), n, dtype);
    } else {
      y7::calc::NormRmsApply(sums, dsec.data(), n, dtype);
    }
    if (ssec.Release() || dsec.Commit()) return 1;
    off += n;
  }
  return 0;
}

int CalcRun::Main(int argc, char **argv) {
  if (DecodeForm(argc, argv)) return 1;
  if (FindOperation() || OpenFirst()) return 1;
  if (binary_ && TakeOperand()) return 1;
  if (DeriveTypes() || CreateDestination() || Process()) return 1;
  // Only an output whose mark is cleared is kept, and it is closed here, so
  // that a failure of the close (the last data, the final header, the rename
  // over the old file) is a failure of the run too. Once the result has its
  // name, a signal no longer makes the run a failure.
  y7::io::LastChangeAhead();
  return ImageFileDel(g_dst, false) || ImageFileClose(g_dst) ? 1 : 0;
}

// The core builds and frees the handles through functions of its own generic
// types; these forward to the image-file module with the handle's real type,
// so that no call goes through a function pointer of another type.
int MakeHandle(void **slot) { return ImageFileAlloc(reinterpret_cast<ImageFile **>(slot)); }
int ReleaseHandle(void *handle) { return ImageFileFree(static_cast<ImageFile *>(handle)); }

}  // namespace

int main(int argc, char **argv) {
  CoreRegisterAfter("y7calc_src1", kVersion, CoreNotice, MakeHandle, ReleaseHandle, reinterpret_cast<void **>(&g_src));
  CoreRegisterAfter("y7calc_src2", kVersion, CoreNotice, MakeHandle, ReleaseHandle, reinterpret_cast<void **>(&g_opd));
  CoreRegisterAfter("y7calc_dst", kVersion, CoreNotice, MakeHandle, ReleaseHandle, reinterpret_cast<void **>(&g_dst));
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(kProgram, kVersion, CoreNotice, kBuildTag);
  void *record = nullptr;
  if (CoreInit(kProgram, y7::ModuleChain<kModules>(), CalcInit, 0, &record)) return 1;
  CalcRun run;
  return run.Main(argc, argv);
}
