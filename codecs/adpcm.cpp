// SPDX-License-Identifier: Zlib
// Decoder for the IMA ADPCM coding of MPQ sector units (mask bits 0x40, one
// channel, and 0x80, two channels), used for WAV sound data. The output is
// 16-bit little-endian signed samples, channels interleaved (left first).
//
// Stream layout:
//   byte 0        ignored (writers put 0)
//   byte 1        shift: the base share of the step in each difference
//   2 bytes each  the first sample of each channel, signed little-endian,
//                 channel 0 first; it is output as it stands
//   1 byte each   codes, to the end of the input, for the channels in turn
// Every channel starts at step index 44. For a code e of the current channel:
//   0x80   repeats the channel's sample, and lowers its step index by 1
//   0x81   raises the step index by 8 and outputs nothing; the next code is
//          for the same channel again
//   other  (bit 7 ignored) step = steps[index]; d = (step >> shift) plus
//          step >> k for each bit k = 0..5 that is set; bit 6 subtracts d
//          from the sample, otherwise it is added; the sample is clamped to
//          16 bits and output; index += adjust[e & 0x1F]
// Step indexes stay within 0..88. Decoding ends with the input; a sample that
// no longer fits whole into the output (fewer than 2 bytes of room) is not
// written. The stream must end where the output does: a code byte left once
// the output holds no further sample, or a first sample that does not fit,
// is a damaged stream. An odd last byte of the output is never written
// (encoders keep whole samples only), and that is not damage.
//
// The shift is used modulo 32, as the common tool does on x86-64 (it shifts
// by the raw byte); values above 16 are not met in real archives.
#include "codecs/adpcm.h"

#include <cassert>
#include <cstdint>

namespace {

const int16_t k_steps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

const int8_t k_adjust[32] = {
    -1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
    -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8,
};

enum { START_INDEX = 44, MAX_INDEX = 88, REPEAT = 0x80, RAISE = 0x81 };

struct Channel {
    int sample;
    int index;
};

inline void put16(unsigned char *p, int v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

// Applies code e (not 0x80, not 0x81) to the channel and returns its new sample.
inline int step_sample(Channel &c, unsigned e, unsigned shift) {
    assert(c.index >= 0 && c.index <= MAX_INDEX);
    int step = k_steps[c.index];
    int d = step >> shift;
    for (unsigned k = 0; k < 6; k++)
        if (e & (1u << k)) d += step >> k;
    int s = (e & 0x40) ? c.sample - d : c.sample + d;
    if (s < -32768) s = -32768;
    if (s > 32767) s = 32767;
    c.sample = s;
    int idx = c.index + k_adjust[e & 0x1F];
    c.index = idx < 0 ? 0 : idx > MAX_INDEX ? MAX_INDEX : idx;
    return s;
}

// Decodes the codes src[in..src_len) after the first samples; the channel
// count is a constant here so that taking turns costs no division. Returns
// the output length, or -1 when codes remain once no further sample fits.
template <int CHANNELS>
long decode_codes(unsigned char *dst, size_t dst_cap, size_t out, const unsigned char *src,
                  size_t src_len, size_t in, unsigned shift, Channel *ch) {
    int c = CHANNELS - 1;
    for (; in < src_len; in++) {
        assert(out <= dst_cap && out % 2 == 0);
        if (dst_cap - out < 2) return -1; // codes after the output is full
        unsigned e = src[in];
        c = CHANNELS == 1 ? 0 : c ^ 1;
        Channel &k = ch[c];
        if (e == RAISE) {
            k.index = k.index + 8 > MAX_INDEX ? MAX_INDEX : k.index + 8;
            c = CHANNELS == 1 ? 0 : c ^ 1; // the next code is this channel's again
            continue;
        }
        int s;
        if (e == REPEAT) {
            if (k.index > 0) k.index--;
            s = k.sample;
        } else {
            s = step_sample(k, e, shift);
        }
        put16(dst + out, s);
        out += 2;
    }
    return (long)out;
}

} // namespace

static long adpcm_decode(unsigned char *dst, size_t dst_cap, const unsigned char *src,
                         size_t src_len, int channels) {
    if (channels != 1 && channels != 2) return -1;
    if (src_len < 2) return 0;
    unsigned shift = src[1] & 31u;
    Channel ch[2] = {{0, START_INDEX}, {0, START_INDEX}};
    size_t in = 2, out = 0;

    for (int i = 0; i < channels; i++) {
        if (src_len - in < 2) return (long)out;
        if (dst_cap - out < 2) return -1; // a first sample with no room
        ch[i].sample = (int16_t)(src[in] | src[in + 1] << 8);
        put16(dst + out, ch[i].sample);
        in += 2;
        out += 2;
    }

    return channels == 1 ? decode_codes<1>(dst, dst_cap, out, src, src_len, in, shift, ch)
                         : decode_codes<2>(dst, dst_cap, out, src, src_len, in, shift, ch);
}

CodecResult mpq_adpcm_decode(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, int channels,
                             CodecOutput *out) {
    return codec_written(adpcm_decode(dst, cap, src, len, channels), out);
}

CodecResult mpq_adpcm_mono(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                           CodecOutput *out) {
    return mpq_adpcm_decode(dst, cap, src, len, 1, out);
}

CodecResult mpq_adpcm_stereo(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                             CodecOutput *out) {
    return mpq_adpcm_decode(dst, cap, src, len, 2, out);
}
