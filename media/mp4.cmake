add_library(media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mp4_adjust.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_box.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_boxes_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_boxes_head.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_boxes_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_lib.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_lists.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_read.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_table.cc
  ${CMAKE_CURRENT_LIST_DIR}/mp4_write.cc
)
target_include_directories(media PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(media PUBLIC core media_aac)
