// SPDX-License-Identifier: Zlib
// The DCL implode decoder (blast.h) over memory: the whole stream as its
// one input block, the output into a room of the caller's, a block at a
// time.
#pragma once

#include "codecs/blast.h"
#include "codecs/result.h"

// The adapters' shared state: input from memory, handed over once; output
// into the room, or only counted when `out_pos` is null.
struct BlastBuffers {
    uint8_t *out_pos;
    uint32_t out_room;
    const uint8_t *in_data;
    uint32_t in_size;
    uint32_t in_given; // the input has been handed over
};
uint32_t mpqf_blastin(void *ctx, const uint8_t **buf);
int mpqf_blastout(void *ctx, uint8_t *buf, uint32_t len);

// A CodecFn over blast: the end code reached with every block taken is
// CODEC_SUCCESS, with the whole bytes after the end code as unused; a block
// that does not fit the room is CODEC_INSUFFICIENT_SPACE, input that ends
// without an end code CODEC_SHORT_INPUT, any other failure CODEC_BAD_DATA.
// Counts with a null `dst`.
CodecResult codec_dcl(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out);
