// Unpacking one stored unit of a file (unpack.cpp), with the DCL decoder's
// adapters and the buffers unpacking grows.
#pragma once

#include "mpq/archive.h"

#include <cstdint>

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
// (see unpack.cpp). A unit packed by several methods passes through
// `spare`, made as long as the unit when it is shorter, and kept.
int mpq_unpack_ext(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                   uint32_t src_len, MPQStageBuffer *spare);
// Makes `*buf` hold at least `need` bytes; what it held is not kept. Null,
// after the out-of-memory report, when memory is out.
uint8_t *mpq_reserve(uint8_t **buf, uint64_t *cap, uint64_t need);
// Units claiming more than this are unpacked into room mapped for their
// claim (mpq_map_room), which costs memory only where it is written, so
// that the claim of a corrupt unit costs no memory of its size.
enum : uint32_t { MPQ_MEASURED_UNIT = 16u << 20 };
// Address space for `len` bytes, backed by memory only where written; null
// when there is none. Its owner gives it back with mpq_unmap_room(room, len).
uint8_t *mpq_map_room(uint64_t len);
void mpq_unmap_room(uint8_t *room, uint64_t len);
// Marks a room's pages free for the system to take back when it needs
// memory; pages it has not taken keep their bytes, and those it has read
// as zeros when next touched.
void mpq_idle_room(uint8_t *room, uint64_t len);
// Unpacks a unit of such a claim into `room` (dest_len bytes from
// mpq_map_room), writing only as far as its data reach: zlib and DCL in one
// pass, every other method measured first. Answers as mpq_unpack; prints
// nothing. With `spare` (the extended reading's middle buffer, see
// mpq_unpack_ext) every method is read; null reads as mpq_unpack.
int mpq_unpack_large(int imploded, uint8_t *room, uint32_t dest_len, const uint8_t *src,
                     uint32_t src_len, MPQStageBuffer *spare);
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

// Unpacks one unit; returns 1 only when `dest` was filled completely.
int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len);
