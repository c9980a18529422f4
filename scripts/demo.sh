#!/bin/sh
# SPDX-License-Identifier: Zlib
# The main job on the embedded sample: packs examples/ into an archive with
# mpqpack, rotating every way of storing a file, then lists, verifies and
# extracts it with the reference host mpqhost and checks that every
# extracted file equals its original.
# Run by `make demo` after the normal build; BUILD overrides the build folder.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ARCHIVE="$BUILD/sample.mpq"
OUT="$BUILD/sample-out"

for tool in mpqpack mpqhost mpq_plugin.so; do
    if [ ! -e "$BUILD/$tool" ]; then
        echo "demo: $BUILD/$tool is missing; build first (make build)" >&2
        exit 1
    fi
done

step() {
    echo
    echo "\$ $*"
    "$@"
}

step "$BUILD/mpqpack" --force --compress mixed "$ARCHIVE" examples
step "$BUILD/mpqhost" list -r "$ARCHIVE"
step "$BUILD/mpqhost" verify "$ARCHIVE"
rm -rf "$OUT"
step "$BUILD/mpqhost" extract "$ARCHIVE" "$OUT"
step diff -r examples "$OUT"

count=$(find examples -type f | wc -l)
echo
echo "OK: $count files packed into $ARCHIVE, verified, extracted to $OUT and equal to examples/"
