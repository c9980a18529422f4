#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Plants faults in the reading code one at a time and tells which the suite catches.

Usage: scripts/plant_faults.py [--jobs N] [--only TEXT[,TEXT...]] TREE [BUILD]
       scripts/plant_faults.py --check [TREE]

TREE is a scratch copy of the repository (never the working checkout: each
fault is written into its sources and taken out again), already configured
with the default preset (BUILD, default TREE/build). For each fault below the
script replaces one text in one file, rebuilds, runs ctest, and restores the
file; a fault is caught when ctest fails. It prints one line per fault and the
caught/planted count. --only plants just the faults whose file path or
description contains one of the given texts; --jobs (default 8) goes to the build and to ctest.

Every fault's text must be in its file exactly once. One that is not (the
code changed under it) is told on standard error, counted, and not planted,
and the script ends with status 1. --check plants nothing: it only looks for
every text (in TREE, default the tree the script lies in), for `make test`.
"""
import pathlib
import subprocess
import sys

# (file, text, replacement, what the fault does); a fault that changes
# several texts of its file gives them as tuples.
FAULTS = [
    ("mpq/host_io.cpp", "if (got <= 0) break;", "if (got < ask) break;",
     "a host read that delivers less than asked ends the read"),
    ("mpq/stream.cpp", "        done += (uint32_t)got;\n", "        done += (uint32_t)got;\n        break;\n",
     "the host is asked only once"),
    ("mpq/stream.cpp", "    if (want == 0 && f->kind == KIND_STORED) return true;\n", "",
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
    ("mpq/units.cpp", "            mpq_put_failure(a, &own_failure);\n",
     "            (void)own_failure;\n            mpq_take_failure(a);\n",
     "a single unit that fails under both keys is silent"),
    ("mpq/units.cpp", "            f->file_key = own;\n", "            (void)own;\n",
     "a failed second key stays the file's key"),
    ("mpq/unpack.cpp", "*failure = {MPQ_OK, byte, 0};", "*failure = {MPQ_OK, (uint8_t)(byte + 1), 0};",
     "the failure names the wrong method"),
    ("mpq/placement.cpp", "header->header_size >= MPQ_HEADER_HI_TABLE_SIZE &&", "header->header_size >= 32 &&",
     "the high-word table is taken from a 32-byte header"),
    ("mpq/placement.cpp", "        free(table);\n        return MPQ_TRUNCATED;",
     "        free(table);\n        return MPQ_NO_ARCHIVE;",
     "a table that cannot be read is refused silently"),
    ("mpq/placement.cpp", "return short_header(s, 0, MPQ_HEADER_BASE_SIZE);",
     "return MPQ_TRUNCATED;",
     "a header that cannot be read is told"),
    ("codecs/zlib.cpp", "        if (!fast_inflater_ready()) return CODEC_NO_MEMORY;\n",
     "        if (!fast_inflater_ready()) return CODEC_BAD_DATA;\n",
     "the fast decoder's failed allocation is not told"),
    ("codecs/zlib.cpp", "    if (!fast_inflater) fast_inflater = libdeflate_alloc_decompressor();\n",
     "    static int failed;\n    if (failed) return 0;\n"
     "    if (!fast_inflater && !(fast_inflater = libdeflate_alloc_decompressor())) failed = 1;\n",
     "the fast decoder is not made again after a failure"),
    ("mpq/units.cpp", "u->stored == 0 || u->pos + u->stored <= a->file_length",
     "u->stored == 0 || u->pos + u->stored < a->file_length", "a unit may not end at the archive's end"),
    ("mpq/units.cpp", "if (len == 0 || f->file_pos + start + len > a->file_length) return 1;",
     "if (len == 0 || f->file_pos + start + len >= a->file_length) return 1;",
     "a checksum block ending at the archive's end is not used"),
    ("mpq/listfile.cpp", "return b->file_size <= rest;", "return b->file_size < rest;",
     "a stored list file may not end at the archive's end"),
    ("mpq/unpack.cpp", "codec_zlib, 1032,", "codec_zlib, 1024,", "a rounder zlib bound"),
    ("mpq/unpack.cpp", "codec_dcl, 189,", "codec_dcl, 188,", "a DCL bound one less"),
    ("mpq/units.cpp", "u->len <= mpq_unpack_bound(f->flags, u->stored, a->reading)",
     "u->len < mpq_unpack_bound(f->flags, u->stored, a->reading)",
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
    ("mpq/stream.cpp", "(want >= MPQ_STORED_PIECE || f->read_once)",
     "(want >= MPQ_STORED_PIECE || f->read_once || want < 64)",
     "short reads of plain stored files go to the host each time"),
    ("mpq/stream.cpp", "        if (got < want) mpq_fail(f->archive, MPQ_SHORT_READ);\n", "",
     "a short direct read of a stored file is silent"),
    ("mpq/units.cpp", "    if (len == 0) return 1;\n    return mpq_read_at", "    return mpq_read_at",
     "reading no stored bytes seeks the host"),
    ("tools/mpqhost/catalog.cpp", "bytes.size() + 1 == expect", "bytes.size() == expect",
     "attributes one byte short of their patch bits are refused"),
    ("tools/mpqhost/catalog.cpp", "bytes.size() + 1 == expect", "bytes.size() < expect",
     "attributes any number of bytes short of their patch bits are taken"),
    ("mpq/file_key.cpp", "&key)) return mpq_listfile_key(f);", "&key)) return 0;",
     "a file of no known name gets no key of its own: only a single unit falls back to (listfile)'s"),
    ("tools/mpqhost/main.cpp", "if (c.md5 && memcmp(want_md5.data(), digest, 16)",
     "if (c.md5 && memcmp(want_md5.data(), digest, 15)",
     "verify compares 15 bytes of an MD5"),
    ("tools/mpqhost/signature.cpp", "digest_range(f, md, from, to, b.pos, b.pos + b.stored_size)",
     "digest_range(f, md, from, to, b.pos + 8, b.pos + b.stored_size)",
     "the weak signature's digest keeps the leading words of \"(signature)\""),
    ("tools/mpqhost/signature.cpp", "digest_range(f, md, 0, end, 0, 0)", "digest_range(f, md, 512, end, 0, 0)",
     "the strong signature's digest leaves out the map block"),
    ("tools/mpqhost/signature.cpp", "find_last_of(\"/\\\\\")", "find_last_of('/')",
     "the name a strong signature covers keeps a folder written with '\\'"),
    ("tools/mpqhost/safe_write.cpp", "if (part == \".\") return \"'.' component\";",
     "if (part == \".\") return \"'..' component\";", "a '.' component is refused as '..'"),
    # ---- the extended reading: ADPCM
    ("codecs/adpcm.cpp", "int d = step >> shift;", "int d = step >> (shift + 1);",
     "ADPCM halves the base share of the step"),
    ("codecs/adpcm.cpp", "for (unsigned k = 0; k < 6; k++)", "for (unsigned k = 0; k < 5; k++)",
     "ADPCM ignores bit 5 of a code"),
    ("codecs/adpcm.cpp", "if (s < -32768) s = -32768;", "if (s < -32767) s = -32767;",
     "ADPCM clamps one above the lowest sample"),
    ("codecs/adpcm.cpp", "c.index + k_adjust[e & 0x1F]", "c.index + k_adjust[e & 0x0F]",
     "ADPCM adjusts the step index by a four-bit mask"),
    ("codecs/adpcm.cpp", "k.index + 8 > MAX_INDEX ? MAX_INDEX : k.index + 8",
     "k.index + 7 > MAX_INDEX ? MAX_INDEX : k.index + 7", "ADPCM raises the step index by 7"),
    ("codecs/adpcm.cpp", "            c = CHANNELS == 1 ? 0 : c ^ 1; // the next code is this channel's again\n",
     "", "ADPCM's raise code passes the turn to the other channel"),
    ("codecs/adpcm.cpp", "unsigned shift = src[1] & 31u;", "unsigned shift = src[1] & 15u;",
     "ADPCM takes the shift modulo 16"),
    ("codecs/adpcm.cpp", "(int16_t)(src[in] | src[in + 1] << 8)", "(int16_t)(src[in] << 8 | src[in + 1])",
     "ADPCM reads the first samples big-endian"),
    # ---- Huffman
    ("codecs/huffman.cpp", "if ((type & 0x0F) >= HUFF_TABLES) return -1;",
     "if ((type & 0x0F) > HUFF_TABLES) return -1;", "Huffman takes type 9, which has no table"),
    ("codecs/huffman.cpp", "const bool adaptive = type == 0;", "const bool adaptive = (type & 0x0F) == 0;",
     "Huffman type 0x10 adapts its tree"),
    ("codecs/huffman.cpp", "        if (w >= max) {", "        if (w > max) {",
     "Huffman places a weight equal to the largest behind it"),
    ("codecs/huffman.cpp", "while (l[at].weight < w)", "while (l[at].weight <= w)",
     "Huffman places a node in front of its equals"),
    ("codecs/huffman.cpp", "s = t.node[s].child - (unsigned)(in.buf & 1);",
     "s = t.node[s].child - (unsigned)(~in.buf & 1);", "Huffman walks the bit stream bits flipped"),
    ("codecs/huffman.cpp", "unsigned leaf = increment(t, add_leaf(t, v));", "unsigned leaf = add_leaf(t, v);",
     "Huffman increments an escaped byte's new leaf only once"),
    ("codecs/huffman.cpp", "            if (t.has_leaf[v]) return -1;\n", "",
     "Huffman takes an escape of a byte that has a leaf"),
    ("codecs/huffman.cpp", "            if (!adaptive) new_generation();\n            continue;",
     "            continue;", "Huffman keeps its lookup table after an escape changed the tree"),
    ("codecs/huffman.cpp", "v = (unsigned)(in.buf & 0xFF);", "v = (unsigned)(in.buf & 0x7F);",
     "Huffman reads an escaped byte in 7 bits"),
    ("codecs/huffman.cpp", "p += (63 - cnt) >> 3;", "p += (64 - cnt) >> 3;",
     "Huffman's bit buffer counts one byte more than it loaded"),
    # ---- sparse
    ("codecs/sparse.cpp", "size_t n = (c & 0x7F) + 1;", "size_t n = (c & 0x7F);",
     "sparse literal runs one byte short"),
    ("codecs/sparse.cpp", "size_t n = c + 3;", "size_t n = c + 2;", "sparse zero runs one byte short"),
    ("codecs/sparse.cpp", "size_t lit = (c & 0x7F) + 1;", "size_t lit = (c & 0x7F);",
     "sparse literal runs of the fast loop one byte short"),
    ("codecs/sparse.cpp", "size_t zeros = c + 3;", "size_t zeros = c + 2;",
     "sparse zero runs of the fast loop one byte short"),
    ("codecs/sparse.cpp", "FAST_ROOM = (130 + STEP - 1) / STEP * STEP", "FAST_ROOM = 130",
     "the sparse fast loop writes a zero run's last step past the output's end"),
    ("mpq/stream.h", "? MPQ_STORED_PIECE : sector_size;", "? 65536 : sector_size;",
     "a plain stored file is counted in pieces of 64 KiB"),
    ("codecs/sparse.cpp", "            if (n > (size_t)(in_end - in)) return -1;\n", "",
     "a sparse literal run cut off by the input's end is copied"),
    ("codecs/sparse.cpp", "(size_t)src[0] << 24 | (size_t)src[1] << 16",
     "(size_t)src[1] << 24 | (size_t)src[0] << 16", "sparse length bytes out of order"),
    # ---- the chain of methods
    ("mpq/unpack.cpp", "mpq_sparse_decode, 130,", "mpq_sparse_decode, 129,",
     "a sparse unit at its exact ratio does not fit"),
    ("mpq/unpack.cpp",
     "    {MPQ_METHOD_ZLIB, false, MPQ_READING_PLAIN, codec_zlib, 1032, true, true, true},\n"
     "    {MPQ_METHOD_HUFFMAN, false, MPQ_READING_EXTENDED, mpq_huffman_decode, 8, false, false, false},\n",
     "    {MPQ_METHOD_HUFFMAN, false, MPQ_READING_EXTENDED, mpq_huffman_decode, 8, false, false, false},\n"
     "    {MPQ_METHOD_ZLIB, false, MPQ_READING_PLAIN, codec_zlib, 1032, true, true, true},\n",
     "the chain undoes Huffman before zlib"),
    ("codecs/adpcm.cpp", "return mpq_adpcm_decode(dst, cap, src, len, 2, out);",
     "return mpq_adpcm_decode(dst, cap, src, len, 1, out);", "stereo ADPCM decoded as mono"),
    ("mpq/unpack.cpp", "uint8_t *out = (n - 1 - i) % 2 == 0 ? dest : middle;",
     "uint8_t *out = (n - i) % 2 == 0 ? dest : middle;", "the chain's last stage writes the middle buffer"),
    ("mpq/unpack.cpp", "&& (dest_len & 1) &&\n", "&&\n",
     "ADPCM output one byte short of an even unit is taken"),
    ("mpq/unpack.cpp", "byte == 0 || (byte & MPQ_METHOD_UNUSED)) return 0;", "byte == 0) return 0;",
     "mask bit 0x04 is taken for a method"),
    ("codecs/lzma.cpp", "const uint8_t *props = src[0] == 0 ? src + 1 : src;",
     "const uint8_t *props = src + 1;", "LZMA properties put over the filter byte are not read"),
    # ---- header search and table tricks
    ("mpq/placement.cpp", "MPQ_SEARCH_LIMIT = 128u << 20", "MPQ_SEARCH_LIMIT = 64u << 20",
     "the header search stops at 64 MiB"),
    ("mpq/placement.cpp", "if (own <= data_size && data_size <= offset &&", "if (own <= data_size &&",
     "a user-data header whose data pass its target is followed"),
    ("mpq/placement.cpp", "len - pos - MPQ_HEADER_BASE_SIZE >= offset", "len - pos >= offset",
     "a user-data header pointing into the last 32 bytes is followed"),
    ("mpq/placement.cpp", "                user_data = 1;\n", "                user_data = 0;\n",
     "a second user-data header is followed"),
    ("mpq/placement.cpp", "memcmp(head, \"HM3W\", 4) == 0 && le32_at(head + 4) == 0",
     "memcmp(head, \"HM3W\", 4) == 0", "any HM3W block counts as a map's"),
    ("mpq/placement.cpp", "        header->sector_shift &= 0xFF; // the high byte is not part of the shift\n",
     "", "the sector shift's high byte is taken"),
    ("mpq/placement.cpp", "if (e->block_index >= HASH_ENTRY_DELETED || !(e->block_index & MPQ_PROTECTION_BITS))",
     "if (!(e->block_index & MPQ_PROTECTION_BITS))", "empty and deleted entries lose their high bits"),
    ("mpq/archive.h", "    return wrap ? (uint32_t)pos : pos;", "    return (wrap & 2) ? (uint32_t)pos : pos;",
     "format-0 positions do not wrap at 4 GiB"),
    ("mpq/placement.cpp", "uint32_t held = (uint32_t)((stream_length(s) - f->block_pos) / 16);",
     "uint32_t held = (uint32_t)((stream_length(s) - f->block_pos + 15) / 16);",
     "a cut block table keeps its partial last entry"),
    # ---- the failure channel
    ("mpq/stream.cpp", "    if (f->archive->failure.result != MPQ_OK) mpq_tell_failure(f->archive);\n", "",
     "a stream read's failure is never told"),
    ("mpq/stream.cpp", "    if (want == 0) return 0; // a read of nothing", "    if (want == 1) return 0; // a read of nothing",
     "a read of nothing at a unit's start runs units into the caller's buffer"),
    ("mpq/report.cpp", "        Con_Printf(\"mpq: checksum mismatch in", "        Con_Printf(\"mpq: short read in",
     "a checksum failure is told as a short read"),
    # ---- the cached unit
    ("mpq/stream.cpp", "    if (f->read_once) return want;\n", "    return want;\n",
     "the last unit a read touches goes to the caller, not the cache"),
    ("mpq/stream.cpp", "return final_start > f->position ? final_start - f->position : 0;",
     "return final_start + span - f->position;",
     "a read that ends at a unit's end leaves nothing cached"),
    # ---- the console formats
    ("plugin/text.h", 'among(*f, "%cdiuxpsf")', 'among(*f, "%cdiuxpsfl")',
     "the format check takes length letters"),
    # ---- the lookup
    ("mpq/lookup.cpp", "e->check_b != h[HASH_CHECK_B] || e->locale != 0 ||", "e->check_b != h[HASH_CHECK_B] ||",
     "entries of any locale are taken"),
    ("mpq/lookup.cpp", "*found = e->block_index < a->tables.block_count ?",
     "*found = e->block_index <= a->tables.block_count ?",
     "a block index one past the table is taken"),
    ("mpq/lookup.cpp", "    if (r == PROBE_GOES_ON) r = probe_range(a, table, start, h);\n", "",
     "the probe does not go round past the last slot"),
    ("mpq/lookup.cpp", "const int lanes = 0xF00F;", "const int lanes = 0x000F;",
     "the four-entry probe misses empty entries"),
    ("mpq/lookup.cpp", ": e < x->empties || (x->empties && empty[0] < found);", ": e < x->empties;",
     "the index misses an empty entry before the name once the probe went round"),
]


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def texts_of(old, new):
    return (old, new) if isinstance(old, tuple) else ((old,), (new,))


def missing_texts(tree, faults):
    """The faults whose texts are not each in their file exactly once, told on stderr."""
    missing = []
    for path, old, _new, what in faults:
        f = tree / path
        text = f.read_text() if f.is_file() else ""
        counts = [text.count(o) for o in texts_of(old, "")[0]]
        if any(c != 1 for c in counts):
            missing.append(what)
            found = ", ".join(f"{c} times" for c in counts)
            print(f"MISSING  {path}: {what}: its text is not there once (found {found})",
                  file=sys.stderr)
    return missing


def main():
    args = sys.argv[1:]
    check = jobs = only = None
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--check":
            check = True
        elif opt == "--jobs" and args:
            jobs = args.pop(0)
        elif opt == "--only" and args:
            only = args.pop(0).split(",")
        else:
            sys.exit(f"plant_faults.py: unknown option {opt}\n{__doc__}")
    if check:
        tree = pathlib.Path(args[0] if args else pathlib.Path(__file__).parent.parent).resolve()
        missing = missing_texts(tree, FAULTS)
        if missing:
            print(f"plant_faults.py: {len(missing)} of {len(FAULTS)} faults no longer match their "
                  "text; rewrite them against the code as it is now", file=sys.stderr)
            sys.exit(1)
        print(f"plant_faults.py: all {len(FAULTS)} fault texts found")
        return
    if not args:
        sys.exit(__doc__)
    tree = pathlib.Path(args[0]).resolve()
    build = pathlib.Path(args[1]).resolve() if len(args) > 1 else tree / "build"
    jobs = jobs or "8"
    faults = [f for f in FAULTS if not only or any(o in f[0] or o in f[3] for o in only)]
    missing = missing_texts(tree, faults)
    caught = planted = 0
    survivors = []
    for path, old, new, what in faults:
        if what in missing:
            continue
        f = tree / path
        text = f.read_text()
        olds, news = texts_of(old, new)
        planted_text = text
        for o, n in zip(olds, news):
            planted_text = planted_text.replace(o, n)
        f.write_text(planted_text)
        try:
            if run(["cmake", "--build", str(build), "-j", jobs], tree) != 0:
                print(f"BUILD    {path}: {what}", flush=True)
                continue
            failed = run(["ctest", "--test-dir", str(build), "-j", jobs, "--timeout", "120"], tree)
            planted += 1
            caught += failed != 0
            if not failed:
                survivors.append(f"{path}: {what}")
            print(f"{'caught  ' if failed else 'SURVIVED'} {path}: {what}", flush=True)
        finally:
            f.write_text(text)
    run(["cmake", "--build", str(build), "-j", jobs], tree)
    print(f"{caught}/{planted} caught")
    for s in survivors:
        print(f"  survived: {s}")
    if missing:
        print(f"{len(missing)} faults NOT PLANTED: their text is gone (listed above on stderr)",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
