// Unpacking one compressed unit of a file: a sector or a single unit.
//
// With BLOCK_IMPLODED the whole unit is one DCL implode stream. Otherwise
// its first byte names the method and the rest is its data:
//   0x02  a zlib stream (RFC 1950: header, deflate data, Adler-32)
//   0x08  a DCL implode stream
// Any other byte is an unsupported method; the output is cleared.
//
// A unit is unpacked only when its decoder fills the whole output and ends
// there: zlib with its stream ended (Adler-32 checked) exactly when the
// output is full, DCL with the end code reached and every block taken, the
// last one ending exactly at the end of the output. A stream that still has
// data when the output is full claims fewer bytes than it holds, and fails.
//
// The output is a sink: with a null destination the decoder runs the same
// way and only counts, which measures a unit before its buffer is made.
#include "mpq/file.h"

#include "mpq/blast.h"
#include "plugin/plugin.h"

#include <assert.h>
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
    if (b->out_pos) {
        memcpy(b->out_pos, buf, len);
        b->out_pos += len;
    }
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
    return rc == 0 && b.out_room == 0 ? MPQ_UNPACKED : MPQ_UNPACK_MISFIT;
}

// ---------------------------------------------------------------- zlib

// One decompressor serves every call; made at first use (tried again at
// the next unit when memory ran out), freed when the library is unloaded.
static libdeflate_decompressor *fast_inflater;

__attribute__((destructor)) static void free_fast_inflater(void) {
    libdeflate_free_decompressor(fast_inflater);
    fast_inflater = nullptr;
}

enum { FAST_DONE, FAST_DECLINED, FAST_NO_MEMORY };

// Fast path. Entry: the whole unit is at `src` and `dest` has exactly
// `dest_len` bytes of room; libdeflate reads no further than `src_len` and
// writes no further than `dest_len`. With no count of output asked for it
// succeeds only when the stream ends, its Adler-32 right, exactly at
// `dest_len` bytes, which is zlib's success too. Every other outcome (short,
// long, corrupt) is left to zlib, which tells them apart.
static int unpack_zlib_fast(uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                            uint32_t src_len) {
    if (!fast_inflater && !(fast_inflater = libdeflate_alloc_decompressor())) return FAST_NO_MEMORY;
    return libdeflate_zlib_decompress(fast_inflater, src, src_len, dest, dest_len, nullptr) ==
                   LIBDEFLATE_SUCCESS
               ? FAST_DONE
               : FAST_DECLINED;
}

// What zlib's last answer says of a unit: its stream must end exactly when
// the output is full. One that ends early, or still has data when the
// output is full, does not fit the unit; one whose data or Adler-32 zlib
// rejects is broken.
static int zlib_verdict(int rc, int filled) {
    if (rc == Z_STREAM_END) return filled ? MPQ_UNPACKED : MPQ_UNPACK_MISFIT;
    if (rc == Z_BUF_ERROR) return MPQ_UNPACK_MISFIT;
    return rc == Z_MEM_ERROR ? MPQ_UNPACK_NO_MEMORY : MPQ_UNPACK_BROKEN;
}

// zlib's inflate into `dest` in one call; with a null `dest` through a
// small scratch window, the output counted and dropped, with room for one
// byte more than the unit so that a stream going on past it shows.
static int unpack_zlib(uint8_t *dest, uint32_t dest_len, const uint8_t *src, uint32_t src_len) {
    if (dest) {
        int fast = unpack_zlib_fast(dest, dest_len, src, src_len);
        if (fast == FAST_DONE) return MPQ_UNPACKED;
        if (fast == FAST_NO_MEMORY) return MPQ_UNPACK_NO_MEMORY;
    }

    const uInt SCRATCH = 1u << 16;
    uint8_t *scratch = nullptr;
    if (!dest && !(scratch = (uint8_t *)malloc(SCRATCH))) return MPQ_UNPACK_NO_MEMORY;
    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = (Bytef *)src;
    z.avail_in = src_len;
    int rc = inflateInit2(&z, 15);
    int filled = 0;
    if (rc == Z_OK && dest) {
        z.next_out = dest;
        z.avail_out = dest_len;
        // Z_FINISH gives the bytes of a sync flush, without zlib keeping a
        // window of the output when it all fits.
        rc = inflate(&z, Z_FINISH);
        filled = z.avail_out == 0;
    } else if (rc == Z_OK) {
        uint64_t left = (uint64_t)dest_len + 1;
        // Each round makes progress or ends with Z_BUF_ERROR.
        while (rc == Z_OK && left) {
            z.next_out = scratch;
            z.avail_out = left < SCRATCH ? (uInt)left : SCRATCH;
            uInt asked = z.avail_out;
            rc = inflate(&z, Z_NO_FLUSH);
            left -= asked - z.avail_out;
        }
        if (rc == Z_OK) rc = Z_BUF_ERROR; // more output than the unit holds
        filled = left == 1;
    }
    inflateEnd(&z);
    free(scratch);
    return zlib_verdict(rc, filled);
}

// ---------------------------------------------------------------- dispatch

int mpq_unpack(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
               uint32_t src_len) {
    if (imploded) return unpack_dcl(dest, dest_len, src, src_len);
    // An empty unit has no method byte: it names no method that is known.
    // Reading never hands one over: a unit of no stored bytes that is to
    // unpack to something fails the size bound before it comes here, and
    // one that unpacks to nothing is kept as it is.
    unsigned m = src_len ? src[0] : 0;
    if (src_len && m == 0x08) return unpack_dcl(dest, dest_len, src + 1, src_len - 1);
    if (src_len && m == 0x02) return unpack_zlib(dest, dest_len, src + 1, src_len - 1);
    if (dest) memset(dest, 0, dest_len);
    return MPQ_UNPACK_UNSUPPORTED;
}

void mpq_report_unpack(int status, const uint8_t *src, uint32_t src_len, const char *archive) {
    assert(status != MPQ_UNPACKED);
    switch (status) {
    case MPQ_UNPACK_UNSUPPORTED:
        Con_Printf("mpq: unsupported decompression method - %x\n", src_len ? (unsigned)src[0] : 0u);
        return;
    case MPQ_UNPACK_BROKEN:
        Con_Printf("Couldn't decompress gz file\n");
        return;
    case MPQ_UNPACK_NO_MEMORY:
        mpq_out_of_memory();
        return;
    default:
        if (archive) Con_Printf("mpq: couldn't unpack file data in \"%s\"\n", archive);
    }
}

int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len) {
    int status = mpq_unpack(imploded, dest, dest_len, src, src_len);
    if (status == MPQ_UNPACKED) return 1;
    mpq_report_unpack(status, src, src_len, nullptr);
    return 0;
}
