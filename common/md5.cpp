// MD5 as RFC 1321 describes it: the message is padded with a 1 bit, zeros
// up to 56 bytes mod 64 and its bit length as a little-endian 64-bit word,
// then taken in 64-byte blocks of sixteen little-endian words. Each block
// goes through four rounds of sixteen steps
//   a = b + ((a + F(b, c, d) + X[k] + T[i]) <<< s)
// with F, G, H, I the round functions, T[i] = floor(2^32 * |sin(i + 1)|),
// and the four words of the state are added to what they were before it.
// The digest is the final state, low byte of A first.
#include "common/md5.h"

#include <cstring>

namespace md5 {

namespace {

const uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts: four per round, repeated over its sixteen steps.
const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

void transform(uint32_t abcd[4], const uint8_t block[64]) {
    uint32_t X[16];
    for (int i = 0; i < 16; i++)
        X[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (int i = 0; i < 64; i++) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0: // F(x, y, z) = xy v not(x) z
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1: // G(x, y, z) = xz v y not(z)
            f = (b & d) | (c & ~d);
            k = (1 + 5 * i) % 16;
            break;
        case 2: // H(x, y, z) = x xor y xor z
            f = b ^ c ^ d;
            k = (5 + 3 * i) % 16;
            break;
        default: // I(x, y, z) = y xor (x v not(z))
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        const uint32_t next = b + rotl(a + f + X[k] + T[i], S[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

} // namespace

void init(State &s) {
    s.abcd[0] = 0x67452301;
    s.abcd[1] = 0xefcdab89;
    s.abcd[2] = 0x98badcfe;
    s.abcd[3] = 0x10325476;
    s.length = 0;
}

void update(State &s, const void *data, size_t size) {
    if (size == 0) return; // data may be null then
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t have = size_t(s.length % 64);
    s.length += size;
    if (have) {
        size_t take = size < 64 - have ? size : 64 - have;
        memcpy(s.block + have, p, take);
        p += take;
        size -= take;
        if (have + take < 64) return;
        transform(s.abcd, s.block);
    }
    for (; size >= 64; p += 64, size -= 64)
        transform(s.abcd, p);
    memcpy(s.block, p, size);
}

void finish(State &s, uint8_t digest[16]) {
    const uint64_t bits = s.length * 8;
    uint8_t pad[72] = {0x80};
    const size_t have = size_t(s.length % 64);
    const size_t pad_len = have < 56 ? 56 - have : 120 - have;
    uint8_t tail[8];
    for (int i = 0; i < 8; i++)
        tail[i] = uint8_t(bits >> (8 * i));
    update(s, pad, pad_len);
    update(s, tail, 8);
    for (int i = 0; i < 16; i++)
        digest[i] = uint8_t(s.abcd[i / 4] >> (8 * (i % 4)));
}

void digest(const void *data, size_t size, uint8_t out[16]) {
    State s;
    init(s);
    update(s, data, size);
    finish(s, out);
}

} // namespace md5
