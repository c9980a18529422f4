# bench_blast: DCL implode decoding speed, the plugin's decoder against the
# reference decoder of the tests, on streams from the test archive builder.
add_executable(bench_blast ${CMAKE_CURRENT_LIST_DIR}/bench_blast.cpp)
target_include_directories(bench_blast PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_blast PRIVATE mpq_blast mpq_ref_blast mpq_builder benchmark::benchmark)
set_target_properties(bench_blast PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
