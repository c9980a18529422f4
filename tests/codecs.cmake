# The Huffman, IMA ADPCM and sparse decoders on their own, linked with their
# library; the common MPQ tool, smpq, is run as a command for known-good units.
add_executable(codecs_test ${CMAKE_CURRENT_LIST_DIR}/codecs_test.cpp)
target_link_libraries(codecs_test PRIVATE mpq_codecs tool_support)
mpq_gtest(codecs_test codecs)
