// SPDX-License-Identifier: Zlib
// A small PKWARE DCL implode encoder, for test archives.
//
// Stream: byte 0 literal mode (0 plain bytes, 1 coded), byte 1 dictionary
// code d (4, 5, 6), then a bit stream read least significant bit first.
// Plain fields go least significant bit first; Huffman codes go most
// significant bit first with every bit inverted. Tokens:
//   literal  0, then 8 plain bits (mode 0) or the literal code (mode 1)
//   match    1, length code s, extra[s] plain bits (length = base[s] + bits),
//            distance code q, k plain bits r (k = 2 for length 2, else d);
//            distance = q * 2^k + r + 1
//   end      a match whose length comes out as 519 (symbol 15, extra 0xFF)
// The three codes are canonical, built from compact length tables: each
// byte gives (byte >> 4) + 1 symbols the code length byte & 15.
//
// The encoder is greedy: at each position it takes the longest match that
// a hash of the next 3 bytes finds within reach (64 << d bytes back, at
// most 518 long), else a length-2 match within 256 bytes when that is
// cheaper than two literals, else a literal.
#include "tools/format/writer.h"

#include <stdexcept>

namespace mpqf {

namespace {

const uint8_t litlen[98] = {
    0x0B, 0x7C, 0x08, 0x07, 0x1C, 0x07, 0xBC, 0x0D, 0x4C, 0x04, 0x0A, 0x08, 0x0C, 0x0A,
    0x0C, 0x0A, 0x08, 0x17, 0x08, 0x09, 0x07, 0x06, 0x07, 0x08, 0x07, 0x06, 0x37, 0x08,
    0x17, 0x18, 0x0C, 0x0B, 0x07, 0x09, 0x0B, 0x0C, 0x06, 0x07, 0x16, 0x05, 0x07, 0x18,
    0x06, 0x0B, 0x09, 0x06, 0x07, 0x16, 0x07, 0x0B, 0x26, 0x07, 0x09, 0x08, 0x19, 0x0B,
    0x08, 0x0B, 0x09, 0x0C, 0x08, 0x0C, 0x05, 0x26, 0x05, 0x26, 0x05, 0x0B, 0x07, 0x05,
    0x06, 0x15, 0x06, 0x0A, 0x35, 0x08, 0x07, 0x18, 0x0A, 0x1B, 0x2C, 0xFD, 0xFD, 0xFD,
    0xFC, 0xFC, 0xFC, 0x0D, 0x0C, 0x2D, 0x0C, 0x2D, 0x0C, 0x3D, 0x0C, 0x2D, 0x2C, 0xAD};
const uint8_t lenlen[6] = {0x02, 0x23, 0x24, 0x35, 0x26, 0x17};
const uint8_t distlen[7] = {0x02, 0x14, 0x35, 0xE6, 0xF7, 0x97, 0xF8};
const uint16_t len_base[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t len_extra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

struct Code {
    uint16_t bits[256]; // code value, most significant bit sent first
    uint8_t len[256];   // code length, 0 for no code
};

Code make_code(const uint8_t *compact, int bytes) {
    Code c{};
    int n = 0;
    for (int i = 0; i < bytes; i++)
        for (int r = 0; r <= compact[i] >> 4; r++)
            c.len[n++] = compact[i] & 15;
    // Canonical: codes of one length are consecutive in symbol order; the
    // first code of length L + 1 is (first of L + count of L) * 2.
    uint32_t code = 0;
    for (int L = 1; L <= 13; L++) {
        for (int s = 0; s < n; s++)
            if (c.len[s] == L) c.bits[s] = uint16_t(code++);
        code <<= 1;
    }
    return c;
}

struct Codes {
    Code lit = make_code(litlen, sizeof litlen);
    Code len = make_code(lenlen, sizeof lenlen);
    Code dist = make_code(distlen, sizeof distlen);
};

const Codes &codes() {
    static const Codes c;
    return c;
}

struct BitWriter {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int fill = 0;

    void plain(uint32_t value, int n) {
        for (int i = 0; i < n; i++)
            bit((value >> i) & 1);
    }
    void huff(const Code &c, int sym) {
        for (int i = c.len[sym] - 1; i >= 0; i--)
            bit(((c.bits[sym] >> i) & 1) ^ 1);
    }
    void bit(uint32_t b) {
        acc |= b << fill;
        if (++fill == 8) {
            out.push_back(uint8_t(acc));
            acc = 0;
            fill = 0;
        }
    }
    void finish() {
        if (fill) out.push_back(uint8_t(acc));
        acc = 0;
        fill = 0;
    }
};

int length_symbol(int length) {
    int s = 0;
    for (int i = 0; i < 16; i++)
        if (len_base[i] <= length && length < len_base[i] + (1 << len_extra[i])) s = i;
    return s;
}

int match_cost(int length, int distance, int dict) {
    const Codes &c = codes();
    int s = length_symbol(length);
    int k = length == 2 ? 2 : dict;
    return 1 + c.len.len[s] + len_extra[s] + c.dist.len[(distance - 1) >> k] + k;
}

int literal_cost(uint8_t byte, int mode) {
    return 1 + (mode ? codes().lit.len[byte] : 8);
}

} // namespace

std::vector<uint8_t> dcl_implode(const std::vector<uint8_t> &data, int literal_mode, int dict) {
    if (literal_mode != 0 && literal_mode != 1)
        throw std::invalid_argument("dcl_implode: literal mode must be 0 or 1");
    if (dict < 4 || dict > 6)
        throw std::invalid_argument("dcl_implode: dictionary code must be 4, 5 or 6");
    const Codes &c = codes();
    const size_t n = data.size();
    const size_t reach = size_t(64) << dict;
    const int max_len = 518, chain_limit = 256;

    BitWriter w;
    w.plain(uint32_t(literal_mode), 8);
    w.plain(uint32_t(dict), 8);

    const int hash_bits = 14;
    std::vector<int64_t> head(size_t(1) << hash_bits, -1), prev(n, -1);
    auto hash3 = [&](size_t i) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        return (v * 2654435761u) >> (32 - hash_bits);
    };
    auto insert = [&](size_t i) {
        if (i + 3 <= n) {
            uint32_t h = hash3(i);
            prev[i] = head[h];
            head[h] = int64_t(i);
        }
    };

    size_t i = 0;
    while (i < n) {
        size_t best_len = 0, best_dist = 0;
        if (i + 3 <= n) {
            size_t limit = std::min<size_t>(max_len, n - i);
            int steps = 0;
            for (int64_t j = head[hash3(i)]; j >= 0 && steps < chain_limit; j = prev[j], steps++) {
                size_t dist = i - size_t(j);
                if (dist > reach) break;
                size_t l = 0;
                while (l < limit && data[size_t(j) + l] == data[i + l])
                    l++;
                if (l > best_len) {
                    best_len = l;
                    best_dist = dist;
                    if (l == limit) break;
                }
            }
            if (best_len < 3) best_len = 0;
        }
        if (best_len == 0 && i + 2 <= n) {
            for (size_t dist = 1; dist <= 256 && dist <= i; dist++) {
                if (data[i - dist] == data[i] && data[i - dist + 1] == data[i + 1]) {
                    if (match_cost(2, int(dist), dict) <
                        literal_cost(data[i], literal_mode) +
                            literal_cost(data[i + 1], literal_mode)) {
                        best_len = 2;
                        best_dist = dist;
                    }
                    break;
                }
            }
        }
        if (best_len >= 2) {
            int length = int(best_len), distance = int(best_dist);
            int s = length_symbol(length);
            int k = length == 2 ? 2 : dict;
            w.bit(1);
            w.huff(c.len, s);
            w.plain(uint32_t(length - len_base[s]), len_extra[s]);
            w.huff(c.dist, (distance - 1) >> k);
            w.plain(uint32_t(distance - 1) & ((1u << k) - 1), k);
            for (size_t e = i + best_len; i < e; i++)
                insert(i);
        } else {
            w.bit(0);
            if (literal_mode)
                w.huff(c.lit, data[i]);
            else
                w.plain(data[i], 8);
            insert(i);
            i++;
        }
    }
    // End token: length symbol 15 with all eight extra bits set (519).
    w.bit(1);
    w.huff(c.len, 15);
    w.plain(0xFF, 8);
    w.finish();
    return w.out;
}

} // namespace mpqf
