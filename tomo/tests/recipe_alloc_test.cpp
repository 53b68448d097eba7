// Allocation failures inside a parse: the scanner's fatal exits and the
// evaluation's out-of-memory errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "y7/recipe.h"
#include "y7/testsupport.h"

namespace {

// Allocations of the scanner's skeleton fail while set.
bool g_fail_scanner_alloc = false;
// C++ allocations of this size or more fail while set (0: none).
size_t g_fail_new_from = 0;
// C++ allocations of exactly this size fail while set (0: none).
size_t g_fail_new_size = 0;

}  // namespace

// The generated scanner's buffer interface (exported, not declared in the
// library's header).
extern "C" {
struct yy_buffer_state;
yy_buffer_state *recipe_yy_create_buffer(FILE *file, int size);
yy_buffer_state *recipe_yy_scan_bytes(const char *bytes, int len);
void recipe_yyrestart(FILE *file);
int recipe_yylex_destroy(void);
}

// The scanner allocates through this function; the test's definition takes
// the place of the library's.
extern "C" void *recipe_yyalloc(size_t size) { return g_fail_scanner_alloc ? nullptr : std::malloc(size); }

void *operator new(size_t size) {
  if (g_fail_new_from != 0 && size >= g_fail_new_from) throw std::bad_alloc();
  if (g_fail_new_size != 0 && size == g_fail_new_size) throw std::bad_alloc();
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced allocation functions pair malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct RecipeFree {
  void operator()(Recipe *r) const { RecipeDestroy(r); }
};
using RecipePtr = std::unique_ptr<Recipe, RecipeFree>;

// Fatal conditions of the scanner's machinery print their text with the
// exported (prefixed) function names and end the process with status 2.
TEST(RecipeScannerDeathTest, OutOfMemoryTexts) {
  EXPECT_EXIT(
      {
        g_fail_scanner_alloc = true;
        recipe_yy_create_buffer(stdin, 16);
      },
      ::testing::ExitedWithCode(2), "^out of dynamic memory in recipe_yy_create_buffer\\(\\)\n$");
  EXPECT_EXIT(
      {
        recipe_yylex_destroy();
        g_fail_scanner_alloc = true;
        recipe_yyrestart(stdin);
      },
      ::testing::ExitedWithCode(2), "^out of dynamic memory in recipe_yyensure_buffer_stack\\(\\)\n$");
  EXPECT_EXIT(
      {
        g_fail_scanner_alloc = true;
        recipe_yy_scan_bytes("x", 1);
      },
      ::testing::ExitedWithCode(2), "^out of dynamic memory in recipe_yy_scan_bytes\\(\\)\n$");
}

// An operation whose working storage cannot be had records "out of memory"
// at its operand; the parse fails cleanly instead of throwing through the
// parser.
TEST(RecipeEvalAlloc, OutOfMemoryIsAParseError) {
  for (ModuleDescriptor const *m : {&BaseModule, &ParseModule, &MatModule, &StringTableModule, &RecipeModule})
    m->init(nullptr);
  std::string elements;
  for (int i = 0; i < 1000; ++i) elements += (i ? ", " : "") + std::to_string(i);
  const char *const statements[] = {"x: -a\n", "x: 2 * a\n", "x: trn m\n"};
  for (const char *statement : statements) {
    SCOPED_TRACE(statement);
    y7::test::TempDir dir;
    y7::test::WriteFile(dir / "big.param", "a = {" + elements + "}\nm = {a, a}\n" +
                                               std::string(statement));
    Recipe *r = nullptr;
    g_fail_new_from = 4000;
    EXPECT_NO_THROW(r = RecipeParse((dir / "big.param").c_str()));
    g_fail_new_from = 0;
    RecipePtr owner(r);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(ExceptionGet(1), E_CORE_MEM);
    ExceptionClear();
  }
}

// A literal whose text cannot be kept is an out-of-memory error; the rest
// of the parse never looks past the empty text that stands in for it.
TEST(RecipeEvalAlloc, LiteralTextNotKept) {
  const std::string literal = "\"" + std::string(600, 'a') + "\"";
  y7::test::TempDir dir;
  y7::test::WriteFile(dir / "lit.param", "x: " + literal + "\n");
  g_fail_new_size = literal.size() + 1;
  Recipe *r = RecipeParse((dir / "lit.param").c_str());
  g_fail_new_size = 0;
  RecipePtr owner(r);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(ExceptionGet(1), E_CORE_MEM);
  ExceptionClear();
}

}  // namespace
