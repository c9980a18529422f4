// SPDX-License-Identifier: Zlib
// Opening an MPQ archive and its lifetime.
//
// Where the archive lies in its stream and what its tables hold is found
// by placement.cpp, over reads of the host stream; opening then makes the
// archive record, tells developers what the reading made of the archive
// (where it starts, the tricks of protected tables), prepares the lookup
// and loads the list file.
//
// An archive counts references: one for the host's handle and one per open
// file stream. The last release closes the host stream and frees it all.
#include "mpq/archive.h"

#include "mpq/host_io.h"
#include "mpq/listfile.h"
#include "mpq/lookup.h"
#include "mpq/memory.h"
#include "mpq/placement.h"
#include "mpq/report.h"
#include "mpq/stream.h"
#include "mpq/unpack.h"

#include "plugin/plugin.h"
#include "plugin/text.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

static void free_tables(MPQArchive *a) {
    free(a->tables.block_table);
    free(a->tables.hash_table);
    free(a->list.text);
    free(a->keys.known);
    free(a->tables.block_pos_hi);
    mpq_free_hash_index(a->tables.hash_index);
    free(a->list.entries);
    mpq_free_buffers(a);
}

uint64_t mpq_block_pos(const MPQArchive *a, uint32_t index) {
    assert(index < a->tables.block_count);
    uint64_t hi = a->tables.block_pos_hi ? a->tables.block_pos_hi[index] : 0;
    return mpq_stream_pos(a->base, a->positions_wrap,
                          hi << 32 | a->tables.block_table[index].file_pos);
}

void mpq_release(MPQArchive *a) {
    assert(a->refcount > 0);
    if (--a->refcount != 0) return;
    a->stream->close(a->stream);
    free_tables(a);
    free(a);
}

// Tells developers what the reading made of the archive named `desc`:
// where it starts, when not at the stream's start, and each table trick.
static void tell_found(const char *desc, const MPQFound *f) {
    if (f->base) mpq_report_archive_base(desc, f->base);
    for (uint32_t i = 0; i < f->trick_count; i++)
        mpq_report_protected(desc, f->tricks[i].field, f->tricks[i].stored, f->tricks[i].used);
}

// The opening reads the host stream through these.
static uint64_t stream_read_on(void *stream, void *dst, uint64_t len) {
    return mpq_read_upto((VFSStream *)stream, dst, len);
}
static uint64_t stream_length(void *stream) {
    VFSStream *s = (VFSStream *)stream;
    return s->getlen(s);
}

// What the host calls on an archive; the slots without an operation stay null.
static const ArchiveFuncs ARCHIVE_OPERATIONS = {
    2,
    MPQ_ClosePath,
    nullptr,
    MPQ_BuildHash,
    MPQ_FindFile,
    MPQ_ReadFile,
    MPQ_EnumerateFiles,
    MPQ_GeneratePureCRC,
    MPQ_OpenVFS,
    MPQ_PollChanges,
    nullptr,
    nullptr,
    nullptr,
};

ArchiveFuncs *MPQ_OpenArchive(VFSStream *stream, const char *desc, const char *prefix) {
    stream->seek(stream, 0);
    if (prefix && *prefix) return nullptr;
    MPQReading reading = pCvar_GetFloat((intptr_t) "mpq_extended") != 0.0f ? MPQ_READING_EXTENDED
                                                                           : MPQ_READING_PLAIN;
    // MiB; 0, unset or below 0: no limit.
    float limit_mib = pCvar_GetFloat((intptr_t) "mpq_unit_limit");
    uint64_t unit_limit =
        limit_mib > 0.0f ? (limit_mib < 4096.0f ? (uint64_t)(limit_mib * 1048576.0f) : 1ull << 32)
                         : 0;
    // The stream is at its start.
    const MPQReader reader = {stream, mpq_read_at, stream_read_on, stream_length};
    MPQFound found;
    MPQResult r = mpq_find_archive(&reader, reading, &found);
    tell_found(desc, &found);
    // What is no archive of this kind is refused with nothing told, but
    // for developers when the plain reading saw the extended one's kind; a
    // host read that fails while the header is looked for is told
    // developers.
    if (r == MPQ_TRUNCATED) mpq_report_truncated(desc);
    if (r == MPQ_SHORT_READ) mpq_report_header_read_failed(desc);
    if (found.plain_refusal == MPQ_PLAIN_BEHIND_OTHER_DATA) mpq_report_behind_other_data(desc);
    if (found.plain_refusal == MPQ_PLAIN_PROTECTED_TABLES) mpq_report_protected_tables(desc);
    if (r == MPQ_NO_MEMORY) mpq_report_no_memory(desc);
    if (r != MPQ_OK) return nullptr;

    MPQArchive *a = (MPQArchive *)calloc(1, sizeof(MPQArchive));
    if (!a) {
        mpq_free_found(&found);
        mpq_out_of_memory();
        return nullptr;
    }
    a->funcs = ARCHIVE_OPERATIONS;
    Vex_strlcpy(a->name, desc, sizeof a->name);
    a->stream = stream;
    a->file_length = found.stream_length;
    a->sector_size = found.sector_size;
    a->reading = reading;
    a->unit_limit = unit_limit;
    a->base = found.base;
    a->positions_wrap = found.positions_wrap;
    memcpy(&a->header, &found.header, sizeof found.header);
    // The tables are the archive's from here on.
    a->tables.hash_table = found.hash_table;
    a->tables.hash_count = found.hash_count;
    a->tables.probe_rule = found.probe_rule;
    a->tables.block_table = found.block_table;
    a->tables.block_count = found.block_count;
    a->tables.block_pos_hi = found.block_pos_hi;
    assert(a->sector_size >= 512 &&
           (a->tables.hash_table != nullptr) == (a->tables.hash_count != 0));
    // The list-file load opens and closes a stream on the archive, which
    // takes and gives back a reference.
    a->refcount = 1;
    int loaded = mpq_prepare_lookup(a) && mpq_load_listfile(a);
    assert(a->refcount == 1 && a->mem.streams == 0);
    if (!loaded) {
        // The archive asks for more memory than there is: it is refused, and
        // the host keeps its stream.
        mpq_report_no_memory(desc);
        free_tables(a);
        free(a);
        return nullptr;
    }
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
