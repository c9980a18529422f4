// SPDX-License-Identifier: Zlib
// Where an archive lies in its stream, and its tables.
//
// An archive starts with its header at stream position 0 (the extended
// reading also finds it behind other data, see find_header): the magic
// "MPQ\x1A", the sector shift (sector size = 512 << shift), and the
// position and entry count of two tables of 16-byte entries, the hash table
// and the block table, each encrypted with the key of its own name ("(hash
// table)", "(block table)"). Format versions other than 0 add a 16-byte
// extension after the 32-byte header whose words at 40 and 42 carry bits 32
// to 47 of the two table positions, and whose first 8 bytes, in a header
// of 44 bytes or more, locate the table of bits 32 to 47 of every block's
// position (see format.h).
//
// In the extended reading, positions count from the archive header, and
// in format version 0 they wrap at 4 GiB. The header's size field decides
// what it holds there: one shorter than 44 bytes has no extension, whatever
// its version says, so it is read in the 32-byte layout (its positions
// wrap too). Protected archives put junk in bits 28 to 31 of the table
// counts (a hash table "of 0x10000400 entries" holds 0x400, and its names
// are probed under the mask 0x3FF), in the high byte of the sector shift,
// and in bits 28 to 31 of the block indexes in hash entries, or claim more
// hash or block entries than the file holds: those bits are dropped and the
// entries present kept, each trick noted for a developer message (a junk
// block index only where dropping the bits makes it lead to a block). A cut
// hash table's names are found across empty entries, and a hash table of a
// size that is not a power of two takes a name's slot under the mask size
// - 1 (lookup.cpp).
//
// The plain reading refuses such archives; where the bytes it read show
// why (a user-data header "MPQ\x1B" or a map block "HM3W" where the header
// should start, junk in a table count), it says so (MPQFound.plain_refusal)
// for a developer message, without a read more.
#include "mpq/placement.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

// A table of this many entries or more would not fit one read (its byte
// count is a 32-bit signed number).
static const uint32_t MPQ_TABLE_ENTRY_LIMIT = 1u << 27;
// Shifts from here on give a sector size that does not fit 32 bits.
static const uint16_t MPQ_SECTOR_SHIFT_LIMIT = 23;
// The header search stops here, as the common tools' does.
static const uint64_t MPQ_SEARCH_LIMIT = 128u << 20;
static const uint32_t MPQ_SEARCH_STEP = 512;
// Bits 28 to 31 of a table count or of a block index, which protected
// archives fill with junk that readers ignore.
static const uint32_t MPQ_PROTECTION_BITS = 0xF0000000u;

// What one opening reads through; the length is asked once, when first
// needed.
struct Source {
    const MPQReader *reader;
    uint64_t length;
    int length_known;
};

static uint64_t stream_length(Source *s) {
    if (!s->length_known) {
        s->length = s->reader->length(s->reader->ctx);
        s->length_known = 1;
    }
    return s->length;
}

static int read_exactly(Source *s, uint64_t pos, void *dst, uint64_t len) {
    return s->reader->read_at(s->reader->ctx, pos, dst, len) == len;
}

// Reads on from where the stream is.
static int read_on(Source *s, void *dst, uint64_t len) {
    return s->reader->read_on(s->reader->ctx, dst, len) == len;
}

static uint32_t le32_at(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void note_trick(MPQFound *f, const char *field, uint32_t stored, uint32_t used) {
    assert(f->trick_count < MPQ_MAX_TRICKS);
    f->tricks[f->trick_count++] = {field, stored, used};
}

uint64_t mpq_found_pos(const MPQFound *f, uint64_t stored) {
    return mpq_stream_pos(f->base, f->positions_wrap, stored);
}

// Finds the archive header in a stream that may hold other data first (an
// executable, a Warcraft III map's 512-byte "HM3W" block, a user-data
// block). Checked are the positions 0, 512, 1024, ...: at each, a user-data
// header "MPQ\x1B" (size of its data, distance to the archive header, size
// of itself: itself <= data <= distance, the target inside the stream) is
// followed once to the position it names, from where the search goes on in
// 512-byte steps; an "MPQ\x1A" whose header-size field is 32 or more is the
// archive, the first one found even when it is unusable. A map whose
// "HM3W" is followed by a zero word takes no user-data header, and its
// header is read in the 32-byte layout whatever its version says.
// Leaves the 32 header bytes in `header`.
static MPQResult find_header(Source *s, MPQHeader *header, uint64_t *base, int *v1_layout) {
    uint64_t len = stream_length(s);
    uint8_t head[8] = {0};
    int got_head = read_exactly(s, 0, head, 8);
    if (!got_head && len >= 8) return MPQ_SHORT_READ;
    int warcraft_map = got_head && memcmp(head, "HM3W", 4) == 0 && le32_at(head + 4) == 0;
    int user_data = 0;
    uint64_t pos = 0;
    while (pos < MPQ_SEARCH_LIMIT && pos <= len && len - pos >= MPQ_HEADER_BASE_SIZE) {
        // The stream's length says the bytes are there: the host's read failed.
        if (!read_exactly(s, pos, header, MPQ_HEADER_BASE_SIZE)) return MPQ_SHORT_READ;
        const uint8_t *h = (const uint8_t *)header;
        if (!user_data && !warcraft_map && memcmp(h, "MPQ\x1B", 4) == 0) {
            uint32_t data_size = le32_at(h + 4), offset = le32_at(h + 8), own = le32_at(h + 12);
            // The loop's test leaves room for one header from `pos` on.
            if (own <= data_size && data_size <= offset &&
                len - pos - MPQ_HEADER_BASE_SIZE >= offset) {
                user_data = 1;
                pos += offset;
                continue;
            }
        }
        if (memcmp(h, "MPQ\x1A", 4) == 0 && header->header_size >= MPQ_HEADER_BASE_SIZE) {
            *base = pos;
            *v1_layout = warcraft_map;
            return MPQ_OK;
        }
        pos += MPQ_SEARCH_STEP;
    }
    return MPQ_NO_ARCHIVE;
}

// A header read from `pos` on that came back short: the host's read failed
// when the stream's length says the bytes are there, else there is no
// archive. The length is asked only now, so that an opening whose reads
// succeed asks the host what it always did.
static MPQResult short_header(Source *s, uint64_t pos, uint64_t len) {
    uint64_t have = stream_length(s);
    return have >= pos && have - pos >= len ? MPQ_SHORT_READ : MPQ_NO_ARCHIVE;
}

// Block indexes with junk in bits 28 to 31 point at the block of the low
// bits. Only an index that then lies inside the block table is noted: one
// past it leads nowhere either way (hash slots full of garbage are common).
static void clear_index_junk(MPQFound *f) {
    uint32_t junk = 0;
    for (uint32_t i = 0; i < f->hash_count; i++) {
        MPQHashEntry *e = &f->hash_table[i];
        if (e->block_index >= HASH_ENTRY_DELETED || !(e->block_index & MPQ_PROTECTION_BITS))
            continue;
        const uint32_t index = e->block_index & ~MPQ_PROTECTION_BITS;
        if (!junk && index < f->block_count) junk = e->block_index;
        e->block_index = index;
    }
    if (junk) note_trick(f, "block index", junk, junk & ~MPQ_PROTECTION_BITS);
}

// Whether `bytes` bytes from `pos` lie inside the stream; a table that
// ends exactly at its end does.
static int fits(Source *s, uint64_t pos, uint64_t bytes) {
    uint64_t len = stream_length(s);
    return pos <= len && len - pos >= bytes;
}

// Reads one table of `count` entries of `entry_size` bytes, as it is
// stored. A table is read whole or not at all: a short read refuses the
// archive as truncated rather than leaving undefined entries.
static MPQResult read_table(Source *s, uint64_t pos, uint32_t count, size_t entry_size,
                            void **out) {
    *out = nullptr;
    if (count == 0) return MPQ_OK;
    size_t bytes = (size_t)count * entry_size;
    void *table = malloc(bytes);
    if (!table) return MPQ_NO_MEMORY;
    if (!read_exactly(s, pos, table, bytes)) {
        free(table);
        return MPQ_TRUNCATED;
    }
    *out = table;
    return MPQ_OK;
}

// The header, from its search (extended) or from position 0 (plain), and
// its extension; the layout it gives.
static MPQResult read_header(Source *s, MPQReading reading, MPQFound *f) {
    MPQHeader *header = &f->header;
    int v1_layout = 0;
    uint64_t base = 0;
    if (reading == MPQ_READING_EXTENDED) {
        MPQResult r = find_header(s, header, &base, &v1_layout);
        if (r != MPQ_OK) return r;
        header->sector_shift &= 0xFF; // the high byte is not part of the shift
    } else {
        // The stream is at its start.
        if (!read_on(s, header, MPQ_HEADER_BASE_SIZE))
            return short_header(s, 0, MPQ_HEADER_BASE_SIZE);
        if (memcmp(header->magic, "MPQ\x1A", 4) != 0) {
            if (memcmp(header->magic, "MPQ\x1B", 4) == 0 || memcmp(header->magic, "HM3W", 4) == 0)
                f->plain_refusal = MPQ_PLAIN_BEHIND_OTHER_DATA;
            return MPQ_NO_ARCHIVE;
        }
    }
    if (header->sector_shift >= MPQ_SECTOR_SHIFT_LIMIT) return MPQ_NO_ARCHIVE;
    f->base = base;
    f->sector_size = 512u << header->sector_shift;

    // The extension follows the header directly: it is read on, with no
    // seek. In the extended reading a header too short for it has none.
    int has_extension =
        header->format_version != 0 && !v1_layout &&
        !(reading == MPQ_READING_EXTENDED && header->header_size < MPQ_HEADER_HI_TABLE_SIZE);
    if (has_extension && !read_on(s, (uint8_t *)header + MPQ_HEADER_BASE_SIZE, MPQ_HEADER_EXT_SIZE))
        return short_header(s, base + MPQ_HEADER_BASE_SIZE, MPQ_HEADER_EXT_SIZE);
    f->positions_wrap = !has_extension;

    f->hash_pos =
        mpq_found_pos(f, ((uint64_t)header->hash_table_pos_hi << 32) | header->hash_table_pos);
    f->block_pos =
        mpq_found_pos(f, ((uint64_t)header->block_table_pos_hi << 32) | header->block_table_pos);
    // The high-word table's position is part of a header of 44 bytes or
    // more; in a shorter one, whatever its format, those bytes are other data.
    f->hi_pos = has_extension && header->header_size >= MPQ_HEADER_HI_TABLE_SIZE &&
                        header->hi_block_table_pos
                    ? mpq_found_pos(f, header->hi_block_table_pos)
                    : 0;
    return MPQ_OK;
}

// The table sizes the header gives, with the extended reading's tricks.
static MPQResult take_sizes(Source *s, MPQReading reading, MPQFound *f) {
    uint32_t hash_count = f->header.hash_table_count, block_count = f->header.block_table_count;
    if (reading == MPQ_READING_EXTENDED) {
        if (hash_count & MPQ_PROTECTION_BITS) {
            note_trick(f, "hash table size", hash_count, hash_count & ~MPQ_PROTECTION_BITS);
            hash_count &= ~MPQ_PROTECTION_BITS;
        }
        if (block_count & MPQ_PROTECTION_BITS) {
            note_trick(f, "block table size", block_count, block_count & ~MPQ_PROTECTION_BITS);
            block_count &= ~MPQ_PROTECTION_BITS;
        }
        // A block table cut by the end of the stream keeps the entries it holds.
        if (!fits(s, f->block_pos, 16ull * block_count) && f->block_pos <= stream_length(s)) {
            uint32_t held = (uint32_t)((stream_length(s) - f->block_pos) / 16);
            note_trick(f, "block table cut short, size", block_count, held);
            block_count = held;
        }
        // So does a hash table, whose names are then found across empty entries.
        if (!fits(s, f->hash_pos, 16ull * hash_count) && f->hash_pos <= stream_length(s)) {
            uint32_t held = (uint32_t)((stream_length(s) - f->hash_pos) / 16);
            note_trick(f, "hash table cut short, size", hash_count, held);
            hash_count = held;
            f->probe_rule = MPQ_PROBE_PAST_EMPTY;
        }
    }
    // Junk is left in a count by the plain reading alone, and a count of
    // 2^28 or more is refused below, one way or the other.
    if ((hash_count | block_count) & MPQ_PROTECTION_BITS)
        f->plain_refusal = MPQ_PLAIN_PROTECTED_TABLES;
    if (!fits(s, f->block_pos, 16ull * block_count) || !fits(s, f->hash_pos, 16ull * hash_count) ||
        (f->hi_pos && !fits(s, f->hi_pos, 2ull * block_count)))
        return MPQ_TRUNCATED;
    // Only a stream long enough for such a table gets this far.
    if (hash_count >= MPQ_TABLE_ENTRY_LIMIT || block_count >= MPQ_TABLE_ENTRY_LIMIT)
        return MPQ_NO_ARCHIVE;
    assert(f->plain_refusal == MPQ_PLAIN_NO_HINT);
    f->hash_count = hash_count;
    f->block_count = block_count;
    return MPQ_OK;
}

MPQResult mpq_find_archive(const MPQReader *reader, MPQReading reading, MPQFound *f) {
    memset(f, 0, sizeof *f);
    f->probe_rule = MPQ_PROBE_PLAIN;
    Source s = {reader, 0, 0};
    MPQResult r = read_header(&s, reading, f);
    if (r == MPQ_OK) r = take_sizes(&s, reading, f);
    if (r != MPQ_OK) return r;

    void *hash_table, *block_table = nullptr, *pos_hi = nullptr;
    r = read_table(&s, f->hash_pos, f->hash_count, 16, &hash_table);
    if (r == MPQ_OK) r = read_table(&s, f->block_pos, f->block_count, 16, &block_table);
    if (r == MPQ_OK && f->hi_pos) r = read_table(&s, f->hi_pos, f->block_count, 2, &pos_hi);
    f->hash_table = (MPQHashEntry *)hash_table;
    f->block_table = (MPQBlockEntry *)block_table;
    f->block_pos_hi = (uint16_t *)pos_hi;
    if (r != MPQ_OK) {
        mpq_free_found(f);
        return r;
    }
    // The two tables are encrypted under keys of their own, so they are
    // decrypted side by side; the high words of block positions are plain.
    mpq_decrypt_two(hash_table, 16ull * f->hash_count, mpq_hash_cstring("(hash table)", HASH_KEY),
                    block_table, 16ull * f->block_count,
                    mpq_hash_cstring("(block table)", HASH_KEY));
    if (reading == MPQ_READING_EXTENDED) clear_index_junk(f);
    f->stream_length = stream_length(&s);
    return MPQ_OK;
}

void mpq_free_found(MPQFound *f) {
    free(f->hash_table);
    free(f->block_table);
    free(f->block_pos_hi);
    f->hash_table = nullptr;
    f->block_table = nullptr;
    f->block_pos_hi = nullptr;
}
