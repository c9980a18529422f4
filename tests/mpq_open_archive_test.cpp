// SPDX-License-Identifier: Zlib
// Registration and opening of archives, through the loaded plugin and the
// test host. The archives are laid out by hand (tests/support/mpq_open_support.h);
// the first two are spelled out byte by byte. Their lifetime is tested in
// lifetime_test.cpp.
#include "mpq/crypt.h" // the types of the internals reached by name
#include "tests/support/test_host.h"
#include "tests/support/mpq_open_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using open_support::put16;
using open_support::put32;

// The memory stream with a log of what was done to it; a seek past the end
// leaves it where it was, and reads that reach into [cut_at, cut_end) stop
// at cut_at unless `cut` says they fail.
struct TestStream : test_support::MemStream {
    explicit TestStream(const std::vector<uint8_t> &bytes) : MemStream(bytes) {
        logging = true;
        seek_past_end_stays = true;
        cut = Cut::Short;
    }
};

// A small valid archive: "abc" holding "hello", a 4-slot hash table.
open_support::Layout small_layout(uint16_t version = 0) {
    open_support::Layout l;
    l.version = version;
    l.hash.resize(4);
    uint32_t b = l.add_file(open_support::bytes_of("hello"));
    open_support::place(l.hash, "abc", b);
    return l;
}

class Archive : public ::testing::Test {
  protected:
    test_host::Host host;
    void SetUp() override {
        ASSERT_EQ(host.init(), 1);
        host.clear_calls();
    }
    test_host::HostArchive *open(TestStream &s, const char *desc = "test.mpq",
                                 const char *prefix = nullptr) {
        return host.opener()(s.stream(), desc, prefix);
    }
    static uint32_t find(test_host::HostArchive *a, const char *name,
                         test_host::HostLocation *loc = nullptr) {
        test_host::HostLocation local;
        return a->funcs.FindFile(a, loc ? loc : &local, name, nullptr);
    }
};

// ---------------------------------------------------------------- by hand

// Header, one file, a one-entry hash table and a one-entry block table,
// every byte written out. The hash entry carries the worked check values
// of "abc"; the tables are encrypted with the table keys.
TEST_F(Archive, HandSpelledOneEntryArchive) {
    std::vector<uint8_t> bytes = {
        'M',  'P',  'Q',  0x1A, 0x20, 0x00, 0x00, 0x00, // magic, header size 32
        0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, // archive size 72, version 0, shift 3
        0x28, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, // hash table at 40, block table at 56
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // one entry each
        'h',  'e',  'l',  'l',  'o',  0x00, 0x00, 0x00, // the file at 32, 5 bytes; padding
        0xA5, 0xC1, 0xB2, 0xAA, 0x55, 0x08, 0x30, 0x34, // check a, check b of "abc"
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // locale 0, platform 0, block 0
        0x20, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, // at 32, 5 bytes stored
        0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, // 5 bytes unpacked, flags: exists
    };
    ASSERT_EQ(bytes.size(), 72u);
    mpqf::encrypt(bytes.data() + 40, 16, 0xC3AF3770);
    mpqf::encrypt(bytes.data() + 56, 16, 0xEC83B3A3);

    TestStream s(bytes);
    test_host::HostArchive *a = open(s);
    ASSERT_NE(a, nullptr);
    for (const char *name : {"abc", "ABC", "aBc"}) {
        test_host::HostLocation loc;
        memset(&loc, 0x5A, sizeof loc);
        ASSERT_EQ(find(a, name, &loc), 1u) << name;
        EXPECT_EQ(loc.index, 0);
        EXPECT_EQ(loc.len, 5u);
        EXPECT_EQ(loc.offset, 0u);
        EXPECT_EQ(loc.rawname[0], 0);
        EXPECT_EQ(loc.host_word, 0x5A5A5A5A5A5A5A5Aull); // the host's own word untouched
    }
    EXPECT_EQ(find(a, "abd"), 0u);
    test_host::ReadResult r = test_host::read_by_stream(a, "abc");
    EXPECT_TRUE(r.found);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "hello");
    a->funcs.ClosePath(a);
    EXPECT_EQ(s.closes, 1);
}

// A 4-slot hash table: "abc" sits in slot 0xF434F751 mod 4 = 1, the other
// slots are never used; block 1 of two is the file's.
TEST_F(Archive, HandSpelledFourSlotTable) {
    std::vector<uint8_t> bytes = {
        'M',  'P',  'Q',  0x1A, 0x20, 0x00, 0x00, 0x00, // magic, header size
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // archive size 0, version 0, shift 0
        0x20, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, // hash table at 32, block table at 96
        0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 4 hash entries, 2 block entries
    };
    const uint8_t empty[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t abc[16] = {0xA5, 0xC1, 0xB2, 0xAA, 0x55, 0x08, 0x30, 0x34,
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}; // block 1
    std::vector<uint8_t> hash;
    hash.insert(hash.end(), empty, empty + 16);
    hash.insert(hash.end(), abc, abc + 16);
    hash.insert(hash.end(), empty, empty + 16);
    hash.insert(hash.end(), empty, empty + 16);
    const uint8_t blocks[32] = {
        0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, // block 0: 1 byte at 128
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, //
        0x81, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, // block 1: 7 bytes at 129
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, //
    };
    mpqf::encrypt(hash.data(), hash.size(), 0xC3AF3770);
    std::vector<uint8_t> block(blocks, blocks + 32);
    mpqf::encrypt(block.data(), block.size(), 0xEC83B3A3);
    bytes.insert(bytes.end(), hash.begin(), hash.end());
    bytes.insert(bytes.end(), block.begin(), block.end());
    ASSERT_EQ(bytes.size(), 128u);
    for (char c : std::string("Xsevenby"))
        bytes.push_back((uint8_t)c);

    TestStream s(bytes);
    test_host::HostArchive *a = open(s);
    ASSERT_NE(a, nullptr);
    test_host::HostLocation loc;
    ASSERT_EQ(find(a, "ABC", &loc), 1u);
    EXPECT_EQ(loc.index, 1);
    EXPECT_EQ(loc.len, 7u);
    test_host::ReadResult r = test_host::read_by_readfile(a, "abc");
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "sevenby");
    a->funcs.ClosePath(a);
}

// ---------------------------------------------------------------- registration

TEST(Registration, RegistersTheOpenerUnderBothNames) {
    test_host::Host host;
    ASSERT_EQ(host.init(), 1);
    std::vector<std::string> names = host.calls_named("Plug_ExportNative");
    ASSERT_EQ(names, (std::vector<std::string>{"UnsafeClose", "FS_RegisterArchiveType_mpq",
                                               "FS_RegisterArchiveType_MPQ"}));
    EXPECT_EQ(host.native("UnsafeClose"), nullptr);
    EXPECT_NE(host.native("FS_RegisterArchiveType_mpq"), nullptr);
    EXPECT_EQ(host.native("FS_RegisterArchiveType_mpq"), host.native("FS_RegisterArchiveType_MPQ"));
    EXPECT_EQ(host.console_text().find("Engine doesn't support"), std::string::npos);
}

TEST(Registration, RefusalByTheHost) {
    const std::string message = "mpq: Engine doesn't support filesystem plugins\n";
    struct Case {
        const char *refused;
        int64_t result;
        int64_t init;
        size_t attempts; // Plug_ExportNative calls made
    } cases[] = {
        {"FS_RegisterArchiveType_mpq", 0, 0, 2},
        {"FS_RegisterArchiveType_MPQ", 0, 0, 3},
        // Only the low 32 bits of the answer count.
        {"FS_RegisterArchiveType_mpq", 0x100000000ll, 0, 2},
        {"FS_RegisterArchiveType_MPQ", (int64_t)0xFFFFFFFF00000000ull, 0, 3},
        // The answer for "UnsafeClose" does not matter.
        {"UnsafeClose", 0, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.refused) + " " + std::to_string(c.result));
        test_host::Host host;
        host.set_export_native_result(c.refused, c.result);
        EXPECT_EQ(host.init(), c.init);
        EXPECT_EQ(host.calls_named("Plug_ExportNative").size(), c.attempts);
        std::string console = host.console_text();
        if (c.init == 0) {
            EXPECT_EQ(console, message);
        } else {
            EXPECT_EQ(console.find(message), std::string::npos);
        }
    }
}

// A second initialisation registers again but leaves the table as it is:
// a mark put into the table survives it.
TEST(Registration, SecondInitRegistersAgainWithoutRebuildingTheTable) {
    test_host::Host host;
    ASSERT_EQ(host.init(), 1);
    auto *table = host.internal_as<decltype(&crypt_table[0])>("crypt_table");
    auto *initialized =
        host.internal_as<decltype(&crypt_table_initialized)>("crypt_table_initialized");
    ASSERT_NE(table, nullptr);
    ASSERT_NE(initialized, nullptr);
    EXPECT_EQ(*initialized, 1);
    for (int i = 0; i < 1280; i++)
        ASSERT_EQ(table[i], mpqf::crypt_table()[i]) << i;

    const uint32_t original = table[1279];
    table[1279] = original ^ 0xA5A5A5A5;
    host.clear_calls();
    std::array<int64_t, 12> args{};
    args[0] = host.handle_of("Plug_GetEngineFunction");
    EXPECT_EQ(host.vm_main(0, args), 1);
    EXPECT_EQ(host.calls_named("Plug_ExportNative"),
              (std::vector<std::string>{"UnsafeClose", "FS_RegisterArchiveType_mpq",
                                        "FS_RegisterArchiveType_MPQ"}));
    EXPECT_EQ(table[1279], original ^ 0xA5A5A5A5);
    table[1279] = original;

    // The opener registered the second time still opens archives.
    TestStream s(open_support::lay_out(small_layout()).bytes);
    test_host::HostArchive *a = host.opener()(s.stream(), "again.mpq", nullptr);
    ASSERT_NE(a, nullptr);
    test_host::HostLocation loc;
    EXPECT_EQ(a->funcs.FindFile(a, &loc, "abc", nullptr), 1);
    a->funcs.ClosePath(a);
}

// ---------------------------------------------------------------- opening

TEST_F(Archive, OperationsTable) {
    TestStream s(open_support::lay_out(small_layout()).bytes);
    test_host::HostArchive *a = open(s);
    ASSERT_NE(a, nullptr);
    const test_host::HostArchiveFuncs &f = a->funcs;
    EXPECT_EQ(f.version, 2);
    EXPECT_NE(f.ClosePath, nullptr);
    EXPECT_EQ(f.unused16, nullptr);
    EXPECT_NE(f.BuildHash, nullptr);
    EXPECT_NE(f.FindFile, nullptr);
    EXPECT_NE(f.ReadFile, nullptr);
    EXPECT_NE(f.EnumerateFiles, nullptr);
    EXPECT_NE(f.GeneratePureCRC, nullptr);
    EXPECT_NE(f.OpenVFS, nullptr);
    EXPECT_NE(f.PollChanges, nullptr);
    EXPECT_EQ(f.unused80, nullptr);
    EXPECT_EQ(f.unused88, nullptr);
    EXPECT_EQ(f.unused96, nullptr);
    size_t ops = s.log.size();
    EXPECT_EQ(f.GeneratePureCRC(a, 12345, 1), 0);
    EXPECT_EQ(f.PollChanges(a), 0);
    EXPECT_EQ(s.log.size(), ops); // neither touches the stream
    f.ClosePath(a);
    EXPECT_EQ(s.closes, 1);
}

TEST_F(Archive, NotAnArchiveIsRefusedSilently) {
    std::vector<uint8_t> good = open_support::lay_out(small_layout()).bytes;
    std::vector<uint8_t> wrong_magic = good;
    wrong_magic[3] = 0x1B;
    std::vector<uint8_t> short31(good.begin(), good.begin() + 31);
    std::vector<uint8_t> lower_magic = good;
    lower_magic[0] = 'm';
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *prefix;
    } cases[] = {
        {"prefix", good, "maps/"},          {"one-character prefix", good, "x"},
        {"31 bytes", short31, nullptr},     {"empty stream", {}, nullptr},
        {"MPQ\\x1B", wrong_magic, nullptr}, {"mPQ\\x1A", lower_magic, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.clear_calls();
        TestStream s(c.bytes);
        EXPECT_EQ(open(s, "test.mpq", c.prefix), nullptr);
        EXPECT_EQ(s.closes, 0);
        EXPECT_TRUE(host.console().empty());
        EXPECT_TRUE(host.errors().empty());
        if (c.prefix) {
            EXPECT_EQ(s.bytes_read, 0u); // refused before reading
        }
    }
    // An empty prefix is no prefix.
    TestStream s(good);
    test_host::HostArchive *a = open(s, "test.mpq", "");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(find(a, "abc"), 1u);
    a->funcs.ClosePath(a);
}

// Version 0 reads no extension: the 16 bytes after the header are file
// data here, all 0xFF, which as high position words would put both tables
// far past the end.
TEST_F(Archive, VersionZeroReadsNoExtension) {
    open_support::Layout l;
    l.hash.resize(2);
    open_support::place(l.hash, "ff", l.add_file(std::vector<uint8_t>(16, 0xFF)));
    TestStream s(open_support::lay_out(l).bytes);
    test_host::HostArchive *a = open(s);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(host.console().empty());
    ASSERT_GE(s.log.size(), 2u);
    EXPECT_EQ(s.log[0].kind, 's');
    EXPECT_EQ(s.log[0].pos, 0u);
    EXPECT_EQ(s.log[1].kind, 'r');
    EXPECT_EQ(s.log[1].count, 32);
    for (size_t i = 2; i < s.log.size(); i++)
        EXPECT_FALSE(s.log[i].kind == 'r' && s.log[i].pos == 32 && s.log[i].count == 16);
    test_host::HostLocation loc;
    ASSERT_EQ(find(a, "FF", &loc), 1u);
    EXPECT_EQ(loc.len, 16u);
    a->funcs.ClosePath(a);
}

// Any nonzero version reads 16 bytes straight after the header: the tables
// here lie above 4 GiB by the two high position words, the first 8 bytes
// say there is no table of high block positions, and the 4 bytes read after
// the extension are filled with junk.
TEST_F(Archive, NonzeroVersionsLocateTablesWithTheHighWords) {
    for (uint16_t version : {1, 2, 0x8000, 0xFFFF}) {
        SCOPED_TRACE(version);
        host.clear_calls();
        open_support::Layout l = small_layout(version);
        open_support::Built b = open_support::lay_out(l);
        std::vector<uint8_t> low(b.bytes.begin(), b.bytes.begin() + b.hash_pos);
        std::vector<uint8_t> hash(b.bytes.begin() + b.hash_pos, b.bytes.begin() + b.block_pos);
        std::vector<uint8_t> block(b.bytes.begin() + b.block_pos, b.bytes.end());
        for (int i = 44; i < 48; i++)
            low[i] = 0xEE;
        put16(low, 40, 1); // hash table at 1 << 32 + low part
        put16(low, 42, 2); // block table at 2 << 32 + low part
        TestStream s(low);
        uint64_t hash_at = (1ull << 32) + b.hash_pos, block_at = (2ull << 32) + b.block_pos;
        s.regions[hash_at] = hash;
        s.regions[block_at] = block;
        s.length = block_at + block.size();
        test_host::HostArchive *a = open(s);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(host.console().empty());

        // seek 0, header, then the extension with no seek between.
        ASSERT_GE(s.log.size(), 3u);
        EXPECT_EQ(s.log[1].kind, 'r');
        EXPECT_EQ(s.log[1].count, 32);
        EXPECT_EQ(s.log[2].kind, 'r');
        EXPECT_EQ(s.log[2].pos, 32u);
        EXPECT_EQ(s.log[2].count, 16);
        bool hash_read = false, block_read = false;
        for (const auto &op : s.log) {
            hash_read |= op.kind == 'r' && op.pos == hash_at && op.got == 64;
            block_read |= op.kind == 'r' && op.pos == block_at && op.got == 16;
        }
        EXPECT_TRUE(hash_read);
        EXPECT_TRUE(block_read);
        test_host::HostLocation loc;
        ASSERT_EQ(find(a, "abc", &loc), 1u);
        EXPECT_EQ(loc.len, 5u);
        test_host::ReadResult r = test_host::read_by_stream(a, "abc");
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "hello");
        a->funcs.ClosePath(a);
        EXPECT_EQ(s.closes, 1);
    }
}

// A host may deliver less than asked before the end of its stream: the
// header, the extension and the tables are asked for again until they are
// whole.
TEST_F(Archive, HostDeliveringLittleAtATimeIsAskedAgain) {
    for (uint16_t version : {0, 1}) {
        SCOPED_TRACE(version);
        host.clear_calls();
        TestStream s(open_support::lay_out(small_layout(version)).bytes);
        s.max_read = 3;
        test_host::HostArchive *a = open(s);
        ASSERT_NE(a, nullptr);
        s.max_read = 1;
        test_host::ReadResult r = test_host::read_by_stream(a, "abc");
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "hello");
        EXPECT_EQ(host.console_text(), "");
        a->funcs.ClosePath(a);
    }
}

// The table of high block-position words is located by the 8 bytes at 32,
// which belong to a header of 44 bytes or more. A header that says it is 32
// bytes long, whatever its version, has other data there: they are not
// taken for the table's position, wherever they would point.
TEST_F(Archive, HighWordTableOnlyInAHeaderThatHoldsIt) {
    open_support::Built built = open_support::lay_out(small_layout(1));
    struct Case {
        const char *what;
        uint32_t header_size;
        uint64_t at_32;
        bool opens;
    } cases[] = {
        {"other data pointing inside the archive", 32, 2, true},
        {"other data pointing past the archive", 32, 0x123456789ull, true},
        {"a header of 44 bytes with a table past the archive", 44, 0x123456789ull, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.clear_calls();
        std::vector<uint8_t> bytes = built.bytes;
        put32(bytes, 4, c.header_size);
        put32(bytes, 32, uint32_t(c.at_32));
        put32(bytes, 36, uint32_t(c.at_32 >> 32));
        TestStream s(bytes);
        test_host::HostArchive *a = open(s);
        ASSERT_EQ(a != nullptr, c.opens);
        if (!a) {
            EXPECT_EQ(host.console_text(), "\"test.mpq\" appears truncated\n");
            continue;
        }
        test_host::ReadResult r = test_host::read_by_stream(a, "abc");
        EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "hello");
        EXPECT_EQ(host.console_text(), "");
        a->funcs.ClosePath(a);
    }
}

// The farther table may end exactly at the end of the stream; one byte
// less and the archive appears truncated, under the name the host gave.
TEST_F(Archive, TruncationBoundary) {
    for (bool hash_last : {false, true}) {
        SCOPED_TRACE(hash_last ? "hash table last" : "block table last");
        std::vector<open_support::HashEnt> hash(3);
        open_support::place(hash, "abc", 0);
        std::vector<open_support::BlockEnt> block = {{32, 5, 5, open_support::F_EXISTS},
                                                     {32, 5, 5, open_support::F_EXISTS}};
        std::vector<uint8_t> h = open_support::hash_bytes(hash),
                             bl = open_support::block_bytes(block);
        uint32_t first = 40, second = first + (uint32_t)(hash_last ? bl.size() : h.size());
        std::vector<uint8_t> bytes = open_support::header(0, 3, hash_last ? second : first,
                                                          hash_last ? first : second, 3, 2);
        for (char c : std::string("hello\0\0\0", 8))
            bytes.push_back((uint8_t)c);
        const auto &a1 = hash_last ? bl : h;
        const auto &a2 = hash_last ? h : bl;
        bytes.insert(bytes.end(), a1.begin(), a1.end());
        bytes.insert(bytes.end(), a2.begin(), a2.end());

        host.clear_calls();
        TestStream exact(bytes);
        test_host::HostArchive *a = open(exact);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(host.console().empty());
        EXPECT_EQ(find(a, "abc"), 1u);
        a->funcs.ClosePath(a);

        host.clear_calls();
        TestStream shorter(bytes);
        shorter.length = bytes.size() - 1;
        EXPECT_EQ(open(shorter, "maps/My Archive.mpq"), nullptr);
        EXPECT_EQ(host.console_text(), "\"maps/My Archive.mpq\" appears truncated\n");
        EXPECT_EQ(shorter.closes, 0);
        EXPECT_TRUE(host.errors().empty());
    }
}

// Positions with high words are compared in 64 bits: a table just above
// 4 GiB in a stream one byte too short is truncated, not wrapped around.
TEST_F(Archive, TruncationWithHighWords) {
    open_support::Built b = open_support::lay_out(small_layout(1));
    std::vector<uint8_t> low(b.bytes.begin(), b.bytes.begin() + b.hash_pos);
    std::vector<uint8_t> hash(b.bytes.begin() + b.hash_pos, b.bytes.begin() + b.block_pos);
    put16(low, 40, 1);
    TestStream s(low);
    uint64_t hash_at = (1ull << 32) + b.hash_pos;
    s.regions[hash_at] = hash;
    s.regions[b.block_pos] =
        std::vector<uint8_t>(b.bytes.begin() + b.block_pos, b.bytes.end()); // block table low
    s.length = hash_at + hash.size() - 1;
    EXPECT_EQ(open(s, "big.mpq"), nullptr);
    EXPECT_EQ(host.console_text(), "\"big.mpq\" appears truncated\n");
    EXPECT_EQ(s.closes, 0);

    host.clear_calls();
    s.length = hash_at + hash.size();
    test_host::HostArchive *a = open(s, "big.mpq");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(find(a, "abc"), 1u);
    a->funcs.ClosePath(a);
}

TEST_F(Archive, EmptyTables) {
    struct Case {
        uint32_t hash_count, block_count;
    } cases[] = {{0, 0}, {0, 1}, {4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hash_count) + " " + std::to_string(c.block_count));
        std::vector<open_support::HashEnt> hash(c.hash_count);
        // With no block table even a matching hash entry names nothing.
        if (c.hash_count) open_support::place(hash, "abc", 0);
        std::vector<open_support::BlockEnt> block(
            c.block_count, open_support::BlockEnt{32, 0, 0, open_support::F_EXISTS});
        std::vector<uint8_t> h = open_support::hash_bytes(hash),
                             bl = open_support::block_bytes(block);
        std::vector<uint8_t> bytes =
            open_support::header(0, 3, 32, (uint32_t)(32 + h.size()), c.hash_count, c.block_count);
        bytes.insert(bytes.end(), h.begin(), h.end());
        bytes.insert(bytes.end(), bl.begin(), bl.end());
        host.clear_calls();
        TestStream s(bytes);
        test_host::HostArchive *a = open(s);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(host.console().empty());
        EXPECT_TRUE(host.errors().empty());
        test_host::HostLocation loc;
        for (const char *name : {"abc", "(listfile)", ""})
            EXPECT_EQ(a->funcs.FindFile(a, &loc, name, nullptr), 0) << name;
        EXPECT_EQ(test_host::build_hash_names(a).size(), 0u);
        a->funcs.ClosePath(a);
        EXPECT_EQ(s.closes, 1);
    }
}

// A header with only its 32 bytes and both counts 0 is a whole archive.
TEST_F(Archive, HeaderOnlyArchive) {
    TestStream s(open_support::header(0, 3, 32, 32, 0, 0));
    test_host::HostArchive *a = open(s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(find(a, "abc"), 0u);
    a->funcs.ClosePath(a);
    EXPECT_EQ(s.closes, 1);
}

TEST_F(Archive, SectorShiftThatOverflowsIsRefused) {
    struct Case {
        uint16_t shift;
        bool opens;
    } cases[] = {{0, true}, {3, true}, {22, true}, {23, false}, {31, false}, {0xFFFF, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shift);
        open_support::Layout l = small_layout();
        l.shift = c.shift;
        host.clear_calls();
        TestStream s(open_support::lay_out(l).bytes);
        test_host::HostArchive *a = open(s);
        EXPECT_EQ(a != nullptr, c.opens);
        EXPECT_TRUE(host.console().empty());
        EXPECT_TRUE(host.errors().empty());
        if (a) a->funcs.ClosePath(a);
        EXPECT_EQ(s.closes, c.opens ? 1 : 0);
    }
}

// An encrypted stored file is encrypted sector by sector, piece i with the
// file key + i, so it reads back only with the right sector size.
TEST_F(Archive, SectorSizeFollowsTheShift) {
    for (uint16_t shift : {0, 1, 3}) {
        SCOPED_TRACE(shift);
        const uint32_t sector = 512u << shift;
        std::vector<uint8_t> plain(sector * 2 + 100);
        for (size_t i = 0; i < plain.size(); i++)
            plain[i] = (uint8_t)(i * 7 + i / 251);
        std::vector<uint8_t> enc = plain;
        const uint32_t key = mpqf::hash_string("secret.bin", 3);
        for (size_t at = 0, i = 0; at < enc.size(); at += sector, i++)
            mpqf::encrypt(enc.data() + at, std::min<size_t>(sector, enc.size() - at),
                          key + (uint32_t)i);
        open_support::Layout l;
        l.shift = shift;
        l.hash.resize(2);
        open_support::place(l.hash, "dir\\secret.bin",
                            l.add_file(enc, open_support::F_EXISTS | open_support::F_ENCRYPTED));
        TestStream s(open_support::lay_out(l).bytes);
        test_host::HostArchive *a = open(s);
        ASSERT_NE(a, nullptr);
        test_host::ReadResult r = test_host::read_by_stream(a, "dir/secret.bin");
        ASSERT_TRUE(r.found);
        EXPECT_TRUE(r.bytes == plain);
        a->funcs.ClosePath(a);
    }
}

// A small stream claiming a table of 2^27 entries or more cannot hold it:
// that is told like any other table past the end.
TEST_F(Archive, HugeTableCountsInASmallStreamAppearTruncated) {
    struct Case {
        uint32_t hash_count, block_count;
    } cases[] = {{1u << 27, 1}, {1, 0xFFFFFFFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hash_count) + " " + std::to_string(c.block_count));
        host.clear_calls();
        std::vector<uint8_t> bytes =
            open_support::header(0, 3, 32, 48, c.hash_count, c.block_count);
        bytes.resize(96);
        TestStream s(bytes);
        EXPECT_EQ(open(s, "maps/huge.mpq"), nullptr);
        EXPECT_EQ(host.console_text(), "\"maps/huge.mpq\" appears truncated\n");
        EXPECT_EQ(s.bytes_read, 32u);
        EXPECT_EQ(s.closes, 0);
        EXPECT_TRUE(host.errors().empty());
    }
}

// Tables of 2^27 entries or more would need a read of 2 GiB or more: an
// archive whose stream is long enough for them is refused, silently, before
// anything of them is allocated or read.
TEST_F(Archive, OversizedTablesAreRefused) {
    struct Case {
        uint32_t hash_count, block_count;
    } cases[] = {{1u << 27, 0}, {0, 1u << 27}, {0xFFFFFFFF, 1}, {1, 0xFFFFFFFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hash_count) + " " + std::to_string(c.block_count));
        host.clear_calls();
        TestStream s(open_support::header(0, 3, 32, 32, c.hash_count, c.block_count));
        s.length = 1ull << 40; // long enough for any table: zeros past the header
        EXPECT_EQ(open(s), nullptr);
        // Only the header was asked for.
        EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(), [](auto &o) { return o.kind == 'r'; }),
                  1);
        EXPECT_EQ(s.bytes_read, 32u);
        EXPECT_EQ(s.closes, 0);
        EXPECT_TRUE(host.console().empty());
        EXPECT_TRUE(host.errors().empty());
    }
}

// A stream that delivers less than the extension or a table refuses the
// archive; the stream stays the caller's. A header that cannot be read is
// no archive of this kind, refused silently; a table that cannot be read
// is a truncated archive, and says so.
TEST_F(Archive, ShortReadsRefuseTheArchive) {
    open_support::Built v0 = open_support::lay_out(small_layout(0));
    open_support::Built v1 = open_support::lay_out(small_layout(1));
    const std::string TRUNCATED = "\"test.mpq\" appears truncated\n";
    struct Case {
        const char *what;
        const open_support::Built *built;
        uint64_t cut_at, cut_end;
        bool fails;
        std::string message;
    } cases[] = {
        // Only the read named is cut: everything else would read whole.
        {"header stops", &v0, 20, 32, false, ""},
        {"header fails", &v0, 20, 32, true, ""},
        {"extension stops", &v1, 40, 48, false, ""},
        {"extension fails", &v1, 40, 48, true, ""},
        {"extension gets nothing", &v1, 32, 48, false, ""},
        {"hash table stops", &v0, v0.hash_pos + 63, v0.block_pos, false, TRUNCATED},
        {"hash table fails", &v0, v0.hash_pos + 1, v0.block_pos, true, TRUNCATED},
        {"block table stops", &v0, v0.block_pos + 8, UINT64_MAX, false, TRUNCATED},
        {"block table gets nothing", &v0, v0.block_pos, UINT64_MAX, false, TRUNCATED},
        {"block table fails", &v0, v0.block_pos, UINT64_MAX, true, TRUNCATED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host.clear_calls();
        TestStream s(c.built->bytes);
        s.cut_at = c.cut_at;
        s.cut_end = c.cut_end;
        s.cut = c.fails ? TestStream::Cut::Fail : TestStream::Cut::Short;
        EXPECT_EQ(open(s), nullptr);
        EXPECT_EQ(s.closes, 0);
        EXPECT_TRUE(host.errors().empty());
        EXPECT_EQ(host.console_text(), c.message);
    }
    // Uncut, both open.
    for (const open_support::Built *b : {&v0, &v1}) {
        TestStream s(b->bytes);
        test_host::HostArchive *a = open(s);
        ASSERT_NE(a, nullptr);
        a->funcs.ClosePath(a);
    }
}

// ---------------------------------------------------------------- assertion

TEST(ArchiveDeathTest, LookupOfNullNameWithoutHandle) {
    std::vector<uint8_t> bytes = open_support::lay_out(small_layout()).bytes;
    EXPECT_DEATH(
        {
            test_host::Host host;
            test_host::HostArchive *a = host.open(bytes);
            test_host::HostLocation loc;
            if (a) a->funcs.FindFile(a, &loc, nullptr, nullptr);
        },
        "mpq/fs_mpq:162: mpq_hash_cstring: Assertion `string' failed\\.");
}

} // namespace
