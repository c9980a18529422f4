// SPDX-License-Identifier: Zlib
// Finding a file's block entry, by name or by the handle handed out with
// the name earlier.
//
// The hash table is probed from slot HASH_SLOT(name) mod size, one slot on
// each time, back to slot 0 after the last (any table size works). An
// entry is the file's when it is not deleted, both check hashes match and
// its locale is 0 (the neutral one); an empty entry ends the probe. The
// handle of a file is the address of its block entry.
//
// The extended reading reads two tricks as the common tools do (the rule
// is chosen at opening, MPQProbeRule in archive.h): a table size that is
// not a power of two takes the start slot as HASH_SLOT(name) & (size - 1),
// and a table cut by the end of the stream keeps the entries present,
// among which a name's entry is found across empty ones too. Every other
// table probes as above, and its lookups pay one test for the rule.
//
// A table that is crowded (some run of used entries longer than
// CROWDED_RUN, a table with no empty entry at all above all) would make a
// probe walk the whole run, and a probe for an absent name in a full table
// walks every entry. Such a table gets an index at opening: the entries that
// can match a name (used, not deleted, locale 0), sorted by their check
// values and slot, and the empty entries in slot order. The probe's answer
// follows from the two: the name's first entry from the start slot on
// (wrapping), unless an empty entry comes before it. A lookup in such a
// table probes CROWDED_RUN entries as usual and asks the index after that.
// A cut table, whose empty entries end no probe, always gets an index,
// made without them, and every lookup in it asks the index alone.
//
// Encrypted files are encrypted with the key of their plain name, which the
// block table does not keep; a lookup by name is the only moment the name
// is known, so the key is remembered for that block then (file_key.cpp).
#include "mpq/lookup.h"

#include "mpq/file_key.h"
#include "mpq/name_hash.h"
#include "mpq/report.h"

#include <algorithm>
#include <assert.h>
#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// Whether a probe must look at entry e: it is empty, or carries check
// value a. Nearly every entry a probe meets belongs to another name, and
// check a tells it apart, so that is tested first.
static inline int is_candidate(const MPQHashEntry *e, uint32_t a) {
    return e->check_a == a || e->block_index == HASH_ENTRY_EMPTY;
}

// The candidates among the four entries at v, compared in their check_a and
// block_index lanes at once: 16 bits per entry, nonzero for a candidate.
static inline uint64_t candidates_of_four(const MPQHashEntry *v, __m128i want) {
    static_assert(offsetof(MPQHashEntry, check_a) == 0 &&
                  offsetof(MPQHashEntry, block_index) == 12);
    const int lanes = 0xF00F; // the movemask bits of lanes 0 (check_a) and 3 (block_index)
    const __m128i *p = (const __m128i *)v;
    uint64_t m0 = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(p), want)) & lanes;
    uint64_t m1 =
        (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(p + 1), want)) & lanes;
    uint64_t m2 =
        (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), want)) & lanes;
    uint64_t m3 =
        (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_loadu_si128(p + 3), want)) & lanes;
    return m0 | m1 << 16 | m2 << 32 | m3 << 48;
}

// The first entry of [e, end) that is a candidate, or end. The first few
// entries are tested one at a time: most probes of a table that is not
// crowded end there. Fast path: then a whole line of four entries at a
// time, taking the first candidate from the mask of its lanes; the entries
// short of four at the end go to the exact test.
static inline const MPQHashEntry *next_candidate(const MPQHashEntry *e, const MPQHashEntry *end,
                                                 uint32_t a) {
    for (int k = 0; k < 4; k++) {
        if (e == end || is_candidate(e, a)) return e;
        e++;
    }
    const __m128i want = _mm_set_epi32((int)HASH_ENTRY_EMPTY, 0, 0, (int)a);
    while (end - e >= 4) {
        uint64_t m = candidates_of_four(e, want);
        if (m) return e + __builtin_ctzll(m) / 16;
        e += 4;
    }
    for (; e != end; e++)
        if (is_candidate(e, a)) return e;
    return end;
}

// Whether entry e ends the probe for the name of hashes h: it is empty
// (*found = -1), or it is the name's (*found = its block index, or -1 when
// that lies past the block table).
static inline int ends_probe(const MPQArchive *a, const MPQHashEntry *e, const uint32_t h[3],
                             int64_t *found) {
    if (e->block_index == HASH_ENTRY_EMPTY) {
        *found = -1;
        return 1;
    }
    if (e->check_a != h[HASH_CHECK_A] || e->check_b != h[HASH_CHECK_B] || e->locale != 0 ||
        e->block_index == HASH_ENTRY_DELETED)
        return 0;
    *found = e->block_index < a->tables.block_count ? (int64_t)e->block_index : -1;
    return 1;
}

enum { PROBE_GOES_ON = -2 };

// Probes the entries [e, end) for the name of hashes h: the block index of
// its entry, -1 when the probe ends without it (an empty entry, or the
// name's entry pointing past the block table), or PROBE_GOES_ON when the
// range ran out first.
static inline int64_t probe_range(const MPQArchive *a, const MPQHashEntry *e,
                                  const MPQHashEntry *end, const uint32_t h[3]) {
    for (int64_t found;; e++) {
        e = next_candidate(e, end, h[HASH_CHECK_A]);
        if (e == end) return PROBE_GOES_ON;
        if (ends_probe(a, e, h, &found)) return found;
    }
}

// The start slot of a name of slot hash `hash` in a table of `count`
// entries (not 0) under the plain rule: a size that is a power of two, as
// nearly all are, takes it by a mask; any other by a division.
static inline uint32_t plain_start_slot(uint32_t hash, uint32_t count) {
    return (count & (count - 1)) == 0 ? hash & (count - 1) : hash % count;
}

// The start slot under the archive's rule; the extended reading masks
// whatever the size, which stays below it.
static inline uint32_t start_slot(const MPQArchive *a, uint32_t hash) {
    assert(a->tables.hash_count != 0);
    return a->tables.probe_rule == MPQ_PROBE_PLAIN ? plain_start_slot(hash, a->tables.hash_count)
                                                   : hash & (a->tables.hash_count - 1);
}

// ---------------------------------------------------------------- index of a crowded table

// Runs of used entries up to this long are probed one entry after another.
enum { CROWDED_RUN = 128 };

// In one allocation: the header, then `buckets` + 1 starts into `slots`,
// the `candidates` slots, and the `empties` empty slots in ascending order.
// An entry's bucket is the top `bits` bits of its check_a; in a bucket the
// slots are ordered by (check_a, check_b, slot).
struct MPQHashIndex {
    uint32_t bits;
    uint32_t candidates;
    uint32_t empties;
    uint32_t words[]; // bucket starts, slots, empty slots
};

static inline int can_match(const MPQHashEntry *e) {
    return e->block_index != HASH_ENTRY_EMPTY && e->block_index != HASH_ENTRY_DELETED &&
           e->locale == 0;
}

static inline uint32_t bucket_of(const MPQHashIndex *x, uint32_t check_a) {
    return x->bits ? check_a >> (32 - x->bits) : 0;
}

// With `past_empty`, the empty entries are left out, and the index's
// answer is the name's first entry from the start slot on, going round.
MPQHashIndex *mpq_make_hash_index(const MPQHashEntry *table, uint32_t count, int past_empty) {
    uint32_t candidates = 0, empties = 0;
    auto ends = [table, past_empty](uint32_t i) {
        return !past_empty && table[i].block_index == HASH_ENTRY_EMPTY;
    };
    for (uint32_t i = 0; i < count; i++) {
        candidates += can_match(&table[i]);
        empties += ends(i);
    }
    uint32_t bits = 0; // about one bucket per candidate
    while (bits < 27 && (1u << bits) < candidates)
        bits++;
    const uint64_t buckets = 1ull << bits;
    MPQHashIndex *x = (MPQHashIndex *)malloc(sizeof(MPQHashIndex) +
                                             4 * (buckets + 1 + candidates + (uint64_t)empties));
    if (!x) return nullptr; // its size is the archive's: the opening fails

    x->bits = bits;
    x->candidates = candidates;
    x->empties = empties;
    uint32_t *start = x->words, *slots = start + buckets + 1, *empty = slots + candidates;
    // Counting sort by bucket, slots ascending within each; then each
    // bucket of more than one entry in full order.
    for (uint64_t b = 0; b <= buckets; b++)
        start[b] = 0;
    for (uint32_t i = 0; i < count; i++)
        if (can_match(&table[i])) start[bucket_of(x, table[i].check_a) + 1]++;
    for (uint64_t b = 0; b < buckets; b++)
        start[b + 1] += start[b];
    for (uint32_t i = 0, e = 0; i < count; i++) {
        if (can_match(&table[i])) slots[start[bucket_of(x, table[i].check_a)]++] = i;
        if (ends(i)) empty[e++] = i;
    }
    for (uint64_t b = buckets; b > 0; b--) // the placing moved each start to the next
        start[b] = start[b - 1];
    start[0] = 0;
    auto before = [table](uint32_t s, uint32_t t) {
        const MPQHashEntry &p = table[s], &q = table[t];
        if (p.check_a != q.check_a) return p.check_a < q.check_a;
        if (p.check_b != q.check_b) return p.check_b < q.check_b;
        return s < t;
    };
    for (uint64_t b = 0; b < buckets; b++)
        if (start[b + 1] - start[b] > 1) std::sort(slots + start[b], slots + start[b + 1], before);
    return x;
}

void mpq_free_hash_index(MPQHashIndex *x) {
    free(x);
}

// The first of the sorted `slots` [lo, hi) at or after (a, b, slot).
static uint32_t first_at_or_after(const MPQHashEntry *table, const uint32_t *slots, uint32_t lo,
                                  uint32_t hi, uint32_t a, uint32_t b, uint32_t slot) {
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const MPQHashEntry &e = table[slots[mid]];
        bool less = e.check_a != a   ? e.check_a < a
                    : e.check_b != b ? e.check_b < b
                                     : slots[mid] < slot;
        if (less)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The first of the ascending `slots` [0, n) at or after `slot`.
static uint32_t first_slot_from(const uint32_t *slots, uint32_t n, uint32_t slot) {
    return (uint32_t)(std::lower_bound(slots, slots + n, slot) - slots);
}

int64_t mpq_probe_index(const MPQArchive *a, const MPQHashIndex *x, const uint32_t h[3]) {
    if (a->tables.hash_count == 0) return -1;
    const uint32_t start = start_slot(a, h[HASH_SLOT]);
    const uint32_t ca = h[HASH_CHECK_A], cb = h[HASH_CHECK_B];
    const uint32_t *bucket = x->words, *slots = bucket + (1ull << x->bits) + 1,
                   *empty = slots + x->candidates;
    const uint32_t lo = bucket[bucket_of(x, ca)], hi = bucket[bucket_of(x, ca) + 1];
    // The name's entries lie together; the probe meets first the one at or
    // after the start slot, or, when there is none, the lowest one.
    uint32_t i = first_at_or_after(a->tables.hash_table, slots, lo, hi, ca, cb, start);
    const MPQHashEntry *t = a->tables.hash_table;
    if (i == hi || t[slots[i]].check_a != ca || t[slots[i]].check_b != cb)
        i = first_at_or_after(t, slots, lo, hi, ca, cb, 0);
    if (i == hi || t[slots[i]].check_a != ca || t[slots[i]].check_b != cb) return -1;
    const uint32_t found = slots[i];
    // An empty entry in [start, found), going round, ends the probe first.
    const uint32_t e = first_slot_from(empty, x->empties, start);
    const bool ended = found >= start ? e < x->empties && empty[e] < found
                                      : e < x->empties || (x->empties && empty[0] < found);
    if (ended) return -1;
    return t[found].block_index < a->tables.block_count ? (int64_t)t[found].block_index : -1;
}

// Whether the table has a run of used entries, going round, longer than a
// probe walks one entry after another. Such a run holds two used slots
// CROWDED_RUN / 2 apart that are multiples of that step (or the last such
// multiple and slot 0), so only runs through such pairs are measured: the
// tables of archives with much room cost a look at every 64th entry.
static int crowded(const MPQHashEntry *table, uint32_t count) {
    if (count <= CROWDED_RUN) return 0;
    const uint32_t step = CROWDED_RUN / 2;
    auto used = [table](uint32_t i) { return table[i].block_index != HASH_ENTRY_EMPTY; };
    const uint32_t last = (count - 1) / step * step;
    for (uint32_t s = 0; s <= last; s += step) {
        const uint32_t next = s == last ? 0 : s + step;
        if (!used(s) || !used(next)) continue;
        // The run through s: back to its first entry, then forward; going
        // round, and never more than CROWDED_RUN + 1 entries either way.
        uint32_t first = s, back = 0;
        while (back <= CROWDED_RUN && used(first == 0 ? count - 1 : first - 1)) {
            first = first == 0 ? count - 1 : first - 1;
            back++;
        }
        uint32_t run = 0;
        for (uint32_t i = first; run <= CROWDED_RUN && used(i); i = i + 1 == count ? 0 : i + 1)
            run++;
        if (run > CROWDED_RUN) return 1;
    }
    return 0;
}

int mpq_prepare_lookup(MPQArchive *a) {
    assert(!a->tables.hash_index);
    const uint32_t count = a->tables.hash_count;
    if (a->tables.probe_rule == MPQ_PROBE_PLAIN && a->reading == MPQ_READING_EXTENDED &&
        (count & (count - 1)) != 0)
        a->tables.probe_rule = MPQ_PROBE_MASKED;
    if (a->tables.probe_rule == MPQ_PROBE_PAST_EMPTY) {
        if (!count) return 1;
        a->tables.hash_index = mpq_make_hash_index(a->tables.hash_table, count, 1);
    } else if (crowded(a->tables.hash_table, count)) {
        a->tables.hash_index = mpq_make_hash_index(a->tables.hash_table, count, 0);
    } else {
        return 1;
    }
    return a->tables.hash_index != nullptr;
}

// ---------------------------------------------------------------- lookups

enum { INLINE_PROBES = 8 };

// The probe from `from` on, once the entries [start, from) did not end
// it. The walk round to the slot before the start slot runs as two straight
// passes, to the end and from slot 0 up to the start slot, so no slot pays
// for a wrap test; a full table without the name ends after both. With an
// index, only the first CROWDED_RUN entries are walked. Out of line, so that
// the lookups that end within their first entries pay only for those.
__attribute__((noinline)) static int64_t probe_on(const MPQArchive *a, const MPQHashEntry *start,
                                                  const MPQHashEntry *from, const uint32_t h[3]) {
    const MPQHashEntry *table = a->tables.hash_table, *end = table + a->tables.hash_count;
    if (a->tables.hash_index) {
        const MPQHashEntry *stop = end - start > CROWDED_RUN ? start + CROWDED_RUN : end;
        int64_t r = probe_range(a, from, stop, h);
        return r != PROBE_GOES_ON ? r : mpq_probe_index(a, a->tables.hash_index, h);
    }
    int64_t r = probe_range(a, from, end, h);
    if (r == PROBE_GOES_ON) r = probe_range(a, table, start, h);
    return r == PROBE_GOES_ON ? -1 : r;
}

// Most lookups of a table that is not crowded end within a few entries of
// the start slot, at an empty entry or the name's own. A start slot with
// INLINE_PROBES entries after it, as nearly every one has, tests them with
// no bound check; the last few slots of the table go out of line at once.
static inline int64_t probe_from(const MPQArchive *a, uint32_t slot, const uint32_t h[3]) {
    const uint32_t count = a->tables.hash_count;
    const MPQHashEntry *start = a->tables.hash_table + slot;
    if (count - slot < INLINE_PROBES) return probe_on(a, start, start, h);
    int64_t found;
    for (int k = 0; k < INLINE_PROBES; k++)
        if (ends_probe(a, start + k, h, &found)) return found;
    return probe_on(a, start, start + INLINE_PROBES, h);
}

// A cut table whose index could not be made (no memory): the name's first
// entry from the start slot on, going round, passing empty entries by.
static int64_t scan_past_empty(const MPQArchive *a, uint32_t slot, const uint32_t h[3]) {
    const uint32_t count = a->tables.hash_count;
    for (uint32_t n = 0, i = slot; n < count; n++, i = i + 1 == count ? 0 : i + 1) {
        const MPQHashEntry *e = &a->tables.hash_table[i];
        int64_t found;
        if (e->block_index != HASH_ENTRY_EMPTY && ends_probe(a, e, h, &found)) return found;
    }
    return -1;
}

// The lookups of the extended reading's tricks, out of line.
__attribute__((noinline)) static int64_t lookup_by_rule(const MPQArchive *a, const uint32_t h[3]) {
    if (a->tables.hash_count == 0) return -1;
    const uint32_t slot = start_slot(a, h[HASH_SLOT]);
    if (a->tables.probe_rule == MPQ_PROBE_MASKED) return probe_from(a, slot, h);
    assert(a->tables.probe_rule == MPQ_PROBE_PAST_EMPTY);
    return a->tables.hash_index ? mpq_probe_index(a, a->tables.hash_index, h)
                                : scan_past_empty(a, slot, h);
}

static inline int64_t lookup_block(const MPQArchive *a, const char *name) {
    uint32_t h[3];
    mpq_hash_lookup_inline(name, h);
    if (__builtin_expect(a->tables.probe_rule != MPQ_PROBE_PLAIN, 0)) return lookup_by_rule(a, h);
    const uint32_t count = a->tables.hash_count;
    if (count == 0) return -1;
    return probe_from(a, plain_start_slot(h[HASH_SLOT], count), h);
}

int64_t mpq_lookup_block(const MPQArchive *a, const char *name) {
    return lookup_block(a, name);
}

// Only index, the first byte of rawname, offset and len of a location are
// written.
static inline void fill_location(FileLocation *loc, uint32_t index, const MPQBlockEntry *b) {
    if (!loc) return;
    loc->index = (int32_t)index;
    loc->rawname[0] = 0;
    loc->offset = 0;
    loc->len = b->file_size;
}

// Out of line: FindFile reaches it only for the files it does not report
// itself, and would otherwise carry its registers on every lookup.
__attribute__((noinline)) int32_t mpq_admit_block(MPQArchive *a, FileLocation *loc, uint32_t index,
                                                  const char *name) {
    assert(index < a->tables.block_count);
    const MPQBlockEntry *b = &a->tables.block_table[index];
    if (name && (b->flags & BLOCK_ENCRYPTED)) mpq_remember_key(a, index, name);
    fill_location(loc, index, b);
    if (b->flags & BLOCK_PATCH_FILE) {
        mpq_report_patch_file(MPQ_TO_DEVELOPER);
        return 0;
    }
    return 1;
}

// A lookup by the handle handed out with a name earlier: the address of
// its block entry. Out of line, so that lookups by name carry none of it.
__attribute__((noinline)) static int32_t find_by_handle(MPQArchive *a, FileLocation *loc,
                                                        const void *hashedresult) {
    uintptr_t start = (uintptr_t)a->tables.block_table;
    uintptr_t handle = (uintptr_t)hashedresult;
    if (handle < start ||
        handle >= start + (uintptr_t)a->tables.block_count * sizeof(MPQBlockEntry))
        return 0;
    return mpq_admit_block(a, loc, (uint32_t)((handle - start) / sizeof(MPQBlockEntry)), nullptr);
}

// The probe is inlined here, where the host's lookups come in, and so is
// the report of a file that is neither encrypted nor a patch file.
int32_t MPQ_FindFile(ArchiveFuncs *archive, FileLocation *loc, const char *name,
                     void *hashedresult) {
    MPQArchive *a = (MPQArchive *)archive;
    if (hashedresult) return find_by_handle(a, loc, hashedresult);
    int64_t found = lookup_block(a, name);
    if (found < 0) return 0;
    const MPQBlockEntry *b = &a->tables.block_table[found];
    if (b->flags & (BLOCK_ENCRYPTED | BLOCK_PATCH_FILE))
        return mpq_admit_block(a, loc, (uint32_t)found, name);
    fill_location(loc, (uint32_t)found, b);
    return 1;
}
