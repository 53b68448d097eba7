// The recipe program on parameter files: listings, exit status and the first
// error with its line and column.
#include <gtest/gtest.h>

#include <string>

#include "y7/testsupport.h"

namespace {

using y7::test::RunOptions;
using y7::test::TempDir;
using y7::test::WriteFile;

std::string Repeat(const std::string &text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// What a number is, as a message about a number written otherwise says.
const std::string kNumberForm =
    "a number is written in decimal digits, a real one with digits after its point or with an exponent: 16, 1.5, "
    ".5, 2e3";

// The note of a signed and an unsigned integer that meet, n the unsigned one.
std::string Mixed(const std::string &n) {
  return "signed (negative) and unsigned integers mixed: write the unsigned " + n + " as -(-" + n +
         ") to make it signed, or as the real " + n + ".0";
}

// The same where the unsigned side is an array: written out where it is a
// short list, else named by its first element.
std::string MixedArray(const std::string &list, const std::string &reals) {
  return "signed (negative) and unsigned integers mixed: write the unsigned " + list + " as -(-" + list +
         ") to make it signed, or as the reals " + reals;
}
std::string MixedLongArray(const std::string &first) {
  return "signed (negative) and unsigned integers mixed: write the unsigned array as -(-{...}) to make it signed, "
         "or its elements as reals, such as " + first + ".0";
}

// The note of a name in a value that nothing defines, most likely a text.
std::string Undefined(const std::string &name) {
  return name + " is not defined before it (in its section or an enclosing one); a text is written in double "
         "quotes: \"" + name + "\"";
}

struct Case {
  const char *name;
  std::string text;
  std::vector<std::string> extra;  // arguments after the file name
  int status;
  const char *out;
  std::string err;
};

const Case kCases[] = {
    {"listing", "(* settings *)\na: 1 b = a c: b * 2\ns { t { x: 1 } }\nm: {{1, 2}, {3, 4}}\nstr: \"hello\"\n"
                "r: 1.0 / 3.0\nneg: -5\nu: 1 - 2\np: PREFIX\n",
     {}, 0,
     "a: 1\nc: 2\ns.t.x: 1\nm: { { 1 2 } { 3 4 } }\nstr: \"hello\"\nr: 0.3333333333333333\nneg: -5\n"
     "u: 18446744073709551615\np: \"run\"\n",
     ""},
    {"one name", "a: 1\ns { x: {1, 2.5} }\n", {"s.x"}, 0, "s.x: { 1 2.5 }\n", ""},
    {"variable by name", "a = 1\n", {"a"}, 1, "", "recipe: undefined parameter, a, file run.param\n"},
    {"missing name", "a: 1\n", {"b"}, 1, "", "recipe: undefined parameter, b, file run.param\n"},
    {"missing name in a section", "s { a: 1 }\n", {"s.nosuch"}, 1, "",
     "recipe: undefined parameter, s.nosuch, file run.param\n"},
    {"empty file", "", {}, 0, "", ""},
    {"comments only", "(* a (* nested *) comment *)\n\n   \t\n", {}, 0, "", ""},
    {"open section", "a: 1\ns { x: 1\n", {}, 1, "",
     "recipe: section has no closing brace, run.param line 2 column 3: s { x: 1\n"},
    {"invalid character first", "x: 1 < 2\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 6: x: 1 < 2\n"},
    {"syntax error", "x: 1 <= 2\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 6, expected '+', '-', '*', '/', a name or the end of the file "
     "(not, and, or, <>, <= and >= are reserved: the language has no such operators): x: 1 <= 2\n"},
    {"reserved word", "x: not true\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 4, expected a value (not, and, or, <>, <= and >= are reserved: "
     "the language has no such operators): x: not true\n"},
    {"literal too big", "x: 18446744073709551616\n", {}, 1, "",
     "recipe: integer conversion error, run.param line 1 column 4, value out of range: an integer is 0 to "
     "18446744073709551615, a negative one -9223372036854775808 to -1: x: 18446744073709551616\n"},
    {"largest literal", "x: 18446744073709551615\n", {}, 0, "x: 18446744073709551615\n", ""},
    {"literal far too big", "x: 99999999999999999999999\n", {}, 1, "",
     "recipe: integer conversion error, run.param line 1 column 4, value out of range: an integer is 0 to "
     "18446744073709551615, a negative one -9223372036854775808 to -1: x: 99999999999999999999999\n"},
    // A number written as another language writes it says what a number is.
    {"a point without digits after it", "x: 1.\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 5, a number has digits after its point: 1.0 or 1, not 1.: "
     "x: 1.\n"},
    {"a real beyond the range of a double", "x: 1e400\n", {}, 1, "",
     "recipe: floating point conversion error, run.param line 1 column 4, value out of range: a real number is at "
     "most 1.7976931348623157e+308 in magnitude: x: 1e400\n"},
    // A name right after a number begins a statement for the grammar, which
    // stops at the token after it, maybe lines later: the number is named.
    {"a hexadecimal number", "x: 0x10 y: 2\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 4, 0x10 is no number: " + kNumberForm + ": x: 0x10 y: 2\n"},
    {"a hexadecimal number at the end of a line", "map {\n  body: 0x10\n  (* the specimen *)\n\n  size: {8, 8, 8}\n}\n",
     {}, 1, "", "recipe: syntax error, run.param line 2 column 9, 0x10 is no number: " + kNumberForm + ":   body: 0x10\n"},
    {"a hexadecimal number at the end", "x: {1, 2}\ny: 0x1f\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 8, unexpected end of input, expected '{', '=' or ':' (0x1f is "
     "no number: " + kNumberForm + "): y: 0x1f\n"},
    {"a name after a number in an array", "x: {2, 3e}\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 9, expected '}', '+', '-', '*', '/' or ',' (3e is no number: " +
         kNumberForm + "): x: {2, 3e}\n"},
    {"an exponent without digits at the end of a line", "body: 1e\nsize: {8, 8, 8}\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 7, 1e is no number: " + kNumberForm + ": body: 1e\n"},
    // A name written with a digit first is no name: said as such.
    {"a name begun with a digit", "tiltseries {\n  0utbase: \"s\"\n}\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 3, a name begins with a letter, not a digit (0utbase); expected "
     "'}' or a name:   0utbase: \"s\"\n"},
    {"a section begun with a digit", "s { a: 1 }\n1map { size: {1, 2, 3} }\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 1, a name begins with a letter, not a digit (1map); expected a "
     "name or the end of the file: 1map { size: {1, 2, 3} }\n"},
    {"a name after a blank is no number", "x: 0 x10\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 9, unexpected end of input, expected '{', '=' or ':': x: 0 x10\n"},
    // Characters that do not show are named and shown escaped.
    {"byte-order mark", "\xef\xbb\xbf" "a: 1\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 1, U+FEFF, a byte-order mark: \\xef\\xbb\\xbfa: 1\n"},
    {"no-break space in a value", "size: {64,\xc2\xa0" "64, 32}\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 11, U+00A0, a no-break space: size: {64,\\xc2\\xa064, 32}\n"},
    // Characters beyond ASCII are shown as they are and named, with the
    // character of the language they look like.
    {"letters beyond ASCII outside a string", "gr\xc3\xb6\xc3\x9f" "e: 1\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 3, U+00F6, a character beyond ASCII: gr\xc3\xb6\xc3\x9f" "e: 1\n"},
    {"a Greek omicron in a name", "map { m\xce\xbf" "de: 2 }\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 8, U+03BF, a Greek letter that looks like 'o': map { "
     "m\xce\xbf" "de: 2 }\n"},
    {"a Greek omicron ending a name where no name may stand", "map t\xce\xbf { mode: 2 }\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 6, U+03BF, a Greek letter that looks like 'o': map "
     "t\xce\xbf { mode: 2 }\n"},
    {"a Cyrillic capital", "\xd0\x90: 1\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 1, U+0410, a Cyrillic letter that looks like 'A': \xd0\x90: 1\n"},
    {"a fullwidth colon", "mode\xef\xbc\x9a 2\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 5, U+FF1A, a fullwidth character that looks like ':': "
     "mode\xef\xbc\x9a 2\n"},
    {"a minus sign", "x: \xe2\x88\x92" "1\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 4, U+2212, a typographic character that looks like '-': "
     "x: \xe2\x88\x92" "1\n"},
    {"division of arrays", "x: {1, 2} / {3, 4}\n", {}, 1, "",
     "recipe: invalid dimension, run.param line 1 column 13: x: {1, 2} / {3, 4}\n"},
    // Signed and unsigned integers meeting say how to write them.
    {"unsigned minus signed", "x: 2 - - 1\n", {}, 1, "",
     "recipe: invalid operand, run.param line 1 column 10, " + Mixed("2") + ": x: 2 - - 1\n"},
    {"signed by unsigned", "x: -7 / 2\n", {}, 1, "", "recipe: invalid operand, run.param line 1 column 9, " + Mixed("2") + ": x: -7 / 2\n"},
    {"signed by unsigned zero", "x: -7 / 0\n", {}, 1, "", "recipe: invalid operand, run.param line 1 column 9, " + Mixed("0") + ": x: -7 / 0\n"},
    {"unsigned times signed", "x: 2 * -3\n", {}, 1, "", "recipe: invalid operand, run.param line 1 column 9, " + Mixed("2") + ": x: 2 * -3\n"},
    {"unsigned and signed vectors", "x: {1, 2} + -{1, 2}\n", {}, 1, "",
     "recipe: invalid operand, run.param line 1 column 14, " + MixedArray("{1, 2}", "{1.0, 2.0}") +
         ": x: {1, 2} + -{1, 2}\n"},
    {"unsigned and signed matrices", "x: {{1, 2}, {3, 4}} * -1\n", {}, 1, "",
     "recipe: invalid operand, run.param line 1 column 24, " + MixedLongArray("1") + ": x: {{1, 2}, {3, 4}} * -1\n"},
    {"a long unsigned vector and a signed one", "x: {9, 8, 7, 6, 5, 4, 3, 2, 1} * -1\n", {}, 1, "",
     "recipe: invalid operand, run.param line 1 column 35, " + MixedLongArray("9") +
         ": x: {9, 8, 7, 6, 5, 4, 3, 2, 1} * -1\n"},
    {"mixed constant", "x: {1, -1}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 1 column 9, " + Mixed("1") + ": x: {1, -1}\n"},
    {"mixed constant, the unsigned one first of three", "centre: {12, -8, 4}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 1 column 15, " + Mixed("12") + ": centre: {12, -8, 4}\n"},
    {"mixed constant of vectors", "x: {{1, 2}, -{3, 4}}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 1 column 14, " + MixedArray("{1, 2}", "{1.0, 2.0}") +
         ": x: {{1, 2}, -{3, 4}}\n"},
    {"mixed constant, unsigned last", "x: {-5, 2}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 1 column 9, " + Mixed("2") + ": x: {-5, 2}\n"},
    // A size with a minus is refused for the minus; signed elements that are
    // not negative only mix with the unsigned one.
    {"a size with a minus", "map {\n  size: {-64, 64, 32}\n}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 2 column 15, " + Mixed("64") +
         "; a size is above 0 in every element, written without a minus:   size: {-64, 64, 32}\n"},
    {"a size of signed and unsigned elements", "map {\n  size: {-(-64), 64, 32}\n}\n", {}, 1, "",
     "recipe: incompatible data types, run.param line 2 column 18, " + Mixed("64") + ":   size: {-(-64), 64, 32}\n"},
    {"a size times a signed factor", "map {\n  size: {64, 64, 32} * -(-1)\n}\n", {}, 1, "",
     "recipe: invalid operand, run.param line 2 column 25, " + MixedArray("{64, 64, 32}", "{64.0, 64.0, 32.0}") +
         ":   size: {64, 64, 32} * -(-1)\n"},
    {"written as the note says", "x: -7 / -(-2)\ny: {-5, -(-2)}\nz: {-5, 2.0}\nv: -(-{1, 2}) + -{1, 2}\n"
     "w: {1.0, 2.0} + -{1, 2}\n", {}, 0, "x: -3\ny: { -5 2 }\nz: { -5 2 }\nv: { 0 0 }\nw: { 0 0 }\n", ""},
    {"strings and numbers say nothing of signs", "x: \"a\" * -1\n", {}, 1, "",
     "recipe: invalid operand, run.param line 1 column 4: x: \"a\" * -1\n"},
    {"ragged constant", "x: {{1, 2}, {3}}\n", {}, 1, "",
     "recipe: incompatible array size, run.param line 1 column 13: x: {{1, 2}, {3}}\n"},
    {"non-square inverse", "\nx: inv {{1, 2, 3}, {4, 5, 6}}\n", {}, 1, "",
     "recipe: invalid matrix size, run.param line 2 column 8: x: inv {{1, 2, 3}, {4, 5, 6}}\n"},
    {"string sum", "x: \"a\" + \"b\"\n", {}, 1, "",
     "recipe: invalid operator, run.param line 1 column 8: x: \"a\" + \"b\"\n"},
    // A name or section given twice names the line where it was first given;
    // using a name does not move that line.
    {"parameter twice", "p: 1\nq: p + 1\np: 2\n", {}, 1, "",
     "recipe: identifier already defined, run.param line 3 column 1, p was defined on line 1: p: 2\n"},
    // A parameter given over a variable of its section would stay the variable,
    // which no program reads: its value would vanish.
    {"parameter over a variable", "map { mode: 2  area = 1\n  area: 0.5 }\n", {}, 1, "",
     "recipe: identifier already defined, run.param line 2 column 3, area was defined with \"=\" on line 1, as a "
     "variable; a name is a variable or a parameter, not both:   area: 0.5 }\n"},
    {"variable over a variable, parameter elsewhere", "a = 1\na = 2\ns { a: a + 1 }\n", {}, 0, "s.a: 3\n", ""},
    {"section twice", "s { }\n  s { }\n", {}, 1, "",
     "recipe: identifier already defined, run.param line 2 column 3, the section s was opened on line 1; a section "
     "is opened once:   s { }\n"},
    // Syntax errors say what was expected there.
    {"array without braces", "map {\n  size: 64, 64, 32\n}\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 11, expected '}', '+', '-', '*', '/' or a name (an array is "
     "written in braces: {1, 2, 3}):   size: 64, 64, 32\n"},
    {"array left open at the end", "map {\n  size: {64, 64,\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 9, unexpected end of input: the array opened here has no "
     "closing '}':   size: {64, 64,\n"},
    {"array left open in an array", "x: {{1, 2}, {3,\n\n4\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 13, unexpected end of input: the array opened here has no "
     "closing '}': x: {{1, 2}, {3,\n"},
    {"section left open after its last statement", "a: 1\nmap {\n  size: {1, 2}\n", {}, 1, "",
     "recipe: section has no closing brace, run.param line 2 column 5: map {\n"},
    {"value missing", "map { size: }\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 13, expected a value: map { size: }\n"},
    {"undefined identifier", "x: y + 1\n", {}, 1, "",
     "recipe: undefined identifier, run.param line 1 column 4, " + Undefined("y") + ": x: y + 1\n"},
    {"a text without its quotes", "map {\n  type: int16\n}\n", {}, 1, "",
     "recipe: undefined identifier, run.param line 2 column 9, " + Undefined("int16") + ":   type: int16\n"},
    // A comment written as other languages write it.
    {"a comment begun with #", "# the map\nx: 1\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 1, a comment is written (* ... *): # the map\n"},
    {"a comment begun with # after a value", "map { mode: 2  # ramp\n}\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 16, a comment is written (* ... *): map { mode: 2  # ramp\n"},
    {"stray comment end", "*)\n", {}, 1, "", "recipe: internal error (recipe), run.param line 1 column 1: *)\n"},
    {"only invalid characters", "$$$\n", {}, 1, "", "recipe: invalid character, run.param line 1 column 1: $$$\n"},
    // The line text shows the bytes that are not text escaped.
    {"control character", "x: 1\x01\n", {}, 1, "", "recipe: control character, run.param line 1 column 5: x: 1\\x01\n"},
    // Lines that end in CR alone are lines all the same; CR LF too.
    {"lines ending in CR", "a: 1\rb: ?\rc: 3\r", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 4, expected a value: b: ?\n"},
    {"lines ending in CR LF", "a: 1\r\nb: ?\r\nc: 3\r\n", {}, 1, "",
     "recipe: syntax error, run.param line 2 column 4, expected a value: b: ?\n"},
    {"a file of CR lines that parses", "a: 1\r\rs {\r  b: \"x\"\r}\r", {}, 0, "a: 1\ns.b: \"x\"\n", ""},
    {"unfinished statement", "x: 1 +\n", {}, 1, "",
     "recipe: syntax error, run.param line 1 column 7, unexpected end of input, expected a value: x: 1 +\n"},
    {"later statements after error", "x: 1 < 2\ny: 3\n", {}, 1, "",
     "recipe: invalid character, run.param line 1 column 6: x: 1 < 2\n"},
    {"integer division by zero", "a: 7 / 0\n", {}, 1, "",
     "recipe: division by zero, run.param line 1 column 6: a: 7 / 0\n"},
    {"zero by zero, signed", "b = -3\nc: b / (b - b)\n", {}, 1, "",
     "recipe: division by zero, run.param line 2 column 6: c: b / (b - b)\n"},
    {"vector by a zero element", "v: 6 / {1, 0}\n", {}, 1, "",
     "recipe: division by zero, run.param line 1 column 6: v: 6 / {1, 0}\n"},
    {"real division by zero", "r: 1.0 / 0\n", {}, 0, "r: inf\n", ""},
    {"string left open", "tiltseries {\n  tiltfile: \"raw.tlt\n}\n", {}, 1, "",
     "recipe: invalid character, run.param line 2 column 13, unterminated string:   tiltfile: \"raw.tlt\n"},
    {"long line cut and escaped", "x: " + Repeat("1 + ", 75) + "\x1b[2J\xff" + Repeat("2 + ", 75) + "2\n", {}, 1, "",
     "recipe: control character, run.param line 1 column 304: ..." + Repeat("1 + ", 20) + "\\x1b[2J\\xff" +
         Repeat("2 + ", 18) + "2 +...\n"},
    {"comment left open", "a: 1\n  (* note (* inner *)\nb: 2\n", {}, 1, "",
     "recipe: unterminated comment, run.param line 2 column 3:   (* note (* inner *)\n"},
    {"comment left open on the first line", "(* a: 1\n", {}, 1, "",
     "recipe: unterminated comment, run.param line 1 column 1: (* a: 1\n"},
    {"print", "x: {1, 2}\nprint x\n", {}, 0, "x: { 1 2 }\n", "x: { 1 2 }\n"},
    // A print of what has no value writes the line of a value without a
    // name; the error then names the identifier.
    {"print undefined", "print y\n", {}, 1, "",
     "<tmp> = undef\nrecipe: undefined identifier, run.param line 1 column 7: print y\n"},
    {"print after an error", "x: y\nz: 1\nprint z\n", {}, 1, "",
     "<tmp> = undef\nrecipe: undefined identifier, run.param line 1 column 4, " + Undefined("y") + ": x: y\n"},
};

TEST(RecipeProgram, Table) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "run.param", c.text);
    std::vector<std::string> args{"run.param"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions opt;
    opt.cwd = dir.path();
    auto result = y7::test::Run("recipe", args, opt);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// NUL bytes are control characters, as in a tilt file: the line text of a
// message shows them escaped, a string literal does not take one, and an
// input of nothing else, endless or not, ends with that error.
TEST(RecipeProgram, NulBytes) {
  struct Nul {
    std::string text;
    std::string err;
  };
  // The most a message shows of a line of NUL bytes.
  const std::string kNuls = Repeat("\\x00", 160);
  const Nul cases[] = {
      {std::string("x: 1\0 y: 2\n", 12), "recipe: control character, run.param line 1 column 5: x: 1\\x00 y: 2\n"},
      {std::string("x: \"a\0b\"\n", 10),
       "recipe: invalid character, run.param line 1 column 4, unterminated string: x: \"a\\x00b\"\n"},
      {std::string(1 << 20, '\0'), "recipe: control character, run.param line 1 column 1: " + kNuls + "...\n"},
      // Inside a comment they are no error of their own, but count toward
      // the same bound: an open comment on an input that is not text ends.
      {"(* " + std::string(1 << 20, '\0'),
       "recipe: control character, run.param line 1 column 1003, in the comment opened at line 1 column 1; "
       "the input is not text: ..." + kNuls + "...\n"},
      {"x: 1 (* \x01\x02 *) y: 2\n", ""},
  };
  for (const Nul &c : cases) {
    TempDir dir;
    WriteFile(dir / "run.param", c.text);
    RunOptions opt;
    opt.cwd = dir.path();
    auto result = y7::test::Run("recipe", {"run.param"}, opt);
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(result.err, c.err);
  }
  // Bounded by timeout(1) as well as by the test's own limit: a scan that
  // never ends fails here instead of hanging the run.
  auto result = y7::test::Run("/usr/bin/timeout", {"60", y7::test::Program("recipe").string(), "/dev/zero"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "recipe: control character, /dev/zero line 1 column 1: " + kNuls + "...\n");
  // An open comment followed by an endless input that is not text.
  result = y7::test::Run("/bin/sh", {"-c", "{ printf '(* '; exec cat /dev/zero 2>/dev/null; } | exec /usr/bin/timeout 60 \"$0\" /dev/stdin",
                                     y7::test::Program("recipe").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "recipe: control character, /dev/stdin line 1 column 1003, in the comment opened at line 1 "
                        "column 1; the input is not text: ..." + kNuls + "...\n");
}

// An input that is not text, on and on through a pipe, ends once it has
// given a thousand bytes that are not text, wherever they stand: in a
// comment (control characters, bytes that are not UTF-8 and NUL bytes all
// count) or between tokens. The program reads little more than that, and
// its memory stays that of a small file; a name that never ends is cut.
TEST(RecipeProgram, EndlessInputEndsAtTheBound) {
  const auto shown = [](const std::string &head, const char *byte, int n, bool dots) {
    return (dots ? "..." : head) + Repeat(byte, n) + "...";
  };
  const struct {
    const char *name;
    std::string head;
    std::string fill;
    std::string err;
  } cases[] = {
      {"NUL in a comment", "a: 1 (* ", std::string(1, '\0'),
       "control character, /dev/stdin line 1 column 1008, in the comment opened at line 1 column 6; the input is "
       "not text: " + shown("", "\\x00", 160, true)},
      {"0x01 in a comment", "a: 1 (* ", "\x01",
       "control character, /dev/stdin line 1 column 1008, in the comment opened at line 1 column 6; the input is "
       "not text: " + shown("", "\\x01", 160, true)},
      {"0xff in a comment", "a: 1 (* ", "\xff",
       "invalid character, /dev/stdin line 1 column 1008, in the comment opened at line 1 column 6; the input is "
       "not text: " + shown("", "\\xff", 160, true)},
      {"0x01 after a value", "a: 1 ", "\x01", "control character, /dev/stdin line 1 column 6: " + shown("a: 1 ", "\\x01", 155, false)},
      {"0xff after a value", "a: 1 ", "\xff", "invalid character, /dev/stdin line 1 column 6: " + shown("a: 1 ", "\\xff", 155, false)},
      // Strings may hold such bytes, but count them too: an endless array
      // of strings of binary bytes ends at the same bound.
      {"0x01, 0xfe inside strings", "a: {", "\"\x01\x02\xfe\xff\", ",
       "invalid character, /dev/stdin line 1 column 2001, in a string; the input is not text: ...\\xff\", " +
           Repeat("\"\\x01\\x02\\xfe\\xff\", ", 19) + "\"\\x01\\x02\\xfe..."},
      {"a name without end", "a: 1 b", "x",
       "syntax error, /dev/stdin line 1 column 6, a name, number or string of more than 65536 bytes: a: 1 b" +
           Repeat("x", 154) + "..."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    y7::test::ExpectEndsOnEndlessInput("recipe", c.head, c.fill, "recipe: " + c.err + "\n", "a: 1\n");
  }
}

// Every integer that recipe lists reads back as the same value: unsigned
// ones up to 2^64 - 1 as literals, signed ones with their minus sign.
TEST(RecipeProgram, ListedIntegersReadBack) {
  TempDir dir;
  WriteFile(dir / "run.param",
            "zero: 0\nbig: 9223372036854775807\nhalf: 9223372036854775808\nall: 1 - 2\nwrapped: 0 - 9223372036854775808\n"
            "minus: -1\nleast: -9223372036854775807 - -(-1)\nmost: -(-9223372036854775807)\n");
  RunOptions opt;
  opt.cwd = dir.path();
  const auto first = y7::test::Run("recipe", {"run.param"}, opt);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "zero: 0\nbig: 9223372036854775807\nhalf: 9223372036854775808\nall: 18446744073709551615\n"
                       "wrapped: 9223372036854775808\nminus: -1\nleast: -9223372036854775808\n"
                       "most: 9223372036854775807\n");
  WriteFile(dir / "listed.param", first.out);
  const auto again = y7::test::Run("recipe", {"listed.param"}, opt);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
}

// A file name that is not UTF-8 (or holds a control character) is shown
// with those bytes as \xNN, in messages and in the listing of the name it
// gives PREFIX; the value itself keeps the bytes.
TEST(RecipeProgram, NamesThatAreNotTextAreShownEscaped) {
  TempDir dir;
  const std::string name = "r\xff\x1b[2Jn.param";
  WriteFile(dir / name, "p: PREFIX\n");
  WriteFile(dir / ("bad" + name), "x: y\n");
  RunOptions opt;
  opt.cwd = dir.path();
  const auto listed = y7::test::Run("recipe", {name}, opt);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "p: \"r\\xff\\x1b[2Jn\"\n");
  const auto failed = y7::test::Run("recipe", {"bad" + name}, opt);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "recipe: undefined identifier, badr\\xff\\x1b[2Jn.param line 1 column 4, " + Undefined("y") +
                            ": x: y\n");
  const auto missing = y7::test::Run("recipe", {"no" + name}, opt);
  EXPECT_EQ(missing.err, "recipe: read failure (file not found), nor\\xff\\x1b[2Jn.param\n");
}

TEST(RecipeProgram, UsageLine) {
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "c"},
                           std::vector<std::string>{"--help"}, std::vector<std::string>{"-h", "x"}}) {
    auto result = y7::test::Run("recipe", args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "usage: recipe <paramfile> [<name>]\n");
  }
}

TEST(RecipeProgram, MissingFile) {
  auto result = y7::test::Run("recipe", {"none.param"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "recipe: read failure (file not found), none.param\n");
}

TEST(RecipeProgram, StandardInputHasNoPrefix) {
  RunOptions opt;
  opt.input = "x: 1\n";
  auto result = y7::test::Run("recipe", {"/dev/stdin"}, opt);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "x: 1\n");
}

// A listing that cannot be written fails like every other output.
TEST(RecipeProgram, FullOutputIsAFailure) {
  TempDir dir;
  WriteFile(dir / "run.param", "a: 1\nb: {1, 2}\n");
  const auto r = y7::test::Run("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", y7::test::Program("recipe").string(),
                                           (dir / "run.param").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "recipe: write failure\n");
}

// A read error of the input is fatal for the scanner: its text, a newline and
// status 2 (the process's own memory opens but its first page cannot be read).
TEST(RecipeProgram, ReadFailureIsFatal) {
  TempDir dir;
  RunOptions opt;
  opt.cwd = dir.path();
  auto result = y7::test::Run("recipe", {"/proc/self/mem"}, opt);
  EXPECT_EQ(result.status, 2);
  EXPECT_FALSE(result.signaled);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "input in flex scanner failed\n");
}

// A directory is no parameter file: refused when it is opened, not left to
// the scanner's fatal path.
TEST(RecipeProgram, DirectoryIsRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dir.param");
  RunOptions opt;
  opt.cwd = dir.path();
  auto result = y7::test::Run("recipe", {"dir.param"}, opt);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "recipe: read failure (is a directory), dir.param\n");
}

}  // namespace
