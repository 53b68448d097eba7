#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "y7/testsupport.h"

namespace {



TEST(Viewhook, ExportsOnlyItsDescriptor) {
  const auto r = y7::test::Run("/usr/bin/nm", {"-D", "--defined-only", Y7_VIEWHOOK});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string addr, kind, name;
    f >> addr >> kind >> name;
    // Symbols the toolchain adds to every shared object do not count.
    if (name.empty() || name.rfind("_", 0) == 0) continue;
    names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"ViewhookModule"});
}

TEST(Viewhook, RefusalsWithoutADisplay) {
  // Without a table pointer the hook answers 0x116.
  auto r = y7::test::Run(Y7_VIEWHOOK_HOST, {Y7_VIEWHOOK, "noops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "116\n");
  // Descriptions without a dimension, with four, without sizes, with an
  // empty axis or an unknown type, no description and no data: 0x108 before
  // any window is tried; a good description reaches the display, which has
  // no X server here.
  r = y7::test::Run(Y7_VIEWHOOK_HOST, {Y7_VIEWHOOK, "bad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "108\n108\n108\n108\n108\n108\n108\n8010001\n");
}

}  // namespace
