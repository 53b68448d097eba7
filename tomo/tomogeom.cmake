# Module "tomogeom": projection geometry of the images of a tilt series.
list(APPEND Y7RECON_SOURCES ${Y7RECON_DIR}/tomogeom.cpp)

y7_test(tomogeom_test
  SOURCES ${Y7RECON_DIR}/tests/tomogeom_test.cpp
  LIBS y7recon y7testsupport)
