// SPDX-License-Identifier: Zlib
// The limits a read puts on sizes taken from the archive, through the loaded
// plugin, each at its edge from both sides: what a unit may claim to unpack
// to, how long a first sector may be for a file's key to be recovered from
// its sector table, and how large a list file is loaded.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::Opened;

const std::string CORRUPT = "mpq: corrupt file data in \"test.mpq\"\n";
const std::string UNPACK = "mpq: couldn't unpack file data in \"test.mpq\"\n";

// ---------------------------------------------------------------- unpack ratios

// Deflate reaches at most 1032:1 and DCL implode 189:1; a unit claiming to
// unpack to more than its stored bytes times that is refused unread. At
// the bound itself the unit is tried, and fails here only because its
// stream is shorter than the claim.
TEST(Ratio, UnitClaimsAreBoundedByTheirMethod) {
    // Zeros are what deflate packs best: 4 MiB come within 1% of the bound.
    auto zeros = std::vector<uint8_t>(4u << 20, 0);
    mpqf::ArchiveSpec spec;
    spec.files.push_back(read_support::file("zeros", zeros, Storage::SingleUnit, Packing::Zlib));
    {
        Opened o(spec);
        const mpqf::BlockInfo *b = o.built.find("zeros");
        ASSERT_GT(zeros.size(), 1024ull * b->stored_size); // past any rounder bound
        ASSERT_LE(zeros.size(), 1032ull * b->stored_size);
        EXPECT_EQ(test_host::read_by_readfile(o.a, "zeros").bytes, zeros);
        EXPECT_EQ(o.console(), "");
    }

    struct Case {
        Packing packing;
        uint64_t ratio;
    };
    for (Case c :
         {Case{Packing::Zlib, 1032}, Case{Packing::DclMethod, 1032}, Case{Packing::Imploded, 189}})
        for (uint64_t over : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "packing " << int(c.packing) << " +" << over);
            mpqf::ArchiveSpec s;
            s.files.push_back(read_support::file("f", read_support::text_bytes(3000),
                                                 Storage::SingleUnit, c.packing));
            mpqf::Archive built = mpqf::build(s);
            const mpqf::BlockInfo *b = built.find("f");
            uint32_t claim = uint32_t(c.ratio * b->stored_size + over);
            read_support::patch_block(built, b->block_index,
                                      [claim](uint32_t *w) { w[2] = claim; });
            Opened o(built.bytes);
            int reads = o.ms->reads;
            test_host::ReadResult r = test_host::read_by_readfile(o.a, "f");
            EXPECT_EQ(r.bytes, std::vector<uint8_t>(claim, 0));
            EXPECT_EQ(o.console(), over ? CORRUPT : UNPACK);
            // Over the bound, a unit with a method byte has its first word
            // read, to name a method it does not read; an imploded one is
            // refused unread.
            EXPECT_EQ(o.ms->reads - reads, over && c.packing == Packing::Imploded ? 0 : 1);
        }
}

// A sector of a sector size's length needs 4 stored bytes to be tried as a
// zlib unit (4 x 1032 >= 4096), 22 as a DCL one (22 x 189 >= 4096).
TEST(Ratio, SectorsAreBoundedByTheirMethod) {
    struct Case {
        Packing packing;
        uint32_t least;
    };
    for (Case c : {Case{Packing::Zlib, 4}, Case{Packing::Imploded, 22}})
        for (uint32_t stored : {c.least - 1, c.least}) {
            SCOPED_TRACE(::testing::Message() << "packing " << int(c.packing) << " " << stored);
            auto data = read_support::text_bytes(3 * 4096);
            mpqf::ArchiveSpec spec;
            spec.files.push_back(read_support::file("f", data, Storage::Sectored, c.packing));
            mpqf::Archive built = mpqf::build(spec);
            const mpqf::BlockInfo *b = built.find("f");
            // Sector 1 ends `stored` bytes after its start.
            uint32_t end = b->sector_offsets[1] + stored;
            ASSERT_LT(end, b->sector_offsets[2]);
            for (int i = 0; i < 4; i++)
                built.bytes[b->file_pos + 8 + i] = uint8_t(end >> (8 * i));
            Opened o(built.bytes);
            test_host::HostStream *s = o.open_stream("f");
            std::vector<uint8_t> buf(4096);
            ASSERT_EQ(s->seek(s, 4096), 1);
            int reads = o.ms->reads;
            EXPECT_EQ(s->readbytes(s, buf.data(), 4096), 0);
            s->close(s);
            // Refused with only its method byte read (unread when imploded),
            // or read (with the table) and failed unpacking.
            EXPECT_EQ(o.console(), stored < c.least ? CORRUPT : UNPACK);
            EXPECT_EQ(o.ms->reads - reads,
                      1 + (stored < c.least && c.packing == Packing::Imploded ? 0 : 1));
        }
}

// ---------------------------------------------------------------- key recovery

// Method byte 0x02 and a zlib stream of `data` in stored deflate blocks,
// `total` bytes long in all: each stored block costs 5 bytes besides its
// data, and an empty fixed-Huffman block ahead of a stored block's header
// one more. Checked against zlib's own inflate.
std::vector<uint8_t> zlib_unit_of_length(const std::vector<uint8_t> &data, size_t total) {
    size_t extra = total - 1 - 2 - 4 - data.size();
    size_t blocks = extra / 5, fixed = extra % 5;
    EXPECT_GE(blocks, fixed);
    std::vector<uint8_t> out = {0x02, 0x78, 0x01};
    size_t at = 0;
    for (size_t i = 0; i < blocks; i++) {
        size_t len = i + 1 < blocks ? data.size() / blocks : data.size() - at;
        uint8_t final_bit = i + 1 == blocks ? 1 : 0;
        if (i < fixed) {
            // 10 bits of the empty fixed block, then the 3 of the stored
            // block's header, padded to the byte.
            out.push_back(0x02);
            out.push_back(uint8_t(final_bit << 2));
        } else {
            out.push_back(final_bit);
        }
        out.push_back(uint8_t(len));
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(~len));
        out.push_back(uint8_t(~len >> 8));
        out.insert(out.end(), data.begin() + at, data.begin() + at + len);
        at += len;
    }
    uint32_t sum = uint32_t(adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size())));
    for (int i = 3; i >= 0; i--)
        out.push_back(uint8_t(sum >> (8 * i)));
    EXPECT_EQ(out.size(), total);
    std::vector<uint8_t> back(data.size() + 1);
    uLongf got = back.size();
    EXPECT_EQ(uncompress(back.data(), &got, out.data() + 1, uLong(out.size() - 1)), Z_OK);
    back.resize(got);
    EXPECT_EQ(back, data);
    return out;
}

// A file renamed after it was written keeps the key of its old name; its
// key is recovered from its sector table, whose second word must be a
// plausible end of sector 0: no longer than a sector that packing made a
// little larger, a sector and an eighth and 64 bytes.
TEST(KeyRecovery, FirstSectorUpToTheBoundIsRecovered) {
    const uint32_t SECTOR = 4096, LONGEST = SECTOR + SECTOR / 8 + 64;
    auto first = read_support::random_bytes(SECTOR, 4);
    auto second = read_support::text_bytes(1000, 5);
    std::vector<uint8_t> data = first;
    data.insert(data.end(), second.begin(), second.end());
    for (uint32_t len : {LONGEST, LONGEST + 1}) {
        SCOPED_TRACE(len);
        mpqf::ArchiveSpec spec;
        spec.listfile = false;
        spec.tables_before_data = true; // the file is last: its data can be laid anew
        FileSpec f = read_support::file("new.dat", data, Storage::Sectored, Packing::Zlib,
                                        read_support::Key::Name);
        f.key_name = "old.dat";
        spec.files.push_back(f);
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("new.dat");
        ASSERT_EQ(b->pos + b->stored_size, built.bytes.size());

        std::vector<uint8_t> unit0 = zlib_unit_of_length(first, len);
        std::vector<uint8_t> unit1 = mpqf::pack_unit(second, Packing::Zlib);
        uint32_t table[3] = {12, 12 + len, 12 + len + uint32_t(unit1.size())};
        std::vector<uint8_t> laid(12);
        memcpy(laid.data(), table, 12);
        mpqf::encrypt(laid.data(), 12, b->key - 1);
        mpqf::encrypt(unit0.data(), unit0.size(), b->key);
        mpqf::encrypt(unit1.data(), unit1.size(), b->key + 1);
        laid.insert(laid.end(), unit0.begin(), unit0.end());
        laid.insert(laid.end(), unit1.begin(), unit1.end());
        built.bytes.resize(b->pos);
        built.bytes.insert(built.bytes.end(), laid.begin(), laid.end());
        uint32_t stored = uint32_t(laid.size());
        read_support::patch_block(built, b->block_index, [stored](uint32_t *w) { w[1] = stored; });

        Opened o(built.bytes);
        test_host::ReadResult r = test_host::read_by_readfile(o.a, "new.dat");
        if (len == LONGEST) {
            EXPECT_EQ(r.bytes, data);
            EXPECT_EQ(o.console(), "");
        } else {
            EXPECT_EQ(r.bytes, std::vector<uint8_t>(data.size(), 0));
            EXPECT_EQ(o.console(), CORRUPT);
        }
    }
}

TEST(KeyRecovery, FirstSectorStoredAtFullSizeIsRecovered) {
    // Sector 0 random, kept at full size: its end is exactly a sector past
    // the table, with and without a (packed) checksum block.
    auto data = read_support::random_bytes(4096, 6);
    auto text = read_support::text_bytes(3 * 4096, 7);
    data.insert(data.end(), text.begin(), text.end());
    for (bool crc : {false, true})
        for (read_support::Key key : {read_support::Key::Name, read_support::Key::NameAdjusted}) {
            SCOPED_TRACE(::testing::Message() << crc << " " << int(key));
            mpqf::ArchiveSpec spec;
            FileSpec f = read_support::file("new.dat", data, Storage::Sectored, Packing::Zlib, key);
            f.key_name = "old.dat";
            f.sector_crc = crc;
            f.sector_crc_packed = crc;
            spec.files.push_back(f);
            Opened o(spec);
            const mpqf::BlockInfo *b = o.built.find("new.dat");
            ASSERT_EQ(b->unit_raw[0], 1);
            ASSERT_EQ(b->sector_offsets[1] - b->sector_offsets[0], 4096u);
            EXPECT_EQ(test_host::read_by_readfile(o.a, "new.dat").bytes, data);
            EXPECT_EQ(o.console(), "");
        }
}

// ---------------------------------------------------------------- list file

// A list file is loaded up to 64 MiB; one byte more is passed over, and
// the archive names nothing.
TEST(ListFileCap, ListFileUpTo64MiBIsLoaded) {
    const size_t CAP = 64u << 20;
    for (size_t size : {CAP, CAP + 1}) {
        SCOPED_TRACE(size);
        std::string text = "a.txt\r\nb.txt\r\n";
        text.resize(size, '\0'); // the names end at the first NUL
        mpqf::ArchiveSpec spec;
        spec.listfile_text = text;
        spec.files.push_back(
            read_support::file("a.txt", read_support::text_bytes(10), Storage::Stored));
        spec.files.push_back(
            read_support::file("b.txt", read_support::text_bytes(20), Storage::SingleUnit));
        Opened o(spec);
        ASSERT_NE(o.a, nullptr);
        std::vector<std::string> expect;
        if (size == CAP) expect = {"a.txt", "b.txt"};
        EXPECT_EQ(test_host::build_hash_names(o.a), expect);
        EXPECT_EQ(o.console(), "");
    }
}

} // namespace
