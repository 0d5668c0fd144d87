# fuzz_json: arbitrary text through the JSON reader and the base-N decoders.
card_add_fuzzer(fuzz_json
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cc
  LIBS core
)
