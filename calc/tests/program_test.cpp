// y7calc end to end: the four command forms on image files in the native
// format, exit status, standard error, outputs left behind or not, the seed
// of the noise operations, and the normalisation of images larger than one
// chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tooltest.h"
#include "y7/calc.h"
#include "y7/core.h"
#include "y7/imageio.h"
#include "y7/testsupport.h"

namespace y7::calc::test {
namespace {

namespace fs = std::filesystem;
using y7::test::RunOptions;
using y7::test::RunResult;

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

// The first line of a text, with its newline.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

class Calc : public y7::tooltest::ToolTest {
 protected:
  Calc() : ToolTest("y7calc") {}
  // A Python script run in the test's directory (to make and read files with
  // an outside library).
  RunResult Python(const std::string &script) const {
    RunOptions opt;
    opt.cwd = dir_.path();
    return y7::test::RunPython(script, {}, opt);
  }
  static bool Ccp4PluginBuilt() {
    return fs::exists(y7::test::BinDir() / ".." / "lib" / "y7plugins" / "liby7ccp4plug.so");
  }
};

std::vector<float> Uniform(unsigned seed, std::size_t n);

const std::string kUsage =
    "usage: y7calc: <file> <op>\n"
    "usage: y7calc: <file> <op> (<file>|<number>)\n"
    "usage: y7calc: <file> = <op> <file>\n"
    "usage: y7calc: <file> = <file> <op> (<file>|<number>)\n";

TEST_F(Calc, UsageOnWrongWordCount) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"f"}, {"d", "=", "s", "+", "2", "x"}, {"d", "x", "abs", "s"}, {"d", "x", "s", "+", "2"}}) {
    const RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Calc, RefusedOperationsOpenNothing) {
  struct Row {
    std::vector<std::string> args;
    const char *err;
  } rows[] = {
      {{"d.y7", "=", "bogus", "s.y7"}, "y7calc: unknown operation\n"},
      {{"f.y7", "abs", "2"}, "y7calc: invalid call\n"},
      {{"d.y7", "=", "%", "s.y7"}, "y7calc: invalid call\n"},
      {{"f.y7", "re"}, "y7calc: invalid call\n"},
      {{"d.y7", "=", "s.y7", "+i", "2"}, "y7calc: file not found, s.y7\n"},  // reaches the open
  };
  for (const Row &row : rows) {
    const RunResult r = Tool(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_FALSE(Exists("d.y7"));
  }
}

TEST_F(Calc, BinaryIntoNewFile) {
  Save(P("s.y7"), Make<float>({3}, TypeReal32, {1, -2, 16777216}));
  const RunResult r = Tool({"d.y7", "=", "s.y7", "+", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Img d = Load(P("d.y7"));
  EXPECT_EQ(d.type, TypeReal32);
  EXPECT_EQ(d.As<float>(), (std::vector<float>{3, 0, 16777218}));
}

TEST_F(Calc, UnaryIntoNewFileAndCasts) {
  Save(P("s.y7"), Make<int32_t>({2, 2}, TypeInt32, {1, -2, 300, 70000}));
  ASSERT_EQ(Tool({"a.y7", "=", "+", "s.y7"}).status, 0);
  EXPECT_EQ(Load(P("a.y7")).type, TypeReal32);
  EXPECT_EQ(Load(P("a.y7")).As<float>(), (std::vector<float>{1, -2, 300, 70000}));
  ASSERT_EQ(Tool({"b.y7", "=", "real64", "s.y7"}).status, 0);
  EXPECT_EQ(Load(P("b.y7")).As<double>(), (std::vector<double>{1, -2, 300, 70000}));
  ASSERT_EQ(Tool({"c.y7", "=", "byte", "s.y7"}).status, 0);
  EXPECT_EQ(Load(P("c.y7")).As<uint8_t>(), (std::vector<uint8_t>{1, 0, 255, 255}));
  ASSERT_EQ(Tool({"e.y7", "=", "int", "s.y7"}).status, 0);
  EXPECT_EQ(Load(P("e.y7")).As<int16_t>(), (std::vector<int16_t>{1, -2, 300, 32767}));
  // A cast to rgb8 reaches the kernel, which refuses it: nothing is kept.
  const RunResult r = Tool({"f.y7", "=", "rgb8", "s.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "y7calc: invalid data type for operation (rgb8)\n");
  EXPECT_FALSE(Exists("f.y7"));
}

TEST_F(Calc, InPlace) {
  Save(P("f.y7"), Make<float>({2}, TypeReal32, {1, 4}));
  ASSERT_EQ(Tool({"f.y7", "*", "3"}).status, 0);
  EXPECT_EQ(Load(P("f.y7")).As<float>(), (std::vector<float>{3, 12}));
  ASSERT_EQ(Tool({"f.y7", "+"}).status, 0);
  EXPECT_EQ(Load(P("f.y7")).As<float>(), (std::vector<float>{3, 12}));
  ASSERT_EQ(Tool({"f.y7", "sqrt"}).status, 0);
  EXPECT_EQ(Load(P("f.y7")).As<float>(), (std::vector<float>{std::sqrt(3.0f), std::sqrt(12.0f)}));
  const float m = (std::sqrt(3.0f) + std::sqrt(12.0f)) / 2;

  // Operation words that look like options.
  ASSERT_EQ(Tool({"f.y7", "-mean"}).status, 0);
  const std::vector<float> centred = Load(P("f.y7")).As<float>();
  ASSERT_EQ(centred.size(), 2u);
  EXPECT_NEAR(centred[0], std::sqrt(3.0f) - m, 1e-6);
  EXPECT_NEAR(centred[1], std::sqrt(12.0f) - m, 1e-6);

  Save(P("i.y7"), Make<float>({2}, TypeImag32, {1, 4}));
  ASSERT_EQ(Tool({"i.y7", "+", "2i"}).status, 0);
  EXPECT_EQ(Load(P("i.y7")).type, TypeImag32);
  EXPECT_EQ(Load(P("i.y7")).As<float>(), (std::vector<float>{3, 6}));

  Save(P("k.y7"), Make<int16_t>({2}, TypeInt16, {1, 4}));
  RunResult r = Tool({"k.y7", "+"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: invalid data type, k.y7\n");
  ASSERT_EQ(Tool({"k.y7", "xor", "5"}).status, 0);
  EXPECT_EQ(Load(P("k.y7")).As<int16_t>(), (std::vector<int16_t>{4, 1}));

  r = Tool({"f.y7", "lt", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: invalid data type, f.y7\n");
  Save(P("o.y7"), Make<float>({2}, TypeReal32, {1, 1}));
  r = Tool({"i.y7", "+", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: invalid inplace operation\n");
}

// The file changed in place as its own operand, by its name or through a
// hard link: read through the handle that is open for update.
TEST_F(Calc, InPlaceWithTheFileItselfAsOperand) {
  struct Row {
    const char *op;
    Img before;
    Img after;
  };
  const std::vector<Row> rows = {
      {"*", Make<float>({3}, TypeReal32, {1.5f, -2, 3}), Make<float>({3}, TypeReal32, {2.25f, 4, 9})},
      {"+", Make<float>({3}, TypeReal32, {1.5f, -2, 3}), Make<float>({3}, TypeReal32, {3, -4, 6})},
      {"-", Make<float>({2, 2}, TypeReal32, {1, 2, 3, 4}), Make<float>({2, 2}, TypeReal32, {0, 0, 0, 0})},
      {"xor", Make<int16_t>({3}, TypeInt16, {7, -1, 5}), Make<int16_t>({3}, TypeInt16, {0, 0, 0})},
      {"and", Make<int16_t>({3}, TypeInt16, {7, -1, 5}), Make<int16_t>({3}, TypeInt16, {7, -1, 5})},
  };
  for (const Row &row : rows) {
    for (const char *operand : {"f.y7", "link.y7"}) {
      SCOPED_TRACE(std::string(row.op) + " " + operand);
      fs::remove(P("f.y7"));
      fs::remove(P("link.y7"));
      Save(P("f.y7"), row.before);
      fs::create_hard_link(P("f.y7"), P("link.y7"));
      const RunResult r = Tool({"f.y7", row.op, operand});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const Img out = Load(P("f.y7"));
      EXPECT_EQ(out.size, row.after.size);
      EXPECT_EQ(out.type, row.after.type);
      EXPECT_EQ(out.bytes, row.after.bytes);
    }
  }
  // An operation the file's type does not allow leaves it as it was and
  // complete.
  Save(P("k.y7"), Make<int16_t>({2}, TypeInt16, {1, 4}));
  const RunResult r = Tool({"k.y7", "+", "k.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Load(P("k.y7")).As<int16_t>(), (std::vector<int16_t>{1, 4}));
}

TEST_F(Calc, OperandImages) {
  Save(P("s.y7"), Make<float>({2, 2, 1, 2}, TypeReal32, {1, 2, 3, 4, 5, 6, 7, 8}));
  Save(P("o.y7"), Make<int16_t>({2, 2}, TypeInt16, {10, 20, 30, 40}));
  RunResult r = Tool({"d.y7", "=", "s.y7", "*", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Img d = Load(P("d.y7"));
  EXPECT_EQ(d.size, (std::vector<uint64_t>{2, 2, 1, 2}));
  EXPECT_EQ(d.As<float>(), (std::vector<float>{10, 40, 90, 160, 50, 120, 210, 320}));

  Save(P("t.y7"), Make<float>({2, 2, 3, 1}, TypeReal32, std::vector<float>(12, 1)));
  r = Tool({"d2.y7", "=", "t.y7", "+", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: array size mismatch, file t.y7\n");
  EXPECT_FALSE(Exists("d2.y7"));

  Save(P("u.y7"), Make<float>({3}, TypeReal32, {1, 2, 3}));
  r = Tool({"d3.y7", "=", "u.y7", "-", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: incompatible image, o.y7\n");

  // An operand text that is only in part a number names a file.
  r = Tool({"d4.y7", "=", "s.y7", "+", "2x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: file not found, 2x\n");
  EXPECT_FALSE(Exists("d4.y7"));
}

// Repeating along the fourth axis, and the checks that keep a file changed in
// place from growing.
TEST_F(Calc, OperandOfMoreDimensions) {
  Save(P("s.y7"), Make<float>({2, 1, 1}, TypeReal32, {1, 2}));
  Save(P("o.y7"), Make<float>({2, 1, 1, 3}, TypeReal32, {10, 20, 30, 40, 50, 60}));
  RunResult r = Tool({"d.y7", "=", "s.y7", "+", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Img d = Load(P("d.y7"));
  EXPECT_EQ(d.size, (std::vector<uint64_t>{2, 1, 1, 3}));
  EXPECT_EQ(d.As<float>(), (std::vector<float>{11, 22, 31, 42, 51, 62}));

  r = Tool({"s.y7", "+", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: unsupported number of dimensions, o.y7\n");
  EXPECT_EQ(Load(P("s.y7")).As<float>(), (std::vector<float>{1, 2}));

  // In place on a four-dimensional file, the smaller operand repeats.
  Save(P("f.y7"), Make<float>({2, 2, 1, 2}, TypeReal32, {1, 2, 3, 4, 5, 6, 7, 8}));
  Save(P("p.y7"), Make<float>({2, 2}, TypeReal32, {1, 0, 1, 0}));
  r = Tool({"f.y7", "-", "p.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("f.y7")).As<float>(), (std::vector<float>{0, 2, 2, 4, 4, 6, 6, 8}));

  // An axis 2 of size 3 that only the file has names the file.
  Save(P("g.y7"), Make<float>({2, 2, 3, 1}, TypeReal32, std::vector<float>(12, 1)));
  r = Tool({"g.y7", "+", "p.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: array size mismatch, file g.y7\n");
  // An axis 1 of size 2 that only the operand has names the operand.
  Save(P("h.y7"), Make<float>({2, 1, 1, 2}, TypeReal32, {1, 2, 3, 4}));
  Save(P("q.y7"), Make<float>({2, 2}, TypeReal32, {1, 2, 3, 4}));
  r = Tool({"e.y7", "=", "q.y7", "*", "h.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: array size mismatch, file h.y7\n");
  EXPECT_FALSE(Exists("e.y7"));
}

// Chunks go through in smaller sections; the results are those of whole
// chunks: an input that repeats with a period that is no multiple of a
// section, a normalisation that sees the whole chunk, the order of the draws.
TEST_F(Calc, SectionsWithinAChunkKeepTheResults) {
  const uint64_t nx = 300, ny = 250, period = nx * ny, n = 3 * period;
  std::vector<float> small(period), big(n);
  for (uint64_t i = 0; i < period; ++i) small[i] = static_cast<float>(i % 1000);
  for (uint64_t i = 0; i < n; ++i) big[i] = static_cast<float>(i / 7);
  Save(P("small.y7"), Make<float>({nx, ny, 1}, TypeReal32, small));
  Save(P("big.y7"), Make<float>({nx, ny, 1, 3}, TypeReal32, big));
  for (const auto &[src, opd] : {std::pair{"small.y7", "big.y7"}, std::pair{"big.y7", "small.y7"}}) {
    SCOPED_TRACE(src);
    RunResult r = Tool({"d.y7", "=", src, "-", opd});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> d = Load(P("d.y7")).As<float>();
    ASSERT_EQ(d.size(), n);
    const float sign = std::string(src) == "small.y7" ? 1.0f : -1.0f;
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(d[i], sign * (small[i % period] - big[i])) << i;
  }

  std::vector<uint8_t> v(100000, 0);
  v.back() = 200;  // the mean of the whole image is 0.002
  Save(P("m.y7"), Make<uint8_t>({v.size()}, TypeUint8, v));
  ASSERT_EQ(Tool({"z.y7", "=", "-mean", "m.y7"}).status, 0);
  const std::vector<float> z = Load(P("z.y7")).As<float>();
  ASSERT_EQ(z.size(), v.size());
  EXPECT_EQ(z[0], -0.002f);
  EXPECT_EQ(z[70000], -0.002f);
  EXPECT_EQ(z.back(), 200.0f - 0.002f);

  Save(P("zero.y7"), Make<float>({100000}, TypeReal32, std::vector<float>(100000, 0)));
  ASSERT_EQ(Tool({"u.y7", "=", "zero.y7", "+uran", "1"}).status, 0);
  EXPECT_EQ(Load(P("u.y7")).As<float>(), Uniform(123, 100000));
}

TEST_F(Calc, AttributesAndEmptyImages) {
  // Only the Fourier bit differs: the images are combined.
  Save(P("s.y7"), Make<float>({2}, TypeReal32, {1, 2}, {}, 0x10));
  Save(P("o.y7"), Make<float>({2}, TypeReal32, {3, 4}));
  RunResult r = Tool({"d.y7", "=", "s.y7", "+", "o.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("d.y7")).As<float>(), (std::vector<float>{4, 6}));
  Save(P("t.y7"), Make<float>({2}, TypeReal32, {3, 4}, {}, 0x01));
  r = Tool({"e.y7", "=", "s.y7", "+", "t.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: incompatible image, t.y7\n");
  EXPECT_FALSE(Exists("e.y7"));

  // A complex number is a file name for a real32 source.
  r = Tool({"e.y7", "=", "o.y7", "+", "1+2i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: file not found, 1+2i\n");
  EXPECT_FALSE(Exists("e.y7"));

  // An empty axis gives no image that a reader takes: refused as source,
  // as the file changed in place and as operand, and nothing is written;
  // so is a header with an undefined attribute bit. A file refused for
  // update keeps no copy beside it either.
  Save(P("z.y7"), Make<int16_t>({2, 0}, TypeInt16, std::vector<int16_t>{}));
  Save(P("i.y7"), Make<int16_t>({2, 1}, TypeInt16, {1, 2}));
  Save(P("z4.y7"), Make<int16_t>({2, 1, 1, 0}, TypeInt16, std::vector<int16_t>{}));
  std::string odd = y7::test::ReadFile(P("i.y7"));
  odd[20] = static_cast<char>(odd[20] | 0x20);
  y7::test::WriteFile(P("a.y7"), odd);
  const auto empty = y7::test::ReadFile(P("z.y7"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"n.y7", "=", "z.y7", "and", "3"}, "image is empty, z.y7"},
      {{"n.y7", "=", "not", "z.y7"}, "image is empty, z.y7"},
      {{"z.y7", "and", "3"}, "image is empty, z.y7"},
      {{"n.y7", "=", "i.y7", "+", "z4.y7"}, "image is empty, z4.y7"},
      {{"a.y7", "and", "3"}, "invalid image file header (format y7), a.y7"},
  };
  const auto listing = [&] {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir_.path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> files = listing();
  for (const auto &[args, message] : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y7calc: " + message + "\n");
    EXPECT_EQ(listing(), files);
  }
  EXPECT_EQ(y7::test::ReadFile(P("z.y7")), empty);
  EXPECT_TRUE(y7::test::ReadFile(P("a.y7")) == odd);
}

// A whole number that the operand type cannot hold is named as such (not
// as a missing file), unless a file of that name exists.
TEST_F(Calc, OperandBeyondItsTypesRange) {
  Save(P("v.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  Save(P("b.y7"), Make<uint8_t>({2}, TypeUint8, {1, 2}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"v.y7", "*", "1e39"}, "y7calc: value out of range of real32, 1e39\n"},
      {{"d.y7", "=", "v.y7", "*", "-1e39"}, "y7calc: value out of range of real32, -1e39\n"},
      {{"d.y7", "=", "b.y7", "and", "256"}, "y7calc: value out of range of uint8, 256\n"},
  };
  for (const auto &[args, err] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(Exists("d.y7"));
  }
  EXPECT_EQ(Load(P("v.y7")).As<float>(), (std::vector<float>{1, 2}));
  // A file of that name is the operand, as any other name.
  Save(P("256"), Make<uint8_t>({2}, TypeUint8, {3, 4}));
  const RunResult r = Tool({"d.y7", "=", "b.y7", "or", "256"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Load(P("d.y7")).As<uint8_t>(), (std::vector<uint8_t>{3, 6}));
}

TEST_F(Calc, FailedKernelKeepsNoOutput) {
  Save(P("s.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  Save(P("o.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  const RunResult r = Tool({"d.y7", "=", "s.y7", "and", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: invalid data type for operation (real32)\n");
  EXPECT_FALSE(Exists("d.y7"));
}

TEST_F(Calc, OutputThatIsAnInputIsRefusedBeforeCreation) {
  Save(P("s.y7"), Make<float>({2}, TypeReal32, {1, 2}));
  const std::string before = y7::test::ReadFile(P("s.y7"));
  fs::create_hard_link(P("s.y7"), P("link.y7"));
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"s.y7", "=", "s.y7", "+", "1"}, {"link.y7", "=", "-", "s.y7"}, {"link.y7", "=", "real", "s.y7"}}) {
    const RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y7calc: output file is an input file, file " + args[0] + "\n");
    EXPECT_EQ(y7::test::ReadFile(P("s.y7")), before);
  }
  Save(P("o.y7"), Make<float>({2}, TypeReal32, {3, 4}));
  const RunResult r = Tool({"o.y7", "=", "s.y7", "+", "o.y7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "y7calc: output file is an input file, file o.y7\n");
  EXPECT_EQ(Load(P("o.y7")).As<float>(), (std::vector<float>{3, 4}));
}

TEST_F(Calc, HermitianSwitch) {
  Save(P("s.y7"), Make<float>({2}, TypeCmplx32, {1, 2, 3, 4}, {}, 0x02));
  ASSERT_EQ(Tool({"-h", "d.y7", "=", "s.y7", "*", "2"}).status, 0);
  EXPECT_EQ(Load(P("d.y7")).attr, 0x0Au);
  ASSERT_EQ(Tool({"e.y7", "=", "s.y7", "*", "2"}).status, 0);
  EXPECT_EQ(Load(P("e.y7")).attr, 0x02u);
  // Only a complex32 destination keeps the hermitian bit.
  Save(P("t.y7"), Make<float>({2}, TypeCmplx32, {1, 2, 3, 4}, {}, 0x0A));
  ASSERT_EQ(Tool({"-h", "f.y7", "=", "abs", "t.y7"}).status, 0);
  EXPECT_EQ(Load(P("f.y7")).attr, 0x02u);
  ASSERT_EQ(Tool({"g.y7", "=", "t.y7", "+", "1"}).status, 0);
  EXPECT_EQ(Load(P("g.y7")).attr, 0x0Au);
}

// MRC files through the CCP4/MRC plug-in, checked with an outside reader.
TEST_F(Calc, MrcFiles) {
  if (!Ccp4PluginBuilt()) GTEST_SKIP() << "the CCP4/MRC plug-in is not built";
  const RunResult made = Python(
      "import mrcfile, numpy as np\n"
      "with mrcfile.new('s.mrc') as m: m.set_data(np.array([[1.5, -2.5, 40000, 3]], dtype=np.float32))\n"
      "with mrcfile.new('b.mrc') as m: m.set_data(np.array([[1.5, -2.5, 40000, 3]], dtype='>f4'))\n");
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult r = Tool({"d.mrc", "=", "s.mrc", "*", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"i.mrc", "=", "int", "s.mrc"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"s.mrc", "-", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"b.mrc", "-", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"x.mrc", "=", "s.mrc", "xor", "s.mrc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "y7calc: invalid data type for operation (real32)\n");
  EXPECT_FALSE(Exists("x.mrc"));
  const RunResult check = Python(
      "import mrcfile\n"
      "for name in ('d.mrc', 'i.mrc', 's.mrc', 'b.mrc'):\n"
      "    with mrcfile.open(name) as m:\n"
      "        h = m.header\n"
      "        print(name, h.mode, m.data.ravel().tolist(), h.dmin, h.dmax, h.dmean, round(float(h.rms), 2),\n"
      "              m.data.dtype.byteorder)\n");
  ASSERT_EQ(check.status, 0) << check.err;
  // The headers carry the statistics of the new data, also in a big-endian
  // file changed in place.
  EXPECT_EQ(check.out,
            "d.mrc 2 [3.0, -5.0, 80000.0, 6.0] -5.0 80000.0 20001.0 34640.44 <\n"
            "i.mrc 1 [1, -2, 32767, 3] -2.0 32767.0 8192.25 14188.24 <\n"
            "s.mrc 2 [1.0, -3.0, 39999.5, 2.5] -3.0 39999.5 10000.0 17320.22 <\n"
            "b.mrc 2 [1.0, -3.0, 39999.5, 2.5] -3.0 39999.5 10000.0 17320.22 >\n");
}

// A run that fails over an existing MRC output leaves that file as it was,
// byte for byte, and nothing else behind: refusals before the output is made
// and refusals by the kernel after it was made.
TEST_F(Calc, FailureKeepsAnExistingMrcOutput) {
  if (!Ccp4PluginBuilt()) GTEST_SKIP() << "the CCP4/MRC plug-in is not built";
  const RunResult made = Python(
      "import mrcfile, numpy as np\n"
      "with mrcfile.new('s.mrc') as m: m.set_data(np.array([[1, 2], [3, 4]], dtype=np.float32))\n"
      "with mrcfile.new('t.mrc') as m: m.set_data(np.array([[1, 2, 3]], dtype=np.float32))\n"
      "with mrcfile.new('o.mrc') as m: m.set_data(np.array([[7, 8, 9]], dtype=np.int16))\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string before = y7::test::ReadFile(P("o.mrc"));
  const struct {
    std::vector<std::string> args;
    const char *err;  // the first line of standard error
  } rows[] = {
      {{"o.mrc", "=", "s.mrc", "xor", "s.mrc"}, "y7calc: invalid data type for operation (real32)\n"},
      {{"o.mrc", "=", "rgb8", "s.mrc"}, "y7calc: unsupported data type (format CCP4), o.mrc\n"},
      {{"o.mrc", "=", "s.mrc", "+", "t.mrc"}, "y7calc: incompatible image, t.mrc\n"},
      {{"o.mrc", "=", "s.mrc", "+", "none.mrc"}, "y7calc: file not found, none.mrc\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args[2] + " " + row.args[3]);
    const RunResult r = Tool(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FirstLine(r.err), row.err);
    EXPECT_TRUE(y7::test::ReadFile(P("o.mrc")) == before) << "o.mrc changed";
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"o.mrc", "s.mrc", "t.mrc"}));
  }
}

// The values that "+uran" with the amplitude 1 gives after srand(seed).
std::vector<float> Uniform(unsigned seed, std::size_t n) {
  std::srand(seed);
  std::vector<float> v(n);
  for (float &x : v) x = static_cast<float>(std::rand()) * 4.656612873077393e-10f;
  return v;
}

TEST_F(Calc, SeedFromOptionAndEnvironment) {
  Save(P("z.y7"), Make<float>({4}, TypeReal32, {0, 0, 0, 0}));
  ASSERT_EQ(Tool({"a.y7", "=", "z.y7", "+uran", "1"}).status, 0);
  EXPECT_EQ(Load(P("a.y7")).As<float>(), Uniform(123, 4));
  ASSERT_EQ(Tool({"-seed", "5", "b.y7", "=", "z.y7", "+uran", "1"}).status, 0);
  EXPECT_EQ(Load(P("b.y7")).As<float>(), Uniform(5, 4));
  EXPECT_NE(Load(P("b.y7")).As<float>(), Load(P("a.y7")).As<float>());
  ASSERT_EQ(Tool({"c.y7", "=", "z.y7", "+uran", "1"}, {{"y7calc_seed", "5"}}).status, 0);
  EXPECT_EQ(Load(P("c.y7")).As<float>(), Uniform(5, 4));
  ASSERT_EQ(Tool({"e.y7", "=", "z.y7", "+uran", "1"}, {{"y7_seed", "9"}}).status, 0);
  EXPECT_EQ(Load(P("e.y7")).As<float>(), Uniform(9, 4));
  ASSERT_EQ(Tool({"-seed", "4294967301", "f.y7", "=", "z.y7", "+uran", "1"}).status, 0);
  EXPECT_EQ(Load(P("f.y7")).As<float>(), Uniform(5, 4));  // the low 32 bits
  ASSERT_EQ(Tool({"z.y7", "+nran", "1"}).status, 0);
  EXPECT_NE(Load(P("z.y7")).As<float>(), (std::vector<float>{0, 0, 0, 0}));
}

// "+nran" after srand(123), the default seed. The values come from a separate
// model of the C library's generator (additive feedback, degree 31) and of the
// polar method; two of the six elements draw a rejected pair first.
TEST_F(Calc, SeededGaussianNoiseIsPinned) {
  Save(P("s.y7"), Make<float>({6}, TypeReal32, {1, -2, 3, 0.5f, 0, -1000}));
  const RunResult r = Tool({"d.y7", "=", "s.y7", "+nran", "2.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Load(P("d.y7")).As<float>(),
            (std::vector<float>{0.815909207f, -4.87958097f, -0.643598139f, 3.70082617f, 2.17380071f, -1000.58337f}));
}

// Larger than one chunk: the mean and the root mean square of the whole
// image, not of each chunk.
TEST_F(Calc, NormalisationUsesTheWholeImage) {
  const uint64_t n = CalcChunk + 2;
  std::vector<uint8_t> v(n, 0);
  v[n - 2] = v[n - 1] = 100;
  Save(P("s.y7"), Make<uint8_t>({n}, TypeUint8, v));
  const float mean = static_cast<float>(200.0 / static_cast<double>(n));
  {
    ASSERT_EQ(Tool({"d.y7", "=", "-mean", "s.y7"}).status, 0);
    const std::vector<float> d = Load(P("d.y7")).As<float>();
    ASSERT_EQ(d.size(), n);
    EXPECT_EQ(d[0], -mean);
    EXPECT_EQ(d[CalcChunk - 1], -mean);
    EXPECT_EQ(d[n - 1], 100 - mean);
  }
  {
    ASSERT_EQ(Tool({"d.y7", "/rms"}).status, 0);
    const std::vector<float> d = Load(P("d.y7")).As<float>();
    // r.m.s. of the whole image after subtracting its mean.
    const double m = 200.0 / static_cast<double>(n);
    const double s2 = (static_cast<double>(n - 2) * m * m + 2 * (100 - m) * (100 - m)) / static_cast<double>(n);
    EXPECT_NEAR(d[n - 1], (100 - m) / std::sqrt(s2), 1e-3 * (100 - m) / std::sqrt(s2));
    EXPECT_LT(d[0], 0.0f);
  }
}

}  // namespace
}  // namespace y7::calc::test
