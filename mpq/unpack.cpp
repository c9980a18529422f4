// SPDX-License-Identifier: Zlib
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
// A lone zlib or DCL unit may carry bytes after its stream's end, as the
// writers of the plain reading's methods leave them.
//
// Every method is a row of one table (METHODS): its decoder (codecs/, all
// of one shape), the most one stored byte unpacks to, the reading that
// reads it, and whether its decoder counts and decodes a large unit in one
// pass. One dispatcher (mpq_unpack) walks it for every unit.
//
// The output is a sink: with a null destination the decoder runs the same
// way and only counts, which measures a unit before its buffer is made.
//
// A unit that claims more than MPQ_MEASURED_UNIT is unpacked into room
// reserved for its claim and backed with memory only as it is written, so
// that a claim the data do not fill never costs memory of its size; zlib
// and DCL alone decode it in one pass, every other unit is measured first.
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

#include "mpq/memory.h"
#include "mpq/report.h"

#include "codecs/adpcm.h"
#include "codecs/bzip2.h"
#include "codecs/dcl.h"
#include "codecs/huffman.h"
#include "codecs/lzma.h"
#include "codecs/sparse.h"
#include "codecs/zlib.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------- the methods

// One method of the method byte.
struct MPQMethod {
    uint8_t bit;         // its bit of the method byte; for LZMA the whole byte
    bool whole_byte;     // named by the whole byte, not by a bit
    MPQReading reading;  // the plain reading reads it alone, or only the extended reading reads it
    CodecFn decode;      // its decoder
    uint32_t max_ratio;  // the most bytes one stored byte unpacks to; 0: no useful bound
    bool counts;         // its decoder counts its output with no room to write to
    bool one_pass;       // decodes a large unit straight into its room, as far as its data reach
    bool trailing_bytes; // alone, may leave bytes after its stream, as writers of the plain
                         // reading's methods do; a stage of a chain never may
};

// Every method, in the order a chain is undone (the reverse of the order
// the writer applied them), LZMA, which is alone, last. Ratios: deflate
// reaches at most 1032:1 (a 258-byte match in two bits); DCL implode at
// most 518 bytes in 22 bits, under 189:1; a Huffman code is at least one
// bit; an ADPCM code byte gives at most one 2-byte sample; a sparse control
// byte gives at most 130 zeros. bzip2 and LZMA may unpack a byte to
// thousands: their units are counted.
static const MPQMethod METHODS[] = {
    {MPQ_METHOD_BZIP2, false, MPQ_READING_EXTENDED, codec_bzip2, 0, true, false, false},
    {MPQ_METHOD_DCL, false, MPQ_READING_PLAIN, codec_dcl, 189, true, true, true},
    {MPQ_METHOD_ZLIB, false, MPQ_READING_PLAIN, codec_zlib, 1032, true, true, true},
    {MPQ_METHOD_HUFFMAN, false, MPQ_READING_EXTENDED, mpq_huffman_decode, 8, false, false, false},
    {MPQ_METHOD_ADPCM_STEREO, false, MPQ_READING_EXTENDED, mpq_adpcm_stereo, 2, false, false,
     false},
    {MPQ_METHOD_ADPCM_MONO, false, MPQ_READING_EXTENDED, mpq_adpcm_mono, 2, false, false, false},
    {MPQ_METHOD_SPARSE, false, MPQ_READING_EXTENDED, mpq_sparse_decode, 130, false, false, false},
    {MPQ_METHOD_LZMA, true, MPQ_READING_EXTENDED, codec_lzma, 0, true, false, false},
};
enum { METHOD_KINDS = sizeof METHODS / sizeof METHODS[0] };

// The rows of the two methods the plain reading reads, which most units use.
static const MPQMethod *const DCL_METHOD = &METHODS[1];
static const MPQMethod *const ZLIB_METHOD = &METHODS[2];

static const MPQMethod *method_named(uint8_t bit) {
    for (const MPQMethod &m : METHODS)
        if (m.bit == bit) return &m;
    assert(!"a method of the table");
    return nullptr;
}

// The chain of methods `byte` names in `reading`, in the order they are
// undone; none when the reading reads no such unit. The plain reading
// reads a unit of one of its methods alone; the extended reading takes the
// byte as a mask of methods, but for the whole bytes, and a byte of no bit
// or with the unused bit names nothing.
static int chain_of(uint8_t byte, MPQReading reading, const MPQMethod **chain) {
    assert(DCL_METHOD->bit == MPQ_METHOD_DCL && ZLIB_METHOD->bit == MPQ_METHOD_ZLIB);
    if (byte == MPQ_METHOD_ZLIB || byte == MPQ_METHOD_DCL) {
        chain[0] = byte == MPQ_METHOD_ZLIB ? ZLIB_METHOD : DCL_METHOD;
        return 1;
    }
    for (const MPQMethod &m : METHODS)
        if (byte == m.bit && (m.whole_byte || m.reading == MPQ_READING_PLAIN) &&
            m.reading <= reading) {
            chain[0] = &m;
            return 1;
        }
    if (reading == MPQ_READING_PLAIN || byte == 0 || (byte & MPQ_METHOD_UNUSED)) return 0;
    int n = 0;
    for (const MPQMethod &m : METHODS)
        if (!m.whole_byte && (byte & m.bit)) chain[n++] = &m;
    return n;
}

int mpq_names_method(uint8_t byte, MPQReading reading) {
    const MPQMethod *chain[METHOD_KINDS];
    return chain_of(byte, reading, chain) != 0;
}

uint64_t mpq_unpack_bound(uint32_t flags, uint64_t stored, MPQReading reading) {
    const MPQMethod *dcl = method_named(MPQ_METHOD_DCL), *zlib = method_named(MPQ_METHOD_ZLIB);
    // A compressed unit may name either method in its first byte, so the
    // larger ratio applies to it.
    if ((flags & BLOCK_IMPLODED) && !(flags & BLOCK_COMPRESSED)) return stored * dcl->max_ratio;
    // bzip2 and LZMA have no useful bound; their large units are measured.
    if (reading == MPQ_READING_EXTENDED && !(flags & BLOCK_IMPLODED)) return UINT64_MAX;
    return stored * (dcl->max_ratio > zlib->max_ratio ? dcl->max_ratio : zlib->max_ratio);
}

// ---------------------------------------------------------------- the dispatcher

static MPQResult failed(MPQFailure *f, MPQResult r, uint8_t stage) {
    assert(r != MPQ_OK);
    f->result = r;
    f->stage = stage;
    return r;
}

// What a stage's decoder gave, held to the unit's rules: a stage of a
// chain ends where its input does and gives the next stage something; a
// method alone may leave bytes after its stream when its writers do.
static MPQResult stage_result(const MPQMethod *m, CodecResult r, const CodecOutput *o, int alone,
                              int last, MPQFailure *f) {
    if (r != CODEC_SUCCESS) return failed(f, mpq_result_of(r), m->bit);
    if (o->unused && !(alone && m->trailing_bytes)) return failed(f, MPQ_MISFIT, m->bit);
    if (o->produced == 0 && !last) return failed(f, MPQ_MISFIT, m->bit);
    return MPQ_OK;
}

// Whether the chain could unpack `len` bytes to exactly `dest_len`, without
// a buffer of that length: a first stage that has no useful bound, or that
// is alone, is counted by its decoder where it can count; every other
// stage is bounded by its ratio.
static MPQResult measure_chain(const MPQMethod *const *chain, int n, uint32_t dest_len,
                               const uint8_t *src, size_t len, MPQFailure *f) {
    uint64_t most = len;
    int i = 0;
    if (chain[0]->counts && (n == 1 || chain[0]->max_ratio == 0)) {
        CodecOutput o;
        CodecResult r = chain[0]->decode(nullptr, dest_len, src, len, &o);
        MPQResult s = stage_result(chain[0], r, &o, n == 1, n == 1, f);
        if (s != MPQ_OK) return s;
        if (n == 1) return o.produced == dest_len ? MPQ_OK : failed(f, MPQ_MISFIT, 0);
        most = o.produced;
        i = 1;
    }
    for (; i < n && most < dest_len; i++)
        most *= chain[i]->max_ratio;
    return most >= dest_len ? MPQ_OK : failed(f, MPQ_MISFIT, 0);
}

// Runs the chain into `dest`; its stages take turns at `dest` and the spare
// buffer, so that the last one writes `dest`.
static MPQResult run_chain(const MPQMethod *const *chain, int n, uint8_t *dest, uint32_t dest_len,
                           const uint8_t *src, size_t len, MPQStageBuffer *spare, MPQFailure *f) {
    uint8_t *middle = nullptr;
    if (n > 1) {
        assert(spare);
        if (!(middle = mpq_reserve(&spare->buf, &spare->cap, dest_len)))
            return failed(f, MPQ_NO_MEMORY, 0);
    }
    for (int i = 0; i < n; i++) {
        uint8_t *out = (n - 1 - i) % 2 == 0 ? dest : middle;
        CodecOutput o;
        CodecResult r = chain[i]->decode(out, dest_len, src, len, &o);
        MPQResult s = stage_result(chain[i], r, &o, n == 1, i + 1 == n, f);
        if (s != MPQ_OK) return s;
        assert(o.produced <= dest_len);
        src = out;
        len = o.produced;
    }
    if (len == dest_len) return MPQ_OK;
    // ADPCM codes whole 16-bit samples: the last byte of a unit of odd
    // length is not coded, and is given as 0.
    uint8_t last = chain[n - 1]->bit;
    if ((last == MPQ_METHOD_ADPCM_MONO || last == MPQ_METHOD_ADPCM_STEREO) && (dest_len & 1) &&
        len == dest_len - 1) {
        dest[len] = 0;
        return MPQ_OK;
    }
    return failed(f, MPQ_MISFIT, 0);
}

MPQResult mpq_unpack(MPQReading reading, int imploded, uint8_t *dest, uint32_t dest_len,
                     const uint8_t *src, uint32_t src_len, MPQStageBuffer *spare,
                     MPQFailure *failure) {
    assert(reading == MPQ_READING_PLAIN || spare);
    // An empty unit has no method byte: it names no method that is known.
    // Reading never hands one over: a unit of no stored bytes that is to
    // unpack to something fails the size bound before it comes here, and
    // one that unpacks to nothing is kept as it is.
    uint8_t byte = src_len ? src[0] : 0;
    *failure = {MPQ_OK, byte, 0};
    const MPQMethod *chain[METHOD_KINDS];
    int n;
    if (imploded) {
        // The whole unit is one DCL stream, whatever its first byte.
        chain[0] = DCL_METHOD;
        n = 1;
    } else if (src_len) {
        n = chain_of(byte, reading, chain);
        src++;
        src_len--;
    } else {
        n = 0;
    }
    int large = dest_len > MPQ_MEASURED_UNIT;
    if (n == 0) {
        // A large claim's room is not touched: only a unit's own buffer
        // is cleared.
        if (dest && !large) memset(dest, 0, dest_len);
        return failed(failure, MPQ_UNSUPPORTED, 0);
    }
    if (!dest) return measure_chain(chain, n, dest_len, src, src_len, failure);
    // A large claim is written only as far as its data reach: a method
    // alone that decodes in one pass does so; any other unit is measured
    // first, its decoders counting, because its stages need buffers of the
    // claim (a middle buffer, a dictionary).
    if (large && !(n == 1 && chain[0]->one_pass)) {
        MPQResult r = measure_chain(chain, n, dest_len, src, src_len, failure);
        if (r != MPQ_OK) return r;
    }
    return run_chain(chain, n, dest, dest_len, src, src_len, spare, failure);
}

int MPQF_decompress(int imploded, uint8_t *dest, uint32_t dest_len, const uint8_t *src,
                    uint32_t src_len) {
    MPQFailure failure;
    if (mpq_unpack(MPQ_READING_PLAIN, imploded, dest, dest_len, src, src_len, nullptr, &failure) ==
        MPQ_OK)
        return 1;
    mpq_report_unpack(&failure);
    return 0;
}
