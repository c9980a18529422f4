# SPDX-License-Identifier: Zlib
# Command-line tools.

# What both tools share: the progress bar on a terminal, and the removal of
# an unfinished file on SIGINT, SIGTERM and SIGHUP.
add_library(mpq_tool_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interrupt.cpp
)
target_include_directories(mpq_tool_common PUBLIC ${CMAKE_SOURCE_DIR})

# mpqpack: packs a directory into an MPQ archive with the archive writer.
add_executable(mpqpack ${CMAKE_CURRENT_LIST_DIR}/mpqpack.cpp)
target_link_libraries(mpqpack PRIVATE mpq_format mpq_tool_common)
target_compile_definitions(mpqpack PRIVATE MPQ_VERSION="${PROJECT_VERSION}")
set_target_properties(mpqpack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# mpqhost: the reference host. It sits beside mpq_plugin.so in the build
# root and loads that file by default; installed, it loads the plugin by
# its path relative to the bindir.
# The signature checks of mpqhost (RSA and the digests of libcrypto), a
# library of their own so that the tests reach the keys they hold.
add_library(mpqhost_signature STATIC ${CMAKE_CURRENT_LIST_DIR}/mpqhost/signature.cpp)
target_include_directories(mpqhost_signature PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(mpqhost_signature PUBLIC mpq_format OpenSSL::Crypto)

add_executable(mpqhost
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/safe_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/plain_why.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpqhost/hidden_names.cpp
)
file(RELATIVE_PATH mpqhost_installed_plugin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${MPQ_PLUGIN_INSTALL_DIR}/mpq_plugin.so)
target_include_directories(mpqhost PRIVATE ${CMAKE_SOURCE_DIR})
# Earlier releases put the plugin in the multiarch libdir or in lib/: mpqhost
# looks there too when the installed path holds nothing.
target_compile_definitions(mpqhost PRIVATE MPQ_VERSION="${PROJECT_VERSION}"
  MPQHOST_INSTALLED_PLUGIN="${mpqhost_installed_plugin}"
  MPQHOST_MULTIARCH_PLUGIN="../lib/${CMAKE_LIBRARY_ARCHITECTURE}/mpq_plugin/mpq_plugin.so")
# The format library reads the header and the tables by the plugin's rules,
# with the cipher and the file key; it shares nothing with the plugin.
target_link_libraries(mpqhost PRIVATE mpq_host_api mpq_format mpqhost_signature OpenSSL::Crypto ZLIB::ZLIB ${CMAKE_DL_LIBS})
set_target_properties(mpqhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(mpqhost PRIVATE mpq_tool_common)
add_dependencies(mpqhost mpq_plugin)

# The manual pages of the two tools, with the release filled in and
# compressed the way Debian ships them.
foreach(page mpqhost mpqpack)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/man/${page}.1
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1
    COMMENT "Compressing the manual page ${page}.1")
  list(APPEND mpq_man_pages ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${mpq_man_pages})
install(FILES ${mpq_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
