// What the image programs leave on disk when the end of a run fails: an
// output written at its close (TIFF) that cannot be written is a failure of
// the run, and a file rewritten in place keeps its old data when the new
// image does not fit. Outputs that are no regular files: standard output as
// a pipe under its names, and TIFF files to a device.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "tooltest.h"

namespace {

using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;
namespace fs = std::filesystem;

class Outputs : public y7::tooltest::ToolTest {
 protected:
  Outputs() : ToolTest("y7calc") {}

  // Runs program with args under a shell with a file-size limit of kib KiB
  // (the signal of the limit ignored: writes past it fail with an error).
  y7::test::RunResult Limited(const std::string &program, const std::vector<std::string> &args, int kib) {
    std::string cmd = "ulimit -f " + std::to_string(kib * 2) + "; trap '' XFSZ; exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> all{"-c", cmd, y7::test::Program(program).string()};
    all.insert(all.end(), args.begin(), args.end());
    y7::test::RunOptions opt;
    opt.cwd = dir_.path();
    return y7::test::Run("/bin/sh", all, opt);
  }
};

// The TIFF writer writes the whole file when the output is closed: the
// programs close their outputs before they decide their status.
TEST_F(Outputs, TiffWriteFailureAtCloseFails) {
  std::vector<uint8_t> pixels(64);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(3 * i);
  Save(P("b.y7"), Make<uint8_t>({8, 8}, TypeUint8, pixels));
  Save(P("f.y7"), Make<float>({8, 8}, TypeReal32, std::vector<float>(64, 2.5f)));
  struct Case {
    const char *tool;
    std::vector<std::string> args;
  } cases[] = {
      {"y7calc", {"-fmt", "tiff", "/dev/full", "=", "uint8", "f.y7"}},
      {"y7crop", {"-fmt", "tiff", "-s", "4", "4", "b.y7", "/dev/full"}},
      {"y7join", {"-fmt", "tiff", "b.y7", "b.y7", "/dev/full"}},
      {"y7filter", {"-fmt", "tiff", "-max", "-m", "3", "b.y7", "/dev/full"}},
      {"y7mosaic", {"-fmt", "tiff", "-col", "2", "b.y7", "b.y7", "/dev/full"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + testing::PrintToString(c.args));
    tool_ = c.tool;
    // The same run into a file succeeds: only the device makes it fail.
    std::vector<std::string> ok = c.args;
    std::replace(ok.begin(), ok.end(), std::string("/dev/full"), std::string("o.tif"));
    const auto good = Tool(ok);
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(Exists("o.tif"));
    const auto r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  }
}

// A file with another hard link is rewritten in place. A new image that does
// not fit leaves it as it was, byte for byte, and the run fails; the same
// run with room succeeds. The TIFF writer writes the whole file at the close.
TEST_F(Outputs, InPlaceRewriteWithoutRoomKeepsTheOldFile) {
  Save(P("mid.y7"), Make<float>({256, 256}, TypeReal32, std::vector<float>(256 * 256, 0.5f)));
  Save(P("small.y7"), Make<float>({2, 2}, TypeReal32, {1, 2, 3, 4}));
  Save(P("d.y7"), Make<float>({2, 2}, TypeReal32, {1, 2, 3, 4}));
  const auto tiff = Tool({"-fmt", "tiff", "t.tif", "=", "uint8", "small.y7"});
  ASSERT_EQ(tiff.status, 0) << tiff.err;
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"d.y7", {"d.y7", "=", "mid.y7", "+", "1"}},
      {"t.tif", {"-fmt", "tiff", "t.tif", "=", "uint8", "mid.y7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = std::string("other-") + c.name;
    ASSERT_EQ(::link(P(c.name).c_str(), P(link).c_str()), 0);
    const std::string before = y7::test::ReadFile(P(c.name));
    const auto r = Limited("y7calc", c.args, 48);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create or replace image file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    EXPECT_TRUE(y7::test::ReadFile(P(c.name)) == before) << "the old file changed";
    EXPECT_EQ(std::filesystem::hard_link_count(P(c.name)), 2u);

    const auto roomy = Limited("y7calc", c.args, 1024);
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    const auto result = Load(P(link));
    EXPECT_EQ(result.size, (std::vector<uint64_t>{256, 256}));
  }
}

// An image too large for the free space is refused before a block of it is
// asked for, whichever program makes it and however the file is changed (a
// new file, replaced, rewritten in place over another hard link, or an
// image changed in place), also one that grows as it is written (y7join's,
// an input at a time: when it grows); the same where the file system cannot
// reserve (every reservation answers EOPNOTSUPP, as ext2's do). The free space is
// the interposer's (64 KiB for images of 256 KiB), so that nothing fills
// the disk: the trace holds every reservation asked for, and none goes
// beyond it. Nothing changes, and the run leaves nothing of its own.
TEST_F(Outputs, AnImageBeyondTheFreeSpaceTakesNoBlock) {
  Save(P("mid.y7"), Make<float>({256, 256}, TypeReal32, std::vector<float>(256 * 256, 0.5f)));
  Save(P("old.y7"), Make<float>({4, 4}, TypeReal32, std::vector<float>(16, 1.0f)));
  Save(P("low.y7"), Make<float>({256, 16}, TypeReal32, std::vector<float>(256 * 16, 0.25f)));
  ASSERT_EQ(::link(P("old.y7").c_str(), P("twin.y7").c_str()), 0);
  const uint64_t room = 64 << 10;
  struct Case {
    const char *tool;
    std::vector<std::string> args;
    const char *output;
  } cases[] = {
      {"y7calc", {"new.y7", "=", "mid.y7", "+", "1"}, "new.y7"},
      {"y7calc", {"old.y7", "=", "mid.y7", "+", "1"}, "old.y7"},
      {"y7calc", {"mid.y7", "+", "1"}, "mid.y7"},
      {"y7join", {"mid.y7", "mid.y7", "old.y7"}, "old.y7"},
      {"y7join", {"low.y7", "mid.y7", "new.y7"}, "new.y7"},
      {"y7join", {"low.y7", "mid.y7", "old.y7"}, "old.y7"},
      {"y7mosaic", {"-col", "2", "mid.y7", "mid.y7", "new.y7"}, "new.y7"},
      {"y7filter", {"-max", "-m", "3", "mid.y7", "new.y7"}, "new.y7"},
      {"y7crop", {"-s", "200", "200", "mid.y7", "new.y7"}, "new.y7"},
  };
  auto names = [&] {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
      files[e.path().filename().string()] = y7::test::ReadFile(e.path());
    return files;
  };
  for (const Case &c : cases)
    for (const std::string rules : {"", "fallocate:*:err=95"}) {
      SCOPED_TRACE(std::string(c.tool) + " " + testing::PrintToString(c.args) + (rules.empty() ? "" : ", no reservations"));
      tool_ = c.tool;
      const auto before = names();
      y7::test::TempDir traces;
      y7::test::RunOptions opt;
      opt.cwd = dir_.path();
      y7::test::Interpose(opt, {{"Y7_INTERPOSE_ROOM", std::to_string(room)},
                                {"Y7_INTERPOSE_TRACE", (traces / "trace").string()}});
      if (!rules.empty()) opt.env["Y7_INTERPOSE"] = rules;
      const auto r = y7::test::Run(c.tool, c.args, opt);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("o space left on device"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
      EXPECT_TRUE(names() == before) << "a file changed, or the run left one";
      EXPECT_EQ(y7::test::ReservedBeyond(traces / "trace", room), "");
    }
}

// Runs tool with args as root or as nobody in dir, through the interposer,
// which notes the least free space of each file system written (least).
y7::test::RunResult RunNoted(const std::string &tool, const std::vector<std::string> &args, bool nobody,
                             const fs::path &dir, const fs::path &least) {
  y7::test::RunOptions opt;
  opt.cwd = dir;
  y7::test::Interpose(opt, {{"Y7_INTERPOSE_LEAST", least.string()}});
  if (!nobody) return y7::test::Run(tool, args, opt);
  return y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody(tool, args), opt);
}

// The file systems the tables of room run on: under the sanitizers, whose
// runs cost several times as much, the one with a reserve for root.
#if defined(__SANITIZE_ADDRESS__)
const std::vector<std::string> kRoomTypes{"ext4"};
#else
const std::vector<std::string> kRoomTypes{"tmpfs", "ext4", "ext2"};
#endif

// The names in dir.
std::set<std::string> NamesIn(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A rewrite in place that has no room never fills the disk, not even for a
// moment: y7crop and y7stencil over a hard-linked image, with a result a
// little smaller than the free space (its work file fits, but not with the
// file's growth and the copy of its former bytes), and y7calc on a
// hard-linked sparse image whose holes the change would fill; on tmpfs, on
// ext4 with a twentieth kept for root and on ext2, as root and as nobody.
// Each is refused with status 1 and the usual message, the file as it was,
// nothing of the run left, and the free space, as the interposer saw it
// after every call that may take room there, never more than a few blocks
// below what it was.
TEST_F(Outputs, ARewriteInPlaceWithoutRoomNeverFillsTheDisk) {
  fs::permissions(dir_.path(), fs::perms(0755));
  y7::test::TempDir notes;
  fs::permissions(notes.path(), fs::perms(0777));
  Save(P("big.y7"), Make<float>({2048, 1024}, TypeReal32, std::vector<float>(2048 * 1024, 0.5f)));
  Save(P("small.y7"), Make<float>({256, 256}, TypeReal32, std::vector<float>(256 * 256, 2.0f)));
  Save(P("zero.y7"), Make<float>({2048, 512}, TypeReal32, std::vector<float>(2048 * 512, 0.0f)));
  for (const char *name : {"big.y7", "small.y7", "zero.y7"}) fs::permissions(P(name), fs::perms(0644));
  const std::string zero = y7::test::ReadFile(P("zero.y7"));
  for (const std::string &type : kRoomTypes) {
    const y7::test::SmallFileSystem disk(type, 8, type == "tmpfs" ? 0 : 5);
    if (disk.path().empty()) GTEST_SKIP() << disk.why();
    const fs::path g = disk.path() / "g", file = g / "o.y7";
    for (const char *tool : {"y7crop", "y7stencil", "y7calc"})
      for (const bool nobody : {false, true}) {
        SCOPED_TRACE(std::string(tool) + " on " + type + (nobody ? ", as nobody" : ", as root"));
        fs::remove_all(g);
        fs::create_directory(g);
        fs::permissions(g, fs::perms(0777));
        const bool calc = std::string(tool) == "y7calc";
        if (calc) {
          // 4 MiB, all but its first 64 KiB a hole.
          y7::test::WriteFile(file, zero.substr(0, 65536));
          fs::resize_file(file, zero.size());
        } else {
          fs::copy_file(P("small.y7"), file);
        }
        fs::permissions(file, fs::perms(0666));
        fs::create_hard_link(file, g / "twin.y7");
        const std::string old = y7::test::ReadFile(file);
        const uint64_t free = disk.Free();
        const std::string rows = std::to_string((free - (64 << 10)) / 8192);
        std::vector<std::string> args;
        if (std::string(tool) == "y7crop") args = {"-s", "2048", rows, P("big.y7").string(), file.string()};
        if (std::string(tool) == "y7stencil") args = {"-s", "2048", rows, "1", "-md", "4", "4", "4", file.string()};
        if (calc) args = {"o.y7", "+", "1"};
        const fs::path least = notes / "least";
        fs::remove(least);
        const y7::test::RunResult r = RunNoted(tool, args, nobody, g, least);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(tool) + ": cannot create or replace image file: No space left on device, " +
                             (calc ? "o.y7" : file.string()) + "\n");
        EXPECT_TRUE(y7::test::ReadFile(file) == old) << "the file changed";
        EXPECT_EQ(NamesIn(g), (std::set<std::string>{"o.y7", "twin.y7"}));
        const uint64_t seen = y7::test::LeastFree(least, disk.path());
        EXPECT_GE(seen == UINT64_MAX ? free : seen, free - (64 << 10))
            << "the disk was left with " << seen << " of its " << free << " bytes free";
      }
  }
}

// The blocks a file system keeps for root are no run's room, whoever runs
// it: on ext4 and ext2 with a tenth kept, 256 KiB free to every user, a new
// image of 512 KiB (y7stencil) and the change in place of a hard-linked
// image that its copy would take 768 KiB for (y7calc) are refused as root
// as they are as nobody, saying what the reserve would have held, with the
// free space never lower; a new image of 128 KiB is made.
TEST_F(Outputs, TheBlocksKeptForRootAreNoRunsRoom) {
  fs::permissions(dir_.path(), fs::perms(0755));
  y7::test::TempDir notes;
  fs::permissions(notes.path(), fs::perms(0777));
  Save(P("small.y7"), Make<float>({256, 256}, TypeReal32, std::vector<float>(256 * 256, 2.0f)));
  for (const std::string &type : kRoomTypes) {
    if (type == "tmpfs") continue;  // it keeps nothing for root
    const y7::test::SmallFileSystem disk(type, 8, 10);
    if (disk.path().empty()) GTEST_SKIP() << disk.why();
    const fs::path g = disk.Shared("g");
    fs::copy_file(P("small.y7"), g / "o.y7");
    fs::permissions(g / "o.y7", fs::perms(0666));
    fs::create_hard_link(g / "o.y7", g / "twin.y7");
    const std::string old = y7::test::ReadFile(g / "o.y7");
    disk.Fill(256 << 10);
    const uint64_t free = disk.Free(), kept = disk.Kept();
    ASSERT_GT(kept, uint64_t{768} << 10) << "too little kept for root: the test shows nothing";
    const std::set<std::string> names = NamesIn(g);
    const struct {
      const char *tool;
      std::vector<std::string> args;
      const char *shown;
    } cases[] = {
        {"y7stencil", {"-s", "256", "512", "1", "-md", "4", "4", "4", "n.y7"}, "n.y7"},
        {"y7calc", {"o.y7", "+", "1"}, "o.y7"},
    };
    for (const auto &c : cases)
      for (const bool nobody : {false, true}) {
        SCOPED_TRACE(std::string(c.tool) + " on " + type + (nobody ? ", as nobody" : ", as root"));
        const fs::path least = notes / "least";
        fs::remove(least);
        const y7::test::RunResult r = RunNoted(c.tool, c.args, nobody, g, least);
        EXPECT_EQ(r.status, 1);
        const std::string lead = std::string(c.tool) + ": cannot create or replace image file: No space left on device (";
        const std::string tail = " bytes needed, " + std::to_string(free) + " bytes free to all users, " +
                                 std::to_string(kept) + " more kept for root), " + c.shown + "\n";
        EXPECT_TRUE(r.err.starts_with(lead) && r.err.ends_with(tail)) << r.err;
        EXPECT_TRUE(y7::test::ReadFile(g / "o.y7") == old);
        EXPECT_EQ(NamesIn(g), names);
        EXPECT_EQ(disk.Free(), free);
        const uint64_t seen = y7::test::LeastFree(least, disk.path());
        EXPECT_GE(seen == UINT64_MAX ? free : seen, free - (16 << 10)) << "the run took " << free - seen << " bytes";
      }
    const y7::test::RunResult made =
        RunNoted("y7stencil", {"-s", "256", "128", "1", "-md", "4", "4", "4", "n.y7"}, true, g, notes / "least");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(g / "n.y7"));
  }
}

// Standard output as the output while it is a pipe, under every name that
// stands for it: /dev/stdout, a link to it, /proc/self/fd/1 and a process
// substitution of the shell (/dev/fd/N, a pipe of its own). The reader gets
// the bytes that the same run writes to a regular file, in the native format
// and as a TIFF file of several strips (libtiff seeks back to write its
// tags).
TEST_F(Outputs, StandardOutputPipeGetsTheWholeFile) {
  std::vector<float> values(128 * 128);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 37) % 251);
  Save(P("r.y7"), Make<float>({128, 128}, TypeReal32, values));
  std::vector<uint8_t> bytes(128 * 80);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 128);
  Save(P("b.y7"), Make<uint8_t>({128, 80}, TypeUint8, bytes));
  std::filesystem::create_symlink("/dev/stdout", P("so"));
  const std::string kOut = "OUT";
  struct Case {
    const char *tool;
    std::vector<std::string> args;  // kOut stands for the output
  } cases[] = {
      {"y7calc", {kOut, "=", "r.y7", "*", "2"}},
      {"y7filter", {"-gauss", "-r", "1", "r.y7", kOut}},
      {"y7calc", {"-fmt", "tiff", kOut, "=", "uint8", "r.y7"}},
      {"y7mosaic", {"-fmt", "tiff", "-col", "2", "b.y7", "b.y7", kOut}},
  };
  for (const Case &c : cases) {
    tool_ = c.tool;
    auto with = [&](const std::string &name) {
      std::vector<std::string> v = c.args;
      std::replace(v.begin(), v.end(), kOut, name);
      return v;
    };
    const auto file = Tool(with("o"));
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string want = y7::test::ReadFile(P("o"));
    // More than two of libtiff's strips of 8 KiB.
    ASSERT_GT(want.size(), 16384u);
    for (const std::string name : {"/dev/stdout", "so", "/proc/self/fd/1", ">(cat)"}) {
      SCOPED_TRACE(std::string(c.tool) + " " + testing::PrintToString(with(name)));
      y7::test::RunResult r;
      if (name.starts_with(">(")) {
        // The shell hands the program /dev/fd/N of a pipe to cat, whose
        // output is the shell's standard output.
        std::string cmd = "\"$0\"";
        std::vector<std::string> all{"-c", "", y7::test::Program(c.tool).string()};
        for (const std::string &a : with(name)) {
          if (a != name) all.push_back(a);
          cmd += a == name ? " " + name : " \"${" + std::to_string(all.size() - 3) + "}\"";
        }
        all[1] = cmd;
        y7::test::RunOptions opt;
        opt.cwd = dir_.path();
        r = y7::test::Run("/bin/bash", all, opt);
      } else {
        r = Tool(with(name));
      }
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.size(), want.size());
      EXPECT_TRUE(r.out == want) << "the bytes differ from those of the regular file";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(P("so")));
  }
}

// A failure names the output as it was given, not the file that its links
// lead to: standard output on /dev/full (which takes no byte) under its
// names, and a link to a file in a directory that does not exist.
TEST_F(Outputs, FailuresNameTheOutputAsGiven) {
  Save(P("r.y7"), Make<float>({8, 8}, TypeReal32, std::vector<float>(64, 2.5f)));
  std::filesystem::create_symlink("/dev/stdout", P("so"));
  std::filesystem::create_symlink("nodir/x.y7", P("dangling.y7"));
  const struct {
    std::string name;
    const char *err;
  } cases[] = {
      {"so", "y7calc: write failure, so: no space left on device\n"},
      {"/dev/stdout", "y7calc: write failure, /dev/stdout: no space left on device\n"},
      {"dangling.y7", "y7calc: cannot open file (no such directory), dangling.y7\n"},
  };
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "exec \"$0\" \"$1\" = r.y7 '*' 2 > /dev/full";
    const auto r = y7::test::Run("/bin/sh", {"-c", script, y7::test::Program("y7calc").string(), c.name}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(P("nodir")));
}

// A TIFF file to a device such as /dev/null, named or through a link, at
// sizes of one strip and of several (whose tag data libtiff places by
// seeking, which /dev/null answers with 0): status 0, nothing said, and the
// device and the link stay.
TEST_F(Outputs, TiffToADeviceAtEverySize) {
  std::filesystem::create_symlink("/dev/null", P("nul.tif"));
  for (const uint64_t n : {64, 128, 300}) {
    std::vector<float> values(n * n);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 256);
    Save(P("r.y7"), Make<float>({n, n}, TypeReal32, values));
    struct Case {
      const char *tool;
      std::vector<std::string> args;
    } cases[] = {
        {"y7calc", {"nul.tif", "=", "uint8", "r.y7"}},
        {"y7calc", {"-fmt", "tiff", "/dev/null", "=", "uint8", "r.y7"}},
        {"y7mosaic", {"-fmt", "tiff", "-t", "uint8", "r.y7", "/dev/null"}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(n) + " " + c.tool + " " + testing::PrintToString(c.args));
      tool_ = c.tool;
      const auto r = Tool(c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(std::filesystem::is_symlink(P("nul.tif")));
      EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    }
  }
}

}  // namespace
