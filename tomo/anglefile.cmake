# Module "anglefile": the tilt-series model, the tilt-file scanner (flex) and
# grammar (bison), the writer, the sorts and the projection matrices.
find_package(FLEX REQUIRED)
find_package(BISON REQUIRED)
bison_target(anglefile_parse ${Y7RECON_DIR}/anglefile_parse.y ${CMAKE_CURRENT_BINARY_DIR}/anglefile_parse.c
  DEFINES_FILE ${CMAKE_CURRENT_BINARY_DIR}/anglefile_parse.h
  COMPILE_FLAGS "-Wall -Wno-yacc")
flex_target(anglefile_scan ${Y7RECON_DIR}/anglefile_scan.l ${CMAKE_CURRENT_BINARY_DIR}/anglefile_scan.c)
add_flex_bison_dependency(anglefile_scan anglefile_parse)
# The generated scanner keeps its own fatal-error routine, which the exported
# one replaces.
set_source_files_properties(${FLEX_anglefile_scan_OUTPUTS} PROPERTIES COMPILE_OPTIONS "-Wno-unused-function")
list(APPEND Y7RECON_SOURCES
  ${Y7RECON_DIR}/anglefile.cpp
  ${Y7RECON_DIR}/anglefile_write.cpp
  ${Y7RECON_DIR}/anglefile_mat.cpp
  ${Y7RECON_DIR}/anglefile_read.cpp
  ${BISON_anglefile_parse_OUTPUTS}
  ${FLEX_anglefile_scan_OUTPUTS})

y7_test(anglefile_test
  SOURCES
    ${Y7RECON_DIR}/tests/anglefile_model_test.cpp
    ${Y7RECON_DIR}/tests/anglefile_read_test.cpp
    ${Y7RECON_DIR}/tests/anglefile_write_test.cpp
    ${Y7RECON_DIR}/tests/anglefile_mat_test.cpp
  LIBS y7recon y7testsupport)
