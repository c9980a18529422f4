// SPDX-License-Identifier: Zlib
// File streams inside an archive: the stream record and its operations
// (stream.cpp), its units (units.cpp) and its key (file_key.cpp).
//
// A file's data lies in one of three ways (block flags):
//   stored       no compression flag: the file's bytes as they are. When
//                encrypted, piece i (file offset i * sector size, the last
//                one shorter) is encrypted with file key + i; with the
//                single-unit flag the whole file is one piece.
//   single unit  a compression flag and BLOCK_SINGLE_UNIT: one unit of
//                stored_size bytes that unpacks to file_size bytes,
//                encrypted with the file key.
//   sectored     a compression flag alone: a sector-offset table of n + 1
//                words (n sectors; one more word with sector checksums),
//                encrypted with file key - 1, then the sectors, sector i
//                encrypted with file key + i.
// A sectored file with BLOCK_SECTOR_CRC has n + 2 words in its table: the
// bytes from offset word n to word n + 1 hold one checksum per sector, never
// encrypted: n little-endian words, or, when they are fewer than 4 n bytes,
// a zlib unit (method byte 0x02) that unpacks to them. Checksum i is zlib's
// adler32 started from 0 over sector i's stored bytes after decryption; 0
// means none was recorded.
//
// A unit (sector or single unit) is kept as it is only when its stored
// length equals its unpacked length; any other is unpacked by its method.
//
// A plain (not encrypted) stored file has no unit of the format: its reads
// shorter than MPQ_STORED_PIECE are served from pieces of that length at
// multiples of it in the file (the last one shorter), whatever the sector
// size; longer reads go straight to the host.
#pragma once

#include "mpq/archive.h"

#include <cstdint>

// The piece of a plain stored file that a short read fetches and caches.
enum : uint32_t { MPQ_STORED_PIECE = 4096 };

// How a file's data lie (see above), told by its block flags.
enum MPQFileKind : int32_t { KIND_STORED, KIND_SINGLE, KIND_SECTORED };

// The span of the file that one of its units covers, unless the file is one
// unit: a piece for a plain stored file, a sector for every other.
static inline uint32_t mpq_piece_span(MPQFileKind kind, uint32_t flags, uint32_t sector_size) {
    return kind == KIND_STORED && !(flags & BLOCK_ENCRYPTED) ? MPQ_STORED_PIECE : sector_size;
}

// One open file stream; the host sees its first member.
struct MPQFile {
    VFSStream vfs; // the seven operations; the host's 8 bytes are not written
    uint32_t flags;
    MPQFileKind kind;    // worked out from `flags` once, when the stream is made
    uint32_t file_key;   // 0 when not encrypted; settled before the first unit
    MPQArchive *archive; // one reference held
    uint64_t position;
    uint64_t file_size;
    uint64_t stored_size;
    uint64_t file_pos;
    int32_t cached_sector;  // unit held by `unpacked`; -1 for none
    uint8_t *unpacked;      // owned; one unpacked unit (see mpq_release_cache)
    uint32_t *sector_table; // owned; decrypted and checked sector-offset table

    uint32_t block_index;
    uint32_t unit_count;     // sectors, pieces, or 1
    int32_t units_ready;     // key settled and sector table read
    uint32_t *sector_sums;   // one checksum per sector, behind the sector table; null when none
    int32_t read_once;       // the stream reads the file whole, once: nothing is cached
    uint64_t cached_start;   // file offset of the cached unit
    uint32_t cached_len;     // its length; 0 when nothing is cached
    uint64_t unpacked_cap;   // bytes allocated at `unpacked`
    int32_t unpacked_mapped; // `unpacked` is a mapping of `unpacked_cap` bytes, not malloc'd
};
static_assert(offsetof(MPQFile, vfs) == 0);
static_assert(sizeof(VFSStream) == 64);

int32_t MPQF_readbytes(VFSStream *file, void *buffer, int32_t count);
int32_t MPQF_writebytes(VFSStream *file, const void *buffer, int32_t count);
int32_t MPQF_seek(VFSStream *file, uint64_t pos);
uint64_t MPQF_tell(VFSStream *file);
uint64_t MPQF_getlen(VFSStream *file);
int32_t MPQF_close(VFSStream *file);
void MPQF_flush(VFSStream *file);

VFSStream *MPQ_OpenVFS(ArchiveFuncs *archive, FileLocation *loc, const char *mode);
void MPQ_ReadFile(ArchiveFuncs *archive, FileLocation *loc, char *buffer);
