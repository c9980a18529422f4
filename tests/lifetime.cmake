# SPDX-License-Identifier: Zlib
# Lifetime of archives and streams through the loaded plugin: open/close
# cycles, streams past ClosePath, failed openings. The leak checks inside
# need the sanitizer build, where leak detection is switched on for it.
add_executable(lifetime_test ${CMAKE_CURRENT_LIST_DIR}/lifetime_test.cpp)
target_link_libraries(lifetime_test PRIVATE test_host mpq_format GTest::gtest_main)
if(MPQ_SANITIZE)
  target_compile_definitions(lifetime_test PRIVATE MPQ_EXPECT_SANITIZER=1)
  # Leak detection on even when ctest runs without the test preset.
  mpq_gtest(lifetime_test lifetime PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1")
else()
  mpq_gtest(lifetime_test lifetime)
endif()
