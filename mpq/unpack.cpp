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
// A unit that claims more than MPQ_MEASURED_UNIT is unpacked into room
// reserved for its claim and backed with memory only as it is written, so
// that a claim the data do not fill never costs memory of its size; zlib
// and DCL decode it in one pass (see mpq_unpack_large).
//
// The extended reading takes the first byte as a mask of methods, applied
// by the writer in the order sparse, ADPCM mono, ADPCM stereo, Huffman,
// zlib, DCL, bzip2, each only where it made the data smaller:
//   0x01 Huffman    0x02 zlib    0x08 DCL            0x10 bzip2
//   0x20 sparse     0x40 ADPCM, one channel          0x80 ADPCM, two channels
// and undoes the bits present in the reverse order, bzip2 first. The whole
// byte 0x12 is LZMA alone: a filter byte 0, the five properties bytes of
// LZMA1 (lc/lp/pb, dictionary size), the unpacked size as 64 bits, then the
// range-coder data without an end marker. One common writer puts the
// properties one byte early, over the filter byte (a nonzero byte 1); both
// layouts are read. Bit 0x04 names no method.
// Each stage may write at most the unit's length; the stages hand their
// output on through the unit's buffer and one more of that length. Each must
// end its stream where its input ends, every middle stage must give output,
// and the last must fill the unit exactly, save one case: ADPCM codes whole
// 16-bit samples, so the last byte of a unit of odd length is not coded
// and is given as 0.
#include "mpq/unpack.h"

#include "mpq/report.h"

#include "codecs/adpcm.h"
#include "codecs/blast.h"
#include "codecs/huffman.h"
#include "codecs/sparse.h"

#include <assert.h>
#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <zlib.h>

uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored, int extended) {
    // A compressed unit may name either method in its first byte, so the
    // larger ratio applies to it.
    if ((flags & BLOCK_IMPLODED) && !(flags & BLOCK_COMPRESSED)) return stored * MPQ_DCL_MAX_RATIO;
    // bzip2 and LZMA have no useful bound; their large units are measured.
    if (extended && !(flags & BLOCK_IMPLODED)) return UINT64_MAX;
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

// ---------------------------------------------------------------- extended reading

enum : unsigned {
    MASK_HUFFMAN = 0x01,
    MASK_ZLIB = 0x02,
    MASK_UNUSED = 0x04,
    MASK_DCL = 0x08,
    MASK_BZIP2 = 0x10,
    MASK_SPARSE = 0x20,
    MASK_ADPCM_MONO = 0x40,
    MASK_ADPCM_STEREO = 0x80,
    MASK_LZMA = 0x12, // the whole byte
};

// A stage writes at most `cap` bytes at `dst` from `len` bytes at `src`;
// it returns how many it wrote, or minus an MPQ_UNPACK_ status.
typedef long (*StageFn)(uint8_t *dst, size_t cap, const uint8_t *src, size_t len);

// A DCL stream into at most `cap` bytes at `dst` (only counted when null):
// how many it gave, its end code reached in the last byte of its input and
// every block taken, or minus MPQ_UNPACK_MISFIT.
static long stage_dcl(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    BlastBuffers b;
    b.out_pos = dst;
    b.out_room = (uint32_t)cap;
    b.in_data = src;
    b.in_size = (uint32_t)len;
    b.in_given = 0;
    uint32_t unused = 0;
    if (blast_unused(mpqf_blastin, &b, mpqf_blastout, &b, &unused) != 0 || unused != 0)
        return -MPQ_UNPACK_MISFIT;
    return (long)(cap - b.out_room);
}

// One inflate call; the stream must end within the room, and where its
// input ends.
static long stage_zlib(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = (Bytef *)src;
    z.avail_in = (uInt)len;
    int rc = inflateInit2(&z, 15);
    if (rc == Z_OK) {
        z.next_out = dst;
        z.avail_out = (uInt)cap;
        rc = inflate(&z, Z_FINISH);
    }
    long out = (long)(cap - z.avail_out);
    int in_left = z.avail_in != 0;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return in_left ? -MPQ_UNPACK_MISFIT : out;
    if (rc == Z_BUF_ERROR) return -MPQ_UNPACK_MISFIT;
    return -(rc == Z_MEM_ERROR ? MPQ_UNPACK_NO_MEMORY : MPQ_UNPACK_BROKEN);
}

// libbz2 allocates its state and a block-sized work area (up to 3.6 MB)
// for every stream and frees them at its end; for a stream of one sector
// that is most of the cost. The blocks it frees are kept and handed back
// when it asks for the same size again, so a run of sectors allocates once.
// A stream holds two blocks at a time (the state and the work area); three
// slots keep those of the last stream and one more, freed when the library
// is unloaded. The slots own their blocks, kept or lent.
struct Bzip2Block {
    void *p;
    size_t size;
    bool lent;
};
static Bzip2Block bzip2_blocks[3];

static void *bzip2_alloc(void *, int items, int size) {
    size_t n = (size_t)items * (size_t)size;
    Bzip2Block *room = nullptr;
    for (Bzip2Block &b : bzip2_blocks) {
        if (b.lent) continue;
        if (b.p && b.size == n) {
            b.lent = true;
            return b.p;
        }
        if (!room || !b.p) room = &b;
    }
    void *p = malloc(n);
    if (!p || !room) return p; // every slot lent: the block is libbz2's alone
    free(room->p);
    *room = {p, n, true};
    return p;
}

static void bzip2_free(void *, void *p) {
    for (Bzip2Block &b : bzip2_blocks)
        if (b.p == p) {
            assert(b.lent);
            b.lent = false;
            return;
        }
    free(p);
}

__attribute__((destructor)) static void free_bzip2_blocks(void) {
    for (Bzip2Block &b : bzip2_blocks) {
        assert(!b.lent);
        free(b.p);
    }
}

// A bzip2 stream that must end exactly where its input does. With a null
// `dst` the output goes through a small window and is only counted, until
// it passes `cap`.
static long stage_bzip2(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    bz_stream z;
    memset(&z, 0, sizeof z);
    z.bzalloc = bzip2_alloc;
    z.bzfree = bzip2_free;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return -MPQ_UNPACK_NO_MEMORY;
    z.next_in = (char *)src;
    z.avail_in = (unsigned)len;
    uint64_t out = 0;
    int rc;
    if (dst) {
        z.next_out = (char *)dst;
        z.avail_out = (unsigned)cap;
        rc = BZ2_bzDecompress(&z);
        // The end of a stream whose last block fills the room exactly.
        if (rc == BZ_OK && z.avail_out == 0) rc = BZ2_bzDecompress(&z);
        out = cap - z.avail_out;
    } else {
        char window[4096];
        do {
            z.next_out = window;
            z.avail_out = sizeof window;
            rc = BZ2_bzDecompress(&z);
            out += sizeof window - z.avail_out;
        } while (rc == BZ_OK && z.avail_out == 0 && out <= cap);
    }
    int in_left = z.avail_in != 0;
    BZ2_bzDecompressEnd(&z);
    if (rc == BZ_MEM_ERROR) return -MPQ_UNPACK_NO_MEMORY;
    if (rc != BZ_STREAM_END || in_left || out > cap) return -MPQ_UNPACK_MISFIT;
    return (long)out;
}

// The codecs' answer as a stage's: a damaged stream (-1) does not fit.
static long codec_stage(long n) {
    return n < 0 ? -MPQ_UNPACK_MISFIT : n;
}

static long stage_huffman(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    return codec_stage(mpq_huffman_decode(dst, cap, src, len));
}

static long stage_adpcm_mono(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    return codec_stage(mpq_adpcm_decode(dst, cap, src, len, 1));
}

static long stage_adpcm_stereo(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    return codec_stage(mpq_adpcm_decode(dst, cap, src, len, 2));
}

static long stage_sparse(uint8_t *dst, size_t cap, const uint8_t *src, size_t len) {
    return codec_stage(mpq_sparse_decode(dst, cap, src, len));
}

// The stages in the order they are undone, each with the most it can
// unpack one byte to (bzip2: no useful bound, counted instead).
struct Stage {
    unsigned bit;
    uint32_t max_ratio;
    StageFn run;
};
static const Stage UNDO_ORDER[] = {
    {MASK_BZIP2, 0, stage_bzip2},
    {MASK_DCL, MPQ_DCL_MAX_RATIO, stage_dcl},
    {MASK_ZLIB, MPQ_ZLIB_MAX_RATIO, stage_zlib},
    {MASK_HUFFMAN, 8, stage_huffman},           // a code is at least one bit
    {MASK_ADPCM_STEREO, 2, stage_adpcm_stereo}, // a code byte gives at most one sample
    {MASK_ADPCM_MONO, 2, stage_adpcm_mono},
    {MASK_SPARSE, 130, stage_sparse}, // a control byte gives at most 130 zeros
};
enum { STAGE_KINDS = sizeof UNDO_ORDER / sizeof UNDO_ORDER[0] };

// Whether a chain could unpack `len` bytes to `dest_len` without running
// the stages that need a real buffer: the first stage is counted when it is
// bzip2, the others are bounded by their ratios.
static int measure_chain(const Stage *const *chain, int n, uint32_t dest_len, const uint8_t *src,
                         size_t len) {
    uint64_t most = len;
    int i = 0;
    if (chain[0]->bit == MASK_BZIP2) {
        long out = stage_bzip2(nullptr, dest_len, src, len);
        if (out < 0) return (int)-out;
        most = (uint64_t)out;
        i = 1;
        if (n == 1) return most == dest_len ? MPQ_UNPACKED : MPQ_UNPACK_MISFIT;
    }
    for (; i < n && most < dest_len; i++)
        most *= chain[i]->max_ratio;
    return most >= dest_len ? MPQ_UNPACKED : MPQ_UNPACK_MISFIT;
}

static int unpack_chain(unsigned mask, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                        size_t len, MPQStageBuffer *spare) {
    const Stage *chain[STAGE_KINDS];
    int n = 0;
    for (const Stage &st : UNDO_ORDER)
        if (mask & st.bit) chain[n++] = &st;
    assert(n > 0);
    if (!dest) return measure_chain(chain, n, dest_len, src, len);
    uint8_t *middle = nullptr;
    if (n > 1 && !(middle = mpq_reserve(&spare->buf, &spare->cap, dest_len)))
        return MPQ_UNPACK_NO_MEMORY;
    // The stages take turns at the two buffers so that the last one writes `dest`.
    for (int i = 0; i < n; i++) {
        uint8_t *out = (n - 1 - i) % 2 == 0 ? dest : middle;
        long got = chain[i]->run(out, dest_len, src, len);
        if (got < 0) return (int)-got;
        if (got == 0 && i + 1 < n) return MPQ_UNPACK_MISFIT;
        src = out;
        len = (size_t)got;
    }
    if (len == dest_len) return MPQ_UNPACKED;
    unsigned last = chain[n - 1]->bit;
    if ((last & (MASK_ADPCM_MONO | MASK_ADPCM_STEREO)) && (dest_len & 1) && len == dest_len - 1) {
        dest[len] = 0;
        return MPQ_UNPACKED;
    }
    return MPQ_UNPACK_MISFIT;
}

// One LZMA decoder serves every call (liblzma keeps its memory between
// units); freed when the library is unloaded.
static lzma_stream lzma_decoder = LZMA_STREAM_INIT;

__attribute__((destructor)) static void free_lzma_decoder(void) {
    lzma_end(&lzma_decoder);
}

// The data after the mask byte: filter byte, properties, size, coded data.
static int unpack_lzma(uint8_t *dest, uint32_t dest_len, const uint8_t *src, size_t len) {
    enum { PROPS = 5, SIZE_AT = 6, DATA_AT = 14 };
    if (len < DATA_AT) return MPQ_UNPACK_MISFIT;
    const uint8_t *props = src[0] == 0 ? src + 1 : src;
    uint64_t size;
    memcpy(&size, src + SIZE_AT, 8);
    if (size != dest_len) return MPQ_UNPACK_MISFIT;
    // The decoder reads the header of the .lzma format: properties and size.
    // Its dictionary need not be larger than the unit, whatever the header
    // says, and measuring a large unit takes no more than the units measured
    // (a unit whose matches reach farther then fails its measure). Up to
    // that size the header's dictionary is kept: liblzma fills it from the
    // start for every unit, so only what a unit writes is ever touched, and
    // a dictionary as small as the unit would have the decoder wrap round it.
    uint8_t header[PROPS + 8];
    memcpy(header, props, PROPS);
    uint32_t dict;
    memcpy(&dict, props + 1, 4);
    uint32_t enough = dest && dest_len > MPQ_MEASURED_UNIT ? dest_len : MPQ_MEASURED_UNIT;
    if (dict > enough) memcpy(header + 1, &enough, 4);
    memcpy(header + PROPS, &size, 8);

    lzma_ret rc = lzma_alone_decoder(&lzma_decoder, UINT64_MAX);
    if (rc != LZMA_OK) return rc == LZMA_MEM_ERROR ? MPQ_UNPACK_NO_MEMORY : MPQ_UNPACK_MISFIT;
    uint8_t window[4096];
    lzma_decoder.next_in = header;
    lzma_decoder.avail_in = sizeof header;
    lzma_decoder.next_out = dest ? dest : window;
    lzma_decoder.avail_out = dest ? dest_len : sizeof window;
    rc = lzma_code(&lzma_decoder, LZMA_RUN);
    if (rc == LZMA_OK && lzma_decoder.avail_in == 0) {
        lzma_decoder.next_in = src + DATA_AT;
        lzma_decoder.avail_in = len - DATA_AT;
        // Counting goes round the window; decoding ends in one call.
        do {
            if (!dest && lzma_decoder.avail_out == 0) {
                lzma_decoder.next_out = window;
                lzma_decoder.avail_out = sizeof window;
            }
            rc = lzma_code(&lzma_decoder, LZMA_FINISH);
        } while (!dest && rc == LZMA_OK);
    }
    if (rc == LZMA_MEM_ERROR) return MPQ_UNPACK_NO_MEMORY;
    // The size in the header makes the decoder stop at the unit's end; its
    // range coder must have ended there too, with no input left over.
    if (rc != LZMA_STREAM_END || lzma_decoder.avail_in != 0) return MPQ_UNPACK_MISFIT;
    return MPQ_UNPACKED;
}

int mpq_unpack_ext(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                   uint32_t src_len, MPQStageBuffer *spare) {
    unsigned m = src_len ? src[0] : 0;
    if (imploded || m == MASK_ZLIB || m == MASK_DCL)
        return mpq_unpack(imploded, dest, dest_len, src, src_len);
    if (m == MASK_LZMA) return unpack_lzma(dest, dest_len, src + 1, src_len - 1);
    if (m == 0 || (m & MASK_UNUSED)) {
        if (dest) memset(dest, 0, dest_len);
        return MPQ_UNPACK_UNSUPPORTED;
    }
    return unpack_chain(m, dest, dest_len, src + 1, src_len - 1, spare);
}

// ---------------------------------------------------------------- large units

// Room for a large unit: address space for its whole claim, which the
// kernel backs with memory page by page only where a decoder writes, so a
// claim its data do not fill costs memory only for what they do fill. The
// room is asked for in huge pages where the system allows them: a unit of
// tens of MiB then costs a few dozen page faults instead of thousands.
uint8_t *mpq_map_room(uint64_t len) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, len, MADV_HUGEPAGE); // a hint: without it the room works the same
    return (uint8_t *)p;
}

void mpq_unmap_room(uint8_t *room, uint64_t len) {
    if (room) munmap(room, len);
}

void mpq_idle_room(uint8_t *room, uint64_t len) {
    madvise(room, len, MADV_FREE); // a hint too: kept pages cost nothing but memory
}

// zlib and DCL decode straight into the room, in one pass, writing no
// further than their data reach. The other methods of the extended reading
// are measured first, with their decoders counting, because their stages
// need buffers of the claim (a middle buffer, an LZMA dictionary); so is
// every unknown method, which fails there without touching the room.
int mpq_unpack_large(int imploded, uint8_t *room, uint32_t dest_len, const uint8_t *src,
                     uint32_t src_len, MPQStageBuffer *spare) {
    assert(room && dest_len > MPQ_MEASURED_UNIT);
    unsigned m = src_len ? src[0] : 0;
    if (imploded || (src_len && (m == MASK_ZLIB || m == MASK_DCL)))
        return mpq_unpack(imploded, room, dest_len, src, src_len);
    int status = spare ? mpq_unpack_ext(imploded, nullptr, dest_len, src, src_len, spare)
                       : mpq_unpack(imploded, nullptr, dest_len, src, src_len);
    if (status != MPQ_UNPACKED) return status;
    return spare ? mpq_unpack_ext(imploded, room, dest_len, src, src_len, spare)
                 : mpq_unpack(imploded, room, dest_len, src, src_len);
}

// ---------------------------------------------------------------- buffers

uint8_t *mpq_reserve(uint8_t **buf, uint64_t *cap, uint64_t need) {
    if (*cap >= need && *buf) return *buf;
    free(*buf);
    *cap = 0;
    *buf = (uint8_t *)malloc(need ? need : 1);
    if (!*buf) {
        mpq_out_of_memory();
        return nullptr;
    }
    *cap = need;
    return *buf;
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

int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len) {
    int status = mpq_unpack(imploded, dest, dest_len, src, src_len);
    if (status == MPQ_UNPACKED) return 1;
    mpq_report_unpack(nullptr, status, src_len ? src[0] : (uint8_t)0);
    return 0;
}
