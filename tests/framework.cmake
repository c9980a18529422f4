# SPDX-License-Identifier: Zlib
# Plugin framework tests: the formatter and info strings as a unit test of
# their source, and the entry points, export table, builtins and console
# output through the loaded plugin.
add_executable(framework_format_test tests/framework_format_test.cpp plugin/text.cpp)
target_include_directories(framework_format_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(framework_format_test PRIVATE GTest::gtest_main)
mpq_gtest(framework_format_test framework)

add_executable(framework_host_test tests/framework_host_test.cpp)
target_link_libraries(framework_host_test PRIVATE test_host GTest::gtest_main)
mpq_gtest(framework_host_test framework)

# The compile-time check of console formats: a taken format compiles, a
# refused one stops the compile with the check's message.
foreach(probe IN ITEMS taken refused)
  set(probe_flag)
  if(probe STREQUAL "refused")
    set(probe_flag -DPROBE_REFUSED)
  endif()
  add_test(NAME framework.FormatCheck.${probe}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
                   -I${CMAKE_SOURCE_DIR} ${probe_flag}
                   ${CMAKE_SOURCE_DIR}/tests/framework_format_probe.cpp)
endforeach()
set_tests_properties(framework.FormatCheck.refused PROPERTIES
                     PASS_REGULAR_EXPRESSION "formatter does not take")
