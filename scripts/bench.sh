#!/bin/sh
# SPDX-License-Identifier: Zlib
# Runs every benchmark executable of a release build and sums up the pairs.
# Usage: scripts/bench.sh BUILD_DIR [benchmark options...]
# Each BUILD_DIR/bench_* runs BENCH_REPS repetitions (default 5) of every
# case, interleaved in random order so that both sides of a pair meet the
# same machine state, pinned to core BENCH_CPU with taskset when taskset is
# there (default the last core; empty runs unpinned). BENCH_MIN_TIME, when
# set, is each repetition's minimum time in seconds (else each executable's
# own default). The console shows the aggregates; every run is written as
# JSON into BUILD_DIR/bench-results/, from which scripts/bench_summary.py
# prints, for each pair `<case>/plugin` and `<case>/baseline` (or each case
# `<case>/paired` that times both sides by turns), the median rates, the
# median ratio plugin / baseline and its spread over the repetitions.
set -u
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR [benchmark options...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
reps=${BENCH_REPS:-5}
cpu=${BENCH_CPU-$(($(nproc) - 1))}
pin=""
if [ -n "$cpu" ]; then
    if command -v taskset >/dev/null 2>&1; then
        pin="taskset -c $cpu"
    else
        echo "bench: no taskset, running unpinned" >&2
    fi
fi
set -- --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true "$@"
[ -n "${BENCH_MIN_TIME:-}" ] && set -- --benchmark_min_time="$BENCH_MIN_TIME" "$@"
out="$build/bench-results"
mkdir -p "$out"
found=0
failed=""
results=""
for exe in "$build"/bench_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name=$(basename "$exe")
    found=$((found + 1))
    json="$out/$name.json"
    echo "== $pin $name $*"
    # shellcheck disable=SC2086 # $pin is empty or a command and its options
    if ! $pin "$exe" --benchmark_out="$json" --benchmark_out_format=json "$@"; then
        failed="$failed $name"
        continue
    fi
    results="$results $json"
done
if [ "$found" -eq 0 ]; then
    echo "no bench_* executables in $build" >&2
    exit 1
fi
echo
echo "medians of $reps repetitions in random order, ${pin:-unpinned}; min-max: the spread of the ratios"
# shellcheck disable=SC2086 # one word per results file
[ -z "$results" ] || python3 "$here/bench_summary.py" $results || exit 1
if [ -n "$failed" ]; then
    echo "failed:$failed" >&2
    exit 1
fi
