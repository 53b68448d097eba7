// The image adapters on real image files: element types both ways, the
// descriptor an open builds, mapping, the lower layer's transfers, create,
// resize and delete, and the refusals with their codes and paths.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "../../container/tests/images.h"
#include "y7/exception.h"
#include "y7/imageio.h"
#include "y7/testsupport.h"
#include "y7impose/adapters.h"
#include "y7old/container.h"

namespace {

namespace fs = std::filesystem;

using y7::oldtest::TakeErrors;

// Runs the adapters against image files written into a temporary directory. SetUp points the
// search path there, so tests can open images by bare name, then installs the hooks and clears
// pending exceptions. Image writes its samples through the image I/O library directly, which keeps
// the expected contents independent of the adapters. Each test then checks status codes,
// descriptor fields and the exceptions collected by TakeErrors.
class Adapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory, so plugins that this variable may name on the test machine do not take
    // part.
    setenv("Y7PLUGINPATH", plugins_.path().c_str(), 1);
    setenv("Y7FILEPATH", dir_.path().c_str(), 1);
    ImposeHooksInstall();
    // Tests count the pending errors exactly, so none may be left over from an earlier test.
    ExceptionClear();
  }
  void TearDown() override {
    unsetenv("Y7FILEPATH");
    ExceptionClear();
  }

  // A 2-D image of the type with first indices low and attribute bits attr;
  // element k holds the byte pattern k repeated.
  fs::path Image(const std::string &name, uint32_t type, uint64_t w, uint64_t h, int64_t low0 = 0,
                 uint32_t attr = 0) {
    const fs::path p = dir_ / name;
    const size_t size = type & 0xff;
    std::vector<uint8_t> data(w * h * size);
    // Counting starts at 1: with 4-byte elements, bytes 0 to 3 hold 1 and bytes 4 to 7 hold 2.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / size + 1);
    uint64_t sizes[2] = {w, h};
    // The second axis starts at -1, so a first index that lost its sign would be noticed.
    int64_t low[2] = {low0, -1};
    ImageMeta meta{2, sizes, low, type, attr};
    ImageioParam param = ImageioParamDefault;
    EXPECT_EQ(ImageioOut(p.c_str(), &meta, data.data(), &param), 0) << name;
    return p;
  }

  y7::test::TempDir dir_, plugins_;
};

TEST_F(Adapters, ElementTypesOfAnOpen) {
  struct Case {
    uint32_t code, legacy;  // legacy 0: refused
  };
  // The legacy numbers are written out instead of the DataType names, so a changed constant fails
  // the test. The last five codes have no legacy partner.
  const Case cases[] = {
      {TypeUint8, 1},  {TypeInt8, 2},    {TypeUint16, 3},  {TypeInt16, 4},   {TypeUint32, 5},
      {TypeInt32, 6},  {TypeReal32, 9},  {TypeCmplx32, 13}, {TypeReal64, 0}, {TypeInt64, 0},
      {TypeUint64, 0}, {TypeImag32, 0},  {TypeCmplx64, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Each code gets its own file, so no case opens the image of another.
    const std::string name = "t" + std::to_string(c.code) + ".img";
    Image(name, c.code, 3, 2, 5);
    void *h = nullptr;
    ArrayDescr *d = nullptr;
    const int st = ImposeImageOpenRO(name.c_str(), &h, &d);
    if (c.legacy == 0) {
      EXPECT_EQ(st, E_IMAGEIO_TYPE);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(d, nullptr);
      const auto errors = TakeErrors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, uint32_t{E_IMAGEIO_TYPE});
      // The image is opened by bare name, but the message must end with the full path found
      // through the search path.
      EXPECT_TRUE(errors[0].message.ends_with(", " + (dir_ / name).string())) << errors[0].message;
      continue;
    }
    ASSERT_EQ(st, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, c.legacy);
    EXPECT_EQ(ImposeArrayNdim(d), 2u);
    EXPECT_EQ(d->dims[0].len, 3u);
    EXPECT_EQ(d->dims[0].low, 5);
    EXPECT_EQ(d->dims[1].len, 2u);
    EXPECT_EQ(d->dims[1].low, -1);
    EXPECT_EQ(d->data, nullptr) << "data only once mapped";
    EXPECT_EQ(ImposeArrayDestroy(d), 0);
    EXPECT_EQ(ImposeImageClose(h), 0);
    // A successful open, destroy and close must leave no exception pending.
    EXPECT_TRUE(TakeErrors().empty());
  }
}

// Images of up to four dimensions open with every axis in the descriptor.
// No format writes five: a native file whose header claims five is refused.
TEST_F(Adapters, DimensionsUpToFour) {
  for (uint64_t dim = 1; dim <= 5; ++dim) {
    SCOPED_TRACE(dim);
    // The fifth round writes an ordinary 4-D file, whose header is altered below.
    const uint64_t written = std::min<uint64_t>(dim, 4);
    std::vector<uint64_t> size(written, 2);
    std::vector<int64_t> low(written, -1);
    size[0] = 3;
    low[0] = 4;
    // One axis has length 3 and the others 2, so four dimensions need 3 << 3 = 24 bytes.
    std::vector<uint8_t> data(3 << (written - 1), 7);
    const std::string name = "d" + std::to_string(dim) + ".img";
    ImageMeta meta{written, size.data(), low.data(), TypeUint8, 0};
    ImageioParam param = ImageioParamDefault;
    // The native format is forced because the test changes a byte of its header.
    param.format = "y7";
    ASSERT_EQ(ImageioOut((dir_ / name).c_str(), &meta, data.data(), &param), 0);
    void *h = nullptr;
    ArrayDescr *d = nullptr;
    if (dim > 4) {
      std::string bytes = y7::test::ReadFile(dir_ / name);
      bytes[24] = static_cast<char>(dim);  // the dimension count of the native header
      y7::test::WriteFile(dir_ / name, bytes);
      // Any nonzero code will do: the test requires the refusal and the cleared outputs, not which
      // layer refuses.
      EXPECT_NE(ImposeImageOpenRO(name.c_str(), &h, &d), 0);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(d, nullptr);
      const auto errors = TakeErrors();
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors.back().message.find(name), std::string::npos) << errors.back().message;
      continue;
    }
    // The message is built only if the assertion fails, so at(0) is not reached with an empty
    // list.
    ASSERT_EQ(ImposeImageOpenRO(name.c_str(), &h, &d), 0) << TakeErrors().at(0).message;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(ImposeArrayNdim(d), dim);
    for (uint64_t i = 0; i < dim; ++i) {
      EXPECT_EQ(d->dims[i].len, size[i]);
      EXPECT_EQ(d->dims[i].low, low[i]);
    }
    EXPECT_EQ(ImposeArrayDestroy(d), 0);
    EXPECT_EQ(ImposeImageClose(h), 0);
    EXPECT_TRUE(TakeErrors().empty());
  }
}

TEST_F(Adapters, DescriptorKeepsItsOwnBitsAndTheAttributes) {
  // The odd-length symmetric real image: attribute bits 0x01 | 0x02.
  Image("s.img", TypeReal32, 4, 3, 0, 0x3);
  for (bool readonly : {true, false}) {
    SCOPED_TRACE(readonly);
    void *h = nullptr;
    ArrayDescr *d = nullptr;
    ASSERT_EQ(readonly ? ImposeImageOpenRO("s.img", &h, &d) : ImposeImageOpenRW("s.img", &h, &d), 0);
    EXPECT_EQ(d->flags & 0x1f, 0x3);
    EXPECT_EQ(d->flags & ArrayFlagDims, ArrayFlagDims) << "the descriptor owns its dims";
    // Set by hand so that the check after the map can show that the bit was cleared.
    d->flags |= ArrayFlagAlloc;
    // Images open in any I/O mode: one opened for writing is stored by call,
    // so only its map fails.
    if (!readonly) {
      // The failed map leaves a null address and exactly one exception. The descriptor and the
      // handle are still the caller's to release.
      EXPECT_EQ(ImposeImageMap(h, d), E_Y7OLD);
      EXPECT_EQ(d->data, nullptr);
      EXPECT_EQ(TakeErrors().size(), 1u);
      EXPECT_EQ(ImposeArrayDestroy(d), 0);
      EXPECT_EQ(ImposeImageClose(h), 0);
      continue;
    }
    ASSERT_EQ(ImposeImageMap(h, d), 0);
    EXPECT_EQ(d->flags & (ArrayFlagAlloc | ArrayFlagMap), 0) << "mapped data is not the array module's";
    EXPECT_EQ(d->flags & ArrayFlagDims, ArrayFlagDims);
    ASSERT_NE(d->data, nullptr);
    const auto *v = static_cast<const uint8_t *>(d->data);
    // All four bytes of an element are equal, so reading the first one works in either byte order.
    // The image has 4 * 3 = 12 elements.
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(v[4 * k], k + 1) << k;
    void *data = d->data;
    EXPECT_EQ(ImposeImageUnmap(h), 0);
    EXPECT_EQ(d->data, data) << "unmap releases nothing";
    EXPECT_EQ(ImposeArrayDestroy(d), 0);
    EXPECT_EQ(ImposeImageClose(h), 0);
  }
}

TEST_F(Adapters, MissingImage) {
  // Both outputs start as non-null values, so the test proves that a failed open clears them.
  void *h = reinterpret_cast<void *>(1);
  ArrayDescr *d = reinterpret_cast<ArrayDescr *>(1);
  EXPECT_NE(ImposeImageOpenRO("absent.img", &h, &d), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(d, nullptr);
  const auto errors = TakeErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().message.find("absent.img"), std::string::npos) << errors.back().message;
}

TEST_F(Adapters, InfoMatchesTheImageIoLibrary) {
  const fs::path p = Image("i.img", TypeInt16, 7, 5);
  ImageMeta meta{};
  // The expected values come from the library itself, opened by full path and without the
  // adapters.
  Imageio *ref = ImageioOpenReadOnly(p.c_str(), &meta, nullptr);
  ASSERT_NE(ref, nullptr);
  ImageioInfo info;
  ASSERT_EQ(ImageioGetMeta(ref, &info), 0);
  uint8_t sum[64];
  // Uses the same arguments as ImposeImageInfo; the two sums could not be compared otherwise.
  ASSERT_EQ(ImageioChecksum(ref, 1, 64, sum), 0);
  ImageioClose(ref);

  void *h = nullptr;
  ArrayDescr *d = nullptr;
  ASSERT_EQ(ImposeImageOpenRO("i.img", &h, &d), 0);
  uint64_t ctime = 0, mtime = 0;
  uint8_t got[64] = {};
  // Starts non-null to show that the adapter really writes the null.
  void *extra = reinterpret_cast<void *>(1);
  ASSERT_EQ(ImposeImageInfo(h, &ctime, &mtime, got, &extra), 0);
  EXPECT_EQ(ctime, info.ctime);
  EXPECT_EQ(mtime, info.mtime);
  EXPECT_EQ(std::memcmp(got, sum, 64), 0);
  EXPECT_EQ(extra, nullptr);
  ImposeArrayDestroy(d);
  ImposeImageClose(h);
}

TEST_F(Adapters, CreateWriteReadResizeDelete) {
  // Length and first index of each axis: 3 by 2 makes 6 elements, and the second axis starts at 4.
  ArrayDim dims[2] = {{3, 0}, {2, 4}};
  ArrayDescr d{nullptr, 2, dims, 0x10, DataTypeComplex32, 0};
  void *h = nullptr;
  const std::string path = (dir_ / "n.img").string();
  ASSERT_EQ(ImposeImageCreate(path.c_str(), &h, &d, "y7"), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(d.data, nullptr) << "a new image is stored by call";
  EXPECT_EQ(ImageioGetType(static_cast<Imageio *>(h)), uint32_t{TypeCmplx32});

  // Twelve floats make six complex elements, with the values 1.5 to 12.5.
  std::vector<float> values(12);
  std::iota(values.begin(), values.end(), 1.5f);
  ASSERT_EQ(ImposeIoWrite(h, 0, values.data(), 6), 0);
  std::vector<float> back(4);
  // Offset 2 skips two complex elements, that is four floats, so the first value read back is 5.5.
  ASSERT_EQ(ImposeIoRead(h, 2, back.data(), 2), 0);
  EXPECT_EQ(back, (std::vector<float>{5.5f, 6.5f, 7.5f, 8.5f}));

  ASSERT_EQ(ImposeImageResize(h, 5, &d), 0);
  // The descriptor points at this dims array, so the new length of the last axis shows up here.
  EXPECT_EQ(dims[1].len, 5u);
  EXPECT_EQ(ImposeIoDelete(h), 0);
  EXPECT_FALSE(fs::exists(path)) << "a deleted image leaves no file";

  // Refused types create nothing.
  ArrayDescr r64{nullptr, 2, dims, 0, DataTypeReal64, 0};
  h = nullptr;
  EXPECT_EQ(ImposeImageCreate((dir_ / "r.img").c_str(), &h, &r64, "y7"), E_IMAGEIO_TYPE);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "r.img"));
  // One axis more than ImposeMaxDim, which ImposeImageCreate has to refuse before it copies the
  // lengths.
  ArrayDim five[5] = {{2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}};
  ArrayDescr d5{nullptr, 5, five, 0, DataTypeReal32, 0};
  EXPECT_EQ(ImposeImageCreate((dir_ / "5.img").c_str(), &h, &d5, "y7"), E_IMAGEIO_DIM);
  const auto errors = TakeErrors();
  // One error for the refused type and then one for the five dimensions; the successful steps
  // before them must have added none.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[1].message.ends_with("5.img")) << errors[1].message;
}

TEST_F(Adapters, AddressOfAnImageThatIsNotMapped) {
  // A TIFF image is read by call, never mapped: the open succeeds, the map
  // fails.
  Image("u.tif", TypeUint8, 4, 4);
  void *h = nullptr;
  ArrayDescr *d = nullptr;
  ASSERT_EQ(ImposeImageOpenRO("u.tif", &h, &d), 0) << TakeErrors().front().message;
  // The same code as for an image opened for writing: the handle stays usable, but there is no
  // address to give.
  EXPECT_EQ(ImposeImageMap(h, d), E_Y7OLD);
  EXPECT_EQ(d->data, nullptr);
  EXPECT_EQ(ImposeImageUnmap(h), 0);
  // A null descriptor asks for nothing, so this succeeds even though the image has no address.
  EXPECT_EQ(ImposeIoAddr(h, nullptr), 0);
  // Takes away the exception that the failed map was expected to leave.
  TakeErrors();
  ImposeArrayDestroy(d);
  ImposeImageClose(h);
}

}  // namespace
