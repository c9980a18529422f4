// File streams inside an archive: making them, reading units, serving reads.
//
// A read is served unit by unit (sector, single unit, or piece of a stored
// file, a sector long; see stream.h). Every unit goes one way: it is located
// (a position in the archive, a stored length, an unpacked length), its
// stored bytes are read from the host once, decrypted with its key, checked
// against its sector checksum, then kept as they are or unpacked into the
// stream's one cached unit or, when the read wants all of it from its first
// byte, straight into the caller's buffer. Whole units that a read covers
// lie one after another in the archive and are fetched in runs, one host
// read each. Reads of a sector or more of an unencrypted stored file go
// straight from the host into the caller's buffer, with no unit at all.
//
// The file key is settled once, before the first unit of an encrypted file
// is read: the key of the file's plain name, remembered by the archive when
// a lookup by that name found the block, or else the key of "(listfile)";
// under BLOCK_KEY_ADJUSTED a name's key becomes (key + file_pos) ^
// file_size. A sectored file whose encrypted sector-offset table does not
// decrypt to its known first word (the table's own size in bytes) under
// that key has its key recovered from the table instead; a single unit that
// does not unpack under its name's key is tried once under that of
// "(listfile)".
//
// Every size taken from the archive is checked before anything is allocated
// or read: a block must say that it holds a file and have its stored bytes
// inside the archive, a stored file must be stored at exactly its size, a
// packed file of size 0 with stored bytes must unpack to nothing (a sector
// table of no sector, a unit of nothing), a sector-offset table must
// start right after itself, never decrease and end inside the block, and a
// unit must lie inside the archive and may not claim to unpack to more than
// its stored bytes could. A unit that cannot be read, checked or unpacked in
// full is a failure: the read returns what it delivered before that unit,
// keeps its position there and caches nothing of the unit.
#include "mpq/stream.h"

#include "mpq/lookup.h"
#include "mpq/unpack.h"

#include "plugin/plugin.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

enum { KIND_STORED, KIND_SINGLE, KIND_SECTORED };

static int file_kind(uint32_t flags) {
    if (!(flags & (BLOCK_IMPLODED | BLOCK_COMPRESSED))) return KIND_STORED;
    return (flags & BLOCK_SINGLE_UNIT) ? KIND_SINGLE : KIND_SECTORED;
}

// Unencrypted stored files are read directly; everything else by units.
static int reads_by_units(const MPQFile *f) {
    return file_kind(f->flags) != KIND_STORED || (f->flags & BLOCK_ENCRYPTED);
}

static int has_sector_sums(uint32_t flags) {
    return file_kind(flags) == KIND_SECTORED && (flags & BLOCK_SECTOR_CRC);
}

// One unit of a file, located in the archive.
struct MPQUnit {
    uint64_t pos;    // archive position of its stored bytes
    uint32_t stored; // stored length
    uint32_t len;    // unpacked length
    uint32_t index;  // sector or piece number; 0 for a single unit
};

// ---------------------------------------------------------------- reporting

static void report_corrupt(const MPQArchive *a) {
    Con_Printf("mpq: corrupt file data in \"%s\"\n", a->name);
}

static void report_short_read(const MPQArchive *a) {
    Con_Printf("mpq: short read in \"%s\"\n", a->name);
}

static void report_checksum(const MPQArchive *a) {
    Con_Printf("mpq: checksum mismatch in \"%s\"\n", a->name);
}

// ---------------------------------------------------------------- helpers

// Reads exactly `len` bytes at `pos` of the archive; 0 when the host
// delivers less, having been asked for the rest until it gave nothing.
// Tells nothing.
static int read_at(const MPQArchive *a, uint64_t pos, uint8_t *dst, uint64_t len) {
    if (len == 0) return 1;
    a->stream->seek(a->stream, pos);
    return mpq_read_upto(a->stream, dst, len) == len;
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

// Whether block `index` may be read at all: it must say that it holds a
// file, its stored bytes must lie inside the archive, and a stored file
// must be stored at exactly its size (writers store such files at their
// size; any other is a damaged entry).
static int block_readable(const MPQArchive *a, uint32_t index) {
    const MPQBlockEntry *b = &a->block_table[index];
    if (!(b->flags & BLOCK_EXISTS)) return 0;
    if (file_kind(b->flags) == KIND_STORED && b->stored_size != b->file_size) return 0;
    // Whatever its kind, a block's stored bytes lie inside the archive; a
    // block of none has nothing that could lie outside.
    uint64_t pos = mpq_block_pos(a, index);
    return b->stored_size == 0 || (pos <= a->file_length && a->file_length - pos >= b->stored_size);
}

// ---------------------------------------------------------------- file key

// Finds the key that decrypts the first word of an encrypted sector-offset
// table to `first`, its known value. The first step of the cipher mixes in
// the table entry of the key's low byte, so each of the 256 low bytes gives
// one candidate; a candidate must reproduce its own low byte and decrypt
// the second word to a plausible end of sector 0: past the table, and no
// longer than a sector that packing made a little larger.
static int recover_table_key(const uint32_t enc[2], uint32_t first, uint32_t sector_size,
                             uint32_t *key) {
    uint32_t longest = sector_size + sector_size / 8 + 64;
    for (uint32_t low = 0; low < 256; low++) {
        uint32_t k = (enc[0] ^ first) - (0xEEEEEEEEu + crypt_table[4 * 256 + low]);
        if ((k & 0xFF) != low) continue;
        uint32_t w[2] = {enc[0], enc[1]};
        mpq_decrypt(w, sizeof w, k);
        if (w[0] == first && w[1] > first && w[1] - first <= longest) {
            *key = k;
            return 1;
        }
    }
    return 0;
}

// A name's key as the block uses it.
static uint32_t block_key(const MPQFile *f, uint32_t key) {
    const MPQBlockEntry *b = &f->archive->block_table[f->block_index];
    if (b->flags & BLOCK_KEY_ADJUSTED) key = (key + b->file_pos) ^ b->file_size;
    return key;
}

// The key of "(listfile)", which writers once used for every file.
static uint32_t listfile_key(const MPQFile *f) {
    return block_key(f, mpq_hash_cstring("(listfile)", HASH_KEY));
}

// The key of the block's name: the one a lookup by name remembered, or else
// that of "(listfile)".
static uint32_t name_key(const MPQFile *f) {
    uint32_t key;
    if (!mpq_known_key(f->archive, f->block_index, &key)) return listfile_key(f);
    return block_key(f, key);
}

// Settles the file key. `enc_table` is the encrypted sector-offset table of
// a sectored file (its first two words; a file of no sector may have only
// one), null for the other kinds.
static void settle_file_key(MPQFile *f, const uint32_t *enc_table, uint32_t first) {
    assert(f->flags & BLOCK_ENCRYPTED);
    f->file_key = name_key(f);
    if (!enc_table) return;
    uint32_t key = f->file_key - 1;
    uint32_t plain = enc_table[0] ^ (key + 0xEEEEEEEEu + crypt_table[4 * 256 + (key & 0xFF)]);
    // No name was seen, or the file was renamed after it was written. A
    // file of no sector has no end of sector 0 to tell the right key from
    // one that fits its first word by chance: its table must decrypt under
    // the name's key.
    if (plain != first && f->unit_count > 0 &&
        recover_table_key(enc_table, first, f->archive->sector_size, &key))
        f->file_key = key + 1;
}

// ---------------------------------------------------------------- units

// Loads the sector checksums into the room behind the sector table, once
// per stream, when the table is read. A checksum block that cannot be read
// or does not decode to one word per sector leaves the file without usable
// checksums; it is read as if it had none.
static void load_sector_sums(MPQFile *f) {
    MPQArchive *a = f->archive;
    uint32_t n = f->unit_count;
    uint32_t start = f->sector_table[n], len = f->sector_table[n + 1] - start;
    uint32_t *sums = f->sector_table + n + 2;
    uint64_t want = (uint64_t)n * 4;
    if (len == 0 || f->file_pos + start + len > a->file_length) return;
    if (len >= want) {
        if (read_at(a, f->file_pos + start, (uint8_t *)sums, want)) f->sector_sums = sums;
        return;
    }
    uint8_t *block = (uint8_t *)malloc(len);
    if (!block) {
        mpq_out_of_memory();
        return;
    }
    if (read_at(a, f->file_pos + start, block, len) && block[0] == 0x02 &&
        mpq_unpack(0, (uint8_t *)sums, (uint32_t)want, block, len) == MPQ_UNPACKED)
        f->sector_sums = sums;
    free(block);
}

// Reads, decrypts and checks the sector-offset table. Its first word is its
// own size: one word per sector, one for the end, and one more with sector
// checksums; the words never decrease and the last lies inside the block.
static int read_sector_table(MPQFile *f) {
    MPQArchive *a = f->archive;
    int sums = has_sector_sums(f->flags);
    uint32_t words = f->unit_count + 1 + (sums ? 1 : 0);
    uint64_t bytes = (uint64_t)words * 4;
    if (f->file_pos + bytes > a->file_length) {
        report_corrupt(a);
        return 0;
    }
    // With checksums, room for them behind the table: one buffer for both.
    uint32_t *table = (uint32_t *)malloc(bytes + (sums ? (uint64_t)f->unit_count * 4 : 0));
    if (!table) {
        mpq_out_of_memory();
        return 0;
    }
    if (!read_at(a, f->file_pos, (uint8_t *)table, bytes)) {
        report_short_read(a);
        free(table);
        return 0;
    }
    if (f->flags & BLOCK_ENCRYPTED) {
        settle_file_key(f, table, (uint32_t)bytes);
        mpq_decrypt(table, bytes, f->file_key - 1);
    }
    int sound = table[0] == bytes && table[words - 1] <= f->stored_size;
    for (uint32_t i = 1; sound && i < words; i++)
        sound = table[i] >= table[i - 1];
    if (!sound) {
        report_corrupt(a);
        free(table);
        return 0;
    }
    f->sector_table = table;
    if (sums) load_sector_sums(f);
    return 1;
}

// Settles what the first unit needs: the key, and the sector-offset table
// of a sectored file.
static int ready_units(MPQFile *f) {
    if (f->units_ready) return 1;
    if (file_kind(f->flags) == KIND_SECTORED) {
        if (!read_sector_table(f)) return 0;
    } else if (f->flags & BLOCK_ENCRYPTED) {
        settle_file_key(f, nullptr, 0);
    }
    f->units_ready = 1;
    return 1;
}

// Whether unit `u`'s stored bytes, decrypted, match its sector checksum;
// true when the file records none for it.
static int checksum_matches(MPQFile *f, const MPQUnit *u, const uint8_t *bytes) {
    if (!f->sector_sums || f->sector_sums[u->index] == 0) return 1;
    return adler32(0, bytes, u->stored) == f->sector_sums[u->index];
}

// Where unit k lies and what it unpacks to, once the units are ready;
// whether it fits the archive. Tells nothing.
static int locate_unit(const MPQFile *f, uint32_t k, MPQUnit *u) {
    const MPQArchive *a = f->archive;
    assert(f->units_ready && k < f->unit_count);
    u->index = k;
    u->len = unit_len(f, k);
    switch (file_kind(f->flags)) {
    case KIND_STORED: // a piece of a stored file
        u->pos = f->file_pos + (uint64_t)k * a->sector_size;
        u->stored = u->len;
        break;
    case KIND_SINGLE:
        u->pos = f->file_pos;
        u->stored = (uint32_t)f->stored_size;
        break;
    default:
        // The table was checked when it was read: it never decreases.
        u->pos = f->file_pos + f->sector_table[k];
        u->stored = f->sector_table[k + 1] - f->sector_table[k];
        break;
    }
    // A unit of no stored bytes has nothing that could lie outside.
    return (u->stored == 0 || u->pos + u->stored <= a->file_length) &&
           (u->stored == u->len || u->len <= mpq_unpack_bound(f->flags, u->stored, a->extended));
}

// The archive's one buffer of stored bytes, shared by its streams (calls
// never overlap): it serves one call at a time and is kept between calls
// only while it is no larger than a run.
static uint8_t *reserve_scratch(MPQArchive *a, uint64_t need) {
    return mpq_reserve(&a->scratch, &a->scratch_cap, need);
}

static void trim_scratch(MPQArchive *a) {
    if (a->scratch_cap > MPQ_RUN_BYTES) {
        free(a->scratch);
        a->scratch = nullptr;
        a->scratch_cap = 0;
    }
    if (a->stage.cap > MPQ_RUN_BYTES) {
        free(a->stage.buf);
        a->stage.buf = nullptr;
        a->stage.cap = 0;
    }
}

// Makes room for `len` unpacked bytes in the cache.
static uint8_t *reserve_unpacked(MPQFile *f, uint32_t len) {
    assert(f->cached_sector == -1);
    return mpq_reserve(&f->unpacked, &f->unpacked_cap, len);
}

// An unpacking failure held back instead of told: what the unpacking said,
// and the unit's first byte, which names the method.
struct HeldFailure {
    int status; // MPQ_UNPACKED while nothing failed
    uint8_t method;
};

static void tell_failure(const MPQFile *f, const HeldFailure *h) {
    mpq_report_unpack(h->status, &h->method, 1, f->archive->name);
}

// Unpacks unit `u` into `dest`; a null `dest` is the stream's cache, grown
// as the unit's data show that they fill its claim. A failure is told, or
// only held in `*held` when it is given (running out of memory is always
// told).
static int unpack_unit(MPQFile *f, const MPQUnit *u, uint8_t *dest, const uint8_t *src,
                       HeldFailure *held) {
    MPQArchive *a = f->archive;
    int imploded = (f->flags & BLOCK_IMPLODED) != 0;
    MPQStageBuffer *spare = a->extended ? &a->stage : nullptr;
    int status;
    if (dest) {
        status = spare ? mpq_unpack_ext(imploded, dest, u->len, src, u->stored, spare)
                       : mpq_unpack(imploded, dest, u->len, src, u->stored);
    } else {
        assert(f->cached_sector == -1);
        status = mpq_unpack_grown(imploded, &f->unpacked, &f->unpacked_cap, u->len, src, u->stored,
                                  spare);
    }
    if (status == MPQ_UNPACKED) return 1;
    HeldFailure h = {status, u->stored ? src[0] : (uint8_t)0};
    if (held && status != MPQ_UNPACK_NO_MEMORY)
        *held = h;
    else
        tell_failure(f, &h);
    return 0;
}

// The rest of a unit's way once its stored bytes are at `bytes`: they are
// decrypted and checked, then unpacked into `dest`, or into the stream's
// cache when `dest` is null, a large claim given its buffer in steps. A
// unit kept as it is has its bytes where they belong already when `bytes`
// is `dest`.
static int finish_unit(MPQFile *f, const MPQUnit *u, uint8_t *bytes, uint8_t *dest,
                       HeldFailure *held = nullptr) {
    if (f->flags & BLOCK_ENCRYPTED) mpq_decrypt(bytes, u->stored, f->file_key + u->index);
    if (!checksum_matches(f, u, bytes)) {
        report_checksum(f->archive);
        return 0;
    }
    if (u->stored == u->len) {
        assert(dest);
        if (dest != bytes) memcpy(dest, bytes, u->len);
        return 1;
    }
    if (!dest && u->len <= MPQ_MEASURED_UNIT && !(dest = reserve_unpacked(f, u->len))) return 0;
    return unpack_unit(f, u, dest, bytes, held);
}

// Loads unit k into `dest` (room for its unpacked length), or into the
// stream's cache when `dest` is null: located, read from the host once,
// then finished.
static int load_unit(MPQFile *f, uint32_t k, uint8_t *dest) {
    MPQArchive *a = f->archive;
    MPQUnit u;
    if (!ready_units(f)) return 0;
    if (!locate_unit(f, k, &u)) {
        report_corrupt(a);
        return 0;
    }
    int to_cache = dest == nullptr;
    // Whatever the cache held is gone from here on.
    if (to_cache) {
        f->cached_sector = -1;
        f->cached_len = 0;
    }
    uint8_t *bytes;
    if (u.stored == u.len) {
        // Kept as it is: read straight into its place.
        if (to_cache && !(dest = reserve_unpacked(f, u.len))) return 0;
        bytes = dest;
    } else if (!(bytes = reserve_scratch(a, u.stored))) {
        return 0;
    }
    // A single unit that does not unpack under its name's key may have been
    // encrypted under that of "(listfile)", as every file once was; with no
    // sector table to recover the key from, that key is tried once.
    int second_key = (f->flags & BLOCK_ENCRYPTED) && file_kind(f->flags) == KIND_SINGLE &&
                     u.stored != u.len && f->file_key != listfile_key(f);
    HeldFailure held = {MPQ_UNPACKED, 0};
    int ok = read_at(a, u.pos, bytes, u.stored);
    if (!ok) report_short_read(a);
    ok = ok && finish_unit(f, &u, bytes, dest, second_key ? &held : nullptr);
    if (!ok && held.status != MPQ_UNPACKED) {
        uint32_t own = f->file_key;
        f->file_key = listfile_key(f);
        HeldFailure again = {MPQ_UNPACKED, 0};
        int fetched = read_at(a, u.pos, bytes, u.stored);
        if (!fetched) report_short_read(a);
        ok = fetched && finish_unit(f, &u, bytes, dest, &again);
        if (!ok) {
            // The name's key stays, and its failure is the one told.
            f->file_key = own;
            tell_failure(f, &held);
        }
    }
    trim_scratch(a);
    if (ok && to_cache) {
        f->cached_sector = (int32_t)k;
        f->cached_start = (uint64_t)k * unit_span(f);
        f->cached_len = u.len;
    }
    return ok;
}

// Loads whole units from k on straight into `dest`, as many as fit in
// `room` bytes. Their stored bytes lie one after another in the archive, so
// a run of them, at most MPQ_RUN_BYTES, is fetched with one host read (into
// `dest` itself when every unit of the run is kept as it is, their data
// then being where it belongs), then each is finished in turn. A unit that
// does not fit the archive ends the run and meets its failure on its own;
// so does a short host read, each unit of the run then read alone. Returns
// the bytes delivered, all of them whole units; *failed tells whether a
// unit of the run failed, told on the console, after them.
static uint64_t load_run(MPQFile *f, uint32_t k, uint8_t *dest, uint64_t room, int *failed) {
    MPQArchive *a = f->archive;
    *failed = 1;
    if (!ready_units(f)) return 0;
    MPQUnit u;
    uint32_t end = k;
    uint64_t first = 0, out = 0, stored = 0;
    int all_raw = 1;
    for (; end < f->unit_count && locate_unit(f, end, &u); end++) {
        if (end == k) first = u.pos;
        if (out + u.len > room || u.pos != first + stored ||
            (end > k && stored + u.stored > MPQ_RUN_BYTES))
            break;
        all_raw &= u.stored == u.len;
        out += u.len;
        stored += u.stored;
    }
    if (end <= k + 1) {
        *failed = !load_unit(f, k, dest);
        return *failed ? 0 : unit_len(f, k);
    }

    uint8_t *bytes = all_raw ? dest : reserve_scratch(a, stored);
    if (!bytes) return 0;
    uint64_t done = 0;
    uint32_t i = k;
    if (!read_at(a, first, bytes, stored)) {
        for (; i < end && load_unit(f, i, dest + done); i++)
            done += unit_len(f, i);
    } else {
        for (uint64_t at = 0; i < end; i++) {
            locate_unit(f, i, &u);
            if (!finish_unit(f, &u, bytes + at, dest + done)) break;
            done += u.len;
            at += u.stored;
        }
        trim_scratch(a);
    }
    *failed = i < end;
    return done;
}

// ---------------------------------------------------------------- stream operations

int32_t MPQF_readbytes(VFSStream *file, void *buffer, int32_t count) {
    MPQFile *f = (MPQFile *)file;
    if (count < 0) return 0;
    uint64_t want = (uint64_t)count;
    if (want > f->file_size - f->position) want = f->file_size - f->position;
    uint8_t *out = (uint8_t *)buffer;
    // A stored file is served straight from the archive: a read of nothing
    // touches nothing.
    if (want == 0 && file_kind(f->flags) == KIND_STORED) return 0;

    // A read inside the cached unit only copies.
    uint64_t at = f->position - f->cached_start;
    if (at < f->cached_len && want <= f->cached_len - at) {
        memcpy(out, f->unpacked + at, want);
        f->position += want;
        return (int32_t)want;
    }

    // Reads of a plain stored file of a sector or more go straight to the
    // host; shorter ones are served from a cached piece of a sector.
    if (!reads_by_units(f) && (want >= f->archive->sector_size || f->read_once)) {
        VFSStream *s = f->archive->stream;
        s->seek(s, f->file_pos + f->position);
        uint64_t got = mpq_read_upto(s, out, want);
        if (got < want) report_short_read(f->archive);
        f->position += got;
        return (int32_t)got;
    }

    // A file with no unit (an empty sectored file) has nothing to read; one
    // that claims stored bytes all the same has its sector table checked,
    // which must say that there is no sector.
    if (f->unit_count == 0) {
        if (f->stored_size) ready_units(f);
        return 0;
    }
    uint64_t span = unit_span(f);
    uint32_t last = f->unit_count - 1;
    uint32_t delivered = 0;
    for (;;) {
        uint64_t s = span ? f->position / span : 0;
        uint32_t k = s > last ? last : (uint32_t)s;
        uint32_t len = unit_len(f, k);
        uint32_t r = (uint32_t)(f->position - (uint64_t)k * span);
        uint32_t m;
        // Whole sectors and pieces that a read takes go straight to the
        // caller, fetched in runs, the last one too: a sequential read
        // never comes back to them. The unit a read ends inside is loaded
        // into the cache, so that the next read inside it costs no archive
        // access. A single unit is always cached, unpacked once for the
        // stream's life, unless the stream is read once, whole, and caches
        // nothing.
        if (r == 0 && len != 0 && want >= len && (int32_t)k != f->cached_sector &&
            (f->unit_count > 1 || f->read_once)) {
            int failed;
            m = (uint32_t)load_run(f, k, out + delivered, want, &failed);
            if (failed) {
                f->position += m;
                return delivered + m;
            }
        } else {
            if ((int32_t)k != f->cached_sector && !load_unit(f, k, nullptr)) return delivered;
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
    mpq_release(f->archive);
    free(f);
    return 1;
}

void MPQF_flush(VFSStream *file) {
    (void)file;
}

// ---------------------------------------------------------------- archive operations

// A stream on block `index`; null when memory is out. The file key is
// settled later, when the first unit needs it.
static MPQFile *make_stream(MPQArchive *a, int32_t index) {
    const MPQBlockEntry *b = &a->block_table[index];
    MPQFile *f = (MPQFile *)calloc(1, sizeof(MPQFile));
    if (!f) {
        mpq_out_of_memory();
        return nullptr;
    }
    f->cached_sector = -1;
    f->block_index = (uint32_t)index;
    f->file_pos = mpq_block_pos(a, (uint32_t)index);
    f->flags = b->flags;
    f->file_size = b->file_size;
    f->stored_size = b->stored_size;

    // An encrypted stored file with the single-unit flag is one piece; a
    // plain one is served in pieces of a sector, whatever its flags.
    int kind = file_kind(b->flags);
    uint64_t sectors = ((uint64_t)b->file_size + a->sector_size - 1) / a->sector_size;
    if (kind == KIND_SINGLE ||
        (kind == KIND_STORED && (b->flags & BLOCK_SINGLE_UNIT) && (b->flags & BLOCK_ENCRYPTED)))
        f->unit_count = 1;
    else
        f->unit_count = (uint32_t)sectors;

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

// Why a block is not read, told on the console: a patch file holds
// differences to another archive's file, not its bytes; a damaged block
// contradicts itself.
enum { BLOCK_READ, BLOCK_REFUSED_PATCH, BLOCK_REFUSED_DAMAGED };

static int refuse_block(const MPQArchive *a, int32_t index) {
    if (a->block_table[index].flags & BLOCK_PATCH_FILE) {
        Con_Printf("Cannot cope with patch files\n");
        return BLOCK_REFUSED_PATCH;
    }
    if (!block_readable(a, (uint32_t)index)) {
        report_corrupt(a);
        return BLOCK_REFUSED_DAMAGED;
    }
    return BLOCK_READ;
}

VFSStream *MPQ_OpenVFS(ArchiveFuncs *archive, FileLocation *loc, const char *mode) {
    (void)mode;
    MPQArchive *a = (MPQArchive *)archive;
    if (refuse_block(a, loc->index) != BLOCK_READ) return nullptr;
    MPQFile *f = make_stream(a, loc->index);
    return f ? &f->vfs : nullptr;
}

// Reads up to `len` bytes of block `index` from its start through a stream
// of its own that caches nothing; returns how many arrived.
static uint64_t read_whole(MPQArchive *a, int32_t index, char *buffer, uint64_t len) {
    uint64_t done = 0;
    MPQFile *f = make_stream(a, index);
    if (!f) return 0;
    f->read_once = 1;
    // An empty file is read too: its stored bytes, if it claims any, are
    // checked like those of any other.
    do {
        uint64_t rest = len - done;
        int32_t chunk = rest > 0x7FFFF000u ? 0x7FFFF000 : (int32_t)rest;
        int32_t got = MPQF_readbytes(&f->vfs, buffer + done, chunk);
        done += (uint32_t)got;
        if (got != chunk) break;
    } while (done < len);
    f->vfs.close(&f->vfs);
    return done;
}

void MPQ_ReadFile(ArchiveFuncs *archive, FileLocation *loc, char *buffer) {
    MPQArchive *a = (MPQArchive *)archive;
    int refused = refuse_block(a, loc->index);
    // A patch file's buffer is left as it was.
    if (refused == BLOCK_REFUSED_PATCH) return;
    uint64_t done = refused ? 0 : read_whole(a, loc->index, buffer, loc->len);
    // What could not be read is delivered as zeros, never as stale bytes.
    if (done < loc->len) memset(buffer + done, 0, loc->len - done);
}
