// The series file rewritten in place, killed (SIGKILL) at every system call
// of its write once it holds the file's lock that may change a file (a kill
// at any other call leaves what a kill at the next of these leaves; the
// update transaction's own sweep kills at every call), and with such a
// write cut short, on every way a series file is written (Way below); for
// every reason the file is changed in place and for texts shorter, as long
// as and longer than the old one, within a page and beyond. A kill at a
// call leaves a file that opens as the old series or the new one; only a
// long write cut short leaves one that does not, and then the copy that
// mends it was named before the write began.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "anglefile_testutil.h"
#include "updatelayout.h"
#include "y7/cleanup.h"
#include "y7/killsweep.h"
#include "y7/reconio.h"
#include "y7/testerrors.h"

namespace {

using y7::anglefile_test::ReadText;
using y7::anglefile_test::Series;
using y7::anglefile_test::WriteText;
using y7::io::test::Layout;
using y7::io::test::Place;

// A series of n images, its origins shifted by shift (of one width
// whatever the shift below one).
Series Make(int n, double shift) {
  std::string s = "TILT SERIES s\nAXIS TILT AZIMUTH 5\n";
  for (int k = 1; k <= n; ++k)
    s += "IMAGE " + std::to_string(k) + " TILT ANGLE " + std::to_string(k - n / 2) + " ORIGIN [" +
         std::to_string(k % 7 + shift) + " 2.5]\n";
  return ReadText(s + "END\n");
}

// The ways a series file is written: the GUI's Save (comparing with what
// it read first), newseries (a series made anew, its former contents kept
// as a numbered copy, its signals after LastChangeAhead), and the GUI's
// "Save over it" (over a file another program changed, kept first as a
// numbered copy).
enum class Way { kSave, kNewSeries, kSaveOverIt };

const char *WayName(Way way) {
  switch (way) {
    case Way::kSave: return "the GUI's Save";
    case Way::kNewSeries: return "newseries";
    case Way::kSaveOverIt: return "the GUI's Save over it";
  }
  return "";
}

// Writes t to l's file the given way, as the user nobody where the place
// wants it. The child's exit status; a failure is said on standard error.
int Save(const Layout &l, Way way, const Anglefile *t) {
  if (y7::io::test::AsNobody(l.place()) && !y7::io::test::BecomeNobody()) return 2;
  setenv("TMPDIR", l.tmp().c_str(), 1);
  Tomometa *m = TomometaCreate(l.file().c_str(), nullptr);
  if (!m) return 3;
  if (way == Way::kNewSeries) {
    y7::io::LastChangeAhead();
    TomometaKeepFormer(m);
  } else {
    TomometaLook(m);
    if (way == Way::kSaveOverIt) TomometaOverwrite(m, 1);
  }
  const uint32_t status = TomometaWrite(m, t, 0, t->nimages);
  TomometaDestroy(m);
  const std::string said = y7::test::TakeMessageText();
  if (status != 0 && write(2, said.data(), said.size()) < 0) return 4;
  return status != 0;
}

// The series text holds, as the reader reads it and the writer writes it
// again; "" when it does not open.
std::string Opened(const std::string &text) {
  const Series s = ReadText(text);
  ExceptionClear();
  return s ? WriteText(s.get()) : "";
}

// Whether bytes are the new text now, followed by line ends only.
bool Whole(const std::string &bytes, const std::string &now) {
  return bytes.starts_with(now) && bytes.find_first_not_of('\n', now.size()) == std::string::npos;
}

// What is wrong with what a kill left beyond what Layout::Judge looks at:
// a kill at a call, which cannot cut a write short, leaves a file that
// opens as the old series or the new one (however far the old file was
// from the writer's form); and a file that is neither the old bytes nor the
// new ones is mended by a copy that the write named on standard error
// (said) before it began.
std::string JudgeSeries(const Layout &l, const std::string &old, const std::string &now, bool cut,
                        const std::string &said) {
  const std::string bytes = y7::test::ReadFile(l.file());
  std::string faults;
  if (!cut) {
    const std::string opened = Opened(bytes);
    if (opened.empty()) faults += "the file does not open; ";
    else if (opened != Opened(old) && opened != now) faults += "the file opens as neither series; ";
  }
  if (bytes == old || Whole(bytes, now)) return faults;
  for (const std::filesystem::path &d : {l.dir(), l.tmp()})
    for (const auto &e : std::filesystem::directory_iterator(d))
      if (y7::test::ReadFile(e.path()) == old && said.find(e.path().string()) != std::string::npos) return faults;
  return faults + "the file is neither old nor new, and no copy of the old bytes is named; ";
}

// What is wrong with what a write that ended as o said of the copies of
// the former text (old) of l's file: every copy it named is there and holds
// them, unless it said since that the copy is removed, or the copy was to
// go once the file was done and the file is the new text (now).
std::string JudgeNamed(const Layout &l, const std::string &old, const std::string &now, const y7::test::Outcome &o) {
  static const std::string kKept = "its former contents are kept in ", kUntil = "until that is done, ";
  const bool done = Whole(y7::test::ReadFile(l.file()), now);
  std::string faults;
  for (size_t at = o.err.find(kKept); at != std::string::npos; at = o.err.find(kKept, at + 1)) {
    const size_t from = at + kKept.size();
    const std::string copy = o.err.substr(from, o.err.find_first_of(";\n", from) - from);
    const bool removed = o.err.find(", and " + copy + " is removed\n", from) != std::string::npos;
    const bool until = at >= kUntil.size() && o.err.compare(at - kUntil.size(), kUntil.size(), kUntil) == 0;
    if (removed && std::filesystem::exists(copy)) faults += copy + " is said removed but is there; ";
    if (removed || (done && until)) continue;
    if (!std::filesystem::exists(copy) || y7::test::ReadFile(copy) != old)
      faults += copy + " is said to keep the former text but does not; ";
  }
  return faults;
}

class SeriesSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    TomometaModule.init(nullptr);
    ExceptionClear();
    if (geteuid() != 0) GTEST_SKIP() << "makes files of root that the user nobody changes";
  }
};

// "Save over it" goes over a file another program changed: lengthened here
// by a note at its top, which the window's text does not hold.
std::string TheirNote(const std::string &text) { return "(* checked by hand on the 3rd *)\n" + text; }

TEST_F(SeriesSweep, AKillAtEveryCallLeavesTheOldOrTheNewSeriesOrANamedCopy) {
  const struct Size {
    int old_images, new_images;
    double shift;
  } sizes[] = {{10, 8, 0.25}, {10, 10, 0.5}, {8, 10, 0.25}, {90, 60, 0.25}, {60, 60, 0.5}, {60, 90, 0.25}};
  const struct Reason {
    Place place;
    bool linked;
    const char *what;
  } reasons[] = {{Place::kHardLink, true, "a hard link"},
                 {Place::kSticky, false, "a sticky directory"},
                 {Place::kNoFileBeside, true, "a hard link in a directory that takes no file"}};
  for (const Reason &reason : reasons)
    for (const Size &size : sizes)
      for (const Way way : {Way::kSave, Way::kNewSeries, Way::kSaveOverIt}) {
        // Over another program's file, as long as the new text or longer,
        // beyond a page (within one it is newseries' single write).
        if (way == Way::kSaveOverIt && (size.old_images < size.new_images || size.old_images < 60)) continue;
        const Series before = Make(size.old_images, 0), after = Make(size.new_images, size.shift);
        ASSERT_TRUE(before && after);
        const std::string now = WriteText(after.get());
        std::string old = WriteText(before.get());
        if (way == Way::kSaveOverIt) old = TheirNote(old);
        SCOPED_TRACE(std::string(reason.what) + ", " + std::to_string(old.size()) + " to " +
                     std::to_string(now.size()) + " bytes, " + WayName(way));
        if (way != Way::kSaveOverIt) {
          ASSERT_EQ(old.size() == now.size(), size.old_images == size.new_images);
        }
        const bool keeps = way != Way::kSave;
        Layout l(reason.place, reason.linked);
        const y7::test::KillSweep sweep([&] { return Save(l, way, after.get()); });
        l.Reset(old);
        int status = -1;
        const std::vector<y7::test::Syscall> calls = sweep.List(&status, true);
        if (keeps && reason.place == Place::kNoFileBeside) {
          // No numbered copy can be made there: nothing is written.
          EXPECT_EQ(status, 1);
          EXPECT_EQ(y7::test::ReadFile(l.file()), old);
          EXPECT_EQ(l.Made(), (std::set<std::string>{"f", "twin"}));
          continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(y7::test::ReadFile(l.file()), now);
        std::set<std::string> made{"f"};
        if (l.linked()) made.insert("twin");
        if (keeps) made.insert("f.~2~");
        EXPECT_EQ(l.Made(), made);
        y7::io::test::KillAtEach(sweep, calls, l, old, now, '\n', [&](bool cut, const std::string &said) {
          return JudgeSeries(l, old, now, cut, said);
        });
      }
}

// The same writes on a disk that is full or fails, and under SIGTERM
// (FaultAtEach), for a text within a page and one beyond, shorter and
// longer, in place over a hard link and where the directory takes no file:
// the series file is old or new, or a named copy holds the old one, and a
// failure says why.
TEST_F(SeriesSweep, AFullOrFailingDiskOrASignalLeavesTheOldOrTheNewSeriesOrANamedCopy) {
  const struct Size {
    int old_images, new_images;
  } sizes[] = {{10, 8}, {60, 90}};
  for (const Place place : {Place::kHardLink, Place::kNoFileBeside})
    for (const Size &size : sizes)
      for (const Way way : {Way::kSave, Way::kNewSeries}) {
        if (way == Way::kNewSeries && place == Place::kNoFileBeside) continue;  // nothing is written there (above)
        const Series before = Make(size.old_images, 0), after = Make(size.new_images, 0.25);
        ASSERT_TRUE(before && after);
        const std::string old = WriteText(before.get()), now = WriteText(after.get());
        SCOPED_TRACE(std::string(y7::io::test::PlaceName(place)) + ", " + std::to_string(old.size()) + " to " +
                     std::to_string(now.size()) + " bytes, " + WayName(way));
        Layout l(place, true);
        const y7::test::KillSweep sweep([&] { return Save(l, way, after.get()); });
        l.Reset(old);
        int status = -1;
        const std::vector<y7::test::Syscall> calls = sweep.List(&status);
        ASSERT_EQ(status, 0);
        std::set<std::string> made{"f", "twin"};
        if (way == Way::kNewSeries) made.insert("f.~2~");
        y7::io::test::FaultAtEach(sweep, calls, l, old, now, made, true, '\n',
                                  [&](const y7::test::Outcome &o) { return JudgeNamed(l, old, now, o); });
      }
}

}  // namespace
