// SPDX-License-Identifier: Zlib
// The three lookup hashes of a name (slot, check a, check b) in one pass,
// inline: the lookup by name, where every FindFile comes in, takes them
// from registers rather than through memory. Every other caller goes
// through mpq_hash_lookup (crypt.h), which is this function.
//
// The three hashes are independent chains over the same bytes, one chain
// per 32-bit lane of an SSE2 register (every x86-64 processor has SSE2; the
// fourth lane's result is not used): seed1 = row ^ (seed1 + seed2), then
// seed2 = seed2 * 33 + (c + 3) + seed1. A byte's row (crypt.cpp) holds the
// table words of its folded value for the three hash types and, in the
// fourth lane, the folded value + 3.
#pragma once

#include "mpq/crypt.h"

#include <emmintrin.h>

alignas(16) extern uint32_t mpq_lookup_rows[256][4];

// A hash asked for before the table is built, or of no name: ends the
// program with the assertion that failed.
[[noreturn]] void mpq_hash_lookup_misuse(const char *string);

static inline void mpq_hash_lookup_inline(const char *string, uint32_t out[3]) {
    if (__builtin_expect(!crypt_table_initialized || !string, 0)) mpq_hash_lookup_misuse(string);
    __m128i s1 = _mm_set1_epi32(0x7FED7FED);
    __m128i s2 = _mm_set1_epi32((int)0xEEEEEEEEu);
    for (const unsigned char *p = (const unsigned char *)string; *p; p++) {
        __m128i row = _mm_load_si128((const __m128i *)mpq_lookup_rows[*p]);
        __m128i k = _mm_shuffle_epi32(row, 0xFF);
        s1 = _mm_xor_si128(row, _mm_add_epi32(s1, s2));
        s2 = _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(s2, 5), s2), k), s1);
    }
    out[0] = (uint32_t)_mm_cvtsi128_si32(s1);
    out[1] = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(s1, 0x55));
    out[2] = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(s1, 0xAA));
}
