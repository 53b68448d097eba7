// The reader frame (section entry, error texts, the rotation reader) and the
// correlation, contrast-transfer, electron-optics and image-I/O readers.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "reciperead_frame.h"
#include "reciperead_testutil.h"

namespace {

using namespace y7::test;

// Runs the section readers on small recipe texts and checks the status, the filled record, the
// queued errors and the section the recipe is left in. A fault in a parameter is queued with its
// own code while the reader returns the general E_RECIPEREAD_ERROR; a required section that is
// missing returns E_RECIPE_UNSEC itself. TakeErrors also empties the queue, so each check sees
// only what was queued since the last one. The image-I/O tests change an option word shared by the
// whole process, which their fixture saves and restores.
TEST_F(ReaderTest, ErrorTexts) {
  struct Row {
    const char *path, *name;
    uint32_t code;
    const char *message;
  };
  const Row rows[] = {
      {"a.ctf", "pixel", E_RECIPE_UNDEF, "undefined parameter, pixel, section a.ctf"},
      {"", "pixel", E_RECIPEREAD_VAL, "invalid value, pixel"},
      {"w", "", E_RECIPEREAD_SEC, "invalid section, w"},
      {nullptr, nullptr, E_RECIPEREAD_PAR, "invalid parameter"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(RecipeReadError(row.path, row.name, row.code), row.code);
    EXPECT_EQ(TakeErrors(), Entries{Entry(row.code, row.message)});
  }
  // Code 0 means no error: it is passed through and nothing is queued.
  EXPECT_EQ(RecipeReadError("a", "x", 0), 0u);
  EXPECT_EQ(TakeErrors(), Entries{});

  struct Conflict {
    const char *path, *name, *other, *message;
  };
  // In a conflict text the path follows without the word "section". An empty other name drops the
  // "with" part, and an empty first name drops everything after the bare message, even the path.
  const Conflict conflicts[] = {
      {"ctf", "za", "ca", "parameter conflict, za with ca, ctf"},
      {"", "za", "ca", "parameter conflict, za with ca"},
      {"p", "radius", "", "parameter conflict, radius, p"},
      {"p", "", "filter", "parameter conflict"},
  };
  for (const Conflict &c : conflicts) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RecipeReadErrorConflict(c.path, c.name, c.other), static_cast<uint32_t>(E_RECIPEREAD_CONFL));
    EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPEREAD_CONFL, c.message)});
  }
}

// A reader that reads a subsection through a second frame still names its own
// section afterwards (entering the subsection reallocates the set's path).
TEST_F(ReaderTest, NestedFrameKeepsItsPath) {
  Recipe *r = Parse("outer { inner { x: 1 } }\n");
  y7::recon::ReaderFrame outer(r, "outer", true);
  ASSERT_EQ(outer.status(), 0u);
  {
    // The inner frame lives only in this block, so it is gone before the outer one reports its
    // error and finishes.
    y7::recon::ReaderFrame inner(r, "inner", true);
    ASSERT_EQ(inner.status(), 0u);
    // The name given is relative to the current section, but the path is the full one.
    EXPECT_STREQ(inner.path(), "outer.inner");
  }
  // Error only queues the entry; the failure shows up later as the return value of Finish, which
  // also leads back to the top level.
  outer.Error("x", E_RECIPEREAD_VAL);
  EXPECT_STREQ(outer.path(), "outer");
  EXPECT_EQ(outer.Finish(), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPEREAD_VAL, "invalid value, x, section outer")});
  EXPECT_EQ(Cursor(), "");
}

TEST_F(ReaderTest, SectionEntry) {
  Recipe *r = Parse("a { b { x: 1 } }\n");
  // A non-null start value, never dereferenced, proves that the call itself sets path to null when
  // it enters nothing.
  char *path = reinterpret_cast<char *>(1);
  // Optional and missing: no entry, the cursor stays.
  EXPECT_EQ(RecipeReadPush(r, "none", &path, false), 0u);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(Cursor(), "");
  // Required and missing at the top level: its own name appended.
  EXPECT_EQ(RecipeReadPush(r, "none", &path, true), static_cast<uint32_t>(E_RECIPE_UNSEC));
  // At the top level the text also names a section the file does have, which helps to spot a
  // misspelled name.
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPE_UNSEC, "undefined section, none (the file has a section a, which no program reads)")});
  ASSERT_EQ(RecipeReadPush(r, "a", &path, true), 0u);
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "a");
  // Inside a section the full name of the missing one is appended.
  EXPECT_EQ(RecipeReadPush(r, "none", &path, true), static_cast<uint32_t>(E_RECIPE_UNSEC));
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPE_UNSEC, "undefined section, a.none")});
  EXPECT_EQ(Cursor(), "a");
  // Entry is relative to the current section "a", so the plain name "b" is enough and the path
  // becomes "a.b".
  ASSERT_EQ(RecipeReadPush(r, "b", &path, true), 0u);
  EXPECT_STREQ(path, "a.b");
}

// The mode is both input and output: 0 lets the number of angles decide, 2 demands a single angle
// and 3 demands three. RecipeReadRot returns the specific code directly and queues nothing.
TEST_F(ReaderTest, Rotation) {
  Recipe *r = Parse("one: 30\nthree: {10, 20, 30}\ntwo: {1, 2}\nm: {{1, 2}, {3, 4}}\nflag: true\n");
  struct Row {
    const char *name;
    uint64_t mode;
    uint32_t status;
    uint64_t mode_after;
  };
  // With mode 0 a single number sets the mode to 2 and three numbers set it to 3; two numbers fit
  // neither and are a length error. On failure the mode keeps the value passed in, as "three" with
  // mode 2 shows.
  const Row rows[] = {
      {"one", 0, 0, 2},
      {"three", 0, 0, 3},
      {"one", 2, 0, 2},
      {"three", 3, 0, 3},
      {"three", 2, E_RECIPE_LEN, 2},
      {"one", 3, E_RECIPE_LEN, 3},
      {"one", 1, E_RECIPE_DIM, 1},
      {"two", 0, E_RECIPE_LEN, 0},
      {"m", 0, E_RECIPE_DIM, 0},
      {"flag", 0, E_RECIPE_DAT, 0},
      {"none", 0, E_RECIPE_UNDEF, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(row.mode));
    // The values -1 are only a start state; on success the angles arrive in radians.
    double rad[3] = {-1, -1, -1};
    uint64_t mode = row.mode;
    EXPECT_EQ(RecipeReadRot(r, row.name, rad, &mode), row.status);
    EXPECT_EQ(mode, row.mode_after);
    // Mode 2 delivers its angle in the first element, so 30 degrees are found at rad[0].
    if (row.status == 0 && mode == 2) {
      EXPECT_EQ(rad[0], 30 * kDeg);
    }
    if (row.status == 0 && mode == 3) {
      EXPECT_EQ(rad[0], 10 * kDeg);
      EXPECT_EQ(rad[2], 30 * kDeg);
    }
  }
  double rad[3];
  // Without a mode pointer the call cannot report how many angles it read, and it fails. The check
  // after it also covers the loop above, which never empties the queue.
  EXPECT_EQ(RecipeReadRot(r, "one", rad, nullptr), static_cast<uint32_t>(E_RECIPE));
  EXPECT_EQ(TakeErrors(), Entries{});  // nothing pushed
}

TEST_F(ReaderTest, Correlation) {
  Recipe *r = Parse("mode: \"dbl\"\nc1 { }\nc2 { mode: \"pcf\" }\nc3 { mode: \"XCF\" }\nc4 { mode: 1 }\n");
  // Starting from 99 and "x" shows that a missing optional section still resets the record.
  RecipeCCFParam p{99, "x"};
  EXPECT_EQ(RecipeCCF(r, "none", &p), 0u);
  EXPECT_EQ(p.code, 0u);
  EXPECT_EQ(p.name, nullptr);
  // An existing section without "mode" gets the default "xcf", unlike a missing section, which
  // gives code 0 and no name.
  ASSERT_EQ(RecipeCCF(r, "c1", &p), 0u);
  EXPECT_EQ(p.code, 1u);
  EXPECT_STREQ(p.name, "xcf");
  ASSERT_EQ(RecipeCCF(r, "c2", &p), 0u);
  EXPECT_EQ(p.code, 3u);
  EXPECT_STREQ(p.name, "pcf");
  // A null section name reads where the cursor stands, here the top level with its mode "dbl".
  ASSERT_EQ(RecipeCCF(r, nullptr, &p), 0u);  // the current section
  EXPECT_EQ(p.code, 4u);
  // The keywords are case-sensitive, so "XCF" is refused, and the code is set to 0 instead of
  // keeping the 4 from the call before.
  EXPECT_EQ(RecipeCCF(r, "c3", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(p.code, 0u);
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPEREAD_VAL, "invalid value (one of \"xcf\", \"mcf\", \"pcf\" or \"dbl\"), mode, section c3, line 4")});
  // A number where a text is wanted is a type error, with a text different from that of a wrong
  // keyword.
  EXPECT_EQ(RecipeCCF(r, "c4", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPE_DAT, "invalid data type (wanted: a text in double quotes), mode, section c4, line 5")});
  EXPECT_EQ(Cursor(), "");
}

struct CtfCase {
  const char *body;
  uint32_t status;
  // Left as {} in the failing cases, since a failed read must give a record of zeros.
  RecipeCtfParam out;
  // Expected in the order in which they are queued.
  Entries errors;
};

TEST_F(ReaderTest, ContrastTransfer) {
  // Pixel and defocus are scaled by 1e-9, so 2000 becomes 2000e-9. A pair za replaces defocus and
  // ca: {2000, 2200} gives the mean 2100 as defocus and 200 / 2100 as ca. When za is refused
  // because ca is present, no defocus remains, so that case reports a second error. A wrong length
  // of za, by contrast, is reported alone when defocus is given.
  const CtfCase cases[] = {
      {"pixel: 0.5 defocus: 2000 phia: 12 amplcontrast: 0.07", 0, {0.5e-9, 2000e-9, 0, 12, 0.07}, {}},
      {"pixel: 2 ca: 0.1 defocus: -500", 0, {2e-9, -500e-9, 0.1, 0, 0}, {}},
      {"pixel: 1 za: {2000, 2200}", 0, {1e-9, 2100 * 1e-9, 200.0 / 2100, 0, 0}, {}},
      {"defocus: 2000", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPE_UNDEF, "undefined parameter, pixel, section ctf")}},
      {"pixel: 0 defocus: 1", E_RECIPEREAD_ERROR, {}, {Entry(E_RECIPEREAD_VAL, "invalid value, pixel, section ctf, line 1")}},
      {"pixel: 1 ca: 0 defocus: 1", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_VAL, "invalid value, ca, section ctf, line 1")}},
      {"pixel: 1 ca: 0.2 za: {2000, 2200}", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, za with ca, ctf, line 1"),
        Entry(E_RECIPE_UNDEF, "undefined parameter, defocus, section ctf")}},
      {"pixel: 1 za: {2000, 2200} defocus: 100", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, defocus with za, ctf, line 1")}},
      {"pixel: 1", E_RECIPEREAD_ERROR, {}, {Entry(E_RECIPE_UNDEF, "undefined parameter, defocus, section ctf")}},
      // A pair with a zero mean has no ratio.
      {"pixel: 1 za: {-100.0, 100.0}", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_VAL, "invalid value, za, section ctf, line 1"),
        Entry(E_RECIPE_UNDEF, "undefined parameter, defocus, section ctf")}},
      {"pixel: 1 za: {1, 2, 3} defocus: 1", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPE_LEN, "incompatible array size (wanted: two numbers, {x, y}), za, section ctf, line 1")}},
  };
  for (const CtfCase &c : cases) {
    SCOPED_TRACE(c.body);
    Recipe *r = Parse(std::string("ctf { ") + c.body + " }\n");
    // Starting from -1 makes it visible that a failing call clears each field.
    RecipeCtfParam out{-1, -1, -1, -1, -1};
    EXPECT_EQ(RecipeCtf(r, "ctf", &out), c.status);
    // The scaled fields may differ by a few last bits; phia and amplcontrast are taken over
    // unscaled and compared exactly.
    EXPECT_DOUBLE_EQ(out.pixel, c.out.pixel);
    EXPECT_DOUBLE_EQ(out.defocus, c.out.defocus);
    EXPECT_DOUBLE_EQ(out.ca, c.out.ca);
    EXPECT_EQ(out.phia, c.out.phia);
    EXPECT_EQ(out.amplcontrast, c.out.amplcontrast);
    EXPECT_EQ(TakeErrors(), c.errors);
    EXPECT_EQ(Cursor(), "");
  }
  Recipe *r = Parse("x: 1\n");
  // No start values are needed, because only the status and the queue are checked for a missing
  // section.
  RecipeCtfParam out;
  EXPECT_EQ(RecipeCtf(r, "ctf", &out), static_cast<uint32_t>(E_RECIPE_UNSEC));
  EXPECT_EQ(TakeErrors(), Entries{Entry(E_RECIPE_UNSEC, "undefined section, ctf")});
}

struct EmCase {
  const char *body;
  uint32_t status;
  RecipeEMParam out;
  Entries errors;
};

TEST_F(ReaderTest, ElectronOptics) {
  // Expected both when neither U nor lambda is given and for U: 300000.
  const double k300 = 1.9687487695100917e-12;
  // The first row holds only an unrelated parameter and so shows the defaults. The wavelength
  // comes either from U or from lambda, and giving both is a conflict. Lambda and focusspread are
  // scaled by 1e-9, cs and divergence by 1e-3, so cs 2.7 becomes 2.7e-3. The last row shows that
  // reading goes on after the first fault and reports both.
  const EmCase cases[] = {
      {"x: 0", 0, {k300, 0.002, 0, 0}, {}},
      {"U: 300000", 0, {k300, 0.002, 0, 0}, {}},
      {"U: 200000", 0, {2.5079338853012017e-12, 0.002, 0, 0}, {}},
      {"lambda: 0.00197 cs: 2.7 divergence: 0.5 focusspread: 3", 0, {0.00197e-9, 2.7e-3, 0.5e-3, 3e-9}, {}},
      {"U: 0", E_RECIPEREAD_ERROR, {}, {Entry(E_RECIPEREAD_VAL, "invalid value, U, section top.em, line 1")}},
      {"lambda: 0.002 U: 300000", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_CONFL, "parameter conflict, U with lambda, top.em, line 1")}},
      {"lambda: -1 cs: 0", E_RECIPEREAD_ERROR, {},
       {Entry(E_RECIPEREAD_VAL, "invalid value, lambda, section top.em, line 1"),
        Entry(E_RECIPEREAD_VAL, "invalid value, cs, section top.em, line 1")}},
  };
  for (const EmCase &c : cases) {
    SCOPED_TRACE(c.body);
    Recipe *r = Parse(std::string("top { em { ") + c.body + " } }\n");
    // Entering "top" first makes "em" a relative name, while the messages must still give the full
    // path "top.em".
    ASSERT_EQ(RecipeSet(r, "top", nullptr), 0);
    RecipeEMParam out{-1, -1, -1, -1};
    EXPECT_EQ(RecipeEM(r, "em", &out), c.status);
    EXPECT_DOUBLE_EQ(out.lambda, c.out.lambda);
    EXPECT_DOUBLE_EQ(out.cs, c.out.cs);
    EXPECT_DOUBLE_EQ(out.divergence, c.out.divergence);
    EXPECT_DOUBLE_EQ(out.focusspread, c.out.focusspread);
    // 300 kV gives the default wavelength to the last bit.
    if (c.status == 0 && c.out.lambda == k300) {
      EXPECT_EQ(out.lambda, k300);
    }
    EXPECT_EQ(TakeErrors(), c.errors);
    // The reader must return to the section it was called in, which is not the top level here.
    EXPECT_EQ(Cursor(), "top");
  }
}

// The process-wide option word of the "tiff" format, restored after each test.
class ImageioReaderTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // This is a pointer to the live option word and not a copy, so the value has to be saved
    // separately.
    word_ = ImageioGetFormatOpt("tiff");
    ASSERT_NE(word_, nullptr);
    saved_ = *word_;
  }
  // The word is written back before the base fixture is torn down; otherwise one test's options
  // would carry over into the next.
  void TearDown() override {
    *word_ = saved_;
    ReaderTest::TearDown();
  }
  // Tests both set and read the option word through this pointer.
  int32_t *word_ = nullptr;
  int32_t saved_ = 0;
};

// The record must be released with RecipeImageioFinal after a successful read, which also makes it
// ready for the next one.
TEST_F(ImageioReaderTest, FormatAndCapability) {
  Recipe *r = Parse("a { format: \"y7\" }\nb { cap: \"map,call\" format: \"tiff\" }\nc { format: \"nope\" }\n"
                    "d { cap: \"fast\" }\n");
  ImageioParam p{};
  EXPECT_EQ(RecipeImageio(r, "none", &p), 0u);
  EXPECT_EQ(p.format, nullptr);
  EXPECT_EQ(p.capability, ImageioParamDefault.capability);
  ASSERT_EQ(RecipeImageio(r, "a", &p), 0u);
  ASSERT_NE(p.format, nullptr);
  EXPECT_STREQ(p.format, "y7");
  // A section that exists but has no "cap" gives no capability bits.
  EXPECT_EQ(p.capability, 0u);
  EXPECT_EQ(RecipeImageioFinal(&p), 0u);
  EXPECT_EQ(p.format, nullptr);
  // The comparison covers the whole record byte by byte, so each field must be back at its
  // default.
  EXPECT_EQ(std::memcmp(&p, &ImageioParamDefault, sizeof p), 0);
  ASSERT_EQ(RecipeImageio(r, "b", &p), 0u);
  EXPECT_STREQ(p.format, "tiff");
  // The comma-separated words are combined into one mask: 0xa is 0x8 | 0x2.
  EXPECT_EQ(p.capability, 0xau);
  RecipeImageioFinal(&p);
  EXPECT_EQ(RecipeImageio(r, "c", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(p.format, nullptr);
  EXPECT_EQ(RecipeImageio(r, "d", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  // Both failing calls are checked at once, so the entries must appear in the order of the calls.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_VAL, "invalid value, format, section c, line 3"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value, cap, section d, line 4")}));
  EXPECT_EQ(RecipeImageioFinal(nullptr), 0u);
}

TEST_F(ImageioReaderTest, TiffOptions) {
  Recipe *r = Parse("i { tiff_int: true }\nf { tiff_int: false }\no { tiff_orientation: \"TopRight\" }\n"
                    "bl { tiff_orientation: \"bottomleft\" }\nbad { cap: \"x\" tiff_orientation: \"topleft\" }\n"
                    "worse { tiff_orientation: \"up\" }\n");
  ImageioParam p{};
  *word_ = 0x2;
  // "tiff_int: false" does not touch the word, which keeps the 0x2 set just before.
  ASSERT_EQ(RecipeImageio(r, "f", &p), 0u);
  EXPECT_EQ(*word_, 0x2);
  ASSERT_EQ(RecipeImageio(r, "i", &p), 0u);
  // With true the earlier 0x2 is gone and 0x1 takes its place.
  EXPECT_EQ(*word_, 0x1);
  ASSERT_EQ(RecipeImageio(r, "o", &p), 0u);
  // The orientation is added beside the 0x1 already there, giving 0x30 | 0x1. Its keyword is
  // matched without regard to case, as "TopRight" shows.
  EXPECT_EQ(*word_, 0x31);
  ASSERT_EQ(RecipeImageio(r, "bl", &p), 0u);
  // A new orientation replaces the old one: "bottomleft" clears the 0x30 and leaves 0x1.
  EXPECT_EQ(*word_, 0x01);
  // After an error the orientation is left alone.
  EXPECT_EQ(RecipeImageio(r, "bad", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(*word_, 0x01);
  EXPECT_EQ(RecipeImageio(r, "worse", &p), static_cast<uint32_t>(E_RECIPEREAD_ERROR));
  EXPECT_EQ(*word_, 0x01);
  // "bad" gives a single entry, for cap; its orientation is valid and adds none.
  EXPECT_EQ(TakeErrors(), (Entries{Entry(E_RECIPEREAD_VAL, "invalid value, cap, section bad, line 5"),
                                   Entry(E_RECIPEREAD_VAL, "invalid value (one of \"bottomleft\", \"bottomright\", \"topleft\" or \"topright\"), tiff_orientation, section worse, line 6")}));
}

}  // namespace
