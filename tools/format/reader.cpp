// SPDX-License-Identifier: Zlib
// Finding an archive in a stream and reading its tables, by the plugin's
// rules; tests/placement_diff_test.cpp holds the two readers to each other.
//
// Plain reading: the header is at position 0 ("MPQ\x1A"), its extension
// follows it in any version other than 0, and the tables are taken as the
// header says.
//
// Extended reading: the positions 0, 512, 1024, ... below 128 MiB are
// checked in turn. A user-data header "MPQ\x1B" (its data size, the
// distance to the archive header, its own size: own <= data <= distance,
// with room for a 32-byte header at the target) is followed once, to the
// position it names, from where the search goes on in 512-byte steps; the
// first "MPQ\x1A" whose header-size field is 32 or more is the archive, even
// when it is unusable. A stream that opens with "HM3W" and a zero word (a
// Warcraft III map) takes no user-data header, and its header is read in
// the 32-byte layout whatever its version. The high byte of the sector
// shift is not part of it, and a header shorter than 44 bytes has no
// extension.
//
// In either reading: the extension is 16 bytes right behind the 32, and a
// stream too short for them holds no archive. Positions count from the
// header; without the extension they wrap at 4 GiB, so a table may lie
// before the header. A sector shift of 23 or more is no archive. The
// high-word table's position is part of a header of 44 bytes or more with
// the extension, 0 meaning none.
//
// The extended reading's table tricks, in this order: junk in bits 28 to 31
// of the hash count, then of the block count, is dropped; a block table,
// then a hash table, cut by the end of the stream keeps the whole entries
// it holds (a cut hash table is probed past its empty entries). Then a
// table (or the high words) not inside the stream refuses the archive as
// truncated, and a table of 2^27 entries or more as no archive. After the
// tables are read and decrypted, junk in bits 28 to 31 of a block index
// below 0xFFFFFFFE is dropped, told once, for the first index that then
// leads to a block. A hash table whose size is not a power of two takes a
// name's slot under the mask size - 1.
//
// locate_archive is the opening up to the table reads, for the fuzz
// mutator, which rewrites the tables where they lie; find_archive goes on
// from it.
#include "tools/format/format.h"

#include <cassert>
#include <cstring>

namespace mpqf {

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether `bytes` bytes from `pos` lie inside the stream; a table that
// ends exactly at its end does.
bool fits(uint64_t length, uint64_t pos, uint64_t bytes) {
    return pos <= length && length - pos >= bytes;
}

// The extended reading's search; leaves the 32 header bytes in `f.header`.
bool search_header(const ReadAt &read, uint64_t len, Found &f) {
    uint8_t head[8] = {};
    f.map_block = read(0, head, 8) == 8 && memcmp(head, "HM3W", 4) == 0 && le32(head + 4) == 0;
    uint64_t pos = 0;
    while (pos < SEARCH_LIMIT && pos <= len && len - pos >= HEADER_BASE_SIZE) {
        uint8_t h[HEADER_BASE_SIZE];
        if (read(pos, h, sizeof h) != sizeof h) return false;
        if (f.user_data < 0 && !f.map_block && memcmp(h, "MPQ\x1B", 4) == 0) {
            const uint32_t data_size = le32(h + 4), offset = le32(h + 8), own = le32(h + 12);
            if (own <= data_size && data_size <= offset && len - pos - HEADER_BASE_SIZE >= offset) {
                f.user_data = int64_t(pos);
                pos += offset;
                continue;
            }
        }
        if (memcmp(h, "MPQ\x1A", 4) == 0 && le32(h + 4) >= HEADER_BASE_SIZE) {
            memcpy(&f.header, h, sizeof h);
            f.base = pos;
            return true;
        }
        pos += SEARCH_STEP;
    }
    return false;
}

FindResult refuse(Found &f, FindResult r, const char *why) {
    f.why = why;
    return r;
}

// One table of `count` entries, read whole or not at all.
template <typename T>
bool read_table(const ReadAt &read, uint64_t pos, uint32_t count, std::vector<T> &out) {
    out.resize(count);
    const uint64_t bytes = uint64_t(count) * sizeof(T);
    return count == 0 || read(pos, out.data(), bytes) == bytes;
}

} // namespace

ReadAt read_memory(const uint8_t *data, uint64_t len) {
    return [data, len](uint64_t pos, void *dst, uint64_t want) -> uint64_t {
        if (pos >= len) return 0;
        const uint64_t n = want < len - pos ? want : len - pos;
        memcpy(dst, data + pos, n);
        return n;
    };
}

uint64_t found_pos(const Found &f, uint64_t stored) {
    const uint64_t pos = f.base + stored;
    return f.positions_wrap ? uint32_t(pos) : pos;
}

uint64_t block_pos(const Found &f, uint32_t index) {
    assert(index < f.blocks.size());
    const uint64_t hi = f.pos_hi.empty() ? 0 : f.pos_hi[index];
    return found_pos(f, hi << 32 | f.blocks[index].file_pos);
}

FindResult locate_archive(const ReadAt &read, uint64_t length, Reading reading, Found &f) {
    f = Found{};
    const bool extended = reading == Reading::Extended;
    Header &h = f.header;
    if (extended) {
        if (!search_header(read, length, f))
            return refuse(f, FindResult::NoArchive,
                          "no MPQ header at the start of the file or at a 512-byte boundary of "
                          "its first 128 MiB");
        h.sector_shift &= 0xFF;
    } else {
        if (read(0, &h, HEADER_BASE_SIZE) != HEADER_BASE_SIZE || memcmp(h.magic, "MPQ\x1A", 4))
            return refuse(f, FindResult::NoArchive, "no MPQ header at the start of the file");
    }
    f.header_found = true;
    if (h.sector_shift >= SECTOR_SHIFT_LIMIT)
        return refuse(f, FindResult::NoArchive, "the sector shift is too large");
    f.sector_size = 512u << h.sector_shift;

    f.extension = h.format_version != 0 && !f.map_block &&
                  !(extended && h.header_size < HEADER_HI_TABLE_SIZE);
    if (f.extension && read(f.base + HEADER_BASE_SIZE, reinterpret_cast<uint8_t *>(&h) + 32,
                            HEADER_EXT_SIZE) != HEADER_EXT_SIZE) {
        f.extension = false;
        memset(reinterpret_cast<uint8_t *>(&h) + 32, 0, HEADER_EXT_SIZE);
        return refuse(f, FindResult::NoArchive, "the header's extension lies past the end");
    }
    f.positions_wrap = !f.extension;
    f.hash_pos = found_pos(f, uint64_t(h.hash_table_pos_hi) << 32 | h.hash_table_pos);
    f.block_pos = found_pos(f, uint64_t(h.block_table_pos_hi) << 32 | h.block_table_pos);
    f.hi_pos = f.extension && h.header_size >= HEADER_HI_TABLE_SIZE && h.hi_block_table_pos
                   ? found_pos(f, h.hi_block_table_pos)
                   : 0;
    uint32_t hash_count = h.hash_table_count, block_count = h.block_table_count;
    if (extended && (hash_count & PROTECTION_BITS)) {
        f.tricks.push_back({"hash table size", hash_count, hash_count & ~PROTECTION_BITS});
        hash_count &= ~PROTECTION_BITS;
    }
    if (extended && (block_count & PROTECTION_BITS)) {
        f.tricks.push_back({"block table size", block_count, block_count & ~PROTECTION_BITS});
        block_count &= ~PROTECTION_BITS;
    }
    if (extended && !fits(length, f.block_pos, 16ull * block_count) && f.block_pos <= length) {
        const uint32_t held = uint32_t((length - f.block_pos) / 16);
        f.tricks.push_back({"block table cut short, size", block_count, held});
        block_count = held;
    }
    if (extended && !fits(length, f.hash_pos, 16ull * hash_count) && f.hash_pos <= length) {
        const uint32_t held = uint32_t((length - f.hash_pos) / 16);
        f.tricks.push_back({"hash table cut short, size", hash_count, held});
        hash_count = held;
        f.probe_rule = ProbeRule::PastEmpty;
    }
    f.hash_count = hash_count;
    f.block_count = block_count;
    if (!fits(length, f.block_pos, 16ull * block_count) ||
        !fits(length, f.hash_pos, 16ull * hash_count))
        return refuse(f, FindResult::Truncated, "the tables lie past the end of the file");
    if (f.hi_pos && !fits(length, f.hi_pos, 2ull * block_count))
        return refuse(f, FindResult::Truncated,
                      "the high words of the block positions lie past the end of the file");
    if (hash_count >= TABLE_ENTRY_LIMIT || block_count >= TABLE_ENTRY_LIMIT)
        return refuse(f, FindResult::NoArchive, "the tables are too large to read");
    return FindResult::Found;
}

FindResult find_archive(const ReadAt &read, uint64_t length, Reading reading, Found &f) {
    const FindResult located = locate_archive(read, length, reading, f);
    if (located != FindResult::Found) return located;
    const uint32_t hash_count = f.hash_count, block_count = f.block_count;
    const bool extended = reading == Reading::Extended;
    if (!read_table(read, f.hash_pos, hash_count, f.hash) ||
        !read_table(read, f.block_pos, block_count, f.blocks) ||
        (f.hi_pos && !read_table(read, f.hi_pos, block_count, f.pos_hi))) {
        f.hash.clear();
        f.blocks.clear();
        f.pos_hi.clear();
        return refuse(f, FindResult::Truncated, "the tables cannot be read whole");
    }
    decrypt(reinterpret_cast<uint8_t *>(f.hash.data()), 16 * size_t(hash_count),
            hash_string("(hash table)", HASH_KEY));
    decrypt(reinterpret_cast<uint8_t *>(f.blocks.data()), 16 * size_t(block_count),
            hash_string("(block table)", HASH_KEY));
    if (extended) {
        uint32_t junk = 0; // the first index whose junk hid a block
        for (HashEntry &e : f.hash) {
            if (e.block_index >= H_DELETED || !(e.block_index & PROTECTION_BITS)) continue;
            const uint32_t index = e.block_index & ~PROTECTION_BITS;
            if (!junk && index < block_count) junk = e.block_index;
            e.block_index = index;
        }
        if (junk) f.tricks.push_back({"block index", junk, junk & ~PROTECTION_BITS});
        if (f.probe_rule == ProbeRule::Plain && (hash_count & (hash_count - 1)) != 0)
            f.probe_rule = ProbeRule::Masked;
    }
    return FindResult::Found;
}

uint32_t unit_count(uint32_t file_size, uint32_t sector_size) {
    assert(sector_size != 0);
    return uint32_t((uint64_t(file_size) + sector_size - 1) / sector_size);
}

bool read_units(const ReadAt &read, uint64_t pos, const BlockEntry &b, uint32_t sector_size,
                uint32_t key, std::vector<Unit> &units) {
    units.clear();
    if (b.flags & F_SINGLE_UNIT) {
        units.push_back({pos, b.stored_size, b.file_size});
        return true;
    }
    const uint32_t n = unit_count(b.file_size, sector_size);
    std::vector<uint8_t> table(4 * (size_t(n) + 1));
    if (read(pos, table.data(), table.size()) != table.size()) return false;
    if (b.flags & F_ENCRYPTED) decrypt(table.data(), table.size(), key - 1);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t from = le32(&table[4 * size_t(i)]), to = le32(&table[4 * size_t(i) + 4]);
        if (to < from || to > b.stored_size) return false;
        const uint32_t left = b.file_size - i * sector_size;
        units.push_back({pos + from, to - from, left < sector_size ? left : sector_size});
    }
    return true;
}

} // namespace mpqf
