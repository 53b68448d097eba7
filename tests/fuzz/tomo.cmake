# Fuzz targets of the tomography library: the parameter language, the tilt
# files and whole series, each read from files as the programs read them.
if(TARGET y7recon)
  y7_fuzz_target(recipe_parse_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipe_parse_fuzz.cpp LIBS y7recon y7core)
  y7_fuzz_target(anglefile_read_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/anglefile_read_fuzz.cpp LIBS y7recon y7core)
endif()
# Series parameters: a parameter file, the tilt file it names and the stack.
if(TARGET y7reconseries)
  y7_fuzz_target(series_open_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/series_open_fuzz.cpp
    LIBS y7reconseries y7reconio y7recon y7imageio y7core)
endif()
