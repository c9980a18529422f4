# Tests of reading files: streams and sectors, unpacking, the list file and
# enumeration, all through the loaded plugin.
foreach(name stream damage decompress listfile large)
  add_executable(mpq_read_${name}_test ${CMAKE_CURRENT_LIST_DIR}/mpq_read_${name}_test.cpp)
  target_link_libraries(mpq_read_${name}_test PRIVATE test_host mpq_builder ZLIB::ZLIB
                        GTest::gtest_main)
  target_compile_definitions(mpq_read_${name}_test PRIVATE
                             MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>")
  add_dependencies(mpq_read_${name}_test mpq_plugin)
  mpq_gtest(mpq_read_${name}_test read)
endforeach()

# Allocation checks put their own malloc in front of the C library's, which
# the sanitizers' allocators do not allow.
if(NOT MPQ_SANITIZE AND NOT MPQ_FUZZ)
  add_executable(mpq_read_alloc_test ${CMAKE_CURRENT_LIST_DIR}/mpq_read_alloc_test.cpp)
  target_link_libraries(mpq_read_alloc_test PRIVATE test_host mpq_builder GTest::gtest_main)
  target_compile_definitions(mpq_read_alloc_test PRIVATE
                             MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>")
  add_dependencies(mpq_read_alloc_test mpq_plugin)
  mpq_gtest(mpq_read_alloc_test read)
endif()

# The extended reading's methods, on units the builder packs with libbz2 and liblzma.
add_executable(mpq_read_methods_test ${CMAKE_CURRENT_LIST_DIR}/mpq_read_methods_test.cpp)
target_link_libraries(mpq_read_methods_test PRIVATE test_host mpq_builder GTest::gtest_main)
target_compile_definitions(mpq_read_methods_test PRIVATE
                           MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>")
add_dependencies(mpq_read_methods_test mpq_plugin)
mpq_gtest(mpq_read_methods_test read)
