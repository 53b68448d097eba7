# Open and walk of legacy container files: header, heap, directory, string
# table and typed objects, with allocations on the heap that was read.
if(TARGET y7container)
  y7_fuzz_target(container_open SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/container_open.cpp LIBS y7container)
endif()
