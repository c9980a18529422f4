# SPDX-License-Identifier: Zlib
# The inputs the archive fuzzer found faults with, replayed through the
# loaded plugin.
add_executable(fuzz_regress_test ${CMAKE_CURRENT_LIST_DIR}/fuzz_regress_test.cpp)
target_link_libraries(fuzz_regress_test PRIVATE test_host GTest::gtest_main)
mpq_gtest(fuzz_regress_test fuzz)
