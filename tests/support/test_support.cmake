# SPDX-License-Identifier: Zlib
# The support that tests, fuzz targets and benchmarks share, each source
# compiled once. The header-only parts (the memory host stream, the
# in-process host, the DCL recorder, the fuzz checks, the builtin list, the
# opening and reading fixtures) need no target.

# The reference decoders, oracles for the plugin's: the DCL implode decoder
# (the hash-table probe, ref_probe.h, is header-only).
add_library(mpq_ref_blast STATIC ${CMAKE_CURRENT_LIST_DIR}/ref_blast.cpp)
target_include_directories(mpq_ref_blast PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(mpq_ref_blast PUBLIC mpq_blast)

if(MPQ_TESTS)
  # A stand-in plugin for the tests of mpqhost: drives the host's builtins
  # directly, with its own copies of the interface records.
  add_library(mpqhost_fake_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_plugin.cpp)
  set_target_properties(mpqhost_fake_plugin PROPERTIES PREFIX "")

  # Where the built plugins and tools are, for every test that loads or runs
  # them; linking this also builds them first.
  add_library(mpq_test_paths INTERFACE)
  target_compile_definitions(mpq_test_paths INTERFACE
    MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>"
    MPQHOST_FAKE_PLUGIN_PATH="$<TARGET_FILE:mpqhost_fake_plugin>"
    MPQHOST_PATH="$<TARGET_FILE:mpqhost>"
    MPQPACK_PATH="$<TARGET_FILE:mpqpack>")
  add_dependencies(mpq_test_paths mpq_plugin mpqhost_fake_plugin mpqhost mpqpack)

  # The test host: loads the built plugin as an engine would. Every test that
  # goes through the loaded plugin links it.
  add_library(test_host STATIC ${CMAKE_CURRENT_LIST_DIR}/test_host.cpp)
  # The plugin's headers, for the types of the internals the tests reach.
  target_include_directories(test_host PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/codecs/include)
  target_link_libraries(test_host PUBLIC mpq_host_api mpq_test_paths ${CMAKE_DL_LIBS})

  # Running the command-line tools as subprocesses, for the tests of them.
  add_library(tool_support STATIC ${CMAKE_CURRENT_LIST_DIR}/tool_support.cpp)
  target_include_directories(tool_support PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tool_support PUBLIC mpq_format mpq_test_paths GTest::gtest_main util)
endif()
