# MP4 box tree, writer and reader. The players test checks written files
# with ffmpeg/ffprobe; the large test writes more than 4 GiB.
add_executable(mp4_tests
  ${CMAKE_CURRENT_LIST_DIR}/mp4_boxes_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_writer_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_reader_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_players_test.cc
)
target_include_directories(mp4_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(mp4_tests PRIVATE media GTest::gtest_main)
gtest_discover_tests(mp4_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

add_executable(mp4_large_tests ${CMAKE_CURRENT_LIST_DIR}/mp4_large_test.cc)
target_include_directories(mp4_large_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(mp4_large_tests PRIVATE media GTest::gtest_main)
gtest_discover_tests(mp4_large_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS large TIMEOUT 1800)
