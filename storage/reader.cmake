# The card store reader (library storage).
add_library(storage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/smss_module.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_stor.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_record.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_load.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_write.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_stat.cc
  ${CMAKE_CURRENT_LIST_DIR}/smss_cluster_seg.cc
)
target_include_directories(storage PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(storage PUBLIC core)
