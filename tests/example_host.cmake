# SPDX-License-Identifier: Zlib
# The example host examples/host.c, compiled by the system's C compiler
# against the host header alone, as an engine developer builds it, and run
# on archives from the test archive builder. In the sanitizer build the
# plugin carries the sanitizers' runtime, which must come first in the
# process that loads it: there the host is built by the build's C compiler
# with the same sanitizers.
if(MPQ_SANITIZE)
  set(MPQ_EXAMPLE_CC ${CMAKE_C_COMPILER})
  set(MPQ_EXAMPLE_CFLAGS -fsanitize=address,undefined)
else()
  find_program(MPQ_SYSTEM_CC NAMES cc REQUIRED)
  set(MPQ_EXAMPLE_CC ${MPQ_SYSTEM_CC})
  set(MPQ_EXAMPLE_CFLAGS "")
endif()
add_executable(example_host_test ${CMAKE_CURRENT_LIST_DIR}/example_host_test.cpp)
target_link_libraries(example_host_test PRIVATE tool_support)
target_compile_definitions(example_host_test PRIVATE
  MPQ_EXAMPLE_CC="${MPQ_EXAMPLE_CC}"
  MPQ_EXAMPLE_CFLAGS="${MPQ_EXAMPLE_CFLAGS}"
  MPQ_EXAMPLE_HOST_SOURCE="${CMAKE_SOURCE_DIR}/examples/host.c"
  MPQ_HOST_INCLUDE_DIR="${CMAKE_SOURCE_DIR}/include")
mpq_gtest(example_host_test tools)
