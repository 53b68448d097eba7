// Internal interface shared by the sources of liby7imageio: the library's
// side of the handle, the registry and the built-in formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "y7/cleanup.h"
#include "y7/imageio.h"
#include "y7/update.h"

namespace y7::imageio {

// A section handed out by BeginRead or BeginWrite and not yet released.
struct Section {
  unsigned char *data;  // into the map, or an owned copy
  uint64_t first;
  uint64_t count;
  bool owned;
  uint64_t bytes = 0;  // owned: the buffer's size
};

// Statistics of one block of a written image (see StoreStatistics): element
// count (0: not known), minimum and maximum of the numbers (lo > hi: none),
// mean and sum of squared deviations from it.
struct BlockStat {
  double n = 0, lo = 0, hi = 0, mean = 0, m2 = 0;
};

// A buffer of a released section, kept for the next section by call.
struct SpareBuffer {
  unsigned char *data;
  uint64_t bytes;
};

// The handle as the library allocates it: the fields the plug-ins use come
// first, so an Imageio * and a Handle * name the same object.
struct Handle {
  Imageio pub;
  std::string path;  // the file's name as the caller sees it
  // The update that gives the file its new contents at the close: an image
  // made, or one opened for update (locked until then); its work file is
  // the handle's file where it has one.
  y7::io::Update update;
  uint32_t capability = 0;
  uint32_t format_modes = 0xF;  // I/O modes the format can serve
  bool format_owns_data = false;  // the format encodes the data itself (no raw data at offset)
  bool writable = false;
  bool created = false;
  bool written = false;
  bool marked = false;
  bool in_place = false;   // a new image whose file is rewritten in place at the close: reserved at once
  bool buffer_dirty = false;
  bool path_told = false;  // a message since the last open or create step names the path
  unsigned char *map = nullptr;  // whole file from offset 0
  uint64_t maplen = 0;
  std::vector<unsigned char> buffer;  // I/O mode 1: the image in host byte order
  uint64_t stream_pos = 0;            // I/O mode 4: next byte offset
  std::vector<Section> sections;
  std::vector<SpareBuffer> spares;     // at most kSpareMax, freed at close
  std::vector<BlockStat> block_stats;  // per block, taken as the data were stored
  bool stats_untracked = false;        // a resize: the close reads everything
};

inline Handle *H(Imageio *h) { return reinterpret_cast<Handle *>(h); }

inline uint64_t ElementSize(const Imageio *h) { return h->meta.type & 0xff; }

// Runs the library's initialisation once: error tables, built-in formats, plug-ins.
void EnsureInit();
// A registered format with its option word.
struct Entry {
  const ImageioFormat *format;
  int32_t option;
};
// The registered formats, higher priority first.
std::vector<Entry> &Registry();
// Whether the format name a equals b, letters of either case alike.
bool SameName(const char *a, std::string_view b);
// The registered format of that name, or null.
Entry *Find(std::string_view name);
// Format of a new file chosen by the name's extension; "y7" for any other name.
const char *FormatByExtension(std::string_view path);
// Adds a format to the registry with its option word.
int RegisterFormat(const ImageioFormat *f, int32_t option);
// The steps every format's new and old end with: generic routines, I/O mode,
// then the routines of that mode.
int CommonTail(Imageio *h);
// Registers the built-in formats ("y7", "tiff").
void RegisterBuiltinFormats();
// Loads the format plug-ins once per process.
void LoadPlugins();
// After a format was not found: when Y7PLUGINPATH named the plug-in
// directories and no plug-in was loaded from them, appends a note naming that
// path to the top error entry.
void AppendPluginPathNote();

// Statistics of n > 0 elements of a type, as one block of the statistics of a
// written image; width 2 or 4 asks for the vectors of that many doubles
// (AVX2 where the processor has it), 0 for the best the processor has.
BlockStat SummariseBlock(uint32_t type, const unsigned char *data, uint64_t n, int width = 0);

// Elements of a statistics block (blocks at fixed positions, the last may be
// shorter), and of the pieces a long store goes in (whole blocks).
constexpr uint64_t kStatBlock = uint64_t{1} << 16;
constexpr uint64_t kStorePiece = 2 * kStatBlock;

// Moves count elements at first between buf and the image through the I/O
// mode; a store also takes the statistics of the blocks it covers whole.
uint32_t Transfer(Imageio *h, bool write, uint64_t first, uint64_t count, void *buf);
// After a store of count elements from data at first (stored: whether it
// succeeded): the statistics of the blocks it covers whole.
void NoteStored(Imageio *h, uint64_t first, uint64_t count, const unsigned char *data, bool stored);
// The statistics of the whole image into its final header.
void StoreStatistics(Imageio *h);

// Pushes code and appends the handle's path; returns code.
uint32_t PushPath(Imageio *h, uint32_t code);
// A failed store (code from the file library, err the errno just after it),
// pushed with the file's name and, for a write, the reason: a full disk is
// said as one.
uint32_t StoreFailure(Imageio *h, int code, int err);

// Whether the open file fd is a regular file, the only kind that has a
// length to set or empty (a device or a pipe is written as it is); a file
// that cannot be examined counts as one, so that setting its length reports
// the failure.
bool RegularFile(int fd);

// A new image for a file rewritten in place (Handle::in_place): reserves
// length bytes of its work file at once, so that a full disk or the
// file-size limit fails the run before the image is made; pushed.
uint32_t ReserveInPlace(Handle *x, uint64_t length);

// SHA-512 of a byte stream.
class Sha512 {
 public:
  Sha512();
  void Update(const unsigned char *data, uint64_t n);
  void Final(unsigned char out[64]);

 private:
  void Block(const unsigned char *p);
  uint64_t h_[8];
  unsigned char buf_[128];
  uint64_t buflen_ = 0;
  uint64_t total_ = 0;
};

// The element swap routine and unit count of a type: none for one-byte components.
ImageioSwapFn SwapRoutine(uint32_t type);

// Codes of the library beyond the common ones of the header.
// A code no module registers: marks the error stack's depth while attempts
// whose failures are not to be reported run.
constexpr uint32_t kStackMark = 0x2100ff;
constexpr uint32_t kShortFile = E_IMAGEIO_SHORT;
constexpr uint32_t kChecksumKind = 0x210301;  // checksum kind not supported
constexpr uint32_t kTiff = 0x210201;          // TIFF library failure

}  // namespace y7::imageio
