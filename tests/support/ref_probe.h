// SPDX-License-Identifier: Zlib
// The hash-table probe as the format describes it, one slot at a time with
// a wrap test: the reference that the plugin's lookup is checked against
// in the tests and timed against in the benchmarks.
//
// From the start slot (the slot hash modulo the table size) on, one slot on
// each time and back to slot 0 after the last: an empty entry ends the
// probe unfound; an entry that is not deleted, whose two check values match
// and whose locale is 0 is the name's, and it names a file only when its
// block index lies inside the block table; a probe back at its start slot
// has seen every slot and ends unfound.
#pragma once

#include "mpq/crypt.h"
#include "mpq/format.h"

#include <cstdint>

namespace ref {

// How the extended reading probes a table of a protected archive: the
// start slot as the slot hash masked by count - 1 whatever the count
// (`masked`), and, in a table cut by the end of its file, empty entries
// passed by like deleted ones (`past_empty`).
struct Rule {
    bool masked = false, past_empty = false;
};

// The block index the probe finds for the hashes `h` (slot, check a, check
// b), or -1.
inline int64_t probe(const MPQHashEntry *table, uint32_t count, uint32_t block_count,
                     const uint32_t h[3], Rule rule = Rule{}) {
    if (count == 0) return -1;
    const uint32_t start = rule.masked ? h[HASH_SLOT] & (count - 1) : h[HASH_SLOT] % count;
    uint32_t i = start;
    do {
        const MPQHashEntry &e = table[i];
        if (e.block_index == HASH_ENTRY_EMPTY) {
            if (!rule.past_empty) return -1;
            i = i + 1 == count ? 0 : i + 1;
            continue;
        }
        if (e.block_index != HASH_ENTRY_DELETED && e.check_a == h[HASH_CHECK_A] &&
            e.check_b == h[HASH_CHECK_B] && e.locale == 0)
            return e.block_index < block_count ? (int64_t)e.block_index : -1;
        i = i + 1 == count ? 0 : i + 1; // (i + 1) mod count, without a division
    } while (i != start);
    return -1;
}

} // namespace ref
