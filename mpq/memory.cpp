// SPDX-License-Identifier: Zlib
// What memory reading takes and keeps.
//
// Buffers grow to the largest need and are kept: a stream's cache holds one
// unit; the archive's scratch buffer holds the stored bytes of the unit or
// run being read and its middle-stage buffer a unit packed by several
// methods, both shared by its streams (calls never overlap) and kept
// between calls only while they are no larger than a run (MPQ_RUN_BYTES).
// A unit claiming more than MPQ_MEASURED_UNIT gets room mapped for its
// claim instead, which costs memory only where its data are written, so a
// corrupt claim costs no memory of its size; when its stream lets it go,
// the archive keeps it for the next large unit while another of its
// streams is open, and gives it back when the last one closes.
//
// Every size asked for here is one the archive chose (a unit, the stored
// bytes of a unit or run): memory that cannot be had fails the read with
// MPQ_NO_MEMORY, recorded for its archive, and the engine goes on.
#include "mpq/memory.h"

#include "mpq/report.h"
#include "mpq/units.h"
#include "mpq/unpack.h"

#include <assert.h>
#include <stdlib.h>
#include <sys/mman.h>

// Room for a large unit: address space for its whole claim, which the
// kernel backs with memory page by page only where a decoder writes, so a
// claim its data do not fill costs memory only for what they do fill. The
// room is asked for in huge pages where the system allows them: a unit of
// tens of MiB then costs a few dozen page faults instead of thousands.
uint8_t *mpq_map_room(uint64_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, len, MADV_HUGEPAGE); // a hint: without it the room works the same
    return (uint8_t *)p;
}

void mpq_unmap_room(uint8_t *room, uint64_t len) {
    if (room) munmap(room, len);
}

void mpq_idle_room(uint8_t *room, uint64_t len) {
    madvise(room, len, MADV_FREE); // a hint too: kept pages cost nothing but memory
}

uint8_t *mpq_reserve(uint8_t **buf, uint64_t *cap, uint64_t need) {
    if (*cap >= need && *buf) return *buf;
    free(*buf);
    *cap = 0;
    *buf = (uint8_t *)malloc(need ? need : 1);
    if (!*buf) return nullptr;
    *cap = need;
    return *buf;
}

uint8_t *mpq_reserve_scratch(MPQArchive *a, uint64_t need) {
    uint8_t *p = mpq_reserve(&a->mem.scratch, &a->mem.scratch_cap, need);
    if (!p) mpq_fail(a, MPQ_NO_MEMORY);
    return p;
}

void mpq_trim_buffers(MPQArchive *a) {
    if (a->mem.scratch_cap > MPQ_RUN_BYTES) {
        free(a->mem.scratch);
        a->mem.scratch = nullptr;
        a->mem.scratch_cap = 0;
    }
    if (a->mem.stage.cap > MPQ_RUN_BYTES) {
        free(a->mem.stage.buf);
        a->mem.stage.buf = nullptr;
        a->mem.stage.cap = 0;
    }
}

void mpq_free_buffers(MPQArchive *a) {
    free(a->mem.scratch);
    free(a->mem.stage.buf);
    mpq_unmap_room(a->mem.kept_room, a->mem.kept_room_len);
    a->mem = {};
}

// A large unit's room that a stream gives back is kept by its archive for
// the next large unit: a game reads its large files again and again, and
// room the system has backed once costs no page faults the next time. Its
// pages are marked free, so the system takes them back whenever it needs
// the memory (what it takes reads as zeros, and a decoder writes every byte
// it serves). The archive keeps one room, the largest, while a stream is
// open (mpq_close_cache gives it back after the last).
static void keep_room(MPQArchive *a, uint8_t *room, uint64_t len) {
    if (a->mem.kept_room && a->mem.kept_room_len >= len) {
        mpq_unmap_room(room, len);
        return;
    }
    mpq_unmap_room(a->mem.kept_room, a->mem.kept_room_len);
    mpq_idle_room(room, len);
    a->mem.kept_room = room;
    a->mem.kept_room_len = len;
}

// The cache's buffer is malloc'd, or, for a unit claiming more than
// MPQ_MEASURED_UNIT, a mapping of its claim (`unpacked_mapped`); this is
// the one place that gives either back.
void mpq_release_cache(MPQFile *f, RoomFate fate) {
    if (f->unpacked_mapped && fate == KEEP_ROOM)
        keep_room(f->archive, f->unpacked, f->unpacked_cap);
    else if (f->unpacked_mapped)
        mpq_unmap_room(f->unpacked, f->unpacked_cap);
    else
        free(f->unpacked);
    f->unpacked = nullptr;
    f->unpacked_cap = 0;
    f->unpacked_mapped = 0;
}

void mpq_close_cache(MPQFile *f) {
    MPQArchive *a = f->archive;
    mpq_release_cache(f, KEEP_ROOM);
    assert(a->mem.streams > 0);
    if (--a->mem.streams != 0) return;
    mpq_unmap_room(a->mem.kept_room, a->mem.kept_room_len);
    a->mem.kept_room = nullptr;
    a->mem.kept_room_len = 0;
}

uint8_t *mpq_cache_buffer(MPQFile *f, uint32_t len) {
    assert(f->cached_sector == -1);
    if (f->unpacked_mapped) mpq_release_cache(f, KEEP_ROOM);
    uint8_t *p = mpq_reserve(&f->unpacked, &f->unpacked_cap, len);
    if (!p) mpq_fail(f->archive, MPQ_NO_MEMORY);
    return p;
}

uint8_t *mpq_cache_room(MPQFile *f, uint32_t len) {
    assert(f->cached_sector == -1 && len > MPQ_MEASURED_UNIT);
    if (f->unpacked_mapped && f->unpacked_cap >= len) return f->unpacked;
    mpq_release_cache(f, KEEP_ROOM);
    MPQArchive *a = f->archive;
    if (a->mem.kept_room && a->mem.kept_room_len >= len) {
        f->unpacked = a->mem.kept_room;
        f->unpacked_cap = a->mem.kept_room_len;
        f->unpacked_mapped = 1;
        a->mem.kept_room = nullptr;
        a->mem.kept_room_len = 0;
        return f->unpacked;
    }
    if (!(f->unpacked = mpq_map_room(len))) {
        mpq_fail(a, MPQ_NO_MEMORY);
        return nullptr;
    }
    f->unpacked_cap = len;
    f->unpacked_mapped = 1;
    return f->unpacked;
}
