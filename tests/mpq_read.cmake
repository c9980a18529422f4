# SPDX-License-Identifier: Zlib
# Tests of reading files: streams and sectors, unpacking, the list file and
# enumeration, all through the loaded plugin.
foreach(name stream damage decompress listfile large limits methods hostile)
  add_executable(mpq_read_${name}_test ${CMAKE_CURRENT_LIST_DIR}/mpq_read_${name}_test.cpp)
  target_link_libraries(mpq_read_${name}_test PRIVATE test_host mpq_format ZLIB::ZLIB
                        GTest::gtest_main)
  mpq_gtest(mpq_read_${name}_test read)
endforeach()

# Allocation checks put their own malloc in front of the C library's, which
# the sanitizers' allocators do not allow.
if(NOT MPQ_SANITIZE AND NOT MPQ_FUZZ)
  add_executable(mpq_read_alloc_test ${CMAKE_CURRENT_LIST_DIR}/mpq_read_alloc_test.cpp)
  target_link_libraries(mpq_read_alloc_test PRIVATE test_host mpq_format GTest::gtest_main)
  mpq_gtest(mpq_read_alloc_test read)
endif()
