// y7mosaic: lays images, or the sections of one stack, side by side in a grid
// and writes them as one new image, each tile scaled into a common output
// range and converted to one element type, with a background between and
// around the tiles.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "y7/array.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"
#include "y7/io.h"
#include "y7/tool.h"

namespace {

WindowOptions *gWindow;
ImageFile *gSrc;
ImageFile *gDst;

// Two required names, up to 4096 further ones, and the ending null entry;
// more than kMaxNames of them are refused as an option error.
constexpr size_t kNames = 2 + 4096 + 1;

// Static storage starts this all zero, so a count of 0 means that the option was not given and
// name stays null-terminated after the last argument. Each n-prefixed count belongs to the value
// of the same name; min, max and clp are bare flags.
struct MosaicOptions {
  int64_t t;
  uint64_t col, sep, pad;
  double val;
  double in[2], out[2];
  uint64_t ss[3];
  char *name[kNames];
  uint64_t clp, nt, ncol, nsep, npad, nval, nin, nout, min, max, nss;
} gOpt;

// True once the background value is fixed before the pixels are read: given by the user, or
// derived in Defaults from a single bound. While it is false, gOpt.val may still change from tile
// to tile in MosaicScale.
bool gValSet;
int32_t gMark = 0;

const OptionsEntry kTable[] = {
    {&gOpt.clp, nullptr, nullptr, nullptr, "[ clp ]"},
    {&gOpt.nt, const_cast<char **>(TypeIdentTab), &gOpt.t, nullptr, "[ t Keyword ]"},
    {&gOpt.ncol, &gOpt.col, nullptr, nullptr, "[ col Size+ ]"},
    {&gOpt.nsep, &gOpt.sep, nullptr, nullptr, "[ sep Size ]"},
    {&gOpt.npad, &gOpt.pad, nullptr, nullptr, "[ pad Size ]"},
    {&gOpt.nval, &gOpt.val, nullptr, nullptr, "[ val Coord ]"},
    {&gOpt.nin, gOpt.in, nullptr, nullptr, "[ in  [2] Coord <= ]"},
    {&gOpt.nout, gOpt.out, nullptr, nullptr, "[ out [2] Coord <= ]"},
    {&gOpt.min, nullptr, nullptr, nullptr, "[ min ]"},
    {&gOpt.max, nullptr, nullptr, nullptr, "[ max ]"},
    {&gOpt.nss, gOpt.ss, &OptionsDim, nullptr, "[ ss [..3] Size+ ]"},
    {nullptr, &gOpt.name[0], nullptr, &gMark, "  ARG String  "},
    {nullptr, &gOpt.name[1], nullptr, nullptr, "  ARG String  "},
    {nullptr, &gOpt.name[2], nullptr, nullptr, "[ ARG [..4096] String ]"},
    {nullptr, nullptr, nullptr, &gMark, nullptr},
};

// Order matters here: pad copies sep after sep has its own default, so a given sep of 5 also makes
// a border of 5. A col of 0 stands for an automatic column count, worked out in Mosaic once the
// tile size is known.
int Defaults() {
  if (!gOpt.ncol) gOpt.col = 0;
  if (!gOpt.nsep) gOpt.sep = 2;
  if (!gOpt.npad) gOpt.pad = gOpt.sep;
  if (!gOpt.nval) gOpt.val = DBL_MAX;
  if (!gOpt.nout) gOpt.out[0] = 0, gOpt.out[1] = 255;
  // An input range only has meaning when both of its ends are mapped, so it switches both bounds
  // on. An output range given alone does the same, but together with min or max it just supplies
  // the bound.
  if (gOpt.nin) gOpt.min = gOpt.max = 1;
  if (gOpt.nout && !gOpt.nin && !gOpt.min && !gOpt.max) gOpt.min = gOpt.max = 1;
  gValSet = gOpt.nval != 0;
  // With exactly one bound the background takes that bound: min alone and the default range give
  // 0, max alone gives 255. With both bounds and no value, val stays DBL_MAX and the upper bound
  // applied to the background decides.
  if (!gValSet && (gOpt.min != 0) != (gOpt.max != 0)) {
    gOpt.val = gOpt.min ? gOpt.out[0] : gOpt.out[1];
    gValSet = true;
  }
  return 0;
}

const ModuleDescriptor *const kChain[] = {
    &TransferModule,  &WindowOptionsModule, &ImageFileModule, &OptionsModule,    &ImageioModule,
    &QZWioModule,     &StringFormatModule,  &StringParseModule, &FileioModule,   &IOModule,
    &ChecksumModule,  &ImageioExtraModule,  &Y7dataModule,    &StatisticsModule, &ImageModule,
    &ArrayModule,     &BaseModule,
};

const y7::tool::Role kRoles[] = {{"_src", &gSrc}, {"_dst", &gDst}};

const y7::tool::Program kProgram{
    "y7mosaic", "1.3.1349", y7::tool::kToolTag, y7::tool::WindowGroup::optional, &gWindow, kRoles, kChain, kTable,
    Defaults, gOpt.name, y7::tool::kMaxNames};

// One context serves the statistics, the tiles and the background in turn. intype follows the
// current source, while outtype stays fixed for the whole run.
struct MosaicContext {
  y7::tool::Elements elements;  // first: the element callbacks' context
  uint32_t intype, outtype;
  double lo, hi;                // statistics accumulators
  ScaleParam scale;
  uint64_t linelen;
  // Scratch space for one line while tiles are converted, then the constant background line. The
  // background can therefore be painted only after the last tile.
  std::vector<float> line;
  std::vector<unsigned char> exact;  // a line of the background in the output type, or empty
};

// The background has no source, so the read step succeeds without touching its buffer. The
// converters paired with it ignore their source argument.
int MosaicReadNone(uint64_t, uint64_t, uint64_t, void *, void *) { return 0; }

// Works in two steps through single precision: the source type becomes float in c.line, then the
// scale is applied on the way to the output type. count must not exceed the length of c.line.
int MosaicScaleConvert(uint64_t count, uint64_t, const void *src, uint64_t, void *dst, void *ctx) {
  MosaicContext &c = *static_cast<MosaicContext *>(ctx);
  if (int st = ScaleReal(c.intype, count, src, c.line.data(), nullptr)) return st;
  return ScaleType(c.outtype, count, c.line.data(), dst, &c.scale);
}

int MosaicConvert(uint64_t count, uint64_t, const void *, uint64_t, void *dst, void *ctx) {
  MosaicContext &c = *static_cast<MosaicContext *>(ctx);
  return ScaleType(c.outtype, count, c.line.data(), dst, &c.scale);
}

int MosaicExact(uint64_t count, uint64_t, const void *, uint64_t elsize, void *dst, void *ctx) {
  const MosaicContext &c = *static_cast<const MosaicContext *>(ctx);
  std::memcpy(dst, c.exact.data(), count * elsize);
  return 0;
}

// v in the element type T: integers the nearest value, saturated.
template <class T>
T Exact(double v) {
  // Bounds are tested before the cast because casting an out-of-range double to an integer is
  // undefined. For uint8_t, 300 gives 255, -5 gives 0 and 41.7 gives 42; NaN has no nearest
  // integer and gives 0.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(v)) return 0;
    if (v <= lo) return std::numeric_limits<T>::lowest();
    if (v >= hi) return std::numeric_limits<T>::max();  // hi may lie above the largest T
    return static_cast<T>(std::nearbyint(v));
  }
}

template <class T>
bool ExactFill(double v, uint64_t n, std::vector<unsigned char> &line) {
  const T x = Exact<T>(v);
  try {
    line.resize(n * sizeof x);
  } catch (const std::bad_alloc &) {
    return false;
  }
  // The line is a byte buffer, so each element is copied in as bytes rather than stored through a
  // T pointer.
  for (uint64_t i = 0; i < n; ++i) std::memcpy(line.data() + i * sizeof x, &x, sizeof x);
  return true;
}

// A line of n elements of value v in the integer types and real64, which
// hold more than single precision does; other types leave line empty (the
// single-precision path is exact for them). false: out of memory.
bool ExactLine(uint32_t type, double v, uint64_t n, std::vector<unsigned char> &line) {
  switch (type) {
    case TypeUint8: return ExactFill<uint8_t>(v, n, line);
    case TypeUint16: return ExactFill<uint16_t>(v, n, line);
    case TypeUint32: return ExactFill<uint32_t>(v, n, line);
    case TypeUint64: return ExactFill<uint64_t>(v, n, line);
    case TypeInt8: return ExactFill<int8_t>(v, n, line);
    case TypeInt16: return ExactFill<int16_t>(v, n, line);
    case TypeInt32: return ExactFill<int32_t>(v, n, line);
    case TypeInt64: return ExactFill<int64_t>(v, n, line);
    case TypeReal64: return ExactFill<double>(v, n, line);
    default: line.clear(); return true;
  }
}

// Called once per piece of the window, so it merges each result into lo and hi instead of
// replacing them. MosaicScale must reset both before the walk, or one tile's range would leak into
// the next.
int MosaicMinmax(uint64_t, uint64_t count, uint64_t, const void *buf, void *ctx) {
  MosaicContext &c = *static_cast<MosaicContext *>(ctx);
  MinmaxmeanStat s{};
  const uint32_t select = 3;
  if (int st = Minmaxmean(c.intype, count, buf, &s, &select)) return st;
  if (s.min < c.lo) c.lo = s.min;
  if (s.max > c.hi) c.hi = s.max;
  return 0;
}

// The scale of one tile, from its statistics window where needed.
int MosaicScale(uint64_t d, const uint64_t *size, const uint64_t *sstart, const uint64_t *ssize, uint64_t elsize,
                MosaicContext &c) {
  c.scale = ScaleParam{};
  double in[2] = {gOpt.in[0], gOpt.in[1]};
  // With an input range and a background value both given, nothing below depends on the pixels and
  // the pass over the data is skipped.
  if (!(gOpt.nin && gValSet)) {
    c.lo = DBL_MAX;
    c.hi = -DBL_MAX;
    if (int st = ArrayFnCut(d, size, sstart, ssize, elsize, elsize, y7::tool::ReadElements, nullptr, MosaicMinmax, &c))
      return st;
    if (!gOpt.nin) in[0] = c.lo, in[1] = c.hi;
    // Reached only without bounds, as a single bound has already set the value. Starting from
    // DBL_MAX, val ends as the smallest minimum of all tiles, which is final only after the last
    // tile.
    if (!gValSet && !(gOpt.min && gOpt.max)) gOpt.val = std::min(gOpt.val, c.lo);
  }
  const double *out = gOpt.out;
  if (gOpt.min && gOpt.max) {
    // Bits 0x1 and 0x2 switch on lo and hi, 0x4 the offset and 0x8 the factor. A constant tile
    // keeps just the bounds, which avoids a division by zero: a tile of 7s with output 0 to 255
    // stays at 7.
    c.scale.flags = 0x3;
    c.scale.lo = out[0];
    c.scale.hi = out[1];
    // Equal output bounds map everything onto that one value.
    if (in[1] - in[0] != 0 && out[1] != out[0]) {
      c.scale.flags = 0xF;
      c.scale.factor = (out[1] - out[0]) / (in[1] - in[0]);
      // The offset is the input value that maps to zero. For input 100 to 200 and output 0 to 255
      // the factor is 2.55 and the offset (300 - 255 / 2.55) / 2 = 100.
      c.scale.offset = ((in[0] + in[1]) - (out[0] + out[1]) / c.scale.factor) / 2;
    }
  } else if (gOpt.min) {
    c.scale.flags = 0x7;
    c.scale.lo = out[0];
    c.scale.hi = DBL_MAX;
    // One bound shifts the values without stretching them: with an input minimum of 30 and out[0]
    // of 0 the offset is 30. The open side gets the largest finite double.
    c.scale.offset = in[0] - out[0];
  } else if (gOpt.max) {
    c.scale.flags = 0x7;
    c.scale.lo = -DBL_MAX;
    c.scale.hi = out[1];
    c.scale.offset = in[1] - out[1];
  }
  return 0;
}

// Tile axes of an image: at most three (two for the sections of one 3-D
// stack), trailing axes of one element dropped while more than one remains.
uint64_t TileAxes(const ImageMeta &m, bool stack) {
  // A single 64 x 64 x 10 stack gives 2, so its ten sections become tiles. The same file among
  // several gives 3 and is one tile ten planes deep, while 64 x 64 x 1 drops to 2 in both cases.
  uint64_t d = std::min<uint64_t>(m.dim, stack && m.dim == 3 ? 2 : 3);
  while (d > 1 && m.size[d - 1] == 1) --d;
  return d;
}

uint32_t PushOutput(uint32_t code, const char *path) {
  ExceptionPush(code);
  ExceptionAppend((std::string(", ") + path).c_str());
  return code;
}

int Mosaic() {
  uint64_t names = 0;
  while (gOpt.name[names]) ++names;
  // The last name is the output and the K0 names before it are sources. One source is split along
  // its last axis where it has more axes than a tile; several sources give one tile each.
  const char *output = gOpt.name[names - 1];
  const uint64_t K0 = names - 1;

  ImageMeta in{};
  if (ImageFileOpenReadOnly(gSrc, gOpt.name[0], &in)) return 1;
  if (y7::tool::CheckArrays(in)) return 1;
  if (in.dim < 2 || in.dim > 4 || (K0 >= 2 && in.dim > 3)) return y7::tool::PushPath(gSrc, 0x210005), 1;
  const uint64_t d = TileAxes(in, K0 == 1);
  if (d < 2) return y7::tool::PushPath(gSrc, 0x210005), 1;
  const uint32_t intype0 = in.type;
  const uint64_t inelsize0 = TypeSize(in.type);
  uint64_t n;
  if (ArraySize(d, in.size, inelsize0, &n)) return y7::tool::PushPath(gSrc, 0x210006), 1;
  std::vector<uint64_t> tilesize(in.size, in.size + d);
  const uint64_t nx0 = in.size[0];

  y7::tool::Window win;
  if (y7::tool::SelectWindow(gSrc, in, *gWindow, d, false, gOpt.clp != 0, win)) return 1;

  uint64_t K = 1;
  if (K0 == 1) {
    if (d < in.dim) K = in.size[in.dim - 1];
  } else {
    K = K0;
  }
  if (K == 0) return y7::tool::PushPath(gSrc, E_IMAGE_OUTSIDE), 1;
  const uint64_t w = win.size[0], h = win.size[1], z = d == 3 ? win.size[2] : 1;

  uint64_t c = gOpt.col;
  if (c == 0) {
    // Solves c * w : r * h = 4 : 3 with r = K / c. Nine square tiles give sqrt(12), rounded up to
    // 4; since 9 is not divisible by 4 but is by 3, one column fewer fills the grid exactly.
    c = static_cast<uint64_t>(std::ceil(std::sqrt(4.0 * static_cast<double>(h) * static_cast<double>(K) /
                                                  (3.0 * static_cast<double>(w)))));
    if (c == 0) c = 1;
    if (c >= 2 && K % c != 0 && K % (c - 1) == 0) --c;
  }
  // More columns than tiles would only add empty width, so 8 columns for 3 tiles become 3. The row
  // count then rounds up, which may leave cells free in the last row.
  c = std::min(c, K);
  const uint64_t r = (K + c - 1) / c;

  // Grid extents, checked: huge gaps or borders must not wrap round.
  const uint64_t sep = gOpt.sep, pad = gOpt.pad;
  // end is where the last tile stops, with no gap after it, and total adds the closing border.
  // Four tiles of 64 with sep and pad 2 give 4 * 66 + 2 - 2 = 264 and 266.
  auto extent = [&](uint64_t cells, uint64_t t, uint64_t &end, uint64_t &total) {
    unsigned __int128 e = static_cast<unsigned __int128>(cells) * (static_cast<unsigned __int128>(t) + sep) + pad;
    e -= sep;
    const unsigned __int128 all = e + pad;
    if (all > INT64_MAX) return false;
    end = static_cast<uint64_t>(e);
    total = static_cast<uint64_t>(all);
    return true;
  };
  uint64_t xend, yend, outsize[3];
  if (!extent(c, w, xend, outsize[0]) || !extent(r, h, yend, outsize[1])) return PushOutput(0x210006, output), 1;
  outsize[2] = z;
  const uint32_t outtype = gOpt.nt ? TypeCodeTab[gOpt.t] : intype0;
  const uint64_t outelsize = TypeSize(outtype);
  uint64_t outcount;
  if (ArraySize(d, outsize, outelsize, &outcount)) return PushOutput(0x210006, output), 1;
  int64_t outlow[3] = {0, 0, 0};
  ImageMeta outmeta{d, outsize, outlow, outtype, 0};
  if (ImageFileCreate(gDst, output, &outmeta)) return 1;

  MosaicContext ctx{};
  ctx.elements = {gSrc, gDst, 0};
  ctx.intype = intype0;
  ctx.outtype = outtype;
  // Long enough for a full output row, which the border needs, and for a full source row.
  ctx.linelen = std::max(outsize[0], nx0);
  try {
    ctx.line.resize(ctx.linelen);
  } catch (const std::bad_alloc &) {
    return ExceptionPush(0x109), 1;
  }

  // Statistics window, centred in the tile window; axes without a value whole.
  uint64_t sstart[3], ssize[3];
  // A window of 100 with a statistics size of 40 starts 30 elements in. A size beyond the tile
  // window is cut to it, so the statistics cover only pixels that are shown.
  for (uint64_t i = 0; i < d; ++i) {
    ssize[i] = i < gOpt.nss ? std::min(gOpt.ss[i], win.size[i]) : win.size[i];
    sstart[i] = win.start[i] + (win.size[i] - ssize[i]) / 2;
  }

  const bool scaled = gOpt.min || gOpt.max;
  uint64_t pos[3] = {pad, pad, 0};
  // Moves to the next cell, row by row. After the last column pos[0] lies at xend + sep, which
  // triggers the wrap to the left border.
  auto advance = [&] {
    pos[0] += w + sep;
    if (pos[0] >= xend) {
      pos[1] += h + sep;
      pos[0] = pad;
    }
  };
  for (uint64_t k = 0; k < K; ++k) {
    // The first source is already open from the checks above. Later ones must match its tile axes
    // and sizes, because the window and grid were computed from it; their element type may differ.
    if (K0 >= 2 && k > 0) {
      if (ImageFileClose(gSrc)) return 1;
      if (ImageFileOpenReadOnly(gSrc, gOpt.name[k], &in)) return 1;
      if (y7::tool::CheckArrays(in)) return 1;
      if (in.dim < 2 || in.dim > 3 || TileAxes(in, false) != d) return y7::tool::PushPath(gSrc, 0x210005), 1;
      for (uint64_t i = 0; i < d; ++i)
        if (in.size[i] != tilesize[i])
          return ImageioErrPath(gSrc->io, ExceptionPushMsg(E_CORE_TEXT, "image size mismatch", nullptr)), 1;
      ctx.intype = in.type;
    }
    const uint64_t elsize = TypeSize(ctx.intype);
    if (int st = MosaicScale(d, tilesize.data(), sstart, ssize, elsize, ctx))
      return ExceptionPush(static_cast<uint32_t>(st)), 1;
    // Without scaling, tiles of the output's type are copied as they are.
    const bool copy = !scaled && ctx.intype == outtype;
    if (int st = ArrayFnCutPaste(d, tilesize.data(), win.start, win.size, pos, outsize, elsize, outelsize,
                                 y7::tool::ReadElements, copy ? nullptr : MosaicScaleConvert,
                                 y7::tool::WriteElements, &ctx))
      return ExceptionPush(static_cast<uint32_t>(st)), 1;
    advance();
    // Steps the read position by the bytes of one whole section, not of the window. With several
    // files each tile starts at the beginning of its own file, so the position stays 0.
    if (K0 == 1) ctx.elements.section += n * inelsize0;
  }

  // Background: bounded only where -min or -max asks for a bound.
  ctx.scale = ScaleParam{};
  ctx.scale.flags = (gOpt.min ? 0x1 : 0) | (gOpt.max ? 0x2 : 0);
  ctx.scale.lo = gOpt.out[0];
  ctx.scale.hi = gOpt.out[1];
  const double v = gOpt.val;
  // Casting a double beyond the float range is undefined, so such values become infinities first.
  // This includes the DBL_MAX left when both bounds are on and no value was given.
  const float fv = v > FLT_MAX    ? std::numeric_limits<float>::infinity()
                   : v < -FLT_MAX ? -std::numeric_limits<float>::infinity()
                                  : static_cast<float>(v);
  std::fill(ctx.line.begin(), ctx.line.end(), fv);
  // The tiles' own minimum, unscaled, is not taken through single precision:
  // it would round to a value the data do not hold.
  const bool own = !gValSet && !gOpt.min && !gOpt.max;
  if (own && !ExactLine(outtype, v, ctx.linelen, ctx.exact)) return ExceptionPush(0x109), 1;
  // Fills one rectangle through all z planes, skipping empty ones. A non-empty ctx.exact selects
  // the line already in the output type; otherwise the float line is converted under the
  // background scale.
  auto paint = [&](uint64_t sx, uint64_t sy, uint64_t px, uint64_t py) -> int {
    if (sx == 0 || sy == 0) return 0;
    const uint64_t size[3] = {sx, sy, z};
    const uint64_t at[3] = {px, py, 0};
    if (int st = ArrayFnCutPaste(d, size, nullptr, nullptr, at, outsize, outelsize, outelsize, MosaicReadNone,
                                 ctx.exact.empty() ? MosaicConvert : MosaicExact, y7::tool::WriteElements, &ctx))
      return ExceptionPush(static_cast<uint32_t>(st)), 1;
    return 0;
  };
  // Continues from the cell after the last tile. Ten tiles in four columns leave two cells of the
  // third row to fill; a full grid has already moved pos[1] past yend.
  while (pos[1] < yend) {
    if (paint(w, h, pos[0], pos[1])) return 1;
    advance();
  }
  const uint64_t X = outsize[0], Y = outsize[1];
  // Top and bottom strips take the full width and the side strips only the height between them, so
  // no border pixel is written twice.
  if (pad) {
    if (paint(X, pad, 0, 0) || paint(X, pad, 0, Y - pad) || paint(pad, Y - 2 * pad, 0, pad) ||
        paint(pad, Y - 2 * pad, X - pad, pad))
      return 1;
  }
  // Gaps lie only between tiles: with one row pad + h equals yend and the loop does not run. Where
  // horizontal and vertical gaps cross, the same value is written again.
  if (sep) {
    for (uint64_t y = pad + h; y < yend; y += h + sep)
      if (paint(X - 2 * pad, sep, pad, y)) return 1;
    for (uint64_t x = pad + w; x < xend; x += w + sep)
      if (paint(sep, Y - 2 * pad, x, pad)) return 1;
  }
  // Reached only when all tiles and the whole background have been written; the error paths return
  // before it.
  return y7::tool::Keep(gDst);
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::Start(argc, argv, kProgram)) return 1;
  return Mosaic();
}
