// SPDX-License-Identifier: Zlib
// zlib streams: a 2-byte header (method 8, a window of up to 32 KiB, no
// preset dictionary), deflate data (RFC 1951), then the Adler-32 of the
// output, big-endian (RFC 1950). Raw deflate data and gzip framing are not
// zlib streams.
//
// Fast path. Entry: the whole stream is at `src` and there is a room of
// `cap` bytes at `dst`; libdeflate reads no further than `len` and writes no
// further than `cap`, and succeeds only when the stream ends within the
// room with its Adler-32 right, which is zlib's success too. It says how
// much of the input the stream took. Every other outcome is handed to the
// exact path, zlib's inflate, which tells a stream that goes on past the
// room from one cut short and from damaged data.
#include "codecs/zlib.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

// One decompressor serves every call; made at first use (tried again at
// the next stream when memory ran out), freed when the library is unloaded.
static libdeflate_decompressor *fast_inflater;

__attribute__((destructor)) static void free_fast_inflater(void) {
    libdeflate_free_decompressor(fast_inflater);
    fast_inflater = nullptr;
}

int codec_zlib_has_fast_decoder(void) {
    return fast_inflater != nullptr;
}

static int fast_inflater_ready(void) {
    if (!fast_inflater) fast_inflater = libdeflate_alloc_decompressor();
    return fast_inflater != nullptr;
}

// zlib's answer once it stopped: Z_FINISH reports a room used up and an
// input cut short alike as Z_BUF_ERROR, told apart by what is left.
static CodecResult zlib_result(int rc, int room_left) {
    if (rc == Z_STREAM_END) return CODEC_SUCCESS;
    if (rc == Z_BUF_ERROR) return room_left ? CODEC_SHORT_INPUT : CODEC_INSUFFICIENT_SPACE;
    return rc == Z_MEM_ERROR ? CODEC_NO_MEMORY : CODEC_BAD_DATA;
}

CodecResult codec_zlib(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, CodecOutput *out) {
    if (dst) {
        if (!fast_inflater_ready()) return CODEC_NO_MEMORY;
        size_t used = 0, produced = 0;
        if (libdeflate_zlib_decompress_ex(fast_inflater, src, len, dst, cap, &used, &produced) ==
            LIBDEFLATE_SUCCESS) {
            *out = {produced, len - used};
            return CODEC_SUCCESS;
        }
    }

    const uInt SCRATCH = 1u << 16;
    uint8_t *scratch = nullptr;
    if (!dst && !(scratch = (uint8_t *)malloc(SCRATCH))) return CODEC_NO_MEMORY;
    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = (Bytef *)src;
    z.avail_in = (uInt)len;
    int rc = inflateInit2(&z, 15);
    uint64_t produced = 0;
    int room_left = 0;
    if (rc == Z_OK && dst) {
        z.next_out = dst;
        z.avail_out = (uInt)cap;
        // Z_FINISH gives the bytes of a sync flush, without zlib keeping a
        // window of the output when it all fits.
        rc = inflate(&z, Z_FINISH);
        produced = cap - z.avail_out;
        room_left = z.avail_out != 0;
    } else if (rc == Z_OK) {
        // Counted up to one byte past the room, so that a stream going on
        // past it shows; each round makes progress or ends with Z_BUF_ERROR.
        uint64_t left = (uint64_t)cap + 1;
        while (rc == Z_OK && left) {
            z.next_out = scratch;
            z.avail_out = left < SCRATCH ? (uInt)left : SCRATCH;
            uInt asked = z.avail_out;
            rc = inflate(&z, Z_NO_FLUSH);
            left -= asked - z.avail_out;
        }
        produced = (uint64_t)cap + 1 - left;
        if (rc == Z_OK || produced > cap) rc = Z_BUF_ERROR; // more output than the room
        room_left = produced <= cap;
    }
    size_t unused = z.avail_in;
    inflateEnd(&z);
    free(scratch);
    CodecResult r = zlib_result(rc, room_left);
    if (r == CODEC_SUCCESS) *out = {(size_t)produced, unused};
    return r;
}
