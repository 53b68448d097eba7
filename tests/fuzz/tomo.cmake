# Fuzz targets of the tomography library: the parameter language and the
# tilt files, each read from a file as the programs read them.
if(TARGET y7recon)
  y7_fuzz_target(recipe_parse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_parse_fuzz.cpp LIBS y7recon y7core)
  y7_fuzz_target(anglefile_read_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/anglefile_read_fuzz.cpp LIBS y7recon y7core)
endif()
