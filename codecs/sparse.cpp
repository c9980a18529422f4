// SPDX-License-Identifier: Zlib
// Decoder for the sparse coding of MPQ sector units (mask bit 0x20), a
// run-length code for zero bytes.
//
// Stream layout:
//   bytes 0..3  output length, big-endian
//   bytes 4..   runs, to the end of the input, each opened by a control byte c:
//     c >= 0x80   (c & 0x7F) + 1 literal bytes follow (1..128) and are copied
//     c <  0x80   c + 3 zero bytes are output (3..130); nothing follows
// Every run is cut to the bytes still missing from the output length (a
// writer may code the final zero run longer than needed), and decoding stops
// when the output length is reached. The runs must end there too, with the
// input: the last run may be cut, but no run may follow it.
//
// Runs are decoded in steps of 16 bytes while the output has room for the
// longest run in steps, so that a run costs the same wherever it lies; a
// step may write past its run inside the output length, and the runs that
// follow write those bytes again. The runs near the end go byte-exact.
//
// Damaged: an input shorter than the header and one run, an output length
// larger than the caller's buffer, a literal run cut off by the end of the
// input, runs that end before the output length (what would fill the rest
// is not in the stream), and runs left once the output length is reached.
#include "codecs/sparse.h"

#include <cassert>
#include <cstring>

// The bytes a step of the fast loop copies or clears, and the output it
// needs left: a zero run of 130 in whole steps.
enum : size_t { STEP = 16, FAST_ROOM = (130 + STEP - 1) / STEP * STEP };

static long sparse_decode(unsigned char *dst, size_t dst_cap, const unsigned char *src,
                          size_t src_len) {
    if (src_len < 5) return -1;
    size_t out_len = (size_t)src[0] << 24 | (size_t)src[1] << 16 | (size_t)src[2] << 8 | src[3];
    if (out_len > dst_cap) return -1;

    const unsigned char *in = src + 4, *in_end = src + src_len;
    size_t out = 0;
    // While the longest run fits in what is left of both, runs are copied
    // and cleared in whole steps, at the same cost wherever they lie; the
    // runs after them write the bytes a step takes past its run again.
    while (out_len - out >= FAST_ROOM && (size_t)(in_end - in) > 128) {
        unsigned c = *in++;
        if (c & 0x80) {
            size_t lit = (c & 0x7F) + 1;
            for (size_t i = 0; i < lit; i += STEP)
                memcpy(dst + out + i, in + i, STEP);
            in += lit;
            out += lit;
        } else {
            size_t zeros = c + 3;
            for (size_t i = 0; i < zeros; i += STEP)
                memset(dst + out + i, 0, STEP);
            out += zeros;
        }
    }
    while (out < out_len) {
        assert(in <= in_end && out_len <= dst_cap);
        if (in == in_end) return -1;
        unsigned c = *in++;
        size_t missing = out_len - out;
        if (c & 0x80) {
            size_t n = (c & 0x7F) + 1;
            // The literals of a run cut at the output length are the
            // run's own: they may follow, up to its count, and are skipped.
            size_t skip = 0;
            if (n > missing) {
                skip = n - missing;
                n = missing;
            }
            if (n > (size_t)(in_end - in)) return -1;
            memcpy(dst + out, in, n);
            in += n;
            out += n;
            in += skip < (size_t)(in_end - in) ? skip : (size_t)(in_end - in);
        } else {
            size_t n = c + 3;
            if (n > missing) n = missing;
            memset(dst + out, 0, n);
            out += n;
        }
    }
    assert(out == out_len && in <= in_end);
    if (in != in_end) return -1; // runs after the output length
    return (long)out;
}

CodecResult mpq_sparse_decode(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                              CodecOutput *out) {
    return codec_written(sparse_decode(dst, cap, src, len), out);
}
