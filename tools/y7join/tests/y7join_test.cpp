// y7join end to end: joining and stacking against numpy, first indices, and
// the refusals (dimension counts, sizes, element types, too many names).
#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

class Join : public y7::tooltest::ToolTest {
 protected:
  Join() : ToolTest("y7join") {}
};

// The format stores a plane as a volume of one section: shapes are compared
// without axes of length 1.
TEST_F(Join, AgainstNumpy) {
  Py("import mrcfile, numpy as np\n"
     "r = np.random.default_rng(3)\n"
     "for name, shape in (('a', (3, 5, 4)), ('b', (2, 5, 4)), ('p', (5, 4)), ('q', (5, 4)), ('s', (5, 4))):\n"
     "    with mrcfile.new(name + '.mrc') as m: m.set_data(r.standard_normal(shape).astype(np.float32))\n");
  struct Case {
    std::vector<std::string> args;
    const char *expect;
  } cases[] = {
      {{"a.mrc", "b.mrc", "o.mrc"}, "np.concatenate([a, b])"},
      {{"a.mrc", "o.mrc"}, "a"},
      {{"p.mrc", "q.mrc", "s.mrc", "o.mrc"}, "np.concatenate([p, q, s])"},
      {{"-dim", "3", "p.mrc", "q.mrc", "s.mrc", "o.mrc"}, "np.stack([p, q, s])"},
      {{"-dim", "3", "b.mrc", "o.mrc"}, "b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Py(std::string("import mrcfile, numpy as np\n"
                             "d = {n: mrcfile.open(n + '.mrc').data for n in 'abpqs'}\n"
                             "a, b, p, q, s = (d[n] for n in 'abpqs')\n"
                             "e = ") + c.expect + "\n"
                             "g = mrcfile.open('o.mrc').data\n"
                             "print(g.squeeze().shape == e.squeeze().shape, np.array_equal(g.reshape(e.shape), e))\n"),
              "True True\n");
    std::filesystem::remove(P("o.mrc"));
  }
}

TEST_F(Join, NativeKeepsTypeAndFirstIndices) {
  Save(P("a.y7"), Make<int64_t>({2, 1}, TypeInt64, {1, -2}, {-1, 7}));
  Save(P("b.y7"), Make<int64_t>({2, 2}, TypeInt64, {int64_t{1} << 60, 4, 5, 6}, {3, 3}));
  ASSERT_EQ(Tool({"a.y7", "b.y7", "o.y7"}).status, 0);
  const Img o = Load(P("o.y7"));
  EXPECT_EQ(o.size, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(o.low, (std::vector<int64_t>{-1, 7}));
  EXPECT_EQ(o.type, static_cast<uint32_t>(TypeInt64));
  EXPECT_EQ(o.As<int64_t>(), (std::vector<int64_t>{1, -2, int64_t{1} << 60, 4, 5, 6}));
  ASSERT_EQ(Tool({"-dim", "4", "a.y7", "a.y7", "o4.y7"}).status, 0);
  const Img o4 = Load(P("o4.y7"));
  EXPECT_EQ(o4.size, (std::vector<uint64_t>{2, 1, 1, 2}));
  EXPECT_EQ(o4.low, (std::vector<int64_t>{-1, 7, 0, 0}));
}

TEST_F(Join, EmptyPlanes) {
  // Inputs without elements: nothing to copy, no division by a zero plane.
  Save(P("e.y7"), Make<float>({0, 3}, TypeReal32, std::vector<float>{}));
  const auto r = Tool({"e.y7", "e.y7", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("o.y7")).size, (std::vector<uint64_t>{0, 6}));
}

TEST_F(Join, Refusals) {
  Save(P("v.y7"), Make<float>({2, 2, 2}, TypeReal32, std::vector<float>(8, 1)));
  Save(P("p.y7"), Make<float>({2, 2}, TypeReal32, std::vector<float>(4, 1)));
  Save(P("w.y7"), Make<float>({3, 2}, TypeReal32, std::vector<float>(6, 1)));
  Save(P("t.y7"), Make<float>({2, 3}, TypeReal32, std::vector<float>(6, 1)));
  Save(P("i.y7"), Make<int32_t>({2, 2}, TypeInt32, std::vector<int32_t>(4, 1)));
  const y7::tooltest::Refusal cases[] = {
      {{"-dim", "2", "v.y7", "o.y7"}, "v.y7"},
      {{"v.y7", "p.y7", "o.y7"}, "p.y7"},
      {{"p.y7", "w.y7", "o.y7"}, "y7join: image size does not match, w.y7\n"},
      {{"-dim", "3", "p.y7", "w.y7", "o.y7"}, "y7join: image size does not match, w.y7\n"},
      // Stacked along a new axis, the inputs' last axis must match as well.
      {{"-dim", "3", "p.y7", "t.y7", "o.y7"}, "y7join: image size does not match, t.y7\n"},
      {{"p.y7", "i.y7", "o.y7"}, "y7join: image type does not match, i.y7\n"},
      {{"p.y7", "nothing.y7", "o.y7"}, "nothing.y7"},
      {{"p.y7"}, "insufficient number of command line arguments"},
  };
  ExpectRefused(cases, "o.y7");
  // Refused by the writer after the output's description is made: the one
  // message and nothing else (a leak report of the sanitizers neither).
  const auto r = Tool({"-dim", "99", "v.y7", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7join: unsupported number of dimensions (format y7), o.y7\n");
  EXPECT_FALSE(Exists("o.y7"));
}

// At most 4095 names, the output included: more are an option error that
// says so, also beyond the names the option rows take.
TEST_F(Join, MoreNamesThanTheListHolds) {
  Save(P("p.y7"), Make<float>({1}, TypeReal32, {1}));
  for (const size_t names : {4096, 4098, 4100}) {
    SCOPED_TRACE(names);
    std::vector<std::string> args(names - 1, "p.y7");
    args.push_back("o.y7");
    const auto r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("y7join: too many file names, at most 4095\nusage: y7join ")) << r.err.substr(0, 300);
    EXPECT_FALSE(Exists("o.y7"));
  }
  std::vector<std::string> args(4094, "p.y7");
  args.push_back("o.y7");
  const auto r = Tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("o.y7")).size, std::vector<uint64_t>{4094});
}

}  // namespace
