// y7stamp: writes the statistics of a CCP4 or MRC image into its own header,
// on request with the cell from a pixel size or six cell values, and for
// CCP4 and MRC2000 headers the map word, the machine stamp and the rms.
// Every numeric header field is read and written in the file's byte order.
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "y7/array.h"
#include "y7/cleanup.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/options.h"
#include "y7/sysreason.h"
#include "y7/tool.h"
#include "y7/types.h"
#include "y7/update.h"

namespace {

struct StampOptions {
  const char *format;
  double pix;
  double cell[6];
  char *name;
  uint64_t log, ccp4, mrc, mrc2000, pix_count, cell_count;
} gOpt;

// Exactly one of the formats; pix and cell exclude each other.
int32_t gFormat = OptionsRelOneOf | OptionsRelConflict;
int32_t gCell = OptionsRelConflict;

const OptionsEntry kTable[] = {
    {&gOpt.log, nullptr, nullptr, nullptr, "[ log <> ]"},
    {&gOpt.ccp4, nullptr, nullptr, &gFormat, "[ ccp4 ]"},
    {&gOpt.mrc, nullptr, nullptr, &gFormat, "[ mrc  ]"},
    {&gOpt.mrc2000, nullptr, nullptr, &gFormat, "[ mrc2000 ]"},
    {&gOpt.pix_count, &gOpt.pix, nullptr, &gCell, "[ pix Coord+ ]"},
    {&gOpt.cell_count, gOpt.cell, nullptr, &gCell, "[ cell [6] Coord+ ]"},
    {nullptr, &gOpt.name, nullptr, nullptr, " ARG String "},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ModuleDescriptor *const kChain[] = {
    &OptionsModule,      &ImageioModule,    &QZWioModule,  &StringFormatModule, &StringParseModule,
    &FileioModule,       &IOModule,         &ChecksumModule, &ImageioExtraModule, &Y7dataModule,
    &StatisticsModule,   &ImageModule,      &ArrayModule,  &BaseModule,
};

int Defaults() {
  gOpt.format = "unknown";
  if (gOpt.ccp4) gOpt.format = "CCP4";
  if (gOpt.mrc || gOpt.mrc2000) gOpt.format = "MRC";
  return 0;
}

const y7::tool::Program kProgram{"y7stamp", "1.3.1349", y7::tool::kToolTag, y7::tool::WindowGroup::none,
                                 nullptr, {}, kChain, kTable, Defaults};

// Elements read per section: the statistics need the image twice but never
// more than this much of it in memory.
constexpr uint64_t kSection = uint64_t{1} << 20;

// The value of one element as the statistics see it (complex: the modulus).
template <class T>
double Value(const unsigned char *p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::is_arithmetic_v<T>)
    return static_cast<double>(x);
  else
    return std::hypot(static_cast<double>(x.real()), static_cast<double>(x.imag()));
}

using ValueFn = double (*)(const unsigned char *);

ValueFn ValueOf(uint32_t type) {
  switch (type) {
    case TypeUint8: return Value<uint8_t>;
    case TypeUint16: return Value<uint16_t>;
    case TypeUint32: return Value<uint32_t>;
    case TypeUint64: return Value<uint64_t>;
    case TypeInt8: return Value<int8_t>;
    case TypeInt16: return Value<int16_t>;
    case TypeInt32: return Value<int32_t>;
    case TypeInt64: return Value<int64_t>;
    case TypeReal32: case TypeImag32: return Value<float>;
    case TypeReal64: case TypeImag64: return Value<double>;
    case TypeCmplx32: return Value<std::complex<float>>;
    case TypeCmplx64: return Value<std::complex<double>>;
    default: return nullptr;
  }
}

// Minimum, maximum, mean and population standard deviation of the whole
// image, read in sections: the sums run in double in the element order of a
// single pass, so the results equal those of one pass over the whole image.
// NaN elements count in the mean and sd, not in the extremes.
uint32_t Statistics(Imageio *io, uint32_t type, uint64_t count, MinmaxmeanStat &st) {
  const ValueFn value = ValueOf(type);
  if (!value) return ExceptionPushMsg(E_CORE_TEXT, "unsupported element type", nullptr);
  const uint64_t elsize = TypeSize(type);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0, ss = 0, mean = 0;
  bool any = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t off = 0; off < count; off += kSection) {
      const uint64_t n = std::min(kSection, count - off);
      auto *data = static_cast<const unsigned char *>(ImageioBeginRead(io, off, n));
      if (!data) {
        if (!ExceptionGet(1)) ExceptionPush(E_IMAGEIO_SECT);
        return ExceptionGet(1);
      }
      for (uint64_t i = 0; i < n; ++i) {
        const double v = value(data + i * elsize);
        if (pass == 1) {
          ss += (v - mean) * (v - mean);
          continue;
        }
        sum += v;
        if (std::isnan(v)) continue;
        any = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (int e = ImageioEndRead(io, off, n, const_cast<unsigned char *>(data))) {
        if (!ExceptionGet(1)) ExceptionPush(static_cast<uint32_t>(e));
        return static_cast<uint32_t>(e);
      }
    }
    mean = count ? sum / static_cast<double>(count) : 0;
  }
  if (!any) lo = hi = count ? std::numeric_limits<double>::quiet_NaN() : 0;
  st = MinmaxmeanStat{};
  st.count = count;
  st.min = lo;
  st.max = hi;
  st.mean = mean;
  st.sd = count ? std::sqrt(ss / static_cast<double>(count)) : 0;
  return 0;
}

// 32-bit header words in the file's byte order.
struct Header {
  unsigned char bytes[1024];
  bool swap;

  uint32_t Word(size_t off) const {
    uint32_t v;
    std::memcpy(&v, bytes + off, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
  void SetWord(size_t off, uint32_t v) {
    if (swap) v = __builtin_bswap32(v);
    std::memcpy(bytes + off, &v, 4);
  }
  void SetFloat(size_t off, double v) { SetWord(off, std::bit_cast<uint32_t>(static_cast<float>(v))); }
};

// Pushes the failure err of the header's update of the file: the file and
// the reason (a file-size limit named with its bytes).
int UpdateFailed(int err) {
  ExceptionPushMsg(E_CORE_WRITE, ", ", gOpt.name, ": ", y7::io::SysReason(err).c_str(), nullptr);
  return 1;
}

int Stamp() {
  ImageioParam param = ImageioParamDefault;
  param.word = 0;
  param.format = gOpt.format;
  param.capability = ImageioModeCall;
  ImageMeta meta{};
  // What is no image of the format (a pipe included) is refused before
  // anything waits for its lock.
  Imageio *io = ImageioOpenReadOnly(gOpt.name, &meta, &param);
  if (!io || ImageioClose(io)) return 1;
  // The statistics and the header are those of one file that no other
  // update changes meanwhile: it is locked (a wait is said) before they are
  // read, until the header is written.
  y7::io::UpdatePlan plan;
  plan.shown = gOpt.name;
  plan.direct = true;
  y7::io::Update update;
  if (const int err = update.Open(gOpt.name, plan)) {
    if (update.failed() == y7::io::Step::kLock) return UpdateFailed(err);
    y7::io::PushOpenFailure(err, gOpt.name, false);
    return 1;
  }
  io = ImageioOpenReadOnly(gOpt.name, &meta, &param);
  if (!io) return 1;
  uint64_t count = 0;
  if (!meta.size || ArraySize(meta.dim, meta.size, 1, &count)) {
    ImageioErrPath(io, ExceptionPush(E_IMAGEIO_SIZE));
    ImageioClose(io);
    return 1;
  }
  ImageioInfo info{};
  MinmaxmeanStat st{};
  if (ImageioGetMeta(io, &info) || Statistics(io, meta.type, count, st)) {
    ImageioClose(io);
    return 1;
  }
  if (gOpt.log) {
    std::fprintf(stderr, "%s: min  = % g\n", Main, st.min);
    std::fprintf(stderr, "%s: max  = % g\n", Main, st.max);
    std::fprintf(stderr, "%s: mean = % g\n", Main, st.mean);
    std::fprintf(stderr, "%s: sd   = % g\n", Main, st.sd);
  }
  if (int e = ImageioClose(io)) {
    if (!ExceptionGet(1)) ExceptionPush(static_cast<uint32_t>(e));
    return 1;
  }

  const int fd = update.FileFd();
  Header h{};
  h.swap = (info.byteorder == 'B') != (std::endian::native == std::endian::big);
  const ssize_t got = ::pread(fd, h.bytes, sizeof h.bytes, 0);
  if (got != static_cast<ssize_t>(sizeof h.bytes)) {
    const std::string why = got < 0 ? y7::io::SysReason(errno) : "the file is shorter than its header";
    return ExceptionPushMsg(E_CORE_READ, ", ", gOpt.name, ": ", why.c_str(), nullptr), 1;
  }
  if (gOpt.pix_count) {
    for (int i = 0; i < 3; ++i) h.SetFloat(40 + 4 * i, static_cast<double>(h.Word(28 + 4 * i)) * gOpt.pix);
    for (int i = 0; i < 3; ++i) h.SetFloat(52 + 4 * i, 90.0);
  } else if (gOpt.cell_count) {
    for (int i = 0; i < 6; ++i) h.SetFloat(40 + 4 * i, gOpt.cell[i]);
  }
  h.SetFloat(76, st.min);
  h.SetFloat(80, st.max);
  h.SetFloat(84, st.mean);
  if (gOpt.ccp4 || gOpt.mrc2000) {
    std::memcpy(h.bytes + 208, "MAP ", 4);
    const unsigned char big[4] = {0x11, 0x11, 0, 0}, little[4] = {0x44, 0x41, 0, 0};
    std::memcpy(h.bytes + 212, info.byteorder == 'B' ? big : little, 4);
    h.SetFloat(216, st.sd);
  }
  if (gOpt.mrc2000)
    for (int i = 0; i < 3; ++i) h.SetWord(196 + 4 * i, 0);
  // The header, written in place by one write, is the run's result: once
  // it is written, a signal no longer makes the run a failure, and one that
  // comes during the write waits for its outcome. The commit flushes it: a
  // flush that fails says that the change is made.
  y7::io::LastChangeAhead();
  y7::io::PuttingInPlace putting;
  if (const int err = y7::io::WriteFully(fd, h.bytes, sizeof h.bytes, 0)) return UpdateFailed(err);
  putting.Done();
  if (const int err = update.Commit()) {
    if (!update.PushSettled(err)) UpdateFailed(err);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Stamp();
}
