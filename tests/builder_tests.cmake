# Anchoring tests of the test archive builder: independent of the plugin.
add_executable(builder_test ${CMAKE_CURRENT_LIST_DIR}/builder_test.cpp)
target_link_libraries(builder_test PRIVATE mpq_builder ZLIB::ZLIB GTest::gtest_main)
gtest_discover_tests(builder_test DISCOVERY_MODE PRE_TEST)
