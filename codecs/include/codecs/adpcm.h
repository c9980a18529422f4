// SPDX-License-Identifier: Zlib
// Decoder for the IMA ADPCM coding of MPQ sector units (mask bits 0x40, mono,
// and 0x80, stereo). It only decodes, one unit per call.
#pragma once

#include "codecs/result.h"

// Decodes the ADPCM stage src[0..len) of `channels` interleaved channels (1
// or 2) into 16-bit little-endian samples at dst (never null). Writes at
// most cap bytes, in whole samples. CODEC_BAD_DATA for a channel count other
// than 1 or 2 and for a stream that does not end where the output does (a
// code byte, or a first sample, left when no further sample fits). Never
// reads or writes outside the given buffers.
CodecResult mpq_adpcm_decode(uint8_t *dst, size_t cap, const uint8_t *src, size_t len, int channels,
                             CodecOutput *out);
// The same as CodecFns, one and two channels.
CodecResult mpq_adpcm_mono(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                           CodecOutput *out);
CodecResult mpq_adpcm_stereo(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                             CodecOutput *out);
