# Command-line tools.

# mpqpack: packs a directory into an MPQ archive with the test archive builder.
add_executable(mpqpack ${CMAKE_CURRENT_LIST_DIR}/mpqpack.cpp)
target_link_libraries(mpqpack PRIVATE mpq_builder)
set_target_properties(mpqpack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
