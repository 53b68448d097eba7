// A legacy program end to end: the probe started as a child process with a
// clean environment, checked on stdout, stderr and exit status: the core's
// options -version, -err and -coredump (also from the environment), option
// failures with the usage text, init failures, errors of the exit walk and
// the fatal-signal handlers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

// Starts the probe program once for each table row and compares its complete stdout and stderr,
// its status and its signaled flag with what the row expects. The constants and the helpers Err
// and Values build the expected text, a Case describes one run, and Check performs it. Because
// whole strings are compared, a change to a printf format, the option table or the version
// arguments in the probe needs the matching change here. Each row is a process of its own, so no
// row depends on the ones before it.
const std::string kBanner = "y7legacyprobe: Version y7legacyprobe-0.2.2 [0f600100:201406222048:1.9.209]\n";
// Follows the probe's option table in table order. A takes up to 9 values, so it shows one r and
// then [8*r] for the optional rest; e needs exactly 3, so none of its values is in brackets.
const std::string kUsage =
    "usage: y7legacyprobe [-dim <i>] [-Ainv] [-A <r> [8*r]] [-b <r> [r] [r]] [-d <r> [r] [r]] [-e <r> <r> <r>] "
    "[-r <r>] <S> <S> [<S>]\n";
// ProgramInit prints its line before it parses options, so runs that fail on an option or on a
// pushed init error still show both lines. Runs rejected for a bad opt_err value expect empty
// stdout instead, as they end before the first hook.
const std::string kStarted = "first probe_first 0.2.2\ninit\n";
// Expected after signals 11, 4 and 3, but not after 6 or 2.
const std::string kBug = "y7legacyprobe: please send a bug report to y7-bugs@example.org\n";

std::string Err(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto &l : lines) out += "y7legacyprobe: " + l + "\n";
  return out;
}

// What the probe prints after a successful start.
std::string Values(const std::string &dim, const std::string &rows, const std::string &names,
                   const std::string &argc = "1") {
  // The hook line follows kStarted because HookLast runs only once ProgramInit has succeeded. Ainv
  // is fixed at 0, so a row that passes -Ainv can't use this helper. argc is 1 by default since
  // parsing removes options and names and leaves the program name.
  return kStarted + "hook probe_hook 0.2.2 201406222048\ndim " + dim + " Ainv 0\n" + rows + "names " + names +
         " argc " + argc + "\n";
}
const std::string kNoRows = "A 0:\nb 0:\nd 0:\ne 0:\nr 0:\n";

struct Case {
  const char *what;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string out;
  std::string err;
  // Exit code, or 128 plus the signal number if the signal killed the child, as in 128 + 11 = 139.
  int status;
  bool signaled = false;
};

void Check(const Case &c) {
  SCOPED_TRACE(c.what);
  y7::test::RunOptions opt;
  opt.env = c.env;
  const auto r = y7::test::Run(y7::test::Helper("y7legacyprobe"), c.args, opt);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.signaled, c.signaled);
}

TEST(LegacyProgram, StartUp) {
  const std::string plain = Values("0", kNoRows, "c coo -");
  // The second-start row expects the nonzero answers 4 and 5 and no output from Late, so a refused
  // hook must not run either. Errors pushed during exit are reported but leave the status at 0.
  const Case cases[] = {
      {"version", {"-version"}, {}, "", kBanner, 0},
      {"version before other options", {"-version", "-dim", "2", "c"}, {}, "", kBanner, 0},
      {"version among unknown options", {"-x", "-version"}, {}, "", kBanner, 0},
      {"err and version", {"-err", "-version"}, {}, "", kBanner, 0},
      {"plain start", {"c", "coo"}, {}, plain, "", 0},
      {"core options leave the program's", {"-err", "-coredump", "c", "coo"}, {}, plain, "", 0},
      {"program options", {"-dim", "2", "-r", "30", "-b", "1", "2", "c", "coo", "box"}, {},
       Values("2", "A 0:\nb 2: 1 2\nd 0:\ne 0:\nr 1: 30\n", "c coo box"), "", 0},
      {"environment yes", {"c", "coo"}, {{"opt_err", "yes"}, {"LEGACYPROBE_FAIL", "23"}}, kStarted,
       Err({"file a.img not found", "initialization error "}), 1},
      {"program's environment name", {"c", "coo"}, {{"y7legacyprobe_err", "1"}, {"LEGACYPROBE_FAIL", "23"}}, kStarted,
       Err({"file a.img not found", "initialization error "}), 1},
      {"environment no", {"c", "coo"}, {{"opt_err", "no"}, {"LEGACYPROBE_FAIL", "23"}}, kStarted,
       Err({"file a.img not found"}), 1},
      {"environment maybe", {"c", "coo"}, {{"opt_err", "maybe"}}, "",
       Err({"illegal value for opt_err", "initialization error "}), 1},
      {"program's environment maybe", {"c", "coo"}, {{"y7legacyprobe_err", "maybe"}}, "",
       Err({"illegal value for y7legacyprobe_err", "initialization error "}), 1},
      {"init failure shows its own error", {"c", "coo"}, {{"LEGACYPROBE_FAIL", "23"}}, kStarted,
       Err({"file a.img not found"}), 1},
      {"init failure with -err", {"-err", "c", "coo"}, {{"LEGACYPROBE_FAIL", "8"}}, kStarted,
       Err({"illegal value, file a.img", "initialization error "}), 1},
      {"no arguments", {}, {}, kStarted, Err({"insufficient number of command line arguments"}) + kUsage, 1},
      {"fixed dimension", {"-dim", "2", "-e", "1", "2", "3", "c", "coo"}, {}, kStarted,
       Err({"invalid command line option -e"}) + kUsage, 1},
      {"exclusive options", {"-dim", "2", "-r", "30", "-d", "1", "2", "c", "coo"}, {}, kStarted,
       Err({"conflicting command line options -r and -d"}) + kUsage, 1},
      {"stray argument", {"c", "coo", "box", "more"}, {}, kStarted, Err({"invalid command line argument more"}) + kUsage,
       1},
      {"errors while exiting", {"c", "coo"}, {{"LEGACYPROBE_EXITPUSH", "8"}}, plain,
       Err({"errors while exiting...", "illegal value for exit"}), 0},
      {"second start and late hook", {"c", "coo"}, {{"LEGACYPROBE_AGAIN", "1"}}, plain + "again 4\nlate 5\n", "", 0},
  };
  for (const Case &c : cases) Check(c);
}

TEST(LegacyProgram, Signals) {
  const std::string started = Values("0", kNoRows, "c coo -");
  // Takes env by value, so the signal is added to a copy and extra variables such as opt_coredump
  // stay in place.
  auto raise = [](const char *sig, std::map<std::string, std::string> env = {}) {
    env["LEGACYPROBE_RAISE"] = sig;
    return env;
  };
  // A handled signal ends the probe with 1, an ignored one lets it print one more line and return
  // 0, and a default one kills it. The probe pushes E_VAL before the kill, so a handler that
  // printed pending errors would break the stderr comparison.
  const Case cases[] = {
      {"segmentation fault", {"c", "coo"}, raise("11"), started,
       Err({"terminated by signal 11 (segmentation fault)"}) + kBug, 1},
      {"illegal instruction", {"c", "coo"}, raise("4"), started,
       Err({"terminated by signal 4 (illegal instruction)"}) + kBug, 1},
      {"quit has no description", {"c", "coo"}, raise("3"), started, Err({"terminated by signal 3 "}) + kBug, 1},
      {"abort", {"c", "coo"}, raise("6"), started, Err({"terminated by signal 6 (abort)"}), 1},
      {"keyboard interrupt", {"c", "coo"}, raise("2"), started, Err({"terminated by signal 2 (keyboard interrupt)"}), 1},
      {"hang-up is ignored", {"c", "coo"}, raise("1"), started + "after signal 1\n", "", 0},
      {"user signal is ignored", {"c", "coo"}, raise("10"), started + "after signal 10\n", "", 0},
      {"core dump asked for", {"-coredump", "c", "coo"}, raise("11"), started, "", 128 + 11, true},
      {"core dump from the environment", {"c", "coo"}, raise("8", {{"opt_coredump", "y"}}), started, "", 128 + 8, true},
      {"termination keeps the default", {"c", "coo"}, raise("15"), started, "", 128 + 15, true},
  };
  for (const Case &c : cases) Check(c);
}

}  // namespace
