// Unpacking one compressed unit of a file: a sector or a single unit.
//
// With BLOCK_IMPLODED the whole unit is one DCL implode stream. Otherwise
// its first byte names the method and the rest is its data:
//   0x02  a zlib stream (RFC 1950: header, deflate data, Adler-32)
//   0x08  a DCL implode stream
// Any other byte is an unsupported method; the output is cleared.
//
// A unit is unpacked only when its decoder filled the whole output: zlib
// with its output room used up, DCL with the end code reached and every
// block taken, the last one ending exactly at the end of the output.
#include "mpq/file.h"

#include "mpq/blast.h"
#include "plugin/plugin.h"

#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored) {
    // A compressed unit may name either method in its first byte, so the
    // larger ratio applies to it.
    if ((flags & BLOCK_IMPLODED) && !(flags & BLOCK_COMPRESSED)) return stored * MPQ_DCL_MAX_RATIO;
    return stored * MPQ_ZLIB_MAX_RATIO;
}

// ---------------------------------------------------------------- DCL

uint32_t mpqf_blastin(void *ctx, const uint8_t **buf) {
    BlastBuffers *b = (BlastBuffers *)ctx;
    // The unit is all the input there is: a second call means the stream
    // ran past its end without an end code.
    if (b->in_given) return 0;
    b->in_given = 1;
    *buf = b->in_data;
    return b->in_size;
}

int mpqf_blastout(void *ctx, uint8_t *buf, uint32_t len) {
    BlastBuffers *b = (BlastBuffers *)ctx;
    if (b->out_room < len) return 1; // a block that does not fit is refused whole
    memcpy(b->out_pos, buf, len);
    b->out_pos += len;
    b->out_room -= len;
    return 0;
}

static int unpack_dcl(uint8_t *dest, uint32_t dest_len, const uint8_t *src, uint32_t src_len) {
    BlastBuffers b;
    b.out_pos = dest;
    b.out_room = dest_len;
    b.in_data = src;
    b.in_size = src_len;
    b.in_given = 0;
    int rc = blast(mpqf_blastin, &b, mpqf_blastout, &b);
    return rc == 0 && b.out_room == 0;
}

// ---------------------------------------------------------------- zlib

// One decompressor serves every call; made at first use, freed when the
// library is unloaded.
static libdeflate_decompressor *fast_inflater;
static int fast_inflater_failed;

__attribute__((destructor)) static void free_fast_inflater(void) {
    libdeflate_free_decompressor(fast_inflater);
    fast_inflater = nullptr;
}

// Fast path. Entry: the whole unit is at `src` and `dest` has exactly
// `dest_len` bytes of room; libdeflate reads no further than `src_len` and
// writes no further than `dest_len`. It answers only for a stream that
// decodes completely to exactly `dest_len` bytes; every other outcome
// (short, long, corrupt, a missing trailer, no decompressor) is left to
// zlib, which decides success and messages.
static int unpack_zlib_fast(uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                            uint32_t src_len) {
    if (!fast_inflater) {
        if (fast_inflater_failed) return 0;
        fast_inflater = libdeflate_alloc_decompressor();
        if (!fast_inflater) {
            fast_inflater_failed = 1;
            return 0;
        }
    }
    return libdeflate_zlib_decompress(fast_inflater, src, src_len, dest, dest_len, nullptr) ==
           LIBDEFLATE_SUCCESS;
}

// One inflate call with Z_FINISH: the same bytes as a sync flush, without
// zlib keeping a window of the output. The output room used up is success,
// whatever inflate returned: a stream longer than the unit leaves its tail
// out, as the unpacked length is the file's.
static int unpack_zlib(uint8_t *dest, uint32_t dest_len, const uint8_t *src, uint32_t src_len,
                       int *reported) {
    if (unpack_zlib_fast(dest, dest_len, src, src_len)) return 1;

    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = (Bytef *)src;
    z.avail_in = src_len;
    z.next_out = dest;
    z.avail_out = dest_len;
    inflateInit2(&z, 15);
    int rc = inflate(&z, Z_FINISH);
    int full = z.avail_out == 0;
    int ended_quietly = rc == Z_STREAM_END || z.avail_in == 0;
    inflateEnd(&z);
    if (full) return 1;
    if (!ended_quietly) {
        Con_Printf("Couldn't decompress gz file\n");
        *reported = 1;
    }
    return 0;
}

// ---------------------------------------------------------------- measuring

// Counts DCL output against the room, the way mpqf_blastout takes it,
// without keeping any of it.
static int count_blastout(void *ctx, uint8_t *buf, uint32_t len) {
    (void)buf;
    BlastBuffers *b = (BlastBuffers *)ctx;
    if (b->out_room < len) return 1;
    b->out_room -= len;
    return 0;
}

static int measure_dcl(uint32_t dest_len, const uint8_t *src, uint32_t src_len) {
    BlastBuffers b;
    b.out_pos = nullptr;
    b.out_room = dest_len;
    b.in_data = src;
    b.in_size = src_len;
    b.in_given = 0;
    int rc = blast(mpqf_blastin, &b, count_blastout, &b);
    return rc == 0 && b.out_room == 0;
}

// Inflates through a small scratch window, with the success rule and the
// message of the one-call path: the room used up is success; otherwise an
// end short of it is silent and a broken stream is told.
static int measure_zlib(uint32_t dest_len, const uint8_t *src, uint32_t src_len, int *reported) {
    const uint32_t SCRATCH = 1u << 16;
    uint8_t *scratch = (uint8_t *)malloc(SCRATCH);
    if (!scratch) {
        pSys_Error((intptr_t) "out of memory");
        return 0;
    }
    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = (Bytef *)src;
    z.avail_in = src_len;
    inflateInit2(&z, 15);
    uint32_t left = dest_len;
    int rc = Z_OK;
    while (left) {
        z.next_out = scratch;
        z.avail_out = left < SCRATCH ? left : SCRATCH;
        uInt asked = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        left -= asked - z.avail_out;
        if (rc != Z_OK) break;
    }
    int ended_quietly = rc == Z_STREAM_END || z.avail_in == 0;
    inflateEnd(&z);
    free(scratch);
    if (left == 0) return 1;
    if (!ended_quietly) {
        Con_Printf("Couldn't decompress gz file\n");
        *reported = 1;
    }
    return 0;
}

int mpqf_unpack_fills(int imploded, uint32_t dest_len, const uint8_t *src, uint32_t src_len,
                      int *reported) {
    *reported = 0;
    if (imploded) return measure_dcl(dest_len, src, src_len);
    unsigned m = src_len ? src[0] : 0;
    if (src_len && m == 0x08) return measure_dcl(dest_len, src + 1, src_len - 1);
    if (src_len && m == 0x02) return measure_zlib(dest_len, src + 1, src_len - 1, reported);
    Con_Printf("mpq: unsupported decompression method - %x\n", m);
    *reported = 1;
    return 0;
}

// ---------------------------------------------------------------- dispatch

int mpqf_unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                uint32_t src_len, int *reported) {
    *reported = 0;
    if (imploded) return unpack_dcl(dest, dest_len, src, src_len);
    // An empty unit has no method byte: it names no method that is known.
    // Reading never hands one over: a unit of no stored bytes that is to
    // unpack to something fails the size bound before it comes here, and
    // one that unpacks to nothing is kept as it is.
    unsigned m = src_len ? src[0] : 0;
    if (src_len && m == 0x08) return unpack_dcl(dest, dest_len, src + 1, src_len - 1);
    if (src_len && m == 0x02) return unpack_zlib(dest, dest_len, src + 1, src_len - 1, reported);
    Con_Printf("mpq: unsupported decompression method - %x\n", m);
    memset(dest, 0, dest_len);
    *reported = 1;
    return 0;
}

int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len) {
    int reported;
    return mpqf_unpack(imploded, dest, dest_len, src, src_len, &reported);
}
