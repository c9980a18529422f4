# SPDX-License-Identifier: Zlib
# The Huffman, IMA ADPCM and sparse decoders on their own, linked with their
# library; the common MPQ tool, smpq, is run as a command for known-good units.
add_executable(codecs_test ${CMAKE_CURRENT_LIST_DIR}/codecs_test.cpp)
target_link_libraries(codecs_test PRIVATE mpq_codecs tool_support)
mpq_gtest(codecs_test codecs)

# The plugin's bzip2 decoder against libbz2, which writes its streams and
# decodes them as the reference.
add_executable(bzip2_test ${CMAKE_CURRENT_LIST_DIR}/bzip2_test.cpp)
target_link_libraries(bzip2_test PRIVATE mpq_codecs mpq_bzip2_libbz2 mpq_format GTest::gtest_main)
mpq_gtest(bzip2_test codecs)
