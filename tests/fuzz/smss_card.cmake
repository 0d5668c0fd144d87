# fuzz_smss_card: arbitrary bytes as a camera card, through the reader and
# the writer.
card_add_fuzzer(fuzz_smss_card
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/smss_card_fuzz.cc
    ${PROJECT_SOURCE_DIR}/tests/storage/support/mem_card.cc
    ${PROJECT_SOURCE_DIR}/tests/storage/support/card_builder.cc
  LIBS storage_writer
)
if(TARGET fuzz_smss_card)
  target_include_directories(fuzz_smss_card PRIVATE ${PROJECT_SOURCE_DIR})
endif()
