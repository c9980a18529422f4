// SPDX-License-Identifier: Zlib
// The plugin's opening (mpq_find_archive, then the lookup's choice of the
// probe rule) against the format library's (mpqf::find_archive), which the
// tools read archives with: over every seed archive of fuzz_archive and
// every input of its earlier findings, each served the way fuzz_archive's
// host serves it (flat, or split around the 4 GiB mark as its header bytes
// 8 to 11 say), in both readings, and over edits of each seed's header that
// reach the rules where the two once went apart (an extension cut by the
// end of the stream, a sector shift at its limit, a high-word table past
// the end, counts past the end and at the read limit). They must agree on
// whether the archive is refused and why, the header fields taken, the
// base, the wrap, the sector size, the table positions and counts, the
// probe rule, the decrypted tables, the high position words and the tricks.
// The library's opening up to the tables (locate_archive, which the fuzz
// mutator rewrites tables by) must agree with the plugin's on all of that
// but the tables, the probe rule and the block-index trick.
#include "fuzz/archive_walk.h"
#include "mpq/crypt.h"
#include "mpq/lookup.h"
#include "mpq/placement.h"
#include "tools/format/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An input served as a stream: bytes [0, split) at 0, the rest from
// `second_at` on, zeros between; `length` may cut it shorter.
struct Stream {
    const Bytes *data;
    uint64_t split, second_at, length;
    uint64_t cursor = 0; // where the plugin's reading on goes on from

    uint64_t read(uint64_t pos, void *dst, uint64_t len) const {
        uint8_t *out = static_cast<uint8_t *>(dst);
        uint64_t done = 0;
        while (done < len && pos < length) {
            uint64_t n = std::min(len - done, length - pos);
            if (pos < split) {
                n = std::min(n, split - pos);
                memcpy(out + done, data->data() + pos, n);
            } else if (pos < second_at) {
                n = std::min(n, second_at - pos);
                memset(out + done, 0, n);
            } else {
                memcpy(out + done, data->data() + split + (pos - second_at), n);
            }
            done += n;
            pos += n;
        }
        return done;
    }
};

Stream serve(const Bytes &input) {
    const archive_walk::Layout l = archive_walk::layout_of(input.data(), input.size());
    return Stream{&input, l.split, l.second_at, l.second_at + (input.size() - l.split)};
}

uint64_t plugin_read_at(void *ctx, uint64_t pos, void *dst, uint64_t len) {
    Stream *s = static_cast<Stream *>(ctx);
    const uint64_t got = s->read(pos, dst, len);
    s->cursor = pos + got;
    return got;
}
uint64_t plugin_read_on(void *ctx, void *dst, uint64_t len) {
    Stream *s = static_cast<Stream *>(ctx);
    return plugin_read_at(ctx, s->cursor, dst, len);
}
uint64_t plugin_length(void *ctx) {
    return static_cast<Stream *>(ctx)->length;
}

// What one reader found, in one shape.
struct Finding {
    std::string result; // "found", "no archive", "truncated"
    Bytes header;
    uint64_t base = 0, hash_pos = 0, block_pos = 0, hi_pos = 0;
    uint32_t positions_wrap = 0, sector_size = 0, hash_count = 0, block_count = 0;
    std::string probe_rule;
    Bytes hash, blocks, pos_hi;
    std::vector<std::string> tricks;
};

const char *rule_name(uint32_t r) {
    return r == 0 ? "plain" : r == 1 ? "masked" : r == 2 ? "past empty" : "?";
}

std::string trick(const char *field, uint32_t stored, uint32_t used) {
    char t[128];
    snprintf(t, sizeof t, "%s: 0x%x as 0x%x", field, stored, used);
    return t;
}

// The fields both found records name alike.
template <typename F> void take_fields(Finding &out, const F &f) {
    const uint8_t *h = reinterpret_cast<const uint8_t *>(&f.header);
    out.header.assign(h, h + sizeof f.header);
    out.base = f.base;
    out.positions_wrap = f.positions_wrap;
    out.sector_size = f.sector_size;
    out.hash_pos = f.hash_pos;
    out.block_pos = f.block_pos;
    out.hi_pos = f.hi_pos;
    out.hash_count = f.hash_count;
    out.block_count = f.block_count;
}

Finding by_plugin(Stream s, bool extended) {
    if (!crypt_table_initialized) build_crypt_table(); // as registration does
    const MPQReader reader{&s, plugin_read_at, plugin_read_on, plugin_length};
    MPQFound f;
    const MPQResult r =
        mpq_find_archive(&reader, extended ? MPQ_READING_EXTENDED : MPQ_READING_PLAIN, &f);
    Finding out;
    out.result = r == MPQ_OK           ? "found"
                 : r == MPQ_NO_ARCHIVE ? "no archive"
                 : r == MPQ_TRUNCATED  ? "truncated"
                                       : "other";
    if (r != MPQ_OK) return out;
    take_fields(out, f);
    const uint8_t *ht = reinterpret_cast<const uint8_t *>(f.hash_table);
    const uint8_t *bt = reinterpret_cast<const uint8_t *>(f.block_table);
    const uint8_t *hi = reinterpret_cast<const uint8_t *>(f.block_pos_hi);
    if (ht) out.hash.assign(ht, ht + 16 * size_t(f.hash_count));
    if (bt) out.blocks.assign(bt, bt + 16 * size_t(f.block_count));
    if (hi) out.pos_hi.assign(hi, hi + 2 * size_t(f.block_count));
    for (uint32_t i = 0; i < f.trick_count; i++)
        out.tricks.push_back(trick(f.tricks[i].field, f.tricks[i].stored, f.tricks[i].used));
    // The rule a lookup probes by, which the lookup settles from what was found.
    MPQArchive *a = static_cast<MPQArchive *>(calloc(1, sizeof(MPQArchive)));
    a->tables.hash_table = f.hash_table;
    a->tables.hash_count = f.hash_count;
    a->tables.probe_rule = f.probe_rule;
    a->reading = extended ? MPQ_READING_EXTENDED : MPQ_READING_PLAIN;
    mpq_prepare_lookup(a);
    out.probe_rule = rule_name(a->tables.probe_rule);
    mpq_free_hash_index(a->tables.hash_index);
    free(a);
    mpq_free_found(&f);
    return out;
}

std::string result_name(mpqf::FindResult r) {
    return r == mpqf::FindResult::Found       ? "found"
           : r == mpqf::FindResult::NoArchive ? "no archive"
                                              : "truncated";
}

void take_tricks(Finding &out, const mpqf::Found &f) {
    for (const mpqf::Trick &t : f.tricks)
        out.tricks.push_back(trick(t.field, t.stored, t.used));
}

Finding by_library(const Stream &s, bool extended) {
    mpqf::Found f;
    const mpqf::FindResult r = mpqf::find_archive(
        [&s](uint64_t pos, void *dst, uint64_t len) { return s.read(pos, dst, len); }, s.length,
        extended ? mpqf::Reading::Extended : mpqf::Reading::Plain, f);
    Finding out;
    out.result = result_name(r);
    if (r != mpqf::FindResult::Found) return out;
    take_fields(out, f);
    take_tricks(out, f);
    const uint8_t *ht = reinterpret_cast<const uint8_t *>(f.hash.data());
    const uint8_t *bt = reinterpret_cast<const uint8_t *>(f.blocks.data());
    const uint8_t *hi = reinterpret_cast<const uint8_t *>(f.pos_hi.data());
    out.hash.assign(ht, ht + 16 * f.hash.size());
    out.blocks.assign(bt, bt + 16 * f.blocks.size());
    out.pos_hi.assign(hi, hi + 2 * f.pos_hi.size());
    out.probe_rule = f.probe_rule == mpqf::ProbeRule::Plain    ? "plain"
                     : f.probe_rule == mpqf::ProbeRule::Masked ? "masked"
                                                               : "past empty";
    return out;
}

// The library's opening up to the tables (mpqf::locate_archive), by which
// the fuzz mutator finds the tables it rewrites: the header, the positions
// and counts, and the count tricks.
Finding by_locating(const Stream &s, bool extended) {
    mpqf::Found f;
    const mpqf::FindResult r = mpqf::locate_archive(
        [&s](uint64_t pos, void *dst, uint64_t len) { return s.read(pos, dst, len); }, s.length,
        extended ? mpqf::Reading::Extended : mpqf::Reading::Plain, f);
    Finding out;
    out.result = result_name(r);
    if (r != mpqf::FindResult::Found) return out;
    take_fields(out, f);
    take_tricks(out, f);
    EXPECT_TRUE(f.hash.empty() && f.blocks.empty() && f.pos_hi.empty()) << "tables read";
    return out;
}

// The first place where two byte strings differ, or -1.
long first_difference(const Bytes &a, const Bytes &b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? -1 : long(m.first - a.begin());
}

// Both readers over one stream; true when they agree.
void expect_same(const Stream &s, bool extended, const std::string &what, int &found) {
    SCOPED_TRACE(what + (extended ? " (extended reading)" : " (plain reading)"));
    const Finding p = by_plugin(s, extended), l = by_library(s, extended);
    ASSERT_EQ(l.result, p.result);
    // Every stream here reads whole what lies inside it, so locating the
    // tables refuses what the opening refuses, and finds what it finds.
    const Finding at = by_locating(s, extended);
    ASSERT_EQ(at.result, p.result) << "locating the tables";
    if (p.result != "found") return;
    found++;
    EXPECT_EQ(first_difference(at.header, p.header), -1) << "header fields taken, locating";
    EXPECT_EQ(at.base, p.base) << "locating";
    EXPECT_EQ(at.positions_wrap, p.positions_wrap) << "locating";
    EXPECT_EQ(at.sector_size, p.sector_size) << "locating";
    EXPECT_EQ(at.hash_pos, p.hash_pos) << "locating";
    EXPECT_EQ(at.block_pos, p.block_pos) << "locating";
    EXPECT_EQ(at.hi_pos, p.hi_pos) << "locating";
    EXPECT_EQ(at.hash_count, p.hash_count) << "locating";
    EXPECT_EQ(at.block_count, p.block_count) << "locating";
    // The count tricks come first; only the block-index trick needs the tables.
    std::vector<std::string> count_tricks = p.tricks;
    if (!count_tricks.empty() && count_tricks.back().rfind("block index", 0) == 0)
        count_tricks.pop_back();
    EXPECT_EQ(at.tricks, count_tricks) << "locating";
    EXPECT_EQ(first_difference(l.header, p.header), -1) << "header fields taken";
    EXPECT_EQ(l.base, p.base);
    EXPECT_EQ(l.positions_wrap, p.positions_wrap);
    EXPECT_EQ(l.sector_size, p.sector_size);
    EXPECT_EQ(l.hash_pos, p.hash_pos);
    EXPECT_EQ(l.block_pos, p.block_pos);
    EXPECT_EQ(l.hi_pos, p.hi_pos);
    EXPECT_EQ(l.hash_count, p.hash_count);
    EXPECT_EQ(l.block_count, p.block_count);
    EXPECT_EQ(l.probe_rule, p.probe_rule);
    EXPECT_EQ(first_difference(l.hash, p.hash), -1) << "hash table";
    EXPECT_EQ(first_difference(l.blocks, p.blocks), -1) << "block table";
    EXPECT_EQ(first_difference(l.pos_hi, p.pos_hi), -1) << "high position words";
    EXPECT_EQ(l.tricks, p.tricks);
}

std::vector<std::filesystem::path> inputs_in(const char *dir) {
    std::vector<std::filesystem::path> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".mpq") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Bytes load(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put16(Bytes &b, uint64_t at, uint16_t v) {
    if (at + 2 <= b.size()) memcpy(&b[at], &v, 2);
}
void put32(Bytes &b, uint64_t at, uint32_t v) {
    if (at + 4 <= b.size()) memcpy(&b[at], &v, 4);
}
void put64(Bytes &b, uint64_t at, uint64_t v) {
    if (at + 8 <= b.size()) memcpy(&b[at], &v, 8);
}

// A header of version 1 and `size` bytes.
void version1(Bytes &b, uint64_t base, uint32_t size) {
    put16(b, base + 12, 1);
    put32(b, base + 4, size);
}

// An edit of the header at `base` of an input served as `s` (the bytes
// may change, and so may the stream's length).
struct Edit {
    const char *what;
    std::function<void(Bytes &bytes, uint64_t base, Stream &s)> apply;
    // Edits of the hash table get what the library found before (in the
    // extended reading).
    std::function<void(Bytes &bytes, const mpqf::Found &before, const Stream &s)> tables = {};
};
// The header lies in the first part of the input in every layout.
const Edit edits[] = {
    {"a header of version 1 and 44 bytes, the stream ending 44 bytes in",
     [](Bytes &b, uint64_t base, Stream &s) {
         version1(b, base, 44);
         s.length = std::min<uint64_t>(s.length, base + 44);
         s.split = std::min(s.split, s.length);
     }},
    {"a header of version 1 and 48 bytes, the stream ending 48 bytes in",
     [](Bytes &b, uint64_t base, Stream &s) {
         version1(b, base, 48);
         s.length = std::min<uint64_t>(s.length, base + 48);
         s.split = std::min(s.split, s.length);
     }},
    {"sector shift 22", [](Bytes &b, uint64_t base, Stream &) { put16(b, base + 14, 22); }},
    {"sector shift 23", [](Bytes &b, uint64_t base, Stream &) { put16(b, base + 14, 23); }},
    {"sector shift 0x0117", [](Bytes &b, uint64_t base, Stream &) { put16(b, base + 14, 0x117); }},
    {"a high-word table past the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         version1(b, base, 44);
         put64(b, base + 32, s.length);
     }},
    {"a high-word table ending at the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         version1(b, base, 44);
         uint32_t blocks;
         memcpy(&blocks, &b[base + 28], 4);
         put64(b, base + 32, s.length - base - 2 * uint64_t(blocks & 0x0FFFFFFF));
     }},
    {"a high-word table in a header of 40 bytes",
     [](Bytes &b, uint64_t base, Stream &s) {
         version1(b, base, 40);
         put64(b, base + 32, s.length);
     }},
    {"a block count one past the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         uint32_t pos;
         memcpy(&pos, &b[base + 20], 4);
         if (base + pos <= s.length)
             put32(b, base + 28, uint32_t((s.length - base - pos) / 16 + 1));
     }},
    {"a hash count one past the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         uint32_t pos;
         memcpy(&pos, &b[base + 16], 4);
         if (base + pos <= s.length)
             put32(b, base + 24, uint32_t((s.length - base - pos) / 16 + 1));
     }},
    {"a block count of 2^27",
     [](Bytes &b, uint64_t base, Stream &) { put32(b, base + 28, 1u << 27); }},
    {"a hash count of 0x10000003",
     [](Bytes &b, uint64_t base, Stream &) { put32(b, base + 24, 0x10000003); }},
    {"a block table past the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         put32(b, base + 20, uint32_t(s.length - base + 16));
     }},
    {"a block table of 2^27 entries right behind the header",
     [](Bytes &b, uint64_t base, Stream &) {
         put32(b, base + 20, 48);
         put16(b, base + 42, 0); // no high word
         put64(b, base + 32, 0); // no high-word table
         put32(b, base + 28, 1u << 27);
     }},
    {"empty tables past the end",
     [](Bytes &b, uint64_t base, Stream &s) {
         put32(b, base + 16, uint32_t(s.length - base + 16));
         put32(b, base + 24, 0);
         put32(b, base + 28, 0);
     }},
    // Junk in bits 28 to 31 of every block index that is neither empty
    // nor deleted, different junk in each.
    {"junk in every block index", nullptr,
     [](Bytes &b, const mpqf::Found &f, const Stream &s) {
         const uint64_t bytes = 16ull * f.hash_count;
         if (f.hash_pos + bytes > s.split) return;
         uint8_t *t = b.data() + f.hash_pos;
         const uint32_t key = mpqf::hash_string("(hash table)", mpqf::HASH_KEY);
         mpqf::decrypt(t, bytes, key);
         for (uint32_t i = 0; i < f.hash_count; i++) {
             uint32_t index;
             memcpy(&index, t + 16 * i + 12, 4);
             if (index >= mpqf::H_DELETED) continue;
             index = (index & 0x0FFFFFFF) | (i % 15 + 1) << 28;
             memcpy(t + 16 * i + 12, &index, 4);
         }
         mpqf::encrypt(t, bytes, key);
     }},
};

// What the library finds in the extended reading.
mpqf::Found found_in(const Bytes &input) {
    mpqf::Found f;
    const Stream s = serve(input);
    mpqf::find_archive(
        [&s](uint64_t pos, void *dst, uint64_t len) { return s.read(pos, dst, len); }, s.length,
        mpqf::Reading::Extended, f);
    return f;
}

TEST(Placement, PluginAndFormatLibraryFindTheSameInEveryFuzzInput) {
    std::vector<std::filesystem::path> paths = inputs_in(MPQ_SEED_DIR);
    const size_t seeds = paths.size();
    ASSERT_GE(seeds, 80u) << "the seed archives were not written to " MPQ_SEED_DIR;
    for (const auto &p : inputs_in(MPQ_REGRESS_DIR))
        paths.push_back(p);
    ASSERT_GT(paths.size(), seeds) << "no inputs in " MPQ_REGRESS_DIR;
    int found = 0, runs = 0;
    for (const auto &path : paths) {
        const Bytes input = load(path);
        for (bool extended : {false, true}) {
            expect_same(serve(input), extended, path.filename().string(), found);
            runs++;
        }
    }
    // Most inputs are archives in both readings; the few placed behind
    // other data are found only by the extended one.
    EXPECT_GT(found, runs * 3 / 4);
}

TEST(Placement, PluginAndFormatLibraryFindTheSameInEditedHeaders) {
    const std::vector<std::filesystem::path> paths = inputs_in(MPQ_SEED_DIR);
    ASSERT_GE(paths.size(), 80u);
    for (const Edit &e : edits) {
        int found = 0, runs = 0;
        for (const auto &path : paths) {
            Bytes input = load(path);
            const mpqf::Found before = found_in(input);
            const uint64_t base = before.header_found ? before.base : 0;
            if (input.size() < base + 48) continue;
            Stream s = serve(input);
            if (e.apply) e.apply(input, base, s);
            if (e.tables && before.header_found) e.tables(input, before, s);
            for (bool extended : {false, true}) {
                expect_same(s, extended, std::string(e.what) + ": " + path.filename().string(),
                            found);
                runs++;
            }
        }
        EXPECT_GT(runs, 0) << e.what;
    }
}

} // namespace
