// The legacy error stack: recording, the full stack, marks, last-entry
// requests, message composition, taking entries and the allocation helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "legacy_test.h"
#include "y7legacy/cmd.h"
#include "y7legacy/error.h"

namespace {

using y7legacy_test::Legacy;
using y7legacy_test::Report;
using Lines = std::vector<std::string>;

// Runs ErrorFormat and hands back the composed line as a std::string. The line is allocated for
// the caller and freed here, while the name pointer is just copied from. A null result becomes
// "<null>", so it shows up as a failed comparison instead of a crash. The check inside has to be
// an EXPECT, because ASSERT macros do not compile in a function that returns a value.
std::string Compose(int code, const char *text, const char *file, std::string *name = nullptr) {
  const char *n = nullptr;
  const char *m = nullptr;
  char *line = nullptr;
  EXPECT_EQ(ErrorFormat(code, text, file, &n, &m, &line), 0);
  std::string out = line ? line : "<null>";
  if (name) *name = n ? n : "<null>";
  std::free(line);
  return out;
}

// Before the stack exists a push answers its code and keeps nothing; runs in a
// fresh process so that no earlier test has started the stack.
TEST(LegacyErrorStart, PushBeforeInitKeepsNothing) {
  // The threadsafe style starts the test binary again for the child, whereas the fast style merely
  // forks and would inherit a stack that an earlier test has already set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can answer through its exit code alone, so the checks are gathered in ok instead of
  // EXPECT macros. The text pointer starts at a non-null dummy to prove that ErrorGet writes null
  // when there is nothing to take. A second ErrorInit must succeed as well. _Exit leaves without
  // running exit handlers.
  EXPECT_EXIT(
      {
        std::vector<std::string> printed;
        ErrorSetPrintFn(y7legacy_test::Keep);
        bool ok = ErrorPush(E_VAL, "x", nullptr) == E_VAL && ErrorPush(E_LAST, "t", nullptr) == 0 &&
                  ErrorPush(E_Y7, nullptr, nullptr) == E_Y7;
        ErrorReport();
        char *text = reinterpret_cast<char *>(1);
        ok = ok && ErrorGet(&text) == 0 && text == nullptr && y7legacy_test::Lines().empty();
        ok = ok && ErrorInit() == 0 && ErrorInit() == 0;
        ErrorReport();
        ok = ok && y7legacy_test::Lines().empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stack holds eight entries. A push onto a full stack still answers its code but overwrites
// the newest slot: E_EOF, pushed eighth, is replaced by E_NOTFOUND, pushed ninth, and the seven
// oldest stay. That is why the expected lines end with "file f not found" and have no "end of file
// f".
TEST_F(Legacy, NinePushesKeepEightAndLoseTheNewest) {
  const int codes[] = {E_VAL, E_VALDEF, E_VALNUM, E_INTOVFL, E_FLTOVFL, E_FLTUNFL, E_DATATYPE, E_EOF, E_NOTFOUND};
  for (int c : codes) EXPECT_EQ(ErrorPush(c, nullptr, "f"), c);
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  const Lines expected = {"illegal value, file f",
                          "value unspecified, file f",
                          "invalid number of values, file f",
                          "integer overflow, file f",
                          "floating point overflow, file f",
                          "floating point underflow, file f",
                          "undefined data type, file f",
                          "file f not found"};
  EXPECT_EQ(Report(), expected);
  EXPECT_TRUE(Report().empty()) << "the report empties the stack";
}

// Without ERROR_REPORTALL a report starts at the oldest entry and goes on as long as the entry
// just printed is an E_ERROR context. For E_ERROR "a", E_ERROR "b", E_EOF it prints three lines;
// for E_VAL, E_VALNUM it stops after the first.
TEST_F(Legacy, ReportPrintsTheOldestAndFollowsContextEntries) {
  struct Case {
    const char *what;
    std::vector<std::pair<int, const char *>> pushes;
    bool all;
    Lines printed;
  };
  const Case cases[] = {
      {"oldest only", {{E_VAL, "-x"}, {E_VALNUM, "-y"}}, false, {"illegal value for -x"}},
      {"report all", {{E_VAL, "-x"}, {E_VALNUM, "-y"}}, true, {"illegal value for -x", "invalid number of values for -y"}},
      {"context carries on", {{E_ERROR, "while reading"}, {E_VAL, "-x"}, {E_VALNUM, "-y"}}, false,
       {"while reading", "illegal value for -x"}},
      {"chain of contexts", {{E_ERROR, "a"}, {E_ERROR, "b"}, {E_EOF, nullptr}}, false, {"a", "b", "end of file "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ErrorReset();
    // ErrorReset sets the flags to 0, so recording has to be switched on again here, or the pushes
    // below would keep nothing.
    ErrorSetFlags(~0u, ERROR_RECORD | (c.all ? ERROR_REPORTALL : 0));
    for (auto [code, text] : c.pushes) ErrorPush(code, text, nullptr);
    EXPECT_EQ(Report(), c.printed);
  }
}

// With recording off a push answers its code without storing an entry. E_LAST still finds the
// newest entry that is not a mark, here E_NOTFOUND below the mark, but leaves it alone: the report
// shows file a, not the "f" that was passed in. What was recorded earlier can still be reported.
TEST_F(Legacy, RecordingOffAnswersCodesAndTheNewestRealEntry) {
  ErrorPush(E_VAL, nullptr, nullptr);
  ErrorPush(E_NOTFOUND, nullptr, "a");
  ErrorPush(E_MARK, nullptr, nullptr);
  ErrorSetFlags(ERROR_RECORD, 0);
  EXPECT_EQ(ErrorPush(E_EOF, nullptr, nullptr), E_EOF);
  EXPECT_EQ(ErrorPush(E_LAST, "t", "f"), E_NOTFOUND);
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  EXPECT_EQ(Report(), (Lines{"illegal value", "file a not found", "error mark"}));

  ErrorReset();  // flags 0: nothing records
  EXPECT_EQ(ErrorGetFlags(), 0u);
  EXPECT_EQ(ErrorPush(E_VAL, nullptr, nullptr), E_VAL);
  EXPECT_EQ(ErrorPush(E_LAST, nullptr, nullptr), 0);
  EXPECT_TRUE(Report().empty());
}

TEST_F(Legacy, MarkSequences) {
  // A mark that is still the newest entry disappears, and the push is dropped.
  ErrorPush(E_MARK, nullptr, nullptr);
  // ERROR_MARKNEXT makes the next push look for the mark. Since the mark is the newest entry,
  // nothing went wrong after it, so the context message has nothing to introduce: the push answers
  // 0 and the stack ends up empty.
  ErrorSetFlags(ERROR_MARKNEXT, ERROR_MARKNEXT);
  EXPECT_EQ(ErrorPush(E_ERROR, "errors while exiting...", nullptr), 0);
  EXPECT_EQ(ErrorGetFlags() & ERROR_MARKNEXT, 0u);
  EXPECT_TRUE(Report().empty());

  // Errors above the mark: the new entry takes the mark's slot, ahead of them.
  ErrorPush(E_VALNUM, "-a", nullptr);
  ErrorPush(E_MARK, nullptr, nullptr);
  ErrorPush(E_VAL, "-x", nullptr);
  ErrorSetFlags(ERROR_MARKNEXT, ERROR_MARKNEXT);
  // The stack is E_VALNUM, mark, E_VAL at this point. The push overwrites the mark in the middle,
  // giving E_VALNUM, E_ERROR, E_VAL, so the context line comes out ahead of the error it belongs
  // to.
  EXPECT_EQ(ErrorPush(E_ERROR, "context", nullptr), E_ERROR);
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  EXPECT_EQ(Report(), (Lines{"invalid number of values for -a", "context", "illegal value for -x"}));

  // Without a mark the push appends; every push clears the bit, E_Y7 excepted.
  ErrorSetFlags(ERROR_MARKNEXT, ERROR_MARKNEXT);
  // E_Y7 is answered but not stored, and it leaves the mark request pending for the next real
  // push. The report below therefore has two lines for the three pushes.
  EXPECT_EQ(ErrorPush(E_Y7, nullptr, nullptr), E_Y7);
  EXPECT_EQ(ErrorGetFlags() & ERROR_MARKNEXT, uint32_t{ERROR_MARKNEXT});
  ErrorPush(E_VAL, nullptr, nullptr);
  EXPECT_EQ(ErrorGetFlags() & ERROR_MARKNEXT, 0u);
  ErrorPush(E_EOF, nullptr, "f");
  EXPECT_EQ(Report(), (Lines{"illegal value", "end of file f"}));
}

// Pushing E_LAST amends the newest entry that is not a mark instead of adding one, and answers
// that entry's code, or 0 when there is none. A given text or file replaces the stored one and
// null leaves it as it was. E_GENERIC keeps its text, because there the text is the message
// itself, but still accepts the file.
TEST_F(Legacy, LastEntryRequests) {
  struct Case {
    const char *what;
    std::vector<std::pair<int, const char *>> pushes;  // texts
    const char *text;
    const char *file;
    int answer;
    Lines printed;
  };
  const Case cases[] = {
      {"empty stack", {}, "t", nullptr, 0, {}},
      {"only marks", {{E_MARK, nullptr}}, "t", nullptr, 0, {"error mark"}},
      {"text replaced", {{E_VAL, "-x"}}, "-y", nullptr, E_VAL, {"illegal value for -y"}},
      {"generic text stays", {{E_GENERIC, "array dimension mismatch"}}, "other", "f.img", E_GENERIC,
       {"array dimension mismatch, file f.img"}},
      {"marks skipped", {{E_EOF, nullptr}, {E_MARK, nullptr}}, nullptr, "g", E_EOF, {"end of file g", "error mark"}},
      {"nothing given keeps the entry", {{E_VAL, "-x"}}, nullptr, nullptr, E_VAL, {"illegal value for -x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ErrorReset();
    ErrorSetFlags(~0u, ERROR_RECORD | ERROR_REPORTALL);
    for (auto [code, text] : c.pushes) ErrorPush(code, text, nullptr);
    EXPECT_EQ(ErrorPush(E_LAST, c.text, c.file), c.answer);
    EXPECT_EQ(Report(), c.printed);
  }
}

// A text or file that the message has no place for is appended or dropped, depending on the
// message. E_INTOVFL with "-dim" and "d.img" gives "integer overflow for -dim, file d.img", while
// E_NOTFOUND names the file inside the sentence and drops the text. Codes without a row answer
// "error message not found" under the name E_ERRMSG. The trailing and double blanks in some
// expected lines are part of the output and must stay.
TEST_F(Legacy, ComposedLines) {
  struct Case {
    int code;
    const char *text;
    const char *file;
    const char *line;
    const char *name;
  };
  const Case cases[] = {
      {E_OPTNONE, "-x", nullptr, "unknown command line option -x", "E_OPTNONE"},
      {E_INTOVFL, "-dim", nullptr, "integer overflow for -dim", "E_INTOVFL"},
      {E_INTOVFL, "-dim", "d.img", "integer overflow for -dim, file d.img", "E_INTOVFL"},
      {E_NOTFOUND, nullptr, "a.img", "file a.img not found", "E_NOTFOUND"},
      {E_NOTFOUND, "t", "a.img", "file a.img not found", "E_NOTFOUND"},
      {E_VAL, nullptr, nullptr, "illegal value", "E_VAL"},
      {E_VALDEF, "n", nullptr, "value for n unspecified", "E_VALDEF"},
      {E_LAST, "t", "f", "last error, text=t, file f", "E_LAST"},
      {E_LAST, nullptr, "f", "last error, file f", "E_LAST"},
      {E_GENERIC, "array dimension mismatch", nullptr, "array dimension mismatch", "E_GENERIC"},
      {E_GENERIC, "ctx", "p", "ctx, file p", "E_GENERIC"},
      {E_GENERIC, nullptr, nullptr, "", "E_GENERIC"},
      {E_INITREG, "y7_init", nullptr, "y7_init  not registered", "E_INITREG"},
      {E_INITREG, nullptr, nullptr, " not registered", "E_INITREG"},
      {E_MODULE, nullptr, "m", "module not registered, file m", "E_MODULE"},
      {E_OPTPARSE, nullptr, nullptr, "option parse error ", "E_OPTPARSE"},
      {E_ARRAY, nullptr, nullptr, "internal error (module array)", "E_ARRAY"},
      {E_MATSING, nullptr, nullptr, "singular matrix", "E_MATSING"},
      {E_OPTBOX, nullptr, nullptr, "invalid box argument", "E_OPTBOX"},
      {E_OPTBOXSIZE, nullptr, nullptr, "bad box size", "E_OPTBOXSIZE"},
      {E_CVT, "x", nullptr, "numeric conversion error for x", "E_CVT"},
      {E_ARRSUPPORT, "rgb8", nullptr, "unsupported array type rgb8", "E_ARRSUPPORT"},
      {E_NONE, "t", "f", "error code 0x0, t, file f", "E_ERRMSG"},
      {31, nullptr, nullptr, "error message not found", "E_ERRMSG"},
      {0x80008, nullptr, "f", "error message not found, file f", "E_ERRMSG"},
      {0x1230000, nullptr, nullptr, "error message not found", "E_ERRMSG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    EXPECT_EQ(Compose(c.code, c.text, c.file, &name), c.line);
    EXPECT_EQ(name, c.name);
  }
}

// Directive corner cases through a module table of this test.
const ErrorRow kOddTable[] = {
    {0x3450000, "E_ODD", "odd"},
    {0x3450001, "E_PERCENT", "ends with %"},
    {0x3450002, "E_OTHER", "a %q b 100%% %s"},
    {0x3450003, "E_BLANKS", "[%s]\t  next %p  end"},
    {0x3450004, "E_UNCLOSED", "x%[ never %s closed"},
    {0x3450005, "E_TWICE", "%s/%s %f %f"},
    {0x3450006, nullptr, nullptr},
};
// Has the same base code as kOddTable but sits in a later node. A lookup that finds nothing in the
// first table has to go on to this one, which is how 0x3450007 is found.
const ErrorRow kSecondTable[] = {
    {0x3450000, "E_ODD2", "odd again"},
    {0x3450007, "E_LATER", "found in a later table"},
    {0x3450008, nullptr, nullptr},
};
// The first row is 0x3460001 although the node announces 0x3460000. This mismatch makes the lookup
// answer "internal error (module lookup)".
const ErrorRow kBadFirst[] = {
    {0x3460001, "E_BAD", "bad first row"},
    {0x3460002, nullptr, nullptr},
};
// The second row belongs to a different base code. Looking up 0x3470002 meets this stray row
// before the wanted one and ends in "internal error (code lookup)", although a matching row
// follows.
const ErrorRow kBadRow[] = {
    {0x3470000, "E_BADROW", "base"},
    {0x3480001, "E_STRAY", "stray"},
    {0x3470002, "E_AFTER", "after"},
    {0x3470003, nullptr, nullptr},
};
OldModuleDescriptor oddDesc = {"odd", nullptr, nullptr, nullptr, nullptr, nullptr};
// The nodes form a chain through their second field, and the last field is the base code that the
// first row of the table has to match. They have static storage because they stay in the module
// list after the test that links them.
OldModuleNode oddNodes[4] = {
    {nullptr, &oddNodes[1], &oddDesc, kOddTable, 0x3450000},
    {nullptr, &oddNodes[2], &oddDesc, kSecondTable, 0x3450000},
    {nullptr, &oddNodes[3], &oddDesc, kBadFirst, 0x3460000},
    {nullptr, nullptr, &oddDesc, kBadRow, 0x3470000},
};

TEST_F(Legacy, DirectivesAndTableLookup) {
  // The module list outlives the test, so a repeated run in the same process must not link the
  // same nodes a second time.
  static bool linked = false;
  if (!linked) ModuleListPrepend(&oddNodes[0]);
  linked = true;
  struct Case {
    int code;
    const char *text;
    const char *file;
    const char *line;
  };
  // Unknown directives such as %q, and %% too, are copied unchanged. An absent value also takes
  // blanks with it: of the three blanks around %p in E_BLANKS one remains. An unclosed %[ group
  // runs to the end of the message and vanishes without a text. Each value is used once, so "%s/%s
  // %f %f" with t and f gives "t/, file f ".
  const Case cases[] = {
      {0x3450001, nullptr, nullptr, "ends with %"},
      {0x3450002, "t", nullptr, "a %q b 100%% t"},
      {0x3450003, nullptr, nullptr, "[]\t  next end"},
      {0x3450003, "s", "p", "[s]\t  next p  end"},
      {0x3450004, nullptr, nullptr, "x"},
      {0x3450004, "t", nullptr, "x never t closed"},
      {0x3450005, "t", "f", "t/, file f "},
      {0x3450007, nullptr, nullptr, "found in a later table"},
      {0x3460001, nullptr, nullptr, "internal error (module lookup)"},
      {0x3470002, nullptr, nullptr, "internal error (code lookup)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Compose(c.code, c.text, c.file), c.line);
  }
}

TEST_F(Legacy, SystemErrorEntry) {
  struct Case {
    int err;
    const char *text;
    const char *file;
    std::string line;
  };
  std::string nospc = std::strerror(ENOSPC);
  // The system's wording is taken from strerror instead of being spelled out, since it differs
  // between platforms. Messages start in lower case, so the first letter is lowered to match.
  nospc[0] = static_cast<char>(std::tolower(nospc[0]));
  const Case cases[] = {
      {ENOSPC, "t", "f", nospc + ", t, file f"},
      {ENOSPC, nullptr, nullptr, nospc},
      {ENOSPC, nullptr, "out.img", nospc + ", file out.img"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string name;
    // errno is set directly before composing, because the description is read from it at that
    // moment and a library call in between could change it.
    errno = c.err;
    EXPECT_EQ(Compose(E_SYS, c.text, c.file, &name), c.line);
    EXPECT_EQ(name, "E_ERRNO");
  }
  // The description is that of errno when the line is composed.
  ErrorPush(E_SYS, nullptr, "a");
  errno = ENOENT;
  std::string noent = std::strerror(ENOENT);
  noent[0] = static_cast<char>(std::tolower(noent[0]));
  EXPECT_EQ(Report(), (Lines{noent + ", file a"}));
}

// Values without a code of their own, ENOSPC and 0 among them, map to E_SYS, whose message then
// takes its wording from errno.
TEST_F(Legacy, ErrnoMapping) {
  const std::pair<int, int> cases[] = {{ENOENT, E_NOTFOUND}, {EACCES, E_ACCESS}, {EEXIST, E_EXISTS},
                                       {ENOTDIR, E_NODIR},   {EISDIR, E_ISDIR},  {ENOSPC, E_SYS},
                                       {0, E_SYS}};
  for (auto [err, code] : cases) {
    errno = err;
    EXPECT_EQ(ErrorFromErrno(), code) << err;
  }
}

TEST_F(Legacy, ErrorFormatRefusesMissingOutputs) {
  const char *n = nullptr;
  const char *m = nullptr;
  char *line = nullptr;
  EXPECT_EQ(ErrorFormat(E_VAL, nullptr, nullptr, nullptr, &m, &line), E_ARGVAL);
  EXPECT_EQ(ErrorFormat(E_VAL, nullptr, nullptr, &n, nullptr, &line), E_ARGVAL);
  EXPECT_EQ(ErrorFormat(E_VAL, nullptr, nullptr, &n, &m, nullptr), E_ARGVAL);
  // One line is expected after three refused calls, because ERROR_REPORTALL is off in the fixture
  // and the report stops after the oldest entry.
  EXPECT_EQ(Report(), (Lines{"illegal argument value"}));
}

TEST_F(Legacy, GetTakesTheOldestEntry) {
  // Report all: only the oldest goes, the rest move down. The vacated slot is
  // reused and everything released again: no copy may be released twice.
  ErrorSetFlags(ERROR_REPORTALL, ERROR_REPORTALL);
  ErrorPush(E_VAL, "-a", "fa");
  ErrorPush(E_VALNUM, "-b", "fb");
  ErrorPush(E_EOF, nullptr, "fc");
  char *text = nullptr;
  EXPECT_EQ(ErrorGet(&text), E_VAL);
  EXPECT_STREQ(text, "illegal value for -a, file fa");
  std::free(text);
  // After the first take the stack holds fb and fc at its lower end. These pushes go behind them,
  // into slots that held entries before the move, so the later report must give fc, fd, fe in that
  // order.
  ErrorPush(E_INTOVFL, "-d", "fd");
  ErrorPush(E_NOTFOUND, nullptr, "fe");
  EXPECT_EQ(ErrorGet(&text), E_VALNUM);
  EXPECT_STREQ(text, "invalid number of values for -b, file fb");
  std::free(text);
  EXPECT_EQ(Report(), (Lines{"end of file fc", "integer overflow for -d, file fd", "file fe not found"}));
  ErrorPush(E_VAL, "-g", nullptr);
  ErrorPush(E_VAL, "-h", nullptr);
  ErrorPush(E_VAL, "-i", nullptr);
  ErrorReset();

  // Otherwise the whole stack goes; an entry of code 0 answers E_ERR.
  ErrorSetFlags(~0u, ERROR_RECORD);
  ErrorPush(0, nullptr, nullptr);
  ErrorPush(E_VAL, nullptr, nullptr);
  // 0 already means an empty stack, so an entry whose own code is 0 needs another answer. The
  // E_VAL above it goes too, as the next call shows by answering 0 and a null text.
  EXPECT_EQ(ErrorGet(&text), E_ERR);
  EXPECT_STREQ(text, "error code 0x0");
  std::free(text);
  EXPECT_EQ(ErrorGet(&text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(Report().empty());
}

TEST_F(Legacy, FlagsAndPrinter) {
  // The first argument is the mask, the second the new bits, and the answer is the old value.
  // Starting from 0x1, mask 0x11 with 0x10 gives 0x10; then mask 0x30 with 0xff gives 0x30, as
  // bits outside the mask are ignored.
  EXPECT_EQ(ErrorSetFlags(0x11, 0x10), 0x1u);
  EXPECT_EQ(ErrorGetFlags(), 0x10u);
  EXPECT_EQ(ErrorSetFlags(0x30, 0xff), 0x10u);
  EXPECT_EQ(ErrorGetFlags(), 0x30u);
  // A null printer is refused: the call answers null and the current function stays in place.
  EXPECT_EQ(ErrorSetPrintFn(nullptr), nullptr);
  EXPECT_EQ(ErrorPrintFn, y7legacy_test::Keep);
  ErrorSetFlags(~0u, ERROR_RECORD);
  ErrorPush(E_VAL, nullptr, nullptr);
  ErrorDiscard();
  EXPECT_TRUE(Report().empty());
  ErrorPrint(E_EXISTS, nullptr, "o.img");
  EXPECT_EQ(y7legacy_test::Lines(), (Lines{"file o.img already exists"}));
}

// The compiler's overflow builtin serves as the reference. The pairs lie close to the limit: 2^32
// x 2^32 is exactly 2^64 and wraps, 2^32 x (2^32 - 1) fits, 3 x 0x5555555555555555 is exactly 2^64
// - 1 and fits, and one more in the second factor wraps. Both operand orders are tried.
TEST_F(Legacy, MultiplicationOverflow) {
  const uint64_t big = ~uint64_t{0};
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, big},           {1, big},           {2, big},
      {uint64_t{1} << 32, uint64_t{1} << 32}, {uint64_t{1} << 33, uint64_t{1} << 31},
      {uint64_t{1} << 32, (uint64_t{1} << 32) - 1}, {0xffffffffu, 0xffffffffu},
      {0x1ffffffffu, 0x7fffffffu}, {0x100000001u, 0xffffffffu}, {0x2ffffffffu, 0x55555556u},
      {3, 0x5555555555555555u}, {3, 0x5555555555555556u}, {big, 0}};
  for (auto [a, b] : cases) {
    uint64_t product;
    const bool wraps = __builtin_mul_overflow(a, b, &product);
    EXPECT_EQ(MulOverflow(a, b), wraps ? E_INTOVFL : 0) << a << " x " << b;
    EXPECT_EQ(MulOverflow(b, a), wraps ? E_INTOVFL : 0) << b << " x " << a;
  }
}

TEST_F(Legacy, Allocation) {
  int status = -1;
  // Zero items give a null pointer with status 0, so a caller has to look at the status, not the
  // pointer, to recognise a failure. The -1 beforehand proves that the status is written.
  EXPECT_EQ(MemAlloc(&status, 0, 8), nullptr);
  EXPECT_EQ(status, 0);
  status = -1;
  // 2^33 x 2^31 is 2^64, which wraps to 0. Without the overflow check this would look like the
  // harmless empty request above.
  EXPECT_EQ(MemAlloc(&status, uint64_t{1} << 33, uint64_t{1} << 31), nullptr);
  EXPECT_EQ(status, E_INTOVFL);
  EXPECT_EQ(Report(), (Lines{"integer overflow"}));

  const char src[] = "abcdef";
  // Three items of two bytes copy the six letters without the terminating zero, hence memcmp and
  // not a string comparison.
  void *copy = MemDup(&status, src, 3, 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::memcmp(copy, src, 6), 0);
  // MemFree answers null, so an owner can release and clear a pointer in a single assignment.
  EXPECT_EQ(MemFree(copy), nullptr);
  EXPECT_EQ(MemFree(nullptr), nullptr);
}

}  // namespace
