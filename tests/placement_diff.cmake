# SPDX-License-Identifier: Zlib
# The plugin's opening (mpq_find_archive, linked in directly) against the
# format library's, over every seed archive of fuzz_archive and every input
# of its earlier findings, in both readings. The seeds are written by the
# fuzz target's own generator into the build folder.
if(NOT TARGET fuzz_make_corpus)
  add_executable(fuzz_make_corpus ${CMAKE_SOURCE_DIR}/fuzz/fuzz_make_corpus.cpp)
  target_link_libraries(fuzz_make_corpus PRIVATE mpq_format mpq_codecs)
  set_target_properties(fuzz_make_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endif()
set(placement_seeds ${CMAKE_BINARY_DIR}/placement_seeds)
add_custom_command(
  OUTPUT ${placement_seeds}.stamp
  COMMAND fuzz_make_corpus ${placement_seeds}
  COMMAND ${CMAKE_COMMAND} -E touch ${placement_seeds}.stamp
  DEPENDS fuzz_make_corpus
  COMMENT "Writing the seed archives of the placement test")
add_custom_target(placement_seeds ALL DEPENDS ${placement_seeds}.stamp)

add_executable(placement_diff_test ${CMAKE_CURRENT_LIST_DIR}/placement_diff_test.cpp)
target_link_libraries(placement_diff_test PRIVATE mpq_core mpq_format GTest::gtest_main)
target_compile_definitions(placement_diff_test PRIVATE
  MPQ_SEED_DIR="${placement_seeds}" MPQ_REGRESS_DIR="${CMAKE_SOURCE_DIR}/fuzz/regress/fuzz_archive")
add_dependencies(placement_diff_test placement_seeds)
mpq_gtest(placement_diff_test open)
