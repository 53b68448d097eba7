// Tilt-file meta data: writes that replace the file whole or not at all,
// the image-count check and the pending state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "anglefile_testutil.h"
#include "y7/reconio.h"

namespace {

namespace fs = std::filesystem;
using y7::anglefile_test::ReadText;
using y7::anglefile_test::TakeErrors;
using y7::anglefile_test::WriteText;
using y7::test::ReadFile;
using y7::test::TempDir;
using y7::test::WriteFile;

constexpr char kSeries[] =
    "TILT SERIES s\n"
    "AXIS TILT AZIMUTH 5\n"
    "IMAGE 1 TILT ANGLE -10 ORIGIN [1 2]\n"
    "IMAGE 2 TILT ANGLE 10 ORIGIN [3 4]\n"
    "END\n";

struct MetaDeleter {
  void operator()(Tomometa *m) const { TomometaDestroy(m); }
};
using Meta = std::unique_ptr<Tomometa, MetaDeleter>;

class TomometaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    ExceptionClear();
  }
  // Files in the directory besides the given one (leftover temporaries).
  static int Others(const fs::path &dir, const fs::path &keep) {
    int n = 0;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path() != keep) ++n;
    return n;
  }
};

TEST_F(TomometaTest, WriteReplacesTheFileWithTheSeriesAndKeepsItsMode) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  WriteFile(path, "old contents\n");
  ::chmod(path.c_str(), 0640);
  auto t = ReadText(kSeries);
  ASSERT_TRUE(t);
  t->geom[1].rotation = 2.5;
  Meta m(TomometaCreate(path.c_str(), nullptr));
  ASSERT_TRUE(m);
  EXPECT_STREQ(TomometaPath(m.get()), path.c_str());
  ASSERT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_EQ(ReadFile(path), WriteText(t.get()));
  auto back = ReadText(ReadFile(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->geom[1].rotation, 2.5);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Others(dir.path(), path), 0);
}

TEST_F(TomometaTest, AnImageCountOtherThanTheSeriesIsRefusedAndNothingWritten) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  WriteFile(path, "old\n");
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages + 1), 0x108u);
  EXPECT_EQ(ReadFile(path), "old\n");
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0x108u);
}

TEST_F(TomometaTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "taken";
  fs::create_directory(path);
  WriteFile(path / "inside", "x");
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0x10du);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ReadFile(path / "inside"), "x");
  EXPECT_EQ(Others(dir.path(), path), 0);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(path.string()), std::string::npos) << errors[0].message;
}

TEST_F(TomometaTest, AMissingDirectoryFailsWithThePath) {
  TempDir dir;
  const fs::path path = dir / "no" / "s.tlt";
  auto t = ReadText(kSeries);
  Meta m(TomometaCreate(path.c_str(), nullptr));
  EXPECT_NE(TomometaWrite(m.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_EQ(TakeErrors().size(), 1u);
}

// A failure names the tilt file the user asked for, never the temporary file
// it is written through, and says why.
TEST_F(TomometaTest, FailuresNameTheTiltFileAndTheReason) {
  TempDir dir;
  auto t = ReadText(kSeries);
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  struct Case {
    fs::path path;
    uint32_t code;
    const char *reason;
    bool as_root;  // root may write anywhere
  } cases[] = {
      {dir / "no" / "s.tlt", 0x10b, "no such file or directory", true},
      {dir / "taken", 0x10d, "is a directory", true},
      {dir / "locked" / "s.tlt", 0x10b, "permission denied", false},
  };
  for (const Case &c : cases) {
    if (!c.as_root && ::geteuid() == 0) continue;
    SCOPED_TRACE(c.path.string());
    Meta m(TomometaCreate(c.path.c_str(), nullptr));
    EXPECT_EQ(TomometaWrite(m.get(), t.get(), 0, t->nimages), c.code);
    const auto errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, std::string(c.code == 0x10b ? "cannot open file, " : "write failure, ") +
                                     c.path.string() + ": " + c.reason);
  }
  ::chmod((dir / "locked").c_str(), 0755);
}

TEST_F(TomometaTest, PendingFollowsChangesUntilWritten) {
  TempDir dir;
  const fs::path path = dir / "s.tlt";
  auto t = ReadText(kSeries);
  Meta read(TomometaCreate(path.c_str(), t.get()));
  EXPECT_EQ(TomometaPending(read.get(), t.get()), 0);
  t->geom[0].origin[0] = 7;
  EXPECT_NE(TomometaPending(read.get(), t.get()), 0);
  ASSERT_EQ(TomometaWrite(read.get(), t.get(), 0, t->nimages), 0u);
  EXPECT_EQ(TomometaPending(read.get(), t.get()), 0);
  // A handle made without a series knows nothing of the file: pending.
  Meta blank(TomometaCreate(path.c_str(), nullptr));
  EXPECT_NE(TomometaPending(blank.get(), t.get()), 0);
}

TEST_F(TomometaTest, BadArgumentsArePushed) {
  EXPECT_EQ(TomometaCreate(nullptr, nullptr), nullptr);
  EXPECT_EQ(TomometaCreate("", nullptr), nullptr);
  EXPECT_EQ(TomometaWrite(nullptr, nullptr, 0, 0), 0x108u);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto &e : errors) EXPECT_EQ(e.code, 0x108u);
}

}  // namespace
