// Map objects, their parameters and the computations that write a map to a
// file or build it in memory, slab by slab.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include "internal.h"
#include "reciperead_frame.h"
#include "y7/reciperead.h"
#include "y7/update.h"

namespace y7::reconmap {
namespace {

const ExceptionRow kRows[] = {
    {"E_TOMOMAP", "internal error (tomomap)"},
    {"E_TOMOMAP_STATE", "map not ready for this step"},
    {"E_TOMOMAP_MODE", "invalid map mode"},
    {"E_TOMOMAP_MEMORY", "out of memory for the weighted projections"},
};
static_assert(std::size(kRows) == E_TOMOMAP_MAXCODE - E_TOMOMAP);

// Element types a map may be stored as.
constexpr uint32_t kTypes[] = {TypeReal32, TypeReal64, TypeInt16, TypeUint16, TypeInt8, TypeUint8};

// Types as the parameter "type" names them: "real32", "int16" or "int8".
std::string TypeNames(const std::vector<uint32_t> &types) {
  std::string text;
  for (size_t i = 0; i < types.size(); ++i) {
    text += i == 0 ? "\"" : i + 1 == types.size() ? " or \"" : ", \"";
    text += TypeIdent(types[i]);
    text += '"';
  }
  return text;
}

// Bytes of one slab of sections at most; at least one section per slab.
constexpr uint64_t kSlabBytes = uint64_t{16} << 20;
// Bytes the weighting threads' work arrays may take beyond an eighth of the
// projections' own.
constexpr uint64_t kWeightBytes = uint64_t{48} << 20;
// Frames whose layout takes little time and memory (a fraction of a
// second's; the layout holds a few numbers for each row of a frame, not its
// samples): laid out before a refusal, so that it names what they take.
constexpr uint64_t kLayoutBytes = uint64_t{256} << 20;
// What is mapped beyond the blocks counted: a heap of the C library's
// allocator grows by the request and a pad of 128 KiB, and a block it maps
// apart takes whole pages; the transform library makes tables of its
// planner once, about 200 KiB.
constexpr uint64_t kAllocatorPad = uint64_t{768} << 10;

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

uint32_t PushMsg(uint32_t code, const char *text) { return ExceptionPushMsg(code, text, nullptr); }

template <class T>
void Store(const float *src, uint64_t n, void *dst) {
  T *d = static_cast<T *>(dst);
  if constexpr (std::is_floating_point_v<T>) {
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<T>(src[i]);
  } else {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    for (uint64_t i = 0; i < n; ++i) {
      const double v = std::nearbyint(static_cast<double>(src[i]));
      d[i] = static_cast<T>(std::isnan(v) ? 0.0 : std::clamp(v, lo, hi));
    }
  }
}

// Converts n summed values to the map's element type.
void Convert(uint32_t type, const float *src, uint64_t n, void *dst) {
  switch (type) {
    case TypeReal32: std::memcpy(dst, src, n * sizeof(float)); break;
    case TypeReal64: Store<double>(src, n, dst); break;
    case TypeInt16: Store<int16_t>(src, n, dst); break;
    case TypeUint16: Store<uint16_t>(src, n, dst); break;
    case TypeInt8: Store<int8_t>(src, n, dst); break;
    case TypeUint8: Store<uint8_t>(src, n, dst); break;
    default: break;
  }
}

uint32_t MapType(const uint64_t words[TomomapWords]) {
  return words[TomomapWordType] == 0 ? static_cast<uint32_t>(TypeReal32) : static_cast<uint32_t>(words[TomomapWordType]);
}

// The most voxels of a map row and of a map section: the summing counts
// the voxels of a row, and a projection kept on its own grid (as an
// untilted one at azimuth 0 is) holds at least a section's area, with
// 32-bit integers.
constexpr uint64_t kMaxVoxels = INT32_MAX;

std::string Sizes(const uint64_t size[3]) {
  return std::to_string(size[0]) + " x " + std::to_string(size[1]) + " x " + std::to_string(size[2]);
}

// The map's bytes: the product of its sizes and element size.
uint64_t MapBytes(const TomoseriesmapParam *p) {
  return p->size[0] * p->size[1] * p->size[2] * TypeSize(MapType(p->words));
}

// The map's element type and size as a computation needs them: a type a
// map may have, no zero size, a byte count that an address can hold, a row
// and a section that the summing's integers count. Pushes its failure,
// naming the limit.
uint32_t CheckMap(const TomoseriesmapParam *p) {
  if (!p) return ExceptionPush(E_CORE_ARG);
  const uint32_t type = MapType(p->words);
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes))
    return PushMsg(E_CORE_ARG, ", map element type");
  if (p->size[0] == 0 || p->size[1] == 0 || p->size[2] == 0) return PushMsg(E_CORE_ARG, ", map size");
  uint64_t n = 0, bytes = 0;
  if (MulSize(p->size[0], p->size[1], &n) != 0 || MulSize(n, p->size[2], &n) != 0 ||
      MulSize(n, TypeSize(type), &bytes) != 0 || bytes > static_cast<uint64_t>(PTRDIFF_MAX)) {
    const std::string text = ", a map of " + Sizes(p->size) + " voxels of " + std::to_string(TypeSize(type)) +
                             " bytes is more than the " + std::to_string(PTRDIFF_MAX) +
                             " bytes a process can address";
    return PushMsg(E_CORE_OVERFLOW, text.c_str());
  }
  if (p->size[0] > kMaxVoxels || p->size[0] * p->size[1] > kMaxVoxels) {
    const bool row = p->size[0] > kMaxVoxels;
    const std::string text = std::string(row ? ", a map row (x) of " : ", a map section (x times y) of ") +
                             std::to_string(row ? p->size[0] : p->size[0] * p->size[1]) +
                             " voxels is more than " + std::to_string(kMaxVoxels);
    return PushMsg(E_CORE_OVERFLOW, text.c_str());
  }
  return 0;
}

ImageMeta MapMeta(const uint64_t size[3], uint32_t type, int64_t low[3]) {
  for (int a = 0; a < 3; ++a) low[a] = -static_cast<int64_t>(size[a] / 2);
  return ImageMeta{3, const_cast<uint64_t *>(size), low, type, 0};
}

// Common start of both computations; pushes its failure.
Tomocomp *Begin(Tomomap *map, const TomoseriesmapParam *p) {
  if (!map || !p) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  if (!map->ready) {
    PushMsg(E_TOMOMAP_STATE, ", projections not weighted");
    return nullptr;
  }
  if (CheckMap(p) != 0) return nullptr;
  // The weighting kept of each projection what a map of its size reads.
  if (map->size[0] != 0 && !std::equal(p->size, p->size + 3, map->size)) {
    PushMsg(E_CORE_ARG, ", map size differs from the one weighted for");
    return nullptr;
  }
  auto *c = new (std::nothrow) Tomocomp;
  if (!c) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  c->map = map;
  std::copy(p->size, p->size + 3, c->size);
  c->type = MapType(p->words);
  return c;
}

// Whether name is no regular file (a device, or a pipe whose reader a trial
// file would end): then only the real output may touch it.
bool NotAFile(const char *name) {
  struct stat st {};
  return stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

// The directory of name, with its slash ("." for a name without one).
std::string Directory(const char *name) {
  std::string dir(name);
  const size_t slash = dir.find_last_of('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash + 1);
}

// Whether no file in the directory of name can be length bytes long (the
// file system's largest file, or the file-size limit): a file made there
// without a name and stretched to that length, which takes no blocks, is
// refused as too large.
bool BeyondFileLength(const char *name, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return true;
  const int fd = open(Directory(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool beyond = ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EFBIG;
  close(fd);
  return beyond;
}

// A map of the given size and type made at path and removed again: the
// bytes before its data, or nullopt where none can be made (its failure is
// not kept).
std::optional<uint64_t> Probe(const char *path, ImageioParam prm, const uint64_t size[3], uint32_t type) {
  int64_t low[3];
  const ImageMeta meta = MapMeta(size, type, low);
  prm.flags |= ImageioParamDel;
  const uint64_t errors = ExceptionCount();
  std::optional<uint64_t> header;
  if (Imageio *h = ImageioCreate(path, &meta, &prm)) {
    header = h->offset;
    ImageioClose(h);
  }
  while (ExceptionCount() > errors) ExceptionPop();
  return header;
}

// The bytes before the data in a file of the output's format and element
// type, those of a map of no sections made there (its file is the header
// alone, which a file-size limit that holds no more still lets be made), else
// of one voxel; 0 where neither can be made.
uint64_t HeaderBytes(const char *name, const ImageioParam &prm, uint32_t type) {
  static constexpr uint64_t kShapes[2][3] = {{1, 1, 0}, {1, 1, 1}};
  for (const auto &shape : kShapes)
    if (const auto header = Probe(name, prm, shape, type)) return *header;
  return 0;
}

// The map types that the format of an output named name takes: a map of one
// voxel of each is made in a directory of its own (the format follows the
// name's extension) and removed again. Empty when none could be made there.
std::vector<uint32_t> TypesTaken(const char *name, const ImageioParam &prm) {
  std::vector<uint32_t> taken;
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/y7types-XXXXXX";
  if (!mkdtemp(dir.data())) return taken;
  const char *slash = std::strrchr(name, '/');
  const std::string probe = dir + "/" + (slash ? slash + 1 : name);
  static constexpr uint64_t kOne[3] = {1, 1, 1};
  for (const uint32_t type : kTypes)
    if (Probe(probe.c_str(), prm, kOne, type)) taken.push_back(type);
  rmdir(dir.c_str());
  return taken;
}

// Sections per slab: as many as fit the slab budget, at least one.
uint64_t SlabSections(const uint64_t size[3]) {
  const uint64_t section = size[0] * size[1] * sizeof(float);
  return std::clamp<uint64_t>(kSlabBytes / section, 1, size[2]);
}

// Hands the memory freed so far back to the system. The projections are
// freed one by one while the weighted ones are made by other threads, whose
// allocator arenas cannot reuse the holes, and a hole inside a heap is
// otherwise kept by the process. Under the address sanitizer the C
// library's allocator holds nothing (and trimming it is unsafe).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The memory a process may take at most: its address-space limit, where
// one is set, or the machine's memory and swap, whichever is less.
struct MemoryLimit {
  uint64_t bytes = UINT64_MAX;
  bool address_space = false;  // the limit set, not the machine's memory
  std::string Text() const {
    return address_space ? "the address-space limit of " + std::to_string(bytes) + " bytes"
                         : "the " + std::to_string(bytes) + " bytes of memory and swap of this machine";
  }
};

MemoryLimit Memory() {
  MemoryLimit m;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    m.bytes = (static_cast<uint64_t>(info.totalram) + static_cast<uint64_t>(info.totalswap)) * unit;
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= m.bytes) {
    m.bytes = limit.rlim_cur;
    m.address_space = true;
  }
  return m;
}

// The memory that need bytes go beyond: the limit, or, where they would fit
// under an address-space limit, what is left of it.
std::string Beyond(const MemoryLimit &limit, uint64_t left, uint64_t need) {
  if (!limit.address_space || need > limit.bytes) return limit.Text();
  return "the " + std::to_string(left) + " bytes left of " + limit.Text();
}

// What summing a map into a file takes besides the weighted projections:
// the pieces begun in the map's element type, and a piece of sums to
// convert. Two pieces are begun at a time: a piece is begun once the one
// before the last is written, in the buffer that the image library kept of
// it.
uint64_t SumBytes(const uint64_t size[3], uint32_t type) {
  const uint64_t sections = std::max<uint64_t>(1, SlabSections(size) / 2), piece = sections * size[0] * size[1];
  const uint64_t begun = std::min<uint64_t>(2, (size[2] + sections - 1) / sections);
  return piece * (begun * TypeSize(type) + (type == TypeReal32 ? 0 : sizeof(float)));
}

// The block of a map summed in memory: its description, rounded to a
// cache line, and its elements.
uint64_t BlockHead() { return (sizeof(TomomapImage) + 63) / 64 * 64; }

// What the output takes beside the weighted projections: the pieces of a
// file, or the block of a map in memory and, for a map not of real32, a
// slab of sums to convert.
uint64_t OutputBytes(const Tomomap &map) {
  if (map.size[0] == 0) return 0;
  const uint32_t type = MapType(map.setup.words);
  if (!(map.setup.flags & TomomapInMemory)) return SumBytes(map.size, type);
  const uint64_t slab = type == TypeReal32 ? 0 : SlabSections(map.size) * map.size[0] * map.size[1] * sizeof(float);
  return Add(Add(BlockHead(), map.size[0] * map.size[1] * map.size[2] * TypeSize(type)), slab);
}

// Bytes in whole pages, as an address-space limit counts them.
uint64_t Pages(uint64_t bytes) {
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return bytes > UINT64_MAX - page ? UINT64_MAX : (bytes + page - 1) / page * page;
}

void ReturnFreed() {
#if defined(__GLIBC__)
  if constexpr (!kSanitized) malloc_trim(0);
#endif
}

// Frees a projection once weighted, its whole pages handed back to the
// system first: other threads, whose allocator arenas cannot reuse the hole
// it leaves in the heap of the thread that read it, make the weighted ones,
// and the hole would otherwise stay part of the process. Only the block's
// own pages go, not what the weighting threads freed and take again for the
// next projection (handing all of that back and faulting it in again took
// as long as the weighting of a thin map).
void FreeProjection(TomomapProj &p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(p.data) + page - 1) / page * page;
  const auto end = reinterpret_cast<uintptr_t>(p.data + p.count) / page * page;
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
  std::free(p.data);
  p.data = nullptr;
}

// Runs read on the current section of r entered afresh from the top (NULL
// at the top itself), so that the messages of the reader name the section
// as those of a reader given a section name do.
template <class F>
uint32_t InCurrent(Recipe *r, F read) {
  const char *current = RecipeSname(r);
  if (!current || !*current) return read(nullptr);
  const std::string here(current);
  if (int st = RecipeSet(r, nullptr, nullptr); st != 0) return ExceptionPush(static_cast<uint32_t>(st));
  const uint32_t status = read(here.c_str());
  if (int st = RecipeSet(r, here.c_str(), nullptr); st != 0) {
    const uint32_t pushed = ExceptionPush(static_cast<uint32_t>(st));
    return status != 0 ? status : pushed;
  }
  return status;
}

// The map words of a section (NULL: the current one, at the top).
uint32_t ReadMap(Recipe *r, const char *section, TomomapParam *out) {
  using namespace y7::recon;
  ReaderFrame f(r, section, true);
  if (f.status() != 0) return f.status();
  uint64_t words[TomomapWords] = {};
  bool bad = false;  // failures that the transfer reader reported itself
  uint64_t mode = TomomapModeTransfer;
  const Got got_mode = f.Unsigned("mode", mode);
  if (got_mode == Got::ok && mode != TomomapModeTransfer && mode != TomomapModeRamp)
    f.Error("mode", E_TOMOMAP_MODE, "1, weighting for a specimen of thickness body, or 2, ramp weighting");
  words[TomomapWordMode] = mode;
  // Without a valid mode the transfer parameters mean nothing: a missing
  // "body" would only follow from the default mode.
  if (got_mode != Got::bad && mode == TomomapModeTransfer) {
    TomotransferParam tp{};
    const uint32_t st = InCurrent(r, [&](const char *current) { return TomotransferGetParam(r, current, &tp); });
    if (st == E_RECIPE_UNDEF)
      f.Error("body", E_RECIPE_UNDEF);
    else if (st != 0)
      bad = true;
    words[TomomapWordBody] = Bits(tp.body);
    words[TomomapWordSlab] = Bits(tp.slab);
    words[TomomapWordBwid] = Bits(tp.bwid);
    words[TomomapWordBthr] = Bits(tp.bthr);
  }
  Text type;
  if (f.String("type", type) == Got::ok) {
    uint32_t code = 0;
    for (uint32_t t : kTypes)
      if (std::string_view(TypeIdent(t)) == type.get()) code = t;
    if (code == 0) {
      const std::string types = "one of " + TypeNames({std::begin(kTypes), std::end(kTypes)});
      f.Error("type", E_RECIPEREAD_VAL, types.c_str());
    } else {
      words[TomomapWordType] = code;
    }
  }
  uint64_t threads = 0;
  if (f.Unsigned("threads", threads) == Got::ok) words[TomomapWordThreads] = threads;
  if (const uint32_t st = f.Finish(); st != 0) return st;
  if (bad) return E_RECIPEREAD_ERROR;
  std::copy(words, words + TomomapWords, out->words);
  return 0;
}

// What a map's file takes that its file system cannot give, as room says
// it: "... is more than the 61566976 bytes free on its file system".
std::string RoomText(const y7::io::Room &room) {
  std::string text;
  if (room.in_place) {
    // Over a file with other names (or one this user cannot replace): what
    // takes the room there.
    std::vector<std::string> parts;
    if (room.in_place & y7::io::Room::kWork) parts.emplace_back("its work file");
    if (room.in_place & y7::io::Room::kGrowth) parts.emplace_back("the file's growth");
    if (room.in_place & y7::io::Room::kCopy) parts.emplace_back("a copy of the former file");
    text = " rewritten in place takes " + std::to_string(room.need) + " bytes (";
    for (size_t i = 0; i < parts.size(); ++i)
      text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    text += "), more than";
  } else if (room.need > room.data && room.data <= room.free) {
    // On a file system that cannot reserve, its own blocks that point to
    // the map's, where they make the difference.
    text = " takes " + std::to_string(room.need) + " bytes with the blocks that point to its data, more than";
  } else {
    text = " is more than";
  }
  text += " the " + std::to_string(room.free) + " bytes free";
  if (room.HeldByReserve()) text += " to all users";
  text += room.where.empty() ? " on its file system" : " on the file system of " + room.where;
  if (room.HeldByReserve()) text += ", " + std::to_string(room.kept) + " more kept for root";
  return text;
}

// Rows of the summing along an axis other than x: a map narrow along x
// (fewer than kNarrow voxels) and many times longer along another axis has
// many short rows, whose set-up costs more than their voxels; its rows run
// along its longest axis, and its frames are laid along that axis, so that
// those rows are summed with the contiguous loops of rows along x.
constexpr uint64_t kNarrow = 16, kLonger = 4;

}  // namespace

void ChooseOrder(Tomomap &map) {
  const uint64_t *size = map.size;
  map.order[0] = 0, map.order[1] = 1, map.order[2] = 2;
  if (size[0] == 0) return;
  const int longest = static_cast<int>(std::max_element(size, size + 3) - size);
  if (longest == 0 || size[0] >= kNarrow || size[longest] < kLonger * size[0]) return;
  // The longest axis first, the others as they were.
  map.order[0] = static_cast<uint8_t>(longest);
  for (int a = 0, at = 1; a < 3; ++a)
    if (a != longest) map.order[at++] = static_cast<uint8_t>(a);
}

TomotransferElem Laid(const Tomomap &map, uint64_t index) {
  const TomotransferElem &e = map.transfer[index];
  TomotransferElem out = e;
  for (int a = 0; a < 3; ++a)
    for (int r = 0; r < 3; ++r) {
      out.A[3 * a + r] = e.A[3 * map.order[a] + r];
      out.Ainv[3 * r + a] = e.Ainv[3 * r + map.order[a]];
    }
  return out;
}

unsigned Processors() {
  // A batch scheduler's CPU set, a container's or taskset's leaves the
  // process fewer processors than the machine has: more threads than those
  // only take turns. The set may be larger than the fixed cpu_set_t.
  for (int count = CPU_SETSIZE; count <= (1 << 20); count *= 2) {
    cpu_set_t *set = CPU_ALLOC(count);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(bytes, set);
    const int got = sched_getaffinity(0, bytes, set);
    const int allowed = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return std::max(1, allowed);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned Threads(const Tomomap &map) {
  const uint64_t w = map.setup.words[TomomapWordThreads];
  if (w != 0) return static_cast<unsigned>(std::min<uint64_t>(w, 256));
  return Processors();
}

namespace {

// The vector units of the processor, asked once.
struct VectorUnits {
  bool avx2 = false, avx512 = false;
};

const VectorUnits &Units() {
  static const VectorUnits units = [] {
    VectorUnits u;
#if defined(__x86_64__)
    u.avx2 = __builtin_cpu_supports("avx2");
    u.avx512 = __builtin_cpu_supports("avx512f");
#endif
    return u;
  }();
  return units;
}

}  // namespace

bool HasAvx2() { return Units().avx2; }
bool HasAvx512() { return Units().avx512; }

void ParallelFor(uint64_t n, unsigned threads, const std::function<void(NextItem &)> &fn) {
  NextItem next(n);
  const uint64_t parts = std::min<uint64_t>(threads, n);
  // Joined however this returns.
  std::vector<std::jthread> pool;
  if (parts > 1) pool.reserve(parts - 1);
  try {
    for (uint64_t t = 1; t < parts; ++t) pool.emplace_back([&] { fn(next); });
  } catch (const std::system_error &) {
    // A thread that cannot be started leaves the items to those that run.
  }
  if (n) fn(next);
}

uint64_t ThreadsNeed(uint64_t k, uint64_t each, uint64_t shared) {
  // The work of each, and all but the calling one started.
  uint64_t need = 0;
  if (k == 0 || MulSize(each, k, &need) != 0) return UINT64_MAX;
  return Add(Add(shared, need), MemoryThreadBytes(k - 1));
}

unsigned FittingThreads(unsigned wanted, uint64_t each, uint64_t shared, uint64_t left) {
  unsigned k = 1;
  while (k < wanted && ThreadsNeed(k + 1, each, shared) <= left) ++k;
  return k;
}

unsigned FittingThreads(unsigned wanted, uint64_t each, uint64_t shared) {
  uint64_t limit = 0;
  const uint64_t left = MemoryLeft(&limit);
  return limit == UINT64_MAX ? wanted : FittingThreads(wanted, each, shared, left);
}

}  // namespace y7::reconmap

using namespace y7::reconmap;

extern "C" {

int TomomapModuleInit(void *) { return static_cast<int>(ExceptionRegister(kRows, E_TOMOMAP, E_TOMOMAP_MAXCODE)); }

const ModuleDescriptor TomomapModule = {"tomomap", "2.4.648", CoreNotice, "201511121143", TomomapModuleInit,
                                        nullptr, nullptr};

uint32_t TomomapGetParam(Recipe *r, const char *section, TomomapParam *out, uint64_t) {
  if (!out) return ExceptionPush(E_CORE_ARG);
  *out = TomomapParam{};
  if (!r) return ExceptionPush(E_CORE_ARG);
  if (section) return ReadMap(r, section, out);
  return InCurrent(r, [&](const char *current) { return ReadMap(r, current, out); });
}

uint32_t TomomapParamFinal(TomomapParam *p) {
  if (!p) return 0;
  std::free(p->outname);
  *p = TomomapParam{};
  return 0;
}

Tomomap *TomomapCreate(const TomomapParam *setup) try {
  if (!setup || !(setup->sampling > 0) || !std::isfinite(setup->sampling)) {
    ExceptionPushMsg(E_CORE_ARG, ", map sampling", nullptr);
    return nullptr;
  }
  if ((setup->flags & TomomapBinning) && setup->sampling != std::floor(setup->sampling)) {
    ExceptionPushMsg(E_CORE_ARG, ", binning needs a whole-number sampling", nullptr);
    return nullptr;
  }
  auto map = std::make_unique<Tomomap>();
  map->setup = *setup;
  map->setup.outname = nullptr;
  if (setup->outname && !(map->setup.outname = strdup(setup->outname))) {
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  map->proj.assign(setup->nproj, TomomapProj{});
  map->transfer = TomotransferCreate(setup->nproj);
  if (!map->transfer) {
    TomomapParamFinal(&map->setup);
    ExceptionPush(E_CORE_MEM);
    return nullptr;
  }
  return map.release();
} catch (const std::bad_alloc &) {
  ExceptionPush(E_CORE_MEM);
  return nullptr;
} catch (const std::length_error &) {
  ExceptionPush(E_CORE_MEM);
  return nullptr;
}

uint32_t TomomapDestroy(Tomomap *map) {
  if (!map) return 0;
  for (TomomapProj &p : map->proj) std::free(p.data);
  std::free(map->selected);
  TomotransferDestroy(0, map->transfer);
  TomomapParamFinal(&map->setup);
  delete map;
  return 0;
}

uint32_t TomomapGetMode(int *mode, const Tomomap *map) {
  if (!mode || !map) return ExceptionPush(E_CORE_ARG);
  *mode = static_cast<int>(static_cast<uint32_t>(map->setup.words[TomomapWordMode]));
  return 0;
}

uint32_t TomomapGetSize(const Tomomap *map, uint64_t *nproj) {
  if (!map || !nproj) return ExceptionPush(E_CORE_ARG);
  *nproj = map->proj.size();
  return 0;
}

TomomapProj *TomomapGetProj(Tomomap *map) {
  if (!map) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  // A map without projections still answers a valid (empty) position.
  static TomomapProj none{};
  return map->proj.empty() ? &none : map->proj.data();
}

uint32_t TomomapSetCount(Tomomap *map, uint64_t count) {
  if (!map || count > map->proj.size()) return ExceptionPush(E_CORE_ARG);
  map->count = count;
  map->ready = false;
  return 0;
}

uint32_t TomomapSetSize(Tomomap *map, const uint64_t size[3]) {
  if (!map || !size) return ExceptionPush(E_CORE_ARG);
  std::copy(size, size + 3, map->size);
  map->ready = false;
  return 0;
}

uint32_t TomomapSetSelected(Tomomap *map, uint8_t *flags) {
  if (!map) return ExceptionPush(E_CORE_ARG);
  if (map->selected != flags) std::free(map->selected);
  map->selected = flags;
  return 0;
}

uint8_t *TomomapGetSelected(Tomomap *map) {
  if (!map) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  return map->selected;
}

TomotransferElem *TomobackprojGetTransfer(Tomomap *map) {
  if (!map) {
    ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  return map->transfer;
}

uint32_t TomobackprojWeight(Tomomap *map, uint64_t) try {
  if (!map) return ExceptionPush(E_CORE_ARG);
  const auto mode = static_cast<uint32_t>(map->setup.words[TomomapWordMode]);
  if (mode != TomomapModeTransfer && mode != TomomapModeRamp) return ExceptionPush(E_TOMOMAP_MODE);
  if (map->count == 0) return PushMsg(E_TOMOMAP_STATE, ", no projections");
  for (uint64_t i = 0; i < map->count; ++i) {
    const TomomapProj &p = map->proj[i];
    if (!p.data || p.size[0] == 0 || p.size[1] == 0 || p.count != p.size[0] * p.size[1] ||
        !std::isfinite(p.origin[0]) || !std::isfinite(p.origin[1]))
      return PushMsg(E_TOMOMAP_STATE, ", projection not extracted");
    const TomotransferElem &e = map->transfer[i];
    if (!std::all_of(std::begin(e.A), std::end(e.A), [](double v) { return std::isfinite(v) && v != DBL_MAX; }) ||
        !std::all_of(std::begin(e.Ainv), std::end(e.Ainv),
                     [](double v) { return std::isfinite(v) && v != DBL_MAX; }))
      return PushMsg(E_TOMOMAP_STATE, ", projection matrix missing");
  }
  if (mode == TomomapModeTransfer) {
    const double body = std::bit_cast<double>(map->setup.words[TomomapWordBody]);
    const double bthr = std::bit_cast<double>(map->setup.words[TomomapWordBthr]);
    if (!(body > 0) || !(bthr > 0)) return PushMsg(E_CORE_ARG, ", transfer parameters");
  }
  const uint64_t output = OutputBytes(*map);
  ChooseOrder(*map);
  std::vector<double> dtheta;
  double axis[3] = {0, 0, 1};
  RampGeometry(*map, dtheta, axis);
  const std::vector<FramePlan> plan = PlanFrames(*map, axis);
  // Weighted projections that could never be held are refused before any
  // is made (a process gets killed where its memory runs out, and the
  // transform library ends it where an allocation of its own fails): first
  // by the frames they keep, before even those are laid out, then by what
  // the frames and the work of one thread take, and what the output takes
  // beside the frames once they are made; as many threads weight as the
  // rest holds.
  const MemoryLimit limit = Memory();
  uint64_t ceiling = 0;
  const uint64_t left = MemoryLeft(&ceiling);
  const uint64_t memory = limit.address_space ? left : limit.bytes;
  // Under an address-space limit a need is said as the limit that holds it:
  // what the process maps now and the need, in whole pages.
  const uint64_t mapped = limit.address_space && ceiling != UINT64_MAX ? ceiling - std::min(left, ceiling) : 0;
  auto whole = [&](uint64_t need) { return limit.address_space ? Pages(Add(mapped, need)) : need; };
  auto refuse = [&](uint64_t need) {
    const std::string text = ", " + std::to_string(whole(need)) + " bytes, beyond " + limit.Text();
    return PushMsg(E_TOMOMAP_MEMORY, text.c_str());
  };
  uint64_t frames = 0;
  for (uint64_t i = 0; i < map->count; ++i) frames = Add(frames, FrameBytes(*map, i, axis, plan[i]));
  // What the frames and the work of one thread take at most, told without
  // laying the frames out: their first estimate, which is within a third of
  // what is laid out, the plans of the transforms of each, and the most work
  // of one.
  auto bound = [&] {
    uint64_t most = 0, all = Add(Add(frames, frames / 3), kAllocatorPad);
    for (uint64_t i = 0; i < map->count; ++i) {
      const WeightBytes b = WeightBound(*map, i, axis, plan[i]);
      most = std::max(most, b.scratch);
      all = Add(all, b.kept);
    }
    return Add(all, std::max(most, output));
  };
  // Large frames are told before they are laid out, which takes memory and
  // time of its own, and refused by that figure: whatever the limit, a
  // map's need is told the same way.
  const bool told_first = frames > kLayoutBytes;
  const uint64_t first = told_first ? bound() : 0;
  if (first > memory) return refuse(first);
  uint64_t projected = 0;
  std::vector<WeightBytes> bytes(map->count);
  for (uint64_t i = 0; i < map->count; ++i) projected += map->proj[i].count * sizeof(float);
  // Laying out the frames and tiles that tell the memory takes a little
  // time per projection: on all threads, but on this one alone under an
  // address-space limit, where threads would keep what the allocator
  // reserves for them out of the memory the weighting is told.
  ParallelFor(map->count, limit.address_space ? 1 : Threads(*map), [&](NextItem &next) {
    WeightScratch work;
    for (uint64_t i; next(i);) {
      try {
        bytes[i] = WeightNeeds(*map, i, axis, plan[i], work);
      } catch (const std::bad_alloc &) {  // a layout beyond the memory: refused below
        bytes[i] = WeightBytes{UINT64_MAX, UINT64_MAX, {}};
      }
    }
  });
  // A layout beyond the memory.
  if (std::any_of(bytes.begin(), bytes.end(), [](const WeightBytes &b) { return b.kept == UINT64_MAX; }))
    return refuse(std::max(first, bound()));
  // The plans of the transforms stay held, once for each shape.
  std::set<std::array<uint64_t, 2>> shapes;
  uint64_t scratch = 0, held = kAllocatorPad;
  for (const WeightBytes &b : bytes) {
    scratch = std::max(scratch, b.scratch);
    for (const auto &shape : b.shapes)
      if (shape[0] != 0) shapes.insert(shape);
  }
  held = Add(held, PlansKept(std::vector<std::array<uint64_t, 2>>(shapes.begin(), shapes.end())));
  // Of the projections themselves, those that the allocator mapped apart,
  // above the heap it grows, go back to the system when they are freed; a
  // freed place in the heap serves later blocks that fit it, the frames.
  const auto heap = reinterpret_cast<uintptr_t>(sbrk(0));
  // On one thread the projections are weighted in order, each freed once
  // weighted, the work arrays held at the most that any took so far; the
  // output is made once the work arrays and all the projections are gone.
  uint64_t laid = 0, freed = 0, holes = 0, work = 0, one = 0;
  // What the frames laid so far and more take beyond the projections freed.
  auto beyond_freed = [&](uint64_t more) {
    const uint64_t need = Add(laid, more), back = freed + std::min(holes, laid);
    return need - std::min(back, need);
  };
  for (uint64_t i = 0; i < map->count; ++i) {
    laid = Add(laid, bytes[i].kept);
    work = std::max(work, bytes[i].scratch);
    one = std::max(one, beyond_freed(work));
    (reinterpret_cast<uintptr_t>(map->proj[i].data) > heap ? freed : holes) += map->proj[i].count * sizeof(float);
  }
  const uint64_t kept = Add(held, laid), later = Add(held, beyond_freed(output));
  one = std::max({Add(held, one), later, first});
  if (one > memory) return refuse(one);
  // On k threads: the work of each beside the frames; and once they have
  // ended, the output beside the frames and the arenas of the C library's
  // allocator that the threads made, which outlive them (and hold the
  // frames they made). The output in memory is counted before the threads
  // are chosen, so that it never finds its room taken by them.
  auto need = [&](uint64_t k) {
    return k <= 1 ? one : std::max({one, ThreadsNeed(k, scratch, kept), Add(later, MemoryArenaBytes(k - 1))});
  };
  // Each thread weights in work arrays of several times a projection's
  // size; their number is bounded so that they stay a small part of the
  // memory the projections take.
  const uint64_t room = kWeightBytes + projected / 8;
  const auto wanted = static_cast<unsigned>(std::min<uint64_t>(Threads(*map), map->count));
  // The threads are fitted to what was left before the layout, as the need
  // on one thread was.
  unsigned fitting = 1;
  if (!limit.address_space)
    fitting = wanted;
  else
    while (fitting < wanted && need(fitting + 1) <= memory) ++fitting;
  const auto threads =
      static_cast<unsigned>(std::clamp<uint64_t>(room / std::max<uint64_t>(scratch, 1), 1, fitting));
  map->threads = threads;
  auto need_on = [&](uint64_t k) { return whole(need(k)); };
  map->limits[0] = limit.address_space ? need_on(1) : 0;
  map->limits[1] = limit.address_space ? need_on(threads) : 0;
  map->limits[2] = limit.address_space && threads < wanted ? need_on(threads + 1) : 0;
  std::vector<Tomomap::Weighted> weighted(map->count);
  std::vector<uint32_t> status(map->count, 0);
  ParallelFor(map->count, threads, [&](NextItem &next) {
    WeightScratch work;
    for (uint64_t i; next(i);) {
      try {
        status[i] = WeightProjection(*map, i, dtheta, axis, plan[i], weighted[i], work);
      } catch (const std::bad_alloc &) {
        status[i] = E_CORE_MEM;
      }
      // Once weighted, the projection itself is no longer needed: the
      // original and its weighted copy never live side by side for long.
      if (status[i] == 0) FreeProjection(map->proj[i]);
    }
  });
  ReturnFreed();
  for (uint32_t st : status) {
    // A transform refused for the memory left: what the others took grew
    // beyond what was foreseen.
    if (st == E_CORE_MEM && limit.address_space)
      return PushMsg(E_TOMOMAP_MEMORY, (", beyond " + Beyond(limit, MemoryLeft(nullptr), 0)).c_str());
    if (st != 0) return ExceptionPush(st);
  }
  map->weighted = std::move(weighted);
  map->ready = true;
  return 0;
} catch (const std::bad_alloc &) {
  return ExceptionPush(E_CORE_MEM);
} catch (const std::exception &) {  // no thread could be started
  return ExceptionPushMsg(E_TOMOMAP, ", threads", nullptr);
}

uint32_t TomocompCheckFile(const char *path, const void *outarg, const char *outname, const TomoseriesmapParam *p) {
  if (uint32_t st = CheckMap(p); st != 0) return st;
  const char *name = path && *path ? path : outname;
  if (!name || !*name) return PushMsg(E_CORE_ARG, ", no output name");
  if (NotAFile(name)) return 0;
  // A file made and removed again: the format, the element type, the sizes,
  // the directory and the room on the disk (for a file rewritten in place,
  // also that of its copy and its growth) are checked as the output will
  // check them, the room before a block is taken.
  ImageioParam prm = outarg ? *static_cast<const ImageioParam *>(outarg) : ImageioParamDefault;
  prm.flags |= ImageioParamDel;
  int64_t low[3];
  const uint32_t type = MapType(p->words);
  const ImageMeta meta = MapMeta(p->size, type, low);
  const uint64_t bytes = MapBytes(p);
  std::string text = ", a map of " + std::to_string(bytes) + " bytes";
  y7::io::ForgetRefusal();
  if (Imageio *h = ImageioCreate(name, &meta, &prm)) return static_cast<uint32_t>(ImageioClose(h));
  // What a refusal for room found wanting, before another file is tried.
  const y7::io::Room room = y7::io::LastRefusal();
  const uint32_t code = ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_TOMOMAP);
  // A type the format cannot store: said with those of its types that it can.
  if (code == E_IMAGEIO_TYPE) {
    if (const auto taken = TypesTaken(name, prm); !taken.empty())
      ExceptionAppend((" (a map in this format is " + TypeNames(taken) + ")").c_str());
    return code;
  }
  if (code != E_IMAGEIO_OPEN) return code;
  // The map's size may be what the file-size limit, the file system's
  // largest file or its free space refuses: said with the map's bytes and
  // its header (the file the map takes).
  const uint64_t header = HeaderBytes(name, prm, type);
  const uint64_t length = Add(bytes, header);
  if (header) text += " with its header of " + std::to_string(header);
  if (BeyondFileLength(name, length)) {
    if (y7::io::BeyondSizeLimit(length))
      text += " is beyond the file-size limit of " + std::to_string(y7::io::SizeLimit()) + " bytes";
    else
      text += " is more than a file of its file system can hold";
  } else if (room.need) {
    text += y7::reconmap::RoomText(room);
  } else {
    return code;
  }
  ExceptionPop();
  text += std::string(", ") + name;
  return PushMsg(E_IMAGEIO_SIZE, text.c_str());
}

// A map summed in memory is one block of its elements: a block that the
// process's address-space limit, or the machine's memory and swap, cannot
// hold is refused here, before the projections are extracted and weighted,
// rather than when it is allocated.
uint32_t TomocompCheckMem(const TomoseriesmapParam *p) {
  if (uint32_t st = CheckMap(p); st != 0) return st;
  const uint64_t bytes = MapBytes(p);
  // Under an address-space limit the block is counted with the weighted
  // projections, which the weighting tells once the images are known: so
  // that a refusal names the same need whatever limit it met.
  if (const MemoryLimit limit = Memory(); !limit.address_space && bytes > limit.bytes) {
    const std::string text = ", a map of " + std::to_string(bytes) + " bytes in memory is beyond " + limit.Text();
    return PushMsg(E_CORE_MEM, text.c_str());
  }
  return 0;
}

Tomocomp *TomocompBeginFile(const char *path, const void *outarg, Tomomap *map, const TomoseriesmapParam *p) {
  Tomocomp *c = Begin(map, p);
  if (!c) return nullptr;
  const char *name = path && *path ? path : map->setup.outname;
  if (!name || !*name) {
    delete c;
    ExceptionPushMsg(E_CORE_ARG, ", no output name", nullptr);
    return nullptr;
  }
  ImageioParam prm = outarg ? *static_cast<const ImageioParam *>(outarg) : ImageioParamDefault;
  prm.flags |= ImageioParamDel;
  int64_t low[3];
  const ImageMeta meta = MapMeta(c->size, c->type, low);
  c->file = ImageioCreate(name, &meta, &prm);
  if (!c->file) {
    delete c;
    return nullptr;
  }
  return c;
}

Tomocomp *TomocompBeginMem(Tomomap *map, const TomoseriesmapParam *p) {
  Tomocomp *c = Begin(map, p);
  if (!c) return nullptr;
  const uint64_t n = c->size[0] * c->size[1] * c->size[2];
  const uint64_t head = BlockHead();
  const uint64_t bytes = head + n * TypeSize(c->type);
  void *block = std::malloc(bytes);
  if (!block) {
    delete c;
    const MemoryLimit limit = Memory();
    const uint64_t left = limit.address_space ? MemoryLeft(nullptr) : limit.bytes;
    const std::string text = ", a map of " + std::to_string(bytes) + " bytes in memory is beyond " +
                             Beyond(limit, left, bytes);
    PushMsg(E_CORE_MEM, text.c_str());
    return nullptr;
  }
  auto *im = new (block) TomomapImage{};
  for (int a = 0; a < 3; ++a) {
    im->size[a] = c->size[a];
    im->low[a] = -static_cast<int64_t>(c->size[a] / 2);
  }
  im->meta = ImageMeta{3, im->size, im->low, c->type, 0};
  im->data = static_cast<char *>(block) + head;
  c->image = im;
  return c;
}

uint32_t TomobackprojSum(Tomocomp *c) try {
  if (!c || !c->map) return ExceptionPush(E_CORE_ARG);
  if (!c->map->ready) return PushMsg(E_TOMOMAP_STATE, ", projections not weighted");
  const uint64_t nx = c->size[0], ny = c->size[1], nz = c->size[2];
  const uint64_t section = nx * ny, slab = SlabSections(c->size);
  const bool direct = c->type == TypeReal32;
  // A file takes pieces of half a slab: while one piece is written (and its
  // statistics taken) by a thread of its own, the next is summed, and the
  // two together hold no more than a slab. That thread then begins the
  // piece after the next (its zeroed section), in the place of the one it
  // wrote, so that the summing threads never wait for it. The image library
  // is only ever called by one thread at a time.
  const uint64_t piece = c->file ? std::max<uint64_t>(1, slab / 2) : slab;
  const uint64_t pieces = (nz + piece - 1) / piece;
  std::vector<float> buffer(direct ? 0 : piece * section);
  // Piece i: sections [k0, k1).
  auto sections = [&](uint64_t i) { return std::pair{i * piece, std::min(nz, i * piece + piece)}; };
  std::vector<void *> begun(c->file ? pieces : 0, nullptr);
  auto begin_piece = [&](uint64_t i) {
    const auto [k0, k1] = sections(i);
    begun[i] = ImageioBeginWrite(c->file, k0 * section, (k1 - k0) * section);
    if (begun[i]) return uint32_t{0};
    return ExceptionGet(1) ? ExceptionGet(1) : ExceptionPush(E_TOMOMAP);
  };
  // Piece i's store and, after it, the beginning of piece i + 2.
  auto store_piece = [&](uint64_t i) {
    const auto [k0, k1] = sections(i);
    if (auto st = static_cast<uint32_t>(ImageioEndWrite(c->file, k0 * section, (k1 - k0) * section, begun[i])))
      return st;
    return i + 2 < pieces ? begin_piece(i + 2) : uint32_t{0};
  };
  uint32_t status = 0;  // of the writing thread
  std::jthread writer;
  auto finish = [&] {
    if (writer.joinable()) writer.join();
    return status;
  };
  if (c->file)
    for (uint64_t i = 0; i < std::min<uint64_t>(2, pieces); ++i)
      if (uint32_t st = begin_piece(i)) return st;
  // The summing threads, and the thread that writes, where the memory left
  // holds them beside one more piece begun.
  const uint64_t more = c->file ? piece * section * TypeSize(c->type) : 0;
  const unsigned threads = FittingThreads(Threads(*c->map), 0, more);
  const bool writing_thread = c->file && FittingThreads(threads + 1, 0, more) > threads;
  for (uint64_t i = 0; i < pieces; ++i) {
    const auto [k0, k1] = sections(i);
    const uint64_t count = (k1 - k0) * section;
    void *dst = nullptr;
    if (c->file) {
      // The thread of piece i - 2 has begun this one.
      if (uint32_t st = finish()) return st;
      dst = begun[i];
      if (i > 0 && writing_thread) {
        try {
          writer = std::jthread([&store_piece, &status, i] { status = store_piece(i - 1); });
        } catch (const std::system_error &) {
          // Written by this thread, as below.
        }
      }
      if (i > 0 && !writer.joinable())
        if (uint32_t st = store_piece(i - 1)) return st;
    } else {
      dst = static_cast<char *>(c->image->data) + k0 * section * TypeSize(c->type);
    }
    float *sum = direct ? static_cast<float *>(dst) : buffer.data();
    SumSlab(*c->map, c->size, k0, k1, sum, threads);
    if (!direct) Convert(c->type, sum, count, dst);
  }
  if (c->file) {
    if (uint32_t st = finish()) return st;
    if (uint32_t st = store_piece(pieces - 1)) return st;
  }
  c->summed = true;
  return 0;
} catch (const std::bad_alloc &) {
  return ExceptionPush(E_CORE_MEM);
} catch (const std::exception &) {  // no thread could be started
  return ExceptionPushMsg(E_TOMOMAP, ", threads", nullptr);
}

uint32_t TomocompEndFile(Tomocomp *c, uint32_t status) {
  if (!c) return status ? status : ExceptionPush(E_CORE_ARG);
  uint32_t result = status;
  if (c->file) {
    if (result == 0 && !c->summed) result = PushMsg(E_TOMOMAP_STATE, ", map not summed");
    if (result == 0) ImageioUndel(c->file);
    const auto st = static_cast<uint32_t>(ImageioClose(c->file));
    if (result == 0) result = st;
  }
  delete c;
  return result;
}

TomomapImage *TomocompEndMem(Tomocomp *c, uint32_t status) {
  if (!c) {
    if (status == 0) ExceptionPush(E_CORE_ARG);
    return nullptr;
  }
  TomomapImage *im = c->image;
  const bool ok = status == 0 && c->summed && im;
  if (status == 0 && !ok) PushMsg(E_TOMOMAP_STATE, ", map not summed");
  delete c;
  if (ok) return im;
  TomomapImageFree(im);
  return nullptr;
}

void TomomapImageFree(TomomapImage *image) { std::free(image); }

uint32_t TomomapGetThreads(const Tomomap *map, TomomapThreads *out) {
  if (!map || !out) return ExceptionPush(E_CORE_ARG);
  if (!map->ready) return PushMsg(E_TOMOMAP_STATE, ", projections not weighted");
  *out = TomomapThreads{map->threads, map->limits[0], map->limits[1], map->limits[2]};
  return 0;
}

}  // extern "C"
