// The tilt-series model: creation, copies, growth, look-up, reference images
// and the two sorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "anglefile_testutil.h"

namespace {

using y7::anglefile_test::Series;
using y7::anglefile_test::TakeErrors;

// Marks an index or image number that is not set; AnglefileGetIndex also returns it when it finds
// nothing.
constexpr uint32_t kNone = 0xffffffffu;

// Each test starts with an empty error stack and must leave it empty. A test that provokes error
// entries therefore has to take them itself before it ends, or TearDown fails it.
class AnglefileModel : public ::testing::Test {
 protected:
  void SetUp() override { TakeErrors(); }
  void TearDown() override { EXPECT_TRUE(TakeErrors().empty()); }
};

TEST_F(AnglefileModel, CreateEmpty) {
  Series t(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mark, 3u);
  EXPECT_EQ(t->refimage, kNone);
  EXPECT_EQ(t->psi, DBL_MAX);
  EXPECT_EQ(t->theta, DBL_MAX);
  EXPECT_EQ(t->phi, DBL_MAX);
  for (double v : t->origin) EXPECT_EQ(v, DBL_MAX);
  EXPECT_EQ(t->pixelsize, 0);
  EXPECT_EQ(t->wavelength, 0);
  EXPECT_EQ(t->cs, 0);
  EXPECT_EQ(t->divergence, 0);
  EXPECT_EQ(t->focusspread, 0);
  EXPECT_EQ(t->images, nullptr);
  EXPECT_EQ(t->geom, nullptr);
  EXPECT_EQ(t->axes, nullptr);
  EXPECT_EQ(t->orients, nullptr);
  EXPECT_EQ(t->files, nullptr);
  EXPECT_EQ(t->nimages + t->naxes + t->norients + t->nfiles, 0u);
  // The pool begins with the series name and its terminating zero, hence 2 bytes for "s".
  EXPECT_STREQ(t->pool, "s");
  EXPECT_EQ(t->poolsize, 2u);
}

TEST_F(AnglefileModel, CreateTakesElectronOptics) {
  // The order is wavelength, cs, divergence, focusspread. With NULL in place of the array all four
  // stay 0, as in CreateEmpty.
  const double em[4] = {2e-12, 2.7e-3, 5e-5, 4e-9};
  Series t(AnglefileCreate("series", 0, 0, 0, 0, em));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->wavelength, em[0]);
  EXPECT_EQ(t->cs, em[1]);
  EXPECT_EQ(t->divergence, em[2]);
  EXPECT_EQ(t->focusspread, em[3]);
}

// The records that a create allocates carry the defaults of appended
// records: nothing is left uninitialised.
TEST_F(AnglefileModel, CreateInitialisesRecords) {
  Series t(AnglefileCreate("s", 2, 1, 1, 1, nullptr));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->nimages, 2u);
  // Two markers for unset are in use. Angles, defocus and origins take DBL_MAX, since 0 is a real
  // value for them; pixel size, scale and correction factors take 0, which AnglefileMat reads as
  // not given for the last two.
  for (uint64_t i = 0; i < 2; ++i) {
    const AnglefileImage &img = t->images[i];
    EXPECT_EQ(img.number, kNone);
    EXPECT_EQ(img.file, kNone);
    EXPECT_EQ(img.offset, INT64_MAX);
    EXPECT_EQ(img.pixelsize, 0);
    EXPECT_EQ(img.defocus, DBL_MAX);
    EXPECT_EQ(img.defocuspoint[0], DBL_MAX);
    EXPECT_EQ(img.astigmatism, 0);
    EXPECT_EQ(img.astigangle, DBL_MAX);
    EXPECT_EQ(img.ampcontrast, DBL_MAX);
    const AnglefileGeom &g = t->geom[i];
    EXPECT_EQ(g.axis, kNone);
    EXPECT_EQ(g.orient, kNone);
    EXPECT_EQ(g.tilt, DBL_MAX);
    EXPECT_EQ(g.rotation, DBL_MAX);
    EXPECT_EQ(g.corrangle, DBL_MAX);
    EXPECT_EQ(g.origin[1], DBL_MAX);
    EXPECT_EQ(g.corrfactor[0], 0);
    EXPECT_EQ(g.scale, 0);
  }
  EXPECT_EQ(t->axes[0].refimage, kNone);
  EXPECT_EQ(t->axes[0].azimuth, DBL_MAX);
  EXPECT_EQ(t->axes[0].offset, DBL_MAX);
  EXPECT_EQ(t->orients[0].axis, kNone);
  EXPECT_EQ(t->orients[0].phi, DBL_MAX);
  EXPECT_EQ(t->files[0].kind, 0u);
}

TEST_F(AnglefileModel, CreateRefusesMissingName) {
  EXPECT_EQ(AnglefileCreate("", 0, 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(AnglefileCreate(nullptr, 0, 0, 0, 0, nullptr), nullptr);
  // Create returns only a pointer, so the reason for a failure is on the error stack, one entry
  // per refused call.
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, 0x108u);
  EXPECT_EQ(errors[1].code, 0x108u);
}

TEST_F(AnglefileModel, CreateWithoutMemory) {
  // An image record is larger than 8 bytes, so this count times its size exceeds 64 bits. A
  // product that wrapped round could yield a small block that is then written far past its end;
  // the call has to fail with 0x109 instead.
  EXPECT_EQ(AnglefileCreate("s", UINT64_MAX / 8, 0, 0, 0, nullptr), nullptr);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0x109u);
}

TEST_F(AnglefileModel, FilesGoIntoThePool) {
  Series t(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  // 99 is no index these calls can give, so the checks below show that each one was really
  // written.
  uint64_t a = 99, b = 99, c = 99;
  ASSERT_EQ(AnglefileNewFile(t.get(), "a", &a), 0u);
  ASSERT_EQ(AnglefileNewFile(t.get(), "bb", &b), 0u);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  // Names are kept as offsets into the pool: "s" and its zero fill bytes 0 and 1, "a" starts at 2
  // and "bb" at 4, and the pool ends at 7.
  EXPECT_EQ(t->files[0].name, 2u);
  EXPECT_EQ(t->files[1].name, 4u);
  EXPECT_EQ(t->files[0].kind, 0u);
  EXPECT_EQ(t->poolsize, 7u);
  // memcmp, because a string comparison would stop at the first zero. The 7 bytes include the
  // literal's own terminating zero.
  EXPECT_EQ(std::memcmp(t->pool, "s\0a\0bb", 7), 0);
  // A repeated name is not shared: it gets a new record and its own 2 bytes, which takes the pool
  // from 7 to 9.
  ASSERT_EQ(AnglefileNewFile(t.get(), "a", &c), 0u);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(t->nfiles, 3u);
  // Refusals are told by the status alone. TearDown would fail if these calls also left entries on
  // the error stack. The counts below show that nothing was appended.
  EXPECT_EQ(AnglefileNewFile(t.get(), "", &c), 0x108u);
  EXPECT_EQ(AnglefileNewFile(t.get(), nullptr, &c), 0x108u);
  EXPECT_EQ(AnglefileNewFile(t.get(), "x", nullptr), 0x108u);
  EXPECT_EQ(t->nfiles, 3u);
  EXPECT_EQ(t->poolsize, 9u);
}

TEST_F(AnglefileModel, GrowthChecksIndices) {
  Series t(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  uint64_t axis = 9, orient = 9, image = 9;
  // Records have to be made in the order axis, orientation, image, because each one names the
  // earlier ones by index and an index without a record is refused.
  EXPECT_EQ(AnglefileNewOrient(t.get(), 0, &orient), 0x108u);
  ASSERT_EQ(AnglefileNewAxis(t.get(), &axis), 0u);
  EXPECT_EQ(axis, 0u);
  EXPECT_EQ(t->axes[0].reserved, kNone);
  EXPECT_EQ(AnglefileNewImage(t.get(), 0, 0, kNone, &image), 0x108u);  // no orientation yet
  ASSERT_EQ(AnglefileNewOrient(t.get(), 0, &orient), 0u);
  EXPECT_EQ(t->orients[0].axis, 0u);
  EXPECT_EQ(t->orients[0].reserved, kNone);
  EXPECT_EQ(t->orients[0].psi, DBL_MAX);
  EXPECT_EQ(AnglefileNewImage(t.get(), 1, 0, kNone, &image), 0x108u);
  EXPECT_EQ(AnglefileNewImage(t.get(), 0, 0, 0, &image), 0x108u);  // no file 0
  EXPECT_EQ(AnglefileNewImage(t.get(), 0, 0, kNone, nullptr), 0x108u);
  EXPECT_EQ(t->nimages, 0u);
  ASSERT_EQ(AnglefileNewImage(t.get(), 0, 0, kNone, &image), 0u);
  EXPECT_EQ(image, 0u);
  // kNone is accepted as a file index and means no file. The number and the tilt stay unset until
  // the caller fills them in.
  EXPECT_EQ(t->images[0].file, kNone);
  EXPECT_EQ(t->images[0].number, kNone);
  EXPECT_EQ(t->geom[0].axis, 0u);
  EXPECT_EQ(t->geom[0].orient, 0u);
  EXPECT_EQ(t->geom[0].tilt, DBL_MAX);
}

// A file index that does not fit the 32-bit field is refused, not cut to
// the index of an existing file.
TEST_F(AnglefileModel, FileIndexBeyond32BitsIsRefused) {
  Series t(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  uint64_t i = 0;
  ASSERT_EQ(AnglefileNewAxis(t.get(), &i), 0u);
  ASSERT_EQ(AnglefileNewOrient(t.get(), 0, &i), 0u);
  ASSERT_EQ(AnglefileNewFile(t.get(), "f", &i), 0u);
  // Cut to 32 bits, 0x100000000 would become 0, the file that exists, and 0x1ffffffff would become
  // kNone, which passes as no file. The check has to come before the value is narrowed.
  EXPECT_EQ(AnglefileNewImage(t.get(), 0, 0, 0x100000000ull, &i), 0x108u);
  EXPECT_EQ(AnglefileNewImage(t.get(), 0, 0, 0x1ffffffffull, &i), 0x108u);
  EXPECT_EQ(t->nimages, 0u);
  ASSERT_EQ(AnglefileNewImage(t.get(), 0, 0, 0, &i), 0u);
  EXPECT_EQ(t->images[0].file, 0u);
}

TEST_F(AnglefileModel, GetIndexFindsTheFirstImage) {
  Series t(AnglefileCreate("s", 3, 0, 0, 0, nullptr));
  t->images[0].number = 5;
  t->images[1].number = 7;
  t->images[2].number = 5;
  // Number 5 occurs at indices 0 and 2; the lower index wins.
  EXPECT_EQ(AnglefileGetIndex(t.get(), 5), 0u);
  EXPECT_EQ(AnglefileGetIndex(t.get(), 7), 1u);
  EXPECT_EQ(AnglefileGetIndex(t.get(), 6), kNone);
  // The low 32 bits of this number are 5, so a narrowed comparison would wrongly find image 0.
  EXPECT_EQ(AnglefileGetIndex(t.get(), 0x100000005ull), kNone);
  EXPECT_EQ(AnglefileGetIndex(nullptr, 5), kNone);
  Series empty(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  EXPECT_EQ(AnglefileGetIndex(empty.get(), 5), kNone);
}

TEST_F(AnglefileModel, SetCoorefPicksSmallestTilt) {
  Series t(AnglefileCreate("s", 5, 2, 2, 0, nullptr));
  // On axis 0 the tilts -3 and 3 are equally small and the earlier image, index 1, is chosen. The
  // tilt of 1 is smaller still but belongs to axis 1, so it does not compete.
  const double tilts[5] = {10, -3, 3, 30, 1};
  for (int i = 0; i < 5; ++i) {
    t->geom[i].axis = i < 4 ? 0 : 1;
    t->geom[i].tilt = tilts[i];
  }
  // Image 0 lies on axis 0, yet it stays the reference of axis 1: a reference that is already set
  // is neither checked nor replaced.
  t->axes[1].refimage = 0;  // kept as given
  AnglefileSetCooref(t.get());
  EXPECT_EQ(t->axes[0].refimage, 1u);
  EXPECT_EQ(t->axes[1].refimage, 0u);
  EXPECT_EQ(t->refimage, kNone);

  // An unset tilt is no candidate, so an axis without any known tilt keeps kNone. The reference is
  // reset first, because a set one would be kept anyway.
  for (int i = 0; i < 5; ++i) t->geom[i].tilt = DBL_MAX;
  t->axes[0].refimage = kNone;
  AnglefileSetCooref(t.get());
  EXPECT_EQ(t->axes[0].refimage, kNone);
  AnglefileSetCooref(nullptr);
}

TEST_F(AnglefileModel, DupIsDeep) {
  Series t(AnglefileCreate("series", 0, 0, 0, 0, nullptr));
  uint64_t i = 0;
  ASSERT_EQ(AnglefileNewAxis(t.get(), &i), 0u);
  ASSERT_EQ(AnglefileNewOrient(t.get(), 0, &i), 0u);
  ASSERT_EQ(AnglefileNewFile(t.get(), "stack", &i), 0u);
  ASSERT_EQ(AnglefileNewImage(t.get(), 0, 0, 0, &i), 0u);
  t->images[0].number = 12;
  t->geom[0].tilt = -45;
  t->axes[0].azimuth = 80;
  t->pixelsize = 1e-9;
  Series d(AnglefileDup(t.get()));
  ASSERT_TRUE(d);
  EXPECT_NE(d->images, t->images);
  EXPECT_NE(d->pool, t->pool);
  // The source is released before the copy is read, so that a copy which still pointed into it
  // could not pass unnoticed by a memory checker.
  t.reset();
  EXPECT_EQ(d->mark, 3u);
  EXPECT_EQ(d->pixelsize, 1e-9);
  EXPECT_EQ(d->nimages, 1u);
  EXPECT_EQ(d->images[0].number, 12u);
  EXPECT_EQ(d->geom[0].tilt, -45);
  EXPECT_EQ(d->axes[0].azimuth, 80);
  EXPECT_EQ(d->norients, 1u);
  // "series" takes 7 bytes and "stack" 6, each with its zero. The offsets in the file records stay
  // valid because the pool is copied as a whole.
  EXPECT_EQ(d->poolsize, 13u);
  EXPECT_STREQ(d->pool + d->files[0].name, "stack");

  // Empty arrays stay NULL in the copy and do not count as a failed allocation.
  Series empty(AnglefileCreate("e", 0, 0, 0, 0, nullptr));
  Series e(AnglefileDup(empty.get()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->images, nullptr);
  EXPECT_EQ(e->files, nullptr);
  EXPECT_STREQ(e->pool, "e");

  EXPECT_EQ(AnglefileDup(nullptr), nullptr);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0x108u);
}

// Images numbered 3, 1, 2 of one axis; the image numbered 1 is the reference
// of the axis and of the series.
TEST_F(AnglefileModel, SortNumberKeepsReferences) {
  Series t(AnglefileCreate("s", 3, 1, 1, 0, nullptr));
  const uint32_t numbers[3] = {3, 1, 2};
  for (int i = 0; i < 3; ++i) {
    t->images[i].number = numbers[i];
    t->geom[i].axis = 0;
    // The tilt is derived from the number, so an image that has lost its geometry in the sort
    // shows at once.
    t->geom[i].tilt = 10.0 * numbers[i];
  }
  t->axes[0].refimage = 1;
  t->refimage = 1;
  AnglefileSortNumber(t.get());
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t->images[i].number, i + 1);
    EXPECT_EQ(t->geom[i].tilt, 10.0 * (i + 1));  // geometry moves with its image
  }
  // The image numbered 1 moves from index 1 to index 0, and both references have to follow it.
  EXPECT_EQ(t->axes[0].refimage, 0u);
  EXPECT_EQ(t->refimage, 0u);
  AnglefileSortNumber(nullptr);
}

TEST_F(AnglefileModel, SortKeepsEachAxisReference) {
  Series t(AnglefileCreate("s", 6, 2, 2, 0, nullptr));
  const uint32_t numbers[6] = {6, 1, 4, 3, 2, 5};  // axis 0: 6, 4, 2; axis 1: 1, 3, 5
  for (int i = 0; i < 6; ++i) {
    t->images[i].number = numbers[i];
    t->geom[i].axis = i % 2;
  }
  t->axes[0].refimage = 2;  // number 4
  t->axes[1].refimage = 5;  // number 5
  t->refimage = 2;
  // The references are indices, so they change although the images they mean do not: number 4 goes
  // from index 2 to 3, and number 5 from index 5 to 4.
  AnglefileSortNumber(t.get());
  EXPECT_EQ(t->images[t->axes[0].refimage].number, 4u);
  EXPECT_EQ(t->images[t->axes[1].refimage].number, 5u);
  EXPECT_EQ(t->images[t->refimage].number, 4u);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(t->images[i].number, i + 1);
    // Even numbers were put on axis 0 and odd ones on axis 1, so the parity of the number tells
    // which axis must have come along.
    EXPECT_EQ(t->geom[i].axis, (t->images[i].number % 2 == 0) ? 0u : 1u);
  }
}

TEST_F(AnglefileModel, SortAngle) {
  Series t(AnglefileCreate("s", 4, 1, 1, 0, nullptr));
  // The sort goes by signed tilt, not by its size: -60 comes first and 30 last, which puts the
  // numbers in the order 2, 4, 3, 1.
  const double tilts[4] = {30, -60, 0, -30};
  for (int i = 0; i < 4; ++i) {
    t->images[i].number = static_cast<uint32_t>(i + 1);
    t->geom[i].tilt = tilts[i];
  }
  t->axes[0].refimage = 2;
  AnglefileSortAngle(t.get());
  const double sorted[4] = {-60, -30, 0, 30};
  const uint32_t numbers[4] = {2, 4, 3, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t->geom[i].tilt, sorted[i]);
    EXPECT_EQ(t->images[i].number, numbers[i]);
  }
  EXPECT_EQ(t->images[t->axes[0].refimage].number, 3u);
}

// The sorts on many images: the order of the selection (also among equal
// keys, which it leaves in an order of its own) with every reference index
// still on its image. The expected order is worked out by a plain selection
// over the keys alone.
TEST_F(AnglefileModel, SortsOfManyImagesFollowTheSelectionOrder) {
  struct Row {
    const char *name;
    int levels;  // distinct key values; 0: all distinct
  };
  const Row rows[] = {{"distinct", 0}, {"many equal", 3}, {"some equal", 200}};
  // A fixed seed makes every run with the same library use the same data, so a failure can be
  // repeated.
  std::mt19937 rng(5);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    constexpr uint32_t kImages = 500;
    Series t(AnglefileCreate("s", kImages, 2, 1, 0, nullptr));
    ASSERT_TRUE(t);
    std::vector<uint32_t> numbers(kImages);
    for (uint32_t i = 0; i < kImages; ++i) numbers[i] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (uint32_t i = 0; i < kImages; ++i) {
      t->images[i].number = numbers[i];
      t->geom[i].axis = i % 2;
      // With levels 0 the tilts are multiples of 1/128 from -3 up to about 7809. Otherwise they
      // are whole numbers starting at -1, such as -1, 0 and 1 for 3 levels, which gives long runs
      // of equal keys.
      t->geom[i].tilt = row.levels == 0 ? std::ldexp(static_cast<double>(rng() % 1000000), -7) - 3.0
                                        : static_cast<double>(rng() % static_cast<unsigned>(row.levels)) - 1.0;
    }
    t->axes[0].refimage = 10;
    t->axes[1].refimage = 301;
    t->refimage = 10;
    // The image numbers are noted before sorting, since afterwards the indices 10 and 301 may hold
    // other images.
    const uint32_t ref0 = t->images[10].number, ref1 = t->images[301].number;

    // The selection over (tilt, number) pairs.
    std::vector<std::pair<double, uint32_t>> want(kImages);
    for (uint32_t i = 0; i < kImages; ++i) want[i] = {t->geom[i].tilt, t->images[i].number};
    // The strict comparison takes the first of equal minima, and the swap throws the displaced
    // pair further back. Tilts 2, 2, 1 of images a, b, c become c, b, a, so a and b change places.
    // A stable sort in AnglefileSortAngle would therefore fail here.
    for (size_t i = 0; i < want.size(); ++i) {
      size_t m = i;
      for (size_t j = i + 1; j < want.size(); ++j)
        if (want[j].first < want[m].first) m = j;
      std::swap(want[i], want[m]);
    }
    AnglefileSortAngle(t.get());
    for (uint32_t i = 0; i < kImages; ++i) {
      ASSERT_EQ(t->geom[i].tilt, want[i].first) << i;
      ASSERT_EQ(t->images[i].number, want[i].second) << i;
      // numbers still has the order from before the sort. The position of an image's number there
      // is its old index, whose parity was its axis.
      ASSERT_EQ(t->geom[i].axis, (std::find(numbers.begin(), numbers.end(), want[i].second) - numbers.begin()) % 2);
    }
    EXPECT_EQ(t->images[t->axes[0].refimage].number, ref0);
    EXPECT_EQ(t->images[t->axes[1].refimage].number, ref1);
    EXPECT_EQ(t->images[t->refimage].number, ref0);

    // This sort starts from the order by tilt, so the references are carried through two sorts in
    // a row. The numbers are a permutation of 1 to 500 and must end up as index + 1.
    AnglefileSortNumber(t.get());
    for (uint32_t i = 0; i < kImages; ++i) ASSERT_EQ(t->images[i].number, i + 1);
    EXPECT_EQ(t->images[t->axes[0].refimage].number, ref0);
    EXPECT_EQ(t->images[t->axes[1].refimage].number, ref1);
    EXPECT_EQ(t->images[t->refimage].number, ref0);
  }
}

}  // namespace
