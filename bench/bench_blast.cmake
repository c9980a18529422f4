# SPDX-License-Identifier: Zlib
# bench_blast: DCL implode decoding speed, the plugin's decoder against the
# reference decoder of the tests, on streams from the test archive builder.
add_executable(bench_blast ${CMAKE_CURRENT_LIST_DIR}/bench_blast.cpp)
target_include_directories(bench_blast PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_blast PRIVATE mpq_blast mpq_ref_blast mpq_format benchmark::benchmark)
set_target_properties(bench_blast PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# bench_codecs: Huffman, IMA ADPCM and sparse decoding speed beside zlib
# (libdeflate) on the same data; the units come from the common MPQ tool,
# smpq, run as a command when the benchmark starts. The plugin's bzip2
# decoder beside libbz2 (which also writes those streams).
add_executable(bench_codecs ${CMAKE_CURRENT_LIST_DIR}/bench_codecs.cpp)
target_include_directories(bench_codecs PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_codecs PRIVATE mpq_codecs mpq_bzip2_libbz2 mpq_format
                      ${LIBDEFLATE_STATIC} benchmark::benchmark)
set_target_properties(bench_codecs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
