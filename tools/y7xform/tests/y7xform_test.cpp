// y7xform: inverses, products and mapped points of 2-D and 3-D transforms,
// and the refused command lines.
#include "calc_cases.h"

namespace {

using y7::test::CalcCase;

class Y7xform : public ::testing::TestWithParam<CalcCase> {};

TEST_P(Y7xform, PrintsTheResult) { y7::test::CheckCalcCase("y7xform", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Y7xform,
    ::testing::Values(
        CalcCase{{"inv", "0", "0", "1", "0", "0", "1"}, 0, " 0 0 1 0 0 1\n", ""},
        CalcCase{{"inv", "1", "2", "2", "0", "0", "4"}, 0, " -0.5 -0.5 0.5 0 0 0.25\n", ""},
        // A zero translation under a reflection stays "0", never "-0".
        CalcCase{{"inv", "0", "0", "-1", "0", "0", "-1"}, 0, " 0 0 -1 0 0 -1\n", ""},
        CalcCase{{"1", "2", "1", "0", "0", "1", "coo", "0", "0"}, 0, " -1 -2\n", ""},
        // T(x) = Aᵀx + b: the point mapped to 0 by a quarter turn.
        CalcCase{{"1", "2", "0", "1", "-1", "0", "coo", "0", "0"}, 0, " -2 1\n", ""},
        // T then U.
        CalcCase{{"1", "2", "0", "1", "-1", "0", "mul", "3", "4", "2", "0", "0", "2"}, 0, " 5 8 0 2 -2 0\n", ""},
        CalcCase{{"inv", "1", "2", "3", "1", "0", "0", "0", "0", "1", "0", "1", "0"},
                 0,
                 " -1 -3 -2 1 0 0 0 0 1 0 1 0\n",
                 ""},
        CalcCase{{"1", "2", "3", "2", "0", "0", "0", "2", "0", "0", "0", "2", "coo", "1", "1", "1"},
                 0,
                 " 0 -0.5 -1\n",
                 ""},
        CalcCase{{"1", "2", "3", "1", "0", "0", "0", "1", "0", "0", "0", "1", "mul",
                  "1", "1", "1", "0", "1", "0", "-1", "0", "0", "0", "0", "1"},
                 0,
                 " -1 2 4 0 1 0 -1 0 0 0 0 1\n",
                 ""},
        CalcCase{{"inv", "0", "0", "1", "1", "1", "1"}, 1, "", "singular"},
        CalcCase{{"inv", "0", "0", "1,5", "0", "0", "1"}, 1, "", "invalid number \"1,5\""},
        CalcCase{{"inv", "0", "0", "x", "0", "0", "1"}, 1, "", "invalid number \"x\""},
        CalcCase{{"inv", "0", "0", "1e999", "0", "0", "1"}, 1, "", "invalid number"},
        CalcCase{{"1", "2", "1", "0", "0", "1", "coo", "0", ""}, 1, "", "invalid number"},
        CalcCase{{"inv", "0", "0", "1", "0", "0"}, 1, "", "incorrect arguments"},
        // A call of no form says which forms there are.
        CalcCase{{"--help"}, 1, "", "y7xform: incorrect arguments\nusage: y7xform inv T | T coo x y [z] | T mul U\n"},
        CalcCase{{"inx", "0", "0", "1", "0", "0", "1"}, 1, "", "incorrect arguments"},
        // Thirteen arguments not starting with "i" are the 2-D product.
        CalcCase{{"1", "2", "1", "0", "0", "1", "mux", "3", "4", "2", "0", "0", "2"}, 1, "", "incorrect arguments"},
        CalcCase{{"inverse", "1", "2", "3", "1", "0", "0", "0", "1", "0", "0", "0", "1"},
                 1,
                 "",
                 "incorrect arguments"},
        CalcCase{{"1", "2", "3", "1", "0", "0", "0", "1", "0", "0", "0", "1", "mul",
                  "1", "1", "1", "0", "1", "0", "-1", "0", "0", "0", "0"},
                 1,
                 "",
                 "incorrect arguments"}));

}  // namespace
