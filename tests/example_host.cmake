# The example host examples/host.c, compiled by the system's C compiler
# against the host header alone, as an engine developer builds it, and run
# on archives from the test archive builder.
find_program(MPQ_SYSTEM_CC NAMES cc REQUIRED)
add_executable(example_host_test ${CMAKE_CURRENT_LIST_DIR}/example_host_test.cpp)
target_link_libraries(example_host_test PRIVATE tool_support)
target_compile_definitions(example_host_test PRIVATE
  MPQ_SYSTEM_CC="${MPQ_SYSTEM_CC}"
  MPQ_EXAMPLE_HOST_SOURCE="${CMAKE_SOURCE_DIR}/examples/host.c"
  MPQ_HOST_INCLUDE_DIR="${CMAKE_SOURCE_DIR}/include")
mpq_gtest(example_host_test tools)
