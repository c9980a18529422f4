// SPDX-License-Identifier: Zlib
// The plugin's bzip2 decoder held against libbz2: streams libbz2 writes
// (BZ2_bzBuffToBuffCompress) at every block size, one block and several, of
// random, text-like and run-heavy data, decode to what libbz2 gives back
// (BZ2_bzBuffToBuffDecompress), filling the room exactly; the room one byte
// short fails, one byte long gives the bytes and says so; damaged streams
// (each CRC, a byte flipped, cut or added anywhere) fail or give exactly the
// right bytes, never others, and fail where libbz2 fails.
#include "tools/format/content.h"
#include "codecs/bzip2.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes &data, int level) {
    unsigned n = (unsigned)(data.size() + data.size() / 100 + 600);
    Bytes out(n);
    char none = 0; // libbz2 takes no null source, even of no bytes
    int rc =
        BZ2_bzBuffToBuffCompress((char *)out.data(), &n, data.empty() ? &none : (char *)data.data(),
                                 (unsigned)data.size(), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(n);
    return out;
}

// libbz2's answer: whether the stream decodes into `cap` bytes, and to what.
bool reference(const Bytes &in, size_t cap, Bytes &out) {
    out.assign(cap ? cap : 1, 0);
    unsigned n = (unsigned)cap;
    int rc = BZ2_bzBuffToBuffDecompress((char *)out.data(), &n, (char *)in.data(),
                                        (unsigned)in.size(), 0, 0);
    out.resize(rc == BZ_OK ? n : 0);
    return rc == BZ_OK;
}

const uint8_t kSentinel = 0xA5;

struct Decoded {
    CodecResult result;
    CodecOutput o;
    Bytes out; // the bytes written, on success
};

// Decodes from a copy of `in` of its exact length into a buffer of exactly
// `cap` bytes (the address sanitizer sees any access outside either), and
// checks that nothing past the reported length was written.
Decoded decode(const Bytes &in, size_t cap) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) memcpy(src.get(), in.data(), in.size());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[cap ? cap : 1]);
    memset(dst.get(), kSentinel, cap);
    Decoded d{};
    d.result = codec_bzip2(dst.get(), cap, src.get(), in.size(), &d.o);
    if (d.result != CODEC_SUCCESS) return d;
    EXPECT_LE(d.o.produced, cap);
    EXPECT_LE(d.o.unused, in.size());
    d.out.assign(dst.get(), dst.get() + d.o.produced);
    for (size_t i = d.o.produced; i < cap; i++)
        if (dst[i] != kSentinel) {
            ADD_FAILURE() << "byte " << i << " written past the " << d.o.produced << " reported";
            break;
        }
    return d;
}

// Runs of one byte of each length in `lengths`, the byte changing between
// runs: the last stage's edges (4 equal bytes and a count byte of 0, the
// most a count gives, a run that goes on past it).
Bytes runs(std::initializer_list<size_t> lengths, int rounds) {
    Bytes b;
    uint8_t v = 0;
    for (int r = 0; r < rounds; r++)
        for (size_t n : lengths) {
            b.insert(b.end(), n, v);
            v = (uint8_t)(v * 7 + 13 + r);
        }
    return b;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Input {
    std::string name;
    Bytes data;
};

// Small and structured inputs, decoded at every block size.
std::vector<Input> small_inputs() {
    std::vector<Input> in = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"four equal bytes", Bytes(4, 0x61)},
        {"five equal bytes", Bytes(5, 0x61)},
        {"four equal bytes and another", {7, 7, 7, 7, 8}},
        {"a run of 259 (the most one count gives)", Bytes(259, 0)},
        {"a run of 260", Bytes(260, 0xff)},
        {"a run of 255", Bytes(255, 0x20)},
        {"a run of 256", Bytes(256, 0x20)},
        {"a run of 1000", Bytes(1000, 0x33)},
        // A run past what one count gives, ending in the last bytes of the room.
        {"a run of 262 and another byte", cat(Bytes(262, 0x61), {0x62, 0x62})},
        {"short runs only", runs({4, 5, 6, 7, 8, 9, 3}, 2)},
        {"runs of every length 1..300", {}},
        {"runs at the RLE edges", runs({1, 3, 4, 5, 8, 254, 255, 256, 258, 259, 260, 263, 520}, 3)},
        {"every byte value", {}},
        {"text", mpqf::game_text_bytes(30000, 3)},
        {"records", mpqf::game_record_bytes(30000, 4)},
        {"random", mpqf::random_bytes(20000, 5)},
        // A block that repeats itself: its rows make several cycles.
        {"abc repeated", {}},
        {"a word repeated, odd length", {}},
        {"two words alternating, even length", {}},
    };
    for (int i = 0; i < 3000; i++)
        in[18].data.push_back((uint8_t)("abc"[i % 3]));
    for (int i = 0; i < 7 * 1001; i++)
        in[19].data.push_back((uint8_t)("archive"[i % 7]));
    for (int i = 0; i < 12 * 500; i++)
        in[20].data.push_back((uint8_t)("mpq.archive "[i % 12]));
    for (size_t n = 1; n <= 300; n++)
        in[12].data.insert(in[12].data.end(), n, (uint8_t)(n * 31));
    for (int i = 0; i < 256 * 3; i++)
        in[14].data.push_back((uint8_t)(i * 97));
    return in;
}

// Decodes the stream of `data` at `level` and checks it against `data`
// and libbz2, the room exact.
void check_round_trip(const Bytes &data, int level) {
    Bytes z = compress(data, level);
    Bytes ref;
    ASSERT_TRUE(reference(z, data.size(), ref));
    ASSERT_EQ(ref, data);
    Decoded d = decode(z, data.size());
    ASSERT_EQ(d.result, CODEC_SUCCESS);
    EXPECT_EQ(d.o.unused, 0u);
    EXPECT_TRUE(d.out == data);
    // Counted with no room to write to.
    CodecOutput o{};
    EXPECT_EQ(codec_bzip2(nullptr, data.size(), z.data(), z.size(), &o), CODEC_SUCCESS);
    EXPECT_EQ(o.produced, data.size());
}

TEST(Bzip2, SmallAndStructuredInputsAtEveryBlockSize) {
    for (const Input &in : small_inputs())
        for (int level = 1; level <= 9; level++) {
            SCOPED_TRACE(in.name + ", level " + std::to_string(level));
            check_round_trip(in.data, level);
        }
}

// Several blocks of a stream, and a block near its largest: random data
// (which the last stage does not shrink), text, and runs that the last
// stage shrinks 51:1, at every block size.
TEST(Bzip2, MultiBlockStreamsAtEveryBlockSize) {
    for (int level = 1; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        const size_t block = (size_t)level * 100000;
        check_round_trip(mpqf::random_bytes(block + 777, (uint32_t)level), level);
        check_round_trip(mpqf::game_text_bytes(block * 3 / 2, (uint32_t)level + 10), level);
        check_round_trip(runs({255, 3, 259, 1, 260, 4}, (int)(block / 150)), level);
    }
}

// The room: one byte short fails, one byte long gives the stream and
// says how much; counting says the same.
TEST(Bzip2, TheRoomMustHoldTheStream) {
    for (const Bytes &data : {mpqf::game_text_bytes(5000, 7), Bytes(3000, 9), Bytes{1}}) {
        Bytes z = compress(data, 9);
        EXPECT_EQ(decode(z, data.size() - 1).result, CODEC_INSUFFICIENT_SPACE);
        Decoded d = decode(z, data.size() + 1);
        ASSERT_EQ(d.result, CODEC_SUCCESS);
        EXPECT_EQ(d.o.produced, data.size());
        EXPECT_TRUE(d.out == data);
        CodecOutput o{};
        EXPECT_EQ(codec_bzip2(nullptr, data.size() - 1, z.data(), z.size(), &o),
                  CODEC_INSUFFICIENT_SPACE);
        EXPECT_EQ(codec_bzip2(nullptr, data.size() + 1, z.data(), z.size(), &o), CODEC_SUCCESS);
        EXPECT_EQ(o.produced, data.size());
    }
}

// Whole bytes after the stream's end are counted as unused, as libbz2's
// adapter counts them; a second stream after the first is such bytes.
TEST(Bzip2, BytesAfterTheEndAreUnused) {
    const Bytes data = mpqf::game_text_bytes(4000, 8);
    const Bytes z = compress(data, 5);
    for (const Bytes &tail : {Bytes{0}, Bytes{0x42, 0x5a, 0x68}, compress(data, 1)}) {
        Bytes in = z;
        in.insert(in.end(), tail.begin(), tail.end());
        Decoded d = decode(in, data.size());
        ASSERT_EQ(d.result, CODEC_SUCCESS);
        EXPECT_EQ(d.o.unused, tail.size());
        EXPECT_TRUE(d.out == data);
        CodecOutput o{};
        ASSERT_EQ(codec_bzip2_libbz2(nullptr, data.size(), in.data(), in.size(), &o),
                  CODEC_SUCCESS);
        EXPECT_EQ(o.unused, tail.size());
    }
}

// Each CRC on its own: the first block's (bytes 10-13, after the stream
// header and the block magic), a later block's, and the stream's (whose
// bits cover the last byte but one, the padding after it fewer than 8).
TEST(Bzip2, EachCrcIsChecked) {
    const Bytes data = mpqf::game_text_bytes(250000, 9);
    const Bytes z = compress(data, 1); // three blocks
    Bytes first = z;
    first[12] ^= 0x01;
    Bytes stream = z;
    stream[stream.size() - 2] ^= 0x10;
    // The last block's CRC: found from the end of the first block's data,
    // by the block magic at a bit position of its own.
    Bytes later = z;
    size_t magic_bit = 0;
    for (size_t bit = 8 * 14; bit + 48 <= 8 * z.size() && !magic_bit; bit++) {
        uint64_t v = 0;
        for (size_t k = 0; k < 48; k++)
            v = v << 1 | (z[(bit + k) / 8] >> (7 - (bit + k) % 8) & 1);
        if (v == 0x314159265359ull) magic_bit = bit;
    }
    ASSERT_NE(magic_bit, 0u);
    size_t crc_bit = magic_bit + 48 + 5;
    later[crc_bit / 8] ^= (uint8_t)(0x80 >> crc_bit % 8);
    for (const Bytes *in : {&first, &later, &stream}) {
        Bytes ref;
        EXPECT_FALSE(reference(*in, data.size(), ref));
        EXPECT_EQ(decode(*in, data.size()).result, CODEC_BAD_DATA);
    }
    EXPECT_EQ(decode(z, data.size()).result, CODEC_SUCCESS);
}

// The randomised bit (the top bit of byte 14, after the first block's CRC)
// marks a block of the old scrambled kind, which this decoder refuses.
TEST(Bzip2, RandomisedBlocksAreRefused) {
    const Bytes data = mpqf::game_text_bytes(3000, 11);
    Bytes z = compress(data, 9);
    ASSERT_EQ(z[14] & 0x80, 0);
    z[14] |= 0x80;
    EXPECT_EQ(decode(z, data.size()).result, CODEC_BAD_DATA);
}

// Bits of a stream, most significant first: read from one, written to another.
struct BitCopy {
    const Bytes &in;
    size_t at = 0; // bit position in `in`
    Bytes out;
    int fill = 0; // bits in the last byte of `out`

    uint32_t read(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; k++, at++)
            v = v << 1 | (in[at / 8] >> (7 - at % 8) & 1);
        return v;
    }
    void write(uint32_t v, int n) {
        for (int k = n - 1; k >= 0; k--) {
            if (fill == 0) out.push_back(0);
            out.back() |= (uint8_t)((v >> k & 1) << (7 - fill));
            fill = (fill + 1) % 8;
        }
    }
    uint32_t copy(int n) {
        uint32_t v = read(n);
        write(v, n);
        return v;
    }
};

// The one-block stream `z` with the code lengths of table `which` written
// as all 1 (a code that overfills its space); the rest as it was.
Bytes with_overfull_table(const Bytes &z, int which, int *selected) {
    BitCopy b{z, 0, {}, 0};
    for (int n : {32, 24, 24, 32, 1, 24}) // header, block magic, CRC, randomised, origPtr
        b.copy(n);
    int used = 0;
    const uint32_t groups = b.copy(16);
    for (int g = 0; g < 16; g++)
        if (groups & 0x8000u >> g) used += __builtin_popcount(b.copy(16));
    const int tables = (int)b.copy(3), selectors = (int)b.copy(15);
    int order[6] = {0, 1, 2, 3, 4, 5};
    *selected = 0;
    for (int i = 0; i < selectors; i++) {
        int j = 0;
        while (b.copy(1))
            j++;
        const int v = order[j];
        for (; j > 0; j--)
            order[j] = order[j - 1];
        order[0] = v;
        *selected |= 1 << v;
    }
    for (int t = 0; t < tables; t++) {
        int len = (int)b.read(5);
        if (t == which)
            b.write(1, 5);
        else
            b.write((uint32_t)len, 5);
        for (int sym = 0; sym < used + 2; sym++) {
            for (;;) {
                uint32_t bit = t == which ? b.read(1) : b.copy(1);
                if (!bit) break;
                if (t == which)
                    b.read(1);
                else
                    b.copy(1);
            }
            if (t == which) b.write(0, 1);
        }
    }
    while (b.at < 8 * z.size())
        b.copy(1);
    return b.out;
}

// Code lengths that overfill the code fail the block when a selector names
// their table, not when the table is only written, as libbz2 takes them.
TEST(Bzip2, AnOverfullTableFailsOnlyWhereItIsUsed) {
    const Bytes data = mpqf::bytes_of("a small unit: one selector, two tables");
    const Bytes z = compress(data, 9);
    int selected = 0;
    const Bytes unused = with_overfull_table(z, 1, &selected);
    ASSERT_EQ(selected, 1); // only table 0 is named
    Bytes ref;
    ASSERT_TRUE(reference(unused, data.size(), ref));
    EXPECT_EQ(ref, data);
    Decoded d = decode(unused, data.size());
    ASSERT_EQ(d.result, CODEC_SUCCESS);
    EXPECT_TRUE(d.out == data);
    const Bytes used = with_overfull_table(z, 0, &selected);
    EXPECT_EQ(decode(used, data.size()).result, CODEC_BAD_DATA);
    EXPECT_FALSE(reference(used, data.size(), ref) && ref == data);
}

// Bad headers and streams that end early.
TEST(Bzip2, HeadersAndShortStreams) {
    const Bytes data = mpqf::game_text_bytes(3000, 12);
    const Bytes z = compress(data, 9);
    struct Case {
        const char *what;
        Bytes in;
        CodecResult want;
    };
    const Case cases[] = {
        {"nothing", {}, CODEC_SHORT_INPUT},
        {"BZh only", {'B', 'Z', 'h'}, CODEC_SHORT_INPUT},
        {"block size 0", {'B', 'Z', 'h', '0'}, CODEC_BAD_DATA},
        {"not BZh", {'B', 'Z', '0', '9'}, CODEC_BAD_DATA},
        {"the header alone", {'B', 'Z', 'h', '9'}, CODEC_SHORT_INPUT},
        {"a byte short", Bytes(z.begin(), z.end() - 1), CODEC_SHORT_INPUT},
        {"half", Bytes(z.begin(), z.begin() + (long)z.size() / 2), CODEC_SHORT_INPUT},
        {"neither magic", {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x58}, CODEC_BAD_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.in, data.size()).result, c.want);
    }
}

// Every kind of damage at many positions: a byte flipped, the stream cut,
// a byte added inside. Each fails or gives exactly the data, and agrees
// with libbz2 on which.
TEST(Bzip2, DamagedStreamsFailOrGiveTheRightBytes) {
    const Bytes datas[] = {mpqf::game_text_bytes(6000, 13),
                           runs({1, 4, 5, 255, 256, 259, 260, 2}, 4), mpqf::random_bytes(3000, 14)};
    std::mt19937 rng(15);
    int successes = 0, failures = 0;
    for (const Bytes &data : datas) {
        const Bytes z = compress(data, 9);
        std::vector<Bytes> damaged;
        for (size_t at = 0; at < z.size(); at++) {
            for (uint8_t mask : {(uint8_t)0x01, (uint8_t)0x80, (uint8_t)(1u << rng() % 8)}) {
                Bytes f = z;
                f[at] ^= mask;
                damaged.push_back(f);
            }
            damaged.push_back(Bytes(z.begin(), z.begin() + (long)at));
            Bytes plus = z;
            plus.insert(plus.begin() + (long)at, (uint8_t)rng());
            damaged.push_back(plus);
        }
        for (size_t i = 0; i < damaged.size(); i++) {
            const Bytes &in = damaged[i];
            Bytes ref;
            bool ref_ok = reference(in, data.size(), ref) && ref.size() == data.size();
            Decoded d = decode(in, data.size());
            bool ok = d.result == CODEC_SUCCESS && d.o.unused == 0 && d.o.produced == data.size();
            if (ok) {
                ASSERT_TRUE(d.out == data);
                successes++;
            } else {
                failures++;
            }
            // libbz2 undoes the randomising, which changes nothing in a
            // short block; this decoder refuses the block.
            if (in.size() == z.size() && (in[14] & 0x80)) {
                ASSERT_FALSE(ok);
                continue;
            }
            ASSERT_EQ(ok, ref_ok) << "result " << d.result << ", damaged at the " << i / 5
                                  << "th byte of " << z.size() << ", kind " << i % 5;
        }
    }
    // Flips of the padding after the stream's CRC leave it whole.
    EXPECT_GT(successes, 0);
    EXPECT_GT(failures, 1000);
}

} // namespace
