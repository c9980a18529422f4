// SPDX-License-Identifier: Zlib
// MPQ cipher and name hash.
//
// Both rest on one table of 1280 pseudo-random words, five rows of 256,
// computed at start-up from a fixed generator: seed = (seed * 125 + 3) mod
// 0x2AAAAB, starting at 0x00100001, two steps per word (high then low 16
// bits), word i of rows 0..4 before word i + 1 of any row. Rows 0..3 serve
// the four hash types (slot, check a, check b, key), row 4 the decryption.
//
// Names hash without regard to ASCII letter case, with '/' taken as '\'.
// Encrypted data is a sequence of little-endian words, each XORed with a
// running key stream; bytes after the last whole word are left as they are.
#include "mpq/crypt.h"
#include "mpq/name_hash.h"

// The assertions below hold in every build type.
#undef NDEBUG
#include <assert.h>
#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

// Broken internal assumptions end the program with the expression, file,
// line and function named, whatever this file's own layout is.
#define MPQ_ASSERT(expr, line, func)                                                               \
    ((expr) ? (void)0 : __assert_fail(#expr, "mpq/fs_mpq", line, func))

uint32_t crypt_table[1280];
int32_t crypt_table_initialized;

// Each byte value as the hash takes it: ASCII lower case as upper case, '/'
// as '\\'. A table keeps the lookup loop free of branches, which names of
// mixed case would otherwise mispredict at every change of letter class.
struct FoldTable {
    uint8_t v[256];
    constexpr FoldTable() : v() {
        for (int c = 0; c < 256; c++)
            v[c] = (uint8_t)(c == '/' ? '\\' : c >= 'a' && c <= 'z' ? c - 0x20 : c);
    }
};
static constexpr FoldTable fold_table;

// The three lookup hashes side by side, one 16-byte row per byte value as it
// comes in the name: the table words of its folded value for the slot, check
// a and check b hashes, and the folded value + 3 that every chain adds.
alignas(16) uint32_t mpq_lookup_rows[256][4];

static void build_lookup_rows(void);

void build_crypt_table(void) {
    crypt_table_initialized = 1;
    uint32_t seed = 0x00100001;
    for (uint32_t i = 0; i < 256; i++) {
        for (uint32_t r = 0; r < 5; r++) {
            seed = (seed * 125 + 3) % 0x2AAAAB;
            uint32_t high = (seed % 0x10000) << 16;
            seed = (seed * 125 + 3) % 0x2AAAAB;
            uint32_t low = seed % 0x10000;
            crypt_table[r * 256 + i] = high | low;
        }
    }
    build_lookup_rows();
}

static inline uint32_t hash_byte(unsigned char c) {
    if (c == '/') return '\\';
    if (c >= 'a' && c <= 'z') return c - 0x20;
    return c;
}

uint32_t mpq_hash_cstring(const char *string, int type) {
    MPQ_ASSERT(crypt_table_initialized, 161, "mpq_hash_cstring");
    MPQ_ASSERT(string, 162, "mpq_hash_cstring");
    uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
    const uint32_t *row = crypt_table + (uint32_t)type * 256;
    for (const unsigned char *p = (const unsigned char *)string; *p; p++) {
        uint32_t c = hash_byte(*p);
        seed1 = row[c] ^ (seed1 + seed2);
        seed2 = c + seed1 + seed2 + (seed2 << 5) + 3;
    }
    return seed1;
}

static void build_lookup_rows(void) {
    for (int c = 0; c < 256; c++) {
        uint32_t f = fold_table.v[c];
        mpq_lookup_rows[c][0] = crypt_table[HASH_SLOT * 256 + f];
        mpq_lookup_rows[c][1] = crypt_table[HASH_CHECK_A * 256 + f];
        mpq_lookup_rows[c][2] = crypt_table[HASH_CHECK_B * 256 + f];
        mpq_lookup_rows[c][3] = f + 3;
    }
}

void mpq_hash_lookup_misuse(const char *string) {
    MPQ_ASSERT(crypt_table_initialized, 161, "mpq_hash_cstring");
    MPQ_ASSERT(string, 162, "mpq_hash_cstring");
    abort(); // not reached: one of the two does not hold
}

void mpq_hash_lookup(const char *string, uint32_t out[3]) {
    mpq_hash_lookup_inline(string, out);
}

// One word of the cipher. The key's next value is computed as
// 0x10F11111 - (key << 21) | key >> 11, which equals ((~key << 21) +
// 0x11111111) | key >> 11 (the low 21 bits of ~key << 21 are clear, so ~ and
// the constant fold into one subtraction) with one step less on the key's
// chain. `seed` runs one step ahead of the format's seed2: it already holds
// the table word of the word's key, so that the next word's seed is
// everything that does not wait for this word's plain value, summed while
// that value is worked out, plus that value: three steps from seed to seed
// instead of four.
static inline void decrypt_word(uint8_t *p, const uint32_t *row, uint32_t &key, uint32_t &seed) {
    uint32_t w;
    memcpy(&w, p, 4); // the format is little-endian, as is x86-64
    uint32_t plain = w ^ (key + seed);
    key = (0x10F11111u - (key << 21)) | (key >> 11);
    uint32_t ahead = seed + (seed << 5) + 3 + row[key & 0xFF];
    // Left to itself the compiler adds `plain` into this sum first, which
    // puts the table word back on the seed's chain.
    __asm__("" : "+r"(ahead));
    seed = plain + ahead;
    memcpy(p, &plain, 4);
}

// Each word's seed depends on the word before it, so the words are
// decrypted in order; four per round leave the key's chain, which depends on
// nothing else, free to run ahead of the seed's. Key and seed stay in
// registers: the row pointer is taken once and no store goes through them.
// The last word looks up one table word more than it needs (any key's low
// byte indexes the row).
static inline void decrypt_words(uint8_t *p, size_t words, const uint32_t *row, uint32_t &key,
                                 uint32_t &seed) {
    size_t i = 0;
    for (; i + 4 <= words; i += 4, p += 16) {
        decrypt_word(p, row, key, seed);
        decrypt_word(p + 4, row, key, seed);
        decrypt_word(p + 8, row, key, seed);
        decrypt_word(p + 12, row, key, seed);
    }
    for (; i < words; i++, p += 4)
        decrypt_word(p, row, key, seed);
}

static const uint32_t *key_row(void) {
    return crypt_table + 4 * 256;
}

void mpq_decrypt(void *data, size_t length, uint32_t key) {
    MPQ_ASSERT(crypt_table_initialized, 187, "mpq_decrypt");
    MPQ_ASSERT(data, 188, "mpq_decrypt");
    const uint32_t *row = key_row();
    uint32_t seed = 0xEEEEEEEEu + row[key & 0xFF];
    decrypt_words((uint8_t *)data, length / 4, row, key, seed);
}

// One buffer's chain is bound by the latency of its steps, which leaves
// room in each cycle; a second buffer under its own key fills that room,
// its words taken in turn with the first's. What one has beyond the other
// is finished alone.
void mpq_decrypt_two(void *first, size_t first_length, uint32_t first_key, void *second,
                     size_t second_length, uint32_t second_key) {
    assert(crypt_table_initialized && (first || !first_length) && (second || !second_length));
    const uint32_t *row = key_row();
    uint8_t *p = (uint8_t *)first, *q = (uint8_t *)second;
    uint32_t pk = first_key, qk = second_key;
    uint32_t ps = 0xEEEEEEEEu + row[pk & 0xFF], qs = 0xEEEEEEEEu + row[qk & 0xFF];
    const size_t pw = first_length / 4, qw = second_length / 4, both = pw < qw ? pw : qw;
    size_t i = 0;
    for (; i + 2 <= both; i += 2, p += 8, q += 8) {
        decrypt_word(p, row, pk, ps);
        decrypt_word(q, row, qk, qs);
        decrypt_word(p + 4, row, pk, ps);
        decrypt_word(q + 4, row, qk, qs);
    }
    decrypt_words(p, pw - i, row, pk, ps);
    decrypt_words(q, qw - i, row, qk, qs);
}

uint32_t mpq_name_key(const char *name) {
    const char *plain = name;
    for (const char *p = name; *p; p++)
        if (*p == '\\' || *p == '/') plain = p + 1;
    return mpq_hash_cstring(plain, HASH_KEY);
}

uint32_t mpq_decrypt_first_word(uint32_t word, uint32_t key) {
    return word ^ (key + 0xEEEEEEEEu + crypt_table[4 * 256 + (key & 0xFF)]);
}

// The first step mixes in the table word of the key's low byte, so each of
// the 256 low bytes gives at most one key: the one that undoes the step for
// that table word, kept when it has that low byte itself.
uint32_t mpq_first_word_keys(uint32_t word, uint32_t plain, uint32_t keys[256]) {
    uint32_t n = 0;
    for (uint32_t low = 0; low < 256; low++) {
        uint32_t k = (word ^ plain) - (0xEEEEEEEEu + crypt_table[4 * 256 + low]);
        if ((k & 0xFF) == low) keys[n++] = k;
    }
    return n;
}
