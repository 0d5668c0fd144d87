# fuzz_mp4_read: arbitrary bytes as an MP4 file, opened for reading.
card_add_fuzzer(fuzz_mp4_read
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp4_read_fuzz.cc
  LIBS media
)
