// Writes the inputs of the y7impose benchmark into a directory: a real32
// image "img" of the given size in MB and a container "c.y7" that refers to
// it, with 1000 three-dimensional position lists of 1000 positions each and
// one transformation list "coo" of one record per position (10^6 records).
//   impose_make <dir> [MB]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../legacy/container/tests/builder.h"
#include "y7/imageio.h"

using namespace y7::oldtest;

int main(int argc, char **argv) {
  // An option (--help, -h) asks for the usage, not for a directory of that name.
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: impose_make <dir> [MB]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const uint64_t mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  constexpr uint32_t kBoxes = 1000, kPositions = 1000, kDim = 3;

  const uint64_t width = 4096, height = mb * 1024 * 1024 / 4 / width;
  std::vector<float> data(width * height);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 65521);
  uint64_t size[2] = {width, height};
  int64_t low[2] = {0, 0};
  ImageMeta meta{2, size, low, TypeReal32, 0};
  ImageioParam p = ImageioParamDefault;
  p.format = "y7";
  const std::string image = dir + "/img";
  if (ImageioOut(image.c_str(), &meta, data.data(), &p) != 0) {
    ExceptionReport(nullptr);
    return 1;
  }
  data = {};

  auto make = [&](const Y7RefEntry &entry) {
    Builder b;
    Object ref{".fileref", Y7TypeFileref, Y7RefEntrySize, 0, std::vector<uint8_t>(Y7RefEntrySize)};
    Y7RefEntryEncode(&entry, ref.data.data());
    b.Add(ref);
    std::vector<int32_t> coords(kPositions * kDim);
    for (uint32_t k = 0; k < kBoxes; ++k) {
      for (uint32_t i = 0; i < coords.size(); ++i) coords[i] = static_cast<int32_t>(i * 7 + k);
      b.Add(Box("box" + std::to_string(k), 0, kDim, coords));
    }
    const uint64_t rsize = Y7CooRecordSize(kDim);
    Object coo{"coo", Y7TypeCoo, static_cast<uint32_t>(rsize), 8,
               std::vector<uint8_t>(8 + uint64_t{kBoxes} * kPositions * rsize)};
    PutU32(coo.data, 0, kDim);
    PutU32(coo.data, 4, kBoxes * kPositions);
    uint8_t *out = coo.data.data() + 8;
    for (uint32_t k = 0; k < kBoxes; ++k)
      for (uint32_t i = 0; i < kPositions; ++i) {
        Y7CooRecord r{k + 2, i, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {double(i), double(k), 0}, 0.5};
        out = Y7CooRecordEncode(&kDim, &r, out);
      }
    b.Add(std::move(coo));
    b.Name("img");
    return b;
  };
  Builder probe = make(Y7RefEntry{});
  probe.Build();
  Y7RefEntry entry{probe.name_id("img"), 0, 0, {}};
  ImageMeta m{};
  Imageio *h = ImageioOpenReadOnly(image.c_str(), &m, nullptr);
  ImageioInfo info;
  if (!h || ImageioGetMeta(h, &info) != 0 || ImageioChecksum(h, 1, 64, entry.checksum) != 0) {
    ExceptionReport(nullptr);
    return 1;
  }
  entry.ctime = info.ctime;
  entry.mtime = info.mtime;
  ImageioClose(h);
  const std::vector<uint8_t> bytes = make(entry).Build();
  std::ofstream(dir + "/c.y7", std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return 0;
}
