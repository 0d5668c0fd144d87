# Cards made with the writer, damaged as a power cut or a failing device
# leaves them, and what the reader makes of them.
add_library(storage_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/mem_card.cc
  ${CMAKE_CURRENT_LIST_DIR}/support/card_builder.cc
  ${CMAKE_CURRENT_LIST_DIR}/support/card_scenarios.cc
)
target_include_directories(storage_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(storage_test_support PUBLIC storage_writer)

card_add_test(storage_card_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/writer_format_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/writer_append_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/card_load_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/card_segment_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/card_fault_test.cc
  LIBS storage_test_support)

# The inspector, run as a user runs it.
if(TARGET smss_inspect)
  add_executable(storage_inspect_tests ${CMAKE_CURRENT_LIST_DIR}/card_inspect_test.cc)
  target_link_libraries(storage_inspect_tests PRIVATE storage_test_support GTest::gtest_main)
  target_compile_definitions(storage_inspect_tests PRIVATE SMSS_INSPECT_BIN="$<TARGET_FILE:smss_inspect>")
  add_dependencies(storage_inspect_tests smss_inspect)
  gtest_discover_tests(storage_inspect_tests DISCOVERY_TIMEOUT 60)
endif()
