// The series file rewritten in place, killed (SIGKILL) at every system call
// of its write once it holds the file's lock that may change a file (a kill
// at any other call leaves what a kill at the next of these leaves; the
// update transaction's own sweep kills at every call), and with such a
// write cut short, on both ways a series file is
// written: the GUI's Save (the series library comparing with what it read)
// and newseries (a series made anew, its former contents kept as a
// numbered copy, its signals after LastChangeAhead); for every reason the
// file is changed in place and for texts shorter, as long as and longer
// than the old one, within a page and beyond.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

// Writes t to l's file as newseries does (keeping the former contents) or
// as the GUI's Save does (comparing with what it read first), as the user
// nobody where the place wants it. The child's exit status; a failure is
// said on standard error.
int Save(const Layout &l, bool newseries, const Anglefile *t) {
  if (y7::io::test::AsNobody(l.place()) && !y7::io::test::BecomeNobody()) return 2;
  setenv("TMPDIR", l.tmp().c_str(), 1);
  Tomometa *m = TomometaCreate(l.file().c_str(), nullptr);
  if (!m) return 3;
  if (newseries) {
    y7::io::LastChangeAhead();
    TomometaKeepFormer(m);
  } else {
    TomometaLook(m);
  }
  const uint32_t status = TomometaWrite(m, t, 0, t->nimages);
  TomometaDestroy(m);
  const std::string said = y7::test::TakeMessageText();
  if (status != 0 && write(2, said.data(), said.size()) < 0) return 4;
  return status != 0;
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
      for (const bool newseries : {false, true}) {
        const Series before = Make(size.old_images, 0), after = Make(size.new_images, size.shift);
        ASSERT_TRUE(before && after);
        const std::string old = WriteText(before.get()), now = WriteText(after.get());
        SCOPED_TRACE(std::string(reason.what) + ", " + std::to_string(old.size()) + " to " +
                     std::to_string(now.size()) + " bytes, " + (newseries ? "newseries" : "the GUI's Save"));
        ASSERT_EQ(old.size() == now.size(), size.old_images == size.new_images);
        Layout l(reason.place, reason.linked);
        const y7::test::KillSweep sweep([&] { return Save(l, newseries, after.get()); });
        l.Reset(old);
        int status = -1;
        const std::vector<y7::test::Syscall> calls = sweep.List(&status, true);
        if (newseries && reason.place == Place::kNoFileBeside) {
          // No numbered copy can be made there: newseries changes nothing.
          EXPECT_EQ(status, 1);
          EXPECT_EQ(y7::test::ReadFile(l.file()), old);
          EXPECT_EQ(l.Made(), (std::set<std::string>{"f", "twin"}));
          continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(y7::test::ReadFile(l.file()), now);
        std::set<std::string> made{"f"};
        if (l.linked()) made.insert("twin");
        if (newseries) made.insert("f.~2~");
        EXPECT_EQ(l.Made(), made);
        y7::io::test::KillAtEach(sweep, calls, l, old, now, '\n');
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
      for (const bool newseries : {false, true}) {
        if (newseries && place == Place::kNoFileBeside) continue;  // nothing is written there (above)
        const Series before = Make(size.old_images, 0), after = Make(size.new_images, 0.25);
        ASSERT_TRUE(before && after);
        const std::string old = WriteText(before.get()), now = WriteText(after.get());
        SCOPED_TRACE(std::string(y7::io::test::PlaceName(place)) + ", " + std::to_string(old.size()) + " to " +
                     std::to_string(now.size()) + " bytes, " + (newseries ? "newseries" : "the GUI's Save"));
        Layout l(place, true);
        const y7::test::KillSweep sweep([&] { return Save(l, newseries, after.get()); });
        l.Reset(old);
        int status = -1;
        const std::vector<y7::test::Syscall> calls = sweep.List(&status);
        ASSERT_EQ(status, 0);
        std::set<std::string> made{"f", "twin"};
        if (newseries) made.insert("f.~2~");
        y7::io::test::FaultAtEach(sweep, calls, l, old, now, made, true, '\n');
      }
}

}  // namespace
