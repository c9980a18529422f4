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
// A sectored file with BLOCK_SECTOR_CRC has n + 2 words in its table: the
// bytes from offset word n to word n + 1 hold one checksum per sector, never
// encrypted: n little-endian words, or, when they are fewer than 4 n bytes,
// a zlib unit (method byte 0x02) that unpacks to them. Checksum i is zlib's
// adler32 started from 0 over sector i's stored bytes after decryption; 0
// means none was recorded.
//
// A unit (sector or single unit) is kept as it is only when its stored
// length equals its unpacked length; any other is unpacked by its method.
#pragma once

#include "mpq/fs_mpq.h"

#include <cstdint>

// One open file stream; the host sees its first member.
struct MPQFile {
    VFSStream vfs; // the seven operations; the host's 8 bytes are not written
    uint32_t flags;
    uint32_t file_key;   // 0 when not encrypted; settled before the first unit
    MPQArchive *archive; // one reference held
    uint64_t position;
    uint64_t file_size;
    uint64_t stored_size;
    uint64_t file_pos;
    int32_t cached_sector;  // unit held by `unpacked`; -1 for none
    uint8_t *unpacked;      // owned; one unpacked unit
    uint32_t *sector_table; // owned; decrypted and checked sector-offset table

    uint32_t block_index;
    uint32_t unit_count;   // sectors, pieces, or 1
    int32_t units_ready;   // key settled and sector table read
    uint32_t *sector_sums; // one checksum per sector, behind the sector table; null when none
    int32_t read_once;     // the stream reads the file whole, once: nothing is cached
    uint64_t cached_start; // file offset of the cached unit
    uint32_t cached_len;   // its length; 0 when nothing is cached
    uint64_t unpacked_cap; // bytes allocated at `unpacked`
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
// The extended reading has no bound for a compressed unit (bzip2 and LZMA
// may unpack a byte to thousands).
uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored, int extended);

// What unpacking a unit came to.
enum {
    MPQ_UNPACKED = 0,       // the output filled exactly, the stream ended there
    MPQ_UNPACK_MISFIT,      // the stream ended short of the output, or went on past it
    MPQ_UNPACK_BROKEN,      // zlib rejected the stream's data or its Adler-32
    MPQ_UNPACK_UNSUPPORTED, // the method byte names no method that is read
    MPQ_UNPACK_NO_MEMORY,
};

// Unpacks one unit into `dest_len` bytes at `dest`. With a null `dest` the
// decoder runs all the same and only counts its output: the answer tells
// whether the unit would fill `dest_len` bytes, before a buffer of that size
// is made. Prints nothing.
int mpq_unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
               uint32_t src_len);
// The extended reading's mpq_unpack: every method and combination of them
// (see decompress.cpp). A unit packed by several methods passes through
// `spare`, made as long as the unit when it is shorter, and kept.
int mpq_unpack_ext(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                   uint32_t src_len, MPQStageBuffer *spare);
// Makes `*buf` hold at least `need` bytes; what it held is not kept. Null,
// after the out-of-memory report, when memory is out.
uint8_t *mpq_reserve(uint8_t **buf, uint64_t *cap, uint64_t need);
// Prints the message of a failed unpacking (`status` from mpq_unpack);
// `archive` names the archive for the failures the decoders leave unsaid,
// null to leave them unsaid.
void mpq_report_unpack(int status, const uint8_t *src, uint32_t src_len, const char *archive);

// Units claiming more than this get their buffer in steps, as their data
// show that they fill it, so that the claim of a corrupt unit costs no
// buffer of its size.
enum : uint32_t { MPQ_MEASURED_UNIT = 16u << 20 };
// Unpacks a unit of such a claim into `*buf` (malloc'd, `*cap` bytes, null
// and 0 for none), which it grows as it goes: never to more than 16 times
// what the data have filled, nor past `dest_len`. On success `*buf` holds
// the `dest_len` bytes; either way the buffer stays the caller's. Answers
// as mpq_unpack; prints nothing.
// With `spare` (the extended reading's middle buffer, see mpq_unpack_ext)
// every method is read; null reads as mpq_unpack.
int mpq_unpack_grown(int imploded, uint8_t **buf, uint64_t *cap, uint32_t dest_len,
                     const uint8_t *src, uint32_t src_len, MPQStageBuffer *spare);
// The most stored bytes fetched with one host read for a run of whole units.
enum : uint32_t { MPQ_RUN_BYTES = 1u << 20 };

// The DCL adapters: input from memory, handed over once; output into the
// caller's buffer, a block at a time, or only counted when `out_pos` is null.
struct BlastBuffers {
    uint8_t *out_pos;
    uint32_t out_room;
    const uint8_t *in_data;
    uint32_t in_size;
    uint32_t in_given; // the input has been handed over
};
uint32_t mpqf_blastin(void *ctx, const uint8_t **buf);
int mpqf_blastout(void *ctx, uint8_t *buf, uint32_t len);
