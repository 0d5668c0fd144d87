# MP4 box tree, writer and reader. The players test checks written files
# with ffmpeg/ffprobe; the large test writes more than 4 GiB.
card_add_test(mp4_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mp4_boxes_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mp4_writer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mp4_reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mp4_players_test.cc
  LIBS media
  PROPERTIES TIMEOUT 600)

card_add_test(mp4_large_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mp4_large_test.cc
  LIBS media
  PROPERTIES LABELS large TIMEOUT 1800)
