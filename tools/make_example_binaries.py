#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Writes the generated example files under examples/ (deterministic).

Run from the repository root: python3 tools/make_example_binaries.py
The text files of examples/ are written by hand; this makes the rest.
"""
import os
import struct


def lcg(seed):
    while True:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        yield seed >> 8


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def terrain():
    # A 256 x 128 height map of 16-bit samples: smooth, packs well.
    rows = []
    for y in range(128):
        for x in range(256):
            h = ((x * 37) ^ (y * 11)) % 97 + (x + y) // 4
            rows.append(struct.pack("<H", h))
    return b"MAP1" + struct.pack("<HH", 256, 128) + b"".join(rows)


def noise_wav():
    # One second of 8-bit mono noise at 11025 Hz: does not pack smaller.
    rng = lcg(7)
    samples = bytes(next(rng) & 0xFF for _ in range(11025))
    fmt = struct.pack("<HHIIHH", 1, 1, 11025, 11025, 1, 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def tile_tga():
    # A 64 x 64 uncompressed 24-bit TGA with a checker pattern.
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 64, 64, 24, 0)
    pixels = bytearray()
    for y in range(64):
        for x in range(64):
            on = ((x // 8) + (y // 8)) % 2
            pixels += bytes((40 + 3 * x, 200 * on, 255 - 3 * y))
    return header + bytes(pixels)


def story():
    # About 40 KiB of text from a small grammar: several sectors of prose.
    rng = lcg(2024)
    subjects = ["The keeper", "A traveller", "The old miner", "Every guard", "The archivist"]
    verbs = ["opened", "sealed", "counted", "carried", "buried", "read"]
    objects = ["the archive", "a sector of stone", "the hash table", "seven keys",
               "the list of names", "a locked chest"]
    places = ["under the hill", "by the river", "in the tower", "at the gate", "beyond the wall"]
    out = []
    size = 0
    chapter = 1
    while size < 40000:
        if len(out) % 40 == 0:
            line = "\nChapter %d\n\n" % chapter
            chapter += 1
        else:
            pick = lambda xs: xs[next(rng) % len(xs)]
            line = "%s %s %s %s.\n" % (pick(subjects), pick(verbs), pick(objects), pick(places))
        out.append(line)
        size += len(line)
    return "".join(out).encode()


def main():
    write("examples/Data/Maps/terrain.bin", terrain())
    write("examples/Data/Sounds/noise.wav", noise_wav())
    write("examples/Textures/tile.tga", tile_tga())
    write("examples/Data/Text/story.txt", story())
    write("examples/Data/one.bin", b"\x01")
    write("examples/Data/empty.dat", b"")


if __name__ == "__main__":
    main()
