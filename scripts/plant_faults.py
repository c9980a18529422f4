#!/usr/bin/env python3
"""Plants faults in the reading code one at a time and tells which the suite catches.

Usage: scripts/plant_faults.py TREE [BUILD]

TREE is a scratch copy of the repository (never the working checkout: each
fault is written into its sources and taken out again), already configured
with the default preset (BUILD, default TREE/build). For each fault below the
script replaces one text in one file, rebuilds, runs ctest, and restores the
file; a fault is caught when ctest fails. It prints one line per fault and the
caught/planted count.
"""
import pathlib
import subprocess
import sys

# (file, text, replacement, what the fault does); a fault that changes
# several texts of its file gives them as tuples.
FAULTS = [
    ("mpq/archive.cpp", "if (got <= 0) break;", "if (got < ask) break;",
     "a host read that delivers less than asked ends the read"),
    ("mpq/stream.cpp", "        done += (uint32_t)got;\n", "        done += (uint32_t)got;\n        break;\n",
     "the host is asked only once"),
    ("mpq/stream.cpp", "if (want == 0 && f->kind == KIND_STORED) return 0;", "",
     "a read of nothing from a stored file reads a piece"),
    ("mpq/stream.cpp", "if (f->stored_size) mpq_ready_units(f);", "",
     "an empty sectored file's stored bytes go unchecked"),
    ("mpq/stream.cpp", ("    do {\n        uint64_t rest = len - done;",
                      "    } while (done < len);\n    f->vfs.close(&f->vfs);"),
     ("    while (done < len) {\n        uint64_t rest = len - done;",
      "    }\n    f->vfs.close(&f->vfs);"),
     "ReadFile does not read an empty file"),
    ("mpq/stream.cpp", "a->file_length - pos >= b->stored_size", "a->file_length - pos > b->stored_size",
     "a block may not end at the archive's last byte"),
    ("mpq/stream.cpp", "return b->stored_size == 0 || (pos <=", "return 1 || (pos <=",
     "blocks stored past the archive are opened"),
    ("mpq/units.cpp", "f->file_key != mpq_listfile_key(f);", "0;",
     "the key of (listfile) is never tried"),
    ("mpq/units.cpp", "            f->file_key = own;\n            tell_failure(f, &held);",
     "            f->file_key = own;", "a single unit that fails under both keys is silent"),
    ("mpq/units.cpp", "            f->file_key = own;\n", "            (void)own;\n",
     "a failed second key stays the file's key"),
    ("mpq/units.cpp", "HeldFailure h = {status, u->stored ? src[0] : (uint8_t)0};",
     "HeldFailure h = {status, (uint8_t)(u->stored ? src[0] + 1 : 0)};",
     "the held failure names the wrong method"),
    ("mpq/archive.cpp", "header.header_size >= MPQ_HEADER_HI_TABLE_SIZE", "header.header_size >= 32",
     "the high-word table is taken from a 32-byte header"),
    ("mpq/archive.cpp", "        mpq_report_truncated(a->name);\n        free(table);", "        free(table);",
     "a table that cannot be read is refused silently"),
    ("mpq/archive.cpp", "MPQ_HEADER_BASE_SIZE) != MPQ_HEADER_BASE_SIZE)\n        return nullptr;",
     "MPQ_HEADER_BASE_SIZE) != MPQ_HEADER_BASE_SIZE) {\n        mpq_report_truncated(desc);\n"
     "        return nullptr;\n    }",
     "a header that cannot be read is told"),
    ("mpq/unpack.cpp", "return FAST_NO_MEMORY;", "return FAST_DECLINED;",
     "the fast decoder's failed allocation falls back silently"),
    ("mpq/unpack.cpp", "if (!fast_inflater && !(fast_inflater = libdeflate_alloc_decompressor()))",
     "static int failed;\n    if (failed) return FAST_DECLINED;\n"
     "    if (!fast_inflater && !(fast_inflater = libdeflate_alloc_decompressor()) && (failed = 1))",
     "the fast decoder is not made again after a failure"),
    ("mpq/units.cpp", "u->stored == 0 || u->pos + u->stored <= a->file_length",
     "u->stored == 0 || u->pos + u->stored < a->file_length", "a unit may not end at the archive's end"),
    ("mpq/units.cpp", "if (len == 0 || f->file_pos + start + len > a->file_length) return;",
     "if (len == 0 || f->file_pos + start + len >= a->file_length) return;",
     "a checksum block ending at the archive's end is not used"),
    ("mpq/listfile.cpp", "return b->file_size <= rest;", "return b->file_size < rest;",
     "a stored list file may not end at the archive's end"),
    ("mpq/unpack.h", "MPQ_ZLIB_MAX_RATIO = 1032", "MPQ_ZLIB_MAX_RATIO = 1024",
     "a rounder zlib bound"),
    ("mpq/unpack.h", "MPQ_DCL_MAX_RATIO = 189", "MPQ_DCL_MAX_RATIO = 188", "a DCL bound one less"),
    ("mpq/stream.cpp", "(u->stored == u->len || u->len <= mpq_unpack_bound(f->flags, u->stored))",
     "(u->stored == u->len || u->len < mpq_unpack_bound(f->flags, u->stored))",
     "a unit at the ratio bound is refused"),
    ("mpq/file_key.cpp", "uint32_t longest = sector_size + sector_size / 8 + 64;",
     "uint32_t longest = sector_size + sector_size / 8 + 63;", "key recovery bound one less"),
    ("mpq/file_key.cpp", "if (plain != first && f->unit_count > 0 &&", "if (plain != first &&",
     "a file of no sector has its key recovered from a one-word table (read past it)"),
    ("mpq/file_key.cpp", "w[1] - first <= longest", "w[1] - first < longest",
     "key recovery refuses a first sector at the bound"),
    ("mpq/file_key.cpp", "w[1] > first && w[1] - first <= longest", "w[1] > first + 4096 + 0 * longest",
     "key recovery refuses a first sector of a sector or less"),
    ("mpq/listfile.cpp", "b->file_size > LISTFILE_MAX_SIZE", "b->file_size >= LISTFILE_MAX_SIZE",
     "a list file at the cap is passed over"),
    ("mpq/stream.cpp", "(kind == KIND_STORED && (b->flags & BLOCK_SINGLE_UNIT) && (b->flags & BLOCK_ENCRYPTED))",
     "(kind == KIND_STORED && (b->flags & BLOCK_SINGLE_UNIT))",
     "a plain stored single-unit file is one piece: a short read fetches it whole"),
    ("mpq/stream.cpp", "(want >= f->archive->sector_size || f->read_once)",
     "(want >= f->archive->sector_size || f->read_once || want < 64)",
     "short reads of plain stored files go to the host each time"),
    ("mpq/stream.cpp", "        if (got < want) mpq_report_short_read(f->archive);\n", "",
     "a short direct read of a stored file is silent"),
    ("mpq/units.cpp", "    if (len == 0) return 1;\n    a->stream->seek", "    a->stream->seek",
     "reading no stored bytes seeks the host"),
    ("tools/mpqhost/catalog.cpp", "bytes.size() + 1 == expect", "bytes.size() == expect",
     "attributes one byte short of their patch bits are refused"),
    ("tools/mpqhost/catalog.cpp", "bytes.size() + 1 == expect", "bytes.size() < expect",
     "attributes any number of bytes short of their patch bits are taken"),
]


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def main():
    tree = pathlib.Path(sys.argv[1]).resolve()
    build = pathlib.Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else tree / "build"
    caught = planted = 0
    for path, old, new, what in FAULTS:
        f = tree / path
        text = f.read_text()
        olds, news = (old, new) if isinstance(old, tuple) else ((old,), (new,))
        if any(text.count(o) != 1 for o in olds):
            print(f"SKIPPED  {what}: the text is not in {path} once")
            continue
        planted_text = text
        for o, n in zip(olds, news):
            planted_text = planted_text.replace(o, n)
        f.write_text(planted_text)
        try:
            if run(["cmake", "--build", str(build), "-j", "6"], tree) != 0:
                print(f"BUILD    {what}")
                continue
            failed = run(["ctest", "--test-dir", str(build), "-j", "6", "--timeout", "120"], tree)
            planted += 1
            caught += failed != 0
            print(f"{'caught  ' if failed else 'SURVIVED'} {what}", flush=True)
        finally:
            f.write_text(text)
    run(["cmake", "--build", str(build), "-j", "6"], tree)
    print(f"{caught}/{planted} caught")


if __name__ == "__main__":
    main()
