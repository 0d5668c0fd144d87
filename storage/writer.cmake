# The recorder side of the card store (library storage_writer): formatter and
# segment writer, built on the reader's record writers.
add_library(storage_writer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/smss_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_writer.cc
)
target_include_directories(storage_writer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(storage_writer PUBLIC storage)
