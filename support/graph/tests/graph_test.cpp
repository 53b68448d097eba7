/*
 * Checks the graph module without a display or an OpenGL context. The test program defines
 * glGetString and glGetError itself, and the library's calls resolve to these. A test sets the
 * version text and queues errors, calls the library and compares the status and what is left in
 * the queue. Both are globals that outlive a test, so each test that depends on them sets them
 * first. Other tests compare the type table and the registered messages, and the last one inspects
 * the built library with readelf.
 */
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "y7/core.h"
#include "y7/graph.h"

// Stand-ins for the two OpenGL calls of the library: a version text and a
// queue of pending errors.
namespace {
// Null stands for a version query that yields no text.
const char *g_version = nullptr;
// The front is the next error to be read; an empty queue means no error.
std::deque<GLenum> g_errors;
// Never reset, so tests compare differences, not totals.
int g_string_calls = 0;
}  // namespace

// Any name but GL_VERSION gets null, so a query for the wrong string would show up as
// E_GRAPH_VERS.
extern "C" const GLubyte *glGetString(GLenum name) {
  ++g_string_calls;
  return name == GL_VERSION ? reinterpret_cast<const GLubyte *>(g_version) : nullptr;
}

// Each read removes one entry, as reading the OpenGL error state resets the flag it returns.
extern "C" GLenum glGetError(void) {
  if (g_errors.empty()) return GL_NO_ERROR;
  const GLenum e = g_errors.front();
  g_errors.pop_front();
  return e;
}

namespace {

TEST(GraphVersion, Texts) {
  struct Case {
    const char *text;
    int status;
    uint64_t major, minor;
  };
  // Failing rows carry 0, 0 only as fillers; the loop compares the numbers just for status 0.
  const Case cases[] = {
      {"2.1", 0, 2, 1},
      {"2.1.2", 0, 2, 1},
      {"2.1 Mesa 22.3.6", 0, 2, 1},
      {"4.5\tcore", 0, 4, 5},
      {"3.3\n", 0, 3, 3},
      {"10.25\r", 0, 10, 25},
      {"2", E_GRAPH_VERS, 0, 0},
      {"2.x", E_GRAPH_VERS, 0, 0},
      {"2.1x", E_GRAPH_VERS, 0, 0},
      {"2,1", E_GRAPH_VERS, 0, 0},
      {".1", E_GRAPH_VERS, 0, 0},
      {"", E_GRAPH_VERS, 0, 0},
      {"OpenGL ES 3.2", E_GRAPH_VERS, 0, 0},
      {nullptr, E_GRAPH_VERS, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    g_version = c.text;
    // An error left in the queue could otherwise become the status of this case.
    g_errors.clear();
    uint64_t major = 0, minor = 0;
    EXPECT_EQ(GraphGetVersion(&major, &minor), c.status);
    if (c.status == 0) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    }
  }
}

TEST(GraphVersion, PendingAndNewErrors) {
  g_version = "2.1";
  uint64_t major = 0, minor = 0;
  // An error left from before the call is cleared first.
  g_errors = {GL_INVALID_OPERATION};
  // The clearing call takes the only entry, so the read after the query finds the queue empty.
  EXPECT_EQ(GraphGetVersion(&major, &minor), 0);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 1u);
  // An error raised by the version query itself is the result.
  g_errors = {GL_NO_ERROR, GL_INVALID_ENUM};
  // The queued GL_NO_ERROR is used up by the clearing call, which leaves GL_INVALID_ENUM for the
  // read after glGetString.
  const int calls = g_string_calls;
  EXPECT_EQ(GraphGetVersion(&major, &minor), E_GRAPH_ENUM);
  // The query did run and gave a valid text, yet the error takes precedence over it.
  EXPECT_EQ(g_string_calls, calls + 1);
  EXPECT_TRUE(g_errors.empty());
}

TEST(GraphError, Table) {
  // The OpenGL codes are mostly written as numbers, so the mapping is checked against the values
  // and not against the names the library uses. 0x506 and 0x8030 lie next to known codes and must
  // fall to the default.
  const std::map<GLenum, int> table = {
      {GL_NO_ERROR, 0},
      {0x500, E_GRAPH_ENUM},
      {0x501, E_GRAPH_VAL},
      {0x502, E_GRAPH_OP},
      {0x503, E_GRAPH_OVFL},
      {0x504, E_GRAPH_UNFL},
      {0x505, E_GRAPH_MEM},
      {0x8031, E_GRAPH_TAB},
      {0x506, E_GRAPH_NOMSG},
      {0x8030, E_GRAPH_NOMSG},
      {0xffffffff, E_GRAPH_NOMSG},
  };
  for (const auto &[gl, code] : table) {
    SCOPED_TRACE(gl);
    // The second entry must survive the call; a GL_NO_ERROR in front is taken off like any other
    // entry.
    g_errors = {gl, GL_INVALID_VALUE};
    EXPECT_EQ(GraphError(), code);
    // One error is read per call.
    EXPECT_EQ(g_errors.size(), 1u);
  }
  g_errors = {GL_OUT_OF_MEMORY, GL_INVALID_VALUE};
  // The raw OpenGL value comes back here, not a code of the module.
  EXPECT_EQ(GraphErrorClear(), static_cast<uint32_t>(GL_OUT_OF_MEMORY));
  EXPECT_EQ(GraphErrorClear(), static_cast<uint32_t>(GL_INVALID_VALUE));
  EXPECT_EQ(GraphErrorClear(), static_cast<uint32_t>(GL_NO_ERROR));
}

TEST(GraphTypes, Table) {
  struct Case {
    TypeCode type;
    uint32_t format, data, len;
  };
  // Numeric values again keep the check independent of the library's own table: 0x1907 is GL_RGB
  // and 0x1909 GL_LUMINANCE. The rows for uint64 and int64 pin down that they are unsupported.
  const Case cases[] = {
      {TypeRGB8, 0x1907, 0x1401, 3},   {TypeUint8, 0x1909, 0x1401, 1},  {TypeUint16, 0x1909, 0x1403, 1},
      {TypeUint32, 0x1909, 0x1405, 1}, {TypeUint64, 0, 0, 0},            {TypeInt8, 0x1909, 0x1400, 1},
      {TypeInt16, 0x1909, 0x1402, 1},  {TypeInt32, 0x1909, 0x1404, 1},  {TypeInt64, 0, 0, 0},
      {TypeReal32, 0x1909, 0x1406, 1}, {TypeReal64, 0x1909, 0x140A, 1}, {TypeImag32, 0x1909, 0x1406, 1},
      {TypeImag64, 0x1909, 0x140A, 1}, {TypeCmplx32, 0x1909, 0x1406, 2}, {TypeCmplx64, 0x1909, 0x140A, 2},
      // Codes that name no element type, and near misses of real ones.
      {0, 0, 0, 0},                    {0x501002, 0, 0, 0},              {0x3801, 0, 0, 0},
      {0xd02004, 0, 0, 0},             {0xffffffff, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    EXPECT_EQ(GraphDataFormat(c.type), c.format);
    EXPECT_EQ(GraphDataType(c.type), c.data);
    EXPECT_EQ(GraphDataLen(c.type), c.len);
  }
}

std::vector<std::string> g_messages;
// Keeps only the text; the order of the calls is the order of g_messages.
void Collect(uint32_t, uint64_t, const char *message, void *) { g_messages.push_back(message); }

TEST(GraphModule, DescriptorAndMessages) {
  EXPECT_STREQ(GraphModule.name, "graph");
  EXPECT_STREQ(GraphModule.version, "2.4.315");
  EXPECT_STREQ(GraphModule.builddate, "201511121143");
  EXPECT_EQ(GraphModule.init, &GraphModuleInit);
  EXPECT_EQ(GraphLog, 0);
  ASSERT_EQ(GraphModule.init(nullptr), 0);
  EXPECT_EQ(GraphModule.init(nullptr), 0);   // a second run is harmless
  // Empties the exception state, so that the report below holds only the codes pushed here.
  ExceptionClear();
  // Every code of the table, in order, with its text.
  const std::pair<uint32_t, std::string> table[] = {
      {E_GRAPH, "internal error (graph)"},
      {E_GRAPH_ENUM, "invalid enum (GL error)"},
      {E_GRAPH_VAL, "invalid value (GL error)"},
      {E_GRAPH_OP, "invalid operation (GL error)"},
      {E_GRAPH_OVFL, "stack overflow (GL error)"},
      {E_GRAPH_UNFL, "stack underflow (GL error)"},
      {E_GRAPH_MEM, "out of memory (GL error)"},
      {E_GRAPH_TAB, "table too large (GL error)"},
      {E_GRAPH_NOMSG, "GL error"},
      {E_GRAPH_VERS, "invalid version"},
  };
  ExceptionReportRegister(Collect);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < std::size(table); ++i) {
    // The codes must run without gaps from 0x8000100, since the library registers its messages as
    // one range.
    EXPECT_EQ(table[i].first, 0x8000100u + i);
    ExceptionPush(table[i].first);
    want.push_back(table[i].second);
  }
  ExceptionReport(nullptr);
  // Unhooks Collect before the comparison, so later reports no longer reach it.
  ExceptionReportRegister(nullptr);
  EXPECT_EQ(g_messages, want);
}

// The library records no library but the C library (and, in sanitizer
// builds, the sanitizer runtimes) as needed: no OpenGL, no liby7core, no C++
// runtime.
TEST(GraphLibrary, NeedsOnlyTheCLibrary) {
  // Y7_GRAPH_LIBRARY is a string literal joined into the command; the single quotes keep a path
  // with spaces in one piece.
  FILE *p = popen("readelf -d '" Y7_GRAPH_LIBRARY "'", "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> needed;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    const std::string s = line;
    if (s.find("(NEEDED)") == std::string::npos) continue;
    const auto a = s.find('['), b = s.find(']');
    // Takes the name between the brackets: "[libc.so.6]" gives "libc.so.6".
    if (a != std::string::npos && b != std::string::npos) needed.push_back(s.substr(a + 1, b - a - 1));
  }
  // Without this check a failed readelf would leave the list empty and the loop below would pass.
  ASSERT_EQ(pclose(p), 0);
  for (const std::string &n : needed) {
    // rfind with position 0 tests for a prefix, so the sanitizer runtimes match whatever their
    // version suffix; "libstdc++.so.6" is refused.
    const bool allowed = n == "libc.so.6" || n.rfind("libasan", 0) == 0 || n.rfind("libubsan", 0) == 0;
    EXPECT_TRUE(allowed) << n;
  }
}

}  // namespace
