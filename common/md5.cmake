# MD5 (RFC 1321): a library below both the format library, whose writer
# writes the MD5 entries of "(attributes)", and mpqhost, which checks them.
add_library(mpq_md5 STATIC ${CMAKE_CURRENT_LIST_DIR}/md5.cpp)
target_include_directories(mpq_md5 PUBLIC ${CMAKE_SOURCE_DIR})
