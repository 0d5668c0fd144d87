card_add_test(aac_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aac_config_test.cc ${CMAKE_CURRENT_LIST_DIR}/aac_encoder_test.cc
  LIBS media_aac)
