// SPDX-License-Identifier: Zlib
// The DCL implode decoder over memory. blast asks its reader for input
// until the end code; the unit is all the input there is, so the reader
// hands it over once, and a second call means the stream ran past its end.
// blast hands its output over in blocks of at most one window (4096 bytes);
// a block that does not fit whole into the room left is refused whole, and
// blast stops there.
#include "codecs/dcl.h"

#include <assert.h>
#include <string.h>

uint32_t mpqf_blastin(void *ctx, const uint8_t **buf) {
    BlastBuffers *b = (BlastBuffers *)ctx;
    if (b->in_given) return 0;
    b->in_given = 1;
    *buf = b->in_data;
    return b->in_size;
}

int mpqf_blastout(void *ctx, uint8_t *buf, uint32_t len) {
    BlastBuffers *b = (BlastBuffers *)ctx;
    if (b->out_room < len) return 1; // a block that does not fit is refused whole
    if (b->out_pos) {
        memcpy(b->out_pos, buf, len);
        b->out_pos += len;
    }
    b->out_room -= len;
    return 0;
}

CodecResult codec_dcl(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out) {
    assert(cap <= UINT32_MAX && len <= UINT32_MAX);
    BlastBuffers b;
    b.out_pos = dst;
    b.out_room = (uint32_t)cap;
    b.in_data = src;
    b.in_size = (uint32_t)len;
    b.in_given = 0;
    uint32_t unused = 0;
    switch (blast_unused(mpqf_blastin, &b, mpqf_blastout, &b, &unused)) {
    case 0:
        *out = {cap - b.out_room, unused};
        return CODEC_SUCCESS;
    case 1:
        return CODEC_INSUFFICIENT_SPACE;
    case 2:
        return CODEC_SHORT_INPUT;
    default:
        return CODEC_BAD_DATA;
    }
}
