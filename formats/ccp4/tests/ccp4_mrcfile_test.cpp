// Interoperability with an outside reader and writer of the format: Debian's
// python3-mrcfile, run by /usr/bin/python3.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ccp4_support.h"
#include "y7/testsupport.h"

namespace y7::ccp4test {
namespace {

namespace fs = std::filesystem;
using y7::test::ReadFile;
using y7::test::RunPython;
using y7::test::RunResult;
using y7::test::TempDir;
using y7::test::WriteFile;

// Initialising this constant registers the environment during static initialisation, so the core
// and the plug-in are up before the first test body runs. Googletest takes ownership of the
// object, so nothing here may delete it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

// For each name: validate the map, then compare its data with name.raw read
// in the given numpy type. Prints one line per file: name, validity, the
// validator's complaints joined by "|", and whether the values match.
constexpr const char kCheckScript[] = R"PY(
import io, sys, contextlib
import numpy as np
import mrcfile
d = sys.argv[1]
for item in sys.argv[2:]:
    name, dtype, shape = item.split(':')
    shape = tuple(int(s) for s in shape.split('x'))
    out = io.StringIO()
    valid = mrcfile.validate(d + '/' + name, print_file=out)
    complaints = [l.strip() for l in out.getvalue().splitlines()
                  if l.strip() and not l.startswith('Checking if')]
    with mrcfile.open(d + '/' + name, permissive=False) as m:
        data = m.data
        want = np.fromfile(d + '/' + name + '.raw', dtype=np.dtype(dtype)).reshape(shape)
        # A one-section map of space group 1 reads as a volume of depth 1.
        same = (data.size == want.size and data.dtype.kind == want.dtype.kind
                and np.array_equal(data.reshape(want.shape), want))
    print(name, 'valid' if valid else 'invalid', '|'.join(complaints), 'match' if same else 'differ')
    if not same:
        print('  got', data.dtype, data.shape, data.ravel()[:6], 'want', want.dtype, want.shape, want.ravel()[:6])
)PY";

// One image for the plug-in to write and the Python script to check. The dtype must describe the
// same bytes that Pattern makes for type, since the script reads the raw copy with it.
struct OurFile {
  const char *name;
  uint32_t type;
  uint32_t attr;
  std::vector<uint64_t> size;  // x first
  const char *dtype;           // numpy type of the raw values (host order)
};

// Turns an x-first size into the slowest-first shape that numpy expects, joined by "x": {6, 5, 4}
// becomes "4x5x6". The index is unsigned, so the loop tests it before the decrement, and no
// separator follows the entry with index 0.
std::string Shape(const std::vector<uint64_t> &size) {
  std::string s;
  for (size_t i = size.size(); i-- > 0;) s += std::to_string(size[i]) + (i ? "x" : "");
  return s;
}

TEST(CCP4Mrcfile, OurFilesReadByMrcfile) {
  // The first three cases are real data with attribute 0. The last is half-stored complex data: 5
  // stored columns with attribute 0x1A stand for a logical x size of (5 - 1) * 2 = 8, yet the
  // script still compares the 5 columns that are in the file.
  const OurFile files[] = {
      {"real.map", TypeReal32, 0, {6, 5, 4}, "=f4"},
      {"short.map", TypeInt16, 0, {7, 3}, "=i2"},
      {"byte.map", TypeInt8, 0, {5, 4, 3}, "=i1"},
      {"half.map", TypeCmplx32, 0x1A, {5, 8}, "=c8"},
  };
  TempDir dir;
  std::vector<std::string> args = {dir.path().string()};
  for (const OurFile &f : files) {
    std::vector<uint64_t> size = f.size;
    // The meta record points into the local vector size, which therefore has to stay alive and
    // unresized while the library uses the record.
    const ImageMeta meta{size.size(), size.data(), nullptr, f.type, f.attr};
    ImageioParam param = ImageioParamDefault;
    param.format = "CCP4";
    Imageio *h = ImageioCreate((dir / f.name).c_str(), &meta, &param);
    ASSERT_NE(h, nullptr) << PopAll();
    // The pattern is made after the create because its length comes from h->count, the number of
    // stored elements; real.map gets 6 * 5 * 4 = 120 values.
    const std::vector<unsigned char> data = Pattern(f.type, h->count);
    ASSERT_EQ(ImageioWrite(h, 0, h->count, data.data()), 0) << PopAll();
    // The close has to come before the script runs: until then the header carries the incomplete
    // MODE marker and the file may stand under a temporary name.
    ASSERT_EQ(ImageioClose(h), 0) << PopAll();
    WriteFile(dir / (std::string(f.name) + ".raw"), std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
    // The script splits this argument at the colons into exactly three fields, for example
    // "short.map:=i2:3x7", so a name or dtype must not contain a colon.
    args.push_back(std::string(f.name) + ":" + f.dtype + ":" + Shape(f.size));
  }
  const auto r = RunPython(kCheckScript, args);
  ASSERT_EQ(r.status, 0) << r.err;
  // What the validator still reports: new headers leave the version word 0
  // (the words after NSYMBT stay zero), and for complex data it compares the
  // header's statistics, which hold moduli, with numpy's complex ordering.
  const std::vector<std::string> known = {"File does not declare MRC format version 20140 or 20141: nversion = 0"};
  const std::string complex_stats = "Data statistics appear to be inaccurate";
  std::istringstream lines(r.out);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::cout << "[mrcfile] " << line << "\n";
    if (line.starts_with("  ")) continue;
    // Counts the per-file lines. The final comparison with the table size makes the test fail if
    // the script ends early or prints nothing, which the checks inside the loop alone would not
    // notice.
    ++seen;
    std::istringstream words(line);
    std::string name, validity, rest;
    words >> name >> validity;
    std::getline(words, rest);
    ASSERT_TRUE(rest.ends_with(" match")) << "values differ";
    // What is left after the two words is a space, the complaints and " match", so 1 + 6 = 7
    // characters are framing. With no complaint the rest is "  match", 7 characters long, which
    // leaves an empty string and no turn of the loop below.
    rest = rest.substr(1, rest.size() - 7);
    std::istringstream parts(rest);
    std::string complaint;
    while (std::getline(parts, complaint, '|')) {
      // A complaint must equal a known one in full. The statistics complaint is matched by its
      // beginning and accepted for half.map alone, so wrong statistics in the maps of real data
      // still fail the test.
      const bool ok = std::find(known.begin(), known.end(), complaint) != known.end() ||
                      (name == "half.map" && complaint.starts_with(complex_stats));
      EXPECT_TRUE(ok) << "new complaint: " << complaint;
    }
  }
  EXPECT_EQ(seen, std::size(files));
}

// Files that mrcfile writes, with the values also written raw in host order.
constexpr const char kWriteScript[] = R"PY(
import sys
import numpy as np
import mrcfile
d = sys.argv[1]
def write(name, data, ext=None):
    with mrcfile.new(d + '/' + name, overwrite=True) as m:
        m.set_data(data)
        if ext is not None:
            m.set_extended_header(ext)
    data.astype(data.dtype.newbyteorder('=')).tofile(d + '/' + name + '.raw')
k = np.arange(60)
write('f32.mrc', (k * 0.5 - 7).astype(np.float32).reshape(3, 4, 5))
write('i16.mrc', (k * 37 - 999).astype(np.int16).reshape(6, 10))
write('i8.mrc', (k % 200 - 100).astype(np.int8).reshape(1, 60))
write('u16.mrc', (k * 1000 + 3).astype(np.uint16).reshape(4, 15))
write('c64.mrc', (k + 1j * (k * 0.25)).astype(np.complex64).reshape(5, 12))
write('big.mrc', (k * 1.5 - 2).astype('>f4').reshape(3, 4, 5),
      np.arange(10, dtype='<i4'))
write('ext.mrc', (k - 30).astype(np.int16).reshape(2, 5, 6),
      np.zeros(7, dtype='<f8'))
)PY";

// The reverse direction: mrcfile writes and the library detects, describes and reads. Nothing
// names the format, so the byte order, type, dimensions and data offset all come from the header.
TEST(CCP4Mrcfile, MrcfileFilesReadHere) {
  struct Case {
    const char *name;
    uint32_t type;
    std::vector<uint64_t> size;
    char order;
    uint64_t offset;  // data offset: header plus extended header
  };
  // Sizes are x first, the reverse of the numpy shapes in the script. The (1, 60) array has one
  // row and one section and so reads as one dimension of 60. The offsets add the extended header:
  // ten int32 values make 40 bytes, seven float64 values 56. Arrays in native order are expected
  // as 'L', which holds on a little-endian host.
  const Case cases[] = {
      {"f32.mrc", TypeReal32, {5, 4, 3}, 'L', 1024},
      {"i16.mrc", TypeInt16, {10, 6}, 'L', 1024},
      {"i8.mrc", TypeInt8, {60}, 'L', 1024},
      {"u16.mrc", TypeUint16, {15, 4}, 'L', 1024},
      {"c64.mrc", TypeCmplx32, {12, 5}, 'L', 1024},
      {"big.mrc", TypeReal32, {5, 4, 3}, 'B', 1024 + 40},
      {"ext.mrc", TypeInt16, {6, 5, 2}, 'L', 1024 + 56},
  };
  TempDir dir;
  const auto r = RunPython(kWriteScript, {dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const Case &c : cases) {
    for (uint32_t cap : {uint32_t{ImageioModeMap}, uint32_t{ImageioModeCall}}) {
      SCOPED_TRACE(std::string(c.name) + (cap == ImageioModeMap ? " mapped" : " by call"));
      ImageMeta meta{};
      // The mapped round also permits access by call, because swapped data are not mapped and
      // big.mrc would otherwise have no way to be read on a little-endian host.
      Imageio *h = Open(dir / c.name, &meta, cap == ImageioModeMap ? cap | ImageioModeCall : cap);
      ASSERT_NE(h, nullptr) << PopAll();
      ImageioInfo info{};
      ASSERT_EQ(ImageioGetMeta(h, &info), 0);
      EXPECT_EQ(std::string(info.format, strnlen(info.format, 16)), "CCP4");
      EXPECT_EQ(info.byteorder, c.order);
      EXPECT_EQ(meta.type, c.type);
      EXPECT_EQ(meta.attr, 0u);
      ASSERT_EQ(meta.dim, c.size.size());
      for (size_t i = 0; i < c.size.size(); ++i) {
        EXPECT_EQ(meta.size[i], c.size[i]);
        EXPECT_EQ(meta.low[i], 0);
      }
      EXPECT_EQ(h->offset, c.offset);
      const std::string raw = ReadFile(dir / (std::string(c.name) + ".raw"));
      // The script writes 60 elements per file, so f32.mrc needs 60 * 4 = 240 raw bytes. Checking
      // this first keeps the read below within the buffer sized from raw.
      ASSERT_EQ(raw.size(), h->count * TypeSize(c.type));
      std::string back(raw.size(), '\0');
      ASSERT_EQ(ImageioRead(h, 0, h->count, back.data()), 0) << PopAll();
      // The raw copy was converted to host order by the script, so for big.mrc this equality holds
      // only if the read swapped the bytes.
      EXPECT_EQ(back, raw);
      EXPECT_EQ(ImageioClose(h), 0);
    }
  }
}

// Header statistics of big-endian files as the outside reader sees them: a
// file made here and closed, and a file that mrcfile wrote, changed in place.
TEST(CCP4Mrcfile, StatisticsOfBigEndianFiles) {
  TempDir dir;
  const RunResult made = RunPython(
      "import sys, numpy as np, mrcfile\n"
      "with mrcfile.new(sys.argv[1] + '/old.mrc') as m:\n"
      "    m.set_data(np.array([[-1, 3], [-1, 3]], dtype='>f4'))\n",
      {dir.path().string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ImageMeta meta{};
  ImageioParam param = ImageioParamDefault;
  Imageio *u = ImageioOpenReadWrite((dir / "old.mrc").c_str(), &meta, &param);
  ASSERT_NE(u, nullptr) << PopAll();
  const float update[] = {10000, 30000};
  // Replaces elements 1 and 2 of -1, 3, -1, 3, which leaves -1, 10000, 30000, 3. The old minimum
  // and maximum no longer describe the data, so the close has to bring the header up to date.
  ASSERT_EQ(ImageioWrite(u, 1, 2, update), 0) << PopAll();
  ASSERT_EQ(ImageioClose(u), 0) << PopAll();

  std::vector<uint64_t> size = {2, 2};
  const ImageMeta fresh{size.size(), size.data(), nullptr, TypeReal32, 0};
  Imageio *w = Create(dir / "new.map", fresh, "CCP4", true);
  ASSERT_NE(w, nullptr) << PopAll();
  const float values[] = {-1, 3, -1, 3};
  ASSERT_EQ(ImageioWrite(w, 0, 4, values), 0) << PopAll();
  ASSERT_EQ(ImageioClose(w), 0) << PopAll();

  const RunResult r = RunPython(
      "import sys, mrcfile\n"
      "for name in sys.argv[2:]:\n"
      "    with mrcfile.open(sys.argv[1] + '/' + name) as m:\n"
      "        h = m.header\n"
      "        print(name, h.mode.dtype.byteorder, m.data.ravel().tolist(),\n"
      "              float(h.dmin), float(h.dmax), float(h.dmean), round(float(h.rms), 3))\n",
      {dir.path().string(), "old.mrc", "new.map"});
  ASSERT_EQ(r.status, 0) << r.err;
  // For old.mrc the mean is 40002 / 4 = 10000.5. For new.map it is 4 / 4 = 1, and each value lies
  // 2 from it, so the deviation is 2. The ">" shows that both headers are big-endian, the updated
  // one included.
  EXPECT_EQ(r.out,
            "old.mrc > [-1.0, 10000.0, 30000.0, 3.0] -1.0 30000.0 10000.5 12247.041\n"
            "new.map > [-1.0, 3.0, -1.0, 3.0] -1.0 3.0 1.0 2.0\n");
}

}  // namespace
}  // namespace y7::ccp4test
