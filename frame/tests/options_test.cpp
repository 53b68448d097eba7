// The options module in-process: pattern strings, the parse of group
// and program tables against a prepared argument vector and environment,
// value checks, relations and the usage form of rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "options_internal.h"
#include "y7/core.h"
#include "y7/imagefile.h"
#include "y7/options.h"
#include "y7/testerrors.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using y7::test::TakeMessages;

// Runs once before the first test. The program name given here, "prog", is relied on further down:
// the environment cases set variables such as prog_fmt, and the usage case expects "usage: prog".
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    CorePreinit("prog", "1.0.0", CoreNotice, "test01");
    ASSERT_EQ(OptionsModuleInit(nullptr), 0);
    ASSERT_EQ(BaseModule.init(nullptr), 0);
    ASSERT_EQ(StringParseModule.init(nullptr), 0);
  }
};
// GoogleTest takes ownership of the object, so nothing here deletes it. Registering it from a
// namespace-scope initialiser puts it in place before main runs the tests.
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// An argument vector the parse works on through CoreArgv and CoreArgc.
class Args {
 public:
  // The texts are all copied before the first pointer is taken, because a growing text_ may move
  // its strings and leave earlier data() pointers dangling. The closing null is not counted in
  // argc_. CoreArgv and CoreArgc then refer to members of this object, so it has to outlive the
  // parse, and the Args built last is the one a parse works on.
  Args(std::initializer_list<const char *> args) {
    for (const char *a : args) text_.emplace_back(a);
    for (auto &t : text_) ptr_.push_back(t.data());
    ptr_.push_back(nullptr);
    argc_ = static_cast<int>(text_.size());
    CoreArgv = ptr_.data();
    CoreArgc = &argc_;
  }
  // Reads through CoreArgv rather than ptr_, so it shows what the parse left in the vector of the
  // most recent Args. It skips the program name and stops at the null, which means the vector must
  // still be null-terminated after consumed elements have been squeezed out.
  std::vector<std::string> Rest() const {
    std::vector<std::string> r;
    for (size_t i = 1; CoreArgv[i]; ++i) r.emplace_back(CoreArgv[i]);
    return r;
  }
  // The parse updates this number through CoreArgc, so after a parse it counts the program name
  // plus the elements left over.
  int argc() const { return argc_; }
  // The original element texts are never written to.
  bool Untouched(std::initializer_list<const char *> args) const {
    // The given list may not be longer than the one the object was built from, since i is not
    // checked against text_. A separator overwritten by a NUL would be noticed, because each
    // std::string keeps its length and would then differ from the original text.
    size_t i = 0;
    for (const char *a : args)
      if (text_[i++] != a) return false;
    return true;
  }
  // The index is the position in the original argument list. It stays valid after a parse, which
  // rearranges the pointers but not text_.
  char *Element(size_t i) { return text_[i].data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char *> ptr_;
  int argc_ = 0;
};

// Sets a variable for the lifetime of the object, replacing any value it had. The destructor
// removes the variable and does not bring an earlier value back. The name is copied so that the
// destructor does not depend on the caller's text.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

// ---------------------------------------------------------------------------
// Specification strings

struct SpecCase {
  const char *rowtext;
  // 0 means that the row is parsed without any group parameter; another value is passed as the
  // dimension of an OptionsGroupParam.
  uint64_t paramDim;
  bool optional;
  const char *name;  // nullptr: positional
  uint64_t kind;
  // Bounds on how many values the option takes, not on the values themselves; a range written
  // after the type word shows up here as nothing but the flag 0x20.
  uint64_t min, max;
  uint32_t flags;  // without 0x1, 0x2
};

// The expected upper count of a row such as "[ v [1..] Size ]", whose range has no end.
constexpr uint64_t kAll = ~uint64_t{0};

// The rows fix several defaults. A missing type word means a switch, type words match in either
// case, and an omitted lower count is 1. The group dimension narrows a count range only when it
// lies inside it: "[..4]" with dimension 3 becomes exactly 3, while with dimension 5 it stays 1 to
// 4. A missing closing bracket is accepted, as in "[ r [2] Coord<     ".
const SpecCase kValidSpecs[] = {
    {"[ c ]", 0, true, "c", OptionsKindSwitch, 1, 1, 0},
    {"[ z ]", 0, true, "z", OptionsKindSwitch, 1, 1, 0},
    {"[ cyc ]", 0, true, "cyc", OptionsKindSwitch, 1, 1, 0},
    {"[ h ]", 0, true, "h", OptionsKindSwitch, 1, 1, 0},
    {"  ARG String  ", 0, false, nullptr, OptionsKindString, 1, 1, 0},
    {" ARG String ", 0, false, nullptr, OptionsKindString, 1, 1, 0},
    {"[ ARG String ]", 0, true, nullptr, OptionsKindString, 1, 1, 0},
    {"[ ARG [..4096] String ]", 0, true, nullptr, OptionsKindString, 1, 4096, 0},
    {" ARG Size+ ", 0, false, nullptr, OptionsKindSize, 1, 1, 0x10},
    {"[ s [..4] Size  ]", 0, true, "s", OptionsKindSize, 1, 4, 0},
    {"[ s [..4] Size  ]", 3, true, "s", OptionsKindSize, 3, 3, 0},
    {"[ s [..4] Size  ]", 5, true, "s", OptionsKindSize, 1, 4, 0},
    {"[ o [..4] Index ]", 0, true, "o", OptionsKindIndex, 1, 4, 0},
    {"[ dim Size[..4] ]", 0, true, "dim", OptionsKindSize, 1, 1, 0x20},
    {"[ dim [1]  Size[1..3] ]", 0, true, "dim", OptionsKindSize, 1, 1, 0x20},
    {"[ in  [2] Coord <= ]", 0, true, "in", OptionsKindCoord, 2, 2, 0x600},
    {"[ thr  [2] Coord < ]", 0, true, "thr", OptionsKindCoord, 2, 2, 0x200},
    {"[ r [2] Coord< ]", 0, true, "r", OptionsKindCoord, 2, 2, 0x200},
    {"[ r [2] Coord<     ", 0, true, "r", OptionsKindCoord, 2, 2, 0x200},
    {"[ zoom Index[1..] ]", 0, true, "zoom", OptionsKindIndex, 1, 1, 0x20},
    {"[ md [..3] Coord[0.0..] ]", 0, true, "md", OptionsKindCoord, 1, 3, 0x20},
    {"[ cell [6] Coord+ ]", 0, true, "cell", OptionsKindCoord, 6, 6, 0x10},
    {"[ le Size+ ]", 0, true, "le", OptionsKindSize, 1, 1, 0x10},
    {"[ A [..9]* Coord ]", 0, true, "A", OptionsKindCoord, 1, 9, 0x8},
    {"[ e [3]=3 Coord ]", 0, true, "e", OptionsKindCoord, 3, 3, 0},
    {"[ t Keyword ]", 0, true, "t", OptionsKindKeyword, 1, 1, 0},
    {"[ x size ]", 0, true, "x", OptionsKindSize, 1, 1, 0},
    {"[ x SWITCH ]", 0, true, "x", OptionsKindSwitch, 1, 1, 0},
    {"[ b Bool ]", 0, true, "b", OptionsKindBool, 1, 1, 0},
    {"[ k Complex ]", 0, true, "k", OptionsKindComplex, 1, 1, 0},
    {"[ f Real[-1..1] ]", 0, true, "f", OptionsKindReal, 1, 1, 0x20},
    {"[ of Offset ]", 0, true, "of", OptionsKindOffset, 1, 1, 0},
    {"[ v [1..] Size ]", 0, true, "v", OptionsKindSize, 1, kAll, 0},
    {"[ fmtin <> String ]", 0, true, "fmtin", OptionsKindString, 1, 1, 0x4},
    {"[ capin <> String ]", 0, true, "capin", OptionsKindString, 1, 1, 0x4},
    {"[ fmt   <> String ]", 0, true, "fmt", OptionsKindString, 1, 1, 0x4},
    {"[ cap   <> String ]", 0, true, "cap", OptionsKindString, 1, 1, 0x4},
    {"[ seed <> Size ]", 0, true, "seed", OptionsKindSize, 1, 1, 0x4},
    {"[ q <> ]", 0, true, "q", OptionsKindSwitch, 1, 1, 0x4},
    {"[ x= [..3] Size ]", 0, true, "x", OptionsKindSize, 1, 3, 0},
    {"[ n-2_b ]", 0, true, "n-2_b", OptionsKindSwitch, 1, 1, 0},
    // The other rows that the programs' tables hold.
    {"[ r [1]=2 Coord ]", 0, true, "r", OptionsKindCoord, 1, 1, 0},
    {"[ dim Size+ ] ", 0, true, "dim", OptionsKindSize, 1, 1, 0x10},
    {"[ clip [2] Coord+ ]", 0, true, "clip", OptionsKindCoord, 2, 2, 0x10},
    {"[ out [2] Coord <= ]", 0, true, "out", OptionsKindCoord, 2, 2, 0x600},
    {"[ bord [1] Size ]", 0, true, "bord", OptionsKindSize, 1, 1, 0},
    {"[ grow [1] Size ]", 0, true, "grow", OptionsKindSize, 1, 1, 0},
    {"[ log <> ]", 0, true, "log", OptionsKindSwitch, 1, 1, 0x4},
    {"[ mu Keyword ]", 0, true, "mu", OptionsKindKeyword, 1, 1, 0},
    {"[ msk String ]", 0, true, "msk", OptionsKindString, 1, 1, 0},
    {"[ tlt String ]", 0, true, "tlt", OptionsKindString, 1, 1, 0},
    {"[ f  ]", 0, true, "f", OptionsKindSwitch, 1, 1, 0},
    {"[ mrc2000 ]", 0, true, "mrc2000", OptionsKindSwitch, 1, 1, 0},
    {"[ zoom Coord+ ]", 0, true, "zoom", OptionsKindCoord, 1, 1, 0x10},
    {"[ ss [..3] Size+ ]", 0, true, "ss", OptionsKindSize, 1, 3, 0x10},
    {"[ r [..3] Coord+ ]", 0, true, "r", OptionsKindCoord, 1, 3, 0x10},
    {"[ b [..3]  Coord ]", 0, true, "b", OptionsKindCoord, 1, 3, 0},
    {"[ ms [..3] Coord[0.0..] ]", 0, true, "ms", OptionsKindCoord, 1, 3, 0x20},
    {"[ dim [1]  Size[1..3] ]", 0, true, "dim", OptionsKindSize, 1, 1, 0x20},
    {"[ i Index ]", 0, true, "i", OptionsKindIndex, 1, 1, 0},
    {"[ val Coord ]", 0, true, "val", OptionsKindCoord, 1, 1, 0},
};

TEST(OptionsSpecParse, ValidStrings) {
  for (const auto &c : kValidSpecs) {
    SCOPED_TRACE(c.rowtext);
    OptionsSpec s;
    // The prefix is null here, yet named rows are expected to end up with an empty string as
    // prefix, so code that builds an option name need not test for null. Positional rows keep a
    // null prefix, which tells the two kinds apart.
    const OptionsGroupParam param{nullptr, c.paramDim};
    ASSERT_EQ(OptionsSpecParse(c.rowtext, &s, c.paramDim ? &param : nullptr), 0);
    EXPECT_EQ((s.flags & OptionsFlagOptional) != 0, c.optional);
    if (c.name) {
      // The name is a pointer with a length, so it must be read through namelen and not as a
      // terminated string.
      EXPECT_EQ(std::string(s.name, s.namelen), c.name);
      EXPECT_STREQ(s.prefix, "");
    } else {
      EXPECT_EQ(s.namelen, 0u);
      EXPECT_EQ(s.prefix, nullptr);
    }
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    // The two lowest bits are masked out because the table leaves them out; the optional bit has
    // its own check above.
    EXPECT_EQ(s.flags & ~uint32_t{0x3}, c.flags);
    EXPECT_EQ(s.count, nullptr);
  }
}

// Looks at the fields the table of valid rows does not cover. The value range is held in a member
// that depends on the kind: u for Size, i for Index, d for Coord and f for Real. Reading another
// member than the one of the row's kind would give meaningless limits.
TEST(OptionsSpecParse, Details) {
  OptionsSpec s;
  ASSERT_EQ(OptionsSpecParse("[ dim Size[..4] ]", &s, nullptr), 0);
  // An omitted lower limit of a value range is 0 for Size. That differs from a count range, where
  // "[..4]" starts at 1.
  EXPECT_EQ(s.range.u[0], 0u);
  EXPECT_EQ(s.range.u[1], 4u);
  EXPECT_EQ(s.parser, &StringParseUint64);

  ASSERT_EQ(OptionsSpecParse("[ zoom Index[1..] ]", &s, nullptr), 0);
  EXPECT_EQ(s.range.i[0], 1);
  // An open upper end becomes the largest value of the type, so the check can compare against both
  // limits without a special case. Coord likewise gets DBL_MAX, which is finite, and not infinity.
  EXPECT_EQ(s.range.i[1], INT64_MAX);

  ASSERT_EQ(OptionsSpecParse("[ md [..3] Coord[0.0..] ]", &s, nullptr), 0);
  EXPECT_EQ(s.range.d[0], 0.0);
  EXPECT_EQ(s.range.d[1], DBL_MAX);

  ASSERT_EQ(OptionsSpecParse("[ f Real ]", &s, nullptr), 0);
  // Without a written range the limits are those of the whole type. The lower one is -FLT_MAX,
  // since FLT_MIN would be the smallest positive normal number.
  EXPECT_EQ(s.range.f[0], -FLT_MAX);
  EXPECT_EQ(s.range.f[1], FLT_MAX);

  ASSERT_EQ(OptionsSpecParse("[ s [..4] Size  ]", &s, nullptr), 0);
  EXPECT_EQ(s.range.u[1], UINT64_MAX);
  EXPECT_EQ(s.envlen, 0u);
  // Zero for both separators means that the option and its values are separate elements of the
  // argument vector.
  EXPECT_EQ(s.sepident, 0);
  EXPECT_EQ(s.sepvalue, 0);

  ASSERT_EQ(OptionsSpecParse("[ e [3]=3 Coord ]", &s, nullptr), 0);
  // The number after "=" is a dimension and is independent of the number of values: "[1]=2" takes
  // one value but stands for dimension 2. The shared-dimension cases further down show how it is
  // compared.
  EXPECT_EQ(s.dim, 3u);
  ASSERT_EQ(OptionsSpecParse("[ r [1]=2 Coord ]", &s, nullptr), 0);
  EXPECT_EQ(s.dim, 2u);
  ASSERT_EQ(OptionsSpecParse("[ dim [1]  Size[1..3] ]", &s, nullptr), 0);
  EXPECT_EQ(s.range.u[0], 1u);
  EXPECT_EQ(s.range.u[1], 3u);

  ASSERT_EQ(OptionsSpecParse("[ x= [..3] Size ]", &s, nullptr), 0);
  // A separator after the name switches the row to the form with name and values in one element,
  // and the value separator then defaults to a comma. The colon row shows that a space before the
  // separator is allowed in the row text.
  EXPECT_EQ(s.sepident, '=');
  EXPECT_EQ(s.sepvalue, ',');
  ASSERT_EQ(OptionsSpecParse("[ x : Size ]", &s, nullptr), 0);
  EXPECT_EQ(s.sepident, ':');
  EXPECT_EQ(s.sepvalue, ',');

  const OptionsGroupParam param{"w", 0};
  ASSERT_EQ(OptionsSpecParse("[ s [..4] Size  ]", &s, &param), 0);
  EXPECT_STREQ(s.prefix, "w");
  ASSERT_EQ(OptionsSpecParse(" ARG String ", &s, &param), 0);
  // Positional rows have no option name to put a prefix on, so the group's prefix "w" is ignored
  // for them.
  EXPECT_EQ(s.prefix, nullptr);
}

// The clause decides which variables are consulted. An empty clause uses the row's own name in
// both the program form and the shared form, a plain name selects the shared form alone, and a
// leading underscore the program form alone. An asterisk stands for the row's name, so "<_*>" on
// row x is the program's variable for x. Spaces inside the clause are not part of the name.
TEST(OptionsSpecParse, EnvironmentClauses) {
  struct Case {
    const char *rowtext;
    const char *env;
    bool program;
    bool prefixForm;
  } cases[] = {
      {"[ fmtin <> String ]", "fmtin", true, true},
      {"[ seed <> Size ]", "seed", true, true},
      {"[ x <name> Size ]", "name", false, true},
      {"[ x < name > Size ]", "name", false, true},
      {"[ x <*> Size ]", "x", false, true},
      {"[ x <_name> Size ]", "name", true, false},
      {"[ x <_*> Size ]", "x", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rowtext);
    OptionsSpec s;
    ASSERT_EQ(OptionsSpecParse(c.rowtext, &s, nullptr), 0);
    // As with the row's name, envlen delimits the text; for "< name >" it leaves out the blank
    // before the closing mark.
    EXPECT_EQ(std::string(s.env, s.envlen), c.env);
    if (c.program)
      EXPECT_STREQ(s.envprog, "prog");
    else
      EXPECT_EQ(s.envprog, nullptr);
    EXPECT_EQ((s.flags & OptionsFlagEnvPrfx) != 0, c.prefixForm);
  }
}

TEST(OptionsSpecParse, InvalidStrings) {
  const char *cases[] = {
      "[ c [2] ]",              // count range on a switch
      "[ x [2] Switch ]",       // the same with the keyword
      "[ x Complex[1..2] ]",    // Complex has no value range
      "  c ]",                  // "]" without "["
      "c ]",
      "[ x <name Size ]",       // clause not closed
      "[ x <_> Size ]",         // "_" without a name
      "[ x <9> Size ]",
      "[ 9x ]",                 // neither ARG nor a name
      "[ ]",
      "",
      "[ x Size garbage ]",
      "[ x Size[a..] ]",
      "[ x [a] Size ]",
      "[ x = = Size ]",
      "[ x Sizes ]",
      "[ x Size ] ]",
      "[ x =y Size ]",
  };
  for (const char *rowtext : cases) {
    SCOPED_TRACE(rowtext);
    OptionsSpec s;
    EXPECT_EQ(OptionsSpecParse(rowtext, &s, nullptr), E_OPTIONS_PARSE);
    // The message quotes the row text without its leading spaces, so "  c ]" is reported as
    // "option parse error c ]". Trailing text is kept as written.
    const char *trimmed = rowtext + std::strspn(rowtext, " ");
    EXPECT_THAT(TakeMessages(), ElementsAre(std::string("option parse error ") + trimmed));
  }
}

TEST(OptionsSpecParse, SettingsSteerTheGrammar) {
  // The two separators are process-wide settings. A failing ASSERT returns from the test at once,
  // so the reset sits in a destructor; otherwise later tests would parse their rows with the wrong
  // separators.
  struct Restore {
    ~Restore() { OptionsSepIdent = OptionsSepValue = 0; }
  } restore;
  OptionsSpec s;
  OptionsSepIdent = ':';
  ASSERT_EQ(OptionsSpecParse("[ x Size ]", &s, nullptr), 0);
  // The row text names no separator, so the setting supplies it, and the value separator follows
  // with its default comma just as if ":" stood in the row.
  EXPECT_EQ(s.sepident, ':');
  EXPECT_EQ(s.sepvalue, ',');
  OptionsSepIdent = 0;
  OptionsSepValue = ';';
  // A positional row has no name for a separator to follow, but its value separator can still come
  // from the setting.
  ASSERT_EQ(OptionsSpecParse(" ARG [..3] Size ", &s, nullptr), 0);
  EXPECT_EQ(s.sepvalue, ';');
  OptionsSepValue = 0;
}

// ---------------------------------------------------------------------------
// Values of one row through a group parse

struct OneRow {
  // The storage for one row, with the table that points into it. Because table holds addresses of
  // count and values, a copy of the object would still write to the original. The slots are plain
  // 64-bit words, so they can be compared directly for the integer kinds; for other kinds the
  // tests look at status and count instead.
  uint64_t count = 0;
  uint64_t values[8] = {};
  OptionsEntry table[2];
  OneRow(const char *rowtext, void *aux = nullptr) {
    table[0] = {&count, values, aux, nullptr, rowtext};
    // An entry of nulls ends the table; a parse has no other way to learn its length.
    table[1] = {};
  }
};

// What follows the candidates decides how surplus ones are treated. In "-s 1 2 3 4 5" the run
// reaches the end of the vector, so four values are taken and "5" stays as a plain argument. With
// "-c" behind them, the five candidates can belong to nothing but -s, so the count is wrong and
// none is taken. Scanning for options stops at a plain argument, at "-7" (a digit after the prefix
// makes no option) and at "--", but it passes over the unknown "-q" and its "4".
TEST(OptionsValues, NumbersFromArguments) {
  struct Case {
    const char *rowtext;
    std::initializer_list<const char *> args;
    int32_t status;
    uint64_t count;
    std::vector<uint64_t> values;
    std::vector<std::string> rest;
    std::vector<std::string> errors;
  } cases[] = {
      {"[ s [..4] Size  ]", {"p", "-s", "10", "20", "in.img", "out.img"}, 0, 2, {10, 20}, {"in.img", "out.img"}, {}},
      {"[ s [..4] Size  ]", {"p", "-s", "1", "2", "3", "4", "5"}, 0, 4, {1, 2, 3, 4}, {"5"}, {}},
      {"[ s [..4] Size  ]",
       {"p", "-s", "1", "2", "3", "4", "5", "-c"},
       E_OPTIONS_NUM, 0, {}, {"1", "2", "3", "4", "5", "-c"},
       {"invalid number of option values -s"}},
      {"[ s [..4] Size  ]", {"p", "-s", "10x"}, E_OPTIONS_VAL, 0, {}, {"10x"}, {"illegal option value -s"}},
      {"[ s [..4] Size  ]", {"p", "-s", "-c"}, E_OPTIONS_NUM, 0, {}, {"-c"}, {"invalid number of option values -s"}},
      {"[ le Size+ ]", {"p", "-le", "0"}, E_OPTIONS_VAL, 1, {0}, {}, {"illegal option value -le"}},
      {"[ le Size+ ]", {"p", "-le", "7"}, 0, 1, {7}, {}, {}},
      {"[ dim Size[..4] ]", {"p", "-dim", "5"}, E_OPTIONS_VAL, 1, {5}, {}, {"illegal option value -dim"}},
      {"[ s [..4] Size  ]", {"p", "x", "-s", "1"}, 0, 0, {}, {"x", "-s", "1"}, {}},
      {"[ s [..4] Size  ]", {"p", "-7", "-s", "1"}, 0, 0, {}, {"-7", "-s", "1"}, {}},
      {"[ s [..4] Size  ]", {"p", "-q", "4", "-s", "1", "x"}, 0, 1, {1}, {"-q", "4", "x"}, {}},
      {"[ s [..4] Size  ]", {"p", "-q", "--", "-s", "1"}, 0, 0, {}, {"-q", "--", "-s", "1"}, {}},
      {"[ s Size  ]", {"p", "-s", "1 "}, E_OPTIONS_VAL, 0, {}, {"1 "}, {"illegal option value -s"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.rowtext) + " " + std::to_string(c.args.size()));
    OneRow row(c.rowtext);
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), c.status);
    // For a failing case with an expected count of 0 the stored count is not compared. A failing
    // case with a count, such as "-le 0", shows that values are stored before they are checked:
    // the count is 1 and the slot holds 0 although the parse is refused.
    if (c.status == 0 || c.count) {
      EXPECT_EQ(row.count, c.count);
      for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(row.values[i], c.values[i]);
    }
    EXPECT_EQ(args.Rest(), c.rest);
    // The count in argc and the null-terminated vector must agree after the parse; the extra one
    // is the program name.
    EXPECT_EQ(args.argc(), static_cast<int>(c.rest.size() + 1));
    EXPECT_EQ(TakeMessages(), c.errors);
  }
}

// The element consists entirely of digits but exceeds the largest 64-bit value, about 1.8e19. The
// number parser's own code is passed on, unlike "10x", which gives E_OPTIONS_VAL. The wording of
// that code belongs to another module, so the test looks just at the option name at the end.
TEST(OptionsValues, ParserCodeOfAWholeElement) {
  OneRow row("[ s Size ]");
  Args args({"p", "-s", "99999999999999999999"});
  EXPECT_EQ(OptionsParseGroup(row.table, nullptr), E_CORE_PARSE_RANGE);
  const auto errors = TakeMessages();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::EndsWith(" -s"));
}

// The checks that run once the values have been read. The sign check covers each value, not just
// the first: in the first "-cell" case the sixth one, 0, is what fails. "-1" and "-3" are taken as
// values, since a digit after the prefix makes no option. "Bool+" and "Complex <" pass as row
// texts but fail with a value present, even a single one that has no neighbour to be compared
// with.
TEST(OptionsValues, OrderSignAndRange) {
  struct Case {
    const char *rowtext;
    std::initializer_list<const char *> args;
    int32_t status;
  } cases[] = {
      {"[ in  [2] Coord <= ]", {"p", "-in", "5", "3"}, E_OPTIONS_VAL},
      {"[ in  [2] Coord <= ]", {"p", "-in", "3", "3"}, 0},
      {"[ thr  [2] Coord < ]", {"p", "-thr", "3", "3"}, E_OPTIONS_VAL},
      {"[ thr  [2] Coord < ]", {"p", "-thr", "-1", "3"}, 0},
      {"[ zoom Index[1..] ]", {"p", "-zoom", "0"}, E_OPTIONS_VAL},
      {"[ zoom Index[1..] ]", {"p", "-zoom", "1"}, 0},
      {"[ md [..3] Coord[0.0..] ]", {"p", "-md", "0", "1.5"}, 0},
      {"[ md [..3] Coord[0.0..] ]", {"p", "-md", "-0.5"}, E_OPTIONS_VAL},
      {"[ md [..3] Coord[0.0..] ]", {"p", "-md", "nan"}, E_OPTIONS_VAL},
      {"[ cell [6] Coord+ ]", {"p", "-cell", "1", "2", "3", "4", "5", "0"}, E_OPTIONS_VAL},
      {"[ cell [6] Coord+ ]", {"p", "-cell", "1", "2", "3", "4", "5", "6"}, 0},
      {"[ o [..4] Index ]", {"p", "-o", "-3", "4"}, 0},
      {"[ b Bool+ ]", {"p", "-b", "yes"}, E_OPTIONS_VAL},
      {"[ b Bool ]", {"p", "-b", "yes"}, 0},
      {"[ k Complex ]", {"p", "-k", "1+2i"}, 0},
      {"[ k Complex < ]", {"p", "-k", "1+2i"}, E_OPTIONS_VAL},
      {"[ f Real[-1..1] ]", {"p", "-f", "1.5"}, E_OPTIONS_VAL},
      {"[ f Real[-1..1] ]", {"p", "-f", "0.5"}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rowtext);
    OneRow row(c.rowtext);
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), c.status);
    // The messages are taken and dropped, so that they do not turn up in a later case that
    // compares its own list exactly.
    TakeMessages();
  }
}

// The flags are set by hand on a parsed row without an order. For 3, 2, 2 the strict order fails
// at the equal pair, but passes when just the first two values are counted; the non-increasing
// order accepts all three.
TEST(OptionsValues, CheckValuesDecreasingOrders) {
  OptionsSpec s;
  ASSERT_EQ(OptionsSpecParse("[ x [3] Index ]", &s, nullptr), 0);
  const int64_t down[] = {3, 2, 2};
  s.flags |= OptionsFlagDecr;
  EXPECT_EQ(y7::options::OptionsCheckValues(&s, 3, down), E_OPTIONS_VAL);
  EXPECT_EQ(y7::options::OptionsCheckValues(&s, 2, down), 0u);
  // The order bits are cleared through the mask before the new order is added, because the strict
  // order set above would otherwise stay in force alongside it.
  s.flags = (s.flags & ~uint32_t{OptionsFlagOrder}) | OptionsFlagNonIncr;
  EXPECT_EQ(y7::options::OptionsCheckValues(&s, 3, down), 0u);
  // With a count of 0 no value is looked at, so the pointer may be null.
  EXPECT_EQ(y7::options::OptionsCheckValues(&s, 0, nullptr), 0u);
}

// Rows can agree on one dimension through a shared cell. A cell of 0 is still open and receives
// the dimension of the first row; a non-zero cell is compared and left unchanged on a mismatch.
// The dimension is normally the number of values, but "[2]=3" brings 3 with two values, and a row
// marked "*" brings the square root, so four values give 2. A wrong count gives E_OPTIONS_NUM,
// while a fixed dimension that differs gives E_OPTIONS_ERR.
TEST(OptionsValues, SharedDimension) {
  struct Case {
    const char *rowtext;
    std::initializer_list<const char *> args;
    uint64_t shared;  // before
    int32_t status;
    uint64_t after;
  } cases[] = {
      {"[ s [..4] Size  ]", {"p", "-s", "10", "20", "in.img"}, 0, 0, 2},
      {"[ s [..4] Size  ]", {"p", "-s", "10", "20"}, 3, E_OPTIONS_NUM, 3},
      {"[ e [2]=2 Coord ]", {"p", "-e", "1", "2"}, 3, E_OPTIONS_ERR, 3},
      {"[ e [2]=3 Coord ]", {"p", "-e", "1", "2"}, 3, 0, 3},
      {"[ A [..9]* Coord ]", {"p", "-A", "1", "2", "3", "4"}, 0, 0, 2},
      {"[ n [..2] String ]", {"p", "-n", "a", "b"}, 0, 0, 2},
      {"[ n [..2] String ]", {"p", "-n", "a", "b"}, 1, E_OPTIONS_NUM, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rowtext);
    // A local copy, because the parse may write to the cell and the table of cases is const in the
    // loop.
    uint64_t shared = c.shared;
    OneRow row(c.rowtext, &shared);
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), c.status);
    EXPECT_EQ(shared, c.after);
    TakeMessages();
  }
}

// The time of the refusal shows in what is left. Three candidates before "-x" are refused before
// being taken, so the count is 0 and they stay in the vector. Five numbers at the end are consumed
// first and refused afterwards, so the count is 5 and the vector is empty. A non-number such as
// "in.img" ends the run at four, which is a square.
TEST(OptionsValues, SquareCounts) {
  struct Case {
    std::initializer_list<const char *> args;
    int32_t status;
    uint64_t count;
    std::vector<std::string> rest;
  } cases[] = {
      {{"p", "-A", "1", "2", "3", "4"}, 0, 4, {}},
      {{"p", "-A", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, 0, 9, {}},
      {{"p", "-A", "1", "2", "3", "-x"}, E_OPTIONS_NUM, 0, {"1", "2", "3", "-x"}},
      {{"p", "-A", "1", "2", "3", "4", "5"}, E_OPTIONS_NUM, 5, {}},
      {{"p", "-A", "1", "2", "3", "4", "in.img"}, 0, 4, {"in.img"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.size());
    OneRow row("[ A [..9]* Coord ]");
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), c.status);
    EXPECT_EQ(row.count, c.count);
    EXPECT_EQ(args.Rest(), c.rest);
    TakeMessages();
  }
}

TEST(OptionsValues, Keywords) {
  // A keyword row uses its storage field for the list of allowed words, ended by a null, and its
  // auxiliary field for the result, the index of the matching word. The match ignores case but
  // needs the whole word, so "uint8x" is refused.
  const char *words[] = {"uint8", "real32", nullptr};
  struct Case {
    const char *rowtext;
    std::initializer_list<const char *> args;
    int32_t status;
    uint64_t index;
  } cases[] = {
      {"[ t Keyword ]", {"p", "-t", "REAL32"}, 0, 1},
      {"[ t Keyword ]", {"p", "-t", "uint8"}, 0, 0},
      {"[ t Keyword ]", {"p", "-t", "int8"}, E_OPTIONS_ERR, 99},
      {"[ t Keyword ]", {"p", "-t", "uint8x"}, E_OPTIONS_ERR, 99},
      {"[ t= Keyword ]", {"p", "-t=Real32"}, 0, 1},
      {"[ t= Keyword ]", {"p", "-t=foo"}, E_OPTIONS_ERR, 99},
      {"[ t [2] Keyword ]", {"p", "-t", "uint8", "uint8"}, E_OPTIONS_PARSE, 99},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rowtext);
    // The 99 is no valid index for the list, so finding it afterwards proves that a failed parse
    // did not write a result. A keyword row that asks for two values is refused as a table fault,
    // even though both words are in the list.
    uint64_t count = 0, index = 99;
    OptionsEntry table[] = {{&count, words, &index, nullptr, c.rowtext}, {}};
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(table, nullptr), c.status);
    EXPECT_EQ(index, c.index);
    TakeMessages();
  }
}

// String values are stored as pointers to the argument texts, not as copies, so they are valid no
// longer than the argument vector's texts. The names array must have room for the row's upper
// count, here four pointers.
TEST(OptionsValues, StringsPointAtTheArguments) {
  uint64_t count = 0;
  char *names[4] = {};
  OptionsEntry table[] = {{&count, names, nullptr, nullptr, "[ n [..4] String ]"}, {}};
  Args args({"p", "-n", "a.img", "b.img"});
  char *a = args.Element(2);
  ASSERT_EQ(OptionsParseGroup(table, nullptr), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(names[0], a);
  EXPECT_STREQ(names[1], "b.img");
  EXPECT_EQ(args.argc(), 1);
}

// A separator row reads its values from the one element that holds the name. A space is allowed
// before the separator but not after it: "-s =4" gives 4 and "-s= 4" is an error. In "1,,3" the
// first value is already stored when the empty one is met, hence a count of 1. A separate "-s"
// without the separator does not match the row at all, so the parse succeeds with a count of 0.
TEST(OptionsValues, ValuesFromOneText) {
  struct Case {
    const char *rowtext;
    std::initializer_list<const char *> args;
    int32_t status;
    uint64_t count;
    std::vector<uint64_t> values;
  } cases[] = {
      {"[ s= [..4] Size ]", {"p", "-s=1,2,3"}, 0, 3, {1, 2, 3}},
      {"[ s= [..4] Size ]", {"p", "-s =4"}, 0, 1, {4}},
      {"[ s= [..4] Size ]", {"p", "-s= 4"}, E_OPTIONS_PARSE, 0, {}},
      {"[ s= [..4] Size ]", {"p", "-s="}, E_OPTIONS_PARSE, 0, {}},
      {"[ s= [..4] Size ]", {"p", "-s=1,,3"}, E_OPTIONS_PARSE, 1, {1}},
      {"[ s= [..4] Size ]", {"p", "-s=1,2,3,4,5"}, E_OPTIONS_NUM, 0, {}},
      {"[ s= [..4] Size ]", {"p", "-s=1;2"}, E_OPTIONS_PARSE, 0, {}},
      {"[ s= [..4] Size ]", {"p", "-s", "1"}, 0, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(*(c.args.begin() + 1));
    OneRow row(c.rowtext);
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), c.status);
    EXPECT_EQ(row.count, c.count);
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(row.values[i], c.values[i]);
    // Values are read in place: the argument texts keep every character.
    EXPECT_TRUE(args.Untouched(c.args));
    TakeMessages();
  }
  uint64_t count = 0;
  char *names[2] = {};
  OptionsEntry table[] = {{&count, names, nullptr, nullptr, "[ n= String ]"}, {}};
  Args args({"p", "-n=a,b"});
  // The comma splits strings as well, so "a,b" is two values for a row that takes one. A file name
  // containing the value separator therefore cannot be given in this form.
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_NUM);
  EXPECT_THAT(TakeMessages(), ElementsAre("invalid number of option values -n"));
  Args one({"p", "-n=a.img"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), 0);
  EXPECT_STREQ(names[0], "a.img");
  // The pointer leads into the argument itself, past the three characters "-n=".
  EXPECT_EQ(names[0], one.Element(1) + 3);
}

// A row without an upper bound on its count cannot know how large the
// program's array is: it is refused before anything is stored.
TEST(OptionsValues, UnboundedRowsStoreNothing) {
  // guard lies directly behind the two values, so a write past the end of values lands there. It
  // starts at zero and the arguments are non-zero numbers or valid pointers, so a stray store
  // would be seen.
  struct Guarded {
    uint64_t values[2];
    uint64_t guard[8];
  } g{};
  uint64_t count = 0;
  const char *specs[] = {"[ v [1..] Size ]", "[ v= [2..] Size ]", "[ v [1..] String ]"};
  const std::initializer_list<const char *> argsFor[] = {
      {"p", "-v", "1", "2", "3", "4", "5"}, {"p", "-v=1,2,3,4,5"}, {"p", "-v", "a", "b", "c", "d"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(specs[i]);
    OptionsEntry table[] = {{&count, g.values, nullptr, nullptr, specs[i]}, {}};
    Args args(argsFor[i]);
    EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_PARSE);
    for (uint64_t w : g.guard) EXPECT_EQ(w, 0u);
    EXPECT_THAT(TakeMessages(), ElementsAre(std::string("option parse error ") + specs[i]));
  }
  // The positional form in a program table.
  uint64_t pcount = 0;
  // Positional rows are handled by the program parse, so the same refusal has to be shown on that
  // path too. It holds although no option name is involved.
  OptionsEntry program[] = {{&pcount, g.values, nullptr, nullptr, " ARG [1..] String "}, {}};
  Args args({"p", "a", "b", "c", "d", "e"});
  EXPECT_EQ(OptionsParse(program), E_OPTIONS_PARSE);
  for (uint64_t w : g.guard) EXPECT_EQ(w, 0u);
  TakeMessages();
}

// A row that takes values needs a place to put them. The command line is correct here, so the code
// blames the table and the message quotes the row text, not the argument.
TEST(OptionsValues, MissingStorageIsATableFault) {
  uint64_t count = 0;
  OptionsEntry table[] = {{&count, nullptr, nullptr, nullptr, "[ s Size ]"}, {}};
  Args args({"p", "-s", "1"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_PARSE);
  EXPECT_THAT(TakeMessages(), ElementsAre("option parse error [ s Size ]"));
}

// ---------------------------------------------------------------------------
// Matching elements

TEST(OptionsMatch, ElementForms) {
  // What may follow the name inside one element. A trailing space is tolerated, further letters
  // make it a different option that this row leaves alone, and a space followed by text is an
  // error. A lone "-" is not an option and ends the scan, as "--" does, so the "-c" behind either
  // of them is not seen; after the unknown "-x" the scan goes on.
  struct Case {
    std::initializer_list<const char *> args;
    int32_t status;
    uint64_t count;
    std::vector<std::string> errors;
  } cases[] = {
      {{"p", "-c"}, 0, 1, {}},
      {{"p", "-c "}, 0, 1, {}},
      {{"p", "-cx"}, 0, 0, {}},
      {{"p", "-c x"}, E_OPTIONS_ERR, 0, {"invalid command line option -c x"}},
      {{"p", "-", "-c"}, 0, 0, {}},
      {{"p", "-x", "-c"}, 0, 1, {}},
      {{"p", "--", "-c"}, 0, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(*(c.args.begin() + 1));
    uint64_t count = 0;
    OptionsEntry table[] = {{&count, nullptr, nullptr, nullptr, "[ c ]"}, {}};
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(table, nullptr), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(TakeMessages(), c.errors);
  }
}

// With the prefix "w" the row answers to "-wc" and not to "-c". The element that does not match
// stays in the vector without an error, so that another table can still take it.
TEST(OptionsMatch, GroupPrefix) {
  uint64_t count = 0;
  OptionsEntry table[] = {{&count, nullptr, nullptr, nullptr, "[ c ]"}, {}};
  const OptionsGroupParam param{"w", 0};
  Args args({"p", "-c", "-wc"});
  EXPECT_EQ(OptionsParseGroup(table, &param), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(args.Rest(), std::vector<std::string>{"-c"});
}

// ---------------------------------------------------------------------------
// The environment

TEST(OptionsEnvironment, Precedence) {
  // The command line wins over the program's variable, which wins over the shared y7 variable.
  // Blanks in front of a value are skipped. With none of the three present the row counts as not
  // given, which is a success with a count of 0.
  struct Case {
    const char *prog;  // prog_fmt
    const char *suite; // y7_fmt
    std::initializer_list<const char *> args;
    const char *expected;
  } cases[] = {
      {"p", "s", {"p", "-fmt", "a"}, "a"},
      {"p", "s", {"p"}, "p"},
      {nullptr, "s", {"p"}, "s"},
      {nullptr, "  s", {"p"}, "s"},
      {nullptr, nullptr, {"p"}, nullptr},
  };
  for (const auto &c : cases) {
    uint64_t count = 0;
    const char *value[1] = {};
    OptionsEntry table[] = {{&count, value, nullptr, nullptr, "[ fmt   <> String ]"}, {}};
    // Held by pointer so that a variable can be left unset, which is different from being set to
    // an empty text. Both are removed at the end of each round, so one case cannot feed the next.
    std::unique_ptr<ScopedEnv> e1, e2;
    if (c.prog) e1 = std::make_unique<ScopedEnv>("prog_fmt", c.prog);
    if (c.suite) e2 = std::make_unique<ScopedEnv>("y7_fmt", c.suite);
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(table, nullptr), 0);
    if (c.expected)
      EXPECT_STREQ(value[0], c.expected);
    else
      EXPECT_EQ(count, 0u);
  }
}

// The four variables hold four different numbers, so the stored value tells which one was read.
// For "<>" both prog_x and y7_x exist and 3 shows that the program's variable is preferred. For
// "<other>" the result is 2 even though prog_other is set, because that form does not look at it.
TEST(OptionsEnvironment, ClauseForms) {
  ScopedEnv a("prog_other", "1");
  ScopedEnv b("y7_other", "2");
  ScopedEnv c("prog_x", "3");
  ScopedEnv d("y7_x", "4");
  struct Case {
    const char *rowtext;
    uint64_t value;
  } cases[] = {
      {"[ x <> Size ]", 3}, {"[ x <other> Size ]", 2}, {"[ x <*> Size ]", 4},
      {"[ x <_other> Size ]", 1}, {"[ x <_*> Size ]", 3},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.rowtext);
    OneRow row(k.rowtext);
    Args args({"p"});
    EXPECT_EQ(OptionsParseGroup(row.table, nullptr), 0);
    EXPECT_EQ(row.values[0], k.value);
  }
}

// A switch has no value on the command line, but its variable holds a truth word that decides
// whether it counts as given. False and an empty text both leave the count at 0 without an error;
// another word is refused, and the message names the variable in place of the option.
TEST(OptionsEnvironment, Switches) {
  struct Case {
    const char *value;
    int32_t status;
    uint64_t count;
    std::vector<std::string> errors;
  } cases[] = {
      {"yes", 0, 1, {}},
      {" true", 0, 1, {}},
      {"false", 0, 0, {}},
      {"", 0, 0, {}},
      {"maybe", E_OPTIONS_VAL, 0, {"illegal option value -prog_q"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    uint64_t count = 0;
    OptionsEntry table[] = {{&count, nullptr, nullptr, nullptr, "[ q <> ]"}, {}};
    ScopedEnv e("prog_q", c.value);
    Args args({"p"});
    EXPECT_EQ(OptionsParseGroup(table, nullptr), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(TakeMessages(), c.errors);
  }
}

TEST(OptionsEnvironment, BadValueNamesTheVariable) {
  OneRow row("[ seed <> Size ]");
  ScopedEnv e("y7_seed", "12x");
  Args args({"p"});
  // A malformed number in a variable gives E_OPTIONS_PARSE, as in a row with a separator, whereas
  // "-s 10x" as separate elements gives E_OPTIONS_VAL. Callers that tell the two codes apart must
  // expect both.
  EXPECT_EQ(OptionsParseGroup(row.table, nullptr), E_OPTIONS_PARSE);
  TakeMessages();
  // Replaces the value set by e. The text is split at the comma although the row names no
  // separator, so "1,2" is two values for a row that takes one.
  ScopedEnv f("y7_seed", "1,2");
  EXPECT_EQ(OptionsParseGroup(row.table, nullptr), E_OPTIONS_NUM);
  EXPECT_THAT(TakeMessages(), ElementsAre("invalid number of option values -y7_seed"));
}

// ---------------------------------------------------------------------------
// Relations

struct WindowLike {
  uint64_t c = 0, z = 0, o = 0;
  int64_t origin[4] = {};
  // One word serves all three rows, so any two of them exclude each other. It is also the place
  // where the parse records its marks, which is why it cannot be const.
  int32_t word = OptionsRelConflict;
  OptionsEntry table[4];
  WindowLike() {
    table[0] = {&c, nullptr, nullptr, &word, "[ c ]"};
    table[1] = {&z, nullptr, nullptr, &word, "[ z ]"};
    table[2] = {&o, origin, nullptr, &word, "[ o [..4] Index ]"};
    table[3] = {};
  }
};

// Each conflicting row adds a general message and one with names. The names follow the table: the
// row being handled comes first, then the rows given before it. With all three options, z is
// reported against c, and o against both c and z. The elements are consumed in spite of the error,
// so the vector ends up empty.
TEST(OptionsRelations, Conflicts) {
  struct Case {
    std::initializer_list<const char *> args;
    std::vector<std::string> errors;
  } cases[] = {
      {{"p", "-c", "-z"},
       {"conflicting command line options", "conflicting command line options -z and -c"}},
      {{"p", "-c", "-z", "-o", "1"},
       {"conflicting command line options", "conflicting command line options -z and -c",
        "conflicting command line options", "conflicting command line options -o and -c and -z"}},
      {{"p", "-c", "-o", "1"},
       {"conflicting command line options", "conflicting command line options -o and -c"}},
  };
  for (const auto &c : cases) {
    WindowLike w;
    Args args(c.args);
    EXPECT_EQ(OptionsParseGroup(w.table, nullptr), E_OPTIONS_CONFL);
    EXPECT_EQ(TakeMessages(), c.errors);
    EXPECT_TRUE(args.Rest().empty());
  }
  WindowLike w;
  Args args({"p", "-z"});
  EXPECT_EQ(OptionsParseGroup(w.table, nullptr), 0);
  // The given mark stays in the word after the parse and can be read by the program; no conflict
  // was marked.
  EXPECT_EQ(w.word & (OptionsRelGiven | OptionsRelConflSeen), OptionsRelGiven);
  // A new parse starts with clean marks.
  Args again({"p", "-c"});
  EXPECT_EQ(OptionsParseGroup(w.table, nullptr), 0);
}

// Rows are checked in table order, whatever the order on the command line, which is the same in
// both parses. With a in front, b has not been handled when a is checked, so nothing is found;
// with a behind b, the conflict is reported. A table whose words are not symmetric therefore
// depends on the order of its rows.
TEST(OptionsRelations, LinkToLaterRowsNeverConflicts) {
  uint64_t a = 0, b = 0;
  int32_t words[2] = {0x40100, 0};
  OptionsEntry table[] = {{&a, nullptr, nullptr, &words[0], "[ a ]"}, {&b, nullptr, nullptr, &words[1], "[ b ]"}, {}};
  Args args({"p", "-a", "-b"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), 0);
  EXPECT_TRUE(TakeMessages().empty());
  // The other way round the later row catches the earlier one.
  OptionsEntry reversed[] = {{&b, nullptr, nullptr, &words[1], "[ b ]"}, {&a, nullptr, nullptr, &words[0], "[ a ]"}, {}};
  Args args2({"p", "-a", "-b"});
  EXPECT_EQ(OptionsParseGroup(reversed, nullptr), E_OPTIONS_CONFL);
  EXPECT_THAT(TakeMessages(), ElementsAre("conflicting command line options",
                                        "conflicting command line options -a and -b"));
}

// Walks through the ways a row can be required: one out of a set that shares a word, a single row,
// a row needed because another was given, and a named row without brackets.
TEST(OptionsRelations, Requirements) {
  uint64_t ccp4 = 0, mrc = 0, mrc2000 = 0;
  // The shared word both demands one of the three rows and lets them exclude each other: no option
  // gives E_OPTIONS_REQ, one succeeds and two give E_OPTIONS_CONFL. The requirement message lists
  // the rows in table order, joined by "or".
  int32_t word = 0x50000;
  OptionsEntry table[] = {{&ccp4, nullptr, nullptr, &word, "[ ccp4 ]"},
                          {&mrc, nullptr, nullptr, &word, "[ mrc ]"},
                          {&mrc2000, nullptr, nullptr, &word, "[ mrc2000 ]"},
                          {}};
  Args none({"p"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_REQ);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -ccp4 or -mrc or -mrc2000"));
  Args one({"p", "-mrc"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), 0);
  Args two({"p", "-mrc", "-ccp4"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_CONFL);
  EXPECT_THAT(TakeMessages(), ElementsAre("conflicting command line options",
                                        "conflicting command line options -mrc and -ccp4"));

  // A required row alone.
  uint64_t s = 0, sv[4];
  int32_t req = OptionsRelOneOf;
  OptionsEntry single[] = {{&s, sv, nullptr, &req, "[ s [..4] Size ]"}, {}};
  Args missing({"p"});
  EXPECT_EQ(OptionsParseGroup(single, nullptr), E_OPTIONS_REQ);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -s"));

  // A given row that needs one of two others.
  uint64_t x = 0, y = 0, w = 0;
  // x uses words[0], while y and w share words[2]; no row points at words[1] itself. The demand
  // for y or w applies once x is given: "-x" alone fails, "-x -w" passes, and a command line
  // without options passes too.
  int32_t words[3] = {1, 0x10100, 0};
  OptionsEntry needs[] = {{&x, nullptr, nullptr, words, "[ x ]"},
                          {&y, nullptr, nullptr, &words[2], "[ y ]"},
                          {&w, nullptr, nullptr, &words[2], "[ w ]"},
                          {}};
  Args alone({"p", "-x"});
  EXPECT_EQ(OptionsParseGroup(needs, nullptr), E_OPTIONS_REQ);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -y or -w"));
  Args with({"p", "-x", "-w"});
  EXPECT_EQ(OptionsParseGroup(needs, nullptr), 0);
  x = y = w = 0;  // counts of absent rows stay as the program left them
  Args neither({"p"});
  EXPECT_EQ(OptionsParseGroup(needs, nullptr), 0);

  // A required named row without relation words.
  OneRow plain("[ n Index ]");
  // Without the brackets the row is no longer optional, even though it has no relation word.
  plain.table[0].desc = " n Index ";
  // "-5" is not an option because of the digit, so it ends the scan and "-n 3" behind it is not
  // reached. The row then counts as missing.
  Args negative({"p", "-5", "-n", "3"});
  EXPECT_EQ(OptionsParseGroup(plain.table, nullptr), E_OPTIONS_REQ);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -n"));
}

// ---------------------------------------------------------------------------
// Program tables: positional rows and leftovers

TEST(OptionsParse, PositionalsAndLeftovers) {
  // Unlike a group parse, the program parse has to account for every element, so leftovers are
  // errors. A row takes one occurrence: the second "-c" is reported as unknown, as is one placed
  // after a positional argument. The end mark "--" is stepped over but stays in the vector. It
  // does not turn "-x" into a usable string: a positional value that looks like an option is still
  // refused.
  struct Case {
    std::initializer_list<const char *> args;
    int32_t status;
    std::vector<std::string> errors;
    std::vector<std::string> rest;
  } cases[] = {
      {{"p", "a", "b"}, 0, {}, {}},
      {{"p", "-c", "a", "b"}, 0, {}, {}},
      {{"p", "a"}, E_OPTIONS_ARGNUM, {"insufficient number of command line arguments"}, {}},
      {{"p", "a", "b", "c"}, E_OPTIONS_ARG, {"invalid command line argument c"}, {"c"}},
      {{"p", "a", "-c"}, E_OPTIONS_NONE, {"unknown command line option -c"}, {"-c"}},
      {{"p", "-c", "-c", "a", "b"}, E_OPTIONS_NONE, {"unknown command line option -c"}, {"-c", "a", "b"}},
      {{"p", "--", "a", "b"}, 0, {}, {"--"}},
      {{"p", "--", "-x", "b"}, E_OPTIONS_NUM, {"invalid number of option values -x"}, {"--", "-x", "b"}},
      {{"p", "-y", "a", "b"}, E_OPTIONS_NONE, {"unknown command line option -y"}, {"-y", "a", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.size());
    uint64_t sw = 0;
    char *names[2] = {};
    // Positional rows are filled in table order, so the first plain argument goes to names[0].
    // Their count pointer may be null, since a row of exactly one value has nothing to report.
    OptionsEntry table[] = {{&sw, nullptr, nullptr, nullptr, "[ c ]"},
                            {nullptr, &names[0], nullptr, nullptr, " ARG String "},
                            {nullptr, &names[1], nullptr, nullptr, " ARG String "},
                            {}};
    Args args(c.args);
    EXPECT_EQ(OptionsParse(table), c.status);
    EXPECT_EQ(TakeMessages(), c.errors);
    EXPECT_EQ(args.Rest(), c.rest);
    // The names are compared on success alone, because a failed parse may have stopped before
    // filling one or both of them.
    if (c.status == 0) {
      EXPECT_STREQ(names[0], "a");
      EXPECT_STREQ(names[1], "b");
    }
  }
}

TEST(OptionsParse, PositionalNumbers) {
  uint64_t value = 0;
  OptionsEntry table[] = {{nullptr, &value, nullptr, nullptr, " ARG Size+ "}, {}};
  Args twelve({"p", "12"});
  EXPECT_EQ(OptionsParse(table), 0);
  EXPECT_EQ(value, 12u);
  Args zero({"p", "0"});
  EXPECT_EQ(OptionsParse(table), E_OPTIONS_VAL);
  // There is no option name to quote for a positional row, so the message shows the offending
  // argument itself, here "0".
  EXPECT_THAT(TakeMessages(), ElementsAre("illegal option value 0"));
}

// A positional row in a group table ends the parse, and what was consumed
// before it is compacted away like on every other path.
TEST(OptionsParse, PositionalRowInAGroupTable) {
  uint64_t c = 0;
  char *name = nullptr;
  OptionsEntry table[] = {{&c, nullptr, nullptr, nullptr, "[ c ]"},
                          {nullptr, &name, nullptr, nullptr, " ARG String "},
                          {}};
  Args args({"p", "-c", "rest"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_PARSE);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(args.Rest(), std::vector<std::string>{"rest"});
  EXPECT_EQ(args.argc(), 2);
  // The space at the end belongs to the row text; leading spaces are dropped from the message but
  // trailing ones are kept.
  EXPECT_THAT(TakeMessages(), ElementsAre("option parse error ARG String "));
}

// The table fault is the answer even when a required row was missing before.
TEST(OptionsParse, PositionalRowInAGroupTableAfterAMissingRow) {
  // The row has no brackets and is therefore required. Its absence is noted first and the parse
  // goes on to the positional row, so both messages appear in that order while the later code is
  // the one returned.
  uint64_t q = 0;
  char *name = nullptr;
  OptionsEntry table[] = {{&q, nullptr, nullptr, nullptr, " q "},
                          {nullptr, &name, nullptr, nullptr, " ARG String "},
                          {}};
  Args args({"p", "rest"});
  EXPECT_EQ(OptionsParseGroup(table, nullptr), E_OPTIONS_PARSE);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -q", "option parse error ARG String "));
  EXPECT_EQ(args.Rest(), std::vector<std::string>{"rest"});
}

// Each of the three calls returns an error and leaves one message. For OptionsUsage that matters
// in particular: with a valid table it ends the process, with a null one it comes back to the
// caller.
TEST(OptionsParse, NullTable) {
  EXPECT_EQ(OptionsParse(nullptr), E_CORE_ARG);
  EXPECT_EQ(OptionsParseGroup(nullptr, nullptr), E_CORE_ARG);
  EXPECT_EQ(OptionsUsage(nullptr), E_CORE_ARG);
  EXPECT_EQ(TakeMessages().size(), 3u);
}

// ---------------------------------------------------------------------------
// Usage form of rows and error naming

TEST(OptionsUsage, RowForms) {
  // Values that must be given stand in angle brackets and further ones in square brackets; longer
  // runs are folded into a number. "ARG [..4096] String" needs one value and may have 4095 more,
  // and "[2..9]" shows two and then 7. Positional rows use capital letters for the kind. Without
  // an upper count just the required values are written, as "[ v [2..] Offset ]" shows.
  struct Case {
    const char *rowtext;
    const char *text;
  } cases[] = {
      {"[ s [..4] Size  ]", " [-s <i> [i] [i] [i]]"},
      {"  ARG String  ", " <S>"},
      {"[ ARG [..4096] String ]", " [<S> [4095*S]]"},
      {"[ cell [6] Coord+ ]", " [-cell <6*r>]"},
      {"[ c ]", " [-c]"},
      {"[ dim Size[..4] ]", " [-dim <i>]"},
      {"[ o [..4] Index ]", " [-o <n> [n] [n] [n]]"},
      {"[ x= [..3] Size ]", " [-x=<i>,[i],[i]]"},
      {"[ t Keyword ]", " [-t <k>]"},
      {"[ b Bool ]", " [-b <b>]"},
      {"[ k Complex ]", " [-k <c>]"},
      {"[ f Real ]", " [-f <r>]"},
      {"[ v [2..] Offset ]", " [-v <n> <n>]"},
      {"[ v [1..0] Size ]", " [-v <i> ...]"},
      {" ARG [2..9] Size ", " <I> <I> [7*I]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rowtext);
    const OptionsEntry row{nullptr, nullptr, nullptr, nullptr, c.rowtext};
    ::testing::internal::CaptureStderr();
    // The text goes to standard error, begins with a space and has no line end, so that the rows
    // can be written one after another on one line.
    OptionsUsageEntry(&row, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
  }
  const OptionsGroupParam param{"w", 0};
  const OptionsEntry row{nullptr, nullptr, nullptr, nullptr, "[ c ]"};
  ::testing::internal::CaptureStderr();
  OptionsUsageEntry(&row, &param);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), " [-wc]");
}

// ---------------------------------------------------------------------------
// Option groups. The group table is process-wide, so each case runs in a
// child process of its own.

void *CopyData(void *, void *data, uint64_t, void *) { return data; }

// Ends the child process: 0 when the group table holds exactly sixteen
// entries and refuses incomplete ones.
void FillGroupTable() {
  // The objects are static because a group keeps the address of the table it is given, as the
  // comparison of g->table below shows.
  static uint64_t count;
  static OptionsEntry table[] = {{&count, nullptr, nullptr, nullptr, "[ c ]"}, {}};
  static char data[8];
  // The table, the copy function and the data are each left out once, and each time the answer
  // must be null. The refused calls must not use up an entry either, or the sixteen that follow
  // would not fit. A missing init function is allowed, as those calls show.
  bool ok = OptionsGroupNew(nullptr, nullptr, CopyData, data, sizeof data, nullptr) == nullptr &&
            OptionsGroupNew(table, nullptr, nullptr, data, sizeof data, nullptr) == nullptr &&
            OptionsGroupNew(table, nullptr, CopyData, nullptr, 0, nullptr) == nullptr;
  // The same table is registered sixteen times on purpose: entries are not merged, so each call
  // takes a new one. A fresh group refers to itself and has neither a chained group nor a slot.
  for (int i = 0; i < 16; ++i) {
    OptionsGroup *g = OptionsGroupNew(table, nullptr, CopyData, data, sizeof data, nullptr);
    ok = ok && g && g->self == g && g->table == table && !g->chained && !g->slot;
  }
  ok = ok && OptionsGroupNew(table, nullptr, CopyData, data, sizeof data, nullptr) == nullptr;
  std::exit(ok ? 0 : 2);
}

TEST(OptionsGroups, TableOfSixteen) { EXPECT_EXIT(FillGroupTable(), ::testing::ExitedWithCode(0), ""); }

// A chained group is initialised first and its result handed to the copy of
// the group it is chained to; the usage text writes each group once, in
// registration order with its chained groups behind it, before the first row
// of the program's table without relation words (the terminator's mark is
// NULL here). Ends the child with the usage text, or with status 2.
struct Chain {
  // Static members, because the callbacks are plain function pointers without an object to work
  // on. order is counted up by both init functions, so the numbers they store show which ran
  // first.
  static inline uint64_t a, b, bvalue, x;
  static inline void *chainedSeen;
  static inline int order, initA, initB;
  static inline char dataA[4], dataB[4];
  static void InitA(void *, uint64_t, void **) { initA = ++order; }
  static void InitB(void *, uint64_t, void **) { initB = ++order; }
  static void *CopyA(void *chained, void *data, uint64_t, void *) {
    chainedSeen = chained;
    return data;
  }
};

void ChainedGroups() {
  static OptionsEntry tableA[] = {{&Chain::a, nullptr, nullptr, nullptr, "[ a ]"}, {}};
  static OptionsEntry tableB[] = {{&Chain::b, &Chain::bvalue, nullptr, nullptr, "[ b Size ]"}, {}};
  static const OptionsGroupParam param{"w", 0};
  // The word is 0 and asks for nothing, but the row does point to one. That places x before the
  // groups in the usage text, while the positional row without a word marks the spot where the
  // groups are written.
  static int32_t word = 0;
  static char *name;
  static OptionsEntry program[] = {{&Chain::x, nullptr, nullptr, &word, "[ x ]"},
                                   {nullptr, &name, nullptr, nullptr, " ARG String "},
                                   {}};
  OptionsGroup *ga = OptionsGroupNew(tableA, Chain::InitA, Chain::CopyA, Chain::dataA, 4, nullptr);
  OptionsGroup *gb = OptionsGroupNew(tableB, Chain::InitB, CopyData, Chain::dataB, 4, &param);
  // Any non-null start value will do; it makes visible that linking sets the slot to null until
  // the group has been initialised.
  void *slot = &slot;
  OptionsGroupLink(ga, gb, &slot);
  bool ok = ga && gb && slot == nullptr;
  Args args({"p", "-wb", "3", "-a", "n"});
  // The single call initialises gb as well, because it is chained to ga. It is given the address
  // of a pointer that holds the group, and the self field is such a pointer.
  ok = ok && OptionsGroupInit(reinterpret_cast<void **>(&ga->self)) == 0;
  // CopyData hands back dataB, which must arrive in CopyA as its chained argument, and what CopyA
  // returns must end up in the slot. Both tables have taken their options from the same vector,
  // "-wb 3" through the prefix of gb and "-a" without one, leaving "n" for the program's own
  // table.
  ok = ok && Chain::initB == 1 && Chain::initA == 2 && Chain::chainedSeen == Chain::dataB && slot == Chain::dataA &&
       Chain::a == 1 && Chain::b == 1 && Chain::bvalue == 3 && args.Rest() == std::vector<std::string>{"n"};
  if (!ok) std::exit(2);
  // Writes the text and ends the child with status 1. The status 2 used above keeps a failed check
  // apart from the expected exit.
  OptionsUsage(program);
}

TEST(OptionsGroups, ChainedInitAndUsage) {
  EXPECT_EXIT(ChainedGroups(), ::testing::ExitedWithCode(1),
              "^usage: prog \\[-x\\] \\[-a\\] \\[-wb <i>\\] <S>\n$");
}

// The prefix and name together are limited to 125 characters here: the 100 of the prefix are kept
// and 25 of the 60 of the name follow. An overlong name is shortened without an error, and the
// call still returns 0.
TEST(OptionsErrors, NameTextIsCut) {
  const std::string prefix(100, 'p');
  const std::string rowtext = "[ " + std::string(60, 'n') + " ]";
  const OptionsGroupParam param{prefix.c_str(), 0};
  const OptionsEntry row{nullptr, nullptr, nullptr, nullptr, rowtext.c_str()};
  EXPECT_EQ(OptionsErrorAppend(E_OPTIONS_REQ, nullptr, &row, &param), 0);
  EXPECT_THAT(TakeMessages(), ElementsAre("required command line option -" + prefix + std::string(25, 'n')));
}

}  // namespace

// ---------------------------------------------------------------------------
// Image-file handles without a file

namespace {

TEST(ImageFileHandle, ClosedHandles) {
  // Handles that hold no file can be closed, and null is accepted by close, delete without
  // marking, and free. None of these leaves a message, so cleanup code can call them without
  // checking first.
  ImageFile *h = nullptr;
  ASSERT_EQ(ImageFileAlloc(&h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->io, nullptr);
  EXPECT_EQ(ImageFileClose(h), 0);  // closed stays closed
  EXPECT_EQ(ImageFileClose(nullptr), 0);
  EXPECT_EQ(ImageFileDel(nullptr, false), 0);
  EXPECT_TRUE(TakeMessages().empty());
  // No description: refused before the library is asked.
  EXPECT_EQ(ImageFileCreate(h, "x.y7", nullptr), E_CORE_ARG);
  // Marking a handle that holds no file is an error, and the state stays.
  h->state = 0;
  EXPECT_EQ(ImageFileDel(h, true), E_CORE_ARG);
  EXPECT_EQ(h->state, 0);
  // One message from the refused create and one from the refused delete; the successful calls
  // added none.
  EXPECT_EQ(TakeMessages().size(), 2u);
  EXPECT_EQ(ImageFileFree(h), 0);
  EXPECT_EQ(ImageFileFree(nullptr), 0);
}

}  // namespace
