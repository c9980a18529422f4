// SPDX-License-Identifier: Zlib
// The cipher and the name hash (crypt.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

enum { HASH_SLOT = 0, HASH_CHECK_A = 1, HASH_CHECK_B = 2, HASH_KEY = 3 };

// The table is the cipher's alone: no other part of the reading code
// indexes it. It stays reachable by name because the tests compare it,
// word for word, with one built apart from this code.
extern uint32_t crypt_table[1280];
extern int32_t crypt_table_initialized;

void build_crypt_table(void);
uint32_t mpq_hash_cstring(const char *string, int type);
// The three lookup hashes (slot, check a, check b) in one pass over the name
// (mpq_hash_lookup_inline, mpq/name_hash.h, out of line).
void mpq_hash_lookup(const char *string, uint32_t out[3]);
void mpq_decrypt(void *data, size_t length, uint32_t key);
// Two buffers, each under its own key, decrypted side by side: as two calls
// of mpq_decrypt, in less time. The buffers do not overlap; one of no
// length may be null.
void mpq_decrypt_two(void *first, size_t first_length, uint32_t first_key, void *second,
                     size_t second_length, uint32_t second_key);
// Key of a file name: the HASH_KEY hash of its plain name (after the last
// '\' or '/').
uint32_t mpq_name_key(const char *name);
// The first word of data encrypted with `key`, decrypted alone.
uint32_t mpq_decrypt_first_word(uint32_t word, uint32_t key);
// The keys under which `word`, as the first word of encrypted data,
// decrypts to `plain`: at most 256, written to `keys`; returns how many.
uint32_t mpq_first_word_keys(uint32_t word, uint32_t plain, uint32_t keys[256]);
