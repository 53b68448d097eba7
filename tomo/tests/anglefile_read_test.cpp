// The tilt-file reader: tokens and positions of the scanner, the values that
// reach the series, the defaults of the validation and the errors, in order,
// with their lines and columns.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "anglefile_testutil.h"

namespace {

using y7::anglefile_test::Error;
using y7::anglefile_test::ReadText;
using y7::anglefile_test::Series;
using y7::anglefile_test::TakeErrors;

constexpr uint32_t kNone = 0xffffffffu;

// Token codes of the grammar.
enum : int {
  kDefocus = 266, kEnd = 269, kEof = 270, kFile = 271, kIdent = 274, kImage = 276, kInt = 277,
  kNanometer = 281, kReal = 289, kAngle = 260, kTilt = 299, kSeries = 293
};

class AnglefileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    y7::anglefile_test::SetUpModule();
    TakeErrors();
  }
};

// ---------------------------------------------------------------------------
// Scanner.

struct Token {
  int code;
  std::string text;
  uint64_t line, column;
  bool operator==(const Token &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Token &t) {
  return os << "{" << t.code << " \"" << t.text << "\" " << t.line << ":" << t.column << "}";
}

struct Scan {
  std::vector<Token> tokens;
  std::string line_text;  // the context's line when the last real token was read
  uint32_t status = 0;
};

Scan ScanText(const std::string &text) {
  y7::test::TempDir dir;
  y7::test::WriteFile(dir / "t.tlt", text);
  ParseContext parse;
  Scan scan;
  if (ParseInit(&parse, (dir / "t.tlt").string().c_str()) != 0) return scan;
  AnglefileParseCtx c{nullptr, kNone, kNone, kNone, 0, &parse};
  AnglefileLexInit(&c);
  for (int i = 0; i < 100; ++i) {
    TomoToken v{};
    const int code = anglefile_yylex(&v, &c);
    scan.tokens.push_back({code, std::string(v.text, v.len), v.line, v.column});
    if (code == kEof) break;
    scan.line_text = parse.text ? parse.text : "";
  }
  anglefile_yylex_destroy();
  scan.status = parse.status;
  ParseFinal(&parse);
  return scan;
}

TEST_F(AnglefileReader, ScannerPositions) {
  const Scan s = ScanText("   IMAGE 12   TILT ANGLE  -60.000\n");
  const std::vector<Token> want = {{kImage, "IMAGE", 1, 4},   {kInt, "12", 1, 10},
                                   {kTilt, "TILT", 1, 15},    {kAngle, "ANGLE", 1, 20},
                                   {kReal, "-60.000", 1, 27}, {kEof, "", 1, 34}};
  EXPECT_EQ(s.tokens, want);
  EXPECT_EQ(s.line_text, "   IMAGE 12   TILT ANGLE  -60.000");
  EXPECT_EQ(s.status, 0u);
}

TEST_F(AnglefileReader, ScannerTokens) {
  struct Case {
    const char *text;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"DEFOCUS 2.5e3 nm [ 1.0 -2 ]", {kDefocus, kReal, kNanometer, '[', kReal, kReal, ']', kEof}},
      {"FILE stack_01.mrc[3]", {kFile, kIdent, '[', kInt, ']', kEof}},
      {"+5 -5 .5 1.5e-3 2E8 5", {kReal, kReal, kReal, kReal, kReal, kInt, kEof}},
      {"1e 5mm", {kInt, kIdent, kInt, 279, kEof}},
      {"tilt Tilt TILTS mm2 V-1 TILT", {kIdent, kIdent, kIdent, kIdent, kIdent, kTilt, kEof}},
      {"(* a (* b *)\n c *) END", {kEnd, kEof}},
      {"ABERRATION AMPLITUDE ASTIGMATISM AXIS AZIMUTH CONTRAST CORRECTION DIVERGENCE ELEVATION",
       {258, 259, 261, 262, 263, 264, 265, 267, 268, kEof}},
      {"FOCUS HIGH ILLUMINATION OFFSET ORIENTATION ORIGIN PARAMETER PHI PIXEL PSI REFERENCE",
       {272, 273, 275, 282, 283, 284, 285, 286, 287, 288, 290, kEof}},
      {"ROTATION SCALE SERIES SIZE SPHERICAL SPREAD TENSION THETA WAVELENGTH kV mrad V",
       {291, 292, kSeries, 294, 295, 296, 297, 298, 301, 278, 280, 300, kEof}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Scan s = ScanText(c.text);
    std::vector<int> codes;
    for (const Token &t : s.tokens) codes.push_back(t.code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(s.status, 0u);
  }
}

TEST_F(AnglefileReader, ScannerErrorsContinue) {
  const Scan s = ScanText("FILE /data/x\n");
  ASSERT_EQ(s.tokens.size(), 3u);
  EXPECT_EQ(s.tokens[1], (Token{kIdent, "data/x", 1, 7}));
  EXPECT_EQ(s.status, 0xb05u);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0xb05u);
  EXPECT_NE(errors[0].message.find("line 1 column 6"), std::string::npos) << errors[0].message;

  EXPECT_EQ(ScanText("END \x0c END").status, 0xb06u);
  EXPECT_EQ(ScanText(std::string("END \0 END", 9)).status, 0xb06u);
  TakeErrors();
}

TEST_F(AnglefileReader, ScannerLineBookkeeping) {
  // A line of blanks keeps no text; the next token still knows its line.
  const Scan s = ScanText("END\n \t \nEND");
  const std::vector<Token> want = {{kEnd, "END", 1, 1}, {kEnd, "END", 3, 1}, {kEof, "", 3, 4}};
  EXPECT_EQ(s.tokens, want);
  EXPECT_EQ(s.line_text, "END");
}

TEST_F(AnglefileReader, StrayCommentEndStopsTheTokens) {
  const Scan s = ScanText("END  *) END\n");
  ASSERT_EQ(s.tokens.size(), 2u);
  EXPECT_EQ(s.tokens[1].code, kEof);
  EXPECT_EQ(s.status, static_cast<uint32_t>(E_ANGLEFILE));
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("line 1 column 4"), std::string::npos) << errors[0].message;
}

// ---------------------------------------------------------------------------
// Values.

constexpr char kSmallest[] = "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\nEND\n";

// A comment left open after END hides nothing of the series: the file reads
// as it does without it.
TEST_F(AnglefileReader, UnclosedCommentAfterEnd) {
  Series plain = ReadText(kSmallest);
  ASSERT_TRUE(plain);
  const std::string want = y7::anglefile_test::WriteText(plain.get());
  for (const std::string tail : {"(* no end", "  (* no end\n\n", "(* a (* b *) c\nIMAGE 2\n", "(* END *) (* open END\n"}) {
    SCOPED_TRACE(tail);
    const std::string text = kSmallest + tail;
    Series t = ReadText(text);
    const std::vector<Error> errors = TakeErrors();
    ASSERT_TRUE(t) << (errors.empty() ? "" : errors[0].message);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(y7::anglefile_test::WriteText(t.get()), want);
  }
}

TEST_F(AnglefileReader, SmallestFile) {
  for (const char *text : {kSmallest, "TILT\nSERIES\ns AXIS\nTILT AZIMUTH\n0 IMAGE 1 TILT\nANGLE 0 ORIGIN\n[0\n0] END"}) {
    SCOPED_TRACE(text);
    Series t = ReadText(text);
    ASSERT_TRUE(t);
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_STREQ(t->pool, "s");
    ASSERT_EQ(t->naxes, 1u);
    ASSERT_EQ(t->norients, 1u);
    ASSERT_EQ(t->nimages, 1u);
    EXPECT_EQ(t->nfiles, 0u);
    EXPECT_EQ(t->axes[0].azimuth, 0);
    EXPECT_EQ(t->axes[0].elevation, 0);
    EXPECT_EQ(t->axes[0].offset, 0);
    EXPECT_EQ(t->axes[0].refimage, 0u);
    EXPECT_EQ(t->refimage, 0u);
    EXPECT_EQ(t->orients[0].axis, 0u);
    EXPECT_EQ(t->orients[0].psi, 0);
    EXPECT_EQ(t->images[0].number, 1u);
    EXPECT_EQ(t->images[0].file, kNone);
    EXPECT_EQ(t->images[0].ampcontrast, 0);
    EXPECT_EQ(t->images[0].astigangle, 0);
    EXPECT_EQ(t->images[0].defocus, DBL_MAX);
    EXPECT_EQ(t->geom[0].rotation, 0);
    EXPECT_EQ(t->geom[0].tilt, 0);
    EXPECT_EQ(t->psi, 0);
    EXPECT_EQ(t->origin[2], 0);
  }
}

TEST_F(AnglefileReader, ValuesAndUnits) {
  Series t = ReadText(
      "TILT SERIES run_7\n"
      "PARAMETER PIXEL SIZE 0.5 nm HIGH TENSION 300 kV SPHERICAL ABERRATION 2 mm\n"
      "PARAMETER ILLUMINATION DIVERGENCE 0.5 mrad FOCUS SPREAD 4 nm PSI 1 THETA 2 PHI 3 ORIGIN [4 5 6]\n"
      "AXIS TILT AZIMUTH 80 TILT ELEVATION 2 TILT OFFSET 0.5\n"
      "IMAGE 5 FILE a.mrc[7] TILT ANGLE -60 ROTATION 1.5 CORRECTION 1.1 0.9 30 SCALE 1.2\n"
      "  ORIGIN [ 10 -20 ] PIXEL SIZE 0.25 nm DEFOCUS 2500 nm [ 1 2 ] ASTIGMATISM 0.1 45\n"
      "  AMPLITUDE CONTRAST 0.07\n"
      "ORIENTATION PSI 10 THETA 20 PHI 30\n"
      "IMAGE 2 FILE a.mrc[3] TILT ANGLE 10 ORIGIN [0 0] DEFOCUS 2 mm [0 0]\n"
      "  REFERENCE IMAGE 2 PIXEL SIZE 0.5 nm\n"
      "END\n");
  ASSERT_TRUE(t) << TakeErrors()[0].message;
  EXPECT_NEAR(t->wavelength, 1.96875e-12, 1e-17);
  EXPECT_EQ(t->pixelsize, 0.5 * 1e-9);
  EXPECT_EQ(t->cs, 2 * 0.001);
  EXPECT_EQ(t->divergence, 0.5 * 0.001);
  EXPECT_EQ(t->focusspread, 4 * 1e-9);
  EXPECT_EQ(t->psi, 1);
  EXPECT_EQ(t->theta, 2);
  EXPECT_EQ(t->phi, 3);
  EXPECT_EQ(t->origin[2], 6);
  ASSERT_EQ(t->naxes, 1u);
  EXPECT_EQ(t->axes[0].azimuth, 80);
  EXPECT_EQ(t->axes[0].elevation, 2);
  EXPECT_EQ(t->axes[0].offset, 0.5);
  ASSERT_EQ(t->norients, 2u);
  EXPECT_EQ(t->orients[1].axis, 0u);
  EXPECT_EQ(t->orients[1].theta, 20);
  ASSERT_EQ(t->nimages, 2u);
  ASSERT_EQ(t->nfiles, 1u);
  EXPECT_STREQ(t->pool + t->files[0].name, "a.mrc");
  EXPECT_EQ(t->files[0].kind, 3u);
  // sorted by number: image 2 first
  const AnglefileImage &i2 = t->images[0];
  const AnglefileImage &i5 = t->images[1];
  EXPECT_EQ(i2.number, 2u);
  EXPECT_EQ(i2.offset, 3);
  EXPECT_EQ(i2.defocus, 2 * 0.001);
  EXPECT_EQ(t->geom[0].orient, 1u);
  EXPECT_EQ(t->axes[0].refimage, 0u);
  EXPECT_EQ(t->refimage, 0u);
  EXPECT_EQ(i5.number, 5u);
  EXPECT_EQ(i5.file, 0u);
  EXPECT_EQ(i5.offset, 7);
  EXPECT_EQ(i5.pixelsize, 0.25 * 1e-9);
  EXPECT_EQ(i5.defocus, 2500 * 1e-9);
  EXPECT_EQ(i5.defocuspoint[1], 2);
  EXPECT_EQ(i5.astigmatism, 0.1);
  EXPECT_EQ(i5.astigangle, 45);
  EXPECT_EQ(i5.ampcontrast, 0.07);
  const AnglefileGeom &g5 = t->geom[1];
  EXPECT_EQ(g5.orient, 0u);
  EXPECT_EQ(g5.tilt, -60);
  EXPECT_EQ(g5.rotation, 1.5);
  EXPECT_EQ(g5.corrfactor[0], 1.1);
  EXPECT_EQ(g5.corrfactor[1], 0.9);
  EXPECT_EQ(g5.corrangle, 30);
  EXPECT_EQ(g5.scale, 1.2);
  EXPECT_EQ(g5.origin[1], -20);
}

// An origin is a position in the image's pixels: any that an image of up to
// 2^31 - 1 pixels along an axis can have, and more, is taken.
TEST_F(AnglefileReader, OriginsUpToTheBoundAreTaken) {
  const std::string head = "TILT SERIES s\nAXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [ 2147483647.5 -2147483647.5 ]\n";
  Series t = ReadText(head + "IMAGE 2 TILT ANGLE 1 ORIGIN [ -1e9 4e9 ]\nEND\n");
  EXPECT_FALSE(t);
  TakeErrors();
  t = ReadText(head + "IMAGE 2 TILT ANGLE 1 ORIGIN [ -1e9 5e8 ]\nEND\n");
  ASSERT_TRUE(t) << TakeErrors()[0].message;
  EXPECT_EQ(t->geom[0].origin[0], 2147483647.5);
  EXPECT_EQ(t->geom[0].origin[1], -2147483647.5);
  EXPECT_EQ(t->geom[1].origin[0], -1e9);
}

TEST_F(AnglefileReader, ImagesReopenAndAxesStartAtTheirFirstValue) {
  Series t = ReadText(
      "TILT SERIES s\n"
      "AXIS TILT AZIMUTH 0\n"
      "IMAGE 5 TILT ANGLE 0\n"
      "IMAGE 7 TILT ANGLE 3 ORIGIN [0 0]\n"
      "IMAGE 5 ORIGIN [1 1] REFERENCE IMAGE 7 ROTATION 1\n"
      "AXIS TILT AZIMUTH 90\n"
      "AXIS TILT ELEVATION 5\n"
      "IMAGE 8 TILT ANGLE 1 ORIGIN [0 0]\n"
      "END\n");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->nimages, 3u);
  ASSERT_EQ(t->naxes, 2u);
  EXPECT_EQ(t->norients, 2u);
  EXPECT_EQ(t->axes[1].azimuth, 90);
  EXPECT_EQ(t->axes[1].elevation, 5);
  EXPECT_EQ(t->images[1].number, 7u);
  EXPECT_EQ(t->geom[1].rotation, 1);  // applies to the reference image
  EXPECT_EQ(t->geom[0].rotation, 0);
  EXPECT_EQ(t->geom[0].origin[0], 1);
  EXPECT_EQ(t->axes[0].refimage, 1u);
  EXPECT_EQ(t->refimage, 1u);
  EXPECT_EQ(t->axes[1].refimage, kNone);  // a later axis is not completed
  EXPECT_EQ(t->geom[2].axis, 1u);
  EXPECT_EQ(t->geom[2].orient, 1u);
}

TEST_F(AnglefileReader, NegativeDivergenceAloneIsAccepted) {
  Series t = ReadText(
      "TILT SERIES s\nPARAMETER ILLUMINATION DIVERGENCE -1 mrad\n"
      "AXIS TILT AZIMUTH 0\nIMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\nEND\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->divergence, -0.001);
}

// ---------------------------------------------------------------------------
// Errors: code and whole message of every entry on the stack, oldest first.
// A message with a location names the file as "t.tlt" here.

struct Expected {
  uint32_t code;
  std::string message;
};

struct ErrorCase {
  const char *name;
  std::string text;
  std::vector<Expected> errors;
};

std::string File(const std::string &params, const std::string &body) {
  return "TILT SERIES s\n" + params + "AXIS TILT AZIMUTH 0\n" + body + "END\n";
}
const std::string kImage1 = "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]\n";
// What the grammar takes after a value of an image.
const std::string kAfterImage =
    "expected AMPLITUDE, ASTIGMATISM, AXIS, CORRECTION, DEFOCUS, END, FILE, IMAGE, ORIENTATION, ORIGIN, PIXEL, "
    "REFERENCE, ROTATION, SCALE or TILT";

// The message of code at a place in t.tlt, followed by the text of that line.
// A note (what a syntax error expected, what was given twice) comes before it.
std::string At(const char *message, int line, int column, const std::string &text, const std::string &expected = "") {
  return std::string(message) + ", t.tlt line " + std::to_string(line) + " column " + std::to_string(column) +
         (expected.empty() ? "" : ", " + expected) + ": " + text;
}

// A character the scanner refuses on the image line of a file of one image:
// its hint, then what the grammar takes after a value of an image.
ErrorCase BadCharInImage(const char *name, const std::string &line, int column, const std::string &hint) {
  return {name, File("", line + "\n"), {{E_CORE_SCAN_CHAR, At("invalid character", 3, column, line, hint + "; " + kAfterImage)}}};
}

// A keyword written with a digit on the image line of a file of one image:
// the syntax error at the digit, its note, then what the grammar takes after
// a value of an image.
ErrorCase DigitInImage(const char *name, const std::string &line, int column, const std::string &note) {
  return {name, File("", line + "\n"), {{E_CORE_SCAN_SYNTAX, At("syntax error", 3, column, line, note + "; " + kAfterImage)}}};
}

// A message of the validation at the end of the file, which names the file.
std::string InFile(const std::string &message) { return message + ", file t.tlt"; }

const std::vector<ErrorCase> &ErrorCases() {
  static const std::vector<ErrorCase> cases = {
      {"no origin", File("", "IMAGE 1 TILT ANGLE 0\n"), {{E_ANGLEFILE_ORIGIN, InFile("undefined origin(s), image(s) 1")}}},
      {"origins missing on some images, named in ascending order",
       File("", "IMAGE 7 TILT ANGLE 0\nIMAGE 2 TILT ANGLE 1 ORIGIN [0 0]\nIMAGE 3 TILT ANGLE 2\n"),
       {{E_ANGLEFILE_ORIGIN, InFile("undefined origin(s), image(s) 3, 7")}}},
      {"many images without an origin", File("", [] {
         std::string images;
         for (int i = 12; i >= 1; --i) images += "IMAGE " + std::to_string(i) + " TILT ANGLE " + std::to_string(i) + "\n";
         return images;
       }()),
       {{E_ANGLEFILE_ORIGIN, InFile("undefined origin(s), image(s) 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more")}}},
      {"no axis before the images", "TILT SERIES s\n" + kImage1 + "END\n",
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 2, 1, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]", "expected AXIS or PARAMETER")}}},
      {"an unknown word after an image's values",
       File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] FOO\n"),
       {{E_CORE_SCAN_SYNTAX,
         At("syntax error", 3, 35, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] FOO", kAfterImage)}}},
      {"a unit missing", "TILT SERIES s\nPARAMETER PIXEL SIZE 0.5\nAXIS TILT AZIMUTH 0\n" + kImage1 + "END\n",
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 3, 1, "AXIS TILT AZIMUTH 0", "expected mm or nm")}}},
      {"no tilt angle", File("", "IMAGE 1 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE, "internal error (anglefile)"}, {E_ANGLEFILE_THETA, InFile("undefined tilt angle(s), image(s) 1")}}},
      {"tilt angles missing on some images",
       File("", kImage1 + "IMAGE 4 ORIGIN [0 0]\nIMAGE 2 ORIGIN [0 0] TILT ANGLE 3\nIMAGE 3 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_THETA, InFile("undefined tilt angle(s), image(s) 3, 4")}}},
      {"a reference to an image that is not in the series",
       File("", kImage1 + "IMAGE 2 TILT ANGLE 3 ORIGIN [0 0]\nREFERENCE IMAGE 99\n"),
       {{E_ANGLEFILE_IMAGE, InFile("image is undefined, REFERENCE IMAGE 99 not in the series")}}},
      {"a reference to an image not in a series of files",
       File("", "IMAGE 1 FILE a TILT ANGLE 0 ORIGIN [0 0]\nREFERENCE IMAGE 7\n"),
       {{E_ANGLEFILE_IMAGE, InFile("image is undefined, REFERENCE IMAGE 7 not in the series")}}},
      {"zero pixel size", File("PARAMETER PIXEL SIZE 0 nm\n", kImage1),
       {{E_ANGLEFILE_VAL, At("invalid value", 2, 11, "PARAMETER PIXEL SIZE 0 nm")}}},
      {"psi twice", File("PARAMETER PSI 1 PSI 2\n", kImage1),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 2, 17, "PARAMETER PSI 1 PSI 2")}}},
      {"tension and wavelength",
       File("PARAMETER HIGH TENSION 300 kV\nPARAMETER WAVELENGTH 2 nm\n", kImage1),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 3, 11, "PARAMETER WAVELENGTH 2 nm")}}},
      {"aberration alone", File("PARAMETER SPHERICAL ABERRATION 2 mm PIXEL SIZE 1 nm\n", kImage1),
       {{E_ANGLEFILE_EMPARAM, InFile("undefined EM parameter(s), HIGH TENSION (or WAVELENGTH)")}}},
      {"high tension alone", File("PARAMETER HIGH TENSION 300 kV\n", kImage1),
       {{E_ANGLEFILE_EMPARAM, InFile("undefined EM parameter(s), SPHERICAL ABERRATION")},
        {E_ANGLEFILE_PIXEL, InFile("pixel size is undefined")}}},
      {"pixel size and high tension", File("PARAMETER PIXEL SIZE 1 nm HIGH TENSION 300 kV\n", kImage1),
       {{E_ANGLEFILE_EMPARAM, InFile("undefined EM parameter(s), SPHERICAL ABERRATION")}}},
      {"focus spread alone", File("PARAMETER PIXEL SIZE 1 nm FOCUS SPREAD 5 nm\n", kImage1),
       {{E_ANGLEFILE_EMPARAM,
         InFile("undefined EM parameter(s), SPHERICAL ABERRATION and HIGH TENSION (or WAVELENGTH)")}}},
      {"divergence alone", File("PARAMETER PIXEL SIZE 1 nm ILLUMINATION DIVERGENCE 0.1 mrad\n", kImage1),
       {{E_ANGLEFILE_EMPARAM,
         InFile("undefined EM parameter(s), SPHERICAL ABERRATION and HIGH TENSION (or WAVELENGTH)")}}},
      {"optics with a negative focus spread and divergence",
       File("PARAMETER PIXEL SIZE 1 nm SPHERICAL ABERRATION 2 mm HIGH TENSION 300 kV FOCUS SPREAD -1 nm "
            "ILLUMINATION DIVERGENCE -1 mrad\n",
            kImage1),
       {{E_ANGLEFILE_EMPARAM,
         InFile("undefined EM parameter(s), FOCUS SPREAD below 0 and ILLUMINATION DIVERGENCE below 0")}}},
      {"optics without pixel size", File("PARAMETER SPHERICAL ABERRATION 2 mm WAVELENGTH 2 nm\n", kImage1),
       {{E_ANGLEFILE_PIXEL, InFile("pixel size is undefined")}}},
      {"optics with the pixel size of some images",
       File("PARAMETER SPHERICAL ABERRATION 2 mm WAVELENGTH 2 nm\n",
            "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] PIXEL SIZE 1 nm\nIMAGE 2 TILT ANGLE 3 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_PIXEL, InFile("pixel size is undefined, image(s) 2")}}},
      {"defocus on one image only",
       File("", kImage1 + "IMAGE 2 TILT ANGLE 5 ORIGIN [0 0] DEFOCUS 2 nm [0 0]\n"),
       {{E_ANGLEFILE_EMPARAM, InFile("undefined EM parameter(s), SPHERICAL ABERRATION and HIGH TENSION (or WAVELENGTH)")},
        {E_ANGLEFILE_PIXEL, InFile("pixel size is undefined")},
        {E_ANGLEFILE_DEFOC, InFile("undefined defocus, image(s) 1")}}},
      {"amplitude contrast without defocus, defocus on another image",
       File("PARAMETER PIXEL SIZE 1 nm SPHERICAL ABERRATION 2 mm HIGH TENSION 300 kV\n",
            "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] AMPLITUDE CONTRAST 0.1\n"
            "IMAGE 2 TILT ANGLE 5 ORIGIN [0 0] DEFOCUS 2 nm [0 0]\n"),
       {{E_ANGLEFILE_DEFOC, InFile("undefined defocus, image(s) 1")}}},
      {"astigmatism without defocus",
       File("PARAMETER PIXEL SIZE 1 nm\n", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] ASTIGMATISM 1 0\n"),
       {{E_ANGLEFILE_DEFOC, InFile("undefined defocus, image(s) 1")}}},
      {"image under another axis",
       File("", kImage1 + "AXIS TILT AZIMUTH 5\nIMAGE 1 TILT ANGLE 3\n"),
       {{E_ANGLEFILE_REDEF, At("implicit parameter redefinition", 5, 1, "IMAGE 1 TILT ANGLE 3",
                               "image 1 belongs to another axis or orientation, from line 3")}}},
      {"file with and without offsets",
       File("", "IMAGE 1 FILE a TILT ANGLE 0 ORIGIN [0 0]\nIMAGE 2 FILE a[4] TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_OFFS, At("invalid file specification", 4, 9, "IMAGE 2 FILE a[4] TILT ANGLE 0 ORIGIN [0 0]",
                              "file a is named without [section] on line 3; the FILE entries of one file all give "
                              "a [section] or none does")}}},
      {"file with and then without offsets, the first on another line",
       File("", "IMAGE 1 FILE a[0] TILT ANGLE 0 ORIGIN [0 0]\nIMAGE 2 TILT ANGLE 0 ORIGIN [0 0]\nIMAGE 2 FILE a\n"),
       {{E_ANGLEFILE_OFFS, At("invalid file specification", 5, 9, "IMAGE 2 FILE a",
                              "file a is named with [section] on line 3; the FILE entries of one file all give "
                              "a [section] or none does")}}},
      {"some images without file",
       File("", "IMAGE 1 FILE a TILT ANGLE 0 ORIGIN [0 0]\nIMAGE 2 TILT ANGLE 1 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_FILE, InFile("undefined file name(s), image(s) 2")}}},
      {"two files for one image", File("", "IMAGE 1 FILE a FILE b TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 3, 16, "IMAGE 1 FILE a FILE b TILT ANGLE 0 ORIGIN [0 0]",
                             "FILE of image 1 also on line 3")}}},
      {"one axis named twice", "TILT SERIES s\nAXIS TILT AZIMUTH 0\nAXIS TILT AZIMUTH 1\n" + kImage1 + "END\n",
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 3, 6, "AXIS TILT AZIMUTH 1")}}},
      {"tilt angle twice", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] TILT ANGLE 1\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 3, 35, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] TILT ANGLE 1",
                             "TILT ANGLE of image 1 also on line 3")}}},
      // A second IMAGE line for a number reopens the image; a value it gives
      // again names the image and the line of the first.
      {"an image's values again on a later line",
       File("", "IMAGE 4 TILT ANGLE 0 ORIGIN [0 0] ROTATION 1\nIMAGE 5 TILT ANGLE 3 ORIGIN [0 0]\n"
                "IMAGE 4 SCALE 1\nIMAGE 4 ROTATION 2\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 6, 9, "IMAGE 4 ROTATION 2",
                             "ROTATION of image 4 also on line 3")}}},
      {"an image's file again on a later line",
       File("", "IMAGE 4 FILE a TILT ANGLE 0 ORIGIN [0 0]\nIMAGE 4 FILE a\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 4, 9, "IMAGE 4 FILE a", "FILE of image 4 also on line 3")}}},
      {"an image's defocus again",
       File("PARAMETER PIXEL SIZE 1 nm SPHERICAL ABERRATION 2 mm HIGH TENSION 300 kV\n",
            "IMAGE 4 TILT ANGLE 0 ORIGIN [0 0] DEFOCUS 2 nm [0 0]\n\nIMAGE 4 DEFOCUS 3 nm [0 0]\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 6, 9, "IMAGE 4 DEFOCUS 3 nm [0 0]",
                             "DEFOCUS of image 4 also on line 4")}}},
      {"reference twice", File("", kImage1 + "IMAGE 2 TILT ANGLE 1 ORIGIN [0 0] REFERENCE IMAGE 1 REFERENCE IMAGE 2\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 4, 53,
                             "IMAGE 2 TILT ANGLE 1 ORIGIN [0 0] REFERENCE IMAGE 1 REFERENCE IMAGE 2",
                             "REFERENCE IMAGE of this axis also on line 4")}}},
      // The reference belongs to the axis: a second one given with another
      // image of the axis names the line of the first, not its own.
      {"reference twice, with two images of the axis",
       File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] REFERENCE IMAGE 1\n"
                "IMAGE 2 TILT ANGLE 1 ORIGIN [0 0] REFERENCE IMAGE 2\n"),
       {{E_ANGLEFILE_DEF, At("invalid parameter redefinition", 4, 35,
                             "IMAGE 2 TILT ANGLE 1 ORIGIN [0 0] REFERENCE IMAGE 2",
                             "REFERENCE IMAGE of this axis also on line 3")}}},
      {"bad correction", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] CORRECTION 1 0 5\n"),
       {{E_ANGLEFILE_VAL, At("invalid value", 3, 35, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] CORRECTION 1 0 5")}}},
      {"bad scale", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] SCALE -1\n"),
       {{E_ANGLEFILE_VAL, At("invalid value", 3, 35, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] SCALE -1")}}},
      {"a tilt angle at the magnitude that stands for none",
       File("", "IMAGE 1 TILT ANGLE 9e19 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_VAL, At("invalid value", 3, 9, "IMAGE 1 TILT ANGLE 9e19 ORIGIN [0 0]",
                             "TILT ANGLE 9e+19: an angle in degrees is below 9e+19 in magnitude")}}},
      {"an azimuth beyond every angle", "TILT SERIES s\nAXIS TILT AZIMUTH -1e300\n" + kImage1 + "END\n",
       {{E_ANGLEFILE_VAL, At("invalid value", 2, 6, "AXIS TILT AZIMUTH -1e300",
                             "TILT AZIMUTH -1e+300: an angle in degrees is below 9e+19 in magnitude")}}},
      {"an origin far beyond any image", File("", "IMAGE 1 TILT ANGLE 0\nIMAGE 1 ORIGIN [ -2147483648 0.5 ]\n"),
       {{E_ANGLEFILE_VAL, At("invalid value", 4, 9, "IMAGE 1 ORIGIN [ -2147483648 0.5 ]",
                             "ORIGIN [ -2147483648 0.5 ] of image 1 lies far beyond any image: its coordinates are "
                             "pixels of the image, below 2147483648 in magnitude")}}},
      {"real overflow", File("", "IMAGE 1 TILT ANGLE 1e999 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_REAL, At("invalid real number", 3, 20, "IMAGE 1 TILT ANGLE 1e999 ORIGIN [0 0]",
                              "value out of range: a real number is at most 1.7976931348623157e+308 in magnitude")}}},
      BadCharInImage("a point without digits after it", "IMAGE 1 TILT ANGLE 1. ORIGIN [0 0]", 21,
                     "a number has digits after its point: 1.0 or 1, not 1."),
      // A letter that only looks like one of the keyword's is named where it
      // stands, inside the keyword as at its start.
      BadCharInImage("a look-alike letter inside a keyword", "IMAGE 1 T\xce\x99LT ANGLE 0 ORIGIN [0 0]", 10,
                     "U+0399, a Greek letter that looks like 'I'"),
      BadCharInImage("a look-alike letter at a keyword's start", "IMAGE 1 \xce\x99MAGE 2", 9,
                     "U+0399, a Greek letter that looks like 'I'"),
      BadCharInImage("a look-alike letter ending a keyword", "IMAGE 1 FIL\xd0\x95 a TILT ANGLE 0 ORIGIN [0 0]", 12,
                     "U+0415, a Cyrillic letter that looks like 'E'"),
      // A digit written for the letter it looks like is named where it
      // stands, with the keyword meant; a word that begins with a digit
      // where a keyword belongs is said to.
      DigitInImage("a digit zero for the O of a keyword", "IMAGE 1 TILT ANGLE 0 0RIGIN [0 0]", 22,
                   "a keyword begins with a digit: 0, a digit that looks like 'O' (ORIGIN)"),
      DigitInImage("a digit one for the I of a keyword", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] 1MAGE 1 SCALE 1", 35,
                   "a keyword begins with a digit: 1, a digit that looks like 'I' (IMAGE)"),
      DigitInImage("a digit five for the S of a keyword", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] 5CALE 1", 35,
                   "a keyword begins with a digit: 5, a digit that looks like 'S' (SCALE)"),
      DigitInImage("a digit inside a keyword", "IMAGE 1 TILT ANGLE 0 OR1GIN [0 0]", 24,
                   "a keyword written with a digit: 1, a digit that looks like 'I' (ORIGIN)"),
      DigitInImage("a word begun with a digit that is no keyword", "IMAGE 1 TILT ANGLE 0 0RIG [0 0]", 22,
                   "a keyword begins with a letter, not a digit (0RIG)"),
      {"a comment begun with #", "TILT SERIES s\n# the series\nAXIS TILT AZIMUTH 0\n" + kImage1 + "END\n",
       {{E_CORE_SCAN_CHAR, At("invalid character", 2, 1, "# the series",
                              "a comment is written (* ... *); expected AXIS or PARAMETER")}}},
      {"a hexadecimal number", File("", "IMAGE 0x1 TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_SYNTAX,
         At("syntax error", 3, 8, "IMAGE 0x1 TILT ANGLE 0 ORIGIN [0 0]",
            kAfterImage + " (0x1 is no number: a number is written in decimal digits, a real one with digits after "
                          "its point or with an exponent: 16, 1.5, .5, 2e3)")}}},
      {"integer overflow", File("", "IMAGE 99999999999999999999 TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_INT,
         At("invalid integer number", 3, 7, "IMAGE 99999999999999999999 TILT ANGLE 0 ORIGIN [0 0]")}}},
      {"image number beyond 32 bits", File("", "IMAGE 4294967296 TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_VAL, At("invalid value", 3, 1, "IMAGE 4294967296 TILT ANGLE 0 ORIGIN [0 0]")}}},
      {"offset overflow", File("", "IMAGE 1 FILE a[9999999999999999999] TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_ANGLEFILE_INT,
         At("invalid integer number", 3, 16, "IMAGE 1 FILE a[9999999999999999999] TILT ANGLE 0 ORIGIN [0 0]")}}},
      {"syntax error", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0] IMAGE\n"),
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 4, 1, "END", "expected a whole number")}}},
      {"no number where any number is taken", File("", "IMAGE 1 ORIGIN [0 0] TILT ANGLE\n"),
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 4, 1, "END", "expected a number")}}},
      {"missing END", "TILT SERIES s\nAXIS TILT AZIMUTH 0\n" + kImage1,
       {{E_CORE_SCAN_SYNTAX,
         At("syntax error", 3, 34, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]", "unexpected end of input, END is missing")}}},
      {"end in the middle of a value", "TILT SERIES s\nAXIS TILT AZIMUTH 0\n" + kImage1 + "IMAGE 2 ORIGIN [ 1",
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 4, 19, "IMAGE 2 ORIGIN [ 1", "unexpected end of input, expected a number")}}},
      {"nothing at all", "", {{E_CORE_SCAN_SYNTAX, "syntax error, unexpected end of input, t.tlt"}}},
      {"invalid character before the series name", "TILT $ SERIES s\nAXIS TILT AZIMUTH 0\n" + kImage1 + "END\n",
       {{E_CORE_SCAN_CHAR, At("invalid character", 1, 6, "TILT $ SERIES s", "expected SERIES")}}},
      {"an absolute file name", File("", "IMAGE 1 FILE /data/a.mrc TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_CHAR,
         At("invalid character", 3, 14, "IMAGE 1 FILE /data/a.mrc TILT ANGLE 0 ORIGIN [0 0]",
            "expected a name (a name begins with a letter: give a file relative to the working directory, or "
            "through a symbolic link made there)")}}},
      {"a file above the working directory", File("", "IMAGE 1 FILE ../a.mrc TILT ANGLE 0 ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_CHAR,
         At("invalid character", 3, 14, "IMAGE 1 FILE ../a.mrc TILT ANGLE 0 ORIGIN [0 0]",
            "expected a name (a name begins with a letter: give a file relative to the working directory, or "
            "through a symbolic link made there)")}}},
      {"a comma between the coordinates", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [ 1.5, 2 ]\n"),
       {{E_CORE_SCAN_CHAR, At("invalid character", 3, 34, "IMAGE 1 TILT ANGLE 0 ORIGIN [ 1.5, 2 ]", "expected a number")}}},
      {"a no-break space", File("", "IMAGE 1 TILT ANGLE\xc2\xa0" "0 ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_CHAR, At("invalid character", 3, 19, "IMAGE 1 TILT ANGLE\\xc2\\xa00 ORIGIN [0 0]",
                                "U+00A0, a no-break space; expected a number")}}},
      {"control character", File("", "IMAGE 1 TILT ANGLE 0 \x01 ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_CTRL, At("control character", 3, 22, "IMAGE 1 TILT ANGLE 0 \\x01 ORIGIN [0 0]")}}},
      {"stray comment end", File("", "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]  *)\n"),
       {{E_ANGLEFILE, At("internal error (anglefile)", 3, 34, "IMAGE 1 TILT ANGLE 0 ORIGIN [0 0]  *)")}}},
      {"unclosed comment inside", File("", "IMAGE 1 TILT ANGLE 0 (* ORIGIN [0 0]\n"),
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 3, 22, "IMAGE 1 TILT ANGLE 0 (* ORIGIN [0 0]", "unterminated comment")}}},
      {"unclosed comment swallowing END", File("", kImage1 + "  (* the rest (* nested *)\n"),
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 4, 3, "  (* the rest (* nested *)", "unterminated comment")}}},
      {"unclosed comment after an END that is misplaced", "TILT SERIES s\nEND (* open\n",
       {{E_CORE_SCAN_SYNTAX, At("syntax error", 2, 1, "END (* open", "expected AXIS or PARAMETER")}}},
  };
  return cases;
}

// The message with the temporary directory of the file left out.
std::string WithoutDirectory(std::string message) {
  const size_t name = message.find("/t.tlt");
  if (name == std::string::npos) return message;
  const size_t from = message.rfind(' ', name) + 1;
  return message.erase(from, name + 1 - from);
}

TEST_F(AnglefileReader, ErrorTable) {
  for (const ErrorCase &c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    Series t = ReadText(c.text);
    EXPECT_FALSE(t);
    const std::vector<Error> got = TakeErrors();
    ASSERT_EQ(got.size(), c.errors.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].code, c.errors[i].code) << std::hex << got[i].code;
      EXPECT_EQ(WithoutDirectory(got[i].message), c.errors[i].message);
    }
  }
}

// Every text of the module's table, and no text beyond its last code.
TEST_F(AnglefileReader, MessageTexts) {
  const Expected rows[] = {
      {E_ANGLEFILE, "internal error (anglefile)"},
      {E_ANGLEFILE_INT, "invalid integer number"},
      {E_ANGLEFILE_REAL, "invalid real number"},
      {E_ANGLEFILE_AXIS, "undefined tilt axis"},
      {E_ANGLEFILE_ORIENT, "undefined orientation"},
      {E_ANGLEFILE_IMAGE, "image is undefined"},
      {E_ANGLEFILE_DEF, "invalid parameter redefinition"},
      {E_ANGLEFILE_REDEF, "implicit parameter redefinition"},
      {E_ANGLEFILE_VAL, "invalid value"},
      {E_ANGLEFILE_FILE, "undefined file name(s)"},
      {E_ANGLEFILE_OFFS, "invalid file specification"},
      {E_ANGLEFILE_EMPTY, "no images in series"},
      {E_ANGLEFILE_EMPARAM, "undefined EM parameter(s)"},
      {E_ANGLEFILE_PIXEL, "pixel size is undefined"},
      {E_ANGLEFILE_DEFOC, "undefined defocus"},
      {E_ANGLEFILE_THETA, "undefined tilt angle(s)"},
      {E_ANGLEFILE_ORIGIN, "undefined origin(s)"},
      {E_ANGLEFILE_PARSE, "parse error"},
      {E_ANGLEFILE_MAXCODE, "error 0x02000312"},
  };
  for (const Expected &row : rows) ExceptionPush(row.code);
  const std::vector<Error> got = TakeErrors();
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, rows[i].code);
    EXPECT_EQ(got[i].message, rows[i].message);
  }
}

// A read that stopped early leaves nothing behind for the next read.
TEST_F(AnglefileReader, NextReadStartsOnItsOwnText) {
  std::string first = "TILT SERIES a\nAXIS TILT AZIMUTH 0 ] \n";
  for (int i = 0; i < 50; ++i) first += "IMAGE " + std::to_string(i + 100) + " TILT ANGLE 0 ORIGIN [0 0]\n";
  first += "END\n";
  EXPECT_FALSE(ReadText(first));
  EXPECT_FALSE(TakeErrors().empty());
  Series t = ReadText(kSmallest);
  ASSERT_TRUE(t);
  EXPECT_TRUE(TakeErrors().empty());
  EXPECT_STREQ(t->pool, "s");
  EXPECT_EQ(t->nimages, 1u);
}

TEST_F(AnglefileReader, MissingFileIsReported) {
  EXPECT_EQ(AnglefileRead("/nonexistent/dir/t.tlt"), nullptr);
  const auto errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 0x10fu);
}

TEST_F(AnglefileReader, LongTokenGrowsTheBuffer) {
  const std::string name(40000, 'n');
  Series t = ReadText("TILT SERIES " + name + "\nAXIS TILT AZIMUTH 0\n" + kImage1 + "END\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::string(t->pool), name);
}

TEST(AnglefileScannerFatal, WritesTheMessageAndEndsWithStatus2) {
  EXPECT_EXIT(anglefile_yy_fatal_error("flex scanner jammed"), ::testing::ExitedWithCode(2),
              "^flex scanner jammed\n$");
}

}  // namespace
