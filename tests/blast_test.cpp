// SPDX-License-Identifier: Zlib
// Tests of the DCL implode decoder. Each stream runs through the plugin's
// decoder and the reference decoder with a recorder that logs every reader
// and writer call; the two logs must agree, and against the known results:
// the worked streams of the format, streams written token by token with the
// output a plain LZ model predicts, and round trips through the test
// archive builder's encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/blast.h"
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "tests/support/ref_blast.h"
#include "tests/support/dcl_recorder.h"

namespace {

using namespace dcl_recorder;

Bytes hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] == ' ') continue;
        out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
        i++;
    }
    return out;
}

// Runs the plugin's decoder and the reference on the same stream and
// schedule and requires the same result, output and calls.
Log both(const Bytes &stream, const Schedule &schedule_a = kWhole, int refuse_at = 0,
         const Schedule &schedule_b = {}) {
    Log a = decode(blast, stream, schedule_a, refuse_at);
    Log b = decode(ref::blast, stream, schedule_b ? schedule_b : schedule_a, refuse_at);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(a.events, b.events);
    return a;
}

// ---- token writer: composes streams token by token ----

// Length code of each length symbol, most significant bit first.
const char *const kLengthCodes[16] = {"00",     "010",    "011",     "100",    "1010",  "1011",
                                      "1100",   "11010",  "11011",   "11100",  "11101", "111100",
                                      "111101", "111110", "1111110", "1111111"};
const int kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Canonical code values in symbol order, from a code as the reference
// builds it: codes of one length are consecutive in symbol order.
std::vector<std::pair<uint32_t, int>> canonical(const ref::Code &c) {
    std::vector<std::pair<uint32_t, int>> codes(c.nsym, {0, 0});
    uint32_t next = 0;
    int k = 0;
    for (int len = 1; len <= DCL_MAX_CODE_LEN; len++) {
        for (int i = 0; i < c.cnt[len]; i++)
            codes[c.sym[k++]] = {next++, len};
        next <<= 1;
    }
    return codes;
}

struct Tokens {
    int mode, dict;
    Bytes out; // the stream
    uint32_t acc = 0;
    int fill = 0;
    Bytes expect; // what the tokens decode to

    Tokens(int mode_, int dict_) : mode(mode_), dict(dict_) {
        put((uint32_t)mode, 8);
        put((uint32_t)dict, 8);
    }
    void put(uint32_t v, int n) {
        for (int i = 0; i < n; i++) {
            acc |= ((v >> i) & 1) << fill;
            if (++fill == 8) {
                out.push_back((uint8_t)acc);
                acc = 0;
                fill = 0;
            }
        }
    }
    void code(uint32_t value, int len) { // sent inverted, most significant first
        for (int i = len - 1; i >= 0; i--)
            put(((value >> i) & 1) ^ 1, 1);
    }
    Tokens &literal(uint8_t b) {
        put(0, 1);
        if (mode == 0) {
            put(b, 8);
        } else {
            static const auto lit = canonical(ref::literal_code());
            code(lit[b].first, lit[b].second);
        }
        expect.push_back(b);
        return *this;
    }
    Tokens &literals(const Bytes &bytes) {
        for (uint8_t b : bytes)
            literal(b);
        return *this;
    }
    void length(int len) {
        int s = len == 2 ? 1 : len == 3 ? 0 : 15; // base[] runs 3, 2, 4, 5, ...
        while (kBase[s] > len)
            s--;
        put(1, 1);
        for (const char *c = kLengthCodes[s]; *c; c++)
            put(*c == '1' ? 0 : 1, 1);
        put((uint32_t)(len - kBase[s]), kExtra[s]);
    }
    // A match as it stands in the stream; the model output follows it only
    // when the distance reaches no further back than the output so far.
    Tokens &match(int len, int dist) {
        static const auto dc = canonical(ref::distance_code());
        length(len);
        int k = len == 2 ? 2 : dict;
        int q = (dist - 1) >> k;
        code(dc[q].first, dc[q].second);
        put((uint32_t)(dist - 1) & ((1u << k) - 1), k);
        for (int i = 0; i < len && dist <= (int)expect.size(); i++)
            expect.push_back(expect[expect.size() - dist]);
        return *this;
    }
    // The end token; the rest of its last byte is filled with `pad` bits.
    Bytes end(int pad = 0) {
        length(DCL_END_LENGTH);
        while (fill != 0)
            put((uint32_t)pad, 1);
        return out;
    }
};

// ---- the codes the reference is built on ----

TEST(BlastCodes, ReferenceCodesAreTheFormatsCodes) {
    const ref::Code &lit = ref::literal_code(), &len = ref::length_code(),
                    &dist = ref::distance_code();
    EXPECT_EQ(lit.nsym, 256);
    EXPECT_EQ(len.nsym, 16);
    EXPECT_EQ(dist.nsym, 64);
    for (const ref::Code *c : {&lit, &len, &dist}) {
        EXPECT_EQ(c->cnt[0], 0);
        EXPECT_EQ(c->spare, 0) << "every code is complete";
    }
    const int lit_counts[14] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
    for (int l = 0; l < 14; l++)
        EXPECT_EQ(lit.cnt[l], lit_counts[l]) << "length " << l;

    // Sent bits as they stand in the stream, first bit first.
    auto sent = [](const ref::Code &c, const std::string &bits) {
        uint32_t v = 0;
        for (size_t i = 0; i < bits.size(); i++)
            v |= (uint32_t)(bits[i] - '0') << i;
        int used;
        int sym = ref::decode_bits(c, v, &used);
        return used == (int)bits.size() ? sym : -1;
    };
    const char *len_sent[16] = {"11",     "101",    "100",     "011",    "0101",  "0100",
                                "0011",   "00101",  "00100",   "00011",  "00010", "000011",
                                "000010", "000001", "0000001", "0000000"};
    for (int s = 0; s < 16; s++)
        EXPECT_EQ(sent(len, len_sent[s]), s);
    EXPECT_EQ(sent(dist, "11"), 0);
    EXPECT_EQ(sent(dist, "1011"), 1);
    EXPECT_EQ(sent(dist, "1010"), 2);
    EXPECT_EQ(sent(lit, "1111"), 0x20);
    EXPECT_EQ(sent(lit, "100011"), 0x41);
}

// ---- the worked streams ----

struct Worked {
    const char *name;
    Bytes stream;
    int result;
    Bytes output;
    int whole_reads;    // reader calls with the stream in one block
    int bytewise_reads; // reader calls with one byte per block
};

std::vector<Worked> worked_streams() {
    return {
        {"plain end only", hex("00 04 01 FF"), 0, {}, 1, 4},
        {"coded end only", hex("01 06 01 FF"), 0, {}, 1, 4},
        {"one coded literal", hex("01 04 E2 80 7F"), 0, {0x41}, 1, 5},
        {"length-4 match", hex("00 04 C2 88 CD 11 F0 0F"), 0, hex("61 62 61 62 61 62"), 1, 8},
        {"length-10 match at 1", hex("00 05 C2 12 83 80 7F"), 0, Bytes(11, 0x61), 1, 7},
        {"length-2 match", hex("00 06 C2 88 ED 05 FC 03"), 0, hex("61 62 61 62"), 1, 8},
        {"distance too far", hex("00 04 C2 7E 04 FC 03"), -3, {0x61}, 1, 5},
        {"first token a match", hex("00 04 1F 00"), -3, {}, 1, 4},
        {"mode 2", hex("02 04 01 FF"), -1, {}, 1, 1},
        {"mode FF", hex("FF"), -1, {}, 1, 1},
        {"dictionary 3", hex("00 03 01 FF"), -2, {}, 1, 2},
        {"dictionary 7", hex("00 07 01 FF"), -2, {}, 1, 2},
        {"coded, dictionary 0", hex("01 00"), -2, {}, 1, 2},
        {"header alone", hex("00 04"), 2, {}, 2, 3},
        {"empty", {}, 2, {}, 1, 1},
        {"cut in a literal", hex("00 04 C2"), 2, {}, 2, 4},
        {"cut in a match", hex("00 04 C2 88 CD"), 2, hex("61 62"), 2, 6},
    };
}

TEST(BlastWorkedStreams, ResultsOutputAndCalls) {
    for (const Worked &w : worked_streams()) {
        SCOPED_TRACE(w.name);
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(bytewise ? "one byte per call" : "one block");
            Log r = both(w.stream, bytewise ? kBytewise : kWhole);
            EXPECT_EQ(r.result, w.result);
            EXPECT_EQ(r.output, w.output);
            std::vector<uint32_t> writes;
            if (!w.output.empty()) writes.push_back((uint32_t)w.output.size());
            EXPECT_EQ(r.writes(), writes);
            EXPECT_EQ(r.reader_calls(), bytewise ? w.bytewise_reads : w.whole_reads);
        }
    }
}

TEST(BlastWorkedStreams, RefusedLastBlockGivesOne) {
    Log r = both(hex("00 04 C2 88 CD 11 F0 0F"), kWhole, 1);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.writes(), std::vector<uint32_t>{6});
    // After an error or a cut the answer does not count.
    EXPECT_EQ(both(hex("00 04 C2 7E 04 FC 03"), kWhole, 1).result, -3);
    EXPECT_EQ(both(hex("00 04 C2 88 CD"), kWhole, 1).result, 2);
}

// ---- window behaviour ----

// Streams that decode to 4096 + 100 bytes in different ways: literals only,
// matches that run across the window's end, coded literals.
std::vector<std::pair<std::string, Tokens>> over_one_window() {
    std::vector<std::pair<std::string, Tokens>> cases;
    Bytes data = mpqf::random_bytes(4196, 1);
    Tokens lits(0, 4);
    lits.literals(data);
    cases.push_back({"plain literals", lits});

    Tokens coded(1, 5);
    coded.literals(data);
    cases.push_back({"coded literals", coded});

    Tokens runs(0, 6); // one literal, then long runs; a match spans byte 4096
    runs.literal('x');
    for (int i = 0; i < 8; i++)
        runs.match(518, 1);
    runs.match(4196 - 1 - 8 * 518, 1);
    cases.push_back({"runs across the edge", runs});

    Tokens far(0, 6); // matches 4000 back that cross the edge with the source
    far.literals(mpqf::random_bytes(4000, 2));
    while (far.expect.size() + 518 <= 4196)
        far.match(518, 4000);
    far.match((int)(4196 - far.expect.size()), 4000);
    cases.push_back({"far matches across the edge", far});
    return cases;
}

TEST(BlastWindow, FullWindowThenRest) {
    for (auto &[name, t] : over_one_window()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(t.expect.size(), 4196u);
        Bytes stream = t.end();
        for (const Schedule &sch : {kWhole, kBytewise, blocks_of(7)}) {
            Log r = both(stream, sch);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.output, t.expect);
            EXPECT_EQ(r.writes(), (std::vector<uint32_t>{4096, 100}));

            Log first = both(stream, sch, 1);
            EXPECT_EQ(first.result, 1);
            EXPECT_EQ(first.writes(), std::vector<uint32_t>{4096});

            Log second = both(stream, sch, 2);
            EXPECT_EQ(second.result, 1);
            EXPECT_EQ(second.writes(), (std::vector<uint32_t>{4096, 100}));
        }
    }
}

TEST(BlastWindow, ExactlyTwoWindows) {
    Tokens lits(0, 4);
    lits.literals(mpqf::random_bytes(8192, 3));
    Tokens runs(0, 6); // the last match ends exactly at the second edge
    runs.literals(mpqf::random_bytes(100, 4));
    while (runs.expect.size() + 518 <= 8192)
        runs.match(518, 77);
    runs.match((int)(8192 - runs.expect.size()), 77);
    for (Tokens *t : {&lits, &runs}) {
        ASSERT_EQ(t->expect.size(), 8192u);
        Bytes stream = t->end();
        for (const Schedule &sch : {kWhole, kBytewise}) {
            Log r = both(stream, sch);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.output, t->expect);
            EXPECT_EQ(r.writes(), (std::vector<uint32_t>{4096, 4096}));
        }
    }
}

TEST(BlastWindow, DistanceLimitInFirstPass) {
    struct Case {
        int before; // literals before the match
        int len, dist;
        int result;
    };
    const Case cases[] = {
        {10, 3, 10, 0}, {10, 3, 11, -3},    {10, 2, 10, 0},      {10, 2, 11, -3},  {1, 518, 1, 0},
        {0, 2, 1, -3},  {4095, 3, 4095, 0}, {4095, 3, 4096, -3}, {300, 2, 256, 0},
    };
    for (int dict = 4; dict <= 6; dict++) {
        for (const Case &c : cases) {
            if (c.len > 2 && c.dist > (64 << dict)) continue;
            SCOPED_TRACE("dict " + std::to_string(dict) + " before " + std::to_string(c.before) +
                         " len " + std::to_string(c.len) + " dist " + std::to_string(c.dist));
            Tokens t(0, dict);
            t.literals(mpqf::random_bytes((size_t)c.before, 5));
            t.match(c.len, c.dist).literal('z');
            Bytes stream = t.end();
            for (const Schedule &sch : {kWhole, kBytewise}) {
                Log r = both(stream, sch);
                EXPECT_EQ(r.result, c.result);
                if (c.result == 0) {
                    EXPECT_EQ(r.output, t.expect);
                } else {
                    EXPECT_EQ(r.output, Bytes(t.expect.begin(), t.expect.begin() + c.before));
                    std::vector<uint32_t> w;
                    if (c.before) w.push_back((uint32_t)c.before);
                    EXPECT_EQ(r.writes(), w);
                }
            }
        }
    }
}

TEST(BlastWindow, AnyDistanceAfterFirstWindow) {
    // After the first full window every distance up to 4096 is accepted,
    // whether the source lies in the newer or the older part of the window.
    // Matches follow each other directly, so a copy that wrote past its own
    // end would spoil the history the next one reads (a distance of 4096
    // reads the bytes just after it), and the second pair runs into the
    // window's edge.
    struct Case {
        int before;
        std::vector<std::pair<int, int>> matches; // length, distance
    };
    const Case cases[] = {
        {4096, {{5, 4096}}},
        {4096, {{518, 4096}}},
        {4106, {{30, 20}}},
        {4106, {{518, 4096}}},
        {4106, {{518, 4000}}},
        {5000, {{518, 3}}},
        {8000, {{300, 100}}},
        {4097, {{2, 256}}},
        {4096, {{2, 1}}},
        {6000, {{518, 4090}}},
        {4106, {{518, 4093}}},          // source just ahead of the destination
        {4106, {{13, 50}, {10, 4096}}}, // a 4096 right after a short piece
        {4200, {{21, 9}, {7, 4096}, {3, 4096}, {29, 17}, {9, 4096}}},
        {4096 + 4000, {{96, 500}, {11, 4096}, {13, 2}, {5, 4096}}}, // ends at the edge
    };
    for (const Case &c : cases) {
        std::string name = "before " + std::to_string(c.before);
        for (auto [len, dist] : c.matches)
            name += " (" + std::to_string(len) + "," + std::to_string(dist) + ")";
        SCOPED_TRACE(name);
        Tokens t(0, 6);
        t.literals(mpqf::random_bytes((size_t)c.before, 6));
        for (int round = 0; round < 2; round++) {
            for (auto [len, dist] : c.matches)
                t.match(len, dist);
            t.literals({'q', 'r'});
        }
        Bytes stream = t.end();
        for (const Schedule &sch : {kWhole, kBytewise, random_blocks(7, 40)}) {
            Log r = both(stream, sch);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.output, t.expect);
        }
    }
}

TEST(BlastWindow, MatchEndingAtTheEdge) {
    // A match that fills the window exactly hands it out before the next
    // token, in the first pass and later ones, with its source behind it or
    // in the older part of the window.
    for (int before : {100, 4096 + 100, 4096 + 3800}) {
        for (int dist : {100, 4096}) {
            if (dist > before) continue;
            SCOPED_TRACE("before " + std::to_string(before) + " dist " + std::to_string(dist));
            Tokens t(1, 6);
            t.literals(mpqf::random_bytes((size_t)before, 12));
            size_t edge = (size_t)(before / 4096 + 1) * 4096;
            while (t.expect.size() < edge)
                t.match((int)std::min<size_t>(518, edge - t.expect.size()), dist);
            t.literals({1, 2, 3}).match(3, 2);
            Bytes stream = t.end();
            for (const Schedule &sch : {kWhole, kBytewise}) {
                Log r = both(stream, sch);
                EXPECT_EQ(r.result, 0);
                EXPECT_EQ(r.output, t.expect);
                std::vector<uint32_t> w(edge / 4096, 4096);
                w.push_back(6);
                EXPECT_EQ(r.writes(), w);
            }
        }
    }
}

// ---- reader calls ----

TEST(BlastReader, CalledOnlyWhenTheBlockIsUsedUp) {
    // 4096 plain literals fill exactly 4608 bytes after the header: the
    // window goes out before the reader is asked for the end token's block.
    Tokens t(0, 4);
    t.literals(mpqf::random_bytes(4096, 8));
    Bytes stream = t.end();
    ASSERT_EQ(stream.size(), 4612u);
    Log r = both(stream, sizes({4610, 2}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.events, (std::vector<Event>{{'R', 4610, 0}, {'W', 4096, 0}, {'R', 2, 0}}));

    // With the last literal's byte in the second block, the reader comes first.
    Log late = both(stream, sizes({4609, 3}));
    EXPECT_EQ(late.events, (std::vector<Event>{{'R', 4609, 0}, {'R', 3, 0}, {'W', 4096, 0}}));
}

TEST(BlastReader, BitsAfterTheEndAreIgnored) {
    std::vector<std::pair<std::string, Tokens>> cases;
    cases.push_back({"end on a byte edge", Tokens(0, 4)});
    Tokens one(0, 4);
    one.literal('a'); // 9 bits, so the end token leaves 7 bits of its last byte
    cases.push_back({"end inside a byte", one});
    Tokens coded(1, 6);
    coded.literals({'a', 'b', 0xFE}).match(3, 2);
    cases.push_back({"coded", coded});
    for (auto &[name, t] : cases) {
        SCOPED_TRACE(name);
        Bytes stream = t.end(1);
        uint32_t len = (uint32_t)stream.size();
        Bytes junk = stream;
        junk.insert(junk.end(), {0xFF, 0x00, 0x5A});
        // Junk in the same block, and junk in a block the reader never hands over.
        for (const Schedule &sch : {kWhole, sizes({len, 3})}) {
            Log r = both(junk, sch);
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.output, t.expect);
            EXPECT_EQ(r.reader_calls(), 1);
        }
        Log bytewise = both(junk, kBytewise);
        EXPECT_EQ(bytewise.result, 0);
        EXPECT_EQ(bytewise.reader_calls(), (int)len);
    }
}

TEST(BlastReader, OneBytePerCallChangesNothingElse) {
    // Same output, writer calls and result as with one block, for streams
    // that end in each possible way.
    std::vector<Bytes> streams;
    for (const Worked &w : worked_streams())
        streams.push_back(w.stream);
    for (auto &[name, t] : over_one_window())
        streams.push_back(t.end());
    Bytes full = over_one_window()[2].second.end();
    streams.push_back(Bytes(full.begin(), full.end() - 3)); // cut short
    for (const Bytes &s : streams) {
        for (int refuse : {0, 1, 2}) {
            Log whole = decode(blast, s, kWhole, refuse);
            Log bytewise = decode(blast, s, kBytewise, refuse);
            EXPECT_EQ(whole.result, bytewise.result);
            EXPECT_EQ(whole.output, bytewise.output);
            auto writer_calls = [](const Log &r) {
                std::vector<Event> w;
                for (const Event &e : r.events)
                    if (e.kind == 'W') w.push_back(e);
                return w;
            };
            EXPECT_EQ(writer_calls(whole), writer_calls(bytewise));
        }
    }
}

TEST(BlastReader, EverySplitPoint) {
    // A stream cut into two blocks at every byte: whichever token the cut
    // falls in, the decoders agree. The tokens include the longest ones (a
    // 7-bit length code with 8 extra bits, an 8-bit distance code and 6 low
    // bits: 30 bits) at every bit offset.
    for (int mode = 0; mode <= 1; mode++) {
        Tokens t(mode, 6);
        t.literal('a');
        for (int i = 0; i < 8; i++)
            t.match(518, 1);
        for (int i = 0; i < 16; i++) {
            for (int j = 0; j < i % 8; j++)
                t.literal((uint8_t)(0x41 + j * 37));
            t.match(i % 2 ? 517 : 300, 4096 - 40 * i);
            t.match(2, 250);
        }
        Bytes stream = t.end();
        for (uint32_t cut = 1; cut < stream.size(); cut++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " cut " + std::to_string(cut));
            Log r = both(stream, sizes({cut}));
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.output, t.expect);
            Log three = both(stream, sizes({cut, 3}));
            EXPECT_EQ(three.output, t.expect);
        }
    }
}

// ---- random token streams against the reference and the model ----

Tokens random_tokens(std::mt19937 &rng, int mode, int dict, size_t out_len) {
    Tokens t(mode, dict);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Bytes alphabet = mpqf::random_bytes(uni(1, 40), rng());
    while (t.expect.size() < out_len) {
        int have = (int)std::min<size_t>(t.expect.size(), 4096);
        if (have == 0 || uni(0, 2) == 0) {
            t.literal(uni(0, 3) ? alphabet[uni(0, (int)alphabet.size() - 1)]
                                : (uint8_t)uni(0, 255));
            continue;
        }
        int len = uni(0, 3) ? uni(2, 20) : uni(2, 518);
        int reach = len == 2 ? 256 : 64 << dict;
        int max = std::min(have, reach);
        int dist = uni(0, 2) ? uni(1, std::min(max, 16)) : uni(1, max);
        t.match(len, dist);
    }
    return t;
}

TEST(BlastEquivalence, RandomStreamsAndBlocks) {
    std::mt19937 rng(20240601);
    for (int iter = 0; iter < 60; iter++) {
        int mode = iter & 1, dict = 4 + iter % 3;
        size_t len = iter < 30 ? (size_t)rng() % 300 : (size_t)rng() % 20000;
        Tokens t = random_tokens(rng, mode, dict, len);
        Bytes stream = t.end((int)(rng() & 1));
        SCOPED_TRACE("iteration " + std::to_string(iter));
        Schedule sch = iter % 4 == 0 ? kWhole : random_blocks(rng(), iter % 4 == 1 ? 3 : 600);
        Log r = both(stream, sch);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.output, t.expect);

        // Cut short, and with the writer refusing somewhere.
        Bytes cut(stream.begin(), stream.begin() + (ptrdiff_t)(rng() % stream.size()));
        int refuse = (int)(rng() % 4);
        both(cut, random_blocks(rng(), 50), refuse);
    }
}

TEST(BlastEquivalence, EveryLiteralLengthAndDistance) {
    for (int dict = 4; dict <= 6; dict++) {
        for (int mode = 0; mode <= 1; mode++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " dict " + std::to_string(dict));
            Tokens t(mode, dict);
            for (int b = 0; b < 256; b++)
                t.literal((uint8_t)b);
            t.literals(mpqf::random_bytes(4096, 9));
            int q = 0;
            for (int len = 2; len <= 518; len++) {
                int k = len == 2 ? 2 : dict;
                int dist = ((q++ % 64) << k) + (len % (1 << k)) + 1;
                t.match(len, dist);
            }
            Bytes stream = t.end();
            for (const Schedule &sch : {kWhole, random_blocks(11, 64)}) {
                Log r = both(stream, sch);
                EXPECT_EQ(r.result, 0);
                EXPECT_EQ(r.output, t.expect);
            }
        }
    }
}

// ---- round trips through the builder's encoder ----

TEST(BlastRoundTrip, BuilderEncoder) {
    struct Data {
        std::string name;
        Bytes bytes;
    };
    std::vector<Data> data = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"text 4095", mpqf::game_text_bytes(4095, 1)},
        {"text 4096", mpqf::game_text_bytes(4096, 2)},
        {"text 50000", mpqf::game_text_bytes(50000, 3)},
        {"binary 4097", mpqf::game_record_bytes(4097, 4)},
        {"binary 30000", mpqf::game_record_bytes(30000, 5)},
        {"random 9000", mpqf::random_bytes(9000, 6)},
        {"zeros 10000", Bytes(10000, 0)},
    };
    for (const Data &d : data) {
        for (int mode = 0; mode <= 1; mode++) {
            for (int dict = 4; dict <= 6; dict++) {
                SCOPED_TRACE(d.name + " mode " + std::to_string(mode) + " dict " +
                             std::to_string(dict));
                Bytes stream = mpqf::dcl_implode(d.bytes, mode, dict);
                for (const Schedule &sch : {kWhole, random_blocks(mode * 8 + dict, 300)}) {
                    Log r = both(stream, sch);
                    EXPECT_EQ(r.result, 0);
                    EXPECT_TRUE(r.output == d.bytes);
                    size_t full = d.bytes.size() / 4096, rest = d.bytes.size() % 4096;
                    std::vector<uint32_t> w(full, 4096);
                    if (rest) w.push_back((uint32_t)rest);
                    EXPECT_EQ(r.writes(), w);
                }
            }
        }
    }
}

} // namespace
