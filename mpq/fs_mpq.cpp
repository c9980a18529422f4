// Registering the archive type, opening an MPQ archive and its lifetime.
//
// An archive starts with its header at stream position 0: the magic
// "MPQ\x1A", the sector shift (sector size = 512 << shift), and the
// position and entry count of two tables of 16-byte entries, the hash table
// and the block table, each encrypted with the key of its own name ("(hash
// table)", "(block table)"). Format versions other than 0 add a 16-byte
// extension after the 32-byte header whose words at 40 and 42 carry bits 32
// to 47 of the two table positions, and whose first 8 bytes, in a header
// of 44 bytes or more, locate the table of bits 32 to 47 of every block's
// position (see fs_mpq.h).
//
// An archive counts references: one for the host's handle and one per open
// file stream. The last release closes the host stream and frees it all.
#include "mpq/fs_mpq.h"

#include "plugin/plugin.h"
#include "plugin/vexvm_api.h"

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
    Con_Printf("mpq: Engine doesn't support filesystem plugins\n");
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
}

uint64_t mpq_block_pos(const MPQArchive *a, uint32_t index) {
    assert(index < a->block_count);
    uint64_t hi = a->block_pos_hi ? a->block_pos_hi[index] : 0;
    return hi << 32 | a->block_table[index].file_pos;
}

void mpq_out_of_memory(void) {
    pSys_Error((intptr_t) "out of memory");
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

static void report_truncated(const char *desc) {
    Con_Printf("\"%s\" appears truncated\n", desc);
}

// Reads one table of `count` entries of `entry_size` bytes and decrypts it
// with the key of `key_name` (none: stored plain). A table is read whole or
// not at all: a short read refuses the archive, told as a truncation,
// rather than leaving undefined entries.
static int read_table(MPQArchive *a, uint64_t pos, uint32_t count, size_t entry_size,
                      const char *key_name, void **out) {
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
        report_truncated(a->name);
        free(table);
        return 0;
    }
    if (key_name) mpq_decrypt(table, bytes, mpq_hash_cstring(key_name, HASH_KEY));
    *out = table;
    return 1;
}

ArchiveFuncs *MPQ_OpenArchive(VFSStream *stream, const char *desc, const char *prefix) {
    stream->seek(stream, 0);
    if (prefix && *prefix) return nullptr;

    // A header that cannot be read is no archive of this kind: nothing is told.
    MPQHeader header;
    memset(&header, 0, sizeof header);
    if (mpq_read_upto(stream, &header, MPQ_HEADER_BASE_SIZE) != MPQ_HEADER_BASE_SIZE)
        return nullptr;
    if (memcmp(header.magic, "MPQ\x1A", 4) != 0) return nullptr;
    if (header.sector_shift >= MPQ_SECTOR_SHIFT_LIMIT) return nullptr;

    MPQArchive *a = (MPQArchive *)calloc(1, sizeof(MPQArchive));
    if (!a) {
        mpq_out_of_memory();
        return nullptr;
    }
    Vex_strlcpy(a->name, desc, sizeof a->name);
    a->stream = stream;
    a->sector_size = 512u << header.sector_shift;

    // The extension follows the header directly, without a seek.
    if (header.format_version != 0 &&
        mpq_read_upto(stream, (uint8_t *)&header + MPQ_HEADER_BASE_SIZE, MPQ_HEADER_EXT_SIZE) !=
            MPQ_HEADER_EXT_SIZE) {
        free(a);
        return nullptr;
    }
    memcpy(&a->header, &header, sizeof header);

    uint64_t hash_pos = ((uint64_t)header.hash_table_pos_hi << 32) | header.hash_table_pos;
    uint64_t block_pos = ((uint64_t)header.block_table_pos_hi << 32) | header.block_table_pos;
    // The high-word table's position is part of a header of 44 bytes or
    // more; in a shorter one, whatever its format, those bytes are other data.
    uint64_t hi_pos =
        header.header_size >= MPQ_HEADER_HI_TABLE_SIZE ? header.hi_block_table_pos : 0;
    a->file_length = stream->getlen(stream);
    if (!fits(a, block_pos, 16ull * header.block_table_count) ||
        !fits(a, hash_pos, 16ull * header.hash_table_count) ||
        (hi_pos && !fits(a, hi_pos, 2ull * header.block_table_count))) {
        report_truncated(desc);
        free(a);
        return nullptr;
    }
    // Only a stream long enough for such a table gets this far.
    if (header.hash_table_count >= MPQ_TABLE_ENTRY_LIMIT ||
        header.block_table_count >= MPQ_TABLE_ENTRY_LIMIT) {
        free(a);
        return nullptr;
    }

    void *hash_table, *block_table = nullptr, *pos_hi = nullptr;
    if (!read_table(a, hash_pos, header.hash_table_count, 16, "(hash table)", &hash_table) ||
        !read_table(a, block_pos, header.block_table_count, 16, "(block table)", &block_table) ||
        (hi_pos && !read_table(a, hi_pos, header.block_table_count, 2, nullptr, &pos_hi))) {
        free(hash_table);
        free(block_table);
        free(a);
        return nullptr;
    }
    a->hash_table = (MPQHashEntry *)hash_table;
    a->hash_count = header.hash_table_count;
    a->block_table = (MPQBlockEntry *)block_table;
    a->block_count = header.block_table_count;
    a->block_pos_hi = (uint16_t *)pos_hi;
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
