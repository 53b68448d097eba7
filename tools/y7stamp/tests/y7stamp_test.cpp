// y7stamp on little- and big-endian CCP4/MRC files written by mrcfile: the
// header statistics against numpy, the cell, map word, stamp and origin
// words, the refusals that leave the file as it was, and the header changed
// under the file's lock, as every update of a file is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tooltest.h"

namespace {

using y7::tooltest::ToolTest;

class Stamp : public ToolTest {
 protected:
  Stamp() : ToolTest("y7stamp") {}

  // Writes name with mrcfile: data of the given numpy expression, byte order
  // '<' or '>', the statistics and rms spoiled and origin words set.
  void Write(const std::string &name, const std::string &data, char order) {
    Py("import mrcfile, numpy as np\n"
       "r = np.random.default_rng(3)\n"
       "d = " + data + "\n"
       "d = d.astype(d.dtype.newbyteorder('" + order + "'))\n"
       "with mrcfile.new('" + name + "', overwrite=True) as m:\n"
       "  m.set_data(d); h = m.header\n"
       "  h.dmin = 0; h.dmax = 0; h.dmean = 0; h.rms = 0; h.origin = (1, 2, 3)\n");
  }

  // The header as mrcfile reads it, next to numpy's statistics in float32.
  std::string Report(const std::string &name) {
    return Py("import mrcfile, numpy as np\n"
              "with mrcfile.open('" + name + "') as m:\n"
              "  h = m.header; a = m.data.astype(np.float64)\n"
              "  f = np.float32\n"
              "  print(h.dmin == f(a.min()), h.dmax == f(a.max()), h.dmean == f(a.mean()), h.rms, f(a.std()),\n"
              "        h.cella, h.cellb, h.map, list(h.machst), h.origin)\n");
  }
};

struct StampCase {
  std::vector<std::string> options;
  char order;
  std::string report;  // rms and numpy's sd, cell, angles, map word, stamp, origin
};

TEST_F(Stamp, HeaderAgainstNumpy) {
  const std::string data = "(r.standard_normal((3, 5, 7)) * 40 + 1000).astype(np.float32)";
  const std::vector<StampCase> cases = {
      {{"-ccp4"}, '<', "True True True 41.904587 41.904587 (0., 0., 0.) (90., 90., 90.) b'MAP ' [68, 65, 0, 0] (1., 2., 3.)\n"},
      {{"-ccp4", "-pix", "2.5"}, '>',
       "True True True 41.904587 41.904587 (17.5, 12.5, 7.5) (90., 90., 90.) b'MAP ' [17, 17, 0, 0] (1., 2., 3.)\n"},
      {{"-mrc2000", "-cell", "1", "2", "3", "80", "90", "100"}, '<',
       "True True True 41.904587 41.904587 (1., 2., 3.) (80., 90., 100.) b'MAP ' [68, 65, 0, 0] (0., 0., 0.)\n"},
      {{"-mrc2000", "-pix", "0.5"}, '>',
       "True True True 41.904587 41.904587 (3.5, 2.5, 1.5) (90., 90., 90.) b'MAP ' [17, 17, 0, 0] (0., 0., 0.)\n"},
      // -mrc writes neither rms, map word, stamp nor origin.
      {{"-mrc"}, '>', "True True True 0.0 41.904587 (0., 0., 0.) (90., 90., 90.) b'MAP ' [17, 17, 0, 0] (1., 2., 3.)\n"},
  };
  for (const StampCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + c.order);
    Write("a.mrc", data, c.order);
    std::vector<std::string> args = c.options;
    args.push_back("a.mrc");
    const auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Report("a.mrc"), c.report);
  }
}

TEST_F(Stamp, MrcKeepsTheWordsAroundTheMapWord) {
  Write("a.mrc", "r.random((2, 3, 4)).astype(np.float32)", '<');
  const std::string before = y7::test::ReadFile(P("a.mrc"));
  ASSERT_EQ(Tool({"-mrc", "a.mrc"}).status, 0);
  const std::string after = y7::test::ReadFile(P("a.mrc"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(196, 24), before.substr(196, 24));
  EXPECT_EQ(after.substr(1024), before.substr(1024));
  EXPECT_NE(after.substr(76, 12), before.substr(76, 12));
}

TEST_F(Stamp, StatisticsOfEveryTypeAndOfLargeImages) {
  // Integer modes, a constant image, and one larger than a read section; each
  // in both byte orders (files t0 to t9).
  Py("import mrcfile, numpy as np\n"
     "r = np.random.default_rng(3)\n"
     "data = [r.integers(-30000, 30000, (4, 6, 5)).astype(np.int16),\n"
     "        r.integers(0, 60000, (6, 5)).astype(np.uint16),\n"
     "        r.integers(-100, 100, (3, 9)).astype(np.int8),\n"
     "        np.full((2, 3, 4), 7.25, np.float32),\n"
     "        (r.random((2, 700, 900)) * 1e4 - 3e3).astype(np.float32)]\n"
     "for i, d in enumerate(data):\n"
     "  for j, o in enumerate('<>'):\n"
     "    with mrcfile.new('t%d.mrc' % (2 * i + j)) as m:\n"
     "      m.set_data(d.astype(d.dtype.newbyteorder(o))); h = m.header\n"
     "      h.dmin = 0; h.dmax = 0; h.dmean = 0; h.rms = 0\n");
  for (int i = 0; i < 10; ++i) {
    const std::string name = "t" + std::to_string(i) + ".mrc";
    const auto r = Tool({"-ccp4", "-log", name});
    ASSERT_EQ(r.status, 0) << name << r.err;
    EXPECT_TRUE(r.err.starts_with("y7stamp: min  = ")) << r.err;
    EXPECT_NE(r.err.find("\ny7stamp: sd   = "), std::string::npos) << r.err;
  }
  EXPECT_EQ(Py("import mrcfile, numpy as np\n"
               "for i in range(10):\n"
               "  with mrcfile.open('t%d.mrc' % i) as m:\n"
               "    h = m.header; a = m.data.astype(np.float64); f = np.float32\n"
               "    print(i, h.dmin == f(a.min()), h.dmax == f(a.max()), h.dmean == f(a.mean()),\n"
               "          abs(h.rms - f(a.std())) <= 1e-6 * abs(f(a.std())))\n"),
            "0 True True True True\n1 True True True True\n2 True True True True\n3 True True True True\n"
            "4 True True True True\n5 True True True True\n6 True True True True\n7 True True True True\n"
            "8 True True True True\n9 True True True True\n");
}

TEST_F(Stamp, RefusalsLeaveTheFile) {
  Write("a.mrc", "r.random((2, 3, 4)).astype(np.float32)", '<');
  y7::test::WriteFile(P("text.mrc"), std::string(2000, 'x'));
  const std::string before = y7::test::ReadFile(P("a.mrc"));
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {{"a.mrc"}, "required command line option"},
      {{"-ccp4", "-mrc", "a.mrc"}, "conflicting command line options"},
      {{"-mrc", "-mrc2000", "a.mrc"}, "conflicting command line options"},
      {{"-ccp4", "-pix", "2", "-cell", "1", "1", "1", "90", "90", "90", "a.mrc"}, "conflicting command line options"},
      {{"-ccp4", "-pix", "0", "a.mrc"}, "illegal option value"},
      {{"-ccp4", "-cell", "1", "1", "1", "a.mrc"}, "usage: y7stamp"},
      {{"-ccp4"}, "usage: y7stamp"},
      {{"-ccp4", "text.mrc"}, "text.mrc"},
      {{"-mrc", "missing.mrc"}, "missing.mrc"},
  };
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(y7::test::ReadFile(P("a.mrc")), before);
  EXPECT_EQ(y7::test::ReadFile(P("text.mrc")), std::string(2000, 'x'));
  // A file that cannot be written: refused after the statistics, unchanged.
  ASSERT_EQ(chmod(P("a.mrc").c_str(), 0444), 0);
  if (access(P("a.mrc").c_str(), W_OK) != 0) {
    const auto r = Tool({"-ccp4", "a.mrc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.mrc"), std::string::npos) << r.err;
    EXPECT_EQ(y7::test::ReadFile(P("a.mrc")), before);
  }
  // A file-size limit below the header: the failure names the file and why.
  ASSERT_EQ(chmod(P("a.mrc").c_str(), 0644), 0);
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  const auto r = y7::test::Run(
      "/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" -ccp4 a.mrc", y7::test::Program("y7stamp").string()}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7stamp: write failure, a.mrc: file too large (the file-size limit is 0 bytes)\n");
  EXPECT_EQ(y7::test::ReadFile(P("a.mrc")), before);
}

// A run that must wait for the file's lock says so at once; Ctrl-C then ends
// it with the file as it was.
TEST_F(Stamp, AWaitIsSaidAtOnceAndCtrlCLeavesTheFile) {
  Write("a.mrc", "r.random((2, 3, 4)).astype(np.float32)", '<');
  const std::string before = y7::test::ReadFile(P("a.mrc"));
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  bool said = false;
  const auto r = y7::test::InterruptWhileWaiting("y7stamp", {"-ccp4", "-pix", "2", "a.mrc"}, opt, P("a.mrc"),
                                                 "y7stamp: waiting for a.mrc: another program is updating it\n",
                                                 &said);
  EXPECT_TRUE(said) << "no word of the wait while it lasts: " << r.err;
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(y7::test::ReadFile(P("a.mrc")), before);
}

// A wait for the file's lock that cannot go on is a failure to write the
// file, said as such ("write failure, a.mrc: ..."), never as one to open it:
// here no thread may be made to wait on (ulimit -u 0, which binds every
// user but the superuser, who runs it as nobody). The wait is said, and the
// file stays as it was.
TEST_F(Stamp, ALockWaitThatCannotGoOnIsAWriteFailure) {
  Write("a.mrc", "r.random((2, 3, 4)).astype(np.float32)", '<');
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(P("a.mrc"), std::filesystem::perms(0666));
  const std::string before = y7::test::ReadFile(P("a.mrc"));
  y7::test::FileLock lock(P("a.mrc"));
  const std::vector<std::string> args{"-c", "ulimit -u 0 && exec \"$0\" -ccp4 a.mrc",
                                      y7::test::Program("y7stamp").string()};
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  // The leak checker of the sanitizers makes a thread at the end, which the
  // limit refuses as well.
  const char *asan = std::getenv("ASAN_OPTIONS");
  opt.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  const auto r = geteuid() == 0 ? y7::test::Run("/usr/bin/setpriv", y7::test::AsNobody("/bin/bash", args), opt)
                                : y7::test::Run("/bin/bash", args, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7stamp: waiting for a.mrc: another program is updating it\n"
                   "y7stamp: write failure, a.mrc: resource temporarily unavailable\n");
  EXPECT_EQ(y7::test::ReadFile(P("a.mrc")), before);
}

// y7stamp and a change in place of the same file (y7calc) at once: one waits
// for the other, and neither change is lost, whichever runs first: the
// data changed, the cell stamped, and statistics of the data as they are.
TEST_F(Stamp, BesideAChangeInPlaceNoChangeIsLost) {
  Write("a.mrc", "(r.standard_normal((3, 5, 7)) * 40).astype(np.float32)", '<');
  const std::string data =
      Py("import mrcfile\nwith mrcfile.open('a.mrc') as m: print((m.data + 1).tobytes().hex(), end='')\n");
  y7::test::RunOptions opt;
  opt.cwd = dir_.path();
  auto start = [&](const std::string &program, std::vector<std::string> args) {
    return std::async(std::launch::async, [=] { return y7::test::Run(program, args, opt); });
  };
  y7::test::FileLock lock(P("a.mrc"));
  auto calc = start("y7calc", {"a.mrc", "+", "1"});
  auto stamp = start("y7stamp", {"-ccp4", "-pix", "2", "a.mrc"});
  EXPECT_TRUE(lock.AwaitWaiters(2, 20)) << "the two do not both wait for the file's lock";
  lock.Release();
  for (auto [f, program] : {std::pair{&calc, "y7calc"}, std::pair{&stamp, "y7stamp"}}) {
    const auto r = f->get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string(program) + ": waiting for a.mrc: another program is updating it\n");
  }
  EXPECT_EQ(Py("import mrcfile, numpy as np\n"
               "with mrcfile.open('a.mrc') as m:\n"
               "  h = m.header; a = m.data.astype(np.float64); f = np.float32\n"
               "  print(m.data.tobytes().hex() == '" + data + "', h.cella,\n"
               "        h.dmin == f(a.min()), h.dmax == f(a.max()), h.dmean == f(a.mean()))\n"),
            "True (14., 10., 6.) True True True\n");
}

}  // namespace
