# The tools against the common MPQ tool: archives mpqpack writes are read by
# smpq, archives smpq writes are read through the plugin by mpqhost. smpq is
# only run as a command.
if(TARGET mpqhost AND TARGET mpqpack)
  add_executable(smpq_test ${CMAKE_CURRENT_LIST_DIR}/smpq_test.cpp)
  target_link_libraries(smpq_test PRIVATE tool_support mpq_builder GTest::gtest_main)
  target_compile_definitions(smpq_test PRIVATE
    MPQHOST_PATH="$<TARGET_FILE:mpqhost>"
    MPQPACK_PATH="$<TARGET_FILE:mpqpack>"
    MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>")
  add_dependencies(smpq_test mpqhost mpqpack mpq_plugin)
  gtest_discover_tests(smpq_test DISCOVERY_MODE PRE_TEST)
endif()
