// SPDX-License-Identifier: Zlib
// The extended reading's opening, through the loaded plugin and the test
// host: archives behind other data (a prefix on a 512-byte boundary, a
// user-data header, a Warcraft III map block; the search's end at 128 MiB;
// positions of format 0 wrapping at 4 GiB) and the table tricks of
// protected archives; and the plain reading, which refuses them or reads
// them as it always has. The archives come from the test archive builder,
// their headers and tables then edited the way the tricks do it.
#include "tests/support/mpq_read_support.h"
#include "tests/support/ref_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
mpqf::Archive two_files(uint16_t version = 0) {
    mpqf::ArchiveSpec spec;
    spec.format_version = version;
    spec.files.push_back(read_support::file("a", content_a()));
    spec.files.push_back(read_support::file("dir\\b", content_b(), mpqf::Storage::Sectored,
                                            mpqf::Packing::DclMethod,
                                            read_support::Key::NameAdjusted));
    return mpqf::build(spec);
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
        EXPECT_EQ(r.host.calls_named("Cvar_GetFloat"),
                  (std::vector<std::string>{"mpq_extended", "mpq_unit_limit"}));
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
    const uint32_t end = (uint32_t)(0x200 + archive.size()); // of a file with the archive at 0x200
    struct Case {
        const char *what;
        Bytes bytes;
        bool found;
    };
    Bytes chain = placed(archive, 0x510, user_data(0x100, 0x210, 16));
    Bytes second = user_data(0x100, 0x300, 16); // at 0x210, pointing to 0x510: not followed
    memcpy(chain.data() + 0x210, second.data(), second.size());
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
        // A target needs room for a whole header: one in the last 32 bytes
        // is passed by like one past the end, one 32 bytes before the end is
        // followed (and leads past the archive at 0x200).
        {"target 31 bytes before the end", placed(archive, 0x200, user_data(0x100, end - 31, 16)),
         true},
        {"target 1 byte before the end", placed(archive, 0x200, user_data(0x100, end - 1, 16)),
         true},
        {"target 32 bytes before the end", placed(archive, 0x200, user_data(0x100, end - 32, 16)),
         false},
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

// The search ends at 128 MiB, and so it does at the target of a user-data
// header: an archive there is not found. The stream holds the user-data
// header at 0 and the archive at its target, and zeros between.
TEST(ExtendedOpening, AUserDataTargetPast128MiBIsNotSearched) {
    const Bytes archive = two_files().bytes;
    struct Case {
        uint32_t target;
        bool found;
    };
    for (Case c : {Case{0x7FFFE10, true}, Case{0x7FFFFE0, true}, Case{0x8000000, false},
                   Case{0x8000010, false}, Case{0x8000200, false}}) {
        SCOPED_TRACE(c.target);
        test_host::Host host;
        host.set_extended(1.0f);
        host.init();
        test_host::MemStream *s = host.new_stream(user_data(0x100, c.target, 16));
        s->regions[c.target] = archive;
        s->length = c.target + archive.size();
        test_host::HostArchive *a = host.open(s, "t.mpq");
        EXPECT_EQ(a != nullptr, c.found);
        if (!a) continue;
        test_host::ReadResult ra = test_host::read_by_stream(a, "a");
        EXPECT_TRUE(ra.found && ra.bytes == content_a());
        a->funcs.ClosePath(a);
    }
}

// Positions in a format-0 archive are 32-bit, counted from its header, and
// wrap at 4 GiB: behind 0x2000 bytes of other data, a stored position of
// 0xFFFFE100 is 0x100 in the file. Here the hash table and the stored bytes
// of "a" are moved into the prefix. With the extension (format 1) the same
// fields are 64-bit positions past the end of the file.
TEST(ExtendedOpening, Format0PositionsWrapAt4GiB) {
    for (uint16_t version : {0, 1}) {
        SCOPED_TRACE(version);
        const mpqf::Archive built = two_files(version);
        const size_t at = 0x2000, hash_to = 0x100, data_to = 0x400;
        Bytes bytes = placed(built.bytes, at);
        const size_t hash_bytes = 16 * (size_t)built.hash_table_size;
        ASSERT_LE(hash_to + hash_bytes, data_to);
        memcpy(bytes.data() + hash_to, built.bytes.data() + built.hash_table_pos, hash_bytes);
        memset(bytes.data() + at + built.hash_table_pos, 0xEE, hash_bytes);
        set32(bytes, at + 16, (uint32_t)(hash_to - at));

        const mpqf::BlockInfo *fa = built.find("a");
        ASSERT_NE(fa, nullptr);
        ASSERT_LE(data_to + fa->stored_size, at);
        memcpy(bytes.data() + data_to, built.bytes.data() + fa->pos, fa->stored_size);
        memset(bytes.data() + at + fa->pos, 0xEE, fa->stored_size);
        uint8_t *blocks = bytes.data() + at + built.block_table_pos;
        const uint32_t key = mpqf::hash_string("(block table)", 3);
        mpqf::decrypt(blocks, 16 * (size_t)built.block_table_size, key);
        uint32_t moved = (uint32_t)(data_to - at);
        memcpy(blocks + 16 * (size_t)fa->block_index, &moved, 4);
        mpqf::encrypt(blocks, 16 * (size_t)built.block_table_size, key);

        Reading ext(bytes, true);
        if (version == 0) {
            ASSERT_NE(ext.a, nullptr);
            EXPECT_TRUE(ext.reads_both());
        } else {
            EXPECT_EQ(ext.a, nullptr);
            EXPECT_EQ(ext.host.console_text(), "\"t.mpq\" appears truncated\n");
        }
    }
}

// ---------------------------------------------------------------- protected tables

// The hash table's entries, decrypted, edited and encrypted again.
void edit_hash_table(Bytes &b, const std::function<void(uint8_t *entries, uint32_t n)> &edit) {
    const uint32_t pos = get32(b, 16), n = get32(b, 24) & 0x0FFFFFFF;
    const uint32_t key = mpqf::hash_string("(hash table)", 3);
    mpqf::decrypt(b.data() + pos, 16 * (size_t)n, key);
    edit(b.data() + pos, n);
    mpqf::encrypt(b.data() + pos, 16 * (size_t)n, key);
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
        EXPECT_EQ(plain.host.console_text(),
                  "\"t.mpq\" appears truncated\n"
                  "mpq: \"t.mpq\" has protected tables; the extended reading opens it\n");
    }
}

TEST(ProtectedArchive, TheHashCountOfTheRealMapsMasksTheProbeToo) {
    // 0x10000400: the table holds 0x400 entries, and a name's slot is taken
    // under the mask 0x3FF, not 0x100003FF.
    mpqf::ArchiveSpec spec;
    spec.hash_table_size = 0x400;
    spec.files.push_back(read_support::file("a", content_a()));
    spec.files.push_back(read_support::file("dir\\b", content_b(), mpqf::Storage::Sectored,
                                            mpqf::Packing::DclMethod,
                                            read_support::Key::NameAdjusted));
    Bytes bytes = mpqf::build(spec).bytes;
    set32(bytes, 24, 0x10000400);
    Reading ext(bytes, true);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    EXPECT_EQ(test_host::build_hash_names(ext.a), (std::vector<std::string>{"a", "dir/b"}));
    EXPECT_EQ(ext.host.console_text(), ""); // developer messages only
    Reading plain(bytes, false);
    EXPECT_EQ(plain.a, nullptr);
}

TEST(ProtectedArchive, JunkInTheHighBitsOfABlockIndexIsIgnored) {
    Bytes bytes = two_files().bytes;
    const uint32_t a1 = mpqf::hash_string("a", 1), a2 = mpqf::hash_string("a", 2);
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
    ASSERT_EQ(marked, 1);
    Reading ext(bytes, true, 1.0f);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    EXPECT_NE(ext.host.console_text().find("mpq: \"t.mpq\" is protected: block index 0x8"),
              std::string::npos)
        << ext.host.console_text();
    Reading plain(bytes, false);
    ASSERT_NE(plain.a, nullptr);
    EXPECT_FALSE(test_host::read_by_stream(plain.a, "a").found);
}

// Only whole entries count: the table may also end in the middle of one,
// which is not taken.
TEST(ProtectedArchive, ABlockTableCutByTheEndKeepsTheEntriesItHolds) {
    mpqf::Archive built = two_files();
    ASSERT_EQ(built.block_table_pos + 16 * built.block_table_size, built.bytes.size())
        << "the block table is not the archive's last part";
    for (size_t tail : {0, 8, 15}) {
        SCOPED_TRACE(tail);
        Bytes bytes = built.bytes;
        bytes.resize(bytes.size() + tail, 0xA5);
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
}

// The sector shift is one byte in a 16-bit field: the extended reading
// takes the low byte, as the common tools do; the plain reading refuses a
// shift that large.
TEST(ProtectedArchive, TheHighByteOfTheSectorShiftIsNotPartOfIt) {
    mpqf::Archive built = two_files();
    Bytes bytes = built.bytes;
    uint16_t shift;
    memcpy(&shift, bytes.data() + 14, 2);
    ASSERT_EQ(shift, 3);
    shift |= 0x5A00;
    memcpy(bytes.data() + 14, &shift, 2);
    Reading ext(bytes, true);
    ASSERT_NE(ext.a, nullptr);
    EXPECT_TRUE(ext.reads_both());
    Reading plain(bytes, false);
    EXPECT_EQ(plain.a, nullptr);
}

// The live entries of the hash table of `n` entries, decrypted, with their
// names' hashes.
struct LiveEntry {
    uint32_t h[3];
    MPQHashEntry e;
};
std::vector<MPQHashEntry> hash_entries(const Bytes &b, uint32_t n) {
    std::vector<MPQHashEntry> t(n);
    memcpy(t.data(), b.data() + get32(b, 16), 16 * (size_t)n);
    mpqf::decrypt((uint8_t *)t.data(), 16 * (size_t)n, mpqf::hash_string("(hash table)", 3));
    return t;
}
std::vector<LiveEntry> live_entries(const Bytes &b, uint32_t n,
                                    const std::vector<std::string> &names) {
    std::vector<LiveEntry> out;
    for (const MPQHashEntry &e : hash_entries(b, n))
        for (const std::string &name : names) {
            LiveEntry l{{mpqf::hash_string(name, 0), mpqf::hash_string(name, 1),
                         mpqf::hash_string(name, 2)},
                        e};
            if (e.check_a == l.h[HASH_CHECK_A] && e.check_b == l.h[HASH_CHECK_B]) out.push_back(l);
        }
    return out;
}
// Writes the table `t` over the hash table, encrypted.
void put_hash_entries(Bytes &b, std::vector<MPQHashEntry> t) {
    mpqf::encrypt((uint8_t *)t.data(), 16 * t.size(), mpqf::hash_string("(hash table)", 3));
    memcpy(b.data() + get32(b, 16), t.data(), 16 * t.size());
}

// Tricks that the common tools read as the archive's writer meant: the
// extended reading reads each archive, with a developer message where the
// tables are not what they claim; the plain reading refuses it as truncated
// or, where the tables fit, reads it as it always has (the names that its
// probe does not reach are not found).
TEST(ProtectedArchive, TricksTheCommonToolsReadAreReadInTheExtendedReading) {
    const std::vector<std::string> names = {"a", "dir\\b", "(listfile)"};
    // Moves the hash table, entries as they are, to the end of the file and
    // claims `count` entries for it.
    auto hash_table_last = [&](Bytes &b, uint32_t count) {
        const uint32_t pos = get32(b, 16), n = get32(b, 24);
        Bytes table(b.begin() + pos, b.begin() + pos + 16 * n);
        set32(b, 16, (uint32_t)b.size());
        set32(b, 24, count);
        b.insert(b.end(), table.begin(), table.end());
    };
    const MPQHashEntry empty{~0u, ~0u, 0xFFFF, 0xFFFF, HASH_ENTRY_EMPTY};
    struct Case {
        const char *what;
        uint32_t slots; // of the hash table built
        std::function<void(Bytes &)> edit;
        std::string message; // the extended reading's developer message, or ""
        bool plain_opens;    // the tables fit: the plain reading probes as ever
        bool plain_reads;
    };
    const Case cases[] = {
        // The version says 1 or 5, the header's size says 32: the 16 bytes
        // after it are the start of the file data, not high position words.
        {"a 32-byte header of version 1", 8, [](Bytes &b) { b[12] = 1; }, "", false, false},
        {"a 32-byte header of version 5", 8, [](Bytes &b) { b[12] = 5; }, "", false, false},
        {"a 43-byte header of version 1", 8,
         [](Bytes &b) {
             b[12] = 1;
             set32(b, 4, 43);
         },
         "", false, false},
        {"a hash table cut by the end of the file", 8, [&](Bytes &b) { hash_table_last(b, 0x10); },
         "hash table cut short, size 0x10 read as 0x8", false, false},
        {"junk in the hash count and past the end", 8, [&](Bytes &b) { set32(b, 24, 0x08000400); },
         "hash table cut short, size 0x8000400 read as 0xb", false, false},
        // Each name's entry moved off its probe, behind an empty slot: the
        // common tools find the names of a cut table across empty entries.
        {"a cut hash table whose names lie behind empty slots", 8,
         [&](Bytes &b) {
             std::vector<LiveEntry> live = live_entries(b, 8, names);
             ASSERT_EQ(live.size(), 3u);
             std::vector<MPQHashEntry> t(8, empty);
             for (const LiveEntry &l : live) {
                 uint32_t slot = 1; // odd slots only: the one before each stays empty
                 while (t[slot].block_index != HASH_ENTRY_EMPTY || slot == (l.h[HASH_SLOT] & 7))
                     slot += 2;
                 ASSERT_LT(slot, 8u);
                 t[slot] = l.e;
             }
             for (const LiveEntry &l : live) {
                 EXPECT_EQ(ref::probe(t.data(), 8, 3, l.h, ref::Rule{true, false}), -1);
                 EXPECT_EQ(ref::probe(t.data(), 8, 3, l.h, ref::Rule{true, true}), l.e.block_index);
             }
             put_hash_entries(b, t);
             hash_table_last(b, 0x10);
         },
         "hash table cut short, size 0x10 read as 0x8", false, false},
        // 12 entries claimed of a table of 16: the names laid out again
        // under the mask 11, where the plain reading's modulo 12 misses one.
        {"a hash count that is not a power of two", 16,
         [&](Bytes &b) {
             std::vector<LiveEntry> live = live_entries(b, 16, names);
             ASSERT_EQ(live.size(), 3u);
             std::vector<MPQHashEntry> t(12, empty);
             for (const LiveEntry &l : live) {
                 uint32_t slot = l.h[HASH_SLOT] & 11;
                 while (t[slot].block_index != HASH_ENTRY_EMPTY)
                     slot = (slot + 1) % 12;
                 t[slot] = l.e;
             }
             int plain_found = 0;
             for (const LiveEntry &l : live) {
                 EXPECT_EQ(ref::probe(t.data(), 12, 3, l.h, ref::Rule{true, false}),
                           l.e.block_index);
                 plain_found += ref::probe(t.data(), 12, 3, l.h) >= 0;
             }
             EXPECT_LT(plain_found, 3);
             put_hash_entries(b, t);
             set32(b, 24, 12);
         },
         "", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mpqf::ArchiveSpec spec;
        spec.hash_table_size = c.slots;
        spec.files.push_back(read_support::file("a", content_a()));
        spec.files.push_back(read_support::file("dir\\b", content_b(), mpqf::Storage::Sectored,
                                                mpqf::Packing::DclMethod,
                                                read_support::Key::NameAdjusted));
        Bytes bytes = mpqf::build(spec).bytes;
        // Junk where a longer header's high words would be.
        ASSERT_NE(get32(bytes, 40), 0u);
        c.edit(bytes);
        if (testing::Test::HasFatalFailure()) return;

        Reading ext(bytes, true, 1.0f);
        ASSERT_NE(ext.a, nullptr) << ext.host.console_text();
        EXPECT_TRUE(ext.reads_both());
        EXPECT_EQ(test_host::build_hash_names(ext.a), (std::vector<std::string>{"a", "dir/b"}));
        if (c.message.empty()) {
            EXPECT_EQ(ext.host.console_text().find("is protected"), std::string::npos)
                << ext.host.console_text();
        } else {
            EXPECT_NE(
                ext.host.console_text().find("mpq: \"t.mpq\" is protected: " + c.message + "\n"),
                std::string::npos)
                << ext.host.console_text();
        }
        Reading plain(bytes, false, 1.0f);
        EXPECT_EQ(plain.a != nullptr, c.plain_opens);
        if (plain.a) {
            EXPECT_EQ(plain.reads_both(), c.plain_reads);
        } else {
            EXPECT_EQ(plain.host.console_text(), "\"t.mpq\" appears truncated\n");
        }
    }
}

// The header's size, not its version, decides: a 44-byte header of version
// 1 holds high position words, and the junk there puts the tables past the
// end of the file in both readings.
TEST(ProtectedArchive, A44ByteHeaderTakesItsHighWords) {
    Bytes bytes = two_files().bytes;
    ASSERT_NE(get32(bytes, 40), 0u);
    bytes[12] = 1;
    set32(bytes, 4, 44);
    for (bool extended : {false, true}) {
        Reading r(bytes, extended);
        EXPECT_EQ(r.a, nullptr);
        EXPECT_EQ(r.host.console_text(), "\"t.mpq\" appears truncated\n");
    }
}

// Hash slots full of garbage (as in many Warcraft III maps): the junk in
// the high bits of their block indexes is dropped, but since the low bits
// lie past the block table all the same, nothing changed and nothing is told.
TEST(ProtectedArchive, JunkInABlockIndexThatLeadsNowhereIsNotTold) {
    Bytes bytes = two_files().bytes;
    int filled = 0;
    edit_hash_table(bytes, [&](uint8_t *e, uint32_t n) {
        for (uint32_t i = 0; i < n; i++, e += 16) {
            if (get32(Bytes(e, e + 16), 12) != 0xFFFFFFFF) continue;
            const uint32_t garbage[4] = {0x1234567u * (i + 1), 0x89ABCDEu * (i + 1), 0x00000409u,
                                         0x30000100u + i};
            memcpy(e, garbage, 16);
            filled++;
        }
    });
    ASSERT_GT(filled, 0);
    for (bool extended : {false, true}) {
        Reading r(bytes, extended, 1.0f);
        ASSERT_NE(r.a, nullptr);
        EXPECT_TRUE(r.reads_both());
        EXPECT_EQ(r.host.console_text().find("is protected"), std::string::npos)
            << r.host.console_text();
    }
}

// ---------------------------------------------------------------- the plain reading

// What the plain reading refuses and the extended reading opens, it refuses
// as it always has, with the same host reads (the 32 bytes at position 0),
// and tells developers why where those bytes show it: a user-data header
// or a map block where the header should be, junk in a table count. Other
// data before the archive (an executable, an installer) and a table cut by
// the end of the file look like no archive and like a truncated one, and
// are told as ever.
TEST(PlainReading, TellsDevelopersWhyItRefusesWhatTheExtendedReadingOpens) {
    const Bytes archive = two_files().bytes;
    Bytes map_block(16, 0);
    memcpy(map_block.data(), "HM3W", 4);
    Bytes junk_hash = archive, junk_block = archive;
    set32(junk_hash, 24, get32(archive, 24) | 0x10000000);
    set32(junk_block, 28, get32(archive, 28) | 0xF0000000);
    Bytes cut_hash = archive; // the hash table claimed past the end of the file
    set32(cut_hash, 16, (uint32_t)archive.size() - 16);
    const std::string truncated = "\"t.mpq\" appears truncated\n";
    const std::string behind =
        "mpq: \"t.mpq\" lies behind other data; the extended reading opens it\n";
    const std::string protect =
        "mpq: \"t.mpq\" has protected tables; the extended reading opens it\n";
    struct Case {
        const char *what;
        Bytes bytes;
        std::string user;      // what every user sees
        std::string developer; // and a developer after it
    };
    const Case cases[] = {
        {"a user-data header", placed(archive, 0x210, user_data(0x100, 0x210, 16)), "", behind},
        {"a Warcraft III map block", placed(archive, 0x200, map_block), "", behind},
        {"a prefix of other data", placed(archive, 0x200, Bytes(16, 'M')), "", ""},
        {"junk in the hash table's count", junk_hash, truncated, protect},
        {"junk in the block table's count", junk_block, truncated, protect},
        {"a hash table cut by the end", cut_hash, truncated, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reading ext(c.bytes, true);
        ASSERT_NE(ext.a, nullptr);
        for (float developer : {0.0f, 1.0f}) {
            test_host::Host host;
            host.set_developer(developer);
            host.init();
            test_host::MemStream *s = nullptr;
            EXPECT_EQ(host.open(c.bytes, "t.mpq", &s), nullptr);
            EXPECT_EQ(host.console_text(), developer ? c.user + c.developer : c.user);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->reads, 1);
            EXPECT_EQ(s->bytes_read, 32u);
        }
    }
}

} // namespace
