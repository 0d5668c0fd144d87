# Arbitrary segment bytes through the record walk into the MP4 writer.
card_add_fuzzer(fuzz_mcard_walk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcard_walk_fuzz.cc
  LIBS export)
