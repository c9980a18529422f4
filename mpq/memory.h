// SPDX-License-Identifier: Zlib
// What memory reading takes and keeps (memory.cpp), decided in one place:
// the buffers that grow to the largest need and are kept, the archive's
// scratch and middle-stage buffers trimmed after each call, a stream's
// cache, and the mapped room of large units, which the archive keeps for
// the next.
#pragma once

#include "mpq/stream.h"

#include <cstdint>

// Makes `*buf` hold at least `need` bytes; what it held is not kept. Null,
// telling nothing, when memory is out.
uint8_t *mpq_reserve(uint8_t **buf, uint64_t *cap, uint64_t need);

// Address space for `len` bytes, backed by memory only where written; null
// when there is none. Its owner gives it back with mpq_unmap_room(room, len).
uint8_t *mpq_map_room(uint64_t len);
void mpq_unmap_room(uint8_t *room, uint64_t len);
// Marks a room's pages free for the system to take back when it needs
// memory; pages it has not taken keep their bytes, and those it has read
// as zeros when next touched.
void mpq_idle_room(uint8_t *room, uint64_t len);

// The archive's one buffer of stored bytes, for the call under way; null,
// with MPQ_NO_MEMORY recorded, when memory is out.
uint8_t *mpq_reserve_scratch(MPQArchive *a, uint64_t need);
// After a call: the scratch and middle-stage buffers are kept only while
// they are no larger than a run.
void mpq_trim_buffers(MPQArchive *a);
// At the archive's close: every buffer it kept.
void mpq_free_buffers(MPQArchive *a);

// Room for the stream's one cached unit of `len` bytes, in a buffer of its
// own (mpq_cache_buffer) or, for a unit claiming more than
// MPQ_MEASURED_UNIT, mapped for its claim (mpq_cache_room); null, with
// MPQ_NO_MEMORY recorded, when memory is out. The cache holds nothing while it is made.
uint8_t *mpq_cache_buffer(MPQFile *f, uint32_t len);
uint8_t *mpq_cache_room(MPQFile *f, uint32_t len);
// Gives back the stream's cache buffer, whichever way it was made: a large
// unit's room to its archive to keep for the next (KEEP_ROOM), or to the
// system (DROP_ROOM: what a failed claim wrote).
enum RoomFate { KEEP_ROOM, DROP_ROOM };
void mpq_release_cache(MPQFile *f, RoomFate fate);
// At a stream's close: its cache given back, and the archive's kept room
// too when no other stream of the archive is open (a->mem.streams).
void mpq_close_cache(MPQFile *f);
