// File streams inside an archive: making them, reading units, serving reads.
//
// A read is served unit by unit (sector, single unit, or piece of an
// encrypted stored file; see file.h). A unit lies at a position in the
// archive with a stored length and unpacks to a known length; it is read,
// decrypted with its key and unpacked either into the stream's one cached
// unit or, when the read wants all of it from its first byte, straight into
// the caller's buffer. Unencrypted stored files are read straight into the
// caller's buffer with no unit at all.
//
// The file key is the key of the file's plain name, remembered by the
// archive when a lookup by that name found the block, or else the key of
// "(listfile)"; under BLOCK_KEY_ADJUSTED a name's key becomes
// (key + file_pos) ^ file_size. A sectored file whose encrypted
// sector-offset table does not decrypt to its known first word (the
// table's own size in bytes) under that key has its key recovered from the
// table instead.
//
// Every size taken from the archive is checked before anything is allocated
// or read: a unit must lie inside the archive and may not claim to unpack to
// more than its stored bytes could. A unit that cannot be read or unpacked
// in full is a failure: the read returns what it delivered before that
// unit, keeps its position there and caches nothing of the unit.
#include "mpq/file.h"

#include "plugin/plugin.h"

#include <stdlib.h>
#include <string.h>

enum { KIND_STORED, KIND_SINGLE, KIND_SECTORED };

static int file_kind(uint32_t flags) {
    if (!(flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED))) return KIND_STORED;
    return (flags & BLOCK_SINGLE_UNIT) ? KIND_SINGLE : KIND_SECTORED;
}

// Unencrypted stored files are read directly; everything else by units.
static int reads_by_units(const MPQFile *f) {
    return file_kind(f->flags) != KIND_STORED || (f->flags & BLOCK_ENCRYPTED);
}

// One unit of a file, located in the archive.
struct MPQUnit {
    uint64_t pos;    // archive position of its stored bytes
    uint64_t stored; // stored length
    uint32_t len;    // unpacked length
    uint32_t key;    // decryption key, when encrypted
    int raw;         // kept as it is: the first `len` stored bytes are the data
};

static void out_of_memory(void) {
    pSys_Error((intptr_t) "out of memory");
}

static void report_corrupt(const MPQFile *f) {
    Con_Printf("mpq: corrupt file data in \"%s\"\n", f->archive->name);
}

static void report_short_read(const MPQFile *f) {
    Con_Printf("mpq: short read in \"%s\"\n", f->archive->name);
}

// Reads exactly `len` bytes at `pos` of the archive, in pieces that fit the
// host's 32-bit count; 0 when the host delivers less.
static int read_at(MPQFile *f, uint64_t pos, uint8_t *dst, uint64_t len) {
    VFSStream *s = f->archive->stream;
    while (len) {
        int32_t chunk = len > (1u << 30) ? (int32_t)(1u << 30) : (int32_t)len;
        s->seek(s, pos);
        if (s->readbytes(s, dst, chunk) != chunk) {
            report_short_read(f);
            return 0;
        }
        pos += (uint32_t)chunk;
        dst += chunk;
        len -= (uint32_t)chunk;
    }
    return 1;
}

// Length of the span of the file that one unit covers.
static uint64_t unit_span(const MPQFile *f) {
    if (f->unit_count == 1) return f->file_size;
    return f->archive->sector_size;
}

static uint32_t unit_len(const MPQFile *f, uint32_t k) {
    if (k + 1 < f->unit_count) return f->archive->sector_size;
    return (uint32_t)(f->file_size - (uint64_t)k * unit_span(f));
}

// ---------------------------------------------------------------- file key

// Finds the key that decrypts the first word of an encrypted sector-offset
// table to `first`, its known value. The first step of the cipher mixes in
// the table entry of the key's low byte, so each of the 256 low bytes gives
// one candidate; a candidate must reproduce its own low byte and decrypt
// the second word to a plausible end of sector 0.
static int recover_table_key(const uint32_t enc[2], uint32_t first, uint32_t sector_size,
                             uint32_t *key) {
    for (uint32_t low = 0; low < 256; low++) {
        uint32_t k = (enc[0] ^ first) - (0xEEEEEEEEu + crypt_table[4 * 256 + low]);
        if ((k & 0xFF) != low) continue;
        uint32_t w[2] = {enc[0], enc[1]};
        mpq_decrypt(w, sizeof w, k);
        if (w[0] == first && w[1] > first && w[1] - first <= sector_size) {
            *key = k;
            return 1;
        }
    }
    return 0;
}

static uint32_t adjusted_key(uint32_t key, const MPQBlockEntry *b) {
    if (b->flags & BLOCK_KEY_ADJUSTED) key = (key + b->file_pos) ^ b->file_size;
    return key;
}

// ---------------------------------------------------------------- units

static int read_sector_table(MPQFile *f) {
    MPQArchive *a = f->archive;
    uint64_t bytes = ((uint64_t)f->unit_count + 1) * 4;
    if (f->file_pos + bytes > a->file_length) {
        report_corrupt(f);
        return 0;
    }
    uint32_t *table = (uint32_t *)malloc(bytes);
    if (!table) {
        out_of_memory();
        return 0;
    }
    if (!read_at(f, f->file_pos, (uint8_t *)table, bytes)) {
        free(table);
        return 0;
    }
    if (f->flags & BLOCK_ENCRYPTED) {
        // The table holds its own size: one word per sector, one for the
        // end, and one more with sector checksums. A key that does not
        // give it (no name was seen, or the file was renamed after it was
        // written) is replaced by the one the table reveals, if any.
        uint32_t first = (f->unit_count + 1 + ((f->flags & BLOCK_SECTOR_CRC) ? 1 : 0)) * 4;
        uint32_t key = f->file_key - 1;
        uint32_t plain = table[0] ^ (key + 0xEEEEEEEEu + crypt_table[4 * 256 + (key & 0xFF)]);
        if (plain != first && recover_table_key(table, first, a->sector_size, &key))
            f->file_key = key + 1;
        mpq_decrypt(table, bytes, f->file_key - 1);
    }
    f->sector_table = table;
    return 1;
}

// Where unit k lies and what it unpacks to; checks it against the archive.
static int locate_unit(MPQFile *f, uint32_t k, MPQUnit *u) {
    MPQArchive *a = f->archive;
    u->len = unit_len(f, k);
    switch (file_kind(f->flags)) {
    case KIND_STORED: // a piece of an encrypted stored file
        u->pos = f->file_pos + (uint64_t)k * a->sector_size;
        u->stored = u->len;
        break;
    case KIND_SINGLE:
        u->pos = f->file_pos;
        u->stored = f->stored_size;
        break;
    default: {
        if (!f->sector_table && !read_sector_table(f)) return 0;
        uint32_t start = f->sector_table[k], end = f->sector_table[k + 1];
        if (end < start) {
            report_corrupt(f);
            return 0;
        }
        u->pos = f->file_pos + start;
        u->stored = end - start;
        break;
    }
    }
    // Read after the table: its reading may have settled the key.
    u->key = f->file_key + k;
    u->raw = u->stored >= u->len;
    if (u->pos + u->stored > a->file_length ||
        (!u->raw && u->len > mpq_unpack_bound(f->flags, u->stored))) {
        report_corrupt(f);
        return 0;
    }
    return 1;
}

// Makes room for `need` stored bytes. Sectors share one buffer, sized at
// first use for the largest sector the file could have (never more than
// the archive holds past the file's start).
static int reserve_stored(MPQFile *f, uint64_t need) {
    if (f->stored_cap >= need && f->stored_buf) return 1;
    uint64_t cap = need;
    if (file_kind(f->flags) == KIND_SECTORED) {
        uint64_t largest =
            f->file_size < f->archive->sector_size ? f->file_size : f->archive->sector_size;
        largest = (largest + 3) & ~(uint64_t)3;
        uint64_t rest = f->archive->file_length - f->file_pos;
        if (largest > rest) largest = rest;
        if (largest > cap) cap = largest;
    }
    free(f->stored_buf);
    f->stored_cap = 0;
    f->stored_buf = (uint8_t *)malloc(cap ? cap : 1);
    if (!f->stored_buf) {
        out_of_memory();
        return 0;
    }
    f->stored_cap = cap;
    return 1;
}

// Reads, decrypts and unpacks a located unit into `dest` (room for u->len).
static int load_unit(MPQFile *f, const MPQUnit *u, uint8_t *dest) {
    int encrypted = (f->flags & BLOCK_ENCRYPTED) != 0;
    if (u->raw) {
        // The cipher works on whole words from the start, so the data's
        // last partial word decrypts right only when read whole.
        uint64_t need = encrypted ? ((uint64_t)u->len + 3) & ~(uint64_t)3 : u->len;
        if (need > u->stored) need = u->stored;
        if (need == u->len) {
            if (!read_at(f, u->pos, dest, u->len)) return 0;
            if (encrypted) mpq_decrypt(dest, u->len, u->key);
            return 1;
        }
        if (!reserve_stored(f, need) || !read_at(f, u->pos, f->stored_buf, need)) return 0;
        mpq_decrypt(f->stored_buf, need, u->key);
        memcpy(dest, f->stored_buf, u->len);
        return 1;
    }
    if (!reserve_stored(f, u->stored) || !read_at(f, u->pos, f->stored_buf, u->stored)) return 0;
    if (encrypted) mpq_decrypt(f->stored_buf, u->stored, u->key);
    int reported;
    int ok = mpqf_unpack((f->flags & BLOCK_IMPLODED) != 0, dest, u->len, f->stored_buf,
                         (uint32_t)u->stored, &reported);
    if (file_kind(f->flags) == KIND_SINGLE) {
        // A single unit is read once; its stored bytes are not kept.
        free(f->stored_buf);
        f->stored_buf = nullptr;
        f->stored_cap = 0;
    }
    if (!ok && !reported)
        Con_Printf("mpq: couldn't unpack file data in \"%s\"\n", f->archive->name);
    return ok;
}

// Runs a packed unit's decoder without keeping its output, to learn
// whether it fills what it claims before a buffer of that size is made.
static int measure_unit(MPQFile *f, const MPQUnit *u) {
    if (!reserve_stored(f, u->stored) || !read_at(f, u->pos, f->stored_buf, u->stored)) return 0;
    if (f->flags & BLOCK_ENCRYPTED) mpq_decrypt(f->stored_buf, u->stored, u->key);
    int reported;
    int ok = mpqf_unpack_fills((f->flags & BLOCK_IMPLODED) != 0, u->len, f->stored_buf,
                               (uint32_t)u->stored, &reported);
    if (!ok && !reported)
        Con_Printf("mpq: couldn't unpack file data in \"%s\"\n", f->archive->name);
    return ok;
}

// Loads unit k into the stream's cache.
static int cache_unit(MPQFile *f, uint32_t k) {
    MPQUnit u;
    if (!locate_unit(f, k, &u)) return 0;
    if (!u.raw && u.len > MPQ_MEASURED_UNIT && !measure_unit(f, &u)) return 0;
    // Whatever the buffer held is gone from here on.
    f->cached_sector = -1;
    if (f->unpacked_cap < u.len || !f->unpacked) {
        free(f->unpacked);
        f->unpacked_cap = 0;
        f->unpacked = (uint8_t *)malloc(u.len ? u.len : 1);
        if (!f->unpacked) {
            out_of_memory();
            return 0;
        }
        f->unpacked_cap = u.len;
    }
    if (!load_unit(f, &u, f->unpacked)) return 0;
    f->cached_sector = (int32_t)k;
    return 1;
}

// ---------------------------------------------------------------- stream operations

int32_t MPQF_readbytes(VFSStream *file, void *buffer, int32_t count) {
    MPQFile *f = (MPQFile *)file;
    if (count < 0) return 0;
    uint64_t want = (uint64_t)count;
    if (want > f->file_size - f->position) want = f->file_size - f->position;
    uint8_t *out = (uint8_t *)buffer;

    if (!reads_by_units(f)) {
        VFSStream *s = f->archive->stream;
        s->seek(s, f->file_pos + f->position);
        int32_t got = s->readbytes(s, out, (int32_t)want);
        if (got < 0) got = 0;
        if ((uint64_t)got > want) got = (int32_t)want;
        f->position += (uint32_t)got;
        return got;
    }

    // A file with no unit (an empty sectored file) has nothing to read.
    if (f->unit_count == 0) return 0;
    uint64_t span = unit_span(f);
    uint32_t last = f->unit_count - 1;
    uint32_t delivered = 0;
    for (;;) {
        uint64_t s = span ? f->position / span : 0;
        uint32_t k = s > last ? last : (uint32_t)s;
        uint32_t len = unit_len(f, k);
        uint32_t r = (uint32_t)(f->position - (uint64_t)k * span);
        uint32_t m;
        // A whole unit that the read goes on past goes straight to the
        // caller; the unit a read ends in is cached, so that the next read
        // inside it costs no archive access. A stream that is read once,
        // whole, caches nothing.
        if (r == 0 && len != 0 && want >= len && (int32_t)k != f->cached_sector &&
            (want > len || f->read_once)) {
            MPQUnit u;
            if (!locate_unit(f, k, &u) || !load_unit(f, &u, out + delivered)) return delivered;
            m = len;
        } else {
            if ((int32_t)k != f->cached_sector && !cache_unit(f, k)) return delivered;
            m = len - r;
            if (m > want) m = (uint32_t)want;
            memcpy(out + delivered, f->unpacked + r, m);
        }
        f->position += m;
        delivered += m;
        want -= m;
        if (want == 0 || m == 0) return delivered;
    }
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
    free(f->unpacked);
    free(f->sector_table);
    free(f->stored_buf);
    mpq_release(f->archive);
    free(f);
    return 1;
}

void MPQF_flush(VFSStream *file) {
    (void)file;
}

// ---------------------------------------------------------------- archive operations

// Patch files hold differences to another archive's file, not its bytes.
static int refuses_patch(const MPQArchive *a, int32_t index) {
    if (!(a->block_table[index].flags & BLOCK_PATCH_FILE)) return 0;
    Con_Printf("Cannot cope with patch files\n");
    return 1;
}

// A stream on block `index`; null when memory is out.
static MPQFile *make_stream(MPQArchive *a, int32_t index) {
    const MPQBlockEntry *b = &a->block_table[index];
    MPQFile *f = (MPQFile *)calloc(1, sizeof(MPQFile));
    if (!f) {
        out_of_memory();
        return nullptr;
    }
    f->cached_sector = -1;
    f->file_pos = mpq_block_pos(a, (uint32_t)index);
    f->flags = b->flags;
    f->file_size = b->file_size;
    f->stored_size = b->stored_size;

    int kind = file_kind(b->flags);
    uint64_t sectors = ((uint64_t)b->file_size + a->sector_size - 1) / a->sector_size;
    if (kind == KIND_SINGLE || (kind == KIND_STORED && (b->flags & BLOCK_SINGLE_UNIT)))
        f->unit_count = 1;
    else
        f->unit_count = (uint32_t)sectors;

    if (b->flags & BLOCK_ENCRYPTED) {
        uint32_t key;
        if (mpq_known_key(a, (uint32_t)index, &key)) {
            f->file_key = adjusted_key(key, b);
        } else {
            f->file_key = adjusted_key(mpq_hash_cstring("(listfile)", HASH_KEY), b);
        }
    }

    f->archive = a;
    a->refcount++;
    f->vfs.readbytes = MPQF_readbytes;
    f->vfs.writebytes = MPQF_writebytes;
    f->vfs.seek = MPQF_seek;
    f->vfs.tell = MPQF_tell;
    f->vfs.getlen = MPQF_getlen;
    f->vfs.close = MPQF_close;
    f->vfs.flush = MPQF_flush;
    return f;
}

VFSStream *MPQ_OpenVFS(ArchiveFuncs *archive, FileLocation *loc, const char *mode) {
    (void)mode;
    MPQArchive *a = (MPQArchive *)archive;
    if (refuses_patch(a, loc->index)) return nullptr;
    MPQFile *f = make_stream(a, loc->index);
    return f ? &f->vfs : nullptr;
}

void MPQ_ReadFile(ArchiveFuncs *archive, FileLocation *loc, char *buffer) {
    MPQArchive *a = (MPQArchive *)archive;
    if (refuses_patch(a, loc->index)) return;
    uint64_t len = loc->len, done = 0;
    MPQFile *f = make_stream(a, loc->index);
    if (f) {
        f->read_once = 1;
        while (done < len) {
            uint64_t rest = len - done;
            int32_t chunk = rest > 0x7FFFF000u ? 0x7FFFF000 : (int32_t)rest;
            int32_t got = MPQF_readbytes(&f->vfs, buffer + done, chunk);
            done += (uint32_t)got;
            if (got != chunk) break;
        }
        f->vfs.close(&f->vfs);
    }
    // What could not be read is delivered as zeros, never as stale bytes.
    if (done < len) memset(buffer + done, 0, len - done);
}
