// Decoder for the IMA ADPCM coding of MPQ sector units (mask bits 0x40, mono,
// and 0x80, stereo). It only decodes, one unit per call.
#pragma once

#include <cstddef>

// Decodes the ADPCM stage src[0..src_len) of `channels` interleaved channels
// (1 or 2) into 16-bit little-endian samples at dst. Writes at most dst_cap
// bytes, in whole samples. Returns the number of bytes written, or -1 for a
// channel count other than 1 or 2 and for a stream that does not end where
// the output does (a code byte, or a first sample, left when no further
// sample fits). Never reads or writes outside the given buffers.
long mpq_adpcm_decode(unsigned char *dst, size_t dst_cap, const unsigned char *src, size_t src_len,
                      int channels);
