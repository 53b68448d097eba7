// y7info end to end: report and key lines for the items, statistics against
// numpy (population standard deviation, also over more than one read piece),
// the statistics of complex and imaginary data, and the refusals.
#include <cctype>
#include <cmath>

#include "tooltest.h"

namespace {

using y7::tooltest::Make;
using y7::tooltest::Save;

// Passes the program name to the fixture, whose Tool runs it and returns exit status, standard
// output and standard error separately.
class Info : public y7::tooltest::ToolTest {
 protected:
  Info() : ToolTest("y7info") {}
};

TEST_F(Info, ItemsReportAndKeys) {
  // The last argument gives the first index of each axis, so 4 elements from -2 are reported as
  // [-2..1].
  Save(P("plane.y7"), Make<float>({6, 4}, TypeReal32, std::vector<float>(24, 1.0f), {0, -2}));
  // A complex element takes two floats, hence 30 values for 5 x 3 elements.
  Save(P("half.y7"), Make<float>({5, 3}, TypeCmplx32, std::vector<float>(30, 0.0f), {0, -1}, 0x1B));
  Save(P("odd.y7"), Make<float>({4}, TypeReal32, std::vector<float>(4, 0.0f), {0}, 0x06));
  // First indices beyond the integers that a double holds exactly.
  Save(P("far.y7"), Make<float>({5, 2}, TypeReal32, std::vector<float>(10, 0.0f),
                                {1152921504606846977, -9223372036854775000}));
  // err is the readable report on standard error, out the key lines for scripts on standard
  // output. With -sh the report is silent unless -log asks for it as well, so most cases expect
  // one of the two to be empty.
  struct Case {
    std::vector<std::string> args;
    const char *err;
    const char *out;
  } cases[] = {
      {{"plane.y7"}, "y7info: dim 2     size 6 x 4  [0..5] [-2..1]\n", ""},
      {{"-sh", "plane.y7"}, "", "dim=2\nnx=6\nny=4\nox=0\noy=-2\n"},
      {{"-s", "plane.y7"}, "y7info: dim 2     size 6 x 4\n", ""},
      {{"-t", "-sh", "-log", "plane.y7"}, "y7info: data type real32\n", "type=real32\n"},
      {{"-y", "-u", "-sh", "plane.y7"}, "", "sym=1\ndomain=R\n"},
      {{"-y", "-u", "half.y7"}, "y7info: symmetry  hermitian 2N+1\ny7info: domain    Fourier\n", ""},
      {{"-y", "-u", "-sh", "half.y7"}, "", "sym=H\ndomain=F\n"},
      {{"-y", "-sh", "-log", "odd.y7"}, "y7info: symmetry  odd 2N\n", "sym=O\n"},
      {{"-o", "-sh", "half.y7"}, "", "dim=2\nnx=5\nny=3\nox=0\noy=-1\n"},
      {{"far.y7"},
       "y7info: dim 2     size 5 x 2  [1152921504606846977..1152921504606846981] "
       "[-9223372036854775000..-9223372036854774999]\n",
       ""},
  };
  // Both streams are compared in full, so an additional line on either one fails the case. A
  // nonzero status ends the whole test, and the cases after it are not run.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// text matches pattern, where '9' stands for any digit and '*' for any
// lower-case letter or digit repeated (at least once).
bool Matches(const std::string &text, const std::string &pattern) {
  size_t t = 0;
  for (char p : pattern) {
    if (p == '*') {
      // Takes as many characters as it can and never gives one back, so in a pattern '*' must be
      // followed by something other than a lower-case letter or digit. In "fmt=*" the line end
      // stops it.
      const size_t start = t;
      while (t < text.size() && (std::islower(static_cast<unsigned char>(text[t])) || std::isdigit(static_cast<unsigned char>(text[t])))) ++t;
      if (t == start) return false;
    } else if (t >= text.size() || (p == '9' ? !std::isdigit(static_cast<unsigned char>(text[t])) : text[t] != p)) {
      return false;
    } else {
      ++t;
    }
  }
  // Text left over after the pattern is a mismatch, so the whole output has to fit.
  return t == text.size();
}

// The dates differ from run to run, so only their shape is checked: each 9 in the pattern accepts
// any digit, and no calendar range is tested.
TEST_F(Info, DatesAndFormat) {
  Save(P("plane.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  const auto r = Tool({"-d", "-f", "-sh", "plane.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Matches(r.out, "fmt=*\ncdate=\"9999.99.99 99:99:99\"\nmdate=\"9999.99.99 99:99:99\"\n")) << r.out;
}

TEST_F(Info, StatisticsAgainstNumpy) {
  // The second volume is larger than one read piece of the program.
  Py("import mrcfile, numpy as np\n"
     "r = np.random.default_rng(5)\n"
     "with mrcfile.new('a.mrc') as m: m.set_data((r.standard_normal((3, 7, 9)) * 40 + 1000).astype(np.float32))\n"
     "with mrcfile.new('b.mrc') as m: m.set_data((r.random((2, 1100, 2000)) * 1e4 - 3e3).astype(np.float32))\n");
  // The seed is fixed, so each run sees the same data. The first volume has 189 elements, the
  // second 4.4 million, or 17.6 MB as float32.
  for (const char *name : {"a.mrc", "b.mrc"}) {
    SCOPED_TRACE(name);
    const auto r = Tool({"-sh", "-stat", name});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reference is computed in double precision, so that rounding in float32 sums cannot spoil
    // it. Both sides print with six significant digits, which hides differences in the last bits
    // from a different order of summation.
    EXPECT_EQ(r.out, Py(std::string("import mrcfile, numpy as np\n"
                                    "a = mrcfile.open('") + name + "').data.astype(np.float64)\n"
                                    "print('min=%g\\nmax=%g\\nmean=%g\\nsd=%g' % (a.min(), a.max(), a.mean(), a.std()))\n"));
    // With -log the report appears next to the key lines; only its beginning is compared here, as
    // the values were checked above.
    const auto both = Tool({"-log", "-sh", "-min", "-sd", name});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(both.err.starts_with("y7info: min ")) << both.err;
  }
}

TEST_F(Info, ComplexAndImaginaryStatistics) {
  // Two elements, 3+4i and -1i. Their moduli 5 and 1 give mean 3 and sd 2; the real parts 3 and 0
  // give 1.5 and 1.5; the imaginary parts 4 and -1 give 1.5 and 2.5.
  Save(P("c64.y7"), Make<double>({2}, TypeCmplx64, {3, 4, 0, -1}));
  Save(P("c32.y7"), Make<float>({2}, TypeCmplx32, {3, 4, 0, -1}));
  // An imaginary element is stored as one number. -2 and 4 give mean 1 and sd 3, printed with an
  // i; with -mod they become 2 and 4, which gives mean 3 and sd 1 without it.
  Save(P("i64.y7"), Make<double>({2}, TypeImag64, {-2, 4}));
  Save(P("i32.y7"), Make<float>({2}, TypeImag32, {-2, 4}));
  Save(P("nan.y7"), Make<float>({2}, TypeReal32, {std::nanf(""), std::nanf("")}));
  struct Case {
    std::vector<std::string> args;
    const char *out;
    const char *err;
  } cases[] = {
      {{"-sh", "-stat", "c64.y7"}, "min=1\nmax=5\nmean=3\nsd=2\n", ""},
      {{"-sh", "-stat", "c32.y7"}, "min=1\nmax=5\nmean=3\nsd=2\n", ""},
      {{"-sh", "-stat", "-re", "c64.y7"}, "min=0\nmax=3\nmean=1.5\nsd=1.5\n", ""},
      {{"-sh", "-stat", "-im", "c32.y7"}, "min=-1i\nmax=4i\nmean=1.5i\nsd=2.5i\n", ""},
      {{"-sh", "-stat", "i64.y7"}, "min=-2i\nmax=4i\nmean=1i\nsd=3i\n", ""},
      {{"-sh", "-stat", "i32.y7"}, "min=-2i\nmax=4i\nmean=1i\nsd=3i\n", ""},
      {{"-sh", "-stat", "-mod", "i64.y7"}, "min=2\nmax=4\nmean=3\nsd=1\n", ""},
      {{"-max", "-mean", "i64.y7"}, "", "y7info: max 4i  mean 1i \n"},
      // No value but NaN: the extremes are undefined, not an empty range.
      {{"-sh", "-stat", "nan.y7"}, "min=nan\nmax=nan\nmean=nan\nsd=nan\n", ""},
      {{"-min", "-max", "nan.y7"}, "", "y7info: min nan  max nan \n"},
  };
  // The same values in single and double precision must print the same text, which works because
  // all the expected results are short exact numbers.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Info, Refusals) {
  Save(P("plane.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  // Each entry pairs the arguments with text expected in the error message.
  const y7::tooltest::Refusal cases[] = {
      {{"-i", "3", "plane.y7"}, "y7info: unimlemented option\n"},
      {{"-re", "-mod", "plane.y7"}, "conflicting command line options"},
      {{"nothing.y7"}, "nothing.y7"},
  };
  ExpectRefused(cases);
  ExpectFullOutputFails("-sh plane.y7");
  // The report goes to standard error: when it cannot be written there the
  // run has failed, as with a key list on standard output.
  y7::test::RunOptions opt;
  // The shell command names the image without a directory, so it has to run where Save put the
  // file.
  opt.cwd = dir_.path();
  for (const char *args : {" plane.y7", " -stat plane.y7"}) {
    SCOPED_TRACE(args);
    // A shell is needed for the redirection. On Linux every write to /dev/full fails for lack of
    // space, so the exit status is all that can be checked. The arguments begin with a space
    // because they are appended directly to the program path.
    const auto full = y7::test::Run("/bin/sh", {"-c", y7::test::Program(tool_).string() + args + " 2>/dev/full"}, opt);
    EXPECT_EQ(full.status, 1);
  }
}

// A plug-in path without plug-ins makes every MRC file unreadable; the
// message says why and names the path.
TEST_F(Info, PluginPathWithoutPlugins) {
  // Written by the test process itself, so the plug-in path set below for the tool has no part in
  // making the file.
  Save(P("a.mrc"), Make<float>({2, 2}, TypeReal32, {1, 2, 3, 4}));
  std::filesystem::create_directory(P("empty"));
  const std::string empty = P("empty").string();
  const y7::test::RunResult bad = Tool({"a.mrc"}, {{"Y7PLUGINPATH", empty}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "y7info: unrecognized image file format, a.mrc (no image format plug-in was loaded from "
                     "Y7PLUGINPATH " + empty + ")\n");
  // The plug-ins are expected in lib/y7plugins beside the directory of the programs.
  const std::string plugins = (y7::test::BinDir().parent_path() / "lib" / "y7plugins").string();
  // The path is a list separated by colons. With the empty directory still first, success shows
  // that the search goes on to the next entry, and that the failure above came from the lack of
  // plug-ins and not from the file.
  const y7::test::RunResult good = Tool({"a.mrc"}, {{"Y7PLUGINPATH", empty + ":" + plugins}});
  EXPECT_EQ(good.status, 0) << good.err;
}

}  // namespace
