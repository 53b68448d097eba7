// Table-driven program tests of the small calculators: one command line, its
// exit status, its exact standard output and a piece of its standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace y7::test {

struct CalcCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // a piece of standard error; "" when it must be empty
};

inline void PrintTo(const CalcCase &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

inline void CheckCalcCase(const char *program, const CalcCase &c) {
  const RunResult r = Run(program, c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.err.empty())
    EXPECT_EQ(r.err, "");
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

}  // namespace y7::test
