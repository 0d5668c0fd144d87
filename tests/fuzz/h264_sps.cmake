card_add_fuzzer(fuzz_h264_sps
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_sps_fuzz.cc
  LIBS media_aac
)
