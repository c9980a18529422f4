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
// archives that are wrong in one place. The cipher is the
// format library's, written apart from the plugin's.
#include "tools/format/writer.h"
#include "fuzz/archive_walk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using archive_walk::Rng;

// The format's constants, as the format library names them.
const uint32_t kHashKey = 3;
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

struct Tables {
    uint8_t *data;
    size_t size;
    archive_walk::Layout layout;
    uint32_t sector;
    size_t hash_at, block_at; // offsets in the input
    uint32_t hash_count, block_count;
    std::vector<uint8_t> hash, block; // decrypted
};

// A word of a packed, sectored file's sector-offset table, or one of its
// sector checksums when the table says where they are and they are not
// packed. False when the block picked has no such table in the input.
bool mutate_sector_table(Tables &t, Rng &rng) {
    if (!t.block_count) return false;
    const uint8_t *e = t.block.data() + 16 * rng.below(t.block_count);
    const uint32_t pos = word_at(e), file_size = word_at(e + 8), flags = word_at(e + 12);
    if (!(flags & (mpqf::F_COMPRESSED | mpqf::F_IMPLODED)) || (flags & mpqf::F_SINGLE_UNIT) ||
        file_size == 0)
        return false;
    const uint64_t n = ((uint64_t)file_size + t.sector - 1) / t.sector;
    const uint64_t words = n + 1 + ((flags & mpqf::F_SECTOR_CRC) ? 1 : 0);
    if (words > (1u << 20)) return false;
    // Blocks past 4 GiB keep their high words apart; those at the low word
    // are the ones a layout split at 4 GiB leaves readable here.
    const size_t off = input_offset(t.layout, t.size, pos, 4 * words);
    if (off == SIZE_MAX) return false;
    uint8_t *table = t.data + off;
    uint32_t key = 0;
    if ((flags & mpqf::F_ENCRYPTED) && !table_key(table, (uint32_t)(4 * words), &key)) return false;
    std::vector<uint8_t> plain(table, table + 4 * words);
    if (key) mpqf::decrypt(plain.data(), plain.size(), key);
    if ((flags & mpqf::F_SECTOR_CRC) && rng.below(2)) {
        const uint32_t from = word_at(&plain[4 * n]), to = word_at(&plain[4 * (n + 1)]);
        const size_t sums = input_offset(t.layout, t.size, (uint64_t)pos + from, 4 * n);
        if (to < from || to - from < 4 * n || sums == SIZE_MAX) return false;
        uint8_t *sum = t.data + sums + 4 * rng.below(n);
        uint32_t v = rng.below(2) ? 0 : word_at(sum) ^ (1u << rng.below(32));
        memcpy(sum, &v, 4);
        return true;
    }
    uint8_t *w = &plain[4 * rng.below(words)];
    uint32_t v = interesting(rng, word_at(w), file_size, t.sector);
    memcpy(w, &v, 4);
    if (key) mpqf::encrypt(plain.data(), plain.size(), key);
    memcpy(table, plain.data(), plain.size());
    return true;
}

bool mutate_tables(uint8_t *data, size_t size, Rng &rng) {
    if (size < 32 || memcmp(data, "MPQ\x1A", 4) != 0) return false;
    Tables t{data, size, archive_walk::layout_of(data, size), 0, 0, 0, 0, 0, {}, {}};
    uint16_t version, shift, hash_hi = 0, block_hi = 0;
    uint32_t header_size, hpos, bpos;
    memcpy(&header_size, data + 4, 4);
    memcpy(&version, data + 12, 2);
    memcpy(&shift, data + 14, 2);
    memcpy(&hpos, data + 16, 4);
    memcpy(&bpos, data + 20, 4);
    memcpy(&t.hash_count, data + 24, 4);
    memcpy(&t.block_count, data + 28, 4);
    if (version != 0 && header_size >= 44 && size >= 44) {
        memcpy(&hash_hi, data + 40, 2);
        memcpy(&block_hi, data + 42, 2);
    }
    const uint64_t hash_pos = (uint64_t)hash_hi << 32 | hpos;
    const uint64_t block_pos = (uint64_t)block_hi << 32 | bpos;
    t.sector = shift < 23 ? 512u << shift : 4096;
    const uint32_t hkey = mpqf::hash_string("(hash table)", kHashKey);
    const uint32_t bkey = mpqf::hash_string("(block table)", kHashKey);
    auto load = [&]() {
        t.hash_at = input_offset(t.layout, size, hash_pos, 16ull * t.hash_count);
        t.block_at = input_offset(t.layout, size, block_pos, 16ull * t.block_count);
        if (t.hash_at == SIZE_MAX || t.block_at == SIZE_MAX) return false;
        t.hash.assign(data + t.hash_at, data + t.hash_at + 16ull * t.hash_count);
        t.block.assign(data + t.block_at, data + t.block_at + 16ull * t.block_count);
        if (!t.hash.empty()) mpqf::decrypt(t.hash.data(), t.hash.size(), hkey);
        if (!t.block.empty()) mpqf::decrypt(t.block.data(), t.block.size(), bkey);
        return true;
    };
    if (!load()) return false;
    static const uint32_t flag_bits[] = {
        mpqf::F_IMPLODED,   mpqf::F_COMPRESSED,  mpqf::F_ENCRYPTED,  mpqf::F_KEY_ADJUSTED,
        mpqf::F_PATCH_FILE, mpqf::F_SINGLE_UNIT, mpqf::F_SECTOR_CRC, mpqf::F_EXISTS};
    switch (rng.below(5)) {
    case 0:
    case 1: { // a field of a block entry
        if (!t.block_count) return false;
        uint8_t *e = t.block.data() + 16 * rng.below(t.block_count);
        unsigned field = (unsigned)rng.below(4);
        uint32_t v = word_at(e + 4 * field);
        if (field == 3)
            v ^= flag_bits[rng.below(sizeof flag_bits / sizeof *flag_bits)];
        else
            v = interesting(rng, v, (uint32_t)size, t.sector);
        memcpy(e + 4 * field, &v, 4);
        break;
    }
    case 2: { // a hash entry: its block, its locale, or a copy of another
        if (!t.hash_count) return false;
        uint8_t *e = t.hash.data() + 16 * rng.below(t.hash_count);
        switch (rng.below(3)) {
        case 0: {
            uint32_t v = rng.below(3) == 0 ? kEmpty - (uint32_t)rng.below(2)
                                           : (uint32_t)rng.below(t.block_count + 2);
            memcpy(e + 12, &v, 4);
            break;
        }
        case 1: {
            uint16_t l = rng.below(2) ? 0 : 0x409;
            memcpy(e + 8, &l, 2);
            break;
        }
        default:
            memcpy(e, t.hash.data() + 16 * rng.below(t.hash_count), 16);
            break;
        }
        break;
    }
    case 3: // a file's sector-offset table or checksums
        return mutate_sector_table(t, rng);
    default: { // the sector shift, or a table's count
        switch (rng.below(3)) {
        case 0: {
            uint16_t v = (uint16_t)(rng.below(4) ? rng.below(23) : rng.next());
            memcpy(data + 14, &v, 2);
            return true; // the tables are unchanged
        }
        case 1:
            t.block_count = (uint32_t)rng.below(t.block_count + 2);
            break;
        default:
            t.hash_count = (uint32_t)rng.below(t.hash_count + 2);
            break;
        }
        if (!load()) return false;
        memcpy(data + 24, &t.hash_count, 4);
        memcpy(data + 28, &t.block_count, 4);
        break;
    }
    }
    if (!t.hash.empty()) {
        mpqf::encrypt(t.hash.data(), t.hash.size(), hkey);
        memcpy(data + t.hash_at, t.hash.data(), t.hash.size());
    }
    if (!t.block.empty()) {
        mpqf::encrypt(t.block.data(), t.block.size(), bkey);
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
