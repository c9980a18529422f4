#!/bin/sh
# Coverage of the plugin's code (plugin/ and mpq/) by the whole suite and
# the fuzz corpora, from a build with clang's source-based coverage (the
# coverage preset). Run by `make coverage` after the build.
# Usage: scripts/coverage.sh BUILD_DIR
#  1. runs every test of BUILD_DIR (ctest), then each fuzz target
#     BUILD_DIR/fuzz_* once over every input of its corpus (-runs=0): the
#     seeds the build wrote into BUILD_DIR/corpus/<target> and, where a
#     `make fuzz-smoke` left one, the working corpus build-fuzz/fuzz-work/<target>;
#  2. merges the counters of every process (the plugin and each program
#     write their own) and prints, per file, regions, functions, lines and
#     branches, then the functions no run entered.
# Everything lands in BUILD_DIR/coverage/: report.txt, uncovered.txt and an
# HTML view with branch counts (html/index.html). Fails when a test or a
# replay fails.
set -eu
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
top=$(pwd)
build=$(cd "$1" && pwd)
JOBS=${JOBS:-2}
out="$build/coverage"
raw="$out/profraw"
profdata="$out/merged.profdata"
sources="$top/plugin $top/mpq"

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

llvm-profdata-14 merge -sparse -o "$profdata" "$raw"/*.profraw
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
# Warnings about mismatched data concern test helpers compiled differently
# in two programs; they go to the log.
cov report $sources 2>"$out/llvm-cov.log" | sed "s|$top/||" >"$out/report.txt"
cov report -show-functions $sources 2>>"$out/llvm-cov.log" | sed "s|$top/||" |
    awk '
        /^File / { file = $2; gsub(/[\047:]/, "", file); next }
        NF >= 10 && $(NF - 6) == "0.00%" {
            name = $1
            for (i = 2; i <= NF - 9; i++) name = name " " $i
            print file ": " name
            count++
        }
        END { if (count == 0) print "(none)" }' >"$out/uncovered.txt"
cov show -format=html -show-branches=count -output-dir="$out/html" $sources 2>>"$out/llvm-cov.log"

echo
cat "$out/report.txt"
echo
echo "Functions no run entered ($(grep -vc '^(none)$' "$out/uncovered.txt" || true)):"
cat "$out/uncovered.txt"
echo
echo "coverage: $out/report.txt, $out/uncovered.txt, $out/html/index.html"
