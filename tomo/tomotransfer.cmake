# Module "tomotransfer": the slab transfer function and its parameters.
list(APPEND Y7RECON_SOURCES ${Y7RECON_DIR}/tomotransfer.cpp)

y7_test(tomotransfer_test
  SOURCES ${Y7RECON_DIR}/tests/tomotransfer_test.cpp
  LIBS y7recon y7testsupport)
