# SPDX-License-Identifier: Zlib
# The signatures mpqhost checks, on archives signed here with key pairs of
# the tests' own, and the public keys mpqhost holds.
add_executable(mpqhost_signature_test ${CMAKE_CURRENT_LIST_DIR}/mpqhost_signature_test.cpp)
target_link_libraries(mpqhost_signature_test PRIVATE tool_support mpqhost_signature OpenSSL::Crypto)
mpq_gtest(mpqhost_signature_test tools)
