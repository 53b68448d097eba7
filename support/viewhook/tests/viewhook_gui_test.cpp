// A host shows an image in memory through the module, in a window of a
// virtual X server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "guitest.h"

namespace {

using namespace y7::guitest;

constexpr int kW = 32, kH = 24;

// The host's gradient: 5x + 3y with the last pixel 255, so grey level = value.
int Grey(int x, int y) { return x == kW - 1 && y == kH - 1 ? 255 : 5 * x + 3 * y; }

// Screenshots until the window shows the picture (row 0 at the bottom).
bool ShowsGradient(const std::string &w, std::string &why) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const Picture p = Screenshot(w);
    why.clear();
    if (p.width < kW || p.height < kH) why = "picture too small";
    for (int sy = 0; sy < kH && why.empty(); ++sy) {
      for (int sx = 0; sx < kW && why.empty(); ++sx) {
        const int want = Grey(sx, kH - 1 - sy);
        if (p.At(sx, sy)[0] != want || p.At(sx, sy)[1] != want || p.At(sx, sy)[2] != want) {
          why = "screen pixel " + std::to_string(sx) + "," + std::to_string(sy) + " is " +
                std::to_string(p.At(sx, sy)[0]) + ", expected " + std::to_string(want);
        }
      }
    }
    if (why.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ViewhookGui, HostRunsTheWindow) {
  Process host(Y7_VIEWHOOK_HOST, {Y7_VIEWHOOK, "show"});
  const std::string w = FindWindow("^hook$");
  ASSERT_FALSE(w.empty()) << host.Err();
  std::string why;
  EXPECT_TRUE(ShowsGradient(w, why)) << why;
  // The status line is on for the module's windows.
  EXPECT_GT(Screenshot(w).height, kH);
  Key(w, "q");
  ASSERT_TRUE(host.Wait(10));
  EXPECT_EQ(host.status(), 0) << host.Err();
  EXPECT_EQ(host.Out(), "status 0\n");
}

TEST(ViewhookGui, InsideTheHostsLoopTheDataAreCopied) {
  Process host(Y7_VIEWHOOK_HOST, {Y7_VIEWHOOK, "loop"});
  const std::string w = FindWindow("^hook$");
  ASSERT_FALSE(w.empty()) << host.Err();
  // The call came back while the window stays, and the host has wiped and
  // freed its data: the window still shows the picture.
  for (int i = 0; i < 50 && host.Out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.Out(), "returned 0\n");
  std::string why;
  EXPECT_TRUE(ShowsGradient(w, why)) << why;
  Key(w, "Escape");
  ASSERT_TRUE(host.Wait(10));
  EXPECT_EQ(host.status(), 0) << host.Err();
  // GTK was started by the host; the display leaves its set-up alone.
  EXPECT_EQ(host.Err(), "");
}

}  // namespace
