#!/bin/sh
# SPDX-License-Identifier: Zlib
# What ships, checked the way a packager and an engine developer meet it:
#  1. a plain CMake configure (no preset, Release) builds with no compiler
#     warning and passes the whole suite;
#  2. `cmake --install` into a fresh prefix lays out exactly the shipped
#     files, the plugin in the multiarch libdir; the installed tools print
#     the release, the plugin file carries it and exports only its two entry
#     points, the installed header compiles alone as C and as C++, the
#     copyright file is machine-readable and gives LICENSE's Zlib license,
#     and the manual pages format without a warning (man -l);
#  3. the installed mpqpack packs examples/ into build/sample.mpq, and the
#     installed mpqhost lists and verifies it without --plugin, also with
#     the plugin where earlier releases put it, failing once it is gone;
#  4. an engine's build finds the install: the installed example host.c,
#     compiled with `pkg-config --cflags mpq_plugin`, and a CMake project
#     with find_package(mpq_plugin), each given the plugin by what found it
#     (`pkg-config --variable=plugindir`, MPQ_PLUGIN_PATH), list the sample
#     and print a file of it;
#  5. `make package` builds mpq-plugin_<version>_<arch>.deb with the same
#     files under /usr and dependencies on zlib, libbz2, liblzma
#     and libssl3 (libcrypto), the mpqhost unpacked from
#     it reads the sample, and the two engine builds of 4 find the unpacked
#     package (PKG_CONFIG_SYSROOT_DIR, CMAKE_PREFIX_PATH).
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
# One rule for the install and the package: Debian's multiarch libdir.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$libdir" = "lib/$multiarch" ] || fail "the libdir is '$libdir', not the multiarch lib/$multiarch"

# The shipped files, relative to the prefix; the documentation (under the
# package's name, as Debian keeps it) is the README and everything under
# docs/, the machine-readable copyright file among them.
expected_files() {
    {
        echo bin/mpqhost
        echo bin/mpqpack
        echo include/mpq_plugin/host.h
        echo "$libdir/mpq_plugin/mpq_plugin.so"
        echo "$libdir/pkgconfig/mpq_plugin.pc"
        echo "$libdir/cmake/mpq_plugin/mpq_plugin-config.cmake"
        echo "$libdir/cmake/mpq_plugin/mpq_plugin-config-version.cmake"
        echo share/doc/mpq-plugin/README.md
        echo share/doc/mpq-plugin/examples/host.c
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
# The project's licence, Zlib, for every file, with the text of LICENSE.
grep -q '^Files: \*$' "$prefix/share/doc/mpq-plugin/copyright" &&
    awk '/^Files: \*$/ { f = 1 } f && /^License: / { print; exit }' \
        "$prefix/share/doc/mpq-plugin/copyright" | grep -qx 'License: Zlib' ||
    fail "the copyright file does not give the Zlib license for Files: *"
# The text is the indented lines under the "License: Zlib" that has them.
awk 'text && !/^ / { exit }
     (text || zlib) && /^ / { text = 1; sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next }
     { zlib = $0 == "License: Zlib" }' "$prefix/share/doc/mpq-plugin/copyright" >"$check/zlib.txt"
tail -n +3 LICENSE | diff -u - "$check/zlib.txt" >&2 ||
    fail "the copyright file's Zlib license is not the text of LICENSE"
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
# Where the Debian package of earlier releases put it, mpqhost finds it too.
mkdir -p "$prefix/lib/mpq_plugin"
mv "$plugin" "$prefix/lib/mpq_plugin/mpq_plugin.so"
status=0
"$prefix/bin/mpqhost" verify "$sample" >/dev/null 2>"$check/oldplace.txt" || status=$?
mv "$prefix/lib/mpq_plugin/mpq_plugin.so" "$plugin"
rmdir "$prefix/lib/mpq_plugin"
[ "$status" -eq 0 ] || { cat "$check/oldplace.txt" >&2; fail "mpqhost did not find the plugin in lib/mpq_plugin"; }

# The sample's files as the example host lists them: "NAME SIZE", '/'
# between folders.
(cd examples && find . -type f | sed 's|^\./||' | while read -r f; do
    echo "$f $(stat -c %s "$f")"
done) | sort >"$check/sample-files.txt"
one=Data/Text/story.txt

# $1: what is checked; $2: the host built; $3: the plugin it was given.
# It lists the sample as it was packed and prints one file of it.
host_reads_sample() {
    [ -f "$3" ] || fail "$1: the plugin path '$3' names no file"
    "$2" "$3" "$sample" >"$check/host-list.txt" 2>"$check/host.err" ||
        { cat "$check/host.err" >&2; fail "$1: the example host failed to list $sample"; }
    sort "$check/host-list.txt" | diff -u "$check/sample-files.txt" - >&2 ||
        fail "$1: the example host's listing differs from examples/"
    "$2" "$3" "$sample" "$one" | cmp -s - "examples/$one" ||
        fail "$1: the example host did not print $one as it was packed"
}

# An engine's two builds, from what is installed under $2 alone: $1 names
# the install; $3 is the prefix the files were made for when they lie
# unpacked under $2 (the package's /usr; $2 is then a sysroot to
# pkg-config), empty for an install made for $2 itself.
engine_builds() {
    what=$1
    root=$2
    usr=$3
    consumer="$check/consumer-$what"
    mkdir -p "$consumer/cmake"
    pcdir="$root$usr/$libdir/pkgconfig"
    sysroot=""
    [ -z "$usr" ] || sysroot=$root
    pc() {
        PKG_CONFIG_LIBDIR="$pcdir" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
            pkg-config "$@"
    }
    pc --exists mpq_plugin || fail "$what: pkg-config finds no mpq_plugin in $pcdir"
    [ "$(pc --modversion mpq_plugin)" = "$version" ] ||
        fail "$what: pkg-config gives mpq_plugin $(pc --modversion mpq_plugin), not $version"
    plugindir=$(pc --variable=plugindir mpq_plugin)
    [ "$plugindir" = "$root$usr/$libdir/mpq_plugin" ] ||
        fail "$what: pkg-config's plugindir is '$plugindir', not $root$usr/$libdir/mpq_plugin"
    source="$root$usr/share/doc/mpq-plugin/examples/host.c"
    # shellcheck disable=SC2046 # the flags are words
    "$(cache CMAKE_C_COMPILER)" -std=c11 -Wall -Wextra -Werror -o "$consumer/host-pkgconfig" \
        "$source" $(pc --cflags mpq_plugin) -ldl ||
        fail "$what: the installed examples/host.c does not build with pkg-config --cflags mpq_plugin"
    host_reads_sample "$what, through pkg-config" "$consumer/host-pkgconfig" "$plugindir/mpq_plugin.so"

    # The engine keeps the plugin's path from the package: the variable and
    # the imported target's file, written out to be compared.
    {
        echo 'cmake_minimum_required(VERSION 3.25)'
        echo 'project(engine C)'
        echo "find_package(mpq_plugin $version REQUIRED)"
        echo 'add_executable(host ${HOST_SOURCE})'
        echo 'target_link_libraries(host PRIVATE mpq_plugin::headers ${CMAKE_DL_LIBS})'
        echo 'file(GENERATE OUTPUT plugin.txt CONTENT "${MPQ_PLUGIN_PATH}\n$<TARGET_FILE:mpq_plugin::plugin>\n")'
    } >"$consumer/cmake/CMakeLists.txt"
    cmake -S "$consumer/cmake" -B "$consumer/cmake/build" -DCMAKE_PREFIX_PATH="$root$usr" \
        -DHOST_SOURCE="$source" >"$consumer/cmake.log" 2>&1 ||
        { cat "$consumer/cmake.log" >&2; fail "$what: find_package(mpq_plugin $version) failed"; }
    cmake --build "$consumer/cmake/build" >>"$consumer/cmake.log" 2>&1 ||
        { cat "$consumer/cmake.log" >&2; fail "$what: the CMake engine build failed"; }
    path=$(sed -n 1p "$consumer/cmake/build/plugin.txt")
    [ "$path" = "$root$usr/$libdir/mpq_plugin/mpq_plugin.so" ] &&
        [ "$(sed -n 2p "$consumer/cmake/build/plugin.txt")" = "$path" ] ||
        fail "$what: MPQ_PLUGIN_PATH and mpq_plugin::plugin are not $root$usr/$libdir/mpq_plugin/mpq_plugin.so"
    host_reads_sample "$what, through find_package" "$consumer/cmake/build/host" "$path"
    echo "$what: found by pkg-config and by find_package; the example host built each way read $sample"
}

step "engine builds on the install"
engine_builds install "$prefix" ""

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
for lib in zlib1g libbz2-1.0 liblzma5 libssl3; do
    dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "the package does not depend on $lib"
done
same_files "the package" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' |
    sed 's|^\./usr/||')"
dpkg -x "$deb" "$unpacked"
"$unpacked/usr/bin/mpqhost" verify "$sample" || fail "the packaged mpqhost failed on $sample"
head -n 1 "$unpacked/usr/share/doc/mpq-plugin/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the package's copyright file is not in the machine-readable format"

step "engine builds on the package"
engine_builds package "$unpacked" /usr

echo "package check passed: $(basename "$deb"), installed and packaged tools read $sample"
