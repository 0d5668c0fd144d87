# Unit tests of the card store reader.
add_executable(storage_reader_tests
  ${CMAKE_CURRENT_LIST_DIR}/reader_record_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/reader_cache_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/reader_store_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/reader_segment_test.cc
)
target_include_directories(storage_reader_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(storage_reader_tests PRIVATE storage GTest::gtest_main)
gtest_discover_tests(storage_reader_tests DISCOVERY_TIMEOUT 60)
