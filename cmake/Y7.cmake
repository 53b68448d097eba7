# Build conventions shared by every target of the suite.

# No fused multiply-add anywhere: several kernels must round every product.
# Never -ffast-math.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)
if(Y7_WERROR)
  add_compile_options(-Werror)
endif()
if(Y7_FUZZ)
  # Instrument every library for coverage; only the fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(Y7_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The checking tree is built at the sanitizers' own recommended -O1: every
  # check stays in, at half the compile time of -O2.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1>)
endif()
# The default build keeps line tables only (-g1): backtraces, profiles and
# sanitizer reports still name every file and line, at about three quarters
# of the compile time of full debug information. A Debug build keeps it all.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# Shared objects must resolve every symbol at link time, except in the clang
# fuzz build: there the sanitizer runtime is linked into the executables only
# and the libraries' references to it resolve when they are loaded.
function(y7_no_undefined name)
  if(NOT Y7_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# A shared library of the suite: target NAME builds lib<NAME>.so (e.g. y7core -> liby7core.so).
# ALLOW_UNDEFINED: the library resolves some symbols through the libraries
# loaded with it and is linked without --no-undefined.
function(y7_shared_library name)
  cmake_parse_arguments(A "ALLOW_UNDEFINED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${A_INCLUDE}> $<INSTALL_INTERFACE:include>)
  endif()
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET default CXX_VISIBILITY_PRESET default)
  if(NOT A_ALLOW_UNDEFINED)
    y7_no_undefined(${name})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# A format plug-in: a module loaded with dlopen by the image I/O library, never linked by a program.
function(y7_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${Y7_PLUGIN_OUTPUT_DIR})
  y7_no_undefined(${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${Y7_PLUGIN_INSTALL_DIR})
  # Programs and tests that open image files need the plug-ins built beside them.
  add_dependencies(y7plugins ${name})
endfunction()

# A program of the suite: links the start-up object that sets flush-to-zero and
# denormals-are-zero before main (every program except the alignment GUI),
# and the one that ignores SIGXFSZ (every program).
function(y7_program name)
  cmake_parse_arguments(A "NO_FPMODE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} y7filesize)
  if(NOT A_NO_FPMODE)
    target_link_libraries(${name} PRIVATE y7fpmode)
  endif()
  if(TARGET y7plugins)
    add_dependencies(${name} y7plugins)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# A program that only the tests run (a probe built like a program of the
# suite): built beside the test binaries, where y7::test::Helper finds it,
# not among the suite's programs in bin/, and never installed.
function(y7_test_helper name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A tree built while the helper was built among the programs keeps a stale
  # copy there.
  file(REMOVE ${CMAKE_BINARY_DIR}/bin/${name})
endfunction()

# Test code is compiled for a short CI: in the checking tree unoptimised
# with line tables only (a failing check still names its file and line), in
# a release tree at -O1 (half the compile time of -O3, and the libraries and
# programs under test keep the build's flags), and with GoogleTest's header
# precompiled once for every test binary of the tree. Test code is what lies
# in a tests/ directory; a library source a test binary compiles itself keeps
# the build's flags. Every test binary is compiled with -pthread, as the GTK
# ones are, so that one precompiled header suits them all; a source it does
# not suit still builds, parsing the header.
option(Y7_TEST_PCH "Precompile GoogleTest's header once for every test binary" ON)
set(Y7_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:Release>:-O1>)
# g++ 12 optimising reports bounds that std::string's own copies cannot reach
# when test code builds strings with + (false positives fixed in g++ 13). In
# optimised test code of that compiler the two warnings are still printed, but
# do not stop the build; the suite's libraries and programs keep them as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND Y7_TEST_CODE_OPTIONS
    $<$<CONFIG:Release>:-Wno-error=stringop-overflow> $<$<CONFIG:Release>:-Wno-error=array-bounds>)
endif()

# Called once, after GoogleTest is found: the target whose precompiled
# gtest.h every test binary reuses.
function(y7_test_precompiled_header)
  if(NOT Y7_TEST_PCH OR TARGET y7_test_pch)
    return()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/y7_test_pch.cpp CONTENT "// holds the precompiled gtest.h of the test binaries\n")
  add_executable(y7_test_pch ${CMAKE_BINARY_DIR}/y7_test_pch.cpp)
  target_link_libraries(y7_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(y7_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles)
  target_compile_options(y7_test_pch PRIVATE ${Y7_TEST_CODE_OPTIONS} -pthread)
  target_precompile_headers(y7_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# The compile settings of a test binary (y7_test and y7_gui_test).
function(y7_test_code name)
  target_compile_options(${name} PRIVATE -pthread)
  if(TARGET y7_test_pch)
    target_precompile_headers(${name} REUSE_FROM y7_test_pch)
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
  endif()
  get_target_property(sources ${name} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
    if(path MATCHES "(^|/)tests/")
      # A source several test binaries share gets the options once.
      get_property(options SOURCE ${source} PROPERTY COMPILE_OPTIONS)
      if(NOT "-O0" IN_LIST options AND NOT "$<$<CONFIG:RelWithDebInfo>:-O0>" IN_LIST options)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${Y7_TEST_CODE_OPTIONS})
      endif()
    else()
      set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# A GoogleTest binary registered with CTest. FPMODE links the start-up object
# (kernel tests must run in the suite's floating-point mode).
function(y7_test name)
  cmake_parse_arguments(A "FPMODE" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  y7_test_code(${name})
  if(A_FPMODE)
    target_link_libraries(${name} PRIVATE y7fpmode)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(TARGET y7plugins)
    add_dependencies(${name} y7plugins)
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "Y7_BIN_DIR=${CMAKE_BINARY_DIR}/bin;Y7_LIB_DIR=${CMAKE_BINARY_DIR}/lib;Y7_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

add_custom_target(y7plugins)
