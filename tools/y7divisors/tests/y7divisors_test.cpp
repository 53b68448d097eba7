// y7divisors: prime factors, the nearest transform-friendly sizes, and the
// refused command lines.
#include "calc_cases.h"

namespace {

using y7::test::CalcCase;

class Y7divisors : public ::testing::TestWithParam<CalcCase> {};

TEST_P(Y7divisors, PrintsTheResult) { y7::test::CheckCalcCase("y7divisors", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Y7divisors,
    ::testing::Values(
        CalcCase{{"1"}, 0, "\n", ""},
        CalcCase{{"12"}, 0, " 2 2 3\n", ""},
        CalcCase{{"-ev", "12"}, 0, " 2 2 3\n", ""},
        CalcCase{{"97"}, 0, " 97\n", ""},
        CalcCase{{"18446744073709551615"}, 0, " 3 5 17 257 641 65537 6700417\n", ""},
        CalcCase{{"18446744073709551557"}, 0, " 18446744073709551557\n", ""},
        CalcCase{{"-le", "5", "1000"}, 0, "1000\n", ""},
        CalcCase{{"-le", "5", "999"}, 0, "972\n", ""},
        CalcCase{{"-ge", "7", "1001"}, 0, "1008\n", ""},
        CalcCase{{"-ev", "-ge", "5", "1001"}, 0, "1024\n", ""},
        CalcCase{{"-ev", "-le", "3", "1001"}, 0, "972\n", ""},
        CalcCase{{"-ge", "2", "1"}, 0, "1\n", ""},
        // Large limits and 64-bit numbers: smoothness is tested by factoring.
        CalcCase{{"-ge", "1000000000", "1000000000000000001"}, 0, "1000000000000000004\n", ""},
        CalcCase{{"-le", "1000000000", "18446744073709551557"}, 0, "18446744073709551555\n", ""},
        CalcCase{{"-ge", "1000000000", "18446744073709551557"}, 0, "18446744073709551562\n", ""},
        CalcCase{{"-le", "40", "1000000000000000003"}, 0, "1000000000000000000\n", ""},
        // Small limits on 64-bit numbers: suitable sizes are far apart (more
        // than one block of candidates searched at a time).
        CalcCase{{"-ge", "1000", "1000000000000000003"}, 0, "1000000000000034424\n", ""},
        CalcCase{{"-le", "1000", "1000000000000034423"}, 0, "1000000000000000000\n", ""},
        CalcCase{{"-le", "5000", "999999999999999989"}, 0, "999999999999995748\n", ""},
        CalcCase{{"-ge", "60000", "18446744073709551000"}, 0, "18446744073709551231\n", ""},
        // Limits just above 32 on 10^18: the nearest sizes are 10^8 to 10^10
        // away.
        CalcCase{{"-ge", "40", "1000000000000000003"}, 0, "1000000008950040000\n", ""},
        CalcCase{{"-ev", "-ge", "64", "1000000000000000003"}, 0, "1000000001465204740\n", ""},
        CalcCase{{"-le", "53", "1000000000000000001"}, 0, "1000000000000000000\n", ""},
        CalcCase{{"-ge", "33", "18446744073709551615"}, 1, "", "no suitable size"},
        // No such size: an error, not "0".
        CalcCase{{"-ev", "-le", "3", "1"}, 1, "", "no suitable size"},
        CalcCase{{"-ge", "2", "18446744073709551615"}, 1, "", "no suitable size"},
        CalcCase{{"-le", "3", "-ge", "5", "100"}, 1, "", "conflicting command line options"},
        CalcCase{{"0"}, 1, "", "illegal option value"},
        CalcCase{{"-le", "0", "10"}, 1, "", "illegal option value"},
        CalcCase{{"12x"}, 1, "", "usage: y7divisors"},
        CalcCase{{}, 1, "", "usage: y7divisors"}));

}  // namespace
