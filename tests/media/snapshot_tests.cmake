find_package(Threads REQUIRED)
card_add_test(snapshot_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_decode_test.cc
  LIBS media_snapshot Threads::Threads)
