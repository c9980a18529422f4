# MD5 of the tools, against the RFC's test suite.
add_executable(md5_test ${CMAKE_CURRENT_LIST_DIR}/md5_test.cpp ${CMAKE_SOURCE_DIR}/tools/md5.cpp)
target_include_directories(md5_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(md5_test PRIVATE GTest::gtest_main)
mpq_gtest(md5_test tools)
