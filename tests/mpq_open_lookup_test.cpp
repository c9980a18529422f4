// SPDX-License-Identifier: Zlib
// Finding files by name and by handle, through the loaded plugin: the
// probe over hand-laid hash tables (locales, deleted and empty entries,
// full and odd-sized tables; the extended reading, which masks the start
// slot of an odd-sized table, alike), crowded tables against the reference probe,
// handles at the edges of the block table, patch files and a null location.
#include "tools/format/writer.h"
#include "tests/support/test_host.h"
#include "tests/support/mpq_open_support.h"
#include "tests/support/ref_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// A location filled with a pattern, to see what a lookup wrote.
test_host::HostLocation marked_location() {
    test_host::HostLocation loc;
    memset(&loc, 0x5A, sizeof loc);
    return loc;
}
bool untouched(const test_host::HostLocation &loc) {
    test_host::HostLocation m = marked_location();
    return memcmp(&loc, &m, sizeof loc) == 0;
}
// Only index, the first byte of rawname, offset and len are written.
void expect_filled(const test_host::HostLocation &loc, int32_t index, uint64_t len) {
    EXPECT_EQ(loc.host_word, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(loc.index, index);
    EXPECT_EQ(loc.rawname[0], 0);
    EXPECT_EQ((uint8_t)loc.rawname[1], 0x5A);
    EXPECT_EQ((uint8_t)loc.rawname[1023], 0x5A);
    EXPECT_EQ(loc.offset, 0u);
    EXPECT_EQ(loc.len, len);
}

std::map<std::string, void *> g_handles;
int32_t collect_handle(int32_t, const char *name, void *, void *hashedresult) {
    g_handles[name] = hashedresult;
    return 1;
}

class Lookup : public ::testing::Test {
  protected:
    std::unique_ptr<test_host::Host> host;
    test_host::HostArchive *a = nullptr;

    void SetUp() override { start_host(0.0f); }
    void TearDown() override { close(); }
    void start_host(float developer, bool extended = false) {
        close();
        host = std::make_unique<test_host::Host>();
        host->set_developer(developer);
        host->set_extended(extended ? 1.0f : 0.0f);
        ASSERT_EQ(host->init(), 1);
    }
    void close() {
        if (a) a->funcs.ClosePath(a);
        a = nullptr;
    }
    test_host::HostArchive *open(const open_support::Layout &l) {
        close();
        a = host->open(open_support::lay_out(l).bytes);
        return a;
    }
    int32_t find(const char *name, test_host::HostLocation *loc) {
        return a->funcs.FindFile(a, loc, name, nullptr);
    }
    int32_t find_handle(void *handle, test_host::HostLocation *loc) {
        return a->funcs.FindFile(a, loc, nullptr, handle);
    }
};

TEST_F(Lookup, CaseAndSeparatorVariantsFindTheSameFile) {
    open_support::Layout l;
    l.hash.resize(16);
    open_support::place(l.hash, "units\\bar.txt", l.add_file(open_support::bytes_of("bar")));
    open_support::place(l.hash, "Units\\Foo.TXT", l.add_file(open_support::bytes_of("foo data")));
    ASSERT_NE(open(l), nullptr);
    for (const char *name :
         {"Units\\Foo.TXT", "units/foo.txt", "UNITS\\FOO.TXT", "units\\foo.txt", "uNITS/fOO.tXT"}) {
        test_host::HostLocation loc = marked_location();
        ASSERT_EQ(find(name, &loc), 1) << name;
        expect_filled(loc, 1, 8);
    }
    for (const char *name : {"Units\\Foo.TX", "Units\\\\Foo.TXT", "Units Foo.TXT", "Foo.TXT", ""}) {
        test_host::HostLocation loc = marked_location();
        EXPECT_EQ(find(name, &loc), 0) << name;
        EXPECT_TRUE(untouched(loc)) << name;
    }
}

// A name's start slot in a table of `size` entries: the slot hash modulo
// the size, or, in the extended reading, masked by size - 1.
uint32_t start_slot(const std::string &name, uint32_t size, bool extended) {
    return extended ? mpqf::hash_string(name, 0) & (size - 1) : open_support::slot_of(name, size);
}

// What lies in the slots from the name's start slot on, and what the
// lookup must give. Block 0 is the file's (10 bytes), block 1 another (20).
// Both readings probe alike.
enum Kind { FILE0, FOREIGN_LOCALE, DELETED_MATCH, DELETED_OTHER, EMPTY, OTHER_NAME };

TEST_F(Lookup, ProbePassesOverLocalesAndDeletedEntriesAndStopsAtEmpty) {
    struct Case {
        const char *what;
        std::vector<Kind> slots;
        bool found;
    } cases[] = {
        {"the file in its start slot", {FILE0}, true},
        {"another name first", {OTHER_NAME, FILE0}, true},
        {"a nonzero locale first", {FOREIGN_LOCALE, FILE0}, true},
        {"two locales first", {FOREIGN_LOCALE, FOREIGN_LOCALE, FILE0}, true},
        {"only a nonzero locale", {FOREIGN_LOCALE}, false},
        {"a deleted entry with the right checks first", {DELETED_MATCH, FILE0}, true},
        {"a deleted entry first", {DELETED_OTHER, OTHER_NAME, FILE0}, true},
        {"only a deleted entry with the right checks", {DELETED_MATCH}, false},
        {"an empty entry first", {EMPTY, FILE0}, false},
        {"an empty entry after a locale", {FOREIGN_LOCALE, EMPTY, FILE0}, false},
    };
    const std::string name = "Data\\Sub\\big.dat";
    for (bool extended : {false, true})
        for (uint32_t size : {8u, 11u})
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << (extended ? ", extended" : ", plain")
                                                << ", " << size << " slots");
                start_host(0.0f, extended);
                open_support::Layout l;
                l.add_file(std::vector<uint8_t>(10, 1));
                l.add_file(std::vector<uint8_t>(20, 2));
                l.hash.resize(size);
                uint32_t start = start_slot(name, size, extended);
                for (size_t k = 0; k < c.slots.size(); k++) {
                    open_support::HashEnt &e = l.hash[(start + k) % size];
                    switch (c.slots[k]) {
                    case FILE0:
                        e = open_support::entry_for(name, 0);
                        break;
                    case FOREIGN_LOCALE:
                        e = open_support::entry_for(name, 1, (uint16_t)(0x409 + k));
                        break;
                    case DELETED_MATCH:
                        e = open_support::entry_for(name, open_support::DELETED);
                        break;
                    case DELETED_OTHER:
                        e = open_support::entry_for("gone.txt", open_support::DELETED);
                        break;
                    case EMPTY:
                        e = open_support::HashEnt{};
                        break;
                    case OTHER_NAME:
                        e = open_support::entry_for("other.txt", 1);
                        break;
                    }
                }
                ASSERT_NE(open(l), nullptr);
                test_host::HostLocation loc = marked_location();
                EXPECT_EQ(find("data/sub/BIG.DAT", &loc), c.found ? 1 : 0);
                if (c.found) {
                    expect_filled(loc, 0, 10);
                } else {
                    EXPECT_TRUE(untouched(loc));
                }
            }
}

// Every slot in use by other names: the probe goes all the way round and
// gives up; a name in the slot just before its start slot, the last one
// the probe reaches, is found.
TEST_F(Lookup, FullTable) {
    for (bool extended : {false, true})
        for (uint32_t size : {1u, 2u, 5u, 8u, 9u}) {
            SCOPED_TRACE(testing::Message() << size << (extended ? ", extended" : ", plain"));
            start_host(0.0f, extended);
            open_support::Layout l;
            l.add_file(std::vector<uint8_t>(3, 0));
            l.add_file(std::vector<uint8_t>(4, 0));
            l.hash.resize(size);
            for (uint32_t i = 0; i < size; i++)
                // string + string: gcc 12 at -O3 warns falsely (-Wrestrict) of a
                // literal + a short string
                l.hash[i] = open_support::entry_for(std::string("f") + std::to_string(i), 1);
            ASSERT_NE(open(l), nullptr);
            test_host::HostLocation loc = marked_location();
            EXPECT_EQ(find("missing.txt", &loc), 0);
            EXPECT_TRUE(untouched(loc));

            uint32_t last = (start_slot("wanted.txt", size, extended) + size - 1) % size;
            l.hash[last] = open_support::entry_for("wanted.txt", 0);
            ASSERT_NE(open(l), nullptr);
            EXPECT_EQ(find("missing.txt", &loc), 0);
            ASSERT_EQ(find("WANTED.TXT", &loc), 1);
            expect_filled(loc, 0, 3);
        }
}

TEST_F(Lookup, TablesOfAnySize) {
    for (uint32_t size : {3u, 5u, 7u, 12u, 100u, 1000u}) {
        SCOPED_TRACE(size);
        open_support::Layout l;
        l.hash.resize(size);
        uint32_t files = size < 20 ? size : 20;
        for (uint32_t i = 0; i < files; i++) {
            std::string name = "dir\\file" + std::to_string(i) + ".dat";
            open_support::place(l.hash, name, l.add_file(std::vector<uint8_t>(i + 1, (uint8_t)i)));
        }
        ASSERT_NE(open(l), nullptr);
        for (uint32_t i = 0; i < files; i++) {
            std::string name = "DIR/FILE" + std::to_string(i) + ".DAT";
            test_host::HostLocation loc = marked_location();
            ASSERT_EQ(find(name.c_str(), &loc), 1) << name;
            expect_filled(loc, (int32_t)i, i + 1);
        }
        test_host::HostLocation loc = marked_location();
        EXPECT_EQ(find("dir/file999.dat", &loc), 0);
        EXPECT_TRUE(untouched(loc));
    }
}

// A matching entry whose block index lies past the block table ends the
// lookup: the probe does not go on to a later valid entry.
TEST_F(Lookup, BlockIndexPastTheBlockTable) {
    for (uint32_t bad : {2u, 3u, 0x7FFFFFFFu, 0xFFFFFFFDu}) {
        SCOPED_TRACE(bad);
        open_support::Layout l;
        l.add_file(std::vector<uint8_t>(3, 0));
        l.add_file(std::vector<uint8_t>(4, 0));
        l.hash.resize(4);
        uint32_t start = open_support::slot_of("abc", 4);
        l.hash[start] = open_support::entry_for("abc", bad);
        l.hash[(start + 1) % 4] = open_support::entry_for("abc", 0);
        l.hash[(start + 2) % 4] = open_support::entry_for("def", 1);
        ASSERT_NE(open(l), nullptr);
        test_host::HostLocation loc = marked_location();
        EXPECT_EQ(find("abc", &loc), 0);
        EXPECT_TRUE(untouched(loc));
        EXPECT_EQ(find("def", &loc), 1);
        EXPECT_EQ(host->console_text(), "");
    }
}

// Crowded tables: every slot used, or long runs of used slots between a
// few empty ones, with deleted entries, entries of other locales, a name
// placed twice and entries pointing past the block table among the files.
// Every lookup, by FindFile and through the list-file walks, answers as the
// reference probe does over the same table.
TEST_F(Lookup, CrowdedTablesAnswerAsTheReferenceProbe) {
    const uint32_t size = 4096;
    for (uint32_t empties : {0u, 3u, 40u}) {
        SCOPED_TRACE(empties);
        std::mt19937 rng(empties + 1);
        open_support::Layout l;
        l.hash.resize(size);
        std::vector<std::string> present, absent;
        for (uint32_t i = 0; i + 1 < size; i++) {
            std::string name = "dir\\file" + std::to_string(i);
            uint32_t block = l.add_file(std::vector<uint8_t>(1 + i % 5, (uint8_t)i));
            switch (rng() % 16) {
            case 0: // the slot taken by a deleted entry of the name
                open_support::place(l.hash, open_support::slot_of(name, size),
                                    open_support::entry_for(name, open_support::DELETED));
                break;
            case 1: // by the name in another locale
                open_support::place(l.hash, name, block, 0x409);
                break;
            case 2: // by the name pointing past the block table
                open_support::place(l.hash, name, 0x10000 + i);
                break;
            case 3: // by the name twice, the second with another block
                open_support::place(l.hash, name, block);
                open_support::place(l.hash, name, 0);
                i++;
                break;
            default:
                open_support::place(l.hash, name, block);
            }
            (i % 2 ? absent : present).push_back(name);
        }
        std::string text;
        for (size_t i = 0; i < present.size(); i++)
            text += present[i] + "\r\n" + "other\\absent" + std::to_string(i) + "\r\n";
        const uint32_t list_at =
            open_support::place(l.hash, "(listfile)", l.add_file(open_support::bytes_of(text)));
        for (uint32_t slot = 0; slot < size; slot++) // full up to here
            if (l.hash[slot].block == open_support::EMPTY)
                l.hash[slot] = open_support::entry_for("filler", open_support::DELETED);
        // Empty slots anywhere but on the list file's own probe.
        const uint32_t list_start = open_support::slot_of("(listfile)", size);
        for (uint32_t k = 0; k < empties; k++) {
            uint32_t slot = rng() % size;
            if ((slot - list_start) % size > (list_at - list_start) % size)
                l.hash[slot] = open_support::HashEnt{};
        }
        ASSERT_NE(open(l), nullptr);

        std::vector<MPQHashEntry> table;
        for (const open_support::HashEnt &e : l.hash)
            table.push_back(MPQHashEntry{e.check_a, e.check_b, e.locale, e.platform, e.block});
        auto reference = [&](const std::string &name) {
            uint32_t h[3] = {mpqf::hash_string(name, 0), mpqf::hash_string(name, 1),
                             mpqf::hash_string(name, 2)};
            return ref::probe(table.data(), size, (uint32_t)l.block.size(), h);
        };
        int found = 0;
        std::vector<std::string> offered;
        std::vector<std::pair<std::string, uint64_t>> listed;
        for (const std::vector<std::string> *set : {&present, &absent}) {
            for (const std::string &name : *set) {
                int64_t want = reference(name);
                test_host::HostLocation loc = marked_location();
                ASSERT_EQ(find(name.c_str(), &loc), want >= 0 ? 1 : 0) << name;
                if (want >= 0) {
                    expect_filled(loc, (int32_t)want, l.block[want].size);
                    found++;
                } else {
                    EXPECT_TRUE(untouched(loc)) << name;
                }
            }
        }
        EXPECT_GT(found, 1000);
        EXPECT_LT(found, (int)(present.size() + absent.size()));
        for (size_t i = 0; i < present.size(); i++) {
            for (std::string name : {present[i], "other\\absent" + std::to_string(i)}) {
                int64_t want = reference(name);
                std::replace(name.begin(), name.end(), '\\', '/');
                if (want >= 0) offered.push_back(name);
                listed.emplace_back(name, want >= 0 ? l.block[want].size : 0);
            }
        }
        EXPECT_EQ(test_host::build_hash_names(a), offered);
        EXPECT_EQ(test_host::enumerate(a, "*/*"), listed);
    }
}

// Four files named in a stored list file, a patch file that is not.
open_support::Layout handle_layout() {
    open_support::Layout l;
    l.hash.resize(16);
    open_support::place(l.hash, "a.txt", l.add_file(open_support::bytes_of("alpha")));
    open_support::place(l.hash, "b.txt", l.add_file(open_support::bytes_of("bravo!")));
    open_support::place(l.hash, "c.txt", l.add_file(open_support::bytes_of("charlie")));
    open_support::place(l.hash, "p.txt",
                        l.add_file(open_support::bytes_of("patch"),
                                   open_support::F_EXISTS | open_support::F_PATCH));
    open_support::place(l.hash, "(listfile)",
                        l.add_file(open_support::bytes_of("a.txt\r\nb.txt\r\nc.txt\r\n")));
    return l;
}

// Handles are the addresses of block entries, as BuildHash hands them out.
TEST_F(Lookup, HandlesAtAndPastTheEdgesOfTheBlockTable) {
    ASSERT_NE(open(handle_layout()), nullptr);
    g_handles.clear();
    a->funcs.BuildHash(a, 7, collect_handle);
    ASSERT_EQ(g_handles.size(), 3u);
    char *base = (char *)g_handles["a.txt"];
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(g_handles["b.txt"], base + 16);
    EXPECT_EQ(g_handles["c.txt"], base + 32);
    char *end = base + 5 * 16;

    struct Case {
        char *handle;
        int32_t index; // -1: refused
        uint64_t len;
    } cases[] = {
        {base, 0, 5},           {base + 15, 0, 5},  {base + 16, 1, 6}, {base + 33, 2, 7},
        {base + 4 * 16, 4, 21}, {end - 1, 4, 21},   {end, -1, 0},      {end + 16, -1, 0},
        {base - 1, -1, 0},      {base - 16, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handle - base);
        test_host::HostLocation loc = marked_location();
        EXPECT_EQ(find_handle(c.handle, &loc), c.index >= 0 ? 1 : 0);
        if (c.index >= 0) {
            expect_filled(loc, c.index, c.len);
        } else {
            EXPECT_TRUE(untouched(loc));
        }
        EXPECT_EQ(a->funcs.FindFile(a, nullptr, nullptr, c.handle), c.index >= 0 ? 1 : 0);
    }
    // A handle wins over a name given with it.
    test_host::HostLocation loc = marked_location();
    EXPECT_EQ(a->funcs.FindFile(a, &loc, "a.txt", base + 32), 1);
    EXPECT_EQ(loc.index, 2);
}

// A patch file is refused by name and by handle with the location filled;
// the developer message shows only while "developer" is nonzero.
TEST_F(Lookup, PatchFileIsRefused) {
    for (float developer : {0.0f, 1.0f}) {
        SCOPED_TRACE(developer);
        start_host(developer);
        ASSERT_NE(open(handle_layout()), nullptr);
        g_handles.clear();
        a->funcs.BuildHash(a, 0, collect_handle);
        EXPECT_EQ(g_handles.count("p.txt"), 0u);
        char *patch = (char *)g_handles["a.txt"] + 3 * 16;
        const std::string message = developer ? "Cannot cope with patch files\n" : "";

        host->clear_calls();
        test_host::HostLocation loc = marked_location();
        EXPECT_EQ(find("P.TXT", &loc), 0);
        expect_filled(loc, 3, 5);
        EXPECT_EQ(host->console_text(), message);

        host->clear_calls();
        loc = marked_location();
        EXPECT_EQ(find_handle(patch, &loc), 0);
        expect_filled(loc, 3, 5);
        EXPECT_EQ(host->console_text(), message);

        host->clear_calls();
        EXPECT_EQ(a->funcs.FindFile(a, nullptr, "p.txt", nullptr), 0);
        EXPECT_EQ(a->funcs.FindFile(a, nullptr, nullptr, patch), 0);
        EXPECT_EQ(host->console_text(), message + message);
    }
}

TEST_F(Lookup, NullLocationGivesTheSameAnswers) {
    ASSERT_NE(open(handle_layout()), nullptr);
    for (const char *name : {"a.txt", "C.TXT", "(listfile)", "missing", "p.txt", ""}) {
        test_host::HostLocation loc = marked_location();
        int32_t with = find(name, &loc);
        EXPECT_EQ(find(name, nullptr), with) << name;
    }
    EXPECT_EQ(find("b.txt", nullptr), 1);
    EXPECT_EQ(find("missing", nullptr), 0);
}

// Archives from the test builder, whose hash table is laid out by other
// code than the layouts above: every file is found with its own block
// entry and size, in tables of power-of-two and other sizes.
TEST_F(Lookup, BuilderArchives) {
    EXPECT_EQ(mpqf::hash_string("abc", 0), 0xF434F751u);
    EXPECT_EQ(mpqf::hash_string("abc", 1), 0xAAB2C1A5u);
    EXPECT_EQ(mpqf::hash_string("abc", 2), 0x34300855u);
    for (uint32_t size : {16u, 13u, 31u}) {
        SCOPED_TRACE(size);
        mpqf::ArchiveSpec spec;
        spec.hash_table_size = size;
        for (int i = 0; i < 10; i++) {
            mpqf::FileSpec f;
            f.name = (i % 2 ? "Sound\\Effect" : "gfx/Tile") + std::to_string(i) + ".bin";
            f.data.assign(100 + i * 37, (uint8_t)i);
            f.storage = mpqf::Storage::Stored;
            f.packing = mpqf::Packing::None;
            spec.files.push_back(f);
        }
        mpqf::FileSpec foreign;
        foreign.name = "local.txt";
        foreign.data = open_support::bytes_of("bonjour");
        foreign.locale = 0x40C;
        spec.files.push_back(foreign);
        mpqf::Archive built = mpqf::build(spec);
        close();
        a = host->open(built.bytes);
        ASSERT_NE(a, nullptr);
        for (const mpqf::FileSpec &f : spec.files) {
            const mpqf::BlockInfo *b = built.find(f.name);
            ASSERT_NE(b, nullptr) << f.name;
            test_host::HostLocation loc = marked_location();
            if (f.locale) {
                EXPECT_EQ(find(f.name.c_str(), &loc), 0) << f.name;
                continue;
            }
            std::string variant = f.name;
            for (char &c : variant)
                c = c == '\\' ? '/' : (char)toupper((unsigned char)c);
            ASSERT_EQ(find(variant.c_str(), &loc), 1) << f.name;
            expect_filled(loc, (int32_t)b->block_index, f.data.size());
        }
    }
}

} // namespace
