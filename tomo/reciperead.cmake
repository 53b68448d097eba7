# Module "reciperead": the reader frame and the topic readers.
list(APPEND Y7RECON_SOURCES ${Y7RECON_DIR}/reciperead.cpp ${Y7RECON_DIR}/reciperead_names.cpp)

y7_test(reciperead_test
  SOURCES
    ${Y7RECON_DIR}/tests/reciperead_frame_test.cpp
    ${Y7RECON_DIR}/tests/reciperead_mask_test.cpp
    ${Y7RECON_DIR}/tests/reciperead_transform_test.cpp
  LIBS y7recon y7testsupport)
if(TARGET reciperead_test)
  # The reader frame is private to the library but header-only.
  target_include_directories(reciperead_test PRIVATE ${Y7RECON_DIR})
endif()

# A process whose image I/O library knows no "tiff" format.
y7_test(reciperead_noformat_test
  SOURCES ${Y7RECON_DIR}/tests/reciperead_noformat_test.cpp
  LIBS y7recon y7testsupport)
