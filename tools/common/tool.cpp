// The image tools' common frame: start-up, element callbacks and window
// selection.
#include "y7/tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "y7/cleanup.h"
#include "y7/core.h"
#include "y7/image.h"
#include "y7/imageio.h"

namespace y7::tool {
namespace {

// Start brings a tool up by registering its handles, chaining its modules and running CoreInit,
// which calls back into OptionsCallback to parse the command line through the shared gProgram.
// SelectWindow then turns the parsed window options into a concrete window. The element callbacks
// move pixels between a buffer and either memory or a file, and the buffered pair merges small
// file transfers into larger ones. Keep and FinishStdout close a run by settling the output image
// and standard output.
const Program *gProgram;

// Handle constructors with exactly the core's types: calling ImageFileAlloc
// or ImageFileFree through a pointer of another function type is undefined.
int MakeHandle(void **slot) { return ImageFileAlloc(reinterpret_cast<ImageFile **>(slot)); }
int ReleaseHandle(void *handle) { return ImageFileFree(static_cast<ImageFile *>(handle)); }

// E_OPTIONS itself is excluded, while the upper bound E_OPTIONS_ARGNUM is included.
bool IsOptionError(uint32_t code) { return code > E_OPTIONS && code <= E_OPTIONS_ARGNUM; }

// A call naming more files than the tool's name list holds.
bool TooManyNames() {
  const Program &p = *gProgram;
  if (!p.names) return false;
  // The count runs to the null entry, so the list needs room for max_names + 1 names and a
  // terminator for an excess to show.
  uint64_t n = 0;
  while (p.names[n]) ++n;
  return n > p.max_names;
}

int OptionsCallback(void **record) {
  const bool failed = OptionsParse(gProgram->table) != 0;
  if (TooManyNames()) {
    // The parser refuses only the names beyond its rows; say why instead.
    if (failed && ExceptionGet(1) == E_OPTIONS_ARG) ExceptionPop();
    const std::string text = "too many file names, at most " + std::to_string(gProgram->max_names);
    ExceptionPushMsg(E_CORE_TEXT, text.c_str(), nullptr);
    OptionsUsage(gProgram->table);
  }
  if (failed) OptionsUsage(gProgram->table);
  if (gProgram->defaults)
    if (int st = gProgram->defaults()) return st;
  if (record) *record = const_cast<OptionsEntry *>(gProgram->table);
  return 0;
}

}  // namespace

// Returns 0 on success and 1 on failure. Pointers to p and argc are kept in globals, so both must
// outlive this call.
int Start(int &argc, char **argv, const Program &p) {
  gProgram = &p;
  if (p.window == WindowGroup::optional) WindowOptionsRegisterDfl(nullptr, p.window_slot);
  if (p.window == WindowGroup::required) WindowOptionsRegisterReq(nullptr, p.window_slot);
  // The core keeps the names it is given; they live as long as the process.
  static std::vector<std::string> names;
  // Reserving first keeps the strings in place: a reallocation during push_back could invalidate
  // the c_str pointers already handed to the core.
  names.reserve(p.roles.size());
  for (const Role &r : p.roles) {
    names.push_back(std::string(p.name) + r.suffix);
    CoreRegisterAfter(names.back().c_str(), p.version, CoreNotice, MakeHandle, ReleaseHandle,
                      reinterpret_cast<void **>(r.slot));
  }
  static std::vector<CoreModuleNode> chain;
  // Sized in full before linking, because each node stores the address of its successor. Three
  // modules link as 0 to 1 to 2, and the last gets null.
  chain.assign(p.chain.size(), CoreModuleNode{});
  for (size_t i = 0; i < p.chain.size(); ++i)
    chain[i] = CoreModuleNode{nullptr, i + 1 < p.chain.size() ? &chain[i + 1] : nullptr, p.chain[i], 0};
  CoreArgv = argv;
  CoreArgc = &argc;
  CorePreinit(p.name, p.version, CoreNotice, p.buildtag);
  void *record = nullptr;
  if (CoreInit(p.name, chain.empty() ? nullptr : chain.data(), OptionsCallback, 0, &record) == 0) return 0;
  // The option groups (the window options) are parsed inside CoreInit before
  // the tool's own table; their errors deserve the usage text as much.
  if (IsOptionError(ExceptionGet(1)) && p.table) OptionsUsage(p.table);
  return 1;
}

int ReadElements(uint64_t byteoff, uint64_t count, uint64_t elsize, void *buf, void *ctx) {
  const Elements &e = *static_cast<const Elements *>(ctx);
  // byteoff counts from the start of the section, and the file is addressed in elements: section
  // 4096, byteoff 512 and elsize 4 read from element 1152.
  const uint64_t off = byteoff + e.section;
  if (e.src->addr) {
    std::memcpy(buf, static_cast<const char *>(e.src->addr) + off, count * elsize);
    return 0;
  }
  if (int st = ImageioRead(e.src->io, off / elsize, count, buf)) {
    // The status is handed back as the only report, so the exception is taken off the stack.
    ExceptionPop();
    return st;
  }
  return 0;
}

int WriteElements(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx) {
  const Elements &e = *static_cast<const Elements *>(ctx);
  if (e.dst->addr) {
    std::memcpy(static_cast<char *>(e.dst->addr) + byteoff, buf, count * elsize);
    return 0;
  }
  if (int st = ImageioWrite(e.dst->io, byteoff / elsize, count, buf)) {
    ExceptionPop();
    return st;
  }
  return 0;
}

int ReadBuffered(uint64_t byteoff, uint64_t count, uint64_t elsize, void *buf, void *ctx) {
  BufferedElements &b = *static_cast<BufferedElements *>(ctx);
  const Elements &e = b.elements;
  const uint64_t off = byteoff + e.section;
  const uint64_t bytes = count * elsize;
  // Rounded down to whole elements: a span of 10 bytes with 4-byte elements becomes 8.
  const uint64_t span = std::min(b.span, kPieceBytes) / elsize * elsize;
  if (e.src->addr || bytes > span) return ReadElements(byteoff, count, elsize, buf, ctx);
  // Refill unless the whole request lies inside the bytes held; a partial overlap also rereads
  // from off.
  if (off < b.ahead_first || off + bytes > b.ahead_first + b.ahead_used) {
    const uint64_t total = e.src->io->count * elsize;
    // Trimmed at the end of the file: with 4000 bytes in total, off 3584 and span 1024, only 416
    // are read. The subtraction is unsigned, so off must not exceed total.
    const uint64_t n = std::min(span, total - off);
    if (!b.ahead) b.ahead.reset(new (std::nothrow) unsigned char[span]);
    if (!b.ahead) return 0x109;
    // Marked empty before the read, so a failure cannot leave half-overwritten bytes counted as
    // valid.
    b.ahead_used = 0;
    if (int st = ImageioRead(e.src->io, off / elsize, n / elsize, b.ahead.get())) {
      ExceptionPop();
      return st;
    }
    b.ahead_first = off;
    b.ahead_used = n;
  }
  std::memcpy(buf, b.ahead.get() + (off - b.ahead_first), bytes);
  return 0;
}

// Must be called after the last WriteBuffered, or the tail stays in memory. The buffer counts as
// empty even if the write fails, so those bytes are not retried.
int FlushBuffered(BufferedElements &b, uint64_t elsize) {
  if (b.used == 0) return 0;
  const uint64_t count = b.used / elsize;
  b.used = 0;
  if (int st = ImageioWrite(b.elements.dst->io, b.first, count, b.buffer.get())) {
    ExceptionPop();
    return st;
  }
  b.first += count;
  return 0;
}

int WriteBuffered(uint64_t byteoff, uint64_t count, uint64_t elsize, const void *buf, void *ctx) {
  BufferedElements &b = *static_cast<BufferedElements *>(ctx);
  constexpr uint64_t kCapacity = kPieceBytes;
  const uint64_t bytes = count * elsize;
  // Only a run of adjacent elements can share the buffer. With first 100 and 40 bytes of 4-byte
  // elements held, the next call must start at element 110, or the held bytes go out first.
  if (b.used && byteoff / elsize != b.first + b.used / elsize)
    if (int st = FlushBuffered(b, elsize)) return st;
  if (b.used == 0) b.first = byteoff / elsize;
  if (bytes >= kCapacity) {
    // Held bytes precede this block, so they are written before it goes straight to the file.
    if (int st = FlushBuffered(b, elsize)) return st;
    if (int st = ImageioWrite(b.elements.dst->io, byteoff / elsize, count, buf)) {
      ExceptionPop();
      return st;
    }
    return 0;
  }
  // Not zeroed: only the bytes written into it are ever written out.
  if (!b.buffer) b.buffer.reset(new (std::nothrow) unsigned char[kCapacity]);
  if (!b.buffer) return 0x109;
  if (b.used + bytes > kCapacity) {
    if (int st = FlushBuffered(b, elsize)) return st;
    b.first = byteoff / elsize;
  }
  std::memcpy(b.buffer.get() + b.used, buf, bytes);
  b.used += bytes;
  return 0;
}

int Keep(ImageFile *dst) {
  // The output is the run's result: once it has its name, a signal no
  // longer makes the run a failure.
  y7::io::LastChangeAhead();
  // The close is skipped when ImageFileDel fails; either failure gives 1.
  return ImageFileDel(dst, false) || ImageFileClose(dst) ? 1 : 0;
}

uint32_t PushPath(const ImageFile *h, uint32_t code) {
  ExceptionPush(code);
  if (h && h->io) return ImageioErrPath(h->io, code);
  if (h && h->path) ExceptionAppend((std::string(", ") + h->path).c_str());
  return code;
}

uint32_t CheckArrays(const ImageMeta &m) {
  if (!m.size || !m.low) return ExceptionPush(0x210000);
  return 0;
}

uint32_t SelectWindow(ImageFile *h, const ImageMeta &m, WindowOptions &w, uint64_t naxes, bool cyclic, bool clip,
                      Window &out) {
  if (CheckArrays(m)) return 0x210000;
  // The local arrays hold four axes, which bounds dim and, through it, naxes and both option
  // counts.
  if (m.dim > 4 || naxes > m.dim || w.counts > naxes || w.counto > naxes || naxes == 0)
    return PushPath(h, 0x210005);
  uint64_t size[4];
  int64_t origin[4];
  // Axes without a given size take the image's: one option of 64 on a 256 x 128 x 32 image gives
  // 64 x 128 x 32.
  for (uint64_t i = 0; i < naxes; ++i) size[i] = i < w.counts ? w.size[i] : m.size[i];
  const bool sym = m.attr & (ImageAttrSym | ImageAttrSymOdd | ImageAttrSymHerm);
  const int64_t *org = origin;
  // Explicit origins win over countc, then countz, then symmetry, then the image's own low
  // indices. A null org leaves the origin to the window function.
  if (w.counto) {
    for (uint64_t i = 0; i < naxes; ++i) origin[i] = i < w.counto ? w.origin[i] : m.low[i];
  } else if (w.countc) {
    org = nullptr;
  } else if (w.countz) {
    for (uint64_t i = 0; i < naxes; ++i) origin[i] = cyclic ? 0 : m.low[i];
  } else if (sym) {
    org = nullptr;
  } else {
    for (uint64_t i = 0; i < naxes; ++i) origin[i] = m.low[i];
  }
  out = Window{};
  out.dim = m.dim;
  out.naxes = naxes;
  const uint32_t st = (cyclic ? ImageWindowCyc : ImageWindow)(&m, naxes, size, org, out.size, out.origin, &out.attr,
                                                              out.start, &out.count);
  if (st && !(st == E_IMAGE_CLIP && clip)) return PushPath(h, st);
  // The resolved window is written back, so the caller's options hold actual values afterwards.
  for (uint64_t i = 0; i < naxes; ++i) {
    w.size[i] = out.size[i];
    w.origin[i] = out.origin[i];
  }
  for (uint64_t i = naxes; i < m.dim; ++i) {
    out.size[i] = m.size[i];
    out.origin[i] = m.low[i];
    out.start[i] = 0;
  }
  return 0;
}

uint32_t FinishStdout() {
  // ferror also catches an earlier failed write, which a later successful fflush would not report.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return ExceptionPushMsg(E_CORE_TEXT, "cannot write standard output", nullptr);
  return 0;
}

}  // namespace y7::tool
