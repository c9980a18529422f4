#!/bin/sh
# Installs the Debian packages the build needs, when any is missing.
# As root it runs apt-get; otherwise it prints the apt-get line and fails.
set -eu
PACKAGES="cmake make g++ clang libclang-rt-14-dev zlib1g-dev libdeflate-dev libgtest-dev libbenchmark-dev"
missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $missing
else
    echo "Missing packages:$missing" >&2
    echo "Run as root: apt-get install -y$missing" >&2
    exit 1
fi
