// SPDX-License-Identifier: Zlib
// File streams inside an archive: admitting a block, making its stream,
// and the stream operations, which serve reads unit by unit (units.cpp).
//
// A read is served unit by unit (sector, single unit, or piece of a stored
// file: a sector of an encrypted one, MPQ_STORED_PIECE of a plain one; see
// stream.h): whole units the read takes go straight
// to the caller, fetched in runs; the last unit a read touches, whole or
// partial, is cached, so a stream keeps exactly one unpacked unit.
// Reads of MPQ_STORED_PIECE bytes or more of an unencrypted stored file go
// straight from the host into the caller's buffer, with no unit at all;
// shorter ones are served from the piece of MPQ_STORED_PIECE bytes (aligned
// within the file, clipped to its end) that they touch, which is cached.
//
// A block must say that it holds a file and have its stored bytes inside
// the archive, and a stored file must be stored at exactly its size, before
// a stream is made on it; a packed file of size 0 with stored bytes must
// unpack to nothing (a sector table of no sector, a unit of nothing). A
// unit that fails ends the read: it returns what it delivered before that
// unit and keeps its position there. The failure is recorded where it is
// found and told once, by the operation the host called: a stream's read,
// ReadFile or OpenVFS.
#include "mpq/stream.h"

#include "mpq/host_io.h"
#include "mpq/memory.h"
#include "mpq/report.h"
#include "mpq/units.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

static MPQFileKind file_kind(uint32_t flags) {
    if (!(flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED))) return KIND_STORED;
    return (flags & BLOCK_SINGLE_UNIT) ? KIND_SINGLE : KIND_SECTORED;
}

// Unencrypted stored files are read directly; everything else by units.
static int reads_by_units(const MPQFile *f) {
    return f->kind != KIND_STORED || (f->flags & BLOCK_ENCRYPTED);
}

// ---------------------------------------------------------------- stream operations

// Moves the stream on by `n` bytes it delivered; it never passes the file's end.
static void advance(MPQFile *f, uint64_t n) {
    f->position += n;
    assert(f->position <= f->file_size);
}

// How many of the `want` bytes from the stream's position may go straight
// to the caller in runs of whole units: all of them for a stream read once,
// otherwise those before the last unit the read touches, which is cached.
static uint64_t run_room(const MPQFile *f, uint64_t want, uint64_t span, uint32_t last) {
    assert(span > 0);
    if (want == 0) return 0; // a read of nothing loads the unit at the position, and takes none
    if (f->read_once) return want;
    uint64_t final_unit = (f->position + want - 1) / span;
    if (final_unit > last) final_unit = last;
    uint64_t final_start = final_unit * span;
    return final_start > f->position ? final_start - f->position : 0;
}

// Reads up to `count` bytes from the stream's position; returns how many
// were delivered. A failure stops the read where it is found, recorded for
// the operation the host called to tell.
// The reads that cannot fail, served at once: a negative count, a read of
// nothing from a stored file (served straight from the archive, it touches
// nothing), and a read inside the cached unit, which only copies. Whether
// it served the read; `*got` is what it delivered.
static inline bool read_at_once(MPQFile *f, void *buffer, int32_t count, int32_t *got) {
    assert(f->position <= f->file_size);
    assert(f->cached_len <= f->unpacked_cap);
    *got = 0;
    if (count < 0) return true;
    uint64_t want = (uint64_t)count;
    if (want > f->file_size - f->position) want = f->file_size - f->position;
    if (want == 0 && f->kind == KIND_STORED) return true;
    uint64_t at = f->position - f->cached_start;
    if (at < f->cached_len && want <= f->cached_len - at) {
        memcpy(buffer, f->unpacked + at, want);
        advance(f, want);
        *got = (int32_t)want;
        return true;
    }
    return false;
}

static int32_t read_stream(MPQFile *f, void *buffer, int32_t count) {
    int32_t got;
    if (read_at_once(f, buffer, count, &got)) return got;
    uint64_t want = (uint64_t)count;
    if (want > f->file_size - f->position) want = f->file_size - f->position;
    uint8_t *out = (uint8_t *)buffer;

    // Reads of a plain stored file of a piece or more go straight to the
    // host; shorter ones are served from the cached piece they touch.
    if (!reads_by_units(f) && (want >= MPQ_STORED_PIECE || f->read_once)) {
        VFSStream *s = f->archive->stream;
        uint64_t got = mpq_read_at(s, f->file_pos + f->position, out, want);
        if (got < want) mpq_fail(f->archive, MPQ_SHORT_READ);
        advance(f, got);
        return (int32_t)got;
    }

    // A file with no unit (an empty sectored file) has nothing to read; one
    // that claims stored bytes all the same has its sector table checked,
    // which must say that there is no sector.
    if (f->unit_count == 0) {
        if (f->stored_size) mpq_ready_units(f);
        return 0;
    }
    uint64_t span = mpq_unit_span(f);
    uint32_t last = f->unit_count - 1;
    uint32_t delivered = 0;
    for (;;) {
        uint64_t s = span ? f->position / span : 0;
        uint32_t k = s > last ? last : (uint32_t)s;
        uint32_t len = mpq_unit_len(f, k);
        uint32_t r = (uint32_t)(f->position - (uint64_t)k * span);
        uint32_t m;
        // Whole sectors and pieces that a read takes before the last unit
        // it touches go straight to the caller, fetched in runs. The last
        // unit a read touches, whole or partial, is loaded into the cache,
        // so that the next read inside it costs no archive access. A single
        // unit is therefore always cached, unpacked once for the stream's
        // life, unless the stream is read once, whole, and caches nothing.
        uint64_t room = len != 0 && r == 0 ? run_room(f, want, span, last) : 0;
        if (room >= len && len != 0 && (int32_t)k != f->cached_sector) {
            int failed;
            m = (uint32_t)mpq_load_run(f, k, out + delivered, room, &failed);
            if (failed) {
                advance(f, m);
                return delivered + m;
            }
        } else {
            if ((int32_t)k != f->cached_sector && !mpq_load_unit_cached(f, k)) return delivered;
            m = len - r;
            if (m > want) m = (uint32_t)want;
            assert((uint64_t)r + m <= f->cached_len);
            memcpy(out + delivered, f->unpacked + r, m);
        }
        advance(f, m);
        delivered += m;
        want -= m;
        if (want == 0 || m == 0) return delivered;
    }
}

int32_t MPQF_readbytes(VFSStream *file, void *buffer, int32_t count) {
    MPQFile *f = (MPQFile *)file;
    assert(f->archive->failure.result == MPQ_OK); // every earlier failure was told
    int32_t got;
    if (read_at_once(f, buffer, count, &got)) return got;
    got = read_stream(f, buffer, count);
    if (f->archive->failure.result != MPQ_OK) mpq_tell_failure(f->archive);
    return got;
}

int32_t MPQF_writebytes(VFSStream *file, const void *buffer, int32_t count) {
    (void)file;
    (void)buffer;
    (void)count;
    return 0;
}

int32_t MPQF_seek(VFSStream *file, uint64_t pos) {
    MPQFile *f = (MPQFile *)file;
    if (pos > f->file_size) return 0;
    f->position = pos;
    return 1;
}

uint64_t MPQF_tell(VFSStream *file) {
    return ((MPQFile *)file)->position;
}

uint64_t MPQF_getlen(VFSStream *file) {
    return ((MPQFile *)file)->file_size;
}

int32_t MPQF_close(VFSStream *file) {
    MPQFile *f = (MPQFile *)file;
    mpq_close_cache(f);
    free(f->sector_table);
    mpq_release(f->archive);
    free(f);
    return 1;
}

void MPQF_flush(VFSStream *file) {
    (void)file;
}

// ---------------------------------------------------------------- archive operations

// What the host calls on a file stream.
static const VFSStream FILE_STREAM_OPERATIONS = {
    MPQF_readbytes, MPQF_writebytes, MPQF_seek, MPQF_tell, MPQF_getlen, MPQF_close, MPQF_flush, 0,
};

// A stream on block `index` of kind `kind`; null when memory is out. The
// file key is settled later, when the first unit needs it.
static MPQFile *make_stream(MPQArchive *a, int32_t index, MPQFileKind kind) {
    const MPQBlockEntry *b = &a->tables.block_table[index];
    MPQFile *f = (MPQFile *)calloc(1, sizeof(MPQFile));
    if (!f) {
        mpq_out_of_memory();
        return nullptr;
    }
    f->cached_sector = -1;
    f->block_index = (uint32_t)index;
    f->file_pos = mpq_block_pos(a, (uint32_t)index);
    f->flags = b->flags;
    f->kind = kind;
    f->file_size = b->file_size;
    f->stored_size = b->stored_size;

    // An encrypted stored file with the single-unit flag is one piece; a
    // plain one is served in pieces of MPQ_STORED_PIECE, whatever its flags
    // and its sector size.
    uint32_t piece = mpq_piece_span(kind, b->flags, a->sector_size);
    uint64_t sectors = ((uint64_t)b->file_size + piece - 1) / piece;
    if (kind == KIND_SINGLE ||
        (kind == KIND_STORED && (b->flags & BLOCK_SINGLE_UNIT) && (b->flags & BLOCK_ENCRYPTED)))
        f->unit_count = 1;
    else
        f->unit_count = (uint32_t)sectors;

    f->archive = a;
    a->refcount++;
    a->mem.streams++;
    // The seven operations; the host's bytes behind them are not written.
    memcpy(&f->vfs, &FILE_STREAM_OPERATIONS, offsetof(VFSStream, host_reserved));
    return f;
}

// Whether block `index` may be read at all: it must say that it holds a
// file, its stored bytes must lie inside the archive, and a stored file
// must be stored at exactly its size (writers store such files at their
// size; any other is a damaged entry). `kind` is the block's.
static int block_readable(const MPQArchive *a, uint32_t index, MPQFileKind kind) {
    const MPQBlockEntry *b = &a->tables.block_table[index];
    if (!(b->flags & BLOCK_EXISTS)) return 0;
    if (kind == KIND_STORED && b->stored_size != b->file_size) return 0;
    // Whatever its kind, a block's stored bytes lie inside the archive; a
    // block of none has nothing that could lie outside.
    uint64_t pos = mpq_block_pos(a, index);
    return b->stored_size == 0 || (pos <= a->file_length && a->file_length - pos >= b->stored_size);
}

// Whether a block is read: a patch file holds differences to another
// archive's file, not its bytes; a damaged block contradicts itself. The
// refusal is recorded. The block's kind is worked out here, once, for the
// stream made on it.
static int refuse_block(MPQArchive *a, int32_t index, MPQFileKind *kind) {
    *kind = file_kind(a->tables.block_table[index].flags);
    if (a->tables.block_table[index].flags & BLOCK_PATCH_FILE) {
        mpq_fail(a, MPQ_PATCH_FILE);
        return 1;
    }
    if (!block_readable(a, (uint32_t)index, *kind)) {
        mpq_fail(a, MPQ_CORRUPT);
        return 1;
    }
    return 0;
}

VFSStream *MPQ_OpenVFS(ArchiveFuncs *archive, FileLocation *loc, const char *mode) {
    (void)mode;
    MPQArchive *a = (MPQArchive *)archive;
    assert(a->failure.result == MPQ_OK);
    MPQFileKind kind;
    MPQFile *f = refuse_block(a, loc->index, &kind) ? nullptr : make_stream(a, loc->index, kind);
    mpq_tell_failure(a);
    return f ? &f->vfs : nullptr;
}

// Reads up to `len` bytes of block `index` from its start through a stream
// of its own that caches nothing; returns how many arrived.
static uint64_t read_whole(MPQArchive *a, int32_t index, MPQFileKind kind, char *buffer,
                           uint64_t len) {
    uint64_t done = 0;
    MPQFile *f = make_stream(a, index, kind);
    if (!f) return 0;
    f->read_once = 1;
    // An empty file is read too: its stored bytes, if it claims any, are
    // checked like those of any other.
    do {
        uint64_t rest = len - done;
        int32_t chunk = rest > 0x7FFFF000u ? 0x7FFFF000 : (int32_t)rest;
        int32_t got = read_stream(f, buffer + done, chunk);
        done += (uint32_t)got;
        if (got != chunk) break;
    } while (done < len);
    f->vfs.close(&f->vfs);
    return done;
}

void MPQ_ReadFile(ArchiveFuncs *archive, FileLocation *loc, char *buffer) {
    MPQArchive *a = (MPQArchive *)archive;
    assert(a->failure.result == MPQ_OK);
    MPQFileKind kind;
    int refused = refuse_block(a, loc->index, &kind);
    // A patch file's buffer is left as it was.
    if (refused && a->failure.result == MPQ_PATCH_FILE) {
        mpq_tell_failure(a);
        return;
    }
    uint64_t done = refused ? 0 : read_whole(a, loc->index, kind, buffer, loc->len);
    // What could not be read is delivered as zeros, never as stale bytes.
    if (done < loc->len) memset(buffer + done, 0, loc->len - done);
    mpq_tell_failure(a);
}
