// SPDX-License-Identifier: Zlib
// The MPQ cipher and name hash, linked directly: worked values of the
// format, the case and separator rule, bytes from 0x80 up, decryption of
// partial words, and the four assertions.
#include "mpq/crypt.h"
#include "tests/support/mpq_open_support.h"
#include "tests/support/ref_decrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class Crypt : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!crypt_table_initialized) build_crypt_table();
    }
};

TEST_F(Crypt, WorkedHashValues) {
    EXPECT_EQ(mpq_hash_cstring("abc", HASH_SLOT), 0xF434F751u);
    EXPECT_EQ(mpq_hash_cstring("abc", HASH_CHECK_A), 0xAAB2C1A5u);
    EXPECT_EQ(mpq_hash_cstring("abc", HASH_CHECK_B), 0x34300855u);
    for (int type = 0; type < 4; type++)
        EXPECT_EQ(mpq_hash_cstring("", type), 0x7FED7FEDu);
    EXPECT_EQ(mpq_hash_cstring("(hash table)", HASH_KEY), 0xC3AF3770u);
    EXPECT_EQ(mpq_hash_cstring("(block table)", HASH_KEY), 0xEC83B3A3u);
}

TEST_F(Crypt, CaseAndSeparatorVariantsHashAlike) {
    const char *variants[] = {"units/foo.txt", "UNITS\\FOO.TXT", "Units\\Foo.TXT", "uNiTs/fOo.TxT"};
    for (int type = 0; type < 4; type++) {
        uint32_t want = mpq_hash_cstring("Units/Foo.TXT", type);
        for (const char *v : variants)
            EXPECT_EQ(mpq_hash_cstring(v, type), want) << v;
        // A different name does differ.
        EXPECT_NE(mpq_hash_cstring("Units/Foo.TXU", type), want);
        // Only '/' folds onto '\': other punctuation keeps its own value.
        EXPECT_NE(mpq_hash_cstring("Units|Foo.TXT", type), want);
    }
}

// A one-byte text c gives table[type * 256 + c] ^ (0x7FED7FED + 0xEEEEEEEE),
// which shows the table entry the byte went through.
TEST_F(Crypt, EveryByteHashesThroughItsOwnEntry) {
    const uint32_t mix = 0x7FED7FEDu + 0xEEEEEEEEu;
    for (int type = 0; type < 4; type++) {
        for (int c = 1; c < 256; c++) {
            char s[2] = {(char)c, 0};
            int used = c == '/' ? '\\' : (c >= 'a' && c <= 'z') ? c - 0x20 : c;
            ASSERT_EQ(mpq_hash_cstring(s, type) ^ mix, crypt_table[type * 256 + used])
                << "type " << type << " byte " << c;
            ASSERT_EQ(mpqf::crypt_table()[type * 256 + used], crypt_table[type * 256 + used]);
        }
    }
    // 0xE1 and 0xC1 lie 0x20 apart like 'a' and 'A' but are not folded.
    EXPECT_NE(mpq_hash_cstring("\xE1", HASH_SLOT), mpq_hash_cstring("\xC1", HASH_SLOT));
}

TEST_F(Crypt, LookupHashesMatchSingleHashes) {
    std::mt19937 rng(7);
    std::vector<std::string> names = {"", "abc", "Data\\Sub\\big.dat", "(listfile)",
                                      "\x80\xff/x\x7f"};
    for (int n = 0; n < 200; n++) {
        std::string s(rng() % 40, ' ');
        for (char &c : s)
            c = (char)(1 + rng() % 255);
        names.push_back(s);
    }
    for (const std::string &s : names) {
        uint32_t h[3];
        mpq_hash_lookup(s.c_str(), h);
        EXPECT_EQ(h[0], mpq_hash_cstring(s.c_str(), HASH_SLOT));
        EXPECT_EQ(h[1], mpq_hash_cstring(s.c_str(), HASH_CHECK_A));
        EXPECT_EQ(h[2], mpq_hash_cstring(s.c_str(), HASH_CHECK_B));
        EXPECT_EQ(mpq_hash_cstring(s.c_str(), HASH_CHECK_A), mpqf::hash_string(s, 1));
    }
}

TEST_F(Crypt, NameKeyUsesThePlainName) {
    struct Case {
        const char *name, *plain;
    } cases[] = {
        {"Data\\Sub\\big.dat", "big.dat"},
        {"Data/Sub\\big.dat", "big.dat"},
        {"a\\b/c", "c"},
        {"big.dat", "big.dat"},
        {"(listfile)", "(listfile)"},
        {"dir\\", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mpq_name_key(c.name), mpqf::hash_string(c.plain, 3)) << c.name;
}

TEST_F(Crypt, DecryptUndoesTheFormatsEncryption) {
    std::mt19937 rng(11);
    for (uint32_t key : {0u, 1u, 0xC3AF3770u, 0xEC83B3A3u, 0xFFFFFFFFu, (uint32_t)rng()}) {
        std::vector<uint8_t> plain(64 * 4);
        for (auto &b : plain)
            b = (uint8_t)rng();
        std::vector<uint8_t> data = plain;
        mpqf::encrypt(data.data(), data.size(), key);
        ASSERT_NE(data, plain);
        mpq_decrypt(data.data(), data.size(), key);
        EXPECT_EQ(data, plain) << "key " << key;
    }
}

// The decrypt loop takes several words per round; the word-by-word loop
// says what each must come to. Lengths cover every remainder of a round and
// of a word, at every alignment of the buffer.
TEST_F(Crypt, DecryptMatchesTheWordByWordLoop) {
    std::mt19937 rng(23);
    std::vector<uint8_t> plain(4096 + 64);
    for (auto &b : plain)
        b = (uint8_t)rng();
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    for (int i = 0; i < 100; i++)
        lengths.push_back(rng() % 4096);
    lengths.push_back(4096);
    for (size_t len : lengths) {
        uint32_t key = (uint32_t)rng();
        size_t align = rng() % 8;
        std::vector<uint8_t> got(plain.begin(), plain.begin() + (long)(align + len + 8));
        std::vector<uint8_t> want = got;
        mpq_decrypt(got.data() + align, len, key);
        ref::decrypt(want.data() + align, len, key);
        ASSERT_EQ(got, want) << "length " << len << " key " << key << " align " << align;
    }
}

// Two buffers decrypted side by side come to what each decrypted alone
// comes to, whichever is the longer and whatever their remainders.
TEST_F(Crypt, TwoBuffersSideBySideMatchTheWordByWordLoop) {
    std::mt19937 rng(29);
    std::vector<uint8_t> plain(2 * 4096 + 64);
    for (auto &b : plain)
        b = (uint8_t)rng();
    for (int trial = 0; trial < 300; trial++) {
        size_t first = trial < 100 ? trial % 11 : rng() % 4097, second = rng() % 4097;
        if (trial % 3 == 0) second = first; // sectors of one size, the common case
        uint32_t k1 = (uint32_t)rng(), k2 = (uint32_t)rng();
        std::vector<uint8_t> got(plain.begin(), plain.begin() + (long)(first + second + 8));
        std::vector<uint8_t> want = got;
        mpq_decrypt_two(got.data(), first, k1, got.data() + first, second, k2);
        ref::decrypt(want.data(), first, k1);
        ref::decrypt(want.data() + first, second, k2);
        ASSERT_EQ(got, want) << "lengths " << first << " and " << second;
    }
}

TEST_F(Crypt, DecryptLeavesTrailingBytesAlone) {
    const uint8_t orig[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t buf[8];

    memcpy(buf, orig, 8);
    mpq_decrypt(buf, 0, 0x12345678);
    EXPECT_EQ(memcmp(buf, orig, 8), 0);
    mpq_decrypt(buf, 3, 0x12345678);
    EXPECT_EQ(memcmp(buf, orig, 8), 0);

    uint8_t four[8];
    memcpy(four, orig, 8);
    mpq_decrypt(four, 4, 0x12345678);
    memcpy(buf, orig, 8);
    mpq_decrypt(buf, 7, 0x12345678);
    EXPECT_NE(memcmp(buf, orig, 4), 0);
    EXPECT_EQ(memcmp(buf, four, 4), 0);         // the whole word as with 4 bytes
    EXPECT_EQ(memcmp(buf + 4, orig + 4, 4), 0); // bytes 4 to 6 (and 7) untouched
}

// glibc: "<program>: mpq/fs_mpq:161: mpq_hash_cstring: Assertion `...' failed."
TEST(CryptDeathTest, HashBeforeTableIsBuilt) {
    EXPECT_DEATH(
        {
            crypt_table_initialized = 0;
            mpq_hash_cstring("abc", HASH_SLOT);
        },
        "mpq/fs_mpq:161: mpq_hash_cstring: Assertion `crypt_table_initialized' failed\\.");
}

TEST(CryptDeathTest, HashOfNullText) {
    EXPECT_DEATH(
        {
            build_crypt_table();
            mpq_hash_cstring(nullptr, HASH_KEY);
        },
        "mpq/fs_mpq:162: mpq_hash_cstring: Assertion `string' failed\\.");
    // The lookup's combined hash stops the same way.
    EXPECT_DEATH(
        {
            build_crypt_table();
            uint32_t h[3];
            mpq_hash_lookup(nullptr, h);
        },
        "mpq/fs_mpq:162: mpq_hash_cstring: Assertion `string' failed\\.");
}

TEST(CryptDeathTest, DecryptBeforeTableIsBuilt) {
    EXPECT_DEATH(
        {
            crypt_table_initialized = 0;
            uint8_t b[8] = {};
            mpq_decrypt(b, sizeof b, 1);
        },
        "mpq/fs_mpq:187: mpq_decrypt: Assertion `crypt_table_initialized' failed\\.");
}

TEST(CryptDeathTest, DecryptOfNullBuffer) {
    EXPECT_DEATH(
        {
            build_crypt_table();
            mpq_decrypt(nullptr, 16, 1);
        },
        "mpq/fs_mpq:188: mpq_decrypt: Assertion `data' failed\\.");
}

} // namespace
