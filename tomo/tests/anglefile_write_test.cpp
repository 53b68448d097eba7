// The tilt-file writer: its exact text, its number formats, read-write round
// trips and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <sys/resource.h>

#include "anglefile_testutil.h"

namespace {

using y7::anglefile_test::ReadText;
using y7::anglefile_test::Series;
using y7::anglefile_test::TakeErrors;
using y7::anglefile_test::WriteText;

// Names neither a file nor a reference image. The reader settles on image 1 as the reference by
// itself, which is why the expected text below has a REFERENCE line that this input lacks.
constexpr char kSmallest[] = "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\nEND\n";

// The blanks after 0.000 belong to the expected text: the azimuth is left-aligned in eight columns
// with a blank in place of a plus sign. The single group has only zero angles, so no ORIENTATION
// block appears.
constexpr char kSmallestWritten[] =
    "\n TILT SERIES s\n\n (* file generated automagically by p *)\n\n (* 1 axis *)\n (* 1 image, 0 files *)\n"
    " (* coordinate reference 1 *)\n\n\n   AXIS\n\n     TILT AZIMUTH    0.000  \n\n   IMAGE 1     ORIGIN  [    0.000"
    "     0.000 ]\n\n   IMAGE 1     TILT ANGLE    0.000    ROTATION    0.000\n\n   REFERENCE IMAGE 1   \n\n\n END\n\n";

// Every block and every optional line, two axes, three groups, a file with
// offsets.
constexpr char kRich[] =
    "TILT SERIES run_7\n"
    "PARAMETER PIXEL SIZE 0.5 nm\n"
    "PARAMETER HIGH TENSION 300 kV SPHERICAL ABERRATION 2.7 mm\n"
    "  ILLUMINATION DIVERGENCE 0.05 mrad FOCUS SPREAD 4 nm\n"
    "PARAMETER PSI 10 THETA -5.5 ORIGIN [ 1 2 3 ]\n"
    "AXIS TILT AZIMUTH 85.5 TILT ELEVATION 1.5\n"
    "IMAGE 3 FILE stack.mrc[2] TILT ANGLE -60 ORIGIN [ 10 20 ] DEFOCUS 2500 nm [ 1 2 ]\n"
    "IMAGE 1 FILE stack.mrc[0] TILT ANGLE 0 ORIGIN [ 11.125 -21 ] ROTATION 1.25 DEFOCUS 2600 nm [ 0 0 ]\n"
    "  SCALE 1.01 CORRECTION 1.02 0.98 30 ASTIGMATISM 0.1 45 AMPLITUDE CONTRAST 0.07 PIXEL SIZE 0.25 nm\n"
    "ORIENTATION PHI 90 PSI 3\n"
    "IMAGE 2 FILE stack.mrc[1] TILT ANGLE 60 ORIGIN [ 12 22 ] DEFOCUS 2700 nm [ 0 0 ]\n"
    "AXIS TILT AZIMUTH -4.5 TILT OFFSET 0.25\n"
    "IMAGE 10 FILE stack.mrc[3] TILT ANGLE 2 ORIGIN [ 0 0 ] DEFOCUS 2800 nm [ 0 0 ]\n"
    "IMAGE 11 FILE stack.mrc[4] TILT ANGLE -1 ORIGIN [ 0 0 ] DEFOCUS 2900 nm [ 0 0 ]\n"
    "  REFERENCE IMAGE 11\n"
    "END\n";

// Differs from kRich in more than layout. Images are listed by number within their group, so 1
// comes before 3; HIGH TENSION comes back as a wavelength; and PARAMETER lines are regrouped into
// blocks. The 3 groups are the first axis's unnamed one, its PHI 90 one and the second axis's
// unnamed one. Of the two unnamed groups only the second axis's gets an ORIENTATION block, with
// PHI 0.000. Zero rotations are printed, whereas SCALE, CORRECTION and the like appear only for
// image 1, which sets them.
constexpr char kRichWritten[] =
    "\n TILT SERIES run_7\n\n"
    " (* file generated automagically by p *)\n\n"
    " (* 2 axes, 3 groups *)\n"
    " (* 5 images, 1 file *)\n"
    " (* coordinate reference 11, file stack.mrc *)\n"
    "\n\n   PARAMETER\n\n     PIXEL SIZE 0.5 nm\n"
    "\n\n   PARAMETER\n\n"
    "     WAVELENGTH 0.00196874877 nm\n"
    "     SPHERICAL ABERRATION 2.7 mm\n"
    "     ILLUMINATION DIVERGENCE    0.050 mrad\n"
    "     FOCUS SPREAD    4.000 nm\n"
    "\n\n   PARAMETER\n\n     PSI    10.000 \n     THETA -5.500  \n"
    "\n\n   PARAMETER\n\n     ORIGIN  [ 1.000 2.000 3.000 ]\n"
    "\n\n   AXIS\n\n     TILT AZIMUTH    85.500 \n     TILT ELEVATION  1.500  \n"
    "\n   IMAGE 1     FILE stack.mrc[0]\n   IMAGE 3     FILE stack.mrc[2]\n"
    "\n   IMAGE 1     ORIGIN  [   11.125   -21.000 ]\n   IMAGE 3     ORIGIN  [   10.000    20.000 ]\n"
    "\n   IMAGE 1     TILT ANGLE    0.000    ROTATION    1.250\n"
    "   IMAGE 3     TILT ANGLE  -60.000    ROTATION    0.000\n"
    "\n   IMAGE 1     SCALE  1.010000\n"
    "\n   IMAGE 1     CORRECTION  1.020000  0.980000    30.000\n"
    "\n   IMAGE 1     DEFOCUS  2600 nm   [    0.000     0.000 ]\n"
    "   IMAGE 3     DEFOCUS  2500 nm   [    1.000     2.000 ]\n"
    "\n   IMAGE 1     ASTIGMATISM  0.100000    45.000\n"
    "\n   IMAGE 1     AMPLITUDE CONTRAST    0.070\n"
    "\n   IMAGE 1     PIXEL SIZE 0.25 nm\n"
    "\n\n   ORIENTATION\n\n     PSI    3.000  \n     PHI    90.000 \n"
    "\n   IMAGE 2     FILE stack.mrc[1]\n"
    "\n   IMAGE 2     ORIGIN  [   12.000    22.000 ]\n"
    "\n   IMAGE 2     TILT ANGLE   60.000    ROTATION    0.000\n"
    "\n   IMAGE 2     DEFOCUS  2700 nm   [    0.000     0.000 ]\n"
    "\n\n   AXIS\n\n     TILT AZIMUTH   -4.500  \n     TILT OFFSET     0.250  \n"
    "\n\n   ORIENTATION\n\n     PHI    0.000  \n"
    "\n   IMAGE 10    FILE stack.mrc[3]\n   IMAGE 11    FILE stack.mrc[4]\n"
    "\n   IMAGE 10    ORIGIN  [    0.000     0.000 ]\n   IMAGE 11    ORIGIN  [    0.000     0.000 ]\n"
    "\n   IMAGE 10    TILT ANGLE    2.000    ROTATION    0.000\n"
    "   IMAGE 11    TILT ANGLE   -1.000    ROTATION    0.000\n"
    "\n   IMAGE 10    DEFOCUS  2800 nm   [    0.000     0.000 ]\n"
    "   IMAGE 11    DEFOCUS  2900 nm   [    0.000     0.000 ]\n"
    "\n   REFERENCE IMAGE 11  \n"
    "\n\n END\n\n";

// Holds each test to an empty error stack at its end. A test that expects entries must take them
// itself, and a write that fails in MissingSeries or FullDevice has to report through its returned
// status alone, since any entry it left would fail TearDown.
class AnglefileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    // Drops entries left from before this test, so that TearDown judges only what the test itself
    // caused.
    TakeErrors();
  }
  void TearDown() override { EXPECT_TRUE(TakeErrors().empty()); }
};

TEST_F(AnglefileWriter, SmallestSeries) {
  Series t = ReadText(kSmallest);
  ASSERT_TRUE(t);
  EXPECT_EQ(WriteText(t.get()), kSmallestWritten);
  // The written text must be valid input too, and since it is already in the writer's form, a
  // second write has to reproduce it byte for byte.
  Series back = ReadText(kSmallestWritten);
  ASSERT_TRUE(back);
  EXPECT_EQ(WriteText(back.get()), kSmallestWritten);
}

TEST_F(AnglefileWriter, RichSeries) {
  Series t = ReadText(kRich);
  ASSERT_TRUE(t);
  EXPECT_EQ(WriteText(t.get()), kRichWritten);
}

// Compares field by field with exact equality, which suits only series whose values survive the
// writer's rounding, such as the three-decimal angles of kRich. RandomTiltFile's values would not,
// so that test compares texts instead. Both pointers must be non-null.
void ExpectSameSeries(const Anglefile *a, const Anglefile *b) {
  // Compares the pool only up to its first null character; the file names are looked up by their
  // own offsets further down.
  EXPECT_STREQ(a->pool, b->pool);
  EXPECT_EQ(a->refimage, b->refimage);
  EXPECT_EQ(a->psi, b->psi);
  EXPECT_EQ(a->theta, b->theta);
  EXPECT_EQ(a->phi, b->phi);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->origin[i], b->origin[i]);
  EXPECT_EQ(a->pixelsize, b->pixelsize);
  // Rounding to ten significant digits shifts a value by at most 5e-10 of itself, so a relative
  // tolerance of 1e-9 is enough.
  EXPECT_NEAR(a->wavelength, b->wavelength, 1e-9 * a->wavelength);  // ten digits
  EXPECT_EQ(a->cs, b->cs);
  EXPECT_EQ(a->divergence, b->divergence);
  EXPECT_EQ(a->focusspread, b->focusspread);
  // The counts use ASSERT because the loops below index both series by a's counts. A mismatch
  // leaves this helper only, not the test that called it.
  ASSERT_EQ(a->nimages, b->nimages);
  ASSERT_EQ(a->naxes, b->naxes);
  ASSERT_EQ(a->norients, b->norients);
  ASSERT_EQ(a->nfiles, b->nfiles);
  for (uint64_t i = 0; i < a->nimages; ++i) {
    SCOPED_TRACE(i);
    const AnglefileImage &x = a->images[i], &y = b->images[i];
    EXPECT_EQ(x.number, y.number);
    EXPECT_EQ(x.file, y.file);
    EXPECT_EQ(x.offset, y.offset);
    EXPECT_EQ(x.pixelsize, y.pixelsize);
    EXPECT_EQ(x.defocus, y.defocus);
    EXPECT_EQ(x.defocuspoint[0], y.defocuspoint[0]);
    EXPECT_EQ(x.defocuspoint[1], y.defocuspoint[1]);
    EXPECT_EQ(x.astigmatism, y.astigmatism);
    EXPECT_EQ(x.astigangle, y.astigangle);
    EXPECT_EQ(x.ampcontrast, y.ampcontrast);
    const AnglefileGeom &g = a->geom[i], &h = b->geom[i];
    EXPECT_EQ(g.axis, h.axis);
    EXPECT_EQ(g.orient, h.orient);
    EXPECT_EQ(g.origin[0], h.origin[0]);
    EXPECT_EQ(g.origin[1], h.origin[1]);
    EXPECT_EQ(g.tilt, h.tilt);
    EXPECT_EQ(g.rotation, h.rotation);
    EXPECT_EQ(g.corrangle, h.corrangle);
    EXPECT_EQ(g.corrfactor[0], h.corrfactor[0]);
    EXPECT_EQ(g.corrfactor[1], h.corrfactor[1]);
    EXPECT_EQ(g.scale, h.scale);
  }
  for (uint64_t i = 0; i < a->naxes; ++i) {
    EXPECT_EQ(a->axes[i].refimage, b->axes[i].refimage);
    EXPECT_EQ(a->axes[i].azimuth, b->axes[i].azimuth);
    EXPECT_EQ(a->axes[i].elevation, b->axes[i].elevation);
    EXPECT_EQ(a->axes[i].offset, b->axes[i].offset);
  }
  for (uint64_t i = 0; i < a->norients; ++i) {
    EXPECT_EQ(a->orients[i].axis, b->orients[i].axis);
    EXPECT_EQ(a->orients[i].psi, b->orients[i].psi);
    EXPECT_EQ(a->orients[i].theta, b->orients[i].theta);
    EXPECT_EQ(a->orients[i].phi, b->orients[i].phi);
  }
  for (uint64_t i = 0; i < a->nfiles; ++i) {
    // A file's name is an offset into its own series' pool, so the strings are compared and not
    // the offsets.
    EXPECT_STREQ(a->pool + a->files[i].name, b->pool + b->files[i].name);
    EXPECT_EQ(a->files[i].kind, b->files[i].kind);
  }
}

TEST_F(AnglefileWriter, ReadWriteReadKeepsTheSeries) {
  for (const char *text : {kSmallest, kRich}) {
    Series first = ReadText(text);
    ASSERT_TRUE(first);
    // The text is kept for two uses: it is the input of the second read, and it is what the second
    // series must write again.
    const std::string written = WriteText(first.get());
    Series second = ReadText(written);
    ASSERT_TRUE(second) << written;
    ExpectSameSeries(first.get(), second.get());
    EXPECT_EQ(WriteText(second.get()), written);
  }
}

// A series built in memory: files without offsets, two axes that have only
// their first group, and a series without a reference image.
TEST_F(AnglefileWriter, BuiltSeries) {
  // Created with all counts zero; axes, groups, files and images are then appended one at a time,
  // each call storing the new index in i. The numeric fields are filled in by hand, while the
  // refimage fields stay as created, which the writer takes as no reference.
  Series t(AnglefileCreate("s", 0, 0, 0, 0, nullptr));
  uint64_t i = 0;
  for (uint64_t a = 0; a < 2; ++a) {
    ASSERT_EQ(AnglefileNewAxis(t.get(), &i), 0u);
    t->axes[a].azimuth = t->axes[a].elevation = t->axes[a].offset = 0;
    ASSERT_EQ(AnglefileNewOrient(t.get(), a, &i), 0u);
    t->orients[a].psi = t->orients[a].theta = t->orients[a].phi = 0;
  }
  ASSERT_EQ(AnglefileNewFile(t.get(), "stack", &i), 0u);
  // With kind 3 the image's offset is written in brackets, so image 7 with offset 12 gives
  // "stack[12]".
  t->files[0].kind = 3;
  for (uint64_t a = 0; a < 2; ++a) {
    ASSERT_EQ(AnglefileNewImage(t.get(), a, a, 0, &i), 0u);
    t->images[i].number = static_cast<uint32_t>(7 + a);
    // Images 7 and 8 get offsets 12 and 13, one image on each axis.
    t->images[i].offset = static_cast<int64_t>(12 + a);
    t->geom[i].tilt = t->geom[i].rotation = t->geom[i].origin[0] = t->geom[i].origin[1] = 0;
  }
  t->psi = t->theta = t->phi = t->origin[0] = t->origin[1] = t->origin[2] = 0;
  const std::string text = WriteText(t.get());
  EXPECT_NE(text.find(" (* 2 axes, 2 groups *)\n (* 2 images, 1 file *)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n   IMAGE 7     FILE stack[12]\n"), std::string::npos) << text;
  // No reference image: no reference comment and no REFERENCE line.
  EXPECT_EQ(text.find("coordinate reference"), std::string::npos) << text;
  EXPECT_EQ(text.find("REFERENCE"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n   ORIENTATION\n\n     PHI    0.000  \n"), std::string::npos) << text;

  // With kind 2 the writer leaves the offset out, although the images still hold 12 and 13: image
  // 8 is now written as plain "FILE stack".
  t->files[0].kind = 2;
  // A refimage is an index into images, not an image number: index 0 is the image numbered 7,
  // hence "coordinate reference 7" in the text.
  t->axes[0].refimage = 0;
  t->refimage = 0;
  const std::string with_ref = WriteText(t.get());
  EXPECT_NE(with_ref.find(" (* coordinate reference 7, file stack *)\n"), std::string::npos) << with_ref;
  EXPECT_NE(with_ref.find("\n   IMAGE 8     FILE stack\n"), std::string::npos) << with_ref;
  Series back = ReadText(with_ref);
  ASSERT_TRUE(back) << with_ref;
  EXPECT_EQ(back->naxes, 2u);
  EXPECT_EQ(back->norients, 2u);
  // The 13 set above never reached the text, and a file named without brackets reads back with
  // INT64_MAX as its offset.
  EXPECT_EQ(back->images[1].offset, INT64_MAX);
  // Only the first axis was given a reference image; 0xffffffff marks an axis without one, and
  // reading must not invent one for it.
  EXPECT_EQ(back->axes[1].refimage, 0xffffffffu);
}

// A random tilt file whose values often lie near the rounding limits of the
// writer's formats (0.0005 at three digits, 0.0000005 at six), of both signs.
std::string RandomTiltFile(std::mt19937_64 &rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  auto real = [&]() {
    static const double kNear[] = {0.0, -0.0, 0.0004, -0.0004, 0.0005, -0.0005, 0.0006, -0.00049999, 0.000501, -1e-9};
    // Half the draws come from the table, three in ten from a narrow band around zero and two in
    // ten from the full angle range, so small values that may print as zero dominate.
    const int k = pick(rng);
    if (k < 5) return kNear[pick(rng)];
    if (k < 8) return std::uniform_real_distribution<double>(-0.002, 0.002)(rng);
    return std::uniform_real_distribution<double>(-90, 90)(rng);
  };
  // Never returns zero or a negative value, as it feeds fields such as SCALE where zero is
  // invalid. It may still return values like 4e-7, which print as zero at six decimals and so test
  // whether the writer leaves them out.
  auto positive = [&]() {
    static const double kNear[] = {4e-7, 5e-7, 6e-7, 4.9999e-7, 5.01e-7, 1e-12, 1.0, 0.0004, 0.0005, 2.5};
    return pick(rng) < 6 ? kNear[pick(rng)] : std::uniform_real_distribution<double>(1e-9, 3)(rng);
  };
  auto num = [](double v) {
    char buf[64];
    // Seventeen significant digits reproduce a double exactly, so a value just below a rounding
    // limit is not moved across it by the text.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  // Half the files carry these parameters. DEFOCUS, AMPLITUDE CONTRAST and ASTIGMATISM are added
  // to images only in such files.
  const bool em = pick(rng) < 5;
  std::string text = "TILT SERIES r\n";
  text += "PARAMETER PSI " + num(real()) + " THETA " + num(real()) + " PHI " + num(real()) + "\n";
  text += "PARAMETER ORIGIN [ " + num(real()) + " " + num(real()) + " " + num(real()) + " ]\n";
  if (em) {
    text += "PARAMETER PIXEL SIZE 0.5 nm WAVELENGTH 0.002 nm SPHERICAL ABERRATION 2 mm\n";
    text += "PARAMETER ILLUMINATION DIVERGENCE " + num(positive()) + " mrad FOCUS SPREAD " + num(positive()) + " nm\n";
  }
  const int axes = 1 + pick(rng) % 2;
  // Runs on across groups and axes, so that no image is named twice in one file.
  int number = 1;
  for (int a = 0; a < axes; ++a) {
    text += "AXIS TILT AZIMUTH " + num(real()) + " TILT ELEVATION " + num(real()) + " TILT OFFSET " + num(real()) + "\n";
    const int groups = 1 + pick(rng) % 2;
    for (int g = 0; g < groups; ++g) {
      // A second group can only be opened by an ORIENTATION line, so it always gets one. The first
      // group gets one in three cases out of ten and is otherwise left to the reader to create.
      if (g > 0 || pick(rng) < 3) {
        text += "ORIENTATION PSI " + num(real()) + " THETA " + num(real()) + " PHI " + num(real()) + "\n";
      }
      const int images = 1 + pick(rng) % 4;
      for (int i = 0; i < images; ++i) {
        text += "IMAGE " + std::to_string(number++) + " TILT ANGLE " + num(real()) + " ROTATION " + num(real()) +
                " ORIGIN [ " + num(real()) + " " + num(real()) + " ]";
        if (pick(rng) < 5) text += " SCALE " + num(positive());
        if (pick(rng) < 5) text += " CORRECTION " + num(positive()) + " " + num(positive()) + " " + num(real());
        if (em) {
          text += " DEFOCUS " + num(real()) + " nm [ " + num(real()) + " " + num(real()) + " ]";
          if (pick(rng) < 5) text += " AMPLITUDE CONTRAST " + num(real());
          if (pick(rng) < 5) text += " ASTIGMATISM " + num(positive()) + " " + num(real());
        }
        text += "\n";
      }
    }
  }
  return text + "END\n";
}

// Writing what was read is a fixed point after one pass: a value that prints
// as zero is left out like a zero, and nothing written reads back as an
// invalid value.
TEST_F(AnglefileWriter, OnePassIsAFixedPoint) {
  // The fixed seed repeats the same files in every run of one build. The standard leaves the
  // distributions' algorithms to the library, so another library may produce other files; a
  // failure is best reproduced from the traced text.
  std::mt19937_64 rng(20261216);
  for (int n = 0; n < 150; ++n) {
    const std::string text = RandomTiltFile(rng);
    SCOPED_TRACE(text);
    Series first = ReadText(text);
    // Taken before the assertion so that a failed read can show its last message.
    const auto errors = TakeErrors();
    ASSERT_TRUE(first) << (errors.empty() ? "" : errors.back().message);
    const std::string once = WriteText(first.get());
    Series second = ReadText(once);
    ASSERT_TRUE(second) << once;
    const std::string twice = WriteText(second.get());
    // The comparison starts from the first written text, not from the random input, because the
    // first write rounds: 0.0004 becomes 0.000 and only then stays unchanged.
    ASSERT_EQ(twice, once);
  }
}

// Many images spread over axes and orientation groups, named in shuffled
// order, some named again in later blocks, with files shared between them:
// every image keeps its axis, group, file and values, and the writer lists
// each axis's groups in their order with the images by number.
TEST_F(AnglefileWriter, ManyImagesAcrossAxesAndGroups) {
  std::mt19937 rng(3);
  constexpr int kAxes = 3, kGroupsPerAxis = 3, kImages = 600;
  std::vector<int> numbers(kImages);
  // Numbers run from 1000 to 5193 in steps of 7, so an image number can never pass for an index.
  for (int i = 0; i < kImages; ++i) numbers[i] = 1000 + 7 * i;
  std::shuffle(numbers.begin(), numbers.end(), rng);
  // Image k of the shuffled list goes to axis k % kAxes, group (k / kAxes) % kGroupsPerAxis.
  std::map<int, std::pair<int, int>> place;
  std::map<int, std::string> file;
  std::string text = "TILT SERIES many\n";
  for (int a = 0; a < kAxes; ++a) {
    text += "AXIS TILT AZIMUTH " + std::to_string(10 * a) + "\n";
    for (int g = 0; g < kGroupsPerAxis; ++g) {
      // PHI is nonzero and different for every group, which lets the check below recognise a group
      // by its angle: axis 2, group 1 has 21 + 1 = 22.
      text += "ORIENTATION PHI " + std::to_string(a * 10 + g + 1) + "\n";
      for (int k = 0; k < kImages; ++k) {
        // For k = 5 this gives axis 5 % 3 = 2 and group (5 / 3) % 3 = 1. Each group receives 66 or
        // 67 of the 600 images.
        if (k % kAxes != a || (k / kAxes) % kGroupsPerAxis != g) continue;
        const int n = numbers[k];
        place[n] = {a, g};
        // The remainder by 37 spreads 37 names over all groups, so the reader must recognise a
        // repeated name to end with the 37 files asserted below.
        file[n] = "f" + std::to_string(k % 37) + ".mrc";
        text += "IMAGE " + std::to_string(n) + " FILE " + file[n] + " TILT ANGLE " + std::to_string(k % 120 - 60) +
                " ORIGIN [ 1 2 ]\n";
      }
      // The group's images again, with a value each.
      for (int k = kImages - 1; k >= 0; --k) {
        if (k % kAxes != a || (k / kAxes) % kGroupsPerAxis != g) continue;
        // Gives only the rotation, in reverse order. It has to be merged into the existing image:
        // a second entry would raise nimages above 600, and a reset would lose the file.
        text += "IMAGE " + std::to_string(numbers[k]) + " ROTATION " + std::to_string(k % 7) + "\n";
      }
    }
  }
  text += "END\n";
  Series t = ReadText(text);
  ASSERT_TRUE(t) << (TakeErrors().empty() ? "" : "read failed");
  ASSERT_EQ(t->nimages, static_cast<uint64_t>(kImages));
  ASSERT_EQ(t->nfiles, 37u);
  for (uint64_t i = 0; i < t->nimages; ++i) {
    const int n = static_cast<int>(t->images[i].number);
    const uint64_t orient = t->geom[i].orient;
    EXPECT_EQ(t->geom[i].axis, static_cast<uint32_t>(place[n].first)) << n;
    EXPECT_EQ(t->orients[orient].phi, place[n].first * 10 + place[n].second + 1) << n;
    EXPECT_EQ(std::string(t->pool + t->files[t->images[i].file].name), file[n]) << n;
    const int k = static_cast<int>(std::find(numbers.begin(), numbers.end(), n) - numbers.begin());
    EXPECT_EQ(t->geom[i].rotation, k % 7) << n;
  }
  const std::string once = WriteText(t.get());
  // Image numbers of the "TILT ANGLE" lines, in the order written.
  std::vector<int> written;
  // The search text is nine characters long, so at + 9 is where the number starts. The three
  // leading blanks keep "REFERENCE IMAGE" from matching.
  for (size_t at = 0; (at = once.find("   IMAGE ", at)) != std::string::npos; at += 9) {
    const size_t end = once.find('\n', at);
    // An image has several lines, one for each kind of value, but just one with TILT ANGLE, so
    // each image is counted once.
    if (once.substr(at, end - at).find("TILT ANGLE") != std::string::npos) written.push_back(std::stoi(once.substr(at + 9)));
  }
  std::vector<int> want;
  for (int a = 0; a < kAxes; ++a) {
    for (int g = 0; g < kGroupsPerAxis; ++g) {
      std::vector<int> group;
      for (const auto &[n, where] : place)
        if (where == std::make_pair(a, g)) group.push_back(n);
      want.insert(want.end(), group.begin(), group.end());  // the map keeps them by number
    }
  }
  EXPECT_EQ(written, want);
  Series back = ReadText(once);
  ASSERT_TRUE(back);
  EXPECT_EQ(WriteText(back.get()), once);
}

// v as the writer shows it with three decimals: as printf does in the C
// locale, except that a value that prints as zero is a zero ("0.000", never
// "-0.000"), which is what it reads back as.
double AsShown(double v) {
  // The largest double has 309 digits before the point; with sign, point, three decimals and the
  // terminator that makes 315 characters.
  char text[400];
  std::snprintf(text, sizeof text, "%.3f", v);
  // Text without a nonzero digit is a printed zero: -0.0004 gives "-0.000" and so returns 0.0.
  // Other values are returned unrounded, for the caller to format.
  return std::strpbrk(text, "123456789") ? v : 0.0;
}

// The formats round as printf does in the C locale.
TEST_F(AnglefileWriter, NumberFormats) {
  struct Case {
    double value;
  };
  // Besides signed zeros and near-zero values, 99.99951 carries over to 100.000, and 123456.7894
  // needs ten characters in a field of eight, which must widen rather than cut.
  const double values[] = {0.0, -0.0, 0.0005, -0.0004, 1.0005, 2.5e-4, 123456.7894, -1e-7, 99.99951, 1e-30};
  for (double v : values) {
    SCOPED_TRACE(v);
    Series t = ReadText(kSmallest);
    ASSERT_TRUE(t);
    t->geom[0].tilt = v;
    t->geom[0].origin[0] = v;
    // The small addend keeps the scale above zero even when v is zero.
    t->geom[0].scale = std::fabs(v) + 1e-9;
    t->images[0].pixelsize = std::fabs(v) * 1e-9 + 1e-20;
    // The opposite sign lets each value test both roundings towards zero in a single line.
    t->geom[0].rotation = -v;
    t->axes[0].azimuth = v;
    const std::string text = WriteText(t.get());
    EXPECT_EQ(text.find("-0.000"), std::string::npos) << text;
    char line[200];
    std::snprintf(line, sizeof line, "   IMAGE 1     TILT ANGLE %8.3f    ROTATION %8.3f\n", AsShown(v), AsShown(-v));
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    std::snprintf(line, sizeof line, "   IMAGE 1     ORIGIN  [% 9.3f % 9.3f ]\n", AsShown(v), 0.0);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // A scale that prints as zero would read back as an invalid value: it is
    // left out like an absent one.
    std::snprintf(line, sizeof line, "   IMAGE 1     SCALE  %8.6f\n", std::fabs(v) + 1e-9);
    // Half a unit of the sixth decimal is 5e-7. For v = -1e-7 the scale is 1.01e-7 and the line
    // must be missing; for v = 0.0005 it reads 0.000500.
    if (std::fabs(v) + 1e-9 >= 5e-7) {
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    } else {
      EXPECT_EQ(text.find("SCALE"), std::string::npos) << text;
    }
    // Repeats the arithmetic used to set the field, so both sides round alike. The %g form turns
    // to an exponent for tiny values: v = 0 prints 1e-11, not zero, so this line is always
    // present.
    std::snprintf(line, sizeof line, "   IMAGE 1     PIXEL SIZE %-.10g nm\n", (std::fabs(v) * 1e-9 + 1e-20) * 1e9);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    std::snprintf(line, sizeof line, "     TILT AZIMUTH   %- 8.3f\n", AsShown(v));
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// Read and written under a locale with a decimal comma. The test machines
// have de_DE.UTF-8 (./build.sh test generates it); without it the test
// would prove nothing, so its absence is a failure.
TEST_F(AnglefileWriter, OutputDoesNotDependOnTheLocale) {
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "the locale de_DE.UTF-8 is not installed";
  // Copied into a string because a later setlocale may overwrite what localeconv returned.
  const std::string point = std::localeconv()->decimal_point;
  Series t = ReadText(kRich);
  // A failed read yields an empty text instead of an assertion here, since leaving early would
  // skip the reset below and run later tests with a decimal comma.
  const std::string text = t ? WriteText(t.get()) : "";
  // Restored before any expectation, as the locale applies to the whole process.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(point, ",");
  EXPECT_EQ(text, kRichWritten);
}

TEST_F(AnglefileWriter, MissingSeries) {
  uint32_t status = 0;
  EXPECT_EQ(WriteText(nullptr, &status), "");
  EXPECT_EQ(status, 0x108u);
  // Value-initialised, so its pool is null; that is refused with the same status as a null series,
  // and nothing is written.
  Anglefile no_pool{};
  EXPECT_EQ(WriteText(&no_pool, &status), "");
  EXPECT_EQ(status, 0x108u);
}

// A full disk is a failure, not a success.
TEST_F(AnglefileWriter, FullDevice) {
  Series t = ReadText(kRich);
  ASSERT_TRUE(t);
  FILE *f = std::fopen("/dev/full", "w");
  if (!f) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails for lack of space, but stdio can hold a short text in its
  // buffer until a flush. The status must therefore already cover the flush, as the fclose after
  // it is not checked.
  EXPECT_EQ(AnglefileWrite(t.get(), f), 0x10du);
  std::fclose(f);
}

#if !defined(__SANITIZE_ADDRESS__)
// Ends the process with status 0 when writing t, with the address space
// limited to a few megabytes beyond what is mapped now (far less than the
// text needs), reports exhausted memory.
[[noreturn]] void WriteUnderMemoryLimit(const Anglefile *t) {
  // Both files are opened before the limit is set, so opening them cannot be what runs out of
  // memory.
  FILE *sink = std::fopen("/dev/null", "w");
  unsigned long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (!sink || !statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
  // The first number in statm is the mapped size in pages, taken here as 4096 bytes each. With
  // 10000 pages the limit is 40960000 + 8388608 = 49348608 bytes.
  const rlim_t limit = pages * 4096ul + (8ul << 20);
  const rlimit r{limit, limit};
  if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
  // Exit codes 3 and 4 stand for a failed setup and 1 for a wrong status, so only a write that
  // returns 0x109 passes. _Exit skips destructors and exit handlers, which might need memory.
  std::_Exit(AnglefileWrite(t, sink) == 0x109u ? 0 : 1);
}
#endif

// Memory running out while the text is put together is reported as a
// failure, never a crash.
TEST_F(AnglefileWriter, OutOfMemoryIsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#else
  // The ORIGIN and TILT ANGLE lines take roughly 100 bytes per image, about 20 MB in all, well
  // beyond the 8 MB of headroom.
  constexpr uint64_t kImages = 200000;
  Series t(AnglefileCreate("s", kImages, 1, 1, 0, nullptr));
  ASSERT_TRUE(t);
  t->axes[0] = AnglefileAxis{0, 0xffffffffu, 0, 0, 0};
  t->orients[0] = AnglefileOrient{0, 0xffffffffu, 0, 0, 0};
  for (uint64_t i = 0; i < kImages; ++i) {
    t->images[i].number = static_cast<uint32_t>(i + 1);
    t->geom[i] = AnglefileGeom{0, 0, {0, 0}, 0, 0, 0, {0, 0}, 0};
  }
  t->refimage = t->axes[0].refimage = 0;
  t->psi = t->theta = t->phi = t->origin[0] = t->origin[1] = t->origin[2] = 0;
  // The statement runs in a child process, so neither the lowered limit nor _Exit affects the
  // remaining tests. The series is built beforehand and thus counts as already mapped.
  EXPECT_EXIT(WriteUnderMemoryLimit(t.get()),
              ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
