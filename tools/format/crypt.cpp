// SPDX-License-Identifier: Zlib
// The MPQ cipher and name hash, for writing and reading archives.
//
// One table of 1280 words drives both: five rows of 256, rows 0..3 for the
// four name-hash types (slot, check A, check B, key), row 4 for the cipher.
// The generator seed = (seed * 125 + 3) mod 0x2AAAAB, started at 0x00100001,
// gives two steps per word (high half, then low half), filling word i of
// rows 0..4 before word i + 1 of any row.
//
// Name hash: seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE; per byte c ('/' taken
// as '\', a..z upper-cased): seed1 = table[type][c] ^ (seed1 + seed2),
// seed2 = c + seed1 + seed2 + (seed2 << 5) + 3.
//
// Cipher, per little-endian word, seed2 = 0xEEEEEEEE at the start:
// seed2 += table[4][key & 0xFF]; cipher = plain ^ (key + seed2);
// key = ((~key << 21) + 0x11111111) | (key >> 11);
// seed2 = plain + seed2 + (seed2 << 5) + 3. Trailing bytes past the last
// whole word are left as they are.
#include "tools/format/format.h"

#include <cstring>

namespace mpqf {

namespace {

struct CryptTable {
    uint32_t words[1280];
    CryptTable() {
        uint32_t seed = 0x00100001;
        for (int i = 0; i < 256; i++) {
            for (int row = 0; row < 5; row++) {
                seed = (seed * 125 + 3) % 0x2AAAAB;
                uint32_t high = (seed & 0xFFFF) << 16;
                seed = (seed * 125 + 3) % 0x2AAAAB;
                uint32_t low = seed & 0xFFFF;
                words[row * 256 + i] = high | low;
            }
        }
    }
};

uint32_t load32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

const uint32_t *crypt_table() {
    static const CryptTable t;
    return t.words;
}

uint32_t hash_string(const std::string &name, uint32_t type) {
    const uint32_t *t = crypt_table();
    uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
    for (unsigned char ch : name) {
        uint32_t c = ch;
        if (c == '/')
            c = '\\';
        else if (c >= 'a' && c <= 'z')
            c -= 0x20;
        seed1 = t[(type & 3) * 256 + c] ^ (seed1 + seed2);
        seed2 = c + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

void encrypt(uint8_t *data, size_t length, uint32_t key) {
    const uint32_t *t = crypt_table();
    uint32_t seed2 = 0xEEEEEEEE;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        uint32_t plain = load32(data + i);
        seed2 += t[4 * 256 + (key & 0xFF)];
        store32(data + i, plain ^ (key + seed2));
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
    }
}

void decrypt(uint8_t *data, size_t length, uint32_t key) {
    const uint32_t *t = crypt_table();
    uint32_t seed2 = 0xEEEEEEEE;
    for (size_t i = 0; i + 4 <= length; i += 4) {
        seed2 += t[4 * 256 + (key & 0xFF)];
        uint32_t plain = load32(data + i) ^ (key + seed2);
        store32(data + i, plain);
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
    }
}

std::string plain_name(const std::string &name) {
    size_t cut = name.find_last_of("\\/");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

uint32_t file_key(const std::string &name, uint32_t file_pos, uint32_t file_size, bool adjusted) {
    uint32_t key = hash_string(plain_name(name), 3);
    if (adjusted) key = (key + file_pos) ^ file_size;
    return key;
}

} // namespace mpqf
