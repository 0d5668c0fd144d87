# Card discovery and raw volume access.
add_executable(volume_tests
  ${CMAKE_CURRENT_LIST_DIR}/volume_discovery_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/volume_io_test.cc
)
target_link_libraries(volume_tests PRIVATE platform GTest::gtest_main)
target_include_directories(volume_tests PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(volume_tests DISCOVERY_TIMEOUT 60)
