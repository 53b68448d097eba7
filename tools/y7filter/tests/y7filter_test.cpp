// y7filter against scipy.ndimage and numpy: the five filters on small
// images with edges, the order of the steps, clipping, thresholds, binary
// results with growth, masks and sections; then the option relations, the
// refusals and the log lines.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;
using y7::tooltest::ToolTest;

[[maybe_unused]] const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new y7::tooltest::Environment);

// Inputs (MRC, so that numpy reads the same values) and the expected result
// of every case, one line each: the case name and the values in numpy order,
// which is the stored order (axis 0 of the image is numpy's last).
constexpr char kExpect[] = R"(
import mrcfile, numpy as np, scipy.ndimage as nd
r = np.random.default_rng(11)
a = (r.random((7, 9)) * 100).astype(np.float32)
b = (r.random((5, 6, 7)) * 100).astype(np.float32)
m = (r.random((7, 9)) > 0.3).astype(np.float32)
i16 = r.integers(-300, 300, (6, 8)).astype(np.int16)
n = (r.random((40, 6)) * 100).astype(np.float32)
for name, d in (('a', a), ('b', b), ('m', m), ('i16', i16), ('n', n)):
  with mrcfile.new(name + '.mrc', overwrite=True) as f: f.set_data(d)
A = a.astype(np.float64)
N = dict(mode='nearest')
def lower_median(v): return np.sort(v)[(len(v) - 1) // 2]
def grad(x):
  g = np.gradient(x.astype(np.float64))
  return np.sqrt(sum(c * c for c in g))
def clip(x, k0, k1, it, win=None):
  x = x.astype(np.float64).copy()
  for _ in range(100):
    s = x if win is None else x[win]
    lo, hi = s.mean() - k0 * s.std(), s.mean() + k1 * s.std()
    y = np.clip(x, lo, hi)
    changed = (y != x).any()
    x = y
    if not it or not changed: break
  return x, lo, hi
def masked(f, x, mk, size):
  # f over the mask's elements of each box; elements outside copied.
  px = np.pad(x.astype(np.float64), [(s // 2, s - 1 - s // 2) for s in size], mode='edge')
  pm = np.pad(mk, [(s // 2, s - 1 - s // 2) for s in size], mode='edge')
  out = x.astype(np.float64).copy()
  for i in range(x.shape[0]):
    for j in range(x.shape[1]):
      if mk[i, j]:
        w = px[i:i + size[0], j:j + size[1]][pm[i:i + size[0], j:j + size[1]] != 0]
        out[i, j] = f(w)
  return out
c1, _, _ = clip(a, 1, 1, False)
c2, _, _ = clip(a, 1, 0.5, True)
c3, _, _ = clip(a, 1, 1, False, (slice(2, -2), slice(2, -2)))
_, lo4, hi4 = clip(a, 0.5, 0.5, False)
c5, _, _ = clip(nd.uniform_filter(A, 3, **N), 1, 1, False)
cases = {
  'min': nd.minimum_filter(a, 3, **N),
  'max53': nd.maximum_filter(a, (3, 5), **N),
  'mean4': nd.uniform_filter(A, 4, **N),
  'mean20': nd.uniform_filter(A, (3, 20), **N),
  'med5': nd.median_filter(a, 5, **N),
  'med42': nd.generic_filter(A, lower_median, (2, 4), **N),
  'gauss2': nd.gaussian_filter(A, 2, truncate=4.0, **N),
  'gauss12': nd.gaussian_filter(A, (2, 1), truncate=4.0, **N),
  'meany': nd.uniform_filter(A, (5, 1), **N),
  'grad': grad(a),
  'mingrad': grad(nd.minimum_filter(a, 3, **N)),
  'clip': c1,
  'clipiter': c2,
  'clipbord': c3,
  'thr': np.clip(a, 20, 70),
  'bin': ((a >= 20) & (a <= 70)).astype(np.float64),
  'bingrow': nd.maximum_filter(((a >= 20) & (a <= 70)).astype(np.float64), 3, **N),
  'binclip': ((A >= lo4) & (A <= hi4)).astype(np.float64),
  'meanclipthr': np.clip(c5, 40, 60),
  'mskmed': masked(lower_median, a, m, (3, 3)),
  'mskmean': masked(np.mean, a, m, (3, 5)),
  'mskmin': masked(np.min, a, m, (3, 3)),
  'dim2': nd.minimum_filter(b, (1, 3, 3), **N),
  'med3d': nd.median_filter(b, 3, **N),
  'gauss3d': nd.gaussian_filter(b.astype(np.float64), (1, 1.5, 0.5), truncate=4.0, **N),
  'mean3d': nd.uniform_filter(b.astype(np.float64), (5, 1, 3), **N),
  'i16max': nd.maximum_filter(i16, 3, **N),
  'i16mean': nd.uniform_filter(i16.astype(np.float64), 3, **N),
  'i16gauss': np.rint(nd.gaussian_filter(i16.astype(np.float64), 1.5, truncate=4.0, **N)),
  'none': a,
  # Radii beyond the image: taps past both ends summed one by one (50) and
  # as a tail in closed form (1e5); the limit of a huge one, the mean of the
  # corners; one too small for any weight but the centre's, the identity.
  'gausswide': nd.gaussian_filter(A, (3, 50), truncate=4.0, **N),
  'gausshuge': nd.gaussian_filter(A, 1e5, truncate=4.0, **N),
  'gausslimit': np.full(A.shape, (A[0, 0] + A[0, -1] + A[-1, 0] + A[-1, -1]) / 4),
  'gausstiny': a,
  'i16gausshuge': nd.gaussian_filter(i16.astype(np.float64), 1e5, truncate=4.0, **N),
  'gaussnarrow': nd.gaussian_filter(n.astype(np.float64), 3, truncate=4.0, **N),
}
for k, v in cases.items():
  print(k, ' '.join('%.17g' % x for x in np.asarray(v, dtype=np.float64).ravel()))
)";

struct FilterCase {
  const char *name;  // the expectation's line
  std::vector<std::string> args;
  uint32_t type;     // output element type
  double tolerance;  // relative; 0: exactly equal
};

class Filter : public ToolTest {
 protected:
  Filter() : ToolTest("y7filter") {}

  std::map<std::string, std::vector<double>> Expectations() {
    std::map<std::string, std::vector<double>> e;
    std::istringstream lines(Py(kExpect));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string name;
      in >> name;
      for (double v; in >> v;) e[name].push_back(v);
    }
    return e;
  }
};

std::vector<double> Values(const Img &im) {
  std::vector<double> v;
  switch (im.type) {
    case TypeReal32:
      for (float x : im.As<float>()) v.push_back(x);
      break;
    case TypeUint8:
      for (uint8_t x : im.As<uint8_t>()) v.push_back(x);
      break;
    case TypeInt16:
      for (int16_t x : im.As<int16_t>()) v.push_back(x);
      break;
    default: ADD_FAILURE() << "unexpected type " << im.type;
  }
  return v;
}

TEST_F(Filter, AgainstScipy) {
  const auto expect = Expectations();
  const std::vector<FilterCase> cases = {
      {"min", {"-min", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"max53", {"-max", "-m", "5", "3", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"mean4", {"-mean", "-m", "4", "4", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      // A kernel longer than the image, summed by a running sum.
      {"mean20", {"-mean", "-m", "20", "3", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"med5", {"-med", "-m", "5", "5", "a.mrc", "o.y7"}, TypeReal32, 0},
      // An even count takes the lower middle value.
      {"med42", {"-med", "-m", "4", "2", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"gauss2", {"-gauss", "-r", "2", "2", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"gauss12", {"-gauss", "-r", "1", "2", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      // Along the second axis only.
      {"meany", {"-mean", "-m", "1", "5", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"grad", {"-grad", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      // Filter first, then gradient.
      {"mingrad", {"-min", "-grad", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"clip", {"-clip", "1", "1", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"clipiter", {"-clip", "1", "0.5", "-iter", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"clipbord", {"-clip", "1", "1", "-bord", "2", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"thr", {"-thr", "20", "70", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"bin", {"-bin", "-thr", "20", "70", "a.mrc", "o.y7"}, TypeUint8, 0},
      {"bingrow", {"-bin", "-thr", "20", "70", "-grow", "1", "a.mrc", "o.y7"}, TypeUint8, 0},
      {"binclip", {"-bin", "-clip", "0.5", "0.5", "a.mrc", "o.y7"}, TypeUint8, 0},
      // Filter, clipping, then threshold.
      {"meanclipthr", {"-mean", "-clip", "1", "1", "-thr", "40", "60", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"mskmed", {"-med", "-m", "3", "3", "-msk", "m.mrc", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"mskmean", {"-mean", "-m", "5", "3", "-msk", "m.mrc", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"mskmin", {"-min", "-m", "3", "3", "-msk", "m.mrc", "a.mrc", "o.y7"}, TypeReal32, 0},
      // Two window axes of a volume: section by section.
      {"dim2", {"-min", "-dim", "2", "b.mrc", "o.y7"}, TypeReal32, 0},
      {"med3d", {"-med", "b.mrc", "o.y7"}, TypeReal32, 0},
      {"gauss3d", {"-gauss", "-r", "0.5", "1.5", "1", "b.mrc", "o.y7"}, TypeReal32, 1e-5},
      // Along the first and third axes, not the second.
      {"mean3d", {"-mean", "-m", "3", "1", "5", "b.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"i16max", {"-max", "i16.mrc", "o.y7"}, TypeInt16, 0},
      {"i16mean", {"-mean", "i16.mrc", "o.y7"}, TypeReal32, 1e-5},
      // An integer result is the nearest integer, not the truncated value.
      {"i16gauss", {"-gauss", "-r", "1.5", "1.5", "i16.mrc", "o.y7"}, TypeInt16, 0},
      {"gausswide", {"-gauss", "-r", "50", "3", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"gausshuge", {"-gauss", "-r", "1e5", "1e5", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"gausslimit", {"-gauss", "-r", "1e308", "1e308", "a.mrc", "o.y7"}, TypeReal32, 1e-5},
      {"gausstiny", {"-gauss", "-r", "1e-200", "1e-200", "a.mrc", "o.y7"}, TypeReal32, 0},
      {"i16gausshuge", {"-gauss", "-flt", "-r", "1e5", "1e5", "i16.mrc", "o.y7"}, TypeReal32, 1e-5},
      // 6 x 40: the taps (out to 12) reach past both ends of the short
      // first axis but not of the long second one.
      {"gaussnarrow", {"-gauss", "-r", "3", "3", "n.mrc", "o.y7"}, TypeReal32, 1e-5},
      // flt without a filter: the window unchanged, as real32.
      {"none", {"-flt", "a.mrc", "o.y7"}, TypeReal32, 0},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Img out = Load(P("o.y7"));
    EXPECT_EQ(out.type, c.type);
    const std::vector<double> got = Values(out);
    const std::vector<double> &want = expect.at(c.name);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      if (c.tolerance == 0)
        EXPECT_EQ(got[i], static_cast<double>(static_cast<float>(want[i]))) << i;
      else
        EXPECT_NEAR(got[i], want[i], c.tolerance * std::max(1.0, std::fabs(want[i]))) << i;
    }
  }
}

TEST_F(Filter, WindowAndDefaultOutput) {
  Save(P("w.y7"), Make<float>({4, 3}, TypeReal32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {10, 20}));
  // A window is filtered as an image of its own: edges repeat its own
  // elements; the output starts at the window's origin.
  auto r = Tool({"-max", "-m", "3", "1", "-s", "2", "2", "-o", "11", "20", "w.y7", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  Img out = Load(P("o.y7"));
  EXPECT_EQ(out.size, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(out.low, (std::vector<int64_t>{11, 20}));
  EXPECT_EQ(out.As<float>(), (std::vector<float>{3, 3, 7, 7}));
  // One kernel size makes the window one axis long: rows filtered alone.
  r = Tool({"-max", "-m", "3", "w.y7", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("o.y7")).As<float>(), (std::vector<float>{2, 3, 4, 4, 6, 7, 8, 8, 10, 11, 12, 12}));
  // No output name: the input's name with "_flt" before the extension.
  r = Tool({"-min", "w.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(Exists("w_flt.y7"));
  out = Load(P("w_flt.y7"));
  EXPECT_EQ(out.As<float>(), (std::vector<float>{1, 1, 2, 3, 1, 1, 2, 3, 5, 5, 6, 7}));
}

// The default output takes its format from its name like any new file: an
// MRC input gives an MRC file that mrcfile reads; a result that the format
// cannot hold is refused as for a named output.
TEST_F(Filter, DefaultOutputFormatFollowsItsName) {
  Save(P("w.mrc"), Make<float>({4, 3}, TypeReal32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  auto r = Tool({"-min", "w.mrc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Py("import mrcfile, numpy as np\n"
               "with mrcfile.open('w_flt.mrc', permissive=False) as m:\n"
               "  print(m.data.dtype, m.data.squeeze().shape, m.data.ravel().tolist())\n"),
            "float32 (3, 4) [1.0, 1.0, 2.0, 3.0, 1.0, 1.0, 2.0, 3.0, 5.0, 5.0, 6.0, 7.0]\n");
  std::filesystem::remove(P("w_flt.mrc"));
  const auto named = Tool({"-bin", "-thr", "2", "5", "w.mrc", "o.mrc"});
  EXPECT_EQ(named.status, 1);
  r = Tool({"-bin", "-thr", "2", "5", "w.mrc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(named.err.find(", o.mrc"), std::string::npos) << named.err;
  std::string want = named.err;
  want.replace(want.find(", o.mrc"), 7, ", w_flt.mrc");
  EXPECT_EQ(r.err, want);
  EXPECT_FALSE(Exists("o.mrc"));
  EXPECT_FALSE(Exists("w_flt.mrc"));
}

TEST_F(Filter, LogLinesOfAFourDimensionalImage) {
  std::vector<float> v(2 * 2 * 1 * 3);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  Save(P("v.y7"), Make<float>({2, 2, 1, 3}, TypeReal32, v, {0, 0, 0, 5}));
  Save(P("mk.y7"), Make<float>({2, 2, 1, 3}, TypeReal32, std::vector<float>(v.size(), 1)));
  const auto r = Tool({"-log", "-min", "-m", "1", "1", "1", "-msk", "mk.y7", "v.y7", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "file v.y7; mask mk.y7\nimage 5\nimage 6\nimage 7\n");
  EXPECT_EQ(Load(P("o.y7")).As<float>(), v);
  const auto env = Tool({"-min", "v.y7", "o.y7"}, {{"y7filter_log", "1"}});
  ASSERT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.err, "file v.y7\nimage 5\nimage 6\nimage 7\n");
}

TEST_F(Filter, Refusals) {
  Save(P("w.y7"), Make<float>({6, 4}, TypeReal32, std::vector<float>(24, 1)));
  Save(P("m3.y7"), Make<float>({6, 5}, TypeReal32, std::vector<float>(30, 1)));
  Save(P("c.y7"), Make<float>({2, 2}, TypeCmplx32, std::vector<float>(8, 1)));
  Save(P("v4.y7"), Make<float>({2, 2, 2, 2}, TypeReal32, std::vector<float>(16, 1)));
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refusal> refusals = {
      {{"-min", "-max", "w.y7", "o.y7"}, "conflicting command line options"},
      {{"-gauss", "-med", "w.y7", "o.y7"}, "conflicting command line options"},
      {{"-bin", "w.y7", "o.y7"}, "required command line option"},
      {{"-msk", "m3.y7", "w.y7", "o.y7"}, "required command line option"},
      {{"-thr", "5", "1", "w.y7", "o.y7"}, "illegal option value"},
      {{"-clip", "0", "1", "w.y7", "o.y7"}, "illegal option value"},
      {{"-m", "0", "w.y7", "o.y7"}, "illegal option value"},
      {{"-min"}, "usage: y7filter"},
      // An error of the window options prints the usage as well.
      {{"-min", "-c", "-z", "w.y7", "o.y7"}, "y7filter: conflicting command line options -z and -c\nusage: y7filter"},
      // bord of half the window (4 on axis 1) or more.
      {{"-clip", "1", "1", "-bord", "2", "w.y7", "o.y7"}, "invalid statistics window"},
      {{"-clip", "1", "1", "-bord", "9223372036854775808", "w.y7", "o.y7"}, "invalid statistics window"},
      {{"-min", "-m", "3", "-msk", "m3.y7", "w.y7", "o.y7"}, "size does not match"},
      {{"-min", "c.y7", "o.y7"}, "element type not supported"},
      {{"-min", "-dim", "4", "v4.y7", "o.y7"}, "v4.y7"},
      {{"-min", "missing.y7", "o.y7"}, "missing.y7"},
      {{"-min", "-s", "9", "w.y7", "o.y7"}, "window clipped"},
  };
  for (const Refusal &c : refusals) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("o.y7"));
  }
  // A clipped window is accepted with clp.
  const auto r = Tool({"-min", "-clp", "-s", "9", "w.y7", "o.y7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("o.y7")).size, (std::vector<uint64_t>{6, 4}));
}

}  // namespace
