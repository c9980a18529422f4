// SPDX-License-Identifier: Zlib
// The units of a file stream: the sector table and its checksums, locating
// a unit, reading a run of them, and finishing each one.
//
// Every unit goes one way: it is located (a position in the archive, a
// stored length, an unpacked length), its stored bytes are read from the
// host once, decrypted with its key, checked against its sector checksum,
// then kept as they are or unpacked into the stream's one cached unit or,
// when the read wants all of it from its first byte, straight into the
// caller's buffer. Whole units that a read covers lie one after another in
// the archive and are fetched in runs, one host read each.
//
// Every size taken from the archive is checked before anything is allocated
// or read: a sector-offset table must start right after itself, never
// decrease and end inside the block, and a unit must lie inside the archive,
// may not claim to unpack to more than its stored bytes could, and when
// packed may not take more stored bytes than its length could need. A unit
// that cannot be read, checked or unpacked in full is a failure, and nothing
// of it is cached. A unit that unpacks to more than the host's limit
// ("mpq_unit_limit", MPQArchive.unit_limit) is refused before it is read,
// and memory for what a unit or its table claims that cannot be had fails
// the read (MPQ_NO_MEMORY), as damage does.
#include "mpq/units.h"

#include "mpq/file_key.h"
#include "mpq/host_io.h"
#include "mpq/memory.h"
#include "mpq/report.h"
#include "mpq/unpack.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

// One unit of a file, located in the archive.
struct MPQUnit {
    uint64_t pos;    // archive position of its stored bytes
    uint32_t stored; // stored length
    uint32_t len;    // unpacked length
    uint32_t index;  // sector or piece number; 0 for a single unit
};

// Reads exactly `len` bytes at `pos` of the archive; 0 when the host
// delivers less, having been asked for the rest until it gave nothing.
// Tells nothing.
static int read_at(const MPQArchive *a, uint64_t pos, uint8_t *dst, uint64_t len) {
    if (len == 0) return 1;
    return mpq_read_at(a->stream, pos, dst, len) == len;
}

// Length of the span of the file that one unit covers: a plain stored
// file's pieces are MPQ_STORED_PIECE long, every other unit a sector.
uint64_t mpq_unit_span(const MPQFile *f) {
    if (f->unit_count == 1) return f->file_size;
    return mpq_piece_span(f->kind, f->flags, f->archive->sector_size);
}

uint32_t mpq_unit_len(const MPQFile *f, uint32_t k) {
    uint64_t span = mpq_unit_span(f);
    if (k + 1 < f->unit_count) return (uint32_t)span;
    return (uint32_t)(f->file_size - (uint64_t)k * span);
}

// ---------------------------------------------------------------- units

// Loads the sector checksums into the room behind the sector table, once
// per stream, when the table is read. A checksum block that cannot be read
// or does not decode to one word per sector leaves the file without usable
// checksums; it is read as if it had none. 0 when there is no memory for
// the block or its decoder, recorded.
static int load_sector_sums(MPQFile *f) {
    MPQArchive *a = f->archive;
    uint32_t n = f->unit_count;
    uint32_t start = f->sector_table[n], len = f->sector_table[n + 1] - start;
    uint32_t *sums = f->sector_table + n + 2;
    uint64_t want = (uint64_t)n * 4;
    if (len == 0 || f->file_pos + start + len > a->file_length) return 1;
    if (len >= want) {
        if (read_at(a, f->file_pos + start, (uint8_t *)sums, want)) f->sector_sums = sums;
        return 1;
    }
    uint8_t *block = (uint8_t *)malloc(len);
    if (!block) { // its size is the archive's: the read fails
        mpq_fail(a, MPQ_NO_MEMORY);
        return 0;
    }
    MPQFailure failure = {MPQ_OK, 0, 0};
    if (read_at(a, f->file_pos + start, block, len) && block[0] == MPQ_METHOD_ZLIB &&
        mpq_unpack(MPQ_READING_PLAIN, 0, (uint8_t *)sums, (uint32_t)want, block, len, nullptr,
                   &failure) == MPQ_OK)
        f->sector_sums = sums;
    free(block);
    if (failure.result == MPQ_NO_MEMORY) { // the decoder's memory: the read fails
        mpq_fail(a, MPQ_NO_MEMORY);
        return 0;
    }
    return 1;
}

// Reads, decrypts and checks the sector-offset table. Its first word is its
// own size: one word per sector, one for the end, and one more with sector
// checksums; the words never decrease and the last lies inside the block.
static int read_sector_table(MPQFile *f) {
    MPQArchive *a = f->archive;
    int sums = f->kind == KIND_SECTORED && (f->flags & BLOCK_SECTOR_CRC);
    uint32_t words = f->unit_count + 1 + (sums ? 1 : 0);
    uint64_t bytes = (uint64_t)words * 4;
    if (f->file_pos + bytes > a->file_length) {
        mpq_fail(a, MPQ_CORRUPT);
        return 0;
    }
    // With checksums, room for them behind the table: one buffer for both.
    uint32_t *table = (uint32_t *)malloc(bytes + (sums ? (uint64_t)f->unit_count * 4 : 0));
    if (!table) {
        mpq_fail(a, MPQ_NO_MEMORY);
        return 0;
    }
    if (!read_at(a, f->file_pos, (uint8_t *)table, bytes)) {
        mpq_fail(a, MPQ_SHORT_READ);
        free(table);
        return 0;
    }
    if (f->flags & BLOCK_ENCRYPTED) {
        mpq_settle_file_key(f, table, (uint32_t)bytes);
        mpq_decrypt(table, bytes, f->file_key - 1);
    }
    int sound = table[0] == bytes && table[words - 1] <= f->stored_size;
    for (uint32_t i = 1; sound && i < words; i++)
        sound = table[i] >= table[i - 1];
    if (!sound) {
        mpq_fail(a, MPQ_CORRUPT);
        free(table);
        return 0;
    }
    f->sector_table = table;
    if (sums && !load_sector_sums(f)) {
        free(table);
        f->sector_table = nullptr;
        f->sector_sums = nullptr;
        return 0;
    }
    return 1;
}

int mpq_ready_units(MPQFile *f) {
    if (f->units_ready) return 1;
    if (f->kind == KIND_SECTORED) {
        if (!read_sector_table(f)) return 0;
    } else if (f->flags & BLOCK_ENCRYPTED) {
        mpq_settle_file_key(f, nullptr, 0);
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

// The most stored bytes a packed unit of `len` bytes can take. A writer
// that always packs may store a unit in more bytes than it unpacks to, but
// no method's encoder spends more than an eighth more (DCL: 9 bits a
// literal byte; deflate: 5 bytes a stored block) plus its headers; more is
// damage, refused before those bytes are read into memory.
static uint64_t packed_most(uint32_t len) {
    return (uint64_t)len + len / 8 + 1024;
}

// Where unit k lies and what it unpacks to, once the units are ready;
// whether it fits the archive. Tells nothing.
static int locate_unit(const MPQFile *f, uint32_t k, MPQUnit *u) {
    const MPQArchive *a = f->archive;
    assert(f->units_ready && k < f->unit_count);
    u->index = k;
    u->len = mpq_unit_len(f, k);
    switch (f->kind) {
    case KIND_STORED: // a piece of a stored file
        u->pos = f->file_pos + (uint64_t)k * mpq_unit_span(f);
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
           (u->stored == u->len || (u->stored <= packed_most(u->len) &&
                                    u->len <= mpq_unpack_bound(f->flags, u->stored, a->reading)));
}

// Whether unit `u` unpacks to no more than the host's limit allows.
static int within_limit(const MPQFile *f, const MPQUnit *u) {
    uint64_t limit = f->archive->unit_limit;
    return limit == 0 || u->len <= limit;
}

// Records the failure of unit `u`, which does not fit the archive: damage,
// save for a packed unit of the plain reading that claims more than its
// methods could unpack its stored bytes to, whose first byte names no
// method of that reading: its method is named first, as it is for a unit
// that fits (only that byte is read, decrypted as the unit's first word).
static void fail_unfit(MPQFile *f, const MPQUnit *u) {
    MPQArchive *a = f->archive;
    uint8_t head[4];
    uint32_t n = u->stored < 4 ? u->stored : 4;
    if (a->reading == MPQ_READING_PLAIN && !(f->flags & BLOCK_IMPLODED) && u->stored != 0 &&
        u->stored != u->len && u->stored <= packed_most(u->len) &&
        u->pos + u->stored <= a->file_length && read_at(a, u->pos, head, n)) {
        if (f->flags & BLOCK_ENCRYPTED) mpq_decrypt(head, n, f->file_key + u->index);
        if (!mpq_names_method(head[0], a->reading)) {
            MPQFailure failure = {MPQ_UNSUPPORTED, head[0], 0};
            mpq_fail_unpack(a, &failure);
            return;
        }
    }
    mpq_fail(a, MPQ_CORRUPT);
}

// Where a unit goes: into the caller's buffer, or into the stream's cache.
enum UnitTarget { TO_CALLER, TO_CACHE };

// Unpacks unit `u` from `src`: into `dest`, or, for the cache, into the
// stream's buffer, a large claim into room that costs memory only as its
// data fill it. A failure is recorded.
static int unpack_unit(MPQFile *f, const MPQUnit *u, UnitTarget to, uint8_t *dest,
                       const uint8_t *src) {
    MPQArchive *a = f->archive;
    int imploded = (f->flags & BLOCK_IMPLODED) != 0;
    int large = u->len > MPQ_MEASURED_UNIT;
    // In the caller's buffer too, a large claim is written only as far as
    // its data reach, and needs no buffer of its size on the way.
    if (to == TO_CACHE && !(dest = large ? mpq_cache_room(f, u->len) : mpq_cache_buffer(f, u->len)))
        return 0;
    MPQFailure failure;
    MPQResult r =
        mpq_unpack(a->reading, imploded, dest, u->len, src, u->stored, &a->mem.stage, &failure);
    if (r == MPQ_OK) return 1;
    // What a failed claim's data wrote is given back at once.
    if (large && to == TO_CACHE) mpq_release_cache(f, DROP_ROOM);
    mpq_fail_unpack(a, &failure);
    return 0;
}

enum Cipher { TO_DECRYPT, DECRYPTED };

// The rest of a unit's way once its stored bytes are at `bytes`: they are
// decrypted (unless that is done) and checked, then kept or unpacked where
// `to` says (`dest` is the caller's buffer). A unit kept as it is has its
// bytes where they belong already when they were read there: into `dest`,
// or into the cache.
static int finish_unit(MPQFile *f, const MPQUnit *u, uint8_t *bytes, UnitTarget to, uint8_t *dest,
                       Cipher cipher = TO_DECRYPT) {
    if ((f->flags & BLOCK_ENCRYPTED) && cipher == TO_DECRYPT)
        mpq_decrypt(bytes, u->stored, f->file_key + u->index);
    if (!checksum_matches(f, u, bytes)) {
        mpq_fail(f->archive, MPQ_CHECKSUM);
        return 0;
    }
    if (u->stored == u->len) {
        assert(to == TO_CACHE ? bytes == f->unpacked : dest != nullptr);
        if (to == TO_CALLER && dest != bytes) memcpy(dest, bytes, u->len);
        return 1;
    }
    return unpack_unit(f, u, to, dest, bytes);
}

// Loads unit k where `to` says (`dest`: room for its unpacked length in the
// caller's buffer): located, read from the host once, then finished.
static int load_unit(MPQFile *f, uint32_t k, UnitTarget to, uint8_t *dest) {
    MPQArchive *a = f->archive;
    MPQUnit u;
    if (!mpq_ready_units(f)) return 0;
    if (!locate_unit(f, k, &u)) {
        fail_unfit(f, &u);
        return 0;
    }
    if (!within_limit(f, &u)) {
        mpq_fail(a, MPQ_TOO_LARGE);
        return 0;
    }
    // Whatever the cache held is gone from here on.
    if (to == TO_CACHE) {
        f->cached_sector = -1;
        f->cached_len = 0;
    }
    uint8_t *bytes;
    if (u.stored == u.len) {
        // Kept as it is: read straight into its place.
        if (to == TO_CACHE && !(dest = mpq_cache_buffer(f, u.len))) return 0;
        bytes = dest;
    } else if (!(bytes = mpq_reserve_scratch(a, u.stored))) {
        return 0;
    }
    // A single unit that does not unpack under its name's key may have been
    // encrypted under that of "(listfile)", as every file once was; with no
    // sector table to recover the key from, that key is tried once.
    int second_key = (f->flags & BLOCK_ENCRYPTED) && f->kind == KIND_SINGLE && u.stored != u.len &&
                     f->file_key != mpq_listfile_key(f);
    int ok = read_at(a, u.pos, bytes, u.stored);
    if (!ok) mpq_fail(a, MPQ_SHORT_READ);
    ok = ok && finish_unit(f, &u, bytes, to, dest);
    if (!ok && second_key && mpq_unpack_failed(a->failure.result)) {
        MPQFailure own_failure = mpq_take_failure(a);
        uint32_t own = f->file_key;
        f->file_key = mpq_listfile_key(f);
        ok = read_at(a, u.pos, bytes, u.stored) && finish_unit(f, &u, bytes, to, dest);
        if (!ok) {
            // The name's key stays, and its failure is the one told.
            f->file_key = own;
            mpq_put_failure(a, &own_failure);
        }
    }
    mpq_trim_buffers(a);
    if (ok && to == TO_CACHE) {
        assert(f->unpacked && u.len <= f->unpacked_cap);
        f->cached_sector = (int32_t)k;
        f->cached_start = (uint64_t)k * mpq_unit_span(f);
        f->cached_len = u.len;
    }
    return ok;
}

int mpq_load_unit_cached(MPQFile *f, uint32_t k) {
    return load_unit(f, k, TO_CACHE, nullptr);
}

static int load_unit_into(MPQFile *f, uint32_t k, uint8_t *dest) {
    return load_unit(f, k, TO_CALLER, dest);
}

// Locates unit k of a run again: every unit of a run was located when the
// run was measured.
static void relocate_unit(const MPQFile *f, uint32_t k, MPQUnit *u) {
    [[maybe_unused]] int located = locate_unit(f, k, u);
    assert(located);
}

// Decrypts the units [k, end) of an encrypted file, their stored bytes one
// after another at `bytes`. Each unit has a key of its own, so they are
// taken two at a time, side by side.
static void decrypt_run(MPQFile *f, uint32_t k, uint32_t end, uint8_t *bytes) {
    assert(f->flags & BLOCK_ENCRYPTED);
    MPQUnit u, v;
    for (uint32_t i = k; i < end; i += 2) {
        relocate_unit(f, i, &u);
        if (i + 1 == end) {
            mpq_decrypt(bytes, u.stored, f->file_key + i);
            break;
        }
        relocate_unit(f, i + 1, &v);
        mpq_decrypt_two(bytes, u.stored, f->file_key + i, bytes + u.stored, v.stored,
                        f->file_key + i + 1);
        bytes += u.stored + v.stored;
    }
}

// Loads whole units from k on straight into `dest`, as many as fit in
// `room` bytes. Their stored bytes lie one after another in the archive, so
// a run of them, at most MPQ_RUN_BYTES, is fetched with one host read (into
// `dest` itself when every unit of the run is kept as it is, their data
// then being where it belongs), then decrypted (two units at a time) and
// each finished in turn. A unit that does not fit the archive ends the run
// and meets its failure on its own; so does a short host read, each unit of
// the run then read alone. Returns the bytes delivered, all of them whole
// units; *failed tells whether a unit of the run failed, told on the
// console, after them.
uint64_t mpq_load_run(MPQFile *f, uint32_t k, uint8_t *dest, uint64_t room, int *failed) {
    MPQArchive *a = f->archive;
    assert(k < f->unit_count && mpq_unit_len(f, k) <= room);
    *failed = 1;
    if (!mpq_ready_units(f)) return 0;
    MPQUnit u;
    uint32_t end = k;
    uint64_t first = 0, out = 0, stored = 0;
    int all_raw = 1;
    for (; end < f->unit_count && locate_unit(f, end, &u) && within_limit(f, &u); end++) {
        if (end == k) first = u.pos;
        if (out + u.len > room || u.pos != first + stored ||
            (end > k && stored + u.stored > MPQ_RUN_BYTES))
            break;
        all_raw &= u.stored == u.len;
        out += u.len;
        stored += u.stored;
    }
    assert(end <= f->unit_count && out <= room);
    if (end <= k + 1) {
        *failed = !load_unit_into(f, k, dest);
        return *failed ? 0 : mpq_unit_len(f, k);
    }

    uint8_t *bytes = all_raw ? dest : mpq_reserve_scratch(a, stored);
    if (!bytes) return 0;
    uint64_t done = 0;
    uint32_t i = k;
    if (!read_at(a, first, bytes, stored)) {
        for (; i < end && load_unit_into(f, i, dest + done); i++)
            done += mpq_unit_len(f, i);
    } else {
        if (f->flags & BLOCK_ENCRYPTED) decrypt_run(f, k, end, bytes);
        for (uint64_t at = 0; i < end; i++) {
            relocate_unit(f, i, &u);
            if (!finish_unit(f, &u, bytes + at, TO_CALLER, dest + done, DECRYPTED)) break;
            done += u.len;
            at += u.stored;
        }
        mpq_trim_buffers(a);
    }
    assert(done <= out);
    *failed = i < end;
    return done;
}
