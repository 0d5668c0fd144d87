# Unit tests of the card store reader.
card_add_test(storage_reader_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/reader_record_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/reader_cache_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/reader_store_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/reader_segment_test.cc
  LIBS storage)
