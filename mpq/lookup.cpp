// Finding a file's block entry, by name or by the handle handed out with
// the name earlier.
//
// The hash table is probed from slot HASH_SLOT(name) mod size, one slot on
// each time, back to slot 0 after the last (any table size works). An
// entry is the file's when it is not deleted, both check hashes match and
// its locale is 0 (the neutral one); an empty entry ends the probe. The
// handle of a file is the address of its block entry.
//
// Encrypted files are encrypted with the key of their plain name, which the
// block table does not keep; a lookup by name is the only moment the name
// is known, so the key is remembered for that block then.
#include "mpq/fs_mpq.h"

#include "plugin/plugin.h"

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

void mpq_remember_key(MPQArchive *a, uint32_t index, const char *name) {
    if (index >= a->block_count) return;
    if (!a->known_keys) {
        a->known_keys = (MPQKnownKey *)calloc(a->block_count, sizeof(MPQKnownKey));
        if (!a->known_keys) {
            mpq_out_of_memory();
            return;
        }
    }
    a->known_keys[index].key = mpq_name_key(name);
    a->known_keys[index].known = 1;
}

int mpq_known_key(const MPQArchive *a, uint32_t index, uint32_t *key) {
    if (!a->known_keys || index >= a->block_count || !a->known_keys[index].known) return 0;
    *key = a->known_keys[index].key;
    return 1;
}

// Whether a probe must look at entry e: it is empty, or carries check
// value a. Nearly every entry a probe meets belongs to another name, and
// check a tells it apart, so that is tested first.
static inline int is_candidate(const MPQHashEntry *e, uint32_t a) {
    return e->check_a == a || e->block_index == HASH_ENTRY_EMPTY;
}

// The first entry of [e, end) that is a candidate, or end.
static inline const MPQHashEntry *next_candidate(const MPQHashEntry *e, const MPQHashEntry *end,
                                                 uint32_t a) {
    if (e == end) return end;
    // One at a time, the first entry and those up to the next 64-byte line:
    // most probes of a table that is not crowded end there.
    do {
        if (is_candidate(e, a)) return e;
        e++;
    } while (e != end && ((uintptr_t)e & 63) != 0);
    // Fast path: a whole line of four entries at a time, each compared in
    // its check_a and block_index lanes at once. A line that holds any
    // candidate, and the entries short of a line at the end, go to the exact
    // test, which finds the first one.
    static_assert(offsetof(MPQHashEntry, check_a) == 0 &&
                  offsetof(MPQHashEntry, block_index) == 12);
    const __m128i want = _mm_set_epi32((int)HASH_ENTRY_EMPTY, 0, 0, (int)a);
    const int lanes = 0xF00F; // the movemask bits of lanes 0 (check_a) and 3 (block_index)
    while (end - e >= 4) {
        const __m128i *v = (const __m128i *)e;
        __m128i m0 = _mm_cmpeq_epi32(_mm_loadu_si128(v), want);
        __m128i m1 = _mm_cmpeq_epi32(_mm_loadu_si128(v + 1), want);
        __m128i m2 = _mm_cmpeq_epi32(_mm_loadu_si128(v + 2), want);
        __m128i m3 = _mm_cmpeq_epi32(_mm_loadu_si128(v + 3), want);
        __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
        if (_mm_movemask_epi8(any) & lanes) break;
        e += 4;
    }
    for (; e != end; e++)
        if (is_candidate(e, a)) return e;
    return end;
}

enum { PROBE_GOES_ON = -2 };

// Probes the entries [e, end) for the name of hashes h: the block index of
// its entry, -1 when the probe ends without it (an empty entry, or the
// name's entry pointing past the block table), or PROBE_GOES_ON when the
// range ran out first.
static inline int64_t probe_range(const MPQArchive *a, const MPQHashEntry *e,
                                  const MPQHashEntry *end, const uint32_t h[3]) {
    for (;; e++) {
        e = next_candidate(e, end, h[HASH_CHECK_A]);
        if (e == end) return PROBE_GOES_ON;
        if (e->block_index == HASH_ENTRY_EMPTY) return -1;
        if (e->block_index != HASH_ENTRY_DELETED && e->check_b == h[HASH_CHECK_B] && e->locale == 0)
            return e->block_index < a->block_count ? (int64_t)e->block_index : -1;
    }
}

// Index of the name's block entry, or -1 when the name is not there. The
// probe's walk from the start slot round to the slot before it runs as two
// straight passes, start slot to the end and slot 0 up to the start slot,
// so no slot pays for a wrap test; a full table without the name ends
// after both.
static int64_t find_by_name(const MPQArchive *a, const char *name) {
    uint32_t h[3];
    mpq_hash_lookup(name, h);
    if (a->hash_count == 0) return -1;
    const MPQHashEntry *table = a->hash_table;
    const MPQHashEntry *start = table + h[HASH_SLOT] % a->hash_count;
    int64_t r = probe_range(a, start, table + a->hash_count, h);
    if (r == PROBE_GOES_ON) r = probe_range(a, table, start, h);
    return r == PROBE_GOES_ON ? -1 : r;
}

int32_t MPQ_FindFile(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                     void *hashedresult) {
    MPQArchive *a = (MPQArchive *)archive;
    uint32_t index;
    if (hashedresult) {
        uintptr_t start = (uintptr_t)a->block_table;
        uintptr_t handle = (uintptr_t)hashedresult;
        if (handle < start || handle >= start + (uintptr_t)a->block_count * sizeof(MPQBlockEntry))
            return 0;
        index = (uint32_t)((handle - start) / sizeof(MPQBlockEntry));
    } else {
        int64_t found = find_by_name(a, name);
        if (found < 0) return 0;
        index = (uint32_t)found;
        if (a->block_table[index].flags & BLOCK_ENCRYPTED) mpq_remember_key(a, index, name);
    }

    const MPQBlockEntry *b = &a->block_table[index];
    if (loc) {
        loc->index = (int32_t)index;
        loc->rawname[0] = 0;
        loc->offset = 0;
        loc->len = b->file_size;
    }
    if (b->flags & BLOCK_PATCH_FILE) {
        Con_DPrintf("Cannot cope with patch files\n");
        return 0;
    }
    return 1;
}
