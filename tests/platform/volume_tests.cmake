# Card discovery and raw volume access.
card_add_test(volume_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/volume_discovery_test.cc ${CMAKE_CURRENT_LIST_DIR}/volume_io_test.cc
  LIBS platform)
