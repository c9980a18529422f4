#!/bin/sh
# SPDX-License-Identifier: Zlib
# Runs every libFuzzer target of a fuzz build for a short, bounded time.
# Usage: scripts/fuzz_smoke.sh BUILD_DIR
# Each target BUILD_DIR/fuzz_* runs for FUZZ_SECONDS (default 10) with a
# working corpus in BUILD_DIR/fuzz-work/<target>, reading the seeds the
# build generated in BUILD_DIR/corpus/<target> when that exists, and the
# inputs of earlier findings in fuzz/regress/<target>. Crash
# inputs land in BUILD_DIR/fuzz-artifacts. Fails if any target fails or if
# there is no target at all.
set -u
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-10}
found=0
failed=""
for exe in "$build"/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name=$(basename "$exe")
    found=$((found + 1))
    work="$build/fuzz-work/$name"
    mkdir -p "$work" "$build/fuzz-artifacts"
    seeds=""
    [ -d "$build/corpus/$name" ] && seeds="$build/corpus/$name"
    [ -d "$top/fuzz/regress/$name" ] && seeds="$seeds $top/fuzz/regress/$name"
    echo "== $name: ${seconds}s"
    # shellcheck disable=SC2086 # $seeds holds up to two directories
    if "$exe" -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=256 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
        "$work" $seeds >"$build/fuzz-artifacts/$name.log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|Done )' "$build/fuzz-artifacts/$name.log"
    else
        echo "$name FAILED; log: $build/fuzz-artifacts/$name.log" >&2
        tail -n 30 "$build/fuzz-artifacts/$name.log" >&2
        failed="$failed $name"
    fi
done
if [ "$found" -eq 0 ]; then
    echo "no fuzz_* targets in $build" >&2
    exit 1
fi
if [ -n "$failed" ]; then
    echo "failed:$failed" >&2
    exit 1
fi
echo "all $found fuzz targets passed"
