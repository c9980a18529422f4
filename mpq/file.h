// File streams inside an archive, and the unpacking of one stored unit.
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
// A unit (sector or single unit) whose stored length is at least its
// unpacked length is kept as it is: its first unpacked-length bytes are the
// data, with no method byte.
#pragma once

#include "mpq/fs_mpq.h"

#include <cstdint>

// One open file stream; the host sees its first member.
struct MPQFile {
    VFSStream vfs; // the seven operations; the host's 8 bytes are not written
    uint32_t flags;
    uint32_t file_key;   // 0 when not encrypted
    MPQArchive *archive; // one reference held
    uint64_t position;
    uint64_t file_size;
    uint64_t stored_size;
    uint64_t file_pos;
    int32_t cached_sector;  // unit held by `unpacked`; -1 for none
    uint8_t *unpacked;      // owned; one unpacked unit
    uint32_t *sector_table; // owned; decrypted sector-offset table

    uint32_t unpacked_cap; // bytes allocated at `unpacked`
    uint32_t unit_count;   // sectors, pieces, or 1
    uint8_t *stored_buf;   // owned; stored bytes of one unit, sized once
    uint64_t stored_cap;   // bytes allocated at `stored_buf`
    int32_t read_once;     // the stream reads the file whole, once: nothing is cached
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

// The most bytes a packed unit of `stored` bytes can unpack to. Deflate
// reaches at most 1032:1 (a 258-byte match in two bits); DCL implode at most
// 518 bytes in 22 bits, under 189:1.
enum { MPQ_ZLIB_MAX_RATIO = 1032, MPQ_DCL_MAX_RATIO = 189 };
uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored);

// MPQF_decompress with one more answer: *reported is set to 1 when a
// failure has already been told on the console.
int mpqf_unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                uint32_t src_len, int *reported);

// Whether a unit would unpack to all of `dest_len` bytes, found by running
// its decoder without keeping the output; prints what mpqf_unpack prints.
// Units claiming more than MPQ_MEASURED_UNIT bytes are measured before their
// buffer is allocated, so that the claim of a corrupt unit costs no memory.
enum : uint32_t { MPQ_MEASURED_UNIT = 16u << 20 };
int mpqf_unpack_fills(int imploded, uint32_t dest_len, const uint8_t *src, uint32_t src_len,
                      int *reported);

// The DCL adapters: input from memory, handed over once; output into the
// caller's buffer, a block at a time.
struct BlastBuffers {
    uint8_t *out_pos;
    uint32_t out_room;
    const uint8_t *in_data;
    uint32_t in_size;
    uint32_t in_given; // the input has been handed over
};
uint32_t mpqf_blastin(void *ctx, const uint8_t **buf);
int mpqf_blastout(void *ctx, uint8_t *buf, uint32_t len);
