// SPDX-License-Identifier: Zlib
// The Huffman, IMA ADPCM and sparse decoders, each on its own: the worked
// examples of the formats, the capacity cut, odd output lengths, damaged
// streams, and the units the common MPQ tool (smpq, run only as a command)
// writes and reads, byte for byte.
#include "tools/format/content.h"
#include "tools/format/writer.h"
#include "codecs/adpcm.h"
#include "codecs/huffman.h"
#include "codecs/sparse.h"
#include "tests/support/codec_examples.h"
#include "tests/support/mpq_units.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// A decoder's answer as the number of bytes it wrote, or -1 when it failed.
using Decoder = std::function<long(unsigned char *, size_t, const unsigned char *, size_t)>;
Decoder as_length(CodecFn fn) {
    return [fn](unsigned char *d, size_t c, const unsigned char *s, size_t n) -> long {
        CodecOutput o;
        return fn(d, c, s, n, &o) == CODEC_SUCCESS ? (long)o.produced : -1;
    };
}

const Decoder huffman = as_length(mpq_huffman_decode);
const Decoder sparse = as_length(mpq_sparse_decode);
const Decoder adpcm_mono = as_length(mpq_adpcm_mono);
const Decoder adpcm_stereo = as_length(mpq_adpcm_stereo);

const uint8_t kSentinel = 0xA5;

struct Decoded {
    long result;
    Bytes out; // the bytes written, when result >= 0
};

// Decodes from a copy of `in` of its exact length into a buffer of exactly
// `cap` bytes (so the address sanitizer sees any access outside either),
// and checks that nothing past the reported length was written.
Decoded decode(const Decoder &dec, const Bytes &in, size_t cap) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[in.size() ? in.size() : 1]);
    if (!in.empty()) memcpy(src.get(), in.data(), in.size());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[cap ? cap : 1]);
    memset(dst.get(), kSentinel, cap);
    long r = dec(dst.get(), cap, in.empty() ? nullptr : src.get(), in.size());
    EXPECT_GE(r, -1);
    EXPECT_LE(r, (long)cap);
    Decoded d{r, {}};
    if (r < 0) return d;
    d.out.assign(dst.get(), dst.get() + r);
    for (size_t i = (size_t)r; i < cap; i++)
        if (dst[i] != kSentinel) {
            ADD_FAILURE() << "byte " << i << " written past the " << r << " reported";
            break;
        }
    return d;
}

Bytes prefix(const Bytes &b, size_t n) {
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

// ------------------------------------------------------------- worked examples

using namespace codec_examples;

Bytes times3(const Bytes &b) {
    Bytes r;
    for (int i = 0; i < 3; i++)
        r.insert(r.end(), b.begin(), b.end());
    return r;
}

struct Example {
    const char *name;
    const Decoder *dec;
    const Bytes *in;
    size_t cap; // the unit's expected length
    Bytes want;
};

const std::vector<Example> &examples() {
    static const std::vector<Example> list = {
        {"huffman type 0", &huffman, &kHuffman0, 24, mpqf::bytes_of("abracadabra abracadabra!")},
        {"huffman type 7", &huffman, &kHuffman7, 48,
         times3({0x00, 0x00, 0x01, 0x00, 0x40, 0x41, 0x00, 0x01, 0x02, 0x40, 0x00, 0x00, 0xc3, 0x00,
                 0x01, 0x00})},
        {"adpcm mono", &adpcm_mono, &kAdpcmMono, 20, {0xe8, 0x03, 0x06, 0x04, 0x33, 0x07, 0x91,
                                                      0x01, 0x8f, 0x19, 0x8f, 0x19, 0x8f, 0x19,
                                                      0xa2, 0x26, 0xaa, 0x0d, 0x3a, 0x0c}},
        {"adpcm stereo",
         &adpcm_stereo,
         &kAdpcmStereo,
         18,
         {0x38, 0xff, 0x2c, 0x01, 0xde, 0x01, 0x86, 0xfe, 0x59, 0x0c, 0xa5, 0xf9, 0x59, 0x0c, 0xa5,
          0xf9, 0x54, 0x17}},
        {"sparse", &sparse, &kSparse, 20, {0,    0,    0,    0,    0,    0, 0, 0, 0, 0,
                                           0x41, 0x42, 0x00, 0x00, 0x43, 0, 0, 0, 0, 0}},
    };
    return list;
}

TEST(Codecs, DecodeTheWorkedExamples) {
    for (const Example &e : examples()) {
        SCOPED_TRACE(e.name);
        Decoded d = decode(*e.dec, *e.in, e.cap);
        EXPECT_EQ(d.result, (long)e.want.size());
        EXPECT_EQ(d.out, e.want);
    }
}

// Every stage writes no further than its output buffer, and a stream that
// goes on past it is damaged rather than cut: below the whole output every
// capacity fails; from there on the whole output comes out (ADPCM leaves
// the odd byte of a capacity one larger unwritten; decode() checks that).
TEST(Codecs, AStreamLongerThanItsCapacityFails) {
    for (const Example &e : examples()) {
        for (size_t cap = 0; cap <= e.cap + 3; cap++) {
            SCOPED_TRACE(std::string(e.name) + ", capacity " + std::to_string(cap));
            Decoded d = decode(*e.dec, *e.in, cap);
            if (cap < e.want.size()) {
                EXPECT_EQ(d.result, -1);
            } else {
                EXPECT_EQ(d.out, e.want);
            }
        }
    }
}

// ------------------------------------------------------------------- Huffman

TEST(Huffman, DamagedStreamsFail) {
    const struct {
        const char *what;
        Bytes in;
    } cases[] = {
        {"no type byte", {}},
        // type 0: escape 000, then 8 bits of the byte; here only 5
        {"input ends inside an escaped byte", {0x00, 0x08}},
        // escape 000 naming 0x00, which has a leaf from the start
        {"escape of a byte that has a leaf", {0x00, 0x00, 0x00}},
        // seven times 1 (0x00), then a 0 that starts a longer code
        {"input ends inside a code", {0x00, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(huffman, c.in, 64).result, -1);
    }
}

// A type byte whose low nibble names no weight table fails, with a body
// that every defined table decodes: eight 1 bits walk any tree to its
// heaviest leaf, one byte, which fills a capacity of one.
TEST(Huffman, TypesWithNoWeightTableFail) {
    for (unsigned high : {0x00, 0x30, 0xF0}) {
        for (unsigned table = 0; table < 16; table++) {
            const unsigned type = high | table;
            SCOPED_TRACE(type);
            Decoded d = decode(huffman, {uint8_t(type), 0xFF}, 1);
            EXPECT_EQ(d.result, table < 9 ? 1 : -1);
        }
    }
}

// A stream cut anywhere either fails or delivers the start of the true
// output (all of it when only the end symbol or padding was cut), never
// other bytes.
TEST(Huffman, TruncatedStreamsNeverGiveWrongBytes) {
    for (const Example &e : examples()) {
        if (e.dec != &huffman) continue;
        for (size_t n = 0; n < e.in->size(); n++) {
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(n) + " bytes");
            Decoded d = decode(huffman, prefix(*e.in, n), e.cap);
            if (d.result >= 0) {
                EXPECT_EQ(d.out, prefix(e.want, d.out.size()));
            }
        }
    }
}

// The end symbol ends a stream before the output is full; a full output
// ends it too, with or without the end symbol after the last byte. After
// the end only the padding of the last byte may follow: a whole byte more
// is a damaged stream.
TEST(Huffman, EndsAtTheEndSymbolOrAFullOutput) {
    // type 0: 1 (0x00), 1 (0x00), 001 (end) -> bits 1,1,0,0,1 = 0x13
    Decoded d = decode(huffman, {0x00, 0x13}, 10);
    EXPECT_EQ(d.out, (Bytes{0x00, 0x00}));
    // the same at a capacity of two: the end symbol follows the full output
    EXPECT_EQ(decode(huffman, {0x00, 0x13}, 2).out, (Bytes{0x00, 0x00}));
    // padding bits that are not zero are still padding
    EXPECT_EQ(decode(huffman, {0x00, 0xF3}, 2).out, (Bytes{0x00, 0x00}));
    // 1, 1 and no end symbol: the output is full inside the first byte
    EXPECT_EQ(decode(huffman, {0x00, 0x03}, 2).out, (Bytes{0x00, 0x00}));
    const struct {
        const char *what;
        Bytes in;
        size_t cap;
    } refused[] = {
        {"a zero byte after the end symbol", {0x00, 0x13, 0x00}, 10},
        {"a byte after a full output and its end symbol", {0x00, 0x13, 0x00}, 2},
        // 1 (0x00), 1 (0x00), then a whole zero byte that is no end symbol
        {"a byte after a full output", {0x00, 0x03, 0x00}, 2},
        {"the type 0 example with a tail",
         [] {
             Bytes b = kHuffman0;
             b.insert(b.end(), 32, 0xFF);
             return b;
         }(),
         24},
        {"the type 7 example with a zero byte",
         [] {
             Bytes b = kHuffman7;
             b.push_back(0);
             return b;
         }(),
         48},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(huffman, c.in, c.cap).result, -1);
    }
}

// --------------------------------------------------------------------- ADPCM

// An odd capacity one byte larger than the samples leaves its last byte
// unwritten (decode() checks that it stays as it was), for one channel and
// for two; one byte less, a code is left over and the stream fails.
TEST(Adpcm, OddCapacityLeavesTheLastByteUnwritten) {
    EXPECT_EQ(decode(adpcm_mono, kAdpcmMono, 21).result, 20);
    EXPECT_EQ(decode(adpcm_stereo, kAdpcmStereo, 19).result, 18);
    EXPECT_EQ(decode(adpcm_mono, kAdpcmMono, 19).result, -1);
    EXPECT_EQ(decode(adpcm_stereo, kAdpcmStereo, 17).result, -1);
}

// Codes left once the output holds no further sample fail the stream,
// whatever they are; so does a first sample with no room.
TEST(Adpcm, CodesAfterAFullOutputFail) {
    for (uint8_t code : {0x00, 0x3F, 0x80, 0x81}) {
        SCOPED_TRACE(code);
        Bytes mono = kAdpcmMono, stereo = kAdpcmStereo;
        mono.push_back(code);
        stereo.push_back(code);
        EXPECT_EQ(decode(adpcm_mono, mono, 20).result, -1);
        EXPECT_EQ(decode(adpcm_mono, mono, 21).result, -1);
        EXPECT_EQ(decode(adpcm_stereo, stereo, 18).result, -1);
        EXPECT_EQ(decode(adpcm_stereo, stereo, 19).result, -1);
    }
    EXPECT_EQ(decode(adpcm_stereo, {0x00, 0x04, 1, 2, 3, 4}, 3).result, -1);
    EXPECT_EQ(decode(adpcm_mono, {0x00, 0x04, 1, 2}, 1).result, -1);
}

TEST(Adpcm, ShortAndInvalidInput) {
    const struct {
        const char *what;
        Bytes in;
        int channels;
        long want;
    } cases[] = {
        {"empty", {}, 1, 0},
        {"no initial sample", {0x00, 0x04}, 1, 0},
        {"half an initial sample", {0x00, 0x04, 0x12}, 1, 0},
        {"stereo with one initial sample", {0x00, 0x04, 0x12, 0x34, 0x56}, 2, 2},
        {"initial sample only", {0x00, 0x04, 0x12, 0x34}, 1, 2},
        {"no channels", {0x00, 0x04, 0x12, 0x34}, 0, -1},
        {"three channels", {0x00, 0x04, 0x12, 0x34}, 3, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int ch = c.channels;
        Decoder dec = [ch](unsigned char *d, size_t cap, const unsigned char *s, size_t n) -> long {
            CodecOutput o;
            return mpq_adpcm_decode(d, cap, s, n, ch, &o) == CODEC_SUCCESS ? (long)o.produced : -1;
        };
        EXPECT_EQ(decode(dec, c.in, 64).result, c.want);
    }
}

// The shift byte counts modulo 32, as the common tool has it on x86-64.
TEST(Adpcm, ShiftCountsModulo32) {
    Bytes wide = kAdpcmMono;
    wide[1] = 4 + 32;
    EXPECT_EQ(decode(adpcm_mono, wide, 20).out, examples()[2].want);
    // A shift of 17..31 leaves no base share; 16 already none for these steps.
    Bytes big = kAdpcmMono, sixteen = kAdpcmMono;
    big[1] = 20;
    sixteen[1] = 16;
    EXPECT_EQ(decode(adpcm_mono, big, 20).out, decode(adpcm_mono, sixteen, 20).out);
}

// Samples clamp at the 16-bit limits and step indexes at 0..88.
TEST(Adpcm, SamplesAndStepsSaturate) {
    Bytes up = {0x00, 0x00, 0x00, 0x7F}; // start at 32512
    up.insert(up.end(), 40, 0x3F);       // largest positive difference
    Decoded d = decode(adpcm_mono, up, 1000);
    ASSERT_EQ(d.result, 82);
    for (size_t i = 4; i < d.out.size(); i += 2)
        EXPECT_EQ(d.out[i] | d.out[i + 1] << 8, 0x7FFF) << i;
    Bytes down = {0x00, 0x00, 0x00, 0x80}; // start at -32768
    down.insert(down.end(), 40, 0x7F);
    d = decode(adpcm_mono, down, 1000);
    for (size_t i = 2; i < d.out.size(); i += 2)
        EXPECT_EQ(d.out[i] | d.out[i + 1] << 8, 0x8000) << i;
}

// -------------------------------------------------------------------- sparse

TEST(Sparse, RunsAndLengths) {
    const struct {
        const char *what;
        Bytes in;
        size_t cap;
        long want_len;
        Bytes want;
    } cases[] = {
        {"header with one run", {0, 0, 0, 3, 0x00}, 3, 3, {0, 0, 0}},
        {"final zero run longer than needed", {0, 0, 0, 4, 0x81, 7, 8, 0x7F}, 10, 4, {7, 8, 0, 0}},
        {"literal run cut at the length", {0, 0, 0, 2, 0x83, 1, 2, 3, 4}, 2, 2, {1, 2}},
        {"zero bytes inside a literal", {0, 0, 0, 3, 0x82, 0, 9, 0}, 3, 3, {0, 9, 0}},
        {"length shorter than the capacity", {0, 0, 0, 3, 0x02}, 100, 3, {0, 0, 0}},
        {"literal run cut at the length, its bytes cut too",
         {0, 0, 0, 2, 0x83, 1, 2},
         2,
         2,
         {1, 2}},
        {"128 literals",
         [] {
             Bytes b = {0, 0, 0, 128, 0xFF};
             for (int i = 0; i < 128; i++)
                 b.push_back(uint8_t(i + 1));
             return b;
         }(),
         128, 128,
         [] {
             Bytes b;
             for (int i = 0; i < 128; i++)
                 b.push_back(uint8_t(i + 1));
             return b;
         }()},
        {"130 zeros", {0, 0, 0, 130, 0x7F}, 130, 130, Bytes(130, 0)},
        {"a 32-bit big-endian length", {0, 0, 1, 4, 0x7F, 0x7F}, 1000, 260, Bytes(260, 0)},
        {"4-byte header alone", {0, 0, 0, 0}, 10, -1, {}},
        {"shorter than a header", {0, 0, 1}, 10, -1, {}},
        {"length beyond the capacity", {0, 0, 0, 5, 0x02}, 4, -1, {}},
        {"literal run cut by the input", {0, 0, 0, 4, 0x83, 1, 2}, 4, -1, {}},
        {"runs ending before the length", {0, 0, 0, 8, 0x00}, 8, -1, {}},
        {"a run after the output is complete", {0, 0, 0, 3, 0x00, 0x85, 1}, 3, -1, {}},
        {"a zero run after the output is complete", {0, 0, 0, 3, 0x00, 0x00}, 3, -1, {}},
        {"a run after a cut literal run", {0, 0, 0, 2, 0x83, 1, 2, 3, 4, 0x00}, 2, -1, {}},
        {"zero length: every run is after it", {0, 0, 0, 0, 0x85}, 3, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = decode(sparse, c.in, c.cap);
        EXPECT_EQ(d.result, c.want_len);
        if (c.want_len >= 0) {
            EXPECT_EQ(d.out, c.want);
        }
    }
}

// Streams of thousands of runs of every length, made here with the bytes
// they stand for, decoded with room to spare and without: each gives those
// bytes and writes nothing past them, wherever the runs lie against the
// end of the output (the last run cut there, a zero run coded longer than
// needed, a literal run followed by all, some or none of its cut bytes);
// the stream cut anywhere short of its last run, or with a run after it,
// fails.
TEST(Sparse, LongStreamsOfEveryRunLength) {
    std::mt19937 rng(34);
    struct Stream {
        Bytes in, want;
    };
    // Runs until `len` bytes are given; `lengths` picks each run's kind and
    // length, `cut_bytes` how many bytes of a literal run cut at the end
    // follow it (0 to all).
    auto make = [&](size_t len, const std::function<int()> &lengths, int cut_bytes) {
        Stream st;
        st.in = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        while (st.want.size() < len) {
            int k = lengths(); // 1..128 literals, -3..-130 zeros
            size_t missing = len - st.want.size();
            if (k < 0) {
                st.in.push_back(uint8_t(-k - 3));
                st.want.resize(st.want.size() + std::min<size_t>(missing, size_t(-k)), 0);
                continue;
            }
            st.in.push_back(uint8_t(0x80 | (k - 1)));
            for (int i = 0; i < k; i++) {
                uint8_t b = uint8_t(rng());
                if ((size_t)i < missing) {
                    st.want.push_back(b);
                    st.in.push_back(b);
                } else if (i - (int)missing < cut_bytes) {
                    st.in.push_back(b);
                }
            }
        }
        return st;
    };
    auto any_run = [&] {
        int k = int(rng() % 256);
        return k < 128 ? k + 1 : -(int)(3 + (k - 128) % 128);
    };
    std::vector<Stream> streams;
    // Every literal and zero run length, one after another.
    {
        int next = 0;
        streams.push_back(make(
            129 * 130, [&] { return next < 128 ? ++next : -(3 + (next++ - 128) % 128); }, 0));
    }
    // The longest runs with a little less or more than their steps take
    // left after them: some literals, 130 zeros or 128 literals, then 1 to
    // 17 bytes of a literal run of 128, with or without the rest of its bytes.
    for (int lead : {0, 100})
        for (int longest : {-130, 128})
            for (int cut : {0, 128})
                for (int tail = 1; tail < 18; tail++) {
                    std::vector<int> runs = {longest, 128};
                    if (lead) runs.insert(runs.begin(), lead);
                    size_t i = 0, len = size_t(lead + std::abs(longest) + tail);
                    streams.push_back(make(
                        len, [&] { return runs[i++]; }, cut));
                }
    for (size_t len : {size_t(143), size_t(144), size_t(145), size_t(300), size_t(4096),
                       size_t(4097), size_t(65536)})
        for (int cut : {0, 5, 128})
            for (int rep = 0; rep < 20; rep++)
                streams.push_back(make(len + rep, any_run, cut));
    for (const Stream &st : streams) {
        SCOPED_TRACE(testing::Message() << st.want.size() << " bytes from " << st.in.size());
        for (size_t spare : {0, 1, 200}) {
            Decoded d = decode(sparse, st.in, st.want.size() + spare);
            ASSERT_EQ(d.result, (long)st.want.size()) << spare;
            ASSERT_EQ(d.out, st.want) << spare;
        }
    }
    // Damaged: cut short of the last run, or a run after the last one (of
    // the stream of every length, which ends with a zero run).
    const Stream &st = streams[0];
    for (size_t keep = 5; keep < st.in.size(); keep += 97) {
        Bytes cut(st.in.begin(), st.in.begin() + long(keep));
        EXPECT_EQ(decode(sparse, cut, st.want.size()).result, -1) << keep;
    }
    for (uint8_t run : {0x00, 0x80}) {
        Bytes more = st.in;
        more.push_back(run);
        more.push_back(1);
        EXPECT_EQ(decode(sparse, more, st.want.size() + 300).result, -1);
    }
}

// ------------------------------------------------------------ any input

// Random and mutated input: every decoder stays inside its buffers (the
// sanitizer build checks the accesses) and never reports more than it may.
TEST(Codecs, AnyInputStaysInsideTheBuffers) {
    std::mt19937 rng(20);
    const Decoder *decoders[] = {&huffman, &adpcm_mono, &adpcm_stereo, &sparse};
    for (const Decoder *dec : decoders)
        for (int i = 0; i < 400; i++) {
            Bytes in = mpqf::random_bytes(rng() % 300, rng());
            if (dec == &huffman && !in.empty()) in[0] %= 10; // mostly defined tables
            if (dec == &sparse && in.size() >= 4) in[0] = in[1] = in[2] = 0;
            size_t cap = rng() % 700;
            decode(*dec, in, cap); // decode() checks the bounds
        }
}

// ------------------------------------------------- units of the common tool

using mpqunits::Unit;

std::vector<Unit> units_of(const Bytes &ar, const std::string &name) {
    std::vector<Unit> units;
    std::string err;
    if (!mpqunits::read_units(ar, name, units, err)) ADD_FAILURE() << err;
    return units;
}

using tools_test::Result;

Result smpq(const std::vector<std::string> &args, const std::string &cwd) {
    tools_test::Run how;
    how.cwd = cwd;
    return tools_test::run("smpq", args, how);
}

// Inputs for the tool's encoders: sound files of each kind (8 and 16 bits,
// mono and stereo, odd lengths, silence, full-scale noise) and other data
// (text, binary records, noise, zeros, mostly zeros, few symbols, every byte
// value), each larger than a sector or not.
std::vector<std::pair<std::string, Bytes>> tool_inputs() {
    using mpqf::Wave;
    std::vector<std::pair<std::string, Bytes>> in = {
        {"tone16s.wav", mpqf::wave_file(6000, 2, 16, Wave::Tone, 1)},
        {"tone16m.wav", mpqf::wave_file(9000, 1, 16, Wave::Tone, 2)},
        {"tone8m.wav", mpqf::wave_file(7001, 1, 8, Wave::Tone, 3)}, // odd length
        {"square8s.wav", mpqf::wave_file(3001, 2, 8, Wave::Square, 4)},
        {"noise16m.wav", mpqf::wave_file(5000, 1, 16, Wave::Noise, 5)},
        {"noise16s.wav", mpqf::wave_file(4000, 2, 16, Wave::Noise, 6)},
        {"silence16s.wav", mpqf::wave_file(5000, 2, 16, Wave::Silence, 7)},
        {"square16m.wav", mpqf::wave_file(1, 1, 16, Wave::Square, 8)}, // one frame
        {"text.txt", mpqf::game_text_bytes(20001, 9)},
        {"records.bin", mpqf::game_record_bytes(9000, 10)},
        {"noise.bin", mpqf::random_bytes(5000, 11)},
        {"zeros.bin", Bytes(10000, 0)},
        {"few.bin",
         [] {
             Bytes b = mpqf::random_bytes(7000, 12);
             for (uint8_t &x : b)
                 x = x < 200 ? 0 : x % 3 + 1;
             return b;
         }()},
        {"all.bin",
         [] {
             Bytes b;
             for (int i = 0; i < 3000; i++)
                 b.push_back(uint8_t(i * 7));
             return b;
         }()},
    };
    return in;
}

class CommonTool : public tools_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NE(smpq({"--version"}, "").status, 127)
            << "the smpq command is not installed (Debian package smpq)";
    }

    // Writes `inputs` into an archive with smpq's options and returns it.
    Bytes tool_archive(const std::vector<std::pair<std::string, Bytes>> &inputs,
                       const std::vector<std::string> &options, const fs::path &dir) {
        fs::create_directories(dir);
        std::vector<std::string> args = {"-c", "-q", "-M", "1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("a.mpq");
        for (const auto &[name, data] : inputs) {
            tools_test::write_bytes(dir / name, data);
            args.push_back(name);
        }
        Result r = smpq(args, dir.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return tools_test::read_bytes(dir / "a.mpq");
    }

    // What `smpq -x` extracts for `name`, or nothing when it fails.
    std::optional<Bytes> tool_extract(const fs::path &dir, const std::string &name) {
        fs::path out = dir / "x";
        fs::remove_all(out);
        fs::create_directories(out);
        Result r = smpq({"-x", "-q", "../a.mpq", name}, out.string());
        if (r.status != 0 || !fs::exists(out / name)) return std::nullopt;
        return tools_test::read_bytes(out / name);
    }
};

// Each of the tool's methods built on these stages, sectored and as single
// units: lossless ones give the original back, ADPCM gives what the tool
// itself extracts, except the last byte of an odd length, which no ADPCM
// stream holds (the tool leaves whatever its buffer had there).
TEST_F(CommonTool, UnitsItWritesDecodeAsItReadsThem) {
    // The tool writes single units of none of these but sparse.
    const std::pair<const char *, bool> runs[] = {
        {"HUFFMANN", false},
        {"ADPCM_MONO", false},
        {"ADPCM_STEREO", false},
        {"SPARSE", false},
        {"SPARSE", true},
        {"HUFFMANN+ADPCM_MONO", false},
        {"HUFFMANN+ADPCM_STEREO", false},
    };
    const auto inputs = tool_inputs();
    int compared_units = 0, compared_to_tool = 0;
    std::map<unsigned, int> masks; // packed units by mask byte
    for (const auto &[method, single] : runs) {
        const std::string what = std::string(method) + (single ? " -U" : "");
        SCOPED_TRACE(what);
        std::vector<std::string> options = {"-C", method};
        if (single) options.push_back("-U");
        const fs::path dir = root / (std::to_string(compared_units) + "-" + method);
        const Bytes ar = tool_archive(inputs, options, dir);
        const bool lossy = strstr(method, "ADPCM") != nullptr;
        for (const auto &[name, original] : inputs) {
            SCOPED_TRACE(name);
            Bytes got;
            for (const Unit &u : units_of(ar, name)) {
                Bytes part;
                ASSERT_TRUE(mpqunits::unpack(u, part)) << "a unit does not decode";
                // ADPCM keeps whole samples: an odd unit comes out one short
                const size_t want =
                    lossy && u.stored.size() != u.expected ? u.expected & ~1 : u.expected;
                ASSERT_EQ(part.size(), want);
                part.resize(u.expected, 0); // the reader's fill of that byte
                got.insert(got.end(), part.begin(), part.end());
                compared_units++;
                if (u.stored.size() != u.expected) masks[u.stored[0]]++;
            }
            ASSERT_EQ(got.size(), original.size());
            if (!lossy) {
                EXPECT_EQ(got, original);
                continue;
            }
            std::optional<Bytes> tool = tool_extract(dir, name);
            if (!tool) continue; // the tool fails some of its own Huffman units
            ASSERT_EQ(tool->size(), got.size());
            // compare unit by unit, skipping the byte no stream defines
            size_t at = 0;
            for (const Unit &u : units_of(ar, name)) {
                size_t n = u.expected;
                if (u.stored.size() != u.expected && n % 2) n--;
                EXPECT_TRUE(std::equal(got.begin() + at, got.begin() + at + n, tool->begin() + at))
                    << "unit at " << at;
                at += u.expected;
            }
            compared_to_tool++;
        }
    }
    for (unsigned mask : {0x01, 0x20, 0x40, 0x41, 0x80, 0x81})
        EXPECT_GT(masks[mask], 5) << "mask " << mask;
    EXPECT_GT(compared_to_tool, 30);
    printf("%d units, %d ADPCM files compared with the tool's extraction; packed units:",
           compared_units, compared_to_tool);
    for (const auto &[mask, n] : masks)
        printf(" %02x: %d", mask, n);
    printf("\n");
}

// Bits that are 1 with probability `p_one`: they walk a tree's heavier
// side more often, so a stream of them codes more bytes than it holds.
Bytes biased_bits(size_t n, double p_one, uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution one(p_one);
    Bytes b(n);
    for (uint8_t &x : b)
        for (int k = 0; k < 8; k++)
            x |= uint8_t(one(rng) << k);
    return b;
}

// Units of our own making, each the only stage of a single-unit file whose
// expected length is what our decoder makes of it, extracted by the tool:
// Huffman streams of every type byte (each weight table, adaptive or not)
// and ADPCM streams of every shift and code, for one and two channels.
TEST_F(CommonTool, CraftedUnitsDecodeAsTheToolDecodesThem) {
    struct Crafted {
        std::string name;
        Bytes unit; // mask byte first
        Bytes ours;
    };
    std::vector<Crafted> crafted;
    const unsigned types[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                              0x07, 0x08, 0x10, 0x13, 0x20, 0x28, 0xF7};
    for (unsigned type : types) {
        int found = 0;
        for (uint32_t seed = 1; seed < 400 && found < 3; seed++) {
            // long outputs, and short ones with more varied symbols
            const size_t want = seed % 2 ? 400 : 60;
            const Bytes bits = biased_bits(600, 0.5 + 0.1 * (seed % 5), seed * 31 + type);
            // the shortest stream of these bits that fills the output...
            Bytes stream;
            Decoded d{-1, {}};
            for (size_t n = 4; n + 2 <= bits.size() && d.result != (long)want; n += 4) {
                stream.assign(1, uint8_t(type));
                stream.insert(stream.end(), bits.begin(), bits.begin() + n);
                d = decode(huffman, stream, want);
            }
            // ...and two bytes more: the tool refuses a symbol that starts
            // less than 7 bits before the end, although the stream is valid
            stream.insert(stream.end(), bits.begin() + stream.size() - 1,
                          bits.begin() + stream.size() + 1);
            if (d.result != (long)want || stream.size() + 1 >= want) continue;
            Bytes unit = {0x01};
            unit.insert(unit.end(), stream.begin(), stream.end());
            crafted.push_back(
                {"h" + std::to_string(type) + "-" + std::to_string(seed), unit, d.out});
            found++;
        }
        EXPECT_EQ(found, 3) << "type " << type;
    }
    std::mt19937 rng(7);
    for (int channels = 1; channels <= 2; channels++)
        for (unsigned shift = 0; shift <= 16; shift++) {
            Bytes unit = {uint8_t(channels == 1 ? 0x40 : 0x80), 0x00, uint8_t(shift)};
            for (int i = 0; i < 2 * channels; i++)
                unit.push_back(uint8_t(rng()));
            for (int i = 0; i < 600; i++) { // every code, and runs of repeats and raises
                unsigned r = rng() % 8;
                unit.push_back(r == 0 ? 0x80 : r == 1 ? 0x81 : uint8_t(rng()));
            }
            Decoded d = decode(channels == 1 ? adpcm_mono : adpcm_stereo,
                               Bytes(unit.begin() + 1, unit.end()), 1 << 16);
            crafted.push_back(
                {"a" + std::to_string(channels) + "-" + std::to_string(shift), unit, d.out});
        }

    mpqf::ArchiveSpec spec;
    for (const Crafted &c : crafted) {
        ASSERT_LT(c.unit.size(), c.ours.size()) << c.name; // else it reads as stored
        spec.files.push_back(
            mpqf::file(c.name, c.unit, mpqf::Storage::SingleUnit, mpqf::Packing::None));
    }
    mpqf::Archive ar = mpqf::build(spec);
    for (const Crafted &c : crafted)
        mpqf::patch_block(ar, ar.find(c.name)->block_index, [&](uint32_t w[4]) {
            w[2] = uint32_t(c.ours.size());
            w[3] |= mpqf::F_COMPRESSED;
        });
    fs::create_directories(root / "crafted");
    ASSERT_TRUE(mpqf::write_file((root / "crafted" / "a.mpq").string(), ar.bytes));
    for (const Crafted &c : crafted) {
        SCOPED_TRACE(c.name);
        std::optional<Bytes> tool = tool_extract(root / "crafted", c.name);
        ASSERT_TRUE(tool) << "the tool does not extract it";
        EXPECT_EQ(*tool, c.ours);
    }
}

} // namespace
