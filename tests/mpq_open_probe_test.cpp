// SPDX-License-Identifier: Zlib
// The lookup's hash-table probe against the reference probe, on many random
// tables made in memory: sizes of every kind (0, 1, powers of two and not),
// tables with no empty slot, deleted entries, entries of other locales,
// entries that share one check value with a name, and block indexes past the
// block table. Each table is asked three ways: by the probe alone, by the
// index that crowded tables get, and by the probe handing over to that
// index; and under each rule a lookup can follow: the plain one, the
// extended reading's masked start slot, and its probe of a cut table past
// empty entries. The plugin's objects are linked in; names are hashed for
// the reference with the tests' own copy of the name hash.
#include "mpq/lookup.h"
#include "tests/support/mpq_open_support.h"
#include "tests/support/ref_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Name {
    std::string text;
    uint32_t h[3];
};

std::vector<Name> names(const char *prefix, int n) {
    std::vector<Name> out;
    for (int i = 0; i < n; i++) {
        Name m;
        m.text = prefix + std::to_string(i);
        for (uint32_t t = 0; t < 3; t++)
            m.h[t] = mpqf::hash_string(m.text, t);
        out.push_back(m);
    }
    return out;
}

// One random table. Most entries carry the check values of a name of
// `pool`, so that probes meet many near and real matches.
struct Table {
    std::vector<MPQHashEntry> hash;
    std::vector<MPQBlockEntry> block;
    MPQArchive archive{};

    Table(std::mt19937 &rng, const std::vector<Name> &pool) {
        static const uint32_t sizes[] = {0, 1, 2, 3, 5, 7, 8, 16, 31, 64, 100, 1000, 4096};
        const uint32_t count = rng() % 4 == 0 ? sizes[rng() % 13] : 1 + rng() % 40;
        const uint32_t block_count = rng() % (count + 3);
        const bool full = rng() % 4 == 0; // no empty slot at all
        const uint32_t empty_percent = full ? 0 : rng() % 60;
        hash.resize(count);
        for (MPQHashEntry &e : hash) {
            const Name &n = pool[rng() % pool.size()];
            e.check_a = n.h[HASH_CHECK_A];
            e.check_b = n.h[HASH_CHECK_B];
            e.locale = rng() % 5 == 0 ? (uint16_t)(1 + rng() % 0x409) : 0;
            e.platform = (uint16_t)rng();
            e.block_index = rng() % (block_count + 2); // some past the table
            switch (rng() % 10) {
            case 0:
                e.check_a = rng();
                break; // one check value of the name
            case 1:
                e.check_b = rng();
                break;
            case 2:
                e.block_index = HASH_ENTRY_DELETED;
                break;
            case 3: // nothing of any name
                e.check_a = rng();
                e.check_b = rng();
                break;
            default:
                break;
            }
            if (rng() % 100 < empty_percent) {
                e.block_index = HASH_ENTRY_EMPTY;
                // Usually an unused entry's bytes, sometimes a name's checks.
                if (rng() % 3) e.check_a = e.check_b = 0xFFFFFFFF;
            }
        }
        block.resize(block_count);
        for (uint32_t i = 0; i < block_count; i++)
            block[i] = MPQBlockEntry{16 * i, 1, 7 * i + 1, 0};
        archive.tables.hash_table = hash.data();
        archive.tables.hash_count = count;
        archive.tables.block_table = block.data();
        archive.tables.block_count = block_count;
    }
};

// The index of `t` for as long as it is in scope; the lookups of its
// archive hand over to it.
struct Indexed {
    MPQArchive &archive;
    MPQHashIndex *index;
    explicit Indexed(MPQArchive &a)
        : archive(a), index(mpq_make_hash_index(a.tables.hash_table, a.tables.hash_count,
                                                a.tables.probe_rule == MPQ_PROBE_PAST_EMPTY)) {}
    ~Indexed() {
        archive.tables.hash_index = nullptr;
        mpq_free_hash_index(index);
    }
};

struct RuleCase {
    const char *what;
    uint32_t rule;
    ref::Rule ref;
};
const RuleCase rule_cases[] = {
    {"plain", MPQ_PROBE_PLAIN, {}},
    {"masked", MPQ_PROBE_MASKED, {true, false}},
    {"past empty", MPQ_PROBE_PAST_EMPTY, {true, true}},
};

TEST(Probe, MatchesTheReferenceOnRandomTables) {
    if (!crypt_table_initialized) build_crypt_table();
    const std::vector<Name> pool = names("units\\file", 24);
    const std::vector<Name> absent = names("sound\\absent", 8);
    for (const RuleCase &rc : rule_cases) {
        SCOPED_TRACE(rc.what);
        std::mt19937 rng(11);
        int found = 0, missed = 0, full_misses = 0;
        for (int trial = 0; trial < 20000; trial++) {
            Table t(rng, pool);
            t.archive.tables.probe_rule = rc.rule;
            bool full = true;
            for (const MPQHashEntry &e : t.hash)
                full &= e.block_index != HASH_ENTRY_EMPTY;
            Indexed x(t.archive);
            ASSERT_NE(x.index, nullptr);
            for (const std::vector<Name> *set : {&pool, &absent}) {
                for (const Name &n : *set) {
                    int64_t want = ref::probe(t.hash.data(), t.archive.tables.hash_count,
                                              t.archive.tables.block_count, n.h, rc.ref);
                    ASSERT_EQ(mpq_probe_index(&t.archive, x.index, n.h), want)
                        << "trial " << trial << " name " << n.text;
                    t.archive.tables.hash_index = trial % 2 ? x.index : nullptr;
                    FileLocation loc;
                    memset(&loc, 0xCD, sizeof loc);
                    int32_t r = MPQ_FindFile(&t.archive.funcs, &loc, n.text.c_str(), nullptr);
                    ASSERT_EQ(r, want >= 0 ? 1 : 0) << "trial " << trial << " name " << n.text;
                    ASSERT_EQ(MPQ_FindFile(&t.archive.funcs, nullptr, n.text.c_str(), nullptr), r);
                    if (want >= 0) {
                        ASSERT_EQ(loc.index, want);
                        ASSERT_EQ(loc.len, 7u * (uint64_t)want + 1);
                        found++;
                    } else {
                        ASSERT_EQ(loc.index, (int32_t)0xCDCDCDCD); // untouched
                        missed++;
                        full_misses += full && !t.hash.empty();
                    }
                }
            }
        }
        // The tables gave both outcomes, and misses that went round a full table.
        EXPECT_GT(found, 10000);
        EXPECT_GT(missed, 10000);
        EXPECT_GT(full_misses, 1000);
    }
}

// A full table: the name sits in the slot just before its start slot (found
// only after the wrap) or nowhere (every slot seen once, then not found).
TEST(Probe, FullTableFoundAfterTheWrapOrNotAtAll) {
    if (!crypt_table_initialized) build_crypt_table();
    const Name n = names("war3map.j", 1)[0];
    for (const RuleCase &rc : rule_cases)
        for (uint32_t count : {1u, 2u, 7u, 16u}) {
            SCOPED_TRACE(testing::Message() << rc.what << " " << count);
            for (bool present : {true, false}) {
                std::vector<MPQHashEntry> hash(count, MPQHashEntry{1, 2, 0, 0, 0});
                const uint32_t start =
                    rc.ref.masked ? n.h[HASH_SLOT] & (count - 1) : n.h[HASH_SLOT] % count;
                const uint32_t before = (start + count - 1) % count;
                if (present)
                    hash[before] = MPQHashEntry{n.h[HASH_CHECK_A], n.h[HASH_CHECK_B], 0, 0, 3};
                std::vector<MPQBlockEntry> block(4, MPQBlockEntry{0, 0, 9, 0});
                MPQArchive a{};
                a.tables.hash_table = hash.data();
                a.tables.hash_count = count;
                a.tables.block_table = block.data();
                a.tables.block_count = 4;
                a.tables.probe_rule = rc.rule;
                EXPECT_EQ(ref::probe(hash.data(), count, 4, n.h, rc.ref), present ? 3 : -1);
                Indexed x(a);
                EXPECT_EQ(mpq_probe_index(&a, x.index, n.h), present ? 3 : -1);
                for (MPQHashIndex *index : {(MPQHashIndex *)nullptr, x.index}) {
                    a.tables.hash_index = index;
                    FileLocation loc{};
                    EXPECT_EQ(MPQ_FindFile(&a.funcs, &loc, n.text.c_str(), nullptr),
                              present ? 1 : 0);
                    if (present) {
                        EXPECT_EQ(loc.index, 3);
                    }
                }
            }
        }
}

// The index is made for a table with a run of used entries longer than the
// probe walks one by one (128), wherever the run lies, across the table's
// end too; a table whose runs are all shorter gets none.
TEST(Probe, CrowdedTablesGetTheirIndex) {
    for (uint32_t count : {1000u, 1024u}) {
        for (uint32_t run : {128u, 129u, 400u}) {
            for (uint32_t at :
                 {0u, 5u, 63u, 64u, count - 60, count - 100, count - 128, count - 129, count - 1}) {
                SCOPED_TRACE(testing::Message() << count << " " << run << " " << at);
                std::vector<MPQHashEntry> hash(
                    count, MPQHashEntry{~0u, ~0u, 0xFFFF, 0xFFFF, HASH_ENTRY_EMPTY});
                for (uint32_t k = 0; k < run; k++)
                    hash[(at + k) % count] = MPQHashEntry{k, k, 0, 0, HASH_ENTRY_DELETED};
                MPQArchive a{};
                a.tables.hash_table = hash.data();
                a.tables.hash_count = count;
                mpq_prepare_lookup(&a);
                EXPECT_EQ(a.tables.hash_index != nullptr, run > 128);
                mpq_free_hash_index(a.tables.hash_index);
            }
        }
    }
}

} // namespace
