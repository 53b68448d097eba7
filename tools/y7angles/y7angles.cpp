// y7angles: converts between a 3 × 3 rotation matrix (row order) and its
// z-x-z Euler angles in degrees, R = RotZ(a0) RotX(a1) RotZ(a2).
#include <cstdio>
#include <numbers>

#include "y7/calcargs.h"
#include "y7/core.h"
#include "y7/mat.h"
#include "y7/tool.h"

namespace {

constexpr char kProgram[] = "y7angles";
constexpr char kVersion[] = "1.0.1711";
constexpr char kUsage[] = "y7angles a0 a1 a2 | r11 r12 r13 r21 r22 r23 r31 r32 r33";

// The argument count alone picks the direction: argc includes the program name, so 10 means nine
// matrix elements and 4 means three angles.
int Run(int argc, char **argv) {
  double a[9], angles[3];
  if (argc == 10) {
    if (!y7::tool::ReadNumbers({argv + 1, 9}, a)) return 1;
    // The comma expression pushes the status as an exception, then returns 1 as the exit status.
    if (int st = Mat3Euler(a, angles)) return ExceptionPush(static_cast<uint32_t>(st)), 1;
    for (double &v : angles) v *= 180 / std::numbers::pi;
    for (double v : angles) y7::tool::PrintNumber(v);
  } else if (argc == 4) {
    if (!y7::tool::ReadNumbers({argv + 1, 3}, angles)) return 1;
    // Mat3Rot takes radians, so this must come before the call: 90 becomes about 1.5708.
    for (double &v : angles) v *= std::numbers::pi / 180;
    if (int st = Mat3Rot(angles, a)) return ExceptionPush(static_cast<uint32_t>(st)), 1;
    for (double v : a) y7::tool::PrintNumber(v);
  } else {
    return y7::tool::WrongForm("incorrect number of arguments", kUsage);
  }
  // Both forms share this line end; the numbers before it each bring their own leading space.
  std::putchar('\n');
  return y7::tool::FinishStdout() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (y7::tool::StartCalculator(argc, argv, kProgram, kVersion, MatModule)) return 1;
  return Run(argc, argv);
}
