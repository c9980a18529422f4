#!/bin/sh
# SPDX-License-Identifier: Zlib
# Installs the Debian packages of the named groups, when any is missing.
# Usage: scripts/deps.sh GROUP...
#   build    the plugin and the tools (make build, make demo, cmake --install);
#            libssl-dev for the tools' MD5, SHA-1 and RSA (libcrypto)
#            libbz2-dev for the tools, which write bzip2 units (the plugin
#            decodes bzip2 itself), and for the tests' reference decoder
#   package  the Debian package (make package): dpkg-shlibdeps and file;
#            pkgconf, with which the packaging check builds engines on it;
#            man-db and groff-base, with which the packaging check formats
#            the manual pages
#   test     the tests and fuzz targets: GoogleTest, clang with its sanitizer
#            and fuzzer runtime, binutils, smpq, the common MPQ tool that
#            tests run as a black box, clang-format for the format check,
#            and python3 for the test of the benchmark summary
#   bench    the benchmarks: Google Benchmark, smpq for the units of
#            bench_codecs, and python3, which sums up their JSON results
#   coverage the coverage report (make coverage, on top of test): llvm-14's
#            llvm-profdata-14 and llvm-cov-14
# As root it runs apt-get; otherwise it prints the apt-get line and fails.
set -eu
[ $# -gt 0 ] || { echo "usage: $0 build|package|test|bench|coverage..." >&2; exit 2; }
packages=""
for group in "$@"; do
    case "$group" in
    build) packages="$packages cmake make g++ zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev" ;;
    package) packages="$packages dpkg-dev file man-db groff-base pkgconf" ;;
    test) packages="$packages libgtest-dev clang libclang-rt-14-dev binutils smpq clang-format python3" ;;
    bench) packages="$packages libbenchmark-dev smpq python3" ;;
    coverage) packages="$packages llvm-14" ;;
    *) echo "$0: unknown group '$group'" >&2; exit 2 ;;
    esac
done
missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Run as root: apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# The package lists are fetched only when the ones at hand do not serve.
# shellcheck disable=SC2086 # one word per package
if ! apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing >/dev/null 2>&1; then
    apt-get update -qq
    apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
fi
