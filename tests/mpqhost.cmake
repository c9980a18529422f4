# SPDX-License-Identifier: Zlib
# mpqhost, run as a subprocess on archives from the test builder, with the
# real plugin and with the stand-in plugin of tests/support/.
add_executable(mpqhost_test ${CMAKE_CURRENT_LIST_DIR}/mpqhost_test.cpp)
target_link_libraries(mpqhost_test PRIVATE tool_support)
mpq_gtest(mpqhost_test tools)

# Both tools stopped by a signal at a known point, and mpqpack's progress bar.
add_executable(tools_interrupt_test ${CMAKE_CURRENT_LIST_DIR}/tools_interrupt_test.cpp)
target_link_libraries(tools_interrupt_test PRIVATE tool_support)
mpq_gtest(tools_interrupt_test tools)
