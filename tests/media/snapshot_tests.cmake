find_package(Threads REQUIRED)
add_executable(snapshot_tests
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_decode_test.cc
)
target_include_directories(snapshot_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(snapshot_tests PRIVATE media_snapshot Threads::Threads GTest::gtest_main)
gtest_discover_tests(snapshot_tests DISCOVERY_TIMEOUT 60)
