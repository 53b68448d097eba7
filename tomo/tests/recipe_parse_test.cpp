// Parsing and evaluation of parameter files through the library: values,
// types and shapes, the first error, scoping, sections and the set's copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "y7/recipe.h"
#include "y7/testsupport.h"

namespace {

using y7::test::TempDir;
using y7::test::WriteFile;

// Deleter of RecipePtr, so that a set is released through RecipeDestroy on every way out of a
// test, a failed ASSERT included. A unique_ptr does not call its deleter for null, so the null of
// a failed parse needs no check here.
struct RecipeFree {
  void operator()(Recipe *r) const { RecipeDestroy(r); }
};
using RecipePtr = std::unique_ptr<Recipe, RecipeFree>;

// Shared between Collect, which appends, and Parse, which empties it before each report, so the
// text of one parse does not leak into the next.
std::string g_messages;
// Ends each message with a newline. The tests rely on it: the first error is the text up to and
// including the first newline.
void Collect(uint32_t, uint64_t, const char *message, void *) { g_messages += std::string(message) + "\n"; }

// Parses text from run.param; on failure *error receives the reported errors.
RecipePtr Parse(const std::string &text, std::string *error = nullptr) {
  // The static's initializer runs on the first call only, so the modules are set up once per
  // process and before the first RecipeParse, whichever test comes first.
  static bool registered = [] {
    for (const ModuleDescriptor *m : {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule})
      m->init(nullptr);
    return true;
  }();
  (void)registered;
  TempDir dir;
  WriteFile(dir / "run.param", text);
  RecipePtr r(RecipeParse((dir / "run.param").c_str()));
  // The report is taken after each parse, wanted or not. Collect is registered only around this
  // one call, so errors reported elsewhere do not end up in g_messages.
  g_messages.clear();
  ExceptionReportRegister(Collect);
  ExceptionReport(nullptr);
  ExceptionReportRegister(nullptr);
  if (error != nullptr) {
    *error = g_messages;
    // Keep only the part after the path for comparisons.
    auto at = error->find(" line ");
    auto comma = error->find(", ");
    if (at != std::string::npos && comma != std::string::npos) error->erase(comma, at - comma);
  }
  return r;
}

std::string Value(const Recipe *r, const char *name) {
  char *text = RecipeGetValue(r, name);
  if (text == nullptr) return "<none>";
  std::string out(text);
  std::free(text);
  return out;
}

// A failed lookup gives 99 instead of reading through the null v, so the type comparison fails in
// the ordinary way and the test goes on to the value.
uint32_t TypeOf(Recipe *r, const char *name) {
  RecipeVar *v = nullptr;
  return RecipeLookup(r, name, &v) == 0 ? v->type : 99;
}

// One statement list that must parse, with the type and the printed value of its parameter x.
struct EvalCase {
  const char *text;  // defines x
  uint32_t type;
  const char *value;
};

// A literal without a minus is unsigned and a minus makes it signed, so -(-4) is the way to write
// a signed 4. Unsigned results wrap at 2^64: 1 - 2 is 2^64 - 1, and 9223372036854775807 * 4 is
// 2^65 - 4, which wraps to 2^64 - 4. Many cases use 9007199254740993, which is 2^53 + 1: a double
// rounds it to 2^53, so a result that keeps its last digit did not pass through double. The size
// given by len starts with the innermost dimension, { 3 2 } for two rows of three.
const EvalCase kEval[] = {
    {"x: 1 - 2", RecipeTypeUint, " 18446744073709551615"},
    {"x: 7 / 2", RecipeTypeUint, " 3"},
    {"x: 7.0 / 2", RecipeTypeReal, " 3.5"},
    {"x: -5", RecipeTypeInt, " -5"},
    {"x: -(-5)", RecipeTypeInt, " 5"},
    {"x: +5", RecipeTypeUint, " 5"},
    {"x: - 2.0 * 3", RecipeTypeReal, " -6"},
    {"x: {1, 2.5}", RecipeTypeReal, " { 1 2.5 }"},
    {"x: {1, 2} * {3, 4}", RecipeTypeUint, " 11"},
    {"x: {{1, 2}, {3, 4}} * {1, 1}", RecipeTypeUint, " { 3 7 }"},
    {"x: {{1, 2, 3}} * {{1}, {2}, {3}}", RecipeTypeUint, " { { 14 } }"},
    {"x: {{1, 2}, {3, 4}} * {{5, 6}, {7, 8}}", RecipeTypeUint, " { { 19 22 } { 43 50 } }"},
    {"x: 2 * {1, 2}", RecipeTypeUint, " { 2 4 }"},
    {"x: trn {{1, 2, 3}}", RecipeTypeUint, " { { 1 } { 2 } { 3 } }"},
    {"x: trn {{1, 2}, {3, 4}, {5, 6}}", RecipeTypeUint, " { { 1 3 5 } { 2 4 6 } }"},
    {"x: inv {{2, 0}, {0, 4}}", RecipeTypeReal, " { { 0.5 0 } { 0 0.25 } }"},
    {"x: dim {{1, 2, 3}, {4, 5, 6}}", RecipeTypeUint, " 2"},
    {"x: len {{1, 2, 3}, {4, 5, 6}}", RecipeTypeUint, " { 3 2 }"},
    {"x: len {7, 8}", RecipeTypeUint, " { 2 }"},
    {"x: len 5", RecipeTypeUint, " { }"},
    {"x: 6 / {1, 2}", RecipeTypeUint, " { 6 3 }"},
    {"x: {4, 6} / 2", RecipeTypeUint, " { 2 3 }"},
    {"x: -{1, 2}", RecipeTypeInt, " { -1 -2 }"},
    {"x: {1, 2} + {3, 4}", RecipeTypeUint, " { 4 6 }"},
    {"x: {{1, 2}, {3, 4}} - {{1, 1}, {1, 1}}", RecipeTypeUint, " { { 0 1 } { 2 3 } }"},
    {"x: 1.0 / 3.0", RecipeTypeReal, " 0.333333333333"},
    {"x: \"ab\"\"", RecipeTypeString, " \"ab\"\""},
    {"x: \"tab\there\"", RecipeTypeString, " \"tab\there\""},
    {"x: true", RecipeTypeBool, " true"},
    {"a = 1 a = 2.5 x: a", RecipeTypeReal, " 2.5"},
    {"a = {1, 2, 3} a = {4, 5} x: a", RecipeTypeUint, " { 4 5 }"},
    {"s { a = 1 t { b = a } } x: 1", RecipeTypeUint, " 1"},
    {"v = 1 s { v = 2 } x: v", RecipeTypeUint, " 2"},
    {"x: 1.5e+3", RecipeTypeReal, " 1500"},
    {"x: .5 + 2E8", RecipeTypeReal, " 200000000.5"},
    {"x:1 (* comment *) + (* two\nlines *) 2", RecipeTypeUint, " 3"},
    // Integers of one type stay exact in 64 bits and wrap round beyond the
    // range, unsigned and signed alike.
    {"x: (1 - 2) + (1 - 2)", RecipeTypeUint, " 18446744073709551614"},
    {"x: -9223372036854775807 * -(-4)", RecipeTypeInt, " 4"},
    {"x: 9223372036854775807 * 4", RecipeTypeUint, " 18446744073709551612"},
    {"x: 9007199254740992 + 1", RecipeTypeUint, " 9007199254740993"},
    {"x: 9007199254740994 - 1", RecipeTypeUint, " 9007199254740993"},
    {"x: (0 - 7) * 1", RecipeTypeUint, " 18446744073709551609"},
    {"x: (0 - 7) / 1", RecipeTypeUint, " 18446744073709551609"},
    {"x: (0 - 7) * 2", RecipeTypeUint, " 18446744073709551602"},
    {"x: (0 - 1) / 2", RecipeTypeUint, " 9223372036854775807"},
    {"x: -(0 - 7)", RecipeTypeInt, " 7"},
    {"x: -9223372036854775807 - -(-1)", RecipeTypeInt, " -9223372036854775808"},
    {"x: (-9223372036854775807 - -(-1)) / -1", RecipeTypeInt, " -9223372036854775808"},
    {"x: -9007199254740993 / -(-1)", RecipeTypeInt, " -9007199254740993"},
    {"x: -7 / -(-2)", RecipeTypeInt, " -3"},
    {"x: {9007199254740993} + {0}", RecipeTypeUint, " { 9007199254740993 }"},
    {"x: 9007199254740993 * {1, 3}", RecipeTypeUint, " { 9007199254740993 27021597764222979 }"},
    {"x: {9007199254740993, 1} * {1, 1}", RecipeTypeUint, " 9007199254740994"},
    {"x: {{1, 0}, {0, 3}} * {9007199254740993, 3}", RecipeTypeUint, " { 9007199254740993 9 }"},
    {"x: -{9007199254740993}", RecipeTypeInt, " { -9007199254740993 }"},
    // Signed operands of a product of arrays: exact as well.
    {"x: {-9007199254740993, -(-1)} * {-(-1), -(-1)}", RecipeTypeInt, " -9007199254740992"},
    {"x: {{-(-1), -0}, {-0, -(-1)}} * {-9007199254740993, -(-3)}", RecipeTypeInt, " { -9007199254740993 3 }"},
    {"x: {{-9007199254740993, -(-2)}} * {{-(-1)}, {-(-1)}}", RecipeTypeInt, " { { -9007199254740991 } }"},
    {"x: -(-1) * {-9007199254740993, -(-3)}", RecipeTypeInt, " { -9007199254740993 3 }"},
    // An operation with a real goes through double.
    {"x: 9007199254740993 * 1.0", RecipeTypeReal, " 9.00719925474e+15"},
    {"x: 9007199254740993 + 0.0 - 9007199254740992", RecipeTypeReal, " 0"},
    // Integer elements of an integer constant keep every bit, as scalars do.
    {"x: {3 - 5}", RecipeTypeUint, " { 18446744073709551614 }"},
    {"x: {3 - 5, 9007199254740993, 0 - 1}", RecipeTypeUint,
     " { 18446744073709551614 9007199254740993 18446744073709551615 }"},
    {"x: {{9007199254740993}, {1}}", RecipeTypeUint, " { { 9007199254740993 } { 1 } }"},
    {"a = 9007199254740993 x: {a, a}", RecipeTypeUint, " { 9007199254740993 9007199254740993 }"},
    // A mixed constant still goes through double.
    {"x: {9007199254740993, 0.5}", RecipeTypeReal, " { 9.00719925474e+15 0.5 }"},
    // A keyword is a plain name where a name is defined.
    {"inv: 1 x: 2", RecipeTypeUint, " 2"},
    {"x: true print: 3", RecipeTypeBool, " true"},
};

TEST(RecipeEval, Table) {
  for (const EvalCase &c : kEval) {
    SCOPED_TRACE(c.text);
    std::string error;
    RecipePtr r = Parse(c.text, &error);
    // ASSERT, since the lines below read through r; a failure here ends the whole table, not just
    // this case, and shows the parser's own message.
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(TypeOf(r.get(), "x"), c.type);
    EXPECT_EQ(Value(r.get(), "x"), c.value);
  }
}

// One text that must be refused. The expected error ends in a newline, as Collect writes it.
struct ErrorCase {
  const char *text;
  const char *error;  // the first reported error, without the path
};

// Columns count from 1. A bad operand is reported where the operand stands, after its sign: in "x:
// 1 + -1" column 9 is the last 1, not the minus before it. A division by zero is reported at the
// operator instead. An open section is the innermost one left: in "a { b { c {" the single closing
// brace ends c, so the brace of b at column 7 is named.
const ErrorCase kErrors[] = {
    {"x: 1 + -1\n", "invalid operand line 1 column 9, signed (negative) and unsigned integers mixed: write the "
                    "unsigned 1 as -(-1) to make it signed, or as the real 1.0: x: 1 + -1\n"},
    {"x: {1, {2}}\n", "invalid dimension line 1 column 8: x: {1, {2}}\n"},
    {"x: {1, 2} * {{1, 2}, {3, 4}}\n", "invalid dimension line 1 column 4: x: {1, 2} * {{1, 2}, {3, 4}}\n"},
    {"x: inv {1, 2}\n", "invalid dimension line 1 column 8: x: inv {1, 2}\n"},
    {"x: inv {{1, 2}, {2, 4}}\n", "singular matrix line 1 column 8: x: inv {{1, 2}, {2, 4}}\n"},
    {"x: -true\n", "invalid operand line 1 column 5: x: -true\n"},
    {"x: {1, 2} + {1, 2, 3}\n", "incompatible array size line 1 column 13: x: {1, 2} + {1, 2, 3}\n"},
    {"x: {1, 2} * {1, 2, 3}\n", "incompatible array size line 1 column 13: x: {1, 2} * {1, 2, 3}\n"},
    {"a = {1, 2}\na = {1, 2, 3}\n", "incompatible array size line 2 column 1: a = {1, 2, 3}\n"},
    {"p: 1\ns { p = 2 }\n", "identifier already defined line 2 column 5, p was defined on line 1: s { p = 2 }\n"},
    {"x: 1\n\"\n", "invalid character line 2 column 1, unterminated string: \"\n"},
    // A name right after a number, which the grammar takes as the start of
    // the next statement: the number is the fault.
    {"x: 1.5e+\n", "syntax error line 1 column 4, 1.5e is no number: a number is written in decimal digits, a real "
                   "one with digits after its point or with an exponent: 16, 1.5, .5, 2e3: x: 1.5e+\n"},
    {"x: 5.\n", "invalid character line 1 column 5, a number has digits after its point: 1.0 or 1, not 1.: x: 5.\n"},
    {"x: .\n", "invalid character line 1 column 4: x: .\n"},
    {"s {\n  t {\n    x: 1\n  }\n", "section has no closing brace line 1 column 3: s {\n"},
    // Sections opened on one line share its text.
    {"a { b { c {\n x: 1 }\n", "section has no closing brace line 1 column 7: a { b { c {\n"},
    {"a { b { c { } d {\nx: 1 }\n", "section has no closing brace line 1 column 7: a { b { c { } d {\n"},
    {"x: ?\n", "syntax error line 1 column 4, expected a value: x: ?\n"},
    // An integer quotient by zero has no value; a real one is infinite.
    {"x: {1, 0} / 0\n", "division by zero line 1 column 11: x: {1, 0} / 0\n"},
    {"x: -{1, 0} / -(-0)\n", "division by zero line 1 column 12: x: -{1, 0} / -(-0)\n"},
    {"x: 0 / 0\n", "division by zero line 1 column 6: x: 0 / 0\n"},
};

// Keywords name parameters and variables where a name is defined, before ":"
// or "=", and nowhere else.
TEST(RecipeEval, KeywordsAsDefinedNames) {
  std::string error;
  // The last statement uses inv as an operator after the first one has defined a parameter of that
  // name, so the definition must not take the operator away.
  RecipePtr r = Parse("inv: true\ndim = 2\nlen: {1, 2} * 2\ns { print: 1 and: 2 true: false }\nm: inv {{2, 0}, {0, 4}}\n",
                      &error);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_EQ(Value(r.get(), "inv"), " true");
  EXPECT_EQ(TypeOf(r.get(), "inv"), RecipeTypeBool);
  EXPECT_EQ(Value(r.get(), "len"), " { 2 4 }");
  EXPECT_EQ(Value(r.get(), "s.print"), " 1");
  EXPECT_EQ(Value(r.get(), "s.and"), " 2");
  EXPECT_EQ(Value(r.get(), "s.true"), " false");
  EXPECT_EQ(Value(r.get(), "m"), " { { 0.5 0 } { 0 0.25 } }");
  struct Row {
    const char *text;
    const char *error;
  };
  // The error stands at the token that cannot follow, not at the keyword itself: in "x: 1 + dim:
  // 2" dim is accepted as the operator after the plus, and the colon at column 11 is where a value
  // is missing.
  const Row rows[] = {
      {"inv = 1\ny: {inv}\n", "syntax error line 2 column 8, expected a value: y: {inv}\n"},
      {"print: 1\nprint print\n", "syntax error line 2 column 7, expected '=', ':' or a name: print print\n"},
      {"inv { x: 1 }\n", "syntax error line 1 column 5, expected '=' or ':': inv { x: 1 }\n"},
      {"x: 1 + dim: 2\n", "syntax error line 1 column 11, expected a value: x: 1 + dim: 2\n"},
      {"<>: 1\n", "syntax error line 1 column 1, expected a name or the end of the file (not, and, or, <>, <= and >= are reserved: the language has no such operators): <>: 1\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // Assigning to r destroys the set of the previous parse, and Parse overwrites error as a
    // whole, so nothing carries over between rows.
    r = Parse(row.text, &error);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(error.substr(0, error.find('\n') + 1), std::string(row.error)) << error;
  }
}

TEST(RecipeEval, FirstError) {
  for (const ErrorCase &c : kErrors) {
    SCOPED_TRACE(c.text);
    std::string error;
    RecipePtr r = Parse(c.text, &error);
    EXPECT_EQ(r, nullptr);
    // Only the first message counts; further ones may follow it. If nothing was reported, find
    // gives npos, npos + 1 is 0 and the empty text fails the comparison.
    EXPECT_EQ(error.substr(0, error.find('\n') + 1), std::string(c.error)) << error;
  }
}

TEST(RecipeParse, NamesScopesAndListing) {
  RecipePtr r = Parse("s { p: 1 t { q: 2 } }\np: 2\nv = 3\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Value(r.get(), "s.p"), " 1");
  EXPECT_EQ(Value(r.get(), "s.t.q"), " 2");
  EXPECT_EQ(Value(r.get(), "p"), " 2");
  // v is defined with "=", which makes it a variable: reading, looking up and listing it by name
  // all fail, although expressions in the file may use it.
  EXPECT_EQ(Value(r.get(), "v"), "<none>");
  RecipeVar *v = nullptr;
  EXPECT_EQ(RecipeLookup(r.get(), "v", &v), E_RECIPE_UNDEF);
  EXPECT_EQ(RecipeList(r.get(), "v", nullptr, stdout), E_RECIPE_UNDEF);

  // Scoped lookup from s.t finds s.t.q, s.p, and the top-level v; exact only s.t.*.
  ASSERT_EQ(RecipeSet(r.get(), "s.t", nullptr), 0);
  uint64_t key = 0;
  // The name goes in with its length. The key is an offset into the pool of identifiers, where the
  // full name stands. The top level defines p as well, but the search goes outwards from s.t and
  // meets s.p first.
  EXPECT_EQ(RecipeLookupIdent(r.get(), "p", 1, false, &key), 0);
  EXPECT_STREQ(r->idents->pool + key, "s.p");
  EXPECT_EQ(RecipeLookupIdent(r.get(), "v", 1, false, &key), 0);
  EXPECT_STREQ(r->idents->pool + key, "v");
  // With exact set the enclosing sections are not searched, so the p that was found above is now
  // missing.
  EXPECT_EQ(RecipeLookupIdent(r.get(), "p", 1, true, &key), 0x601);
  EXPECT_EQ(RecipeLookupIdent(r.get(), "q", 1, true, &key), 0);
  EXPECT_EQ(RecipeLookupIdent(r.get(), nullptr, 1, true, &key), 0x108);

  char buffer[512] = {};
  FILE *f = fmemopen(buffer, sizeof buffer, "w");
  // Leaves s.t again, so that the listing below starts from the top level.
  ASSERT_EQ(RecipeSet(r.get(), nullptr, nullptr), 0);
  EXPECT_EQ(RecipeList(r.get(), nullptr, "s", f), 0);
  // The stream holds the text back until it is closed; the buffer may be compared only after this.
  std::fclose(f);
  // Names in s lose "s." and the top-level p stays as it is, hence two lines that begin with "p:
  // ". The order is that of the file, and neither the variable v nor PREFIX is listed.
  EXPECT_STREQ(buffer, "p: 1\nt.q: 2\np: 2\n");
}

// A prefix shortens a name only where whole components match: tilt does not cut into tiltseries,
// nor the other way round. With the prefix a.b, the name a.b.c loses just "a." and keeps b.c.
TEST(RecipeParse, PrefixShortening) {
  RecipePtr r = Parse("tiltseries { angle: 1 }\na { b { c: 2 } }\ntilt { x: 3 }\n");
  ASSERT_NE(r, nullptr);
  struct Row { const char *name, *prefix, *line; };
  const Row rows[] = {{"tiltseries.angle", "tiltseries", "angle: 1\n"},
                      {"a.b.c", "a.b", "b.c: 2\n"},
                      {"tiltseries.angle", "tilt", "tiltseries.angle: 1\n"},
                      {"tilt.x", "tiltseries", "tilt.x: 3\n"}};
  for (const Row &row : rows) {
    char buffer[128] = {};
    FILE *f = fmemopen(buffer, sizeof buffer, "w");
    EXPECT_EQ(RecipeList(r.get(), row.name, row.prefix, f), 0);
    std::fclose(f);
    EXPECT_STREQ(buffer, row.line) << row.name << " " << row.prefix;
  }
}

TEST(RecipeParse, PrefixFromFileName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  // The directory is dropped and the name is cut at its first dot, not its last, so run.tilt.param
  // gives run. The test calls RecipeParse itself because Parse always writes run.param.
  WriteFile(dir / "data" / "run.tilt.param", "x: PREFIX\n");
  RecipePtr r(RecipeParse((dir / "data" / "run.tilt.param").c_str()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Value(r.get(), "x"), " \"run\"");
  // The returned text is the caller's to free.
  char *prefix = RecipeGetPrfx(r.get());
  EXPECT_STREQ(prefix, "run");
  std::free(prefix);

  // The first dot is the first character, which leaves an empty name. The name is then "" and not
  // null, as it is for standard input, but PREFIX is undefined in both cases.
  WriteFile(dir / ".hidden", "x: 1\n");
  RecipePtr hidden(RecipeParse((dir / ".hidden").c_str()));
  ASSERT_NE(hidden, nullptr);
  EXPECT_STREQ(hidden->name, "");
  uint64_t key = 0;
  EXPECT_EQ(RecipeLookupIdent(hidden.get(), "PREFIX", 6, true, &key), 0x601);
}

// A set read from standard input has no name: no PREFIX and no prefix text.
TEST(RecipeParse, StandardInput) {
  TempDir dir;
  WriteFile(dir / "in.param", "x: 1\n");
  // RecipeParse reads the global stdin when it gets no path, so the test puts its own file in that
  // place.
  FILE *saved = stdin;
  stdin = std::fopen((dir / "in.param").c_str(), "r");
  ASSERT_NE(stdin, nullptr);
  RecipePtr r(RecipeParse(nullptr));
  // Closed and put back before the next ASSERT, which would leave the test on failure and let
  // later tests run with a closed stdin.
  std::fclose(stdin);
  stdin = saved;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, nullptr);
  EXPECT_EQ(RecipeGetPrfx(r.get()), nullptr);
  EXPECT_EQ(Value(r.get(), "x"), " 1");
  uint64_t key = 0;
  EXPECT_EQ(RecipeLookupIdent(r.get(), "PREFIX", 6, true, &key), 0x601);
}

// Binding a name to another name's value copies it: a later overwrite of the
// first name never shows through the second.
TEST(RecipeParse, BindingCopiesTheValue) {
  // The new values have the shape of the old ones, so they would fit into the same storage; p and
  // q would show it if they shared that storage with a and m. r is bound after the change and
  // takes the new value.
  RecipePtr r = Parse("a = {1, 2}\np: a\nm = {{1, 2}, {3, 4}}\nq: m\na = {7, 8}\nm = {{5, 6}, {7, 8}}\nr: a\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Value(r.get(), "p"), " { 1 2 }");
  EXPECT_EQ(Value(r.get(), "q"), " { { 1 2 } { 3 4 } }");
  EXPECT_EQ(Value(r.get(), "r"), " { 7 8 }");
  uint64_t size = 2;
  const uint64_t values[2] = {9, 9};
  // One dimension of size 2: both elements of p become 9. r must keep { 7 8 }, as it was bound to
  // a and not to p.
  EXPECT_EQ(RecipeWrite(r.get(), "p", RecipeTypeUint, 1, &size, values), 0);
  EXPECT_EQ(Value(r.get(), "r"), " { 7 8 }");
}

// A new parse never reads text that an earlier parse left unread.
TEST(RecipeParse, RestartAfterError) {
  // The parse stops at "<>" on the first line, with the blanks and "y: 1" still ahead of it. If
  // they survived into the second parse, y would be defined there.
  std::string long_tail(4000, ' ');
  EXPECT_EQ(Parse("x: <>\n" + long_tail + "y: 1\n"), nullptr);
  RecipePtr r = Parse("z: 2\n");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Value(r.get(), "z"), " 2");
  EXPECT_EQ(Value(r.get(), "y"), "<none>");
}

// Names whose statement spans a refill of the scanner's buffer keep their text.
TEST(RecipeParse, LongFiles) {
  std::string text;
  for (int i = 0; i < 800; ++i) text += "name" + std::to_string(i) + ": {" + std::to_string(i) + ", 1}\n";
  text += "big: {";
  // About 35,000 bytes in a single statement, after some 14,000 bytes of short ones, so that
  // refills fall both between statements and inside one.
  for (int i = 0; i < 6000; ++i) text += (i ? ", " : "") + std::to_string(i);
  text += "}\n";
  RecipePtr r = Parse(text);
  ASSERT_NE(r, nullptr);
  // PREFIX, the 800 names and big make 802.
  EXPECT_EQ(r->nvars, 802u);  // PREFIX first
  // Every seventh name is a sample spread over the whole text.
  for (int i = 0; i < 800; i += 7) {
    std::string name = "name" + std::to_string(i);
    EXPECT_EQ(Value(r.get(), name.c_str()), " { " + std::to_string(i) + " 1 }");
  }
  RecipeVar *big = nullptr;
  ASSERT_EQ(RecipeLookup(r.get(), "big", &big), 0);
  EXPECT_EQ(big->count, 6000u);
}

TEST(RecipeParse, DeepNestingExhaustsTheStack) {
  // 10005 open parentheses must be refused with an ordinary error, while the 1000 below must still
  // parse; the parser's limit may lie anywhere between.
  std::string deep = "x: " + std::string(10005, '(') + "1" + std::string(10005, ')') + "\n";
  std::string error;
  EXPECT_EQ(Parse(deep, &error), nullptr);
  // Only the kind of error is checked, and a failure prints no more than 200 characters because
  // the text of the message can be long.
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error.substr(0, 200);
  std::string shallow = "x: " + std::string(1000, '(') + "1" + std::string(1000, ')') + "\n";
  EXPECT_NE(Parse(shallow), nullptr);
}

TEST(RecipeParse, ScannerPositions) {
  // Blank lines and lines of blanks do not disturb line numbers.
  std::string error;
  EXPECT_EQ(Parse("a: 1\n \t \n\n  b: ?\n", &error), nullptr);
  // The whole text is compared, so there must be exactly one message. The line is shown with its
  // leading blanks, which count too: the question mark is the sixth character.
  EXPECT_EQ(error, "syntax error line 4 column 6, expected a value:   b: ?\n");
  // A file without a final newline ends after its last token, on that line.
  EXPECT_EQ(Parse("a: 1 b:", &error), nullptr);
  // The text has seven characters; the end of the input is reported one past the last of them, at
  // column 8.
  EXPECT_EQ(error, "syntax error line 1 column 8, unexpected end of input, expected a value: a: 1 b:\n");
  // Keywords followed by word characters are identifiers.
  RecipePtr r = Parse("printx: 1 dim_2: 2 PRINT: 3");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Value(r.get(), "dim_2"), " 2");
  EXPECT_EQ(Value(r.get(), "PRINT"), " 3");
}

TEST(RecipeParse, SharedStringsAndDup) {
  RecipePtr r = Parse("a: \"same\" b: \"same\" c: {\"x\", \"same\"}\n");
  ASSERT_NE(r, nullptr);
  RecipeVar *a = nullptr, *b = nullptr;
  ASSERT_EQ(RecipeLookup(r.get(), "a", &a), 0);
  ASSERT_EQ(RecipeLookup(r.get(), "b", &b), 0);
  // Equal literals are stored once, so both variables hold the same value and not just equal text.
  EXPECT_EQ(a->value, b->value);
  // Set so that the check below means something: the copy must start with its log off even though
  // the original has it on.
  RecipeSetLog(r.get());
  RecipePtr copy(RecipeDup(r.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->log, 0);
  EXPECT_EQ(copy->parse, nullptr);
  EXPECT_EQ(Value(copy.get(), "c"), " { \"x\" \"same\" }");
  // The original goes first. The copy's strings must outlive it, or the next line would read freed
  // text.
  r.reset();
  EXPECT_EQ(Value(copy.get(), "a"), " \"same\"");
}

TEST(RecipeParse, PathOperations) {
  struct Row { const char *in, *out; };
  for (const Row &row : {Row{"a.b.c", "a.b"}, Row{"a", ""}, Row{"a.", "a"}, Row{"", ""}}) {
    std::string s = row.in;
    // Works in place on a writable, terminated buffer: the path is cut at its last dot, and one
    // without a dot becomes empty. The std::string keeps its old length, so the result is compared
    // as a C string.
    RecipeRemove(s.data());
    EXPECT_STREQ(s.c_str(), row.out);
  }
  // The cast gives both list elements one type. A null path and an empty one behave alike: no dot
  // is put before the name.
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    // Only as many characters as the length says are appended, so "xyz" with 1 adds just "x". The
    // result is a new text that the caller frees.
    char *x = RecipeAppend(path, "xyz", 1);
    EXPECT_STREQ(x, "x");
    std::free(x);
  }
  char *x = RecipeAppend("a.b", "x", 1);
  EXPECT_STREQ(x, "a.b.x");
  std::free(x);
}

}  // namespace
