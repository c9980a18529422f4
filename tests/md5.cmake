# MD5 of the tools, against the RFC's test suite.
add_executable(md5_test ${CMAKE_CURRENT_LIST_DIR}/md5_test.cpp)
target_link_libraries(md5_test PRIVATE mpq_md5 GTest::gtest_main)
mpq_gtest(md5_test tools)
