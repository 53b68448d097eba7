// y7unfold end to end: half-stored transforms made by numpy's rfftn expand to
// its fftn (and fftshift with -c), first indices follow -z, -c and -o, and
// the refusals leave no output.
#include "tooltest.h"

namespace {

using y7::tooltest::Img;
using y7::tooltest::Load;
using y7::tooltest::Make;
using y7::tooltest::Save;

// Checks y7unfold against numpy for complex transforms and against values worked out by hand for
// small real data. For the numpy comparison a script writes half a transform as raw bytes, Half
// wraps them as an image, the tool expands it, and a second script recomputes the full transform
// and compares. Both scripts seed the generator alike, so they work on the same array without
// passing it on; changing the seed or shape in one alone breaks the test.
class Unfold : public y7::tooltest::ToolTest {
 protected:
  Unfold() : ToolTest("y7unfold") {}

  // Stores the raw complex64 bytes numpy left in name.raw as a half-stored
  // native image.
  void Half(const std::string &name, std::vector<uint64_t> size, uint32_t attr) {
    const std::string raw = y7::test::ReadFile(P(name + ".raw"));
    // Four bytes per float and two floats per element: the even case stores 5 * 6 * 4 = 120
    // elements, which are 960 bytes or 240 floats.
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), raw.size());
    Save(P(name + ".y7"), Make<float>(size, TypeCmplx32, v, std::vector<int64_t>(size.size(), 0), attr));
  }
};

TEST_F(Unfold, RfftnExpandsToFftn) {
  struct Case {
    const char *name;
    uint64_t nx;
    const char *factor;  // 1: hermitian, 1j: antihermitian
    // The lowest bit is set when nx is odd. The stored size cannot tell: both 6 and 7 are stored
    // as 4.
    uint32_t attr;
  } cases[] = {{"even", 8, "1", 0x1A}, {"odd", 7, "1", 0x1B}, {"anti", 6, "1j", 0x1E}, {"antiodd", 5, "1j", 0x1F}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nx = std::to_string(c.nx);
    Py(std::string("import numpy as np\n"
                   "a = np.random.default_rng(2).standard_normal((4, 6, ") + nx + "))\n"
                   "(" + c.factor + " * np.fft.rfftn(a)).astype(np.complex64).tofile('" + c.name + ".raw')\n");
    // The image lists its sizes with x first, the reverse of numpy's shape, and rfftn halves
    // numpy's last axis, which is x here.
    Half(c.name, {c.nx / 2 + 1, 6, 4}, c.attr);
    // The empty string stands for no layout option, which must give the same zero first indices as
    // -z.
    for (const char *layout : {"", "-c", "-z"}) {
      SCOPED_TRACE(layout);
      std::vector<std::string> args;
      if (*layout) args.push_back(layout);
      args.push_back(std::string(c.name) + ".y7");
      args.push_back("full.y7");
      const auto r = Tool(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Img full = Load(P("full.y7"));
      EXPECT_EQ(full.size, (std::vector<uint64_t>{c.nx, 6, 4}));
      // The symmetry bits must be gone, since the expanded image is no longer half-stored; 0x10 is
      // kept from the input.
      EXPECT_EQ(full.attr, 0x10u);
      EXPECT_EQ(full.type, static_cast<uint32_t>(TypeCmplx32));
      const bool centred = std::string(layout) == "-c";
      // The division rounds down before the sign is applied: 8 gives -4 to 3 and 7 gives -3 to 3,
      // which matches where fftshift puts frequency 0.
      const std::vector<int64_t> low =
          centred ? std::vector<int64_t>{-int64_t(c.nx / 2), -3, -2} : std::vector<int64_t>{0, 0, 0};
      EXPECT_EQ(full.low, low);
      y7::test::WriteFile(P("full.raw"), std::string(full.bytes.begin(), full.bytes.end()));
      // The stored values are single precision and numpy's are double, so the difference is
      // measured against the largest magnitude.
      EXPECT_EQ(Py(std::string("import numpy as np\n"
                               "a = np.random.default_rng(2).standard_normal((4, 6, ") + nx + "))\n"
                               "e = " + c.factor + " * np.fft.fftn(a)\n" +
                               (centred ? "e = np.fft.fftshift(e)\n" : "") +
                               "g = np.fromfile('full.raw', dtype=np.complex64).reshape(e.shape)\n"
                               "print(np.abs(g - e).max() <= 1e-6 * np.abs(e).max())\n"),
                "True\n");
    }
  }
}

TEST_F(Unfold, FirstIndicesFromOrigin) {
  // Real odd data: the partner of frequency r at -r with the sign changed.
  Save(P("o.y7"), Make<float>({3, 2}, TypeReal32, {0, 1, 2, 0, 3, 4}, {0, 0}, 0x07));
  const auto r = Tool({"-o", "-2", "5", "o.y7", "f.y7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Img f = Load(P("f.y7"));
  // Three stored columns with the odd-length bit set expand to 2 * 3 - 1 = 5.
  EXPECT_EQ(f.size, (std::vector<uint64_t>{5, 2}));
  // The second row is y = 6, frequency 0 (mod 2), so it mirrors the stored 0, 1, 2 into -2, -1, 0,
  // 1, 2.
  EXPECT_EQ(f.low, (std::vector<int64_t>{-2, 5}));
  EXPECT_EQ(f.attr, 0u);
  // Row y = 5 holds frequency 1 (mod 2), its partner row is frequency 1 too;
  // x runs over -2..2.
  EXPECT_EQ(f.As<float>(), (std::vector<float>{-4, -3, 0, 3, 4, -2, -1, 0, 1, 2}));
}

TEST_F(Unfold, Refusals) {
  // Without a symmetry attribute there is no half to expand.
  Save(P("full.y7"), Make<float>({4, 2}, TypeReal32, std::vector<float>(8, 1)));
  // Differs from h.y7 only in its first x index of 1, so the refusal rests on that index.
  Save(P("shift.y7"), Make<float>({3, 2}, TypeReal32, std::vector<float>(6, 1), {1, 0}, 0x0A));
  // Unsigned elements cannot hold the negated partners that odd symmetry needs.
  Save(P("u.y7"), Make<uint16_t>({3, 2}, TypeUint16, std::vector<uint16_t>(6, 1), {0, 0}, 0x06));
  Save(P("ua.y7"), Make<uint16_t>({3, 2}, TypeUint16, std::vector<uint16_t>(6, 1), {0, 0}, 0x0E));
  // Serves the cases where the options are at fault, not the image.
  Save(P("h.y7"), Make<float>({3, 2}, TypeReal32, std::vector<float>(6, 1), {0, 0}, 0x0A));
  const y7::tooltest::Refusal cases[] = {
      {{"-s", "4", "2", "h.y7", "f.y7"}, "y7unfold: invalid size option\n"},
      {{"-dim", "3", "h.y7", "f.y7"}, "h.y7"},
      {{"full.y7", "f.y7"}, "y7unfold: unimplemented conversion, full.y7\n"},
      {{"shift.y7", "f.y7"}, "unimplemented conversion, shift.y7"},
      {{"u.y7", "f.y7"}, "u.y7"},
      {{"ua.y7", "f.y7"}, "ua.y7"},
      {{"-ev", "-od", "h.y7", "f.y7"}, "conflicting command line options"},
      {{"missing.y7", "f.y7"}, "missing.y7"},
  };
  ExpectRefused(cases, "f.y7");
}

}  // namespace
