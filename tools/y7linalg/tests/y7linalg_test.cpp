// y7linalg: the five operations on matrices of order 2 to 4 and the refused
// command lines.
#include "calc_cases.h"

namespace {

using y7::test::CalcCase;

// Each parameter is one complete command line with its exit status, expected output and expected
// error text.
class Y7linalg : public ::testing::TestWithParam<CalcCase> {};

// The program name is fixed here, so a new case needs only its arguments and results.
TEST_P(Y7linalg, PrintsTheResult) { y7::test::CheckCalcCase("y7linalg", GetParam()); }

// The products use operands that tell the operations apart. Multiplying 1 2 3 4 by 0 1 1 0 swaps
// columns to 2 1 4 3, whereas swapped operands would give 3 4 1 2. With A = B = 1 2 3 4, multransp
// starts with 1 + 4 = 5 and transpmul with 1 + 9 = 10. The case starting with -1 expects a plain 0
// where -1 meets 0. Wrong counts and unknown operations share one message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Y7linalg,
    ::testing::Values(
        CalcCase{{"inv", "2", "0", "0", "2"}, 0, " 0.5 0 0 0.5\n", ""},
        CalcCase{{"inv", "2", "0", "0", "0", "0", "4", "0", "0", "0", "0", "8", "0", "0", "0", "0", "-1"},
                 0,
                 " 0.5 0 0 0 0 0.25 0 0 0 0 0.125 0 0 0 0 -1\n",
                 ""},
        CalcCase{{"transp", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 0, " 1 4 7 2 5 8 3 6 9\n", ""},
        CalcCase{{"1", "2", "3", "4", "mul", "1", "0", "0", "1"}, 0, " 1 2 3 4\n", ""},
        CalcCase{{"1", "2", "3", "4", "mul", "0", "1", "1", "0"}, 0, " 2 1 4 3\n", ""},
        CalcCase{{"1", "2", "3", "4", "multransp", "1", "2", "3", "4"}, 0, " 5 11 11 25\n", ""},
        CalcCase{{"1", "2", "3", "4", "transpmul", "1", "2", "3", "4"}, 0, " 10 14 14 20\n", ""},
        CalcCase{{"-1", "0", "0", "0", "1", "0", "0", "0", "1", "mul", "0", "0", "0", "0", "1", "0", "0", "0", "1"},
                 0,
                 " 0 0 0 0 1 0 0 0 1\n",
                 ""},
        CalcCase{{"inv", "1", "2", "2", "4"}, 1, "", "singular matrix"},
        CalcCase{{"inv", "0", "0", "0", "-1"}, 1, "", "singular matrix"},
        CalcCase{{"inv", "1", "2", "3", "4x"}, 1, "", "invalid number \"4x\""},
        CalcCase{{"1", "2", "3", "4", "mul", "1", "0", "0", "."}, 1, "", "invalid number \".\""},
        CalcCase{{"inv", "1", "2", "3"}, 1, "", "incorrect arguments"},
        // A call of no form says which forms there are.
        CalcCase{{"--help"},
                 1,
                 "",
                 "y7linalg: incorrect arguments\nusage: y7linalg (transp | inv) A | A (mul | multransp | transpmul) B\n"},
        CalcCase{{"1", "2", "3", "4", "add", "1", "0", "0", "1"}, 1, "", "incorrect arguments"},
        // An operation of the other form is not looked up.
        CalcCase{{"mul", "1", "2", "3", "4"}, 1, "", "incorrect arguments"},
        CalcCase{{"1", "2", "3", "4", "inv", "1", "0", "0", "1"}, 1, "", "incorrect arguments"}));

}  // namespace
