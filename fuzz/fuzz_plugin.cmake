# SPDX-License-Identifier: Zlib
# fuzz_plugin: the host boundary (call gate, vmMain, builtin wrappers,
# registrations) and the text utilities, with the plugin's code linked in
# and a host of its own that gives and withholds builtins.
mpq_fuzz_target(fuzz_plugin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_plugin.cpp
  LIBS mpq_core mpq_host_api
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_plugin_seeds.cpp)
