# SPDX-License-Identifier: Zlib
# The host-side format library: the format's records, cipher and name hash,
# the header search and the table reading by the plugin's rules, unit
# tables and the names of methods and flags (format.h), and the archive
# writer with the contents it puts in archives (writer.h, content.h), for
# the tools, the tests, the fuzz targets and the benchmarks. It shares no
# code with the plugin and includes nothing from mpq/ or plugin/.
add_library(mpq_format STATIC
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dcl_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
)
target_include_directories(mpq_format PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(mpq_format PUBLIC ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA OpenSSL::Crypto)
