// SPDX-License-Identifier: Zlib
// The MPQ block decryption word by word, as the format describes it: the
// reference that the plugin's decrypt loop is checked against in the tests
// and timed against in the benchmarks.
//
// For each whole little-endian word: seed2 += table[4 * 256 + (key & 0xFF)];
// plain = word ^ (key + seed2); key = ((~key << 21) + 0x11111111) | (key >>
// 11); seed2 = plain + seed2 + (seed2 << 5) + 3. Bytes after the last whole
// word are left as they are.
#pragma once

#include "mpq/crypt.h"

#include <cstdint>
#include <cstring>

namespace ref {

inline void decrypt(void *data, size_t length, uint32_t key) {
    uint8_t *bytes = (uint8_t *)data;
    uint32_t seed2 = 0xEEEEEEEE;
    for (size_t i = 0; i < length / 4; i++) {
        uint32_t w;
        memcpy(&w, bytes + i * 4, 4);
        seed2 += crypt_table[4 * 256 + (key & 0xFF)];
        uint32_t plain = w ^ (key + seed2);
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
        memcpy(bytes + i * 4, &plain, 4);
    }
}

} // namespace ref
