// y7stencil end to end: discs, rectangles, units, inversion and the
// half-stored Fourier layout counted pixel by pixel, and the refusals.
#include <algorithm>

#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;

// Runs y7stencil on windows small enough that the expected pixel counts can be worked out by hand.
// The tests that expect an image write their position files, run the tool, load m.y7 and compare
// its size, first indices, type and values. Runs within a test reuse the name m.y7, so the status
// is asserted before the file is loaded; otherwise a failed run could be judged by the result of
// an earlier one.
class Stencil : public y7::tooltest::ToolTest {
 protected:
  Stencil() : ToolTest("y7stencil") {}
};

// Compares floats exactly, which works because a mask without a soft edge holds nothing but 0 and
// 1.
uint64_t Count(const std::vector<float> &v, float x) { return std::count(v.begin(), v.end(), x); }

TEST_F(Stencil, ShapesCountedExactly) {
  y7::test::WriteFile(P("one.txt"), "10 10\n");
  y7::test::WriteFile(P("two.txt"), "# two rectangles, overlapping\n4 4\n5, 4\n");
  y7::test::WriteFile(P("none.txt"), "");
  // Fractions scale with the window: on 20 by 10 the centre falls at 10, 5 and the widths 0.25 and
  // 0.2 become 5 and 2 pixels. Pixels right on the edge count, so rows 4 to 6 are covered, giving
  // 5 * 3 = 15.
  y7::test::WriteFile(P("fract.txt"), "0.5 0.5\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<uint64_t> size;
    std::vector<int64_t> low;
    // A disc of diameter 5 takes the pixels with a squared distance up to 6.25: 1 + 4 + 4 + 4 + 8
    // = 21. The two 3 by 5 rectangles cover columns 3 to 6 together, 4 * 5 = 20 and not 30. A 3 by
    // 3 square at index 0 keeps only indices 0 and 1 when the window starts at 0, hence 4, but all
    // 9 pixels once the window reaches -1.
    uint64_t ones;
  } cases[] = {
      {{"-s", "21", "21", "-md", "5", "5", "-pos", "one.txt"}, {21, 21}, {0, 0}, 21},
      {{"-s", "21", "21", "-md", "5", "5", "-pos", "one.txt", "-inv"}, {21, 21}, {0, 0}, 441 - 21},
      {{"-s", "21", "21", "-mw", "3", "5", "-pos", "two.txt"}, {21, 21}, {0, 0}, 20},
      {{"-s", "21", "21", "-mw", "3", "5", "-pos", "none.txt"}, {21, 21}, {0, 0}, 0},
      {{"-s", "21", "21", "-mw", "3", "5", "-pos", "none.txt", "-inv"}, {21, 21}, {0, 0}, 441},
      {{"-s", "5", "5", "-mw", "3", "3"}, {5, 5}, {0, 0}, 4},
      {{"-s", "5", "5", "-mw", "3", "3", "-c"}, {5, 5}, {-2, -2}, 9},
      {{"-s", "5", "5", "-mw", "3", "3", "-o", "-1", "-3", "-cyc"}, {5, 5}, {-1, -3}, 9},
      {{"-s", "20", "10", "-mw", "0.25", "0.2", "-mu", "fract", "-pos", "fract.txt"}, {20, 10}, {0, 0}, 15},
      {{"-s", "7", "-mw", "2", "-mu", "pixel"}, {7}, {0}, 2},
      {{"-s", "9", "9", "9", "-md", "3", "3", "3", "-c"}, {9, 9, 9}, {-4, -4, -4}, 19},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("m.y7");
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Img m = Load(P("m.y7"));
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.low, c.low);
    EXPECT_EQ(m.type, static_cast<uint32_t>(TypeReal32));
    const std::vector<float> v = m.As<float>();
    EXPECT_EQ(Count(v, 1), c.ones);
    // Together with the count of ones this proves that no third value occurs.
    EXPECT_EQ(Count(v, 0), v.size() - c.ones);
  }
}

TEST_F(Stencil, SoftEdge) {
  y7::test::WriteFile(P("p.txt"), "10\n");
  ASSERT_EQ(Tool({"-s", "21", "-mw", "4", "-ms", "4", "-pos", "p.txt", "m.y7"}).status, 0);
  const std::vector<float> v = Load(P("m.y7")).As<float>();
  // Width 4 around index 10 ends at 12, which is still fully 1. The soft edge of 4 then falls to
  // one half at 14 and to 0 at 16, and index 6 mirrors 14.
  EXPECT_EQ(v[10], 1);
  EXPECT_EQ(v[12], 1);
  EXPECT_NEAR(v[14], 0.5, 1e-6);
  EXPECT_NEAR(v[6], 0.5, 1e-6);
  EXPECT_EQ(v[16], 0);
}

TEST_F(Stencil, HalfStoredFourierLayout) {
  struct Case {
    const char *sym;
    uint32_t type, attr;
  } cases[] = {{"-he", TypeCmplx32, 0x1A}, {"-ah", TypeCmplx32, 0x1E}, {"-ev", TypeReal32, 0x12}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sym);
    const auto r = Tool({"-s", "20", "20", "-md", "5", "5", c.sym, "-f", "m.y7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Img m = Load(P("m.y7"));
    // Only x is halved, 20 / 2 + 1 = 11. Its first index is 0, while y stays whole and is centred
    // at -10.
    EXPECT_EQ(m.size, (std::vector<uint64_t>{11, 20}));
    EXPECT_EQ(m.low, (std::vector<int64_t>{0, -10}));
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.attr, c.attr);
    const std::vector<float> v = m.As<float>();
    std::vector<float> re, im;
    // Complex elements arrive as pairs of floats, so odd positions are imaginary parts; a real
    // image goes to re entirely.
    for (size_t i = 0; i < v.size(); ++i) ((c.type == TypeCmplx32 && (i & 1)) ? im : re).push_back(v[i]);
    // The disc of diameter 5 at frequency 0, x >= 0 half.
    EXPECT_EQ(Count(re, 1), 13u);
    // Of the 21 disc pixels, the column x = 0 holds 5 and the other 16 split evenly, so 5 + 8 = 13
    // are stored.
    EXPECT_EQ(Count(re, 0), re.size() - 13u);
    EXPECT_EQ(Count(im, 0), im.size());
  }
  const auto z = Tool({"-s", "8", "-he", "-z", "m.y7"});
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(Load(P("m.y7")).size, (std::vector<uint64_t>{5}));
}

TEST_F(Stencil, Refusals) {
  // Three numbers on a line do not fit the two-dimensional window this file is used with.
  y7::test::WriteFile(P("bad.txt"), "1 2 3\n");
  const y7::tooltest::Refusal cases[] = {
      {{"-s", "2", "2", "2", "2", "m.y7"}, "y7stencil: "},
      {{"-s", "4", "4", "-mw", "1", "1", "-md", "1", "1", "m.y7"}, "conflicting command line options"},
      {{"-s", "4", "4", "-ev", "-od", "m.y7"}, "conflicting command line options"},
      {{"-mw", "1", "m.y7"}, "required command line option"},
      {{"-s", "4", "4", "-pos", "missing.txt", "m.y7"}, "missing.txt"},
      {{"-s", "4", "4", "-pos", "bad.txt", "m.y7"}, "y7stencil: "},
      {{"-s", "4", "4", "-mw", "-1", "1", "m.y7"}, "illegal option value"},
  };
  ExpectRefused(cases, "m.y7");
  // The required window size is an option of the window group: its absence
  // is an option error with the usage text.
  const auto r = Tool({"m.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("y7stencil: required command line option")) << r.err;
  EXPECT_NE(r.err.find("\nusage: y7stencil "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[-s <i> [i] [i] [i]]"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("m.y7"));
}

}  // namespace
