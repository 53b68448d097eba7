# Image files opened read-only: by detection, and with each format named.
foreach(pair "detect:" "y7:y7" "tiff:tiff" "ccp4:CCP4" "mrc:MRC" "suprim:SUPRIM" "em:EM")
  string(REPLACE ":" ";" fmt "${pair}")
  list(GET fmt 0 name)
  list(LENGTH fmt n)
  set(format "")
  if(n GREATER 1)
    list(GET fmt 1 format)
  endif()
  y7_fuzz_target(imageio_${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imageio_fuzz.cpp
    LIBS y7imageio y7io y7array y7core)
  target_compile_definitions(imageio_${name} PRIVATE Y7_FUZZ_FORMAT="${format}")
endforeach()
