# The test archive builder: a static library that writes MPQ archives for
# tests, tools and benchmarks, with the contents they put in them. It shares
# no code with the plugin and includes nothing from mpq/ or plugin/.
add_library(mpq_builder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dcl_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mpq_builder.cpp
)
target_include_directories(mpq_builder PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(mpq_builder PUBLIC ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PRIVATE mpq_md5)
