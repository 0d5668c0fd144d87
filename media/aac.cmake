find_package(PkgConfig REQUIRED)
pkg_check_modules(VOAAC REQUIRED IMPORTED_TARGET vo-aacenc)

add_library(media_aac STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_aac.cc
  ${CMAKE_CURRENT_LIST_DIR}/maace.cc
)
target_include_directories(media_aac PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(media_aac PUBLIC core PRIVATE PkgConfig::VOAAC)
