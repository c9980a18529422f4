// SPDX-License-Identifier: Zlib
// Writes the seed corpus of fuzz_archive: small archives made by the test
// archive builder that between them use every storage kind (stored, single
// unit, sectored), both compressions (zlib, DCL by method byte and by the
// imploded flag), units kept at full size, encryption with and without key
// adjustment, sector checksums, several sector sizes, list files stored in
// each way, and the table oddities a reader meets (deleted entries, foreign
// locales, patch files, names outside the list file).
//
// For the extended reading's methods it adds files packed with bzip2 and
// LZMA (in the standard layout and with the properties a byte early, as the
// common tool's current version writes them) and units whose mask combines
// methods (0x18, 0x0A, 0x20, 0x22, 0x28, 0x30, 0x38, 0x01, 0x40, 0x80, 0x41,
// 0x81), sectored and single, encrypted and not. Sparse streams are laid out
// run by run, so their output is known as they are made; the Huffman and
// ADPCM units are the format's worked examples, and the contents of a
// Huffman-then-ADPCM unit are what the codec library decodes from it (the
// builder has no encoder for either).
//
// With --crowded FILE it also writes, outside the corpus, an archive whose
// hash table has no empty entry (every slot but those of its few files
// holds a deleted entry) and whose list file names 3,000 absent files: a
// reader whose lookups walk such a table whole takes thousands of probes
// per name, which fuzz_archive's lookup budget reports.
//
// Usage: fuzz_make_corpus OUTDIR [--crowded FILE]
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "fuzz/archive_walk.h"
#include "tests/support/codec_examples.h"
#include "tests/support/mpq_units.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace mpqf;

struct Seed {
    std::string name;
    ArchiveSpec spec;
    // Not 0: the archive is split around the 4 GiB mark in this layout of
    // fuzz_archive's host (fuzz/archive_walk.h), its file `far` placed
    // where the layout puts the input's second part.
    uint8_t layout = 0;
    std::string far;
    // Not kNone: the archive lies behind other data (behind() below).
    enum Behind { kNone, kUserData, kWarcraftMap, kBadUserData } behind = kNone;
};

using Bytes = std::vector<uint8_t>;

Bytes with_mask(uint8_t mask, const Bytes &body) {
    Bytes u{mask};
    u.insert(u.end(), body.begin(), body.end());
    return u;
}
// What the builder writes after the method byte.
Bytes body_of(const Bytes &data, Packing packing) {
    Bytes u = pack_unit(data, packing);
    return Bytes(u.begin() + 1, u.end());
}
// An LZMA unit as the common tool's current version writes it: the five
// properties bytes at offset 1 (over the filter byte), a stray byte after.
Bytes lzma_early(const Bytes &data) {
    Bytes u = pack_unit(data, Packing::Lzma);
    memmove(u.data() + 1, u.data() + 2, 5);
    u[6] = 0x68;
    return u;
}

// A sparse stream laid out run by run and the `len` bytes it decodes to:
// zero runs of 3 to 130 bytes between literal runs of 1 to 40 text bytes,
// the last run cut to the length.
struct SparseUnit {
    Bytes stream, data;
};
SparseUnit sparse_laid_out(size_t len, uint32_t seed) {
    SparseUnit u;
    u.stream = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    const Bytes text = text_bytes(len, seed);
    for (uint32_t i = seed; u.data.size() < len; i++) {
        const size_t zeros = 3 + i * 37 % 128, literal = 1 + i * 53 % 40;
        u.stream.push_back(uint8_t(zeros - 3));
        u.data.resize(std::min(len, u.data.size() + zeros), 0);
        const size_t n = std::min(literal, len - u.data.size());
        if (n == 0) break;
        u.stream.push_back(uint8_t(0x80 + n - 1));
        u.stream.insert(u.stream.end(), text.begin() + u.data.size(),
                        text.begin() + u.data.size() + n);
        u.data.insert(u.data.end(), text.begin() + u.data.size(), text.begin() + u.data.size() + n);
    }
    return u;
}

using namespace codec_examples;

// A unit under `mask` (Huffman and ADPCM bits only) and what the codec
// library decodes from it, less than a sector of 512 bytes; aborts the
// corpus when it does not decode so.
struct Decoded {
    Bytes unit, data;
};
Decoded decoded(uint8_t mask, const Bytes &body) {
    mpqunits::Unit u{with_mask(mask, body), 1u << 16};
    Bytes out;
    if (!mpqunits::unpack(u, out) || out.empty() || out.size() >= 512) {
        fprintf(stderr, "fuzz_make_corpus: a unit of mask 0x%02x does not decode\n", mask);
        exit(1);
    }
    // Decoded again at its own length, the stages end where they did.
    u.expected = out.size();
    Bytes again;
    if (!mpqunits::unpack(u, again) || again != out) {
        fprintf(stderr, "fuzz_make_corpus: a unit of mask 0x%02x depends on its room\n", mask);
        exit(1);
    }
    return {u.stored, out};
}

// A file of `data` whose units `make` gives from each sector's bytes (or
// from the whole as a single unit).
FileSpec given_units(const std::string &name, const Bytes &data, Storage storage, Key key,
                     uint32_t sector, const std::function<Bytes(const Bytes &, size_t)> &make) {
    FileSpec f = file(name, data, storage, Packing::Zlib, key);
    const size_t piece = storage == Storage::SingleUnit ? data.size() : sector;
    for (size_t at = 0, i = 0; at < data.size(); at += piece, i++)
        f.units.push_back(
            make(Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + piece)), i));
    return f;
}

// Archives of the extended reading's methods: bzip2 and LZMA in each
// storage, combined masks of lossless methods on text, sparse sectors under
// each method that can carry them, and the Huffman and ADPCM units.
void extended_seeds(std::vector<Seed> &out) {
    const char *key_names[] = {"plain", "enc", "encadj"};
    const uint32_t sector = 512;
    for (int enc = 0; enc < 3; enc++) {
        const Key key = Key(enc);
        Seed s;
        s.name = std::string("methods_") + key_names[enc];
        s.spec.sector_shift = 0;
        // The walk checks every file read against its CRC32 and MD5.
        s.spec.attributes = true;
        s.spec.attributes_flags = A_CRC32 | A_MD5;
        const Bytes text = text_bytes(1500, 200 + enc);
        for (Storage st : {Storage::SingleUnit, Storage::Sectored}) {
            const std::string kind = st == Storage::SingleUnit ? "single" : "sectored";
            s.spec.files.push_back(file("bzip2\\" + kind + ".txt", text, st, Packing::Bzip2, key));
            auto lz = file("lzma\\" + kind + ".txt", text, st, Packing::Lzma, key);
            lz.sector_crc = enc == 2;
            s.spec.files.push_back(std::move(lz));
            s.spec.files.push_back(
                given_units("lzma\\early_" + kind + ".txt", text, st, key, sector,
                            [](const Bytes &d, size_t) { return lzma_early(d); }));
            s.spec.files.push_back(given_units(
                "mask18\\" + kind + ".txt", text, st, key, sector, [](const Bytes &d, size_t) {
                    return with_mask(0x18, body_of(dcl_implode(d, 0, 6), Packing::Bzip2));
                }));
            s.spec.files.push_back(given_units(
                "mask0a\\" + kind + ".txt", text, st, key, sector, [](const Bytes &d, size_t) {
                    return with_mask(0x0A, dcl_implode(body_of(d, Packing::Zlib), 1, 5));
                }));
        }
        // Sparse sectors under each method before them; the mask changes
        // from sector to sector in the sectored file.
        const uint8_t sparse_masks[] = {0x20, 0x22, 0x28, 0x30, 0x38};
        Bytes sparse_data;
        std::vector<Bytes> sparse_units;
        for (size_t i = 0; i < 5; i++) {
            SparseUnit u = sparse_laid_out(i == 4 ? 300 : sector, uint32_t(300 + 10 * enc + i));
            sparse_data.insert(sparse_data.end(), u.data.begin(), u.data.end());
            const uint8_t m = sparse_masks[(i + enc) % 5];
            const Bytes &st = u.stream;
            sparse_units.push_back(
                m == 0x20   ? with_mask(m, st)
                : m == 0x22 ? with_mask(m, body_of(st, Packing::Zlib))
                : m == 0x28 ? with_mask(m, dcl_implode(st, 0, 6))
                : m == 0x30 ? with_mask(m, body_of(st, Packing::Bzip2))
                            : with_mask(m, body_of(dcl_implode(st, 0, 4), Packing::Bzip2)));
        }
        auto sparse =
            file("sparse\\sectors.bin", sparse_data, Storage::Sectored, Packing::Zlib, key);
        sparse.units = sparse_units;
        sparse.sector_crc = enc == 1;
        s.spec.files.push_back(std::move(sparse));
        SparseUnit one = sparse_laid_out(700, 310 + enc);
        auto sparse_single =
            file("sparse\\single.bin", one.data, Storage::SingleUnit, Packing::Zlib, key);
        sparse_single.units = {with_mask(0x22, body_of(one.stream, Packing::Zlib))};
        s.spec.files.push_back(std::move(sparse_single));

        // Huffman and ADPCM, alone and Huffman then ADPCM, as single units
        // and as the last sector of a sound whose first sector (its header)
        // lies at full length, the way game archives store sounds.
        const std::pair<uint8_t, const Bytes *> sounds[] = {
            {0x01, &kHuffman0}, {0x01, &kHuffman7}, {0x40, &kAdpcmMono}, {0x80, &kAdpcmStereo},
            {0x41, &kHuffman0}, {0x81, &kHuffman7}, {0x41, &kHuffman7},  {0x81, &kHuffman0}};
        int n = 0;
        for (const auto &[mask, body] : sounds) {
            const Decoded d = decoded(mask, *body);
            char name[32];
            snprintf(name, sizeof name, "sound\\mask%02x_%d", mask, n++);
            auto single =
                file(std::string(name) + ".raw", d.data, Storage::SingleUnit, Packing::Zlib, key);
            single.units = {d.unit};
            s.spec.files.push_back(std::move(single));
            if (mask & 0xC0) {
                Bytes wav = wave_file(sector / 4, 2, 16, Wave::Tone, n);
                wav.resize(sector);
                auto sound =
                    file(std::string(name) + ".wav", wav, Storage::Sectored, Packing::Zlib, key);
                sound.units = {wav, d.unit};
                sound.data.insert(sound.data.end(), d.data.begin(), d.data.end());
                s.spec.files.push_back(std::move(sound));
            }
        }
        out.push_back(std::move(s));
    }
}

// A table of 256 slots with no empty entry, so that opening indexes it,
// and files whose home slots are among the last six: deleted entries take
// those and the first 150 slots, so the files' entries lie past the wrap,
// farther than a probe walks before it hands over to the index. The list
// file names them and a few absent files.
ArchiveSpec crowded_wrap() {
    ArchiveSpec spec;
    spec.hash_table_size = 256;
    std::string names;
    std::vector<bool> reserved(spec.hash_table_size, false);
    for (int i = 0; spec.files.size() < 3; i++) {
        std::string name = "wrap\\" + std::to_string(i) + ".txt";
        uint32_t home = hash_string(name, 0) % spec.hash_table_size;
        if (home < spec.hash_table_size - 6) continue;
        spec.files.push_back(
            file(name, text_bytes(200, 130 + i % 8), Storage::SingleUnit, Packing::Zlib));
        names += name + "\r\n";
        for (uint32_t slot = 0; slot < spec.hash_table_size; slot++)
            if ((slot >= home || slot < 150) && !reserved[slot]) {
                reserved[slot] = true;
                spec.raw_hash_entries.push_back({slot, 0, 0, 0, 0, H_DELETED, true});
            }
    }
    for (int i = 0; i < 20; i++)
        names += "absent" + std::to_string(i) + ".txt\r\n";
    spec.listfile_text = names;
    Archive first = build(spec);
    std::vector<bool> used = reserved;
    for (const BlockInfo &b : first.blocks)
        if (b.hash_slot < used.size()) used[b.hash_slot] = true;
    for (uint32_t slot = 0; slot < spec.hash_table_size; slot++)
        if (!used[slot]) spec.raw_hash_entries.push_back({slot, 0, 0, 0, 0, H_DELETED});
    return spec;
}

const Storage kinds[] = {Storage::Stored, Storage::SingleUnit, Storage::Sectored};
const Packing packs[] = {Packing::Zlib, Packing::DclMethod, Packing::Imploded};
const char *const kind_names[] = {"stored", "single", "sectored"};
const char *const pack_names[] = {"zlib", "dcl", "imploded"};

// One archive for each way of storing a file, plain and encrypted.
void storage_seeds(std::vector<Seed> &out) {
    // One archive per storage kind and packing, plain and encrypted.
    for (int k = 0; k < 3; k++)
        for (int p = 0; p < 3; p++) {
            if (k == 0 && p > 0) continue;
            for (int enc = 0; enc < 3; enc++) {
                Seed s;
                s.name = std::string(kind_names[k]) + (k ? std::string("_") + pack_names[p] : "") +
                         (enc == 0   ? "_plain"
                          : enc == 1 ? "_enc"
                                     : "_encadj");
                s.spec.sector_shift = 0; // 512-byte sectors: several per file
                s.spec.files.push_back(
                    file("data\\readme.txt", text_bytes(1500, 1), kinds[k], packs[p], Key(enc)));
                s.spec.files.push_back(
                    file("data/noise.bin", random_bytes(700, 2), kinds[k], packs[p], Key(enc)));
                s.spec.files.push_back(
                    file("one.txt", text_bytes(1, 3), kinds[k], packs[p], Key(enc)));
                out.push_back(std::move(s));
            }
        }
}

// Units at the edges: sizes around a sector, units kept at full size, sector
// checksums.
void unit_seeds(std::vector<Seed> &out) {
    // Edge sizes around one 4096-byte sector, sector checksums, DCL modes.
    {
        Seed s;
        s.name = "sizes_4096";
        s.spec.sector_shift = 3;
        const size_t sizes[] = {0, 1, 4095, 4096, 4097};
        int i = 0;
        for (size_t n : sizes) {
            auto f = file("size" + std::to_string(n) + ".txt", text_bytes(n, 10 + i),
                          Storage::Sectored, packs[i % 3],
                          i == 3  ? Key::NameAdjusted
                          : i % 2 ? Key::Name
                                  : Key::None);
            f.sector_crc = i == 2 || i == 3 || i == 4;
            f.sector_crc_packed = i == 4;
            f.dcl_literal_mode = i % 2;
            f.dcl_dict = 4 + i % 3;
            s.spec.files.push_back(std::move(f));
            i++;
        }
        out.push_back(std::move(s));
    }
    // Units kept at full size among packed ones, and the packed form forced.
    {
        Seed s;
        s.name = "raw_units";
        s.spec.sector_shift = 0;
        std::vector<uint8_t> mixed = text_bytes(1024, 20);
        auto noise = random_bytes(1024, 21);
        mixed.insert(mixed.end(), noise.begin(), noise.end());
        s.spec.files.push_back(
            file("mixed.bin", mixed, Storage::Sectored, Packing::Zlib, Key::Name));
        auto forced = file("forced.bin", random_bytes(600, 22), Storage::Sectored, Packing::Zlib);
        forced.store_incompressible_raw = false;
        s.spec.files.push_back(std::move(forced));
        s.spec.files.push_back(
            file("single_raw.bin", random_bytes(300, 23), Storage::SingleUnit, Packing::Imploded));
        out.push_back(std::move(s));
    }
    // Sector checksums in both forms, encrypted and not, on many small
    // sectors. (Units of 16 MiB and more are fuzz_large's.)
    {
        Seed s;
        s.name = "checksums";
        s.spec.sector_shift = 0;
        // Repeated sectors (whose checksums zlib packs), and one of noise,
        // kept at full size, where only its checksum can tell a changed byte.
        std::vector<uint8_t> repeated;
        auto line = text_bytes(512, 40), noise = random_bytes(512, 41);
        for (int i = 0; i < 24; i++) {
            const auto &part = i == 5 ? noise : line;
            repeated.insert(repeated.end(), part.begin(), part.end());
        }
        for (int enc = 0; enc < 2; enc++)
            for (int packed = 0; packed < 2; packed++) {
                auto f =
                    file("sums" + std::to_string(2 * enc + packed) + ".txt", repeated,
                         Storage::Sectored, Packing::Zlib, enc ? Key::NameAdjusted : Key::None);
                f.sector_crc = true;
                f.sector_crc_packed = packed == 1;
                s.spec.files.push_back(std::move(f));
            }
        out.push_back(std::move(s));
    }
}

// List files: a plain one with odd separators, and one stored each way.
void listfile_seeds(std::vector<Seed> &out) {
    // A plain list file (its names are easy to mutate), with odd separators.
    {
        Seed s;
        s.name = "plain_listfile";
        s.spec.listfile_storage = Storage::Stored;
        s.spec.listfile_encrypted = false;
        s.spec.listfile_key_adjusted = false;
        s.spec.listfile_text = std::string(";a.txt\r\n\r\nDIR\\b.wav;dir/c.wav\nmissing.txt\n") +
                               std::string(127, 'x') + "\n" + std::string(126, 'y') + "\n";
        s.spec.files.push_back(file("a.txt", text_bytes(100, 30), Storage::Stored, Packing::None));
        s.spec.files.push_back(
            file("dir\\b.wav", random_bytes(100, 31), Storage::SingleUnit, Packing::Zlib));
        s.spec.files.push_back(file("dir\\c.wav", text_bytes(2000, 32), Storage::Sectored,
                                    Packing::DclMethod, Key::Name));
        s.spec.files.push_back(
            file(std::string(127, 'x'), text_bytes(10, 33), Storage::Stored, Packing::None));
        s.spec.files.push_back(
            file(std::string(126, 'y'), text_bytes(10, 34), Storage::Stored, Packing::None));
        out.push_back(std::move(s));
    }
    // List files stored each way.
    for (int k = 0; k < 3; k++)
        for (int p = 0; p < 3; p++) {
            if (k == 0 && p > 0) continue;
            Seed s;
            s.name = std::string("listfile_") + kind_names[k] +
                     (k ? std::string("_") + pack_names[p] : "");
            s.spec.sector_shift = 0;
            s.spec.listfile_storage = kinds[k];
            s.spec.listfile_packing = k == 0 ? Packing::None : packs[p];
            s.spec.listfile_key_adjusted = p != 1;
            for (int i = 0; i < 40; i++)
                s.spec.files.push_back(file("units\\unit" + std::to_string(i) + ".txt",
                                            text_bytes(50 + i * 7, 40 + i), Storage::SingleUnit,
                                            packs[i % 3], i % 3 == 0 ? Key::Name : Key::None));
            out.push_back(std::move(s));
        }
}

// The tables: oddities, tables before the data, a crowded table that wraps.
void table_seeds(std::vector<Seed> &out) {
    // Table oddities: a patch file, a name outside the list file (its key
    // recovered from the sector table), a foreign-locale entry, a deleted
    // entry in front of a file's own, padding, the header extension.
    {
        Seed s;
        s.name = "table_oddities";
        s.spec.format_version = 1;
        s.spec.sector_shift = 1;
        s.spec.block_table_padding = 3;
        s.spec.attributes = true;
        auto patch = file("patch.txt", text_bytes(300, 50), Storage::Sectored, Packing::Zlib);
        patch.extra_flags = F_PATCH_FILE;
        s.spec.files.push_back(std::move(patch));
        auto hidden = file("hidden\\secret.txt", text_bytes(3000, 51), Storage::Sectored,
                           Packing::Zlib, Key::NameAdjusted);
        hidden.in_listfile = false;
        s.spec.files.push_back(std::move(hidden));
        auto loc = file("local.txt", text_bytes(200, 52), Storage::Stored, Packing::None);
        loc.locale = 0x409;
        s.spec.files.push_back(std::move(loc));
        s.spec.files.push_back(file("local.txt", text_bytes(210, 53), Storage::Sectored,
                                    Packing::Imploded, Key::Name));
        out.push_back(std::move(s));
    }
    {
        Seed s;
        s.name = "tables_first_shift4";
        s.spec.tables_before_data = true;
        s.spec.sector_shift = 4;
        s.spec.hash_table_size = 7; // not a power of two
        s.spec.files.push_back(file("big.txt", text_bytes(20000, 60), Storage::Sectored,
                                    Packing::Zlib, Key::NameAdjusted));
        s.spec.files.push_back(
            file("b.bin", random_bytes(9000, 61), Storage::Stored, Packing::None, Key::Name));
        out.push_back(std::move(s));
    }
    {
        Seed s;
        s.name = "crowded_wrap";
        s.spec = crowded_wrap();
        out.push_back(std::move(s));
    }
}

// Scale and keys: large files and many names, renamed encrypted files, archives
// past 4 GiB.
void scale_seeds(std::vector<Seed> &out) {
    // Files that unpack to hundreds of KiB, and a list file of thousands of
    // names, so that sizes changed by the fuzzer meet the plugin's bounds
    // at scale.
    {
        Seed s;
        s.name = "large";
        s.spec.sector_shift = 3;
        s.spec.files.push_back(
            file("big\\text.txt", text_bytes(512u << 10, 70), Storage::Sectored, Packing::Zlib));
        s.spec.files.push_back(file("big\\single.txt", text_bytes(128u << 10, 71),
                                    Storage::SingleUnit, Packing::Zlib, Key::NameAdjusted));
        s.spec.files.push_back(file("big\\imploded.txt", text_bytes(64u << 10, 72),
                                    Storage::Sectored, Packing::Imploded, Key::Name));
        for (int i = 0; i < 3000; i++)
            s.spec.files.push_back(file("names\\n" + std::to_string(i) + ".txt",
                                        text_bytes(1 + i % 5, 80 + i), Storage::Stored,
                                        Packing::None));
        out.push_back(std::move(s));
    }
    // Encrypted files whose name is not the one they were encrypted under
    // (renamed after they were written), sectored, where the key is
    // recovered from the sector-offset table, and single, where it is not;
    // and one encrypted under the key of "(listfile)".
    {
        Seed s;
        s.name = "renamed";
        s.spec.sector_shift = 0;
        for (int adjusted = 0; adjusted < 2; adjusted++) {
            auto f = file("new\\moved" + std::to_string(adjusted) + ".txt",
                          text_bytes(2500, 100 + adjusted), Storage::Sectored, Packing::Zlib,
                          adjusted ? Key::NameAdjusted : Key::Name);
            f.key_name = "old" + std::to_string(adjusted) + ".txt";
            f.sector_crc = adjusted == 1;
            s.spec.files.push_back(std::move(f));
        }
        auto single = file("new\\single.txt", text_bytes(700, 102), Storage::SingleUnit,
                           Packing::Zlib, Key::NameAdjusted);
        single.key_name = "old_single.txt";
        s.spec.files.push_back(std::move(single));
        auto under_listfile = file("listkey.txt", text_bytes(900, 103), Storage::SingleUnit,
                                   Packing::DclMethod, Key::Name);
        under_listfile.key_name = "(listfile)";
        s.spec.files.push_back(std::move(under_listfile));
        out.push_back(std::move(s));
    }
    // Archives past 4 GiB, served split: a file and the tables after it
    // from the 4 GiB mark on (high position words), and a file straddling
    // the mark.
    for (uint8_t layout : {archive_walk::kSparse, archive_walk::kStraddle}) {
        Seed s;
        s.name = layout == archive_walk::kSparse ? "past_4gib" : "across_4gib";
        s.layout = layout;
        s.far = "far\\data.bin";
        s.spec.format_version = 1;
        s.spec.sector_shift = 0;
        s.spec.files.push_back(file("near.txt", text_bytes(800, 110), Storage::Sectored,
                                    Packing::Zlib, Key::NameAdjusted));
        s.spec.files.push_back(file(s.far, text_bytes(3000, 111), Storage::Sectored,
                                    Packing::Imploded, Key::NameAdjusted));
        s.spec.files.push_back(file("far\\after.bin", random_bytes(600, 112), Storage::Stored,
                                    Packing::None, Key::Name));
        out.push_back(std::move(s));
    }
}

// Archives behind other data, and an empty archive.
void placement_seeds(std::vector<Seed> &out) {
    // Archives behind other data, found only by the extended reading: after
    // a user-data header, after a Warcraft III map's block, and after a
    // user-data header whose offset points past the file (the search then
    // goes on at the next 512-byte boundary).
    for (Seed::Behind behind : {Seed::kUserData, Seed::kWarcraftMap, Seed::kBadUserData}) {
        Seed s;
        s.name = behind == Seed::kUserData      ? "behind_user_data"
                 : behind == Seed::kWarcraftMap ? "behind_map"
                                                : "behind_bad_user_data";
        s.behind = behind;
        s.spec.files.push_back(file("inner.txt", text_bytes(1500, 120), Storage::Sectored,
                                    Packing::Zlib, Key::NameAdjusted));
        s.spec.files.push_back(
            file("inner.bin", random_bytes(300, 121), Storage::SingleUnit, Packing::Zlib));
        out.push_back(std::move(s));
    }
    {
        Seed s;
        s.name = "empty";
        s.spec.listfile = false;
        out.push_back(std::move(s));
    }
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    storage_seeds(out);
    unit_seeds(out);
    listfile_seeds(out);
    table_seeds(out);
    scale_seeds(out);
    extended_seeds(out);
    placement_seeds(out);
    return out;
}

// A table of 32,768 slots (512 KiB) with no empty entry, three files and
// 3,000 absent names in the list file.
ArchiveSpec crowded() {
    ArchiveSpec spec;
    spec.hash_table_size = 1u << 15;
    std::string names;
    for (int i = 0; i < 3; i++) {
        spec.files.push_back(file("file" + std::to_string(i) + ".txt", text_bytes(100, 90 + i),
                                  Storage::SingleUnit, Packing::Zlib));
        names += "file" + std::to_string(i) + ".txt\r\n";
    }
    for (int i = 0; i < 3000; i++)
        names += "absent\\n" + std::to_string(i) + ".txt\r\n";
    spec.listfile_text = names;
    Archive first = build(spec);
    std::vector<bool> used(spec.hash_table_size, false);
    for (const BlockInfo &b : first.blocks)
        if (b.hash_slot < used.size()) used[b.hash_slot] = true;
    for (uint32_t slot = 0; slot < spec.hash_table_size; slot++)
        if (!used[slot]) spec.raw_hash_entries.push_back({slot, 0, 0, 0, 0, H_DELETED});
    return spec;
}

// The archive `bytes` behind the data `kind` names. The first 512 bytes
// are the host's (their bytes 4 to 11 steer it) and, for a map, the map's
// block; a user-data header sits at 512 and points 512 bytes on.
std::vector<uint8_t> behind(const std::vector<uint8_t> &bytes, Seed::Behind kind) {
    std::vector<uint8_t> out(kind == Seed::kWarcraftMap ? 512 : 1024, 0);
    for (size_t i = 16; i < 512; i++)
        out[i] = (uint8_t) "game data, "[i % 11];
    if (kind == Seed::kWarcraftMap) {
        memcpy(out.data(), "HM3W", 4); // then a zero word
    } else {
        const uint32_t words[4] = {0x1B51504D, 32, kind == Seed::kUserData ? 512u : 0x7FFFFFF0u,
                                   16}; // "MPQ\x1B", data size, offset, own size
        memcpy(out.data() + 512, words, sizeof words);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--crowded")) {
        fprintf(stderr, "usage: %s OUTDIR [--crowded FILE]\n", argv[0]);
        return 2;
    }
    if (argc == 4 && !write_file(argv[3], build(crowded()).bytes)) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    // Seeds of an earlier build that this one no longer writes go too.
    std::filesystem::remove_all(argv[1]);
    std::filesystem::create_directories(argv[1]);
    int written = 0;
    for (Seed &s : seeds()) {
        Archive a = build(s.spec);
        std::vector<uint8_t> bytes = a.bytes;
        if (s.layout) {
            // Built once to learn where the far file lands, then again with
            // the hole that moves it to the layout's position.
            const uint64_t at = s.layout == archive_walk::kSparse ? archive_walk::kSparseAt
                                                                  : archive_walk::kStraddleAt;
            for (FileSpec &f : s.spec.files)
                if (f.name == s.far) f.gap_before = at - a.find(s.far)->pos;
            a = build(s.spec);
            if (a.regions.size() != 1 || a.regions.begin()->first != at) {
                fprintf(stderr, "%s: %s is not laid out as its layout says\n", argv[0],
                        s.name.c_str());
                return 1;
            }
            bytes = archive_walk::sparse_input(a.bytes, a.regions.begin()->second, s.layout);
        }
        if (s.behind != Seed::kNone) bytes = behind(bytes, s.behind);
        // Every seed twice: in the plain reading and in the extended one.
        for (int extended = 0; extended < 2; extended++) {
            if (extended) bytes[11] |= archive_walk::kExtendedBit;
            std::string path =
                std::string(argv[1]) + "/" + s.name + (extended ? ".extended" : "") + ".mpq";
            if (!write_file(path, bytes)) {
                fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
                return 1;
            }
            written++;
        }
    }
    printf("%d seed archives in %s\n", written, argv[1]);
    return 0;
}
