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
#include "mpq/fs_mpq.h"

// The assertions below hold in every build type.
#undef NDEBUG
#include <assert.h>
#include <string.h>

// Broken internal assumptions end the program with the expression, file,
// line and function named, whatever this file's own layout is.
#define MPQ_ASSERT(expr, line, func)                                                               \
    ((expr) ? (void)0 : __assert_fail(#expr, "mpq/fs_mpq", line, func))

uint32_t crypt_table[1280];
int32_t crypt_table_initialized;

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

// The three lookup hashes are independent chains over the same bytes, so
// one pass computes them together (seed2 * 33 is seed2 + (seed2 << 5)).
void mpq_hash_lookup(const char *string, uint32_t out[3]) {
    MPQ_ASSERT(crypt_table_initialized, 161, "mpq_hash_cstring");
    MPQ_ASSERT(string, 162, "mpq_hash_cstring");
    const uint32_t *ra = crypt_table + HASH_SLOT * 256;
    const uint32_t *rb = crypt_table + HASH_CHECK_A * 256;
    const uint32_t *rc = crypt_table + HASH_CHECK_B * 256;
    uint32_t a1 = 0x7FED7FED, a2 = 0xEEEEEEEE;
    uint32_t b1 = 0x7FED7FED, b2 = 0xEEEEEEEE;
    uint32_t c1 = 0x7FED7FED, c2 = 0xEEEEEEEE;
    for (const unsigned char *p = (const unsigned char *)string; *p; p++) {
        size_t c = fold_table.v[*p];
        uint32_t k = (uint32_t)c + 3;
        a1 = ra[c] ^ (a1 + a2);
        b1 = rb[c] ^ (b1 + b2);
        c1 = rc[c] ^ (c1 + c2);
        a2 = a2 * 33 + k + a1;
        b2 = b2 * 33 + k + b1;
        c2 = c2 * 33 + k + c1;
    }
    out[0] = a1;
    out[1] = b1;
    out[2] = c1;
}

void mpq_decrypt(void *data, size_t length, uint32_t key) {
    MPQ_ASSERT(crypt_table_initialized, 187, "mpq_decrypt");
    MPQ_ASSERT(data, 188, "mpq_decrypt");
    uint8_t *bytes = (uint8_t *)data;
    uint32_t seed2 = 0xEEEEEEEE;
    size_t words = length / 4;
    for (size_t i = 0; i < words; i++) {
        uint32_t w;
        memcpy(&w, bytes + i * 4, 4); // the format is little-endian, as is x86-64
        seed2 += crypt_table[4 * 256 + (key & 0xFF)];
        uint32_t plain = w ^ (key + seed2);
        key = ((~key << 21) + 0x11111111) | (key >> 11);
        seed2 = plain + seed2 + (seed2 << 5) + 3;
        memcpy(bytes + i * 4, &plain, 4);
    }
}

uint32_t mpq_name_key(const char *name) {
    const char *plain = name;
    for (const char *p = name; *p; p++)
        if (*p == '\\' || *p == '/') plain = p + 1;
    return mpq_hash_cstring(plain, HASH_KEY);
}
