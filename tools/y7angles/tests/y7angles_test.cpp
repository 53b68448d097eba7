// y7angles: rotation matrices from z-x-z Euler angles and back, and the
// refused command lines.
#include "calc_cases.h"

namespace {

using y7::test::CalcCase;

// The fixture adds no state of its own. It only gives the cases below a suite name, and each
// CalcCase becomes a separate test.
class Y7angles : public ::testing::TestWithParam<CalcCase> {};

TEST_P(Y7angles, PrintsTheResult) { y7::test::CheckCalcCase("y7angles", GetParam()); }

// Each row holds the arguments, the exit status, the standard output and the error text, which may
// be just a part of the message. With a1 = 0 both z rotations share one axis, so only their sum is
// fixed; the expected angles put it all in a0, as in -90 0 0. The 90 degree row shows
// 6.123233995736766e-17 instead of 0 because pi/2 has no exact double, so its cosine isn't exactly
// zero. Eight numbers fit neither form and are refused like two.
INSTANTIATE_TEST_SUITE_P(
    Cases, Y7angles,
    ::testing::Values(
        CalcCase{{"0", "0", "0"}, 0, " 1 0 0 0 1 0 0 0 1\n", ""},
        CalcCase{{"1", "0", "0", "0", "1", "0", "0", "0", "1"}, 0, " 0 0 0\n", ""},
        CalcCase{{"90", "0", "0"}, 0, " 6.123233995736766e-17 1 0 -1 6.123233995736766e-17 0 0 0 1\n", ""},
        CalcCase{{"0", "-1", "0", "1", "0", "0", "0", "0", "1"}, 0, " -90 0 0\n", ""},
        CalcCase{{"30", "40", "50"},
                 0,
                 " 0.263258354809687 0.9096158864219903 0.3213938048432696 -0.8295983733257066 "
                 "0.04341204441673269 0.5566703992264194 0.492403876506104 -0.4131759111665348 0.766044443118978\n",
                 ""},
        // The matrix above gives its angles back.
        CalcCase{{"0.263258354809687", "0.9096158864219903", "0.3213938048432696", "-0.8295983733257066",
                  "0.04341204441673269", "0.5566703992264194", "0.492403876506104", "-0.4131759111665348",
                  "0.766044443118978"},
                 0,
                 " 30 40 50\n",
                 ""},
        CalcCase{{"1", "0", "0", "0", "1", "0", "0", "0", "2"}, 1, "", "not a rotation matrix"},
        CalcCase{{"0", "0", "y"}, 1, "", "invalid number \"y\""},
        CalcCase{{"0", "0", "1.5.2"}, 1, "", "invalid number"},
        CalcCase{{"0", "0"}, 1, "", "incorrect number of arguments"},
        // A call of no form says which forms there are.
        CalcCase{{"--help"},
                 1,
                 "",
                 "y7angles: incorrect number of arguments\nusage: y7angles a0 a1 a2 | r11 r12 r13 r21 r22 r23 r31 r32 "
                 "r33\n"},
        CalcCase{{"1", "0", "0", "0", "1", "0", "0", "0"}, 1, "", "incorrect number of arguments"}));

}  // namespace
