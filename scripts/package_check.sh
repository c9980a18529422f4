#!/bin/sh
# What ships, checked the way a packager and an engine developer meet it:
#  1. a plain CMake configure (no preset, Release) builds with no compiler
#     warning and passes the whole suite;
#  2. `cmake --install` into a fresh prefix lays out exactly the shipped
#     files; the installed tools print the release, the plugin file carries
#     it and exports only its two entry points, the installed header
#     compiles alone as C and as C++, the copyright file is machine-readable
#     and the manual pages format without a warning (man -l);
#  3. the installed mpqpack packs examples/ into build/sample.mpq, and the
#     installed mpqhost lists and verifies it without --plugin, failing once
#     the installed plugin is gone;
#  4. `make package` builds mpq-plugin_<version>_<arch>.deb with the same
#     files under /usr and a dependency on zlib, and the mpqhost unpacked
#     from it reads the sample.
# Everything lands in build-check/ (made afresh each run). Run by `make test`.
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
top=$(pwd)
check="$top/build-check"
build="$check/build"
prefix="$check/prefix"
unpacked="$check/unpacked"
sample="$top/build/sample.mpq"

fail() {
    echo "package check: $*" >&2
    exit 1
}
step() {
    echo "== $*"
}

rm -rf "$check"
mkdir -p "$check" "$top/build"

step "plain configure, build and ctest ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >"$check/configure.log" 2>&1 ||
    { cat "$check/configure.log" >&2; fail "configure failed"; }
cmake --build "$build" -j "$JOBS" >"$check/build.log" 2>&1 ||
    { tail -n 40 "$check/build.log" >&2; fail "build failed; log: $check/build.log"; }
# Compiler and linker warnings; make's own (a -j note of a submake) are not.
if grep 'warning:' "$check/build.log" | grep -Ev '^g?make(\[[0-9]+\])?: ' >&2; then
    fail "the Release build has compiler warnings; log: $check/build.log"
fi
ctest --test-dir "$build" -j "$JOBS" --output-on-failure >"$check/ctest.log" 2>&1 ||
    { tail -n 60 "$check/ctest.log" >&2; fail "ctest failed; log: $check/ctest.log"; }
tail -n 3 "$check/ctest.log"

cache() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
version=$(cache CMAKE_PROJECT_VERSION)
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
libdir=$(cache CMAKE_INSTALL_LIBDIR)

# The shipped files, relative to the prefix; the documentation (under the
# package's name, as Debian keeps it) is the README and everything under
# docs/, the machine-readable copyright file among them.
expected_files() {
    {
        echo bin/mpqhost
        echo bin/mpqpack
        echo include/mpq_plugin/host.h
        echo "$libdir/mpq_plugin/mpq_plugin.so"
        echo share/doc/mpq-plugin/README.md
        (cd docs && find . -type f | sed 's|^\./|share/doc/mpq-plugin/|')
        echo share/man/man1/mpqhost.1.gz
        echo share/man/man1/mpqpack.1.gz
    } | sort
}
# $1: what is checked, $2: the files found, one per line
same_files() {
    expected_files >"$check/expected.txt"
    printf '%s\n' "$2" | sort >"$check/found.txt"
    diff -u "$check/expected.txt" "$check/found.txt" >&2 ||
        fail "$1 differs from what ships (- missing, + not expected)"
}

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$check/install.log" 2>&1 ||
    { cat "$check/install.log" >&2; fail "install failed"; }
same_files "the install" "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||')"

for tool in mpqhost mpqpack; do
    out=$("$prefix/bin/$tool" --version)
    [ "$out" = "$tool $version" ] || fail "$tool --version printed '$out', not '$tool $version'"
done
plugin="$prefix/$libdir/mpq_plugin/mpq_plugin.so"
readelf -p .mpq_plugin_version "$plugin" | grep -q "mpq_plugin $version\$" ||
    fail "the plugin has no section .mpq_plugin_version with 'mpq_plugin $version'"
exports=$(nm -D --defined-only "$plugin" | awk '{ print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "dllEntry vmMain " ] || fail "the plugin exports '$exports', not dllEntry and vmMain"
# The plugin decodes bzip2 itself: libbz2 is the tools' (mpqpack writes
# bzip2 units), never the plugin's.
readelf -d "$plugin" | grep NEEDED | grep -q libbz2 && fail "the plugin needs libbz2"
printf '#include <mpq_plugin/host.h>\nint main(void) { return 0; }\n' >"$check/header.c"
"$(cache CMAKE_C_COMPILER)" -std=c11 -Wall -Wextra -Werror -I"$prefix/include" -c "$check/header.c" -o "$check/header_c.o" ||
    fail "the installed host.h does not compile as C"
"$(cache CMAKE_CXX_COMPILER)" -std=c++20 -Wall -Wextra -Werror -I"$prefix/include" -x c++ -c "$check/header.c" \
    -o "$check/header_cxx.o" || fail "the installed host.h does not compile as C++"

head -n 1 "$prefix/share/doc/mpq-plugin/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
for page in mpqhost mpqpack; do
    file="$prefix/share/man/man1/$page.1.gz"
    MANWIDTH=80 man --warnings -l "$file" >"$check/$page.man" 2>"$check/$page.man.err" ||
        fail "man -l $file failed"
    [ -s "$check/$page.man.err" ] && { cat "$check/$page.man.err" >&2; fail "man -l $file warns"; }
    grep -q "$page" "$check/$page.man" && grep -q "mpq-plugin $version" "$check/$page.man" ||
        fail "the manual page of $page does not name it and the release $version"
done

step "installed tools on $sample"
files=$(find examples -type f | wc -l)
"$prefix/bin/mpqpack" --quiet --force "$sample" examples || fail "the installed mpqpack failed"
"$prefix/bin/mpqhost" list -r "$sample" >"$check/list.txt" || fail "the installed mpqhost list failed"
tail -n 1 "$check/list.txt"
grep -q "^$files files, " "$check/list.txt" || fail "mpqhost list -r did not list $files files"
"$prefix/bin/mpqhost" verify "$sample" || fail "the installed mpqhost verify failed"
mv "$plugin" "$plugin.away"
status=0
"$prefix/bin/mpqhost" list "$sample" >/dev/null 2>"$check/noplugin.txt" || status=$?
mv "$plugin.away" "$plugin"
[ "$status" -eq 3 ] && grep -q "mpq_plugin/mpq_plugin.so" "$check/noplugin.txt" ||
    fail "without the installed plugin mpqhost did not fail on it (status $status)"

step "make package"
cmake --build "$build" --target package >"$check/package.log" 2>&1 ||
    { tail -n 40 "$check/package.log" >&2; fail "make package failed"; }
arch=$(dpkg --print-architecture)
deb="$build/mpq-plugin_${version}_$arch.deb"
[ -f "$deb" ] || fail "no $deb"
for field in Package=mpq-plugin Version="$version" Architecture="$arch"; do
    value=$(dpkg-deb -f "$deb" "${field%%=*}")
    [ "$value" = "${field#*=}" ] || fail "the package's ${field%%=*} is '$value', not '${field#*=}'"
done
# libbz2-1.0 for the tools, which write and read bzip2 units through it.
for lib in zlib1g libbz2-1.0 liblzma5; do
    dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "the package does not depend on $lib"
done
same_files "the package" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' |
    sed 's|^\./usr/||')"
dpkg -x "$deb" "$unpacked"
"$unpacked/usr/bin/mpqhost" verify "$sample" || fail "the packaged mpqhost failed on $sample"

echo "package check passed: $(basename "$deb"), installed and packaged tools read $sample"
