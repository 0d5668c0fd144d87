# Card discovery and raw volume access (platform/volume.h).
target_sources(platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix/volume_posix.cc)
