# SPDX-License-Identifier: Zlib
# Tests of the archive records, cryptography, opening and lookup.

# The cipher and name hash, linked directly.
add_executable(mpq_open_crypt_test
  ${CMAKE_CURRENT_LIST_DIR}/mpq_open_crypt_test.cpp
  ${CMAKE_SOURCE_DIR}/mpq/crypt.cpp)
target_include_directories(mpq_open_crypt_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(mpq_open_crypt_test PRIVATE mpq_format GTest::gtest_main)
mpq_gtest(mpq_open_crypt_test open)

# Opening, lifetime and lookup, through the loaded plugin and the test host.
foreach(t archive lookup extended)
  add_executable(mpq_open_${t}_test ${CMAKE_CURRENT_LIST_DIR}/mpq_open_${t}_test.cpp)
  target_include_directories(mpq_open_${t}_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(mpq_open_${t}_test PRIVATE test_host mpq_format GTest::gtest_main)
  mpq_gtest(mpq_open_${t}_test open)
endforeach()

# The lookup's probe against the reference probe on tables made in memory,
# with the plugin's code linked in directly.
add_executable(mpq_open_probe_test ${CMAKE_CURRENT_LIST_DIR}/mpq_open_probe_test.cpp)
target_link_libraries(mpq_open_probe_test PRIVATE mpq_core mpq_format GTest::gtest_main)
mpq_gtest(mpq_open_probe_test open)
