#!/usr/bin/env python3
"""The licence line of every source file: SPDX-License-Identifier: Zlib.

  scripts/spdx.py --check [ROOT]   lists the files that lack it; exit 1 if any
  scripts/spdx.py --apply [ROOT]   adds it to those files

It goes on the first line, after a "#!" line where there is one: as
"// SPDX-License-Identifier: Zlib" in C and C++ sources and headers (and the
builtin table, plugin/builtins.def), as "# SPDX-License-Identifier: Zlib" in
CMake files, shell and Python scripts and the Makefile. A file that has an
SPDX line among its first three lines is left as it is, whatever licence it
names. The files are those under version control in ROOT (default: this
tree), or every file below ROOT when it is no git tree; build folders, the
fuzz findings (fuzz/regress/) and the sample data of examples/ are not
sources and are never looked at. `make format-check` runs --check.
"""
import os
import subprocess
import sys

LICENSE = "Zlib"
TAG = "SPDX-License-Identifier:"

C_SUFFIXES = (".c", ".cpp", ".cc", ".h", ".hpp", ".def")
HASH_SUFFIXES = (".cmake", ".cmake.in", ".sh", ".py")
HASH_NAMES = ("CMakeLists.txt", "Makefile")
# Files of these folders are data, not sources (examples/host.c aside).
NOT_SOURCES = ("fuzz/regress/", "examples/Data/", "examples/Textures/")


def comment_of(path):
    """The comment leader of the line for `path`, or None: not a source."""
    if path.startswith(NOT_SOURCES) or path.split("/")[0].startswith("build"):
        return None
    name = os.path.basename(path)
    if name.endswith(C_SUFFIXES):
        return "//"
    if name.endswith(HASH_SUFFIXES) or name in HASH_NAMES:
        return "#"
    return None


def listed_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
        return sorted(p for p in out.decode().split("\0") if p)
    except (subprocess.CalledProcessError, FileNotFoundError):
        found = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
            rel = os.path.relpath(top, root)
            for f in files:
                found.append(f if rel == "." else os.path.join(rel, f).replace(os.sep, "/"))
        return sorted(found)


def has_line(lines):
    return any(TAG in line for line in lines[:3])


def with_line(text, leader):
    """`text` with the licence line added where it belongs."""
    line = f"{leader} {TAG} {LICENSE}\n"
    if text.startswith("#!"):
        end = text.find("\n")
        if end < 0:
            return text + "\n" + line
        return text[:end + 1] + line + text[end + 1:]
    return line + text


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in ("--check", "--apply"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        print(__doc__.strip().splitlines()[3], file=sys.stderr)
        return 2
    root = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(__file__), "..")
    missing = []
    for path in listed_files(root):
        leader = comment_of(path)
        full = os.path.join(root, path)
        if leader is None or not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8", newline="") as f:
            text = f.read()
        if has_line(text.splitlines()):
            continue
        missing.append(path)
        if argv[1] == "--apply":
            with open(full, "w", encoding="utf-8", newline="") as f:
                f.write(with_line(text, leader))
    if argv[1] == "--apply":
        print(f"spdx: added '{TAG} {LICENSE}' to {len(missing)} files")
        return 0
    for path in missing:
        print(path)
    if missing:
        print(f"spdx: {len(missing)} files lack '{TAG} {LICENSE}'; "
              "'python3 scripts/spdx.py --apply' adds it", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
