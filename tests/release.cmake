# SPDX-License-Identifier: Zlib
# The release as the build tree shows it: the version the tools print and
# the plugin file carries, and mpqhost finding build/mpq_plugin.so beside
# itself with no --plugin. The installed layout is checked by
# scripts/package_check.sh.
string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
foreach(tool mpqhost mpqpack)
  add_test(NAME release.${tool}_version COMMAND ${tool} --version)
  set_tests_properties(release.${tool}_version PROPERTIES
    PASS_REGULAR_EXPRESSION "^${tool} ${version_re}\n$")
endforeach()

if(NOT CMAKE_READELF)
  message(FATAL_ERROR "readelf not found (binutils): the plugin's version section is not checked. "
                      "scripts/deps.sh test installs it")
endif()
add_test(NAME release.plugin_version_section
         COMMAND ${CMAKE_READELF} -p .mpq_plugin_version $<TARGET_FILE:mpq_plugin>)
set_tests_properties(release.plugin_version_section PROPERTIES
  PASS_REGULAR_EXPRESSION "mpq_plugin ${version_re}\n")

# The plugin decodes bzip2 itself: of the libraries it needs, none is libbz2
# (zlib is one, which shows the list was read).
add_test(NAME release.plugin_needs_no_libbz2 COMMAND ${CMAKE_READELF} -d $<TARGET_FILE:mpq_plugin>)
set_tests_properties(release.plugin_needs_no_libbz2 PROPERTIES
  PASS_REGULAR_EXPRESSION "NEEDED[^\n]*libz\\.so" FAIL_REGULAR_EXPRESSION "libbz2")

add_test(NAME release.mpqhost_finds_plugin_beside_it
         COMMAND sh -c "\"$0\" --quiet --force \"$2\" \"$3\" && \"$1\" verify \"$2\""
                 $<TARGET_FILE:mpqpack> $<TARGET_FILE:mpqhost>
                 ${CMAKE_BINARY_DIR}/release_examples.mpq ${CMAKE_SOURCE_DIR}/examples)
set_tests_properties(release.mpqhost_finds_plugin_beside_it PROPERTIES
  PASS_REGULAR_EXPRESSION "[0-9]+ files read \\([0-9]+ bytes\\); [0-9]+ matched their CRC32 and MD5")
