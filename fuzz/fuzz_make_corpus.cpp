// Writes the seed corpus of fuzz_archive: small archives made by the test
// archive builder that between them use every storage kind (stored, single
// unit, sectored), both compressions (zlib, DCL by method byte and by the
// imploded flag), units kept at full size, encryption with and without key
// adjustment, sector checksums, several sector sizes, list files stored in
// each way, and the table oddities a reader meets (deleted entries, foreign
// locales, patch files, names outside the list file).
//
// Usage: fuzz_make_corpus OUTDIR
#include "builder/content.h"
#include "builder/mpq_builder.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace mpqb;

struct Seed {
    std::string name;
    ArchiveSpec spec;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    const Storage kinds[] = {Storage::Stored, Storage::SingleUnit, Storage::Sectored};
    const Packing packs[] = {Packing::Zlib, Packing::DclMethod, Packing::Imploded};
    const char *kind_names[] = {"stored", "single", "sectored"};
    const char *pack_names[] = {"zlib", "dcl", "imploded"};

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
    // sectors; a single unit claiming more than 16 MiB, whose buffer a
    // reader grows as the data fill it.
    {
        Seed s;
        s.name = "checksums_and_large_unit";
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
        std::vector<uint8_t> large((17u << 20) + 100, 'a');
        s.spec.files.push_back(file("large.bin", large, Storage::SingleUnit, Packing::Zlib));
        out.push_back(std::move(s));
    }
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
    // Close to the 1 MiB inputs are limited to: files that unpack to
    // several MiB, and a list file of thousands of names, so that sizes
    // changed by the fuzzer meet the plugin's bounds at scale.
    {
        Seed s;
        s.name = "large";
        s.spec.sector_shift = 3;
        s.spec.files.push_back(
            file("big\\text.txt", text_bytes(2u << 20, 70), Storage::Sectored, Packing::Zlib));
        s.spec.files.push_back(file("big\\single.txt", text_bytes(512u << 10, 71),
                                    Storage::SingleUnit, Packing::Zlib, Key::NameAdjusted));
        s.spec.files.push_back(file("big\\imploded.txt", text_bytes(256u << 10, 72),
                                    Storage::Sectored, Packing::Imploded, Key::Name));
        for (int i = 0; i < 3000; i++)
            s.spec.files.push_back(file("names\\n" + std::to_string(i) + ".txt",
                                        text_bytes(1 + i % 5, 80 + i), Storage::Stored,
                                        Packing::None));
        out.push_back(std::move(s));
    }
    {
        Seed s;
        s.name = "empty";
        s.spec.listfile = false;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    int written = 0;
    for (const Seed &s : seeds()) {
        Archive a = build(s.spec);
        std::string path = std::string(argv[1]) + "/" + s.name + ".mpq";
        if (!write_file(path, a.bytes)) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
        written++;
    }
    printf("%d seed archives in %s\n", written, argv[1]);
    return 0;
}
