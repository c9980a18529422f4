// The extended reading's opening, through the loaded plugin and the test
// host: archives behind other data (a prefix on a 512-byte boundary, a
// user-data header, a Warcraft III map block) and the table tricks of
// protected archives; and the plain reading, which refuses all of them as
// it always has. The archives come from the test archive builder, their
// headers and tables then edited the way the tricks do it.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Built once and returned by reference, so the bytes packed into an archive and the bytes a read
// is compared with are the same object. The last argument differs from content_b's.
const Bytes &content_a() {
    static const Bytes b = read_support::text_bytes(9000, 1);
    return b;
}
const Bytes &content_b() {
    static const Bytes b = read_support::random_bytes(5000, 2);
    return b;
}

// Two files: "a" packed with zlib in sectors, "b" encrypted with the
// adjusted key (which takes the position counted from the archive header).
mpqb::Archive two_files(uint16_t version = 0) {
    // The archive always starts at byte 0 of the result, and the tests index header fields from
    // there. Version 0 has the 32-byte header; version 1 adds an extension with the high parts of
    // the table positions.
    mpqb::ArchiveSpec spec;
    spec.format_version = version;
    spec.files.push_back(read_support::file("a", content_a()));
    spec.files.push_back(read_support::file("dir\\b", content_b(), mpqb::Storage::Sectored,
                                            mpqb::Packing::DclMethod,
                                            read_support::Key::NameAdjusted));
    return mpqb::build(spec);
}

// Copies with memcpy because the position need not be aligned. The value is taken in the host's
// byte order, as in set32, so the format's little-endian fields come out right on a little-endian
// machine. The caller must leave four bytes after `at`.
uint32_t get32(const Bytes &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
void set32(Bytes &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

// Builds a 16-byte user-data header with no check of its values, so that invalid ones can be made
// too. header_offset counts from the start of this header, not of the file: placed at 0x200 with
// offset 0x210 it points to 0x410.
Bytes user_data(uint32_t data_size, uint32_t header_offset, uint32_t own_size) {
    Bytes u(16, 0);
    memcpy(u.data(), "MPQ\x1B", 4);
    set32(u, 4, data_size);
    set32(u, 8, header_offset);
    set32(u, 12, own_size);
    return u;
}

// `lead` followed by zeros up to `at`, then the archive.
Bytes placed(const Bytes &archive, size_t at, const Bytes &lead = {}) {
    // This check records a failure but does not stop the function, which is why the copy below is
    // still clamped to `at`.
    EXPECT_LE(lead.size(), at);
    Bytes out(at + archive.size(), 0);
    if (!lead.empty()) memcpy(out.data(), lead.data(), std::min(lead.size(), at));
    memcpy(out.data() + at, archive.data(), archive.size());
    return out;
}

// One opening of the bytes in a host of its own. The variables are set before init, and the calls
// recorded so far are dropped before open, so what a test then sees in the host comes from the
// opening. A refused archive leaves `a` null.
struct Reading {
    test_host::Host host;
    test_host::HostArchive *a = nullptr;
    Reading(const Bytes &bytes, bool extended, float developer = 0.0f) {
        host.set_extended(extended ? 1.0f : 0.0f);
        host.set_developer(developer);
        host.init();
        host.clear_calls();
        a = host.open(bytes, "t.mpq");
    }
    // Runs before the members are destroyed, so the host still exists while the archive is closed.
    ~Reading() {
        if (a) a->funcs.ClosePath(a);
    }
    // Call only once `a` is known to be non-null. The two files go through different read paths,
    // and "dir\\b" also proves that positions are counted from the right header: a wrong position
    // gives another key and so other bytes.
    bool reads_both() {
        test_host::ReadResult ra = test_host::read_by_stream(a, "a"),
                              rb = test_host::read_by_readfile(a, "dir\\b");
        return ra.found && ra.bytes == content_a() && rb.found && rb.bytes == content_b();
    }
};

TEST(ExtendedOpening, TheHostVariableIsReadOncePerOpening) {
    Bytes archive = two_files().bytes;
    for (bool extended : {false, true}) {
        Reading r(archive, extended);
        ASSERT_NE(r.a, nullptr);
        // Comparing with a list of one element checks the variable's name and the number of reads
        // together.
        EXPECT_EQ(r.host.calls_named("Cvar_GetFloat"), std::vector<std::string>{"mpq_extended"});
        EXPECT_EQ(r.host.console_text(), "");
        EXPECT_TRUE(r.reads_both());
    }
}

TEST(ExtendedOpening, FindsTheArchiveAtEach512ByteBoundary) {
    const Bytes archive = two_files().bytes;
    struct Case {
        size_t at;
        bool found;
    };
    // 0x1FF and 0x201 miss the boundary at 0x200 by one byte on either side; 0x100 and 0x210 are
    // rounder numbers that are no multiple of 512 either.
    for (Case c : {Case{0x200, true}, Case{0x1000, true}, Case{0x10000, true}, Case{0x100, false},
                   Case{0x1FF, false}, Case{0x201, false}, Case{0x210, false}}) {
        SCOPED_TRACE(c.at);
        Bytes bytes = placed(archive, c.at);
        Reading ext(bytes, true);
        EXPECT_EQ(ext.a != nullptr, c.found);
        if (ext.a) {
            EXPECT_TRUE(ext.reads_both());
        }
        EXPECT_EQ(ext.host.console_text(), "");
        // The plain reading looks at position 0 only, and says nothing.
        Reading plain(bytes, false);
        EXPECT_EQ(plain.a, nullptr);
        EXPECT_EQ(plain.host.console_text(), "");
    }
}

// The version 1 header gives its table positions in two parts, and both must be taken from the
// header at 0x400, not from the start of the file.
TEST(ExtendedOpening, FindsTheArchiveOfAVersion1HeaderBehindAPrefix) {
    Reading r(placed(two_files(1).bytes, 0x400), true);
    ASSERT_NE(r.a, nullptr);
    EXPECT_TRUE(r.reads_both());
}

TEST(ExtendedOpening, FollowsAUserDataHeaderOnce) {
    const Bytes archive = two_files().bytes;
    struct Case {
        const char *what;
        Bytes bytes;
        bool found;
    };
    // The first header leads to 0x210, where the second one lies. The search then steps on to
    // 0x410 and 0x610 and so misses the archive at 0x510, which is off the file's own 512-byte
    // grid as well.
    Bytes chain = placed(archive, 0x510, user_data(0x100, 0x210, 16));
    Bytes second = user_data(0x100, 0x300, 16); // at 0x210, pointing to 0x510: not followed
    memcpy(chain.data() + 0x210, second.data(), second.size());
    // For an invalid header the archive sits at 0x210 to show that the target is not used, and at
    // 0x200 to show that the ordinary search still runs. In the 0x1F0 case the archive at 0x400
    // lies on the file's grid, but the steps now start at 0x210 and go to 0x410, past it.
    const Case cases[] = {
        {"header off the grid", placed(archive, 0x210, user_data(0x100, 0x210, 16)), true},
        {"header 16 bytes on", placed(archive, 0x10, user_data(0x10, 0x10, 16)), true},
        // From the header it names, the search goes on in 512-byte steps.
        {"header 512 past the target", placed(archive, 0x410, user_data(0x100, 0x210, 16)), true},
        {"header 0x1F0 past the target", placed(archive, 0x400, user_data(0x100, 0x210, 16)),
         false},
        {"a second user-data header", chain, false},
        {"own size above the data size", placed(archive, 0x210, user_data(0x10, 0x210, 0x20)),
         false},
        {"data size above the offset", placed(archive, 0x210, user_data(0x300, 0x210, 16)), false},
        {"an invalid one is passed by", placed(archive, 0x200, user_data(0x300, 0x210, 16)), true},
        {"target past the end", placed(archive, 0x200, user_data(0x100, 0x7FFFFFF0, 16)), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reading ext(c.bytes, true);
        EXPECT_EQ(ext.a != nullptr, c.found);
        if (ext.a) {
            EXPECT_TRUE(ext.reads_both());
        }
        Reading plain(c.bytes, false);
        EXPECT_EQ(plain.a, nullptr);
    }
}

// Three openings: the map block alone, the block with a user-data header behind it, and the same
// bytes with the zero word changed. Only the last may follow the header.
TEST(ExtendedOpening, AWarcraftMapBlockWithAZeroWordTakesNoUserDataHeader) {
    const Bytes archive = two_files().bytes;
    Bytes map_block(16, 0);
    memcpy(map_block.data(), "HM3W", 4);
    Bytes lead = map_block;
    Bytes ud = user_data(0x100, 0x210, 16);
    // The lead now ends at 0x210. The archive at 0x410 is off the 512-byte grid, so it can be
    // reached only through the user-data header at 0x200.
    lead.resize(0x200 + ud.size(), 0);
    memcpy(lead.data() + 0x200, ud.data(), ud.size());
    {
        Reading r(placed(archive, 0x200, map_block), true);
        ASSERT_NE(r.a, nullptr);
        EXPECT_TRUE(r.reads_both());
    }
    {
        // The user-data header at 0x200 points to 0x410: not followed.
        Reading r(placed(archive, 0x410, lead), true);
        EXPECT_EQ(r.a, nullptr);
    }
    {
        set32(lead, 4, 1); // a nonzero word: an ordinary file
        Reading r(placed(archive, 0x410, lead), true);
        ASSERT_NE(r.a, nullptr);
        EXPECT_TRUE(r.reads_both());
    }
}

TEST(ExtendedOpening, AMapBlockMakesTheHeaderBeReadInThe32ByteLayout) {
    // A version 1 header whose extension holds junk high words: read as it
    // says, its tables lie past the stream; after "HM3W" and a zero word the
    // extension is not read.
    Bytes archive = two_files(1).bytes;
    // Bytes 40 and 42 are the low bytes of the 16-bit high words of the hash and block table
    // positions. 0x77 there adds 0x77 times 4 GB to the hash table's position.
    archive[40] = 0x77;
    archive[42] = 0x55;
    Bytes map_block(8, 0);
    memcpy(map_block.data(), "HM3W", 4);
    Bytes junk = placed(archive, 0x200);
    // Despite the variable's name this is the extended reading; what is plain is the prefix, zeros
    // without a map block.
    Reading plain_junk(junk, true);
    EXPECT_EQ(plain_junk.a, nullptr);
    Reading r(placed(archive, 0x200, map_block), true);
    ASSERT_NE(r.a, nullptr);
    EXPECT_TRUE(r.reads_both());
}

TEST(ExtendedOpening, AHeaderWithASizeFieldBelow32IsNoHeader) {
    const Bytes archive = two_files().bytes;
    // The first 32 bytes of a real header, signature included, with only the size field at 4 made
    // too small. The search must pass it by at position 0 and go on to the whole archive at 0x200.
    Bytes fake = archive;
    fake.resize(32);
    set32(fake, 4, 0x10);
    Reading r(placed(archive, 0x200, fake), true);
    ASSERT_NE(r.a, nullptr);
    EXPECT_TRUE(r.reads_both());
}

// ---------------------------------------------------------------- protected tables

// The hash table's entries, decrypted, edited and encrypted again.
void edit_hash_table(Bytes &b, const std::function<void(uint8_t *entries, uint32_t n)> &edit) {
    // The position is used as an index into `b`, so the archive must start at byte 0. The count is
    // masked to its low 28 bits, so junk above them does not spoil the size.
    const uint32_t pos = get32(b, 16), n = get32(b, 24) & 0x0FFFFFFF;
    const uint32_t key = mpqb::hash_string("(hash table)", 3);
    // The whole table is decrypted and encrypted as one run, since each word's cipher state
    // depends on the plain words before it: changing one entry changes the encrypted bytes of the
    // later ones.
    mpqb::decrypt(b.data() + pos, 16 * (size_t)n, key);
    edit(b.data() + pos, n);
    mpqb::encrypt(b.data() + pos, 16 * (size_t)n, key);
}

TEST(ProtectedArchive, JunkInTheHighBitsOfTheTableCountsIsIgnored) {
    struct Case {
        size_t field;
        uint32_t junk;
        const char *message;
    };
    // Two files and the list file, in 8 hash entries.
    const Case cases[] = {
        {24, 0x10000000, "hash table size 0x10000008 read as 0x8"},
        {24, 0xF0000000, "hash table size 0xf0000008 read as 0x8"},
        {28, 0x10000000, "block table size 0x10000003 read as 0x3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Bytes bytes = two_files().bytes;
        // The expected messages spell out these counts, so a change in the builder shows here
        // first. Taken as it stands, 0x10000008 entries of 16 bytes would need 0x100000080 bytes,
        // which is why the plain reading finds the archive truncated.
        ASSERT_EQ(get32(bytes, 24), 8u);
        ASSERT_EQ(get32(bytes, 28), 3u);
        set32(bytes, c.field, get32(bytes, c.field) | c.junk);
        Reading ext(bytes, true, 1.0f);
        ASSERT_NE(ext.a, nullptr);
        EXPECT_TRUE(ext.reads_both());
        EXPECT_NE(ext.host.console_text().find(std::string("mpq: \"t.mpq\" is protected: ") +
                                               c.message + "\n"),
                  std::string::npos)
            << ext.host.console_text();
        Reading plain(bytes, false, 1.0f);
        EXPECT_EQ(plain.a, nullptr);
        EXPECT_EQ(plain.host.console_text(), "\"t.mpq\" appears truncated\n");
    }
}

TEST(ProtectedArchive, TheHashCountOfTheRealMapsMasksTheProbeToo) {
    // 0x10000400: the table holds 0x400 entries, and a name's slot is taken
    // under the mask 0x3FF, not 0x100003FF.
    mpqb::ArchiveSpec spec;
    // The builder lays the names out for 0x400 slots, so setting the high bit below changes the
    // stated count but not where any entry lies.
    spec.hash_table_size = 0x400;
    spec.files.push_back(read_support::file("a", content_a()));
    spec.files.push_back(read_support::file("dir\\b", content_b(), mpqb::Storage::Sectored,
                                            mpqb::Packing::DclMethod,
                                            read_support::Key::NameAdjusted));
    Bytes bytes = mpqb::build(spec).bytes;
    set32(bytes, 24, 0x10000400);
    Reading ext(bytes, true);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    // The names come back with '/' for '\\'.
    EXPECT_EQ(test_host::build_hash_names(ext.a), (std::vector<std::string>{"a", "dir/b"}));
    EXPECT_EQ(ext.host.console_text(), ""); // developer messages only
    Reading plain(bytes, false);
    EXPECT_EQ(plain.a, nullptr);
}

TEST(ProtectedArchive, JunkInTheHighBitsOfABlockIndexIsIgnored) {
    Bytes bytes = two_files().bytes;
    // Types 1 and 2 are the two check hashes, stored at bytes 0 and 4 of an entry; the block index
    // is at byte 12.
    const uint32_t a1 = mpqb::hash_string("a", 1), a2 = mpqb::hash_string("a", 2);
    int marked = 0;
    edit_hash_table(bytes, [&](uint8_t *e, uint32_t n) {
        for (uint32_t i = 0; i < n; i++, e += 16)
            if (get32(Bytes(e, e + 16), 0) == a1 && get32(Bytes(e, e + 16), 4) == a2) {
                uint32_t index;
                memcpy(&index, e + 12, 4);
                index |= 0x80000000;
                memcpy(e + 12, &index, 4);
                marked++;
            }
    });
    // Without exactly one marked entry the test would prove nothing about the index.
    ASSERT_EQ(marked, 1);
    Reading ext(bytes, true, 1.0f);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    // The message is matched only up to the first digit, which the bit 0x80000000 makes an 8
    // whatever the real index is.
    EXPECT_NE(ext.host.console_text().find("mpq: \"t.mpq\" is protected: block index 0x8"),
              std::string::npos)
        << ext.host.console_text();
    Reading plain(bytes, false);
    // The counts are intact, so the plain reading does open the archive. Only the lookup of "a"
    // fails, because its index lies far past the three block entries.
    ASSERT_NE(plain.a, nullptr);
    EXPECT_FALSE(test_host::read_by_stream(plain.a, "a").found);
}

TEST(ProtectedArchive, ABlockTableCutByTheEndKeepsTheEntriesItHolds) {
    mpqb::Archive built = two_files();
    Bytes bytes = built.bytes;
    ASSERT_EQ(built.block_table_pos + 16 * built.block_table_size, bytes.size())
        << "the block table is not the archive's last part";
    // Six entries are now claimed, 96 bytes, where the file ends after 48. The cipher runs
    // forward, so the three entries present decrypt the same whatever count is given.
    set32(bytes, 28, get32(bytes, 28) + 3);
    Reading ext(bytes, true, 1.0f);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    EXPECT_NE(ext.host.console_text().find("block table cut short, size 0x6 read as 0x3"),
              std::string::npos)
        << ext.host.console_text();
    Reading plain(bytes, false);
    EXPECT_EQ(plain.a, nullptr);
    EXPECT_EQ(plain.host.console_text(), "\"t.mpq\" appears truncated\n");
}

TEST(ProtectedArchive, AHashTableRunningPastTheEndIsStillRefused) {
    Bytes bytes = two_files().bytes;
    // 0x08000400 lies within the low 28 bits, so masking leaves it as it is and the table would
    // need 0x80004000 bytes. A hash table cannot be cut like a block table, since the slot of each
    // name depends on the count.
    set32(bytes, 24, 0x08000400);
    Reading ext(bytes, true);
    EXPECT_EQ(ext.a, nullptr);
    EXPECT_EQ(ext.host.console_text(), "\"t.mpq\" appears truncated\n");
}

} // namespace
