# mpqhost, run as a subprocess on archives from the test builder. A stand-in
# plugin built from the same source drives the host's builtins directly.
add_library(mpqhost_fake_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/mpqhost_test.cpp)
target_compile_definitions(mpqhost_fake_plugin PRIVATE MPQHOST_FAKE_PLUGIN)
set_target_properties(mpqhost_fake_plugin PROPERTIES PREFIX "")

add_executable(mpqhost_test ${CMAKE_CURRENT_LIST_DIR}/mpqhost_test.cpp)
target_link_libraries(mpqhost_test PRIVATE tool_support)
target_compile_definitions(mpqhost_test PRIVATE
  MPQHOST_FAKE_PLUGIN_PATH="$<TARGET_FILE:mpqhost_fake_plugin>")
add_dependencies(mpqhost_test mpqhost_fake_plugin)
mpq_gtest(mpqhost_test tools)
