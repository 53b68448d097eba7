// Test fixture of the seriesreg model: a small tilt series written by the
// test (a smooth field of Gaussian blobs, each image moved and turned by a
// known amount), opened through the model with a recording display port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reciperead_testutil.h"
#include "seriesreg.h"

namespace y7::seriesreg::test {

// Placement of one image: its content is the field turned by angle (radians,
// about the image centre) and then moved by (dx, dy) pixels.
struct Placement {
  double dx = 0, dy = 0, angle = 0;
  double tilt = 0;
  std::string extra;  // further text of the IMAGE line
};

// A tilt series read back from a file.
struct TiltFree {
  void operator()(Anglefile *t) const { AnglefileDestroy(t); }
};
using TiltPtr = std::unique_ptr<Anglefile, TiltFree>;

// What the port saw.
struct PortLog {
  std::vector<std::string> status;
  std::vector<std::string> entries;
  int texloads = 0;
  int draws = 0;
  int sensitive = 0;
  uint32_t quit_after = 0;  // events: report a main-loop end on this call (1-based), 0 never
  uint32_t events = 0;
  uint32_t raise_after = 0;  // events: set raise_bits in the state's flags on this call (1-based), 0 never
  uint32_t raise_bits = 0;
  // the indices of the loaded reference and image (TomoGUINone: empty) at each event run
  std::vector<std::pair<uint64_t, uint64_t>> shown;
  bool toggles[2] = {false, false};
};

class SeriesregTest : public y7::test::ReaderTest {
 protected:
  static constexpr uint64_t kN = 96;  // image side

  void SetUp() override;
  void TearDown() override;

  // Writes images, tilt file and parameter file; window of win x win pixels.
  // The series is saved to "p.tlt" (the parameter file's base name), which
  // opening reads once it exists; the tilt file "s.tlt" is only read.
  void Write(const std::vector<Placement> &images, uint64_t win = 64, const std::string &window_extra = "",
             const std::string &series_extra = "");
  // Opens the written series and fills the GUI state.
  void Open();
  static float Field(double x, double y);

  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  TomoGUISeries series_{};
  TomoGUIState st_{};
  PortLog log_;
  TomoGUIDisplay port_{};
  std::filesystem::path cwd_;
};

}  // namespace y7::seriesreg::test
