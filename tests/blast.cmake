# Tests of the DCL implode decoder against the reference decoder, with the
# decoder's source linked in directly.
add_executable(blast_test
  ${CMAKE_CURRENT_LIST_DIR}/blast_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ref_blast.cpp
  ${CMAKE_SOURCE_DIR}/mpq/blast.cpp)
target_include_directories(blast_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(blast_test PRIVATE mpq_builder GTest::gtest_main)
gtest_discover_tests(blast_test DISCOVERY_MODE PRE_TEST)
