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
//
// A unit that claims more than MPQ_MEASURED_UNIT gets its buffer in steps,
// each step only as far as its data have shown they reach, so that a claim
// the data do not fill never costs a buffer of its size. DCL decodes it in
// one pass; zlib in one pass after trials over at most a fifteenth of it
// (see unpack_zlib_grown).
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

// Runs the decoder over `b` (its output room set) with `out` taking the
// blocks; the unit is unpacked when the end code came with the room used up.
static int run_dcl(BlastBuffers *b, const uint8_t *src, uint32_t src_len, blast_writer out,
                   void *out_ctx) {
    b->in_data = src;
    b->in_size = src_len;
    b->in_given = 0;
    int rc = blast(mpqf_blastin, b, out, out_ctx);
    return rc == 0 && b->out_room == 0 ? MPQ_UNPACKED : MPQ_UNPACK_MISFIT;
}

static int unpack_dcl(uint8_t *dest, uint32_t dest_len, const uint8_t *src, uint32_t src_len) {
    BlastBuffers b;
    b.out_pos = dest;
    b.out_room = dest_len;
    return run_dcl(&b, src, src_len, mpqf_blastout, &b);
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
// long, corrupt) is left to zlib, which tells them apart. A decompressor
// that could not be made is asked for again at the next unit.
static int fast_inflater_ready(void) {
    if (!fast_inflater) fast_inflater = libdeflate_alloc_decompressor();
    return fast_inflater != nullptr;
}

static int unpack_zlib_fast(uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                            uint32_t src_len) {
    if (!fast_inflater_ready()) return FAST_NO_MEMORY;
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

// ---------------------------------------------------------------- large units

// A large unit's buffer starts at no more than GROW_FIRST bytes and grows
// to at most GROW_FACTOR times what the data have been seen to fill.
enum : uint32_t { GROW_FIRST = 1u << 20, GROW_FACTOR = 16 };

// Makes `*buf` hold `need` bytes, keeping what it held; 0 when memory is out,
// the buffer then as it was.
static int grow_output(uint8_t **buf, uint64_t *cap, uint64_t need) {
    if (*buf && *cap >= need) return 1;
    uint8_t *p = (uint8_t *)realloc(*buf, need);
    if (!p) return 0;
    *buf = p;
    *cap = need;
    return 1;
}

// Measures the unit with its decoder counting, then unpacks it into a
// buffer of its claim: two passes, for the outcomes the one-pass paths
// leave open.
static int unpack_measured(int imploded, uint8_t **buf, uint64_t *cap, uint32_t dest_len,
                           const uint8_t *src, uint32_t src_len) {
    int status = mpq_unpack(imploded, nullptr, dest_len, src, src_len);
    if (status != MPQ_UNPACKED) return status;
    if (!grow_output(buf, cap, dest_len)) return MPQ_UNPACK_NO_MEMORY;
    return mpq_unpack(imploded, *buf, dest_len, src, src_len);
}

// zlib: the fast decoder cannot resume, so it runs over a ladder of buffer
// sizes, the claim divided by GROW_FACTOR as often as it takes to reach
// GROW_FIRST, then multiplied back up. A rung the stream overflows shows
// that the data reach past it, which allows the next; the wasted work is
// under 1 / (GROW_FACTOR - 1) of the unit. The claim itself is unpacked, or
// failed, by the exact path of a unit; a stream that stops short of a
// lower rung, or is rejected there, is left to zlib counting, which tells
// which it is without a buffer of the claim.
static int unpack_zlib_grown(uint8_t **buf, uint64_t *cap, uint32_t dest_len, const uint8_t *unit,
                             uint32_t unit_len) {
    const uint8_t *src = unit + 1; // after the method byte
    uint32_t src_len = unit_len - 1;
    if (!fast_inflater_ready()) return unpack_measured(0, buf, cap, dest_len, unit, unit_len);
    // A buffer that holds the claim already needs no ladder.
    uint32_t rung = dest_len;
    while (rung > GROW_FIRST && !(*buf && *cap >= dest_len))
        rung /= GROW_FACTOR;
    for (;;) {
        if (!grow_output(buf, cap, rung)) return MPQ_UNPACK_NO_MEMORY;
        if (rung == dest_len) return unpack_zlib(*buf, dest_len, src, src_len);
        if (libdeflate_zlib_decompress(fast_inflater, src, src_len, *buf, rung, nullptr) !=
            LIBDEFLATE_INSUFFICIENT_SPACE)
            return unpack_measured(0, buf, cap, dest_len, unit, unit_len);
        rung = rung > dest_len / GROW_FACTOR ? dest_len : rung * GROW_FACTOR;
    }
}

// DCL: the decoder hands its output over a block at a time, so the buffer
// grows under it, doubling, in one pass.
struct GrownOutput {
    BlastBuffers b; // first: the reader's context is the same record
    uint8_t **buf;
    uint64_t *cap;
    uint64_t written;
    int no_memory;
};

static int blastout_grown(void *ctx, uint8_t *bytes, uint32_t len) {
    GrownOutput *g = (GrownOutput *)ctx;
    if (g->b.out_room < len) return 1; // past the claim: refused whole
    uint64_t need = g->written + len;
    if (need > *g->cap) {
        uint64_t claim = g->written + g->b.out_room, next = *g->cap * 2;
        if (next < GROW_FIRST) next = GROW_FIRST;
        if (next < need) next = need;
        if (next > claim) next = claim;
        if (!grow_output(g->buf, g->cap, next)) {
            g->no_memory = 1;
            return 1;
        }
    }
    memcpy(*g->buf + g->written, bytes, len);
    g->written = need;
    g->b.out_room -= len;
    return 0;
}

static int unpack_dcl_grown(uint8_t **buf, uint64_t *cap, uint32_t dest_len, const uint8_t *src,
                            uint32_t src_len) {
    GrownOutput g;
    g.b.out_pos = nullptr;
    g.b.out_room = dest_len;
    g.buf = buf;
    g.cap = cap;
    g.written = 0;
    g.no_memory = 0;
    int status = run_dcl(&g.b, src, src_len, blastout_grown, &g);
    return g.no_memory ? MPQ_UNPACK_NO_MEMORY : status;
}

int mpq_unpack_grown(int imploded, uint8_t **buf, uint64_t *cap, uint32_t dest_len,
                     const uint8_t *src, uint32_t src_len) {
    if (imploded) return unpack_dcl_grown(buf, cap, dest_len, src, src_len);
    unsigned m = src_len ? src[0] : 0;
    if (src_len && m == 0x08) return unpack_dcl_grown(buf, cap, dest_len, src + 1, src_len - 1);
    if (src_len && m == 0x02) return unpack_zlib_grown(buf, cap, dest_len, src, src_len);
    return unpack_measured(imploded, buf, cap, dest_len, src, src_len);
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
