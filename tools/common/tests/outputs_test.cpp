// What the image programs leave on disk when the end of a run fails: an
// output written at its close (TIFF) that cannot be written is a failure of
// the run, and a file rewritten in place keeps its old data when the new
// image does not fit.
#include <unistd.h>

#include <algorithm>

#include "tooltest.h"

namespace {

using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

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

}  // namespace
