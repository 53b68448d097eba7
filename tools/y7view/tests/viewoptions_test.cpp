/*
 * Checks the y7view command line at two levels. The first tests feed argument lists through
 * OptionTable and OptionsParse into a ViewOptions record, then compare the DisplayParam built from
 * it or expect a refusal. The fixture tests run the program itself in a temporary directory and
 * compare exit status and output exactly. The in-process cases share the global CoreArgv and
 * CoreArgc, which Parse sets and resets around each call, and each case starts with a fresh record
 * so that no counts carry over.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "../viewoptions.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::view::OptionTable;
using y7::view::ViewDisplayParam;
using y7::view::ViewOptions;

// Parses a command line with the program's option table. The record points
// into args, which the caller keeps.
int32_t Parse(std::vector<std::string> &args, ViewOptions &o) {
  // The insertion may move the strings, so it has to come before their addresses are collected.
  args.insert(args.begin(), "y7view");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The closing null is not counted: for "a" the array holds y7view, a and null, while argc is 2.
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  CoreArgv = argv.data();
  CoreArgc = &argc;
  auto table = OptionTable(o);
  const int32_t status = OptionsParse(table.data());
  // The globals point at locals of this function and would dangle after the return.
  CoreArgv = nullptr;
  CoreArgc = nullptr;
  // Drops what a refused command line has pushed, so the next case starts without it.
  ExceptionClear();
  return status;
}

TEST(Y7viewOptions, DisplayRecord) {
  const ImageioParam io = ImageioParamDefault;
  struct Case {
    std::vector<std::string> args;
    double zoom, low, high;
    int32_t flags;
    const char *pos, *second;
  };
  // A low of DBL_MAX with a high of 0 means that no range was given. The flags add up in either
  // order, 0x1 and 0x2 giving 0x3, and "-1.5" after -r must be read as a number, not as an option.
  const Case cases[] = {
      {{"a"}, 1.0, DBL_MAX, 0, 0, nullptr, nullptr},
      {{"-log", "a"}, 1.0, DBL_MAX, 0, 0x1, nullptr, nullptr},
      {{"-det", "a"}, 1.0, DBL_MAX, 0, 0x2, nullptr, nullptr},
      {{"-log", "-det", "a"}, 1.0, DBL_MAX, 0, 0x3, nullptr, nullptr},
      {{"-det", "-log", "a", "b"}, 1.0, DBL_MAX, 0, 0x3, nullptr, "b"},
      {{"-zoom", "2.5", "a"}, 2.5, DBL_MAX, 0, 0, nullptr, nullptr},
      {{"-r", "-1.5", "3", "a"}, 1.0, -1.5, 3, 0, nullptr, nullptr},
      {{"-pos", "1,2,3", "-zoom", "0.25", "a", "b"}, 0.25, DBL_MAX, 0, 0, "1,2,3", "b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ViewOptions o;
    // Parse changes its argument and leaves pointers into it in o, so this copy must live until
    // the checks below are done.
    std::vector<std::string> args = c.args;
    ASSERT_EQ(Parse(args, o), 0);
    const DisplayParam p = ViewDisplayParam(o, &io);
    EXPECT_EQ(p.zoom, c.zoom);
    EXPECT_EQ(p.low, c.low);
    EXPECT_EQ(p.high, c.high);
    EXPECT_EQ(p.word, 4);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.param, &io);
    EXPECT_STREQ(o.file, "a");
    EXPECT_STREQ(o.pos_count ? o.pos : nullptr, c.pos);
    EXPECT_STREQ(o.second_count ? o.second : nullptr, c.second);
  }
}

// In the "-pos", "a" row the a is taken as the position, which leaves no file. The last row uses
// an option the table does not have.
TEST(Y7viewOptions, Refusals) {
  const std::vector<std::vector<std::string>> cases = {
      {"-r", "10", "10", "a"},   // the range must increase strictly
      {"-r", "20", "10", "a"},
      {"-r", "10", "a"},         // two values
      {"-zoom", "0", "a"},       // positive
      {"-zoom", "-2", "a"},
      {"-log", "-log", "a"},
      {"-pos", "a"},             // the file is required
      {},
      {"a", "b", "c"},
      {"-size", "3", "a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    ViewOptions o;
    std::vector<std::string> args = c;
    EXPECT_NE(Parse(args, o), 0);
  }
}

// The program: option errors print the usage; without a display the run
// fails with a message, after the log line of the loaded file.
class Y7viewProgram : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    BaseModule.init(nullptr);
    ImageioModule.init(nullptr);
  }
  // The smallest and largest values, 1 and 6.5, are the range the log line must report. A failed
  // assertion here only leaves this helper; the calling test goes on.
  void Write(const fs::path &path) {
    uint64_t size[2] = {3, 2};
    const float v[6] = {1, 2, 3, 4, 5, 6.5f};
    ImageMeta m{2, size, nullptr, TypeReal32, 0};
    ASSERT_EQ(ImageioOut(path.c_str(), &m, v, &ImageioParamDefault), 0);
  }
  y7::test::TempDir dir_;
};

TEST_F(Y7viewProgram, RunsWithoutADisplay) {
  Write(dir_ / "a.img");
  y7::test::RunOptions o;
  o.cwd = dir_.path();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage: y7view [-log] [-det] [-zoom <r>] [-r <r> <r>] [-pos <s>] <S> [<S>]\n";
  // Usage follows option errors only. A bad position or a missing file, even the second one, is
  // reported in place of the display error, and -r replaces the data's range in the log line.
  const Case cases[] = {
      {{"-r", "10", "10", "a.img"}, "y7view: illegal option value -r\n" + usage},
      {{}, "y7view: insufficient number of command line arguments\n" + usage},
      {{"a.img"}, "y7view: cannot open display, DISPLAY is not set\n"},
      {{"-log", "a.img"}, "a.img: 3 x 2, real32, range 1 .. 6.5\ny7view: cannot open display, DISPLAY is not set\n"},
      {{"-log", "-r", "0", "2", "a.img"}, "a.img: 3 x 2, real32, range 0 .. 2\ny7view: cannot open display, DISPLAY is not set\n"},
      {{"-pos", "1", "a.img"}, "y7view: invalid position \"1\"\n"},
      {{"missing.img"}, "y7view: file not found, missing.img\n"},
      {{"a.img", "missing.img"}, "y7view: file not found, missing.img\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = y7::test::Run("y7view", c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
