#!/bin/sh
# Runs every benchmark executable of a release build and sums up the pairs.
# Usage: scripts/bench.sh BUILD_DIR [benchmark options...]
# Each BUILD_DIR/bench_* runs once with its console output shown and its
# results written as JSON. Benchmarks named `<case>/plugin` and
# `<case>/baseline` form a pair; the summary gives for each pair the
# plugin's and the baseline's throughput (bytes/second when the benchmark
# sets it, else the inverse of its real time) and their ratio
# plugin / baseline, and the lowest ratio of each executable.
set -u
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR [benchmark options...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
out="$build/bench-results"
mkdir -p "$out"
found=0
failed=""
summary=""
for exe in "$build"/bench_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name=$(basename "$exe")
    found=$((found + 1))
    json="$out/$name.json"
    echo "== $name"
    if ! "$exe" --benchmark_out="$json" --benchmark_out_format=json "$@"; then
        failed="$failed $name"
        continue
    fi
    # One benchmark object per run: remember its name, real time and
    # bytes/second, and keep the iteration runs of the pairs.
    table=$(awk -v exe="$name" '
        /^[ \t]*"name":/ {
            n = $0; sub(/^[^:]*: *"/, "", n); sub(/",? *$/, "", n)
            rt = ""; bps = ""; kind = "iteration"
        }
        /^[ \t]*"run_type":/ { kind = $0; sub(/^[^:]*: *"/, "", kind); sub(/",? *$/, "", kind) }
        /^[ \t]*"real_time":/ { rt = $0; sub(/^[^:]*: */, "", rt); sub(/,? *$/, "", rt) }
        /^[ \t]*"bytes_per_second":/ { bps = $0; sub(/^[^:]*: */, "", bps); sub(/,? *$/, "", bps) }
        /^[ \t]*}/ {
            if (n != "" && kind == "iteration") {
                rate = bps != "" ? bps + 0 : (rt + 0 > 0 ? 1 / (rt + 0) : 0)
                unit[n] = bps != "" ? "MB/s" : "1/time"
                value[n] = rate
                if (n ~ /\/plugin$/) { stem = n; sub(/\/plugin$/, "", stem); order[++count] = stem }
            }
            n = ""
        }
        END {
            low = 0
            for (i = 1; i <= count; i++) {
                s = order[i]; p = value[s "/plugin"]; b = value[s "/baseline"]
                if (!((s "/baseline") in value) || b <= 0) continue
                r = p / b
                if (low == 0 || r < low) low = r
                if (unit[s "/plugin"] == "MB/s")
                    printf "%-40s %12.1f %12.1f %8.2f\n", s, p / 1e6, b / 1e6, r
                else
                    printf "%-40s %12s %12s %8.2f\n", s, "-", "-", r
            }
            if (low > 0) printf "%-40s %12s %12s %8.2f\n", exe " lowest", "", "", low
        }' "$json")
    summary="$summary$table
"
done
if [ "$found" -eq 0 ]; then
    echo "no bench_* executables in $build" >&2
    exit 1
fi
printf '\n%-40s %12s %12s %8s\n' "pair" "plugin MB/s" "base MB/s" "ratio"
printf '%s' "$summary" | sed '/^$/d'
if [ -n "$failed" ]; then
    echo "failed:$failed" >&2
    exit 1
fi
