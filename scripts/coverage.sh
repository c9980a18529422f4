#!/bin/sh
# SPDX-License-Identifier: Zlib
# Coverage of the plugin's code (plugin/, mpq/ and codecs/) by the whole suite and
# the fuzz corpora, from a build with clang's source-based coverage (the
# coverage preset). Run by `make coverage` after the build.
# Usage: scripts/coverage.sh BUILD_DIR [FUZZ_BUILD_DIR]
#  1. runs every test of BUILD_DIR (ctest), then each fuzz target
#     BUILD_DIR/fuzz_* once over every input of its corpus (-runs=0): the
#     seeds the build wrote into BUILD_DIR/corpus/<target> and, where a
#     `make fuzz-smoke` left one, the working corpus build-fuzz/fuzz-work/<target>;
#  2. merges the counters of every process (the plugin and each program
#     write their own) and prints, per file, regions, functions, lines and
#     branches, then the functions no run entered;
#  3. with a fuzz build (FUZZ_BUILD_DIR, the fuzz preset's build-fuzz/),
#     fuzzes all of its targets at the same time for FUZZ_COVERAGE_SECONDS
#     (default 600), each with FUZZ_COVERAGE_WORKERS workers (default 1),
#     from its seeds into a fresh corpus, replays that corpus alone with the coverage build and
#     prints the same report for it: what fuzzing reaches without the suite
#     (FUZZ_COVERAGE_SECONDS=0 replays the corpora left in fuzz-corpus/
#     instead, by a longer run say).
# Everything lands in BUILD_DIR/coverage/: report.txt, uncovered.txt and an
# HTML view with branch counts (html/index.html); for fuzzing alone,
# report-fuzz.txt and uncovered-fuzz.txt, from the corpora in
# fuzz-corpus/. Fails when a test, a replay or a fuzzing run fails.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -d "$1" ] || { [ $# -eq 2 ] && [ ! -d "$2" ]; }; then
    echo "usage: $0 BUILD_DIR [FUZZ_BUILD_DIR]" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "$1" && pwd)
fuzz_build=""
[ $# -eq 2 ] && fuzz_build=$(cd "$2" && pwd)
fuzz_seconds=${FUZZ_COVERAGE_SECONDS:-600}
fuzz_workers=${FUZZ_COVERAGE_WORKERS:-1}
JOBS=${JOBS:-2}
out="$build/coverage"
raw="$out/profraw"
profdata="$out/merged.profdata"
sources="$top/plugin $top/mpq $top/codecs"

fail() {
    echo "coverage: $*" >&2
    exit 1
}

for tool in llvm-profdata-14 llvm-cov-14 llvm-cxxfilt-14; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian package llvm-14; scripts/deps.sh coverage)"
done
grep -q '^MPQ_COVERAGE:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null ||
    fail "$build is not a coverage build (cmake --preset coverage)"

rm -rf "$out"
mkdir -p "$raw"
# One file per process and binary: the plugin, loaded into a test or a
# tool, carries its own profile runtime and writes beside the program's.
export LLVM_PROFILE_FILE="$raw/%p-%m.profraw"

echo "== ctest ($build)"
ctest --test-dir "$build" -j "$JOBS" --output-on-failure >"$out/ctest.log" 2>&1 ||
    { tail -n 40 "$out/ctest.log" >&2; fail "tests failed; log: $out/ctest.log"; }
tail -n 3 "$out/ctest.log"

found=0
for exe in "$build"/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    # fuzz_regress_test is a test; a fuzz target defines the libFuzzer entry.
    grep -q LLVMFuzzerTestOneInput "$exe" || continue
    name=$(basename "$exe")
    found=$((found + 1))
    corpora="$build/corpus/$name"
    [ -d "$corpora" ] || fail "no seed corpus $corpora (the build writes it)"
    [ -d "$top/build-fuzz/fuzz-work/$name" ] && corpora="$corpora $top/build-fuzz/fuzz-work/$name"
    echo "== $name -runs=0 over $corpora"
    # shellcheck disable=SC2086 # one or two directories
    "$exe" -runs=0 -rss_limit_mb=512 -malloc_limit_mb=256 -timeout=20 $corpora \
        >"$out/$name.log" 2>&1 || { tail -n 30 "$out/$name.log" >&2; fail "$name failed on its corpus"; }
    grep -E '^Done ' "$out/$name.log"
done
[ "$found" -gt 0 ] || fail "no fuzz_* targets in $build"

# Every instrumented binary of the build: the plugin first, the programs
# that link the plugin's code directly (or the decoder) after it.
objects=""
for f in "$build"/*; do
    [ -f "$f" ] || continue
    case "$f" in
    *.so) ;;
    *) [ -x "$f" ] || continue ;;
    esac
    [ "$f" = "$build/mpq_plugin.so" ] || objects="$objects -object $f"
done
cov() {
    command=$1
    shift
    # shellcheck disable=SC2086 # options and paths
    llvm-cov-14 "$command" -instr-profile="$profdata" -Xdemangler=llvm-cxxfilt-14 \
        "$build/mpq_plugin.so" $objects "$@"
}
# report RAW_DIR SUFFIX: merges the counters in RAW_DIR and writes
# report$SUFFIX.txt and uncovered$SUFFIX.txt.
report() {
    profdata="$out/merged$2.profdata"
    llvm-profdata-14 merge -sparse -o "$profdata" "$1"/*.profraw
    # Warnings about mismatched data concern test helpers compiled
    # differently in two programs; they go to the log.
    cov report $sources 2>>"$out/llvm-cov.log" | sed "s|$top/||" >"$out/report$2.txt"
    cov report -show-functions $sources 2>>"$out/llvm-cov.log" | sed "s|$top/||" |
        awk '
            /^File / { file = $2; gsub(/[\047:]/, "", file); next }
            NF >= 10 && $(NF - 6) == "0.00%" {
                name = $1
                for (i = 2; i <= NF - 9; i++) name = name " " $i
                print file ": " name
                count++
            }
            END { if (count == 0) print "(none)" }' >"$out/uncovered$2.txt"
}
report "$raw" ""
cov show -format=html -show-branches=count -output-dir="$out/html" $sources 2>>"$out/llvm-cov.log"

echo
cat "$out/report.txt"
echo
echo "Functions no run entered ($(grep -vc '^(none)$' "$out/uncovered.txt" || true)):"
cat "$out/uncovered.txt"
echo
echo "coverage: $out/report.txt, $out/uncovered.txt, $out/html/index.html"

[ -n "$fuzz_build" ] || exit 0

# Fuzzing alone: a fixed run of each target of the fuzz build from its
# seeds, then that corpus replayed by the coverage build's target.
fuzz_raw="$out/profraw-fuzz"
mkdir -p "$fuzz_raw"
targets=""
for exe in "$fuzz_build"/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    grep -q LLVMFuzzerTestOneInput "$exe" || continue
    name=$(basename "$exe")
    [ -x "$build/$name" ] || fail "$name is in $fuzz_build but not in $build"
    targets="$targets $name"
done
[ -n "$targets" ] || fail "no fuzz_* targets in $fuzz_build"
if [ "$fuzz_seconds" -gt 0 ]; then
    # Every target fuzzes at the same time, each in a background job with
    # its own workers, so the run takes FUZZ_COVERAGE_SECONDS whatever the
    # number of targets; then every job is waited for and each must have
    # passed. A finding stops its run: coverage of a faulty plugin is not
    # the point.
    mkdir -p "$out/fuzz-artifacts"
    pids=""
    for name in $targets; do
        corpus="$build/fuzz-corpus/$name"
        rm -rf "$corpus"
        mkdir -p "$corpus"
        echo "== $name: fuzzing ${fuzz_seconds}s with $fuzz_workers worker(s)"
        "$fuzz_build/$name" -fork="$fuzz_workers" -max_total_time="$fuzz_seconds" \
            -rss_limit_mb=768 -malloc_limit_mb=256 -max_len=1048576 -timeout=30 \
            -print_final_stats=1 -artifact_prefix="$out/fuzz-artifacts/$name-" "$corpus" \
            "$fuzz_build/corpus/$name" >"$out/$name-fuzz.log" 2>&1 &
        pids="$pids $!"
    done
    failed=""
    # shellcheck disable=SC2086 # one process id a word
    set -- $pids
    for name in $targets; do
        wait "$1" || failed="$failed $name"
        shift
        grep -E '^#[0-9]+: cov' "$out/$name-fuzz.log" | tail -n 1 | sed "s|^|$name: |"
    done
    for name in $failed; do
        tail -n 30 "$out/$name-fuzz.log" >&2
        echo "coverage: $name found a fault; log: $out/$name-fuzz.log" >&2
    done
    [ -z "$failed" ] || fail "fuzzing failed:$failed"
fi
for name in $targets; do
    corpus="$build/fuzz-corpus/$name"
    # FUZZ_COVERAGE_SECONDS=0 replays the corpus an earlier (or longer) run left.
    [ -d "$corpus" ] || fail "no fuzzed corpus $corpus"
    # The fuzzed corpus holds what fuzzing added; the seeds it started from
    # count too.
    echo "== $name -runs=0 over $(find "$corpus" -type f | wc -l) inputs and the seeds"
    LLVM_PROFILE_FILE="$fuzz_raw/%p-%m.profraw" "$build/$name" -runs=0 -rss_limit_mb=768 \
        -malloc_limit_mb=256 -timeout=30 "$corpus" "$build/corpus/$name" \
        >"$out/$name-fuzz-replay.log" 2>&1 ||
        { tail -n 30 "$out/$name-fuzz-replay.log" >&2; fail "$name failed on its fuzzed corpus"; }
done
report "$fuzz_raw" "-fuzz"
echo
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "Fuzzing alone (${fuzz_seconds}s per target from the seeds):"
else
    echo "Fuzzing alone (the corpora in $build/fuzz-corpus/):"
fi
cat "$out/report-fuzz.txt"
echo
echo "Functions fuzzing alone never entered ($(grep -vc '^(none)$' "$out/uncovered-fuzz.txt" || true)):"
cat "$out/uncovered-fuzz.txt"
echo
echo "coverage: $out/report-fuzz.txt, $out/uncovered-fuzz.txt"
