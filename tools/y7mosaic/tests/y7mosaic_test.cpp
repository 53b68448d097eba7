// y7mosaic end to end: grids of 5 and 6 tiles against a numpy layout,
// scaling to -out, background values, exact copies without scaling, and the
// refusals (overflowing grids, empty stacks, mismatching inputs).
#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

class Mosaic : public y7::tooltest::ToolTest {
 protected:
  Mosaic() : ToolTest("y7mosaic") {}
};

// numpy reference: tiles (K, h, w) laid out in c columns.
const char kLayout[] =
    "import mrcfile, numpy as np\n"
    "def layout(t, c, sep, pad, bg, dtype):\n"
    "    K, h, w = t.shape\n"
    "    r = -(-K // c)\n"
    "    out = np.full((r * (h + sep) - sep + 2 * pad, c * (w + sep) - sep + 2 * pad), bg, dtype)\n"
    "    for k in range(K):\n"
    "        i, j = divmod(k, c)\n"
    "        out[pad + i * (h + sep):pad + i * (h + sep) + h, pad + j * (w + sep):pad + j * (w + sep) + w] = t[k]\n"
    "    return out\n"
    "def norm(t, lo, hi):\n"
    "    t = t.astype(np.float64)\n"
    "    mn = t.min(axis=(1, 2), keepdims=True)\n"
    "    mx = t.max(axis=(1, 2), keepdims=True)\n"
    "    return (t - mn) / (mx - mn) * (hi - lo) + lo\n"
    "s5 = mrcfile.open('s5.mrc').data\n"
    "s6 = mrcfile.open('s6.mrc').data\n"
    "g = mrcfile.open('o.mrc').data.squeeze()\n";

TEST_F(Mosaic, GridsAgainstNumpy) {
  Py("import mrcfile, numpy as np\n"
     "r = np.random.default_rng(11)\n"
     "with mrcfile.new('s5.mrc') as m: m.set_data((r.random((5, 4, 6)) * 100 - 20).astype(np.float32))\n"
     "with mrcfile.new('s6.mrc') as m: m.set_data((r.random((6, 4, 6)) * 50 + 3).astype(np.float32))\n");
  struct Case {
    std::vector<std::string> args;
    const char *expect;  // numpy expression of the output
    const char *compare;
  } cases[] = {
      // 5 tiles: 3 columns, 2 rows, one empty cell; background the smallest value.
      {{"s5.mrc", "o.mrc"}, "layout(s5, 3, 2, 2, s5.min(), np.float32)", "np.array_equal"},
      // 6 tiles: 3 columns divide 6, no empty cell.
      {{"s6.mrc", "o.mrc"}, "layout(s6, 3, 2, 2, s6.min(), np.float32)", "np.array_equal"},
      {{"-col", "10", "-sep", "1", "-pad", "0", "s5.mrc", "o.mrc"}, "layout(s5, 5, 1, 0, s5.min(), np.float32)",
       "np.array_equal"},
      {{"-col", "2", "-val", "7", "-sep", "0", "-pad", "1", "s6.mrc", "o.mrc"}, "layout(s6, 2, 0, 1, 7, np.float32)",
       "np.array_equal"},
      // Every tile stretched from its own extremes; the background at the top.
      {{"-out", "0", "1000", "s5.mrc", "o.mrc"}, "layout(norm(s5, 0, 1000), 3, 2, 2, 1000, np.float64)",
       "lambda a, b: np.allclose(a, b, atol=2e-3)"},
      {{"-in", "0", "50", "-out", "-1", "1", "s6.mrc", "o.mrc"},
       "layout(np.clip((s6.astype(np.float64) - 25) / 25, -1, 1), 3, 2, 2, 1, np.float64)",
       "lambda a, b: np.allclose(a, b, atol=1e-5)"},
      {{"-min", "-out", "10", "20", "s6.mrc", "o.mrc"},
       "layout(s6.astype(np.float64) - s6.min(axis=(1, 2), keepdims=True) + 10, 3, 2, 2, 10, np.float64)",
       "lambda a, b: np.allclose(a, b, atol=1e-4)"},
      {{"-t", "int16", "-out", "0", "255", "s5.mrc", "o.mrc"}, "layout(norm(s5, 0, 255), 3, 2, 2, 255, np.float64)",
       "lambda a, b: a.dtype == np.int16 and np.abs(a.astype(float) - b).max() <= 0.5001"},
      // Equal output bounds: every pixel takes that value.
      {{"-out", "5", "5", "s5.mrc", "o.mrc"}, "layout(np.full((5, 4, 6), 5.0), 3, 2, 2, 5, np.float32)",
       "np.array_equal"},
      {{"-s", "4", "2", "-o", "1", "1", "s5.mrc", "o.mrc"}, "layout(s5[:, 1:3, 1:5], 1, 2, 2, s5[:, 1:3, 1:5].min(), np.float32)",
       "np.array_equal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(std::string(kLayout) + "e = " + c.expect + "\n" + "print(g.shape == e.shape and bool((" +
                 c.compare + ")(g, e)))\n"),
              "True\n");
    std::filesystem::remove(P("o.mrc"));
  }
}

TEST_F(Mosaic, SeveralInputsCopiedExactly) {
  // int32 values above 2^24 survive when nothing asks for scaling.
  const int32_t big = (1 << 24) + 1;
  Save(P("a.y7"), Make<int32_t>({1, 2}, TypeInt32, {big, -big}));
  Save(P("b.y7"), Make<int32_t>({1, 2}, TypeInt32, {big + 2, 3}));
  const auto r = Tool({"-col", "2", "-sep", "1", "-pad", "0", "-val", "-5", "a.y7", "b.y7", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Img o = Load(P("o.y7"));
  EXPECT_EQ(o.size, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(o.type, static_cast<uint32_t>(TypeInt32));
  EXPECT_EQ(o.As<int32_t>(), (std::vector<int32_t>{big, -5, big + 2, -big, -5, 3}));

  Save(P("c.y7"), Make<double>({1, 2}, TypeCmplx64, {0.1, -0.2, 1e300, 3}));
  ASSERT_EQ(Tool({"-sep", "0", "-pad", "1", "-val", "0", "c.y7", "o2.y7"}).status, 0);
  const Img o2 = Load(P("o2.y7"));
  EXPECT_EQ(o2.size, (std::vector<uint64_t>{3, 4}));
  const std::vector<double> v = o2.As<double>();
  EXPECT_EQ(v[2 * 4], 0.1);
  EXPECT_EQ(v[2 * 4 + 1], -0.2);
  EXPECT_EQ(v[2 * 7], 1e300);
  EXPECT_EQ(v[2 * 7 + 1], 3);
}

// Without -val and scaling the background is the tiles' smallest value, in
// the tiles' own precision: not a neighbour that single precision rounds it
// to, nor an infinity beyond its range.
TEST_F(Mosaic, BackgroundIsTheTilesOwnMinimum) {
  // Two tiles of 1 x 2 side by side with a border of 1: 4 x 4.
  // Every wide integer type, with a minimum b that single precision rounds
  // to a neighbour: the tiles hold b + 2, b + 4 and b, b + 6.
  const auto wide = [&]<class T>(T b, uint32_t type) {
    SCOPED_TRACE(type);
    ASSERT_NE(static_cast<T>(static_cast<float>(b)), b);
    Save(P("i.y7"), Make<T>({1, 2, 2}, type, {T(b + 2), T(b + 4), b, T(b + 6)}));
    auto r = Tool({"-sep", "0", "-pad", "1", "i.y7", "oi.y7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Img oi = Load(P("oi.y7"));
    EXPECT_EQ(oi.type, type);
    EXPECT_EQ(oi.size, (std::vector<uint64_t>{4, 4}));
    EXPECT_EQ(oi.As<T>(), (std::vector<T>{b, b, b, b, b, T(b + 2), b, b, b, T(b + 4), T(b + 6), b, b, b, b, b}));
  };
  wide(int32_t{35731565}, TypeInt32);  // single precision holds 35731564 or 35731568
  wide(uint32_t{4000000001u}, TypeUint32);
  wide(int64_t{-1099511627777}, TypeInt64);  // -(2^40 + 1)
  wide(uint64_t{1099511627779u}, TypeUint64);
  const double lo = -1.2345678901234567e300, hi = 1e300;
  Save(P("d.y7"), Make<double>({1, 2, 2}, TypeReal64, {hi, 2, lo, 3}));
  const auto r = Tool({"-sep", "0", "-pad", "1", "d.y7", "od.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("od.y7")).As<double>(),
            (std::vector<double>{lo, lo, lo, lo, lo, hi, lo, lo, lo, 2, 3, lo, lo, lo, lo, lo}));
}

TEST_F(Mosaic, Refusals) {
  Save(P("p.y7"), Make<float>({3, 2}, TypeReal32, std::vector<float>(6, 1)));
  Save(P("q.y7"), Make<float>({2, 3}, TypeReal32, std::vector<float>(6, 1)));
  Save(P("e.y7"), Make<float>({3, 2, 0}, TypeReal32, std::vector<float>{}));
  Save(P("f.y7"), Make<float>({3, 2, 1, 2}, TypeReal32, std::vector<float>(12, 1)));
  Save(P("l.y7"), Make<float>({6}, TypeReal32, std::vector<float>(6, 1)));
  std::vector<std::string> many(4095, "p.y7");  // and the output: one name too many
  many.push_back("o.y7");
  const y7::tooltest::Refusal cases[] = {
      {many, "y7mosaic: too many file names, at most 4095\nusage: y7mosaic "},
      {{"-sep", "9223372036854775807", "p.y7", "p.y7", "o.y7"}, ", o.y7"},
      {{"-pad", "6000000000000000000", "p.y7", "o.y7"}, ", o.y7"},
      {{"e.y7", "o.y7"}, "e.y7"},
      {{"p.y7", "q.y7", "o.y7"}, "y7mosaic: image size mismatch, q.y7\n"},
      {{"p.y7", "f.y7", "o.y7"}, "f.y7"},
      {{"f.y7", "p.y7", "o.y7"}, "f.y7"},
      {{"l.y7", "o.y7"}, "l.y7"},
      {{"-s", "4", "2", "p.y7", "o.y7"}, "window clipped"},
      {{"-s", "2", "2", "2", "p.y7", "o.y7"}, "p.y7"},
  };
  ExpectRefused(cases, "o.y7");
  const auto clipped = Tool({"-clp", "-s", "4", "2", "-sep", "0", "-pad", "0", "p.y7", "o.y7"});
  ASSERT_EQ(clipped.status, 0) << clipped.err;
  EXPECT_EQ(Load(P("o.y7")).size, (std::vector<uint64_t>{3, 2}));
}

}  // namespace
