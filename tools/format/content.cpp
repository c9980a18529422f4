// SPDX-License-Identifier: Zlib
#include "tools/format/content.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace mpqf {

// Makes test input of a chosen size and character: word text, noise, both by turns, game-like text
// and records, and WAV sound. The same arguments give the same bytes, so a test can rebuild what
// it expects from a size and a seed. Generators that work in words, sectors or records append
// whole pieces until n is reached, then cut the last one, so the result has exactly n bytes.
std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
    static const char *words[] = {"archive ", "sector ", "the ",    "unit ",  "of ",
                                  "data\r\n", "stream ", "packed ", "table ", "key "};
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    while (out.size() < n) {
        const char *w = words[rng() % 10];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = (uint8_t)rng();
    return out;
}

std::vector<uint8_t> mixed_bytes(size_t n, uint32_t sector, uint32_t seed) {
    std::vector<uint8_t> out;
    // Even sectors are random and odd ones text, each with its own seed: 10000 bytes in sectors of
    // 4096 are random, text, then 1808 random bytes. The sector size must be positive, since empty
    // parts would never end the loop.
    for (uint32_t i = 0; out.size() < n; i++) {
        auto part = (i % 2) ? text_bytes(sector, seed + i) : random_bytes(sector, seed + i);
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// bits must be 8 or 16, the two widths the sample code below writes. The seed matters to
// Wave::Noise alone.
std::vector<uint8_t> wave_file(size_t frames, int channels, int bits, Wave kind, uint32_t seed) {
    const uint32_t align = uint32_t(channels * bits / 8), rate = 22050;
    const uint32_t data_size = uint32_t(frames * align);
    std::vector<uint8_t> out;
    // Writes the low bytes of v lowest first, as RIFF needs, whatever the host's byte order.
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    auto tag = [&](const char *t) {
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(t[i]));
    };
    tag("RIFF");
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header less 8 is 36.
    put(36 + data_size, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2); // PCM
    put(uint32_t(channels), 2);
    put(rate, 4);
    put(rate * align, 4);
    put(align, 2);
    put(uint32_t(bits), 2);
    tag("data");
    put(data_size, 4);
    std::mt19937 rng(seed);
    for (size_t f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++) {
            double t = double(f) / rate, v = 0; // -1..1
            switch (kind) {
            case Wave::Tone:
                // Channels after the first sweep upwards: the phase (200 + 2000t)t has the slope
                // 200 + 4000t, so the pitch starts at 200 Hz and is 2200 Hz after half a second.
                v = c == 0 ? 0.6 * sin(2 * M_PI * 440 * t)
                           : 0.5 * sin(2 * M_PI * (200 + 2000 * t) * t);
                break;
            case Wave::Square:
                v = fmod(t * 300, 1.0) < 0.5 ? 0.8 : -0.8;
                break;
            case Wave::Noise:
                v = double(int32_t(rng() & 0xFFFF) - 32768) / 32768;
                break;
            case Wave::Silence:
                break;
            }
            // 8-bit samples are unsigned, so silence is 128. 16-bit ones are signed, and the clamp
            // stops v = 1 from wrapping to -32768.
            if (bits == 8)
                put(uint32_t(std::lround(127.5 + 127.5 * v)) & 0xFF, 1);
            else
                put(uint32_t(std::lround(std::clamp(v * 32768, -32768.0, 32767.0))) & 0xFFFF, 2);
        }
    return out;
}

std::vector<uint8_t> game_text_bytes(size_t n, uint32_t seed) {
    static const char *words[] = {
        "the",     "of",    "and",        "to",     "a",      "in",       "unit",  "is",
        "that",    "for",   "it",         "as",     "was",    "with",     "be",    "by",
        "on",      "not",   "he",         "this",   "are",    "or",       "his",   "from",
        "at",      "which", "but",        "have",   "an",     "had",      "they",  "you",
        "were",    "their", "one",        "all",    "we",     "can",      "her",   "has",
        "there",   "been",  "if",         "more",   "when",   "will",     "would", "who",
        "so",      "no",    "archive",    "sector", "peon",   "footman",  "gold",  "lumber",
        "tower",   "grunt", "dragon",     "ogre",   "knight", "paladin",  "mage",  "catapult",
        "village", "keep",  "stronghold", "castle", "farm",   "barracks", "mill",  "forge"};
    const size_t nwords = sizeof words / sizeof *words;
    std::vector<uint8_t> out;
    out.reserve(n + 16);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    int col = 0;
    while (out.size() < n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Zipf-like: low indices far more often.
        uint32_t r = uint32_t(s >> 33);
        // Squaring favours the front of the 72 words: a draw of 499 gives 249 and then index 17,
        // so half the draws share the first 18 words. The top draw, 999, gives 71, the last index.
        size_t w = (size_t)((uint64_t)(r % 1000) * (r % 1000) / 1000 * nwords / 1000);
        for (const char *c = words[w]; *c; c++)
            out.push_back(uint8_t(*c));
        col += 1 + (int)strlen(words[w]);
        if ((s >> 20) % 17 == 0) out.push_back(',');
        if (col > 70) {
            out.push_back('.');
            out.push_back('\r');
            out.push_back('\n');
            col = 0;
        } else {
            out.push_back(' ');
        }
    }
    out.resize(n);
    return out;
}

std::vector<uint8_t> game_record_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out;
    out.reserve(n + 32);
    // Xorshift never leaves a state of zero, so the low bit is forced on; seeds 2 and 3 therefore
    // give the same records.
    uint32_t s = seed | 1, id = 0;
    float x = 0, y = 0;
    while (out.size() < n) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        x += float(int(s & 0xFF) - 128) / 64.0f;
        y += float(int((s >> 8) & 0xFF) - 128) / 64.0f;
        uint8_t rec[24];
        uint32_t kind = (s >> 16) % 6, noise = s >> 24;
        // Six 4-byte fields in the host's byte order fill the record; hp follows from kind, so
        // kind 3 gives 160.
        memcpy(rec, &id, 4);
        memcpy(rec + 4, &x, 4);
        memcpy(rec + 8, &y, 4);
        memcpy(rec + 12, &kind, 4);
        uint32_t hp = 100 + kind * 20;
        memcpy(rec + 16, &hp, 4);
        memcpy(rec + 20, &noise, 4);
        out.insert(out.end(), rec, rec + sizeof rec);
        id++;
    }
    out.resize(n);
    return out;
}

} // namespace mpqf
