// Legacy start-up pieces that run inside a process: version texts, the module
// list walks (each in a fresh child process, whose stderr shows the order of
// the init and exit callbacks and the report at exit), hooks and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "legacy_test.h"
#include "y7legacy/cmd.h"

namespace {

using y7legacy_test::Legacy;
using y7legacy_test::Report;
using Lines = std::vector<std::string>;

// Swaps the two globals for one scope. The member initialiser reads them before the constructor
// body overwrites them, and the destructor puts them back even when a test returns early. The
// texts passed in must outlive the object.
struct Version {
  const char *saved[2] = {CmdVersionName, CmdVersionStr};
  Version(const char *name, const char *version) {
    CmdVersionName = name;
    CmdVersionStr = version;
  }
  ~Version() {
    CmdVersionName = saved[0];
    CmdVersionStr = saved[1];
  }
};

TEST(LegacyCmd, VersionString) {
  struct Case {
    const char *name;
    const char *version;
    uint64_t room;
    const char *text;  // nullptr: the buffer stays untouched
    uint64_t roomAfter;
  };
  // room includes the terminator, but writing it does not reduce the rest. "abcdef-1.2" has 10
  // characters: with 11 it fits and 1 remains, with 10 the version and its dash are dropped whole
  // and 10 - 6 = 4 remain. A name that is too long is cut instead.
  const Case cases[] = {
      {"abcdef", "1.2", 5, "abcd", 1},      {"abcdef", "1.2", 0, nullptr, 0},   {"abcdef", "1.2", 128, "abcdef-1.2", 118},
      {"abcdef", "1.2", 11, "abcdef-1.2", 1}, {"abcdef", "1.2", 10, "abcdef", 4}, {"abcdef", "1.2", 7, "abcdef", 1},
      {"abcdef", "1.2", 6, "abcde", 1},     {"abcdef", "", 7, "abcdef", 1},      {"abcdef", "", 6, "abcde", 1},
      {"", "1.2", 1, "", 1},                {"a", "1.2", 1, "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version + " room " + std::to_string(c.room));
    Version v(c.name, c.version);
    char buffer[130];
    std::memset(buffer, '#', sizeof buffer);
    uint64_t room = c.room;
    char *end = CmdVersionString(&room, buffer);
    if (!c.text) {
      EXPECT_EQ(end, buffer);
      EXPECT_EQ(buffer[0], '#');
    } else {
      EXPECT_STREQ(buffer, c.text);
      EXPECT_EQ(end, buffer + std::strlen(c.text));
    }
    EXPECT_EQ(room, c.roomAfter);
  }
}

TEST(LegacyCmd, RawVersionString) {
  struct Case {
    const char *name;
    const char *version;
    uint64_t room;
    const char *written;  // '#' = untouched
    uint64_t roomAfter;
  };
  // The raw form cuts at the last free character and adds a terminator just when room is left: 8
  // gives "abcdef-1" without one, 11 leaves a place for it. An empty version still gets its dash.
  const Case cases[] = {
      {"abcdef", "1.2", 8, "abcdef-1###", 0}, {"abcdef", "1.2", 10, "abcdef-1.2#", 0},
      {"abcdef", "1.2", 11, "abcdef-1.2\0", 1}, {"abcdef", "", 8, "abcdef-\0###", 1},
      {"abcdef", "1.2", 3, "abc########", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " room " + std::to_string(c.room));
    Version v(c.name, c.version);
    char buffer[11];
    std::memset(buffer, '#', sizeof buffer);
    uint64_t room = c.room;
    char *end = CmdVersionStringRaw(&room, buffer);
    // Compared as 11 raw bytes, since a terminator inside would end a C string comparison early;
    // each written text therefore spells out all 11.
    EXPECT_EQ(std::string(buffer, 11), std::string(c.written, 11));
    EXPECT_EQ(room, c.roomAfter);
    EXPECT_EQ(end, buffer + (c.room - c.roomAfter));
  }
}

// Goes to stderr because EXPECT_EXIT matches its pattern against the child's stderr.
void Say(const char *what, const char *name) { std::fprintf(stderr, "%s %s\n", what, name); }

int InitSay(int *, char ***, OldModuleDescriptor *self) {
  Say("init", self->name);
  // Just the exact name "b" fails, so the middle module of the passing walk is called "b2".
  if (std::strcmp(self->name, "b") == 0) return ErrorPush(E_VAL, "b", nullptr);
  return 0;
}
void ExitA() { Say("exit", "a"); }
void ExitB() { Say("exit", "b"); }
void ExitC() {
  Say("exit", "c");
  ErrorPush(E_EOF, nullptr, "c.dat");
}

void ChildInitWalks() {
    static OldModuleDescriptor da = {"a", "1.0.0", "202001010000", "n", InitSay, ExitA};
    // The null version and date are to be filled from defaults, while the notice "own" must
    // survive.
    static OldModuleDescriptor db = {"b2", nullptr, nullptr, "own", InitSay, ExitB};
    static OldModuleDescriptor dc = {"c", "1.0.0", "202001010000", "n", InitSay, nullptr};
    static OldModuleNode c = {nullptr, nullptr, &dc, nullptr, 0};
    static OldModuleNode b = {nullptr, &c, &db, nullptr, 0};
    static OldModuleNode a = {nullptr, &b, &da, nullptr, 0};
    const OldModuleDescriptor defaults = {"d", "9.9.9", "209901010000", "dn", nullptr, nullptr};
    static char arg0[] = "t", arg1[] = "-x";
    static char *args[] = {arg0, arg1, nullptr};
    int argc = 2;
    char **argv = args;
    const int st = ModuleInitAll(&argc, &argv, &a, &defaults);
    std::fprintf(stderr, "status %d tail %s head %s b2 %s %s %s argc %d\n", st,
                 ModuleListTailIPS ? "set" : "none", ModuleListHeadIPS->desc->name, db.version, db.date,
                 db.notice, argc);
    std::exit(0);
}

TEST(LegacyCmdChild, InitWalksFromTheEndAndExitWalksBack) {
  // The threadsafe style starts the test binary afresh for the child, so no module list or error
  // state of earlier tests is carried in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Init runs c, b2, a and exit runs the other way; c has no exit callback and so leaves no line.
  // The tail is empty once all three have started.
  EXPECT_EXIT(
      ChildInitWalks(),
      ::testing::ExitedWithCode(0),
      "^init c\ninit b2\ninit a\nstatus 0 tail none head a b2 9.9.9 209901010000 own argc 2\n"
      "exit a\nexit b\n$");
}

void ChildFailingInit() {
    static OldModuleDescriptor da = {"a", nullptr, nullptr, nullptr, InitSay, ExitA};
    static OldModuleDescriptor db = {"b", nullptr, nullptr, nullptr, InitSay, ExitB};
    static OldModuleDescriptor dc = {"c", nullptr, nullptr, nullptr, InitSay, ExitC};
    static OldModuleNode c = {nullptr, nullptr, &dc, nullptr, 0};
    static OldModuleNode b = {nullptr, &c, &db, nullptr, 0};
    static OldModuleNode a = {nullptr, &b, &da, nullptr, 0};
    CmdName = "t";
    ErrorInit();
    ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
    int argc = 0;
    char **argv = nullptr;
    // The walk starts at c, fails at b and does not reach a. Only c completed its init, so ExitC
    // is the one callback that runs.
    const int st = ModuleInitAll(&argc, &argv, &a, nullptr);
    std::fprintf(stderr, "status %d tail %s\n", st, ModuleListTailIPS ? ModuleListTailIPS->desc->name : "none");
    std::exit(1);
}

TEST(LegacyCmdChild, FailingInitStopsTheWalkAndExitErrorsFollowTheMark) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The init error is reported first, then the mark, then the error that ExitC pushed during the
  // exit.
  EXPECT_EXIT(
      ChildFailingInit(),
      ::testing::ExitedWithCode(1),
      "^init c\ninit b\nstatus 8 tail b\nexit c\nt: illegal value for b\nt: errors while exiting...\n"
      "t: end of file c.dat\n$");
}

void ChildMissingDescriptor() {
    static OldModuleDescriptor da = {"a", nullptr, nullptr, nullptr, InitSay, nullptr};
    // Node b is last and has no descriptor, so the walk ends before a is initialised and no init
    // line appears. The tail is then a, whose descriptor the print needs.
    static OldModuleNode b = {nullptr, nullptr, nullptr, nullptr, 0};
    static OldModuleNode a = {nullptr, &b, &da, nullptr, 0};
    CmdName = "t";
    ErrorInit();
    const int st = ModuleInitAll(nullptr, nullptr, &a, nullptr);
    std::fprintf(stderr, "status %d tail %s\n", st, ModuleListTailIPS ? ModuleListTailIPS->desc->name : "none");
    std::exit(0);
}

TEST(LegacyCmdChild, MissingDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      ChildMissingDescriptor(),
      ::testing::ExitedWithCode(0), "^status 1 tail a\nt: internal error \n$");
}

TEST_F(Legacy, HooksOnlyBeforeTheStart) {
  EXPECT_EQ(CmdInitHookAdd(nullptr, nullptr, nullptr), E_INITREG);
  EXPECT_EQ(CmdInitHookAdd("", nullptr, nullptr), E_INITREG);
  EXPECT_EQ(CmdInitHookAddFirst("", nullptr, nullptr), E_INITREG);
  // Once CmdName is set, even a valid name is refused. It is reset below so that later tests do
  // not inherit it.
  CmdName = "prog";
  EXPECT_EQ(CmdInitHookAdd("late", nullptr, nullptr), E_INITREG);
  EXPECT_EQ(CmdInitHookAddFirst("late", nullptr, nullptr), E_INITREG);
  CmdName = nullptr;
  EXPECT_TRUE(Report().empty()) << "refusals are not pushed";
}

TEST_F(Legacy, SignalSettings) {
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  EXPECT_EQ(SignalSet(0, SIG_IGN), E_SIGNALOLD);
  EXPECT_EQ(SignalSet(32, SIG_IGN), E_SIGNALOLD);
  // SIGKILL has a number in range, so the refusal comes from the system, unlike for 0 and 32.
  EXPECT_EQ(SignalSet(SIGKILL, SIG_IGN), E_SYS);
  std::string inval = std::strerror(EINVAL);
  inval[0] = static_cast<char>(std::tolower(inval[0]));
  // Set again in case a call in between changed errno, so that the text reported is that of
  // EINVAL.
  errno = EINVAL;
  EXPECT_EQ(Report(), (Lines{"invalid signal", "invalid signal", inval}));
  EXPECT_EQ(SignalSet(SIGUSR2, SIG_IGN), 0);
  // Were the signal not ignored, its default action would end the test process here.
  EXPECT_EQ(raise(SIGUSR2), 0);
  EXPECT_EQ(SignalInterrupted(), 0);
  EXPECT_EQ(SignalTerminated(), 0);
  EXPECT_EQ(SignalSet(SIGUSR2, SIG_DFL), 0);
}

}  // namespace
