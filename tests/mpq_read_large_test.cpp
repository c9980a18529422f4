// SPDX-License-Identifier: Zlib
// Archives larger than 4 GiB, through the loaded plugin and a sparse host
// stream (regions of data with holes that read as zeros): files on both
// sides of the mark and across it, the list file past it, and a table of
// high block-position words that does not fit the stream.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::file;
using read_support::Key;
using read_support::Opened;

const uint64_t G4 = 1ull << 32;

// One file below the mark, one that starts 10000 bytes before it and ends
// after it, and every kind of storage past it, the list file last (as the
// common tools write it: sectored, zlib, encrypted, key adjusted).
mpqf::ArchiveSpec large_spec() {
    mpqf::ArchiveSpec spec;
    spec.format_version = 1;
    spec.files = {
        file("below.txt", read_support::text_bytes(9000, 1), Storage::Sectored, Packing::Zlib,
             Key::NameAdjusted),
        file("across.bin", read_support::random_bytes(30000, 2), Storage::Stored, Packing::None),
        file("past\\sectors.txt", read_support::mixed_bytes(20000, 4096, 3), Storage::Sectored,
             Packing::Zlib, Key::NameAdjusted),
        file("past\\single.dcl", read_support::text_bytes(7000, 4), Storage::SingleUnit,
             Packing::DclMethod, Key::Name),
        file("past\\imploded.txt", read_support::text_bytes(9000, 5), Storage::Sectored,
             Packing::Imploded),
        file("past\\stored.enc", read_support::random_bytes(10000, 6), Storage::Stored,
             Packing::None, Key::NameAdjusted),
        file("past\\plain.bin", read_support::random_bytes(5000, 7), Storage::Stored,
             Packing::None),
    };
    spec.files[2].sector_crc = true;
    // The hole puts across.bin at 4 GiB - 10000; what lies before it is
    // known from a build without the hole.
    uint64_t at = mpqf::build(spec).blocks[1].pos;
    spec.files[1].gap_before = G4 - 10000 - at;
    return spec;
}

TEST(LargeArchive, FilesOnBothSidesOfTheMarkReadBack) {
    mpqf::ArchiveSpec spec = large_spec();
    Opened o(spec);
    ASSERT_NE(o.a, nullptr);
    EXPECT_EQ(o.console(), "");
    // The layout is the one meant: sizes of the stream and the positions.
    ASSERT_GT(o.built.length, G4);
    EXPECT_EQ(o.built.blocks[0].pos >> 32, 0u);
    EXPECT_EQ(o.built.blocks[1].pos, G4 - 10000);
    for (size_t i = 2; i < o.built.blocks.size(); i++)
        EXPECT_EQ(o.built.blocks[i].pos >> 32, 1u) << o.built.blocks[i].name;
    EXPECT_EQ(o.built.blocks.back().name, "(listfile)");
    EXPECT_NE(o.built.hi_block_table_pos, 0u);

    uint32_t seed = 1;
    for (const FileSpec &f : spec.files) {
        SCOPED_TRACE(f.name);
        test_host::ReadResult r = test_host::read_by_stream(o.a, f.name);
        ASSERT_TRUE(r.opened);
        EXPECT_TRUE(r.bytes == f.data);
        EXPECT_TRUE(test_host::read_by_readfile(o.a, f.name).bytes == f.data);
        test_host::HostStream *s = o.open_stream(f.name);
        read_support::check_random_pieces(s, f.data, seed++, 6000);
        s->close(s);
    }
    // The list file lay past the mark too, and names every file.
    std::vector<std::string> names = test_host::build_hash_names(o.a);
    ASSERT_EQ(names.size(), spec.files.size());
    EXPECT_EQ(names[0], "below.txt");
    EXPECT_EQ(names[2], "past/sectors.txt");
    EXPECT_EQ(o.console(), "");
}

// The list file is taken only when its full position and size fit the
// stream: with a high word that puts it at 8 GiB it is passed over without
// a read or a message.
TEST(LargeArchive, ListFilePastTheStreamIsNotRead) {
    mpqf::ArchiveSpec spec = large_spec();
    mpqf::Archive ar = mpqf::build(spec);
    const uint32_t index = ar.find("(listfile)")->block_index;
    uint8_t *word = ar.span(ar.hi_block_table_pos + 2 * index, 2);
    ASSERT_NE(word, nullptr);
    word[0] = 2;
    Opened o(std::move(ar));
    ASSERT_NE(o.a, nullptr);
    EXPECT_TRUE(test_host::build_hash_names(o.a).empty());
    EXPECT_EQ(o.console(), "");
    // The files are still found and read.
    EXPECT_TRUE(test_host::read_by_stream(o.a, "past\\plain.bin").bytes == spec.files[6].data);
}

// A table of high words that does not fit inside the stream is the archive
// appearing truncated; the stream stays the caller's. A stream that
// delivers less of it refuses the archive, as with the other tables.
TEST(LargeArchive, HighWordTableOutsideTheStream) {
    struct Case {
        const char *what;
        bool sparse;        // the large archive; else a small one with the table
        int64_t length_cut; // bytes taken off the end of the stream
        uint64_t table_pos; // written over the table's position, when not 0
        bool message;
    } cases[] = {
        {"one byte short", true, 1, 0, true},
        {"table position past the end", true, 0, 3 * G4, true},
        {"table position wrapping around", true, 0, UINT64_MAX - 3, true},
        {"one byte short, below 4 GiB", false, 1, 0, true},
        {"exactly at the end, below 4 GiB", false, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        if (c.sparse) {
            spec = large_spec();
        } else {
            spec.format_version = 1;
            spec.hi_block_table = true;
            spec.files = {
                file("a.txt", read_support::text_bytes(3000), Storage::Sectored, Packing::Zlib)};
        }
        mpqf::Archive ar = mpqf::build(spec);
        if (c.table_pos)
            for (int i = 0; i < 8; i++)
                ar.bytes[32 + i] = (uint8_t)(c.table_pos >> (8 * i));
        ar.length -= c.length_cut;
        Opened o(std::move(ar), "maps/big.mpq");
        EXPECT_EQ(o.a == nullptr, c.message);
        EXPECT_EQ(o.console(), c.message ? "\"maps/big.mpq\" appears truncated\n" : "");
        EXPECT_EQ(o.ms->closes, 0);
        if (o.a) {
            EXPECT_TRUE(test_host::read_by_stream(o.a, spec.files[0].name).bytes ==
                        spec.files[0].data);
        }
    }

    // The table is there, but the stream fails to deliver it.
    mpqf::Archive ar = mpqf::build(large_spec());
    const uint64_t at = ar.hi_block_table_pos;
    test_host::Host host;
    test_host::MemStream *ms = read_support::archive_stream(host, ar);
    ms->cut_at = at + 1;
    EXPECT_EQ(host.open(ms), nullptr);
    EXPECT_EQ(host.console_text(), "\"test.mpq\" appears truncated\n");
    EXPECT_EQ(ms->closes, 0);
}

} // namespace
