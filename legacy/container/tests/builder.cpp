/*
 * Lays out a small container in memory and opens it as a real file. Build first fixes the position
 * of each chunk from its byte size, then fills in header, heap words, string table, directory and
 * object data at those positions. Position accessors and name_id describe the latest Build, so
 * call it before them. Opened writes bytes, intact or damaged, to a temporary file and keeps the
 * outcome of reading the structure; Message turns such a status into its registered text.
 */
#include "builder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "y7/exception.h"
#include "y7/io.h"
#include "y7/types.h"
#include "y7old/memman.h"
#include "y7old/trflist.h"

namespace y7::oldtest {

void PutU32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) {
  PutU32(b, at, static_cast<uint32_t>(v));
  PutU32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t GetU32(const std::vector<uint8_t> &b, uint64_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{b.at(at + i)} << (8 * i);
  return v;
}
uint64_t GetU64(const std::vector<uint8_t> &b, uint64_t at) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t{GetU32(b, at)} | uint64_t{GetU32(b, at + 4)} << 32;
}

// dim must not be zero, as the count is a division by it. Six coordinates with dim 2 give elemsize
// 8, count 3 and 12 + 24 = 36 data bytes.
Object Box(const std::string &name, uint32_t ref, uint32_t dim, const std::vector<int32_t> &coords) {
  Object o{name, Y7TypeBox, 4 * dim, 12, {}};
  o.data.resize(12 + 4 * coords.size());
  PutU32(o.data, 0, ref);
  PutU32(o.data, 4, dim);
  PutU32(o.data, 8, static_cast<uint32_t>(coords.size() / dim));
  for (size_t i = 0; i < coords.size(); ++i) PutU32(o.data, 12 + 4 * i, static_cast<uint32_t>(coords[i]));
  return o;
}

// Takes the first match, so objects with equal names share one id.
uint32_t Builder::name_id(const std::string &name) const {
  for (const auto &[n, id] : ids_)
    if (n == name) return id;
  throw std::logic_error("no such name: " + name);
}

std::vector<uint8_t> Builder::Build() {
  // String table: ".strings", every object name, the end mark.
  std::vector<uint8_t> strtab;
  ids_.clear();
  auto add_name = [&](const std::string &n) {
    // The id is the table size before the append: ".strings" gets 0 and, being 8 letters and a
    // zero byte, puts the next name at 9.
    ids_.emplace_back(n, static_cast<uint32_t>(strtab.size()));
    strtab.insert(strtab.end(), n.begin(), n.end());
    strtab.push_back(0);
  };
  add_name(".strings");
  for (const Object &o : objects_) add_name(o.name);
  for (const std::string &n : names_) add_name(n);
  strtab.push_back(0);

  const uint64_t slot = Y7DirSlotSize(offsize_);
  const uint64_t dirbytes = slot * (1 + objects_.size() + spare_slots_);
  // Rounds up to whole words and adds one for the chunk head: 20 bytes take 6 words, 0 bytes take
  // 1.
  auto words_of = [](uint64_t bytes) { return static_cast<uint32_t>((bytes + 3) / 4 + 1); };

  // Chunk heads: a head-only sentinel at 3, then string table, directory, objects.
  std::vector<uint32_t> heads{3};
  uint32_t next = 4;
  std::vector<uint64_t> sizes{0, strtab.size(), dirbytes};
  for (const Object &o : objects_) sizes.push_back(o.data.size());
  for (size_t i = 1; i < sizes.size(); ++i) {
    heads.push_back(next);
    next += words_of(sizes[i]);
  }
  free_head_ = free_words_ > 0 ? next : 0;
  words_ = next + free_words_;

  std::vector<uint8_t> f(hdrsize_ + uint64_t{words_} * 4, 0);
  const char magic[] = "y7dim";
  std::copy(magic, magic + 6, f.begin());
  std::copy_n("000101", 6, f.begin() + 8);
  f[16] = 'L';
  f[17] = offsize_;
  f[20] = hdrsize_;
  PutU32(f, 32, 0x5f000000);
  PutU32(f, 36, 1);

  const uint64_t h = hdrsize_;
  PutU32(f, h, words_ * 4);
  PutU32(f, h + 4, 3);
  PutU32(f, h + 8, free_words_ > 0 ? free_head_ : words_);
  for (size_t i = 0; i < heads.size(); ++i) {
    uint32_t end = i + 1 < heads.size() ? heads[i + 1] : next;
    // A head stores the word index where its chunk ends, shifted left by one, with the low bit set
    // for a used chunk. An end of 10 is stored as 21.
    PutU32(f, h + uint64_t{heads[i]} * 4, end << 1 | 1);
  }
  // The clear low bit marks this chunk as free; it runs to the end of the heap.
  if (free_words_ > 0) PutU32(f, h + uint64_t{free_head_} * 4, words_ << 1);

  // Data starts one word past its head, so head 4 gives heap offset (4 + 1) * 4 = 20. Adding h
  // makes it a file offset.
  auto data_off = [&](size_t chunk) { return (uint64_t{heads[chunk]} + 1) * 4; };
  strtab_file_ = h + data_off(1);
  std::copy(strtab.begin(), strtab.end(), f.begin() + static_cast<long>(strtab_file_));
  dir_offset_ = data_off(2);
  dir_file_ = h + dir_offset_;
  PutU64(f, 48, dir_offset_);
  PutU64(f, 56, dirbytes);

  auto put_slot = [&](uint32_t i, const Y7DirEntry &e) {
    Y7DirEntryEncode(offsize_, &e, f.data() + dir_file_ + i * slot);
  };
  put_slot(0, Y7DirEntry{0, Y7TypeStrings, 1, 0, 0, data_off(1), strtab.size()});
  for (size_t k = 0; k < objects_.size(); ++k) {
    const Object &o = objects_[k];
    const uint64_t off = data_off(3 + k);
    std::copy(o.data.begin(), o.data.end(), f.begin() + static_cast<long>(h + off));
    put_slot(static_cast<uint32_t>(1 + k),
             Y7DirEntry{name_id(o.name), o.type, o.elemsize, o.metasize, 0, off, o.data.size()});
  }
  for (uint32_t k = 0; k < spare_slots_; ++k) {
    Y7DirEntry e;
    Y7DirEntryFree(&e);
    put_slot(static_cast<uint32_t>(1 + objects_.size() + k), e);
  }
  return f;
}

namespace {
std::filesystem::path TempName() {
  static std::atomic<int> n{0};
  return std::filesystem::temp_directory_path() /
         ("y7container-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".y7");
}
}  // namespace

Opened::Opened(const std::vector<uint8_t> &bytes) : path_(TempName()) {
  {
    // The inner scope closes the stream, so the bytes are flushed before FileioOpen opens the
    // path.
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  FileioParam p{FileioModeRead | FileioModeWrite, nullptr};
  s_.file = FileioOpen(path_.c_str(), &p);
  if (s_.file == nullptr) throw std::runtime_error("cannot open " + path_.string());
  // A failed read is kept as a status, not thrown, so that tests can inspect damaged files.
  status_ = Y7FileReadStructure(&s_, &detail_);
}

Opened::~Opened() {
  FileioClose(s_.file);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove(path_, ec);
}

std::vector<uint8_t> Opened::Bytes() const {
  std::ifstream in(path_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void RegisterTables() {
  static bool done = [] {
    Y7oldModuleInit(nullptr);
    MemmanModuleInit(nullptr);
    TrflistModuleInit(nullptr);
    return true;
  }();
  (void)done;
}

std::string Message(uint32_t code) {
  RegisterTables();
  ExceptionClear();
  ExceptionPush(code);
  std::string out;
  // The lambda captures nothing, so the output string reaches it through the data pointer given to
  // ExceptionReport.
  ExceptionReportRegister([](uint32_t, uint64_t, const char *m, void *d) { *static_cast<std::string *>(d) += m; });
  ExceptionReport(&out);
  ExceptionReportRegister(nullptr);
  return out;
}

}  // namespace y7::oldtest
