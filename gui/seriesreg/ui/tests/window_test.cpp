// seriesreg as a program under a virtual X server: the window title names
// the series, and closing through the keyboard after a change asks first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fixture.h"
#include "guitest.h"

namespace y7::seriesreg::test {
namespace {

using namespace y7::guitest;

class SeriesregProgram : public SeriesregTest {
 protected:
  std::unique_ptr<Process> Start() {
    // Image 1 lies three pixels off the reference (image 2): aligning it makes
    // a change.
    Placement moved;
    moved.dx = 3;
    moved.tilt = -1;
    Placement ref, last;
    last.tilt = 1;
    Write({moved, ref, last}, 64);
    return std::make_unique<Process>(y7::test::Program("seriesreg"), std::vector<std::string>{"-log", "p.param"},
                                     std::map<std::string, std::string>{}, dir_.path());
  }
};

TEST_F(SeriesregProgram, TitleNamesTheSeriesAndCloseAsksAfterAChange) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg 2\\.3\\.247$", 20);
  ASSERT_NE(top, "") << p->Err();
  EXPECT_EQ(WindowName(top), "t - seriesreg 2.3.247");
  // Kept beside the test for a look at the window.
  Screenshot(top, cwd_ / "seriesreg_top.png");

  Key(top, "a");  // align current
  for (int k = 0; k < 50 && p->Err().find("shift") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Key(top, "ctrl+w");  // File, Close
  const std::string close = FindWindow("^Close$", 10);
  ASSERT_NE(close, "") << p->Err();
  Screenshot(close, cwd_ / "seriesreg_close.png");
  EXPECT_TRUE(AnyWindow("^t - seriesreg"));  // the series stays open behind the dialog
  EXPECT_NE(p->Err().find("seriesreg: image 1 shift"), std::string::npos) << p->Err();
}

TEST_F(SeriesregProgram, QuitWithoutChangesEndsTheProgram) {
  auto p = Start();
  const std::string top = FindWindow("^t - seriesreg", 20);
  ASSERT_NE(top, "") << p->Err();
  Key(top, "ctrl+q");  // File, Quit
  ASSERT_TRUE(p->Wait(20)) << p->Err();
  EXPECT_EQ(p->status(), 0) << p->Err();
  EXPECT_FALSE(AnyWindow("^Close$"));
}

}  // namespace
}  // namespace y7::seriesreg::test
