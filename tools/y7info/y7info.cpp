// y7info: reports on one image file (format, dates, element type, symmetry,
// domain, sizes, first indices, statistics) as a readable report on standard
// error and as key=value lines on standard output.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/strings.h"
#include "y7/tool.h"

namespace {

// The last index of an axis, first + size - 1, in integers: every index of
// a large axis is exact, also one that lies beyond the 64-bit range.
std::string LastIndex(int64_t first, uint64_t size) {
  // An axis of size 0 ends one before it starts: first 0 and size 0 give -1.
  __int128 last = static_cast<__int128>(first) + static_cast<__int128>(size) - 1;
  const bool negative = last < 0;
  std::string digits;
  // The body runs at least once, so that zero yields the digit 0 and not an empty string.
  do {
    // The remainder has the sign of last, so each digit of a negative number is turned positive by
    // itself: -12 yields 2, then 1, and the sign goes in front at the end.
    const int digit = static_cast<int>(last % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    last /= 10;
  } while (last != 0);
  return negative ? "-" + digits : digits;
}

// The one input: kRoles passes on its address, Info opens it, Statistics reads its elements, and
// errors name its path.
ImageFile *gSrc;

// Filled through the pointers in kTable and then completed by Defaults, which writes 1 into the
// same members. Info therefore reads a nonzero member as a line that is wanted, whether it was
// typed or implied.
struct InfoOptions {
  int64_t i;
  char *name;
  uint64_t log, sh, a, d, f, l, o, s, t, u, y, min, max, mean, sd, stat, re, im, mod, ii;
} gOpt;

// The selection rows share one word that carries no rule.
int32_t gSelection = 0;
// Shared by re, im and mod alone, so that giving one of them does not count as a selection in
// gSelection.
int32_t gPart = OptionsRelConflict;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.log, nullptr, nullptr, nullptr, "[ log <> ]"},
    {&gOpt.sh, nullptr, nullptr, nullptr, "[ sh ]"},
    {&gOpt.a, nullptr, nullptr, &gSelection, "[ a ]"},
    {&gOpt.d, nullptr, nullptr, &gSelection, "[ d ]"},
    {&gOpt.f, nullptr, nullptr, &gSelection, "[ f ]"},
    {&gOpt.l, nullptr, nullptr, &gSelection, "[ l ]"},
    {&gOpt.o, nullptr, nullptr, &gSelection, "[ o ]"},
    {&gOpt.s, nullptr, nullptr, &gSelection, "[ s ]"},
    {&gOpt.t, nullptr, nullptr, &gSelection, "[ t ]"},
    {&gOpt.u, nullptr, nullptr, &gSelection, "[ u ]"},
    {&gOpt.y, nullptr, nullptr, &gSelection, "[ y ]"},
    {&gOpt.min, nullptr, nullptr, &gSelection, "[ min  ]"},
    {&gOpt.max, nullptr, nullptr, &gSelection, "[ max  ]"},
    {&gOpt.mean, nullptr, nullptr, &gSelection, "[ mean ]"},
    {&gOpt.sd, nullptr, nullptr, &gSelection, "[ sd   ]"},
    {&gOpt.stat, nullptr, nullptr, &gSelection, "[ stat ]"},
    {&gOpt.re, nullptr, nullptr, &gPart, "[ re   ]"},
    {&gOpt.im, nullptr, nullptr, &gPart, "[ im   ]"},
    {&gOpt.mod, nullptr, nullptr, &gPart, "[ mod  ]"},
    {&gOpt.ii, &gOpt.i, nullptr, nullptr, "[ i Index ]"},
    {nullptr, &gOpt.name, nullptr, &gMark, "  ARG String "},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

// Expands the switches given into the full set of lines that Info tests, so it has to run after
// parsing and before Info.
int Defaults() {
  // The readable report is on unless sh is given; with both log and sh, both reports are written.
  if (!gOpt.sh) gOpt.log = 1;
  // Taken from the word of the selection rows before anything is implied. With re alone this stays
  // false, and the default lines are chosen.
  const bool any = gSelection & OptionsRelGiven;
  if (gOpt.a) {
    gOpt.d = gOpt.f = gOpt.l = gOpt.o = gOpt.s = gOpt.t = gOpt.u = gOpt.y = 1;
    gOpt.min = gOpt.max = gOpt.mean = gOpt.sd = 1;
  } else if (gOpt.l) {
    // Everything but the statistics, which would need a pass over all elements.
    gOpt.d = gOpt.f = gOpt.o = gOpt.s = gOpt.t = gOpt.u = gOpt.y = 1;
  } else if (!any) {
    gOpt.o = gOpt.s = 1;
  } else if (gOpt.o) {
    // First indices are printed only inside the size block of Info, so o without s would show
    // nothing.
    gOpt.s = 1;
  }
  // Comes after the choice above and adds to it: stat with l gives every line, while stat alone
  // gives the four statistics only.
  if (gOpt.stat) gOpt.min = gOpt.max = gOpt.mean = gOpt.sd = 1;
  return 0;
}

const ModuleDescriptor *const kChain[] = {
    &ImageFileModule, &ImageioModule,    &QZWioModule,      &StringFormatModule, &FileioModule,
    &IOModule,        &ChecksumModule,   &ImageioExtraModule, &Y7dataModule,     &ImageStatModule,
    &StatisticsModule, &ImageArrayModule, &ImageModule,     &ArrayModule,        &OptionsModule,
    &StringParseModule, &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}};

const y7::tool::Program kProgram{
    "y7info", "0.4.1349", y7::tool::kToolTag, y7::tool::WindowGroup::none, nullptr, kRoles, kChain, kTable, Defaults};

// Statistics of the whole image, gathered over pieces of at most 16 MiB so
// that the image is never held in memory: per piece count, extremes, mean
// and squared deviations, merged exactly as one pass over all values would.
uint32_t Statistics(const ImageMeta &m, int32_t select[2], double res[5]) {
  uint64_t count;
  const uint64_t elsize = TypeSize(m.type);
  if (ArrayOffset(m.dim, m.size, elsize, &count)) return y7::tool::PushPath(gSrc, 0x210006);
  // Refused here because the loop would not run and the final division would be by a count of
  // zero.
  if (count == 0) return y7::tool::PushPath(gSrc, E_IMAGE_EMPTY);
  // Counted in elements, not bytes: 4-byte elements give 4194304 per piece. At least one element,
  // or the loop would never advance.
  const uint64_t chunk = std::max<uint64_t>(1, (uint64_t{16} << 20) / elsize);
  std::vector<unsigned char> buf(std::min(chunk, count) * elsize);
  double n = 0, mean = 0, m2 = 0, lo = 0, hi = 0;
  int32_t used = select[0];
  for (uint64_t first = 0; first < count; first += chunk) {
    uint64_t e = std::min(chunk, count - first);
    if (ImageioRead(gSrc->io, first, e, buf.data())) return 1;
    // The shape of the image does not matter to the statistics, so each piece is described as a
    // plain row of e elements.
    ImageMeta piece{1, &e, nullptr, m.type, 0};
    // A fresh copy for each piece, since ImageStat may change it and every piece must start from
    // the same request.
    int32_t sel[2] = {select[0], select[1]};
    double r[5];
    if (uint32_t st = ImageStat(&piece, buf.data(), r, sel)) return ExceptionPush(st);
    used = sel[0];
    const double nk = r[0], sum = n + nk;
    // Uses the mean of the pieces before this one, so it must be taken before mean is updated.
    const double delta = r[3] - mean;
    // r[4] squared times nk restores the piece's sum of squared deviations; the second term
    // accounts for the distance between the two means. Values 1, 3 then 5: m2 is 2, delta is 3,
    // and 2 + 0 + 9 * 2 * 1 / 3 = 8, the sum of squares of 1, 3, 5 about their mean 3.
    m2 += r[4] * r[4] * nk + delta * delta * n * nk / sum;
    mean += delta * nk / sum;
    // While n is still 0 there are no earlier extremes, and the starting zeros must not take part.
    // For this reason n is updated last.
    lo = n == 0 ? r[1] : std::min(lo, r[1]);
    hi = n == 0 ? r[2] : std::max(hi, r[2]);
    n = sum;
  }
  res[0] = n;
  res[1] = lo;
  res[2] = hi;
  res[3] = mean;
  // Divides by n, not n - 1: the values 1, 3, 5 give the root of 8 / 3, about 1.63.
  res[4] = std::sqrt(m2 / n);
  select[0] = used;
  return 0;
}

// Even is what remains when neither bit is set, so the caller checks first that there is a
// symmetry to name.
const char *Sym(uint32_t attr) {
  const bool odd = attr & ImageAttrSymOdd, herm = attr & ImageAttrSymHerm;
  return herm ? (odd ? " antihermitian" : " hermitian") : (odd ? " odd" : " even");
}

char SymKey(uint32_t attr) {
  if (!(attr & ImageAttrSym)) return '1';
  const bool odd = attr & ImageAttrSymOdd, herm = attr & ImageAttrSymHerm;
  return herm ? (odd ? 'A' : 'H') : (odd ? 'O' : 'E');
}

// A time of zero counts as not recorded and leaves out both lines.
void Date(uint64_t time, const char *what, const char *key) {
  if (time == 0) return;
  char text[32];
  // Passes the size of the buffer in and is read again after the call, where zero means there is
  // no text to print.
  uint64_t room = sizeof text;
  StringFormatDateTime(&time, ". : 0", &room, text);
  if (room == 0) return;
  if (gOpt.log) std::fprintf(stderr, "%s: %s %s\n", Main, what, text);
  if (gOpt.sh) std::printf("%s=\"%s\"\n", key, text);
}

int Info() {
  ImageFileParamIn.capability = 0x83;
  ImageMeta m{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name, &m)) return 1;
  if (m.dim == 0) return y7::tool::PushPath(gSrc, 0x210005), 1;
  if (y7::tool::CheckArrays(m)) return 1;
  if (gOpt.ii) return ExceptionPushMsg(E_CORE_TEXT, "unimlemented option", nullptr), 1;
  ImageioInfo info{};
  if (uint32_t st = ImageioGetMeta(gSrc->io, &info)) return ImageioErrPath(gSrc->io, st), 1;

  // The field may be filled to its end without a closing null, so the length is bounded here and
  // the precision of 16 bounds the printing.
  const int flen = static_cast<int>(strnlen(info.format, sizeof info.format));
  const int f2len = static_cast<int>(strnlen(info.format2, sizeof info.format2));
  if (gOpt.f && flen) {
    if (gOpt.log) {
      std::fprintf(stderr, "%s: format    %-.*s", Main, 16, info.format);
      if (f2len) std::fprintf(stderr, " %-.*s", 16, info.format2);
      if (info.byteorder == 'B') std::fputs(" big endian", stderr);
      if (info.byteorder == 'L') std::fputs(" little endian", stderr);
      std::fputc('\n', stderr);
    }
    if (gOpt.sh) std::printf("fmt=%.*s\n", 16, info.format);
  }
  if (gOpt.d) {
    Date(info.ctime, "created  ", "cdate");
    Date(info.mtime, "modified ", "mdate");
  }
  if (gOpt.t) {
    if (gOpt.log) std::fprintf(stderr, "%s: data type %s\n", Main, TypeIdent(m.type));
    if (gOpt.sh) std::printf("type=%s\n", TypeIdent(m.type));
  }
  if (gOpt.y) {
    if (gOpt.log && (m.attr & (ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm)))
      std::fprintf(stderr, "%s: symmetry %s%s\n", Main, Sym(m.attr), m.attr & ImageAttrOddX ? " 2N+1" : " 2N");
    if (gOpt.sh) std::printf("sym=%c\n", SymKey(m.attr));
  }
  if (gOpt.u) {
    if (gOpt.log && (m.attr & ImageAttrFourier)) std::fprintf(stderr, "%s: domain    Fourier\n", Main);
    if (gOpt.sh) std::printf("domain=%c\n", m.attr & ImageAttrFourier ? 'F' : 'R');
  }
  if (gOpt.s) {
    if (gOpt.log) {
      // Sizes and index ranges share one line, ended after the ranges: 64 by 32 with first indices
      // -32 and -16 ends in [-32..31] [-16..15].
      std::fprintf(stderr, "%s: dim %-4" PRIu64, Main, m.dim);
      for (uint64_t i = 0; i < m.dim; ++i) std::fprintf(stderr, "%s %" PRIu64, i ? " x" : "  size", m.size[i]);
      if (gOpt.o)
        for (uint64_t i = 0; i < m.dim; ++i)
          std::fprintf(stderr, "%s%" PRId64 "..%s]", i ? " [" : "  [", m.low[i],
                       LastIndex(m.low[i], m.size[i]).c_str());
      std::fputc('\n', stderr);
    }
    if (gOpt.sh) {
      std::printf("dim=%" PRIu64 "\n", m.dim);
      // Only four axes have key names, so both loops stop there; dim still tells the full number.
      const char *axes[4] = {"x", "y", "z", "i"};
      for (uint64_t i = 0; i < m.dim && i < 4; ++i) std::printf("n%s=%" PRIu64 "\n", axes[i], m.size[i]);
      if (gOpt.o)
        for (uint64_t i = 0; i < m.dim && i < 4; ++i) std::printf("o%s=%" PRId64 "\n", axes[i], m.low[i]);
    }
  }
  if (gOpt.min || gOpt.max || gOpt.mean || gOpt.sd) {
    // An explicit part wins over the element type. Without one, complex elements use the same
    // selection as mod and imaginary ones the same as im.
    int32_t select[2] = {0x10F, 0};
    if (gOpt.re) select[0] = 0x10F;
    else if (gOpt.im) select[0] = 0x11F;
    else if (gOpt.mod) select[0] = 0x12F;
    else if (m.type == TypeCmplx32 || m.type == TypeCmplx64) select[0] = 0x12F;
    else if (m.type == TypeImag32 || m.type == TypeImag64) select[0] = 0x11F;
    double res[5] = {};
    if (Statistics(m, select, res)) return 1;
    // No value to take the extremes of (every element not a number): the
    // minimum and the maximum are undefined, not the empty range's +inf, -inf.
    if (!(res[1] <= res[2])) res[1] = res[2] = std::numeric_limits<double>::quiet_NaN();
    // Tests the selection Statistics left behind: bit 0x10 is set in 0x11F but not in 0x10F or
    // 0x12F, so only values of the imaginary part carry the suffix.
    const char *i = select[0] & 0x10 ? "i" : "";
    const struct {
      uint64_t on;
      const char *name;
      double v;
    } items[] = {{gOpt.min, "min", res[1]}, {gOpt.max, "max", res[2]}, {gOpt.mean, "mean", res[3]}, {gOpt.sd, "sd", res[4]}};
    if (gOpt.log) {
      std::fprintf(stderr, "%s:", Main);
      for (const auto &it : items)
        if (it.on) std::fprintf(stderr, " %s %g%s ", it.name, it.v, i);
      std::fputc('\n', stderr);
    }
    if (gOpt.sh)
      for (const auto &it : items)
        if (it.on) std::printf("%s=%g%s\n", it.name, it.v, i);
  }
  // The report on standard error is the result as much as the one on
  // standard output: one that was not written is a failure.
  if (std::fflush(stderr) != 0 || std::ferror(stderr))
    return ExceptionPushMsg(E_CORE_TEXT, "cannot write standard error", nullptr), 1;
  return y7::tool::FinishStdout() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Has to succeed first: the options Info reads are stored through the table in kProgram.
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Info();
}
