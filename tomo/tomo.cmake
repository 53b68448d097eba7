# Module "tomo": the library's base module (descriptor and error table).
list(APPEND Y7RECON_SOURCES ${Y7RECON_DIR}/tomo.cpp)
