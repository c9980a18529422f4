// SPDX-License-Identifier: Zlib
// Decoder for the Huffman coding of MPQ sector units (mask bit 0x01).
// It only decodes, one unit per call, into a buffer of the caller's.
#pragma once

#include "codecs/result.h"

// Decodes the Huffman stage src[0..len) (the type byte, then the bit
// stream) into dst, a CodecFn that cannot count (dst is never null). Writes
// at most cap bytes: decoding stops when dst is full or at the end symbol.
// CODEC_BAD_DATA for a damaged stream: no type byte, an undefined weight
// table, input ending inside a code, an escape naming a byte the tree has,
// a whole byte of input left after the stream's end. Never reads or writes
// outside the given buffers. Not reentrant: the initial trees and the lookup
// table are kept between calls (the plugin decodes one unit at a time).
CodecResult mpq_huffman_decode(uint8_t *dst, size_t cap, const uint8_t *src, size_t len,
                               CodecOutput *out);
