// y7crop end to end: windows of an MRC volume against numpy slicing and
// wrapping, first indices of native files, and the refusals.
#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

class Crop : public y7::tooltest::ToolTest {
 protected:
  Crop() : ToolTest("y7crop") {}
  void MakeVolume() {
    Py("import mrcfile, numpy as np\n"
       "with mrcfile.new('v.mrc') as m: m.set_data(np.arange(120, dtype=np.float32).reshape(4, 5, 6))\n");
  }
};

struct NumpyCase {
  std::vector<std::string> options;
  const char *expect;  // numpy expression over a (z, y, x)
  const char *shape;
};

// Wrapped index ranges along each numpy axis: w(a, (z0, nz), (y0, ny), (x0, nx)).
const char kWrap[] =
    "def w(a, z, y, x):\n"
    "    for ax, (o, n) in enumerate((z, y, x)):\n"
    "        a = a.take(range(o, o + n), axis=ax, mode='wrap')\n"
    "    return a\n";

TEST_F(Crop, WindowsAgainstNumpy) {
  MakeVolume();
  const NumpyCase cases[] = {
      {{"-s", "3", "2", "2", "-o", "1", "2", "1"}, "a[1:3, 2:4, 1:4]", "(2, 2, 3)"},
      {{"-s", "6", "1", "-o", "0", "2"}, "a[:, 2:3, :]", "(4, 1, 6)"},
      {{"-s", "6", "5", "1", "-o", "0", "0", "2"}, "a[2:3]", "(1, 5, 6)"},
      {{"-dim", "3", "-s", "6", "5", "1", "-o", "0", "0", "2"}, "a[2:3]", "(1, 5, 6)"},
      {{"-clp", "-s", "4", "4", "4", "-o", "4", "3", "2"}, "a[2:4, 3:5, 4:6]", "(2, 2, 2)"},
      {{"-cyc", "-s", "4", "7", "2", "-o", "4", "-3", "3"}, "w(a, (3, 2), (-3, 7), (4, 4))", "(2, 7, 4)"},
      {{"-cyc", "-z", "-s", "8"}, "w(a, (0, 4), (0, 5), (0, 8))", "(4, 5, 8)"},
      {{"-cyc", "-s", "13", "-o", "-20"}, "w(a, (0, 4), (0, 5), (-20, 13))", "(4, 5, 13)"},
      {{"-s", "2", "1", "1", "-o", "4", "4", "3"}, "a[3, 4, 4:6]", "(1, 1, 2)"},
  };
  for (const NumpyCase &c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("v.mrc");
    args.push_back("out.mrc");
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Py(std::string("import mrcfile, numpy as np\n") + kWrap +
                 "a = np.arange(120, dtype=np.float32).reshape(4, 5, 6)\n"
                 "g = mrcfile.open('out.mrc').data\n"
                 "e = " + c.expect + "\n"
                 "print(g.shape, np.array_equal(e.reshape(g.shape), g))\n"),
              std::string(c.shape) + " True\n");
    std::filesystem::remove(P("out.mrc"));
  }
}

TEST_F(Crop, FirstIndicesAreTheWindowOrigin) {
  std::vector<int16_t> v(20);
  for (int i = 0; i < 20; ++i) v[i] = int16_t(i * 3 - 7);
  Save(P("in.y7"), Make<int16_t>({5, 4}, TypeInt16, v, {-2, 3}));
  struct Case {
    std::vector<std::string> options;
    std::vector<uint64_t> size;
    std::vector<int64_t> low;
    std::vector<int16_t> values;
  } cases[] = {
      {{"-s", "2", "2", "-o", "-1", "4"}, {2, 2}, {-1, 4}, {v[6], v[7], v[11], v[12]}},
      {{}, {5, 4}, {-2, 3}, v},
      {{"-cyc", "-s", "3", "1", "-o", "-4", "6"}, {3}, {-4}, {v[18], v[19], v[15]}},
      {{"-c", "-s", "1", "2"}, {1, 2}, {0, 4}, {v[7], v[12]}},
      {{"-z", "-cyc", "-s", "1", "1"}, {1}, {0}, {v[2 + 5 * 1]}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("in.y7");
    args.push_back("out.y7");
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Img out = Load(P("out.y7"));
    EXPECT_EQ(out.size, c.size);
    EXPECT_EQ(out.low, c.low);
    EXPECT_EQ(out.type, static_cast<uint32_t>(TypeInt16));
    EXPECT_EQ(out.As<int16_t>(), c.values);
  }
}

// Windows of native files larger than the pieces the source is read in: a
// window plane that spans more than one piece, a line longer than a piece,
// windows that start and end inside a piece; every element checked.
TEST_F(Crop, WindowsLargerThanAReadPiece) {
  struct Case {
    std::vector<uint64_t> size;
    std::vector<uint64_t> wsize;
    std::vector<int64_t> origin;
  } cases[] = {
      {{300, 1000, 3}, {290, 990, 2}, {3, 5, 1}},
      {{300, 1000, 3}, {7, 900, 3}, {280, 50, 0}},
      {{300000}, {299990}, {4}},
      {{600, 700}, {600, 3}, {0, 697}},
  };
  for (const Case &c : cases) {
    uint64_t n = 1;
    for (uint64_t s : c.size) n *= s;
    std::vector<int32_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = int32_t(i * 7 + 1);
    Save(P("in.y7"), Make<int32_t>(c.size, TypeInt32, v));
    std::vector<std::string> args{"-s"};
    for (uint64_t s : c.wsize) args.push_back(std::to_string(s));
    args.push_back("-o");
    for (int64_t o : c.origin) args.push_back(std::to_string(o));
    args.push_back("in.y7");
    args.push_back("out.y7");
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Axes beyond the window's are taken whole.
    std::vector<uint64_t> w = c.wsize;
    std::vector<int64_t> o = c.origin;
    w.resize(3, 1);
    o.resize(3, 0);
    const uint64_t nx = c.size[0], ny = c.size.size() > 1 ? c.size[1] : 1;
    std::vector<int32_t> want;
    for (uint64_t z = 0; z < w[2]; ++z)
      for (uint64_t y = 0; y < w[1]; ++y)
        for (uint64_t x = 0; x < w[0]; ++x) want.push_back(v[((z + o[2]) * ny + y + o[1]) * nx + x + o[0]]);
    const Img out = Load(P("out.y7"));
    EXPECT_EQ(out.size, c.wsize);
    EXPECT_EQ(out.As<int32_t>(), want);
  }
}

TEST_F(Crop, Refusals) {
  MakeVolume();
  const y7::tooltest::Refusal cases[] = {
      {{"-s", "4", "4", "-o", "4", "3", "v.mrc", "out.mrc"}, "window clipped"},
      {{"-s", "1", "1", "1", "1", "v.mrc", "out.mrc"}, "v.mrc"},
      {{"-dim", "4", "v.mrc", "out.mrc"}, "v.mrc"},
      {{"-s", "2", "-o", "9", "v.mrc", "out.mrc"}, "window outside the image"},
      {{"-s", "0", "v.mrc", "out.mrc"}, "window outside the image"},
      {{"-cyc", "-clp", "v.mrc", "out.mrc"}, "conflicting command line options"},
      {{"missing.mrc", "out.mrc"}, "missing.mrc"},
  };
  ExpectRefused(cases, "out.mrc");
}

// A source with an empty axis has no elements for any window: refused as
// "image is empty" naming the source, whether the window takes that axis
// whole or asks for elements of it (plainly, clipped or cyclic), with
// nothing written, a new output not made and an existing one left as it
// was.
TEST_F(Crop, EmptyWindowsWriteNothing) {
  Save(P("e2.y7"), Make<uint8_t>({4, 0}, TypeUint8, std::vector<uint8_t>{}));
  Save(P("e3.y7"), Make<uint8_t>({2, 3, 0}, TypeUint8, std::vector<uint8_t>{}));
  Save(P("old.y7"), Make<int16_t>({2}, TypeInt16, {5, 6}));
  const std::string old = y7::test::ReadFile(P("old.y7"));
  const struct {
    std::vector<std::string> options;
    const char *source;
  } cases[] = {
      {{"-s", "1"}, "e2.y7"},
      {{"-cyc", "-s", "2"}, "e2.y7"},
      {{"-c", "-s", "3"}, "e2.y7"},
      {{"-s", "2"}, "e3.y7"},
      {{"-dim", "2", "-s", "1", "1"}, "e3.y7"},
      {{"-s", "1", "1"}, "e2.y7"},
      {{"-s", "2", "3", "-o", "1", "0"}, "e2.y7"},
      {{"-clp", "-s", "4", "4"}, "e2.y7"},
      {{"-cyc", "-s", "2", "2"}, "e2.y7"},
      {{"-s", "1", "1", "1"}, "e3.y7"},
  };
  for (const auto &c : cases)
    for (const char *out : {"new.y7", "old.y7"}) {
      std::vector<std::string> args = c.options;
      args.push_back(c.source);
      args.push_back(out);
      SCOPED_TRACE(testing::PrintToString(args));
      const auto r = Tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("y7crop: image is empty, ") + c.source + "\n");
      EXPECT_FALSE(Exists("new.y7"));
      EXPECT_TRUE(y7::test::ReadFile(P("old.y7")) == old);
    }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 3);
}

// Errors in the window options are option errors like those of the tool's
// own rows: the message, then the usage text with the window rows in it.
TEST_F(Crop, WindowOptionErrorsPrintTheUsage) {
  MakeVolume();
  const std::string usage =
      "usage: y7crop [-cyc] [-clp] [-c] [-z] [-dim <i>] [-s <i> [i] [i] [i]] [-o <n> [n] [n] [n]] <S> <S>\n";
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-s", "x", "v.mrc", "out.mrc"}, "y7crop: invalid number of option values -s\n"},
      {{"-c", "-z", "v.mrc", "out.mrc"},
       "y7crop: conflicting command line options\ny7crop: conflicting command line options -z and -c\n"},
      {{"-dim", "9", "v.mrc", "out.mrc"}, "y7crop: illegal option value -dim\n"},
      // The tool's own rows, for comparison.
      {{"-cyc", "-clp", "v.mrc", "out.mrc"},
       "y7crop: conflicting command line options\ny7crop: conflicting command line options -clp and -cyc\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + usage);
    EXPECT_FALSE(Exists("out.mrc"));
  }
}

}  // namespace
