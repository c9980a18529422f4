# SPDX-License-Identifier: Zlib
# bench_read: the reading cases (stored, zlib, DCL, bzip2 and LZMA sectors, lookup,
# opening), plugin path next to its baseline. The plugin's code is linked in
# and driven through a minimal in-process host (tests/support/inproc_host.h); the
# benchmark archives are written into bench_data/ of the build folder.
add_executable(bench_read ${CMAKE_CURRENT_LIST_DIR}/bench_read.cpp)
target_include_directories(bench_read PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bench_read PRIVATE MPQ_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench_data")
target_link_libraries(bench_read PRIVATE mpq_core mpq_host_api mpq_format benchmark::benchmark
                      BZip2::BZip2 LibLZMA::LibLZMA)
set_target_properties(bench_read PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
