# SPDX-License-Identifier: Zlib
# The tools against the common MPQ tool: archives mpqpack writes are read by
# smpq, archives smpq writes are read through the plugin by mpqhost. smpq is
# only run as a command, found on the PATH.
find_program(MPQ_SMPQ smpq)
if(NOT MPQ_SMPQ)
  message(FATAL_ERROR "smpq not found (Debian package smpq): the tests run it as a command. "
                      "scripts/deps.sh test installs it; -DMPQ_TESTS=OFF builds without the tests")
endif()
add_executable(smpq_test ${CMAKE_CURRENT_LIST_DIR}/smpq_test.cpp)
target_link_libraries(smpq_test PRIVATE tool_support)
mpq_gtest(smpq_test tools)
