# Module "recipe": the parameter language (flex scanner, bison parser),
# parameter sets, text values, typed readers and the section cursor.
find_package(FLEX REQUIRED)
find_package(BISON REQUIRED)

BISON_TARGET(RecipeParser ${CMAKE_CURRENT_SOURCE_DIR}/recipe_parse.y
  ${CMAKE_CURRENT_BINARY_DIR}/recipe_parse.c
  DEFINES_FILE ${CMAKE_CURRENT_BINARY_DIR}/recipe_parse.h)
FLEX_TARGET(RecipeScanner ${CMAKE_CURRENT_SOURCE_DIR}/recipe_scan.l
  ${CMAKE_CURRENT_BINARY_DIR}/recipe_scan.c)
ADD_FLEX_BISON_DEPENDENCY(RecipeScanner RecipeParser)

# Generated code only: the skeletons carry unused helpers and mixed-sign
# comparisons.
set_source_files_properties(${BISON_RecipeParser_OUTPUTS} ${FLEX_RecipeScanner_OUTPUTS}
  PROPERTIES COMPILE_OPTIONS "-Wno-unused-function;-Wno-sign-compare;-Wno-unused-parameter;-Wno-unused-but-set-variable")

list(APPEND Y7RECON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/recipe.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recipe_value.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recipe_print.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recipe_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/recipe_eval.cpp
  ${BISON_RecipeParser_OUTPUTS}
  ${FLEX_RecipeScanner_OUTPUTS})

y7_test(recipe_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/recipe_parse_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/recipe_read_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/recipe_text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/recipe_alloc_test.cpp
  LIBS y7recon y7testsupport)
