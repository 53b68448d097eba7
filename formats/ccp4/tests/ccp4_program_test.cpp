// MRC files of outside writers through y7calc: a file whose sampling and cell
// were left 0 (the detection does not take it, no other format may either,
// and the format named on the command line opens it), and an x-z slab whose
// rows are 1 but whose sections are many.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

namespace fs = std::filesystem;
using y7::test::ReadFile;
using y7::test::RunOptions;
using y7::test::RunPython;
using y7::test::RunResult;
using y7::test::TempDir;

// 64 x 48 real32 values -k / 4 (k the element index), first column
// index 2; the sampling (MX, MY, MZ) and the cell stay 0. Read swapped from
// byte 1 on, its first words look like a SUPRIM header of 48 rows, one
// column, two bytes of real32 and 0 slices (the maximum is 0). A slab of
// 9 x 1 x 5 values k - 7 as mrcfile writes it.
constexpr const char kWriteScript[] = R"PY(
import numpy as np
import mrcfile
k = np.arange(64 * 48)
with mrcfile.new('victim.mrc') as m:
    m.set_data((-k * 0.25).astype(np.float32).reshape(48, 64))
    m.header.nxstart = 2
    m.header.mx = m.header.my = m.header.mz = 0
    m.header.cella = (0, 0, 0)
with mrcfile.new('slab.mrc') as m:
    m.set_data((np.arange(45) - 7).astype(np.float32).reshape(5, 1, 9))
)PY";

// Prints shape, nxstart and whether the data equal the values the file was
// made with plus add.
constexpr const char kCheckScript[] = R"PY(
import sys
import numpy as np
import mrcfile
name, kind, add = sys.argv[1], sys.argv[2], float(sys.argv[3])
with mrcfile.open(name, permissive=True) as m:
    d = m.data
    # A one-section map of space group 1 reads as a volume of depth 1.
    if d.ndim == 3 and d.shape[0] == 1:
        d = d[0]
    if kind == 'victim':
        want = (np.arange(64 * 48) * -0.25).astype(np.float32).reshape(48, 64) + np.float32(add)
    else:
        want = (np.arange(45) - 7).astype(np.float32).reshape(5, 1, 9) + np.float32(add)
    print('x'.join(str(s) for s in d.shape), int(m.header.nxstart),
          'same' if d.shape == want.shape and np.array_equal(d, want) else 'differ')
)PY";

// The note of a CCP4/MRC header that the detection refuses for a reason.
std::string Undetected(const std::string &why) {
  return "a CCP4/MRC header with " + why +
         " is not detected; name the format to read it (-fmtin MRC), or rewrite the file (y7crop -fmtin MRC in.mrc "
         "out.mrc)";
}

class MrcProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(y7::test::BinDir() / ".." / "lib" / "y7plugins" / "liby7ccp4plug.so"))
      GTEST_SKIP() << "the CCP4/MRC plug-in is not built";
    opt_.cwd = dir_.path();
    const RunResult made = RunPython(kWriteScript, {}, opt_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  RunResult Calc(const std::vector<std::string> &args) { return y7::test::Run("y7calc", args, opt_); }
  // kind: "victim" or "slab", the values the file was made with.
  std::string Check(const std::string &name, const char *kind, const char *add) {
    const RunResult r = RunPython(kCheckScript, {name, kind, add}, opt_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  RunOptions opt_;
};

TEST_F(MrcProgram, LaxHeaderIsNotTakenForAnotherFormat) {
  const std::string before = ReadFile(dir_ / "victim.mrc");
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"victim.mrc", "+", "1"}, {"out.y7", "=", "victim.mrc", "+", "1"}}) {
    const RunResult r = Calc(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y7calc: " + Undetected("MX, MY, MZ of 0 (the sampling is not set)") +
                         "\ny7calc: unrecognized image file format, victim.mrc\n");
    EXPECT_EQ(ReadFile(dir_ / "victim.mrc"), before);
    EXPECT_FALSE(fs::exists(dir_ / "out.y7"));
  }
}

// Each strict check of the detection that refuses a header the format
// reads says which; the remedy it gives (rewriting with y7crop) makes a file
// that is detected.
TEST_F(MrcProgram, UndetectedHeaderSaysWhy) {
  const RunResult made = RunPython(R"PY(
import mrcfile, numpy as np
def write(name, edit):
    with mrcfile.new(name) as m:
        m.set_data(np.ones((2, 4, 6), dtype=np.float32))
        edit(m.header)
write('mx.mrc', lambda h: setattr(h, 'mx', -3))
write('cell.mrc', lambda h: setattr(h, 'cellb', (90, 200, 90)))
write('axes.mrc', lambda h: setattr(h, 'mapr', 1))
write('ispg.mrc', lambda h: setattr(h, 'ispg', -1))
)PY",
                                   {}, opt_);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::map<std::string, std::string> cases = {
      {"mx.mrc", "MX, MY, MZ (the sampling) not all from 1 to 268435455"},
      {"cell.mrc", "a cell angle out of range"},
      {"axes.mrc", "MAPC, MAPR, MAPS not an order of the axes 1, 2, 3"},
      {"ispg.mrc", "a space group ISPG out of range"},
  };
  for (const auto &[name, why] : cases) {
    SCOPED_TRACE(name);
    RunResult r = y7::test::Run("y7info", {name}, opt_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y7info: " + Undetected(why) + "\ny7info: unrecognized image file format, " + name + "\n");
  }
  RunResult r = y7::test::Run("y7crop", {"-fmtin", "MRC", "victim.mrc", "fixed.mrc"}, opt_);
  ASSERT_EQ(r.status, 0) << r.err;
  r = y7::test::Run("y7info", {"fixed.mrc"}, opt_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "y7info: dim 2     size 64 x 48  [2..65] [0..47]\n");
}

TEST_F(MrcProgram, NamedFormatOpensLaxHeader) {
  struct Case {
    std::vector<std::string> args;
    const char *result;  // file to check
    const char *add;     // what the file's values hold beyond the written ones
  };
  const Case cases[] = {
      {{"-fmt", "CCP4", "victim.mrc", "+", "1"}, "victim.mrc", "1"},
      {{"-fmt", "MRC", "victim.mrc", "*", "1"}, "victim.mrc", "1"},
      {{"-fmtin", "MRC", "out.mrc", "=", "victim.mrc", "+", "2"}, "out.mrc", "3"},
      {{"-fmtin", "CCP4", "victim2.mrc", "=", "victim.mrc", "-", "0.5"}, "victim2.mrc", "0.5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[4]);
    const RunResult r = Calc(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Check(c.result, "victim", c.add), "48x64 2 same\n");
  }
}

TEST_F(MrcProgram, SlabKeepsItsSections) {
  EXPECT_EQ(Check("slab.mrc", "slab", "0"), "5x1x9 0 same\n");
  RunResult r = Calc({"out.mrc", "=", "slab.mrc", "+", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Check("out.mrc", "slab", "1"), "5x1x9 0 same\n");
  r = Calc({"slab.mrc", "-", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Check("slab.mrc", "slab", "-2"), "5x1x9 0 same\n");
}

}  // namespace
