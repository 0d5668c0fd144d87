find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)

add_library(media_snapshot STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mh264_jpg.cc
)
target_include_directories(media_snapshot PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(media_snapshot PUBLIC core PRIVATE PkgConfig::LIBAV)
