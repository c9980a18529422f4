// SPDX-License-Identifier: Zlib
// Damaged archives read through the loaded plugin: whatever the damage, a
// read delivers the file's true bytes or fails with a message, and never
// serves wrong bytes as success where the archive itself (a checksum, a
// table, a flag) shows them wrong. Also sector checksums as writers store
// them, and units stored longer than they unpack to.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::Opened;

const uint32_t SECTOR = 4096;

// A file of the builder, encrypted under its adjusted name key when asked,
// with sector checksums when asked.
FileSpec spec_of(const std::string &name, std::vector<uint8_t> data, Storage s, Packing p,
                 bool encrypted = false, bool crc = false) {
    FileSpec f =
        read_support::file(name, std::move(data), s, p,
                           encrypted ? read_support::Key::NameAdjusted : read_support::Key::None);
    f.sector_crc = crc;
    return f;
}

// Bytes of block `b`'s data in the built archive.
uint8_t *data_of(mpqf::Archive &ar, const mpqf::BlockInfo *b, uint32_t offset = 0) {
    return ar.bytes.data() + b->file_pos + offset;
}

// Rewrites the sector-offset table of `b` through `fn`, on its plain words,
// encrypting it again when the file is encrypted.
void patch_table(mpqf::Archive &ar, const mpqf::BlockInfo *b,
                 const std::function<void(std::vector<uint32_t> &)> &fn) {
    std::vector<uint32_t> w = b->sector_offsets;
    fn(w);
    std::vector<uint8_t> bytes(4 * w.size());
    memcpy(bytes.data(), w.data(), bytes.size());
    if (b->flags & mpqf::F_ENCRYPTED) mpqf::encrypt(bytes.data(), bytes.size(), b->key - 1);
    memcpy(data_of(ar, b), bytes.data(), bytes.size());
}

// Reads `name` by stream and by ReadFile. With `message` empty both must
// give `truth` in full and print nothing; otherwise each must print the
// message and nothing else, the stream must deliver at most a true prefix
// of the file, and ReadFile a true prefix followed by zeros.
void expect_honest(Opened &o, const std::string &name, const std::vector<uint8_t> &truth,
                   const std::string &message) {
    test_host::ReadResult by_stream = test_host::read_by_stream(o.a, name);
    std::string stream_console = o.console();
    o.host.clear_calls();
    test_host::ReadResult by_readfile = test_host::read_by_readfile(o.a, name);
    std::string readfile_console = o.console();
    o.host.clear_calls();
    ASSERT_TRUE(by_stream.found);
    if (message.empty()) {
        EXPECT_EQ(by_stream.bytes, truth);
        EXPECT_EQ(by_readfile.bytes, truth);
        EXPECT_EQ(stream_console, "");
        EXPECT_EQ(readfile_console, "");
        return;
    }
    EXPECT_EQ(stream_console, message);
    EXPECT_EQ(readfile_console, message);
    const std::vector<uint8_t> &s = by_stream.bytes;
    ASSERT_LE(s.size(), truth.size());
    EXPECT_TRUE(std::equal(s.begin(), s.end(), truth.begin())) << "stream served wrong bytes";
    const std::vector<uint8_t> &r = by_readfile.bytes;
    size_t good = 0;
    while (good < r.size() && good < truth.size() && r[good] == truth[good])
        good++;
    for (size_t i = good; i < r.size(); i++)
        ASSERT_EQ(r[i], 0) << "ReadFile served a wrong byte at " << i;
    // A failure shows: not the whole file arrived as it is.
    EXPECT_TRUE(s.size() < truth.size() || r.size() != truth.size() || good < truth.size());
}

const std::string CORRUPT = "mpq: corrupt file data in \"test.mpq\"\n";
const std::string CHECKSUM = "mpq: checksum mismatch in \"test.mpq\"\n";
const std::string UNPACK = "mpq: couldn't unpack file data in \"test.mpq\"\n";
const std::string GZ = "Couldn't decompress gz file\n";

struct Damage {
    std::string what;
    FileSpec file;
    std::function<void(mpqf::Archive &, const mpqf::BlockInfo *)> apply;
    std::string message; // empty: the true bytes still arrive
};

std::vector<Damage> damages() {
    auto text = read_support::text_bytes(4 * SECTOR + 100, 21);
    auto sectored = [&](bool enc, bool crc = false) {
        return spec_of("f.bin", text, Storage::Sectored, Packing::Zlib, enc, crc);
    };
    auto single = spec_of("f.bin", text, Storage::SingleUnit, Packing::Zlib);
    auto stored = spec_of("f.bin", text, Storage::Stored, Packing::None);
    auto block = [](std::function<void(uint32_t *)> fn) {
        return [fn](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
            read_support::patch_block(ar, b->block_index, fn);
        };
    };
    auto table = [](std::function<void(std::vector<uint32_t> &)> fn) {
        return [fn](mpqf::Archive &ar, const mpqf::BlockInfo *b) { patch_table(ar, b, fn); };
    };
    // The last four bytes of a zlib unit are its Adler-32.
    auto spoil_adler = [](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
        data_of(ar, b, b->stored_size - 1)[0] ^= 0x01;
    };
    auto spoil_sector = [](uint32_t k) {
        return [k](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
            data_of(ar, b, b->sector_offsets[k] + 5)[0] ^= 0x40;
        };
    };
    auto sum_at = [](mpqf::Archive &ar, const mpqf::BlockInfo *b, uint32_t k) {
        return data_of(ar, b, b->sector_offsets[b->sector_offsets.size() - 2] + 4 * k);
    };

    std::vector<Damage> d;
    d.push_back({"zlib unit with a wrong Adler-32 that fills its output", single, spoil_adler, GZ});
    d.push_back({"zlib sector holding more than the file claims", sectored(false),
                 block([](uint32_t *w) { w[2] -= 10; }), UNPACK});
    for (bool enc : {false, true}) {
        std::string e = enc ? " (encrypted)" : "";
        auto add = [&](const std::string &what, auto fn) {
            d.push_back({what + e, sectored(enc), table(fn), CORRUPT});
        };
        add("decreasing sector table", [](std::vector<uint32_t> &w) { std::swap(w[1], w[2]); });
        add("sector table starting short of itself", [](std::vector<uint32_t> &w) { w[0] -= 4; });
        add("sector table starting past itself", [](std::vector<uint32_t> &w) { w[0] += 4; });
        add("sector table ending past the block", [](std::vector<uint32_t> &w) { w.back() += 1; });
    }
    d.push_back({"last sector ending past the archive", sectored(false),
                 [](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
                     read_support::patch_block(ar, b->block_index,
                                               [](uint32_t *w) { w[1] = 0x7FFFFFF0; });
                     patch_table(ar, b, [](std::vector<uint32_t> &w) { w.back() = 0x7FFFFFF0; });
                 },
                 CORRUPT});
    d.push_back({"block without its exists flag", sectored(false),
                 block([](uint32_t *w) { w[3] &= ~mpqf::F_EXISTS; }), CORRUPT});
    d.push_back({"block that lost its compression flag", sectored(false),
                 block([](uint32_t *w) { w[3] &= ~mpqf::F_COMPRESSED; }), CORRUPT});
    d.push_back({"stored file stored shorter than its size", stored,
                 block([](uint32_t *w) { w[1] -= 1; }), CORRUPT});
    d.push_back({"stored file stored longer than its size", stored,
                 block([](uint32_t *w) { w[1] += 1; }), CORRUPT});
    d.push_back({"stored file running past the archive", stored,
                 [](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
                     uint32_t pos = uint32_t(ar.bytes.size()) - b->file_size + 1;
                     read_support::patch_block(ar, b->block_index,
                                               [pos](uint32_t *w) { w[0] = pos; });
                 },
                 CORRUPT});
    for (bool enc : {false, true})
        d.push_back({enc ? "flipped byte in a checksummed encrypted sector"
                         : "flipped byte in a checksummed sector",
                     sectored(enc, true), spoil_sector(2), CHECKSUM});
    d.push_back(
        {"wrong checksum of a sound sector", sectored(false, true),
         [sum_at](mpqf::Archive &ar, const mpqf::BlockInfo *b) { sum_at(ar, b, 1)[2] ^= 1; },
         CHECKSUM});
    d.push_back(
        {"checksum of 0: none recorded for that sector", sectored(true, true),
         [sum_at](mpqf::Archive &ar, const mpqf::BlockInfo *b) { memset(sum_at(ar, b, 3), 0, 4); },
         ""});
    d.push_back({"checksum block that cannot be decoded is not used", sectored(false, true),
                 [](mpqf::Archive &ar, const mpqf::BlockInfo *b) {
                     // Shorter than n words, and not a zlib unit.
                     patch_table(ar, b, [](std::vector<uint32_t> &w) { w.back() -= 3; });
                     data_of(ar, b, b->sector_offsets[b->sector_offsets.size() - 2])[0] = 0x08;
                 },
                 ""});
    return d;
}

TEST(Damage, EveryCaseReadsTrueBytesOrFailsWithItsMessage) {
    for (const Damage &c : damages()) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.files.push_back(c.file);
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f.bin");
        ASSERT_NE(b, nullptr);
        {
            // Undamaged, the file reads back whole and silently.
            Opened sound(built.bytes);
            expect_honest(sound, "f.bin", c.file.data, "");
        }
        c.apply(built, b);
        Opened o(built.bytes);
        ASSERT_NE(o.a, nullptr);
        expect_honest(o, "f.bin", c.file.data, c.message);
    }
}

// One bit more or less in the method byte of a zlib unit names a chain the
// extended reading undoes: zlib and then ADPCM (0x42, 0x82) or zlib and
// then Huffman (0x03). The zlib stage gives the whole sector, which the next
// stage cannot take up in full and fill the sector with: every such unit
// fails with a message, none is served as wrong bytes.
TEST(Damage, MethodBitsFlippedInZlibUnitsFailInTheExtendedReading) {
    const std::vector<uint8_t> inputs[] = {
        read_support::text_bytes(12 * SECTOR + 100, 31),
        read_support::mixed_bytes(12 * SECTOR, SECTOR, 32),
        mpqf::game_text_bytes(12 * SECTOR, 33),
    };
    int units = 0;
    for (const std::vector<uint8_t> &data : inputs) {
        mpqf::ArchiveSpec spec;
        spec.files.push_back(spec_of("f.bin", data, Storage::Sectored, Packing::Zlib));
        const mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("f.bin");
        ASSERT_NE(b, nullptr);
        for (uint32_t k = 0; k < b->unit_raw.size(); k++) {
            if (b->unit_raw[k]) continue;
            for (uint8_t method : {0x42, 0x82, 0x03}) {
                SCOPED_TRACE(::testing::Message() << "sector " << k << ", method " << int(method));
                mpqf::Archive ar = built;
                uint8_t *m = data_of(ar, b, b->sector_offsets[k]);
                ASSERT_EQ(*m, 0x02);
                *m = method;
                Opened o(std::move(ar), "test.mpq", 1.0f);
                ASSERT_NE(o.a, nullptr);
                expect_honest(o, "f.bin", data, UNPACK);
                units++;
            }
        }
    }
    EXPECT_GE(units, 3 * 30);
}

TEST(Damage, DamagedBlocksAreFoundButNotOpened) {
    for (uint32_t clear : {mpqf::F_EXISTS, mpqf::F_COMPRESSED}) {
        mpqf::ArchiveSpec spec;
        spec.files.push_back(
            spec_of("f.bin", read_support::text_bytes(5000), Storage::Sectored, Packing::Zlib));
        mpqf::Archive built = mpqf::build(spec);
        read_support::patch_block(built, built.find("f.bin")->block_index,
                                  [clear](uint32_t *w) { w[3] &= ~clear; });
        Opened o(built.bytes);
        int32_t found = 0;
        test_host::HostLocation loc = o.find("f.bin", &found);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(o.a->funcs.OpenVFS(o.a, &loc, "rb"), nullptr);
        EXPECT_EQ(o.console(), CORRUPT);
    }
}

// With the tables first, the last file's data end at the archive's last
// byte, which is inside the archive: its last unit, its checksum block, a
// list file stored there all read.
TEST(EndOfArchive, DataEndingAtTheLastByteRead) {
    auto mixed = read_support::mixed_bytes(4 * SECTOR + 100, SECTOR, 3);
    struct Case {
        const char *what;
        FileSpec file; // the archive's last file, or its list file when it has none
        bool listfile;
    };
    FileSpec crc = spec_of("f.bin", mixed, Storage::Sectored, Packing::Zlib, true, true);
    // Names of files the archive does not hold make the list file longer.
    std::string text = "f.bin\r\n";
    for (int i = 0; i < 50; i++)
        text += "absent\\name" + std::to_string(i) + ".txt\r\n";
    FileSpec list = read_support::file("(listfile)", read_support::bytes_of(text), Storage::Stored);
    const Case cases[] = {
        {"sectored", spec_of("f.bin", mixed, Storage::Sectored, Packing::Zlib, true), false},
        {"sectored imploded", spec_of("f.bin", mixed, Storage::Sectored, Packing::Imploded), false},
        {"single unit", spec_of("f.bin", mixed, Storage::SingleUnit, Packing::Zlib, true), false},
        {"stored", spec_of("f.bin", mixed, Storage::Stored, Packing::None), false},
        {"encrypted stored", spec_of("f.bin", mixed, Storage::Stored, Packing::None, true), false},
        {"with sector checksums", crc, false},
        {"plain stored list file", list, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.tables_before_data = true;
        spec.listfile = c.listfile;
        if (c.listfile) {
            spec.listfile_storage = Storage::Stored;
            spec.listfile_packing = Packing::None;
            spec.listfile_encrypted = false;
            spec.listfile_key_adjusted = false;
            spec.listfile_text = text;
            spec.files.push_back(spec_of("f.bin", mixed, Storage::Sectored, Packing::Zlib));
        } else {
            spec.files.push_back(c.file);
        }
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *last = built.find(c.file.name);
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->pos + last->stored_size, built.bytes.size());
        Opened o(built.bytes);
        ASSERT_NE(o.a, nullptr);
        if (c.listfile) {
            EXPECT_EQ(test_host::build_hash_names(o.a), std::vector<std::string>{"f.bin"});
        }
        expect_honest(o, c.file.name, c.file.data, "");
        // The last 10 bytes alone.
        test_host::HostStream *s = o.open_stream(c.file.name);
        ASSERT_NE(s, nullptr);
        uint8_t tail[10];
        ASSERT_EQ(s->seek(s, c.file.data.size() - 10), 1);
        ASSERT_EQ(s->readbytes(s, tail, 10), 10);
        EXPECT_EQ(0, memcmp(tail, c.file.data.data() + c.file.data.size() - 10, 10));
        s->close(s);
    }

    // The checksum block at the archive's end is used: a byte changed in a
    // sector stored at full size, which no decoder checks, is caught by it.
    mpqf::ArchiveSpec spec;
    spec.tables_before_data = true;
    spec.listfile = false;
    spec.files.push_back(crc);
    mpqf::Archive built = mpqf::build(spec);
    const mpqf::BlockInfo *b = built.find("f.bin");
    uint32_t raw = 0;
    while (raw < b->unit_raw.size() && !b->unit_raw[raw])
        raw++;
    ASSERT_LT(raw, b->unit_raw.size());
    data_of(built, b, b->sector_offsets[raw] + 7)[0] ^= 0x10;
    Opened o(built.bytes);
    expect_honest(o, "f.bin", crc.data, CHECKSUM);
}

TEST(SectorChecksums, BothFormsOfTheBlockAreVerified) {
    // Sectors that repeat have checksums that repeat, which zlib packs.
    // Sector 7 is random, stored at full size: no decoder checks its bytes,
    // only its checksum can tell that one of them changed.
    auto sector = read_support::text_bytes(SECTOR, 5);
    auto noise = read_support::random_bytes(SECTOR, 6);
    std::vector<uint8_t> data;
    for (int i = 0; i < 12; i++) {
        const auto &part = i == 7 ? noise : sector;
        data.insert(data.end(), part.begin(), part.end());
    }
    for (bool packed : {false, true})
        for (bool enc : {false, true}) {
            SCOPED_TRACE(std::string(packed ? "packed" : "words") + (enc ? ", encrypted" : ""));
            mpqf::ArchiveSpec spec;
            FileSpec f = spec_of("f.bin", data, Storage::Sectored, Packing::Zlib, enc, true);
            f.sector_crc_packed = packed;
            spec.files.push_back(f);
            mpqf::Archive built = mpqf::build(spec);
            const mpqf::BlockInfo *b = built.find("f.bin");
            const uint32_t n = 12, block = b->sector_offsets[n + 1] - b->sector_offsets[n];
            if (packed)
                ASSERT_LT(block, 4 * n);
            else
                ASSERT_EQ(block, 4 * n);
            ASSERT_EQ(b->unit_raw[7], 1);
            {
                Opened o(built.bytes);
                expect_honest(o, "f.bin", data, "");
            }
            data_of(built, b, b->sector_offsets[7] + 100)[0] ^= 0x01;
            Opened o(built.bytes);
            expect_honest(o, "f.bin", data, CHECKSUM);
            // The sectors before it still read.
            test_host::HostStream *s = o.open_stream("f.bin");
            std::vector<uint8_t> buf(n * SECTOR);
            EXPECT_EQ(s->readbytes(s, buf.data(), (int32_t)buf.size()), int32_t(7 * SECTOR));
            EXPECT_EQ(0, memcmp(buf.data(), data.data(), 7 * SECTOR));
            s->close(s);
        }
}

TEST(LongUnits, StoredLongerThanTheyUnpackToAreUnpackedByTheirMethod) {
    // Writers that always compress store tiny or incompressible data in
    // more bytes than it unpacks to; those bytes are still a packed unit.
    const std::pair<const char *, std::vector<uint8_t>> contents[] = {
        {"one byte", {0x5A}},
        {"random sector", read_support::random_bytes(SECTOR, 8)},
    };
    for (const auto &[what, data] : contents)
        for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded})
            for (Storage s : {Storage::Sectored, Storage::SingleUnit})
                for (bool enc : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << what << " packing " << int(p) << " storage " << int(s)
                                 << (enc ? " encrypted" : ""));
                    mpqf::ArchiveSpec spec;
                    FileSpec f = spec_of("f.bin", data, s, p, enc);
                    f.store_incompressible_raw = false;
                    spec.files.push_back(f);
                    mpqf::Archive built = mpqf::build(spec);
                    const mpqf::BlockInfo *b = built.find("f.bin");
                    ASSERT_EQ(b->unit_raw.size(), 1u);
                    ASSERT_EQ(b->unit_raw[0], 0);
                    uint32_t unit = s == Storage::SingleUnit
                                        ? b->stored_size
                                        : b->sector_offsets[1] - b->sector_offsets[0];
                    ASSERT_GT(unit, data.size());
                    Opened o(built.bytes);
                    expect_honest(o, "f.bin", data, "");
                }
}

} // namespace
