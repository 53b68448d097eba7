// Start-up order and the report of pending errors at process end, run in a
// child process each (the start-up state belongs to the process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {

y7::test::RunResult Probe(const std::string &mode) { return y7::test::Run(Y7_EXITPROBE, {mode}); }

TEST(CoreInit, RunsHooksInitsMakersAndCallbackInOrderAndReleasesInReverseAtExit) {
  auto r = Probe("order");
  EXPECT_EQ(r.out,
            "hook other\n"      // the chain from its last node to its first; "other" once
            "hook queuing\n"
            "hook probe\n"
            "hook queued\n"     // added with ModuleRegister by a hook
            "init group slot\n"
            "make first\n"
            "make second\n"
            "callback record\n"
            "status 0x0\n"
            "release second\n"  // at exit, reverse order, before the report
            "release first\n");
  EXPECT_EQ(r.err, "probe: released second\nprobe: released first\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CoreInit, StopsAtAFailingInitAndReportsItsCodeOnce) {
  auto r = Probe("fail-init");
  EXPECT_EQ(r.out,
            "hook other\nhook queuing\nhook probe\nhook queued\n"
            "init group slot\ninit silent failure\nstatus 0x7001\n");
  // The init returned its code without pushing it: CoreInit pushes it.
  EXPECT_EQ(r.err, "probe: registered late\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CoreInit, AHookThatPushedItsFailureIsNotReportedTwice) {
  auto r = Probe("fail-hook");
  EXPECT_EQ(r.out, "hook other\nhook failing\nstatus 0x117\n");
  EXPECT_EQ(r.err, "probe: module refused\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CoreInit, ReportsARecordedRegistrationFailureBeforeAnyHook) {
  auto r = Probe("set-status");
  EXPECT_EQ(r.out, "status 0x116\n");
  EXPECT_EQ(r.err, "probe: not possible\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ExitReport, PendingErrorsAreWrittenOldestFirstWithTextsKnownAtExit) {
  auto r = Probe("pending");
  EXPECT_EQ(r.err,
            "probe: registered late, pushed early\n"
            "probe: out of memory\n"
            "probe: error 0x12345678\n");
  EXPECT_EQ(r.status, 0);
}

TEST(ExitReport, AlsoAfterExitWithStatusOneOrTwo) {
  auto r1 = Probe("exit1");
  EXPECT_EQ(r1.err, "probe: incorrect arguments\n");
  EXPECT_EQ(r1.status, 1);
  auto r2 = Probe("exit2");
  EXPECT_EQ(r2.err, "input in flex scanner failed\nprobe: read failure, input.txt\n");
  EXPECT_EQ(r2.status, 2);
}

TEST(ExitReport, ErrorsReportedEarlierAreNotRepeated) {
  auto r = Probe("reported");
  EXPECT_EQ(r.err, "probe: end of file\n-- after report\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CoreInit, TheProgramNameSetEarlierStaysValid) {
  auto r = Probe("main-kept");
  EXPECT_EQ(r.out, "[keep] [keep]\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CoreCopyVersion, ProgramAndVersionWithinTheRoom) {
  auto r = Probe("version");
  EXPECT_EQ(r.out, "[probe 1.2.3] [probe] [probe]\n");
}

}  // namespace
