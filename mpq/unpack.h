// SPDX-License-Identifier: Zlib
// Unpacking one stored unit of a file (unpack.cpp): one table of the
// methods, one dispatcher over it, and the buffers unpacking grows.
#pragma once

#include "mpq/archive.h"
#include "mpq/result.h"

#include "codecs/dcl.h" // the DCL adapters, mpqf_blastin and mpqf_blastout

#include <cstdint>

// Whether a unit's first byte `byte` names methods that `reading` reads.
int mpq_names_method(uint8_t byte, MPQReading reading);
// The most bytes a packed unit of `stored` bytes can unpack to in
// `reading`: by the largest ratio of the methods the block's flags allow.
// The extended reading has no bound for a compressed unit (bzip2 and LZMA
// may unpack a byte to thousands); its large units are measured.
uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored, MPQReading reading);

// Units claiming more than this are unpacked into room mapped for their
// claim (mpq_map_room), which costs memory only where it is written, so
// that the claim of a corrupt unit costs no memory of its size. Their
// decoding writes `dest` only as far as their data reach: a method that
// decodes in one pass writes it at once; any other is measured first.
enum : uint32_t { MPQ_MEASURED_UNIT = 16u << 20 };

// Unpacks one unit of `src_len` stored bytes (with BLOCK_IMPLODED one DCL
// stream; otherwise a method byte, then its data) into `dest_len` bytes at
// `dest`, in `reading`. The unit is unpacked (MPQ_OK) only when its
// stages make exactly `dest_len` bytes and each ends where its input does.
// With a null `dest` the decoders run all the same and only count: the
// answer tells whether the unit would fill `dest_len` bytes, before a
// buffer of that size is made. A unit of several methods passes through
// `spare` (the extended reading's), made as long as the unit when it is
// shorter, and kept. Prints nothing; a failure says in `*failure` where.
MPQResult mpq_unpack(MPQReading reading, int imploded, uint8_t *dest, uint32_t dest_len,
                     const uint8_t *src, uint32_t src_len, MPQStageBuffer *spare,
                     MPQFailure *failure);

// Unpacks one unit in the plain reading, telling a failure on the console;
// returns 1 only when `dest` was filled completely.
int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len);
