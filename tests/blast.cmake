# SPDX-License-Identifier: Zlib
# Tests of the DCL implode decoder against the reference decoder, linked
# with the decoder's library.
add_executable(blast_test ${CMAKE_CURRENT_LIST_DIR}/blast_test.cpp)
target_include_directories(blast_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(blast_test PRIVATE mpq_blast mpq_ref_blast mpq_format GTest::gtest_main)
mpq_gtest(blast_test blast)
