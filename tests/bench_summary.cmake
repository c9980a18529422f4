# SPDX-License-Identifier: Zlib
# The summary of make bench, on benchmark results written by the test.
add_test(NAME bench.summary COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/bench_summary_test.py)
