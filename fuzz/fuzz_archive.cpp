// SPDX-License-Identifier: Zlib
// libFuzzer target: the input is an archive file, walked by the in-process
// host (archive_walk.h: how header bytes 4 to 11 steer the host and lay the
// stream out; archive_walk.cpp: what the walk checks).
//
// Byte mutations of an encrypted table garble every entry after the one
// they touch (each plain word feeds the cipher of the next), and those of
// an encrypted sector-offset table every word after it. Half of the
// mutations therefore work on the decrypted structures: one field of a
// block or hash entry, of the header, a word of a file's sector-offset
// table or one of its sector checksums is set to a value of interest and
// what was decrypted is encrypted again, so the reader meets plausible
// archives that are wrong in one place. The header and the tables' places
// and counts are found as the plugin finds them, in the reading the input
// asks for (archive_walk.h), by the format library's opening
// (`locate_archive`), so the mutator works on the archive the plugin opens:
// behind user data in the extended reading, with the tables' high position
// words in any version other than 0, and the counts a protected archive's
// tricks leave. An archive the opening refuses is left to the byte
// mutations, but for a sector shift too large, which is set back to one
// that opens. The cipher is the format library's, written apart from the
// plugin's.
#include "tools/format/format.h"
#include "fuzz/archive_walk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using archive_walk::Rng;

const uint32_t kEmpty = mpqf::H_EMPTY;

uint32_t word_at(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Where the archive position `pos` (n bytes from it) lies in the input of
// layout `l`, or SIZE_MAX when it does not lie there whole.
size_t input_offset(const archive_walk::Layout &l, size_t size, uint64_t pos, uint64_t n) {
    if (pos + n <= l.split) return (size_t)pos;
    if (pos >= l.second_at && pos - l.second_at + l.split + n <= size)
        return (size_t)(pos - l.second_at + l.split);
    return SIZE_MAX;
}

uint32_t interesting(Rng &rng, uint32_t current, uint32_t archive_size, uint32_t sector) {
    switch (rng.below(10)) {
    case 0:
        return 0;
    case 1:
        return 0xFFFFFFFFu - (uint32_t)rng.below(4);
    case 2:
        return 0x7FFFFFFFu + (uint32_t)rng.below(3);
    case 3:
        return archive_size - (uint32_t)rng.below(3);
    case 4:
        return sector * (uint32_t)rng.below(5) + (uint32_t)rng.below(3) - 1;
    case 5:
        return current + (uint32_t)rng.below(9) - 4;
    case 6:
        return current * 2;
    case 7:
        return current / 2;
    case 8:
        return (uint32_t)rng.below(archive_size + 1);
    default:
        return (uint32_t)rng.next();
    }
}

// The key an encrypted sector-offset table was written with, from its first
// two words and the known plain first word: the cipher's first step mixes
// in the table entry of the key's low byte, so each low byte gives one
// candidate, which must decrypt the second word past the first.
bool table_key(const uint8_t *enc, uint32_t first, uint32_t *key) {
    const uint32_t *t = mpqf::crypt_table();
    for (uint32_t low = 0; low < 256; low++) {
        uint32_t k = (word_at(enc) ^ first) - (0xEEEEEEEEu + t[4 * 256 + low]);
        if ((k & 0xFF) != low) continue;
        uint8_t w[8];
        memcpy(w, enc, 8);
        mpqf::decrypt(w, 8, k);
        if (word_at(w) == first && word_at(w + 4) > first) {
            *key = k;
            return true;
        }
    }
    return false;
}

// The tables of an input as the walk's reading finds them (the format
// library's opening, by the plugin's rules), where they lie in the input,
// and decrypted copies of them.
struct Tables {
    uint8_t *data;
    size_t size;
    archive_walk::Layout layout;
    mpqf::Found found;                   // the header, the positions, the counts taken
    size_t header_at, hash_at, block_at; // offsets in the input
    std::vector<uint8_t> hash, block;    // decrypted
};

const uint32_t kHashTableKey = mpqf::hash_string("(hash table)", mpqf::HASH_KEY);
const uint32_t kBlockTableKey = mpqf::hash_string("(block table)", mpqf::HASH_KEY);

// Finds the header and the tables' places, as the plugin opening the input
// would: false when it would refuse it or the header is not in the input.
bool locate(Tables &t) {
    const mpqf::FindResult r = mpqf::locate_archive(
        archive_walk::stream_reader(t.data, t.size, t.layout),
        archive_walk::stream_length(t.layout, t.size), archive_walk::reading_of(t.layout), t.found);
    t.header_at = t.found.header_found
                      ? input_offset(t.layout, t.size, t.found.base, mpqf::HEADER_BASE_SIZE)
                      : SIZE_MAX;
    return r == mpqf::FindResult::Found && t.header_at != SIZE_MAX;
}

// Copies and decrypts the tables `t.found` locates; false when one does
// not lie whole in the input.
bool load(Tables &t) {
    const mpqf::Found &f = t.found;
    t.hash_at = input_offset(t.layout, t.size, f.hash_pos, 16ull * f.hash_count);
    t.block_at = input_offset(t.layout, t.size, f.block_pos, 16ull * f.block_count);
    if (t.hash_at == SIZE_MAX || t.block_at == SIZE_MAX) return false;
    t.hash.assign(t.data + t.hash_at, t.data + t.hash_at + 16ull * f.hash_count);
    t.block.assign(t.data + t.block_at, t.data + t.block_at + 16ull * f.block_count);
    if (!t.hash.empty()) mpqf::decrypt(t.hash.data(), t.hash.size(), kHashTableKey);
    if (!t.block.empty()) mpqf::decrypt(t.block.data(), t.block.size(), kBlockTableKey);
    return true;
}

// Sets a table's count in the header to `count`, keeping the junk of a
// protected archive's bits 28 to 31, and finds the tables again; puts the
// header back and answers false when the opening then fails.
bool set_count(Tables &t, size_t field, uint32_t count) {
    uint8_t *w = t.data + t.header_at + field;
    const uint32_t stored = word_at(w);
    const uint32_t v = (stored & mpqf::PROTECTION_BITS) | count;
    memcpy(w, &v, 4);
    if (locate(t) && load(t)) return true;
    memcpy(w, &stored, 4);
    return false;
}

// A word of a packed, sectored file's sector-offset table, or one of its
// sector checksums when the table says where they are and they are not
// packed. False when the block picked has no such table in the input.
bool mutate_sector_table(Tables &t, Rng &rng) {
    if (!t.found.block_count) return false;
    const uint8_t *e = t.block.data() + 16 * rng.below(t.found.block_count);
    const uint32_t file_size = word_at(e + 8), flags = word_at(e + 12);
    if (!(flags & (mpqf::F_COMPRESSED | mpqf::F_IMPLODED)) || (flags & mpqf::F_SINGLE_UNIT) ||
        file_size == 0)
        return false;
    const uint64_t n = mpqf::unit_count(file_size, t.found.sector_size);
    const uint64_t words = n + 1 + ((flags & mpqf::F_SECTOR_CRC) ? 1 : 0);
    if (words > (1u << 20)) return false;
    // Blocks past 4 GiB keep their high words apart; those at the low word
    // are the ones a layout split at 4 GiB leaves readable here.
    const uint64_t pos = mpqf::found_pos(t.found, word_at(e));
    const size_t off = input_offset(t.layout, t.size, pos, 4 * words);
    if (off == SIZE_MAX) return false;
    uint8_t *table = t.data + off;
    uint32_t key = 0;
    if ((flags & mpqf::F_ENCRYPTED) && !table_key(table, (uint32_t)(4 * words), &key)) return false;
    std::vector<uint8_t> plain(table, table + 4 * words);
    if (key) mpqf::decrypt(plain.data(), plain.size(), key);
    if ((flags & mpqf::F_SECTOR_CRC) && rng.below(2)) {
        const uint32_t from = word_at(&plain[4 * n]), to = word_at(&plain[4 * (n + 1)]);
        const size_t sums = input_offset(t.layout, t.size, pos + from, 4 * n);
        if (to < from || to - from < 4 * n || sums == SIZE_MAX) return false;
        uint8_t *sum = t.data + sums + 4 * rng.below(n);
        uint32_t v = rng.below(2) ? 0 : word_at(sum) ^ (1u << rng.below(32));
        memcpy(sum, &v, 4);
        return true;
    }
    uint8_t *w = &plain[4 * rng.below(words)];
    uint32_t v = interesting(rng, word_at(w), file_size, t.found.sector_size);
    memcpy(w, &v, 4);
    if (key) mpqf::encrypt(plain.data(), plain.size(), key);
    memcpy(table, plain.data(), plain.size());
    return true;
}

bool mutate_tables(uint8_t *data, size_t size, Rng &rng) {
    if (size < mpqf::HEADER_BASE_SIZE) return false;
    Tables t{data, size, archive_walk::layout_of(data, size), {}, SIZE_MAX, 0, 0, {}, {}};
    if (!locate(t)) {
        // A sector shift too large refuses the archive; one of the shifts
        // that open brings it back.
        if (t.header_at == SIZE_MAX || t.found.header.sector_shift < mpqf::SECTOR_SHIFT_LIMIT)
            return false;
        const uint16_t v = (uint16_t)rng.below(mpqf::SECTOR_SHIFT_LIMIT);
        memcpy(data + t.header_at + 14, &v, 2);
        return true;
    }
    if (!load(t)) return false;
    static const uint32_t flag_bits[] = {
        mpqf::F_IMPLODED,   mpqf::F_COMPRESSED,  mpqf::F_ENCRYPTED,  mpqf::F_KEY_ADJUSTED,
        mpqf::F_PATCH_FILE, mpqf::F_SINGLE_UNIT, mpqf::F_SECTOR_CRC, mpqf::F_EXISTS};
    switch (rng.below(5)) {
    case 0:
    case 1: { // a field of a block entry
        if (!t.found.block_count) return false;
        uint8_t *e = t.block.data() + 16 * rng.below(t.found.block_count);
        unsigned field = (unsigned)rng.below(4);
        uint32_t v = word_at(e + 4 * field);
        if (field == 3)
            v ^= flag_bits[rng.below(sizeof flag_bits / sizeof *flag_bits)];
        else
            v = interesting(rng, v, (uint32_t)size, t.found.sector_size);
        memcpy(e + 4 * field, &v, 4);
        break;
    }
    case 2: { // a hash entry: its block, its locale, or a copy of another
        const uint32_t hash_count = t.found.hash_count, block_count = t.found.block_count;
        if (!hash_count) return false;
        uint8_t *e = t.hash.data() + 16 * rng.below(hash_count);
        switch (rng.below(3)) {
        case 0: {
            uint32_t v = rng.below(3) == 0 ? kEmpty - (uint32_t)rng.below(2)
                                           : (uint32_t)rng.below(block_count + 2);
            memcpy(e + 12, &v, 4);
            break;
        }
        case 1: {
            uint16_t l = rng.below(2) ? 0 : 0x409;
            memcpy(e + 8, &l, 2);
            break;
        }
        default:
            memcpy(e, t.hash.data() + 16 * rng.below(hash_count), 16);
            break;
        }
        break;
    }
    case 3: // a file's sector-offset table or checksums
        return mutate_sector_table(t, rng);
    default: { // the sector shift, or a table's count
        switch (rng.below(3)) {
        case 0: {
            uint16_t v =
                (uint16_t)(rng.below(4) ? rng.below(mpqf::SECTOR_SHIFT_LIMIT) : rng.next());
            memcpy(data + t.header_at + 14, &v, 2);
            return true; // the tables are unchanged
        }
        case 1:
            if (!set_count(t, 28, (uint32_t)rng.below(t.found.block_count + 2))) return false;
            break;
        default:
            if (!set_count(t, 24, (uint32_t)rng.below(t.found.hash_count + 2))) return false;
            break;
        }
        break;
    }
    }
    if (!t.hash.empty()) {
        mpqf::encrypt(t.hash.data(), t.hash.size(), kHashTableKey);
        memcpy(data + t.hash_at, t.hash.data(), t.hash.size());
    }
    if (!t.block.empty()) {
        mpqf::encrypt(t.block.data(), t.block.size(), kBlockTableKey);
        memcpy(data + t.block_at, t.block.data(), t.block.size());
    }
    return true;
}

} // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    Rng rng{seed};
    if (rng.below(2) == 0 && mutate_tables(data, size, rng)) return size;
    return LLVMFuzzerMutate(data, size, max_size);
}

// ASan keeps up to 256 MiB of freed memory by default, which counts against
// the fuzzer's RSS limit although nothing holds it; a smaller quarantine
// keeps the limit about what the plugin allocates.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    archive_walk::run_archive(data, size);
    return 0;
}
