# SPDX-License-Identifier: Zlib
# Anchoring tests of the test archive builder: independent of the plugin.
add_executable(builder_test ${CMAKE_CURRENT_LIST_DIR}/builder_test.cpp)
target_link_libraries(builder_test PRIVATE mpq_format ZLIB::ZLIB GTest::gtest_main)
mpq_gtest(builder_test builder)

# The builder's DCL streams through the product decoder.
add_executable(builder_blast_test ${CMAKE_CURRENT_LIST_DIR}/builder_blast_test.cpp)
target_link_libraries(builder_blast_test PRIVATE mpq_blast mpq_format GTest::gtest_main)
mpq_gtest(builder_blast_test builder)

# mpqpack: packs the examples, and refuses wrong usage with exit status 2.
add_test(NAME tools.mpqpack_examples
         COMMAND mpqpack --quiet --force ${CMAKE_BINARY_DIR}/examples.mpq ${CMAKE_SOURCE_DIR}/examples)
add_test(NAME tools.mpqpack_usage
         COMMAND sh -c "\"$0\" only-one-argument; test $? -eq 2 && \"$0\" --bogus a b; test $? -eq 2"
                 $<TARGET_FILE:mpqpack>)
