/*
 * Connects the container code's image hooks to the real image library and counts the calls, and
 * builds images and objects for tests. InstallHooks sets the hooks, which record their use in the
 * shared Calls() record. WithImages::SetUp installs them, resets that record and points the search
 * path at the test's own directory, so it has to run before a test relies on either. The object
 * makers return raw data that a Builder can place in a container.
 */
#include "images.h"

#include <cstdlib>
#include <fstream>

#include "y7/imageio.h"

namespace y7::oldtest {

HookCalls &Calls() {
  static HookCalls calls;
  return calls;
}

namespace {

int Open(const char *path, void **handle, ArrayDescr **d, bool readonly) {
  // Counted before the outcome is known, so a failed open counts too, and opens can exceed closes.
  Calls().opens++;
  Calls().opened.push_back(path);
  *handle = nullptr;
  *d = nullptr;
  ImageioParam p = ImageioParamDefault;
  const char *search = std::getenv("Y7FILEPATH");
  if (!search) search = std::getenv("opt_filepath");
  // The search path is handed over as the address of the environment string, or 0 if neither
  // variable is set.
  p.word = reinterpret_cast<uint64_t>(search);
  ImageMeta meta{};
  Imageio *h = readonly ? ImageioOpenReadOnly(path, &meta, &p) : ImageioOpenReadWrite(path, &meta, &p);
  if (!h) return static_cast<int>(ExceptionGet(1));
  std::vector<ArrayDim> dims;
  for (uint64_t i = 0; i < meta.dim; ++i) dims.push_back({meta.size[i], meta.low[i]});
  const ArrayDescr shape{nullptr, meta.dim, dims.data(), 0, DataTypeReal32, 0};
  // The handle is given to the caller only after this succeeds. On failure the image is closed
  // here directly, without counting a close.
  if (int st = ArrayNew(&shape, d, 0)) {
    ImageioClose(h);
    return st;
  }
  *handle = h;
  return 0;
}

const std::filesystem::path &PluginDir() {
  // The directory object is never deleted, so the returned reference stays valid until the process
  // ends.
  static y7::test::TempDir *dir = new y7::test::TempDir;
  return dir->path();
}

}  // namespace

void InstallHooks() {
  setenv("Y7PLUGINPATH", PluginDir().c_str(), 1);
  Y7OldImageOpenRO = [](const char *path, void **h, ArrayDescr **d) { return Open(path, h, d, true); };
  Y7OldImageOpenRW = [](const char *path, void **h, ArrayDescr **d) { return Open(path, h, d, false); };
  Y7OldImageInfo = [](void *h, uint64_t *ctime, uint64_t *mtime, uint8_t checksum[64], void **extra) {
    ImageioInfo info;
    if (int st = ImageioGetMeta(static_cast<Imageio *>(h), &info)) return st;
    // Fills the caller's 64-byte buffer directly, whereas the times are stored only once both
    // calls have succeeded.
    if (int st = ImageioChecksum(static_cast<Imageio *>(h), 1, 64, checksum))
      return static_cast<int>(ExceptionPush(static_cast<uint32_t>(st)));
    *ctime = info.ctime;
    *mtime = info.mtime;
    if (extra) *extra = nullptr;
    return 0;
  };
  Y7OldImageClose = [](void *h) {
    Calls().closes++;
    return ImageioClose(static_cast<Imageio *>(h));
  };
  Y7OldArrayDestroy = [](ArrayDescr *d) {
    Calls().destroys++;
    return ArrayDel(d);
  };
  Y7OldImageMap = [](void *h, ArrayDescr *d) {
    Calls().maps++;
    return ImageioAddr(static_cast<Imageio *>(h), 0, 0, &d->data);
  };
  Y7OldImageUnmap = [](void *) {
    Calls().unmaps++;
    return 0;
  };
  Y7OldErrorReport = [] { Calls().reports++; };
}

void WriteImage(const std::filesystem::path &path, uint64_t w, uint64_t h, unsigned seed) {
  std::vector<float> data(w * h);
  // Yields whole numbers from -50 to 50; with seed 1 the first two are -39 and -2. The cast comes
  // before the subtraction because the unsigned remainder would wrap below zero.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 37 + seed * 11) % 101) - 50;
  uint64_t size[2] = {w, h};
  int64_t low[2] = {0, 0};
  ImageMeta meta{2, size, low, TypeReal32, 0};
  ImageioParam p = ImageioParamDefault;
  p.format = "y7";
  // A fatal assertion leaves only this function, so the caller continues even if the image was not
  // written.
  ASSERT_EQ(ImageioOut(path.c_str(), &meta, data.data(), &p), 0);
}

Y7RefEntry Current(const std::filesystem::path &path, uint32_t nameid) {
  Y7RefEntry e{nameid, 0, 0, {}};
  ImageMeta meta{};
  Imageio *h = ImageioOpenReadOnly(path.c_str(), &meta, nullptr);
  // Not fatal, since ASSERT cannot be used in a function that returns a value. After a failed open
  // the entry keeps zero times and a zero checksum.
  EXPECT_NE(h, nullptr) << path;
  if (!h) return e;
  ImageioInfo info;
  EXPECT_EQ(ImageioGetMeta(h, &info), 0);
  EXPECT_EQ(ImageioChecksum(h, 1, 64, e.checksum), 0);
  e.ctime = info.ctime;
  e.mtime = info.mtime;
  ImageioClose(h);
  return e;
}

std::array<uint8_t, 48> LegacyForm(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::array<uint8_t, 48> fold{};
  // Only whole 48-byte blocks count, at most 90 of them or 4320 bytes. A 100-byte file uses bytes
  // 0 to 95, and byte 50 is folded into position 2, which ends up in out[4].
  const size_t blocks = std::min<size_t>(bytes.size() / 48, 90);
  for (size_t i = 0; i < blocks * 48; ++i) fold[i % 48] ^= static_cast<uint8_t>(bytes[i]);
  std::array<uint8_t, 48> out{};
  out[0] = 0x01;
  out[1] = '0';
  // Two leading bytes are already taken, so the last two folded bytes are dropped.
  std::copy(fold.begin(), fold.begin() + 46, out.begin() + 2);
  return out;
}

Object RefObject(const std::vector<Y7RefEntry> &entries) {
  Object o{".fileref", Y7TypeFileref, Y7RefEntrySize, 0, std::vector<uint8_t>(entries.size() * Y7RefEntrySize)};
  for (size_t i = 0; i < entries.size(); ++i) Y7RefEntryEncode(&entries[i], o.data.data() + i * Y7RefEntrySize);
  return o;
}

Object CooObject(const std::string &name, uint32_t dim, const std::vector<Record> &records) {
  const uint64_t size = Y7CooRecordSize(dim);
  Object o{name, Y7TypeCoo, static_cast<uint32_t>(size), 8, std::vector<uint8_t>(8 + records.size() * size)};
  PutU32(o.data, 0, dim);
  PutU32(o.data, 4, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    // Zeroed first, so record vectors shorter than the arrays leave zeros behind them.
    Y7CooRecord r{records[i].box, records[i].pos, {}, {}, records[i].score};
    std::copy(records[i].A.begin(), records[i].A.end(), r.A);
    std::copy(records[i].b.begin(), records[i].b.end(), r.b);
    Y7CooRecordEncode(&dim, &r, o.data.data() + 8 + i * size);
  }
  return o;
}

Object ClsObject(const std::string &name, uint32_t coo, uint32_t classes,
                 const std::vector<std::pair<uint32_t, uint32_t>> &elems) {
  Object o{name, Y7TypeCls, 8, 8, std::vector<uint8_t>(8 + elems.size() * 8)};
  PutU32(o.data, 0, coo);
  PutU32(o.data, 4, classes);
  for (size_t i = 0; i < elems.size(); ++i) {
    // Pairs follow the 8 bytes of metadata, so pair 2 is stored at bytes 24 and 28.
    PutU32(o.data, 8 + 8 * i, elems[i].first);
    PutU32(o.data, 12 + 8 * i, elems[i].second);
  }
  return o;
}

std::vector<Error> TakeErrors() {
  std::vector<Error> errors;
  // Nothing is cleared beforehand, unlike in Message, because the errors wanted are those already
  // on the stack. A null message becomes empty text.
  ExceptionReportRegister([](uint32_t code, uint64_t, const char *message, void *data) {
    static_cast<std::vector<Error> *>(data)->push_back({code, message ? message : ""});
  });
  ExceptionReport(&errors);
  ExceptionReportRegister(nullptr);
  return errors;
}

void WithImages::SetUp() {
  RegisterTables();
  InstallHooks();
  Calls() = HookCalls{};
  setenv("Y7FILEPATH", dir_.path().c_str(), 1);
  // Open falls back on this variable, so a value inherited from outside must not show through when
  // a test removes Y7FILEPATH.
  unsetenv("opt_filepath");
  ExceptionClear();
}

void WithImages::TearDown() {
  unsetenv("Y7FILEPATH");
  ExceptionClear();
}

std::string WithImages::Container(const std::vector<uint8_t> &bytes, const std::string &name) const {
  const std::filesystem::path p = dir_ / name;
  // Truncation lets a test rewrite a container under the same name. The stream closes on return,
  // so the caller gets the path of a fully flushed file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

}  // namespace y7::oldtest
