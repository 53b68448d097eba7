// The legacy option parser: pattern strings, the strict and lenient
// parses with their clause forms, environment values, relations between
// options and the usage text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "legacy_test.h"
#include "y7legacy/opt.h"

namespace {

using y7legacy_test::Legacy;
using y7legacy_test::Report;
using Lines = std::vector<std::string>;

// An argument vector "prog args..." ending with NULL, as main gets it.
struct Args {
  // Owns the characters that ptrs points into. Copying an Args, or changing store after
  // construction, would leave ptrs aimed at the wrong or freed buffers.
  std::vector<std::string> store;
  std::vector<char *> ptrs;
  int argc;
  explicit Args(const std::vector<std::string> &args) : store{"prog"} {
    // The whole list is inserted before the first pointer is taken, since growing the vector moves
    // the strings, and with them the short ones stored inside the string objects.
    store.insert(store.end(), args.begin(), args.end());
    for (auto &s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    argc = static_cast<int>(store.size());
  }
  char **argv() { return ptrs.data(); }
  // The non-empty arguments behind argv[0], up to the NULL.
  std::string Left() const {
    // Shows what a parse left in argv. Empty arguments are skipped, so an argument that was
    // blanked and one that was removed look the same here.
    std::string out;
    for (size_t i = 1; ptrs[i]; ++i)
      if (*ptrs[i]) out += std::string(out.empty() ? "" : " ") + ptrs[i];
    return out;
  }
};

// Environment variables set for one case and removed afterwards.
struct Env {
  std::vector<std::string> names;
  // Overwrites a variable of the same name that is already set. The destructor removes the names
  // instead of restoring old values, and as an Env lives for one loop pass, no case sees the
  // variables of the one before.
  explicit Env(const std::map<std::string, std::string> &vars) {
    for (const auto &[k, v] : vars) {
      setenv(k.c_str(), v.c_str(), 1);
      names.push_back(k);
    }
  }
  ~Env() {
    for (const auto &k : names) unsetenv(k.c_str());
  }
};

class Opt : public Legacy {
 protected:
  void SetUp() override {
    Legacy::SetUp();
    // Fixes the command name from which environment names such as prog_dim are built and which the
    // usage text shows. It has to be set before a pattern is parsed, because the parsed row refers
    // to it.
    CmdName = "prog";
  }
  void TearDown() override {
    CmdName = nullptr;
    Legacy::TearDown();
  }
  // Every message of a failed parse (report all was set by the parse).
  static Lines Messages() { return Report(); }
};

// A missing count means exactly one value, "[..9]" starts at 1 and not at 0, and "[2..]" or "[]"
// is open up to UINT64_MAX. A separator behind the name also sets the value separator to a comma.
// "<>" takes over the option's name and allows both environment forms, a leading "_" allows the
// command form alone, and a plain name the opt_ form alone. A missing closing bracket at the end
// is accepted.
TEST_F(Opt, SpecificationStrings) {
  struct Case {
    const char *pattern;
    const char *name;  // "" for a positional row
    const char *env;   // nullptr: no clause
    bool envcmd;
    uint32_t flags;
    uint64_t min, max, dim;
    uint32_t kind;
    char sepident, sepvalue;
  };
  const uint64_t all = UINT64_MAX;
  const Case cases[] = {
      {"[ dim [1]  Size[1..3] ]", "dim", nullptr, false, 0x22, 1, 1, 0, OPT_SIZE, 0, 0},
      {"[ A [..9]* Coord ]", "A", nullptr, false, 0xa, 1, 9, 0, OPT_COORD, 0, 0},
      {"[ e [3]=3 Coord ]", "e", nullptr, false, 0x2, 3, 3, 3, OPT_COORD, 0, 0},
      {"  ARG String  ", "", nullptr, false, 0, 1, 1, 0, OPT_STRING, 0, 0},
      {"[ ARG String ]", "", nullptr, false, 0x2, 1, 1, 0, OPT_STRING, 0, 0},
      {"ARG [2..] Index", "", nullptr, false, 0, 2, all, 0, OPT_INDEX, 0, 0},
      {"[err <>]", "err", "err", true, 0x6, 1, 1, 0, OPT_SWITCH, 0, 0},
      {"[ x <_*> Size ]", "x", "x", true, 0x2, 1, 1, 0, OPT_SIZE, 0, 0},
      {"[ x < other > Size ]", "x", "other", false, 0x6, 1, 1, 0, OPT_SIZE, 0, 0},
      {"[ x <_y-1> ]", "x", "y-1", true, 0x2, 1, 1, 0, OPT_SWITCH, 0, 0},
      {"[ n= [2..] Index+ <= [-5..] ]", "n", nullptr, false, 0x632, 2, all, 0, OPT_INDEX, '=', ','},
      {"[ n: [..4] Float< [0 .. 1] ]", "n", nullptr, false, 0x222, 1, 4, 0, OPT_FLOAT, ':', ','},
      {"k Keyword", "k", nullptr, false, 0, 1, 1, 0, OPT_KEYWORD, 0, 0},
      {"[ b Bool", "b", nullptr, false, 0x2, 1, 1, 0, OPT_BOOL, 0, 0},
      {"[ s [] String ]", "s", nullptr, false, 0x2, 1, all, 0, OPT_STRING, 0, 0},
      {"[ o Offset [..7] ]", "o", nullptr, false, 0x22, 1, 1, 0, OPT_OFFSET, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    OptSpec s;
    ASSERT_EQ(OptSpecParse(c.pattern, &s), 0);
    // The name is a pointer into the pattern plus a length and has no terminator of its own, so it
    // must be read with namelen. The same goes for envname and envlen.
    EXPECT_EQ(std::string(s.name ? s.name : "", s.namelen), c.name);
    if (c.env) {
      EXPECT_EQ(std::string(s.envname, s.envlen), c.env);
    } else {
      EXPECT_EQ(s.envname, nullptr);
    }
    // This compares pointers, not characters: the row holds CmdName itself when the command form
    // is allowed.
    EXPECT_EQ(s.envcmd, c.envcmd ? CmdName : nullptr);
    EXPECT_EQ(s.flags, c.flags);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    EXPECT_EQ(s.dim, c.dim);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.sepident, c.sepident);
    EXPECT_EQ(s.sepvalue, c.sepvalue);
  }
  OptSpec s;
  ASSERT_EQ(OptSpecParse("[ dim [1]  Size[1..3] ]", &s), 0);
  // The limits have to be read through the member that fits the kind: u for Size and Offset, i for
  // Index, f for Float. An open end is filled with the end of the type's range, so "[-5..]" gets
  // INT64_MAX as its upper limit and "[..7]" of an Offset gets 0 as its lower one.
  EXPECT_EQ(s.low.u, 1u);
  EXPECT_EQ(s.high.u, 3u);
  EXPECT_EQ(s.parser, StrParseSize);
  ASSERT_EQ(OptSpecParse("[ n= [2..] Index+ <= [-5..] ]", &s), 0);
  EXPECT_EQ(s.low.i, -5);
  EXPECT_EQ(s.high.i, INT64_MAX);
  ASSERT_EQ(OptSpecParse("[ n: [..4] Float< [0 .. 1] ]", &s), 0);
  EXPECT_EQ(s.low.f, 0.0f);
  EXPECT_EQ(s.high.f, 1.0f);
  ASSERT_EQ(OptSpecParse("[ o Offset [..7] ]", &s), 0);
  EXPECT_EQ(s.low.u, 0u);
  EXPECT_EQ(s.high.u, 7u);
  EXPECT_TRUE(Report().empty());
}

// The cases cover one broken rule each: a name must not start with a digit, a count needs a kind
// behind it, "=" needs a number, kind names must match in full, String takes no value range, a
// closing bracket needs an opening one, and a positional row has no environment clause.
// 99999999999999999999 does not fit into 64 bits and is refused wherever a number may stand.
TEST_F(Opt, BadSpecificationStrings) {
  const char *const cases[] = {
      "",
      "[ 9x ]",
      "[ x <_> ]",
      "[ x <y ]",
      "[ x < ]",
      "[ x [2] ]",
      "[ x [99999999999999999999] Size ]",
      "[ x [2] = Size ]",
      "[ x =99999999999999999999 Size ]",
      "[ x Size [1..99999999999999999999] ]",
      "[ x String extra ]",
      "[ x Sizes ]",
      "x ]",
      "[ x String [1..2] ]",
      "ARG <> String",
  };
  for (const char *pattern : cases) {
    SCOPED_TRACE(pattern);
    OptSpec s;
    EXPECT_EQ(OptSpecParse(pattern, &s), E_OPTPARSE);
    EXPECT_EQ(Report(), (Lines{"option parse error "}));
  }
}

TEST_F(Opt, ForcedSeparators) {
  OptSpec s;
  // The two globals replace the defaults for patterns that name no separator themselves. A forced
  // identifier separator brings the comma between values with it.
  OptSepIdent = ':';
  ASSERT_EQ(OptSpecParse("[ x [..3] Size ]", &s), 0);
  EXPECT_EQ(s.sepident, ':');
  EXPECT_EQ(s.sepvalue, ',');
  OptSepValue = ';';
  ASSERT_EQ(OptSpecParse("ARG [..3] Size", &s), 0);
  // A positional row has no name to separate from its value, so the forced ':' does not apply to
  // it, while the forced value separator does.
  EXPECT_EQ(s.sepident, 0);
  EXPECT_EQ(s.sepvalue, ';');
  // Both globals belong to the process, so they go back to 0 here; otherwise the patterns of later
  // tests would be read with forced separators.
  OptSepIdent = 0;
  OptSepValue = 0;
}

// The transform table of the legacy tools.
struct Transform {
  // The first pointer of a row receives the number of values found, and 0 means the option was not
  // given. dim is the target of -dim and also the shared dimension of the rows that name it in
  // their third column: if it is still 0, such a row sets it from its own values, otherwise the
  // row has to agree with it.
  uint64_t dim = 0, ndim = 0, nAinv = 0, nA = 0, nb = 0, nd = 0, ne = 0, nr = 0;
  // A has room for the largest square, 3 x 3. The array e serves both -e and -r, which works
  // because the two exclude each other.
  double A[9] = {}, b[3] = {}, d[3] = {}, e[3] = {};
  char *names[3] = {};
  uint64_t nnames[3] = {};
  // Rows belong to one group by pointing at the same relation object. The parse keeps its run-time
  // marks in it, so it cannot be const.
  OptRelation exclusive = OPT_REL_EXCL;
  // The rows point at members of this same object, so a Transform must not be copied or moved. "*"
  // asks for a square number of values: four values of -A mean dimension 2. "=3" and "=2" tie -e
  // and -r to a fixed dimension whatever their number of values. The row of nulls ends the table.
  OptEntry table[11] = {
      {&ndim, &dim, nullptr, nullptr, "[ dim [1]  Size[1..3] ]"},
      {&nAinv, nullptr, nullptr, nullptr, "[ Ainv ]"},
      {&nA, A, &dim, &exclusive, "[ A [..9]* Coord ]"},
      {&nb, b, &dim, nullptr, "[ b [..3]  Coord ]"},
      {&nd, d, &dim, &exclusive, "[ d [..3]  Coord ]"},
      {&ne, e, &dim, &exclusive, "[ e [3]=3 Coord ]"},
      {&nr, e, &dim, &exclusive, "[ r [1]=2 Coord ]"},
      {&nnames[0], &names[0], nullptr, nullptr, "  ARG String  "},
      {&nnames[1], &names[1], nullptr, nullptr, "  ARG String  "},
      {&nnames[2], &names[2], nullptr, nullptr, "[ ARG String ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static std::string List(uint64_t n, const double *v) {
    std::string s;
    for (uint64_t i = 0; i < n; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%g", i ? "," : "", v[i]);
      s += buf;
    }
    return s;
  }
  // Options that were not given are left out, while each of the three names has a place, with "-"
  // for a missing one. The value of -r is read from e, where its row stores it.
  std::string Summary() const {
    std::string s = "dim=" + std::to_string(dim) + " Ainv=" + std::to_string(nAinv);
    if (nA) s += " A=" + List(nA, A);
    if (nb) s += " b=" + List(nb, b);
    if (nd) s += " d=" + List(nd, d);
    if (ne) s += " e=" + List(ne, e);
    if (nr) s += " r=" + List(nr, e);
    for (int i = 0; i < 3; ++i) s += std::string(" ") + (nnames[i] ? names[i] : "-");
    return s;
  }
};

struct ParseCase {
  const char *what;
  std::vector<std::string> args;
  int status;
  Lines messages;
  std::string summary;  // after success
  // After a successful strict parse argc normally counts just the program name. The case with an
  // end marker in front of the names expects 2, because "--" stays in argv.
  int argc = 1;
};

TEST_F(Opt, StrictParseOfTheTransformTable) {
  // Arguments that end at another option or at "--" must be used up by the row they start with:
  // "-b 1 2 3 4 -Ainv" fails, as -b takes three at most. At the end of argv the rest passes to the
  // positional rows, so in "-b 1 2 3 4 coo" the 4 becomes the first name. An option that has been
  // used is no longer matched, which turns a second -dim into an unknown option.
  const ParseCase cases[] = {
      {"names only", {"c", "coo"}, 0, {}, "dim=0 Ainv=0 c coo -", 1},
      {"all three names", {"c", "coo", "box"}, 0, {}, "dim=0 Ainv=0 c coo box", 1},
      {"rotation", {"-dim", "2", "-r", "30", "c", "coo"}, 0, {}, "dim=2 Ainv=0 r=30 c coo -", 1},
      {"matrix sets the dimension", {"-A", "1", "2", "3", "4", "c", "coo"}, 0, {}, "dim=2 Ainv=0 A=1,2,3,4 c coo -", 1},
      {"square cut at the end of argv", {"-A", "1", "2", "3", "4", "5", "-Ainv", "c", "coo"}, E_VALNUM,
       {"invalid number of values for -A"}, ""},
      {"too few for three squared", {"-A", "1", "2", "3", "4", "c", "coo", "box"}, E_VALNUM,
       {"invalid number of values for -A"}, ""},
      {"shift takes three, one stays", {"-b", "1", "2", "3", "4", "coo"}, 0, {}, "dim=3 Ainv=0 b=1,2,3 4 coo -", 1},
      {"shift before another option", {"-b", "1", "2", "3", "4", "-Ainv", "c", "coo"}, E_VALNUM,
       {"invalid number of values for -b"}, ""},
      {"shift against the dimension", {"-dim", "2", "-b", "1", "2", "3", "c", "coo"}, E_VALNUM,
       {"invalid number of values for -b"}, ""},
      {"shift of the dimension", {"-dim", "2", "-b", "1", "2", "c", "coo"}, 0, {}, "dim=2 Ainv=0 b=1,2 c coo -", 1},
      {"euler against the dimension", {"-dim", "2", "-e", "1", "2", "3", "c", "coo"}, E_OPTERR,
       {"invalid command line option -e"}, ""},
      {"euler sets the dimension", {"-e", "90", "0", "0", "c", "coo"}, 0, {}, "dim=3 Ainv=0 e=90,0,0 c coo -", 1},
      {"switch", {"-Ainv", "c", "coo"}, 0, {}, "dim=0 Ainv=1 c coo -", 1},
      {"switch with a value", {"-Ainv=1", "c", "coo"}, E_OPTNONE, {"unknown command line option -Ainv=1"}, ""},
      {"option behind a name", {"c", "-x"}, E_OPTNONE, {"unknown command line option -x"}, ""},
      {"names before an option", {"c", "coo", "-dim", "2"}, E_VALNUM, {"invalid number of values for c"}, ""},
      {"longer name", {"-dimx", "2", "c", "coo"}, E_OPTNONE, {"unknown command line option -dimx"}, ""},
      {"second occurrence", {"-dim", "2", "-dim", "3", "c", "coo"}, E_OPTNONE, {"unknown command line option -dim"}, ""},
      {"blank inside the argument", {"-dim 2", "c", "coo"}, E_OPTERR, {"invalid command line option -dim 2"}, ""},
      {"out of range", {"-dim", "4", "c", "coo"}, E_VAL, {"illegal value for -dim"}, ""},
      {"overflow", {"-dim", "99999999999999999999", "c", "coo"}, E_INTOVFL, {"integer overflow for -dim"}, ""},
      {"no number", {"-dim", "x", "c", "coo"}, E_VALNUM, {"invalid number of values for -dim"}, ""},
      {"stray argument", {"c", "coo", "box", "extra"}, E_OPTARG, {"invalid command line argument extra"}, ""},
      {"missing name", {"c"}, E_OPTARGNUM, {"insufficient number of command line arguments"}, ""},
      {"nothing", {}, E_OPTARGNUM, {"insufficient number of command line arguments"}, ""},
      {"names before the end marker", {"c", "coo", "--", "x"}, E_VALNUM, {"invalid number of values for c"}, ""},
      {"last name behind the end marker", {"-dim", "1", "c", "--", "-x"}, E_VALNUM, {"invalid number of values for -dim"}, ""},
      {"end marker before the names", {"-dim", "1", "--", "c", "coo"}, 0, {}, "dim=1 Ainv=0 c coo -", 2},
      {"exclusive pair", {"-d", "1", "-A", "1", "-Ainv", "c", "coo"}, E_OPTCONFL, {"conflicting command line options -d and -A"},
       ""},
      {"rotation and diagonal", {"-dim", "2", "-r", "30", "-d", "1", "2", "c", "coo"}, E_OPTCONFL,
       {"conflicting command line options -r and -d"}, ""},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture sets up once per test, not per case, and a failed parse leaves ERROR_REPORTALL
    // switched on. Without this reset the flag check below would see the state of the case before.
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    // A new table for each case, because the parse writes the counts, the dimension and the
    // relation marks.
    Transform t;
    Args a(c.args);
    EXPECT_EQ(OptParse(t.table, &a.argc, a.argv()), c.status);
    EXPECT_EQ(Messages(), c.messages);
    // A failed parse switches on ERROR_REPORTALL itself, so that its errors are reported together,
    // and a successful one leaves the flag off.
    EXPECT_EQ((ErrorGetFlags() & ERROR_REPORTALL) != 0, c.status != 0);
    if (c.status == 0) {
      EXPECT_EQ(t.Summary(), c.summary);
      EXPECT_EQ(a.argc, c.argc);
    }
  }
}

TEST_F(Opt, PositionalNumbersAndTheEndMarker) {
  int64_t v[2] = {};
  uint64_t n = 0;
  const OptEntry table[] = {{&n, v, nullptr, nullptr, "ARG [..2] Index"}, {nullptr, nullptr, nullptr, nullptr, nullptr}};
  struct Case {
    std::vector<std::string> args;
    int status;
    uint64_t count;
    int64_t first;
    std::string left;  // what stays in argv
  };
  // A minus sign in front of a number does not make an option: "-5" is taken as a value even
  // without "--", while "-x" is looked up as an option and refused. The end marker is not consumed
  // and stays in argv, and arguments that were refused stay there too.
  const Case cases[] = {
      {{"--", "-5"}, 0, 1, -5, "--"},
      {{"-5", "7"}, 0, 2, -5, ""},
      {{"-", "7"}, 0, 0, 0, "- 7"},
      {{"-x"}, E_OPTNONE, 0, 0, "-x"},
      {{"--"}, E_OPTARGNUM, 0, 0, "--"},
      {{"5x"}, E_VALNUM, 0, 0, "5x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    n = 0;
    v[0] = 0;
    Args a(c.args);
    const int st = OptParse(table, &a.argc, a.argv());
    if (c.args[0] == "-") {
      // "-" is a value, but not a number: the row takes nothing.
      EXPECT_EQ(st, E_VALNUM);
      EXPECT_EQ(Messages(), (Lines{"invalid number of values for -"}));
      continue;
    }
    EXPECT_EQ(st, c.status);
    // Empties the stack; the message texts are not compared for these cases.
    Report();
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(v[0], c.first);
    EXPECT_EQ(a.Left(), c.left);
  }
}

TEST_F(Opt, EnvironmentValues) {
  uint64_t dims[3] = {}, ndims = 0, shared = 0;
  char *name = nullptr;
  uint64_t nname = 0;
  float scale = 0;
  uint64_t nscale = 0;
  uint64_t nquiet = 0;
  // The rows differ in the variables they accept: dim and quiet read prog_ and opt_ names, name
  // reads prog_name alone, and scale reads opt_factor, so that opt_scale has no effect on it.
  const OptEntry table[] = {
      {&ndims, dims, &shared, nullptr, "[ dim <> [..2] Size ]"},
      {&nname, &name, nullptr, nullptr, "[ name <_*> String ]"},
      {&nscale, &scale, nullptr, nullptr, "[ scale <factor> Float+ ]"},
      {&nquiet, nullptr, nullptr, nullptr, "[ quiet <> ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  struct Case {
    const char *what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
    Lines messages;
    std::string values;
  };
  auto values = [&] {
    std::string s = "dim";
    for (uint64_t i = 0; i < ndims; ++i) s += " " + std::to_string(dims[i]);
    s += " name " + std::string(nname ? name : "-");
    s += " scale " + (nscale ? std::to_string(scale) : std::string("-"));
    s += " quiet " + std::to_string(nquiet);
    return s;
  };
  // An option on the command line beats the environment, and the prog_ form beats the opt_ form.
  // The first variable found decides even if it says no: prog_quiet=n hides opt_quiet=yes. Values
  // are split at commas, so "abc,d" counts as two and is too many for name. Messages name the
  // variable and not the option, which tells the user where the bad value came from.
  const Case cases[] = {
      {"option prefix form", {{"opt_dim", "2,3"}}, {}, 0, {}, "dim 2 3 name - scale - quiet 0"},
      {"command form first", {{"opt_dim", "2,3"}, {"prog_dim", "1"}}, {}, 0, {}, "dim 1 name - scale - quiet 0"},
      {"command line wins", {{"opt_dim", "2,3"}}, {"-dim", "1"}, 0, {}, "dim 1 name - scale - quiet 0"},
      {"too many", {{"opt_dim", "1,2,3"}}, {}, E_VALNUM, {"invalid number of values for opt_dim"}, ""},
      {"not a number", {{"opt_dim", "2,x"}}, {}, E_OPTPARSE, {"option parse error "}, ""},
      {"empty", {{"opt_dim", ""}}, {}, E_OPTPARSE, {"option parse error "}, ""},
      {"overflow", {{"opt_dim", "99999999999999999999"}}, {}, E_INTOVFL, {"integer overflow for opt_dim"}, ""},
      {"command form only", {{"opt_name", "x"}, {"prog_name", "abc"}}, {}, 0, {}, "dim name abc scale - quiet 0"},
      {"one string only", {{"prog_name", "abc,d"}}, {}, E_VALNUM, {"invalid number of values for prog_name"}, ""},
      {"other name", {{"opt_factor", "0.5"}, {"opt_scale", "2"}}, {}, 0, {}, "dim name - scale 0.500000 quiet 0"},
      {"positive", {{"opt_factor", "0"}}, {}, E_VAL, {"illegal value for opt_factor"}, ""},
      {"switch on", {{"opt_quiet", "yes"}}, {}, 0, {}, "dim name - scale - quiet 1"},
      {"switch off", {{"opt_quiet", "no"}}, {}, 0, {}, "dim name - scale - quiet 0"},
      {"command form off hides the other", {{"opt_quiet", "yes"}, {"prog_quiet", "n"}}, {}, 0, {},
       "dim name - scale - quiet 0"},
      {"switch not a boolean", {{"opt_quiet", "maybe"}}, {}, E_VAL, {"illegal value for opt_quiet"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    // shared has to be cleared along with the counts: a dimension of 2 left by one case would bind
    // the number of values in the next.
    ndims = shared = nname = nscale = nquiet = 0;
    Env env(c.env);
    Args a(c.args);
    EXPECT_EQ(OptParse(table, &a.argc, a.argv()), c.status);
    EXPECT_EQ(Messages(), c.messages);
    if (c.status == 0) {
      EXPECT_EQ(values(), c.values);
    }
  }
}

TEST_F(Opt, SeparatorsKeywordsAndOrder) {
  uint64_t s[3] = {}, ns = 0;
  const char *const words[] = {"fast", "slow", nullptr};
  // 99 is not the index of a word in the list, so a result that was not written can be told from
  // the indices 0 and 1.
  uint64_t mode = 99, nmode = 0;
  bool flags[2] = {};
  uint64_t nflags = 0;
  // A keyword row takes the null-terminated word list in its second column and stores the index of
  // the matching word through the third. The list is only read, but the column is not const, hence
  // the cast. "Size<" demands strictly rising values.
  const OptEntry table[] = {
      {&ns, s, nullptr, nullptr, "[ s= [..3] Size< ]"},
      {&nmode, const_cast<char **>(words), &mode, nullptr, "[ mode Keyword ]"},
      {&nflags, flags, nullptr, nullptr, "[ f: [2] Bool ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    Lines messages;
    std::string values;
  };
  auto values = [&] {
    std::string out = "s";
    for (uint64_t i = 0; i < ns; ++i) out += " " + std::to_string(s[i]);
    out += " mode " + (nmode ? std::to_string(mode) : std::string("-"));
    out += " f " + (nflags ? std::to_string(flags[0]) + std::to_string(flags[1]) : std::string("-"));
    return out;
  };
  // An option with a separator is recognised only with it, so "-s 1" is unknown. "-s=2,2" fails
  // because equal values do not rise. Keywords ignore case but must be complete: "SLOW" gives 1
  // and "sl" is refused. A surplus "slow" is a stray argument at the end of argv, but a wrong
  // number of values for -mode when another option follows it.
  const Case cases[] = {
      {{"-s=1,2,3"}, 0, {}, "s 1 2 3 mode - f -"},
      {{"-s=3,2"}, E_VAL, {"illegal value for -s"}, ""},
      {{"-s=2,2"}, E_VAL, {"illegal value for -s"}, ""},
      {{"-s=1,,2"}, E_OPTPARSE, {"option parse error "}, ""},
      {{"-s", "1"}, E_OPTNONE, {"unknown command line option -s"}, ""},
      {{"-mode", "slow"}, 0, {}, "s mode 1 f -"},
      {{"-mode", "SLOW"}, 0, {}, "s mode 1 f -"},
      {{"-mode", "sl"}, E_OPTERR, {"invalid command line option -mode"}, ""},
      {{"-mode", "fast", "slow"}, E_OPTARG, {"invalid command line argument slow"}, ""},
      {{"-mode", "fast", "slow", "-s=1"}, E_VALNUM, {"invalid number of values for -mode"}, ""},
      {{"-f:yes,off"}, 0, {}, "s mode - f 10"},
      {{"-f:yes"}, E_VALNUM, {"invalid number of values for -f"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    ns = nmode = nflags = 0;
    mode = 99;
    Args a(c.args);
    EXPECT_EQ(OptParse(table, &a.argc, a.argv()), c.status);
    EXPECT_EQ(Messages(), c.messages);
    if (c.status == 0) {
      EXPECT_EQ(values(), c.values);
    }
  }
  // A keyword row that allows more than one value is a table error.
  const OptEntry bad[] = {{&nmode, const_cast<char **>(words), &mode, nullptr, "[ mode [2] Keyword ]"},
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};
  ErrorReset();
  ErrorSetFlags(~0u, ERROR_RECORD);
  Args a({"-mode", "fast", "slow"});
  EXPECT_EQ(OptParse(bad, &a.argc, a.argv()), E_OPTPARSE);
}

TEST_F(Opt, Relations) {
  uint64_t n[4] = {};
  OptRelation exclusive = OPT_REL_EXCL;
  OptRelation oneOf = OPT_REL_ONEOF;
  OptRelation allOf = OPT_REL_ALLOF;
  // The requirement runs one way: -x alone asks for -y, while -y alone is accepted. The two rows
  // point at neighbouring elements of this array.
  OptRelation needs[2] = {OPT_REL_ONEOF | (1u << 8), 0};  // x needs y
  struct Case {
    const char *what;
    OptRelation *rel[4];
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    Lines messages;
  };
  // Conflicts are found in table order, whatever the order in argv: a row is named first and the
  // rows before it that were given follow, so x, y and z together give two messages. Once there is
  // a conflict, missing options are not reported. An option given through the environment counts
  // as given. The last case that uses exclusive has to end in a conflict, because the check behind
  // the loop looks for the marks it leaves.
  const Case cases[] = {
      {"one of two required, none given", {&oneOf, &oneOf, nullptr, nullptr}, {}, {}, E_OPTREQ,
       {"command line option -x or -y required"}},
      {"one of two required, one given", {&oneOf, &oneOf, nullptr, nullptr}, {"-y"}, {}, 0, {}},
      {"all or none, one given", {&allOf, &allOf, nullptr, nullptr}, {"-x"}, {}, E_OPTREQ,
       {"command line option -y and -x required"}},
      {"all or none, both given", {&allOf, &allOf, nullptr, nullptr}, {"-x", "-y"}, {}, 0, {}},
      {"all or none, none given", {&allOf, &allOf, nullptr, nullptr}, {}, {}, 0, {}},
      {"x needs y", {&needs[0], &needs[1], nullptr, nullptr}, {"-x"}, {}, E_OPTREQ, {"command line option -y required"}},
      {"x needs y, y alone", {&needs[0], &needs[1], nullptr, nullptr}, {"-y"}, {}, 0, {}},
      {"exclusive, no requirement messages after", {&exclusive, &exclusive, &oneOf, &oneOf}, {"-x", "-y"}, {},
       E_OPTCONFL, {"conflicting command line options -y and -x"}},
      {"exclusive through the environment", {&exclusive, &exclusive, nullptr, nullptr}, {"-y"}, {{"opt_x", "1"}},
       E_OPTCONFL, {"conflicting command line options -y and -x"}},
      {"three exclusive", {&exclusive, &exclusive, &exclusive, nullptr}, {"-x", "-y", "-z"}, {}, E_OPTCONFL,
       {"conflicting command line options -y and -x", "conflicting command line options -z and -x and -y"}},
      {"one of four", {&oneOf, &oneOf, &oneOf, &oneOf}, {}, {}, E_OPTREQ,
       {"command line option -x or -y or -z or -w required"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    for (auto &k : n) k = 0;
    // The table is built anew for each case because the relation pointers change. The relation
    // objects themselves live on through the loop, so the cases also depend on the parse clearing
    // old marks.
    const OptEntry table[] = {
        {&n[0], nullptr, nullptr, c.rel[0], "[ x <> ]"}, {&n[1], nullptr, nullptr, c.rel[1], "[ y ]"},
        {&n[2], nullptr, nullptr, c.rel[2], "[ z ]"},    {&n[3], nullptr, nullptr, c.rel[3], "[ w ]"},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    Env env(c.env);
    Args a(c.args);
    EXPECT_EQ(OptParse(table, &a.argc, a.argv()), c.status);
    EXPECT_EQ(Messages(), c.messages);
  }
  // The run-time marks are cleared by the next parse.
  EXPECT_EQ(exclusive & (OPT_REL_GIVEN | OPT_REL_CONFLICT), uint32_t{OPT_REL_GIVEN | OPT_REL_CONFLICT});
  const OptEntry again[] = {{&n[0], nullptr, nullptr, &exclusive, "[ x ]"}, {nullptr, nullptr, nullptr, nullptr, nullptr}};
  // The reset answers 1 for this table of one row and strips the run-time marks, leaving the
  // relation kind as it was declared.
  EXPECT_EQ(OptTableReset(again), 1u);
  EXPECT_EQ(exclusive, uint32_t{OPT_REL_EXCL});
}

TEST_F(Opt, LenientParseCompactsArgv) {
  uint64_t nerr = 0, nver = 0;
  const OptEntry table[] = {
      {&nver, nullptr, nullptr, nullptr, "[version]"},
      {&nerr, nullptr, nullptr, nullptr, "[err <>]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    Lines messages;
    uint64_t err, version;
    std::vector<std::string> after;  // argv after the parse, argv[0] included
  };
  // Recognised options are taken out of argv and unknown ones stay in their order. A first
  // argument that is not an option stops the parse at once, so "-err" behind "a" is left alone.
  // Further on such an argument does not stop it: "-version" is still found behind "a" once "-err"
  // has come before.
  const Case cases[] = {
      {"unknown options stay", {"-x", "-err", "a", "-version"}, {}, 0, {}, 1, 1, {"prog", "-x", "a"}},
      {"both", {"-version", "-err", "a"}, {}, 0, {}, 1, 1, {"prog", "a"}},
      {"positional first", {"a", "-err"}, {}, 0, {}, 0, 0, {"prog", "a", "-err"}},
      {"environment yes", {"a"}, {{"opt_err", "yes"}}, 0, {}, 1, 0, {"prog", "a"}},
      {"command environment", {"a"}, {{"prog_err", "on"}}, 0, {}, 1, 0, {"prog", "a"}},
      {"environment no", {"a"}, {{"opt_err", "no"}}, 0, {}, 0, 0, {"prog", "a"}},
      {"environment maybe", {"a"}, {{"opt_err", "maybe"}}, E_VAL, {"illegal value for opt_err"}, 0, 0,
       {"prog", "a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD);
    nerr = nver = 0;
    Env env(c.env);
    Args a(c.args);
    EXPECT_EQ(OptParseModule(table, &a.argc, a.argv()), c.status);
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(nerr, c.err);
    EXPECT_EQ(nver, c.version);
    if (c.status) continue;
    std::vector<std::string> after;
    for (char **p = a.argv(); *p; ++p) after.push_back(*p);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(a.argc, static_cast<int>(c.after.size()));
    // The slots freed at the end must be null as well, not just the one behind the last argument.
    // In the first case three of five arguments remain and the slots 3 to 5 are checked.
    for (size_t i = after.size(); i < a.ptrs.size(); ++i) EXPECT_EQ(a.ptrs[i], nullptr);
  }
  // A module table takes no positional rows.
  char *name = nullptr;
  // The table itself is refused, and the message carries the whole pattern with its outer blanks,
  // which explains the three blanks in the expected line.
  const OptEntry positional[] = {{nullptr, &name, nullptr, nullptr, "  ARG String  "},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
  ErrorReset();
  ErrorSetFlags(~0u, ERROR_RECORD);
  Args a({"x"});
  EXPECT_EQ(OptParseModule(positional, &a.argc, a.argv()), E_OPTPARSE);
  EXPECT_EQ(Messages(), (Lines{"option parse error   ARG String  "}));
}

TEST_F(Opt, HelpersForNames) {
  // The errors come from separate calls, so ERROR_REPORTALL is needed for the final report to show
  // them together.
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  EXPECT_EQ(OptParseOne(nullptr, nullptr, nullptr, nullptr), E_ARGVAL);
  // The returned pointer takes the place of the one passed in and has to be assigned back. With no
  // text yet the separator is left out, a null separator adds nothing, and a positional row
  // contributes a bare "-", which is why "-x or -" followed by "-dim" reads "-x or --dim". A bad
  // pattern answers null.
  char *text = OptNameAppend(nullptr, " and ", "[ x ]");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "-x");
  text = OptNameAppend(text, " or ", "  ARG String ");
  EXPECT_STREQ(text, "-x or -");
  text = OptNameAppend(text, nullptr, "[ dim [1] Size ]");
  EXPECT_STREQ(text, "-x or --dim");
  EXPECT_EQ(OptNameAppend(text, " and ", "[ 9 ]"), nullptr);
  // A name that is too long is cut, not refused: of the 200 letters 126 appear in the message.
  const std::string longName(200, 'n');
  EXPECT_EQ(OptPushName(E_OPTREQ, longName.c_str(), longName.size()), E_OPTREQ);
  EXPECT_EQ(Report(), (Lines{"illegal argument value", "option parse error ", "command line option -" + std::string(126, 'n') + " required"}));
}

// Usage texts are written to stderr and end the process: each runs in a
// child whose stderr must match exactly.
std::string Exactly(const std::string &text) {
  // The death test searches for the pattern somewhere in stderr, so both anchors are needed to
  // rule out extra output. The brackets, stars and dots of usage texts would otherwise act as
  // regular expression operators.
  std::string re = "^";
  for (char ch : text) {
    if (std::strchr(".[]{}()\\*+?^$|", ch)) re += '\\';
    re += ch;
  }
  return re + "$";
}

// Keep stores lines in the memory of the child, where the parent cannot see them, so the usage
// test prints to stderr instead.
void PrintToStderr(const char *line) { std::fprintf(stderr, "prog: %s\n", line); }

TEST_F(Opt, UsageText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pointer columns stay null, as the usage text is built from the patterns alone. "[5]" is
  // shortened to "<5*i>"; "[2..9]" shows its two required values and then up to seven more,
  // "[7*n]"; with a separator "[..3]" becomes "<r>,[r],[r]". Rows that are not optional appear
  // without the outer brackets.
  const OptEntry forms[] = {
      {nullptr, nullptr, nullptr, nullptr, "[ a [5] Size ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ b [2..9] Index ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ c= [..3] Coord ]"},
      {nullptr, nullptr, nullptr, nullptr, "k Keyword"},
      {nullptr, nullptr, nullptr, nullptr, "[ f [1..] Float ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ z [..0] Offset ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ q ]"},
      {nullptr, nullptr, nullptr, nullptr, "ARG [2] String"},
      {nullptr, nullptr, nullptr, nullptr, "[ ARG Bool ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The pending error has to come out ahead of the usage line, and the process then ends with code
  // 1.
  EXPECT_EXIT(
      {
        ErrorSetPrintFn(PrintToStderr);
        ErrorPush(E_VAL, "-a", nullptr);
        OptUsage(forms);
      },
      ::testing::ExitedWithCode(1),
      Exactly("prog: illegal value for -a\n"
              "usage: prog [-a <5*i>] [-b <n> <n> [7*n]] [-c=<r>,[r],[r]] -k <k> [-f <f>] [-z <r> ...] [-q] <S> <S> "
              "[<B>]\n"));
  // The third pattern is invalid, since it has a count but no kind. The listing stops there
  // without a message, so the valid row d behind it does not appear either.
  const OptEntry third[] = {
      {nullptr, nullptr, nullptr, nullptr, "[ a ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ b Size ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ c [2] ]"},
      {nullptr, nullptr, nullptr, nullptr, "[ d ]"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  EXPECT_EXIT(OptUsage(third), ::testing::ExitedWithCode(1), Exactly("usage: prog [-a] [-b <i>]\n"));
  // A null table is answered with a code instead of ending the process, so this call can run in
  // the test process itself.
  EXPECT_EQ(OptUsage(nullptr), E_ARGVAL);
}

}  // namespace
