// y7print end to end: the exact lines for every element type and mode,
// cyclic and clipped windows, refusals and a standard output that cannot be
// written.
#include "tooltest.h"

namespace {

using y7::tooltest::Make;
using y7::tooltest::Save;

class Print : public y7::tooltest::ToolTest {
 protected:
  Print() : ToolTest("y7print") {}
};

// Most rows list fewer than five outputs; aggregate initialisation leaves the rest null, and the
// loop then expects the text of the first entry.
struct TypeCase {
  const char *name;
  y7::tooltest::Img img;
  const char *modes[5];  // none, -re, -im, -mod, -cmplx
};

// The values sit at the ends of the integer ranges or need every printed digit.
// 18446744073709551615 would not survive a trip through double, and the modulus of 1-2i checks the
// six digits of single precision: 2.23607.
TEST_F(Print, EveryTypeAndMode) {
  const TypeCase cases[] = {
      {"uint8", Make<uint8_t>({2}, TypeUint8, {0, 255}), {" 0 0\n 1 255\n", nullptr, nullptr, nullptr, nullptr}},
      {"uint16", Make<uint16_t>({1}, TypeUint16, {65535}), {" 0 65535\n"}},
      {"uint32", Make<uint32_t>({1}, TypeUint32, {4000000000u}), {" 0 4000000000\n"}},
      {"uint64", Make<uint64_t>({1}, TypeUint64, {18446744073709551615ull}), {" 0 18446744073709551615\n"}},
      {"int8", Make<int8_t>({1}, TypeInt8, {-128}), {" 0 -128\n"}},
      {"int16", Make<int16_t>({1}, TypeInt16, {-300}), {" 0 -300\n"}},
      {"int32", Make<int32_t>({1}, TypeInt32, {-2000000000}), {" 0 -2000000000\n"}},
      {"int64", Make<int64_t>({1}, TypeInt64, {-9000000000000000000ll}), {" 0 -9000000000000000000\n"}},
      {"rgb8", Make<uint8_t>({1}, TypeRGB8, {1, 2, 250}), {" 0 1 2 250\n", " 0 1 2 250\n"}},
      {"real32", Make<float>({1}, TypeReal32, {-1.5f}), {" 0 -1.5\n", " 0 -1.5\n", " 0 0\n", " 0 1.5\n", " 0 -1.5 0\n"}},
      {"real64",
       Make<double>({1}, TypeReal64, {-1.0 / 3}),
       {" 0 -0.3333333333333333\n", " 0 -0.3333333333333333\n", " 0 0\n", " 0 0.3333333333333333\n",
        " 0 -0.3333333333333333 0\n"}},
      {"imag32", Make<float>({1}, TypeImag32, {-2.0f}), {" 0 -2i\n", " 0 0\n", " 0 -2\n", " 0 2\n", " 0 0 -2\n"}},
      {"imag64",
       Make<double>({1}, TypeImag64, {0.1}),
       {" 0 0.1i\n", " 0 0\n", " 0 0.1\n", " 0 0.1\n", " 0 0 0.1\n"}},
      {"complex32",
       Make<float>({1}, TypeCmplx32, {1, -2}),
       {" 0 1-2i\n", " 0 1\n", " 0 -2\n", " 0 2.23607\n", " 0 1 -2\n"}},
      {"complex64",
       Make<double>({1}, TypeCmplx64, {0.5, 1.0 / 3}),
       {" 0 0.5+0.3333333333333333i\n", " 0 0.5\n", " 0 0.3333333333333333\n", " 0 0.6009252125773316\n",
        " 0 0.5 0.3333333333333333\n"}},
  };
  const char *options[5] = {nullptr, "-re", "-im", "-mod", "-cmplx"};
  for (const TypeCase &c : cases) {
    // Each type replaces in.y7, so the five runs that follow all read the same single image.
    Save(P("in.y7"), c.img);
    for (int m = 0; m < 5; ++m) {
      // Integer types print the same in every mode.
      const char *want = c.modes[m] ? c.modes[m] : c.modes[0];
      SCOPED_TRACE(testing::Message() << c.name << " " << (options[m] ? options[m] : "(none)"));
      const auto r = options[m] ? Tool({options[m], "in.y7"}) : Tool({"in.y7"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
    }
  }
}

// The line has origin -2, so coordinate -2 is element 0. Cyclic coordinate -9 is element -7, which
// wraps by 4 to element 1 and prints 11. In the plane with origin (5, -1), coordinate (6, 0) is
// element 1 + 1 * 3 = 4, the value 5.
TEST_F(Print, WindowsAndCoordinates) {
  Save(P("line.y7"), Make<int16_t>({4}, TypeInt16, {10, 11, 12, 13}, {-2}));
  Save(P("plane.y7"), Make<uint8_t>({3, 2}, TypeUint8, {1, 2, 3, 4, 5, 6}, {5, -1}));
  struct Case {
    std::vector<std::string> args;
    const char *out;
  } cases[] = {
      {{"line.y7"}, " -2 10\n -1 11\n 0 12\n 1 13\n"},
      {{"-cyc", "-s", "3", "-o", "1", "line.y7"}, " 1 13\n 2 10\n 3 11\n"},
      {{"-cyc", "-s", "6", "-o", "-9", "line.y7"}, " -9 11\n -8 12\n -7 13\n -6 10\n -5 11\n -4 12\n"},
      {{"-cyc", "-z", "-s", "3", "line.y7"}, " 0 12\n 1 13\n 2 10\n"},
      {{"-clp", "-s", "3", "-o", "0", "line.y7"}, " 0 12\n 1 13\n"},
      {{"-s", "1", "1", "-o", "6", "0", "plane.y7"}, " 6 0 5\n"},
      {{"-s", "2", "-o", "6", "plane.y7"}, " 6 -1 2\n 7 -1 3\n 6 0 5\n 7 0 6\n"},
      {{"-cyc", "-s", "2", "3", "-o", "4", "-1", "plane.y7"},
       " 4 -1 3\n 5 -1 1\n 4 0 6\n 5 0 4\n 4 1 3\n 5 1 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The first window covers coordinates 0 to 2 but the line ends at 1; the same window is accepted
// with -clp in the test above. The others ask for more axes than the image has, combine options
// that exclude each other, or name a file that was not created.
TEST_F(Print, Refusals) {
  Save(P("line.y7"), Make<int16_t>({4}, TypeInt16, {10, 11, 12, 13}, {-2}));
  const y7::tooltest::Refusal cases[] = {
      {{"-s", "3", "-o", "0", "line.y7"}, "y7print: window clipped, line.y7\n"},
      {{"-s", "2", "2", "line.y7"}, "line.y7"},
      {{"-re", "-im", "line.y7"}, "conflicting command line options"},
      {{"-cyc", "-clp", "line.y7"}, "conflicting command line options"},
      {{"nothing.y7"}, "nothing.y7"},
  };
  ExpectRefused(cases);
}

// The input is valid and prints normally elsewhere, so the failure expected here has to come from
// the output side.
TEST_F(Print, UnwritableStandardOutputFails) {
  Save(P("line.y7"), Make<int16_t>({4}, TypeInt16, {10, 11, 12, 13}));
  ExpectFullOutputFails("line.y7");
}

}  // namespace
