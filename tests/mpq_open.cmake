# Tests of the archive records, cryptography, opening and lookup.

# The cipher and name hash, linked directly.
add_executable(mpq_open_crypt_test
  ${CMAKE_CURRENT_LIST_DIR}/mpq_open_crypt_test.cpp
  ${CMAKE_SOURCE_DIR}/mpq/crypt.cpp)
target_include_directories(mpq_open_crypt_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(mpq_open_crypt_test PRIVATE GTest::gtest_main)
gtest_discover_tests(mpq_open_crypt_test DISCOVERY_MODE PRE_TEST)
