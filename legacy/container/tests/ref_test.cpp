// File references: the checks of a read-only and a writable open (SHA-512,
// legacy fold, times), the counted entries, refusals, the rewrite of times
// and checksums on close, adding and finding references.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "images.h"
#include "y7/imageio.h"

namespace y7::oldtest {
namespace {

namespace fs = std::filesystem;

// Checks references against real image files: a test writes images into the search path, builds a
// container whose entries match them or are altered on purpose, opens it, and judges the result by
// the pending errors and the hook counts. Build works in two passes, because an entry holds a name
// id that is known only after the string table is laid out. The hook counts add up within a test
// and are reset between cases that compare them. A state that was opened is ended in two steps,
// Y7OldClose and then std::free, since closing does not release the state itself.
class Refs : public WithImages {
 protected:
  // A container referencing the images (all named in the string table), with
  // entries made by entry(index, current entry).
  std::vector<uint8_t> Build(const std::vector<std::string> &images,
                             const std::function<void(size_t, Y7RefEntry &)> &entry = nullptr,
                             size_t trailing_empty = 0) {
    // Name ids come from a first build: they depend only on the names.
    Builder probe;
    // The empty reference object takes part in the probe so that both builds put the same names
    // into the string table in the same order; otherwise the ids would differ.
    probe.Add(RefObject({}));
    for (const auto &n : images) probe.Name(n);
    probe.Build();
    std::vector<Y7RefEntry> entries;
    for (size_t i = 0; i < images.size(); ++i) {
      // An image that does not exist still gets an entry, with times of 1 and a checksum of zeros,
      // so that a test can reference a file that is gone.
      Y7RefEntry e = fs::exists(Path(images[i])) ? Current(Path(images[i]), probe.name_id(images[i]))
                                                  : Y7RefEntry{probe.name_id(images[i]), 1, 1, {}};
      if (entry) entry(i, e);
      entries.push_back(e);
    }
    // An entry with a name id of all ones is an empty one.
    for (size_t i = 0; i < trailing_empty; ++i) entries.push_back(Y7RefEntry{0xffffffffu, 0, 0, {}});
    Builder b;
    b.Add(RefObject(entries));
    for (const auto &n : images) b.Name(n);
    std::vector<uint8_t> bytes = b.Build();
    // Kept after the build, so that tests can ask for name ids and for the place of slots and heap
    // in the bytes.
    builder_ = b;
    return bytes;
  }

  Builder builder_;
};

TEST_F(Refs, LegacyFoldOfFileLengths) {
  // Whole 48-byte blocks of the first 4320 bytes; lengths that are a multiple
  // of 48 (the empty file too) end at the end of the file like the others.
  for (size_t length : {0u, 47u, 48u, 480u, 500u, 4095u, 4320u, 4321u, 9000u}) {
    SCOPED_TRACE(length);
    const fs::path p = Path("raw" + std::to_string(length));
    std::vector<char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + i / 48);
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
    uint8_t got[48];
    ASSERT_EQ(Y7RefLegacyChecksum(p.c_str(), got), 0);
    // The block count is min(length / 48, 90): 47 bytes give none, 500 give 10 and leave 20 bytes
    // out, 4320 give exactly 90, and 4321 or 9000 give no more than that.
    const auto want = LegacyForm(p);
    EXPECT_EQ(std::memcmp(got, want.data(), 48), 0);
  }
  uint8_t got[48];
  EXPECT_EQ(Y7RefLegacyChecksum(Path("absent").c_str(), got), E_CORE_READ);
  EXPECT_EQ(TakeErrors().at(0).code, uint32_t{E_CORE_READ});
}

// change alters only the entry of the second image; the first always matches, so a check that
// stops after one reference would be noticed.
struct CheckCase {
  const char *what;
  uint32_t flags;
  std::function<void(Y7RefEntry &, const fs::path &)> change;
  int code;  // 0: the open succeeds
};

TEST_F(Refs, ChecksOfTheOpen) {
  auto legacy = [](Y7RefEntry &e, const fs::path &p) {
    const auto form = LegacyForm(p);
    // The legacy form fills only 48 of the 64 bytes. The rest is set to junk, which the check has
    // to ignore.
    std::memset(e.checksum, 0xee, sizeof e.checksum);
    std::memcpy(e.checksum, form.data(), 48);
  };
  const CheckCase cases[] = {
      {"read-only, SHA-512", Y7OpenRefsReadOnly, nullptr, 0},
      {"flags 0 as read-only", 0, nullptr, 0},
      {"read-only, legacy fold", Y7OpenRefsReadOnly, legacy, 0},
      {"read-only, legacy fold one byte off", Y7OpenRefsReadOnly,
       [&](Y7RefEntry &e, const fs::path &p) {
         legacy(e, p);
         // Byte 47 is the last one of the legacy form, so this fails only if the comparison
         // reaches to its end.
         e.checksum[47] ^= 1;
       },
       E_Y7OLD_REFCHK},
      {"read-only, legacy mark missing", Y7OpenRefsReadOnly,
       [&](Y7RefEntry &e, const fs::path &p) {
         legacy(e, p);
         // Without the leading 0x01 and '0' the bytes no longer count as the legacy form, so the
         // otherwise correct fold must not be accepted.
         e.checksum[1] = '1';
       },
       E_Y7OLD_REFCHK},
      {"read-only, SHA-512 one byte off", Y7OpenRefsReadOnly, [](Y7RefEntry &e, const fs::path &) { e.checksum[63] ^= 1; },
       E_Y7OLD_REFCHK},
      {"read-only, modification time", Y7OpenRefsReadOnly, [](Y7RefEntry &e, const fs::path &) { e.mtime += 1; },
       E_Y7OLD_REFCHK},
      {"read-only, status-change time", Y7OpenRefsReadOnly, [](Y7RefEntry &e, const fs::path &) { e.ctime -= 1; },
       E_Y7OLD_REFCHK},
      {"writable, modification time and checksum", Y7OpenRefsWritable,
       [](Y7RefEntry &e, const fs::path &) {
         // A writable open accepts an image that has changed since; the entries are brought up to
         // date when it is closed.
         e.mtime = 5;
         std::memset(e.checksum, 0, sizeof e.checksum);
       },
       0},
      {"writable, status-change time", Y7OpenRefsWritable, [](Y7RefEntry &e, const fs::path &) { e.ctime += 1; }, 0},
  };
  // An 8 x 8 real32 image: its file length is a multiple of 48 below 4096.
  WriteImage(Path("a.img"), 8, 8, 1);
  ASSERT_EQ(fs::file_size(Path("a.img")) % 48, 0u);
  ASSERT_LT(fs::file_size(Path("a.img")), 4096u);
  WriteImage(Path("b.img"), 20, 10, 2);
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, because the counts below are compared within one open.
    Calls() = HookCalls{};
    const std::string path = Container(Build({"b.img", "a.img"}, [&](size_t i, Y7RefEntry &e) {
      if (i == 1 && c.change) c.change(e, Path("a.img"));
    }));
    Y7State *s = Y7OldOpen(path.c_str(), c.flags);
    if (c.code == 0) {
      ASSERT_NE(s, nullptr) << TakeErrors().at(0).message;
      EXPECT_EQ(s->nrefs, 2u);
      EXPECT_EQ(s->refs[1].nameid, builder_.name_id("a.img"));
      EXPECT_NE(s->refs[1].descriptor, nullptr);
      EXPECT_EQ(s->refs[1].descriptor->dims[0].len, 8u);
      // Closed before the counts are compared, since a successful open keeps its images open until
      // then.
      EXPECT_EQ(Y7OldClose(s), 0);
      std::free(s);
    } else {
      EXPECT_EQ(s, nullptr);
      const auto errors = TakeErrors();
      ASSERT_FALSE(errors.empty());
      // Errors come oldest first, so the last one is the outcome of the open itself.
      EXPECT_EQ(errors.back().code, static_cast<uint32_t>(c.code));
      EXPECT_NE(errors.back().message.find(", " + path), std::string::npos) << errors.back().message;
      EXPECT_EQ(Calls().reports, 0) << "a mismatch reports no legacy errors";
    }
    EXPECT_EQ(Calls().closes, Calls().opens) << "every image opened is closed again";
    // Holds for refused opens too: the images opened before the mismatch was found must be given
    // back.
    EXPECT_EQ(Calls().destroys, Calls().opens);
  }
}

TEST_F(Refs, ATouchedImageIsRefusedReadOnly) {
  WriteImage(Path("a.img"), 4, 4, 3);
  const std::string path = Container(Build({"a.img"}));
  // The first element leaves the access time alone, the second sets the modification time. The
  // content and its checksum stay the same, so the times alone cause the refusal.
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("a.img").c_str(), later, 0), 0);
  EXPECT_EQ(Y7OldOpenRO(path.c_str()), nullptr);
  EXPECT_EQ(TakeErrors().back().code, uint32_t{E_Y7OLD_REFCHK});
}

TEST_F(Refs, CountedEntriesAndContainersWithoutReferences) {
  WriteImage(Path("a.img"), 4, 4, 3);
  Y7State *s = Y7OldOpenRO(Container(Build({"a.img"}, nullptr, 2)).c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nrefs, 1u) << "trailing empty entries are not counted";
  // Empty entries must not reach the hooks either.
  EXPECT_EQ(Calls().opens, 1);
  EXPECT_EQ(Y7OldClose(s), 0);
  std::free(s);

  Builder none;
  // A container with no reference object is valid: the count is 0, the array null, and closing it
  // works the same way.
  none.Add(Box("A", 0, 2, {1, 2}));
  s = Y7OldOpenRO(Container(none.Build(), "none.y7").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nrefs, 0u);
  EXPECT_EQ(s->refs, nullptr);
  EXPECT_EQ(Y7OldClose(s), 0);
  std::free(s);
}

TEST_F(Refs, RefusedReferences) {
  WriteImage(Path("a.img"), 4, 4, 3);
  // The first image is missing (a hook failure), the second does not match:
  // the open reports the later failure.
  std::string path = Container(Build({"gone.img", "a.img"}, [](size_t i, Y7RefEntry &e) {
    // Flipping the lowest bit changes the time for certain, whatever its value.
    if (i == 1) e.mtime ^= 1;
  }));
  EXPECT_EQ(Y7OldOpenRO(path.c_str()), nullptr);
  auto errors = TakeErrors();
  EXPECT_EQ(errors.back().code, uint32_t{E_Y7OLD_REFCHK});
  // The open goes on to the second image after the first has failed: one report comes from the
  // failed hook, and the one close belongs to the image that did open.
  EXPECT_EQ(Calls().reports, 1) << "the failing hook had the legacy errors reported";
  EXPECT_EQ(Calls().closes, 1);

  // The other way round: E_Y7OLD_IMGIO.
  Calls() = HookCalls{};
  path = Container(Build({"a.img", "gone.img"}, [](size_t i, Y7RefEntry &e) {
    if (i == 0) e.mtime ^= 1;
  }));
  EXPECT_EQ(Y7OldOpenRO(path.c_str()), nullptr);
  errors = TakeErrors();
  // With the order reversed the last error changes, so it is the order of the entries and not the
  // kind of failure that decides.
  EXPECT_EQ(errors.back().code, uint32_t{E_Y7OLD_IMGIO});

  // A name with a "/" would leave the search path: refused before any open.
  fs::create_directory(Path("sub"));
  WriteImage(Path("sub/x.img"), 4, 4, 3);
  Calls() = HookCalls{};
  path = Container(Build({"sub/x.img"}));
  // The image exists, its entry is current and the open is writable, so nothing but the name can
  // cause the refusal.
  EXPECT_EQ(Y7OldOpenRW(path.c_str()), nullptr);
  EXPECT_EQ(TakeErrors().back().code, uint32_t{E_Y7OLD_IMGIO});
  EXPECT_EQ(Calls().opens, 0);

  // A name id outside the string table: the file is damaged.
  Calls() = HookCalls{};
  // The id lies far beyond the small string table. This counts as damage to the container, not as
  // an image failure, and no image is opened.
  path = Container(Build({"a.img"}, [](size_t, Y7RefEntry &e) { e.nameid = 100000; }));
  EXPECT_EQ(Y7OldOpenRO(path.c_str()), nullptr);
  EXPECT_EQ(TakeErrors().back().code, uint32_t{E_Y7OLD_STRUCT});
  EXPECT_EQ(Calls().opens, 0);
}

TEST_F(Refs, WritableCloseStoresNewTimesAndChecksums) {
  WriteImage(Path("a.img"), 6, 4, 1);
  WriteImage(Path("b.img"), 6, 4, 2);
  const std::string path = Container(Build({"a.img", "b.img"}, [](size_t i, Y7RefEntry &e) {
    // The wrong checksum does not hinder a writable open, and it must be gone after the close.
    if (i == 1) std::memset(e.checksum, 0x11, sizeof e.checksum);
  }));
  Y7State *s = Y7OldOpenRW(path.c_str());
  ASSERT_NE(s, nullptr) << TakeErrors().at(0).message;
  // Change the data of b through the write handle.
  float value = 99.5f;
  ASSERT_EQ(ImageioWrite(static_cast<Imageio *>(s->refs[1].handle), 3, 1, &value), 0);
  EXPECT_EQ(Y7OldClose(s), 0);
  // This second call is possible only because the state still exists; std::free must come after
  // it.
  EXPECT_EQ(Y7OldClose(s), E_Y7OLD) << "a closed container is closed for good";
  std::free(s);
  EXPECT_EQ(Calls().closes, Calls().opens) << "the images read for the new entries are closed again";

  // The entries now hold what the images report, and a read-only open takes them.
  std::ifstream in(path, std::ios::binary);
  // The container is read back from disk after the close, because that is when the new entries are
  // written.
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const char *name : {"a.img", "b.img"}) {
    SCOPED_TRACE(name);
    const Y7RefEntry now = Current(Path(name), builder_.name_id(name));
    Y7RefEntry stored;
    // The reference object is the first object: find it by its name id in the bytes.
    const size_t i = std::string(name) == "a.img" ? 0 : 1;
    // Byte 20 of a directory slot holds the object's offset from the start of the heap. The
    // entries lie there one after another in the order given to Build.
    const uint64_t off = GetU64(bytes, builder_.slot(1) + 20);
    Y7RefEntryDecode(bytes.data() + builder_.heap() + off + i * Y7RefEntrySize, &stored);
    EXPECT_EQ(stored.nameid, now.nameid);
    EXPECT_EQ(stored.ctime, now.ctime);
    EXPECT_EQ(stored.mtime, now.mtime);
    EXPECT_EQ(std::memcmp(stored.checksum, now.checksum, 64), 0);
  }
  // The strictest proof: a read-only open compares both times and the checksum of both images.
  s = Y7OldOpenRO(path.c_str());
  ASSERT_NE(s, nullptr) << TakeErrors().at(0).message;
  EXPECT_EQ(Y7OldClose(s), 0);
  std::free(s);
}

TEST_F(Refs, AddAndFind) {
  WriteImage(Path("a.img"), 4, 4, 1);
  WriteImage(Path("b.img"), 4, 4, 2);
  Builder b;
  b.Add(Box("A", 0, 2, {1, 2}));
  const std::string path = Container(b.Build());
  Y7State *s = Y7OldOpenRW(path.c_str());
  ASSERT_NE(s, nullptr);
  Y7TiltGeom geom;
  std::memset(&geom, 0, sizeof geom);
  // The container starts without a reference object, so the first add must create it. The array
  // and its count are passed by address because each add extends them.
  ASSERT_EQ(Y7RefAdd(&s->ref, &s->strtab, &s->refs, &s->nrefs, &geom, Path("a.img").c_str()), 0);
  for (const Y7TiltGeomEntry &g : geom.entry) {
    // Min above max is a range that holds no angle yet; the zeros set before would have read as a
    // real range from 0 to 0.
    EXPECT_EQ(g.min, 180);
    EXPECT_EQ(g.max, -180);
  }
  ASSERT_EQ(Y7RefAdd(&s->ref, &s->strtab, &s->refs, &s->nrefs, &geom, Path("b.img").c_str()), 0);
  EXPECT_EQ(s->nrefs, 2u);
  // References are told apart by file name: the image is added by its full path but found below as
  // "b.img".
  EXPECT_EQ(Y7RefAdd(&s->ref, &s->strtab, &s->refs, &s->nrefs, &geom, Path("a.img").c_str()), E_Y7OLD_REFEXIST);
  // A path that ends in "/" has no file name to store.
  EXPECT_EQ(Y7RefAdd(&s->ref, &s->strtab, &s->refs, &s->nrefs, &geom, (dir_.path().string() + "/").c_str()),
            E_Y7OLD_IMGIO);
  EXPECT_EQ(Y7RefAdd(&s->ref, &s->strtab, &s->refs, &s->nrefs, &geom, Path("gone.img").c_str()), E_Y7OLD_IMGIO);
  // A failed add must change neither the count nor the references already held.
  EXPECT_EQ(s->nrefs, 2u);
  uint64_t index = 9;
  EXPECT_EQ(Y7RefFind(&s->ref, &s->strtab, "b.img", &index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Y7RefFind(&s->ref, &s->strtab, "c.img", &index), E_Y7OLD_REF);
  EXPECT_EQ(Y7RefFind(&s->ref, &s->strtab, "A", &index), E_Y7OLD_REF) << "a name, but no reference";
  EXPECT_EQ(Y7OldClose(s), 0);
  std::free(s);
  // Drops the errors that the refused adds and searches left pending, so that they are not taken
  // for those of the next open.
  ExceptionClear();

  // The new references check out on the next open; the failed adds left
  // trailing empty entries that are not counted.
  s = Y7OldOpenRO(path.c_str());
  ASSERT_NE(s, nullptr) << TakeErrors().at(0).message;
  EXPECT_EQ(s->nrefs, 2u);
  EXPECT_EQ(Y7OldClose(s), 0);
  std::free(s);
}

TEST_F(Refs, TiltGeometry) {
  const fs::path tlt = Path("t.tlt");
  std::ofstream(tlt) << "TILT SERIES s\n"
                        "AXIS TILT AZIMUTH 0\n"
                        "IMAGE 1 TILT ANGLE -30 ORIGIN [0 0]\n"
                        "IMAGE 2 TILT ANGLE 45 ORIGIN [0 0]\n"
                        "IMAGE 3 TILT ANGLE 10 ORIGIN [0 0]\n"
                        "END\n";
  Y7TiltGeom g;
  // The 7 is a marker: a group that still holds it afterwards was not written.
  for (Y7TiltGeomEntry &e : g.entry) e = Y7TiltGeomEntry{{7, 7, 7}, 7, 7};
  ASSERT_EQ(Y7TiltGeometry(tlt.c_str(), &g), 0) << TakeErrors().at(0).message;
  // The angles are -30, 45 and 10; the largest stands in the middle, so taking the first and last
  // would give the wrong range.
  EXPECT_EQ(g.entry[0].min, -30);
  EXPECT_EQ(g.entry[0].max, 45);
  for (double a : g.entry[0].euler) EXPECT_NEAR(a, 0, 1e-12);
  EXPECT_EQ(g.entry[1].min, 7) << "groups without images are left alone";

  EXPECT_EQ(Y7TiltGeometry(Path("none.tlt").c_str(), &g), E_Y7OLD_IMGIO);
  // The count covers both calls: reading the valid file reported nothing, the absent one once.
  EXPECT_EQ(Calls().reports, 1);
}

}  // namespace
}  // namespace y7::oldtest
