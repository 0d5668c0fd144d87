add_executable(aac_tests
  ${CMAKE_CURRENT_LIST_DIR}/aac_config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/aac_encoder_test.cc
)
target_include_directories(aac_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(aac_tests PRIVATE media_aac GTest::gtest_main)
gtest_discover_tests(aac_tests DISCOVERY_TIMEOUT 60)
