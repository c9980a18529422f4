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
