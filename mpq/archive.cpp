// Registering the archive type, opening an MPQ archive and its lifetime.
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
// are probed under the mask 0x3FF) and of the block indexes in hash
// entries, or claim more hash or block entries than the file holds: those
// bits are dropped and the entries present kept, each trick told in a
// developer message (a junk block index only where dropping the bits makes
// it lead to a block). A cut hash table's names are found across empty
// entries, and a hash table of a size that is not a power of two takes a
// name's slot under the mask size - 1 (lookup.cpp).
//
// An archive counts references: one for the host's handle and one per open
// file stream. The last release closes the host stream and frees it all.
#include "mpq/archive.h"

#include "mpq/listfile.h"
#include "mpq/lookup.h"
#include "mpq/report.h"
#include "mpq/unpack.h"
#include "mpq/stream.h"

#include "plugin/plugin.h"
#include "plugin/text.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

// A table of this many entries or more would not fit one read (its byte
// count is a 32-bit signed number).
static const uint32_t MPQ_TABLE_ENTRY_LIMIT = 1u << 27;
// Shifts from here on give a sector size that does not fit 32 bits.
static const uint16_t MPQ_SECTOR_SHIFT_LIMIT = 23;

intptr_t Plug_Init(intptr_t *args) {
    (void)args;
    if (!crypt_table_initialized) build_crypt_table();
    pPlug_ExportNative((intptr_t) "UnsafeClose", 0);
    if ((int32_t)pPlug_ExportNative((intptr_t) "FS_RegisterArchiveType_mpq",
                                    (intptr_t)MPQ_OpenArchive) &&
        (int32_t)pPlug_ExportNative((intptr_t) "FS_RegisterArchiveType_MPQ",
                                    (intptr_t)MPQ_OpenArchive))
        return 1;
    mpq_report_no_archive_support();
    return 0;
}

// The low 32 bits of the host's answer tell whether it accepted.
static_assert(sizeof(intptr_t) == 8);

static void free_tables(MPQArchive *a) {
    free(a->block_table);
    free(a->hash_table);
    free(a->listfile);
    free(a->known_keys);
    free(a->scratch);
    free(a->block_pos_hi);
    mpq_free_hash_index(a->hash_index);
    free(a->list_entries);
    free(a->stage.buf);
    mpq_unmap_room(a->kept_room, a->kept_room_len);
}

static uint64_t archive_pos(const MPQArchive *a, uint64_t stored);

uint64_t mpq_block_pos(const MPQArchive *a, uint32_t index) {
    assert(index < a->block_count);
    uint64_t hi = a->block_pos_hi ? a->block_pos_hi[index] : 0;
    return archive_pos(a, hi << 32 | a->block_table[index].file_pos);
}

uint64_t mpq_read_upto(VFSStream *s, void *dst, uint64_t len) {
    uint8_t *out = (uint8_t *)dst;
    uint64_t done = 0;
    while (done < len) {
        uint64_t rest = len - done;
        int32_t ask = rest > (1u << 30) ? (int32_t)(1u << 30) : (int32_t)rest;
        int32_t got = s->readbytes(s, out + done, ask);
        if (got <= 0) break;
        if (got > ask) got = ask; // never trust a host with more than was asked
        done += (uint32_t)got;
    }
    return done;
}

void mpq_release(MPQArchive *a) {
    if (--a->refcount != 0) return;
    a->stream->close(a->stream);
    free_tables(a);
    free(a);
}

// Whether `bytes` bytes from `pos` lie inside the stream; a table that
// ends exactly at its end does.
static int fits(const MPQArchive *a, uint64_t pos, uint64_t bytes) {
    return pos <= a->file_length && a->file_length - pos >= bytes;
}

// Reads one table of `count` entries of `entry_size` bytes, as it is
// stored. A table is read whole or not at all: a short read refuses the
// archive, told as a truncation, rather than leaving undefined entries.
static int read_table(MPQArchive *a, uint64_t pos, uint32_t count, size_t entry_size, void **out) {
    *out = nullptr;
    if (count == 0) return 1;
    size_t bytes = (size_t)count * entry_size;
    void *table = malloc(bytes);
    if (!table) {
        mpq_out_of_memory();
        return 0;
    }
    a->stream->seek(a->stream, pos);
    if (mpq_read_upto(a->stream, table, bytes) != bytes) {
        mpq_report_truncated(a->name);
        free(table);
        return 0;
    }
    *out = table;
    return 1;
}

// ---------------------------------------------------------------- extended reading

static uint32_t le32_at(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The header search stops here, as the common tools' does.
static const uint64_t MPQ_SEARCH_LIMIT = 128u << 20;
static const uint32_t MPQ_SEARCH_STEP = 512;
// Bits 28 to 31 of a table count or of a block index, which protected
// archives fill with junk that readers ignore.
static const uint32_t MPQ_PROTECTION_BITS = 0xF0000000u;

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
// Leaves the 32 header bytes in `header` and the stream just behind them.
static int find_header(VFSStream *s, MPQHeader *header, uint64_t *base, int *v1_layout) {
    uint64_t len = s->getlen(s);
    uint8_t head[8] = {0};
    s->seek(s, 0);
    int warcraft_map =
        mpq_read_upto(s, head, 8) == 8 && memcmp(head, "HM3W", 4) == 0 && le32_at(head + 4) == 0;
    int user_data = 0;
    uint64_t pos = 0;
    while (pos < MPQ_SEARCH_LIMIT && pos <= len && len - pos >= MPQ_HEADER_BASE_SIZE) {
        s->seek(s, pos);
        if (mpq_read_upto(s, header, MPQ_HEADER_BASE_SIZE) != MPQ_HEADER_BASE_SIZE) return 0;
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
            return 1;
        }
        pos += MPQ_SEARCH_STEP;
    }
    return 0;
}

// Block indexes with junk in bits 28 to 31 point at the block of the low
// bits. Only an index that then lies inside the block table is told: one
// past it leads nowhere either way (hash slots full of garbage are common).
static void clear_index_junk(MPQArchive *a) {
    uint32_t junk = 0;
    for (uint32_t i = 0; i < a->hash_count; i++) {
        MPQHashEntry *e = &a->hash_table[i];
        if (e->block_index >= HASH_ENTRY_DELETED || !(e->block_index & MPQ_PROTECTION_BITS))
            continue;
        const uint32_t index = e->block_index & ~MPQ_PROTECTION_BITS;
        if (!junk && index < a->block_count) junk = e->block_index;
        e->block_index = index;
    }
    if (junk) mpq_report_protected(a, "block index", junk, junk & ~MPQ_PROTECTION_BITS);
}

// ---------------------------------------------------------------- opening

// A position stored in the header or the block table, counted from the
// archive header. In the 32-bit layout the sum wraps at 4 GiB, so a table
// may lie before the header.
static uint64_t archive_pos(const MPQArchive *a, uint64_t stored) {
    uint64_t pos = a->base + stored;
    return a->positions_wrap ? (uint32_t)pos : pos;
}

ArchiveFuncs *MPQ_OpenArchive(VFSStream *stream, const char *desc, const char *prefix) {
    stream->seek(stream, 0);
    if (prefix && *prefix) return nullptr;
    int extended = pCvar_GetFloat((intptr_t) "mpq_extended") != 0.0f;

    // A header that cannot be read is no archive of this kind: nothing is told.
    MPQHeader header;
    memset(&header, 0, sizeof header);
    uint64_t base = 0;
    int v1_layout = 0;
    if (extended) {
        if (!find_header(stream, &header, &base, &v1_layout)) return nullptr;
        header.sector_shift &= 0xFF; // the high byte is not part of the shift
    } else {
        if (mpq_read_upto(stream, &header, MPQ_HEADER_BASE_SIZE) != MPQ_HEADER_BASE_SIZE)
            return nullptr;
        if (memcmp(header.magic, "MPQ\x1A", 4) != 0) return nullptr;
    }
    if (header.sector_shift >= MPQ_SECTOR_SHIFT_LIMIT) return nullptr;

    MPQArchive *a = (MPQArchive *)calloc(1, sizeof(MPQArchive));
    if (!a) {
        mpq_out_of_memory();
        return nullptr;
    }
    Vex_strlcpy(a->name, desc, sizeof a->name);
    a->stream = stream;
    a->sector_size = 512u << header.sector_shift;
    a->reading = extended ? MPQ_READING_EXTENDED : MPQ_READING_PLAIN;
    a->base = base;
    if (base) mpq_report_archive_base(desc, base);

    // The extension follows the header directly, without a seek. In the
    // extended reading a header too short for it has none.
    int has_extension = header.format_version != 0 && !v1_layout &&
                        !(extended && header.header_size < MPQ_HEADER_HI_TABLE_SIZE);
    if (has_extension && mpq_read_upto(stream, (uint8_t *)&header + MPQ_HEADER_BASE_SIZE,
                                       MPQ_HEADER_EXT_SIZE) != MPQ_HEADER_EXT_SIZE) {
        free(a);
        return nullptr;
    }
    memcpy(&a->header, &header, sizeof header);
    a->positions_wrap = !has_extension;

    uint64_t hash_pos =
        archive_pos(a, ((uint64_t)header.hash_table_pos_hi << 32) | header.hash_table_pos);
    uint64_t block_pos =
        archive_pos(a, ((uint64_t)header.block_table_pos_hi << 32) | header.block_table_pos);
    // The high-word table's position is part of a header of 44 bytes or
    // more; in a shorter one, whatever its format, those bytes are other data.
    uint64_t hi_pos =
        has_extension && header.header_size >= MPQ_HEADER_HI_TABLE_SIZE && header.hi_block_table_pos
            ? archive_pos(a, header.hi_block_table_pos)
            : 0;
    uint32_t hash_count = header.hash_table_count, block_count = header.block_table_count;
    a->file_length = stream->getlen(stream);
    if (extended && (hash_count & MPQ_PROTECTION_BITS)) {
        mpq_report_protected(a, "hash table size", hash_count, hash_count & ~MPQ_PROTECTION_BITS);
        hash_count &= ~MPQ_PROTECTION_BITS;
    }
    if (extended && (block_count & MPQ_PROTECTION_BITS)) {
        mpq_report_protected(a, "block table size", block_count,
                             block_count & ~MPQ_PROTECTION_BITS);
        block_count &= ~MPQ_PROTECTION_BITS;
    }
    // A block table cut by the end of the stream keeps the entries it holds.
    if (extended && !fits(a, block_pos, 16ull * block_count) && block_pos <= a->file_length) {
        uint32_t held = (uint32_t)((a->file_length - block_pos) / 16);
        mpq_report_protected(a, "block table cut short, size", block_count, held);
        block_count = held;
    }
    // So does a hash table, whose names are then found across empty entries.
    if (extended && !fits(a, hash_pos, 16ull * hash_count) && hash_pos <= a->file_length) {
        uint32_t held = (uint32_t)((a->file_length - hash_pos) / 16);
        mpq_report_protected(a, "hash table cut short, size", hash_count, held);
        hash_count = held;
        a->probe_rule = MPQ_PROBE_PAST_EMPTY;
    }
    if (!fits(a, block_pos, 16ull * block_count) || !fits(a, hash_pos, 16ull * hash_count) ||
        (hi_pos && !fits(a, hi_pos, 2ull * block_count))) {
        mpq_report_truncated(desc);
        free(a);
        return nullptr;
    }
    // Only a stream long enough for such a table gets this far.
    if (hash_count >= MPQ_TABLE_ENTRY_LIMIT || block_count >= MPQ_TABLE_ENTRY_LIMIT) {
        free(a);
        return nullptr;
    }

    void *hash_table, *block_table = nullptr, *pos_hi = nullptr;
    if (!read_table(a, hash_pos, hash_count, 16, &hash_table) ||
        !read_table(a, block_pos, block_count, 16, &block_table) ||
        (hi_pos && !read_table(a, hi_pos, block_count, 2, &pos_hi))) {
        free(hash_table);
        free(block_table);
        free(a);
        return nullptr;
    }
    // The two tables are encrypted under keys of their own, so they are
    // decrypted side by side; the high words of block positions are plain.
    mpq_decrypt_two(hash_table, 16ull * hash_count, mpq_hash_cstring("(hash table)", HASH_KEY),
                    block_table, 16ull * block_count, mpq_hash_cstring("(block table)", HASH_KEY));
    a->hash_table = (MPQHashEntry *)hash_table;
    a->hash_count = hash_count;
    a->block_table = (MPQBlockEntry *)block_table;
    a->block_count = block_count;
    a->block_pos_hi = (uint16_t *)pos_hi;
    if (extended) clear_index_junk(a);
    mpq_prepare_lookup(a);

    // The list-file load opens and closes a stream on the archive, which
    // takes and gives back a reference.
    a->refcount = 1;
    mpq_load_listfile(a);

    a->funcs.version = 2;
    a->funcs.ClosePath = MPQ_ClosePath;
    a->funcs.BuildHash = MPQ_BuildHash;
    a->funcs.FindFile = MPQ_FindFile;
    a->funcs.ReadFile = MPQ_ReadFile;
    a->funcs.EnumerateFiles = MPQ_EnumerateFiles;
    a->funcs.GeneratePureCRC = MPQ_GeneratePureCRC;
    a->funcs.OpenVFS = MPQ_OpenVFS;
    a->funcs.PollChanges = MPQ_PollChanges;
    return &a->funcs;
}

void MPQ_ClosePath(ArchiveFuncs *archive) {
    mpq_release((MPQArchive *)archive);
}

int32_t MPQ_GeneratePureCRC(ArchiveFuncs *archive, int32_t seed, int32_t mode) {
    (void)archive;
    (void)seed;
    (void)mode;
    return 0;
}

int32_t MPQ_PollChanges(ArchiveFuncs *archive) {
    (void)archive;
    return 0;
}
