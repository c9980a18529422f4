# The test host: loads the built plugin as an engine would. Every test that
# goes through the loaded plugin links it.
add_library(test_host STATIC tests/host/test_host.cpp)
target_include_directories(test_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(test_host PUBLIC MPQ_PLUGIN_PATH="$<TARGET_FILE:mpq_plugin>")
target_link_libraries(test_host PUBLIC mpq_host_api ${CMAKE_DL_LIBS})
add_dependencies(test_host mpq_plugin)
