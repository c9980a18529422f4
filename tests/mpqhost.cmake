# mpqhost, run as a subprocess on archives from the test builder, with the
# real plugin and with the stand-in plugin of tests/support/.
add_executable(mpqhost_test ${CMAKE_CURRENT_LIST_DIR}/mpqhost_test.cpp)
target_link_libraries(mpqhost_test PRIVATE tool_support)
mpq_gtest(mpqhost_test tools)
